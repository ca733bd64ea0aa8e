// SPDX-License-Identifier: MIT
// drannel/cassette/detail/format.hpp: what the recorder writes (JSON text built
// into a string, redacted names, the request lines written).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "base64.hpp"
#include "url.hpp"
#include "../options.hpp"
#include "../../http/detail/ascii.hpp"
#include "../../http/detail/wire_rules.hpp"
#include "../../http/request.hpp"
#include "../../testing/detail/wire.hpp"

namespace drannel::testing {

namespace cassette_detail {

// JSON text as the recorder writes it, built straight into a string (no
// DOM), so that memory running out while recording is an ordinary failure
// of the request. Each member or element goes on a line of its own.
class json_text {
public:
    explicit json_text(int depth) : depth_(depth) {}

    void open(char c) {
        out += c;
        depth_++;
        first_.push_back(true);
    }
    void close(char c) {
        depth_--;
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) line();
        out += c;
    }
    // Starts a member of the object being written.
    void key(std::string_view k) {
        item();
        str(k);
        out += ": ";
    }
    // Starts an element of the array being written.
    void item() {
        if (!first_.back()) out += ',';
        first_.back() = false;
        line();
    }
    // A string of UTF-8 text.
    void str(std::string_view s) {
        constexpr char hex[] = "0123456789abcdef";
        out += '"';
        for (char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += ch;
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
        out += '"';
    }
    // Any bytes: a string when they are UTF-8, else {"base64": ...}, so that
    // no byte is lost.
    void bytes(std::string_view s) {
        if (valid_utf8(s)) return str(s);
        open('{');
        key("base64");
        str(base64_encode(s));
        close('}');
    }
    // A body: {"text": ...} when it is UTF-8, else {"base64": ...}.
    void body(std::string_view b) {
        open('{');
        const bool text = valid_utf8(b);
        key(text ? "text" : "base64");
        str(text ? std::string(b) : base64_encode(b));
        close('}');
    }
    // A body in a side file.
    void body_file(std::string_view name, uint64_t size) {
        open('{');
        key("file");
        str(name);
        key("size");
        out += std::to_string(size);
        close('}');
    }

    std::string out;

private:
    void line() {
        out += '\n';
        out.append(static_cast<size_t>(depth_) * 2, ' ');
    }
    int depth_;
    std::vector<bool> first_;
};

inline bool named(std::string_view name, const std::vector<std::string> &names) {
    return std::ranges::any_of(names,
                               [&](const std::string &n) { return http::detail::fold_eq(name, n); });
}

// The name a request line is redacted by: the bytes before its first ':'
// (or the ';' of libcurl's "Name;" form), less blanks on either side, so
// that "Authorization : x" and " Authorization: x" count as Authorization.
inline std::string_view redaction_name(std::string_view line) {
    std::string_view name = line.substr(0, std::min(line.find_first_of(":;"), line.size()));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    return name;
}

inline bool secret_request_line(std::string_view name) {
    return http::detail::fold_eq(name, "Authorization") ||
           http::detail::fold_eq(name, "Proxy-Authorization") ||
           http::detail::fold_eq(name, "Cookie");
}

// A line that cannot go out as one header line, as the libcurl transport
// judges it (http/detail/wire_rules.hpp: a control byte other than a tab, a
// name that is not a token right before its colon). The recorder records no
// request the transport refuses, so none reaches a cassette; the check
// stays so that one never could, whatever the inner transport let through.
inline bool unsendable(std::string_view line) { return !http::detail::header_line_ok(line); }

// The request lines as the cassette holds them: those the libcurl
// transport sends (http/detail/wire_rules.hpp says which), as the host gave
// them, secrets and unsendable lines with their values redacted. scrub
// replaces listed values in each line first.
template <class Scrub>
std::vector<std::string> written_request_lines(const drannel_http_request *rq,
                                               const std::vector<std::string> &redact,
                                               const Scrub &scrub) {
    std::vector<std::string> out;
    const size_t nh = rq->headers ? rq->header_count : 0;
    for (size_t i = 0; i < nh; i++) {
        if (!rq->headers[i]) continue;
        const std::string_view given = rq->headers[i];
        if (detail::dropped_reason(given)) continue;
        const std::string line = scrub(given);
        const std::string_view name = redaction_name(line);
        if (secret_request_line(name) || named(name, redact) || unsendable(line)) {
            std::string kept(name);
            if (unsendable(kept)) kept.clear();
            out.push_back(kept + ": " + redacted);
        } else {
            out.push_back(line);
        }
    }
    return out;
}

// Writes lines as a JSON array.
inline void lines_array(json_text &w, const std::vector<std::string> &lines) {
    w.open('[');
    for (const auto &l : lines) {
        w.item();
        w.bytes(l);
    }
    w.close(']');
}

// Writes the request lines as the cassette holds them (written_request_lines,
// no values replaced).
inline void request_lines(json_text &w, const drannel_http_request *rq,
                          const std::vector<std::string> &redact) {
    lines_array(w, written_request_lines(rq, redact,
                                         [](std::string_view l) { return std::string(l); }));
}

}  // namespace cassette_detail

}  // namespace drannel::testing
