/* SPDX-License-Identifier: MIT */
// Byte classes shared by the modules that check what goes on the wire.
// Plain ASCII tables: a locale never changes what a check accepts.
#pragma once

#include "drannel/http/detail/wire_rules.hpp"

namespace drannel_chars {

// One table with the C++ face, the test kit and the recorder: the byte
// classes of what goes on the wire live in drannel/http/detail/wire_rules.hpp.

// RFC 9110 tchar: a byte of a token (a method, a field name).
constexpr bool is_tchar(unsigned char c) { return drannel::http::detail::tchar(c); }

// Optional white space around a field value: a blank or a tab.
constexpr bool is_blank(unsigned char c) { return drannel::http::detail::blank(c); }

// A control byte: below 0x20, or DEL.
constexpr bool is_ctl(unsigned char c) { return drannel::http::detail::ctl(c); }

// A bearer token as RFC 6750 writes it (b64token).
constexpr bool is_b64token(const char *s) { return drannel::http::detail::b64token(s); }

} // namespace drannel_chars
