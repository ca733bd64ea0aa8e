// SPDX-License-Identifier: MIT
// MD5 (RFC 1321) over a byte string in memory.
#include "md5.h"

#include <cstring>

#include "drannel-http-util.h"

namespace {

// T[j] of RFC 1321: floor(2^32 * |sin(j + 1)|).
constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391,
};

// Left-rotation amount of each step.
constexpr int R[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

constexpr int word_of(int i) {
    return i < 16 ? i : i < 32 ? (5 * i + 1) % 16 : i < 48 ? (3 * i + 5) % 16 : (7 * i) % 16;
}

inline uint32_t load_le(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_le(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// One step. b is the word the previous step produced, so only the part of the
// round function that needs b lies on the block's serial chain; the rest
// (message word, constant, and whatever depends on c and d alone) is added
// to a first, while b is still being computed.
template <int I>
__attribute__((always_inline)) inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d,
                                                const uint32_t *m) {
    constexpr int s = R[I];
    a += K[I] + m[word_of(I)];
    if constexpr (I < 16) {
        a += ((c ^ d) & b) ^ d;
    } else if constexpr (I < 32) {
        // (b & d) | (c & ~d): the two halves never share a bit, so they add.
        a += ~d & c;
        a += d & b;
    } else if constexpr (I < 48) {
        a += b ^ (c ^ d);
    } else {
        a += c ^ (b | ~d);
    }
    a = ((a << s) | (a >> (32 - s))) + b;
}

#define DRANNEL_MD5_4(i)                                                                         \
    step<(i)>(a, b, c, d, m);                                                                    \
    step<(i) + 1>(d, a, b, c, m);                                                                \
    step<(i) + 2>(c, d, a, b, m);                                                                \
    step<(i) + 3>(b, c, d, a, m)

void md5_block(drannel_md5_ctx *x, const unsigned char *p) {
    uint32_t m[16];
    for (size_t i = 0; i < 16; i++) m[i] = load_le(p + 4 * i);
    uint32_t a = x->a;
    uint32_t b = x->b;
    uint32_t c = x->c;
    uint32_t d = x->d;
    DRANNEL_MD5_4(0);
    DRANNEL_MD5_4(4);
    DRANNEL_MD5_4(8);
    DRANNEL_MD5_4(12);
    DRANNEL_MD5_4(16);
    DRANNEL_MD5_4(20);
    DRANNEL_MD5_4(24);
    DRANNEL_MD5_4(28);
    DRANNEL_MD5_4(32);
    DRANNEL_MD5_4(36);
    DRANNEL_MD5_4(40);
    DRANNEL_MD5_4(44);
    DRANNEL_MD5_4(48);
    DRANNEL_MD5_4(52);
    DRANNEL_MD5_4(56);
    DRANNEL_MD5_4(60);
    x->a += a;
    x->b += b;
    x->c += c;
    x->d += d;
}

#undef DRANNEL_MD5_4

// The streaming operations proper, inlined into the one-shot and into the
// padding loop, where the single-byte updates then cost a store each.
__attribute__((always_inline)) inline void init(drannel_md5_ctx *x) {
    x->a = 0x67452301;
    x->b = 0xefcdab89;
    x->c = 0x98badcfe;
    x->d = 0x10325476;
    x->len = 0;
    x->buflen = 0;
}

// The part of an update that reaches a block boundary.
__attribute__((noinline)) void update_blocks(drannel_md5_ctx *x, const unsigned char *in,
                                             size_t n) {
    while (n) {
        // Whole blocks need no staging: compressing them in place gives the
        // same digest without the copy.
        if (x->buflen == 0) {
            for (; n >= 64; in += 64, n -= 64) md5_block(x, in);
            if (!n) break;
        }
        const size_t room = 64 - x->buflen;
        const size_t k = n < room ? n : room;
        memcpy(x->buf + x->buflen, in, k);
        x->buflen += k;
        in += k;
        n -= k;
        if (x->buflen == 64) {
            md5_block(x, x->buf);
            x->buflen = 0;
        }
    }
}

__attribute__((always_inline)) inline void update(drannel_md5_ctx *x, const unsigned char *in,
                                                  size_t n) {
    x->len += n;
    const size_t used = x->buflen;
    // Between calls buflen is below 64; saying so lets a one-byte update
    // compile to the short path alone.
    if (used >= 64) __builtin_unreachable();
    if (n < 64 && n <= 64 - used) {
        // Short input that ends at or before the block boundary. Every padding
        // byte takes this path; indexing buf (rather than copying into it)
        // lets the compiler see that buflen and len are not overwritten, so
        // they stay in registers across the padding loop.
        for (size_t i = 0; i < n; i++) x->buf[used + i] = in[i];
        x->buflen = used + n;
        if (used + n == 64) {
            md5_block(x, x->buf);
            x->buflen = 0;
        }
        return;
    }
    update_blocks(x, in, n);
}

__attribute__((always_inline)) inline void final(drannel_md5_ctx *x, unsigned char out[16]) {
    const uint64_t bits = x->len * 8;
    const unsigned char pad = 0x80;
    const unsigned char zero = 0;
    update(x, &pad, 1);
    while (x->buflen != 56) update(x, &zero, 1);
    for (int i = 0; i < 8; i++) x->buf[56 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_block(x, x->buf);
    x->buflen = 0;
    store_le(out, x->a);
    store_le(out + 4, x->b);
    store_le(out + 8, x->c);
    store_le(out + 12, x->d);
}

} // namespace

void drannel_md5_init(drannel_md5_ctx *x) { init(x); }

void drannel_md5_update(drannel_md5_ctx *x, const void *p, size_t n) {
    update(x, static_cast<const unsigned char *>(p), n);
}

void drannel_md5_final(drannel_md5_ctx *x, unsigned char out[16]) { final(x, out); }

extern "C" void drannel_md5(const void *p, size_t n, unsigned char out[16]) {
    drannel_md5_ctx x;
    init(&x);
    update(&x, static_cast<const unsigned char *>(p), n);
    final(&x, out);
}
