// SPDX-License-Identifier: MIT
// drannel/testing/detail/distance.hpp: the bounded edit distance behind the
// report's nearest routes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// How many leading bytes of two URLs the nearest-route search compares: the
// edit distance costs the product of the lengths, and the mock's lock is
// held meanwhile.
inline constexpr size_t distance_prefix = 128;

// Edit distance between the first distance_prefix bytes of two URLs, plus
// the difference of the lengths beyond them: a bounded stand-in for the
// distance of the whole URLs, for the report's nearest routes.
inline size_t distance(std::string_view a, std::string_view b) {
    const size_t tail_a = a.size() > distance_prefix ? a.size() - distance_prefix : 0;
    const size_t tail_b = b.size() > distance_prefix ? b.size() - distance_prefix : 0;
    a = a.substr(0, distance_prefix);
    b = b.substr(0, distance_prefix);
    size_t row[distance_prefix + 1];
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()] + (tail_a > tail_b ? tail_a - tail_b : tail_b - tail_a);
}

}  // namespace detail

}  // namespace drannel::testing
