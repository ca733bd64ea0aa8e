// SPDX-License-Identifier: MIT
// HTTPS through the libcurl transport against raw libcurl, on a private
// loopback nginx over TLS with HTTP/2, with a certificate from an authority
// made for this run and trusted, inside this process's private mount
// namespace only, by a copy of libcurl's default store mounted over it (as
// the HTTPS tests do; root is needed). 1 KiB GETs with kept connections
// (1 and 8 threads) against one reused raw handle per thread, kept against
// new connections, the cost of a new connection with libcurl's default store
// (what the transport uses) against its CA directory alone and against one
// store shared by the whole process, and `drannel-get -j 8 --chunk 1M` of
// 256 MiB against `aria2c -x 8 -s 8` and `curl -o`.
//
//   bench_https [rounds]      (default 7)
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "curl_store.h"
#include "drannel-http.h"
#include "nginx.h"
#include "raw_curl.h"
#include "test_ca.h"

#if DRANNEL_HAVE_OPENSSL_SSL
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#endif

namespace {

const char *const kLine = "X-Bench: 1";

int lib_header(void *, const char *, const char *) { return 0; }
int lib_body(void *user, const void *, size_t n) {
    *static_cast<size_t *>(user) += n;
    return 0;
}

void die(const char *what, const char *why) {
    std::fprintf(stderr, "bench_https: %s: %s\n", what, why);
    std::exit(1);
}

// One GET through the transport with the given flags; the body's size.
size_t lib_get(const std::string &url, unsigned flags) {
    const drannel_http *h = drannel_http_curl();
    drannel_http_request rq{};
    size_t bytes = 0;
    long status = 0;
    char *err = nullptr;
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.headers = &kLine;
    rq.header_count = 1;
    rq.flags = flags;
    rq.on_header = lib_header;
    rq.on_body = lib_body;
    rq.user = &bytes;
    if (h->request(h->ctx, &rq, &status, &err) != 0 || status != 200)
        die("library request failed", err ? err : "status");
    return bytes;
}

size_t raw_header(char *, size_t sz, size_t nm, void *) { return sz * nm; }
size_t raw_body(char *, size_t sz, size_t nm, void *ud) {
    *static_cast<size_t *>(ud) += sz * nm;
    return sz * nm;
}

// Raw libcurl: one handle per thread, reset and set up again for every
// request, so its connection is kept (what a host that keeps a handle does).
struct RawKept {
    CURL *h = curl_easy_init();
    curl_slist *hl = bench::raw_header_list(kLine);
    ~RawKept() {
        curl_easy_cleanup(h);
        curl_slist_free_all(hl);
    }
    size_t get(const std::string &url) {
        char err[CURL_ERROR_SIZE] = {};
        size_t bytes = 0;
        long status = 0;
        bench::raw_reuse(h, url.c_str(), hl, raw_header, raw_body, &bytes, err);
        if (curl_easy_perform(h) != CURLE_OK) die("raw request failed", err);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) die("raw request failed", "status");
        return bytes;
    }
};

#if DRANNEL_HAVE_OPENSSL_SSL
// One store for the whole process, loaded once from libcurl's bundle and
// directory, handed to every new connection in place of the one libcurl
// would build: what the fastest clients do, measured here as a reference
// only (the transport does not do it; doc/tls.md says why).
X509_STORE *g_shared_store = nullptr;

bool load_shared_store(const testenv::CurlStore &s) {
    g_shared_store = X509_STORE_new();
    return g_shared_store && X509_STORE_load_file(g_shared_store, s.bundle.c_str()) == 1 &&
           X509_STORE_load_path(g_shared_store, s.dir.c_str()) == 1 &&
           X509_STORE_set_flags(g_shared_store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) == 1;
}

CURLcode use_shared_store(CURL *, void *ssl_ctx, void *) {
    if (X509_STORE_up_ref(g_shared_store) != 1) return CURLE_SSL_CERTPROBLEM;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(ssl_ctx), g_shared_store);
    return CURLE_OK;
}
#endif

// How a raw handle verifies.
enum class Store {
    defaults, // libcurl's default store: what the transport uses
    dir_only, // its CA directory alone (CURLOPT_CAINFO null)
    shared,   // one store for the process, through CURLOPT_SSL_CTX_FUNCTION
};

// Raw libcurl with a new handle (so a new connection) per request.
size_t raw_new(const std::string &url, Store store) {
    char err[CURL_ERROR_SIZE] = {};
    size_t bytes = 0;
    long status = 0;
    curl_slist *hl = bench::raw_header_list(kLine);
    CURL *h = bench::raw_handle(url.c_str(), hl, raw_header, raw_body, &bytes, err);
    if (store != Store::defaults) curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
#if DRANNEL_HAVE_OPENSSL_SSL
    if (store == Store::shared) {
        curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_store);
    }
#endif
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK || status != 200) die("raw request failed", err);
    return bytes;
}

// Requests per second: `threads` threads, each making n requests with the
// getter make(t) gives thread t.
template <class Make>
double rate(Make make, int threads, int n) {
    const double t0 = bench::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            auto get = make(t);
            for (int i = 0; i < n; i++)
                if (get() != 1024) std::exit(1);
        });
    for (auto &t : ts) t.join();
    return threads * n / (bench::now() - t0);
}

// Runs a tool with its output on /dev/null; MB/s for n bytes written to out.
double run_tool(const std::vector<std::string> &argv, size_t n, const std::string &out) {
    const double t0 = bench::now();
    const int ws = bench::run_quiet(argv);
    const double secs = bench::now() - t0;
    if (!bench::wrote(ws, out, n)) die(argv[0].c_str(), "failed");
    unlink(out.c_str());
    return static_cast<double>(n) / secs / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    // Before any thread: the private mount namespace for the store copy.
    const std::string why = testenv::enter_private_mounts();
    if (!why.empty()) {
        std::printf("bench_https: skipped: %s\n", why.c_str());
        return 0;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    testenv::TestAuthority ca("drannel bench authority");
    testenv::TempDir certs;
    const std::string issued = ca.ok() ? ca.issue(certs.path(), "srv", "IP:127.0.0.1") : ca.error();
    if (!issued.empty()) die("test authority", issued.c_str());
    const testenv::CurlStore defaults = testenv::curl_default_store();
    testenv::PrivateStore store(defaults, ca);
    if (!store.ok()) die("private store", store.why().c_str());
#if DRANNEL_HAVE_OPENSSL_SSL
    if (!load_shared_store(defaults)) die("shared store", "OpenSSL could not load the store");
#endif
    testenv::NginxOptions opt;
    opt.tls = true;
    opt.http2 = true;
    opt.tls_cert = certs.file("srv.pem");
    opt.tls_key = certs.file("srv.key");
    opt.server_extra = "access_log off;\n    keepalive_requests 1000000;";
    testenv::Nginx ng(opt);
    if (!ng.ok()) die("nginx did not start", ng.error().c_str());
    ng.put("small.bin", std::string(1024, 'x'));
    const std::string small = ng.tls_url("/small.bin");

    auto kept = [&](int) { return [&] { return lib_get(small, DRANNEL_HTTP_F_KEEP_ALIVE); }; };
    auto fresh = [&](int) { return [&] { return lib_get(small, 0); }; };
    // One raw handle per thread slot, kept across rounds as the library's
    // pool keeps its handles, so neither side pays a handshake per round.
    std::vector<std::unique_ptr<RawKept>> raw(8);
    for (auto &r : raw) r = std::make_unique<RawKept>();
    auto raw_kept = [&](int t) { return [&, t] { return raw[static_cast<size_t>(t)]->get(small); }; };
    auto raw_default = [&](int) { return [&] { return raw_new(small, Store::defaults); }; };
    auto raw_dir = [&](int) { return [&] { return raw_new(small, Store::dir_only); }; };

    std::printf("bench_https: loopback nginx over TLS with HTTP/2, %d interleaved rounds, medians\n",
                rounds);
    rate(kept, 8, 50);
    rate(raw_kept, 8, 50);
    bench::report("bench_https", "1 KiB GET kept, 1 thread", "req/s", "raw reused handle",
                  bench::interleave(
                      rounds, [&] { return rate(kept, 1, 3000); }, [&] { return rate(raw_kept, 1, 3000); }),
                  0.95);
    bench::report("bench_https", "1 KiB GET kept, 8 threads", "req/s", "raw handle/thread",
                  bench::interleave(
                      rounds, [&] { return rate(kept, 8, 1500); }, [&] { return rate(raw_kept, 8, 1500); }),
                  0.90);
    bench::report("bench_https", "1 KiB GET kept vs new conn", "req/s", "unflagged",
                  bench::interleave(
                      rounds, [&] { return rate(kept, 1, 3000); }, [&] { return rate(fresh, 1, 150); }),
                  0);
    bench::report("bench_https", "1 KiB GET kept vs raw new conn", "req/s", "raw, default store",
                  bench::interleave(
                      rounds, [&] { return rate(kept, 1, 3000); }, [&] { return rate(raw_default, 1, 30); }),
                  0);
    // A new connection per request: the transport, with libcurl's default
    // store, against raw libcurl with the same; then against the CA
    // directory alone (the bundle left out, which the transport does not do:
    // the store's cost without the shortcut beside its cost with it) and
    // against one store shared by the process.
    bench::report("bench_https", "new connection per request", "req/s", "raw, default store",
                  bench::interleave(
                      rounds, [&] { return rate(fresh, 1, 30); }, [&] { return rate(raw_default, 1, 30); }),
                  0);
    bench::report("bench_https", "new conn vs raw CA dir alone", "req/s", "raw, CA dir alone",
                  bench::interleave(
                      rounds, [&] { return rate(fresh, 1, 30); }, [&] { return rate(raw_dir, 1, 150); }),
                  0);
#if DRANNEL_HAVE_OPENSSL_SSL
    auto raw_shared = [&](int) { return [&] { return raw_new(small, Store::shared); }; };
    bench::report("bench_https", "new conn vs raw shared store", "req/s", "raw, one shared store",
                  bench::interleave(
                      rounds, [&] { return rate(fresh, 1, 30); }, [&] { return rate(raw_shared, 1, 150); }),
                  0);
#endif

    // drannel-get in segments against the downloaders, on the same server.
    const size_t size = size_t{256} << 20;
    const std::string big = ng.root() + "/big.bin";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) die("cannot make", big.c_str());
    close(fd);
    testenv::TempDir dir;
    const std::string out = dir.file("out.bin"), url = ng.tls_url("/big.bin");
    const std::string get = DRANNEL_GET_PATH;
    run_tool({"curl", "-s", "--cacert", ca.cert_file(), "-o", out, url}, size, out); // page cache
    std::vector<double> g, c, a;
    const bool aria = bench::on_path("aria2c");
    for (int i = 0; i < (rounds < 5 ? rounds : 5); i++) {
        g.push_back(run_tool({get, "-q", "-j", "8", "--chunk", "1M", "-o", out, url}, size, out));
        c.push_back(run_tool({"curl", "-s", "--cacert", ca.cert_file(), "-o", out, url}, size, out));
        if (aria)
            a.push_back(run_tool({"aria2c", "-q", "-x", "8", "-s", "8", "--ca-certificate=" + ca.cert_file(),
                                  "--allow-overwrite=true", "--auto-file-renaming=false", "-d", dir.path(),
                                  "-o", "out.bin", url},
                                 size, out));
    }
    bench::report("bench_https", "256 MiB, -j 8 --chunk 1M", "MB/s", "curl -o",
                  {bench::median(g), bench::median(c)}, 0);
    if (aria)
        bench::report("bench_https", "256 MiB, -j 8 --chunk 1M", "MB/s", "aria2c -x 8 -s 8",
                      {bench::median(g), bench::median(a)}, 0);
    else
        std::printf("  (aria2c not installed: its row is skipped)\n");
    unlink(big.c_str());
    return 0;
}
