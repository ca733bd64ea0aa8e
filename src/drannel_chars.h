/* SPDX-License-Identifier: MIT */
// Byte classes shared by the modules that check what goes on the wire.
// Plain ASCII tables: a locale never changes what a check accepts.
#pragma once

namespace drannel_chars {

// RFC 9110 tchar: digits, letters and these fifteen bytes.
constexpr char token_extra[] = "!#$%&'*+-.^_`|~";

struct TokenTable {
    bool ok[256] = {};
    constexpr TokenTable() {
        for (int c = '0'; c <= '9'; c++) ok[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) ok[c] = true;
        for (int c = 'a'; c <= 'z'; c++) ok[c] = true;
        for (const char *e = token_extra; *e; e++) ok[static_cast<unsigned char>(*e)] = true;
    }
};
inline constexpr TokenTable token_table;

// A byte of a token (a method, a field name).
constexpr bool is_tchar(unsigned char c) { return token_table.ok[c]; }

// Optional white space around a field value: a blank or a tab.
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// A control byte: below 0x20, or DEL.
constexpr bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A bearer token as RFC 6750 writes it (b64token): one or more letters,
// digits and "-._~+/", then any number of "=". Nothing else can stand after
// "Bearer " without breaking the Authorization line or its meaning.
constexpr bool is_b64token(const char *s) {
    const char *p = s;
    for (;; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/') break;
    }
    if (p == s) return false;
    while (*p == '=') p++;
    return *p == 0;
}

} // namespace drannel_chars
