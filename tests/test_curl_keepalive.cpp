// SPDX-License-Identifier: MIT
// Kept connections in the libcurl transport (DRANNEL_HTTP_F_KEEP_ALIVE),
// watched from the scripted wire server, which numbers its connections: a
// flagged request reuses the connection an earlier flagged one left, an
// unflagged one never does; nothing of one request reaches the next over the
// same connection; a connection that ended badly is never reused; refusals
// take no handle; a child of fork() opens its own connections; many threads,
// flagged and not, at once; 10,000 flagged requests to 200 ports leave
// descriptors and memory flat.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "curl_common.h"
#include "drannel-http.h"
#include "proc_self.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;
using testenv::open_fds;
using testenv::rss_kib;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

constexpr unsigned kKeep = DRANNEL_HTTP_F_KEEP_ALIVE;

std::string ok(const std::string &body = "ok", const std::vector<std::string> &headers = {}) {
    return WireServer::response("200 OK", headers, body);
}

// A flagged GET of url; its results.
Result keep_get(const std::string &url, Capture *cap = nullptr, unsigned flags = kKeep) {
    drannel_http_request rq = make("GET", url, cap);
    rq.flags = flags;
    rq.timeout_ms = 10000;
    return perform(rq);
}

// The connection the server's last recorded request came on.
int last_conn(const WireServer &srv) {
    const auto rs = srv.requests();
    return rs.empty() ? 0 : rs.back().conn;
}

TEST(KeepAlive, FlaggedRequestsShareOneConnectionUnflaggedOpenOneEach) {
    testenv::Watchdog wd(30, "reuse");
    WireServer srv([](WireConn &c, const WireRequest &) { c.send(ok()); });
    for (int i = 0; i < 5; i++) {
        Capture cap;
        const Result r = keep_get(srv.url("/k"), &cap);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200);
        EXPECT_FALSE(r.has_err);
        EXPECT_EQ(cap.body, "ok");
    }
    EXPECT_EQ(srv.connections(), 1);
    for (int i = 0; i < 3; i++) ASSERT_EQ(keep_get(srv.url("/n"), nullptr, 0).rc, 0);
    EXPECT_EQ(srv.connections(), 4);
    // The unflagged requests left the kept connection alone.
    ASSERT_EQ(keep_get(srv.url("/k"), nullptr).rc, 0);
    EXPECT_EQ(srv.connections(), 4);
    EXPECT_EQ(last_conn(srv), 1);
}

TEST(KeepAlive, EachOriginFindsItsOwnConnection) {
    testenv::Watchdog wd(30, "affinity");
    WireServer a, b, c;
    WireServer *all[] = {&a, &b, &c};
    for (int round = 0; round < 4; round++)
        for (WireServer *s : all) ASSERT_EQ(keep_get(s->url("/x")).rc, 0);
    for (WireServer *s : all) EXPECT_EQ(s->connections(), 1) << s->port();
}

// ---- nothing of one request reaches the next --------------------------------

// What request A sets and request B must not inherit, both over the same
// connection; check() sees B's request on the wire and both captures.
struct Carry {
    const char *name;
    const char *a_path, *b_path;
    bool b_bare;                                   // B has no callbacks and no user
    long b_timeout_ms;                             // B's overall limit (0: none)
    std::function<void(drannel_http_request &)> a; // applied to A only
    std::function<void(const WireRequest &b, const Capture &ca, const Capture &cb, const Result &rb)>
        check;
};

void PrintTo(const Carry &c, std::ostream *os) { *os << c.name; }

// Answers /a-digest and /a-basic with a challenge until credentials come;
// /b-slow after 700 ms; /a-head for HEAD; everything else 200 with a header
// that names the path, so each response differs from the other's.
void carry_server(WireConn &c, const WireRequest &r) {
    if (r.target.rfind("/auth", 0) == 0 && !r.has_header("authorization")) {
        c.send(WireServer::response("401 Unauthorized",
                                    {"WWW-Authenticate: Basic realm=\"r\"",
                                     "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""},
                                    "no"));
        return;
    }
    if (r.target == "/slow" && !c.sleep_ms(700)) return;
    const std::string body = r.method == "HEAD" ? "" : "body of " + r.target;
    std::string resp = ok(body, {"X-Path: " + r.target});
    if (r.method == "HEAD") resp = "HTTP/1.1 200 OK\r\nX-Path: " + r.target + "\r\nContent-Length: 9\r\n\r\n";
    c.send(resp);
}

const char *const kSecretLine[] = {"X-Secret: from-a"};
const char *const kRangeLine[] = {"Range: bytes=0-3"};

const Carry kCarries[] = {
    {"header line", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) {
         rq.headers = kSecretLine;
         rq.header_count = 1;
     },
     [](const WireRequest &b, const Capture &, const Capture &, const Result &) {
         EXPECT_FALSE(b.has_header("x-secret"));
     }},
    {"credentials", "/auth", "/auth", false, 10000,
     [](drannel_http_request &rq) {
         rq.username = "alice";
         rq.password = "secret";
     },
     [](const WireRequest &b, const Capture &ca, const Capture &cb, const Result &rb) {
         EXPECT_EQ(ca.status(), "200"); // A did authenticate
         EXPECT_FALSE(b.has_header("authorization")) << b.header("authorization");
         EXPECT_EQ(rb.code, 401);
         EXPECT_EQ(cb.status(), "401");
     }},
    {"bearer token", "/a", "/auth", false, 10000,
     [](drannel_http_request &rq) {
         rq.flags |= DRANNEL_HTTP_F_BEARER;
         rq.password = "t0ken-of-a";
     },
     [](const WireRequest &b, const Capture &, const Capture &cb, const Result &rb) {
         // B, to a path that challenges, sends nothing unasked and gets the 401.
         EXPECT_FALSE(b.has_header("authorization")) << b.header("authorization");
         EXPECT_EQ(b.raw.find("t0ken-of-a"), std::string::npos) << b.raw;
         EXPECT_EQ(rb.code, 401);
         EXPECT_EQ(cb.status(), "401");
     }},
    {"range line", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) {
         rq.headers = kRangeLine;
         rq.header_count = 1;
     },
     [](const WireRequest &b, const Capture &, const Capture &cb, const Result &) {
         EXPECT_FALSE(b.has_header("range")) << b.header("range");
         EXPECT_EQ(cb.status(), "200");
         EXPECT_EQ(cb.body, "body of /b");
     }},
    {"method", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) { rq.method = "DELETE"; },
     [](const WireRequest &b, const Capture &, const Capture &, const Result &) {
         EXPECT_EQ(b.method, "GET");
     }},
    {"HEAD", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) { rq.method = "HEAD"; },
     [](const WireRequest &b, const Capture &ca, const Capture &cb, const Result &) {
         EXPECT_EQ(b.method, "GET");
         EXPECT_EQ(ca.body, "");
         EXPECT_EQ(cb.body, "body of " + b.target);
     }},
    {"body", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) {
         rq.method = "POST";
         rq.body = "payload";
         rq.body_len = 7;
     },
     [](const WireRequest &b, const Capture &, const Capture &, const Result &) {
         EXPECT_EQ(b.method, "GET");
         EXPECT_EQ(b.body, "");
         EXPECT_FALSE(b.has_header("content-length"));
         EXPECT_FALSE(b.has_header("content-type"));
     }},
    {"compression flag", "/a", "/b", false, 10000,
     [](drannel_http_request &rq) { rq.flags |= DRANNEL_HTTP_F_COMPRESS; },
     [](const WireRequest &b, const Capture &, const Capture &, const Result &) {
         EXPECT_EQ(b.header("accept-encoding"), "identity");
     }},
    {"overall time limit", "/a", "/slow", false, 0,
     [](drannel_http_request &rq) { rq.timeout_ms = 300; },
     [](const WireRequest &, const Capture &, const Capture &cb, const Result &rb) {
         // A's 300 ms limit is gone: B, with none, lets a 700 ms answer arrive whole.
         EXPECT_EQ(rb.rc, 0) << rb.err;
         EXPECT_EQ(cb.body, "body of /slow");
     }},
    {"callbacks and user pointer", "/a", "/b", true, 10000,
     [](drannel_http_request &) {},
     [](const WireRequest &, const Capture &ca, const Capture &, const Result &rb) {
         // B has no callbacks (see the test): A's capture saw only A.
         EXPECT_EQ(rb.rc, 0);
         EXPECT_EQ(ca.count(":status"), 1);
         EXPECT_EQ(ca.body, "body of /a");
     }},
    {"collected header", "/a", "/b", false, 10000,
     [](drannel_http_request &) {},
     [](const WireRequest &, const Capture &ca, const Capture &cb, const Result &) {
         EXPECT_EQ(ca.get("X-Path"), "/a");
         EXPECT_EQ(cb.get("X-Path"), "/b");
         EXPECT_EQ(cb.count("X-Path"), 1);
         EXPECT_EQ(cb.headers.size(), 3u); // ":status", X-Path, Content-Length
     }},
};

class KeepAliveCarry : public ::testing::TestWithParam<Carry> {};

TEST_P(KeepAliveCarry, NothingOfRequestAReachesRequestB) {
    testenv::Watchdog wd(30, GetParam().name);
    const Carry &row = GetParam();
    WireServer srv(carry_server);
    Capture ca, cb;
    drannel_http_request a = make("GET", srv.url(row.a_path), &ca);
    a.flags = kKeep;
    a.timeout_ms = 10000;
    row.a(a);
    const Result ra = perform(a);
    ASSERT_EQ(ra.rc, 0) << ra.err;
    drannel_http_request b = make("GET", srv.url(row.b_path), row.b_bare ? nullptr : &cb);
    b.flags = kKeep;
    b.timeout_ms = row.b_timeout_ms;
    const Result rb = perform(b);
    ASSERT_TRUE(srv.wait_requests(2));
    const auto rs = srv.requests();
    // B went over A's connection.
    EXPECT_EQ(rs.back().conn, rs.front().conn);
    EXPECT_EQ(srv.connections(), 1);
    row.check(rs.back(), ca, cb, rb);
}

INSTANTIATE_TEST_SUITE_P(Members, KeepAliveCarry, ::testing::ValuesIn(kCarries));

TEST(KeepAlive, FourRequestsInARowEachSendOnlyTheirOwn) {
    // Each sets what the others do not (a token, lines, a range, a method, a
    // body, a user name, a flag) on one connection; each request on the wire
    // and each answer delivered is its own.
    testenv::Watchdog wd(30, "four in a row");
    WireServer srv(carry_server);
    const char *one_lines[] = {"X-One: 1", "Range: bytes=0-3"};
    const char *two_lines[] = {"X-Two: 2"};
    const char *three_lines[] = {"X-Three: 3"};
    Capture c1, c2, c3, c4;
    drannel_http_request one = make("PUT", srv.url("/one"), &c1);
    one.flags = kKeep | DRANNEL_HTTP_F_BEARER | DRANNEL_HTTP_F_COMPRESS;
    one.password = "tok-one";
    one.headers = one_lines;
    one.header_count = 2;
    one.body = "body-one";
    one.body_len = 8;
    one.timeout_ms = 10000;
    drannel_http_request two = make("GET", srv.url("/auth-two"), &c2);
    two.flags = kKeep;
    two.username = "alice";
    two.password = "secret";
    two.headers = two_lines;
    two.header_count = 1;
    drannel_http_request three = make("HEAD", srv.url("/three"), &c3);
    three.flags = kKeep | DRANNEL_HTTP_F_NO_STALL;
    three.headers = three_lines;
    three.header_count = 1;
    drannel_http_request four = make("GET", srv.url("/auth-four"), &c4);
    four.flags = kKeep;
    for (const drannel_http_request *rq : {&one, &two, &three, &four}) {
        const Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << rq->url << ": " << r.err;
    }
    // /auth-two is asked twice: unauthenticated, then after the challenge.
    ASSERT_TRUE(srv.wait_requests(5));
    const auto rs = srv.requests();
    ASSERT_EQ(rs.size(), 5u);
    for (const WireRequest &q : rs) EXPECT_EQ(q.conn, 1) << q.method << " " << q.target;
    EXPECT_EQ(srv.connections(), 1);

    EXPECT_EQ(rs[0].method, "PUT");
    EXPECT_EQ(rs[0].header("authorization"), "Bearer tok-one");
    EXPECT_EQ(rs[0].header("x-one"), "1");
    EXPECT_EQ(rs[0].header("range"), "bytes=0-3");
    EXPECT_EQ(rs[0].body, "body-one");
    EXPECT_EQ(rs[0].header("accept-encoding"), "gzip, deflate");
    for (size_t i = 1; i < rs.size(); i++) {
        const WireRequest &q = rs[i];
        SCOPED_TRACE(q.method + " " + q.target);
        EXPECT_EQ(q.raw.find("tok-one"), std::string::npos) << q.raw;
        EXPECT_EQ(q.raw.find("Bearer"), std::string::npos) << q.raw;
        EXPECT_FALSE(q.has_header("x-one"));
        EXPECT_FALSE(q.has_header("range"));
        EXPECT_EQ(q.body, "");
        EXPECT_FALSE(q.has_header("content-length"));
        EXPECT_EQ(q.header("accept-encoding"), "identity");
        EXPECT_EQ(q.has_header("x-two"), q.target == "/auth-two");
        EXPECT_EQ(q.has_header("x-three"), q.target == "/three");
    }
    EXPECT_EQ(rs[1].method, "GET");
    EXPECT_FALSE(rs[1].has_header("authorization"));
    EXPECT_EQ(rs[2].method, "GET");
    EXPECT_EQ(rs[2].header("authorization").rfind("Digest username=\"alice\"", 0), 0u)
        << rs[2].header("authorization");
    EXPECT_EQ(rs[3].method, "HEAD");
    EXPECT_FALSE(rs[3].has_header("authorization"));
    EXPECT_EQ(rs[4].method, "GET");
    EXPECT_FALSE(rs[4].has_header("authorization")) << rs[4].header("authorization");

    // Each capture holds its own answer, once.
    const Capture *caps[] = {&c1, &c2, &c3, &c4};
    const char *status[] = {"200", "200", "200", "401"};
    const char *path[] = {"/one", "/auth-two", "/three", "<absent>"};
    const char *body[] = {"body of /one", "body of /auth-two", "", "no"};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(caps[i]->count(":status"), 1);
        EXPECT_EQ(caps[i]->status(), status[i]);
        EXPECT_EQ(caps[i]->get("X-Path"), path[i]);
        EXPECT_EQ(caps[i]->body, body[i]);
    }
}

TEST(KeepAlive, AnErrorTextNeverReachesTheNextRequest) {
    // A request that fails ends its connection; the next one, on a new
    // connection, succeeds with no message at all, and the one after it
    // reuses that connection, still with none.
    testenv::Watchdog wd(30, "error text");
    WireServer srv([](WireConn &c, const WireRequest &r) {
        if (r.target == "/bad")
            c.send("not HTTP at all\r\n\r\n");
        else
            c.send(ok());
    });
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    const Result bad = keep_get(srv.url("/bad"));
    ASSERT_EQ(bad.rc, -1);
    EXPECT_FALSE(bad.err.empty());
    for (int i = 0; i < 2; i++) {
        const Result r = keep_get(srv.url("/good"));
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_FALSE(r.has_err);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(srv.connections(), 2);
    EXPECT_EQ(last_conn(srv), 2);
}

// ---- connections that ended badly -------------------------------------------

struct BadEnd {
    const char *name;
    std::function<void(WireConn &)> answer; // to request A, on the kept connection
    std::function<void(drannel_http_request &)> a;
    int rc; // A's result
};

void PrintTo(const BadEnd &b, std::ostream *os) { *os << b.name; }

int stop_at_once(void *, const void *, size_t) { return 1; }

const BadEnd kBadEnds[] = {
    {"receiver stopped mid-body",
     [](WireConn &c) { c.send(ok(std::string(200000, 'b'))); },
     [](drannel_http_request &rq) { rq.on_body = stop_at_once; }, 0},
    {"receiver stopped at the status",
     [](WireConn &c) { c.send(ok(std::string(2000, 'b'))); },
     [](drannel_http_request &rq) {
         rq.on_header = [](void *, const char *, const char *) { return 1; };
     },
     0},
    {"header line with a zero byte",
     [](WireConn &c) {
         static const char kHead[] = "HTTP/1.1 200 OK\r\nX-Z: a\0b\r\nContent-Length: 2\r\n\r\nok";
         c.send(std::string(kHead, sizeof kHead - 1));
     },
     [](drannel_http_request &) {}, -1},
    {"timed out",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.hold(3000);
     },
     [](drannel_http_request &rq) { rq.timeout_ms = 400; }, -1},
    {"stalled",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.hold(4000);
     },
     [](drannel_http_request &rq) { rq.stall_ms = 1; }, -1},
    {"cut by the peer mid-body",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.close();
     },
     [](drannel_http_request &) {}, -1},
    {"reset by the peer mid-body",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.sleep_ms(50);
         c.close(true);
     },
     [](drannel_http_request &) {}, -1},
    {"head cut off",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nX-A: 1\r\n");
         c.close();
     },
     [](drannel_http_request &) {}, -1},
    {"garbage",
     [](WireConn &c) { c.send("garbage, not HTTP\r\n\r\n"); },
     [](drannel_http_request &) {}, -1},
};

class KeepAliveBadEnd : public ::testing::TestWithParam<BadEnd> {};

TEST_P(KeepAliveBadEnd, ItsConnectionIsNeverReused) {
    testenv::Watchdog wd(30, GetParam().name);
    const BadEnd &row = GetParam();
    WireServer srv([&](WireConn &c, const WireRequest &r) {
        if (r.target == "/a")
            row.answer(c);
        else
            c.send(ok());
    });
    // A runs on a kept connection, the second request of connection 1.
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    Capture ca;
    drannel_http_request a = make("GET", srv.url("/a"), &ca);
    a.flags = kKeep;
    a.timeout_ms = 10000;
    row.a(a);
    const Result ra = perform(a);
    EXPECT_EQ(ra.rc, row.rc) << ra.err;
    ASSERT_EQ(srv.requests().back().conn, 1);
    // B and C: a new connection, then that one kept.
    const Result rb = keep_get(srv.url("/b"));
    EXPECT_EQ(rb.rc, 0) << rb.err;
    EXPECT_EQ(last_conn(srv), 2);
    EXPECT_EQ(keep_get(srv.url("/c")).rc, 0);
    EXPECT_EQ(last_conn(srv), 2);
    EXPECT_EQ(srv.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAliveBadEnd, ::testing::ValuesIn(kBadEnds));

// An answer that ran to its end, but left more bytes on its connection: a
// response of the server's own making that no request asked for. None of
// it may become the next request's answer.
struct Leftover {
    const char *name;
    const char *a_method;
    std::function<void(WireConn &)> answer; // to request A
    const char *a_status, *a_body;          // what A is handed
    int b_after_ms;                         // pause before B
};

void PrintTo(const Leftover &l, std::ostream *os) { *os << l.name; }

// What no request asked for: a well-formed response that would pass for B's.
const std::string kForged = WireServer::response("200 OK", {"X-Forged: 1"}, "forged");

const Leftover kLeftovers[] = {
    {"a second response after the Content-Length", "GET",
     [](WireConn &c) { c.send(ok("body of /a") + kForged); }, "200", "body of /a", 0},
    {"a HEAD answered with a body", "HEAD",
     [](WireConn &c) { c.send(ok(kForged)); }, "200", "", 0},
    {"a 304 followed by a response", "GET",
     [](WireConn &c) { c.send("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n" + kForged); }, "304", "",
     0},
    {"a 304 with a Content-Length followed by a response that long", "GET",
     [](WireConn &c) {
         c.send("HTTP/1.1 304 Not Modified\r\nContent-Length: " + std::to_string(kForged.size()) +
                "\r\n\r\n" + kForged);
     },
     "304", "", 0},
    {"a 204 followed by a response", "GET",
     [](WireConn &c) { c.send("HTTP/1.1 204 No Content\r\n\r\n" + kForged); }, "204", "", 0},
};

// The same bytes when they are still on the connection after A's answer,
// because they arrived a moment later or did not fit in libcurl's read.
// libcurl 7.88 counts a kept connection that is readable as alive and would
// reuse it, reading the bytes waiting there as B's answer (the unasked
// response, or bytes that are no response at all: "Received HTTP/0.9 when
// not allowed"); the transport closes such a connection's handle instead.
const Leftover kLateLeftovers[] = {
    {"a HEAD answered with a body larger than a read", "HEAD",
     [](WireConn &c) { c.send(ok(std::string(300000, 'h') + kForged)); }, "200", "", 0},
    {"a second response sent after a pause", "GET",
     [](WireConn &c) {
         c.send(ok("body of /a"));
         c.sleep_ms(100);
         c.send(kForged);
     },
     "200", "body of /a", 400},
    {"a HEAD answered with a body after a pause", "HEAD",
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kForged.size()) + "\r\n\r\n");
         c.sleep_ms(100);
         c.send(kForged);
     },
     "200", "", 400},
    {"a 304 followed by a response after a pause", "GET",
     [](WireConn &c) {
         c.send("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n");
         c.sleep_ms(100);
         c.send(kForged);
     },
     "304", "", 400},
};

class KeepAliveLeftover : public ::testing::TestWithParam<Leftover> {};

TEST_P(KeepAliveLeftover, NeverBecomesTheNextAnswer) {
    testenv::Watchdog wd(30, GetParam().name);
    const Leftover &row = GetParam();
    WireServer srv([&](WireConn &c, const WireRequest &r) {
        if (r.target == "/a")
            row.answer(c);
        else
            c.send(ok("body of " + r.target, {"X-Path: " + r.target}));
    });
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    Capture ca;
    drannel_http_request a = make(row.a_method, srv.url("/a"), &ca);
    a.flags = kKeep;
    a.timeout_ms = 10000;
    const Result ra = perform(a);
    ASSERT_EQ(ra.rc, 0) << ra.err;
    EXPECT_EQ(ca.status(), row.a_status);
    EXPECT_EQ(ca.body, row.a_body);
    EXPECT_EQ(ca.get("X-Forged"), "<absent>");
    ASSERT_EQ(srv.requests().back().conn, 1);
    if (row.b_after_ms) std::this_thread::sleep_for(std::chrono::milliseconds(row.b_after_ms));
    // B and C are each answered by the server, with the answer to their own request.
    for (const char *path : {"/b", "/c"}) {
        SCOPED_TRACE(path);
        Capture cap;
        const Result r = keep_get(srv.url(path), &cap);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(cap.status(), "200");
        EXPECT_EQ(cap.get("X-Forged"), "<absent>");
        EXPECT_EQ(cap.get("X-Path"), path);
        EXPECT_EQ(cap.body, std::string("body of ") + path);
        EXPECT_EQ(srv.requests().back().target, path);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAliveLeftover, ::testing::ValuesIn(kLeftovers));
INSTANTIATE_TEST_SUITE_P(Late, KeepAliveLeftover, ::testing::ValuesIn(kLateLeftovers));

// The handle that served /a goes on to another origin at once, leaving A's
// connection idle behind that origin's; the unasked response arrives there
// meanwhile. When B goes back to A's origin, that connection is still looked
// at, and B gets its own answer on a new one.
TEST(KeepAlive, ALeftoverOnAConnectionLeftBehindNeverBecomesTheNextAnswer) {
    testenv::Watchdog wd(30, "leftover behind another origin");
    WireServer srv([&](WireConn &c, const WireRequest &r) {
        if (r.target == "/a") {
            c.send(ok("body of /a"));
            c.sleep_ms(200);
            c.send(kForged);
        } else {
            c.send(ok("body of " + r.target, {"X-Path: " + r.target}));
        }
    });
    WireServer other;
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    ASSERT_EQ(keep_get(srv.url("/a")).rc, 0);
    ASSERT_EQ(keep_get(other.url("/elsewhere")).rc, 0); // the same handle, one idle in all
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Capture cap;
    const Result r = keep_get(srv.url("/b"), &cap);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(cap.get("X-Forged"), "<absent>");
    EXPECT_EQ(cap.get("X-Path"), "/b");
    EXPECT_EQ(cap.body, "body of /b");
    EXPECT_EQ(srv.requests().back().target, "/b");
    EXPECT_EQ(last_conn(srv), 2);
}

TEST(KeepAlive, GarbageOnAKeptConnectionFailsWithLibcurlsMessage) {
    testenv::Watchdog wd(30, "garbage");
    WireServer fresh([](WireConn &c, const WireRequest &) { c.send("garbage, not HTTP\r\n\r\n"); });
    const Result unkept = keep_get(fresh.url("/a"), nullptr, 0);
    ASSERT_EQ(unkept.rc, -1);
    WireServer srv([](WireConn &c, const WireRequest &r) {
        c.send(r.target == "/a" ? std::string("garbage, not HTTP\r\n\r\n") : ok());
    });
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    Capture cap;
    const Result kept = keep_get(srv.url("/a"), &cap);
    EXPECT_EQ(kept.rc, -1);
    EXPECT_EQ(kept.code, 0);
    EXPECT_EQ(kept.err, unkept.err); // libcurl's text, as for a fresh connection
    EXPECT_FALSE(cap.called());
    EXPECT_EQ(srv.requests().back().conn, 1);
}

// ---- refusals take no handle ---------------------------------------------------

struct Refusal {
    const char *name;
    std::function<void(drannel_http_request &, const std::string &url)> spoil;
    const char *message;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const char *const kBadLine[] = {"X-A: 1\r\nX-B: 2"};
const char *const kBlankBeforeColon[] = {"Host : evil"};

const Refusal kRefusals[] = {
    {"short record", [](drannel_http_request &rq, const std::string &) { rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE - 1; },
     "bad request"},
    {"null URL", [](drannel_http_request &rq, const std::string &) { rq.url = nullptr; }, "bad request"},
    {"URL with a blank",
     [](drannel_http_request &rq, const std::string &u) { rq.url = curltest::keep(u + "a b"); },
     "bad request"},
    {"user information in the URL",
     [](drannel_http_request &rq, const std::string &u) {
         rq.url = curltest::keep("http://u:p@" + u.substr(7));
     },
     "bad request"},
    {"user name with CR LF",
     [](drannel_http_request &rq, const std::string &) { rq.username = "u\r\nX: 1"; }, "bad request"},
    {"password with a control byte",
     [](drannel_http_request &rq, const std::string &) {
         rq.username = "u";
         rq.password = "p\x01";
     },
     "bad request"},
    {"method not a token", [](drannel_http_request &rq, const std::string &) { rq.method = "G T"; },
     "bad method"},
    {"header line with CR LF",
     [](drannel_http_request &rq, const std::string &) {
         rq.headers = kBadLine;
         rq.header_count = 1;
     },
     "bad header"},
    {"blank before a header's colon",
     [](drannel_http_request &rq, const std::string &) {
         rq.headers = kBlankBeforeColon;
         rq.header_count = 1;
     },
     "bad header"},
};

class KeepAliveRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(KeepAliveRefusal, RefusedAsUnflaggedBeforeAHandleIsTaken) {
    testenv::Watchdog wd(30, GetParam().name);
    const Refusal &row = GetParam();
    WireServer srv;
    ASSERT_EQ(keep_get(srv.url("/")).rc, 0);
    for (unsigned flags : {0u, kKeep}) {
        Capture cap;
        drannel_http_request rq = make("GET", srv.url("/"), &cap);
        rq.flags = flags;
        row.spoil(rq, srv.url("/"));
        const Result r = perform(rq);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, row.message) << "flags " << flags;
        EXPECT_FALSE(cap.called());
    }
    EXPECT_EQ(srv.request_count(), 1u);
    // The kept connection is still there: the refusals never took its handle.
    ASSERT_EQ(keep_get(srv.url("/")).rc, 0);
    EXPECT_EQ(srv.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAliveRefusal, ::testing::ValuesIn(kRefusals));

// ---- fork ---------------------------------------------------------------------

// The ways a process gets a copy of itself: fork() runs the pthread_atfork
// handlers, _Fork() and a raw clone() run none and leave the C library's
// own state as the parent had it.
struct Copier {
    const char *name;
    pid_t (*copy)();
};

pid_t raw_clone() {
    // No new stack: the child runs on its copy of the parent's, as after
    // fork(). s390 takes the stack first and the flags second.
#if defined(__s390__)
    return static_cast<pid_t>(syscall(SYS_clone, 0L, static_cast<long>(SIGCHLD), 0L, 0L, 0L));
#else
    return static_cast<pid_t>(syscall(SYS_clone, static_cast<long>(SIGCHLD), 0L, 0L, 0L, 0L));
#endif
}

const Copier kCopiers[] = {
    {"fork", [] { return fork(); }},
    {"underscore_fork", [] { return _Fork(); }},
    {"raw_clone", raw_clone},
};

void PrintTo(const Copier &c, std::ostream *os) { *os << c.name; }

class KeepAliveChild : public ::testing::TestWithParam<Copier> {};

TEST_P(KeepAliveChild, NeverUsesTheParentsConnections) {
    testenv::Watchdog wd(60, GetParam().name);
    WireServer srv([](WireConn &c, const WireRequest &) { c.send(ok()); });
    ASSERT_EQ(keep_get(srv.url("/parent")).rc, 0);
    ASSERT_EQ(srv.connections(), 1);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    fflush(nullptr);
    const pid_t pid = GetParam().copy();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Two flagged requests: the first opens the child's own connection,
        // the second keeps it. The child writes its verdict to the pipe and
        // ends by SIGKILL, so nothing runs at its exit: the parent's threads
        // do not exist in the child, and a leak checker would report the
        // objects they own as lost.
        int code = 0;
        for (int i = 0; i < 2 && code == 0; i++) {
            const drannel_http *t = drannel_http_curl();
            drannel_http_request rq{};
            rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
            rq.method = "GET";
            const std::string u = srv.url("/child");
            rq.url = u.c_str();
            rq.flags = kKeep;
            rq.timeout_ms = 10000;
            long status = 0;
            char *err = nullptr;
            if (t->request(t->ctx, &rq, &status, &err) != 0 || status != 200) code = 1 + i;
            free(err);
        }
        const char verdict = static_cast<char>('0' + code);
        if (write(result[1], &verdict, 1) != 1) code = 1;
        kill(getpid(), SIGKILL);
        _exit(code);
    }
    close(result[1]);
    char verdict = 0;
    EXPECT_EQ(read(result[0], &verdict, 1), 1);
    close(result[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(verdict, '0') << "n: the child's request n failed";
    const auto rs = srv.requests();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1].conn, 2); // the child's own connection ...
    EXPECT_EQ(rs[2].conn, 2); // ... which it kept
    // The parent's connection is intact and still its own.
    ASSERT_EQ(keep_get(srv.url("/parent")).rc, 0);
    EXPECT_EQ(last_conn(srv), 1);
    EXPECT_EQ(srv.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Copies, KeepAliveChild, ::testing::ValuesIn(kCopiers),
                         [](const ::testing::TestParamInfo<Copier> &i) { return std::string(i.param.name); });

// ---- descriptors a started program would inherit -------------------------------

// Descriptors of this process connected to 127.0.0.1:port, each with
// whether it is close-on-exec.
std::vector<bool> connections_to(int port) {
    std::vector<bool> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        out.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    closedir(d);
    return out;
}

TEST(KeepAlive, AKeptConnectionIsClosedOnExec) {
    // An idle connection outlives its request: a program the host starts
    // (system(), popen()) must not inherit it.
    testenv::Watchdog wd(30, "cloexec");
    WireServer srv;
    ASSERT_EQ(keep_get(srv.url("/")).rc, 0);
    const std::vector<bool> fds = connections_to(srv.port());
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(fds[0]);
}

// "socket:[inode]" of descriptor fd of this process; "" when it is none.
std::string socket_name(int fd) {
    char link[64];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0) return "";
    const std::string name(link, static_cast<size_t>(n));
    return name.rfind("socket:[", 0) == 0 ? name : "";
}

// The sockets of this process connected to 127.0.0.1:port.
std::vector<std::string> sockets_to(int port) {
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
            out.push_back(socket_name(fd));
    }
    closedir(d);
    return out;
}

TEST(KeepAlive, AProgramStartedLaterInheritsNoKeptSocket) {
    // Three origins, so one idle handle keeps three connections; then a
    // program started the way a host would (popen) lists the descriptors it
    // inherited. A socket opened without close-on-exec shows that the
    // listing sees an inherited one.
    testenv::Watchdog wd(30, "exec");
    WireServer a, b, c;
    std::vector<std::string> kept;
    for (WireServer *s : {&a, &b, &c}) {
        ASSERT_EQ(keep_get(s->url("/")).rc, 0);
        const std::vector<std::string> names = sockets_to(s->port());
        ASSERT_EQ(names.size(), 1u) << s->port();
        ASSERT_NE(names[0], "");
        kept.push_back(names[0]);
    }
    const int control = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(control, 0);
    const std::string control_name = socket_name(control);
    std::string listing;
    fflush(nullptr);
    FILE *p = popen("ls -l /proc/self/fd/", "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    close(control);
    EXPECT_NE(listing.find(control_name), std::string::npos) << listing;
    for (const std::string &name : kept) EXPECT_EQ(listing.find(name), std::string::npos) << name << "\n" << listing;
    // The connections are still kept and used.
    for (WireServer *s : {&a, &b, &c}) {
        ASSERT_EQ(keep_get(s->url("/")).rc, 0);
        EXPECT_EQ(s->connections(), 1);
    }
}

// ---- many threads --------------------------------------------------------------

TEST(KeepAliveConcurrentRequests, FlaggedAndUnflaggedFromManyThreads) {
    testenv::Watchdog wd(120, "threads");
    // Three origins; more flagged threads than the pool keeps handles, so
    // handles are also evicted and released while others are in use.
    WireServer a, b, c;
    WireServer *all[] = {&a, &b, &c};
    constexpr int kThreads = 24, kEach = 40;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                WireServer *s = all[(t + i) % 3];
                Capture cap;
                const unsigned flags = t % 3 == 2 ? 0u : kKeep;
                const Result r = keep_get(s->url("/t"), &cap, flags);
                if (r.rc != 0 || r.code != 200 || cap.body != "ok" || cap.status() != "200") bad++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    int conns = 0;
    for (WireServer *s : all) conns += s->connections();
    // Every unflagged request opened its own; the flagged ones far fewer.
    const int unflagged = (kThreads / 3) * kEach;
    EXPECT_GE(conns, unflagged);
    EXPECT_LT(conns, unflagged + (kThreads - kThreads / 3) * kEach / 2);
}

TEST(KeepAliveConcurrentRequests, EveryAnswerIsItsOwnOverTenOriginsWithAndWithoutAToken) {
    // Each answer echoes the request it answers (method, path, token, body):
    // a handle shared by two threads at once, a token or body left on a
    // handle, or an answer handed to the wrong request shows as a mismatch.
    testenv::Watchdog wd(120, "ten origins");
    constexpr int kOrigins = 10, kThreads = 8, kEach = 40;
    auto echo = [](WireConn &c, const WireRequest &r) {
        const std::string auth = r.has_header("authorization") ? r.header("authorization") : "-";
        c.send(ok(r.method + " " + r.target + " " + auth + " " + r.body));
    };
    std::vector<std::unique_ptr<WireServer>> srv;
    for (int i = 0; i < kOrigins; i++) srv.push_back(std::make_unique<WireServer>(echo));
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                // Four requests in a row to one origin, then the next one.
                WireServer &s = *srv[static_cast<size_t>((t + i / 4) % kOrigins)];
                const bool put = (t + i) % 2 == 1;
                const bool bearer = (t + i) % 3 == 0;
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                const std::string token = "tok" + std::to_string(t) + "x" + std::to_string(i);
                const std::string body = put ? std::string(static_cast<size_t>(1 + i * 37), static_cast<char>('a' + t)) : "";
                const std::string url = s.url(path);
                Capture cap;
                drannel_http_request rq{};
                rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
                rq.method = put ? "PUT" : "GET";
                rq.url = url.c_str();
                rq.flags = kKeep | (bearer ? DRANNEL_HTTP_F_BEARER : 0u);
                rq.password = bearer ? token.c_str() : nullptr;
                if (put) {
                    rq.body = body.data();
                    rq.body_len = body.size();
                }
                rq.timeout_ms = 10000;
                rq.on_header = Capture::on_header;
                rq.on_body = Capture::on_body;
                rq.user = &cap;
                const Result r = perform(rq);
                const std::string want = std::string(rq.method) + " " + path + " " +
                                         (bearer ? "Bearer " + token : "-") + " " + body;
                if (r.rc != 0 || r.code != 200 || cap.status() != "200" || cap.count(":status") != 1 ||
                    cap.body != want)
                    wrong[static_cast<size_t>(t)]++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    int conns = 0;
    size_t requests = 0;
    for (const auto &s : srv) {
        conns += s->connections();
        requests += s->request_count();
    }
    std::printf("%zu requests over %d connections\n", requests, conns);
    EXPECT_EQ(requests, size_t{kThreads * kEach});
    // The requests shared connections: far fewer than one each.
    EXPECT_LT(conns, kThreads * kEach / 2);
}

// ---- a long run ------------------------------------------------------------------

// 1,000 flagged requests over 200 fresh servers (fresh per round: a server
// keeps every connection's thread until it is destroyed), five to each port
// in a row, so each port is both reused and left; every hundredth request is
// stopped by its receiver. Returns the number of wrong results.
int keep_round(int round) {
    std::vector<std::unique_ptr<WireServer>> srv;
    for (int i = 0; i < 200; i++)
        srv.push_back(std::make_unique<WireServer>(
            [](WireConn &c, const WireRequest &r) { c.send(ok(r.target == "/s" ? std::string(3000, 's') : "ok")); }));
    int bad = 0;
    for (int i = 0; i < 1000; i++) {
        WireServer &s = *srv[static_cast<size_t>((i / 5 + round) % 200)];
        const bool stop = i % 100 == 50;
        Capture cap;
        cap.stop_body_at = stop ? 0 : -1;
        // Not make(): it keeps every URL until the program ends.
        const std::string url = s.url(stop ? "/s" : "/o");
        drannel_http_request rq{};
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = "GET";
        rq.url = url.c_str();
        rq.flags = kKeep;
        rq.timeout_ms = 10000;
        rq.on_header = Capture::on_header;
        rq.on_body = Capture::on_body;
        rq.user = &cap;
        const Result r = perform(rq);
        if (r.rc != 0 || r.code != 200) bad++;
    }
    return bad;
}

TEST(KeepAliveLongRun, TenThousandRequestsTo200PortsKeepMemoryAndDescriptorsFlat) {
    testenv::Watchdog wd(280, "10,000 kept requests");
    ASSERT_EQ(keep_round(0), 0); // warm up: the pool, libcurl, the heap's arenas
    const size_t fd0 = open_fds();
    const long rss0 = rss_kib();
    int bad = 0;
    for (int round = 1; round <= 10; round++) bad += keep_round(round);
    const size_t fd1 = open_fds();
    const long rss1 = rss_kib();
    std::printf("10,000 kept requests; descriptors %zu -> %zu; RSS %ld KiB -> %ld KiB\n", fd0, fd1,
                rss0, rss1);
    EXPECT_EQ(bad, 0);
    // Alone in its process the count stays exactly the same; after other
    // tests the pool may start with more idle handles than this run keeps
    // (those age out after 60 s idle), so it can only shrink.
    EXPECT_LE(fd1, fd0);
    // Under the sanitizers RSS grows anyway (AddressSanitizer's quarantine,
    // ThreadSanitizer's shadow and history); their own checks speak there.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rss1 - rss0, 2048) << "RSS grew from " << rss0 << " to " << rss1 << " KiB";
#endif
}

} // namespace
