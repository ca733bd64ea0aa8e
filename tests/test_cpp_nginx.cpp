// SPDX-License-Identifier: MIT
// The C++ layer over the libcurl transport against a real server (Debian's
// nginx on a private loopback port), and against the scripted wire server for
// a silent peer and for what a refused request sends (nothing).
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "drannel/http.hpp"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;

// The server answers /made itself with 201, so a POST needs no file behind it. Files under /slow/
// go out at 2 KiB/s, which is what makes the timeout test's answer outlast its limit.
const testenv::NginxOptions kSite{"location = /made { return 201 \"made\"; }\n"
                                  "location /slow/ { limit_rate 2k; }\n",
                                  "", false};

// Four runs of a to z, 104 bytes in all. Bytes 26 to 51 are the second run, which reads the same
// as the others, so a range test must also check the reported offsets: the text alone would not
// show a shift by 26.
std::string alphabet() {
    std::string s;
    for (int i = 0; i < 4; i++)
        for (char c = 'a'; c <= 'z'; c++) s += c;
    return s;
}

TEST(CppNginx, GetHeadPostAnd404) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng, kSite);
    ng.put("hello.txt", "hello\n");
    const http::transport t = http::curl();

    auto g = t.get(ng.url("/hello.txt"));
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->status(), 200);
    EXPECT_EQ(g->text(), "hello\n");
    EXPECT_EQ(g->header("content-length").value_or(""), "6");
    bool server_seen = false;
    // Walks the headers with an exact match on the name as nginx spells it. The lookups by name go
    // through header() instead, which has to find Content-Length in lower case as well.
    for (auto h : g->headers()) server_seen = server_seen || h.name == "Server";
    EXPECT_TRUE(server_seen);

    // A HEAD answer keeps the length of the file, 6, while its body stays empty.
    auto h = t.head(ng.url("/hello.txt"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status(), 200);
    EXPECT_TRUE(h->text().empty());
    EXPECT_EQ(h->header("Content-Length").value_or(""), "6");

    auto p = t.post(ng.url("/made"), "name=drannel", "application/x-www-form-urlencoded");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->status(), 201);
    EXPECT_EQ(p->text(), "made");

    // A 404 is a complete answer, so the result holds a response. Only expect_2xx turns it into an
    // error, and that error keeps the status.
    auto n = t.get(ng.url("/missing"));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status(), 404);
    EXPECT_EQ(http::expect_2xx(t.get(ng.url("/missing"))).error().status(), 404);
}

TEST(CppNginx, RangeAndContentRange) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng, kSite);
    ng.put("alpha", alphabet());
    // Both ends are inclusive: 26 to 51 is 51 - 26 + 1 = 26 bytes.
    auto r = http::curl().range(ng.url("/alpha"), 26, 51);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 206);
    EXPECT_EQ(r->text(), alphabet().substr(26, 26));
    ASSERT_TRUE(r->range);
    EXPECT_EQ(r->range->first, 26);
    EXPECT_EQ(r->range->last, 51);
    EXPECT_EQ(r->range->total, 104);
    // The whole file, 104 bytes, against a cap of 10. The error still carries 206 because the
    // status arrived before the body ran over.
    auto c = http::curl().range(ng.url("/alpha"), 0, 103, {.body_cap = 10});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), error_kind::cap_reached);
    EXPECT_EQ(c.error().status(), 206);
}

TEST(CppNginx, ATimeoutIsItsOwnKind) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng, kSite);
    ng.put("slow/big", std::string(200000, 's')); // 2 KiB/s: far beyond the limit
    http::request_builder rq("GET", ng.url("/slow/big"));
    rq.timeout(400ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = http::curl().request(rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::timeout);
    // Leaves out the first letter so that either capitalisation matches.
    EXPECT_NE(r.error().message().find("imed out"), std::string_view::npos) << r.error().message();
    // At 2 KiB/s the body would take over a minute and a half, so ending within 5 s shows that the
    // limit cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(CppNginx, AStallIsATimeout) {
    testenv::Watchdog wd(60);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) {
        // Promises 1000 bytes and sends one, so the transfer is under way when the silence starts.
        // The connection is then held open, since closing it would end the body early, which is a
        // different failure from a stall.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx");
        c.hold(10000);
    });
    http::request_builder rq("GET", ws.url("/"));
    // Just under a second on purpose: libcurl counts its low-speed time in whole seconds and takes
    // 0 as off, so rounding down would lose the limit.
    rq.stall(999ms);
    auto r = http::curl().request(rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::timeout);
    // The kind is the same as for an overall timeout; this text tells the stall apart.
    EXPECT_NE(r.error().message().find("too slow"), std::string_view::npos) << r.error().message();
}

TEST(CppNginx, ARefusedHeaderSendsNothing) {
    testenv::Watchdog wd(60);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) {
        c.send(testenv::WireServer::response("200 OK", {}, "x"));
    });
    http::request_builder rq("GET", ws.url("/"));
    // The line break in the value would start a second header on the wire. The call itself reports
    // nothing here; the refusal comes out of request().
    rq.header("X-Evil", "1\r\nInjected: yes");
    auto r = http::curl().request(rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::refused);
    EXPECT_EQ(r.error().message(), "bad header 0 \"X-Evil\": the value holds a control byte");
    // A good request afterwards is the first the server sees.
    ASSERT_TRUE(http::curl().request(http::request_builder("GET", ws.url("/"))));
    EXPECT_EQ(ws.request_count(), 1u);
    EXPECT_EQ(ws.connections(), 1);
}

TEST(CppNginx, HandlersStopAndThrowOverARealTransfer) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng, kSite);
    ng.put("big.bin", std::string(1 << 20, 'b'));
    const http::transport t = http::curl();
    size_t got = 0;
    // The body handler returns false once 1000 bytes or more have come, which ends the transfer as
    // stopped.
    auto s = t.send(http::request_builder("GET", ng.url("/big.bin")), nullptr,
                    [&](std::span<const std::byte> d) {
                        got += d.size();
                        return got < 1000;
                    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), error_kind::stopped);
    EXPECT_EQ(s.error().status(), 200);
    EXPECT_LT(got, size_t{1} << 20);
#if DRANNEL_HTTP_EXCEPTIONS
    // The status line reaches the header handler under the name ":status", so this throws before
    // any body arrives. The exception must come out of send() with its own type.
    EXPECT_THROW((void)t.send(http::request_builder("GET", ng.url("/big.bin")),
                              [](std::string_view n, std::string_view) {
                                  if (n == ":status") throw std::runtime_error("no");
                              },
                              nullptr),
                 std::runtime_error);
#endif
    // Still usable afterwards.
    EXPECT_EQ(t.get(ng.url("/big.bin"))->body().size(), size_t{1} << 20);
}

TEST(CppNginx, MethodLinesAndBodyReachTheServer) {
    testenv::Watchdog wd(60);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) {
        c.send(testenv::WireServer::response("200 OK", {}, "ok"));
    });
    http::request_builder rq("PUT", ws.url("/put"));
    rq.header("X-One", "1").credentials("user", "pw").body("payload");
    auto r = http::curl().request(rq);
    ASSERT_TRUE(r) << r.error().message();
    // Must be an ASSERT: the next line indexes the first request, which has to exist.
    ASSERT_EQ(ws.request_count(), 1u);
    const auto got = ws.requests()[0];
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.header("X-One"), "1");
    EXPECT_EQ(got.body, "payload");
}

} // namespace
