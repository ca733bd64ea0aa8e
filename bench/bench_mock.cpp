// SPDX-License-Identifier: MIT
// The test kit's mock transport against the bare fake it forwards to, and
// against what a C++ project uses today: a loopback HTTP server reached
// through the libcurl transport.
//
//   bench_mock [rounds]
//
// Each case returns the same canned 1 KiB body with one header line to a
// sink that keeps it. Goal: a request through the mock, journal on (bound
// 4096, every request kept), at least 0.5 of the same request on the bare
// fake. The loopback row has no goal; it shows what the mock spares a suite.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "drannel-http.h"
#include "drannel/testing.hpp"
#include "nginx.h"

namespace {

const std::string body(1024, 'x');

int sink(void *user, const void *, size_t n) {
    *static_cast<size_t *>(user) += n;
    return 0;
}

// Requests per second of GETs on url through t for about ms milliseconds.
double rate(const drannel_http *t, const std::string &url, int ms) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    size_t got = 0;
    rq.on_body = sink;
    rq.user = &got;
    const double start = bench::now(), end = start + ms / 1000.0;
    long n = 0;
    double t1 = start;
    do {
        for (int i = 0; i < 64; i++) {
            long code = 0;
            char *err = nullptr;
            if (t->request(t->ctx, &rq, &code, &err) != 0 || code != 200) {
                std::fprintf(stderr, "bench_mock: request failed: %s\n", err ? err : "?");
                std::exit(1);
            }
            n++;
        }
        t1 = bench::now();
    } while (t1 < end);
    if (got != static_cast<size_t>(n) * body.size()) std::exit(1);
    return static_cast<double>(n) / (t1 - start);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::string url = "http://bench.test/canned";
    drannel::testing::mock m;
    m.reply("GET", url.c_str(), 200, "Content-Type: text/plain\n", body);
    const drannel_http *fake = drannel_http_fake();
    rate(m.transport(), url, 100);
    rate(fake, url, 100);

    std::printf("bench_mock: canned 1 KiB GET, 1 thread, %d interleaved rounds, medians\n", rounds);
    bench::report("bench_mock", "mock (journal on) vs fake", "req/s", "bare fake",
                  bench::interleave(
                      rounds, [&] { return rate(m.transport(), url, 200); },
                      [&] { return rate(fake, url, 200); }),
                  0.5);
    if (m.requests() == 0 || m.journal().size() != drannel::testing::mock::default_journal_limit) {
        std::fprintf(stderr, "bench_mock: the journal did not keep the requests\n");
        return 1;
    }

    testenv::NginxOptions opt;
    opt.server_extra = "access_log off;\nlocation = /canned { default_type text/plain; return 200 '" +
                       body + "'; }";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_mock: nginx did not start: %s\n", ng.error().c_str());
        return 1;
    }
    const std::string live = ng.url("/canned");
    rate(drannel_http_curl(), live, 100);
    bench::report("bench_mock", "mock vs loopback nginx+curl", "req/s", "libcurl+nginx",
                  bench::interleave(
                      rounds, [&] { return rate(m.transport(), url, 200); },
                      [&] { return rate(drannel_http_curl(), live, 200); }),
                  0);
    return 0;
}
