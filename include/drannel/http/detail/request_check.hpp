// SPDX-License-Identifier: MIT
// drannel/http/detail/request_check.hpp: the error for a refused header line
// (the token rules of names, methods and bearer tokens are in wire_rules.hpp).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>

#include "../config.hpp"
#include "../error.hpp"
#include "wire_rules.hpp"

namespace drannel::http {

namespace detail {

// Why drannel_header_line refused a name and value (neither holding a zero
// byte): the name's fault when it has one, else the value's.
inline const char *header_fault(std::string_view name) noexcept {
    if (name.empty()) return "the name is empty";
    if (!std::all_of(name.begin(), name.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); }))
        return "the name is not a token";
    return "the value holds a control byte";
}

// How much of a header name a refusal quotes.
inline constexpr std::size_t quoted_name_max = 64;

// "bad header 2 \"X Y\": the name is not a token": the refusal of the line
// at index (from 0) of a request, its name quoted with every byte outside
// printable ASCII, the quote and the backslash written as \xHH, and cut
// with "..." past quoted_name_max bytes. No name (it could not be kept):
// the index alone.
inline error header_error(std::size_t index, const std::optional<std::string_view> &name,
                          std::string_view why) noexcept {
    char text[error::max_message + 1];
    std::size_t n = 0;
    const auto put = [&](std::string_view s) { n += s.copy(text + n, error::max_message - n); };
    put("bad header ");
    char num[24];
    const auto done = std::to_chars(num, num + sizeof num, index);
    put(std::string_view(num, static_cast<std::size_t>(done.ptr - num)));
    if (name) {
        static constexpr char digits[] = "0123456789abcdef";
        put(" \"");
        const std::string_view shown = name->substr(0, quoted_name_max);
        for (char ch : shown) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                put(std::string_view(&ch, 1));
            } else {
                const char esc[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
                put(std::string_view(esc, 4));
            }
        }
        if (name->size() > shown.size()) put("...");
        put("\"");
    }
    put(": ");
    put(why);
    return error(error_kind::refused, std::string_view(text, n));
}

} // namespace detail

} // namespace drannel::http
