// SPDX-License-Identifier: MIT
// The C++ face's whole GET (transport::get on the libcurl transport, kept
// connections) against what a careful host writes by hand and against
// cpp-httplib: raw libcurl on one easy handle per thread, reset and set up
// again for every request, collecting each body into a fresh buffer reserved
// from its Content-Length; and cpp-httplib's kept client, one per thread (its
// rows are skipped, with the reason, where Debian's libcpp-httplib-dev is not
// installed). 1 KiB and 64 KiB bodies over plain HTTP/1.1, HTTPS HTTP/1.1 and
// HTTPS HTTP/2, at 1 and 8 threads, in requests a second and in CPU time a
// request (the process's user and system time over the requests it made; the
// servers are processes of their own). Then page faults a request for 64 KiB
// and 1 MiB bodies over HTTPS, each side in a fresh process, with glibc's
// allocator as it starts and with its mmap threshold fixed at 128 KiB.
//
// HTTPS uses a private test authority trusted, inside this process's private
// mount namespace only, by a copy of libcurl's default store mounted over it
// (root is needed; without it the HTTPS rows are skipped with the reason).
//
//   bench_face [rounds]      (default 15)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#if DRANNEL_HAVE_HTTPLIB
#include <httplib.h>
#endif

#include "bench_util.h"
#include "curl_store.h"
#include "drannel/http.hpp"
#include "nginx.h"
#include "raw_curl.h"
#include "test_ca.h"

namespace {

void die(const char *what, const char *why) {
    std::fprintf(stderr, "bench_face: %s: %s\n", what, why);
    std::exit(1);
}

// ---- The face ----------------------------------------------------------------------

__attribute__((noinline)) size_t face_get(const drannel::http::transport &t, const std::string &url) {
    auto r = t.get(url);
    if (!r || r->status() != 200) die("face request failed", r ? "status" : r.error().c_str());
    return r->body().size();
}

// ---- cpp-httplib's kept client -------------------------------------------------

#if DRANNEL_HAVE_HTTPLIB
struct Httplib {
    std::unique_ptr<httplib::ClientImpl> c;
    Httplib(int port, const std::string &ca) {
        if (ca.empty()) {
            c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
        } else {
            auto s = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
            s->set_ca_cert_path(ca.c_str());
            s->enable_server_certificate_verification(true);
            c = std::move(s);
        }
        c->set_keep_alive(true);
    }
    __attribute__((noinline)) size_t get(const std::string &path) {
        auto r = c->Get(path.c_str());
        if (!r || r->status != 200) die("cpp-httplib request failed", httplib::to_string(r.error()).c_str());
        return r->body.size();
    }
};
#endif

// ---- Measuring --------------------------------------------------------------------

struct Sample {
    double rps = 0;    // requests a second, wall clock, all threads together
    double cpu_us = 0; // the process's CPU time (user and system) a request
};

double cpu_s() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// `threads` threads, thread t making n calls of get(t), each of which must
// return want.
template <class Get>
Sample run(Get get, int threads, int n, size_t want) {
    const double c0 = cpu_s(), t0 = bench::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < n; i++)
                if (get(t) != want) die("short body", "a side returned another size");
        });
    for (auto &t : ts) t.join();
    const double secs = bench::now() - t0, cpu = cpu_s() - c0;
    const double reqs = static_cast<double>(threads) * n;
    return {reqs / secs, cpu * 1e6 / reqs};
}

// One place a body is served from: a protocol and a size.
struct Route {
    std::string proto; // "HTTP/1.1", "HTTPS HTTP/1.1", "HTTPS HTTP/2"
    std::string url;   // for the face and raw libcurl
    std::string path;  // for cpp-httplib
    int port = 0;      // for cpp-httplib; 0: no cpp-httplib row (HTTP/2)
    std::string ca;    // for cpp-httplib over TLS: the authority's file
    size_t size = 0;
};

using Side = std::function<size_t(int)>;

// Interleaved rounds of the face and its references on one route at one
// thread count; a row in req/s and one in CPU a request against each. Each
// row's ratio is the median of the ratios of neighbouring trials (the face's
// trial and the reference's right after it), so that what other programs on
// the machine do between rounds moves it less.
void rows(const Route &r, int threads, int rounds, const Side &face,
          const std::vector<std::pair<std::string, Side>> &refs) {
    // Each trial about a tenth of a second, from a first short run.
    const Sample probe = run(face, threads, 100, r.size);
    const int n = std::max(100, static_cast<int>(probe.rps * 0.1 / threads));
    for (const auto &ref : refs) run(ref.second, threads, 100, r.size);
    std::vector<double> frps, fcpu;
    const size_t k_n = refs.size();
    std::vector<std::vector<double>> rrps(k_n), rcpu(k_n), q_rps(k_n), q_cpu(k_n);
    for (int i = 0; i < rounds; i++) {
        const Sample f = run(face, threads, n, r.size);
        frps.push_back(f.rps);
        fcpu.push_back(f.cpu_us);
        for (size_t k = 0; k < k_n; k++) {
            const Sample s = run(refs[k].second, threads, n, r.size);
            rrps[k].push_back(s.rps);
            rcpu[k].push_back(s.cpu_us);
            q_rps[k].push_back(f.rps / s.rps);
            q_cpu[k].push_back(f.cpu_us / s.cpu_us);
        }
    }
    const std::string what = r.proto + ", " + std::to_string(r.size >> 10) + " KiB, " + std::to_string(threads) +
                             (threads == 1 ? " thread" : " threads");
    for (size_t k = 0; k < k_n; k++) {
        // Against raw libcurl the goals of a layer that costs nothing
        // measurable; against cpp-httplib, ahead in both.
        const bool raw = refs[k].first == "raw libcurl";
        const char *ref = refs[k].first.c_str();
        bench::report_ratio("bench_face", what.c_str(), "req/s", ref, {bench::median(frps), bench::median(rrps[k])},
                            bench::median(q_rps[k]), raw ? 0.97 : 1.0);
        bench::report_ratio("bench_face", (what + ", CPU").c_str(), "us/req", ref,
                            {bench::median(fcpu), bench::median(rcpu[k])}, bench::median(q_cpu[k]),
                            raw ? 1.05 : 1.0, true);
    }
    // Raw libcurl against cpp-httplib: the bound a layer over libcurl meets,
    // however little it costs (no goal).
    if (k_n == 2) {
        std::vector<double> q_r, q_c;
        for (int i = 0; i < rounds; i++) {
            q_r.push_back(rrps[0][i] / rrps[1][i]);
            q_c.push_back(rcpu[0][i] / rcpu[1][i]);
        }
        const std::string raw_what = what + ", raw libcurl";
        bench::report_ratio("bench_face", raw_what.c_str(), "req/s", refs[1].first.c_str(),
                            {bench::median(rrps[0]), bench::median(rrps[1])}, bench::median(q_r), 0);
        bench::report_ratio("bench_face", (raw_what + ", CPU").c_str(), "us/req", refs[1].first.c_str(),
                            {bench::median(rcpu[0]), bench::median(rcpu[1])}, bench::median(q_c), 0, true);
    }
}

// ---- Page faults ------------------------------------------------------------------

// bench_face --faults face|raw URL SIZE: three warm-up GETs, then 1000 kept
// GETs of URL (200 for bodies above 256 KiB; each body SIZE bytes) on a
// thread of its own, as a host's worker runs them; prints the minor page
// faults a request. The warm-up is what a host pays once: the allocator moves
// its mmap threshold up when the first mapped body is freed, and its heap
// grows once to hold the next; counted, that is 1.3 faults a request of 200
// for 1 MiB, on both sides.
int faults_main(const char *side, const char *url, size_t size) {
    curl_global_init(CURL_GLOBAL_ALL);
    const drannel::http::transport t = drannel::http::curl();
    bench::raw_kept raw("bench_face");
    const std::string u = url;
    const bool face = std::strcmp(side, "face") == 0;
    const int n = size > (size_t{256} << 10) ? 200 : 1000;
    double v = -1;
    std::thread([&] {
        const auto get = [&] { return face ? face_get(t, u) : raw.get(u.c_str()); };
        for (int i = 0; i < 3; i++) get();
        struct rusage a {}, b {};
        getrusage(RUSAGE_SELF, &a);
        for (int i = 0; i < n; i++)
            if (get() != size) die("short body", side);
        getrusage(RUSAGE_SELF, &b);
        v = static_cast<double>(b.ru_minflt - a.ru_minflt) / n;
    }).join();
    std::printf("%.4f\n", v);
    return 0;
}

// The faults a request of one side in a fresh process of this program (which
// inherits the private mount namespace), with env before it.
double child_faults(const std::string &env, const char *side, const std::string &url, size_t size) {
    const std::string cmd = env + " /proc/" + std::to_string(getpid()) + "/exe --faults " + side + " '" +
                            url + "' " + std::to_string(size);
    FILE *f = popen(cmd.c_str(), "r");
    double v = -1;
    if (!f || std::fscanf(f, "%lf", &v) != 1) v = -1;
    if (f && pclose(f) != 0) v = -1;
    if (v < 0) die("the fault-counting child failed", cmd.c_str());
    return v;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--faults") == 0)
        return faults_main(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    // Before any thread: the private mount namespace for the store copy.
    const std::string no_tls = testenv::enter_private_mounts();
    curl_global_init(CURL_GLOBAL_ALL);

    testenv::TestAuthority ca("drannel bench authority");
    testenv::TempDir certs;
    std::unique_ptr<testenv::PrivateStore> store;
    std::string tls_why = no_tls;
    if (tls_why.empty()) {
        tls_why = ca.ok() ? ca.issue(certs.path(), "srv", "IP:127.0.0.1") : ca.error();
        if (tls_why.empty()) {
            store = std::make_unique<testenv::PrivateStore>(testenv::curl_default_store(), ca);
            if (!store->ok()) tls_why = store->why();
        }
    }
    const bool tls = tls_why.empty();

    // One server for plain HTTP/1.1 and HTTPS HTTP/1.1, one for HTTPS HTTP/2
    // (ALPN offers h2 there, and both clients take it).
    testenv::NginxOptions o1;
    o1.server_extra = "access_log off;\n    keepalive_requests 1000000;";
    testenv::NginxOptions o2 = o1;
    if (tls) {
        o1.tls = o2.tls = true;
        o1.tls_cert = o2.tls_cert = certs.file("srv.pem");
        o1.tls_key = o2.tls_key = certs.file("srv.key");
        o2.http2 = true;
    }
    testenv::Nginx n1(o1);
    if (!n1.ok()) die("nginx did not start", n1.error().c_str());
    std::unique_ptr<testenv::Nginx> n2;
    if (tls) {
        n2 = std::make_unique<testenv::Nginx>(o2);
        if (!n2->ok()) die("nginx did not start", n2->error().c_str());
    }
    const size_t sizes[] = {1024, 64 * 1024, 1024 * 1024};
    for (size_t z : sizes) {
        const std::string name = "/b" + std::to_string(z) + ".bin";
        n1.put(name.substr(1), std::string(z, 'f'));
        if (n2) n2->put(name.substr(1), std::string(z, 'f'));
    }
    const std::string ca_file = tls ? ca.cert_file() : std::string();

    std::printf("bench_face: the C++ face's kept GET against raw libcurl (one reused handle per\n"
                "thread, a body buffer reserved from Content-Length) and cpp-httplib's kept client,\n"
                "loopback nginx, %d interleaved rounds, medians; glibc's allocator as it starts\n",
                rounds);
    if (!tls) std::printf("  (HTTPS rows skipped: %s)\n", tls_why.c_str());
#if !DRANNEL_HAVE_HTTPLIB
    std::printf("  (cpp-httplib rows skipped: Debian's libcpp-httplib-dev was not found at build time)\n");
#endif

    const drannel::http::transport face = drannel::http::curl();
    std::vector<std::unique_ptr<bench::raw_kept>> raw(8);
    for (auto &r : raw) r = std::make_unique<bench::raw_kept>("bench_face");
    for (int proto = 0; proto < 3; proto++) {
        if (proto > 0 && !tls) break;
        for (size_t z : {sizes[0], sizes[1]}) {
            Route r;
            r.size = z;
            r.path = "/b" + std::to_string(z) + ".bin";
            if (proto == 0) {
                r.proto = "HTTP/1.1";
                r.url = n1.url(r.path);
                r.port = n1.port();
            } else if (proto == 1) {
                r.proto = "HTTPS HTTP/1.1";
                r.url = n1.tls_url(r.path);
                r.port = n1.tls_port();
                r.ca = ca_file;
            } else {
                r.proto = "HTTPS HTTP/2";
                r.url = n2->tls_url(r.path);
            }
            for (int threads : {1, 8}) {
                std::vector<std::pair<std::string, Side>> refs;
                refs.emplace_back("raw libcurl", [&](int t) { return raw[static_cast<size_t>(t)]->get(r.url.c_str()); });
#if DRANNEL_HAVE_HTTPLIB
                std::vector<std::unique_ptr<Httplib>> hl;
                if (r.port) {
                    for (int t = 0; t < threads; t++) hl.push_back(std::make_unique<Httplib>(r.port, r.ca));
                    refs.emplace_back("cpp-httplib", [&](int t) { return hl[static_cast<size_t>(t)]->get(r.path); });
                }
#endif
                rows(r, threads, rounds, [&](int) { return face_get(face, r.url); }, refs);
            }
        }
    }

    // Page faults a request, each side in a fresh process: with the allocator
    // as a process starts (its mmap threshold moves up once a mapped block is
    // freed), and with MALLOC_MMAP_THRESHOLD_ fixing it at 128 KiB (as a host
    // that tunes malloc has it, and where a block that doubles past it is
    // mapped and faulted in on every request).
    std::vector<std::pair<std::string, std::string>> fault_routes;
    if (tls) {
        fault_routes.emplace_back("HTTPS HTTP/1.1", n1.tls_url(""));
        fault_routes.emplace_back("HTTPS HTTP/2", n2->tls_url(""));
    }
    fault_routes.emplace_back("HTTP/1.1", n1.url(""));
    for (const auto &fr : fault_routes)
        for (size_t z : {sizes[1], sizes[2]})
            for (const char *env : {"", "MALLOC_MMAP_THRESHOLD_=131072"}) {
                const std::string u = fr.second + "/b" + std::to_string(z) + ".bin";
                const bench::Medians f = bench::interleave(
                    3, [&] { return child_faults(env, "face", u, z); }, [&] { return child_faults(env, "raw", u, z); });
                const std::string what = fr.first + ", " + (z >= 1024 * 1024 ? "1 MiB" : "64 KiB") + " faults" +
                                         (*env ? ", mmap threshold 128 KiB" : "");
                bench::report("bench_face", what.c_str(), "faults/req", "raw libcurl", f, 0);
                std::printf("  %-28s %.2f a request (goal < 1: %s)\n", what.c_str(), f.lib,
                            f.lib < 1 ? "met" : "MISSED");
            }
    return 0;
}
