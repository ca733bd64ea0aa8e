// SPDX-License-Identifier: MIT
// drannel/cassette/detail/url.hpp: user information, origins and query order of
// a URL.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "../options.hpp"
#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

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

}  // namespace cassette_detail

}  // namespace drannel::testing
