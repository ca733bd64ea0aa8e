// SPDX-License-Identifier: MIT
// drannel_buf_add of 16-byte pieces up to 64 MiB, against std::string::append
// and against a plain realloc-doubling C buffer written inline here.
//
//   bench_buf [rounds]      (default 9)
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "drannel-http-util.h"

namespace {

constexpr size_t kPiece = 16;
constexpr size_t kTotal = size_t{64} << 20;
constexpr size_t kPieces = kTotal / kPiece;
constexpr size_t kSource = 4096;

unsigned char g_src[kSource];
volatile size_t g_sink;

const unsigned char *piece(size_t i) { return g_src + (i * kPiece) % kSource; }

double mbps(double secs) { return static_cast<double>(kTotal) / secs / 1e6; }

double run_drannel() {
    drannel_buf b{};
    const double t0 = bench::now();
    for (size_t i = 0; i < kPieces; i++)
        if (drannel_buf_add(&b, piece(i), kPiece) != 0) std::abort();
    const double t = bench::now() - t0;
    g_sink = g_sink + b.n + b.p[b.n / 2];
    drannel_buf_free(&b);
    return mbps(t);
}

double run_string() {
    std::string s;
    const double t0 = bench::now();
    for (size_t i = 0; i < kPieces; i++) s.append(reinterpret_cast<const char *>(piece(i)), kPiece);
    const double t = bench::now() - t0;
    g_sink = g_sink + s.size() + static_cast<unsigned char>(s[s.size() / 2]);
    return mbps(t);
}

// What a C programmer writes by hand: double the block when it is full.
struct cbuf {
    unsigned char *p;
    size_t n, cap;
};

int cbuf_add(cbuf *b, const void *d, size_t n) {
    if (b->n + n + 1 > b->cap) {
        size_t nc = b->cap ? b->cap : 64;
        while (nc < b->n + n + 1) nc *= 2;
        void *q = std::realloc(b->p, nc);
        if (!q) return -1;
        b->p = static_cast<unsigned char *>(q);
        b->cap = nc;
    }
    std::memcpy(b->p + b->n, d, n);
    b->n += n;
    b->p[b->n] = 0;
    return 0;
}

// Called through a pointer, as a buffer in another translation unit would be
// called without inlining; the library's buffer is a call into a shared object.
int (*volatile g_cbuf_add)(cbuf *, const void *, size_t) = cbuf_add;

double run_cbuf() {
    cbuf b{};
    const double t0 = bench::now();
    for (size_t i = 0; i < kPieces; i++)
        if (g_cbuf_add(&b, piece(i), kPiece) != 0) std::abort();
    const double t = bench::now() - t0;
    g_sink = g_sink + b.n + b.p[b.n / 2];
    std::free(b.p);
    return mbps(t);
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    // glibc raises its mmap threshold each time a large mapped block is freed,
    // so without a fixed threshold every round would run on an allocator that
    // the previous round (of the other contender) reconfigured. Pinning it at
    // glibc's own starting value gives every round the same allocator.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    for (size_t i = 0; i < kSource; i++) g_src[i] = static_cast<unsigned char>(i * 131 + 7);
    std::printf("bench_buf: %zu-byte pieces up to %zu MiB, %d interleaved rounds, medians\n",
                kPiece, kTotal >> 20, rounds);
    run_drannel();
    run_string();
    run_cbuf();
    bench::report("bench_buf", "buf_add vs std::string", "MB/s", "std::string",
                  bench::interleave(rounds, run_drannel, run_string), 2.0);
    bench::report("bench_buf", "buf_add vs C buffer", "MB/s", "realloc x2",
                  bench::interleave(rounds, run_drannel, run_cbuf), 0);
    return 0;
}
