// SPDX-License-Identifier: MIT
// drannel/testing/detail/fake_limits.hpp: what the fake delivers, and why a
// header text would not be delivered as written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../../http/config.hpp"
#include "quote.hpp"

namespace drannel::testing {

namespace detail {

// The fake's limits on what it delivers: a header line with a longer name or
// value is skipped without notice, and the table holds this many routes.
inline constexpr size_t fake_name_max = 127;
inline constexpr size_t fake_value_max = 511;
inline constexpr size_t fake_route_max = 256;

// "" when the fake delivers every line of the header text as written; else
// why not (the line, its name's or value's length and the limit). The text
// is split as the fake splits it.
inline std::string header_text_problem(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return "header text holds a NUL byte (the fake reads it as a C string)";
    size_t k = 0;
    while (!text.empty()) {
        k++;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        if (name.size() > fake_name_max)
            return "header line " + std::to_string(k) + " has a name of " +
                   std::to_string(name.size()) + " bytes (the fake delivers names of at most " +
                   std::to_string(fake_name_max) + " bytes)";
        if (value.size() > fake_value_max)
            return "header line " + std::to_string(k) + " (" + shown(name) + ") has a value of " +
                   std::to_string(value.size()) + " bytes (the fake delivers values of at most " +
                   std::to_string(fake_value_max) + " bytes)";
    }
    return {};
}

}  // namespace detail

}  // namespace drannel::testing
