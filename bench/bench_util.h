/* SPDX-License-Identifier: MIT */
// Shared by the benchmarks against a reference: a clock, medians, interleaved
// rounds and the result line that bench/run.sh gathers into one table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Medians {
    double lib = 0;
    double ref = 0;
};

// Runs lib() and ref() alternately, lib first, `rounds` times each, so that
// clock, cache and server drift hit both alike. Each returns a rate (higher
// is better); the result holds the median of each.
template <class L, class R>
Medians interleave(int rounds, L &&lib, R &&ref) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds; i++) {
        a.push_back(lib());
        b.push_back(ref());
    }
    return {median(a), median(b)};
}

// One line for the human reader and one tab-separated RESULT line for
// bench/run.sh. goal <= 0 means the row has no goal.
inline void report(const char *bench, const char *name, const char *unit, const char *ref_name,
                   Medians m, double goal) {
    const double ratio = m.ref > 0 ? m.lib / m.ref : 0;
    std::printf("  %-28s library %12.1f %-6s  %-14s %12.1f  ratio %.3f", name, m.lib, unit,
                ref_name, m.ref, ratio);
    if (goal > 0) std::printf("  (goal >= %.2f: %s)", goal, ratio >= goal ? "met" : "MISSED");
    std::printf("\n");
    std::printf("RESULT\t%s\t%s\t%s\t%.1f\t%s\t%.1f\t%.3f\t%.2f\n", bench, name, unit, m.lib,
                ref_name, m.ref, ratio, goal);
    std::fflush(stdout);
}

} // namespace bench
