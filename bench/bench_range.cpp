// SPDX-License-Identifier: MIT
// drannel_http_range over the libcurl transport against raw libcurl making the
// same ranged GETs: 256 MiB in 1 MiB ranges, a new handle per range, each
// range's body and headers gathered in buffers that grow as the collector's
// do (64 bytes, doubling). A private nginx on loopback serves the file.
//
//   bench_range [rounds]      (default 7)
#include <cstdlib>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench_util.h"
#include "raw_curl.h"
#include "drannel-http-util.h"
#include "drannel-http.h"
#include "nginx.h"

namespace {

// Times two ways of fetching one served file range by range and prints their median rates as one
// row. lib_all and raw_all walk the same offsets and apply the same checks to each range; either
// ends the process on a bad range, so a rate stands for a complete pass. On the raw side,
// curl_easy_perform drives raw_header and raw_body, which fill a Got that lives for one range.
// main has nginx serving the file before it calls either side.
constexpr long long kRange = 1 << 20;
constexpr long long kTotal = 256LL << 20;

// Volatile, so folding in the last byte of each body is an access the optimizer must keep.
volatile unsigned char g_sink;

// ---- The library's side ------------------------------------------------------

double lib_all(const std::string &url) {
    const drannel_http *h = drannel_http_curl();
    const double t0 = bench::now();
    // kTotal is a multiple of kRange, so the 256 passes need no short last range: the final one
    // covers 267386880 to 268435455, both ends included.
    for (long long at = 0; at < kTotal; at += kRange) {
        drannel_collect c;
        long status = 0;
        char *err = nullptr;
        drannel_collect_init(&c, 0);
        // Requiring 206 rejects a 200 reply, which would carry the whole file instead of the
        // range.
        if (drannel_http_range(h, url.c_str(), at, at + kRange - 1, &c, &status, &err) != 0 ||
            status != 206 || static_cast<long long>(c.body.n) != kRange) {
            std::fprintf(stderr, "bench_range: library range failed: %s (%ld)\n", err ? err : "",
                         status);
            std::exit(1);
        }
        g_sink = g_sink ^ c.body.p[c.body.n - 1];
        drannel_collect_free(&c);
    }
    return static_cast<double>(kTotal) / (bench::now() - t0) / 1e6;
}

// ---- The reference: raw libcurl into a buffer like the collector's ------------

struct Buf {
    // Owned by whoever holds the Buf: there is no destructor, so raw_all frees both buffers
    // itself.
    unsigned char *p = nullptr;
    size_t n = 0, cap = 0;

    bool add(const void *d, size_t k) {
        // The extra byte is for the terminating NUL, which n leaves out. A full 1 MiB body thus
        // needs 1048577 bytes and ends with a capacity of 2 MiB.
        if (n + k + 1 > cap) {
            size_t nc = cap ? cap : 64;
            while (nc < n + k + 1) nc *= 2;
            void *q = std::realloc(p, nc);
            // A failed realloc leaves the old block in p, still valid and still to be freed.
            if (!q) return false;
            p = static_cast<unsigned char *>(q);
            cap = nc;
        }
        std::memcpy(p + n, d, k);
        n += k;
        p[n] = 0;
        return true;
    }
};

struct Got {
    Buf body, hdrs;
};

// Keeps name NUL value NUL per header, as the collector's header block does.
size_t raw_header(char *d, size_t sz, size_t nm, void *ud) {
    const size_t n = sz * nm;
    auto *g = static_cast<Got *>(ud);
    const char *colon = static_cast<const char *>(std::memchr(d, ':', n));
    // A status line starts a new response, so headers gathered from an earlier one are dropped
    // while the capacity stays. It is tested before the colon case so that it is never stored as a
    // header.
    if (n >= 5 && std::memcmp(d, "HTTP/", 5) == 0) {
        g->hdrs.n = 0;
    } else if (colon) {
        // "Content-Length: 1048576\r\n" is stored as "Content-Length", NUL, "1048576", NUL.
        const char *v = colon + 1, *e = d + n;
        while (v < e && (*v == ' ' || *v == '\t')) v++;
        while (e > v && (e[-1] == '\r' || e[-1] == '\n' || e[-1] == ' ' || e[-1] == '\t')) e--;
        const char nul = 0;
        if (!g->hdrs.add(d, static_cast<size_t>(colon - d)) || !g->hdrs.add(&nul, 1) ||
            !g->hdrs.add(v, static_cast<size_t>(e - v)) || !g->hdrs.add(&nul, 1))
            return 0;
    }
    return n;
}

size_t raw_body(char *d, size_t sz, size_t nm, void *ud) {
    // Returning 0 for a non-empty piece makes libcurl abort the transfer, so a failed allocation
    // surfaces as an error from curl_easy_perform.
    return static_cast<Got *>(ud)->body.add(d, sz * nm) ? sz * nm : 0;
}

double raw_all(const std::string &url) {
    const double t0 = bench::now();
    for (long long at = 0; at < kTotal; at += kRange) {
        char err[CURL_ERROR_SIZE] = {};
        char line[128];
        Got g;
        long status = 0;
        std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld", at, at + kRange - 1);
        curl_slist *hl = bench::raw_header_list(line);
        CURL *h = bench::raw_handle(url.c_str(), hl, raw_header, raw_body, &g, err);
        const CURLcode rc = curl_easy_perform(h);
        // The status belongs to the handle and has to be read before the cleanup below.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(hl);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK || status != 206 || static_cast<long long>(g.body.n) != kRange) {
            std::fprintf(stderr, "bench_range: raw range failed: %s (%ld)\n", err, status);
            std::exit(1);
        }
        g_sink = g_sink ^ g.body.p[g.body.n - 1];
        std::free(g.body.p);
        std::free(g.hdrs.p);
    }
    return static_cast<double>(kTotal) / (bench::now() - t0) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    curl_global_init(CURL_GLOBAL_ALL);
    testenv::NginxOptions opt;
    opt.server_extra = "access_log off;";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_range: nginx did not start: %s\n", ng.error().c_str());
        return 1;
    }
    // Distinct bytes, so a wrong range would not pass unnoticed.
    std::string data(static_cast<size_t>(kTotal), '\0');
    // Keeps bits 24 to 31 of the product: indexes 0, 1 and 2 give 0x00, 0x9E and 0x3C.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    ng.put("file.bin", data);
    const std::string url = ng.url("/file.bin");

    std::printf("bench_range: 256 MiB in 1 MiB ranged GETs on loopback nginx, %d interleaved "
                "rounds, medians\n",
                rounds);
    // These two rates are discarded, which keeps first-use costs out of the medians.
    lib_all(url);
    raw_all(url);
    bench::report("bench_range", "256 MiB in 1 MiB ranges", "MB/s", "raw libcurl",
                  bench::interleave(
                      rounds, [&] { return lib_all(url); }, [&] { return raw_all(url); }),
                  0.95);
    return 0;
}
