// SPDX-License-Identifier: MIT
// drannel/http/detail/ascii.hpp: ASCII case folding, the one copy of it in the
// C++ headers (the face, the test kit and cassettes). Only 'A' to 'Z' fold,
// whatever the locale says: header names and the names the kit matches are
// compared as the transports compare them.
#pragma once

#include <cstddef>
#include <string_view>

#include "../config.hpp"

namespace drannel::http {

namespace detail {

// c with 'A' to 'Z' folded to 'a' to 'z'; every other byte as it is.
constexpr char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// a and b are the same bytes once each is folded.
constexpr bool fold_eq(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

} // namespace detail

} // namespace drannel::http
