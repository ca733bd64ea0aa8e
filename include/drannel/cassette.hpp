// SPDX-License-Identifier: MIT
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
//  2. The format is JSON, versioned by its "drannel_cassette" member: this
//     kit writes version 2 and reads 1 and 2, and refuses unknown members;
//     the README documents it. Header lines that are not UTF-8 are kept as
//     {"base64": ...} objects, a request made with a bearer token says
//     "bearer": true, and a body longer than the recorder's threshold lives
//     in a side file beside the cassette, named in it ({"file", "size"}).
//  3. Secrets never reach a file: the user name and password of a request are
//     not written (only whether a user name was set), the user information
//     of a URL ("user:password@" before the host) is written as "redacted@",
//     and the values of the request lines Authorization, Proxy-Authorization
//     and Cookie, of the response lines Set-Cookie, and of every header the
//     caller names (in either direction, case folded) are written as
//     "[redacted]". A query string is written as it is: it is part of the
//     request the caller chose to make.
//  4. A recorder creates its cassette as a private temporary file in the
//     same directory (mkstemp: O_CREAT | O_EXCL, mode 0600), written,
//     fsync'ed and renamed over the path. Each exchange is added the same
//     way: a private copy of the file it put in place last (never read back
//     through the path), with the exchange added, is fsync'ed and renamed
//     over the path, so the path names a complete cassette at every instant
//     and a failed or interrupted write leaves the one before it. That
//     copies the file once per exchange (in the kernel, copy_file_range);
//     bodies past the threshold live in side files and are not copied. A
//     side file is written the same way and renamed into place before the
//     exchange naming it is added. Request lines the libcurl transport
//     manages (drannel::http::managed_header) are not written: they never
//     reach the wire as the caller gave them.
//  5. Threads: a recorder serves concurrent requests; exchanges are written
//     in the order they completed.
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::cassette)"
#else
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"

namespace drannel::testing {

// The cassette format this kit writes, and the newest it reads.
inline constexpr int cassette_version = 2;

// The value that replaces a secret.
inline constexpr char redacted[] = "[redacted]";

// What a cassette session does with its file (see cassette):
//  once          record when the file is missing, replay it otherwise;
//  none          replay only: a missing file or an unmatched request is an error;
//  new_episodes  replay what matches, pass on and append the rest;
//  all           record everything afresh, replacing the file.
enum class record_mode { once, none, new_episodes, all };

// How a session is run. Bodies longer than body_file_threshold bytes are
// recorded into side files beside the cassette, so that recording holds at
// most that much of a body in memory.
struct cassette_options {
    record_mode mode = record_mode::once;
    // "scheme://host[:port]": replay (and record) against this origin instead
    // of the one the cassette was recorded against. Empty: as recorded.
    std::string base_url{};
    // A request matches an entry by method and URL; these widen the match.
    bool match_query_any_order = false;  // query parameters in any order
    bool match_body = false;             // the request body must be the same bytes
    bool match_json_body = false;        // ... or, both being JSON, mean the same
                                         // (numbers by value, exactly: same_body)
    std::vector<std::string> redact{};   // further header names whose values are redacted
    size_t body_file_threshold = size_t{64} * 1024;
};

// How load_cassette scripts a mock.
struct load_options {
    std::string base_url{};  // as cassette_options::base_url
};

class cassette;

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

// ---- URLs -----------------------------------------------------------------------------

inline bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

// Where url's authority starts: after "scheme:" and its slashes, or at 0
// when url has no "scheme:/" (libcurl then guesses a scheme, and reads
// "http:u:p@h" as user "http").
inline size_t authority_start(std::string_view url) {
    size_t start = 0;
    const size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 && url.substr(colon + 1, 1) == "/" &&
        std::ranges::all_of(url.substr(0, colon), scheme_char))
        start = colon + 1;
    while (start < url.size() && url[start] == '/') start++;
    return start;
}

// A port libcurl accepts: 1 to 5 digits, at most 65535.
inline bool port_ok(std::string_view p) {
    if (p.empty() || p.size() > 5) return false;
    unsigned v = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

// The position of the '@' that ends url's user information, or npos. The
// authority is read as libcurl (curl_url, guessing a scheme) reads it: it
// ends at the first '/', '?' or '#', and its user information runs to its
// last '@'. Without an '@' there, libcurl reads a "user:" before the host
// as a host and a port; when what follows that colon is not a port libcurl
// accepts, the URL is not what it seems:
//  - a port of other bytes ("u:pa?ss@h", "u:pa/ss@h"): libcurl refuses the
//    whole URL, nothing is sent, and the user information runs to the URL's
//    last '@';
//  - an empty port ("u:?pw@h/x"): libcurl would send the rest to the host
//    "u" as a query; a password is taken to run to the last '@' before the
//    first '/'.
// A port that is one ("h:8080?mail=a@b") keeps libcurl's reading: no user
// information.
inline size_t userinfo_end(std::string_view url, size_t start) {
    constexpr size_t npos = std::string_view::npos;
    const size_t a1 = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view auth = url.substr(start, a1 - start);
    if (const size_t at = auth.rfind('@'); at != npos) return start + at;
    size_t colon = npos;
    if (!auth.empty() && auth[0] == '[') {
        const size_t close = auth.find(']');
        if (close != npos && close + 1 < auth.size() && auth[close + 1] == ':') colon = close + 1;
    } else {
        colon = auth.find(':');
    }
    if (colon == npos) return npos;
    const std::string_view port = auth.substr(colon + 1);
    if (port_ok(port)) return npos;
    if (!port.empty()) {
        const size_t at = url.rfind('@');
        return at != npos && at > start ? at : npos;
    }
    const size_t a2 = std::min(url.find('/', start), url.size());
    const size_t at = url.substr(start, a2 - start).rfind('@');
    return at == npos ? npos : start + at;
}

// url with its user information replaced by "redacted" (see userinfo_end):
// "http://alice:secret@host/x" becomes "http://redacted@host/x". A URL
// without user information is returned unchanged.
inline std::string without_userinfo(std::string_view url) {
    const size_t start = authority_start(url);
    const size_t at = userinfo_end(url, start);
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "redacted" + std::string(url.substr(at));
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

// "scheme://authority" of url, or "" when url does not start with one.
inline std::string_view origin_of(std::string_view url) {
    const size_t sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0 ||
        !std::ranges::all_of(url.substr(0, sep), scheme_char))
        return {};
    const size_t end = std::min(url.find_first_of("/?#", sep + 3), url.size());
    if (end == sep + 3) return {};
    return url.substr(0, end);
}

// Where the user information of url's origin ends (past its '@'), or where
// the authority starts when it has none. For a URL already written without
// its user information ("redacted@"), whose authority holds no other '@'.
inline size_t host_start(std::string_view url) {
    const std::string_view o = origin_of(url);
    if (o.empty()) return 0;
    const size_t start = o.find("://") + 3;
    const size_t at = o.rfind('@');
    return at == std::string_view::npos || at < start ? start : at + 1;
}

// url's origin less its user information: "http://h:1" for
// "http://redacted@h:1/x".
inline std::string plain_origin(std::string_view url) {
    const std::string_view o = origin_of(url);
    if (o.empty()) return "";
    return std::string(o.substr(0, o.find("://") + 3)) + std::string(o.substr(host_start(url)));
}

// url (written without its user information) with its origin from replaced
// by to, its user information kept; unchanged when it has another origin.
inline std::string with_origin(std::string_view url, std::string_view from, std::string_view to) {
    if (from.empty() || plain_origin(url) != from) return std::string(url);
    const size_t start = origin_of(url).find("://") + 3;
    const size_t to_start = to.find("://") + 3;
    return std::string(to.substr(0, to_start)) + std::string(url.substr(start, host_start(url) - start)) +
           std::string(to.substr(to_start)) + std::string(url.substr(origin_of(url).size()));
}

// url with the parameters of its query sorted (byte order), the fragment
// kept in place: "?b=2&a=1" and "?a=1&b=2" give one text.
inline std::string sorted_query(std::string_view url) {
    const size_t hash = std::min(url.find('#'), url.size());
    const size_t q = url.substr(0, hash).find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::vector<std::string_view> params;
    const std::string_view query = url.substr(q + 1, hash - q - 1);
    for (size_t at = 0;;) {
        const size_t amp = std::min(query.find('&', at), query.size());
        params.push_back(query.substr(at, amp - at));
        if (amp == query.size()) break;
        at = amp + 1;
    }
    std::ranges::sort(params);
    std::string out(url.substr(0, q + 1));
    for (size_t i = 0; i < params.size(); i++) {
        if (i) out += '&';
        out += params[i];
    }
    out += url.substr(hash);
    return out;
}

// ---- JSON by meaning ------------------------------------------------------------------

// mag (decimal digits, no leading zero) plus d, where |d| < mag.
inline std::string plus_small(std::string mag, int64_t d) {
    const bool sub = d < 0;
    uint64_t v = static_cast<uint64_t>(d);  // |d|, for the least int64_t too
    if (sub) v = ~v + 1;
    int carry = 0;
    for (size_t i = mag.size(); i-- > 0 && (v > 0 || carry != 0);) {
        const int dv = static_cast<int>(v % 10);
        v /= 10;
        int r = mag[i] - '0' + (sub ? -dv - carry : dv + carry);
        carry = 0;
        if (r < 0 || r > 9) {
            carry = 1;
            r += r < 0 ? 10 : -10;
        }
        mag[i] = static_cast<char>('0' + r);
    }
    if (carry) mag.insert(mag.begin(), '1');
    mag.erase(0, std::min(mag.find_first_not_of('0'), mag.size() - 1));
    return mag;
}

// The number a JSON number text stands for, in one form per number: the
// sign, the significant digits and the power of ten of the last of them,
// compared as text, so that no two numbers share a form (no rounding to a
// double: 100000000000000000000001 and ...02 differ, and so do 0.1 and
// 0.10000000000000001). A number is its value, as JSON defines it (RFC
// 8259 has no integer type): "1", "1.0", "1e0" and "10e-1" give "1e0",
// "100" and "1E+2" give "1e2", and zero of either sign gives "0".
inline std::string canonical_number(std::string_view t) {
    const bool neg = !t.empty() && t[0] == '-';
    if (neg) t.remove_prefix(1);
    const size_t e = std::min(t.find_first_of("eE"), t.size());
    const std::string_view mantissa = t.substr(0, e);
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    std::string digits(mantissa.substr(0, dot));
    const std::string_view frac = dot < mantissa.size() ? mantissa.substr(dot + 1) : "";
    digits += frac;
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return "0";
    const size_t last = digits.find_last_not_of('0');
    // The texts are in memory: their lengths are far from 10^18.
    const auto adj = static_cast<int64_t>(digits.size() - 1 - last) - static_cast<int64_t>(frac.size());
    digits.erase(last + 1);
    std::string_view ex = e < t.size() ? t.substr(e + 1) : "0";
    const bool ex_neg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    ex.remove_prefix(std::min(ex.find_first_not_of('0'), ex.size()));
    std::string power;
    if (ex.size() <= 18) {
        const int64_t p = std::accumulate(ex.begin(), ex.end(), int64_t{0},
                                          [](int64_t a, char c) { return a * 10 + (c - '0'); });
        power = std::to_string((ex_neg ? -p : p) + adj);
    } else {
        // |exponent| >= 10^18 > |adj|: the sign is the exponent's.
        power = (ex_neg ? "-" : "") + plus_small(std::string(ex), ex_neg ? -adj : adj);
    }
    return (neg ? "-" : "") + digits + "e" + power;
}

// Builds a DOM of what a JSON text means: each number becomes a binary
// value holding canonical_number (JSON text never yields a binary value,
// so a number is never taken for a string), objects compare as maps. A
// text that is not JSON, holds an object with a repeated member (servers
// differ on which one counts) or nests deeper than max_depth yields
// nothing.
class meaning_sax : public nlohmann::json_sax<json> {
public:
    static constexpr size_t max_depth = 512;

    explicit meaning_sax(json *root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return number(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return number(std::to_string(v)); }
    bool number_float(number_float_t, const string_t &text) override { return number(text); }
    bool string(string_t &v) override { return put(std::move(v)); }
    bool binary(binary_t &) override { return false; }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t &k) override {
        if (stack_.back()->contains(k)) return false;
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
        return false;
    }

private:
    bool number(const std::string &text) {
        const std::string c = canonical_number(text);
        return put(json::binary(std::vector<std::uint8_t>(c.begin(), c.end())));
    }
    // Places v where the text has it; the place, which stays valid while
    // it is open (only the innermost open value grows).
    json *place(json v) {
        if (stack_.empty()) {
            *root_ = std::move(v);
            return root_;
        }
        json &top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        json &slot = top[key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= max_depth) return false;
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json *root_;
    std::vector<json *> stack_;  // the open objects and arrays, innermost last
    std::string key_;            // the member being read of the innermost object
};

// What text means as JSON (see meaning_sax); false when it is none.
inline bool json_meaning(std::string_view text, json *out) {
    meaning_sax sax(out);
    return json::sax_parse(text, &sax);
}

// Two bodies that are the same bytes, or (by_json) both JSON of one
// meaning: objects compare as maps (member order and blanks do not
// matter), numbers by value, exactly (canonical_number).
inline bool same_body(std::string_view a, std::string_view b, bool by_json) {
    if (a == b) return true;
    if (!by_json) return false;
    json ja;
    json jb;
    return json_meaning(a, &ja) && json_meaning(b, &jb) && ja == jb;
}

// ---- What the recorder writes ----------------------------------------------------------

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
                               [&](const std::string &n) { return detail::same_folded(name, n); });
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
    return detail::same_folded(name, "Authorization") ||
           detail::same_folded(name, "Proxy-Authorization") ||
           detail::same_folded(name, "Cookie");
}

// A line that cannot go out as one header line: a control byte other than
// a tab (a CR or LF would start another line, whatever it holds).
inline bool unsendable(std::string_view line) {
    return std::ranges::any_of(line, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// Writes the request lines as the cassette holds them: those the libcurl
// transport sends (detail::dropped_reason: a managed line, named exactly
// before its colon or the semicolon of libcurl's "Name;" form, an empty
// value or a line without a colon never leaves as given), secrets and
// unsendable lines with their values redacted.
inline void request_lines(json_text &w, const drannel_http_request *rq,
                          const std::vector<std::string> &redact) {
    w.open('[');
    const size_t nh = rq->headers ? rq->header_count : 0;
    for (size_t i = 0; i < nh; i++) {
        if (!rq->headers[i]) continue;
        const std::string_view line = rq->headers[i];
        if (detail::dropped_reason(line)) continue;
        const std::string_view name = redaction_name(line);
        w.item();
        if (secret_request_line(name) || named(name, redact) || unsendable(line)) {
            std::string kept(name);
            if (unsendable(kept)) kept.clear();
            w.bytes(kept + ": " + redacted);
        } else {
            w.bytes(line);
        }
    }
    w.close(']');
}

// ---- What the loader reads -------------------------------------------------------------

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
    bool failed = false;
    std::string error;
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    body_ref body;
};

constexpr size_t max_name = 127;   // the longest header name the fake delivers
constexpr size_t max_value = 511;  // the longest header value the fake delivers
constexpr size_t fake_limit = 256;  // routes the fake holds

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
        if (!c->is_boolean()) return bad(at + ".request." + flag, "not true or false");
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

// ---- Files --------------------------------------------------------------------------------

// Writes all of n bytes at p to fd at offset at; false on any failure, with
// errno saying why.
inline bool write_at(int fd, const char *p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Copies the first n bytes of from to the start of to; false on any
// failure, with errno saying why. copy_file_range copies inside the kernel
// (and shares the blocks on file systems that can); where it cannot serve
// the two files, plain reads and writes do.
inline bool copy_start(int from, int to, off_t n) {
    off_t in = 0;
    off_t out = 0;
    while (in < n) {
        // copy_file_range takes 64-bit offsets whatever off_t is (ILP32);
        // it advances them by what it copied.
        off64_t from_at = in;
        off64_t to_at = out;
        const ssize_t c =
            ::copy_file_range(from, &from_at, to, &to_at, static_cast<size_t>(n - in), 0);
        if (c > 0) {
            in += c;
            out += c;
            continue;
        }
        if (c < 0 && errno == EINTR) continue;
        if (c == 0) {
            errno = EIO;  // the file is shorter than what was written to it
            return false;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        constexpr size_t piece = 65536;
        const std::unique_ptr<char[]> buf(new (std::nothrow) char[piece]);
        if (!buf) {
            errno = ENOMEM;
            return false;
        }
        while (in < n) {
            const ssize_t r =
                ::pread(from, buf.get(), static_cast<size_t>(std::min<off_t>(piece, n - in)), in);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) errno = EIO;
            if (r <= 0 || !write_at(to, buf.get(), static_cast<size_t>(r), in)) return false;
            in += r;
        }
    }
    return true;
}

// Makes the rename of an entry in dir durable; a directory that cannot be
// opened or synced (some file systems) changes nothing about the file.
inline void sync_dir(const std::string &dir) {
    const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    (void)::fsync(d);
    ::close(d);
}

// A file written privately and then renamed into place: created with
// mkstemp beside its final path (O_CREAT | O_EXCL, mode 0600, so nothing
// planted at any name is followed or overwritten), fsync'ed before the
// rename. Until commit() succeeds, destroying it removes the temporary file
// it created, and nothing else. After a failure, problem() says which step
// failed and why.
class private_file {
public:
    private_file() = default;
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;
    ~private_file() {
        if (!tmp_.empty()) (void)::unlink(tmp_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates the temporary file for final (or for any file of its
    // directory); false when it cannot.
    bool open(const std::string &final_path) {
        std::string t = final_path + ".XXXXXX";
        dir_ = dir_of(final_path);
        const int fd = ::mkstemp(t.data());
        if (fd < 0) return failed("creating a temporary file beside it");
        fd_ = fd;
        tmp_ = std::move(t);
        return true;
    }
    bool write(std::string_view s) {
        if (!write_at(fd_, s.data(), s.size(), at_)) return failed("writing");
        at_ += static_cast<off_t>(s.size());
        return true;
    }
    // Starts the file with the first n bytes of the file open at fd.
    bool copy(int fd, off_t n) {
        if (!copy_start(fd, fd_, n)) return failed("copying what it holds");
        at_ = n;
        return true;
    }
    // fsyncs the file and renames it to final, in the directory open()
    // was given; false (the temporary file then removed) on failure.
    // Nothing after the rename allocates, so nothing can throw there.
    bool commit(const std::string &final_path) {
        if (::fsync(fd_) != 0) return failed("syncing");
        if (::rename(tmp_.c_str(), final_path.c_str()) != 0) return failed("renaming into place");
        tmp_.clear();
        sync_dir(dir_);
        return true;
    }
    // The descriptor, which stays with the caller after a commit.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    off_t size() const { return at_; }
    const char *problem() const { return problem_; }
    int error_number() const { return errno_; }

private:
    bool failed(const char *step) {
        if (!problem_) {
            problem_ = step;
            errno_ = errno;
        }
        return false;
    }

    int fd_ = -1;
    std::string tmp_;  // the temporary file's path until commit()
    std::string dir_;  // its directory
    off_t at_ = 0;
    const char *problem_ = nullptr;  // the first step that failed, or null
    int errno_ = 0;                  // its errno
};

// strerror_r's text, whichever of its two forms the C library declares.
inline const char *error_text(int r, const char *buf) { return r == 0 ? buf : "unknown error"; }
inline const char *error_text(const char *r, const char *) { return r; }

// "STEP: REASON" for a private_file that failed.
inline std::string file_problem(const private_file &f) {
    char buf[128] = "";
    const char *reason = error_text(::strerror_r(f.error_number(), buf, sizeof buf), buf);
    return std::string(f.problem() ? f.problem() : "writing") + ": " + reason;
}

// A cassette being written. Each write puts a whole new file in place: the
// file is created whole once; an exchange is appended by writing a private
// copy of the file with the exchange added before its closing lines
// (private_file: the bytes before them copied from the file this writer put
// in place, never read back through the path), then renaming the copy over
// the path. At every instant the path names a complete cassette, the one
// before the append or the one after it: a write that fails (a full disk, a
// file size limit) or a process killed mid-write leaves the last one.
class cassette_writer {
public:
    cassette_writer() = default;
    cassette_writer(const cassette_writer &) = delete;
    cassette_writer &operator=(const cassette_writer &) = delete;
    ~cassette_writer() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }

    // Creates path afresh holding the exchanges given (as entry_text made
    // them); "" when done, else what failed.
    std::string create(const std::string &path, const std::vector<std::string> &exchanges) {
        private_file f;
        if (!f.open(path)) return file_problem(f);
        std::string text = head;
        bool any = false;
        for (const auto &x : exchanges) {
            text += any ? ",\n    " : "\n    ";
            text += x;
            any = true;
        }
        if (!f.write(text) || !f.write(tail) || !f.commit(path)) return file_problem(f);
        path_ = path;
        any_ = any;
        tail_at_ = static_cast<off_t>(text.size());
        fd_ = f.release();
        return {};
    }

    // Appends one exchange (as json_text made it at depth 2); "" when the
    // new file is in place and synced, else what failed (the file in place
    // then unchanged).
    std::string append(std::string_view x) {
        const std::string text = (any_ ? ",\n    " : "\n    ") + std::string(x) + tail;
        private_file f;
        if (!f.open(path_) || !f.copy(fd_, tail_at_) || !f.write(text) || !f.commit(path_))
            return file_problem(f);
        ::close(fd_);
        fd_ = f.release();
        any_ = true;
        tail_at_ += static_cast<off_t>(text.size() - std::strlen(tail));
        return {};
    }

    // An exchange as it stands in a file, in the form append() takes.
    static std::string entry_text(const json &x) {
        const std::string d = x.dump(2, ' ', false, json::error_handler_t::replace);
        std::string out;
        for (char c : d) {
            out += c;
            if (c == '\n') out += "    ";
        }
        return out;
    }

private:
    static constexpr char head[] = "{\n  \"drannel_cassette\": 2,\n  \"exchanges\": [";
    static constexpr char tail[] = "\n  ]\n}\n";

    std::string path_;
    int fd_ = -1;       // the file this writer put in place last
    off_t tail_at_ = 0;  // where its closing lines start
    bool any_ = false;   // it holds an exchange
};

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

// A request no transport serves: a null record, struct_size below 128, a
// null method or URL, or a method that is not a token. It is passed on (or
// refused) and never recorded, as the mock does not journal it.
inline bool bad_record(const drannel_http_request *rq) {
    return !rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url ||
           !drannel_method_ok(rq->method);
}

// Passes requests to another transport and records each exchange into a
// cassette file: what the host's callbacks were given, so that a host that
// stops a delivery early records the part it took.
class record_core {
public:
    record_core(std::string path, std::vector<std::string> redact, size_t threshold)
        : path_(std::move(path)), redact_(std::move(redact)), threshold_(threshold) {}
    record_core(const record_core &) = delete;
    record_core &operator=(const record_core &) = delete;

    // Creates the file now, holding kept (exchanges as they stand in a file);
    // false (error() says why) when it cannot.
    bool create(const std::vector<std::string> &kept = {}) {
        std::lock_guard g(m_);
        return create_locked(kept);
    }
    // Creates the file, holding kept, when the first exchange is filed.
    void create_later(std::vector<std::string> kept) {
        std::lock_guard g(m_);
        kept_ = std::move(kept);
    }
    // Requests made against from are written as made against to.
    void map_origin(std::string from, std::string to) {
        from_ = std::move(from);
        to_ = std::move(to);
    }

    std::string error() const {
        std::lock_guard g(m_);
        return error_;
    }
    // Exchanges this session wrote.
    size_t size() const {
        std::lock_guard g(m_);
        return recorded_;
    }

    // Serves rq through inner and records the exchange; the result, status
    // and message are inner's, the message in a block of malloc.
    int pass(const drannel_http *inner, const drannel_http_request *rq, long *http_code,
             char **out_err) {
        *http_code = 0;
        *out_err = nullptr;
        if (!inner || !inner->request) {
            *out_err = drannel_strdup("recorder: no transport to record");
            return -1;
        }
        // The inner transport's message is handed on in a block of ours, so
        // that this record's free_buf (free) releases it whatever the inner
        // transport's free_buf is.
        inner_message inner_err(inner);
        if (bad_record(rq)) {
            const int r = inner->request(inner->ctx, rq, http_code, &inner_err.p);
            *out_err = inner_err.copy();
            return r;
        }
        capture c{rq, {}, {}, this, nullptr, 0, false, {}};
        drannel_http_request fwd = *rq;
        fwd.on_header = on_header;
        fwd.on_body = on_body;
        fwd.user = &c;
        const int r = inner->request(inner->ctx, &fwd, http_code, &inner_err.p);
        *out_err = inner_err.copy();
        std::string err;
        if (r != 0) err = inner_err.p ? inner_err.p : "transport failure";
        file(rq, r, *http_code, std::move(err), c);
        return r;
    }

private:
    struct capture {
        const drannel_http_request *rq;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // the body while it is within the threshold
        const record_core *self;
        std::unique_ptr<private_file> spill;  // the body's side file beyond it
        uint64_t spilled = 0;
        bool spill_failed = false;
        std::string spill_problem;  // what failed, when spill_failed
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

    // Keeps at most the threshold in memory: past it, what came so far and
    // every later piece go to the side file as they arrive.
    static int on_body(void *u, const void *data, size_t n) {
        auto *c = static_cast<capture *>(u);
        return detail::guarded(
            [&] {
                const std::string_view piece(static_cast<const char *>(data), n);
                if (!c->spill && !c->spill_failed && c->body.size() + n > c->self->threshold_) {
                    c->spill = std::make_unique<private_file>();
                    if (!c->spill->open(c->self->path_) || !c->spill->write(c->body)) {
                        c->spill_problem = file_problem(*c->spill);
                        c->spill.reset();
                        c->spill_failed = true;
                    } else {
                        c->spilled = c->body.size();
                        std::string().swap(c->body);
                    }
                }
                if (c->spill && !c->spill_failed) {
                    if (c->spill->write(piece)) {
                        c->spilled += n;
                    } else {
                        c->spill_problem = file_problem(*c->spill);
                        c->spill_failed = true;
                    }
                } else if (!c->spill_failed) {
                    c->body.append(piece);
                }
                return c->rq->on_body ? c->rq->on_body(c->rq->user, data, n) : 0;
            },
            [] { return 1; });
    }

    bool create_locked(const std::vector<std::string> &kept) {
        const std::string p = writer_.create(path_, kept);
        if (p.empty()) return true;
        if (error_.empty()) error_ = path_ + ": cannot be written (" + p + ")";
        return false;
    }

    // The name of side file k of kind ("request", "response").
    std::string side_name(size_t k, const char *kind) const {
        return base_of(path_) + "." + std::to_string(k) + "." + kind + ".bin";
    }

    // Under m_: the request record; "" when written, else what failed of
    // the side file for its body (past the threshold, as side file k).
    std::string request_text(json_text &w, const drannel_http_request *rq, size_t k) {
        w.key("request");
        w.open('{');
        w.key("method");
        w.bytes(rq->method);
        w.key("url");
        w.bytes(with_origin(without_userinfo(rq->url), from_, to_));
        w.key("headers");
        request_lines(w, rq, redact_);
        w.key("credentials");
        w.out += rq->username ? "true" : "false";
        // The token is a secret: only that one was given is written.
        if ((rq->flags & DRANNEL_HTTP_F_BEARER) && rq->password) {
            w.key("bearer");
            w.out += "true";
        }
        if (rq->body) {
            const std::string_view b(static_cast<const char *>(rq->body), rq->body_len);
            w.key("body");
            if (b.size() <= threshold_) {
                w.body(b);
            } else {
                const std::string name = side_name(k, "request");
                private_file f;
                if (!f.open(path_) || !f.write(b) || !f.commit(beside(dir_of(path_), name)))
                    return "side file " + name + ": " + file_problem(f);
                w.body_file(name, b.size());
            }
        }
        w.close('}');
        return {};
    }

    void file(const drannel_http_request *rq, int r, long status, std::string err, capture &c) {
        std::lock_guard g(m_);
        if (!writer_.is_open() && !create_locked(kept_)) return;
        const size_t k = count_;
        json_text w(2);
        w.open('{');
        std::string why;
        if (c.spill_failed) why = "side file " + side_name(k, "response") + ": " + c.spill_problem;
        else why = request_text(w, rq, k);
        bool ok = why.empty();
        if (ok && r != 0) {
            // A transport may quote the URL in its message.
            w.key("error");
            w.bytes(with_url_redacted(std::move(err), rq->url));
        } else if (ok) {
            w.key("response");
            w.open('{');
            w.key("status");
            w.out += std::to_string(status);
            w.key("headers");
            w.open('[');
            for (const auto &[n, v] : c.headers) {
                const bool secret = detail::same_folded(n, "Set-Cookie") || named(n, redact_);
                w.item();
                w.bytes(n + ": " + (secret ? std::string(redacted) : v));
            }
            w.close(']');
            w.key("body");
            if (c.spill) {
                const std::string name = side_name(k, "response");
                ok = c.spill->commit(beside(dir_of(path_), name));
                if (!ok) why = "side file " + name + ": " + file_problem(*c.spill);
                w.body_file(name, c.spilled);
            } else {
                w.body(c.body);
            }
            w.close('}');
        }
        w.close('}');
        if (ok) {
            why = writer_.append(w.out);
            if (!why.empty()) why = "the cassette: " + why;
        }
        if (why.empty()) {
            count_++;
            recorded_++;
        } else if (error_.empty()) {
            // The file in place is the one before this exchange, whole.
            error_ = path_ + ": exchanges[" + std::to_string(k) + "] was not recorded (" + why +
                     "); the file keeps the " + std::to_string(count_) +
                     (count_ == 1 ? " exchange" : " exchanges") + " before it";
        }
    }

    const std::string path_;
    const std::vector<std::string> redact_;
    const size_t threshold_;
    std::string from_, to_;
    mutable std::mutex m_;
    cassette_writer writer_;
    std::vector<std::string> kept_;
    size_t count_ = 0;     // exchanges in the file
    size_t recorded_ = 0;  // of them, written by this session
    std::string error_;

    friend class drannel::testing::cassette;
};

// Text quoted in a report: control bytes escaped, so that no quoted text
// can make a line of its own; cut after 200 bytes.
inline std::string escaped(std::string_view s) {
    constexpr size_t max = 200;
    std::string out;
    for (size_t i = 0; i < s.size() && i < max; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > max) out += "...";
    return out;
}

// Replays a cassette's entries: finds the entry a request stands for and
// delivers it through the request's callbacks.
class player {
public:
    struct rules {
        bool query_any_order = false;
        bool body = false;
        bool json_body = false;
    };

    player() = default;
    player(std::vector<entry> es, rules r) : entries_(std::move(es)), rules_(r) {
        used_.assign(entries_.size(), false);
        for (size_t i = 0; i < entries_.size(); i++)
            by_key_[key(entries_[i].method, entries_[i].url)].push_back(i);
    }

    size_t size() const { return entries_.size(); }
    const entry &at(size_t i) const { return entries_[i]; }
    bool used(size_t i) const { return used_[i]; }

    // The entry for rq (the first unused one of those it matches, in
    // recorded order; with repeat, the last of them once all are used), or
    // null. Marks it used. Not thread-safe: the caller locks.
    const entry *take(const drannel_http_request *rq, bool repeat) {
        const auto it = by_key_.find(key(rq->method, rq->url));
        if (it == by_key_.end()) return nullptr;
        const std::string_view body =
            rq->body ? std::string_view(static_cast<const char *>(rq->body), rq->body_len)
                     : std::string_view();
        const entry *last = nullptr;
        for (size_t i : it->second) {
            const entry &e = entries_[i];
            if (rules_.body && !same_body(body, e.request_body.bytes, rules_.json_body)) continue;
            last = &e;
            if (!used_[i]) {
                used_[i] = true;
                return &e;
            }
        }
        return repeat ? last : nullptr;
    }

    // Delivers e through rq's callbacks as the transports do: ":status",
    // the header lines, then the body in pieces of at most 64 KiB; a
    // callback's non-zero result ends the delivery. Results as request().
    static int deliver(const entry &e, const drannel_http_request *rq, long *code,
                       char **out_err) {
        *code = 0;
        *out_err = nullptr;
        if (e.failed) {
            *out_err = drannel_strdup(e.error.c_str());
            return -1;
        }
        const std::string st = std::to_string(e.status);
        if (rq->on_header) {
            if (rq->on_header(rq->user, ":status", st.c_str()) != 0) return done(e, code);
            for (const auto &[n, v] : e.headers)
                if (rq->on_header(rq->user, n.c_str(), v.c_str()) != 0) return done(e, code);
        }
        if (!rq->on_body) return done(e, code);
        constexpr size_t piece = 65536;
        if (e.body.file.empty()) {
            const std::string &b = e.body.bytes;
            for (size_t off = 0; off < b.size(); off += piece)
                if (rq->on_body(rq->user, b.data() + off, std::min(piece, b.size() - off)) != 0)
                    break;
            return done(e, code);
        }
        // A side file is read as it is delivered: replay holds one piece.
        const int fd = ::open(e.body.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<char[]> buf(fd >= 0 ? new (std::nothrow) char[piece] : nullptr);
        uint64_t left = e.body.size;
        while (buf && left > 0) {
            const ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<uint64_t>(piece, left)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left -= static_cast<uint64_t>(n);
            if (rq->on_body(rq->user, buf.get(), static_cast<size_t>(n)) != 0) {
                left = 0;
                break;
            }
        }
        if (fd >= 0) ::close(fd);
        if (left > 0) {
            *out_err = drannel_strdup(("cassette: " + base_of(e.body.file) + " cannot be read").c_str());
            return -1;
        }
        return done(e, code);
    }

private:
    static int done(const entry &e, long *code) {
        *code = e.status;
        return 0;
    }

    std::string key(std::string_view method, std::string_view url) const {
        const std::string u = without_userinfo(url);
        return std::string(method) + '\n' + (rules_.query_any_order ? sorted_query(u) : u);
    }

    std::vector<entry> entries_;
    rules rules_;
    std::vector<bool> used_;
    std::map<std::string, std::vector<size_t>> by_key_;
};

}  // namespace cassette_detail

// What verify() found about a cassette session: ok() when nothing is
// wrong; text() lists every problem, one per line (empty when ok).
class cassette_report {
public:
    bool ok() const { return text_.empty(); }
    const std::string &text() const { return text_; }
    explicit operator bool() const { return ok(); }

private:
    friend class cassette;
    std::string text_;
};

// A cassette session: a transport (transport()) that replays the exchanges
// of the cassette at path and, as the record mode says, passes the rest to
// inner and appends them to the file (see record_mode). A request matches
// an entry by method and URL (the user information of either redacted
// alike; query order ignored with match_query_any_order), and by body with
// match_body; identical requests take the matching entries in recorded
// order, and once all are used the last one repeats (new_episodes records
// another instead). Nothing of the fake is used: header lines of any length
// and any number of exchanges replay, a body from its side file piece by
// piece.
//
// A request that nothing answers (replay only) fails with -1 and "cassette:
// no recorded exchange for METHOD URL"; one sent to another origin than the
// cassette's, without base_url, fails with a message saying so. A cassette
// that cannot be loaded (or a bad base_url) fails every request with
// "cassette: " and error(). verify() reports those, every write failure,
// and every loaded entry never used. A request no transport serves (see
// the recorder) fails with "cassette: bad request" unless it can be passed
// on. Threads: any number of requests at once; entries are taken under a
// lock, deliveries run outside it, exchanges are appended in the order they
// completed.
class cassette {
public:
    // Loads the cassette at path when the mode replays (none, or once,
    // new_episodes with the file present); the file is written only when
    // something is recorded. inner serves what is recorded and may be null
    // when nothing will be. Problems show in error() and verify().
    cassette(std::string path, const drannel_http *inner, cassette_options opts = {})
        : path_(std::move(path)), inner_(inner), opts_(std::move(opts)),
          core_(path_, opts_.redact, opts_.body_file_threshold) {
        detail::guarded([&] { open(); return 0; },
                        [&] { error_ = path_ + ": could not be opened (out of memory)"; return 0; });
    }
    cassette(const cassette &) = delete;
    cassette &operator=(const cassette &) = delete;

    // cppcheck-suppress functionStatic ; it returns this session's own member record_
    const drannel_http *transport() const { return &record_; }

    // "" while the cassette loaded and every write succeeded; else the problem.
    std::string error() const {
        if (!error_.empty()) return error_;
        return core_.error();
    }
    bool ok() const { return error().empty(); }
    // Whether requests that match nothing are recorded.
    bool recording() const { return recording_; }
    // Entries loaded from the file, and exchanges this session recorded.
    size_t loaded() const { return player_.size(); }
    size_t recorded() const { return core_.size(); }

    cassette_report verify() const {
        using cassette_detail::escaped;
        std::vector<std::string> lines;
        if (const std::string e = error(); !e.empty()) lines.push_back(escaped(e));
        {
            std::lock_guard g(m_);
            for (const auto &[what, n] : unmatched_)
                lines.push_back(what + (n > 1 ? " (" + detail::times_text(n) + ")" : ""));
            for (size_t i = 0; i < player_.size(); i++)
                if (!player_.used(i))
                    lines.push_back("exchanges[" + std::to_string(i) + "] (" +
                                    player_.at(i).method + " " + escaped(player_.at(i).url) +
                                    ") was never used");
        }
        cassette_report r;
        if (lines.empty()) return r;
        r.text_ = std::to_string(lines.size()) +
                  (lines.size() == 1 ? " problem" : " problems") + " with the cassette " +
                  escaped(path_) + ":\n";
        for (const auto &l : lines) r.text_ += "- " + l + "\n";
        return r;
    }

private:
    void open() {
        using namespace cassette_detail;
        if (!opts_.base_url.empty()) {
            if (std::string p = base_url_problem(opts_.base_url, &base_); !p.empty()) {
                error_ = path_ + ": " + p;
                return;
            }
        }
        struct stat st {};
        const bool exists = ::stat(path_.c_str(), &st) == 0;
        const record_mode mode = opts_.mode;
        bool load = mode == record_mode::none || (exists && mode != record_mode::all);
        recording_ = mode == record_mode::all || mode == record_mode::new_episodes ||
                     (mode == record_mode::once && !exists);
        std::vector<json> raw;
        if (load) {
            std::string text;
            if (!read_file(path_, &text)) {
                error_ = path_ + ": cannot be read";
                return;
            }
            std::vector<entry> es;
            if (std::string p = parse_cassette(text, dir_of(path_), &es, &raw); !p.empty()) {
                error_ = path_ + ": " + p;
                return;
            }
            recorded_origin_ = recorded_origin(es);
            for (auto &e : es) {
                if (!base_.empty()) e.url = with_origin(e.url, recorded_origin_, base_);
                if (opts_.match_body || opts_.match_json_body) {
                    std::string b;
                    if (!body_bytes(e.request_body, &b)) {
                        error_ = path_ + ": " + base_of(e.request_body.file) + " cannot be read";
                        return;
                    }
                    e.request_body.bytes = std::move(b);
                }
            }
            player_ = player(std::move(es), {opts_.match_query_any_order,
                                             opts_.match_body || opts_.match_json_body,
                                             opts_.match_json_body});
        }
        if (!base_.empty() && !recorded_origin_.empty()) core_.map_origin(base_, recorded_origin_);
        if (!recording_) return;
        // The file is written (afresh, or in the current version holding
        // what it had) only once something is recorded: a session that
        // records nothing leaves no empty cassette to replay next time.
        std::vector<std::string> kept;
        kept.reserve(raw.size());
        std::ranges::transform(raw, std::back_inserter(kept), cassette_writer::entry_text);
        core_.count_ = raw.size();
        core_.create_later(std::move(kept));
    }

    void note_unmatched(std::string what) {
        std::lock_guard g(m_);
        constexpr size_t max_lines = 64;
        const auto it = std::ranges::find_if(unmatched_, [&](const auto &u) { return u.first == what; });
        if (it != unmatched_.end()) it->second++;
        else if (unmatched_.size() < max_lines) unmatched_.emplace_back(std::move(what), 1);
        else if (unmatched_.size() == max_lines)
            unmatched_.emplace_back("further unmatched requests not listed", 1);
        else unmatched_.back().second++;
    }

    int serve(const drannel_http_request *rq, long *http_code, char **out_err) {
        using namespace cassette_detail;
        *http_code = 0;
        *out_err = nullptr;
        if (bad_record(rq)) {
            if (inner_ && inner_->request && recording_) return core_.pass(inner_, rq, http_code, out_err);
            *out_err = drannel_strdup("cassette: bad request");
            return -1;
        }
        if (!error_.empty()) {
            *out_err = drannel_strdup(("cassette: " + error_).c_str());
            return -1;
        }
        const entry *e = nullptr;
        if (player_.size() > 0) {
            std::lock_guard g(m_);
            e = player_.take(rq, opts_.mode != record_mode::new_episodes);
        }
        if (e) return player::deliver(*e, rq, http_code, out_err);
        if (recording_) return core_.pass(inner_, rq, http_code, out_err);
        const std::string url = without_userinfo(rq->url);
        const std::string origin = plain_origin(url);
        std::string why;
        if (base_.empty() && !recorded_origin_.empty() && !origin.empty() &&
            origin != recorded_origin_) {
            why = "the cassette was recorded against " + recorded_origin_ +
                  ", not " + std::string(origin) + ": load it with base_url = \"" +
                  std::string(origin) + "\"";
            note_unmatched("the cassette was recorded against " + escaped(recorded_origin_) +
                           ", not " + escaped(origin) + ": load it with base_url = \"" +
                           escaped(origin) + "\"");
        } else {
            why = "no recorded exchange for " + std::string(rq->method) + " " + url;
            note_unmatched("unmatched request " + std::string(rq->method) + " " + escaped(url));
        }
        *out_err = drannel_strdup(("cassette: " + why).c_str());
        return -1;
    }

    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<cassette *>(ctx);
        return detail::kit_request([&] { return self->serve(rq, http_code, out_err); },
                                   http_code, out_err, "cassette: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const std::string path_;
    const drannel_http *inner_;
    const cassette_options opts_;
    cassette_detail::record_core core_;
    cassette_detail::player player_;
    std::string base_;             // the origin of opts_.base_url
    std::string recorded_origin_;  // the origin the cassette was recorded against
    bool recording_ = false;
    std::string error_;  // set while opening, read-only afterwards
    mutable std::mutex m_;
    std::vector<std::pair<std::string, uint64_t>> unmatched_;
};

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
// (mock::sequence). With opts.base_url, the URLs recorded against the
// cassette's origin (that of its first entry) are scripted against that
// one instead. Everything is checked before anything is scripted: a file
// that cannot be read, is not JSON, lacks a member or has an unknown one,
// has an unknown version, a body that does not decode or a side file that
// does not match, or needs more than the fake delivers (a header name over
// 127 bytes, a value over 511, more routes than the fake holds: replay such
// a cassette with drannel::testing::cassette) is refused whole, with nothing
// scripted, and error() says "<path>: <where>: <what is wrong>".
inline cassette_result load_cassette(const std::string &path, mock &m, load_options opts = {}) {
    using cassette_detail::entry;
    cassette_result res;
    auto fail = [&](const std::string &what) {
        res.error = path + ": " + what;
        return res;
    };
    return detail::guarded(
        [&]() -> cassette_result {
            std::string base;
            if (!opts.base_url.empty())
                if (std::string p = cassette_detail::base_url_problem(opts.base_url, &base);
                    !p.empty())
                    return fail(p);
            std::string text;
            if (!cassette_detail::read_file(path, &text)) return fail("cannot be read");
            std::vector<entry> entries;
            if (std::string p =
                    cassette_detail::parse_cassette(text, cassette_detail::dir_of(path), &entries);
                !p.empty())
                return fail(p);
            const std::string origin = cassette_detail::recorded_origin(entries);
            for (size_t i = 0; i < entries.size(); i++) {
                entry &e = entries[i];
                if (!base.empty()) e.url = cassette_detail::with_origin(e.url, origin, base);
                const std::string at = "exchanges[" + std::to_string(i) + "].response";
                for (size_t k = 0; k < e.headers.size(); k++) {
                    const std::string w = at + ".headers[" + std::to_string(k) + "]: ";
                    if (e.headers[k].first.size() > cassette_detail::max_name)
                        return fail(w + "name longer than 127 bytes");
                    if (e.headers[k].second.size() > cassette_detail::max_value)
                        return fail(w + "value longer than 511 bytes");
                }
                std::string b;
                if (!cassette_detail::body_bytes(e.body, &b))
                    return fail(at + ".body.file: " + cassette_detail::base_of(e.body.file) +
                                " cannot be read");
                e.body.bytes = std::move(b);
                e.body.file.clear();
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
            constexpr size_t fake_limit = cassette_detail::fake_limit;
            if (need + m.fake_routes() > fake_limit)
                return fail("needs " + std::to_string(need) + " routes, and the fake holds " +
                            std::to_string(m.fake_routes()) + " of at most " +
                            std::to_string(fake_limit));
            auto header_text = [](const entry &e) {
                std::string t;
                for (const auto &[n, v] : e.headers) {
                    t += n;
                    t += ": ";
                    t += v;
                    t += '\n';
                }
                return t;
            };
            for (const auto &k : order) {
                const auto &idx = by_pair[k];
                if (idx.size() == 1) {
                    const auto &e = entries[idx[0]];
                    if (e.failed) m.fail(e.method.c_str(), e.url.c_str(), e.error.c_str());
                    else m.reply(e.method.c_str(), e.url.c_str(), e.status, header_text(e), e.body.bytes);
                    continue;
                }
                auto s = m.sequence(k.first.c_str(), k.second.c_str());
                for (size_t i : idx) {
                    const auto &e = entries[i];
                    if (e.failed) s.then_fail(e.error.c_str());
                    else s.then(e.status, header_text(e), e.body.bytes);
                }
            }
            res.exchanges = entries.size();
            return res;
        },
        [&] { return fail("could not be loaded (out of memory)"); });
}

// A transport that passes every request to another one unchanged and
// records each exchange into a cassette file, created afresh when the
// recorder is made (see the format notes above): what the host's callbacks
// were given, so a host that stops a delivery early records the part it
// took. Requests no transport serves (null record, struct_size below 128,
// null method or URL, a method that is not a token) are passed on and not
// recorded; every other one is, a refused one too, with the same redaction.
class recorder {
public:
    // inner: the transport that does the work (non-null to serve requests).
    // path: the cassette. redact: further header names whose values are
    // redacted, in requests and responses. Bodies longer than
    // body_file_threshold bytes go to side files beside the cassette.
    recorder(const drannel_http *inner, std::string path, std::vector<std::string> redact = {},
             size_t body_file_threshold = cassette_options{}.body_file_threshold)
        : inner_(inner), core_(std::move(path), std::move(redact), body_file_threshold) {
        detail::guarded([&] { return core_.create(); }, [] { return false; });
    }
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // cppcheck-suppress functionStatic ; it returns this recorder's own member record_
    const drannel_http *transport() const { return &record_; }

    // "" while every write succeeded; else the first write's problem: the
    // exchange that was not recorded, the file and the step that failed,
    // and how many exchanges the file keeps.
    std::string error() const { return core_.error(); }
    // Exchanges recorded.
    size_t size() const { return core_.size(); }

private:
    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<recorder *>(ctx);
        return detail::kit_request(
            [&] { return self->core_.pass(self->inner_, rq, http_code, out_err); }, http_code,
            out_err, "recorder: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const drannel_http *inner_;
    cassette_detail::record_core core_;
};

}  // namespace drannel::testing
#endif  // C++20
