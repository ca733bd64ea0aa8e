/* SPDX-License-Identifier: MIT */
// One table of request members (header lines, methods, credentials, bearer
// tokens) and what the libcurl transport does with each: refuses it before
// anything is sent (with its message), or sends the request, the line going
// out as it is or dropped. Every engine that stands in for the transport
// runs the same rows, so that a row on which two engines differ fails.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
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
    const char *dropped = nullptr;  // a line not sent: why the kit says it is not (its wire())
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

inline Row sent_as(const char *name, const char *line, const char *arrives) {
    return Row{name, "GET", {line}, nullptr, nullptr, 0, nullptr, arrives, nullptr};
}

inline Row dropped_line(const char *name, const char *line, const char *absent,
                        const char *why = nullptr) {
    return Row{name, "GET", {line}, nullptr, nullptr, 0, nullptr, nullptr, absent, why};
}

// The reasons the kit gives for a line that is not sent.
constexpr const char no_colon[] = "a line without a colon is not sent";
constexpr const char empty_line[] = "an empty line is not sent";
constexpr const char managed_host[] = "Host is managed by the transport: it comes from the URL";
constexpr const char empty_value[] =
    "a line with an empty value is not sent (write \"Name;\" to send one)";

// Every name the transport manages, in each case and in each form a line
// can name it: the colon, an empty value, libcurl's "Name;" and "Name;x".
// Each is dropped; the marker "zq9" never reaches the server.
inline void add_managed(std::vector<Row> &t) {
    static std::vector<std::string> texts;  // rows point into it for the process's life
    struct managed {
        const char *name;
        const char *why;
    };
    static const managed names[] = {
        {"Host", "Host is managed by the transport: it comes from the URL"},
        {"Content-Length", "Content-Length is managed by the transport: it comes from the body"},
        {"Authorization", "Authorization is managed by the transport: use credentials() or bearer()"},
        {"Accept-Encoding", "Accept-Encoding is managed by the transport: use compress()"},
    };
    texts.reserve(200);
    const auto keep = [](std::string s) { return texts.emplace_back(std::move(s)).c_str(); };
    for (const managed &m : names) {
        std::string lower, upper, bare;
        for (const char *c = m.name; *c; c++) {
            lower += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
            upper += static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
            if (*c != '-') bare += *c;
        }
        const std::string spellings[][2] = {{m.name, ""}, {lower, "Lower"}, {upper, "Upper"}};
        for (const auto &sp : spellings) {
            const std::string row = "ManagedName" + bare + sp[1];
            t.push_back(dropped_line(keep(row), keep(sp[0] + ": zq9"), "zq9", m.why));
            t.push_back(dropped_line(keep(row + "Semicolon"), keep(sp[0] + ";"),
                                     keep(sp[0] + ";"), m.why));
        }
        const std::string row = std::string("ManagedName") + bare;
        t.push_back(dropped_line(keep(row + "EmptyValue"), keep(std::string(m.name) + ":"),
                                 keep(std::string(m.name) + ":\r\n"), m.why));
        t.push_back(dropped_line(keep(row + "SemicolonAndMore"), keep(std::string(m.name) + ";zq9"),
                                 "zq9", m.why));
        t.push_back(dropped_line(keep(row + "SemicolonThenColon"),
                                 keep(std::string(m.name) + ";: zq9"), "zq9", m.why));
    }
}

inline Row method(const char *name, const char *m, const char *refused) {
    return Row{name, m, {}, nullptr, nullptr, 0, refused, nullptr, nullptr};
}

inline Row credentials(const char *name, const char *user, const char *pass, uint32_t flags,
                       const char *refused) {
    return Row{name, "GET", {}, user, pass, flags, refused, nullptr, nullptr};
}

inline const std::vector<Row> &rows() {
    static const std::vector<Row> table = [] {
        std::vector<Row> t = {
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
        header("HeaderEndingInCr", "X-A: 1\r", "bad header"),
        header("HeaderWithVerticalTab", "X-A: a\x0B z", "bad header"),
        header("HeaderWithFormFeed", "X-A: a\x0C", "bad header"),
        header("HeaderWithUnitSeparator", "X-A: \x1F", "bad header"),
        header("TabInTheName", "X\tA: 1", "bad header"),
        header("ControlByteInTheName", "X\x01-A: 1", "bad header"),
        header("BlankBeforeSemicolon", "Host ;", "bad header"),
        header("BlankBeforeColonOfAPlainName", "X-A : 1", "bad header"),
        header("CrLfAfterSemicolon", "X-A;\r\nX-Injected: 1", "bad header"),
        header("OnlyABlank", " ", "bad header"),
        // Lines that go out as they are.
        sent_line("PlainLine", "X-Custom: kept as is"),
        sent_line("TabInTheValue", "X-Tab: a\tb"),
        sent_line("HighBytesInTheValue", "X-Name: J\xC3\xBCrgen"),
        sent_line("NoBlankAfterColon", "X-Tight:value"),
        sent_line("NearMissOfAManagedName", "X-Host: x"),
        sent_line("LongerThanAManagedName", "Hostname: h"),
        sent_line("ColonInTheValue", "X-Time: 12:30"),
        sent_line("AManagedLineAsAValue", "X-Note: Host: evil"),
        sent_line("BlanksBeforeTheValue", "X-Wide:   v"),
        sent_as("SemicolonFormSendsAnEmptyValue", "X-Empty;", "X-Empty:"),
        Row{"NulEndsTheLine", "GET", {"X-A: 1\0X-Injected: 2"}, nullptr, nullptr, 0, nullptr, "X-A: 1",
            "X-Injected"},
        // Lines libcurl itself does not send.
        dropped_line("EmptyValueIsNotSent", "X-Empty:", "X-Empty", empty_value),
        dropped_line("BlanksOnlyValueIsNotSent", "X-Empty: \t ", "X-Empty", empty_value),
        dropped_line("EmptyLine", "", nullptr, empty_line),
        dropped_line("SemicolonAndMoreIsNotSent", "X-Semi;zq9", "zq9", no_colon),
        dropped_line("SemicolonAndABlankIsNotSent", "X-Semi; ", "X-Semi", no_colon),
        // Lines the transport manages are dropped, in every spelling.
        dropped_line("ManagedHost", "Host: evil.example", "evil", managed_host),
        dropped_line("ManagedHostAnyCase", "hOST: evil.example", "evil", managed_host),
        dropped_line("ManagedContentLength", "Content-Length: 987654", "987654", // no port holds it
                     "Content-Length is managed by the transport: it comes from the body"),
        dropped_line("ManagedAuthorization", "Authorization: Basic Zm9vOmJhcg==", "Zm9v",
                     "Authorization is managed by the transport: use credentials() or bearer()"),
        dropped_line("ManagedAcceptEncoding", "Accept-Encoding: br", ": br",
                     "Accept-Encoding is managed by the transport: use compress()"),
        dropped_line("SemicolonFormOfAManagedName", "Authorization;", "Authorization;",
                     "Authorization is managed by the transport: use credentials() or bearer()"),
        dropped_line("SemicolonFormWithMore", "Host;evil", "evil", managed_host),
        dropped_line("OnlyANameWithoutColon", "X-Alone", "X-Alone", no_colon),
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
        credentials("PasswordWithCrLf", "u", "p\r\nX-Injected: 1", 0, "bad request"),
        credentials("UserNameWithTab", "u\tv", "p", 0, "bad request"),
        credentials("UserNameWithEscape", "u\x1B", "p", 0, "bad request"),
        credentials("EmptyUserName", "", "p", 0, nullptr),
        credentials("PasswordWithoutAUserName", nullptr, "p\r\n", 0, "bad request"),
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
        credentials("TokenWithBareLf", nullptr, "abc\ndef", bearer, "bad request"),
        credentials("TokenWithPaddingInside", nullptr, "ab=c", bearer, "bad request"),
        credentials("TokenWithComma", nullptr, "a,b", bearer, "bad request"),
        credentials("TokenWithQuote", nullptr, "a\"b", bearer, "bad request"),
        Row{"GoodToken", "GET", {}, nullptr, good_token, bearer, nullptr,
            "Authorization: Bearer mF_9.B5f-4.1JqM", nullptr},
        // Without the bit the password is no token, whatever it holds.
        credentials("TokenWithoutTheBit", nullptr, "abc def", 0, nullptr),
        };
        add_managed(t);
        return t;
    }();
    return table;
}

} // namespace request_lines
