// SPDX-License-Identifier: MIT
// drannel/http/detail/text.hpp: URL checks and NUL-terminated copies of views,
// for the face's own use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "../config.hpp"

namespace drannel::http {

namespace detail {

// A URL either built-in transport takes: not empty, no byte below 0x21 and no
// 0x7F. Eight bytes at a time: a word holds such a byte exactly when one of
// the two classic tests (a byte less than 0x21; a zero byte after XOR with
// 0x7F) leaves a high bit set.
inline bool url_ok(std::string_view u) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto test = [](const char *at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        const std::uint64_t del = w ^ (0x7F * ones);
        return ((w - 0x21 * ones) & ~w & highs) | ((del - ones) & ~del & highs);
    };
    const char *p = u.data();
    const std::size_t n = u.size();
    if (n == 0) return false;
    std::uint64_t bad = 0;
    if (n >= 8) {
        // Whole words, then the last eight bytes (overlapping) for the rest.
        for (std::size_t i = 0; i + 8 <= n; i += 8) bad |= test(p + i);
        bad |= test(p + n - 8);
    } else {
        for (std::size_t i = 0; i < n; i++) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c <= 0x20 || c == 0x7F) return false;
        }
    }
    return bad == 0;
}

// A NUL-terminated copy of a view, on the stack when short, else from malloc.
class c_text {
public:
    enum state_t { fine, has_nul, no_memory };
    enum url_t { url };

    explicit c_text(std::string_view s) noexcept { assign(s); }
    // A URL: also refused (state has_nul) when url_ok refuses it. One
    // already followed by a NUL (terminated) is used in place once checked.
    c_text(std::string_view s, url_t, bool terminated = false) noexcept {
        // Checked on the source: reading back the copy just written would
        // wait for the stores.
        if (!url_ok(s)) {
            state_ = has_nul;
            return;
        }
        if (terminated) {
            p_ = s.data();
            return;
        }
        char *d = small_;
        if (s.size() >= sizeof small_) {
            heap_ = static_cast<char *>(std::malloc(s.size() + 1));
            if (!heap_) {
                state_ = no_memory;
                return;
            }
            d = heap_;
        }
        std::memcpy(d, s.data(), s.size());
        d[s.size()] = 0;
        p_ = d;
    }
    c_text(const c_text &) = delete;
    c_text &operator=(const c_text &) = delete;
    ~c_text() {
        if (heap_) std::free(heap_);
    }

    state_t state() const noexcept { return state_; }
    bool ok() const noexcept { return state_ == fine; }
    const char *c_str() const noexcept { return p_; }

private:
    void assign(std::string_view s) noexcept {
        if (s.find('\0') != std::string_view::npos) {
            state_ = has_nul;
            return;
        }
        if (s.size() < sizeof small_) {
            if (!s.empty()) std::memcpy(small_, s.data(), s.size());
            small_[s.size()] = 0;
            p_ = small_;
            return;
        }
        heap_ = drannel_strndup(s.data(), s.size());
        if (!heap_) {
            state_ = no_memory;
            return;
        }
        p_ = heap_;
    }

    alignas(64) char small_[192];
    char *heap_ = nullptr;
    const char *p_ = "";
    state_t state_ = fine;
};

} // namespace detail

} // namespace drannel::http
