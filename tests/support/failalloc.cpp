// SPDX-License-Identifier: MIT
#include "failalloc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
// glibc's own entry points, called directly because going through malloc or free here would
// re-enter the replacements below.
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
// Updated whether armed or not, so compare two readings rather than expecting zero.
constinit std::atomic<long> g_live{0};
constinit std::atomic<size_t> g_fail_size{0};
constinit std::atomic<size_t> g_largest{0};

// True when this allocation, of size bytes, is the one chosen to fail.
bool should_fail(size_t size) {
    if (!g_armed.load(std::memory_order_relaxed)) return false;
    size_t top = g_largest.load();
    // A failed exchange reloads top, so the loop ends once the stored maximum is at least size.
    while (size > top && !g_largest.compare_exchange_weak(top, size)) {
    }
    const size_t exact = g_fail_size.load();
    // The exchange makes this fire once; the refused call returns before g_seen counts it.
    if (exact && size == exact && !g_injected.exchange(true)) return true;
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
    g_armed = false;
    g_seen = 0;
    g_injected = false;
    g_fail_size = 0;
    g_largest = 0;
    g_fail_at = k;
    g_armed = true;
}

void arm_size(size_t n) {
    arm(0);
    // Set after arm(0), which clears it.
    g_fail_size = n;
}

void disarm() { g_armed = false; }
long seen() { return g_seen.load(); }
bool injected() { return g_injected.load(); }
long live() { return g_live.load(); }
size_t largest() { return g_largest.load(); }

} // namespace failalloc

extern "C" {

void *malloc(size_t n) {
    if (should_fail(n)) return nullptr;
    void *p = __libc_malloc(n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *calloc(size_t k, size_t n) {
    // A wrapping product counts as SIZE_MAX: k = 2^63 with n = 2 would otherwise read as 0.
    // Testing n first avoids dividing by zero.
    if (should_fail(n && k > SIZE_MAX / n ? SIZE_MAX : k * n)) return nullptr;
    void *p = __libc_calloc(k, n);
    if (p) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *realloc(void *old, size_t n) {
    if (!old) return malloc(n);
    if (n == 0) {
        free(old);
        return nullptr;
    }
    // Null here leaves old allocated and still the caller's, as realloc promises.
    if (should_fail(n)) return nullptr;
    // One block replaces another, so g_live stays unchanged.
    return __libc_realloc(old, n);
}

void free(void *p) {
    if (!p) return;
    g_live.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(p);
}

} // extern "C"
