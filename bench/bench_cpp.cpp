// SPDX-License-Identifier: MIT
// The C++ layer against the C interface doing the same work: a whole GET
// whose status, headers and body are kept. The reference fills the request
// record by hand and collects into a hand-written collector (two growing
// malloc blocks); the layer's side is one call of transport::get(). Cases: a
// canned 1 KiB route on the fake transport, and 1 KiB GETs over libcurl from a
// private loopback nginx. Then kept 1 KiB, 64 KiB and 1 MiB GETs against raw
// libcurl on one reused easy handle that collects each body into a fresh
// buffer reserved from the Content-Length (what a careful raw user does),
// in requests a second and in page faults a request (ru_minflt).
//
//   bench_cpp [rounds]      (default 15)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "bench_util.h"
#include "drannel/http.hpp"
#include "nginx.h"
#include "raw_curl.h"

namespace {

// ---- The reference: the C interface with a collector written for it ----------

struct Block {
    unsigned char *p = nullptr;
    size_t n = 0, cap = 0;

    bool add(const void *d, size_t k) {
        if (n + k + 1 > cap) {
            size_t c = cap ? cap : 64;
            while (c < n + k + 1) c *= 2;
            auto *q = static_cast<unsigned char *>(std::realloc(p, c));
            if (!q) return false;
            p = q;
            cap = c;
        }
        if (k) std::memcpy(p + n, d, k);
        n += k;
        p[n] = 0;
        return true;
    }
};

struct Collected {
    long status = 0;
    Block hdrs, body;
    ~Collected() {
        std::free(hdrs.p);
        std::free(body.p);
    }
};

int ref_header(void *user, const char *name, const char *value) {
    auto *c = static_cast<Collected *>(user);
    if (std::strcmp(name, ":status") == 0) {
        c->status = std::strtol(value, nullptr, 10);
        return 0;
    }
    return c->hdrs.add(name, std::strlen(name) + 1) && c->hdrs.add(value, std::strlen(value) + 1) ? 0 : 1;
}

int ref_body(void *user, const void *data, size_t n) {
    return static_cast<Collected *>(user)->body.add(data, n) ? 0 : 1;
}

__attribute__((noinline)) size_t ref_get(const drannel_http *h, const char *url,
                                         uint32_t flags = DRANNEL_HTTP_F_KEEP_ALIVE) {
    drannel_http_request rq;
    std::memset(&rq, 0, sizeof rq);
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url;
    rq.flags = flags; // the layer keeps connections unless asked not to
    rq.on_header = ref_header;
    rq.on_body = ref_body;
    Collected c;
    rq.user = &c;
    long status = 0;
    char *err = nullptr;
    if (h->request(h->ctx, &rq, &status, &err) != 0 || status != 200) {
        std::fprintf(stderr, "bench_cpp: reference request failed: %s\n", err ? err : "");
        std::exit(1);
    }
    return c.body.n;
}

// ---- The layer ---------------------------------------------------------------------

__attribute__((noinline)) size_t cpp_get(const drannel::http::transport &t, const std::string &url,
                                         bool keep = true) {
    auto r = t.get(url, {.keep_alive = keep});
    if (!r || r->status() != 200) {
        std::fprintf(stderr, "bench_cpp: layer request failed: %s\n", r ? "" : r.error().c_str());
        std::exit(1);
    }
    return r->body().size();
}

template <class Get>
double rate(Get get, int n, size_t want = 1024) {
    const double t0 = bench::now();
    for (int i = 0; i < n; i++)
        if (get() != want) std::exit(1);
    return n / (bench::now() - t0);
}

// Minor page faults a request over n calls of get() (each must return want).
template <class Get>
double faults(Get get, int n, size_t want) {
    struct rusage a {}, b {};
    getrusage(RUSAGE_SELF, &a);
    for (int i = 0; i < n; i++)
        if (get() != want) std::exit(1);
    getrusage(RUSAGE_SELF, &b);
    return static_cast<double>(b.ru_minflt - a.ru_minflt) / n;
}

// bench_cpp --faults lib|raw URL SIZE: one warm-up GET, then 1000 kept GETs
// of URL (each body SIZE bytes); prints the page faults a request.
int faults_main(const char *side, const char *url, size_t size) {
    curl_global_init(CURL_GLOBAL_ALL);
    const drannel::http::transport curl = drannel::http::curl();
    bench::raw_kept raw("bench_cpp");
    const std::string u = url;
    const bool lib = std::strcmp(side, "lib") == 0;
    const auto get = [&] { return lib ? cpp_get(curl, u) : raw.get(url); };
    // On a thread of its own, as a host's worker runs: its blocks come from
    // an arena other than the main one, which hands freed pages back sooner.
    double v = -1;
    std::thread([&] {
        get();
        v = faults(get, 1000, size);
    }).join();
    std::printf("%.4f\n", v);
    return 0;
}

// The faults a request of one side in a fresh process of this program.
double child_faults(const char *side, const std::string &url, size_t size) {
    const std::string cmd = "/proc/" + std::to_string(getpid()) + "/exe --faults " + side + " '" + url +
                            "' " + std::to_string(size);
    FILE *f = popen(cmd.c_str(), "r");
    double v = -1;
    if (!f || std::fscanf(f, "%lf", &v) != 1) v = -1;
    if (f && pclose(f) != 0) v = -1;
    if (v < 0) {
        std::fprintf(stderr, "bench_cpp: the fault-counting child failed\n");
        std::exit(1);
    }
    return v;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--faults") == 0)
        return faults_main(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    namespace http = drannel::http;
    curl_global_init(CURL_GLOBAL_ALL);

    // The fake: one canned 1 KiB route.
    const std::string key = "fake://bench/canned";
    if (!http::fake_set("GET", key, 200, "Content-Type: application/octet-stream\n",
                        std::string(1024, 'c'))) {
        std::fprintf(stderr, "bench_cpp: cannot script the fake\n");
        return 1;
    }
    const http::transport fake = http::fake();
    const drannel_http *fh = drannel_http_fake();
    std::printf("bench_cpp: whole GET through the C++ layer against the C interface with a\n"
                "hand-written collector, %d interleaved rounds, medians\n",
                rounds);
    rate([&] { return cpp_get(fake, key); }, 50000);
    rate([&] { return ref_get(fh, key.c_str()); }, 50000);
    bench::report("bench_cpp", "fake canned 1 KiB GET", "req/s", "C interface",
                  bench::interleave(
                      rounds, [&] { return rate([&] { return cpp_get(fake, key); }, 200000); },
                      [&] { return rate([&] { return ref_get(fh, key.c_str()); }, 200000); }),
                  0.95);

    // libcurl: small GETs from a private nginx.
    testenv::NginxOptions opt;
    opt.server_extra = "access_log off;";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_cpp: nginx did not start: %s\n", ng.error().c_str());
        return 1;
    }
    ng.put("small.bin", std::string(1024, 'x'));
    const std::string small = ng.url("/small.bin");
    const http::transport curl = http::curl();
    const drannel_http *ch = drannel_http_curl();
    rate([&] { return cpp_get(curl, small); }, 300);
    rate([&] { return ref_get(ch, small.c_str()); }, 300);
    bench::report("bench_cpp", "libcurl 1 KiB GET", "req/s", "C interface",
                  bench::interleave(
                      rounds, [&] { return rate([&] { return cpp_get(curl, small); }, 2000); },
                      [&] { return rate([&] { return ref_get(ch, small.c_str()); }, 2000); }),
                  0.99);
    // The same without kept connections: a new connection per request on both sides.
    bench::report("bench_cpp", "libcurl 1 KiB GET, keep_alive off", "req/s", "C interface, flags 0",
                  bench::interleave(
                      rounds, [&] { return rate([&] { return cpp_get(curl, small, false); }, 1000); },
                      [&] { return rate([&] { return ref_get(ch, small.c_str(), 0); }, 1000); }),
                  0.99);

    // Kept connections, 1 KiB, 64 KiB and 1 MiB bodies, against raw libcurl.
    bench::raw_kept raw("bench_cpp");
    const struct {
        const char *file, *rate_row, *fault_row;
        size_t size;
        int n;
    } sizes[] = {
        {"k1.bin", "kept 1 KiB GET", "kept 1 KiB GET faults", 1024, 2000},
        {"k64.bin", "kept 64 KiB GET", "kept 64 KiB GET faults", 64 * 1024, 1000},
        {"m1.bin", nullptr, "kept 1 MiB GET faults", 1024 * 1024, 200},
    };
    for (const auto &z : sizes) {
        ng.put(z.file, std::string(z.size, 'k'));
        const std::string u = ng.url(std::string("/") + z.file);
        rate([&] { return cpp_get(curl, u); }, 100, z.size);
        rate([&] { return raw.get(u.c_str()); }, 100, z.size);
        if (z.rate_row)
            bench::report(
                "bench_cpp", z.rate_row, "req/s", "raw libcurl",
                bench::interleave(
                    rounds, [&] { return rate([&] { return cpp_get(curl, u); }, z.n, z.size); },
                    [&] { return rate([&] { return raw.get(u.c_str()); }, z.n, z.size); }),
                0.97);
        // Page faults, each side in a fresh process of its own (this one's
        // allocator has moved its mmap threshold by now, as a host's may not
        // have). Lower is better, so the row has no ratio goal; the goal
        // (below one a request) is printed on its own line.
        const bench::Medians f = bench::interleave(
            3, [&] { return child_faults("lib", u, z.size); }, [&] { return child_faults("raw", u, z.size); });
        bench::report("bench_cpp", z.fault_row, "faults/req", "raw libcurl", f, 0);
        std::printf("  %-28s %.2f a request (goal < 1: %s)\n", z.fault_row, f.lib,
                    f.lib < 1 ? "met" : "MISSED");
    }
    http::fake_reset();
    return 0;
}
