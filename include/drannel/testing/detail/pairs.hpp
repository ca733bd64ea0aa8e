// SPDX-License-Identifier: MIT
// drannel/testing/detail/pairs.hpp: a (method, URL) pair as a hashed key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// A (method, URL) pair as a key, and a view of one for lookups that copy
// nothing.
struct pair_key {
    std::string method, url;
};
struct pair_view {
    std::string_view method, url;
};
struct pair_hash {
    using is_transparent = void;
    size_t operator()(const pair_view &p) const noexcept {
        const size_t h = std::hash<std::string_view>{}(p.url);
        return h ^ (std::hash<std::string_view>{}(p.method) + static_cast<size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) +
                    (h >> 2));
    }
    size_t operator()(const pair_key &p) const noexcept {
        return (*this)(pair_view{p.method, p.url});
    }
};
struct pair_eq {
    using is_transparent = void;
    static pair_view v(const pair_key &k) { return {k.method, k.url}; }
    static pair_view v(const pair_view &k) { return k; }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const noexcept {
        return v(a).url == v(b).url && v(a).method == v(b).method;
    }
};

}  // namespace detail

}  // namespace drannel::testing
