// SPDX-License-Identifier: MIT
// The pool of kept handles, watched from outside: the client's own
// descriptors connected to each scripted server show which connections are
// still kept, and the servers' connection counts show which were reused. A
// full pool closes the handle idle longest; a request to an origin no idle
// handle served takes the handle put back last; a failure on one origin costs
// the handle's connections to the others nothing; a child forked inside a
// callback never pools the parent's handle; a handle that served more than
// the five origins it keeps stays sound. Each test runs in its own process
// (CTest), so the pool starts empty; the pool's idle-age arithmetic is
// checked on its own at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "curl_common.h"
#include "drannel-http.h"
#include "drannel_clock.h"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

constexpr unsigned kKeep = DRANNEL_HTTP_F_KEEP_ALIVE;
constexpr int kPoolSize = 16; // idle handles the pool keeps
constexpr int kHandleConns = 5; // connections one handle keeps

std::string ok(const std::string &body = "ok") { return WireServer::response("200 OK", {}, body); }

// libcurl closes the connection of a handle's full cache that was used
// least recently, timed in whole milliseconds: two used within the same
// millisecond tie, and either may go. A pause between uses keeps the order.
void next_millisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

Result keep_get(const std::string &url, Capture *cap = nullptr) {
    drannel_http_request rq = make("GET", url, cap);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    return perform(rq);
}

// This process's descriptors connected to 127.0.0.1:port: the client's side
// of the connections to that server (the server's side has the client's
// port as its peer).
int client_connections(int port) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(std::atoi(e->d_name), reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            n++;
    }
    closedir(d);
    return n;
}

// Servers whose answers wait for the test's word: server i answers once
// release(i) was called, so the test decides in which order requests held
// in flight at once finish and put their handles back.
class Gated {
public:
    explicit Gated(int n) {
        for (int i = 0; i < n; i++)
            srv_.push_back(std::make_unique<WireServer>([this, i](WireConn &c, const WireRequest &) {
                while (open_.load() <= i)
                    if (!c.sleep_ms(2)) return;
                c.send(ok());
            }));
    }
    WireServer &operator[](int i) { return *srv_[static_cast<size_t>(i)]; }
    int size() const { return static_cast<int>(srv_.size()); }
    // One flagged GET per server, each on a thread of its own, all in flight
    // before this returns; then they finish in order 0, 1, 2 ..., each
    // handle back in the pool before the next request is answered.
    void run_in_order() {
        std::vector<std::thread> ts;
        std::atomic<int> bad{0};
        for (int i = 0; i < size(); i++)
            ts.emplace_back([this, i, &bad] {
                if (keep_get((*this)[i].url("/held")).rc != 0) bad++;
            });
        for (int i = 0; i < size(); i++) ASSERT_TRUE((*this)[i].wait_requests(1, 10000)) << i;
        for (int i = 0; i < size(); i++) {
            open_.store(i + 1);
            ts[static_cast<size_t>(i)].join();
            next_millisecond();
        }
        EXPECT_EQ(bad.load(), 0);
    }

private:
    std::atomic<int> open_{0}; // servers below this index may answer
    std::vector<std::unique_ptr<WireServer>> srv_;
};

// ---- bounds and choice --------------------------------------------------------

TEST(KeepAlivePool, AFullPoolClosesTheHandleIdleLongest) {
    // 17 requests in flight at once take 17 handles; finishing one by one,
    // the first 16 fill the pool and the 17th evicts the first, with its
    // connection.
    testenv::Watchdog wd(60, "full pool");
    Gated g(kPoolSize + 1);
    g.run_in_order();
    EXPECT_EQ(client_connections(g[0].port()), 0) << "the handle idle longest is closed";
    int kept = 0;
    for (int i = 1; i < g.size(); i++) {
        EXPECT_EQ(client_connections(g[i].port()), 1) << i;
        kept += client_connections(g[i].port());
    }
    EXPECT_EQ(kept, kPoolSize);
    // The kept ones are reused; the first origin gets a new connection.
    ASSERT_EQ(keep_get(g[kPoolSize].url("/again")).rc, 0);
    EXPECT_EQ(g[kPoolSize].connections(), 1);
    ASSERT_EQ(keep_get(g[0].url("/again")).rc, 0);
    EXPECT_EQ(g[0].connections(), 2);
}

TEST(KeepAlivePool, ANewOriginTakesTheHandlePutBackLast) {
    // Three idle handles, put back in order 0, 1, 2. Requests to origins no
    // handle served all take the one put back last, handle 2, so a few
    // handles stay busy and the rest age out: after five such requests it
    // holds six origins, and libcurl closes the oldest of its connections,
    // the one to server 2. The other handles keep theirs.
    testenv::Watchdog wd(60, "new origin");
    Gated g(3);
    g.run_in_order();
    std::vector<std::unique_ptr<WireServer>> fresh;
    for (int i = 0; i < kHandleConns; i++) {
        fresh.push_back(std::make_unique<WireServer>());
        ASSERT_EQ(keep_get(fresh.back()->url("/new")).rc, 0) << i;
        next_millisecond();
    }
    EXPECT_EQ(client_connections(g[2].port()), 0);
    EXPECT_EQ(client_connections(g[1].port()), 1);
    EXPECT_EQ(client_connections(g[0].port()), 1);
    for (const auto &s : fresh) EXPECT_EQ(client_connections(s->port()), 1) << s->port();
}

TEST(KeepAlivePool, AThreadTakesBackTheHandleItPutBack) {
    // Two threads hold requests to one origin at once, on two connections;
    // the first thread's answer comes first, so the handle the second one
    // puts back is the newest. Each thread's next request still goes out on
    // the connection it used before: among handles that served the origin
    // alike, a thread takes back its own (its memory stays with the thread's
    // core and allocator), not the one put back last.
    testenv::Watchdog wd(60, "a thread's own handle");
    std::atomic<int> open{0}; // requests to /held/N with N below this may be answered
    WireServer s([&open](WireConn &c, const WireRequest &r) {
        const int n = r.target.rfind("/held/", 0) == 0 ? std::atoi(r.target.c_str() + 6) : -1;
        while (open.load() <= n)
            if (!c.sleep_ms(2)) return;
        c.send(ok());
    });
    // Each thread says when a request of its has returned (its handle is
    // back in the pool) and waits for its turn before the next one.
    std::atomic<int> done{0};
    std::atomic<int> turn{-1};
    int conn_first[2] = {-1, -1};
    int conn_again[2] = {-1, -1};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    auto wait_for = [](const std::atomic<int> &v, int want) {
        while (v.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&, t] {
            if (keep_get(s.url("/held/" + std::to_string(t))).rc != 0) bad++;
            done++;
            wait_for(turn, t);
            if (keep_get(s.url("/again/" + std::to_string(t))).rc != 0) bad++;
            done++;
        });
    ASSERT_TRUE(s.wait_requests(2, 10000));
    open.store(1);
    wait_for(done, 1);
    next_millisecond();
    open.store(2);
    wait_for(done, 2);
    // The second thread's handle is the newest; the first thread asks first.
    turn.store(0);
    wait_for(done, 3);
    turn.store(1);
    for (auto &t : ts) t.join();
    ASSERT_EQ(bad.load(), 0);
    ASSERT_EQ(s.connections(), 2);
    for (const WireRequest &r : s.requests()) {
        const int t = r.target.back() - '0';
        (r.target.rfind("/held/", 0) == 0 ? conn_first : conn_again)[t] = r.conn;
    }
    EXPECT_NE(conn_first[0], conn_first[1]);
    for (int t = 0; t < 2; t++) EXPECT_EQ(conn_again[t], conn_first[t]) << "thread " << t;
}

TEST(KeepAlivePool, AHandleServingMoreOriginsThanItKeepsStaysSound) {
    // Seven origins in a row on one handle (each new origin takes the handle
    // put back last): it remembers the five newest, as libcurl keeps their
    // connections, and the two oldest are closed. Run under the sanitizers
    // too (scripts/test.sh build-asan), where a write past the five it
    // remembers is caught.
    testenv::Watchdog wd(60, "seven origins");
    constexpr int kOrigins = kHandleConns + 2;
    std::vector<std::unique_ptr<WireServer>> s;
    for (int i = 0; i < kOrigins; i++) {
        s.push_back(std::make_unique<WireServer>());
        ASSERT_EQ(keep_get(s.back()->url("/a")).rc, 0) << i;
        next_millisecond();
    }
    for (int i = 0; i < kOrigins - kHandleConns; i++) EXPECT_EQ(client_connections(s[i]->port()), 0) << i;
    // The newest first, so that no request closes another's connection.
    for (int i = kOrigins; i-- > kOrigins - kHandleConns;) {
        ASSERT_EQ(keep_get(s[i]->url("/b")).rc, 0) << i;
        next_millisecond();
        EXPECT_EQ(s[i]->connections(), 1) << i;
        EXPECT_EQ(s[i]->requests().back().conn, 1) << i;
    }
}

// ---- a failure on one origin ----------------------------------------------------

// A flagged request to a second origin that does not end well, on the handle
// that holds the kept connection to the first.
struct Failure {
    const char *name;
    bool listening;                         // false: nothing listens on the port
    std::function<void(WireConn &)> answer; // the second origin's answer
    std::function<void(drannel_http_request &)> tweak;
    int rc;                                 // the failing request's result
    bool others_kept;                       // the first origin's connection survives
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.name; }

int stop_at_once(void *, const void *, size_t) { return 1; }

const Failure kFailures[] = {
    {"timed-out download", true,
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n12345");
         c.hold(3000);
     },
     [](drannel_http_request &rq) { rq.timeout_ms = 400; }, -1, true},
    {"stopped by its receiver", true, [](WireConn &c) { c.send(ok(std::string(200000, 'b'))); },
     [](drannel_http_request &rq) { rq.on_body = stop_at_once; }, 0, true},
    {"cut by the peer mid-body", true,
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.close();
     },
     [](drannel_http_request &) {}, -1, true},
    {"reset by the peer", true,
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
         c.sleep_ms(50);
         c.close(true);
     },
     [](drannel_http_request &) {}, -1, true},
    {"not HTTP", true, [](WireConn &c) { c.send("garbage, not HTTP\r\n\r\n"); },
     [](drannel_http_request &) {}, -1, true},
    {"connection refused", false, nullptr, [](drannel_http_request &) {}, -1, true},
    // libcurl counted this exchange complete and the transport did not: what
    // libcurl kept of it is unknown, so the handle is closed whole.
    {"head cut off", true,
     [](WireConn &c) {
         c.send("HTTP/1.1 200 OK\r\nX-A: 1\r\n");
         c.close();
     },
     [](drannel_http_request &) {}, -1, false},
};

class KeepAliveOtherOrigin : public ::testing::TestWithParam<Failure> {};

TEST_P(KeepAliveOtherOrigin, AFailureCostsTheOtherOriginsNothing) {
    testenv::Watchdog wd(30, GetParam().name);
    const Failure &row = GetParam();
    WireServer api([](WireConn &c, const WireRequest &) { c.send(ok("api")); });
    WireServer files([&row](WireConn &c, const WireRequest &r) {
        if (r.target == "/file")
            row.answer(c);
        else
            c.send(ok());
    });
    const testenv::ClosedPort closed;
    const std::string file_url =
        row.listening ? files.url("/file") : "http://127.0.0.1:" + std::to_string(closed.port()) + "/file";
    ASSERT_EQ(keep_get(api.url("/v1")).rc, 0);
    // The download takes the handle put back last: the API's.
    drannel_http_request rq = make("GET", file_url, nullptr);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    row.tweak(rq);
    const Result r = perform(rq);
    EXPECT_EQ(r.rc, row.rc) << r.err;
    Capture cap;
    ASSERT_EQ(keep_get(api.url("/v1"), &cap).rc, 0);
    EXPECT_EQ(cap.body, "api");
    EXPECT_EQ(api.connections(), row.others_kept ? 1 : 2);
    EXPECT_EQ(api.requests().back().conn, row.others_kept ? 1 : 2);
    if (row.listening) {
        // The failed exchange's own connection is never reused.
        ASSERT_EQ(keep_get(files.url("/next")).rc, 0);
        EXPECT_EQ(files.requests().back().conn, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepAliveOtherOrigin, ::testing::ValuesIn(kFailures));

// ---- fork inside a callback --------------------------------------------------------

int g_fork_result[2] = {-1, -1};
pid_t g_forked = -1;

// Forks at the first body bytes; both processes let the transfer finish.
int fork_in_body(void *, const void *, size_t) {
    if (g_forked < 0) g_forked = fork();
    return 0;
}

TEST(KeepAlivePool, AChildForkedInACallbackNeverPoolsTheParentsHandle) {
    testenv::Watchdog wd(60, "fork in a callback");
    WireServer srv([](WireConn &c, const WireRequest &) { c.send(ok()); });
    ASSERT_EQ(keep_get(srv.url("/warm")).rc, 0);
    ASSERT_EQ(pipe(g_fork_result), 0);
    fflush(nullptr);
    drannel_http_request rq = make("GET", srv.url("/forking"), nullptr);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    rq.on_body = fork_in_body;
    const Result r = perform(rq); // in both processes
    if (g_forked == 0) {
        // The child: its copy of the transfer finished; its next flagged
        // request must not find the parent's handle, and so opens its own
        // connection. It reports and ends by SIGKILL, as nothing of the
        // parent's threads exists here to run at exit.
        char verdict = r.rc == 0 ? '0' : '1';
        if (verdict == '0' && keep_get(srv.url("/child")).rc != 0) verdict = '2';
        if (write(g_fork_result[1], &verdict, 1) != 1) verdict = '3';
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    ASSERT_GT(g_forked, 0);
    EXPECT_EQ(r.rc, 0) << r.err;
    close(g_fork_result[1]);
    char verdict = 0;
    EXPECT_EQ(read(g_fork_result[0], &verdict, 1), 1);
    close(g_fork_result[0]);
    int st = 0;
    ASSERT_EQ(waitpid(g_forked, &st, 0), g_forked);
    EXPECT_EQ(verdict, '0');
    const auto rs = srv.requests();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(rs[1].target, "/forking");
    EXPECT_EQ(rs[1].conn, 1);
    EXPECT_EQ(rs[2].target, "/child");
    EXPECT_EQ(rs[2].conn, 2) << "the child reused the parent's connection";
    // The parent's handle went back to the parent's pool.
    ASSERT_EQ(keep_get(srv.url("/parent")).rc, 0);
    EXPECT_EQ(srv.requests().back().conn, 1);
}

// ---- the idle age ------------------------------------------------------------------

struct Span {
    const char *name;
    long long from, to, seconds;
};

void PrintTo(const Span &s, std::ostream *os) { *os << s.name; }

const Span kSpans[] = {
    {"forward", 100, 160, 60},
    {"backward", 160, 100, -60},
    {"none", 7, 7, 0},
    {"the widest forward", LLONG_MIN, LLONG_MAX, LLONG_MAX},
    {"the widest backward", LLONG_MAX, LLONG_MIN, LLONG_MIN},
    {"one past the largest forward", -1, LLONG_MAX, LLONG_MAX},
    {"one past the largest backward", 1, LLONG_MIN, LLONG_MIN},
    {"exactly the largest forward", LLONG_MIN, -1, LLONG_MAX},
    {"exactly the largest backward", 0, LLONG_MIN, LLONG_MIN},
    {"from the far past to now", LLONG_MIN + 5, 1000, LLONG_MAX},
    {"from the far future to now", LLONG_MAX - 5, -1000, LLONG_MIN},
};

class KeepAliveIdleAge : public ::testing::TestWithParam<Span> {};

TEST_P(KeepAliveIdleAge, TheTimeBetweenTwoReadingsSaturates) {
    const Span &s = GetParam();
    EXPECT_EQ(drannel_clock::seconds_between(s.from, s.to), s.seconds);
}

INSTANTIATE_TEST_SUITE_P(Spans, KeepAliveIdleAge, ::testing::ValuesIn(kSpans));

} // namespace
