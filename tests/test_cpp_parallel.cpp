// SPDX-License-Identifier: MIT
// http::parallel, the fan-out over the caller's worker threads: results in
// input order and each one what transport::request gives for it alone; the
// cap on requests in flight, counted on the scripted wire server; stops
// before and during a run, in a body and in a retry's wait; exceptions kept
// on their worker; the streaming form holding no more results than there are
// workers; 10,000 requests over 8 workers with descriptors and memory flat;
// and the workers gone with the set.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <ranges>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drannel/http/parallel.hpp"
#include "proc_self.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

using results = std::vector<http::result<http::response>>;

class CppParallel : public ::testing::Test {
protected:
    void SetUp() override { http::fake_reset(); }
    void TearDown() override { http::fake_reset(); }
    http::transport fake = http::fake();
};

std::string url_of(std::size_t i) { return "fake://p/" + std::to_string(i); }

// Two results are the same: both a response with the same status, headers
// and body, or both the same error.
void expect_same(const http::result<http::response> &got, const http::result<http::response> &alone,
                 std::size_t i) {
    ASSERT_EQ(got.has_value(), alone.has_value()) << i << ": " << (got ? "" : got.error().c_str())
                                                  << (alone ? "" : alone.error().c_str());
    if (got) {
        EXPECT_EQ(got->status(), alone->status()) << i;
        EXPECT_EQ(got->text(), alone->text()) << i;
        EXPECT_EQ(got->header("X-Index"), alone->header("X-Index")) << i;
    } else {
        EXPECT_EQ(got.error().kind(), alone.error().kind()) << i;
        EXPECT_EQ(got.error().message(), alone.error().message()) << i;
        EXPECT_EQ(got.error().status(), alone.error().status()) << i;
    }
}

// Number of threads of this process.
std::size_t thread_count() {
    std::size_t n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// ---- results -----------------------------------------------------------------------

// Forty requests of every kind the face tells apart: answers of several
// statuses, paced answers that finish after later ones, an injected
// failure, builders that refuse, a cap reached under a job's own options.
// Each result sits at its request's index and equals what
// transport::request returns for the same request alone.
TEST_F(CppParallel, ResultsComeInInputOrderEachAsTheRequestAloneGivesIt) {
    std::vector<http::job> jobs;
    for (std::size_t i = 0; i < 40; i++) {
        const std::string u = url_of(i);
        const std::string body = "body " + std::to_string(i) + std::string(i * 7, 'x');
        switch (i % 5) {
        case 0: // slow: finishes after the ones that follow it
            ASSERT_TRUE(http::fake_drip(u, 200, std::string(256, static_cast<char>('a' + i % 26))));
            break;
        case 1:
            ASSERT_TRUE(http::fake_set("GET", u, 404, "X-Index: " + std::to_string(i) + "\n", body));
            break;
        case 2:
            ASSERT_TRUE(http::fake_fail("GET", u, "connection reset " + std::to_string(i)));
            break;
        default:
            ASSERT_TRUE(http::fake_set("GET", u, 200, "X-Index: " + std::to_string(i) + "\n", body));
        }
        http::job j{http::request_builder("GET", u), {}};
        if (i % 10 == 3) j.request.header("X Bad", "1"); // refused by the builder
        if (i % 10 == 4) j.opts.body_cap = 8;            // cap reached
        if (i % 10 == 9) j.request.url("");              // refused: bad URL
        jobs.push_back(std::move(j));
    }
    http::parallel fan(fake, 4);
    const results got = fan.run(jobs);
    ASSERT_EQ(got.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); i++) {
        const auto alone = fake.request(jobs[i].request, jobs[i].opts);
        expect_same(got[i], alone, i);
    }
    // Spot checks of what the rows stand for, so that a row cannot pass by
    // both sides failing alike.
    EXPECT_EQ(got[6]->text().substr(0, 6), "body 6");
    EXPECT_EQ(got[5]->text(), std::string(256, 'f'));
    EXPECT_EQ(got[2].error().kind(), error_kind::transport);
    EXPECT_EQ(got[3].error().kind(), error_kind::refused);
    EXPECT_EQ(got[4].error().kind(), error_kind::cap_reached);
    EXPECT_EQ(got[9].error().message(), "bad URL");
}

// Shared options apply to every builder; the callable form makes request i
// on a worker; an unsized range (a filter) and a range that makes its
// elements (a transform) keep their order too.
TEST_F(CppParallel, EveryInputFormKeepsTheOrder) {
    for (std::size_t i = 0; i < 24; i++)
        ASSERT_TRUE(http::fake_set("GET", url_of(i), 200, "", "answer " + std::to_string(i)));
    http::parallel fan(fake, 3);
    const auto check = [](const results &rs, std::size_t n, std::size_t step, const char *what) {
        ASSERT_EQ(rs.size(), n) << what;
        for (std::size_t k = 0; k < n; k++) {
            ASSERT_TRUE(rs[k]) << what << " " << k << ": " << rs[k].error().c_str();
            EXPECT_EQ(rs[k]->text(), "answer " + std::to_string(k * step)) << what;
        }
    };
    std::vector<http::request_builder> all;
    for (std::size_t i = 0; i < 24; i++) all.emplace_back("GET", url_of(i));

    check(fan.run(all), 24, 1, "vector");
    check(fan.run(24, [](std::size_t i) { return http::request_builder("GET", url_of(i)); }), 24, 1, "callable");
    std::size_t k = 0;
    auto even = all | std::views::filter([&k](const http::request_builder &) { return k++ % 2 == 0; });
    check(fan.run(even), 12, 2, "filter");
    auto made = std::views::iota(std::size_t{0}, std::size_t{24}) |
                std::views::transform([](std::size_t i) { return http::request_builder("GET", url_of(i)); });
    check(fan.run(made), 24, 1, "transform");

    // Shared options reach every request: a cap of 4 cuts every answer.
    const results capped = fan.run(all, {.body_cap = 4});
    for (const auto &r : capped) EXPECT_EQ(r.error().kind(), error_kind::cap_reached);
    // Nothing: no result, no call.
    EXPECT_TRUE(fan.run(std::vector<http::request_builder>{}).empty());
    EXPECT_EQ(http::fake_calls(), 24u * 5 - 12);
}

TEST_F(CppParallel, ASharedProgressMeterIsRefusedAJobsOwnIsFed) {
    ASSERT_TRUE(http::fake_set("GET", "fake://m", 200, "", "twelve bytes"));
    std::vector<std::uint64_t> seen;
    http::progress_meter meter([&seen](const http::progress_info &p) { seen.push_back(p.received); }, 0ms);
    http::parallel fan(fake, 2);
    const std::vector<http::request_builder> two(2, http::request_builder("GET", "fake://m"));
    for (const auto &r : fan.run(two, {.progress = &meter})) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error_kind::refused);
        EXPECT_EQ(r.error().message(), "a progress meter cannot be shared by parallel requests");
    }
    EXPECT_EQ(http::fake_calls(), 0u);
    std::vector<http::job> one;
    one.push_back({http::request_builder("GET", "fake://m"), {.progress = &meter}});
    const results r = fan.run(one);
    ASSERT_TRUE(r[0]);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 12u);
}

// A request the transport itself refuses (user information in the URL) is
// refused, as transport::request tells it, not a transport failure: the
// set's record is not the transport's, so the kind is found again.
TEST(CppParallelWire, ATransportsRefusalKeepsItsKind) {
    testenv::Watchdog wd(60, "refusal");
    WireServer srv([](WireConn &c, const WireRequest &) { c.send(WireServer::response("200 OK", {}, "ok")); });
    const std::string bad = "http://user:pw@127.0.0.1:" + std::to_string(srv.port()) + "/";
    const std::vector<http::request_builder> rbs{http::request_builder("GET", bad),
                                                 http::request_builder("GET", srv.url("/fine"))};
    http::parallel fan(http::curl(), 2);
    const results got = fan.run(rbs);
    const auto alone = http::curl().request(rbs[0]);
    ASSERT_FALSE(alone);
    ASSERT_EQ(alone.error().kind(), error_kind::refused) << alone.error().c_str();
    expect_same(got[0], alone, 0);
    ASSERT_TRUE(got[1]) << got[1].error().c_str();
    EXPECT_EQ(got[1]->text(), "ok");
}

// ---- the cap on requests in flight --------------------------------------------------

// The server counts the requests it holds at once. The first `cap` wait
// until all of them are there (so the cap is reached, not merely kept), the
// rest are held briefly; at no moment are more than `cap` held.
class CppParallelCap : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CppParallelCap, NeverMoreInFlightThanTheCapAndTheCapIsReached) {
    testenv::Watchdog wd(90, "cap");
    const std::size_t cap = GetParam();
    std::mutex m;
    std::condition_variable cv;
    std::size_t now = 0, most = 0, seen = 0;
    WireServer srv([&](WireConn &c, const WireRequest &) {
        {
            std::unique_lock<std::mutex> lk(m);
            now++;
            seen++;
            most = std::max(most, now);
            cv.notify_all();
            if (seen <= cap) cv.wait_for(lk, 10s, [&] { return now >= cap; });
        }
        c.sleep_ms(3);
        {
            const std::lock_guard<std::mutex> lk(m);
            now--;
        }
        c.send(WireServer::response("200 OK", {}, "ok"));
    });
    const std::size_t n = cap * 6 + 1;
    http::parallel fan(http::curl(), cap);
    EXPECT_EQ(fan.in_flight(), cap);
    const results got = fan.run(n, [&](std::size_t i) {
        return http::request_builder("GET", srv.url("/r" + std::to_string(i))).timeout(30s);
    });
    for (std::size_t i = 0; i < n; i++) ASSERT_TRUE(got[i]) << i << ": " << got[i].error().c_str();
    EXPECT_EQ(most, cap);
    EXPECT_EQ(srv.request_count(), n);
    // Kept connections: one per worker at most.
    EXPECT_LE(srv.connections(), static_cast<int>(cap));
}

INSTANTIATE_TEST_SUITE_P(Caps, CppParallelCap, ::testing::Values(1, 3, 8));

// ---- stopping -----------------------------------------------------------------------

TEST_F(CppParallel, AStopBeforeTheRunStartsNothing) {
    ASSERT_TRUE(http::fake_set("GET", "fake://s", 200, "", "x"));
    std::stop_source src;
    src.request_stop();
    std::atomic<int> made{0};
    http::parallel fan(fake, 4);
    const results got = fan.run(
        100,
        [&](std::size_t) {
            made++;
            return http::request_builder("GET", "fake://s");
        },
        {}, src.get_token());
    ASSERT_EQ(got.size(), 100u);
    for (const auto &r : got) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error_kind::stopped);
        EXPECT_EQ(r.error().message(), "stopped before it started");
        EXPECT_EQ(r.error().status(), 0);
    }
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(http::fake_calls(), 0u);
    // The set serves the next run as before.
    EXPECT_TRUE(fan.run(std::vector<http::request_builder>(3, http::request_builder("GET", "fake://s")))[2]);
}

// Two workers on answers paced over about a second each: a stop once both
// are under way ends them at their next piece (stopped, with their status),
// and the four not begun never start.
TEST_F(CppParallel, AStopDuringTheRunEndsThoseInFlightAndStartsNoOther) {
    testenv::Watchdog wd(60, "stop during");
    ASSERT_TRUE(http::fake_drip("fake://slow", 200, std::string(6400, 's')));
    std::stop_source src;
    http::parallel fan(fake, 2);
    results got;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread runner([&] {
        got = fan.run(std::vector<http::request_builder>(6, http::request_builder("GET", "fake://slow")), {},
                      src.get_token());
    });
    while (http::fake_calls() < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    src.request_stop();
    runner.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(got.size(), 6u);
    int in_flight = 0, not_started = 0;
    for (const auto &r : got) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error_kind::stopped);
        if (r.error().message() == "stopped by a stop request") {
            in_flight++;
            EXPECT_EQ(r.error().status(), 200);
        } else {
            EXPECT_EQ(r.error().message(), "stopped before it started");
            not_started++;
        }
    }
    EXPECT_EQ(in_flight, 2);
    EXPECT_EQ(not_started, 4);
    EXPECT_EQ(http::fake_calls(), 2u);
    // Each answer alone takes a second; the stop came after 50 ms.
    EXPECT_LT(took, 900ms);
}

// A wait of ten seconds between two tries ends at the stop; the result says
// stopped and no second try is made.
TEST_F(CppParallel, AStopEndsARetrysWait) {
    testenv::Watchdog wd(60, "retry wait");
    ASSERT_TRUE(http::fake_fail("GET", "fake://down"));
    http::retry_policy p;
    p.max_attempts = 3;
    p.base_delay = 10s;
    p.max_delay = 10s;
    p.random = [] { return 0.99; };
    std::stop_source src;
    http::parallel fan(fake, 1);
    results got;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread runner([&] {
        got = fan.run(std::vector<http::request_builder>{http::request_builder("GET", "fake://down")},
                      {.retry = &p}, src.get_token());
    });
    while (http::fake_calls() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    src.request_stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    ASSERT_FALSE(got[0]);
    EXPECT_EQ(got[0].error().kind(), error_kind::stopped);
    EXPECT_EQ(got[0].error().message(), "stopped by a stop request");
    EXPECT_EQ(http::fake_calls(), 1u);
}

// Over the wire: the server sends the head and a first piece, then a piece
// every 20 ms for two seconds; the stop closes both exchanges early.
TEST(CppParallelWire, AStopEndsBodiesInFlightOnTheWire) {
    testenv::Watchdog wd(60, "wire stop");
    WireServer srv([](WireConn &c, const WireRequest &) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst")) return;
        for (int i = 0; i < 100 && c.sleep_ms(20); i++)
            if (!c.send(std::string(64, 'w'))) return;
        c.close();
    });
    std::stop_source src;
    http::parallel fan(http::curl(), 2);
    results got;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread runner([&] {
        got = fan.run(4, [&](std::size_t) { return http::request_builder("GET", srv.url("/long")); }, {},
                      src.get_token());
    });
    ASSERT_TRUE(srv.wait_requests(2, 10000));
    std::this_thread::sleep_for(60ms);
    src.request_stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    int in_flight = 0;
    for (const auto &r : got) {
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().kind(), error_kind::stopped) << r.error().c_str();
        if (r.error().message() == "stopped by a stop request") {
            in_flight++;
            EXPECT_EQ(r.error().status(), 200);
        }
    }
    EXPECT_EQ(in_flight, 2);
    EXPECT_EQ(srv.request_count(), 2u);
}

// each(): a stop still gives one result per request; the callback asking to
// stop gets no further call.
TEST_F(CppParallel, EachDeliversEveryResultUnderAStopAndNoneAfterItsOwnStop) {
    ASSERT_TRUE(http::fake_set("GET", "fake://e", 200, "", "e"));
    http::parallel fan(fake, 4);
    std::stop_source src;
    std::vector<int> times(50, 0);
    std::size_t calls = 0, fine_after = 0;
    fan.each(
        50, [](std::size_t) { return http::request_builder("GET", "fake://e"); },
        [&](std::size_t i, http::result<http::response> r) {
            times[i]++;
            if (calls++ >= 10 && r) fine_after++;
            if (calls == 10) src.request_stop();
        },
        {}, src.get_token());
    for (int t : times) EXPECT_EQ(t, 1);
    // Only those already in flight at the stop can have finished.
    EXPECT_LT(fine_after, 4u);
    EXPECT_LE(http::fake_calls(), 10u + 4);

    calls = 0;
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "fake://e", 200, "", "e"));
    fan.each(
        50, [](std::size_t) { return http::request_builder("GET", "fake://e"); },
        [&](std::size_t, const http::result<http::response> &) { return ++calls < 5; });
    EXPECT_EQ(calls, 5u);
    // Those in flight when it stopped finish; nothing new starts.
    EXPECT_LE(http::fake_calls(), 5u + 4);
}

// ---- exceptions ---------------------------------------------------------------------

#if DRANNEL_HTTP_EXCEPTIONS
TEST_F(CppParallel, AThrowingMakerOrElementIsThatRequestsResult) {
    ASSERT_TRUE(http::fake_set("GET", "fake://x", 200, "", "fine"));
    http::parallel fan(fake, 3);
    const results got = fan.run(9, [](std::size_t i) {
        if (i == 3) throw std::runtime_error("no request 3");
        if (i == 5) throw std::bad_alloc();
        if (i == 7) throw 7;
        return http::request_builder("GET", "fake://x");
    });
    for (std::size_t i = 0; i < 9; i++) {
        if (i == 3 || i == 5 || i == 7) continue;
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ(got[i]->text(), "fine");
    }
    EXPECT_EQ(got[3].error().kind(), error_kind::refused);
    EXPECT_EQ(got[3].error().message(), "the maker threw: no request 3");
    EXPECT_EQ(got[5].error().kind(), error_kind::no_memory);
    EXPECT_EQ(got[7].error().kind(), error_kind::refused);
    EXPECT_EQ(got[7].error().message(), "the maker threw an exception");
    EXPECT_EQ(http::fake_calls(), 6u);

    auto made = std::views::iota(0, 4) | std::views::transform([](int i) {
                    if (i == 1) throw std::runtime_error("element 1");
                    return http::request_builder("GET", "fake://x");
                });
    const results r2 = fan.run(made);
    ASSERT_EQ(r2.size(), 4u);
    EXPECT_TRUE(r2[0] && r2[2] && r2[3]);
    EXPECT_EQ(r2[1].error().message(), "the maker threw: element 1");
}

// A meter's report that throws in the middle of a body: the exchange had
// begun, so the result is stopped, with the status.
TEST_F(CppParallel, AThrowingHandlerStopsItsOwnRequestOnly) {
    ASSERT_TRUE(http::fake_set("GET", "fake://x", 200, "", "fine"));
    http::progress_meter bad([](const http::progress_info &) { throw std::runtime_error("meter"); }, 0ms);
    std::vector<http::job> jobs;
    jobs.push_back({http::request_builder("GET", "fake://x"), {}});
    jobs.push_back({http::request_builder("GET", "fake://x"), {.progress = &bad}});
    jobs.push_back({http::request_builder("GET", "fake://x"), {}});
    http::parallel fan(fake, 2);
    const results got = fan.run(jobs);
    EXPECT_TRUE(got[0] && got[2]);
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error().kind(), error_kind::stopped);
    EXPECT_EQ(got[1].error().message(), "a handler threw: meter");
    EXPECT_EQ(got[1].error().status(), 200);
}

TEST_F(CppParallel, AThrowingResultCallbackStopsTheRunAndReachesTheCaller) {
    ASSERT_TRUE(http::fake_set("GET", "fake://x", 200, "", "fine"));
    http::parallel fan(fake, 4);
    std::size_t calls = 0;
    EXPECT_THROW(fan.each(
                     1000, [](std::size_t) { return http::request_builder("GET", "fake://x"); },
                     [&](std::size_t, const http::result<http::response> &) {
                         if (++calls == 3) throw std::runtime_error("enough");
                     }),
                 std::runtime_error);
    EXPECT_EQ(calls, 3u);
    EXPECT_LE(http::fake_calls(), 3u + 4);
    // The set is whole afterwards.
    EXPECT_TRUE(fan.run(std::vector<http::request_builder>(2, http::request_builder("GET", "fake://x")))[1]);
}
#endif

// ---- memory, descriptors and threads ------------------------------------------------

// While each() hands over a result, no more requests have begun and not been
// handed over than there are workers: a worker starts its next request only
// once its last result was taken. (The callback is slow and the requests
// fast, so a set that queued results would run far ahead.)
TEST_F(CppParallel, EachHoldsNoMoreResultsThanWorkers) {
    ASSERT_TRUE(http::fake_set("GET", "fake://b", 200, "", std::string(4096, 'b')));
    constexpr std::size_t kWorkers = 4;
    http::parallel fan(fake, kWorkers);
    std::size_t delivered = 0, worst = 0;
    std::vector<int> times(64, 0);
    fan.each(
        64, [](std::size_t) { return http::request_builder("GET", "fake://b"); },
        [&](std::size_t i, http::result<http::response> r) {
            ASSERT_TRUE(r);
            times[i]++;
            worst = std::max<std::size_t>(worst, http::fake_calls() - delivered);
            std::this_thread::sleep_for(2ms);
            delivered++;
        });
    EXPECT_LE(worst, kWorkers);
    for (int t : times) EXPECT_EQ(t, 1);
}

// 10,000 requests over 8 workers: the streaming form keeps resident memory
// flat between the 2,000th and the 10,000th result, and twenty runs of 1,000
// in a row do too; every answer is the right one.
// Bytes the allocator has handed out and not had back, over every arena.
// Unlike RSS this does not move with how the workers' arenas fragment (on a
// 32-bit machine, whose arenas are small, RSS creeps by megabytes while
// nothing is held), so it shows exactly what a run keeps.
long heap_in_use_kib() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

TEST_F(CppParallel, TenThousandRequestsOverEightWorkersLeaveMemoryFlat) {
    testenv::Watchdog wd(120, "ten thousand");
    for (std::size_t i = 0; i < 16; i++)
        ASSERT_TRUE(http::fake_set("GET", url_of(i), 200, "", std::string(1024 + i, 'm')));
    http::parallel fan(fake, 8);
    long at2k = 0, at10k = 0;
    std::size_t good = 0, n = 0;
    fan.each(
        10000, [](std::size_t i) { return http::request_builder("GET", url_of(i % 16)); },
        [&](std::size_t i, http::result<http::response> r) {
            if (r && r->text().size() == 1024 + i % 16) good++;
            if (++n == 2000) at2k = heap_in_use_kib();
            if (n == 10000) at10k = heap_in_use_kib();
        });
    EXPECT_EQ(good, 10000u);
    // A body kept per request would be 8 MiB more. (The sanitizers keep
    // their own allocator, quarantine and history; their own checks speak
    // there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(at10k - at2k, 1024) << at2k << " KiB then " << at10k << " KiB";
#endif

    // A result vector kept per run would be 6 MiB more, a body per request 20.
    long first = 0;
    for (int round = 0; round < 22; round++) {
        const results rs = fan.run(1000, [](std::size_t i) { return http::request_builder("GET", url_of(i % 16)); });
        ASSERT_TRUE(rs[999]);
        if (round == 1) first = heap_in_use_kib();
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(heap_in_use_kib() - first, 1024);
#else
    (void)at2k;
    (void)at10k;
    (void)first;
#endif
}

// The same over the libcurl transport with kept connections: after a first
// run has filled the pool, 10,000 more requests open no connection and
// leave the descriptor count where it was.
TEST(CppParallelWire, TenThousandKeptRequestsLeaveDescriptorsFlat) {
    testenv::Watchdog wd(280, "ten thousand kept");
    // The first eight are held until all eight are there, so that the first
    // run leaves a kept connection for every worker.
    std::mutex m;
    std::condition_variable cv;
    std::size_t seen = 0;
    WireServer srv([&](WireConn &c, const WireRequest &) {
        {
            std::unique_lock<std::mutex> lk(m);
            if (++seen <= 8) {
                cv.notify_all();
                cv.wait_for(lk, 10s, [&] { return seen >= 8; });
            }
        }
        c.send(WireServer::response("200 OK", {}, "kept"));
    });
    http::parallel fan(http::curl(), 8);
    const auto make = [&](std::size_t) { return http::request_builder("GET", srv.url("/k")).timeout(30s); };
    const results warm = fan.run(64, make);
    for (const auto &r : warm) ASSERT_TRUE(r) << r.error().c_str();
    const std::size_t fds = testenv::open_fds();
    const int conns = srv.connections();
    std::size_t good = 0;
    fan.each(10000, make, [&](std::size_t, http::result<http::response> r) {
        if (r && r->text() == "kept") good++;
    });
    EXPECT_EQ(good, 10000u);
    EXPECT_EQ(srv.request_count(), 64u + 10000);
    // Alone in its process (as under ctest) the count stays the same; after
    // other tests, idle handles of theirs may close connections to servers
    // gone, so it can only shrink.
    EXPECT_LE(testenv::open_fds(), fds);
    EXPECT_EQ(srv.connections(), conns);
    EXPECT_EQ(conns, 8);
}

TEST_F(CppParallel, DestroyingTheSetEndsItsWorkers) {
    ASSERT_TRUE(http::fake_set("GET", "fake://d", 200, "", "d"));
    // A first set, so that a sanitizer's own thread, started with the
    // first thread of the process, is there before the count.
    { http::parallel warm(fake, 1); }
    const std::size_t before = thread_count();
    {
        http::parallel fan(fake, 6);
        EXPECT_EQ(thread_count(), before + 6);
        EXPECT_TRUE(fan.run(std::vector<http::request_builder>(12, http::request_builder("GET", "fake://d")))[11]);
    }
    EXPECT_EQ(thread_count(), before);
    // Zero workers is one.
    http::parallel one(fake, 0);
    EXPECT_EQ(one.in_flight(), 1u);
    EXPECT_EQ(thread_count(), before + 1);
}

} // namespace
