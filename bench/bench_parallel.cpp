// SPDX-License-Identifier: MIT
// The C++ fan-out (http::parallel) against the other ways of keeping 8
// requests in flight: batches of 256 GETs of 1 KiB over 8 at once, with kept
// connections, over plain HTTP and HTTPS (HTTP/1.1 on both, so that every
// client speaks the same protocol) to a private loopback nginx. The
// references, each measured in the same run and interleaved with the
// fan-out: 8 raw libcurl threads each reusing one easy handle (the ceiling),
// raw libcurl's multi interface driving 8 transfers from one thread, 8
// threads of the host's own each calling transport::request (what a host
// writes without the fan-out: the fan-out's own cost, apart), and
// cpp-httplib with a client per thread (Debian's libcpp-httplib-dev, which
// scripts/deps.sh --bench installs; its rows are skipped without it). Every
// side keeps its threads, handles or clients across batches, and every
// answer is checked (status 200, 1024 bytes). Each pair gives two rows:
// requests per second (the goal's) and requests per second of the client's
// CPU time. HTTPS trusts an authority
// made for this run inside a private mount namespace, as bench_https does
// (root is needed; without it the HTTPS rows are skipped).
//
//   bench_parallel [rounds]      (default 7)
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sys/resource.h>

#if DRANNEL_HAVE_HTTPLIB
#include <httplib.h>
#endif

#include "bench_util.h"
#include "curl_store.h"
#include "drannel/http/parallel.hpp"
#include "nginx.h"
#include "raw_curl.h"
#include "test_ca.h"

namespace {

namespace http = drannel::http;

constexpr std::size_t kBatch = 256;   // requests per batch
constexpr std::size_t kInFlight = 8;  // at once
constexpr int kBatches = 20;          // batches per measurement

void die(const char *what, const char *why) {
    std::fprintf(stderr, "bench_parallel: %s: %s\n", what, why);
    std::exit(1);
}

// ---- the fan-out --------------------------------------------------------------------

// One set for the whole run, as a host keeps one; each batch is one run()
// of the same 256 builders, every response collected whole.
struct FanOut {
    http::parallel fan{http::curl(), kInFlight};
    std::vector<http::request_builder> batch;
    explicit FanOut(const std::string &url) : batch(kBatch, http::request_builder("GET", url)) {}
    void run() {
        const auto rs = fan.run(batch);
        for (const auto &r : rs)
            if (!r || r->status() != 200 || r->body().size() != 1024)
                die("fan-out request failed", r ? "status or size" : r.error().c_str());
    }
};

// ---- raw libcurl, a thread per transfer -------------------------------------------

size_t raw_header(char *, size_t sz, size_t nm, void *) { return sz * nm; }
size_t raw_body(char *, size_t sz, size_t nm, void *ud) {
    *static_cast<size_t *>(ud) += sz * nm;
    return sz * nm;
}

// A handle kept for its connection, set up for each request as the
// transport sets up its own (bench/raw_curl.h).
struct RawKept {
    CURL *h = curl_easy_init();
    curl_slist *hl = bench::raw_header_list(nullptr);
    RawKept() = default;
    RawKept(const RawKept &) = delete;
    RawKept &operator=(const RawKept &) = delete;
    ~RawKept() {
        curl_easy_cleanup(h);
        curl_slist_free_all(hl);
    }
    void get(const std::string &url) {
        char err[CURL_ERROR_SIZE] = {};
        size_t bytes = 0;
        long status = 0;
        bench::raw_reuse(h, url.c_str(), hl, raw_header, raw_body, &bytes, err);
        if (curl_easy_perform(h) != CURLE_OK) die("raw request failed", err);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200 || bytes != 1024) die("raw request failed", "status or size");
    }
};

// Runs `batches` batches on `kInFlight` threads: the threads take the
// requests of a batch one by one from a shared counter (as the fan-out's
// workers do) and meet at a barrier after each batch. get(t) makes
// thread t's request.
template <class Get>
void threaded(int batches, Get &&get) {
    std::atomic<std::size_t> next{0};
    std::barrier<> meet(static_cast<std::ptrdiff_t>(kInFlight));
    std::vector<std::thread> ts;
    for (std::size_t t = 0; t < kInFlight; t++)
        ts.emplace_back([&, t] {
            for (int b = 0; b < batches; b++) {
                const std::size_t end = (static_cast<std::size_t>(b) + 1) * kBatch;
                while (next.fetch_add(1) < end) get(t);
                // The last taker may have taken past the batch: give it back.
                meet.arrive_and_wait();
                if (t == 0) next.store(end);
                meet.arrive_and_wait();
            }
        });
    for (auto &t : ts) t.join();
}

// ---- raw libcurl's multi interface, one thread ------------------------------------

// A multi handle and 8 easy handles kept across batches: the batch's 256
// requests go through them, a finished handle set up again for the next.
struct RawMulti {
    CURLM *m = curl_multi_init();
    RawKept easy[kInFlight];
    size_t bytes[kInFlight] = {};
    char err[kInFlight][CURL_ERROR_SIZE] = {};
    RawMulti() = default;
    RawMulti(const RawMulti &) = delete;
    RawMulti &operator=(const RawMulti &) = delete;
    ~RawMulti() { curl_multi_cleanup(m); }

    void start(std::size_t i, const std::string &url) {
        bytes[i] = 0;
        bench::raw_reuse(easy[i].h, url.c_str(), easy[i].hl, raw_header, raw_body, &bytes[i], err[i]);
        curl_easy_setopt(easy[i].h, CURLOPT_PRIVATE, reinterpret_cast<char *>(i));
        curl_multi_add_handle(m, easy[i].h);
    }
    void batch(const std::string &url) {
        std::size_t started = 0, done = 0;
        for (; started < kInFlight; started++) start(started, url);
        while (done < kBatch) {
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) die("multi", "perform failed");
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(m, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL *h = msg->easy_handle;
                const CURLcode rc = msg->data.result;
                char *slot = nullptr;
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_PRIVATE, &slot);
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                const auto i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(slot));
                curl_multi_remove_handle(m, h);
                if (rc != CURLE_OK || status != 200 || bytes[i] != 1024) die("multi request failed", err[i]);
                done++;
                if (started < kBatch) {
                    start(i, url);
                    started++;
                }
            }
            if (done < kBatch && curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK)
                die("multi", "poll failed");
        }
    }
};

// ---- cpp-httplib, a client per thread ----------------------------------------------

#if DRANNEL_HAVE_HTTPLIB
template <class Client>
void httplib_get(Client &c, const char *path) {
    const auto r = c.Get(path);
    if (!r || r->status != 200 || r->body.size() != 1024) die("cpp-httplib request failed", r ? "status or size" : "no answer");
}
#endif

// What one measurement of kBatches batches gives: requests per second of
// wall time, and per second of this process's CPU time (user and system, all
// threads; nginx is a process of its own), which the other work on a shared
// machine disturbs far less.
struct Rate {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

template <class F>
Rate rate(F &&f) {
    const double t0 = bench::now();
    const double c0 = cpu_seconds();
    f();
    const double n = static_cast<double>(kBatch) * kBatches;
    return {n / (bench::now() - t0), n / (cpu_seconds() - c0)};
}

// The fan-out and a reference interleaved, lib first: a row of requests per
// second (with the goal) and one of requests per CPU second.
template <class L, class R>
void pair(const std::string &name, const char *ref_name, int rounds, L &&lib, R &&ref, double goal) {
    std::vector<double> lw, lc, rw, rc;
    for (int i = 0; i < rounds; i++) {
        const Rate a = lib();
        const Rate b = ref();
        lw.push_back(a.wall);
        lc.push_back(a.cpu);
        rw.push_back(b.wall);
        rc.push_back(b.cpu);
    }
    bench::report("bench_parallel", name.c_str(), "req/s", ref_name, {bench::median(lw), bench::median(rw)}, goal);
    bench::report("bench_parallel", (name + ", CPU").c_str(), "req/cpu-s", ref_name,
                  {bench::median(lc), bench::median(rc)}, 0);
}

// The rows of one scheme. url is the file's URL; host and port what
// cpp-httplib connects to; ca the authority's file for HTTPS (else empty).
void measure(const char *scheme, int rounds, const std::string &url, int port, const std::string &ca) {
    FanOut fan(url);
    std::vector<std::unique_ptr<RawKept>> raw(kInFlight);
    for (auto &r : raw) r = std::make_unique<RawKept>();
    RawMulti multi;
    auto lib = [&] {
        return rate([&] {
            for (int b = 0; b < kBatches; b++) fan.run();
        });
    };
    auto threads = [&] { return rate([&] { threaded(kBatches, [&](std::size_t t) { raw[t]->get(url); }); }); };
    // What a host writes today: its own threads around transport::request,
    // the same builders, kept connections and collected responses.
    const http::transport curl = http::curl();
    const http::request_builder rb("GET", url);
    auto own = [&] {
        return rate([&] {
            threaded(kBatches, [&](std::size_t) {
                const auto r = curl.request(rb);
                if (!r || r->status() != 200 || r->body().size() != 1024)
                    die("transport::request failed", r ? "status or size" : r.error().c_str());
            });
        });
    };
    auto multi_rate = [&] {
        return rate([&] {
            for (int b = 0; b < kBatches; b++) multi.batch(url);
        });
    };
    // Every side opens its connections before the first measurement.
    lib();
    threads();
    multi_rate();

    const std::string name = std::string(scheme) + ": 256 GETs over 8";
    pair(name + ", threads", "raw handle/thread", rounds, lib, threads, 0.95);
    pair(name + ", multi", "raw multi, 1 thread", rounds, lib, multi_rate, 0);
    own();
    pair(name + ", own threads", "request()/thread", rounds, lib, own, 0);
#if DRANNEL_HAVE_HTTPLIB
    auto httplib_rows = [&](auto make_client) {
        std::vector<std::unique_ptr<decltype(make_client())>> clients;
        for (std::size_t t = 0; t < kInFlight; t++) clients.push_back(std::make_unique<decltype(make_client())>(make_client()));
        auto h = [&] {
            return rate([&] { threaded(kBatches, [&](std::size_t t) { httplib_get(*clients[t], "/small.bin"); }); });
        };
        h();
        pair(name + ", cpp-httplib", "cpp-httplib/thread", rounds, lib, h, 1.0);
    };
    const std::string origin = (ca.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port);
    httplib_rows([&] {
        httplib::Client c(origin);
        if (!ca.empty()) {
            c.set_ca_cert_path(ca.c_str());
            c.enable_server_certificate_verification(true);
        }
        c.set_keep_alive(true);
        return c;
    });
#else
    (void)port;
    (void)ca;
    std::printf("  (cpp-httplib not installed: its %s row is skipped; scripts/deps.sh --bench installs it)\n",
                scheme);
#endif
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // Before any thread: the private mount namespace for the store copy.
    const std::string why = testenv::enter_private_mounts();
    curl_global_init(CURL_GLOBAL_ALL);
    testenv::TestAuthority ca("drannel bench authority");
    testenv::TempDir certs;
    std::unique_ptr<testenv::PrivateStore> store;
    bool tls = why.empty();
    if (tls) {
        const std::string issued = ca.ok() ? ca.issue(certs.path(), "srv", "IP:127.0.0.1") : ca.error();
        if (!issued.empty()) die("test authority", issued.c_str());
        store = std::make_unique<testenv::PrivateStore>(testenv::curl_default_store(), ca);
        if (!store->ok()) die("private store", store->why().c_str());
    }
    testenv::NginxOptions opt;
    opt.tls = tls;
    opt.http2 = false;
    if (tls) {
        opt.tls_cert = certs.file("srv.pem");
        opt.tls_key = certs.file("srv.key");
    }
    // Idle connections stay open while the other sides are measured.
    opt.server_extra = "access_log off;\n    keepalive_requests 1000000;\n    keepalive_timeout 300s;";
    testenv::Nginx ng(opt);
    if (!ng.ok()) die("nginx did not start", ng.error().c_str());
    ng.put("small.bin", std::string(1024, 'x'));

    std::printf("bench_parallel: loopback nginx (one process), HTTP/1.1, %d interleaved rounds of %d batches "
                "of 256, medians\n",
                rounds, kBatches);
    measure("HTTP", rounds, ng.url("/small.bin"), ng.port(), "");
    if (tls)
        measure("HTTPS", rounds, ng.tls_url("/small.bin"), ng.tls_port(), ca.cert_file());
    else
        std::printf("  (HTTPS rows skipped: %s)\n", why.c_str());
    return 0;
}
