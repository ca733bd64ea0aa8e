// drannel/cassette.hpp: recorded exchanges ("cassettes") for the test kit.
//
// A drannel::testing::recorder wraps any transport (the libcurl one,
// typically), passes every request through unchanged and writes each
// exchange to a cassette file. load_cassette() scripts a mock
// (drannel/testing.hpp) from such a file, so that the same host code runs
// offline against what the real server once answered.
//
// Conventions
//  1. Header-only C++20, on top of drannel/testing.hpp and nlohmann's JSON
//     for Modern C++ (Debian: nlohmann-json3-dev); only this header needs it.
//     It compiles with and without exceptions, and nothing thrown here
//     crosses into the C side.
//  2. The format is JSON, versioned by its "drannel_cassette" member (this
//     kit writes and reads version 1); the README documents it.
//  3. Secrets never reach a file: the user name and password of a request are
//     not written (only whether a user name was set), the user information
//     of a URL ("user:password@" before the host) is written as "redacted@",
//     and the values of the request lines Authorization, Proxy-Authorization
//     and Cookie, of the response lines Set-Cookie, and of every header the
//     caller names (in either direction, case folded) are written as
//     "[redacted]". A query string is written as it is: it is part of the
//     request the caller chose to make.
//  4. A recorder writes the whole file again after every exchange (to a
//     temporary file renamed over it), so the file is complete at any time.
//  5. Threads: a recorder serves concurrent requests; exchanges are written
//     in the order they completed.
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::cassette)"
#else
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drannel/testing.hpp"

namespace drannel::testing {

// The cassette format this kit writes, and the newest it reads.
inline constexpr int cassette_version = 1;

// The value that replaces a secret.
inline constexpr char redacted[] = "[redacted]";

namespace cassette_detail {

using json = nlohmann::json;

constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += b64[(v >> 6) & 63];
        out += b64[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: the standard alphabet, padded to a multiple of four, nothing else
// (no blanks, no line breaks), and no stray bits in the last group.
inline bool base64_decode(std::string_view in, std::string *out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.size() % 4) return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
        int v[4];
        for (int k = 0; k < 4 - pad; k++)
            if ((v[k] = val(in[i + static_cast<size_t>(k)])) < 0) return false;
        if (pad == 0) {
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
            *out += static_cast<char>(w >> 16);
            *out += static_cast<char>((w >> 8) & 255);
            *out += static_cast<char>(w & 255);
        } else if (pad == 1) {
            if (v[2] & 3) return false;
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6;
            *out += static_cast<char>(w >> 16);
            *out += static_cast<char>((w >> 8) & 255);
        } else {
            if (v[1] & 15) return false;
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
            *out += static_cast<char>(w >> 16);
        }
    }
    return true;
}

inline bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; k++) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

// url with the user information of its authority replaced by "redacted":
// "http://alice:secret@host/x" becomes "http://redacted@host/x". The
// authority is read as libcurl reads it: it starts after "scheme:" and its
// slashes, or at the start when url has no scheme (libcurl then guesses
// one), and ends at the first '/', '?' or '#'; the user information is all
// of it up to its last '@'. A URL without one is returned unchanged.
inline std::string without_userinfo(std::string_view url) {
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
    };
    size_t start = 0;
    const size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 && url.substr(colon + 1, 1) == "/" &&
        std::ranges::all_of(url.substr(0, colon), scheme_char))
        start = colon + 1;
    while (start < url.size() && url[start] == '/') start++;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "redacted" + std::string(url.substr(start + at));
}

// text with every occurrence of url replaced by its form without user
// information (see without_userinfo).
inline std::string with_url_redacted(std::string text, std::string_view url) {
    const std::string safe = without_userinfo(url);
    if (safe == url || url.empty()) return text;
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + safe.size()))
        text.replace(at, url.size(), safe);
    return text;
}

// A body as JSON: {"text": ...} when it is UTF-8, else {"base64": ...}.
inline json body_json(std::string_view b) {
    json o = json::object();
    if (valid_utf8(b)) o["text"] = std::string(b);
    else o["base64"] = base64_encode(b);
    return o;
}

inline bool named(std::string_view name, const std::vector<std::string> &names) {
    return std::ranges::any_of(names,
                               [&](const std::string &n) { return detail::same_folded(name, n); });
}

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

// One exchange of a cassette, checked and decoded.
struct entry {
    std::string method, url;
    bool failed = false;
    std::string error;
    long status = 0;
    std::string headers;  // the fake's header text: "Name: value\n" per line
    std::string body;
};

constexpr size_t max_name = 127;   // the longest header name the fake delivers
constexpr size_t max_value = 511;  // the longest header value the fake delivers

// Checks a text member; "" when fine, else what is wrong.
inline std::string text_problem(const json &o, const char *key, bool required, std::string *out) {
    const auto it = o.find(key);
    if (it == o.end()) return required ? "missing" : "";
    if (!it->is_string()) return "not a string";
    *out = it->get<std::string>();
    if (out->find('\0') != std::string::npos) return "holds a NUL byte";
    return "";
}

inline std::string body_problem(const json &o, std::string *out, std::string *where) {
    const auto it = o.find("body");
    out->clear();
    if (it == o.end()) return "";
    *where += ".body";
    if (!it->is_object()) return "not an object";
    const bool t = it->contains("text");
    const bool b = it->contains("base64");
    if (t == b) return "needs exactly one of text and base64";
    if (t) {
        const json &v = (*it)["text"];
        if (!v.is_string()) return (*where += ".text", "not a string");
        *out = v.get<std::string>();
        return "";
    }
    *where += ".base64";
    const json &v = (*it)["base64"];
    if (!v.is_string()) return "not a string";
    if (!base64_decode(v.get_ref<const std::string &>(), out)) return "does not decode";
    return "";
}

// Checks and decodes exchange i; "" when fine, else "exchanges[i]...: what".
inline std::string read_entry(const json &x, size_t i, entry *e) {
    std::string at = "exchanges[" + std::to_string(i) + "]";
    auto bad = [&](const std::string &where, const std::string &what) {
        return where + ": " + what;
    };
    if (!x.is_object()) return bad(at, "not an object");
    const auto rq = x.find("request");
    if (rq == x.end()) return bad(at + ".request", "missing");
    if (!rq->is_object()) return bad(at + ".request", "not an object");
    std::string p = text_problem(*rq, "method", true, &e->method);
    if (!p.empty()) return bad(at + ".request.method", p);
    if (!drannel_method_ok(e->method.c_str()))
        return bad(at + ".request.method", "not a valid method");
    p = text_problem(*rq, "url", true, &e->url);
    if (!p.empty()) return bad(at + ".request.url", p);
    if (const auto h = rq->find("headers"); h != rq->end()) {
        if (!h->is_array()) return bad(at + ".request.headers", "not an array");
        for (size_t k = 0; k < h->size(); k++)
            if (!(*h)[k].is_string())
                return bad(at + ".request.headers[" + std::to_string(k) + "]", "not a string");
    }
    if (const auto c = rq->find("credentials"); c != rq->end() && !c->is_boolean())
        return bad(at + ".request.credentials", "not true or false");
    std::string where = at + ".request";
    std::string ignored;
    p = body_problem(*rq, &ignored, &where);
    if (!p.empty()) return bad(where, p);

    const auto rs = x.find("response");
    const auto er = x.find("error");
    if ((rs == x.end()) == (er == x.end()))
        return bad(at, "needs exactly one of response and error");
    if (er != x.end()) {
        p = text_problem(x, "error", true, &e->error);
        if (!p.empty()) return bad(at + ".error", p);
        e->failed = true;
        return "";
    }
    if (!rs->is_object()) return bad(at + ".response", "not an object");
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
            const json &l = (*h)[k];
            if (!l.is_string()) return bad(w, "not a string");
            const std::string &line = l.get_ref<const std::string &>();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) return bad(w, "has no colon");
            if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return bad(w, "holds a line break or a NUL byte");
            size_t vs = colon + 1;
            while (vs < line.size() && line[vs] == ' ') vs++;
            if (colon > max_name) return bad(w, "name longer than 127 bytes");
            if (line.size() - vs > max_value) return bad(w, "value longer than 511 bytes");
            e->headers += line;
            e->headers += '\n';
        }
    }
    where = at + ".response";
    p = body_problem(*rs, &e->body, &where);
    if (!p.empty()) return bad(where, p);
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

// A message handed out by another transport, released with that
// transport's own free_buf however the holder's scope is left.
struct inner_message {
    explicit inner_message(const drannel_http *t) : t_(t) {}
    ~inner_message() {
        if (p) t_->free_buf(t_->ctx, p);
    }
    inner_message(const inner_message &) = delete;
    inner_message &operator=(const inner_message &) = delete;

    // A copy of the message in a block of malloc; null without a message
    // or when memory runs out.
    char *copy() const { return p ? drannel_strdup(p) : nullptr; }

    char *p = nullptr;

private:
    const drannel_http *t_;
};

}  // namespace cassette_detail

// What load_cassette did: ok(), or error() naming the file, the entry and
// what is wrong.
struct cassette_result {
    std::string error;      // empty when the cassette was loaded
    size_t exchanges = 0;   // entries scripted
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

// Scripts m from the cassette at path: each (method, URL) answers with its
// recorded response or fails with its recorded message; a pair recorded
// several times answers in the recorded order, the last answer repeating
// (mock::sequence). Everything is checked before anything is scripted: a
// file that cannot be read, is not JSON, lacks a member, has an unknown
// version or a body that does not decode is refused whole, with nothing
// scripted, and error() says "<path>: <where>: <what is wrong>".
inline cassette_result load_cassette(const std::string &path, mock &m) {
    using cassette_detail::json;
    cassette_result res;
    auto fail = [&](const std::string &what) {
        res.error = path + ": " + what;
        return res;
    };
    return detail::guarded(
        [&]() -> cassette_result {
            std::string text;
            if (!cassette_detail::read_file(path, &text)) return fail("cannot be read");
            const json doc = json::parse(text, nullptr, false);
            if (doc.is_discarded()) {
                cassette_detail::error_sax sax;
                json::sax_parse(text, &sax);
                return fail("not JSON: " + sax.message);
            }
            if (!doc.is_object()) return fail("not a cassette: the top level is not an object");
            const auto v = doc.find("drannel_cassette");
            if (v == doc.end()) return fail("drannel_cassette: missing (not a cassette)");
            if (!v->is_number_integer()) return fail("drannel_cassette: not a whole number");
            const auto ver = v->get<long long>();
            if (ver > cassette_version)
                return fail("version " + std::to_string(ver) + " is newer than this kit reads (" +
                            std::to_string(cassette_version) + ")");
            if (ver < 1) return fail("version " + std::to_string(ver) + " is unknown");
            const auto xs = doc.find("exchanges");
            if (xs == doc.end()) return fail("exchanges: missing");
            if (!xs->is_array()) return fail("exchanges: not an array");
            std::vector<cassette_detail::entry> entries(xs->size());
            for (size_t i = 0; i < xs->size(); i++) {
                const std::string p = cassette_detail::read_entry((*xs)[i], i, &entries[i]);
                if (!p.empty()) return fail(p);
            }
            // Group by pair, in order of first appearance.
            std::vector<std::pair<std::string, std::string>> order;
            std::map<std::pair<std::string, std::string>, std::vector<size_t>> by_pair;
            for (size_t i = 0; i < entries.size(); i++) {
                auto key = std::make_pair(entries[i].method, entries[i].url);
                auto &v2 = by_pair[key];
                if (v2.empty()) order.push_back(key);
                v2.push_back(i);
            }
            // One fake route per exchange: a pair's lone answer, or one
            // answer of its sequence.
            const size_t need = entries.size();
            constexpr size_t fake_limit = 256;
            if (need + m.fake_routes() > fake_limit)
                return fail("needs " + std::to_string(need) + " routes, and the fake holds " +
                            std::to_string(m.fake_routes()) + " of at most " +
                            std::to_string(fake_limit));
            for (const auto &k : order) {
                const auto &idx = by_pair[k];
                if (idx.size() == 1) {
                    const auto &e = entries[idx[0]];
                    if (e.failed) m.fail(e.method.c_str(), e.url.c_str(), e.error.c_str());
                    else m.reply(e.method.c_str(), e.url.c_str(), e.status, e.headers, e.body);
                    continue;
                }
                auto s = m.sequence(k.first.c_str(), k.second.c_str());
                for (size_t i : idx) {
                    const auto &e = entries[i];
                    if (e.failed) s.then_fail(e.error.c_str());
                    else s.then(e.status, e.headers, e.body);
                }
            }
            res.exchanges = entries.size();
            return res;
        },
        [&] { return fail("could not be loaded (out of memory)"); });
}

// A transport that passes every request to another one unchanged and
// records each exchange into a cassette file: what the host's callbacks were
// given, so a host that stops a delivery early records the part it took.
// Requests the inner transport refuses outright (null record, struct_size
// below 128, null method or URL) are passed on and not recorded.
class recorder {
public:
    // inner: the transport that does the work (non-null to serve requests).
    // path: the cassette written after every exchange. redact: further
    // header names whose values are redacted, in requests and responses.
    recorder(const drannel_http *inner, std::string path,
             std::vector<std::string> redact = {})
        : inner_(inner), path_(std::move(path)), redact_(std::move(redact)) {
        write_locked();
    }
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // cppcheck-suppress functionStatic ; it returns this recorder's own member record_
    const drannel_http *transport() const { return &record_; }

    // "" while every write succeeded; else the last write's problem.
    std::string error() const {
        std::lock_guard g(m_);
        return error_;
    }
    size_t size() const {
        std::lock_guard g(m_);
        return exchanges_.size();
    }

private:
    struct capture {
        const drannel_http_request *rq;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    static int on_header(void *u, const char *name, const char *value) {
        auto *c = static_cast<capture *>(u);
        return detail::guarded(
            [&] {
                if (std::strcmp(name, ":status") != 0) c->headers.emplace_back(name, value);
                return c->rq->on_header ? c->rq->on_header(c->rq->user, name, value) : 0;
            },
            [] { return 1; });
    }

    static int on_body(void *u, const void *data, size_t n) {
        auto *c = static_cast<capture *>(u);
        return detail::guarded(
            [&] {
                c->body.append(static_cast<const char *>(data), n);
                return c->rq->on_body ? c->rq->on_body(c->rq->user, data, n) : 0;
            },
            [] { return 1; });
    }

    static bool secret_request_line(std::string_view name) {
        return detail::same_folded(name, "Authorization") ||
               detail::same_folded(name, "Proxy-Authorization") ||
               detail::same_folded(name, "Cookie");
    }

    cassette_detail::json request_json(const drannel_http_request *rq) const {
        using cassette_detail::json;
        json r = json::object();
        r["method"] = rq->method;
        r["url"] = cassette_detail::without_userinfo(rq->url);
        json hs = json::array();
        const size_t nh = rq->headers ? rq->header_count : 0;
        for (size_t i = 0; i < nh; i++) {
            if (!rq->headers[i]) continue;
            const std::string_view line = rq->headers[i];
            const size_t colon = line.find(':');
            const std::string_view name = line.substr(0, colon);
            if (colon != std::string_view::npos &&
                (secret_request_line(name) || cassette_detail::named(name, redact_)))
                hs.push_back(std::string(name) + ": " + redacted);
            else
                hs.push_back(std::string(line));
        }
        r["headers"] = std::move(hs);
        r["credentials"] = rq->username != nullptr;
        if (rq->body)
            r["body"] = cassette_detail::body_json(
                std::string_view(reinterpret_cast<const char *>(rq->body), rq->body_len));
        return r;
    }

    void write_locked() {
        using cassette_detail::json;
        json doc = json::object();
        doc["drannel_cassette"] = cassette_version;
        doc["exchanges"] = exchanges_;
        const std::string text =
            doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        const std::string tmp = path_ + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "wb");
        bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
        if (f && std::fclose(f) != 0) ok = false;
        if (ok && std::rename(tmp.c_str(), path_.c_str()) != 0) ok = false;
        if (!ok) {
            // Only tidying: the failure is reported below either way.
            (void)std::remove(tmp.c_str());
            error_ = path_ + ": cannot be written";
        }
    }

    int serve(const drannel_http_request *rq, long *http_code, char **out_err) {
        *http_code = 0;
        *out_err = nullptr;
        if (!inner_ || !inner_->request) {
            *out_err = drannel_strdup("recorder: no transport to record");
            return -1;
        }
        // The inner transport's message is handed on in a block of ours, so
        // that this record's free_buf (free) releases it whatever the inner
        // transport's free_buf is.
        cassette_detail::inner_message inner_err(inner_);
        if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url) {
            const int r = inner_->request(inner_->ctx, rq, http_code, &inner_err.p);
            *out_err = inner_err.copy();
            return r;
        }
        capture c{rq, {}, {}};
        drannel_http_request fwd = *rq;
        fwd.on_header = on_header;
        fwd.on_body = on_body;
        fwd.user = &c;
        const int r = inner_->request(inner_->ctx, &fwd, http_code, &inner_err.p);
        *out_err = inner_err.copy();
        std::string err;
        if (r != 0) err = inner_err.p ? inner_err.p : "transport failure";
        using cassette_detail::json;
        json x = json::object();
        x["request"] = request_json(rq);
        if (r != 0) {
            // A transport may quote the URL in its message.
            x["error"] = cassette_detail::with_url_redacted(std::move(err), rq->url);
        } else {
            json resp = json::object();
            resp["status"] = *http_code;
            json hs = json::array();
            for (const auto &[n, v] : c.headers) {
                const bool secret =
                    detail::same_folded(n, "Set-Cookie") || cassette_detail::named(n, redact_);
                hs.push_back(n + ": " + (secret ? std::string(redacted) : v));
            }
            resp["headers"] = std::move(hs);
            resp["body"] = cassette_detail::body_json(c.body);
            x["response"] = std::move(resp);
        }
        std::lock_guard g(m_);
        exchanges_.push_back(std::move(x));
        write_locked();
        return r;
    }

    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<recorder *>(ctx);
        return detail::kit_request([&] { return self->serve(rq, http_code, out_err); },
                                   http_code, out_err, "recorder: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const drannel_http *inner_;
    const std::string path_;
    const std::vector<std::string> redact_;
    mutable std::mutex m_;
    cassette_detail::json exchanges_ = cassette_detail::json::array();
    std::string error_;
};

}  // namespace drannel::testing
#endif  // C++20
