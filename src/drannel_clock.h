/* SPDX-License-Identifier: MIT */
// Arithmetic on clock readings, kept apart from the clocks so that a test can
// reach every reading, however far apart.
#pragma once

#include <limits.h>

namespace drannel_clock {

// The seconds from reading `from` to reading `to`: negative when `to` is the
// earlier, and saturated at LLONG_MAX or LLONG_MIN when the difference does
// not fit, so that two readings too far apart for the type still compare as
// far apart, in the right direction.
constexpr long long seconds_between(long long from, long long to) {
    long long d = 0;
    if (__builtin_sub_overflow(to, from, &d)) return to > from ? LLONG_MAX : LLONG_MIN;
    return d;
}

} // namespace drannel_clock
