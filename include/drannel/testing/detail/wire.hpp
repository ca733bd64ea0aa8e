// SPDX-License-Identifier: MIT
// drannel/testing/detail/wire.hpp: how the libcurl transport reads a host's
// header line: its name, case folded, its value and why it is not sent.
#pragma once

#include <cstddef>
#include <string_view>

#include "../../http/detail/ascii.hpp"
#include "../../http/detail/wire_rules.hpp"
#include "../../http/request.hpp"

namespace drannel::testing {

namespace detail {

// The value of a request header line "Name: value" when its name is name
// (ASCII case folded, the colon right after the name, so "Range-Unit:" is not
// "Range"), past blanks and tabs, as the libcurl transport sends it
// (http/detail/wire_rules.hpp): the empty value of libcurl's "Name;" form,
// and nothing for a line it does not send. False when the line has another
// name or does not go out.
inline bool line_value(std::string_view line, std::string_view name, std::string_view *value) {
    if (line.size() <= name.size() || !http::detail::fold_eq(line.substr(0, name.size()), name))
        return false;
    if (line[name.size()] != ':' && line[name.size()] != ';') return false;
    if (!http::detail::header_line_ok(line) || http::detail::dropped_reason(line)) return false;
    if (http::detail::semicolon_form(line)) {
        *value = {};
        return true;
    }
    if (line[name.size()] != ':') return false;  // "Name;: v" names "Name;"
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    *value = v;
    return true;
}

// Why the libcurl transport does not send a host's header line, or null when
// it sends it: http/detail/wire_rules.hpp, the transport's own rules (a
// managed name in either of libcurl's forms, an empty line, a line without
// a colon nor libcurl's "Name;", a colon with only blanks after it).
inline const char *dropped_reason(std::string_view line) { return http::detail::dropped_reason(line); }

}  // namespace detail

}  // namespace drannel::testing
