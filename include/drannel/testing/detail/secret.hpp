// SPDX-License-Identifier: MIT
// drannel/testing/detail/secret.hpp: a credential the kit compares with and
// never shows: one copy, wiped when it goes, compared in constant time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace drannel::testing {

namespace detail {

// Overwrites the bytes of s with zeros where they are (the compiler may not
// drop the stores: they go through a volatile pointer), then empties it.
inline void wipe(std::string &s) noexcept {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
}

// A secret held once, in a block of its own: move-only (a move hands the
// block over, so no copy is left behind) and wiped when it is destroyed or
// replaced. It is never printed; equals() takes the same time for every text
// of a given length, whatever bytes differ.
class secret {
public:
    secret() = default;
    // Copies v; out of memory, the secret is empty (and matches nothing but
    // an empty text: the kit checks the length of what it was given first).
    explicit secret(std::string_view v) : p_(new (std::nothrow) char[v.size() + 1]) {
        if (!p_) return;
        std::memcpy(p_.get(), v.data(), v.size());
        n_ = v.size();
    }
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    secret(secret &&o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
    secret &operator=(secret &&o) noexcept {
        if (this != &o) {
            clear();
            p_ = std::move(o.p_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~secret() { clear(); }

    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    bool equals(std::string_view t) const {
        // Every byte of the longer text is looked at; the lengths differing
        // is itself a difference.
        unsigned diff = n_ == t.size() ? 0U : 1U;
        const size_t n = n_ > t.size() ? n_ : t.size();
        for (size_t i = 0; i < n; i++) {
            const auto a = static_cast<unsigned char>(i < n_ ? p_[i] : 0);
            const auto b = static_cast<unsigned char>(i < t.size() ? t[i] : 0);
            diff |= static_cast<unsigned>(a ^ b);
        }
        return diff == 0;
    }
    // The bytes themselves, for the cassette's replacement of listed values
    // only; never for a message.
    std::string_view reveal() const { return p_ ? std::string_view(p_.get(), n_) : std::string_view(); }

private:
    void clear() noexcept {
        if (p_) {
            volatile char *q = p_.get();
            for (size_t i = 0; i < n_; i++) q[i] = 0;
        }
        p_.reset();
        n_ = 0;
    }
    std::unique_ptr<char[]> p_;
    size_t n_ = 0;  // bytes of the secret in p_
};

}  // namespace detail

}  // namespace drannel::testing
