// SPDX-License-Identifier: MIT
// drannel/http/owners.hpp: move-only owners of what the C side hands out
// (c_string, buffer, collector). Part of drannel/http.hpp, whose conventions
// hold here.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"

namespace drannel::http {

// Owns a NUL-terminated string from malloc and releases it with free. Empty
// (null) after a move, or when the C side had none to give.
class c_string {
public:
    c_string() noexcept = default;
    explicit c_string(char *p) noexcept : p_(p) {}
    c_string(c_string &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    c_string &operator=(c_string &&o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    c_string(const c_string &) = delete;
    c_string &operator=(const c_string &) = delete;
    ~c_string() { std::free(p_); }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    const char *get() const noexcept { return p_; }
    // The text; empty when there is none.
    std::string_view view() const noexcept { return p_ ? std::string_view(p_) : std::string_view(); }
    // Hands the block over; the caller releases it with free.
    char *release() noexcept { return std::exchange(p_, nullptr); }

private:
    char *p_ = nullptr;
};

// Owns a drannel_buf taken over from the C side and releases its block with
// free, as drannel-http-util.h allows for a block taken over (the same as
// drannel_buf_free, without a call across the library boundary).
class buffer {
public:
    buffer() noexcept = default;
    explicit buffer(const drannel_buf &b) noexcept : b_(b) {}
    buffer(buffer &&o) noexcept : b_(std::exchange(o.b_, drannel_buf{})) {}
    buffer &operator=(buffer &&o) noexcept {
        if (this != &o) {
            std::free(b_.p);
            b_ = std::exchange(o.b_, drannel_buf{});
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ~buffer() { std::free(b_.p); }

    std::size_t size() const noexcept { return b_.n; }
    bool empty() const noexcept { return b_.n == 0; }
    std::span<const std::byte> bytes() const noexcept {
        return {reinterpret_cast<const std::byte *>(b_.p), b_.n};
    }
    std::string_view text() const noexcept {
        return b_.p ? std::string_view(reinterpret_cast<const char *>(b_.p), b_.n)
                    : std::string_view();
    }
    // The record itself, for the drannel_buf_* functions.
    drannel_buf *get() noexcept { return &b_; }
    const drannel_buf *get() const noexcept { return &b_; }
    // Hands the block over (null when empty); the caller releases it with free.
    unsigned char *release() noexcept { return std::exchange(b_, drannel_buf{}).p; }

private:
    drannel_buf b_{};
};

// Owns a drannel_collect: set up as drannel_collect_init sets one up (every
// field zero, the cap set; written inline), released with
// drannel_collect_free. Its buffers can be moved out.
class collector {
public:
    explicit collector(std::size_t cap = 0) noexcept : c_{} { c_.max = cap; }
    collector(collector &&o) noexcept : c_(std::exchange(o.c_, drannel_collect{})) {}
    collector &operator=(collector &&o) noexcept {
        if (this != &o) {
            drannel_collect_free(&c_);
            c_ = std::exchange(o.c_, drannel_collect{});
        }
        return *this;
    }
    collector(const collector &) = delete;
    collector &operator=(const collector &) = delete;
    ~collector() {
        if (c_.body.p || c_.hdrs.p) drannel_collect_free(&c_);
    }

    drannel_collect *get() noexcept { return &c_; }
    const drannel_collect *get() const noexcept { return &c_; }
    buffer take_body() noexcept { return buffer(std::exchange(c_.body, drannel_buf{})); }
    buffer take_headers() noexcept { return buffer(std::exchange(c_.hdrs, drannel_buf{})); }

private:
    drannel_collect c_;
};

} // namespace drannel::http
