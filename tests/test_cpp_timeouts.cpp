// SPDX-License-Identifier: MIT
// The C++ face tells a time limit from any other failure: the rule on its
// own (limits, elapsed time, quiet time, a table of rows), then the libcurl
// transport against the scripted wire server and a socket that never
// accepts, with limits from 50 ms to seconds.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "drannel/http.hpp"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;

// Starts from the library's blank record, so each field not named here keeps its blank value. The
// three limits are positional, in the order overall, connect, stall, and the rows below rely on
// that order.
drannel_http_request record(long timeout, long connect, long stall, std::uint32_t flags = 0) {
    drannel_http_request rq = http::detail::blank_request;
    rq.timeout_ms = timeout;
    rq.connect_timeout_ms = connect;
    rq.stall_ms = stall;
    rq.flags = flags;
    return rq;
}

TEST(FailureKind, TheRecordsLimitsAreTheLibcurlTransports) {
    using ms = std::chrono::milliseconds;
    // A zero does not mean the same for each limit: it leaves the overall limit off, but selects
    // 15 s for the connect and 61 s for the stall.
    const auto none = http::detail::limits_of(record(0, 0, 0));
    EXPECT_EQ(none.overall, ms(0));
    EXPECT_EQ(none.connect, ms(15000));
    EXPECT_EQ(none.stall, ms(61000));
    const auto set = http::detail::limits_of(record(50, 70, 999));
    EXPECT_EQ(set.overall, ms(50));
    EXPECT_EQ(set.connect, ms(70));
    EXPECT_EQ(set.stall, ms(1000)); // whole seconds: 999 / 1000 + 1
    // The extra second is added even when the value is already whole: 1000 / 1000 + 1 is 2 s, not
    // 1 s. By the same sum 60000 gives 61000, the figure a zero gives above.
    EXPECT_EQ(http::detail::limits_of(record(-5, -5, 1000)).stall, ms(2000));
    EXPECT_EQ(http::detail::limits_of(record(0, 0, 60000)).stall, ms(61000));
    // The flag wins over a stall value that is set: 500 alone would give 1000 ms, and with the
    // flag the window is 0, which means no stall check.
    EXPECT_EQ(http::detail::limits_of(record(0, 0, 500, DRANNEL_HTTP_F_NO_STALL)).stall, ms(0));
}

// One case for the rule. The elapsed and quiet times are made up, so no row depends on real time
// passing, and the name is printed when the row fails.
struct kind_row {
    const char *name;
    drannel_http_request rq;
    std::chrono::milliseconds elapsed, quiet;
    bool heard;
    const char *message;
    error_kind want;
};

TEST(FailureKind, EachRowIsJudgedFromTheLimitsAndTheClockAlone) {
    using ms = std::chrono::milliseconds;
    const char *const reset = "Recv failure: Connection reset by peer";
    // The rows sit in pairs around each boundary. With a connect limit of 50 and nothing heard, 55
    // ms is a timeout but 700 ms is not, so the rule accepts only a short grace after that limit.
    // With a stall of 999 the window is 1000 ms: 1000 ms of quiet is a timeout and 990 ms is not.
    // The message counts only when it is exactly the text for a kept connection that closed; one
    // more character makes it a transport failure.
    const std::vector<kind_row> rows = {
        {"the overall limit elapsed", record(50, 0, 0), ms(52), ms(52), false, reset, error_kind::timeout},
        {"the overall limit elapsed while bytes flowed", record(300, 0, 0), ms(310), ms(3), true,
         "Operation timed out after 300 milliseconds with 12 bytes received", error_kind::timeout},
        {"before the overall limit", record(300, 0, 0), ms(120), ms(120), false, reset,
         error_kind::transport},
        {"at the connect limit, nothing heard", record(0, 50, 0), ms(55), ms(55), false, reset,
         error_kind::timeout},
        {"at the default connect limit", record(0, 0, 0), ms(15010), ms(15010), false, reset,
         error_kind::timeout},
        {"past the connect limit's grace, nothing heard", record(0, 50, 0), ms(700), ms(700), false,
         "Empty reply from server", error_kind::transport},
        {"at the connect limit, but heard", record(0, 50, 0), ms(55), ms(1), true, reset,
         error_kind::transport},
        {"quiet for the stall window", record(0, 0, 999), ms(3000), ms(1000), true, reset,
         error_kind::timeout},
        {"quiet for less than the window", record(0, 0, 999), ms(3000), ms(990), true, reset,
         error_kind::transport},
        {"quiet for the default window", record(0, 0, 0), ms(90000), ms(61000), true, reset,
         error_kind::timeout},
        {"quiet, but the stall check is off", record(0, 0, 999, DRANNEL_HTTP_F_NO_STALL), ms(3000),
         ms(3000), true, reset, error_kind::transport},
        {"a timed-out text alone is not a timeout", record(0, 0, 0), ms(5), ms(5), false,
         "Operation timed out after 5 milliseconds with 0 bytes received", error_kind::transport},
        {"the kept connection closed before an answer", record(0, 0, 0), ms(3), ms(3), false,
         "connection closed before an answer", error_kind::unanswered},
        {"that text with more after it is another failure", record(0, 0, 0), ms(3), ms(3), false,
         "connection closed before an answer!", error_kind::transport},
    };
    for (const auto &row : rows) {
        // The facts are filled by position: time since the start, time since the last bytes, and
        // whether any bytes came at all.
        const http::detail::failure_facts f{row.elapsed, row.quiet, row.heard};
        EXPECT_EQ(http::detail::failure_kind(row.message, http::detail::limits_of(row.rq), f), row.want)
            << row.name;
    }
}

TEST(FailureKind, TheKindsHaveNames) {
    EXPECT_EQ(http::to_string(error_kind::timeout), "timeout");
    EXPECT_EQ(http::to_string(error_kind::unanswered), "unanswered");
}

// A request through the libcurl transport, timed.
struct outcome {
    http::result<http::response> r;
    std::chrono::steady_clock::duration took;
};
outcome timed(const http::request_builder &rb) {
    const auto t0 = std::chrono::steady_clock::now();
    // The result is stored before the clock is read again, so the time taken covers the whole
    // request, including any connecting.
    auto r = http::curl().request(rb);
    return {std::move(r), std::chrono::steady_clock::now() - t0};
}

TEST(CurlTimeouts, AnOverallLimitOf50msOnASilentServerIsATimeout) {
    testenv::Watchdog wd(30);
    // The hold is far longer than the 3 s bound checked below, so a request that ended only
    // because the server let go would fail the test.
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) { c.hold(5000); });
    http::request_builder rb("GET", ws.url("/silent"));
    rb.timeout(50ms);
    const outcome o = timed(rb);
    // ASSERT leaves the test here if the request succeeded, because the next line reads an error
    // that would not exist.
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().kind(), error_kind::timeout) << o.r.error().message();
    EXPECT_LT(o.took, 3s);
}

TEST(CurlTimeouts, AnOverallLimitCutsABodyThatKeepsFlowing) {
    testenv::Watchdog wd(30);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // At most 200 pieces of 10 bytes are sent, 2000 of the 100000 promised, over about 4 s.
        // The body can't complete, and the loop stops early once a send fails.
        for (int i = 0; i < 200 && c.send("0123456789"); i++)
            if (!c.sleep_ms(20)) return;
    });
    http::request_builder rb("GET", ws.url("/dripping"));
    // The 999 ms stall becomes a 1 s window, which bytes arriving every 20 ms keep from running
    // out, so the overall limit is the one that ends the request.
    rb.timeout(400ms).stall(999ms);
    std::size_t got = 0;
    const auto r = http::curl().send(rb, nullptr, [&](std::string_view b) { got += b.size(); });
    ASSERT_FALSE(r);
    EXPECT_GT(got, 0u); // bytes were flowing when the limit ran out
    EXPECT_EQ(r.error().kind(), error_kind::timeout) << r.error().message();
}

TEST(CurlTimeouts, AStallWindowOfOneSecondAfterTheFirstBytesIsATimeout) {
    testenv::Watchdog wd(30);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) {
        // Three bytes of the promised 1000 arrive, so the server has been heard and the connect
        // limit no longer explains the failure.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
        c.hold(8000);
    });
    http::request_builder rb("GET", ws.url("/stalls"));
    rb.stall(50ms); // a one-second window
    const outcome o = timed(rb);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().kind(), error_kind::timeout) << o.r.error().message();
    // The lower bound shows that 50 ms was rounded up to a whole second rather than used as it
    // stands.
    EXPECT_GE(o.took, 1s);
}

// A listening socket that accepts nothing, its queue filled: a connection
// to it is never made, so only the connect limit ends one.
class full_backlog {
public:
    // Binds to port 0 so that the system picks a free port, then reads it back with getsockname.
    // If any step fails the port stays 0, which the test checks before using it.
    full_backlog() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), n) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; i++) {
            // The fillers are non-blocking because a connect to a full queue would otherwise hang
            // the constructor. Their results are ignored, as those that don't fit are expected to
            // stay pending.
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            // Kept open until the destructor, so that the fillers go on occupying the queue while
            // the test runs.
            fillers_.push_back(c);
        }
    }
    ~full_backlog() {
        for (int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns its descriptors, and a copy would close them a second time.
    full_backlog(const full_backlog &) = delete;
    full_backlog &operator=(const full_backlog &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(CurlTimeouts, AConnectLimitOf50msIsATimeout) {
    testenv::Watchdog wd(30);
    full_backlog never;
    ASSERT_NE(never.port(), 0);
    http::request_builder rb("GET", "http://127.0.0.1:" + std::to_string(never.port()) + "/");
    rb.connect_timeout(50ms);
    const outcome o = timed(rb);
    ASSERT_FALSE(o.r);
    EXPECT_EQ(o.r.error().kind(), error_kind::timeout) << o.r.error().message();
    // Well under the 15 s default, so the limit set here must be the one that ended the attempt.
    EXPECT_LT(o.took, 2s);
}

// Failures that are not a time limit stay transport failures, whatever
// limits were set: a reset, and an empty reply long after the connect limit.
TEST(CurlTimeouts, OtherFailuresStayTransportFailures) {
    testenv::Watchdog wd(30);
    testenv::WireServer reset([](testenv::WireConn &c, const testenv::WireRequest &) { c.close(true); });
    http::request_builder a("GET", reset.url("/reset"));
    // The reset has to arrive within the 50 ms connect limit: with nothing heard, a failure just
    // past that limit would be judged a timeout.
    a.timeout(2s).connect_timeout(50ms).stall(999ms);
    const outcome ra = timed(a);
    ASSERT_FALSE(ra.r);
    EXPECT_EQ(ra.r.error().kind(), error_kind::transport) << ra.r.error().message();

    testenv::WireServer late([](testenv::WireConn &c, const testenv::WireRequest &) {
        // 900 ms lies past the connect limit and its grace, yet below the 4 s stall window (3000 /
        // 1000 + 1) and the 5 s overall limit, so no limit accounts for the empty reply.
        c.sleep_ms(900);
        c.close();
    });
    http::request_builder b("GET", late.url("/empty"));
    b.timeout(5s).connect_timeout(50ms).stall(3s);
    const outcome rb = timed(b);
    ASSERT_FALSE(rb.r);
    EXPECT_EQ(rb.r.error().kind(), error_kind::transport) << rb.r.error().message();
    EXPECT_GE(rb.took, 800ms); // well past the connect limit and its grace
}

// The retry policy tries a timed-out GET again, as it did when a time limit
// was reported as a transport failure.
TEST(CurlTimeouts, ARetryTriesATimedOutGetAgain) {
    testenv::Watchdog wd(30);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &r) {
        // Only the first connection is held, for longer than the 300 ms limit. The second attempt
        // has to come over a new connection to get the answer.
        if (r.conn == 1) {
            c.hold(3000);
            return;
        }
        c.send(testenv::WireServer::response("200 OK", {}, "late but here"));
    });
    http::retry_policy p;
    p.max_attempts = 2;
    // Replaces the wait between attempts with nothing, so the test does not spend time on backoff.
    p.sleep = [](std::chrono::milliseconds) {};
    // The options hold a pointer to the policy, so it must outlive the call.
    const auto r = http::curl().get(ws.url("/flaky"), {.retry = &p, .timeout = 300ms});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "late but here");
}

} // namespace
