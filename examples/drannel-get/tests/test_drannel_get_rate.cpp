// SPDX-License-Identifier: MIT
// drannel-get's rate unit: --limit-rate's argument, and the token bucket on a
// clock the test moves, so nothing sleeps: the waits it asks for, a long run
// that holds the rate, and threads that share one bucket.
#include "rate.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace {

struct ParseCase {
    const char *name;
    const char *text;
    long long want; // -1: refused
};

void PrintTo(const ParseCase &p, std::ostream *os) { *os << p.name; }

class RateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RateParse, TakesWholeBytesPerSecondWithABinarySuffix) {
    long long got = -7;
    int rc = rate_parse(GetParam().text, &got);
    if (GetParam().want < 0) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(got, -7) << "a refusal leaves the value untouched";
    } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got, GetParam().want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RateParse,
    ::testing::Values(
        ParseCase{"bytes", "1000", 1000}, ParseCase{"one", "1", 1},
        ParseCase{"kilo", "100K", 102400}, ParseCase{"kilo_lower", "100k", 102400},
        ParseCase{"mega", "2M", 2097152}, ParseCase{"mega_lower", "2m", 2097152},
        ParseCase{"giga", "1G", 1073741824}, ParseCase{"leading_zeros", "007K", 7168},
        ParseCase{"largest", "9223372036854775807", LLONG_MAX},
        ParseCase{"largest_in_kilo", "9007199254740991K", 9007199254740991LL * 1024},
        ParseCase{"zero", "0", -1}, ParseCase{"zero_kilo", "0K", -1},
        ParseCase{"empty", "", -1}, ParseCase{"suffix_only", "K", -1},
        ParseCase{"negative", "-5", -1}, ParseCase{"plus", "+5", -1},
        ParseCase{"leading_blank", " 5", -1}, ParseCase{"trailing_blank", "5 ", -1},
        ParseCase{"fraction", "1.5M", -1}, ParseCase{"kilobytes_spelt", "5KB", -1},
        ParseCase{"per_second_spelt", "5K/s", -1}, ParseCase{"tera", "1T", -1},
        ParseCase{"two_suffixes", "1KK", -1}, ParseCase{"hex", "0x10", -1},
        ParseCase{"past_the_largest", "9223372036854775808", -1},
        ParseCase{"past_any_number", "99999999999999999999999", -1},
        ParseCase{"kilo_past_the_largest", "9007199254740992K", -1},
        ParseCase{"giga_past_the_largest", "8589934592G", -1}),
    [](const auto &row) { return std::string(row.param.name); });

struct Step {
    double now;
    size_t n;
    double wait;
};

struct BucketCase {
    const char *name;
    long long per_s;
    std::vector<Step> steps;
};

void PrintTo(const BucketCase &b, std::ostream *os) { *os << b.name; }

class RateBucket : public ::testing::TestWithParam<BucketCase> {};

TEST_P(RateBucket, AsksForTheWaitThatPaysOffWhatWasTaken) {
    const BucketCase &k = GetParam();
    rate r;
    ASSERT_EQ(rate_init(&r, k.per_s, 0), 0);
    for (size_t i = 0; i < k.steps.size(); i++) {
        const Step &s = k.steps[i];
        EXPECT_NEAR(rate_take(&r, s.n, s.now), s.wait, 1e-9)
            << "step " << i << ": " << s.n << " bytes at " << s.now;
    }
    rate_destroy(&r);
}

// 1000 bytes a second: the bucket holds 100.
INSTANTIATE_TEST_SUITE_P(
    Runs, RateBucket,
    ::testing::Values(
        BucketCase{"a_full_bucket_passes_at_once", 1000, {{0, 50, 0}, {0, 50, 0}}},
        BucketCase{"past_the_bucket_waits", 1000, {{0, 100, 0}, {0, 100, 0.1}}},
        BucketCase{"a_large_take_waits_for_all_of_it", 1000, {{0, 5100, 5.0}}},
        BucketCase{"time_pays_the_debt_off", 1000, {{0, 200, 0.1}, {0.05, 0, 0.05}, {0.1, 0, 0}}},
        BucketCase{"debts_add_up", 1000, {{0, 300, 0.2}, {0, 300, 0.5}, {0.5, 100, 0.1}}},
        BucketCase{"idle_time_banks_no_more_than_the_bucket", 1000,
                   {{0, 100, 0}, {10, 100, 0}, {10, 100, 0.1}}},
        BucketCase{"a_clock_read_before_the_last_take_waits_from_itself", 1000,
                   {{10, 300, 0.2}, {9, 100, 1.3}}},
        BucketCase{"a_slow_rate_still_holds_one_byte", 5, {{0, 1, 0}, {0, 1, 0.2}, {1, 16384, 3276.6}}},
        BucketCase{"zero_bytes_never_wait_on_a_full_bucket", 1000, {{0, 0, 0}, {5, 0, 0}}}),
    [](const auto &row) { return std::string(row.param.name); });

// A reader that hands on 16 KiB pieces and sleeps (on the test's clock) as
// long as it is told passes the rate over a long run: 10 s at 1 MiB/s.
TEST(RateBucketRun, TenSecondsOfPiecesPassTheRateAndTheBucketOnly) {
    const long long per_s = 1024 * 1024;
    rate r;
    ASSERT_EQ(rate_init(&r, per_s, 100.0), 0);
    double now = 100.0;
    long long passed = 0;
    while (now < 110.0) {
        now += rate_take(&r, 16384, now);
        passed += 16384;
        now += 0.0001; // the time a piece takes to arrive
    }
    // At most the rate for 10 s, one piece and the bucket; at least 1% short of the rate.
    EXPECT_LE(passed, 10 * per_s + 16384 + per_s / 10);
    EXPECT_GE(passed, 10 * per_s * 99 / 100);
    rate_destroy(&r);
}

// Eight threads take from one bucket at the same instant: their debts add
// up exactly, so the longest wait asked is what all of it takes to pay off.
// A take that lost another thread's update would ask for less.
TEST(RateBucketThreads, AllThreadsDrawFromOneBucket) {
    const int threads = 8, takes = 20000;
    const size_t piece = 100;
    rate r;
    ASSERT_EQ(rate_init(&r, 1000, 0), 0);
    std::vector<double> longest(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < takes; i++) {
                double w = rate_take(&r, piece, 0);
                if (w > longest[t]) longest[t] = w;
            }
        });
    for (auto &th : pool) th.join();
    double most = 0;
    for (double w : longest) most = w > most ? w : most;
    EXPECT_DOUBLE_EQ(most, (static_cast<double>(threads) * takes * piece - 100) / 1000);
    rate_destroy(&r);
}

} // namespace
