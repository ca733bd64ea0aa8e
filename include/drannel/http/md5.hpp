// SPDX-License-Identifier: MIT
// drannel/http/md5.hpp: md5() and hex(). Part of drannel/http.hpp, whose
// conventions hold here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"

namespace drannel::http {

using md5_digest = std::array<std::uint8_t, 16>;

// The MD5 digest of the bytes (drannel_md5). Cannot fail; allocates nothing.
inline md5_digest md5(std::span<const std::byte> bytes) noexcept {
    md5_digest d;
    drannel_md5(bytes.data(), bytes.size(), d.data());
    return d;
}
inline md5_digest md5(std::string_view text) noexcept {
    md5_digest d;
    drannel_md5(text.data(), text.size(), d.data());
    return d;
}

// 32 lowercase hex digits and a NUL, held inline.
struct hex_text {
    char text[33];
    std::string_view view() const noexcept { return {text, 32}; }
    const char *c_str() const noexcept { return text; }
    operator std::string_view() const noexcept { return view(); }
};
inline hex_text hex(const md5_digest &d) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    hex_text h;
    for (std::size_t i = 0; i < d.size(); i++) {
        h.text[2 * i] = digits[d[i] >> 4];
        h.text[2 * i + 1] = digits[d[i] & 15];
    }
    h.text[32] = 0;
    return h;
}

} // namespace drannel::http
