// SPDX-License-Identifier: MIT
// drannel/http/detail/wire_rules.hpp: what the libcurl transport sends, drops
// or refuses of a request's method, header lines and credentials; the one
// home of these rules. The library's own transports compile this file (the
// libcurl transport and the fake refuse and drop by it), and the C++ face,
// the test kit's mock and the recorder call it, so every engine agrees with
// the wire by construction; tests/support/request_lines.h runs one table of
// rows through all of them.
//
// Plain constexpr C++20 on views: no allocation, no exception, no locale
// (only 'A' to 'Z' fold), nothing that needs the C++ runtime, so that the
// library's sources include it as they include its C headers.
//
// libcurl's "Name;" form, once for every engine. libcurl sends a caller's
// line as it is, except:
//   "Name;"        nothing after the semicolon: sent as "Name:", an empty
//                  value (the only way to send one);
//   "Name:"        only blanks after the colon: not sent (libcurl reads it
//                  as "leave out my own Name line");
//   "Name;x"       anything after the semicolon (blanks too), or no colon
//                  nor semicolon at all: not sent.
// A line whose name is managed is never handed to libcurl, in either form:
// libcurl leaves out its own Host line for any "Host;..." line, so the
// semicolon names the field as much as the colon does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace drannel::http {

namespace detail {

// ---- Byte classes ------------------------------------------------------------

// RFC 9110 tchar, one entry per byte: digits, letters and "!#$%&'*+-.^_`|~".
struct token_bytes_table {
    bool ok[256] = {};
    constexpr token_bytes_table() {
        for (int c = '0'; c <= '9'; c++) ok[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) ok[c] = true;
        for (int c = 'a'; c <= 'z'; c++) ok[c] = true;
        for (const char e : std::string_view("!#$%&'*+-.^_`|~")) ok[static_cast<unsigned char>(e)] = true;
    }
};
inline constexpr token_bytes_table token_bytes{};

// A byte of a token (a method, a field name).
constexpr bool tchar(unsigned char c) noexcept { return token_bytes.ok[c]; }

// Optional white space around a field value: a blank or a tab.
constexpr bool blank(unsigned char c) noexcept { return c == ' ' || c == '\t'; }

// A control byte: below 0x20, or DEL.
constexpr bool ctl(unsigned char c) noexcept { return c < 0x20 || c == 0x7F; }

// RFC 6750 b64token: one or more of letters, digits and "-._~+/", then any
// number of "=". Nothing else can stand after "Bearer " without breaking
// the Authorization line or its meaning.
constexpr bool b64token(std::string_view t) noexcept {
    std::size_t i = 0;
    for (; i < t.size(); i++) {
        const auto c = static_cast<unsigned char>(t[i]);
        const bool body = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!body) break;
    }
    if (i == 0) return false;
    for (; i < t.size(); i++)
        if (t[i] != '=') return false;
    return true;
}

// ---- Refused before anything is sent ("bad header", "bad request") ------------

// A caller's header line goes out as it is, so it must be one line and its
// field name a token directly followed by the colon (or by the semicolon of
// libcurl's "Name;" form, or nothing: libcurl drops such a line). A blank
// before the colon ("Host : evil") would slip a second Host, Content-Length
// or Transfer-Encoding past the managed names to any peer that reads it
// leniently, and a leading blank would fold the line into the previous one.
// Tabs in the value are field content and stay. An empty line is left to
// libcurl, which drops it.
constexpr bool header_line_ok(std::string_view line) noexcept {
    std::size_t k = 0;
    while (k < line.size() && line[k] != ':' && line[k] != ';' && tchar(static_cast<unsigned char>(line[k])))
        k++;
    if (k < line.size() && line[k] != ':' && line[k] != ';') return false;
    if (k == 0 && !line.empty()) return false;  // ": x" names nothing; "" libcurl drops
    for (; k < line.size(); k++)
        if (line[k] != '\t' && ctl(static_cast<unsigned char>(line[k]))) return false;
    return true;
}

// A user name or password for Basic or Digest: libcurl copies it raw into
// "Authorization: Digest username=...", so a control byte would forge lines
// there. Bytes from 0x80 up stay allowed (UTF-8 names).
constexpr bool credential_ok(std::string_view s) noexcept {
    return std::ranges::none_of(s, [](char c) { return ctl(static_cast<unsigned char>(c)); });
}

// The credential members as the transport takes them (null: not given).
// With the bearer bit the password is the token, written as it is after
// "Authorization: Bearer ": a b64token, and the request's only credential
// (a user name beside it would be one that is never sent).
constexpr bool credentials_ok(const char *username, const char *password, bool bearer) noexcept {
    if (bearer) return !username && password && b64token(password);
    return !(username && !credential_ok(username)) && !(password && !credential_ok(password));
}

// Why the header lines and credentials of a request are refused, in the
// order the transports check them (after the record and the method).
enum class member_refusal {
    none,
    header,       // "bad header": a line header_line_ok refuses
    credentials,  // "bad request": credentials_ok refuses them
};

// The lines (null entries are skipped, as every transport skips them) and
// the credential members of a request, checked in that order.
constexpr member_refusal refused_members(const char *const *headers, std::size_t header_count,
                                         const char *username, const char *password,
                                         bool bearer) noexcept {
    if (headers)
        for (std::size_t i = 0; i < header_count; i++)
            if (headers[i] && !header_line_ok(headers[i])) return member_refusal::header;
    if (!credentials_ok(username, password, bearer)) return member_refusal::credentials;
    return member_refusal::none;
}

// ---- Managed: never handed to libcurl -------------------------------------------

// A header the libcurl transport writes itself, and what a caller uses
// instead. Host and Content-Length come from the URL and the body,
// credentials travel only through the credential members, and the only
// Accept-Encoding line is the transport's own.
struct managed_field {
    std::string_view name;  // lower case
    const char *why;
};
inline constexpr managed_field managed_fields[] = {
    {"host", "Host is managed by the transport: it comes from the URL"},
    {"content-length", "Content-Length is managed by the transport: it comes from the body"},
    {"authorization", "Authorization is managed by the transport: use credentials() or bearer()"},
    {"accept-encoding", "Accept-Encoding is managed by the transport: use compress()"},
};

// text starts with lower (a lower-case name), 'A' to 'Z' of text folded.
constexpr bool starts_folded(std::string_view text, std::string_view lower) noexcept {
    if (text.size() < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); k++) {
        const char c = text[k];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[k]) return false;
    }
    return true;
}

// The line names the field lower (ASCII case folded): the name, then the
// colon or the semicolon of libcurl's "Name;" form right after it, so that
// "Hostname:" is not Host.
constexpr bool line_names(std::string_view line, std::string_view lower) noexcept {
    return starts_folded(line, lower) && line.size() > lower.size() &&
           (line[lower.size()] == ':' || line[lower.size()] == ';');
}

// For a managed field name (any case), what a caller uses instead; null for
// any other name.
constexpr const char *managed_name(std::string_view name) noexcept {
    const managed_field *m = std::ranges::find_if(managed_fields, [name](const managed_field &f) {
        return name.size() == f.name.size() && starts_folded(name, f.name);
    });
    return m == std::ranges::end(managed_fields) ? nullptr : m->why;
}

// For a line that names a managed field (line_names, either form), what a
// caller uses instead; null for any other line.
constexpr const char *managed_line(std::string_view line) noexcept {
    const managed_field *m = std::ranges::find_if(
        managed_fields, [line](const managed_field &f) { return line_names(line, f.name); });
    return m == std::ranges::end(managed_fields) ? nullptr : m->why;
}

// ---- Sent or dropped ------------------------------------------------------------

// Why the libcurl transport does not send a caller's line that it does not
// refuse (header_line_ok), or null when it goes out: a managed name first
// (the transport's own check), then libcurl's rules of its "Name;" form
// (see the top of this file).
constexpr const char *dropped_reason(std::string_view line) noexcept {
    if (const char *m = managed_line(line)) return m;
    if (line.empty()) return "an empty line is not sent";
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        const std::size_t semi = line.find(';');
        if (semi == std::string_view::npos || semi + 1 != line.size())
            return "a line without a colon is not sent";
        return nullptr;
    }
    if (line.find_first_not_of(" \t", colon + 1) == std::string_view::npos)
        return "a line with an empty value is not sent (write \"Name;\" to send one)";
    return nullptr;
}

// A line that goes out in libcurl's "Name;" form: the server reads it with
// its last byte, the semicolon, made a colon.
constexpr bool semicolon_form(std::string_view line) noexcept {
    return !line.empty() && line.back() == ';' && line.find(':') == std::string_view::npos;
}

}  // namespace detail

}  // namespace drannel::http
