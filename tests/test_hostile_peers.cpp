// SPDX-License-Identifier: MIT
// The libcurl transport against peers that misbehave: not HTTP at all, gone
// before answering, gone in the middle of a body, floods of header lines, one
// giant header line, an endless body, silence. Every case must end within a
// bound, with the contract's result (-1, *http_code 0 and a message when no
// response was obtained; 0 with the status otherwise), and a long run of
// requests, failing ones among them, must not grow the process's memory or
// its open descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"
#include "proc_self.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::open_fds;
using testenv::rss_kib;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;
using Clock = std::chrono::steady_clock;

struct Outcome {
    int rc = 0;
    long code = -1;
    bool has_err = false;
    std::string err;
    std::vector<std::pair<std::string, std::string>> headers;  // ":status" included
    size_t body = 0;
    size_t stop_body_after = 0;  // on_body returns 1 once this many bytes arrived (0: never)
    double seconds = 0;

    std::string status() const {
        return !headers.empty() && headers[0].first == ":status" ? headers[0].second : "";
    }
    bool called() const { return !headers.empty() || body != 0; }
};

int on_header(void *u, const char *n, const char *v) {
    static_cast<Outcome *>(u)->headers.emplace_back(n, v);
    return 0;
}

int on_body(void *u, const void *, size_t n) {
    auto *o = static_cast<Outcome *>(u);
    o->body += n;
    return o->stop_body_after && o->body >= o->stop_body_after ? 1 : 0;
}

struct Limits {
    long timeout_ms = 10000;
    long stall_ms = 0;
    unsigned flags = 0;
    size_t stop_body_after = 0;
};

Outcome fetch(const std::string &url, Limits lim = {}) {
    Outcome o;
    o.stop_body_after = lim.stop_body_after;
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.timeout_ms = lim.timeout_ms;
    rq.stall_ms = lim.stall_ms;
    rq.flags = lim.flags;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &o;
    const drannel_http *h = drannel_http_curl();
    char *err = nullptr;
    const auto t0 = Clock::now();
    o.rc = h->request(h->ctx, &rq, &o.code, &err);
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.has_err = err != nullptr;
    if (err) o.err = err;
    h->free_buf(h->ctx, err);
    return o;
}

// The contract for "no response was obtained".
void expect_failure(const Outcome &o, double max_seconds) {
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.code, 0);
    EXPECT_TRUE(o.has_err);
    EXPECT_FALSE(o.err.empty());
    EXPECT_LT(o.seconds, max_seconds) << o.err;
}

// ---- peers that break the exchange ------------------------------------------

struct BrokenPeer {
    const char *name;
    std::function<void(WireConn &)> act;
    bool delivers_before_failing;  // status and part of the body arrive first
};

void PrintTo(const BrokenPeer &p, std::ostream *os) { *os << p.name; }

class HostilePeers : public ::testing::TestWithParam<BrokenPeer> {};

TEST_P(HostilePeers, FailWithAMessageWithinBounds) {
    testenv::Watchdog wd(30, GetParam().name);
    const BrokenPeer &p = GetParam();
    WireServer srv([&](WireConn &c, const WireRequest &) { p.act(c); });
    Outcome o = fetch(srv.url("/x"));
    expect_failure(o, 5.0);
    std::printf("%s: \"%s\" after %.2f s\n", p.name, o.err.c_str(), o.seconds);
    if (p.delivers_before_failing) {
        // Headers were released by the first body bytes; the receiver must
        // discard what it got, since the result is -1.
        EXPECT_EQ(o.status(), "200");
        EXPECT_GT(o.body, 0u);
    } else {
        EXPECT_FALSE(o.called()) << "callbacks before a failure without body bytes";
    }
}

std::string big_header_block(size_t lines) {
    std::string s = "HTTP/1.1 200 OK\r\n";
    s.reserve(lines * 20);
    for (size_t i = 0; i < lines; i++) s += "X-Flood-" + std::to_string(i) + ": v\r\n";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeers,
    ::testing::Values(
        BrokenPeer{"NotHttpText",
                   [](WireConn &c) {
                       c.send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nProtocol mismatch.\n");
                       c.close();
                   },
                   false},
        BrokenPeer{"NotHttpBinary",
                   [](WireConn &c) {
                       std::string junk(4096, '\0');
                       for (size_t i = 0; i < junk.size(); i++)
                           junk[i] = static_cast<char>((i * 37 + 11) & 0xFF);
                       c.send(junk);
                       c.close();
                   },
                   false},
        BrokenPeer{"ClosesBeforeAnswering", [](WireConn &c) { c.close(); }, false},
        BrokenPeer{"ResetsBeforeAnswering", [](WireConn &c) { c.close(true); }, false},
        BrokenPeer{"ClosesMidBody",
                   [](WireConn &c) {
                       c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                              std::string(100, 'b'));
                       c.close();
                   },
                   true},
        BrokenPeer{"ClosesMidChunk",
                   [](WireConn &c) {
                       c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "10\r\n0123456789abcdef\r\n100\r\nshort");
                       c.close();
                   },
                   true},
        BrokenPeer{"BadChunkSize",
                   [](WireConn &c) {
                       c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "10\r\n0123456789abcdef\r\nzz\r\n");
                       c.close();
                   },
                   true},
        BrokenPeer{"OneHeaderLineOfAMegabyte",
                   [](WireConn &c) {
                       c.send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') +
                              "\r\nContent-Length: 2\r\n\r\nok");
                       c.close();
                   },
                   false},
        BrokenPeer{"NulByteInAHeader",
                   [](WireConn &c) {
                       // Entries are kept NUL-separated: a NUL inside a line
                       // must never reach them (it could forge a header).
                       static constexpr char answer[] =
                           "HTTP/1.1 200 OK\r\nX-A: a\0Set-Cookie\0evil\r\n"
                           "Content-Length: 2\r\n\r\nok";
                       c.send(std::string(answer, sizeof answer - 1));
                       c.close();
                   },
                   false}),
    [](const ::testing::TestParamInfo<BrokenPeer> &i) { return std::string(i.param.name); });

// libcurl takes a status line followed by the end of the connection as a
// complete answer without a body, even when the header section was cut. The
// transport does not: without the empty line that ends the head there is no
// response, and the host is told so (libcurl's text for a partial transfer),
// with no callback at all.
TEST(HostileCut, ClosedInsideTheHeadersAfterTheStatusLine) {
    testenv::Watchdog wd(30, "cut headers");
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/pl");
        c.close();
    });
    Outcome o = fetch(srv.url("/cut"));
    expect_failure(o, 5.0);
    EXPECT_EQ(o.err, "Transferred a partial file");
    EXPECT_FALSE(o.called());
}

// ---- floods ----------------------------------------------------------------

TEST(HostileFloods, HundredThousandHeaderLines) {
    testenv::Watchdog wd(60, "header flood");
    constexpr size_t kLines = 100000;
    const std::string head = big_header_block(kLines);
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(head + "Content-Length: 2\r\n\r\nok");
        c.close();
    });
    Outcome o = fetch(srv.url("/flood"));
    std::printf("header flood: result %d, %zu header calls, %.2f s, \"%s\"\n", o.rc,
                o.headers.size(), o.seconds, o.err.c_str());
    EXPECT_LT(o.seconds, 20.0);
    if (o.rc == 0) {
        // Accepted: every line delivered once, in order, then the body.
        EXPECT_EQ(o.code, 200);
        ASSERT_EQ(o.headers.size(), kLines + 2);
        EXPECT_EQ(o.headers[1].first, "X-Flood-0");
        EXPECT_EQ(o.headers[kLines].first, "X-Flood-" + std::to_string(kLines - 1));
        EXPECT_EQ(o.body, 2u);
    } else {
        // Refused by libcurl's limits: a failure like any other.
        expect_failure(o, 20.0);
        EXPECT_FALSE(o.called());
    }
}

// Below libcurl's limit on the whole header section, a flood of short lines
// is collected and delivered whole, in order.
TEST(HostileFloods, TwentyThousandShortHeaderLinesAreDeliveredInOrder) {
    testenv::Watchdog wd(60, "short header flood");
    constexpr size_t kLines = 20000;
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < kLines; i++) head += "A: " + std::to_string(i % 10) + "\r\n";
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(head + "Content-Length: 2\r\n\r\nok");
        c.close();
    });
    Outcome o = fetch(srv.url("/short-flood"));
    EXPECT_LT(o.seconds, 10.0);
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(o.headers.size(), kLines + 2);
    bool in_order = true;
    for (size_t i = 0; i < kLines; i++)
        in_order = in_order && o.headers[i + 1] == std::make_pair(std::string("A"), std::to_string(i % 10));
    EXPECT_TRUE(in_order);
    EXPECT_EQ(o.body, 2u);
}

TEST(HostileFloods, EndlessBodyStoppedByTheCaller) {
    testenv::Watchdog wd(30, "endless body");
    const std::string chunk(16384, 'e');
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        while (c.send(chunk)) {
        }
        c.close();
    });
    Limits lim;
    lim.stop_body_after = 4 << 20;
    Outcome o = fetch(srv.url("/endless"), lim);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.code, 200);
    EXPECT_FALSE(o.has_err);
    EXPECT_GE(o.body, lim.stop_body_after);
    EXPECT_LT(o.body, lim.stop_body_after + (1 << 20));
    EXPECT_LT(o.seconds, 10.0);
}

// ---- silence ---------------------------------------------------------------

TEST(HostileSilence, StallWindowEndsASilentPeer) {
    testenv::Watchdog wd(30, "stall");
    WireServer srv([](WireConn &c, const WireRequest &) { c.hold(60000); });
    Limits lim;
    lim.timeout_ms = 0;  // no overall limit: only the stall window can end it
    lim.stall_ms = 500;  // a 1-second window
    Outcome o = fetch(srv.url("/silent"), lim);
    expect_failure(o, 5.0);
    EXPECT_GE(o.seconds, 0.9);
    EXPECT_FALSE(o.called());
}

TEST(HostileSilence, StallWindowEndsAPeerThatFallsSilentMidBody) {
    testenv::Watchdog wd(30, "stall mid-body");
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10, 'x'));
        c.hold(60000);
    });
    Limits lim;
    lim.timeout_ms = 0;
    lim.stall_ms = 500;
    Outcome o = fetch(srv.url("/half"), lim);
    // libcurl averages the transfer speed over its last five seconds of
    // samples, so bytes that arrived just before the silence keep the speed
    // above the limit for a while: the window starts counting only then.
    expect_failure(o, 12.0);
    EXPECT_EQ(o.status(), "200");
    EXPECT_EQ(o.body, 10u);
}

TEST(HostileSilence, OverallLimitEndsASilentPeerWithoutStallWindow) {
    testenv::Watchdog wd(30, "timeout");
    WireServer srv([](WireConn &c, const WireRequest &) { c.hold(60000); });
    Limits lim;
    lim.timeout_ms = 800;
    lim.flags = DRANNEL_HTTP_F_NO_STALL;
    Outcome o = fetch(srv.url("/silent"), lim);
    expect_failure(o, 4.0);
    EXPECT_GE(o.seconds, 0.7);
    EXPECT_FALSE(o.called());
}

TEST(HostileSilence, OverallLimitEndsASlowDripThatNoStallWindowCatches) {
    testenv::Watchdog wd(30, "slow drip");
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        while (c.send("d") && c.sleep_ms(50)) {
        }
    });
    Limits lim;
    lim.timeout_ms = 1200;
    lim.stall_ms = 500;  // 20 bytes a second is not a stall
    Outcome o = fetch(srv.url("/drip"), lim);
    expect_failure(o, 5.0);
    EXPECT_GE(o.seconds, 1.1);
    EXPECT_EQ(o.status(), "200");
    EXPECT_GT(o.body, 0u);
}

// ---- a long run ----------------------------------------------------------------

// Most requests succeed; every tenth one meets a peer that closes before
// answering, one that closes mid-body, or a caller that stops early, so the
// failure and stop paths run thousands of times as well.
void answer(WireConn &c, const WireRequest &r) {
    const char kind = r.target.size() > 1 ? r.target[1] : 'o';
    switch (kind) {
    case 'c': c.close(); return;
    case 'm': c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123456789"); break;
    case 's': c.send(WireServer::response("200 OK", {"X-A: 1"}, std::string(3000, 's'))); break;
    default: c.send(WireServer::response("200 OK", {"X-A: 1"}, "ok")); break;
    }
    c.close();
}

int run_round(int count, int first) {
    // A fresh server per round: it keeps every connection's thread and every
    // request until it is destroyed, which would show up as growth here.
    WireServer srv(answer);
    int bad = 0;
    for (int i = first; i < first + count; i++) {
        const char *path = "/o";
        Limits lim;
        switch (i % 10) {
        case 3: path = "/c"; break;
        case 6: path = "/m"; break;
        case 9:
            path = "/s";
            lim.stop_body_after = 1;
            break;
        default: break;
        }
        Outcome o = fetch(srv.url(path), lim);
        const bool fails = path[1] == 'c' || path[1] == 'm';
        if (fails ? (o.rc != -1 || o.code != 0 || o.err.empty()) : (o.rc != 0 || o.code != 200))
            bad++;
    }
    return bad;
}

TEST(HostileLongRun, TenThousandRequestsKeepMemoryAndDescriptorsFlat) {
    testenv::Watchdog wd(240, "10,000 requests");
    // Warm up: libcurl's global state, the heap's arenas, the server's threads.
    ASSERT_EQ(run_round(500, 0), 0);
    const size_t fd0 = open_fds();
    const long rss0 = rss_kib();
    const auto t0 = Clock::now();
    int bad = 0;
    constexpr int kTotal = 10000, kRound = 500;
    for (int done = 0; done < kTotal; done += kRound) bad += run_round(kRound, done);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t fd1 = open_fds();
    const long rss1 = rss_kib();
    std::printf("10,000 requests in %.1f s; descriptors %zu -> %zu; RSS %ld KiB -> %ld KiB\n", secs,
                fd0, fd1, rss0, rss1);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(fd1, fd0);
    // A leak of even 200 bytes per request would add about 2 MiB. Under
    // AddressSanitizer freed blocks sit in its quarantine, so RSS grows
    // anyway; there its leak checker speaks for this instead.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(rss1 - rss0, 2048) << "RSS grew from " << rss0 << " to " << rss1 << " KiB";
#endif
    ::testing::Test::RecordProperty("seconds", std::to_string(secs));
    ::testing::Test::RecordProperty("rss_before_kib", std::to_string(rss0));
    ::testing::Test::RecordProperty("rss_after_kib", std::to_string(rss1));
}

} // namespace
