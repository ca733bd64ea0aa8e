// SPDX-License-Identifier: MIT
// The libcurl transport's first requests racing through its one-time global
// initialisation, and callbacks that call back into the library while a
// transfer runs. Each test runs in a process of its own (one CTest entry per
// test), so the racing requests really are the process's first; the
// ThreadSanitizer build runs these.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

// What the callbacks of one request record. Each request gets its own object through the user
// pointer, so racing transfers share no recorded state and need no lock here.
struct Got {
    std::string status;
    std::string body;
    int headers = 0;
};

// The status comes through the same callback as the header lines, under the name ":status", so
// headers counts it too. Returning 0 lets the transfer go on.
int got_header(void *u, const char *name, const char *value) {
    auto *g = static_cast<Got *>(u);
    if (std::strcmp(name, ":status") == 0) g->status = value;
    g->headers++;
    return 0;
}

// Appends by length, because a body may arrive in several pieces and the bytes carry no terminator
// to rely on.
int got_body(void *u, const void *d, size_t n) {
    static_cast<Got *>(u)->body.append(static_cast<const char *>(d), n);
    return 0;
}

// The returned request only borrows url's characters and g: both must outlive the call to
// request(), so url must not be a temporary that dies before it.
drannel_http_request get(const std::string &url, Got *g) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.timeout_ms = 10000;
    rq.on_header = got_header;
    rq.on_body = got_body;
    rq.user = g;
    return rq;
}

void close_after(WireConn &c, const std::string &bytes) {
    c.send(bytes);
    c.close();
}

TEST(CurlInitRace, FirstRequestsOfTheProcessFromManyThreadsAtOnce) {
    testenv::Watchdog wd(60, "init race");
    WireServer srv([](WireConn &c, const WireRequest &) {
        close_after(c, WireServer::response("200 OK", {}, "ok"));
    });
    const std::string url = srv.url("/first");
    constexpr int kThreads = 16;
    // Sized to the thread count: no thread passes until all 16 have arrived, so one thread fewer
    // would leave the rest blocked.
    std::latch go(kThreads);
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            Got g;
            drannel_http_request rq = get(url, &g);
            // Fetched before the latch, so what the threads run into together is request() itself.
            const drannel_http *h = drannel_http_curl();
            long code = -1;
            char *err = nullptr;
            go.arrive_and_wait();  // every thread enters request() together
            const int rc = h->request(h->ctx, &rq, &code, &err);
            h->free_buf(h->ctx, err);
            if (rc == 0 && code == 200 && g.status == "200" && g.body == "ok") good++;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), kThreads);
    // Exactly one request per thread reached the server: a lost or repeated one would show here
    // even if all results looked right.
    EXPECT_EQ(srv.request_count(), static_cast<size_t>(kThreads));
}

// Callbacks of a running transfer issue nested libcurl requests, script and
// query the fake transport, serve fake requests and use the helpers, from
// several threads at once: nothing may deadlock or race.
struct Reentry {
    std::string inner_url;
    int nested_ok = 0;
    int calls = 0;
    std::string body;
};

// Keeps its capture, code and error text on its own stack, so the outer transfer whose callback
// calls it is left untouched. Returns 1 or 0 for the caller to add up.
int nested_get(const std::string &url) {
    Got g;
    drannel_http_request rq = get(url, &g);
    const drannel_http *h = drannel_http_curl();
    long code = 0;
    char *err = nullptr;
    const int rc = h->request(h->ctx, &rq, &code, &err);
    h->free_buf(h->ctx, err);
    return rc == 0 && code == 200 && g.body == "inner" ? 1 : 0;
}

// Stores ten bytes under key and reads back offsets 2 to 5, both included: "0123456789" gives
// "2345", four bytes with status 206. The length 10 leaves out the literal's terminator. A failed
// store returns before the collector exists, so there is nothing to release.
int fake_roundtrip(const std::string &key) {
    const unsigned char data[] = "0123456789";
    if (drannel_fake_file(key.c_str(), data, 10, 1) != 0) return 0;
    drannel_collect c;
    drannel_collect_init(&c, 0);
    long status = 0;
    char *err = nullptr;
    const int rc = drannel_http_range(drannel_http_fake(), key.c_str(), 2, 5, &c, &status, &err);
    const bool ok = rc == 0 && status == 206 && c.body.n == 4 &&
                    std::memcmp(c.body.p, "2345", 4) == 0;
    drannel_collect_free(&c);
    free(err);
    return ok ? 1 : 0;
}

// Adds up to 3 to nested_ok, all on the ":status" call: the nested GET, the fake round trip and
// the parsed range. Other header lines only raise calls.
int reenter_header(void *u, const char *name, const char *) {
    auto *r = static_cast<Reentry *>(u);
    r->calls++;
    if (std::strcmp(name, ":status") == 0) {
        r->nested_ok += nested_get(r->inner_url);
        // Every thread builds this same key, so they contend for one entry; all write identical
        // bytes, so the read matches whichever thread wrote last.
        r->nested_ok += fake_roundtrip(r->inner_url + "#h");
        unsigned char d[16];
        drannel_md5("abc", 3, d);
        long long a, b, t;
        r->nested_ok += drannel_content_range("bytes 0-1/2", &a, &b, &t) == 0 ? 1 : 0;
    }
    return 0;
}

int reenter_body(void *u, const void *d, size_t n) {
    auto *r = static_cast<Reentry *>(u);
    r->body.append(static_cast<const char *>(d), n);
    // True only for the first non-empty piece: with pieces of 6 and 4 bytes, 6 == 6 holds, then 10
    // == 4 does not. The nested work thus counts once, however the body is split.
    if (r->body.size() == n) {
        r->nested_ok += nested_get(r->inner_url);
        r->nested_ok += fake_roundtrip(r->inner_url + "#b");
        (void)drannel_fake_calls(nullptr, nullptr);
        (void)drannel_fake_writes_sent();
    }
    return 0;
}

TEST(CurlReentry, CallbacksCallBackIntoTheLibraryFromManyThreads) {
    testenv::Watchdog wd(90, "re-entrant callbacks");
    WireServer srv([](WireConn &c, const WireRequest &r) {
        if (r.target == "/inner") {
            close_after(c, WireServer::response("200 OK", {}, "inner"));
            return;
        }
        // Headers first, then the body after a pause, so that the body
        // callback runs while the transfer is still open.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Outer: 1\r\n\r\n");
        c.sleep_ms(20);
        // Ten bytes, matching the Content-Length already sent.
        close_after(c, "outerbytes");
    });
    constexpr int kThreads = 6, kRounds = 3;
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                Reentry re;
                re.inner_url = srv.url("/inner");
                // The query keeps the target different from "/inner", so the server takes the slow
                // branch. The string is named because rq keeps a pointer into it.
                const std::string outer = srv.url("/outer?" + std::to_string(t));
                drannel_http_request rq{};
                rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
                rq.method = "GET";
                rq.url = outer.c_str();
                // Twice the limit of a nested request, since the outer transfer stays open while
                // its callbacks wait for theirs.
                rq.timeout_ms = 20000;
                rq.on_header = reenter_header;
                rq.on_body = reenter_body;
                rq.user = &re;
                const drannel_http *h = drannel_http_curl();
                long code = 0;
                char *err = nullptr;
                const int rc = h->request(h->ctx, &rq, &code, &err);
                h->free_buf(h->ctx, err);
                // 5 is three successes from the header callback plus two from the body callback.
                if (rc == 0 && code == 200 && re.body == "outerbytes" && re.nested_ok == 5) good++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), kThreads * kRounds);
    // Waits until after the joins, as all the threads share the fake transport's state.
    drannel_fake_reset();
}

} // namespace
