// SPDX-License-Identifier: MIT
// drannel_md5 against OpenSSL's MD5 through EVP with one reused context, on
// short, medium and long messages. The two run in alternating rounds so that
// clock and cache drift hit both alike; each reports the median round.
//
//   bench_md5 [rounds]      (default 15)
//
// Output per size: MB/s of each, and the ratio library / reference.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "drannel-http-util.h"

#ifdef DRANNEL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using clk = std::chrono::steady_clock;

volatile unsigned char g_sink;

struct Size {
    const char *name;
    size_t bytes;
    long per_round;  // digests per timed round
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double round_mbps(F &&digest, const unsigned char *msg, size_t len, long count) {
    unsigned char out[16];
    unsigned char acc = 0;
    const auto t0 = clk::now();
    for (long i = 0; i < count; i++) {
        digest(msg, len, out);
        acc = static_cast<unsigned char>(acc ^ out[i & 15]);
    }
    const auto t1 = clk::now();
    g_sink = acc;
    const double s = std::chrono::duration<double>(t1 - t0).count();
    return static_cast<double>(len) * static_cast<double>(count) / s / 1e6;
}

} // namespace

int main(int argc, char **argv) {
#ifndef DRANNEL_HAVE_OPENSSL
    (void)argc;
    (void)argv;
    std::puts("bench_md5: built without OpenSSL, no reference to compare with");
    return 0;
#else
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const Size sizes[] = {
        {"64 B", 64, 200000},
        {"64 KiB", 64 * 1024, 400},
        {"16 MiB", 16 * 1024 * 1024, 2},
    };

    std::vector<unsigned char> msg(16 * 1024 * 1024);
    std::mt19937_64 rng(12345);
    for (auto &c : msg) c = static_cast<unsigned char>(rng());

    EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!md || !ctx) {
        std::fprintf(stderr, "bench_md5: OpenSSL MD5 unavailable\n");
        return 1;
    }
    auto lib = [](const unsigned char *p, size_t n, unsigned char *out) {
        drannel_md5(p, n, out);
    };
    auto ref = [&](const unsigned char *p, size_t n, unsigned char *out) {
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, p, n);
        EVP_DigestFinal_ex(ctx, out, &len);
    };

    // Both must agree before their speed means anything.
    for (const Size &s : sizes) {
        unsigned char x[16], y[16];
        lib(msg.data(), s.bytes, x);
        ref(msg.data(), s.bytes, y);
        if (std::memcmp(x, y, 16) != 0) {
            std::fprintf(stderr, "bench_md5: digests differ at %s\n", s.name);
            return 1;
        }
    }

    std::printf("%-8s %12s %12s %8s\n", "size", "drannel MB/s", "openssl MB/s", "ratio");
    for (const Size &s : sizes) {
        std::vector<double> a, b;
        round_mbps(lib, msg.data(), s.bytes, s.per_round / 4 + 1);  // warm up
        round_mbps(ref, msg.data(), s.bytes, s.per_round / 4 + 1);
        for (int r = 0; r < rounds; r++) {
            a.push_back(round_mbps(lib, msg.data(), s.bytes, s.per_round));
            b.push_back(round_mbps(ref, msg.data(), s.bytes, s.per_round));
        }
        const double ma = median(a), mb = median(b);
        std::printf("%-8s %12.1f %12.1f %8.3f\n", s.name, ma, mb, ma / mb);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return 0;
#endif
}
