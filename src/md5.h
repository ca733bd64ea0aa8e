/* SPDX-License-Identifier: MIT */
// The streaming MD5 state and operations behind drannel_md5. They stay inside
// the shared object: only the one-shot digest is exported.
#pragma once

#include <cstddef>
#include <cstdint>

struct drannel_md5_ctx {
    uint32_t a, b, c, d;   // chaining words
    uint64_t len;          // bytes fed so far
    unsigned char buf[64]; // current block, not yet compressed
    size_t buflen;         // bytes waiting in buf; 0 to 63 between calls
};

#define DRANNEL_MD5_HIDDEN __attribute__((visibility("hidden")))

DRANNEL_MD5_HIDDEN void drannel_md5_init(drannel_md5_ctx *x);
// Feeds n bytes at p (p may be null when n is 0); any number of calls.
DRANNEL_MD5_HIDDEN void drannel_md5_update(drannel_md5_ctx *x, const void *p, size_t n);
// Pads, writes the 16-byte digest to out; x must be initialised again for reuse.
DRANNEL_MD5_HIDDEN void drannel_md5_final(drannel_md5_ctx *x, unsigned char out[16]);
