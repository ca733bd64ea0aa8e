// SPDX-License-Identifier: MIT
// drannel/testing/detail/quote.hpp: how a report quotes a text (control bytes
// and backslashes escaped, cut with a marker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// Appends s with control bytes and backslashes escaped (\xHH, \\), and
// double quotes too when quoted; at most max bytes of s are shown.
inline void append_escaped(std::string &out, std::string_view s, size_t max, bool quoted) {
    constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < s.size() && i < max; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((quoted && c == '"') || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A text for a report: in double quotes, control bytes, quotes and
// backslashes escaped, cut after 64 bytes (then "..." follows).
inline std::string in_quotes(std::string_view s) {
    constexpr size_t max = 64;
    std::string out = "\"";
    append_escaped(out, s, max, true);
    out += '"';
    if (s.size() > max) out += "...";
    return out;
}

// A method or URL for a report: control bytes and backslashes escaped, so
// that no text forges a line; past 200 bytes cut, with a marker that gives
// the whole length.
inline std::string shown(std::string_view s) {
    constexpr size_t max = 200;
    std::string out;
    append_escaped(out, s, max, false);
    if (s.size() > max) out += "...[" + std::to_string(s.size()) + " bytes]";
    return out;
}

// A method and a URL for a report, each as shown() gives it. (Built by
// appending: GCC 12 at -O3 warns falsely on a sum of temporary strings.)
inline std::string shown_pair(std::string_view method, std::string_view url) {
    std::string s = shown(method);
    s += ' ';
    s += shown(url);
    return s;
}

inline std::string times_text(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " time" : " times");
}

}  // namespace detail

}  // namespace drannel::testing
