// SPDX-License-Identifier: MIT
// The mock's faults per call, through the real error path: a route or
// sequence failing on its Nth call, a seeded rate of failures, a hang held
// until the request's own time limit; each reads as the libcurl transport's
// failure for the same event (checked against the scripted wire server), so
// that the C++ face judges both alike. Then computed answers and requests
// passed through to a real transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace dt = drannel::testing;
namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;

class MockFaults : public ::testing::Test {
protected:
    dt::mock m;
    const http::transport t = m.transport();

    // Which of calls 1..n of GET url failed.
    std::vector<int> failed_calls(const std::string &url, int n) {
        std::vector<int> out;
        for (int i = 1; i <= n; i++)
            if (!t.get(url)) out.push_back(i);
        return out;
    }
};

// ---- Faults on the Nth call -----------------------------------------------------

TEST_F(MockFaults, ARouteFailsOnExactlyTheCallsNamed) {
    m.reply("GET", "u", 200, "", "ok").fail_on(2).fail_on(4, dt::curl_text::reset);
    EXPECT_EQ(failed_calls("u", 6), (std::vector<int>{2, 4}));
    const auto j = m.journal();
    ASSERT_EQ(j.size(), 6u);
    EXPECT_EQ(j[1].result, -1);
    EXPECT_EQ(j[1].error, "mock: injected failure");
    EXPECT_EQ(j[3].error, dt::curl_text::reset);
    EXPECT_TRUE(j[3].response_headers.empty());
    EXPECT_EQ(j[4].status, 200);
    EXPECT_TRUE(m.verify()) << m.verify().text();
}

TEST_F(MockFaults, ASequencesFaultTakesTheCallNotAnAnswer) {
    m.sequence("GET", "s").then(503).then(200, "", "second").fail_on(1, dt::curl_text::empty_reply);
    auto a = t.get("s");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), error_kind::transport);
    EXPECT_EQ(a.error().message(), dt::curl_text::empty_reply);
    auto b = t.get("s");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status(), 503); // the first answer is still there
    auto c = t.get("s");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text(), "second");
}

// A retry policy meets the fault as it would meet the network's: the
// transport-level failure on the first call is tried again, and the mock
// counts both calls.
TEST_F(MockFaults, RetryCodeRunsAsInProduction) {
    m.reply("GET", "r", 200, "", "fine").fail_on(1, dt::curl_text::reset);
    http::retry_policy p;
    p.max_attempts = 3;
    p.sleep = [](std::chrono::milliseconds) {};
    auto r = t.get("r", {.retry = &p});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "fine");
    EXPECT_EQ(m.calls("GET", "r"), 2u);
}

TEST_F(MockFaults, TheUnansweredFaultIsTheFacesUnanswered) {
    m.reply("POST", "order", 201).fail_on(1, dt::curl_text::unanswered);
    auto r = t.post("order", "item=7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::unanswered);
}

// ---- A seeded rate ----------------------------------------------------------------

TEST_F(MockFaults, ARateFailsTheSameCallsForTheSameSeed) {
    m.reply("GET", "a", 200).fail_rate(0.25, 42);
    m.reply("GET", "b", 200).fail_rate(0.25, 42);
    m.reply("GET", "c", 200).fail_rate(0.25, 43);
    const auto a = failed_calls("a", 400);
    const auto b = failed_calls("b", 400);
    const auto c = failed_calls("c", 400);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // About a quarter, not all nor none.
    EXPECT_GT(a.size(), 60u);
    EXPECT_LT(a.size(), 140u);
    m.reply("GET", "never", 200).fail_rate(0, 1);
    m.reply("GET", "always", 200).fail_rate(1, 1);
    EXPECT_TRUE(failed_calls("never", 20).empty());
    EXPECT_EQ(failed_calls("always", 20).size(), 20u);
}

// Threads interleave as they like; the calls that fail are decided by their
// number, so the count of failures is the seed's.
TEST_F(MockFaults, ARateIsReproducibleUnderThreads) {
    m.reply("GET", "one", 200).fail_rate(0.3, 7);
    const size_t alone = failed_calls("one", 800).size();
    m.reply("GET", "many", 200).fail_rate(0.3, 7);
    std::atomic<size_t> failed{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 8; k++)
        ts.emplace_back([&] {
            for (int i = 0; i < 100; i++)
                if (!t.get("many")) failed++;
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(failed.load(), alone);
}

// ---- hang() -----------------------------------------------------------------------

struct hang_row {
    const char *name;
    http::options o;
    std::chrono::milliseconds at_least, below;
    const char *text_begins;
};

TEST_F(MockFaults, AHangEndsAtTheRequestsOwnLimitAsATimeout) {
    testenv::Watchdog wd(60);
    m.reply("GET", "h", 200).hang();
    const std::vector<hang_row> rows = {
        {"overall 50 ms", {.timeout = 50ms}, 50ms, 2s, "Operation timed out after "},
        {"overall 300 ms", {.timeout = 300ms, .stall = 5s}, 300ms, 2s, "Operation timed out after "},
        {"a one-second stall window", {.stall = 50ms}, 1000ms, 3s,
         "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
        {"the stall window before the overall limit", {.timeout = 5s, .stall = 999ms}, 1000ms, 3s,
         "Operation too slow."},
    };
    for (const auto &row : rows) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = t.get("h", row.o);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r) << row.name;
        EXPECT_EQ(r.error().kind(), error_kind::timeout) << row.name << ": " << r.error().message();
        EXPECT_EQ(r.error().message().rfind(row.text_begins, 0), 0u) << row.name << ": " << r.error().message();
        EXPECT_GE(took, row.at_least) << row.name;
        EXPECT_LT(took, row.below) << row.name;
    }
}

// Without a limit (no overall limit, the stall check off) a hang is let go
// after its bound, as an ordinary transport failure: never forever.
TEST_F(MockFaults, AHangWithoutALimitEndsAtItsBound) {
    testenv::Watchdog wd(30);
    m.reply("GET", "h", 200).hang(200ms);
    http::request_builder rb("GET", "h");
    rb.no_stall();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = t.request(rb);
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    EXPECT_EQ(r.error().kind(), error_kind::transport);
    EXPECT_EQ(r.error().message().rfind("mock: hung request let go after ", 0), 0u) << r.error().message();
}

TEST_F(MockFaults, AHangOnTheNthCallAndTheRetryAfterIt) {
    testenv::Watchdog wd(30);
    m.reply("GET", "slow-once", 200, "", "done").fail_on(1, dt::fault::hang());
    http::retry_policy p;
    p.max_attempts = 2;
    p.sleep = [](std::chrono::milliseconds) {};
    auto r = t.get("slow-once", {.retry = &p, .timeout = 80ms});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "done");
    const auto j = m.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].error.rfind("Operation timed out after ", 0), 0u) << j[0].error;
}

// A hung request holds its thread: the mock's reset() and its end let it
// go at once rather than after the default 61-second window.
TEST(MockHang, TheMocksResetAndEndLetAHungRequestGo) {
    testenv::Watchdog wd(30);
    for (const bool by_reset : {true, false}) {
        std::string error;
        std::chrono::steady_clock::duration took{};
        std::thread th;
        {
            dt::mock m;
            m.reply("GET", "h", 200).hang();
            th = std::thread([&error, &took, t = m.transport()] {
                const auto t0 = std::chrono::steady_clock::now();
                auto r = t.get("h");
                took = std::chrono::steady_clock::now() - t0;
                if (!r) error = r.error().message();
            });
            std::this_thread::sleep_for(300ms); // the request is being held
            if (by_reset) {
                m.reset();
                th.join();
            }
        }
        if (!by_reset) th.join();
        EXPECT_LT(took, 10s) << by_reset;
        EXPECT_EQ(error, "mock: hung request let go by the mock's reset or end") << by_reset;
    }
}

// ---- The same events through the libcurl transport ------------------------------

// The texts the faults stand for are what the libcurl transport fails with
// for those events, and the face judges the real failure and the mock's
// alike.
TEST(MockFaultTexts, AreTheLibcurlTransportsForTheSameEvents) {
    testenv::Watchdog wd(60);
    testenv::WireServer reset([](testenv::WireConn &c, const testenv::WireRequest &) { c.close(true); });
    testenv::WireServer empty([](testenv::WireConn &c, const testenv::WireRequest &) { c.close(); });
    testenv::WireServer silent([](testenv::WireConn &c, const testenv::WireRequest &) { c.hold(5000); });
    const auto real_reset = http::curl().get(reset.url("/"), {.keep_alive = false});
    const auto real_empty = http::curl().get(empty.url("/"), {.keep_alive = false});
    const auto real_hang = http::curl().get(silent.url("/"), {.timeout = 50ms, .keep_alive = false});
    ASSERT_FALSE(real_reset);
    ASSERT_FALSE(real_empty);
    ASSERT_FALSE(real_hang);
    EXPECT_EQ(real_reset.error().message(), dt::curl_text::reset);
    EXPECT_EQ(real_empty.error().message(), dt::curl_text::empty_reply);

    dt::mock m;
    m.reply("GET", "h", 200).hang();
    const auto mocked_hang = m.transport().get("h", {.timeout = 50ms});
    ASSERT_FALSE(mocked_hang);
    EXPECT_EQ(mocked_hang.error().kind(), real_hang.error().kind());
    EXPECT_EQ(real_hang.error().kind(), error_kind::timeout);
    // Both say so in libcurl's words: "Operation timed out after N
    // milliseconds with 0 bytes received".
    const auto shape = [](std::string_view s) {
        std::string out;
        for (char c : s) out += (c >= '0' && c <= '9') ? '#' : c;
        std::string squeezed;
        for (char c : out)
            if (!(c == '#' && !squeezed.empty() && squeezed.back() == '#')) squeezed += c;
        return squeezed;
    };
    EXPECT_EQ(shape(mocked_hang.error().message()), shape(real_hang.error().message()));
}

// ---- Computed answers ---------------------------------------------------------------

TEST_F(MockFaults, ARespondersAnswerIsComputedFromTheRequest) {
    m.respond("POST", "http://api/echo", [](const dt::exchange &rq) {
        std::string who;
        for (const auto &l : rq.headers)
            if (l.rfind("X-User: ", 0) == 0) who = l.substr(8);
        return dt::answer{201, "X-Seen: " + who + "\nContent-Type: text/plain", "got " + rq.body};
    });
    m.expect("POST", "http://api/echo").times(2);
    http::request_builder rb("POST", "http://api/echo");
    rb.header("X-User", "alice").body("one");
    auto a = t.request(rb);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->status(), 201);
    EXPECT_EQ(a->header("X-Seen"), "alice");
    EXPECT_EQ(a->text(), "got one");
    rb.replace_header("X-User", "bob").body("two");
    auto b = t.request(rb);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->header("X-Seen"), "bob");
    EXPECT_EQ(b->text(), "got two");
    const auto j = m.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[1].status, 201);
    EXPECT_EQ(j[1].response_headers,
              (std::vector<std::pair<std::string, std::string>>{{"X-Seen", "bob"}, {"Content-Type", "text/plain"}}));
    EXPECT_EQ(j[1].response_body_size, 7u);
    EXPECT_TRUE(m.verify()) << m.verify().text();
}

TEST_F(MockFaults, AResponderRouteTakesFaultsAndMayCallTheMock) {
    m.respond("GET", "n", [this](const dt::exchange &) {
         return dt::answer{200, "", std::to_string(m.requests())}; // the mock's lock is not held
     }).fail_on(2);
    EXPECT_EQ(t.get("n")->text(), "0");
    EXPECT_FALSE(t.get("n"));
    EXPECT_EQ(t.get("n")->text(), "2");
}

TEST_F(MockFaults, AResponderMayFailOrBeRefused) {
    m.respond("GET", "fails",
              [](const dt::exchange &) { return dt::answer::failed(std::string(dt::curl_text::reset)); });
    m.respond("GET", "long", [](const dt::exchange &) {
        return dt::answer{200, std::string(200, 'N') + ": v", ""};
    });
    m.respond("GET", "empty", nullptr);
    auto f = t.get("fails");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), dt::curl_text::reset);
    for (int i = 0; i < 3; i++) {
        auto l = t.get("long");
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message().rfind("mock: the answer of the responder for GET long was refused: header line 1 has a name of 200 bytes", 0), 0u)
            << l.error().message();
    }
    const std::string r = m.verify().text();
    EXPECT_NE(r.find("2 problems"), std::string::npos) << r; // the refusal once, the empty responder
    EXPECT_NE(r.find("- the answer of the responder for GET long was refused"), std::string::npos) << r;
    EXPECT_NE(r.find("- respond GET empty: an empty responder"), std::string::npos) << r;
}

#if defined(__cpp_exceptions)
TEST_F(MockFaults, AResponderThatThrowsFailsItsRequest) {
    m.respond("GET", "throws", [](const dt::exchange &) -> dt::answer { throw std::runtime_error("no"); });
    auto r = t.get("throws");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mock: the responder for GET throws threw");
    EXPECT_EQ(m.journal().at(0).error, "mock: the responder for GET throws threw");
}
#endif

// ---- Passing through to a real transport ------------------------------------------

TEST(MockPassThrough, SendsMatchingRequestsToTheRealTransportAndJournalsThem) {
    testenv::Watchdog wd(30);
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &r) {
        if (r.target == "/reset") {
            c.close(true);
            return;
        }
        c.send(testenv::WireServer::response("200 OK", {"X-Real: yes"}, "real " + r.target));
    });
    dt::mock m;
    m.strict();
    m.pass_through(ws.url("/"), http::curl());
    m.reply("GET", ws.url("/scripted"), 202, "", "mocked");
    m.expect("GET", ws.url("/a")).header("X-Tenant", "t1").times(1);
    const http::transport t = m.transport();
    http::request_builder rb("GET", ws.url("/a"));
    rb.header("X-Tenant", "t1");
    auto a = t.request(rb);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->text(), "real /a");
    EXPECT_EQ(a->header("X-Real"), "yes");
    auto s = t.get(ws.url("/scripted"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text(), "mocked"); // a route comes first
    auto f = t.get(ws.url("/reset"), {.keep_alive = false});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), dt::curl_text::reset);
    auto outside = t.get("http://elsewhere/x");
    ASSERT_FALSE(outside); // strict: no route, no pass-through
    ASSERT_EQ(ws.request_count(), 2u);
    EXPECT_EQ(ws.requests()[0].header("X-Tenant"), "t1");

    const auto j = m.journal();
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[0].status, 200);
    EXPECT_EQ(j[0].response_body_size, 7u);
    EXPECT_EQ(j[2].error, dt::curl_text::reset);
    const std::string r = m.verify().text();
    EXPECT_NE(r.find("1 problem"), std::string::npos) << r; // only the request outside
    EXPECT_NE(r.find("unexpected request GET http://elsewhere/x"), std::string::npos) << r;
}

TEST(MockPassThrough, RefusesTheMocksOwnTransportAndAnUnusableOne) {
    dt::mock m;
    m.pass_through("http://x/", m.transport());
    m.pass_through("http://y/", http::transport(nullptr));
    auto r = m.transport().get("http://x/a");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 404); // the fake's answer: nothing passed through
    const std::string report = m.verify().text();
    EXPECT_NE(report.find("pass_through http://x/: the mock's own transport"), std::string::npos) << report;
    EXPECT_NE(report.find("pass_through http://y/: no usable transport"), std::string::npos) << report;
}

} // namespace
