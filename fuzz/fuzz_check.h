/* SPDX-License-Identifier: MIT */
// Failing a fuzz check: say which one, then abort so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_FAIL() (std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, __LINE__), std::abort())

// Takes the bytes up to the next zero byte (or the end) off the front of the
// input, and the zero byte with them: how targets split an input into texts.
inline std::string take_text(const uint8_t *&d, size_t &n) {
    const void *z = std::memchr(d, 0, n);
    const size_t k = z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - d) : n;
    std::string s(reinterpret_cast<const char *>(d), k);
    const size_t used = z ? k + 1 : k;
    d += used;
    n -= used;
    return s;
}
