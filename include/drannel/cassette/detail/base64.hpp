// SPDX-License-Identifier: MIT
// drannel/cassette/detail/base64.hpp: base64 and UTF-8, which decide how header
// bytes are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

// Converts bytes to base64 text and back, and tests whether bytes are well-formed UTF-8. The
// encoder picks its characters from this table by 6-bit value, while the decoder reverses the
// mapping by character ranges, so the two must stay in step. The functions share no other state
// and can be called in any order.
constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64_encode(std::string_view in) {
    std::string out;
    // Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                           static_cast<unsigned char>(in[i + 2]);
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += b64[(v >> 6) & 63];
        out += b64[v & 63];
    }
    // One or two bytes are left over; the missing low bits stay zero, as base64_decode demands.
    // "M" (0x4D) gives 19, 16 and two pads: "TQ==".
    if (i < in.size()) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        out += b64[v >> 18];
        out += b64[(v >> 12) & 63];
        out += i + 1 < in.size() ? b64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict: the standard alphabet, padded to a multiple of four, nothing else
// (no blanks, no line breaks), and no stray bits in the last group.
inline bool base64_decode(std::string_view in, std::string *out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // A refusal here leaves *out untouched, whereas a later one leaves the groups decoded so far.
    // Empty input succeeds with an empty result.
    if (in.size() % 4) return false;
    out->clear();
    for (size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        // Padding counts only in the last group. Any other '=' reaches val, which returns -1, so
        // "A===" is refused too.
        const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
        int v[4];
        for (int k = 0; k < 4 - pad; k++)
            if ((v[k] = val(in[i + static_cast<size_t>(k)])) < 0) return false;
        if (pad == 0) {
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
            *out += static_cast<char>(w >> 16);
            *out += static_cast<char>((w >> 8) & 255);
            *out += static_cast<char>(w & 255);
        } else if (pad == 1) {
            if (v[2] & 3) return false;
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                               static_cast<uint32_t>(v[2]) << 6;
            *out += static_cast<char>(w >> 16);
            *out += static_cast<char>((w >> 8) & 255);
        } else {
            // One byte uses only the top two bits of the second character. "TR==" has 17 there, 17
            // & 15 is 1, so it is refused and each byte string keeps a single spelling.
            if (v[1] & 15) return false;
            const uint32_t w = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
            *out += static_cast<char>(w >> 16);
        }
    }
    return true;
}

inline bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs n + 1 bytes; i < s.size() keeps the subtraction from wrapping.
        if (s.size() - i <= n) return false;
        for (size_t k = 1; k <= n; k++) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xc0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0), values past U+10FFFF and surrogates (ED A0
        // 80 decodes to 0xD800).
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace cassette_detail

}  // namespace drannel::testing
