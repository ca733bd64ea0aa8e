/* SPDX-License-Identifier: MIT */
// What the running test program holds, read from /proc/self: its open
// descriptors and its resident memory, for long runs that must leave both flat.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace testenv {

// Number of descriptors the process has open; 0 when /proc cannot be read.
inline size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - 1; // the directory stream itself
}

// Resident set size of the process in KiB; 0 when /proc cannot be read.
inline long rss_kib() {
    long pages_total = 0, pages_rss = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_rss) != 2) pages_rss = 0;
    std::fclose(f);
    return pages_rss * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace testenv
