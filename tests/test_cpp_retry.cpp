// SPDX-License-Identifier: MIT
// The C++ layer's retry policy with a fake clock and sleep: which outcomes
// are tried again, how often, how long each wait is, Retry-After in both
// forms and its cap, the deadline, methods that are not idempotent, and every
// std::chrono input at its extremes.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace {

namespace http = drannel::http;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// A clock that only the sleep moves (saturating at its limits), and a record
// of every wait.
struct Sim {
    // The conversion to nanoseconds is clamped before multiplying: above 9223372036854 ms the
    // product would not fit in 64 bits. The sum is then clamped too, so the clock stops at its
    // maximum instead of wrapping. Waits are expected to be zero or more.
    void advance(ms d) {
        const auto ns = std::chrono::nanoseconds::rep(
            d.count() > std::chrono::nanoseconds::max().count() / 1000000 ? std::chrono::nanoseconds::max().count()
                                                                          : d.count() * 1000000);
        now = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(http::detail::sat_add(now.time_since_epoch().count(), ns)));
    }

    std::chrono::steady_clock::time_point now{};
    std::vector<ms> waits;
    // The draw handed to the policy; 0.5 makes each jittered wait half its bound.
    double random = 0.5;

    // The hooks capture this, so the Sim has to outlive the policy and stay in place. They read
    // its members at each call, which lets a test change random or clear waits after the policy is
    // made. A deadline of 0 ms means none.
    http::retry_policy policy(int attempts, ms base = 100ms, ms max = 10s, ms deadline = 0ms) {
        http::retry_policy p;
        p.max_attempts = attempts;
        p.base_delay = base;
        p.max_delay = max;
        p.deadline = deadline;
        p.now = [this] { return now; };
        // Fixed, so a Retry-After date gives the same wait on each attempt, however far the steady
        // clock has moved.
        p.wall_now = [] { return std::chrono::system_clock::time_point(784111777s); };
        // Records the wait and moves the clock by it, which is what makes a deadline come closer
        // without real time passing.
        p.sleep = [this](ms d) {
            waits.push_back(d);
            advance(d);
        };
        p.random = [this] { return random; };
        return p;
    }
};

class CppRetry : public ::testing::Test {
protected:
    void SetUp() override { http::fake_reset(); }
    void TearDown() override { http::fake_reset(); }
    // Made when the fixture is constructed, before SetUp() resets the routes, so the handle has to
    // work across a reset.
    http::transport fake = http::fake();
    // gtest constructs a new fixture for each test, so waits and clock start afresh.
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
    // Four attempts have three waits between them, none after the last, hence the 4 and the 3
    // below.
    const auto p = sim.policy(4);
    auto r = http::fake().get("u", {.retry = &p});
    EXPECT_EQ(http::fake_calls("GET", "u"), o.retried ? 4u : 1u);
    EXPECT_EQ(sim.waits.size(), o.retried ? 3u : 0u);
    if (o.status) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status(), o.status); // the last answer is returned as it is
    } else {
        // A transport failure has no answer to hand back, so the last error is what the caller
        // gets.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), http::error_kind::transport);
    }
    http::fake_reset();
}
// The class of the status does not decide: 408 and 429 are tried again although they are 4xx, and
// 501 is not although it is 5xx.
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
    // Replaces the Sim's own sleep, so here neither waits nor clock change. The third try gets the
    // good answer, and two of the five attempts stay unused.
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
    // The bound doubles from 100 ms until the maximum of 1000 ms holds it; 1600 would be next.
    // Seven attempts give six waits.
    const std::vector<ms> bounds = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    ASSERT_EQ(sim.waits.size(), bounds.size());
    for (size_t i = 0; i < bounds.size(); i++) {
        EXPECT_LE(sim.waits[i], bounds[i]) << i;
        // A share is rounded down to whole milliseconds: 0.999999 of 100 ms is 99 ms, hence the
        // tolerance of one.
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
    // A quarter of each bound. The series starts at 100 ms again although the policy object was
    // used before, so the back-off is kept per call and not in the policy.
    EXPECT_EQ(sim.waits, (std::vector<ms>{25ms, 50ms, 100ms, 200ms, 250ms, 250ms}));
}

TEST_F(CppRetry, DefaultRandomStaysWithinTheBounds) {
    ASSERT_TRUE(http::fake_set("GET", "u", 500));
    auto p = sim.policy(6, 40ms, 300ms);
    // With no function set, the layer draws its own numbers, so only the limits can be checked.
    p.random = nullptr;
    for (int round = 0; round < 20; round++) (void)fake.get("u", {.retry = &p});
    const std::vector<ms> bounds = {40ms, 80ms, 160ms, 300ms, 300ms};
    // 20 rounds with 5 waits each, for 6 attempts.
    ASSERT_EQ(sim.waits.size(), 100u);
    for (size_t i = 0; i < sim.waits.size(); i++) {
        EXPECT_GE(sim.waits[i], 0ms);
        // The remainder gives the wait's place in its round. The fourth bound would be 320 ms and
        // is held at 300.
        EXPECT_LE(sim.waits[i], bounds[i % 5]) << i;
    }
}

TEST_F(CppRetry, RetryAfterInSecondsAndAsAnHttpDate) {
    ASSERT_TRUE(http::fake_set("GET", "s", 429, "Retry-After: 7\n"));
    auto p = sim.policy(3);
    (void)fake.get("s", {.retry = &p});
    // The server's 7 seconds replace the jittered wait entirely; the draw of 0.5 does not shorten
    // them.
    EXPECT_EQ(sim.waits, (std::vector<ms>{7000ms, 7000ms}));

    // wall_now is Sun, 06 Nov 1994 08:49:37 GMT: twelve seconds later.
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "d", 503, "Retry-After: Sun, 06 Nov 1994 08:49:49 GMT\n"));
    // The policy above has a maximum of 10 s, and a wait of 12 s would end its tries at once, so
    // this case needs a larger one.
    const auto longer = sim.policy(3, 100ms, 60s);
    (void)fake.get("d", {.retry = &longer});
    EXPECT_EQ(sim.waits, (std::vector<ms>{12000ms, 12000ms}));

    // A date in the past waits nothing; a value of neither form falls back to jitter.
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "past", 503, "Retry-After: Sat, 05 Nov 1994 08:49:37 GMT\n"));
    (void)fake.get("past", {.retry = &p});
    EXPECT_EQ(sim.waits, (std::vector<ms>{0ms, 0ms}));
    sim.waits.clear();
    ASSERT_TRUE(http::fake_set("GET", "junk", 503, "Retry-After: soon\n"));
    (void)fake.get("junk", {.retry = &p});
    // Jitter as if no header had been sent: half of 100 ms, then half of 200 ms.
    EXPECT_EQ(sim.waits, (std::vector<ms>{50ms, 100ms}));
}

TEST(CppRetryAfter, ParsesBothForms) {
    const auto wall = std::chrono::system_clock::time_point(784111777s); // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(http::retry_after("120", wall), ms(120000));
    // Blanks around the number are accepted.
    EXPECT_EQ(http::retry_after(" 0 ", wall), ms(0));
    EXPECT_EQ(http::retry_after("Sun, 06 Nov 1994 08:50:37 GMT", wall), ms(60000));
    EXPECT_EQ(http::retry_after("Thu, 01 Jan 1970 00:00:00 GMT", wall), ms(0));
    // The wall time is that very midnight, so the wait is exactly 0. Reading the leap day as 1
    // March would give a whole day.
    EXPECT_EQ(http::retry_after("Mon, 29 Feb 2044 00:00:00 GMT", std::chrono::system_clock::time_point(2340316800s)),
              ms(0));
    // No value is different from a wait of 0: it tells the caller to fall back to its own
    // back-off. Signs, trailing letters, an unknown month, an hour of 25 and the older date form
    // with a two-digit year are all turned down.
    EXPECT_FALSE(http::retry_after("", wall));
    EXPECT_FALSE(http::retry_after("-5", wall));
    EXPECT_FALSE(http::retry_after("12s", wall));
    EXPECT_FALSE(http::retry_after("Sun, 06 Xyz 1994 08:49:37 GMT", wall));
    EXPECT_FALSE(http::retry_after("Sun, 06 Nov 1994 25:49:37 GMT", wall));
    EXPECT_FALSE(http::retry_after("Sunday, 06-Nov-94 08:49:37 GMT", wall));
}

TEST_F(CppRetry, TheDeadlineEndsTheTriesWithTheLastResult) {
    ASSERT_TRUE(http::fake_set("GET", "u", 503, "Retry-After: 4\n"));
    // Ten attempts are far more than fit, so the deadline and not the count has to end the tries.
    auto p = sim.policy(10, 100ms, 10s, 10s);
    auto r = fake.get("u", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 503);
    // 4 s and 8 s fit in 10 s; a third wait would end at 12 s.
    EXPECT_EQ(sim.waits, (std::vector<ms>{4000ms, 4000ms}));
    EXPECT_EQ(http::fake_calls("GET", "u"), 3u);
}

// A deadline reached exactly is a deadline passed: not even a try that
// needs no wait starts then.
TEST_F(CppRetry, NoTryStartsOnceTheDeadlineIsReached) {
    ASSERT_TRUE(http::fake_set("GET", "u", 503, "Retry-After: 10\n"));
    auto p = sim.policy(5, 100ms, 10s, 10s);
    // The first wait ends exactly at the 10 s deadline and still gets its try, the second call.
    // This hook changes the route to ask for no wait, so after that call only the deadline can
    // prevent a third.
    p.sleep = [this](ms d) {
        sim.waits.push_back(d);
        sim.advance(d);
        EXPECT_TRUE(http::fake_set("GET", "u", 503, "Retry-After: 0\n"));
    };
    auto r = fake.get("u", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 503);
    EXPECT_EQ(sim.waits, (std::vector<ms>{10000ms}));
    EXPECT_EQ(http::fake_calls("GET", "u"), 2u);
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
    // PUT is idempotent and uses all three attempts under the same policy.
    EXPECT_EQ(http::fake_calls("PUT", "u"), 3u);

    p.retry_non_idempotent = true;
    (void)fake.post("u", "x", "", {.retry = &p});
    // The count goes on from the single POST above: 1 + 3.
    EXPECT_EQ(http::fake_calls("POST", "u"), 4u);
}

TEST_F(CppRetry, RefusalsStopsAndCapsAreNotRetried) {
    auto p = sim.policy(3);
    // The URL is refused before anything is sent, so trying again could not change the outcome.
    EXPECT_EQ(fake.get("bad url", {.retry = &p}).error().kind(), http::error_kind::refused);
    ASSERT_TRUE(http::fake_set("GET", "big", 200, "", "0123456789"));
    // The same body would pass the cap of 2 each time, so the error is final after one call.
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
    EXPECT_EQ(sim.waits.size(), 2u);
    int tries = 0;
    // The free function is told the method, since it cannot see what the callable sends. The inner
    // get() has no policy of its own; with one, the tries would multiply.
    auto g = http::retry(p, "GET", [&] {
        tries++;
        return fake.get("f");
    });
    EXPECT_FALSE(g);
    EXPECT_EQ(tries, 3);
}

// ---- Retry-After against the policy's cap ------------------------------------------

struct Capped {
    const char *name;
    const char *retry_after;
    ms max_delay;
    std::vector<ms> waits; // with 3 attempts
};
void PrintTo(const Capped &c, std::ostream *os) { *os << c.name; }

class CppRetryAfterCap : public ::testing::TestWithParam<Capped> {};
TEST_P(CppRetryAfterCap, IsWaitedWithinTheCapAndEndsTheTriesPastIt) {
    http::fake_reset();
    Sim sim;
    const Capped &c = GetParam();
    ASSERT_TRUE(http::fake_set("GET", "u", 503, std::string("Retry-After: ") + c.retry_after + "\n", "busy"));
    // The base of 100 ms plays no part here, because each row's Retry-After is valid and takes the
    // place of the jitter.
    const auto p = sim.policy(3, 100ms, c.max_delay);
    auto r = http::fake().get("u", {.retry = &p});
    EXPECT_EQ(sim.waits, c.waits);
    // Each wait is followed by one more call, so an empty list means that the first answer was
    // final.
    EXPECT_EQ(http::fake_calls("GET", "u"), c.waits.size() + 1);
    // Past the cap the server's answer comes back as it is.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 503);
    EXPECT_EQ(r->text(), "busy");
    http::fake_reset();
}
// The cap is inclusive: 10 s under 10 s is waited, 11 s ends the tries rather than being shortened
// to 10. A number too large for milliseconds becomes the largest whole second that fits, and under
// ms::max() it is still waited. A negative cap acts as 0, which lets only a Retry-After of 0
// through.
INSTANTIATE_TEST_SUITE_P(
    Waits, CppRetryAfterCap,
    ::testing::Values(Capped{"withinTheCap", "7", 10s, {7s, 7s}}, Capped{"exactlyTheCap", "10", 10s, {10s, 10s}},
                      Capped{"aSecondPastTheCap", "11", 10s, {}},
                      Capped{"elevenDaysUnderTheDefaultCap", "999999999", http::retry_policy{}.max_delay, {}},
                      Capped{"moreSecondsThanMillisecondsHold", "99999999999999999999999", ms::max(),
                             {ms(LLONG_MAX / 1000 * 1000), ms(LLONG_MAX / 1000 * 1000)}},
                      Capped{"aDateInTheYear9999", "Fri, 31 Dec 9999 23:59:59 GMT", 10s, {}},
                      Capped{"aDateWithinTheCap", "Sun, 06 Nov 1994 08:49:45 GMT", 10s, {8s, 8s}},
                      Capped{"zeroUnderAZeroCap", "0", 0ms, {0ms, 0ms}},
                      Capped{"oneUnderAZeroCap", "1", 0ms, {}},
                      Capped{"aNegativeCapIsZero", "1", -1s, {}},
                      Capped{"aNegativeCapStillAllowsZero", "0", ms::min(), {0ms, 0ms}}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- every std::chrono input at its extremes -------------------------------------------

// One policy member (or clock) at an extreme, the rest ordinary; 503 answers
// with Retry-After when retry_after is set. Nothing may overflow (the suite
// runs under UBSan), and the waits are what the rules say.
struct Extreme {
    const char *name;
    // With the defaults from here on a row waits 50 ms and 100 ms: half of the bounds 100 and 200.
    int attempts = 3;
    ms base = 100ms;
    ms max = 10s;
    ms deadline = 0ms;
    // Null sends no header, so the jittered back-off decides the waits.
    const char *retry_after = nullptr;
    double random = 0.5;
    std::chrono::steady_clock::time_point start{};
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(784111777s);
    bool clock_moves = true; // false: the sleep leaves the clock where it was
    // The waits expected; the number of calls is checked as one more than their count.
    std::vector<ms> waits;
};
void PrintTo(const Extreme &e, std::ostream *os) { *os << e.name; }

// Starts from the defaults and lets set change only the members the row is about. A lambda without
// captures converts to the plain function pointer.
Extreme row(const char *name, std::vector<ms> waits, void (*set)(Extreme &)) {
    Extreme e;
    e.name = name;
    e.waits = std::move(waits);
    set(e);
    return e;
}

class CppRetryExtreme : public ::testing::TestWithParam<Extreme> {};
TEST_P(CppRetryExtreme, WaitsAsTheRulesSay) {
    http::fake_reset();
    const Extreme &e = GetParam();
    ASSERT_TRUE(http::fake_set("GET", "u", 503, e.retry_after ? std::string("Retry-After: ") + e.retry_after + "\n" : ""));
    Sim sim;
    sim.now = e.start;
    sim.random = e.random;
    auto p = sim.policy(e.attempts, e.base, e.max, e.deadline);
    // Replaces the Sim's fixed wall time with the row's. The reference is to the test's parameter,
    // which outlives the call.
    p.wall_now = [&e] { return e.wall; };
    // Leaves the clock alone, so a policy that measured its deadline by the clock only would see
    // no time pass.
    if (!e.clock_moves) p.sleep = [&sim](ms d) { sim.waits.push_back(d); };
    auto r = http::fake().get("u", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(sim.waits, e.waits);
    // This holds whichever limit ended the tries: attempts, cap or deadline.
    EXPECT_EQ(http::fake_calls("GET", "u"), e.waits.size() + 1);
    http::fake_reset();
}
using sclock = std::chrono::steady_clock;
using wclock = std::chrono::system_clock;
constexpr ms kMax = ms::max();
// This is 2^62, the smallest value whose double no longer fits in 64 signed bits.
const ms kHalfMax = ms(LLONG_MAX / 2 + 1);
INSTANTIATE_TEST_SUITE_P(
    Inputs, CppRetryExtreme,
    ::testing::Values(
        row("baseZero", {0ms, 0ms}, [](Extreme &e) { e.base = 0ms; }),
        row("baseNegative", {0ms, 0ms}, [](Extreme &e) { e.base = -5s; }),
        row("baseMin", {0ms, 0ms}, [](Extreme &e) { e.base = ms::min(); }),
        row("baseMaxIsCappedByMax", {5s, 5s}, [](Extreme &e) { e.base = kMax; }),
        row("maxZero", {0ms, 0ms}, [](Extreme &e) { e.max = 0ms; }),
        row("maxNegative", {0ms, 0ms}, [](Extreme &e) { e.max = -1s; }),
        row("maxMin", {0ms, 0ms}, [](Extreme &e) { e.max = ms::min(); }),
        row("baseAndMaxAtMax", {ms(LLONG_MAX / 2), ms(LLONG_MAX / 2)},
            [](Extreme &e) { e.base = e.max = kMax; }),
        row("doublingPastHalfTheMaxSaturates", {ms(LLONG_MAX / 4 + 1), ms(LLONG_MAX / 2)},
            [](Extreme &e) {
                // The first bound is 2^62, and half of it is 2^61, or LLONG_MAX / 4 + 1. Doubling
                // would give 2^63, so the second bound stays at LLONG_MAX, and half of that rounds
                // down to LLONG_MAX / 2.
                e.base = kHalfMax;
                e.max = kMax;
            }),
        row("manyDoublingsOfOneMillisecond", {1ms, 2ms, 4ms, 8ms, 16ms, 32ms, 64ms},
            [](Extreme &e) {
                // Eight attempts give seven waits, enough to show each doubling from 1 ms to 64
                // ms.
                e.attempts = 8;
                e.base = 1ms;
                e.max = kMax;
                e.random = 1.0; // at or past 1: the whole bound
            }),
        row("randomOneIsTheBound", {kMax, kMax},
            [](Extreme &e) {
                // Both waits are the same, because doubling the largest value has to leave it
                // there.
                e.base = e.max = kMax;
                e.random = 1.0;
            }),
        row("randomAboveOneIsTheBound", {10s, 10s},
            [](Extreme &e) {
                // Base and maximum are both 10 s, so a draw of 7 taken literally would give 70 s.
                e.base = 10s;
                e.random = 7.0;
            }),
        // floor((2^53 - 1) * (2^63 - 1) / 2^53), exactly.
        row("randomJustBelowOne", {ms(LLONG_MAX - 1024), ms(LLONG_MAX - 1024)},
            [](Extreme &e) {
                e.base = e.max = kMax;
                // The largest double below 1, (2^53 - 1) / 2^53. A double cannot hold LLONG_MAX
                // exactly, so this row would expose a share computed in floating point.
                e.random = std::nextafter(1.0, 0.0);
            }),
        // 0.3 is just below 3/10: the exact share of 100 and 200 ms rounds
        // down, where a double product would have rounded up to 30 and 60.
        row("randomShareIsExact", {29ms, 59ms}, [](Extreme &e) { e.random = 0.3; }),
        row("randomShareOfTheLargestBound", {ms(LLONG_MAX / 4), ms(LLONG_MAX / 4)},
            [](Extreme &e) {
                e.base = e.max = kMax;
                e.random = 0.25;
            }),
        row("randomNaNIsZero", {0ms, 0ms}, [](Extreme &e) { e.random = std::nan(""); }),
        row("randomNegativeIsZero", {0ms, 0ms}, [](Extreme &e) { e.random = -1.0; }),
        row("randomInfinityIsTheBound", {100ms, 200ms},
            [](Extreme &e) { e.random = std::numeric_limits<double>::infinity(); }),
        row("deadlineZeroIsNone", {4s, 4s}, [](Extreme &e) { e.retry_after = "4"; }),
        row("deadlineNegativeIsNone", {4s, 4s},
            [](Extreme &e) {
                e.retry_after = "4";
                // Taken as no deadline rather than as one already passed, which would allow no
                // wait at all.
                e.deadline = -1s;
            }),
        row("deadlineMinIsNone", {4s, 4s},
            [](Extreme &e) {
                e.retry_after = "4";
                e.deadline = ms::min();
            }),
        row("deadlineMax", {4s, 4s},
            [](Extreme &e) {
                e.retry_after = "4";
                // Added to a clock reading this could overflow; here it must simply never be
                // reached.
                e.deadline = kMax;
            }),
        row("deadlineEndsTheWaitsThatDoNotFit", {4s, 4s},
            [](Extreme &e) {
                // Three attempts would stop after two waits anyway; with ten, the stop has to come
                // from the third wait, which would end at 12 s.
                e.attempts = 10;
                e.retry_after = "4";
                e.deadline = 10s;
            }),
        row("aHugeRetryAfterAgainstADeadline", {},
            [](Extreme &e) {
                e.retry_after = "10000000000"; // 1e10 s
                e.max = kMax;
                // The maximum allows the wait, so only the deadline stands against it. A wait that
                // does not fit is not shortened: the first answer comes back at once.
                e.deadline = 1s;
            }),
        row("aDateInTheYear9999AgainstADeadline", {},
            [](Extreme &e) {
                e.retry_after = "Fri, 31 Dec 9999 23:59:59 GMT";
                e.max = kMax;
                e.deadline = 1s;
            }),
        row("aHugeRetryAfterWithoutADeadline", {ms(10000000000000), ms(10000000000000)},
            [](Extreme &e) {
                e.retry_after = "10000000000";
                e.max = kMax;
            }),
        row("clockAtItsMaximum", {4s, 4s},
            [](Extreme &e) {
                e.retry_after = "4";
                e.deadline = 10s;
                // The end of the deadline lies past what the clock can show, and the clock cannot
                // move further. The two waits still fit, and the three attempts end the tries.
                e.start = sclock::time_point::max();
            }),
        row("clockAtItsMinimum", {4s, 4s},
            [](Extreme &e) {
                e.attempts = 10;
                e.retry_after = "4";
                e.deadline = 10s;
                e.start = sclock::time_point::min();
            }),
        row("aClockThatStandsStill", {4s, 4s},
            [](Extreme &e) {
                e.attempts = 10;
                e.retry_after = "4";
                e.deadline = 10s;
                // The waits already made count towards the deadline even though the clock shows no
                // progress: 4 s and 8 s fit, 12 s does not.
                e.clock_moves = false;
            }),
        row("aDeadlineLongerThanTheClockCanShow", {ms(10000000000000), ms(10000000000000)},
            [](Extreme &e) {
                e.attempts = 10;
                e.retry_after = "10000000000"; // 1e10 s: past the clock's range after one wait
                e.max = kMax;
                // Exactly two waits of 10000000000000 ms. The clock sticks at its maximum during
                // the first, so the second is judged by the sum of the waits; it ends right at the
                // deadline, is still allowed, and nothing follows it.
                e.deadline = ms(20000000000000);
            }),
        row("wallClockAtItsMaximum", {0ms, 0ms},
            [](Extreme &e) {
                e.retry_after = "Sun, 06 Nov 1994 08:49:49 GMT";
                // The date is far in the past of this wall clock, so the wait is 0 and not a
                // negative number.
                e.wall = wclock::time_point::max();
            }),
        row("wallClockAtItsMinimum", {ms(784111789000 + 9223372036855), ms(784111789000 + 9223372036855)},
            [](Extreme &e) {
                e.retry_after = "Sun, 06 Nov 1994 08:49:49 GMT";
                e.max = kMax;
                // With a nanosecond clock the minimum lies 9223372036854.775808 ms before the
                // epoch. The difference is rounded up to whole milliseconds, hence the 855 at the
                // end of the second term, so that the wait does not end before the date.
                e.wall = wclock::time_point::min();
            }),
        row("wallClockAtItsMinimumPastTheCap", {},
            [](Extreme &e) {
                e.retry_after = "Sun, 06 Nov 1994 08:49:49 GMT";
                // The same wait against the default maximum of 10 s: it is past the cap, so no
                // retry is made.
                e.wall = wclock::time_point::min();
            }),
        row("attemptsMaxStopAtTheDeadline", {4s, 4s},
            [](Extreme &e) {
                // The number of attempts must not be used in arithmetic that overflows; the
                // deadline ends the tries after two waits.
                e.attempts = INT_MAX;
                e.retry_after = "4";
                e.deadline = 10s;
            }),
        row("attemptsZeroTriesOnce", {}, [](Extreme &e) { e.attempts = 0; }),
        row("attemptsNegativeTriesOnce", {}, [](Extreme &e) { e.attempts = INT_MIN; })),
    [](const auto &i) { return std::string(i.param.name); });

// retry_after() alone: never negative, saturating, whatever the wall clock.
struct AfterExtreme {
    const char *name;
    const char *value;
    std::chrono::system_clock::time_point wall;
    ms wait;
};
void PrintTo(const AfterExtreme &a, std::ostream *os) { *os << a.name; }
class CppRetryAfterExtreme : public ::testing::TestWithParam<AfterExtreme> {};
TEST_P(CppRetryAfterExtreme, Parses) {
    // The result is an optional, and an empty one equals no wait, so a value that failed to parse
    // fails here too.
    EXPECT_EQ(http::retry_after(GetParam().value, GetParam().wall), GetParam().wait);
}
const auto kWall = std::chrono::system_clock::time_point(784111777s); // Sun, 06 Nov 1994 08:49:37 GMT
// 9223372036854775 s is the last whole second whose milliseconds fit in 64 bits, so a second more
// gives the same wait. Leading zeros do not count as size: 27 digits can still mean 7. With the
// wall clock at either limit the date is not a whole number of milliseconds away, and both results
// are rounded up: 9223372036854.775808 becomes 9223372036855.
INSTANTIATE_TEST_SUITE_P(
    Values, CppRetryAfterExtreme,
    ::testing::Values(
        AfterExtreme{"zero", "0", kWall, 0ms}, AfterExtreme{"leadingZeros", "000000000000000000000000007", kWall, 7s},
        AfterExtreme{"largestWholeSecond", "9223372036854775", kWall, ms(9223372036854775000)},
        AfterExtreme{"pastTheLargestSaturates", "9223372036854776", kWall, ms(9223372036854775000)},
        AfterExtreme{"farPastSaturates", "99999999999999999999999999999999", kWall, ms(9223372036854775000)},
        AfterExtreme{"year9999", "Fri, 31 Dec 9999 23:59:59 GMT", kWall, ms((253402300799 - 784111777) * 1000)},
        AfterExtreme{"year0000IsPast", "Sat, 01 Jan 0000 00:00:00 GMT", kWall, 0ms},
        AfterExtreme{"wallAtMax", "Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::system_clock::time_point::max(),
                     ms(253402300799000 - 9223372036854)},
        AfterExtreme{"wallAtMin", "Thu, 01 Jan 1970 00:00:00 GMT", std::chrono::system_clock::time_point::min(),
                     ms(9223372036855)},
        AfterExtreme{"wallAtEpoch", "Thu, 01 Jan 1970 00:00:01 GMT", std::chrono::system_clock::time_point{}, 1s}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
