// SPDX-License-Identifier: MIT
// drannel-get's readers of outside input and its retry policy, each unit on
// its own: the Retry-After parser against a fixed clock, the back-off and the
// retry decision without sleeping, the validators file's reader and writer,
// the comparison of an answer with the validators of a version, and the judge
// of an answer: one table of what was asked, what was recorded and what came.
#include "get.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "drannel/http/detail/wire_rules.hpp"
#include "request_lines.h"

namespace {

// 1994-11-06 08:49:37 UTC, the date of the RFC's own example.
constexpr long long kNow = 784111777;

// One Retry-After value and the seconds it should give, counted from kNow. Zero and -1 are
// different answers: "0" or a past date means retry at once, while -1 means that there was no
// header or that it could not be read.
struct RetryAfterCase {
    const char *name;
    const char *value; // null: no header
    long long want;
};

// gtest calls this to name the row in a failure message; the other PrintTo overloads below do the
// same for their own row types.
void PrintTo(const RetryAfterCase &r, std::ostream *os) { *os << r.name; }

class RetryAfterParse : public ::testing::TestWithParam<RetryAfterCase> {};

TEST_P(RetryAfterParse, ReadsBothFormsStrictly) {
    // The clock is an argument, so the date rows give the same result on any day. The null value
    // of the absent row can be streamed, because gtest's message writes a null pointer as
    // "(null)".
    EXPECT_EQ(retry_after_parse(GetParam().value, kNow), GetParam().want) << GetParam().value;
}

// A number too large for long long is held at LLONG_MAX instead of being refused, which leaves
// retry_plan to turn it down as too long. The leap-year row counts 365 days to 6 Nov 1995 and 116
// more to 1 Mar 1996, 29 February included. "anF" would be found in a run of month names such as
// "JanFeb", so a match has to start where a month starts.
INSTANTIATE_TEST_SUITE_P(
    Values, RetryAfterParse,
    ::testing::Values(
        RetryAfterCase{"absent", nullptr, -1}, RetryAfterCase{"empty", "", -1},
        RetryAfterCase{"seconds", "120", 120}, RetryAfterCase{"zero", "0", 0},
        RetryAfterCase{"leading_zeros", "007", 7}, RetryAfterCase{"sign", "-5", -1},
        RetryAfterCase{"plus", "+5", -1}, RetryAfterCase{"trailing_junk", "12a", -1},
        RetryAfterCase{"trailing_blank", "12 ", -1}, RetryAfterCase{"fraction", "1.5", -1},
        RetryAfterCase{"past_any_number", "99999999999999999999999", LLONG_MAX},
        RetryAfterCase{"largest_number", "9223372036854775807", LLONG_MAX},
        RetryAfterCase{"date_now", "Sun, 06 Nov 1994 08:49:37 GMT", 0},
        RetryAfterCase{"date_a_minute_on", "Sun, 06 Nov 1994 08:50:37 GMT", 60},
        RetryAfterCase{"date_a_day_on", "Mon, 07 Nov 1994 08:49:37 GMT", 86400},
        RetryAfterCase{"date_past", "Sat, 05 Nov 1994 08:49:37 GMT", 0},
        RetryAfterCase{"date_after_february_of_a_leap_year", "Fri, 01 Mar 1996 08:49:37 GMT",
                       86400LL * (365 + 116)},
        RetryAfterCase{"date_in_9999", "Fri, 31 Dec 9999 23:59:59 GMT",
                       253402300799LL - kNow},
        RetryAfterCase{"other_zone", "Sun, 06 Nov 1994 08:49:37 UTC", -1},
        RetryAfterCase{"unknown_day", "Sux, 06 Nov 1994 08:49:37 GMT", -1},
        RetryAfterCase{"unknown_month", "Sun, 06 Nox 1994 08:49:37 GMT", -1},
        RetryAfterCase{"month_across_names", "Sun, 06 anF 1994 08:49:37 GMT", -1},
        RetryAfterCase{"hour_25", "Sun, 06 Nov 1994 25:49:37 GMT", -1},
        RetryAfterCase{"day_0", "Sun, 00 Nov 1994 08:49:37 GMT", -1},
        RetryAfterCase{"signed_day", "Sun, +6 Nov 1994 08:49:37 GMT", -1},
        RetryAfterCase{"blank_in_year", "Sun, 06 Nov  994 08:49:37 GMT", -1},
        RetryAfterCase{"rfc850_form", "Sunday, 06-Nov-94 08:49:37 GMT", -1},
        RetryAfterCase{"asctime_form", "Sun Nov  6 08:49:37 1994", -1}),
    [](const auto &row) { return std::string(row.param.name); });

// tries counts the tries already repeated, from 0. random is the raw number the jitter is drawn
// from; because the caller supplies it, the exact wait can be stated in want_ms.
struct BackoffCase {
    const char *name;
    int tries;
    unsigned long long random;
    long want_ms;
};

void PrintTo(const BackoffCase &b, std::ostream *os) { *os << b.name; }

class Backoff : public ::testing::TestWithParam<BackoffCase> {};

// The full wait is 1000 ms doubled once for each try and capped at 30000. The result is half of it
// plus random % (half + 1), so it lies between half the wait and all of it. For tries = 0 the half
// is 500: random 500 gives 1000, and random 501 wraps round to 500.
TEST_P(Backoff, DoublesFromOneSecondUpToThirty) {
    EXPECT_EQ(backoff_ms(GetParam().tries, GetParam().random), GetParam().want_ms);
}

// The sixth try would reach 32000 ms and is held at 30000, so its shortest wait is 15000. The row
// with 100 tries needs the cap to take effect before the doubling overflows. The largest random
// number checks that the remainder is taken on the unsigned value: 4000 + ULLONG_MAX % 4001 stays
// within 4000 to 8000.
INSTANTIATE_TEST_SUITE_P(
    Tries, Backoff,
    ::testing::Values(BackoffCase{"first_shortest", 0, 0, 500},
                      BackoffCase{"first_longest", 0, 500, 1000},
                      BackoffCase{"first_wraps", 0, 501, 500},
                      BackoffCase{"second_shortest", 1, 0, 1000},
                      BackoffCase{"second_longest", 1, 1000, 2000},
                      BackoffCase{"third_shortest", 2, 0, 2000},
                      BackoffCase{"fifth_longest", 4, 8000, 16000},
                      BackoffCase{"sixth_is_capped", 5, 0, 15000},
                      BackoffCase{"sixth_longest", 5, 15000, 30000},
                      BackoffCase{"hundredth_is_capped", 100, 15000, 30000},
                      BackoffCase{"largest_random", 3, ULLONG_MAX, 4000 + ULLONG_MAX % 4001}),
    [](const auto &row) { return std::string(row.param.name); });

// after_s has the form retry_after_parse returns, with -1 for no usable header, in which case the
// back-off decides. left_s is the time left in seconds, and -1 means there is no deadline. want_ms
// is 0 for each verdict other than RETRY_WAIT.
struct PlanCase {
    const char *name;
    int tries, retries;
    long long after_s;
    double left_s;
    retry_verdict want;
    long want_ms;
};

void PrintTo(const PlanCase &p, std::ostream *os) { *os << p.name; }

class RetryPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RetryPlan, NeverWaitsPastTheCapOrTheTimeLeft) {
    const PlanCase &k = GetParam();
    // This value is one no row expects, so a verdict that forgets to write the wait fails,
    // refusals included.
    long ms = -7;
    // The fourth argument is the random number. At 0 the back-off is the shortest one, 500, 1000
    // or 2000 ms for tries 0, 1 and 2, which is what the back-off rows rely on.
    EXPECT_EQ(retry_plan(k.tries, k.retries, k.after_s, 0, k.left_s, &ms), k.want);
    EXPECT_EQ(ms, k.want_ms);
}

// The order of the checks shows in the rows. Spent retries come first, even when the server said 0
// seconds. The cap of 3600 s comes before the deadline: LLONG_MAX is RETRY_TOO_LONG although it is
// also past the 1e9 s left, and it must be turned down before it is multiplied into milliseconds.
// Both limits are inclusive, so 3600 s and 5 s of 5 still wait, while a back-off of 1000 ms with
// 0.5 s left does not.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RetryPlan,
    ::testing::Values(
        PlanCase{"back_off", 0, 3, -1, -1, RETRY_WAIT, 500},
        PlanCase{"back_off_third", 2, 3, -1, -1, RETRY_WAIT, 2000},
        PlanCase{"none_left", 3, 3, -1, -1, RETRY_NONE_LEFT, 0},
        PlanCase{"no_retries_at_all", 0, 0, 0, -1, RETRY_NONE_LEFT, 0},
        PlanCase{"retry_after_zero", 0, 3, 0, -1, RETRY_WAIT, 0},
        PlanCase{"retry_after_at_the_cap", 0, 3, 3600, -1, RETRY_WAIT, 3600000},
        PlanCase{"retry_after_past_the_cap", 0, 3, 3601, -1, RETRY_TOO_LONG, 0},
        PlanCase{"retry_after_a_thousand_hours", 0, 3, 3600000, -1, RETRY_TOO_LONG, 0},
        PlanCase{"retry_after_largest", 0, 3, LLONG_MAX, 1e9, RETRY_TOO_LONG, 0},
        PlanCase{"retry_after_within_the_time_left", 0, 3, 5, 5, RETRY_WAIT, 5000},
        PlanCase{"retry_after_past_the_time_left", 0, 3, 6, 5, RETRY_PAST_DEADLINE, 0},
        PlanCase{"back_off_past_the_time_left", 1, 3, -1, 0.5, RETRY_PAST_DEADLINE, 0},
        PlanCase{"no_time_left", 0, 3, 0, 0, RETRY_WAIT, 0}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- The validators file ------------------------------------------------------

const char kUrl[] = "http://127.0.0.1/f";

// text is the whole content of a validators file. A refusal is checked by its reason as well as
// its result, so a row that is refused for the wrong cause still fails.
struct ParseCase {
    const char *name;
    const char *text;
    int want; // 1 sound, -1 refused
    const char *why; // for -1
};

void PrintTo(const ParseCase &p, std::ostream *os) { *os << p.name; }

class ValidatorsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ValidatorsParse, RefusesWhatItCannotTrust) {
    const std::string text = GetParam().text;
    validators v;
    const char *why = nullptr;
    // kUrl is the URL of the present run. The parser compares the file's url line with it, because
    // validators recorded for another resource say nothing about this one.
    EXPECT_EQ(validators_parse(text.data(), text.size(), kUrl, &v, &why), GetParam().want);
    if (GetParam().want < 0) {
        // why started as null, so a refusal that gives no reason stops here.
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, GetParam().why);
    }
}

// The lines a sound file starts with, up to the total. Adjacent string literals are joined, so a
// row adds just the part it is about. The URL here has to stay equal to kUrl, or each row built on
// it would be refused for its URL instead.
#define HEAD "drannel-get validators 1\nurl http://127.0.0.1/f\netag \"e\"\n"

// Segments must start at byte 0, follow each other without gap or overlap, and end at total - 1:
// 0-49 and 50-99 cover 100 bytes. Both ends are inclusive, so segment 0-99 has 100 bytes and a
// done of 101 is malformed. A last of LLONG_MAX is refused, since the length last - first + 1
// would overflow. A total of -1 stands for an unknown length and is sound only without segments,
// because there is nothing to measure their cover against.
INSTANTIATE_TEST_SUITE_P(
    Files, ValidatorsParse,
    ::testing::Values(
        ParseCase{"stream_part", HEAD "total 100\n", 1, nullptr},
        ParseCase{"unknown_total", HEAD "total -1\n", 1, nullptr},
        ParseCase{"segments", HEAD "total 100\nsegment 0 49 50\nsegment 50 99 3\n", 1, nullptr},
        ParseCase{"empty", "", -1, "it is malformed"},
        ParseCase{"no_total", HEAD, -1, "it is malformed"},
        ParseCase{"other_magic", "drannel-get validators 2\nurl http://127.0.0.1/f\ntotal 1\n", -1,
                  "it is malformed"},
        ParseCase{"last_line_unended", HEAD "total 100", -1, "it is malformed"},
        ParseCase{"nul_in_a_line", "drannel-get validators 1\nurl http://127.0.0.1/f\0x\ntotal 1\n",
                  -1, "it is malformed"},
        ParseCase{"unknown_key", HEAD "total 100\ncolour blue\n", -1, "it is malformed"},
        ParseCase{"gap", HEAD "total 100\nsegment 0 49 50\nsegment 60 99 0\n", -1,
                  "it is malformed"},
        ParseCase{"overlap", HEAD "total 100\nsegment 0 49 50\nsegment 40 99 0\n", -1,
                  "it is malformed"},
        ParseCase{"not_from_zero", HEAD "total 100\nsegment 10 99 0\n", -1, "it is malformed"},
        ParseCase{"short_of_the_total", HEAD "total 100\nsegment 0 49 50\nsegment 50 89 0\n", -1,
                  "its segments do not cover the resource"},
        ParseCase{"past_the_total", HEAD "total 100\nsegment 0 149 0\n", -1,
                  "its segments do not cover the resource"},
        ParseCase{"segments_of_an_unknown_total", HEAD "total -1\nsegment 0 49 0\n", -1,
                  "its segments do not cover the resource"},
        ParseCase{"done_past_the_segment", HEAD "total 100\nsegment 0 99 101\n", -1,
                  "it is malformed"},
        ParseCase{"negative_done", HEAD "total 100\nsegment 0 99 -1\n", -1, "it is malformed"},
        ParseCase{"ends_at_the_largest_position", HEAD "total 100\nsegment 0 9223372036854775807 0\n",
                  -1, "it is malformed"},
        ParseCase{"position_past_any_number", HEAD "total 100\nsegment 0 99999999999999999999 0\n",
                  -1, "it is malformed"},
        ParseCase{"another_url", "drannel-get validators 1\nurl http://127.0.0.1/g\ntotal 1\n", -1,
                  "it was written for another URL"},
        ParseCase{"no_url", "drannel-get validators 1\ntotal 1\n", -1,
                  "it was written for another URL"}),
    [](const auto &row) { return std::string(row.param.name); });

#undef HEAD

// Formats a version, compares the text byte for byte, and parses it back. The text is pinned as
// well as the round trip, because a change made to both the writer and the reader would pass a
// round trip alone and still make the files already on disk unreadable.
TEST(ValidatorsFile, WhatIsFormattedReadsBackTheSame) {
    validators v{};
    std::snprintf(v.etag, sizeof v.etag, "%s", "\"abc\"");
    std::snprintf(v.modified, sizeof v.modified, "%s", "Tue, 01 Dec 2026 10:00:00 GMT");
    // Without this flag the writer leaves the last-modified line out, as the end of this test
    // shows.
    v.modified_strong = 1;
    v.total = 3000;
    v.nseg = 3;
    // The fields are first, last and done, with last inclusive. The three segments cover a
    // finished one (1000 of 1000 bytes), one under way (17) and one not started.
    v.seg[0] = {0, 999, 1000};
    v.seg[1] = {1000, 1999, 17};
    v.seg[2] = {2000, 2999, 0};
    // A null buffer of size 0 only measures, in the manner of snprintf. The length returned leaves
    // out the terminator, hence the n + 1 on the next line.
    const size_t n = validators_format(kUrl, &v, nullptr, 0);
    std::string text(n + 1, '\0');
    ASSERT_EQ(validators_format(kUrl, &v, text.data(), text.size()), n);
    // Takes the terminator off again. std::string counts it as a character, so the comparison and
    // the parser would otherwise see one byte too many.
    text.resize(n);
    // The format as every earlier drannel-get wrote it.
    EXPECT_EQ(text, "drannel-get validators 1\nurl http://127.0.0.1/f\netag \"abc\"\n"
                    "last-modified Tue, 01 Dec 2026 10:00:00 GMT\ntotal 3000\n"
                    "segment 0 999 1000\nsegment 1000 1999 17\nsegment 2000 2999 0\n");
    // Not initialised, so the parser itself has to set each field compared below.
    validators back;
    const char *why = nullptr;
    ASSERT_EQ(validators_parse(text.data(), text.size(), kUrl, &back, &why), 1) << why;
    EXPECT_STREQ(back.etag, v.etag);
    EXPECT_STREQ(back.modified, v.modified);
    // The file has no field for the strength of a date. Since only a strong one is written,
    // reading a last-modified line is enough to set the flag.
    EXPECT_EQ(back.modified_strong, 1);
    EXPECT_EQ(back.total, v.total);
    ASSERT_EQ(back.nseg, v.nseg);
    for (int i = 0; i < v.nseg; i++) {
        EXPECT_EQ(back.seg[i].first, v.seg[i].first);
        EXPECT_EQ(back.seg[i].last, v.seg[i].last);
        EXPECT_EQ(back.seg[i].done, v.seg[i].done);
    }
    // A buffer too small holds a cut, terminated text and says how long the whole is.
    char small[10];
    // Ten bytes hold nine characters and the terminator. The return value is still the full length
    // n, which is how a caller can tell that the text was cut.
    EXPECT_EQ(validators_format(kUrl, &v, small, sizeof small), n);
    EXPECT_EQ(std::string(small), text.substr(0, 9));
    // A date that proved nothing is not kept for a later run to send.
    v.modified_strong = 0;
    // With no segments the file ends after its total line, the form of a download made as one
    // stream.
    v.nseg = 0;
    std::string weak(validators_format(kUrl, &v, nullptr, 0) + 1, '\0');
    // The call fills the buffer before resize runs, because arguments are evaluated first; its
    // return value then cuts the terminator off.
    weak.resize(validators_format(kUrl, &v, weak.data(), weak.size()));
    EXPECT_EQ(weak, "drannel-get validators 1\nurl http://127.0.0.1/f\netag \"abc\"\ntotal 3000\n");
}

// ---- What goes out, and what -v shows of it -------------------------------------
// drannel-get is C and cannot call the transport's rules; what it says is
// sent must be what the transport sends, on every line of the table every
// engine runs, and on the lines its -H builds.

TEST(WireUnsent, AgreesWithTheTransportOnEveryLineOfTheSharedTable) {
    // Counts the lines really compared, for the check after the loop.
    size_t lines = 0;
    for (const request_lines::Row &row : request_lines::rows())
        for (const char *line : row.headers) {
            // Refused lines never reach the wire; -H refuses them first.
            if (!line || !drannel::http::detail::header_line_ok(line)) continue;
            lines++;
            // Only whether a line is dropped has to agree. The two sides may word the reason
            // differently, and the wording of wire_unsent is checked in the table below.
            EXPECT_EQ(wire_unsent(line) != nullptr,
                      drannel::http::detail::dropped_reason(line) != nullptr)
                << row.name << ": " << line;
        }
    // Without this floor, an empty table or a filter that skipped each line would let the test
    // pass with nothing compared.
    EXPECT_GT(lines, 40u);
}

// why is the exact text expected from wire_unsent, or null for a line that is sent.
struct UnsentCase {
    const char *name;
    const char *line;
    const char *why; // null: sent
};

void PrintTo(const UnsentCase &u, std::ostream *os) { *os << u.name; }

class WireUnsentLine : public ::testing::TestWithParam<UnsentCase> {};

TEST_P(WireUnsentLine, SaysWhyTheTransportDropsIt) {
    const UnsentCase &k = GetParam();
    const char *why = wire_unsent(k.line);
    if (k.why) {
        EXPECT_STREQ(why, k.why);
    } else {
        // The message is built only when the check fails, and why is not null then.
        EXPECT_EQ(why, nullptr) << why;
    }
    // Ties each row to the transport as well. If the transport's rule changes, this fails even
    // while wire_unsent still gives the text in the table.
    EXPECT_EQ(why != nullptr, drannel::http::detail::dropped_reason(k.line) != nullptr);
}

// The lines -H builds ("Name: value", the value trimmed in front).
INSTANTIATE_TEST_SUITE_P(
    Lines, WireUnsentLine,
    ::testing::Values(
        UnsentCase{"authorization", "Authorization: Basic Zm9v", "credentials go only with -u or --oauth2-bearer"},
        UnsentCase{"authorization_any_case", "aUTHORIZATION: Bearer x", "credentials go only with -u or --oauth2-bearer"},
        UnsentCase{"host", "Host: evil", "the transport writes Host from the URL"},
        UnsentCase{"content_length", "content-length: 5", "the transport writes Content-Length from the body"},
        UnsentCase{"accept_encoding", "Accept-Encoding: br", "the transport writes its own Accept-Encoding"},
        UnsentCase{"empty_value", "X-Empty: ", "an empty value"},
        UnsentCase{"longer_name", "Authorizations: x", nullptr},
        UnsentCase{"proxy_authorization", "Proxy-Authorization: Basic x", nullptr},
        UnsentCase{"cookie", "Cookie: a=b", nullptr},
        UnsentCase{"plain", "X-Ok: 1", nullptr}),
    [](const auto &row) { return std::string(row.param.name); });

// line is a header as it was built for sending, and shown is the text that may appear in its place
// in the verbose output.
struct ShownCase {
    const char *name;
    const char *line;
    const char *shown;
};

void PrintTo(const ShownCase &s, std::ostream *os) { *os << s.name; }

class WireShown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(WireShown, MasksEverySecretValue) {
    // Larger than any row needs, so no result here is cut short; cutting has its own test below.
    char out[256];
    wire_shown(GetParam().line, out, sizeof out);
    EXPECT_STREQ(out, GetParam().shown);
}

// For the two authorization headers the first word is kept as the scheme, but only when something
// other than blanks follows it. "Authorization: t0k  " holds a single word, which must be taken
// for the secret and masked. A cookie has no scheme, so its whole value goes. Names are compared
// whole and in any case, which leaves "X-Cookie" and "Cookies" alone. A name ending in a semicolon
// is shown with a colon and no value.
INSTANTIATE_TEST_SUITE_P(
    Lines, WireShown,
    ::testing::Values(
        ShownCase{"plain", "X-Ok: 1", "X-Ok: 1"},
        ShownCase{"bearer_keeps_its_scheme", "Authorization: Bearer t0k", "Authorization: Bearer [redacted]"},
        ShownCase{"basic_any_case", "authorization: Basic dTpw", "authorization: Basic [redacted]"},
        ShownCase{"value_without_a_scheme", "Authorization: t0k", "Authorization: [redacted]"},
        ShownCase{"scheme_then_only_blanks", "Authorization: t0k  ", "Authorization: [redacted]"},
        ShownCase{"proxy_authorization", "Proxy-Authorization: Basic dTpw", "Proxy-Authorization: Basic [redacted]"},
        ShownCase{"cookie_whole_value", "Cookie: session=abc; theme=dark", "Cookie: [redacted]"},
        ShownCase{"cookie_semicolon_form", "cookie;", "cookie:"},
        ShownCase{"near_miss_names", "X-Cookie: abc", "X-Cookie: abc"},
        ShownCase{"longer_name", "Cookies: abc", "Cookies: abc"},
        ShownCase{"semicolon_form", "X-Empty;", "X-Empty:"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(WireShownCut, KeepsToTheBufferAndNeverShowsTheSecret) {
    // Room for 15 characters and the terminator. "Cookie: " takes 8 of them, so 7 characters of
    // the mask remain. The value has to be masked before the text is cut: otherwise the same 7
    // places would show "0123456" of the secret, just as the X-Long line below shows its own
    // value.
    char out[16];
    wire_shown("Cookie: 0123456789abcdef", out, sizeof out);
    EXPECT_STREQ(out, "Cookie: [redact");
    wire_shown("X-Long: 0123456789abcdef", out, sizeof out);
    EXPECT_STREQ(out, "X-Long: 0123456");
}

// ---- An answer against the validators of a version ---------------------------

struct DifferCase {
    const char *name;
    // Header names and values of two answers: first is the one the version is recorded from, later
    // the one held against it.
    std::vector<std::pair<const char *, const char *>> first, later;
    // The length each answer stated, with -1 for unknown.
    long long first_total, later_total;
    // 1 when later has to be taken for another version, 0 when nothing speaks against its being
    // the same.
    int want;
};

void PrintTo(const DifferCase &d, std::ostream *os) { *os << d.name; }

class ValidatorsDiffer : public ::testing::TestWithParam<DifferCase> {};

TEST_P(ValidatorsDiffer, AnAnswerLackingAValidatorIsAnotherVersion) {
    const DifferCase &k = GetParam();
    drannel_collect a, b;
    drannel_collect_init(&a, 0);
    drannel_collect_init(&b, 0);
    // An assertion rather than an expectation, because a header that was not stored would make the
    // comparison below answer a different question.
    for (const auto &[name, value] : k.first) ASSERT_EQ(drannel_collect_header(&a, name, value), 0);
    for (const auto &[name, value] : k.later) ASSERT_EQ(drannel_collect_header(&b, name, value), 0);
    validators v;
    // Records the version from the first answer, the same step a download takes before it asks for
    // more bytes.
    validators_from(&v, &a, k.first_total);
    EXPECT_EQ(validators_differ(&v, &a, k.first_total), 0); // an answer is its own version
    // The recorded version against the later answer. The order matters: a validator that was
    // recorded and is now absent counts as a difference, while one that is new does not.
    EXPECT_EQ(validators_differ(&v, &b, k.later_total), k.want);
    drannel_collect_free(&a);
    drannel_collect_free(&b);
}

// Two dates a day apart, for rows where Last-Modified stays the same or changes.
const char kD1[] = "Tue, 01 Dec 2026 10:00:00 GMT";
const char kD2[] = "Wed, 02 Dec 2026 10:00:00 GMT";

// A strong ETag decides alone, so a changed date beside it is ignored. A weak one has to match
// exactly, W/ included, and the date beside it has to match too. Lengths are compared whatever the
// ETag says: 10 against 11 is another version, but 10 against -1 is not, since an unknown length
// contradicts nothing. If nothing was recorded, nothing can differ, even when the later answer
// brings a strong ETag.
INSTANTIATE_TEST_SUITE_P(
    Answers, ValidatorsDiffer,
    ::testing::Values(
        DifferCase{"same_strong_etag", {{"ETag", "\"a\""}}, {{"ETag", "\"a\""}}, 10, 10, 0},
        DifferCase{"other_strong_etag", {{"ETag", "\"a\""}}, {{"ETag", "\"b\""}}, 10, 10, 1},
        DifferCase{"strong_etag_dropped", {{"ETag", "\"a\""}}, {}, 10, 10, 1},
        DifferCase{"strong_etag_decides_over_the_date", {{"ETag", "\"a\""}, {"Last-Modified", kD1}},
                   {{"ETag", "\"a\""}, {"Last-Modified", kD2}}, 10, 10, 0},
        DifferCase{"same_weak_etag", {{"ETag", "W/\"a\""}}, {{"ETag", "W/\"a\""}}, 10, 10, 0},
        DifferCase{"other_weak_etag", {{"ETag", "W/\"a\""}}, {{"ETag", "W/\"b\""}}, 10, 10, 1},
        DifferCase{"weak_etag_dropped", {{"ETag", "W/\"a\""}}, {}, 10, 10, 1},
        DifferCase{"weak_etag_made_strong", {{"ETag", "W/\"a\""}}, {{"ETag", "\"a\""}}, 10, 10, 1},
        DifferCase{"weak_etag_dropped_date_kept", {{"ETag", "W/\"a\""}, {"Last-Modified", kD1}},
                   {{"Last-Modified", kD1}}, 10, 10, 1},
        DifferCase{"weak_etag_kept_date_changed", {{"ETag", "W/\"a\""}, {"Last-Modified", kD1}},
                   {{"ETag", "W/\"a\""}, {"Last-Modified", kD2}}, 10, 10, 1},
        DifferCase{"same_date", {{"Last-Modified", kD1}}, {{"Last-Modified", kD1}}, 10, 10, 0},
        DifferCase{"other_date", {{"Last-Modified", kD1}}, {{"Last-Modified", kD2}}, 10, 10, 1},
        DifferCase{"date_dropped", {{"Last-Modified", kD1}}, {}, 10, 10, 1},
        DifferCase{"other_total", {{"ETag", "\"a\""}}, {{"ETag", "\"a\""}}, 10, 11, 1},
        DifferCase{"total_unknown_later", {{"ETag", "\"a\""}}, {{"ETag", "\"a\""}}, 10, -1, 0},
        DifferCase{"nothing_at_all", {}, {}, 10, 10, 0},
        DifferCase{"nothing_then_a_strong_etag", {}, {{"ETag", "\"a\""}}, 10, 10, 0}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- Content-Range ------------------------------------------------------------

struct RangeCase {
    const char *name;
    const char *value; // null: no header
    // 0 when the header is well formed, -1 when it is absent or refused.
    int want;
    // The expected range, both ends inclusive, and the length. a and b are compared only when want
    // is 0, so their values in a refused row have no effect.
    long long a, b, total;
};

void PrintTo(const RangeCase &r, std::ostream *os) { *os << r.name; }

class ContentRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ContentRange, AcceptsOnlyARangeInsideItsLength) {
    const RangeCase &k = GetParam();
    drannel_collect c;
    drannel_collect_init(&c, 0);
    // A null value adds no header at all, which is a different input from a header with an empty
    // value.
    if (k.value) {
        ASSERT_EQ(drannel_collect_header(&c, "Content-Range", k.value), 0);
    }
    // No row expects 7, so an output that content_range leaves unset is noticed wherever it is
    // compared.
    long long a = 7, b = 7, total = 7;
    EXPECT_EQ(content_range(&c, &a, &b, &total), k.want);
    if (k.want == 0) {
        EXPECT_EQ(a, k.a);
        EXPECT_EQ(b, k.b);
    }
    // Compared for refusals too: total has to be set to -1 then, so a caller cannot take up a
    // length from a header that was turned down.
    EXPECT_EQ(total, k.total);
    drannel_collect_free(&c);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ContentRange,
    ::testing::Values(RangeCase{"absent", nullptr, -1, -1, -1, -1},
                      RangeCase{"whole", "bytes 0-9/10", 0, 0, 9, 10},
                      RangeCase{"last_byte", "bytes 9-9/10", 0, 9, 9, 10},
                      RangeCase{"unknown_length", "bytes 0-9/*", 0, 0, 9, -1},
                      RangeCase{"unsatisfied", "bytes */10", 0, -1, -1, 10},
                      RangeCase{"past_its_length", "bytes 0-10/10", -1, 0, 0, -1},
                      RangeCase{"starting_past_its_length", "bytes 12-15/10", -1, 0, 0, -1},
                      RangeCase{"backwards", "bytes 9-5/10", -1, 0, 0, -1},
                      RangeCase{"other_unit", "items 0-9/10", -1, 0, 0, -1}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- The judge of an answer ----------------------------------------------------

enum : unsigned { kKept = 1, kStdout = 2, kMd5 = 4, kCallerRange = 8, kConditional = 16 };

// Builds the description of a request that answer_judge works from. first and last are the bytes
// this one request asks for; origin and end are the bytes the whole run is after. The two pairs
// differ once a download is continued or split. A last or end of -1 means up to the end of the
// resource.
answer_ask make_ask(long long first, long long last, long long origin, long long end, bool ranged,
                    unsigned flags) {
    // Zeroes the fields that are not parameters. continuing, probe and segment stay 0 unless one
    // of the builders below sets them.
    answer_ask q{};
    q.first = first;
    q.last = last;
    q.origin = origin;
    q.end = end;
    q.ranged = ranged;
    // The part was kept from before this run. In the table, a range added to such a part is
    // accepted without being marked unproven, whereas the same answer to a part begun in this run
    // is marked.
    q.kept_part = (flags & kKept) != 0;
    // Bytes sent to stdout cannot be taken back. When a continued download gets a 200, a file is
    // started again, but stdout can only skip what is already written, and only if the version is
    // the same; otherwise the outcome is ANSWER_CHANGED.
    q.to_stdout = (flags & kStdout) != 0;
    // A checksum of the finished file stands in for validators: the probe that is ANSWER_NO_PROOF
    // without it is ANSWER_PART with it.
    q.md5 = (flags & kMd5) != 0;
    // The caller sent a Range header of their own, so a 206 is the whole of what was asked. Its
    // total is then the Content-Length, 10 for bytes 10-19/100, and not the 100 of the resource.
    // Without this flag the 206 is ANSWER_PART_FOR_WHOLE.
    q.caller_range = (flags & kCallerRange) != 0;
    // A 304 means ANSWER_NOT_MODIFIED only when this is set.
    q.conditional = (flags & kConditional) != 0;
    return q;
}

// The whole resource, no Range line of ours.
answer_ask whole(unsigned flags = 0) { return make_ask(0, -1, 0, -1, false, flags); }
// -r A-B on a fresh run.
answer_ask piece(long long a, long long b) { return make_ask(a, b, a, b, true, 0); }
// The rest of a stream, from byte first on.
answer_ask resume(long long first, unsigned flags = 0) {
    answer_ask q = make_ask(first, -1, 0, -1, true, flags);
    // Says that the bytes before first are already held. That is what makes the judge compare
    // versions, and what lets a 416 mean that the part is complete.
    q.continuing = 1;
    return q;
}
// The rest of -r origin-end, from byte first on, after a cut.
answer_ask piece_resumed(long long first, long long origin, long long end, unsigned flags = 0) {
    // origin and first are apart here. With 20-3000 wanted and 1020 reached, a 200 to a file
    // restarts at skip 20 with limit 3000 - 20 + 1 = 2981, while stdout goes on at skip 1020 with
    // limit 3000 - 1020 + 1 = 1981.
    answer_ask q = make_ask(first, end, origin, end, true, flags);
    q.continuing = 1;
    return q;
}
// The first request of a ranged download (continuing a part when first > 0).
answer_ask probe(long long first, long long last, unsigned flags = 0) {
    // end stays -1 although last is given: last closes only this first chunk, and the rest of the
    // resource is fetched by later requests.
    answer_ask q = make_ask(first, last, 0, -1, true, flags);
    q.probe = 1;
    q.continuing = first > 0;
    return q;
}
// The first request of a ranged download of -r first- on a fresh run.
answer_ask probe_from(long long first, long long last) {
    // origin equals first and continuing stays 0, because nothing before first was fetched; the
    // run simply starts there. A 416 is therefore an HTTP error here. From probe it can mean an
    // empty resource at byte 0, or a finished part further on.
    answer_ask q = make_ask(first, last, first, -1, true, 0);
    q.probe = 1;
    return q;
}
// One chunk of a download that is already split. The table allows it fewer outcomes than a stream:
// a 200 or a 416 is ANSWER_CHANGED even with the recorded ETag, since neither is the chunk asked
// for. A 503 may still be retried, and a 404 or 204 is an HTTP error.
answer_ask segment(long long first, long long last) {
    answer_ask q = make_ask(first, last, 0, -1, true, 0);
    q.segment = 1;
    return q;
}

// The version recorded before the answer came; have false: none. Its date
// proved the version, as every date a validators file holds did, unless weak.
struct Rec {
    // When false, the test hands answer_judge a null pointer instead of validators, and the other
    // fields have no effect.
    bool have;
    // Empty strings stand for validators that were not recorded.
    const char *etag, *modified;
    long long total;
    bool weak_date = false;
};
// Used for first requests, and for parts that are continued with no validators file beside them.
const Rec kNoRec{false, "", "", -1};
// Records a version whose date, if one is given, counts as proof. A total of -1 means that the
// length was not known when the version was recorded.
Rec rec(const char *etag, long long total, const char *modified = "") {
    return Rec{true, etag, modified, total};
}
// A date this run took from an answer in the same second.
Rec rec_weak_date(long long total, const char *modified) { return Rec{true, "", modified, total, true}; }

// The lowest long long is used because 0 and -1 are real expectations here: a limit of -1 means no
// limit, and a total of -1 an unknown length.
constexpr long long kAny = LLONG_MIN;

// What else the verdict must say; kAny (or -1 for the flags): not checked.
struct Want {
    // skip is how many bytes of the body to drop first and limit how many to take after that. For
    // -r 20-30 a 200 gives skip 20 and limit 30 - 20 + 1 = 11. a and b are the range the answer
    // stated. Rows set fields with designated initialisers, which have to follow the order of
    // declaration.
    long long skip = kAny, limit = kAny, total = kAny, a = kAny, b = kAny;
    // changed goes with a restart: 0 if the answer shows the recorded version, 1 if it shows
    // another or if none was recorded. unproven is 1 when a range is joined to bytes of this run
    // and neither a strong ETag nor a proving date was recorded.
    int changed = -1, unproven = -1;
};

using Headers = std::vector<std::pair<const char *, const char *>>;

// ask, rec, status and headers make up the situation; want is the outcome, and w the details this
// row cares about. An empty w checks the outcome alone.
struct AnswerCase {
    const char *name;
    answer_ask ask;
    Rec rec;
    long status;
    Headers headers;
    answer_outcome want;
    Want w;
};

void PrintTo(const AnswerCase &a, std::ostream *os) { *os << a.name; }

class AnswerJudge : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerJudge, SaysWhatTheAnswerIsAndWhatToDoWithIt) {
    const AnswerCase &k = GetParam();
    drannel_collect c;
    drannel_collect_init(&c, 0);
    // The status travels as the ":status" pseudo-header, so the judge reads it from the same
    // collection as the other headers.
    ASSERT_EQ(drannel_collect_header(&c, ":status", std::to_string(k.status).c_str()), 0);
    for (const auto &[name, value] : k.headers) ASSERT_EQ(drannel_collect_header(&c, name, value), 0);
    // Zeroed first, so nseg is 0 and the fields a row does not mention hold no leftovers.
    validators v{};
    std::snprintf(v.etag, sizeof v.etag, "%s", k.rec.etag);
    std::snprintf(v.modified, sizeof v.modified, "%s", k.rec.modified);
    // An empty date must not count as strong, or a version with no validators at all would pass
    // for proven.
    v.modified_strong = v.modified[0] && !k.rec.weak_date;
    v.total = k.rec.total;
    answer_verdict vd;
    // A null pointer and an empty version are different inputs. With none recorded, a 200 to a
    // continued file is reported as changed, because nothing shows that it is the same version.
    answer_judge(&k.ask, k.rec.have ? &v : nullptr, &c, &vd);
    // Compares the names, so a failure shows words instead of two numbers.
    EXPECT_STREQ(answer_outcome_name(vd.outcome), answer_outcome_name(k.want));
    // From here on each detail is compared only if the row set it.
    if (k.w.skip != kAny) {
        EXPECT_EQ(vd.skip, k.w.skip);
    }
    if (k.w.limit != kAny) {
        EXPECT_EQ(vd.limit, k.w.limit);
    }
    if (k.w.total != kAny) {
        EXPECT_EQ(vd.total, k.w.total);
    }
    if (k.w.a != kAny) {
        EXPECT_EQ(vd.a, k.w.a);
    }
    if (k.w.b != kAny) {
        EXPECT_EQ(vd.b, k.w.b);
    }
    if (k.w.changed >= 0) {
        EXPECT_EQ(vd.changed, k.w.changed);
    }
    if (k.w.unproven >= 0) {
        EXPECT_EQ(vd.unproven, k.w.unproven);
    }
    drannel_collect_free(&c);
}

// The quotes belong to the ETag itself. Rows that need a weak one write W/"a" out in full.
const char kE[] = "\"a\"";
const char kLm[] = "Tue, 01 Dec 2026 10:00:00 GMT";
// One second after kLm, the smallest step an HTTP date can show. A Last-Modified proves a version
// only if it is at least this much older than the answer's Date: kLm beside a Date of kLmLater is
// accepted, and kLm beside kLm is not, since the resource could change again within that second.
const char kLmLater[] = "Tue, 01 Dec 2026 10:00:01 GMT";

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerJudge,
    ::testing::Values(
        // The whole resource asked for.
        AnswerCase{"whole_200", whole(), kNoRec, 200, {{"Content-Length", "100"}}, ANSWER_WHOLE,
                   {.skip = 0, .limit = -1, .total = 100}},
        AnswerCase{"whole_204", whole(), kNoRec, 204, {}, ANSWER_WHOLE, {.total = -1}},
        AnswerCase{"whole_206", whole(), kNoRec, 206, {{"Content-Range", "bytes 0-9/100"}},
                   ANSWER_PART_FOR_WHOLE, {}},
        AnswerCase{"whole_206_to_the_callers_own_range", whole(kCallerRange), kNoRec, 206,
                   {{"Content-Range", "bytes 10-19/100"}, {"Content-Length", "10"}}, ANSWER_WHOLE,
                   {.skip = 0, .limit = -1, .total = 10}},
        AnswerCase{"whole_302", whole(), kNoRec, 302, {{"Location", "/x"}}, ANSWER_HTTP_ERROR, {}},
        AnswerCase{"whole_404", whole(), kNoRec, 404, {}, ANSWER_HTTP_ERROR, {}},
        AnswerCase{"whole_416", whole(), kNoRec, 416, {{"Content-Range", "bytes */100"}},
                   ANSWER_HTTP_ERROR, {}},
        AnswerCase{"whole_503", whole(), kNoRec, 503, {}, ANSWER_HTTP_RETRY, {}},
        // --if-changed: a 304 is an answer only to a condition of ours.
        AnswerCase{"conditional_304", whole(kConditional), kNoRec, 304, {{"ETag", kE}},
                   ANSWER_NOT_MODIFIED, {}},
        AnswerCase{"conditional_304_to_the_probe", probe(0, 262143, kConditional), kNoRec, 304, {},
                   ANSWER_NOT_MODIFIED, {}},
        AnswerCase{"unconditional_304", whole(), kNoRec, 304, {}, ANSWER_HTTP_ERROR, {}},
        AnswerCase{"conditional_200", whole(kConditional), kNoRec, 200, {{"Content-Length", "100"}},
                   ANSWER_WHOLE, {.total = 100}},
        AnswerCase{"whole_429", whole(), kNoRec, 429, {}, ANSWER_HTTP_RETRY, {}},
        AnswerCase{"whole_199", whole(), kNoRec, 199, {}, ANSWER_HTTP_ERROR, {}},
        // A piece (-r 20-30).
        AnswerCase{"piece_206", piece(20, 30), kNoRec, 206, {{"Content-Range", "bytes 20-30/100"}},
                   ANSWER_PART, {.limit = 11, .total = 100, .a = 20, .b = 30}},
        AnswerCase{"piece_206_shorter_than_asked", piece(20, 30), kNoRec, 206,
                   {{"Content-Range", "bytes 20-25/100"}}, ANSWER_PART, {.limit = 6, .b = 25}},
        AnswerCase{"piece_206_starting_before", piece(20, 30), kNoRec, 206,
                   {{"Content-Range", "bytes 19-30/100"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"piece_206_starting_after", piece(20, 30), kNoRec, 206,
                   {{"Content-Range", "bytes 21-30/100"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"piece_206_past_its_end", piece(20, 30), kNoRec, 206,
                   {{"Content-Range", "bytes 20-31/100"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"piece_206_without_content_range", piece(20, 30), kNoRec, 206, {},
                   ANSWER_WRONG_RANGE, {}},
        AnswerCase{"piece_206_past_its_length", piece(20, 30), kNoRec, 206,
                   {{"Content-Range", "bytes 20-30/25"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"piece_200_range_ignored", piece(20, 30), kNoRec, 200,
                   {{"Content-Length", "100"}}, ANSWER_WHOLE, {.skip = 20, .limit = 11, .total = 100}},
        AnswerCase{"piece_200_ending_before_it", piece(20, 30), kNoRec, 200,
                   {{"Content-Length", "20"}}, ANSWER_PAST_END, {.total = 20}},
        AnswerCase{"piece_200_of_unknown_length", piece(20, 30), kNoRec, 200, {}, ANSWER_WHOLE,
                   {.skip = 20, .limit = 11}},
        AnswerCase{"piece_of_the_first_byte_200", piece(0, 0), kNoRec, 200, {{"Content-Length", "100"}},
                   ANSWER_WHOLE, {.skip = 0, .limit = 1}},
        AnswerCase{"piece_416", piece(20, 30), kNoRec, 416, {{"Content-Range", "bytes */10"}},
                   ANSWER_HTTP_ERROR, {}},
        // The rest of a stream, from byte 1000, of version "a" of 3000 bytes.
        AnswerCase{"resume_206", resume(1000), rec(kE, 3000), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART,
                   {.skip = 0, .limit = 2000, .total = 3000, .a = 1000, .b = 2999, .unproven = 0}},
        AnswerCase{"resume_206_other_etag", resume(1000), rec(kE, 3000), 206,
                   {{"ETag", "\"b\""}, {"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_206_etag_dropped", resume(1000), rec(kE, 3000), 206,
                   {{"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_206_other_total", resume(1000), rec(kE, 3000), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1000-3999/4000"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_206_other_start", resume(1000), rec(kE, 3000), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 0-2999/3000"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"resume_206_learns_the_total", resume(1000), rec(kE, -1), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART,
                   {.total = 3000}},
        AnswerCase{"resume_206_unproven_this_run", resume(1000), rec("", 3000), 206,
                   {{"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART, {.unproven = 1}},
        AnswerCase{"resume_206_unproven_kept_part", resume(1000, kKept), rec("", 3000), 206,
                   {{"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART, {.unproven = 0}},
        AnswerCase{"resume_206_unproven_with_md5", resume(1000, kMd5), rec("", 3000), 206,
                   {{"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART, {.unproven = 0}},
        AnswerCase{"resume_206_proven_by_the_date", resume(1000), rec("", 3000, kLm), 206,
                   {{"Last-Modified", kLm}, {"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART,
                   {.unproven = 0}},
        AnswerCase{"resume_206_unproven_by_a_date_of_the_same_second", resume(1000),
                   rec_weak_date(3000, kLm), 206,
                   {{"Last-Modified", kLm}, {"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART,
                   {.unproven = 1}},
        AnswerCase{"resume_206_without_a_record", resume(1000, kKept), kNoRec, 206,
                   {{"Content-Range", "bytes 1000-2999/3000"}}, ANSWER_PART, {.unproven = 0}},
        AnswerCase{"resume_200_same_version_to_a_file", resume(1000), rec(kE, 3000), 200,
                   {{"ETag", kE}, {"Content-Length", "3000"}}, ANSWER_RESTART,
                   {.skip = 0, .limit = -1, .total = 3000, .changed = 0}},
        AnswerCase{"resume_200_other_version_to_a_file", resume(1000), rec(kE, 3000), 200,
                   {{"ETag", "\"b\""}, {"Content-Length", "3000"}}, ANSWER_RESTART,
                   {.changed = 1}},
        AnswerCase{"resume_200_without_a_record_to_a_file", resume(1000, kKept), kNoRec, 200,
                   {{"Content-Length", "3000"}}, ANSWER_RESTART, {.changed = 1}},
        AnswerCase{"resume_200_same_version_to_stdout", resume(1000, kStdout), rec(kE, 3000), 200,
                   {{"ETag", kE}, {"Content-Length", "3000"}}, ANSWER_SKIP_WRITTEN,
                   {.skip = 1000, .limit = -1}},
        AnswerCase{"piece_continued_200_same_version_to_stdout", piece_resumed(1020, 20, 3000, kStdout),
                   rec(kE, 5000), 200, {{"ETag", kE}, {"Content-Length", "5000"}}, ANSWER_SKIP_WRITTEN,
                   {.skip = 1020, .limit = 1981}},
        AnswerCase{"piece_continued_200_same_version_to_a_file", piece_resumed(1020, 20, 3000),
                   rec(kE, 5000), 200, {{"ETag", kE}, {"Content-Length", "5000"}}, ANSWER_RESTART,
                   {.skip = 20, .limit = 2981, .changed = 0}},
        AnswerCase{"resume_200_other_version_to_stdout", resume(1000, kStdout), rec(kE, 3000), 200,
                   {{"ETag", "\"b\""}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_200_other_length_to_stdout", resume(1000, kStdout), rec(kE, 3000), 200,
                   {{"ETag", kE}, {"Content-Length", "3001"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_200_without_a_record_to_stdout", resume(1000, kStdout), kNoRec, 200, {},
                   ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_at_the_recorded_total", resume(3000), rec(kE, 3000), 416,
                   {{"ETag", kE}, {"Content-Range", "bytes */3000"}}, ANSWER_COMPLETE, {.total = 3000}},
        AnswerCase{"resume_416_without_a_record", resume(3000, kKept), kNoRec, 416,
                   {{"Content-Range", "bytes */3000"}}, ANSWER_COMPLETE, {.total = 3000}},
        AnswerCase{"resume_416_shorter", resume(3000, kKept), kNoRec, 416,
                   {{"Content-Range", "bytes */2000"}}, ANSWER_SHORTER, {.total = 2000}},
        AnswerCase{"resume_416_longer", resume(3000, kKept), kNoRec, 416,
                   {{"Content-Range", "bytes */4000"}}, ANSWER_LONGER, {.total = 4000}},
        AnswerCase{"resume_416_stating_no_length", resume(3000), rec(kE, 3000), 416, {{"ETag", kE}},
                   ANSWER_NEEDS_LENGTH, {}},
        // A server that reads Range but not If-Range, after the resource became a
        // shorter version: "not satisfiable" is no completion of the part.
        AnswerCase{"resume_416_of_another_etag_and_length", resume(1048576), rec(kE, 3145728), 416,
                   {{"ETag", "\"b\""}, {"Content-Range", "bytes */1048576"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_of_another_length", resume(1048576), rec(kE, 3145728), 416,
                   {{"Content-Range", "bytes */1048576"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_of_another_etag_stating_no_length", resume(1048576), rec(kE, 3145728),
                   416, {{"ETag", "\"b\""}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_of_another_etag_of_no_recorded_length", resume(1048576), rec(kE, -1),
                   416, {{"ETag", "\"b\""}, {"Content-Range", "bytes */1048576"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_of_another_date", resume(3000), rec("", 3000, kLm), 416,
                   {{"Last-Modified", kLmLater}, {"Content-Range", "bytes */3000"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_without_validators_at_the_recorded_total", resume(3000),
                   rec(kE, 3000, kLm), 416, {{"Content-Range", "bytes */3000"}}, ANSWER_COMPLETE,
                   {.total = 3000}},
        AnswerCase{"resume_416_same_strong_etag_other_date", resume(3000), rec(kE, 3000, kLm), 416,
                   {{"ETag", kE}, {"Last-Modified", kLmLater}, {"Content-Range", "bytes */3000"}},
                   ANSWER_COMPLETE, {}},
        AnswerCase{"resume_416_without_the_etag_of_another_date", resume(3000), rec(kE, 3000, kLm), 416,
                   {{"Last-Modified", kLmLater}, {"Content-Range", "bytes */3000"}}, ANSWER_CHANGED, {}},
        AnswerCase{"resume_416_of_no_recorded_length_at_the_part", resume(3000), rec(kE, -1), 416,
                   {{"ETag", kE}, {"Content-Range", "bytes */3000"}}, ANSWER_COMPLETE, {.total = 3000}},
        AnswerCase{"resume_503", resume(1000), rec(kE, 3000), 503, {}, ANSWER_HTTP_RETRY, {}},
        AnswerCase{"resume_404", resume(1000), rec(kE, 3000), 404, {}, ANSWER_HTTP_ERROR, {}},
        // The probe of a ranged download: bytes 0-262143.
        AnswerCase{"probe_206_strong_etag", probe(0, 262143), kNoRec, 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 0-262143/3000000"}}, ANSWER_PART,
                   {.limit = 262144, .total = 3000000}},
        AnswerCase{"probe_206_date_a_second_before_the_answer", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", kLm}, {"Date", kLmLater},
                    {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_PART, {}},
        // A date proves the version only a second or more before the answer's Date.
        AnswerCase{"probe_206_date_of_the_answers_second", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", kLm}, {"Date", kLm}, {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_date_after_the_answers", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", kLmLater}, {"Date", kLm},
                    {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_date_without_a_date_line", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", kLm}, {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_date_beside_an_unread_date_line", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", kLm}, {"Date", "Tuesday, 01-Dec-26 10:00:01 GMT"},
                    {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_unread_date_a_second_before", probe(0, 262143), kNoRec, 206,
                   {{"Last-Modified", "Tue, 1 Dec 2026 10:00:00 GMT"}, {"Date", kLmLater},
                    {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_date_of_the_answers_second_with_md5", probe(0, 262143, kMd5), kNoRec,
                   206,
                   {{"Last-Modified", kLm}, {"Date", kLm}, {"Content-Range", "bytes 0-262143/3000000"}},
                   ANSWER_PART, {}},
        AnswerCase{"probe_206_weak_etag_alone", probe(0, 262143), kNoRec, 206,
                   {{"ETag", "W/\"a\""}, {"Content-Range", "bytes 0-262143/3000000"}}, ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_no_validators", probe(0, 262143), kNoRec, 206,
                   {{"Content-Range", "bytes 0-262143/3000000"}}, ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_no_validators_unknown_length", probe(0, 262143), kNoRec, 206,
                   {{"Content-Range", "bytes 0-262143/*"}}, ANSWER_NO_PROOF, {}},
        AnswerCase{"probe_206_no_validators_with_md5", probe(0, 262143, kMd5), kNoRec, 206,
                   {{"Content-Range", "bytes 0-262143/3000000"}}, ANSWER_PART, {}},
        AnswerCase{"probe_206_no_validators_all_of_it", probe(0, 262143), kNoRec, 206,
                   {{"Content-Range", "bytes 0-99/100"}}, ANSWER_PART, {.total = 100}},
        AnswerCase{"probe_206_of_a_recorded_version", probe(1000, 263143), rec(kE, 3000000), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1000-263143/3000000"}}, ANSWER_PART, {}},
        AnswerCase{"probe_206_of_a_kept_part_without_validators", probe(1000, 263143, kKept),
                   rec("", 3000000), 206, {{"Content-Range", "bytes 1000-263143/3000000"}}, ANSWER_PART,
                   {.unproven = 0}},
        AnswerCase{"probe_206_of_a_recorded_version_at_byte_0", probe(0, 262143), rec("", 3000000), 206,
                   {{"Content-Range", "bytes 0-262143/3000000"}}, ANSWER_PART, {.unproven = 0}},
        AnswerCase{"probe_206_wrong_start", probe(0, 262143), kNoRec, 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1-262143/3000000"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"probe_206_past_its_last", probe(0, 262143), kNoRec, 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 0-262144/3000000"}}, ANSWER_WRONG_RANGE, {}},
        AnswerCase{"probe_200", probe(0, 262143), kNoRec, 200, {{"Content-Length", "3000000"}},
                   ANSWER_RANGES_IGNORED, {.skip = 0, .limit = -1, .total = 3000000}},
        AnswerCase{"probe_416_at_byte_0", probe(0, 262143), kNoRec, 416,
                   {{"Content-Range", "bytes */0"}}, ANSWER_EMPTY, {}},
        AnswerCase{"probe_416_of_a_piece_past_the_end", probe_from(100, 262243), kNoRec, 416, {{"Content-Range", "bytes */50"}}, ANSWER_HTTP_ERROR, {}},
        AnswerCase{"probe_416_at_the_end_of_a_part", probe(3000, 265143), rec(kE, 3000), 416,
                   {{"ETag", kE}, {"Content-Range", "bytes */3000"}}, ANSWER_COMPLETE, {}},
        AnswerCase{"probe_416_of_another_version", probe(1048576, 1310719), rec(kE, 3145728), 416,
                   {{"ETag", "\"b\""}, {"Content-Range", "bytes */1048576"}}, ANSWER_CHANGED, {}},
        // A chunk of a segment, bytes 1048576-2097151 of version "a" of 3 MiB.
        AnswerCase{"segment_206", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1048576-2097151/3145728"}}, ANSWER_PART,
                   {.limit = 1048576, .a = 1048576, .b = 2097151}},
        AnswerCase{"segment_206_other_etag", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", "\"b\""}, {"Content-Range", "bytes 1048576-2097151/3145728"}},
                   ANSWER_CHANGED, {}},
        AnswerCase{"segment_206_other_total", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1048576-2097151/3145729"}}, ANSWER_CHANGED, {}},
        AnswerCase{"segment_206_starting_before", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1048575-2097151/3145728"}},
                   ANSWER_WRONG_RANGE, {}},
        AnswerCase{"segment_206_starting_after", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1048577-2097151/3145728"}},
                   ANSWER_WRONG_RANGE, {}},
        AnswerCase{"segment_206_past_its_last", segment(1048576, 2097151), rec(kE, 3145728), 206,
                   {{"ETag", kE}, {"Content-Range", "bytes 1048576-2097152/3145728"}},
                   ANSWER_WRONG_RANGE, {}},
        AnswerCase{"segment_200", segment(1048576, 2097151), rec(kE, 3145728), 200, {{"ETag", kE}},
                   ANSWER_CHANGED, {}},
        AnswerCase{"segment_416", segment(1048576, 2097151), rec(kE, 3145728), 416,
                   {{"ETag", kE}, {"Content-Range", "bytes */3145728"}}, ANSWER_CHANGED, {}},
        AnswerCase{"segment_503", segment(1048576, 2097151), rec(kE, 3145728), 503, {},
                   ANSWER_HTTP_RETRY, {}},
        AnswerCase{"segment_404", segment(1048576, 2097151), rec(kE, 3145728), 404, {},
                   ANSWER_HTTP_ERROR, {}},
        AnswerCase{"segment_204", segment(1048576, 2097151), rec(kE, 3145728), 204, {},
                   ANSWER_HTTP_ERROR, {}}),
    [](const auto &row) { return std::string(row.param.name); });

// Walks the enumeration and checks which outcomes let the body be written. For the others, such as
// an error page or a changed version, writing it would put foreign bytes into the output.
TEST(AnswerOutcome, OnlyThePartsAndWholesHaveABodyToWrite) {
    // Relies on ANSWER_PART being the first outcome, ANSWER_HTTP_ERROR the last, and the values
    // between them having no gaps. An outcome added after ANSWER_HTTP_ERROR would not be visited.
    for (int i = ANSWER_PART; i <= ANSWER_HTTP_ERROR; i++) {
        const auto o = static_cast<answer_outcome>(i);
        // Five outcomes carry bytes that are wanted. The list is written out here apart from
        // answer_writes, so a new outcome with a body has to be added in both places.
        const bool body = o == ANSWER_PART || o == ANSWER_WHOLE || o == ANSWER_SKIP_WRITTEN ||
                          o == ANSWER_RESTART || o == ANSWER_RANGES_IGNORED;
        EXPECT_EQ(answer_writes(o), body) << answer_outcome_name(o);
        // An outcome whose name comes back as "?" fails, so a new one within this range needs a
        // name of its own.
        EXPECT_STRNE(answer_outcome_name(o), "?");
    }
}

// A 416 that stated no length, once it is learnt (or not).
struct UnsatisfiedCase {
    const char *name;
    // The byte the refused request started from, which is also how many bytes the part holds.
    long long first;
    Rec rec;
    // The length found by asking again after the 416.
    long long learnt; // -1: the one-byte GET told nothing
    answer_outcome want;
    long long want_total;
};

void PrintTo(const UnsatisfiedCase &u, std::ostream *os) { *os << u.name; }

class AnswerUnsatisfied : public ::testing::TestWithParam<UnsatisfiedCase> {};

// Settles what answer_judge leaves open as ANSWER_NEEDS_LENGTH. A 416 says only that no byte lies
// at or after first; whether the part is complete depends on the length.
TEST_P(AnswerUnsatisfied, IsCompleteOnlyAtTheLength) {
    const UnsatisfiedCase &k = GetParam();
    validators v{};
    // Only the recorded length is handed on. The ETag that some rows name plays no part in this
    // decision.
    v.total = k.rec.total;
    answer_verdict vd{};
    answer_unsatisfied(k.first, k.rec.have ? &v : nullptr, k.learnt, &vd);
    EXPECT_STREQ(answer_outcome_name(vd.outcome), answer_outcome_name(k.want));
    // The verdict has to report the length it was based on, or -1 when there was none.
    EXPECT_EQ(vd.total, k.want_total);
}

// A learnt length is held against the recorded one first: 1048576 learnt where 3145728 was
// recorded is a change, although it equals the size of the part. After that it is compared with
// first = 3000: the same is complete, 4000 is longer, 2000 is shorter. If nothing was learnt the
// recorded length takes its place, and with neither the outcome stays ANSWER_UNSATISFIED.
INSTANTIATE_TEST_SUITE_P(
    Lengths, AnswerUnsatisfied,
    ::testing::Values(
        UnsatisfiedCase{"learnt_at_the_part", 3000, kNoRec, 3000, ANSWER_COMPLETE, 3000},
        UnsatisfiedCase{"learnt_past_the_part", 3000, kNoRec, 4000, ANSWER_LONGER, 4000},
        UnsatisfiedCase{"learnt_short_of_the_part", 3000, kNoRec, 2000, ANSWER_SHORTER, 2000},
        UnsatisfiedCase{"recorded_at_the_part", 3000, rec(kE, 3000), -1, ANSWER_COMPLETE, 3000},
        UnsatisfiedCase{"recorded_past_the_part", 3000, rec(kE, 4000), -1, ANSWER_LONGER, 4000},
        UnsatisfiedCase{"learnt_other_than_recorded", 1048576, rec(kE, 3145728), 1048576, ANSWER_CHANGED,
                        1048576},
        UnsatisfiedCase{"learnt_past_the_recorded_length", 3000, rec(kE, 3000), 4000, ANSWER_CHANGED, 4000},
        UnsatisfiedCase{"nothing_known", 3000, rec(kE, -1), -1, ANSWER_UNSATISFIED, -1},
        UnsatisfiedCase{"nothing_known_without_a_record", 3000, kNoRec, -1, ANSWER_UNSATISFIED, -1}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
