/* SPDX-License-Identifier: MIT */
// Shared by the benchmarks against a reference: a clock, medians, interleaved
// rounds, the result line that bench/run.sh gathers into one table, and
// running the other downloaders as processes of their own.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// A row whose ratio is given (the median of the ratios of neighbouring
// trials, say, which drift on a shared machine moves less than the ratio of
// the medians). lower: lower is better (CPU time a request), so the goal is a
// ratio at most goal and the RESULT line ends in a tenth field, "le".
inline void report_ratio(const char *bench, const char *name, const char *unit, const char *ref_name,
                         Medians m, double ratio, double goal, bool lower = false) {
    std::printf("  %-28s library %12.1f %-6s  %-14s %12.1f  ratio %.3f", name, m.lib, unit,
                ref_name, m.ref, ratio);
    const bool met = lower ? ratio <= goal : ratio >= goal;
    if (goal > 0) std::printf("  (goal %s %.2f: %s)", lower ? "<=" : ">=", goal, met ? "met" : "MISSED");
    std::printf("\n");
    std::printf("RESULT\t%s\t%s\t%s\t%.1f\t%s\t%.1f\t%.3f\t%.2f%s\n", bench, name, unit, m.lib,
                ref_name, m.ref, ratio, goal, lower ? "\tle" : "");
    std::fflush(stdout);
}

// Whether tool is found on PATH.
inline bool on_path(const char *tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs argv (argv[0] looked up on PATH) with stdout and stderr on /dev/null
// and waits for it. Returns its wait status; its resource use (peak RSS among
// it) goes to *ru when ru is not null.
inline int run_quiet(const std::vector<std::string> &argv, struct rusage *ru = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int ws = 0;
    wait4(pid, &ws, 0, ru);
    return ws;
}

// Whether a tool's run wrote its whole download: it exited with 0 (wait
// status ws) and out holds exactly n bytes.
inline bool wrote(int ws, const std::string &out, size_t n) {
    struct stat st {};
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 && stat(out.c_str(), &st) == 0 &&
           static_cast<size_t>(st.st_size) == n;
}

} // namespace bench
