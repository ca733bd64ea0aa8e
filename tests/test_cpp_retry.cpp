// The C++ layer's retry policy with a fake clock and sleep: which outcomes
// are tried again, how often, how long each wait is, Retry-After in both
// forms, the deadline, and methods that are not idempotent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace {

namespace http = drannel::http;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A clock that only the sleep moves, and a record of every wait.
struct Sim {
    std::chrono::steady_clock::time_point now{};
    std::vector<ms> waits;
    double random = 0.5;

    http::retry_policy policy(int attempts, ms base = 100ms, ms max = 10s, ms deadline = 0ms) {
        http::retry_policy p;
        p.max_attempts = attempts;
        p.base_delay = base;
        p.max_delay = max;
        p.deadline = deadline;
        p.now = [this] { return now; };
        p.wall_now = [] { return std::chrono::system_clock::time_point(784111777s); };
        p.sleep = [this](ms d) {
            waits.push_back(d);
            now += d;
        };
        p.random = [this] { return random; };
        return p;
    }
};

class CppRetry : public ::testing::Test {
protected:
    void SetUp() override { http::fake_reset(); }
    void TearDown() override { http::fake_reset(); }
    http::transport fake = http::fake();
    Sim sim;
};

struct Outcome {
    const char *name;
    long status; // 0: a transport failure
    bool retried;
};
void PrintTo(const Outcome &o, std::ostream *os) { *os << o.name; }

class CppRetryOutcome : public ::testing::TestWithParam<Outcome> {};
TEST_P(CppRetryOutcome, IsTriedAgainOnlyWhenWorthIt) {
    http::fake_reset();
    Sim sim;
    const Outcome &o = GetParam();
    if (o.status)
        ASSERT_TRUE(http::fake_set("GET", "u", o.status));
    else
        ASSERT_TRUE(http::fake_fail("GET", "u", "connection refused"));
    const auto p = sim.policy(4);
    auto r = http::fake().get("u", {.retry = &p});
    EXPECT_EQ(http::fake_calls("GET", "u"), o.retried ? 4u : 1u);
    EXPECT_EQ(sim.waits.size(), o.retried ? 3u : 0u);
    if (o.status) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status(), o.status); // the last answer is returned as it is
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), http::error_kind::transport);
    }
    http::fake_reset();
}
INSTANTIATE_TEST_SUITE_P(Outcomes, CppRetryOutcome,
                         ::testing::Values(Outcome{"transportFailure", 0, true}, Outcome{"s408", 408, true},
                                           Outcome{"s429", 429, true}, Outcome{"s500", 500, true},
                                           Outcome{"s502", 502, true}, Outcome{"s503", 503, true},
                                           Outcome{"s504", 504, true}, Outcome{"s200", 200, false},
                                           Outcome{"s404", 404, false}, Outcome{"s501", 501, false},
                                           Outcome{"s400", 400, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(CppRetry, StopsAtTheFirstGoodAnswer) {
    // A route that fails twice, then answers: re-scripted from the retry's sleep.
    ASSERT_TRUE(http::fake_set("GET", "u", 503));
    auto p = sim.policy(5);
    int slept = 0;
    p.sleep = [&](ms) {
        if (++slept == 2) {
            EXPECT_TRUE(http::fake_set("GET", "u", 200, "", "done"));
        }
    };
    auto r = fake.get("u", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "done");
    EXPECT_EQ(http::fake_calls("GET", "u"), 3u);
}

TEST_F(CppRetry, WaitsAreFullJitterOfAnExponentialCappedAtTheMaximum) {
    ASSERT_TRUE(http::fake_set("GET", "u", 503));
    // With the largest random draw each wait is its bound: 100, 200, 400, 800, then capped.
    sim.random = 0.999999;
    auto p = sim.policy(7, 100ms, 1000ms);
    (void)fake.get("u", {.retry = &p});
    const std::vector<ms> bounds = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    ASSERT_EQ(sim.waits.size(), bounds.size());
    for (size_t i = 0; i < bounds.size(); i++) {
        EXPECT_LE(sim.waits[i], bounds[i]) << i;
        EXPECT_GE(sim.waits[i], bounds[i] - 1ms) << i;
    }
    // The smallest draw waits nothing; a middle one waits a share of the bound.
    sim.waits.clear();
    sim.random = 0;
    (void)fake.get("u", {.retry = &p});
    EXPECT_EQ(sim.waits, std::vector<ms>(6, 0ms));
    sim.waits.clear();
    sim.random = 0.25;
    (void)fake.get("u", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{25ms, 50ms, 100ms, 200ms, 250ms, 250ms}));
}

TEST_F(CppRetry, DefaultRandomStaysWithinTheBounds) {
    ASSERT_TRUE(http::fake_set("GET", "u", 500));
    auto p = sim.policy(6, 40ms, 300ms);
    p.random = nullptr;
    for (int round = 0; round < 20; round++) (void)fake.get("u", {.retry = &p});
    const std::vector<ms> bounds = {40ms, 80ms, 160ms, 300ms, 300ms};
    ASSERT_EQ(sim.waits.size(), 100u);
    for (size_t i = 0; i < sim.waits.size(); i++) {
        EXPECT_GE(sim.waits[i], 0ms);
        EXPECT_LE(sim.waits[i], bounds[i % 5]) << i;
    }
}

TEST_F(CppRetry, RetryAfterInSecondsAndAsAnHttpDate) {
    ASSERT_TRUE(http::fake_set("GET", "s", 429, "Retry-After: 7\n"));
    auto p = sim.policy(3);
    (void)fake.get("s", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{7000ms, 7000ms}));

    // wall_now is Sun, 06 Nov 1994 08:49:37 GMT: twelve seconds later.
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "d", 503, "Retry-After: Sun, 06 Nov 1994 08:49:49 GMT\n"));
    (void)fake.get("d", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{12000ms, 12000ms}));

    // A date in the past waits nothing; a value of neither form falls back to jitter.
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "past", 503, "Retry-After: Sat, 05 Nov 1994 08:49:37 GMT\n"));
    (void)fake.get("past", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{0ms, 0ms}));
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "junk", 503, "Retry-After: soon\n"));
    (void)fake.get("junk", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{50ms, 100ms}));
}

TEST(CppRetryAfter, ParsesBothForms) {
    const auto wall = std::chrono::system_clock::time_point(784111777s); // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(http::retry_after("120", wall), ms(120000));
    EXPECT_EQ(http::retry_after(" 0 ", wall), ms(0));
    EXPECT_EQ(http::retry_after("Sun, 06 Nov 1994 08:50:37 GMT", wall), ms(60000));
    EXPECT_EQ(http::retry_after("Thu, 01 Jan 1970 00:00:00 GMT", wall), ms(0));
    EXPECT_EQ(http::retry_after("Mon, 29 Feb 2044 00:00:00 GMT", std::chrono::system_clock::time_point(2340316800s)),
              ms(0));
    EXPECT_FALSE(http::retry_after("", wall));
    EXPECT_FALSE(http::retry_after("-5", wall));
    EXPECT_FALSE(http::retry_after("12s", wall));
    EXPECT_FALSE(http::retry_after("Sun, 06 Xyz 1994 08:49:37 GMT", wall));
    EXPECT_FALSE(http::retry_after("Sun, 06 Nov 1994 25:49:37 GMT", wall));
    EXPECT_FALSE(http::retry_after("Sunday, 06-Nov-94 08:49:37 GMT", wall));
}

TEST_F(CppRetry, TheDeadlineEndsTheTriesWithTheLastResult) {
    ASSERT_TRUE(http::fake_set("GET", "u", 503, "Retry-After: 4\n"));
    auto p = sim.policy(10, 100ms, 10s, 10s);
    auto r = fake.get("u", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 503);
    // 4 s and 8 s fit in 10 s; a third wait would end at 12 s.
    EXPECT_EQ(sim.waits, (std::vector<ms>{4000ms, 4000ms}));
    EXPECT_EQ(http::fake_calls("GET", "u"), 3u);
}

TEST_F(CppRetry, NonIdempotentMethodsAreTriedOnceUnlessAsked) {
    ASSERT_TRUE(http::fake_set("POST", "u", 503));
    auto p = sim.policy(3);
    (void)fake.post("u", "x", "", {.retry = &p});
    EXPECT_EQ(http::fake_calls("POST", "u"), 1u);
    ASSERT_TRUE(http::fake_set("PATCH", "u", 503));
    (void)fake.request(http::request_builder("PATCH", "u"), {.retry = &p});
    EXPECT_EQ(http::fake_calls("PATCH", "u"), 1u);
    ASSERT_TRUE(http::fake_set("PUT", "u", 503));
    (void)fake.request(http::request_builder("PUT", "u"), {.retry = &p});
    EXPECT_EQ(http::fake_calls("PUT", "u"), 3u);

    p.retry_non_idempotent = true;
    (void)fake.post("u", "x", "", {.retry = &p});
    EXPECT_EQ(http::fake_calls("POST", "u"), 4u);
}

TEST_F(CppRetry, RefusalsStopsAndCapsAreNotRetried) {
    auto p = sim.policy(3);
    EXPECT_EQ(fake.get("bad url", {.retry = &p}).error().kind(), http::error_kind::refused);
    ASSERT_TRUE(http::fake_set("GET", "big", 200, "", "0123456789"));
    EXPECT_EQ(fake.get("big", {.body_cap = 2, .retry = &p}).error().kind(), http::error_kind::cap_reached);
    EXPECT_EQ(http::fake_calls("GET", "big"), 1u);
    EXPECT_TRUE(sim.waits.empty());
}

TEST_F(CppRetry, RangesAndTheFreeFunctionRetryToo) {
    ASSERT_TRUE(http::fake_fail("GET", "f", "reset"));
    auto p = sim.policy(3);
    auto r = fake.range("f", 0, 3, {.retry = &p});
    ASSERT_FALSE(r);
    EXPECT_EQ(http::fake_calls("GET", "f"), 3u);
    int tries = 0;
    auto g = http::retry(p, "GET", [&] {
        tries++;
        return fake.get("f");
    });
    EXPECT_FALSE(g);
    EXPECT_EQ(tries, 3);
}

} // namespace
