// SPDX-License-Identifier: MIT
// drannel/cassette/detail/parse.hpp: what the loader reads (entries, bodies and
// side files, checked before anything is used).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "base64.hpp"
#include "json.hpp"
#include "url.hpp"
#include "../options.hpp"
#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

// Only parse errors are of interest: everything else is accepted, so that
// a second run over a text the DOM parser refused yields the message.
struct error_sax : nlohmann::json_sax<json> {
    std::string message;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &ex) override {
        message = ex.what();
        // "[json.exception.parse_error.101] parse error at ..." reads better
        // without its tag.
        const size_t tag = message.find("] ");
        if (message.rfind("[json.exception.", 0) == 0 && tag != std::string::npos)
            message.erase(0, tag + 2);
        return false;
    }
};

// A body of an entry: its bytes, or the side file that holds them.
struct body_ref {
    bool present = false;
    std::string bytes;  // when file is empty
    std::string file;   // the side file's path (beside the cassette)
    uint64_t size = 0;  // bytes in the side file

    uint64_t length() const { return file.empty() ? bytes.size() : size; }
};

// One exchange of a cassette, checked and decoded.
struct entry {
    std::string method, url;
    std::vector<std::string> request_headers;
    body_ref request_body;
    bool credentials = false;
    bool bearer = false;
    std::string bearer_label;  // the token's label ("bearer": "alice"), or ""
    bool failed = false;
    std::string error;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    body_ref body;
};

// "" when every member of o is one of known, else "unknown member NAME".
inline std::string unknown_member(const json &o, std::initializer_list<std::string_view> known) {
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::ranges::find(known, std::string_view(it.key())) == known.end())
            return "unknown member " + std::string(it.key());
    return "";
}

// Checks a text member; "" when fine, else what is wrong.
inline std::string text_problem(const json &o, const char *key, bool required, std::string *out) {
    const auto it = o.find(key);
    if (it == o.end()) return required ? "missing" : "";
    if (!it->is_string()) return "not a string";
    *out = it->get<std::string>();
    if (out->find('\0') != std::string::npos) return "holds a NUL byte";
    return "";
}

// A side file's name: a plain name in the cassette's own directory.
inline bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." &&
           n.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

inline std::string beside(const std::string &dir, std::string_view name) {
    return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

inline std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the body member of o into out; "" when fine, else what is wrong
// (where then names the member).
inline std::string body_problem(const json &o, const std::string &dir, body_ref *out,
                                std::string *where) {
    const auto it = o.find("body");
    *out = body_ref{};
    if (it == o.end()) return "";
    *where += ".body";
    if (!it->is_object()) return "not an object";
    out->present = true;
    if (std::string p = unknown_member(*it, {"text", "base64", "file", "size"}); !p.empty())
        return p;
    const bool t = it->contains("text");
    const bool b = it->contains("base64");
    const bool f = it->contains("file");
    if (t + b + f != 1) return "needs exactly one of text, base64 and file";
    if (!f && it->contains("size")) return "size belongs with file";
    if (t) {
        const json &v = (*it)["text"];
        if (!v.is_string()) return (*where += ".text", "not a string");
        out->bytes = v.get<std::string>();
        return "";
    }
    if (b) {
        *where += ".base64";
        const json &v = (*it)["base64"];
        if (!v.is_string()) return "not a string";
        if (!base64_decode(v.get_ref<const std::string &>(), &out->bytes)) return "does not decode";
        return "";
    }
    const json &v = (*it)["file"];
    const auto sz = it->find("size");
    if (!v.is_string()) return (*where += ".file", "not a string");
    const std::string &name = v.get_ref<const std::string &>();
    if (!plain_name(name))
        return (*where += ".file", "not a plain file name beside the cassette");
    if (sz == it->end()) return (*where += ".size", "missing");
    if (!sz->is_number_unsigned()) return (*where += ".size", "not a whole number of bytes");
    out->size = sz->get<uint64_t>();
    out->file = beside(dir, name);
    *where += ".file";
    struct stat st {};
    // lstat: a link planted beside the cassette would let it name any file.
    if (::lstat(out->file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return name + " cannot be read";
    if (static_cast<uint64_t>(st.st_size) != out->size)
        return name + " holds " + std::to_string(st.st_size) + " bytes, the cassette says " +
               std::to_string(out->size);
    return "";
}

// Reads a header line (a string, or {"base64": ...}); "" when fine.
inline std::string line_problem(const json &l, std::string *out) {
    if (l.is_string()) {
        *out = l.get<std::string>();
        return "";
    }
    if (!l.is_object()) return "not a string";
    if (std::string p = unknown_member(l, {"base64"}); !p.empty()) return p;
    const auto it = l.find("base64");
    if (it == l.end() || !it->is_string()) return "not a string or {\"base64\": text}";
    if (!base64_decode(it->get_ref<const std::string &>(), out)) return "does not decode";
    return "";
}

// Checks a member holding any bytes but NUL (a string, or {"base64": ...});
// "" when fine, else what is wrong.
inline std::string bytes_member(const json &o, const char *key, bool required, std::string *out) {
    const auto it = o.find(key);
    if (it == o.end()) return required ? "missing" : "";
    if (std::string p = line_problem(*it, out); !p.empty()) return p;
    if (out->find('\0') != std::string::npos) return "holds a NUL byte";
    return "";
}

// Checks and decodes exchange i; "" when fine, else "exchanges[i]...: what".
inline std::string read_entry(const json &x, size_t i, const std::string &dir, entry *e) {
    const std::string at = "exchanges[" + std::to_string(i) + "]";
    auto bad = [&](const std::string &where, const std::string &what) {
        return where + ": " + what;
    };
    if (!x.is_object()) return bad(at, "not an object");
    if (std::string p = unknown_member(x, {"request", "response", "error"}); !p.empty())
        return bad(at, p);
    const auto rq = x.find("request");
    if (rq == x.end()) return bad(at + ".request", "missing");
    if (!rq->is_object()) return bad(at + ".request", "not an object");
    if (std::string p = unknown_member(
            *rq, {"method", "url", "headers", "credentials", "bearer", "body"});
        !p.empty())
        return bad(at + ".request", p);
    std::string p = text_problem(*rq, "method", true, &e->method);
    if (!p.empty()) return bad(at + ".request.method", p);
    if (!drannel_method_ok(e->method.c_str()))
        return bad(at + ".request.method", "not a valid method");
    p = bytes_member(*rq, "url", true, &e->url);
    if (!p.empty()) return bad(at + ".request.url", p);
    if (const auto h = rq->find("headers"); h != rq->end()) {
        if (!h->is_array()) return bad(at + ".request.headers", "not an array");
        for (size_t k = 0; k < h->size(); k++) {
            std::string line;
            p = line_problem((*h)[k], &line);
            if (!p.empty()) return bad(at + ".request.headers[" + std::to_string(k) + "]", p);
            e->request_headers.push_back(std::move(line));
        }
    }
    for (const char *flag : {"credentials", "bearer"}) {
        const auto c = rq->find(flag);
        if (c == rq->end()) continue;
        // A labelled token: "bearer": "alice".
        if (flag[0] == 'b' && c->is_string()) {
            e->bearer_label = c->get<std::string>();
            if (e->bearer_label.empty() || e->bearer_label.find('\0') != std::string::npos)
                return bad(at + ".request.bearer", "an empty label or one holding a NUL byte");
            e->bearer = true;
            continue;
        }
        if (!c->is_boolean())
            return bad(at + ".request." + flag,
                       flag[0] == 'b' ? "not true, false or a label" : "not true or false");
        (flag[0] == 'c' ? e->credentials : e->bearer) = c->get<bool>();
    }
    std::string where = at + ".request";
    p = body_problem(*rq, dir, &e->request_body, &where);
    if (!p.empty()) return bad(where, p);

    const auto rs = x.find("response");
    const auto er = x.find("error");
    if ((rs == x.end()) == (er == x.end()))
        return bad(at, "needs exactly one of response and error");
    if (er != x.end()) {
        p = bytes_member(x, "error", true, &e->error);
        if (!p.empty()) return bad(at + ".error", p);
        e->failed = true;
        return "";
    }
    if (!rs->is_object()) return bad(at + ".response", "not an object");
    if (std::string u = unknown_member(*rs, {"status", "headers", "body"}); !u.empty())
        return bad(at + ".response", u);
    const auto st = rs->find("status");
    if (st == rs->end()) return bad(at + ".response.status", "missing");
    if (!st->is_number_integer()) return bad(at + ".response.status", "not a whole number");
    const auto sv = st->get<long long>();
    if (sv < 0 || sv > 999) return bad(at + ".response.status", "not between 0 and 999");
    e->status = static_cast<long>(sv);
    if (const auto h = rs->find("headers"); h != rs->end()) {
        if (!h->is_array()) return bad(at + ".response.headers", "not an array");
        for (size_t k = 0; k < h->size(); k++) {
            const std::string w = at + ".response.headers[" + std::to_string(k) + "]";
            std::string line;
            p = line_problem((*h)[k], &line);
            if (!p.empty()) return bad(w, p);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) return bad(w, "has no colon");
            // A callback receives C strings: a NUL would cut the value short.
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return bad(w, "holds a line break or a NUL byte");
            // The value as the fake reads a line: past the spaces after the colon.
            size_t vs = colon + 1;
            while (vs < line.size() && line[vs] == ' ') vs++;
            e->headers.emplace_back(line.substr(0, colon), line.substr(vs));
        }
    }
    where = at + ".response";
    p = body_problem(*rs, dir, &e->body, &where);
    if (!p.empty()) return bad(where, p);
    return "";
}

// A cassette's text, checked whole and decoded into entries; "" when fine,
// else "<where>: <what>". Side files are looked up in dir. raw, when given,
// receives each exchange as it stands in the file.
inline std::string parse_cassette(std::string_view text, const std::string &dir,
                                  std::vector<entry> *out, std::vector<json> *raw = nullptr) {
    out->clear();
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        error_sax sax;
        json::sax_parse(text, &sax);
        return "not JSON: " + sax.message;
    }
    if (!doc.is_object()) return "not a cassette: the top level is not an object";
    const auto v = doc.find("drannel_cassette");
    if (v == doc.end()) return "drannel_cassette: missing (not a cassette)";
    if (!v->is_number_integer()) return "drannel_cassette: not a whole number";
    const auto ver = v->get<long long>();
    if (ver > cassette_version)
        return "version " + std::to_string(ver) + " is newer than this kit reads (" +
               std::to_string(cassette_version) + ")";
    if (ver < 1) return "version " + std::to_string(ver) + " is unknown";
    if (std::string p = unknown_member(doc, {"drannel_cassette", "exchanges"}); !p.empty())
        return p;
    const auto xs = doc.find("exchanges");
    if (xs == doc.end()) return "exchanges: missing";
    if (!xs->is_array()) return "exchanges: not an array";
    std::vector<entry> entries(xs->size());
    for (size_t i = 0; i < xs->size(); i++) {
        if (std::string p = read_entry((*xs)[i], i, dir, &entries[i]); !p.empty()) return p;
    }
    *out = std::move(entries);
    if (raw) *raw = std::move(xs->get_ref<json::array_t &>());
    return "";
}

inline bool read_file(const std::string &path, std::string *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return false;
    *out = s.str();
    return true;
}

// A body's bytes, read from its side file when it has one; false when that
// cannot be read whole.
inline bool body_bytes(const body_ref &b, std::string *out) {
    if (b.file.empty()) {
        *out = b.bytes;
        return true;
    }
    return read_file(b.file, out) && out->size() == b.size;
}

// A base URL as the options give it: "scheme://host[:port]", a trailing
// '/' allowed; "" when fine, else what is wrong.
inline std::string base_url_problem(std::string_view base, std::string *origin) {
    const std::string_view o = origin_of(base);
    if (o.empty() || (base != o && base.substr(o.size()) != "/") ||
        o.find('@') != std::string_view::npos)
        return "base_url " + std::string(base) + " is not scheme://host[:port]";
    *origin = std::string(o);
    return "";
}

// The origin of the first entry that has one: what the cassette was
// recorded against.
inline std::string recorded_origin(const std::vector<entry> &es) {
    for (const auto &e : es)
        if (std::string o = plain_origin(e.url); !o.empty()) return o;
    return "";
}

}  // namespace cassette_detail

}  // namespace drannel::testing
