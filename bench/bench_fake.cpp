// SPDX-License-Identifier: MIT
// Request rate of the fake transport against the least work a request needs:
// one uncontended lock and unlock plus one copy of the body.
//
//   bench_fake [rounds] [ms-per-run]
//
// Each round runs every case once, interleaved, so drifts of the machine touch
// all cases alike; the table reports medians over the rounds. Goals: a canned
// 1 KiB route at 1,000,000 requests/s or more on one thread, and 8 threads on
// 8 distinct routes at twice the one-thread rate or more. The "lock hand-off"
// rows show what one process-wide lock taken by every request allows on the
// machine at hand, whatever the section it guards.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drannel-http.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t canned_size = 1024;
constexpr size_t file_size = 1 << 20;
constexpr size_t range_size = 4096;

// One thread's work: called in a loop until time runs out; returns requests done.
using Work = std::function<long(int thread, const std::atomic<bool> &stop)>;

// Runs work on n threads for ms milliseconds; returns requests per second.
double run(int n, int ms, const Work &work) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<long> done(static_cast<size_t>(n), 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < n; t++) {
        ts.emplace_back([&, t] {
            ready++;
            while (!go.load()) {
            }
            done[static_cast<size_t>(t)] = work(t, stop);
        });
    }
    while (ready.load() < n) {
    }
    const auto t0 = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    stop = true;
    for (auto &t : ts) t.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    long total = 0;
    for (long d : done) total += d;
    return static_cast<double>(total) / s;
}

// The reference: what every request must do at the least.
struct alignas(64) Lane {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    unsigned char src[range_size];
    unsigned char dst[range_size];
};
Lane g_lanes[8];

long baseline(int t, const std::atomic<bool> &stop, size_t bytes) {
    Lane &l = g_lanes[t];
    long k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; i++) {
            pthread_mutex_lock(&l.m);
            memcpy(l.dst, l.src, bytes);
            asm volatile("" : : "r"(l.dst) : "memory");
            pthread_mutex_unlock(&l.m);
        }
        k += 64;
    }
    return k;
}

// The same work with one lock shared by every thread, as the fake transport's
// single table lock is: what any design that takes one process-wide lock per
// request can reach at best on this machine.
pthread_mutex_t g_shared = PTHREAD_MUTEX_INITIALIZER;

long shared_lock(int t, const std::atomic<bool> &stop, size_t bytes) {
    Lane &l = g_lanes[t];
    long k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; i++) {
            pthread_mutex_lock(&g_shared);
            memcpy(l.dst, l.src, bytes);
            asm volatile("" : : "r"(l.dst) : "memory");
            pthread_mutex_unlock(&g_shared);
        }
        k += 64;
    }
    return k;
}

// What one lock taken by every request allows at best: each thread does as
// much private work per request as one canned request costs on one thread
// (calibrated at start), then takes the shared lock, bumps a shared counter and
// lets go. Unlike the reference above, each acquisition is a hand-off between
// threads, as it is for requests: its 8-thread/1-thread ratio is about the best
// a design taking one process-wide lock per request can show in the same run
// (it swings with the machine's load, as the requests' does).
struct alignas(64) Shared {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    unsigned long n = 0;
};
Shared g_handoff;
long g_work = 1000;  // iterations of private work per request, set by calibrate()

inline void private_work(long w) {
    unsigned long x = 1;
    for (long i = 0; i < w; i++) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        asm volatile("" : "+r"(x));
    }
}

long handoff(int, const std::atomic<bool> &stop) {
    long k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        private_work(g_work);
        pthread_mutex_lock(&g_handoff.m);
        g_handoff.n++;
        pthread_mutex_unlock(&g_handoff.m);
        k++;
    }
    return k;
}

struct Sink {
    size_t bytes = 0;
    long headers = 0;
};

int on_header(void *u, const char *, const char *) {
    static_cast<Sink *>(u)->headers++;
    return 0;
}

int on_body(void *u, const void *, size_t n) {
    static_cast<Sink *>(u)->bytes += n;
    return 0;
}

std::string canned_url(int t) { return "http://bench/canned/" + std::to_string(t); }

long canned(int t, const std::atomic<bool> &stop) {
    const std::string url = canned_url(t);
    const drannel_http *h = drannel_http_fake();
    Sink sink;
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &sink;
    long k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; i++) {
            long code;
            char *err;
            if (h->request(h->ctx, &rq, &code, &err) != 0 || code != 200) {
                fprintf(stderr, "canned request failed\n");
                exit(1);
            }
        }
        k += 64;
    }
    if (sink.bytes != static_cast<size_t>(k) * canned_size) {
        fprintf(stderr, "canned: wrong byte count\n");
        exit(1);
    }
    return k;
}

long ranged(int t, const std::atomic<bool> &stop) {
    const drannel_http *h = drannel_http_fake();
    Sink sink;
    char line[64];
    const char *headers[] = {"Accept: */*", line};
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "http://bench/file";
    rq.headers = headers;
    rq.header_count = 2;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &sink;
    long k = 0;
    size_t at = static_cast<size_t>(t) * 37 * range_size % file_size;
    while (!stop.load(std::memory_order_relaxed)) {
        for (int i = 0; i < 64; i++) {
            snprintf(line, sizeof line, "Range: bytes=%zu-%zu", at, at + range_size - 1);
            at = (at + range_size) % file_size;
            long code;
            char *err;
            if (h->request(h->ctx, &rq, &code, &err) != 0 || code != 206) {
                fprintf(stderr, "ranged request failed\n");
                exit(1);
            }
        }
        k += 64;
    }
    if (sink.bytes != static_cast<size_t>(k) * range_size) {
        fprintf(stderr, "ranged: wrong byte count\n");
        exit(1);
    }
    return k;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 7;
    const int ms = argc > 2 ? atoi(argv[2]) : 200;

    drannel_fake_reset();
    std::vector<unsigned char> body(canned_size);
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<unsigned char>(i * 31);
    for (int t = 0; t < 8; t++) {
        if (drannel_fake_set("GET", canned_url(t).c_str(), 200, "Content-Type: text/plain\n",
                             body.data(), body.size()) != 0) {
            fprintf(stderr, "scripting failed\n");
            return 1;
        }
    }
    std::vector<unsigned char> file(file_size);
    for (size_t i = 0; i < file.size(); i++) file[i] = static_cast<unsigned char>(i ^ (i >> 8));
    if (drannel_fake_file("http://bench/file", file.data(), file.size(), 1) != 0) {
        fprintf(stderr, "scripting failed\n");
        return 1;
    }

    // Private work matching one canned request on one thread.
    {
        std::vector<double> rc, rw;
        for (int i = 0; i < 3; i++) {
            rc.push_back(run(1, 60, canned));
            g_work = 100000;
            rw.push_back(run(1, 60, handoff));
        }
        g_work = std::max(1L, static_cast<long>(100000.0 * median(rw) / median(rc)));
    }

    struct Case {
        const char *name;
        int threads;
        Work work;
        std::vector<double> rates;
    };
    auto base = [](size_t bytes) {
        return [bytes](int t, const std::atomic<bool> &stop) { return baseline(t, stop, bytes); };
    };
    std::vector<Case> cases;
    cases.push_back({"baseline 1 KiB", 1, base(canned_size), {}});
    cases.push_back({"canned 1 KiB", 1, canned, {}});
    cases.push_back({"baseline 1 KiB", 8, base(canned_size), {}});
    cases.push_back({"canned 1 KiB", 8, canned, {}});
    cases.push_back({"baseline 4 KiB", 1, base(range_size), {}});
    cases.push_back({"file 4 KiB range", 1, ranged, {}});
    cases.push_back({"baseline 4 KiB", 8, base(range_size), {}});
    cases.push_back({"file 4 KiB range", 8, ranged, {}});
    cases.push_back({"one shared lock", 8,
                     [](int t, const std::atomic<bool> &stop) {
                         return shared_lock(t, stop, canned_size);
                     },
                     {}});

    cases.push_back({"lock hand-off", 1, handoff, {}});
    cases.push_back({"lock hand-off", 8, handoff, {}});

    for (int r = 0; r < rounds; r++)
        for (Case &c : cases) c.rates.push_back(run(c.threads, ms, c.work));

    printf("fake transport, %d rounds of %d ms, %u hardware threads\n\n", rounds, ms,
           std::thread::hardware_concurrency());
    printf("%-18s %7s %14s %14s %12s\n", "case", "threads", "median req/s", "min req/s",
           "of baseline");
    double med[9];
    for (size_t i = 0; i < 8; i++) {
        const Case &c = cases[i];
        med[i] = median(c.rates);
        const double lo = *std::min_element(c.rates.begin(), c.rates.end());
        if (i % 2 == 0)
            printf("%-18s %7d %14.0f %14.0f %12s\n", c.name, c.threads, med[i], lo, "");
        else
            printf("%-18s %7d %14.0f %14.0f %11.1f%%\n", c.name, c.threads, med[i], lo,
                   100.0 * med[i] / med[i - 1]);
    }
    med[8] = median(cases[8].rates);
    printf("%-18s %7d %14.0f   (1 KiB copy under one lock shared by all threads)\n",
           cases[8].name, 8, med[8]);
    const double h1 = median(cases[9].rates), h8 = median(cases[10].rates);
    printf("%-18s %7d %14.0f   (as much private work as a canned request, then one\n", "lock hand-off", 1, h1);
    printf("%-18s %7d %14.0f    shared lock and counter: %ld work steps)\n", "lock hand-off", 8, h8, g_work);
    const double canned_scale = med[3] / med[1];
    const double file_scale = med[7] / med[5];
    printf("\ncanned, 1 thread:   %.2f M req/s (goal >= 1.00)  %s\n", med[1] / 1e6,
           med[1] >= 1e6 ? "met" : "MISSED");
    printf("canned, 8 threads:  %.2fx the one-thread rate (goal >= 2.00)  %s\n", canned_scale,
           canned_scale >= 2.0 ? "met" : "MISSED");
    printf("file, 8 threads:    %.2fx the one-thread rate\n", file_scale);
    printf("canned, 8 threads:  %.0f%% of the shared-lock reference\n", 100.0 * med[3] / med[8]);
    printf("lock hand-off:      %.2fx the one-thread rate (one lock handed over per request, same run)\n",
           h8 / h1);
    drannel_fake_reset();
    return 0;
}
