// SPDX-License-Identifier: MIT
// The C++ layer's range() against the fake: the parts a server cut as asked,
// one byte included; what a server that ignores the range sends, with and
// without a cap; the options it shares with get(); and progress meters that
// count from the Content-Range's first position and start again for each
// attempt of a retry.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace {

namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Ten different letters, so the byte at position i is 'a' + i and a part cut one byte off cannot
// compare equal. The range ends and totals in the tables below rely on this length of 10.
const std::string kTen = "abcdefghij";

// ---- a server that honours ranges ------------------------------------------------

struct Part {
    const char *name;
    // Both ends are inclusive positions: 4, 5 asks for the two bytes "ef".
    long long first, last;
    const char *body;
    long long range_first, range_last; // the Content-Range answered
};
// gtest finds this through argument-dependent lookup and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const Part &p, std::ostream *os) { *os << p.name; }

class CppRangePart : public ::testing::TestWithParam<Part> {};
TEST_P(CppRangePart, IsTheBytesAsked) {
    // The scripted routes are global state that the tests share. A failed ASSERT leaves the body
    // before the reset at its end, so clearing here as well keeps one broken test from spoiling
    // the next.
    http::fake_reset();
    ASSERT_TRUE(http::fake_file("file", kTen, http::range_support::strict));
    const Part &p = GetParam();
    auto r = http::fake().range("file", p.first, p.last);
    // ASSERT rather than EXPECT, because the lines below dereference r; the optional range gets
    // the same check before its fields are read.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 206);
    EXPECT_EQ(r->text(), p.body);
    EXPECT_FALSE(r->truncated());
    ASSERT_TRUE(r->range);
    EXPECT_EQ(r->range->first, p.range_first);
    EXPECT_EQ(r->range->last, p.range_last);
    EXPECT_EQ(r->range->total, 10);
    http::fake_reset();
}
// The lambda makes the row's name the suffix of the test's name, so names have to be unique within
// the table and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Parts, CppRangePart,
                         ::testing::Values(Part{"firstByteAlone", 0, 0, "a", 0, 0},
                                           Part{"oneByteInside", 3, 3, "d", 3, 3},
                                           Part{"lastByteAlone", 9, 9, "j", 9, 9},
                                           Part{"twoBytes", 4, 5, "ef", 4, 5},
                                           Part{"everything", 0, 9, "abcdefghij", 0, 9}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CppRange, TakesAnyUrlForm) {
    http::fake_reset();
    // No range support is named here, and the uncapped calls below still expect single bytes, so
    // the default has to serve parts: a server ignoring the range would give "bcdefghij" for 1, 1.
    ASSERT_TRUE(http::fake_file("fake://f", kTen));
    const std::string s = "fake://f";
    const std::string_view cut = std::string_view("fake://f+tail").substr(0, 8); // not NUL-terminated
    EXPECT_EQ(http::fake().range(s, 1, 1)->text(), "b");
    EXPECT_EQ(http::fake().range(s.c_str(), 2, 2)->text(), "c");
    EXPECT_EQ(http::fake().range(cut, 3, 3)->text(), "d");
    // The space makes the URL itself unacceptable, so the call ends in an error and not in an
    // answer.
    EXPECT_EQ(http::fake().range("fake://f x", 3, 3).error().message(), "bad URL");
    http::fake_reset();
}

// ---- a server that ignores ranges ---------------------------------------------------

struct Ignored {
    const char *name;
    long long first, last;
    // 0 means no cap. Any other value limits the bytes kept from first on, not the bytes the
    // server sent.
    std::size_t cap;
    const char *body;
    // True only when the cap cut bytes off; bytes dropped before first do not count as truncation.
    bool truncated;
};
void PrintTo(const Ignored &i, std::ostream *os) { *os << i.name; }

class CppRangeIgnored : public ::testing::TestWithParam<Ignored> {};
TEST_P(CppRangeIgnored, GivesTheBytesFromFirstUnderTheCap) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_file("plain", kTen, http::range_support::ignore));
    const Ignored &c = GetParam();
    // The whole resource arrives, the bytes before first are dropped, and the cap applies to what
    // is left. For 6, 7 with a cap of 2, "abcdef" is skipped, "gh" is kept and "ij" is cut off.
    auto r = http::fake().range("plain", c.first, c.last, {.body_cap = c.cap});
    ASSERT_TRUE(r) << r.error().message();
    // The status stays 200 and no range is set below, which is how a caller can tell this answer
    // from a real part.
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->text(), c.body);
    EXPECT_EQ(r->truncated(), c.truncated);
    EXPECT_FALSE(r->range);
    http::fake_reset();
}
// Without a cap the bytes past last are kept, so a caller who wants just the range passes its
// length as the cap: 2, 5 with a cap of 4 gives "cdef". A cap that the rest fills exactly, as 5, 9
// with 5, is not a truncation. A first at or past the end of the resource gives an empty body, not
// an error.
INSTANTIATE_TEST_SUITE_P(
    Servers, CppRangeIgnored,
    ::testing::Values(Ignored{"noCapKeepsTheRest", 2, 5, 0, "cdefghij", false},
                      Ignored{"fromTheStart", 0, 3, 0, "abcdefghij", false},
                      Ignored{"capOfTheRangeIsTheRange", 2, 5, 4, "cdef", true},
                      Ignored{"capCountsOnlyBytesFromFirst", 6, 7, 2, "gh", true},
                      Ignored{"capBelowTheRange", 2, 5, 3, "cde", true},
                      Ignored{"capAtTheStart", 0, 3, 4, "abcd", true},
                      Ignored{"capExactlyTheRest", 5, 9, 5, "fghij", false},
                      Ignored{"oneByte", 4, 4, 1, "e", true},
                      Ignored{"firstAtTheEnd", 10, 12, 4, "", false},
                      Ignored{"firstPastTheEnd", 12, 15, 0, "", false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CppRange, TheBytesBeforeFirstAreDroppedAcrossPieces) {
    // A slow answer in 64-byte pieces that knows nothing of ranges.
    http::fake_reset();
    std::string data;
    // Byte i is the digit i % 10, which makes 300 bytes. Position 100 falls inside the second
    // piece (64 to 127), so the first piece is dropped whole and the second loses its first 36
    // bytes. The cap of 100 is then filled 8 bytes into the fourth piece.
    for (int i = 0; i < 300; i++) data += static_cast<char>('0' + i % 10);
    ASSERT_TRUE(http::fake_drip("drip", 200, data));
    auto r = http::fake().range("drip", 100, 199, {.body_cap = 100});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->text(), data.substr(100, 100));
    EXPECT_TRUE(r->truncated());
    http::fake_reset();
}

TEST(CppRange, APartLongerThanTheCapIsStillAnError) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_file("file", kTen, http::range_support::strict));
    // The server cut the part as asked, 10 bytes against a cap of 4. A 206 over the cap fails,
    // while a 200 for a range is shortened and marked truncated.
    auto c = http::fake().range("file", 0, 9, {.body_cap = 4});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), error_kind::cap_reached);
    EXPECT_EQ(c.error().status(), 206);
    // Other answers as received, their bodies whole.
    ASSERT_TRUE(http::fake_set("GET", "gone", 404, "", "not here"));
    // Dropping up to first is meant for a 200 only. Applied to this error text it would leave
    // "ere" of "not here".
    auto g = http::fake().range("gone", 5, 9);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status(), 404);
    EXPECT_EQ(g->text(), "not here");
    EXPECT_FALSE(g->truncated());
    http::fake_reset();
}

// A 206 is the bytes asked only when its Content-Range says so and its body
// is as long as that range: any other 206 is an error, never other bytes
// handed back as the part.
struct Lying {
    const char *name;
    // Raw header lines, each ended by a newline; an empty string scripts no extra header.
    const char *headers;
    std::string body;
};
void PrintTo(const Lying &l, std::ostream *os) { *os << l.name; }
class CppRangeLying : public ::testing::TestWithParam<Lying> {};
TEST_P(CppRangeLying, A206ForOtherBytesIsAnError) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "lie", 206, GetParam().headers, GetParam().body));
    // Each row is asked for 4 to 7, which would be "efgh". Some rows send just those bytes and
    // must fail all the same, since the body alone does not prove where it came from.
    auto r = http::fake().range("lie", 4, 7);
    ASSERT_FALSE(r) << r->text();
    // The kind is transport although an answer did arrive; the status is kept so that the caller
    // can still see the 206.
    EXPECT_EQ(r.error().kind(), error_kind::transport);
    EXPECT_EQ(r.error().status(), 206);
    EXPECT_EQ(r.error().message(), "a 206 answer for other bytes than asked");
    http::fake_reset();
}
// The rows break one condition at a time: the start differs from first, the Content-Range is
// absent or unusable, or the body's length is not last - first + 1. The range 5-8 overlaps the one
// asked but lacks byte 4, so an overlap is not enough.
INSTANTIATE_TEST_SUITE_P(
    Servers, CppRangeLying,
    ::testing::Values(Lying{"startsBeforeFirst", "Content-Range: bytes 0-3/10\n", "abcd"},
                      Lying{"startsAfterFirst", "Content-Range: bytes 5-8/10\n", "fghi"},
                      Lying{"noContentRange", "", "efgh"},
                      Lying{"contentRangeThatDoesNotParse", "Content-Range: bytes 4-x/10\n", "efgh"},
                      Lying{"unsatisfiedForm", "Content-Range: bytes */10\n", "efgh"},
                      Lying{"bodyShorterThanTheRange", "Content-Range: bytes 4-7/10\n", "ef"},
                      Lying{"bodyLongerThanTheRange", "Content-Range: bytes 4-7/10\n", "efghij"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CppRange, A206ShorterThanAskedFromFirstIsThePart) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "end", 206, "Content-Range: bytes 8-9/10\n", "ij"));
    // The end asked, 20, lies past the resource's 10 bytes, so the server may stop at 9. The start
    // matches and the body has the 9 - 8 + 1 = 2 bytes its range names, so it is accepted.
    auto r = http::fake().range("end", 8, 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "ij");
    http::fake_reset();
}

// ---- the options -------------------------------------------------------------------

TEST(CppRange, RetriesThroughTheOptions) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "busy", 503, "Retry-After: 1\n"));
    std::vector<ms> waits;
    http::retry_policy p;
    // Stands in for real sleeping, so the test takes no time, and doubles as the place to change
    // the route. After the second wait the file replaces the 503, and the third call succeeds.
    p.sleep = [&](ms d) {
        waits.push_back(d);
        if (waits.size() == 2) {
            EXPECT_TRUE(http::fake_file("busy", kTen));
        }
    };
    auto r = http::fake().range("busy", 7, 8, {.retry = &p});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "hi");
    // Retry-After: 1 is waited as it stands, without jitter, before each of the two retries.
    EXPECT_EQ(waits, (std::vector<ms>{1000ms, 1000ms}));
    // Scripting the route anew keeps its call count: two 503 answers and the part make 3.
    EXPECT_EQ(http::fake_calls("GET", "busy"), 3u);
    http::fake_reset();
}

// ---- progress ----------------------------------------------------------------------

// The reports a meter made: (received, total or 0).
struct Reports {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // The callback keeps a pointer to this object, so a Reports has to outlive its meter and stay
    // where it is. The interval of 0 ms lets each piece be reported.
    http::progress_meter meter() {
        return http::progress_meter(
            [this](const http::progress_info &i) { seen.push_back({i.received, i.total.value_or(0)}); }, 0ms);
    }
    // {0, 0} stands for no report at all, so a comparison with last() fails cleanly when the meter
    // was silent.
    std::pair<std::uint64_t, std::uint64_t> last() const { return seen.empty() ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : seen.back(); }
};

TEST(CppProgress, ARangedResponseCountsFromItsFirstPosition) {
    http::fake_reset();
    const std::string hundred(100, 'x');
    ASSERT_TRUE(http::fake_file("file", hundred, http::range_support::strict));
    Reports a;
    auto m = a.meter();
    ASSERT_TRUE(http::fake().range("file", 40, 99, {.progress = &m}));
    ASSERT_FALSE(a.seen.empty());
    EXPECT_EQ(a.seen.front().first, 100u); // one piece: 40 + 60
    EXPECT_EQ(a.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    // reset() forgets the first position too: the next response counts from 0.
    m.reset();
    // Fed by hand, as a response would feed it. Had the first position of 40 survived the reset,
    // the count would end at 50 instead of 10.
    m.header("Content-Length", "10");
    m.add(10);
    m.finish();
    EXPECT_EQ(a.last(), (std::pair<std::uint64_t, std::uint64_t>{10, 10}));

    // The same through get() of a 206 and through send() with the adapter.
    ASSERT_TRUE(http::fake_set("GET", "part", 206, "Content-Range: bytes 40-99/100\n", std::string(60, 'y')));
    Reports b;
    auto mb = b.meter();
    ASSERT_TRUE(http::fake().get("part", {.progress = &mb}));
    EXPECT_EQ(b.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    Reports c;
    auto mc = c.meter();
    // The adapter returns a header and a body callback that feed the meter and pass the body on to
    // the given sink. Here the test ends the meter itself with finish().
    auto [h, body] = http::with_progress(mc, [](std::string_view) {});
    ASSERT_TRUE(http::fake().send(http::request_builder("GET", "part"), h, body));
    mc.finish();
    EXPECT_EQ(c.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));

    // A complete length the server does not know: the part's Content-Length
    // ends at the part's last byte, not at its size counted from 0.
    ASSERT_TRUE(http::fake_set("GET", "open", 206, "Content-Length: 60\nContent-Range: bytes 40-99/*\n",
                               std::string(60, 'y')));
    Reports e;
    auto me = e.meter();
    ASSERT_TRUE(http::fake().get("open", {.progress = &me}));
    EXPECT_EQ(e.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));

    // A server that ignored the range counts the whole resource.
    ASSERT_TRUE(http::fake_file("plain", hundred, http::range_support::ignore));
    Reports d;
    auto md = d.meter();
    // All 100 bytes received are counted, though the 40 before first are dropped from the text.
    // Adding first to the count here would give 140.
    auto r = http::fake().range("plain", 40, 99, {.progress = &md});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text().size(), 60u);
    EXPECT_EQ(d.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    http::fake_reset();
}

// The route answers 503 with a whole body twice, then 200: the meter must end
// at the last attempt's count, not the sum.
struct RetriedCall {
    const char *name;
    // Wraps one way of making the request, and returns whether it gave a result, so that one test
    // body covers them all.
    std::function<bool(const http::transport &, const http::options &)> run;
};
void PrintTo(const RetriedCall &c, std::ostream *os) { *os << c.name; }
class CppProgressRetry : public ::testing::TestWithParam<RetriedCall> {};
TEST_P(CppProgressRetry, EachAttemptStartsTheCountAgain) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 503, "Content-Length: 100\n", std::string(100, 'e')));
    http::retry_policy p;
    int slept = 0;
    // The route turns to 200 after the second wait, so attempts one and two receive the 503 body
    // in full and the third receives the good one.
    p.sleep = [&](ms) {
        if (++slept == 2) {
            EXPECT_TRUE(http::fake_set("GET", "u", 200, "Content-Length: 100\n", std::string(100, 'o')));
        }
    };
    Reports rep;
    auto m = rep.meter();
    ASSERT_TRUE(GetParam().run(http::fake(), {.retry = &p, .progress = &m}));
    EXPECT_EQ(http::fake_calls("GET", "u"), 3u);
    // Without a fresh start for each attempt this would be 300.
    EXPECT_EQ(m.info().received, 100u);
    EXPECT_EQ(rep.last(), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
    // Every report is of one attempt: none past the total.
    for (const auto &[got, total] : rep.seen) EXPECT_LE(got, 100u);
    http::fake_reset();
}
INSTANTIATE_TEST_SUITE_P(
    Calls, CppProgressRetry,
    ::testing::Values(
        RetriedCall{"get", [](const http::transport &tr, const http::options &o) { return bool(tr.get("u", o)); }},
        RetriedCall{"request",
                    [](const http::transport &tr, const http::options &o) {
                        return bool(tr.request(http::request_builder("GET", "u"), o));
                    }},
        RetriedCall{"range",
                    [](const http::transport &tr, const http::options &o) { return bool(tr.range("u", 0, 99, o)); }}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CppProgress, ResetForgetsCountTotalAndLastReport) {
    Reports rep;
    auto m = rep.meter();
    // The part starts at 10, so the 10 bytes added next bring the count to 20 of 50.
    m.header("Content-Range", "bytes 10-19/50");
    m.add(10);
    EXPECT_EQ(m.info().received, 20u);
    EXPECT_EQ(m.info().total, 50u);
    m.reset();
    EXPECT_EQ(m.info().received, 0u);
    EXPECT_FALSE(m.info().total);
    m.header("Content-Length", "7");
    m.add(7);
    m.finish();
    // Two reports for two add() calls: reset() makes none, and finish() does not repeat a count
    // already reported.
    EXPECT_EQ(rep.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{20, 50}, {7, 7}}));
}

// The meter's interval and clock at their extremes: no arithmetic on them may
// overflow (UBSan), and the interval still decides.
struct MeterExtreme {
    const char *name;
    ms interval;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration step; // the clock's move between pieces
    std::vector<std::uint64_t> reported;      // received at each report of 3 pieces of 10, then finish
};
void PrintTo(const MeterExtreme &e, std::ostream *os) { *os << e.name; }
class CppProgressExtreme : public ::testing::TestWithParam<MeterExtreme> {};
TEST_P(CppProgressExtreme, ReportsAsTheIntervalSays) {
    const MeterExtreme &e = GetParam();
    auto now = e.start;
    std::vector<std::uint64_t> got;
    // The third argument replaces the meter's clock, so time moves only where the loop below moves
    // it.
    http::progress_meter m([&](const http::progress_info &i) { got.push_back(i.received); }, e.interval,
                           [&] { return now; });
    for (int i = 0; i < 3; i++) {
        m.add(10);
        // The clock moves after each piece, so the pieces come at start, start + step and start +
        // 2 steps, and finish() one step later. The saturating sum keeps the test itself from
        // overflowing at the clock's limits.
        now = std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(http::detail::sat_add(now.time_since_epoch().count(), e.step.count())));
    }
    m.finish();
    EXPECT_EQ(got, e.reported);
}
using sc = std::chrono::steady_clock;
// The first piece is always reported, and 30 comes from the third piece or else from finish().
// With 100 ms and a step of 99 ms, the second piece is 99 ms after the first report and silent,
// and the third is 198 ms after it and due. From the clock's minimum a step of duration::max()
// lands on -1, still a long way forward. A clock that stands still or goes back lets no interval
// pass, so 20 is missing there.
INSTANTIATE_TEST_SUITE_P(
    Extremes, CppProgressExtreme,
    ::testing::Values(
        MeterExtreme{"zeroIntervalReportsEveryPiece", 0ms, sc::time_point{}, 0ns, {10, 20, 30}},
        MeterExtreme{"negativeIntervalReportsEveryPiece", -5ms, sc::time_point{}, 0ns, {10, 20, 30}},
        MeterExtreme{"minIntervalReportsEveryPiece", ms::min(), sc::time_point{}, 0ns, {10, 20, 30}},
        MeterExtreme{"maxIntervalReportsFirstAndLast", ms::max(), sc::time_point{}, sc::duration::max(), {10, 30}},
        MeterExtreme{"intervalPassedEachPiece", 100ms, sc::time_point{}, 100ms, {10, 20, 30}},
        MeterExtreme{"intervalNotYetPassed", 100ms, sc::time_point{}, 99ms, {10, 30}},
        MeterExtreme{"clockFromItsMinimumToItsMaximum", 100ms, sc::time_point::min(), sc::duration::max(),
                     {10, 20, 30}},
        MeterExtreme{"clockStuckAtItsMaximum", 100ms, sc::time_point::max(), 1ns, {10, 30}},
        MeterExtreme{"clockGoingBack", 100ms, sc::time_point::max(), sc::duration::min(), {10, 30}}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
