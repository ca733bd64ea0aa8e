/* SPDX-License-Identifier: MIT */
// Allocation-failure shim for tests. Linked only into the oom_* test programs
// (never into sanitizer builds): it replaces malloc, calloc, realloc and free
// for the whole process, forwards them to glibc, and can make the k-th
// allocation after arm() fail. It also counts live blocks, so a scenario can
// check that it leaks nothing.
#pragma once

#include <cstddef>

namespace failalloc {

// From now on, the k-th allocation (1-based: malloc, calloc, or a realloc
// that must obtain memory) returns null; k <= 0 only starts counting.
void arm(long k);
// As arm(0), and the first allocation asking exactly n bytes returns null.
void arm_size(std::size_t n);
// The most bytes one allocation asked for since arm() or arm_size().
std::size_t largest();
// Stops injecting and counting.
void disarm();
// Allocations seen since arm().
long seen();
// True when the armed failure has happened.
bool injected();
// Blocks currently allocated through the shim, process-wide.
long live();

// Arms for one scenario and disarms on scope exit.
struct Armed {
    explicit Armed(long k) { arm(k); }
    ~Armed() { disarm(); }
    Armed(const Armed &) = delete;
    Armed &operator=(const Armed &) = delete;
};

} // namespace failalloc
