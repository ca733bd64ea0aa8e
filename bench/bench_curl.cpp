// SPDX-License-Identifier: MIT
// The libcurl transport against raw libcurl doing the same exchange with the
// same options: one easy handle per request, the same header list, a header
// and a body callback of the same shape; and with kept connections against
// raw libcurl reusing one easy handle per thread. A private nginx on loopback serves a
// 1 KiB file for the request rate (1 and 8 threads), a 1 KiB answer to POSTs
// at /api, and a 1 GiB sparse file for one long download (256 MiB when /tmp
// has less than 2 GiB free).
//
//   bench_curl [rounds]      (default 9)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "bench_util.h"
#include "raw_curl.h"
#include "drannel-http.h"
#include "nginx.h"

namespace {

// ---- The library's side ----------------------------------------------------

struct Count {
    size_t headers = 0;
    size_t bytes = 0;
};

int lib_header(void *user, const char *, const char *) {
    static_cast<Count *>(user)->headers++;
    return 0;
}

int lib_body(void *user, const void *, size_t n) {
    static_cast<Count *>(user)->bytes += n;
    return 0;
}

const char *const kLines[] = {"X-Bench: 1"};

size_t lib_get_flags(const std::string &url, uint32_t flags) {
    const drannel_http *h = drannel_http_curl();
    drannel_http_request rq{};
    Count c;
    long status = 0;
    char *err = nullptr;
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.headers = kLines;
    rq.header_count = 1;
    rq.on_header = lib_header;
    rq.on_body = lib_body;
    rq.user = &c;
    rq.flags = flags;
    if (h->request(h->ctx, &rq, &status, &err) != 0 || status != 200) {
        std::fprintf(stderr, "bench_curl: library request failed: %s (%ld)\n", err ? err : "", status);
        std::exit(1);
    }
    return c.bytes;
}

size_t lib_get(const std::string &url) { return lib_get_flags(url, 0); }

// Kept connections: the pool's handles live across rounds and threads.
size_t lib_get_keep(const std::string &url) { return lib_get_flags(url, DRANNEL_HTTP_F_KEEP_ALIVE); }

// ---- The reference: raw libcurl, set up as the transport sets up its handle --

size_t raw_header(char *d, size_t sz, size_t nm, void *ud) {
    const size_t n = sz * nm;
    // The same work a host does to get at headers: find the name and value.
    if (n >= 5 && std::memcmp(d, "HTTP/", 5) != 0 && std::memchr(d, ':', n))
        static_cast<Count *>(ud)->headers++;
    return n;
}

size_t raw_body(char *, size_t sz, size_t nm, void *ud) {
    static_cast<Count *>(ud)->bytes += sz * nm;
    return sz * nm;
}

size_t raw_get(const std::string &url) {
    char err[CURL_ERROR_SIZE] = {};
    Count c;
    long status = 0;
    curl_slist *hl = bench::raw_header_list(kLines[0]);
    CURL *h = bench::raw_handle(url.c_str(), hl, raw_header, raw_body, &c, err);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_curl: raw request failed: %s (%ld)\n", err, status);
        std::exit(1);
    }
    return c.bytes;
}

// One easy handle per thread, reset and set up again for every request (the
// header list is built per request, as the transport must), released when
// the thread ends.
struct ThreadHandle {
    CURL *h = curl_easy_init();
    ThreadHandle() = default;
    ThreadHandle(const ThreadHandle &) = delete;
    ThreadHandle &operator=(const ThreadHandle &) = delete;
    ~ThreadHandle() { curl_easy_cleanup(h); }
};

size_t raw_get_reuse(const std::string &url) {
    thread_local ThreadHandle th;
    char err[CURL_ERROR_SIZE] = {};
    Count c;
    long status = 0;
    curl_slist *hl = bench::raw_header_list(kLines[0]);
    bench::raw_reuse(th.h, url.c_str(), hl, raw_header, raw_body, &c, err);
    const CURLcode rc = curl_easy_perform(th.h);
    curl_easy_getinfo(th.h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_curl: raw request failed: %s (%ld)\n", err, status);
        std::exit(1);
    }
    return c.bytes;
}

// ---- POSTs to one API over kept connections -----------------------------------
// A kept POST sets a pre-request callback, so that libcurl never sends it
// twice. Beside it: raw libcurl doing the same POST on one reused handle
// with no callback, the same with a callback of the same shape (the cost of
// the callback alone), and with a new connection for every POST, the
// alternative that needs no callback.

const std::string kOrder(256, 'o'); // the request body

size_t lib_post_keep(const std::string &url) {
    const drannel_http *h = drannel_http_curl();
    drannel_http_request rq{};
    Count c;
    long status = 0;
    char *err = nullptr;
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "POST";
    rq.url = url.c_str();
    rq.headers = kLines;
    rq.header_count = 1;
    rq.body = kOrder.data();
    rq.body_len = kOrder.size();
    rq.on_header = lib_header;
    rq.on_body = lib_body;
    rq.user = &c;
    rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
    if (h->request(h->ctx, &rq, &status, &err) != 0 || status != 200) {
        std::fprintf(stderr, "bench_curl: library POST failed: %s (%ld)\n", err ? err : "", status);
        std::exit(1);
    }
    return c.bytes;
}

struct Sends {
    int n = 0;
};

int raw_prereq(void *ud, char *, char *, int, int) {
    static_cast<Sends *>(ud)->n++;
    return CURL_PREREQFUNC_OK;
}

enum class post_kind { plain, prereq, fresh };

size_t raw_post(const std::string &url, post_kind kind) {
    thread_local ThreadHandle th;
    char err[CURL_ERROR_SIZE] = {};
    Count c;
    Sends sends;
    long status = 0;
    curl_slist *hl = bench::raw_header_list(kLines[0]);
    bench::raw_reuse(th.h, url.c_str(), hl, raw_header, raw_body, &c, err);
    curl_easy_setopt(th.h, CURLOPT_CUSTOMREQUEST, "POST");
    curl_easy_setopt(th.h, CURLOPT_POSTFIELDS, kOrder.data());
    curl_easy_setopt(th.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kOrder.size()));
    if (kind == post_kind::prereq) {
        curl_easy_setopt(th.h, CURLOPT_PREREQDATA, &sends);
        curl_easy_setopt(th.h, CURLOPT_PREREQFUNCTION, raw_prereq);
    } else if (kind == post_kind::fresh) {
        curl_easy_setopt(th.h, CURLOPT_FRESH_CONNECT, 1L);
    }
    const CURLcode rc = curl_easy_perform(th.h);
    curl_easy_getinfo(th.h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hl);
    if (rc != CURLE_OK || status != 200 || (kind == post_kind::prereq && sends.n != 1)) {
        std::fprintf(stderr, "bench_curl: raw POST failed: %s (%ld)\n", err, status);
        std::exit(1);
    }
    return c.bytes;
}

size_t raw_post_reuse(const std::string &url) { return raw_post(url, post_kind::plain); }
size_t raw_post_prereq(const std::string &url) { return raw_post(url, post_kind::prereq); }
size_t raw_post_fresh(const std::string &url) { return raw_post(url, post_kind::fresh); }

// ---- Measurements ------------------------------------------------------------

// Requests per second with `threads` threads making `per_thread` requests each.
template <class Get>
double rate(Get get, const std::string &url, int threads, int per_thread) {
    const double t0 = bench::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < per_thread; i++)
                if (get(url) != 1024) std::exit(1);
        });
    for (auto &t : ts) t.join();
    return threads * per_thread / (bench::now() - t0);
}

// CPU seconds the process has used so far, user and system, all threads.
double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Requests per second of the process's CPU time (user and system, all its
// threads; the server is another process) for the same run: the inverse of
// the CPU one request costs, so that a transport doing more per request than
// raw libcurl shows below 1 even when both wait on the same server.
template <class Get>
double cpu_rate(Get get, const std::string &url, int threads, int per_thread) {
    const double t0 = cpu_seconds();
    rate(get, url, threads, per_thread);
    return threads * per_thread / (cpu_seconds() - t0);
}

template <class Get>
double throughput(Get get, const std::string &url, size_t size) {
    const double t0 = bench::now();
    if (get(url) != size) {
        std::fprintf(stderr, "bench_curl: short download\n");
        std::exit(1);
    }
    return static_cast<double>(size) / (bench::now() - t0) / 1e6;
}

size_t big_size() {
    struct statvfs fs {};
    // A sparse file takes no blocks, but a file system without holes would
    // write every byte: keep a margin.
    if (statvfs("/tmp", &fs) == 0 &&
        static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 2.0 * (1 << 30)) {
        std::printf("  (less than 2 GiB free in /tmp: the long download is 256 MiB)\n");
        return size_t{256} << 20;
    }
    return size_t{1} << 30;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    curl_global_init(CURL_GLOBAL_ALL);
    testenv::NginxOptions opt;
    // /api answers any method with 1 KiB, reading and dropping a body.
    opt.server_extra = "access_log off; location = /api { default_type text/plain; return 200 \"" +
                       std::string(1024, 'a') + "\"; }";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_curl: nginx did not start: %s\n", ng.error().c_str());
        return 1;
    }
    ng.put("small.bin", std::string(1024, 'x'));
    const size_t big = big_size();
    const std::string big_path = ng.root() + "/big.bin";
    const int fd = open(big_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(big)) != 0) {
        std::fprintf(stderr, "bench_curl: cannot make %s\n", big_path.c_str());
        return 1;
    }
    close(fd);
    const std::string small = ng.url("/small.bin"), large = ng.url("/big.bin"), api = ng.url("/api");

    std::printf("bench_curl: loopback nginx, new handle per request, %d interleaved rounds, medians\n",
                rounds);
    rate(lib_get, small, 1, 200);
    rate(raw_get, small, 1, 200);
    bench::report("bench_curl", "1 KiB GET, 1 thread", "req/s", "raw libcurl",
                  bench::interleave(
                      rounds, [&] { return rate(lib_get, small, 1, 2000); },
                      [&] { return rate(raw_get, small, 1, 2000); }),
                  0.97);
    bench::report("bench_curl", "1 KiB GET, 8 threads", "req/s", "raw libcurl",
                  bench::interleave(
                      rounds, [&] { return rate(lib_get, small, 8, 1000); },
                      [&] { return rate(raw_get, small, 8, 1000); }),
                  0.97);
    std::printf("bench_curl: kept connections (DRANNEL_HTTP_F_KEEP_ALIVE) against raw libcurl "
                "reusing one handle per thread\n");
    rate(lib_get_keep, small, 1, 200);
    rate(raw_get_reuse, small, 1, 200);
    bench::report("bench_curl", "1 KiB GET kept, 1 thread", "req/s", "raw libcurl, reused handle",
                  bench::interleave(
                      rounds, [&] { return rate(lib_get_keep, small, 1, 5000); },
                      [&] { return rate(raw_get_reuse, small, 1, 5000); }),
                  0.95);
    bench::report("bench_curl", "1 KiB GET kept, 8 threads", "req/s", "raw libcurl, reused handles",
                  bench::interleave(
                      rounds, [&] { return rate(lib_get_keep, small, 8, 2500); },
                      [&] { return rate(raw_get_reuse, small, 8, 2500); }),
                  0.90);
    std::printf("bench_curl: CPU per request on kept connections, as requests per CPU-second "
                "(the inverse of the CPU a request costs)\n");
    bench::report("bench_curl", "1 KiB GET kept, CPU, 1 thread", "req/CPU-s",
                  "raw libcurl, reused handle",
                  bench::interleave(
                      rounds, [&] { return cpu_rate(lib_get_keep, small, 1, 5000); },
                      [&] { return cpu_rate(raw_get_reuse, small, 1, 5000); }),
                  0.95);
    bench::report("bench_curl", "1 KiB GET kept, CPU, 8 threads", "req/CPU-s",
                  "raw libcurl, reused handles",
                  bench::interleave(
                      rounds, [&] { return cpu_rate(lib_get_keep, small, 8, 2500); },
                      [&] { return cpu_rate(raw_get_reuse, small, 8, 2500); }),
                  0.95);
    std::printf("bench_curl: 256-byte POSTs to one API over kept connections, never sent twice, "
                "against raw libcurl reusing one handle per thread with no such guard\n");
    rate(lib_post_keep, api, 1, 200);
    rate(raw_post_reuse, api, 1, 200);
    bench::report("bench_curl", "1 KiB POST kept, 1 thread", "req/s", "raw libcurl, reused handle",
                  bench::interleave(
                      rounds, [&] { return rate(lib_post_keep, api, 1, 5000); },
                      [&] { return rate(raw_post_reuse, api, 1, 5000); }),
                  0.95);
    bench::report("bench_curl", "1 KiB POST kept, 8 threads", "req/s", "raw libcurl, reused handles",
                  bench::interleave(
                      rounds, [&] { return rate(lib_post_keep, api, 8, 2500); },
                      [&] { return rate(raw_post_reuse, api, 8, 2500); }),
                  0.90);
    bench::report("bench_curl", "raw POST, pre-request callback", "req/s", "raw libcurl, no callback",
                  bench::interleave(
                      rounds, [&] { return rate(raw_post_prereq, api, 1, 5000); },
                      [&] { return rate(raw_post_reuse, api, 1, 5000); }),
                  0);
    bench::report("bench_curl", "raw POST, new connection each", "req/s", "raw libcurl, reused handle",
                  bench::interleave(
                      rounds, [&] { return rate(raw_post_fresh, api, 1, 2000); },
                      [&] { return rate(raw_post_reuse, api, 1, 2000); }),
                  0);
    const std::string name = big == (size_t{1} << 30) ? "1 GiB download" : "256 MiB download";
    bench::report("bench_curl", name.c_str(), "MB/s", "raw libcurl",
                  bench::interleave(
                      rounds, [&] { return throughput(lib_get, large, big); },
                      [&] { return throughput(raw_get, large, big); }),
                  0.97);
    unlink(big_path.c_str());
    return 0;
}
