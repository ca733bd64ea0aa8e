// SPDX-License-Identifier: MIT
// drannel/testing/detail/wire.hpp: how the libcurl transport reads a host's
// header line: its name, case folded, its value and why it is not sent.
#pragma once

#include <cstddef>
#include <string_view>

#include "../../http/detail/ascii.hpp"
#include "../../http/request.hpp"

namespace drannel::testing {

namespace detail {

// The value of a request header line "Name: value" when its name is name
// (ASCII case folded, the colon right after the name, so "Range-Unit:" is not
// "Range"), past blanks and tabs, as the libcurl transport sends it: the
// empty value of libcurl's "Name;" form, and nothing for "Name:" with only
// blanks after it, which libcurl does not send. False when the line has
// another name or does not go out.
inline bool line_value(std::string_view line, std::string_view name, std::string_view *value) {
    if (line.size() <= name.size() || !http::detail::fold_eq(line.substr(0, name.size()), name))
        return false;
    if (line[name.size()] == ';' && line.size() == name.size() + 1) {
        *value = {};
        return true;
    }
    if (line[name.size()] != ':') return false;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty()) return false;
    *value = v;
    return true;
}

// Why the libcurl transport does not send a host's header line, or null when
// it sends it. The name ends at the first colon; a line without one may end
// its name with a semicolon and nothing after it ("X-Empty;", which goes out
// as "X-Empty:"). Not sent: a managed name (as the transport matches it, in
// either form), an empty line, a line without a colon or that semicolon, and
// a colon with only blanks after it (libcurl reads "Name:" as "drop my own
// Name header" and sends nothing of its own).
inline const char *dropped_reason(std::string_view line) {
    if (line.empty()) return "an empty line is not sent";
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        const size_t semi = line.find(';');
        if (semi == std::string_view::npos || semi + 1 != line.size())
            return "a line without a colon is not sent";
        return http::managed_header(line.substr(0, semi));
    }
    if (const char *m = http::managed_header(line.substr(0, colon))) return m;
    if (line.find_first_not_of(" \t", colon + 1) == std::string_view::npos)
        return "a line with an empty value is not sent (write \"Name;\" to send one)";
    return nullptr;
}

}  // namespace detail

}  // namespace drannel::testing
