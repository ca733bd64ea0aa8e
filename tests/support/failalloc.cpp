// SPDX-License-Identifier: MIT
#include "failalloc.h"

#include <atomic>
#include <cstddef>

extern "C" {
// glibc's own entry points; calling malloc or free by name from the replacements below would
// recurse into them.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {

constinit std::atomic<long> g_fail_at{0};
constinit std::atomic<long> g_seen{0};
constinit std::atomic<bool> g_armed{false};
constinit std::atomic<bool> g_injected{false};
// Kept up whether armed or not, so blocks allocated before arm() and freed after it still balance.
constinit std::atomic<long> g_live{0};

// True when this allocation is the one chosen to fail.
bool should_fail() {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    // Numbers start at 1: after arm(3) the third call gets n == 3 and fails, the fourth passes, so
    // each arm() injects at most one failure.
    long n = g_seen.fetch_add(1) + 1;
    if (n == g_fail_at.load()) {
        g_injected = true;
        return true;
    }
    return false;
}

} // namespace

namespace failalloc {

void arm(long k) {
    // Off during the reset and on last, so counting resumes with the new values in place.
    g_armed = false;
    g_seen = 0;
    g_injected = false;
    g_fail_at = k;
    g_armed = true;
}

void disarm() { g_armed = false; }
long seen() { return g_seen.load(); }
bool injected() { return g_injected.load(); }
long live() { return g_live.load(); }

} // namespace failalloc

extern "C" {

void *malloc(size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_malloc(n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *calloc(size_t k, size_t n) {
    if (should_fail()) return nullptr;
    void *p = __libc_calloc(k, n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *realloc(void *old, size_t n) {
    // malloc does the counting here, so the request is numbered once.
    if (!old) return malloc(n);
    if (n == 0) {
        free(old);
        return nullptr;
    }
    // Failing before glibc is called leaves old valid and still counted, as callers of a failed
    // realloc expect.
    if (should_fail()) return nullptr;
    return __libc_realloc(old, n);
}

void free(void *p) {
    if (!p) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}

} // extern "C"
