// SPDX-License-Identifier: MIT
// drannel/http/detail/time.hpp: saturating time arithmetic on outside values.
#pragma once

#include <chrono>
#include <limits>

#include "../config.hpp"

namespace drannel::http {

namespace detail {

inline long clamp_ms(std::chrono::milliseconds d) noexcept {
    const auto c = d.count();
    if (c > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    if (c < 0) return 0;
    return static_cast<long>(c);
}

// Time arithmetic on values that come from outside (a server's Retry-After,
// a caller's limits, an injected clock) saturates at the limits of the type
// instead of wrapping: a sum or difference that would overflow is the
// largest (or smallest) value, never a time in the past.
template <class T>
constexpr T sat_add(T a, T b) noexcept {
    T r{};
    if (__builtin_add_overflow(a, b, &r))
        return b > T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}
template <class T>
constexpr T sat_sub(T a, T b) noexcept {
    T r{};
    if (__builtin_sub_overflow(a, b, &r))
        return b < T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}

// to - from, saturated: two readings of any clock, whatever they hold.
template <class Clock, class Duration>
constexpr Duration elapsed(std::chrono::time_point<Clock, Duration> from,
                           std::chrono::time_point<Clock, Duration> to) noexcept {
    return Duration(sat_sub(to.time_since_epoch().count(), from.time_since_epoch().count()));
}

// True when at least `interval` lies between `from` and `to` (to earlier
// than from: never). Compared in whole milliseconds, so that no conversion
// of the interval to the clock's finer unit can overflow.
template <class Clock, class Duration>
constexpr bool at_least(std::chrono::time_point<Clock, Duration> from,
                        std::chrono::time_point<Clock, Duration> to,
                        std::chrono::milliseconds interval) noexcept {
    const Duration d = elapsed(from, to);
    if (d < Duration::zero()) return false;
    return std::chrono::floor<std::chrono::milliseconds>(d) >= interval;
}

} // namespace detail

} // namespace drannel::http
