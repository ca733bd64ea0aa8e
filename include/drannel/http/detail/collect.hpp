// SPDX-License-Identifier: MIT
// drannel/http/detail/collect.hpp: the helpers' inline collector of headers and
// body.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "../config.hpp"
#include "ascii.hpp"
#include "text.hpp"
#include "../error.hpp"

namespace drannel::http {

namespace detail {

// The helpers' collector: the record, header block layout and results of
// drannel_collect_header and drannel_collect_body, with the appends of
// drannel_buf_add (capacity from 64, doubling; a zero byte after the content)
// written inline, so a whole exchange makes no call into the library beyond
// the transport's own. The body's block may instead start at the size its
// Content-Length gives (reserve_body) and be cut to the body at the end
// (fit_body); the bytes are the same. Blocks come from malloc and realloc, so
// a drannel_buf filled here is one the C functions accept.
inline bool append(drannel_buf &b, const void *d, std::size_t n) noexcept {
    if (n < b.cap - b.n) {
        if (n) std::memcpy(b.p + b.n, d, n);
        b.n += n;
        b.p[b.n] = 0;
        return true;
    }
    const std::size_t need = b.n + n + 1;
    if (need <= b.n) return false;
    std::size_t cap = b.cap ? b.cap : 64;
    if (need > std::numeric_limits<std::size_t>::max() / 2)
        cap = need;
    else
        while (cap < need) cap *= 2;
    auto *q = static_cast<unsigned char *>(std::realloc(b.p, cap));
    if (!q) return false;
    b.p = q;
    b.cap = cap;
    if (n) std::memcpy(b.p + b.n, d, n);
    b.n += n;
    b.p[b.n] = 0;
    return true;
}

// name == ":status", byte by byte up to the first difference (the NUL
// included), without a call.
inline bool is_status(const char *name) noexcept {
    static constexpr char status[] = ":status";
    for (std::size_t i = 0; i < sizeof status; i++)
        if (name[i] != status[i]) return false;
    return true;
}

inline int collect_header(void *user, const char *name, const char *value) noexcept {
    auto *c = static_cast<drannel_collect *>(user);
    if (!name) name = "";
    if (name[0] == ':' && is_status(name)) {
        if (value) c->code = std::strtol(value, nullptr, 10);
        return 0;
    }
    if (!value) value = "";
    if (!append(c->hdrs, name, std::strlen(name) + 1) ||
        !append(c->hdrs, value, std::strlen(value) + 1)) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

// The most the collector reserves ahead of a body from its Content-Length:
// a length above it (or a lying one) is met by growing as bodies grow.
inline constexpr std::size_t body_reserve_max = std::size_t{8} << 20;

// The Content-Length of a collected header block, when every Content-Length
// field in it is the same strict decimal (digits only, ASCII case folded in
// the name); a length past std::size_t's range is its largest value. No field,
// an empty or malformed one, or two that differ: nothing.
inline std::optional<std::size_t> block_length(const drannel_buf &hdrs) noexcept {
    std::optional<std::size_t> len;
    if (!hdrs.p) return len;
    const char *p = reinterpret_cast<const char *>(hdrs.p);
    const char *const end = p + hdrs.n;
    while (p < end) {
        const std::size_t nn = std::strlen(p);
        const char *v = p + nn + 1;
        if (v >= end) break;
        const std::size_t vn = std::strlen(v);
        if (fold_eq(std::string_view(p, nn), "content-length")) {
            if (vn == 0) return std::nullopt;
            std::size_t x = 0;
            for (std::size_t i = 0; i < vn; i++) {
                const unsigned d = static_cast<unsigned char>(v[i]) - unsigned{'0'};
                if (d > 9) return std::nullopt;
                x = x > (std::numeric_limits<std::size_t>::max() - d) / 10
                        ? std::numeric_limits<std::size_t>::max()
                        : x * 10 + d;
            }
            if (len && *len != x) return std::nullopt;
            len = x;
        }
        p = v + vn + 1;
    }
    return len;
}

// At a body's first piece of n bytes: one block for the whole body and its
// zero byte when the headers give its length, so a body is copied once and
// its block never doubles across the allocator's mmap threshold. The block
// holds at least the piece, at most the cap's worth (with a cap) and
// body_reserve_max. A reservation the heap refuses is left to the appends,
// which grow the block as before.
inline void reserve_body(drannel_collect &c, std::size_t n) noexcept {
    const std::optional<std::size_t> len = block_length(c.hdrs);
    if (!len) return;
    std::size_t want = std::min(*len, body_reserve_max);
    if (c.max) want = std::min(want, c.max);
    want = std::max(want, n);
    if (want > body_reserve_max || want + 1 <= 64) return;
    if (auto *q = static_cast<unsigned char *>(std::malloc(want + 1))) {
        q[0] = 0;
        c.body.p = q;
        c.body.cap = want + 1;
    }
}

// A body block that ended up more than twice the body it holds (a
// Content-Length above the body's real length) is cut to the body, so a kept
// response holds no more than growth by doubling would have left; a refused
// cut keeps the block as it is. (range() does not cut: its block is bounded
// by the cap and body_reserve_max.)
inline void fit_body(drannel_buf &b) noexcept {
    if (!b.p || b.cap <= 64 || b.cap / 2 <= b.n + 1) return;
    const std::size_t cap = std::max<std::size_t>(b.n + 1, 64);
    if (auto *q = static_cast<unsigned char *>(std::realloc(b.p, cap))) {
        b.p = q;
        b.cap = cap;
    }
}

inline int collect_body(void *user, const void *data, std::size_t n) noexcept {
    auto *c = static_cast<drannel_collect *>(user);
    const std::size_t have = c->body.n;
    if (c->max && (have > c->max || n > c->max - have)) {
        if (have < c->max) {
            if (c->body.cap == 0) reserve_body(*c, c->max - have);
            if (!append(c->body, data, c->max - have)) c->stopped = 1;
        }
        c->truncated = 1;
        return 1;
    }
    if (n == 0) return 0;
    if (c->body.cap == 0) reserve_body(*c, n);
    if (!append(c->body, data, n)) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

// A body that stopped for the cap or for memory, as the collector says.
inline std::optional<error> collector_error(const drannel_collect &c, long status) noexcept {
    if (c.stopped) return error(error_kind::no_memory, "out of memory", status);
    if (c.truncated) return error(error_kind::cap_reached, "body cap reached", status);
    return std::nullopt;
}

} // namespace detail

} // namespace drannel::http
