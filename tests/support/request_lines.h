/* SPDX-License-Identifier: MIT */
// One table of request members (header lines, methods, credentials, bearer
// tokens) and what the libcurl transport does with each: refuses it before
// anything is sent (with its message), or sends the request, the line going
// out as it is or dropped. Every engine that stands in for the transport
// runs the same rows, so that a row on which two engines differ fails.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "drannel-http.h"

namespace request_lines {

struct Row {
    const char *name;
    const char *method;
    std::vector<const char *> headers;
    const char *username;
    const char *password;
    uint32_t flags;
    const char *refused;  // the libcurl transport's message; null when the request is sent
    const char *arrives;  // sent rows: a line the server reads exactly (null: none to check)
    const char *absent;   // sent rows: bytes the server never reads (null: none to check)
};

inline void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

constexpr uint32_t bearer = DRANNEL_HTTP_F_BEARER;
constexpr const char good_token[] = "mF_9.B5f-4.1JqM";

inline Row header(const char *name, const char *line, const char *refused) {
    return Row{name, "GET", {"X-Ok: 1", line}, nullptr, nullptr, 0, refused, nullptr, nullptr};
}

inline Row sent_line(const char *name, const char *line) {
    return Row{name, "GET", {line}, nullptr, nullptr, 0, nullptr, line, nullptr};
}

inline Row dropped_line(const char *name, const char *line, const char *absent) {
    return Row{name, "GET", {line}, nullptr, nullptr, 0, nullptr, nullptr, absent};
}

inline Row method(const char *name, const char *m, const char *refused) {
    return Row{name, m, {}, nullptr, nullptr, 0, refused, nullptr, nullptr};
}

inline Row credentials(const char *name, const char *user, const char *pass, uint32_t flags,
                       const char *refused) {
    return Row{name, "GET", {}, user, pass, flags, refused, nullptr, nullptr};
}

inline const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        // Header lines: one line each, a token name directly followed by its
        // colon (or libcurl's "Name;" form), no control byte but tab.
        header("HeaderWithCrLf", "X-A: 1\r\nX-Injected: 2", "bad header"),
        header("HeaderEndingInCrLf", "X-A: 1\r\n", "bad header"),
        header("HeaderWithBareLf", "X-A: 1\nX-Injected: 2", "bad header"),
        header("HeaderWithBareCr", "X-A: 1\rX-Injected: 2", "bad header"),
        header("HeaderWithControlByte", "X-A: \x01", "bad header"),
        header("HeaderWithEscape", "X-A: \x1B[2J", "bad header"),
        header("HeaderWithDel", "X-A: a\x7F", "bad header"),
        header("HeaderWithoutColon", "X-A 1", "bad header"),
        header("BlankBeforeColon", "Host : evil", "bad header"),
        header("TabBeforeColon", "Content-Length\t: 0", "bad header"),
        header("LeadingBlankFolds", " X-Folded: 1", "bad header"),
        header("ColonNamesNothing", ": x", "bad header"),
        header("SemicolonNamesNothing", "; x", "bad header"),
        header("SmugglingARequest", "Content-Length: 0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x",
               "bad header"),
        header("NameWithAHighByte", "X-\xC3\xA9: 1", "bad header"),
        // Lines that go out as they are.
        sent_line("PlainLine", "X-Custom: kept as is"),
        sent_line("TabInTheValue", "X-Tab: a\tb"),
        sent_line("HighBytesInTheValue", "X-Name: J\xC3\xBCrgen"),
        sent_line("NoBlankAfterColon", "X-Tight:value"),
        sent_line("NearMissOfAManagedName", "X-Host: x"),
        sent_line("LongerThanAManagedName", "Hostname: h"),
        // Lines the transport manages are dropped, in every spelling.
        dropped_line("ManagedHost", "Host: evil.example", "evil"),
        dropped_line("ManagedHostAnyCase", "hOST: evil.example", "evil"),
        dropped_line("ManagedContentLength", "Content-Length: 987654", "987654"), // no port holds it
        dropped_line("ManagedAuthorization", "Authorization: Basic Zm9vOmJhcg==", "Zm9v"),
        dropped_line("ManagedAcceptEncoding", "Accept-Encoding: br", ": br"),
        dropped_line("SemicolonFormOfAManagedName", "Authorization;", "Authorization;"),
        dropped_line("SemicolonFormWithMore", "Host;evil", "evil"),
        dropped_line("OnlyANameWithoutColon", "X-Alone", "X-Alone"),
        // Methods: 1 to 32 token characters.
        method("MethodWithCrLf", "GET\r\nX-Injected: 1", "bad method"),
        method("MethodWithBlank", "GET /admin", "bad method"),
        method("EmptyMethod", "", "bad method"),
        method("MethodOf33", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "bad method"),
        method("MethodWithHighByte", "G\xC3\x89T", "bad method"),
        method("MethodOf32", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF", nullptr),
        // The order of the checks: the method first, then lines, then credentials.
        Row{"BadMethodBeatsBadHeader", "G T", {"X: a\r\nY: b"}, nullptr, nullptr, 0, "bad method",
            nullptr, nullptr},
        Row{"BadHeaderBeatsBadCredentials", "GET", {"Host : evil"}, "u\r", nullptr, 0, "bad header",
            nullptr, nullptr},
        // Credentials for Digest: copied raw into a quoted field.
        credentials("UserNameWithCrLf", "u\r\nX-Injected: 1", "p", 0, "bad request"),
        credentials("UserNameWithLf", "u\nX", "p", 0, "bad request"),
        credentials("PasswordWithDel", "u", "p\x7F", 0, "bad request"),
        credentials("Utf8UserName", "J\xC3\xBCrgen", "p", 0, nullptr),
        // Bearer tokens: a b64token, alone.
        credentials("NullToken", nullptr, nullptr, bearer, "bad request"),
        credentials("EmptyToken", nullptr, "", bearer, "bad request"),
        credentials("TokenWithBlank", nullptr, "abc def", bearer, "bad request"),
        credentials("TokenWithCrLf", nullptr, "abc\r\nX-Injected: 1", bearer, "bad request"),
        credentials("TokenWithTab", nullptr, "abc\tdef", bearer, "bad request"),
        credentials("TokenOnlyPadding", nullptr, "==", bearer, "bad request"),
        credentials("TokenWithHighByte", nullptr, "t\xC3\xB6ken", bearer, "bad request"),
        credentials("TokenBesideAUserName", "alice", good_token, bearer, "bad request"),
        credentials("TokenBesideAnEmptyUserName", "", good_token, bearer, "bad request"),
        Row{"GoodToken", "GET", {}, nullptr, good_token, bearer, nullptr,
            "Authorization: Bearer mF_9.B5f-4.1JqM", nullptr},
        // Without the bit the password is no token, whatever it holds.
        credentials("TokenWithoutTheBit", nullptr, "abc def", 0, nullptr),
    };
    return table;
}

} // namespace request_lines
