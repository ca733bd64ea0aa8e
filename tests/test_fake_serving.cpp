// SPDX-License-Identifier: MIT
// Serving requests from the fake transport: validation, the answer of each
// route kind, header splitting, delivery limits, stops and the request summary.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "drannel-http.h"
#include "fake_client.h"

namespace {

using fakeclient::Exchange;
using fakeclient::Header;
using fakeclient::Options;
using fakeclient::lines;
using fakeclient::send;
using fakeclient::status;
using Lines = std::vector<Header>;

const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }
// Overload for binary data, which may contain zero bytes. It returns a pointer into s without
// copying, so s must outlive its use; a temporary is fine inside the scripting call itself.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Base of all fixtures here, so every parameterised case also begins and ends with an empty table
// and counters at zero.
class FakeServing : public ::testing::Test {
protected:
    void SetUp() override { drannel_fake_reset(); }
    void TearDown() override { drannel_fake_reset(); }
};

// The accessor returns the same record each time, with a null ctx that is passed back on every
// call. free_buf has to accept a null pointer.
TEST_F(FakeServing, AccessorIsOneConstantRecord) {
    const drannel_http *h = drannel_http_fake();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, drannel_http_fake());
    EXPECT_EQ(h->struct_size, DRANNEL_HTTP_SIZE);
    EXPECT_EQ(h->abi, 1u);
    EXPECT_EQ(h->ctx, nullptr);
    EXPECT_NE(h->request, nullptr);
    ASSERT_NE(h->free_buf, nullptr);
    h->free_buf(h->ctx, nullptr);
}

// ---- Validation ----------------------------------------------------------------

struct BadCase {
    const char *name;
    // When true, a null pointer is passed in place of the record, and the remaining inputs are not
    // used.
    bool null_record;
    // The caller's idea of the record's size. DRANNEL_HTTP_REQUEST_SIZE is the least that is
    // accepted.
    uint32_t struct_size;
    const char *method;
    const char *url;
    const char *message;
};
// Lets GoogleTest show the case name in failure messages rather than a byte dump of the struct.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class FakeBadRecords : public FakeServing, public ::testing::WithParamInterface<BadCase> {};

// One good request goes first, so the counters stand at 1 and a summary exists. A refusal must
// leave exactly that state; on an empty table an accidental reset or count could go unseen.
TEST_P(FakeBadRecords, RefusedUncountedUnsummarised) {
    const BadCase &c = GetParam();
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, nullptr, 0), 0);
    send("GET", "u");
    const std::string before = drannel_fake_last_request();

    int calls = 0;
    // Filled in by hand so that the size, method and URL reach the transport exactly as the case
    // states them, null pointers included.
    drannel_http_request rq{};
    rq.struct_size = c.struct_size;
    rq.method = c.method;
    rq.url = c.url;
    // Both callbacks raise this one counter, which must stay 0, as a refused request delivers
    // nothing.
    rq.user = &calls;
    rq.on_header = [](void *u, const char *, const char *) {
        ++*static_cast<int *>(u);
        return 0;
    };
    rq.on_body = [](void *u, const void *, size_t) {
        ++*static_cast<int *>(u);
        return 0;
    };
    const drannel_http *h = drannel_http_fake();
    // Starts at a value no answer uses here, so the 0 expected below proves that a refusal writes
    // the status.
    long code = 77;
    char *err = nullptr;
    EXPECT_EQ(h->request(h->ctx, c.null_record ? nullptr : &rq, &code, &err), -1);
    EXPECT_EQ(code, 0);
    // The message is a heap string that the caller owns. This is an ASSERT because the lines below
    // read it and then free it.
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, c.message);
    free(err);  // the heap's free works as well as free_buf
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 1u);
    EXPECT_EQ(drannel_fake_calls("GET", "u"), 1u);
    EXPECT_EQ(drannel_fake_writes_sent(), 0u);
    EXPECT_EQ(before, drannel_fake_last_request());
}

// One character over the 32 allowed. It lives at namespace scope because the case table keeps a
// pointer to its text.
const std::string long_method(33, 'P');

// The order of checks shows in the messages: the record, its size and null pointers come first as
// a bad request, then the method. NullUrlBadMethod breaks both rules and gets the first message.
INSTANTIATE_TEST_SUITE_P(
    , FakeBadRecords,
    ::testing::Values(
        BadCase{"NullRecord", true, DRANNEL_HTTP_REQUEST_SIZE, "GET", "u", "fake: bad request"},
        BadCase{"OneByteShort", false, DRANNEL_HTTP_REQUEST_SIZE - 1, "GET", "u", "fake: bad request"},
        BadCase{"Size0", false, 0, "GET", "u", "fake: bad request"},
        BadCase{"NullMethod", false, DRANNEL_HTTP_REQUEST_SIZE, nullptr, "u", "fake: bad request"},
        BadCase{"NullUrl", false, DRANNEL_HTTP_REQUEST_SIZE, "GET", nullptr, "fake: bad request"},
        BadCase{"NullUrlBadMethod", false, DRANNEL_HTTP_REQUEST_SIZE, "BAD METHOD", nullptr, "fake: bad request"},
        BadCase{"SpaceInMethod", false, DRANNEL_HTTP_REQUEST_SIZE, "BAD METHOD", "u", "fake: bad method"},
        BadCase{"EmptyMethod", false, DRANNEL_HTTP_REQUEST_SIZE, "", "u", "fake: bad method"},
        BadCase{"LongMethod", false, DRANNEL_HTTP_REQUEST_SIZE, long_method.c_str(), "u", "fake: bad method"},
        // A write method that fails validation must not count as a write either.
        BadCase{"PutWithCr", false, DRANNEL_HTTP_REQUEST_SIZE, "PUT\r", "u", "fake: bad method"}),
    fakeclient::row_name);

// Only a lower bound applies to struct_size. A caller built with a longer record is served like
// any other, while one byte too few is refused.
TEST_F(FakeServing, LargerRecordIsServed) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, nullptr, 0), 0);
    Options o;
    o.struct_size = 4096;
    EXPECT_EQ(send("GET", "u", o).code, 200);
    o.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    EXPECT_EQ(send("GET", "u", o).code, 200);
}

// An unknown URL is an answer and not a failure: rc is 0, there is no error text, and the request
// is counted and summarised.
TEST_F(FakeServing, UnscriptedUrlIs404WithStatusOnly) {
    auto x = send("GET", "http://nowhere/");
    EXPECT_EQ(x.rc, 0);
    EXPECT_EQ(x.code, 404);
    EXPECT_FALSE(x.has_err);
    EXPECT_EQ(x.headers, (Lines{{":status", "404"}}));
    EXPECT_TRUE(x.pieces.empty());
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 1u);
    EXPECT_STREQ(drannel_fake_last_request(),
                 "{\"method\":\"GET\",\"url\":\"http://nowhere/\",\"headers\":[],\"body_len\":0,"
                 "\"credentials\":false}");
}

TEST_F(FakeServing, FailingRouteReturnsItsMessageAndNoCallbacks) {
    ASSERT_EQ(drannel_fake_fail("GET", "a", "connection refused"), 0);
    ASSERT_EQ(drannel_fake_fail("GET", "b", nullptr), 0);
    // The status of an earlier canned script is not delivered by a failing route.
    ASSERT_EQ(drannel_fake_set("GET", "c", 500, nullptr, nullptr, 0), 0);
    // An empty message is kept as empty, unlike a null one, which becomes the default text. This
    // call also replaces the canned 500 scripted for the same pair just above.
    ASSERT_EQ(drannel_fake_fail("GET", "c", ""), 0);
    struct Row {
        const char *url;
        const char *message;
    } rows[] = {{"a", "connection refused"}, {"b", "fake: transport failure"}, {"c", ""}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        auto x = send("GET", r.url);
        EXPECT_EQ(x.rc, -1);
        EXPECT_EQ(x.code, 0);
        // Tells an error with empty text, as in row c, from no error at all; comparing err alone
        // could not.
        ASSERT_TRUE(x.has_err);
        EXPECT_EQ(x.err, r.message);
        EXPECT_TRUE(x.headers.empty());
        EXPECT_TRUE(x.pieces.empty());
    }
}

// ---- File routes and ranges ------------------------------------------------------

struct RangeCase {
    const char *name;
    // Range policy of the file route: 0 ignores ranges, 2 is strict and refuses one reaching past
    // the end, and any other value is lenient and cuts it to the file.
    int support;
    std::vector<const char *> headers;  // request header lines
    const char *method;
    long code;
    // Expected header lines without the status entry, which the test compares separately.
    Lines lines;
    // An empty string means that no body callback is expected at all, not one with zero length.
    const char *body;
};
void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

// Each digit equals its own offset, so bytes 2-5 read 2345. The array also holds a terminator,
// which is why the length 10 is passed explicitly.
const char ten[] = "0123456789";

// Answer lines for the whole file. Accept-Ranges is listed here only and is absent from the 206
// and 416 answers.
Lines whole10() { return {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}}; }
// Lines of a 206, in the order they must arrive. The length is last - first + 1, so 2-5 gives 4.
Lines part(const char *range, const char *len) {
    return {{"Content-Range", range}, {"Content-Length", len}};
}
// A 416 names the file's size after the asterisk and has no Content-Length line.
Lines refused10() { return {{"Content-Range", "bytes */10"}}; }

class FakeRanges : public FakeServing, public ::testing::WithParamInterface<RangeCase> {};

// Serves one ten-byte file under the case's policy and compares the whole answer. For HEAD cases
// the request finds the GET route, so the count is always read from there.
TEST_P(FakeRanges, TenByteFile) {
    const RangeCase &c = GetParam();
    ASSERT_EQ(drannel_fake_file("f", bytes(ten), 10, c.support), 0);
    Options o;
    o.headers = c.headers;
    auto x = send(c.method, "f", o);
    EXPECT_EQ(x.rc, 0);
    EXPECT_EQ(x.code, c.code);
    // The status is delivered twice, as text in the first header callback and as a number through
    // the out parameter, and the two must agree.
    EXPECT_EQ(status(x), std::to_string(c.code));
    EXPECT_EQ(lines(x), c.lines);
    EXPECT_EQ(x.body(), c.body);
    if (!*c.body) {
        EXPECT_TRUE(x.pieces.empty()) << "an empty body makes no on_body call";
    }
    EXPECT_EQ(drannel_fake_calls("GET", "f"), 1u);
}

// Huge numbers must saturate, not wrap. 18446744073709551618 is 2^64 + 2: wrapped to 2, the
// request "...618-5" would become the valid range 2-5, but it must be refused with 416. As a last
// position in "3-...618", wrapping would give the inverted range 3-2, whereas the lenient answer
// is 3-9. A suffix counts from the end, so -3 starts at 10 - 3 = 7; a suffix longer than the file
// means the whole file when lenient and 416 when strict. In a list the first element is served.
INSTANTIATE_TEST_SUITE_P(
    , FakeRanges,
    ::testing::Values(
        // Lenient.
        RangeCase{"NoRange", 1, {}, "GET", 200, whole10(), ten},
        RangeCase{"Closed", 1, {"Range: bytes=2-5"}, "GET", 206, part("bytes 2-5/10", "4"), "2345"},
        RangeCase{"OpenEnd", 1, {"Range: bytes=2-"}, "GET", 206, part("bytes 2-9/10", "8"), "23456789"},
        RangeCase{"PastEndCut", 1, {"Range: bytes=2-100"}, "GET", 206, part("bytes 2-9/10", "8"),
                  "23456789"},
        RangeCase{"LastByte", 1, {"Range: bytes=9-9"}, "GET", 206, part("bytes 9-9/10", "1"), "9"},
        RangeCase{"FirstByte", 1, {"Range: bytes=0-0"}, "GET", 206, part("bytes 0-0/10", "1"), "0"},
        RangeCase{"FirstAtEnd", 1, {"Range: bytes=10-"}, "GET", 416, refused10(), ""},
        RangeCase{"FirstPastEnd", 1, {"Range: bytes=11-20"}, "GET", 416, refused10(), ""},
        RangeCase{"HugeFirst", 1, {"Range: bytes=99999999999999999999999-"}, "GET", 416, refused10(),
                  ""},
        RangeCase{"FirstJustPastLongMax", 1, {"Range: bytes=9223372036854775808-"}, "GET", 416,
                  refused10(), ""},
        RangeCase{"FirstAtTwoTo64", 1, {"Range: bytes=18446744073709551616-"}, "GET", 416,
                  refused10(), ""},
        RangeCase{"FirstAtTwoTo64Plus2", 1, {"Range: bytes=18446744073709551618-5"}, "GET", 416,
                  refused10(), ""},
        RangeCase{"LastJustPastLongMax", 1, {"Range: bytes=3-9223372036854775808"}, "GET", 206,
                  part("bytes 3-9/10", "7"), "3456789"},
        RangeCase{"LastAtTwoTo64Plus2", 1, {"Range: bytes=3-18446744073709551618"}, "GET", 206,
                  part("bytes 3-9/10", "7"), "3456789"},
        RangeCase{"HugeLast", 1, {"Range: bytes=3-99999999999999999999999"}, "GET", 206,
                  part("bytes 3-9/10", "7"), "3456789"},
        RangeCase{"ListUsesFirst", 1, {"Range: bytes=2-3,6-7"}, "GET", 206, part("bytes 2-3/10", "2"),
                  "23"},
        RangeCase{"BlanksAroundElements", 1, {"Range: bytes= \t2-3 \t, 6-7\t "}, "GET", 206,
                  part("bytes 2-3/10", "2"), "23"},
        RangeCase{"EmptyElementsTolerated", 1, {"Range: bytes=,,4-4,"}, "GET", 206,
                  part("bytes 4-4/10", "1"), "4"},
        RangeCase{"SuffixFirstInList", 1, {"Range: bytes=-2,0-0"}, "GET", 206,
                  part("bytes 8-9/10", "2"), "89"},
        // Suffix form: the final N bytes.
        RangeCase{"Suffix3", 1, {"Range: bytes=-3"}, "GET", 206, part("bytes 7-9/10", "3"), "789"},
        RangeCase{"Suffix10", 1, {"Range: bytes=-10"}, "GET", 206, part("bytes 0-9/10", "10"), ten},
        RangeCase{"SuffixLongerLenient", 1, {"Range: bytes=-11"}, "GET", 206,
                  part("bytes 0-9/10", "10"), ten},
        RangeCase{"SuffixHuge", 1, {"Range: bytes=-99999999999999999999999"}, "GET", 206,
                  part("bytes 0-9/10", "10"), ten},
        RangeCase{"SuffixMin", 1, {"Range: bytes=-9223372036854775808"}, "GET", 206,
                  part("bytes 0-9/10", "10"), ten},
        RangeCase{"SuffixZero", 1, {"Range: bytes=-0"}, "GET", 416, refused10(), ""},
        RangeCase{"SuffixAfterSpace", 1, {"Range: bytes= -4"}, "GET", 206, part("bytes 6-9/10", "4"),
                  "6789"},
        // Last before first.
        RangeCase{"Inverted", 1, {"Range: bytes=5-2"}, "GET", 416, refused10(), ""},
        // Which header lines count as the Range header.
        RangeCase{"LowerCaseName", 1, {"range: bytes=2-5"}, "GET", 206, part("bytes 2-5/10", "4"),
                  "2345"},
        RangeCase{"NoSpaceAfterColon", 1, {"RANGE:bytes=2-5"}, "GET", 206, part("bytes 2-5/10", "4"),
                  "2345"},
        RangeCase{"TabAfterColon", 1, {"Range:\t bytes=2-5"}, "GET", 206, part("bytes 2-5/10", "4"),
                  "2345"},
        RangeCase{"NearMissName", 1, {"Range-Unit: bytes=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"NearMissThenRange", 1, {"Range-Unit: bytes=1-1", "Range: bytes=2-5"}, "GET", 206,
                  part("bytes 2-5/10", "4"), "2345"},
        RangeCase{"ShorterName", 1, {"Rang: bytes=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"CapitalUnit", 1, {"Range: Bytes=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"OtherUnit", 1, {"Range: items=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"LongerName", 1, {"Ranges: bytes=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"FirstOfTwoWins", 1, {"X: y", nullptr, "Range: bytes=1-1", "Range: bytes=2-2"},
                  "GET", 206, part("bytes 1-1/10", "1"), "1"},
        // Strict.
        RangeCase{"StrictPastEnd", 2, {"Range: bytes=2-100"}, "GET", 416, refused10(), ""},
        RangeCase{"StrictLastPastLongMax", 2, {"Range: bytes=2-9223372036854775808"}, "GET", 416,
                  refused10(), ""},
        RangeCase{"StrictLastAtEnd", 2, {"Range: bytes=2-10"}, "GET", 416, refused10(), ""},
        RangeCase{"StrictInside", 2, {"Range: bytes=2-9"}, "GET", 206, part("bytes 2-9/10", "8"),
                  "23456789"},
        RangeCase{"StrictOpenEnd", 2, {"Range: bytes=2-"}, "GET", 206, part("bytes 2-9/10", "8"),
                  "23456789"},
        RangeCase{"StrictFirstAtEnd", 2, {"Range: bytes=10-"}, "GET", 416, refused10(), ""},
        RangeCase{"StrictSuffix", 2, {"Range: bytes=-10"}, "GET", 206, part("bytes 0-9/10", "10"), ten},
        RangeCase{"StrictSuffixLonger", 2, {"Range: bytes=-11"}, "GET", 416, refused10(), ""},
        RangeCase{"StrictInverted", 2, {"Range: bytes=5-2"}, "GET", 416, refused10(), ""},
        // Ignored.
        RangeCase{"IgnoredClosed", 0, {"Range: bytes=2-5"}, "GET", 200, whole10(), ten},
        RangeCase{"IgnoredPastEnd", 0, {"Range: bytes=20-"}, "GET", 200, whole10(), ten},
        RangeCase{"IgnoredSuffix", 0, {"Range: bytes=-3"}, "GET", 200, whole10(), ten},
        // Any value other than 0 and 2 is lenient.
        RangeCase{"Other7Lenient", 7, {"Range: bytes=2-100"}, "GET", 206, part("bytes 2-9/10", "8"),
                  "23456789"},
        RangeCase{"NegativeLenient", -1, {"Range: bytes=2-100"}, "GET", 206,
                  part("bytes 2-9/10", "8"), "23456789"},
        // HEAD: the GET's status and header lines, no body.
        RangeCase{"HeadWhole", 1, {}, "HEAD", 200, whole10(), ""},
        RangeCase{"HeadRange", 1, {"Range: bytes=2-5"}, "HEAD", 206, part("bytes 2-5/10", "4"), ""},
        RangeCase{"HeadRefused", 2, {"Range: bytes=2-10"}, "HEAD", 416, refused10(), ""}),
    fakeclient::row_name);

// A value that is not valid range syntax is no range at all: the whole file
// and 200 under both range policies, as a server that ignores it answers.
struct BadRangeCase {
    const char *name;
    // A complete request header line. Its name and unit are valid in every case, so only the value
    // after the equals sign is at fault.
    const char *line;
};
void PrintTo(const BadRangeCase &c, std::ostream *os) { *os << c.name; }

// Every malformed line is run under both the lenient and the strict policy, 20 lines times 2,
// because bad syntax has to be handled before the policy matters.
class FakeBadRanges : public FakeServing,
                      public ::testing::WithParamInterface<std::tuple<BadRangeCase, int>> {};

// Malformed syntax gives 200 and never 416. The latter is for ranges that parse but cannot be met,
// such as 5-2 on this file.
TEST_P(FakeBadRanges, WholeFile) {
    const auto &[c, support] = GetParam();
    ASSERT_EQ(drannel_fake_file("f", bytes(ten), 10, support), 0);
    Options o;
    o.headers = {c.line};
    // HEAD must report the same status and lines as GET, with only the body missing.
    for (const char *method : {"GET", "HEAD"}) {
        SCOPED_TRACE(method);
        auto x = send(method, "f", o);
        EXPECT_EQ(x.rc, 0);
        EXPECT_EQ(x.code, 200);
        EXPECT_EQ(status(x), "200");
        EXPECT_EQ(lines(x), whole10());
        EXPECT_EQ(x.body(), std::string(method) == "GET" ? ten : "");
    }
}

// One bad element spoils the whole list: in "2-3,x" the first range is good, yet the whole file is
// sent. Empty elements alone, as in " , ,", are no range either, although beside a real one they
// are tolerated, as ",,4-4," shows in the table above. Signs, inner blanks and hex digits are not
// numbers here.
INSTANTIATE_TEST_SUITE_P(
    , FakeBadRanges,
    ::testing::Combine(
        ::testing::Values(BadRangeCase{"Letters", "Range: bytes=abc"},
                          BadRangeCase{"NoDash", "Range: bytes=5"},
                          BadRangeCase{"LastLetters", "Range: bytes=0-abc"},
                          BadRangeCase{"LastLettersPastZero", "Range: bytes=5-x"},
                          BadRangeCase{"Empty", "Range: bytes="},
                          BadRangeCase{"OnlyCommas", "Range: bytes= , ,"},
                          BadRangeCase{"OnlyDash", "Range: bytes=-"},
                          BadRangeCase{"DoubleDash", "Range: bytes=3--5"},
                          BadRangeCase{"SuffixWithTail", "Range: bytes=-2-5"},
                          BadRangeCase{"PlusSign", "Range: bytes= +2-3"},
                          BadRangeCase{"MinusFirst", "Range: bytes=--2"},
                          BadRangeCase{"InnerBlank", "Range: bytes=2 -5"},
                          BadRangeCase{"TwoWithoutComma", "Range: bytes=1-2 3-4"},
                          BadRangeCase{"GoodThenBad", "Range: bytes=2-3,x"},
                          BadRangeCase{"GoodThenTrailingJunk", "Range: bytes=0-1,2-3x"},
                          BadRangeCase{"GoodThenNoDash", "Range: bytes=0-1,5"},
                          BadRangeCase{"NoDashThenGood", "Range: bytes=5,0-1"},
                          BadRangeCase{"NoDashBlank", "Range: bytes=5 "},
                          BadRangeCase{"Semicolon", "Range: bytes=2-3;"},
                          BadRangeCase{"HexDigits", "Range: bytes=0x2-5"}),
        ::testing::Values(1, 2)),
    [](const auto &row) {
        // Test names must be unique within a suite, and each line appears once per policy, so the
        // policy is appended to the name.
        return std::string(std::get<0>(row.param).name) +
               (std::get<1>(row.param) == 2 ? "Strict" : "Lenient");
    });

// With no bytes at all, even position 0 lies past the end and a suffix has nothing to return.
// Every well-formed range is therefore refused with a size of 0, under both policies, while a
// plain request still succeeds.
TEST_F(FakeServing, EmptyFile) {
    ASSERT_EQ(drannel_fake_file("e", nullptr, 0, 1), 0);
    ASSERT_EQ(drannel_fake_file("s", nullptr, 0, 2), 0);
    struct Row {
        const char *name;
        const char *url;
        std::vector<const char *> headers;
        long code;
        Lines lines;
    } rows[] = {
        {"NoRange", "e", {}, 200, {{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}},
        {"OpenRange", "e", {"Range: bytes=0-"}, 416, {{"Content-Range", "bytes */0"}}},
        {"ClosedRange", "e", {"Range: bytes=0-0"}, 416, {{"Content-Range", "bytes */0"}}},
        {"Suffix", "e", {"Range: bytes=-5"}, 416, {{"Content-Range", "bytes */0"}}},
        {"StrictSuffix", "s", {"Range: bytes=-1"}, 416, {{"Content-Range", "bytes */0"}}},
        {"StrictClosed", "s", {"Range: bytes=0-0"}, 416, {{"Content-Range", "bytes */0"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Options o;
        o.headers = r.headers;
        auto x = send("GET", r.url, o);
        EXPECT_EQ(x.code, r.code);
        EXPECT_EQ(lines(x), r.lines);
        EXPECT_TRUE(x.pieces.empty());
    }
}

TEST_F(FakeServing, LargeFileRangeIsChunked) {
    std::string data(200000, 0);
    // The i / 256 term shifts the pattern from one 256-byte block to the next; with i * 7 alone
    // every block would be equal, and an offset wrong by 256 would go unnoticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 256);
    ASSERT_EQ(drannel_fake_file("big", bytes(data), data.size(), 1), 0);
    Options o;
    // 131171 - 100 + 1 = 131072 bytes, exactly two chunks of 65536. Chunks are measured from the
    // start of the range, not from multiples of 65536 in the file, otherwise the first would be
    // 100 bytes shorter.
    o.headers = {"Range: bytes=100-131171"};
    auto x = send("GET", "big", o);
    EXPECT_EQ(x.code, 206);
    EXPECT_EQ(lines(x), part("bytes 100-131171/200000", "131072"));
    ASSERT_EQ(x.pieces.size(), 2u);
    EXPECT_EQ(x.pieces[0].size(), 65536u);
    EXPECT_EQ(x.pieces[1].size(), 65536u);
    EXPECT_EQ(x.body(), data.substr(100, 131072));
    auto whole = send("GET", "big");
    EXPECT_EQ(whole.body(), data);
}

// ---- Canned routes: header text and delivery limits --------------------------------

struct SplitCase {
    const char *name;
    // Header text as scripted, with lines separated by a newline and optionally a carriage return
    // before it.
    const char *text;
    Lines lines;
};
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class FakeHeaderText : public FakeServing, public ::testing::WithParamInterface<SplitCase> {};

// A one-byte body goes along with each text to show that skipped or odd header lines do not keep
// the body from following.
TEST_P(FakeHeaderText, Split) {
    const SplitCase &c = GetParam();
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, c.text, bytes("b"), 1), 0);
    auto x = send("GET", "u");
    EXPECT_EQ(status(x), "200");
    EXPECT_EQ(lines(x), c.lines);
    EXPECT_EQ(x.body(), "b");
}

// A line is cut at its first colon. Spaces after the colon are skipped, one carriage return before
// the newline is removed, and everything else is kept, tabs and trailing spaces included. In
// FourLines the third line has no colon and disappears, while ":x" is delivered with an empty
// name. Repeated names stay separate and in order.
INSTANTIATE_TEST_SUITE_P(
    , FakeHeaderText,
    ::testing::Values(
        SplitCase{"FourLines", "A: 1\r\nB:  2\nno colon here\n:x",
                  {{"A", "1"}, {"B", "2"}, {"", "x"}}},
        SplitCase{"FinalNewlineAddsNothing", "A: 1\n", {{"A", "1"}}},
        SplitCase{"EmptyLinesSkipped", "\n\nA: 1\n\n\r\nB: 2", {{"A", "1"}, {"B", "2"}}},
        SplitCase{"EmptyValue", "A:\nB: \nC:\r\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        SplitCase{"TabsAreKept", "A:\tv\t\n", {{"A", "\tv\t"}}},
        SplitCase{"TrailingSpacesKept", "A: v  \n", {{"A", "v  "}}},
        SplitCase{"OnlyOneCrRemoved", "A: v\r\r\n", {{"A", "v\r"}}},
        SplitCase{"CrInsideKept", "A: v\rw\n", {{"A", "v\rw"}}},
        SplitCase{"NameUntouched", " N a m e : v\n", {{" N a m e ", "v"}}},
        SplitCase{"FirstColonSplits", "A: b: c\n", {{"A", "b: c"}}},
        SplitCase{"CaseAndDuplicates", "x-A: 1\nX-a: 2\nx-A: 3\n",
                  {{"x-A", "1"}, {"X-a", "2"}, {"x-A", "3"}}}),
    fakeclient::row_name);

// A name may have up to 127 characters and a value up to 511. A line over either limit is dropped
// whole rather than truncated, and the Z line after it shows that splitting goes on.
TEST_F(FakeServing, NameAndValueLimits) {
    const std::string n127(127, 'n'), n128(128, 'N');
    const std::string v511(511, 'v'), v512(512, 'V');
    struct Row {
        const char *name;
        std::string text;
        Lines lines;
    } rows[] = {
        {"Name127", n127 + ": a\nZ: z\n", {{n127, "a"}, {"Z", "z"}}},
        {"Name128", n128 + ": a\nZ: z\n", {{"Z", "z"}}},
        {"Value511", "A: " + v511 + "\nZ: z\n", {{"A", v511}, {"Z", "z"}}},
        {"Value512", "A: " + v512 + "\nZ: z\n", {{"Z", "z"}}},
        // The value is measured after the skipped spaces and the removed CR.
        {"Value511WithPadding", "A:    " + v511 + "\r\nZ: z\n", {{"A", v511}, {"Z", "z"}}},
        {"Both", n127 + ": " + v511 + "\n", {{n127, v511}}},
        {"LongTextManyLines", std::string(3000, 'x') + "\nQ: " + v511 + "\n" + n127 + ":\n",
         {{"Q", v511}, {n127, ""}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(drannel_fake_set("GET", "u", 200, r.text.c_str(), nullptr, 0), 0);
        EXPECT_EQ(lines(send("GET", "u")), r.lines);
    }
}

// The body is cut into chunks of 65536 bytes with the rest in a last, shorter one. An exact
// multiple is not followed by an empty chunk, and an empty body makes no call at all.
TEST_F(FakeServing, BodyChunksOf64KiB) {
    struct Row {
        const char *name;
        size_t size;
        std::vector<size_t> pieces;
    } rows[] = {
        {"TwoChunksAnd100", 65536 * 2 + 100, {65536, 65536, 100}},
        {"ExactlyOne", 65536, {65536}},
        {"OneMore", 65537, {65536, 1}},
        {"Small", 1, {1}},
        {"Empty", 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string data(r.size, 0);
        // 251 does not divide 65536, so the second chunk starts with the value 25 instead of 0. A
        // chunk sent twice or out of order would change the joined body.
        for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i % 251);
        ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, bytes(data), data.size()), 0);
        auto x = send("GET", "u");
        std::vector<size_t> sizes;
        for (const auto &p : x.pieces) sizes.push_back(p.size());
        EXPECT_EQ(sizes, r.pieces);
        EXPECT_EQ(x.body(), data);
    }
}

TEST_F(FakeServing, StatusIsFormattedInDecimal) {
    // Any long is delivered as given, including values that are no HTTP status. The extremes
    // matter for the formatting: LONG_MIN cannot be negated within a long, so code that flips the
    // sign first would overflow.
    const long codes[] = {0, -1, 999, INT32_MAX, LONG_MAX, LONG_MIN};
    for (long c : codes) {
        SCOPED_TRACE(c);
        ASSERT_EQ(drannel_fake_set("GET", "u", c, nullptr, nullptr, 0), 0);
        auto x = send("GET", "u");
        EXPECT_EQ(x.code, c);
        EXPECT_EQ(status(x), std::to_string(c));
    }
}

// A callback that asks to stop ends the delivery quietly: rc stays 0, the code is still the
// scripted one and no error is set. A missing callback skips only its own part.
TEST_F(FakeServing, StopsAndMissingCallbacks) {
    const std::string body(65536 * 2 + 100, 'b');
    ASSERT_EQ(drannel_fake_set("GET", "u", 203, "A: 1\nB: 2\n", bytes(body), body.size()), 0);
    struct Row {
        const char *name;
        bool headers, body;
        // Zero-based index of the call that asks to stop, with -1 for none. Header call 0 is the
        // status, 1 and 2 are the A and B lines.
        int stop_header_at, stop_body_at;
        // The stopping call itself is included, so a stop at header 1 makes two header calls and
        // no body call.
        size_t header_calls, body_calls;
    } rows[] = {
        {"StopOnStatus", true, true, 0, -1, 1, 0},
        {"StopOnFirstLine", true, true, 1, -1, 2, 0},
        {"StopOnLastLine", true, true, 2, -1, 3, 0},
        {"StopOnFirstChunk", true, true, -1, 0, 3, 1},
        {"StopOnSecondChunk", true, true, -1, 1, 3, 2},
        {"NoHeaderCallback", false, true, -1, -1, 0, 3},
        {"NoBodyCallback", true, false, -1, -1, 3, 0},
        {"NoCallbacks", false, false, -1, -1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Options o;
        o.want_headers = r.headers;
        o.want_body = r.body;
        o.stop_header_at = r.stop_header_at;
        o.stop_body_at = r.stop_body_at;
        auto x = send("GET", "u", o);
        EXPECT_EQ(x.rc, 0);
        EXPECT_EQ(x.code, 203);
        EXPECT_FALSE(x.has_err);
        EXPECT_EQ(x.headers.size(), r.header_calls);
        EXPECT_EQ(x.pieces.size(), r.body_calls);
        // The status is stored only once the delivery is over.
        for (long seen : x.codes_seen) EXPECT_EQ(seen, 0);
    }
}

// ---- Paced routes ---------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot disturb the measured
// pauses.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// 200 bytes make three pieces of 64 and one of 8, and a Content-Type line is supplied that nobody
// scripted.
TEST_F(FakeServing, DripPiecesAndPauses) {
    std::string data(200, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(drannel_fake_drip("d", 207, bytes(data), data.size(), 0), 0);
    const auto t0 = Clock::now();
    auto x = send("GET", "d");
    const double took = ms_since(t0);
    EXPECT_EQ(x.rc, 0);
    EXPECT_EQ(x.code, 207);
    EXPECT_EQ(x.headers, (Lines{{":status", "207"}, {"Content-Type", "application/octet-stream"}}));
    std::vector<size_t> sizes;
    for (const auto &p : x.pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 64, 8}));
    EXPECT_EQ(x.body(), data);
    // Four pieces mean four pauses of about 10 ms each; the bound of 39 leaves 1 ms for rounding.
    // Without the pause after the last piece the time could be near 30.
    EXPECT_GE(took, 39.0) << "a pause follows every piece, the last included";
    for (long seen : x.codes_seen) EXPECT_EQ(seen, 0);
}

// The pauses belong to the route and not to the callback, so a caller that takes no body still
// waits for all four pieces.
TEST_F(FakeServing, DripWithoutBodyCallbackIsStillPaced) {
    ASSERT_EQ(drannel_fake_drip("d", 200, bytes(std::string(200, 'x')), 200, 0), 0);
    Options o;
    o.want_body = false;
    const auto t0 = Clock::now();
    auto x = send("GET", "d", o);
    EXPECT_GE(ms_since(t0), 39.0);
    EXPECT_EQ(x.code, 200);
    EXPECT_TRUE(x.pieces.empty());
}

TEST_F(FakeServing, DripCutShort) {
    // Sixty pieces would take at least 600 ms: every way of ending early must
    // be far quicker than that.
    const std::string data(64 * 60, 'z');
    struct Row {
        const char *name;
        // Number of pieces after which the delivery ends early, with 0 for no limit. Such a cut is
        // not an error: rc stays 0 and the scripted status is returned.
        int drop_after;
        int stop_header_at, stop_body_at;
        std::vector<size_t> pieces;
        // Only pauses between delivered pieces are required: two pieces have one between them,
        // about 10 ms, and a single piece has none. Whether a pause follows the final piece is
        // left open.
        double min_ms;  // the pauses that must have happened
    } rows[] = {
        {"DropAfter2", 2, -1, -1, {64, 64}, 9.0},
        {"DropAfter1", 1, -1, -1, {64}, 0.0},
        {"StopOnStatus", 0, 0, -1, {}, 0.0},
        {"StopOnHeaderLine", 0, 1, -1, {}, 0.0},
        {"StopOnFirstPiece", 0, -1, 0, {64}, 0.0},
        {"StopOnSecondPiece", 0, -1, 1, {64, 64}, 9.0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(drannel_fake_drip("d", 206, bytes(data), data.size(), r.drop_after), 0);
        Options o;
        o.stop_header_at = r.stop_header_at;
        o.stop_body_at = r.stop_body_at;
        const auto t0 = Clock::now();
        auto x = send("GET", "d", o);
        const double took = ms_since(t0);
        EXPECT_EQ(x.rc, 0);
        EXPECT_EQ(x.code, 206);
        std::vector<size_t> sizes;
        for (const auto &p : x.pieces) sizes.push_back(p.size());
        EXPECT_EQ(sizes, r.pieces);
        EXPECT_GE(took, r.min_ms);
        // Half of the 600 ms that the full sixty pieces need, so continuing to pace after the cut
        // would fail while a slow machine still passes.
        EXPECT_LT(took, 300.0);
    }
}

// 130 bytes are 64 + 64 + 2, so the limit of three falls on the natural end. The short last piece
// must still be sent.
TEST_F(FakeServing, DripEndingExactlyAtDropAfter) {
    ASSERT_EQ(drannel_fake_drip("d", 200, bytes(std::string(130, 'q')), 130, 3), 0);
    auto x = send("GET", "d");
    std::vector<size_t> sizes;
    for (const auto &p : x.pieces) sizes.push_back(p.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 2}));
}

// With nothing to send there are no pieces, but the status and the Content-Type line still arrive.
TEST_F(FakeServing, DripEmptyBody) {
    ASSERT_EQ(drannel_fake_drip("d", 200, nullptr, 0, 0), 0);
    auto x = send("GET", "d");
    EXPECT_EQ(x.headers, (Lines{{":status", "200"}, {"Content-Type", "application/octet-stream"}}));
    EXPECT_TRUE(x.pieces.empty());
}

// Unlike a file route, a paced route sends its body in reply to a HEAD. The call is counted on the
// GET route that served it.
TEST_F(FakeServing, DripAnswersHeadThroughGet) {
    ASSERT_EQ(drannel_fake_drip("d", 200, bytes("abc"), 3, 0), 0);
    auto x = send("HEAD", "d");
    EXPECT_EQ(x.body(), "abc");
    EXPECT_EQ(drannel_fake_calls("GET", "d"), 1u);
}

// ---- Request summary and counting -----------------------------------------------------

struct SummaryCase {
    const char *name;
    const char *method;
    // Owned by the case, since some URLs are built at run time, for example from every_control.
    std::string url;
    std::vector<const char *> headers;
    // Only the declared length enters the summary, so a case can state SIZE_MAX without having a
    // body of that size.
    size_t body_len;
    // Null means no user name was given. An empty string counts as given and sets credentials to
    // true.
    const char *username;
    const char *password;
    // The exact expected text, so the order of the fields and the absence of blanks between them
    // are fixed too.
    std::string summary;
};
void PrintTo(const SummaryCase &c, std::ostream *os) { *os << c.name; }

class FakeSummary : public FakeServing, public ::testing::WithParamInterface<SummaryCase> {};

// No route is scripted, so each request ends in a 404. The summary is written all the same, as it
// depends on the request and not on the answer.
TEST_P(FakeSummary, ExactText) {
    const SummaryCase &c = GetParam();
    Options o;
    o.headers = c.headers;
    o.body_len = c.body_len;
    o.username = c.username;
    o.password = c.password;
    send(c.method, c.url.c_str(), o);
    const char *s = drannel_fake_last_request();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), c.summary);
}

// The 31 bytes from 0x01 to 0x1f. Zero is left out because it would end the URL, which is passed
// as a C string.
const std::string every_control = [] {
    std::string s;
    for (int c = 1; c < 0x20; c++) s += static_cast<char>(c);
    return s;
}();

INSTANTIATE_TEST_SUITE_P(
    , FakeSummary,
    ::testing::Values(
        SummaryCase{"Plain", "GET", "http://h/p?q=1", {}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"http://h/p?q=1\",\"headers\":[],\"body_len\":0,"
                    "\"credentials\":false}"},
        SummaryCase{"QuoteAndTab", "PUT", "http://h/a\"b", {"X-T: a\tb", "Y: 2"}, 5, nullptr, "pw",
                    "{\"method\":\"PUT\",\"url\":\"http://h/a\\\"b\",\"headers\":[\"X-T: a\\u0009b\","
                    "\"Y: 2\"],\"body_len\":5,\"credentials\":false}"},
        SummaryCase{"Backslash", "GET", "a\\b\\\\", {"X: \\"}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"a\\\\b\\\\\\\\\",\"headers\":[\"X: \\\\\"],"
                    "\"body_len\":0,\"credentials\":false}"},
        SummaryCase{"EveryControlByte", "GET", every_control, {}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006"
                    "\\u0007\\u0008\\u0009\\u000a\\u000b\\u000c\\u000d\\u000e\\u000f\\u0010"
                    "\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a"
                    "\\u001b\\u001c\\u001d\\u001e\\u001f\",\"headers\":[],\"body_len\":0,"
                    "\"credentials\":false}"},
        SummaryCase{"HighBytesAndDelUnchanged", "GET", "\x7f\xc3\xa9\xff", {}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"\x7f\xc3\xa9\xff\",\"headers\":[],\"body_len\":0,"
                    "\"credentials\":false}"},
        SummaryCase{"NullHeaderEntry", "GET", "u", {"A: 1", nullptr}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"u\",\"headers\":[\"A: 1\",\"\"],\"body_len\":0,"
                    "\"credentials\":false}"},
        SummaryCase{"OnlyNullEntries", "GET", "u", {nullptr, nullptr}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"u\",\"headers\":[\"\",\"\"],\"body_len\":0,"
                    "\"credentials\":false}"},
        SummaryCase{"EmptyUserName", "GET", "u", {}, 0, "", nullptr,
                    "{\"method\":\"GET\",\"url\":\"u\",\"headers\":[],\"body_len\":0,"
                    "\"credentials\":true}"},
        SummaryCase{"UserAndPassword", "GET", "u", {}, 0, "me", "pw",
                    "{\"method\":\"GET\",\"url\":\"u\",\"headers\":[],\"body_len\":0,"
                    "\"credentials\":true}"},
        SummaryCase{"HugeBodyLen", "POST", "", {}, SIZE_MAX, nullptr, nullptr,
                    "{\"method\":\"POST\",\"url\":\"\",\"headers\":[],\"body_len\":" +
                        std::to_string(SIZE_MAX) + ",\"credentials\":false}"},
        SummaryCase{"EscapesBackToBack", "GET", "\"\"\n\\\x01\x02", {}, 0, nullptr, nullptr,
                    "{\"method\":\"GET\",\"url\":\"\\\"\\\"\\u000a\\\\\\u0001\\u0002\","
                    "\"headers\":[],\"body_len\":0,\"credentials\":false}"}),
    fakeclient::row_name);

// A bearer token is a credential given without a user name; the summary
// says so and never holds the token.
struct BearerSummaryCase {
    const char *name;
    // Request flags. The bearer bit makes a password without a user name count as a credential,
    // whatever other bits are set beside it.
    uint32_t flags;
    const char *username;
    const char *password;
    bool credentials;
};
void PrintTo(const BearerSummaryCase &c, std::ostream *os) { *os << c.name; }

class FakeBearerSummary : public FakeServing, public ::testing::WithParamInterface<BearerSummaryCase> {};

// The comparison is on the full text, so a token showing up anywhere in the summary would fail it,
// in the false case as well as the true ones.
TEST_P(FakeBearerSummary, CredentialsGivenTokenNeverShown) {
    const BearerSummaryCase &c = GetParam();
    Options o;
    o.headers = {"X-A: 1"};
    o.flags = c.flags;
    o.username = c.username;
    o.password = c.password;
    send("GET", "u", o);
    const char *s = drannel_fake_last_request();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string("{\"method\":\"GET\",\"url\":\"u\",\"headers\":[\"X-A: 1\"],"
                                          "\"body_len\":0,\"credentials\":") +
                                  (c.credentials ? "true}" : "false}"));
}

// The last row gives the same token without the bearer bit: credentials is false, and the token
// still does not appear.
INSTANTIATE_TEST_SUITE_P(
    , FakeBearerSummary,
    ::testing::Values(
        BearerSummaryCase{"Token", DRANNEL_HTTP_F_BEARER, nullptr, "s3cr3t-t0ken", true},
        BearerSummaryCase{"TokenAmongOtherBits", DRANNEL_HTTP_F_BEARER | DRANNEL_HTTP_F_COMPRESS | 0x100,
                          nullptr, "s3cr3t-t0ken", true},
        BearerSummaryCase{"TokenWithoutTheFlag", DRANNEL_HTTP_F_COMPRESS | DRANNEL_HTTP_F_NO_STALL, nullptr,
                          "s3cr3t-t0ken", false}),
    fakeclient::row_name);

// A failing route, an unscripted URL and a very long URL each replace the summary of the request
// before them.
TEST_F(FakeServing, SummaryFollowsEveryAcceptedRequest) {
    ASSERT_EQ(drannel_fake_fail("GET", "f", nullptr), 0);
    send("GET", "f");
    EXPECT_STREQ(drannel_fake_last_request(),
                 "{\"method\":\"GET\",\"url\":\"f\",\"headers\":[],\"body_len\":0,"
                 "\"credentials\":false}");
    send("DELETE", "404");
    EXPECT_STREQ(drannel_fake_last_request(),
                 "{\"method\":\"DELETE\",\"url\":\"404\",\"headers\":[],\"body_len\":0,"
                 "\"credentials\":false}");
    // Far longer than any fixed line buffer would be likely to hold; the summary must contain all
    // 100000 characters without truncation.
    const std::string long_url(100000, 'L');
    send("GET", long_url.c_str());
    EXPECT_EQ(std::string(drannel_fake_last_request()),
              "{\"method\":\"GET\",\"url\":\"" + long_url +
                  "\",\"headers\":[],\"body_len\":0,\"credentials\":false}");
}

// The record is zeroed, so its header array is null while the count says 3. The array must not be
// read, neither when looking for a Range line, hence the 200, nor for the summary, hence the empty
// list. Both callbacks are null too, and the request is still served.
TEST_F(FakeServing, NullHeaderArrayWithACountHoldsNoLines) {
    const unsigned char data[] = "0123456789";
    ASSERT_EQ(drannel_fake_file("f", data, 10, 1), 0);
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "f";
    rq.header_count = 3;  // and no array: nothing to read, nothing to summarise
    long code = 0;
    char *err = nullptr;
    const drannel_http *h = drannel_http_fake();
    ASSERT_EQ(h->request(h->ctx, &rq, &code, &err), 0);
    EXPECT_EQ(code, 200);
    EXPECT_STREQ(drannel_fake_last_request(),
                 "{\"method\":\"GET\",\"url\":\"f\",\"headers\":[],\"body_len\":0,"
                 "\"credentials\":false}");
}

// Nine methods count as writes, and the match is exact: "put" and "Post" differ in case, "LOC" is
// only a prefix of LOCK and "PUTX" is longer than PUT, so none of them count. PATCH and PROPFIND
// are not in the set either.
TEST_F(FakeServing, WriteMethodsAreCounted) {
    struct Row {
        const char *method;
        bool write;
    } rows[] = {{"PUT", true},      {"MKCOL", true},   {"DELETE", true},  {"MOVE", true},
                {"COPY", true},     {"PROPPATCH", true}, {"LOCK", true},  {"UNLOCK", true},
                {"POST", true},     {"GET", false},    {"HEAD", false},   {"put", false},
                {"Post", false},    {"PATCH", false},  {"OPTIONS", false}, {"PUTX", false},
                {"LOC", false},     {"PROPFIND", false}};
    unsigned long writes = 0, total = 0;
    ASSERT_EQ(drannel_fake_fail("PUT", "fail", nullptr), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.method);
        send(r.method, "u");  // unscripted: a 404 counts as well
        total++;
        // The bool adds 1 or 0, so the running expectation moves only on write methods and each
        // step is checked straight after its request.
        writes += r.write;
        EXPECT_EQ(drannel_fake_writes_sent(), writes);
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), total);
    }
    send("PUT", "fail");  // a failing route counts too
    // The nine writes of the table plus this failed PUT, ten in all.
    EXPECT_EQ(drannel_fake_writes_sent(), writes + 1);
}

}  // namespace
