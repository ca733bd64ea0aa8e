// SPDX-License-Identifier: MIT
// The C++ layer against the fake transport: transports as values, the
// builder and what reaches the wire, handlers and their stops and exceptions,
// the whole-exchange helpers, owners, error kinds, MD5 and fake scripting.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace {

namespace http = drannel::http;
using http::error_kind;

// Every test on this fixture starts and ends with fake_reset(), because the fake keeps its routes,
// its counters and its last request in state that all tests of the process share. Without the
// first reset a count such as fake_calls() == 0 would depend on which test ran before. The
// parameterized suites below have other base classes, so those that use the fake call fake_reset()
// themselves.
class CppFake : public ::testing::Test {
protected:
    void SetUp() override { http::fake_reset(); }
    void TearDown() override { http::fake_reset(); }
    // Initialized when the fixture is constructed, which is before SetUp runs, so the handle has
    // to stay usable across a fake_reset().
    http::transport fake = http::fake();
};

// Copies the text out, because fake_last_request() returns an owner: the temporary frees its text
// at the end of the full expression, and a returned view would dangle.
std::string last() { return std::string(http::fake_last_request().view()); }

// ---- transports ------------------------------------------------------------------

TEST(CppTransport, BuiltInsWrapTheirRecordsAndWinHttpIsAbsent) {
    // Compares record addresses, so a wrapper around a copy of the record would fail here even if
    // it behaved the same.
    EXPECT_EQ(http::curl().get(), drannel_http_curl());
    EXPECT_EQ(http::fake().get(), drannel_http_fake());
    EXPECT_FALSE(http::winhttp().has_value());
}

// A host's own record: it counts calls and forwards to the fake.
int g_host_calls = 0;
// Hands f->ctx to the fake, not the context it was called with, since a request function expects
// the context of its own record. The status, the error text and the return value pass through
// unchanged, so the caller sees exactly what the fake reported.
int host_request(void *, const drannel_http_request *rq, long *code, char **err) {
    g_host_calls++;
    const drannel_http *f = drannel_http_fake();
    return f->request(f->ctx, rq, code, err);
}
// Releases with std::free, so only memory from the malloc family may reach it.
void host_free(void *, void *p) { std::free(p); }
// The null is the record's context. It is enough here because both functions ignore that argument.
const drannel_http g_host = {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, host_request, host_free};

// The route is scripted on the fake while the call goes through g_host. The answer "host" can
// therefore arrive only if host_request forwarded it, and the counter shows that it ran exactly
// once.
TEST_F(CppFake, AHostRecordWrapsToo) {
    ASSERT_TRUE(http::fake_set("GET", "h", 200, "", "host"));
    g_host_calls = 0;
    auto r = http::transport(&g_host).get("h");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), "host");
    EXPECT_EQ(g_host_calls, 1);
}

// One unusable transport record, with the name that labels it in the test's name and in failure
// output.
struct BadRecord {
    const char *name;
    drannel_http rec;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as a dump of the object's bytes, pointers included.
void PrintTo(const BadRecord &b, std::ostream *os) { *os << b.name; }

// Takes each unusable record through get, send and range. Each must come back as a refusal, and
// both call counters must stay at zero.
class CppUnusableTransport : public ::testing::TestWithParam<BadRecord> {};
TEST_P(CppUnusableTransport, EveryCallIsRefusedAndNothingIsSent) {
    http::fake_reset();
    g_host_calls = 0;
    // A struct_size of 999 is this table's own marker for the row that tests a null record
    // pointer. The other rows pass the address of their record, which lives as long as the
    // parameter does.
    const drannel_http *rec = GetParam().rec.struct_size == 999 ? nullptr : &GetParam().rec;
    const http::transport t(rec);
    auto g = t.get("u");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), error_kind::refused);
    EXPECT_EQ(g.error().message(), "no transport");
    auto s = t.send(http::request_builder("GET", "u"), nullptr, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), error_kind::refused);
    auto rg = t.range("u", 0, 1);
    ASSERT_FALSE(rg);
    EXPECT_EQ(rg.error().kind(), error_kind::refused);
    // Three rows carry a working host_request, so a call that slipped past the check would raise
    // this counter. In the noRequest row it would go through a null function pointer instead.
    EXPECT_EQ(g_host_calls, 0);
    EXPECT_EQ(http::fake_calls(), 0u);
}
// Beside the null row, each record has one defect: a struct_size of 16, an ABI number of 2, or no
// request function. The names hold letters and digits only, because GoogleTest accepts no spaces
// or dashes in a parameterized test's name.
INSTANTIATE_TEST_SUITE_P(
    Records, CppUnusableTransport,
    ::testing::Values(BadRecord{"null", {999, 1, nullptr, host_request, host_free}},
                      BadRecord{"small", {16, 1, nullptr, host_request, host_free}},
                      BadRecord{"abi2", {DRANNEL_HTTP_SIZE, 2, nullptr, host_request, host_free}},
                      BadRecord{"noRequest", {DRANNEL_HTTP_SIZE, 1, nullptr, nullptr, host_free}}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- whole-exchange helpers --------------------------------------------------------

TEST_F(CppFake, GetGivesStatusHeadersInOrderAndBody) {
    // Headers are scripted as newline-ended lines. X-Two and x-two are one name to a lookup but
    // must remain two entries, in the order sent and with their spelling kept, when the headers
    // are walked.
    ASSERT_TRUE(http::fake_set("GET", "fake://a", 200, "Content-Type: text/plain\nX-Two: 2\nx-two: again\n",
                               "hello"));
    auto r = fake.get("fake://a");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->text(), "hello");
    EXPECT_EQ(r->body().size(), 5u);
    std::vector<std::string> seen;
    for (auto h : r->headers()) seen.push_back(std::string(h.name) + "=" + std::string(h.value));
    EXPECT_EQ(seen, (std::vector<std::string>{"Content-Type=text/plain", "X-Two=2", "x-two=again"}));
    EXPECT_EQ(r->header("content-type").value_or("?"), "text/plain");
    EXPECT_EQ(r->header("X-TWO").value_or("?"), "2"); // the first of the name
    EXPECT_FALSE(r->header("Missing"));
    // The explicit length of 14 covers the 12 letters of Content-Type, the zero byte and the x. A
    // lookup that treated the name as a C string would stop at the zero and wrongly find
    // Content-Type.
    EXPECT_FALSE(r->header(std::string_view("Content-Type\0x", 14)));
}

TEST_F(CppFake, StatusesAreResponsesAndExpect2xxOptsIn) {
    // No route is scripted, and the fake answers that with a 404. To the helper it is a successful
    // exchange, so the result holds a response and only ok() is false. Callers who want an error
    // must wrap the call in expect_2xx, which still keeps the 404 in the error.
    auto r = fake.get("fake://nothing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 404);
    EXPECT_FALSE(r->ok());
    auto e = http::expect_2xx(fake.get("fake://nothing"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), error_kind::status);
    EXPECT_EQ(e.error().status(), 404);
    // A 204 shows that the check accepts the 2xx range and not just 200.
    ASSERT_TRUE(http::fake_set("GET", "ok", 204));
    EXPECT_TRUE(http::expect_2xx(fake.get("ok")));
}

TEST_F(CppFake, HeadSendsHeadAndPostSendsBodyAndContentType) {
    // The route promises nine bytes, yet a HEAD answer brings none. The helper must not take the
    // missing body for a failure.
    ASSERT_TRUE(http::fake_set("HEAD", "r", 200, "Content-Length: 9\n"));
    auto h = fake.head("r");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status(), 200);
    EXPECT_EQ(h->header("Content-Length").value_or(""), "9");
    EXPECT_EQ(http::fake_calls("HEAD", "r"), 1u);

    ASSERT_TRUE(http::fake_set("POST", "r", 201, "", "made"));
    auto p = fake.post("r", "name=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status(), 201);
    EXPECT_EQ(p->text(), "made");
    EXPECT_NE(last().find("\"Content-Type: application/x-www-form-urlencoded\""), std::string::npos)
        << last();
    // "name=x" is six bytes long.
    EXPECT_NE(last().find("\"body_len\":6"), std::string::npos) << last();
    // By now one HEAD and one POST have gone out, and the count is 1, so the HEAD is not counted
    // as a write.
    EXPECT_EQ(http::fake_writes_sent(), 1u);

    // Bytes, and no Content-Type line when none is given.
    const std::byte raw[3] = {std::byte{0}, std::byte{1}, std::byte{2}};
    // The first byte is zero, so the body_len of 3 checked below also shows that the length comes
    // from the span and not from a search for a terminator.
    ASSERT_TRUE(fake.post("r", std::span<const std::byte>(raw)));
    EXPECT_NE(last().find("\"headers\":[]"), std::string::npos) << last();
    EXPECT_NE(last().find("\"body_len\":3"), std::string::npos) << last();
}

TEST_F(CppFake, BodyCapIsAnErrorWithTheStatus) {
    // The cap is inclusive: a 100-byte body passes under a cap of 100 and fails under 99. The
    // error still carries the 200, so a caller can tell an oversized answer from a request that
    // got no answer.
    ASSERT_TRUE(http::fake_set("GET", "big", 200, "", std::string(100, 'b')));
    auto exact = fake.get("big", {.body_cap = 100});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body().size(), 100u);
    auto over = fake.get("big", {.body_cap = 99});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), error_kind::cap_reached);
    EXPECT_EQ(over.error().status(), 200);
}

// The body's block after a whole GET of a 3000-byte body under the route's
// header lines: one block of exactly the body when a single strict decimal
// Content-Length gives it, the doubling's 4096 when none can be trusted, and
// never more than twice the body when the length lies.
struct Reserve {
    const char *name;
    const char *headers;
    size_t body;
    // Counts one byte more than the body when the block fits exactly, hence 3001 for a body of
    // 3000.
    size_t cap; // the body's block afterwards
};
void PrintTo(const Reserve &r, std::ostream *os) { *os << r.name; }
class CppBodyReserve : public ::testing::TestWithParam<Reserve> {};
TEST_P(CppBodyReserve, TheBlockHoldsTheBodyAsItsLengthAllows) {
    const Reserve &w = GetParam();
    http::fake_reset();
    const std::string body(w.body, 'b');
    ASSERT_TRUE(http::fake_set("GET", "r", 200, w.headers, body));
    auto r = http::fake().get("r");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(), body);
    // take_body() empties the response, so the text has to be compared before this line. The
    // returned buffer is a temporary that lives until the end of the statement, long enough to
    // read cap from its record.
    EXPECT_EQ(r->take_body().get()->cap, w.cap);
    http::fake_reset();
}
// Twice the body is 6000 here. A length of 4000 lies below that, so its block of 4001 is kept,
// while 7000 lies above it and ends at 3001. For the 5-byte body the huge length leaves a block of
// 64. A number too large for size_t is still all digits, so it ends at 3001 like the other wrong
// lengths. A sign, a list, hex or trailing junk makes the line no length at all and gives 4096.
INSTANTIATE_TEST_SUITE_P(
    Rows, CppBodyReserve,
    ::testing::Values(Reserve{"exactLength", "Content-Length: 3000\n", 3000, 3001},
                      Reserve{"nameInAnyCase", "content-LENGTH: 3000\n", 3000, 3001},
                      Reserve{"repeatedAlike", "Content-Length: 3000\nContent-Length: 3000\n", 3000, 3001},
                      Reserve{"repeatedApart", "Content-Length: 3000\nContent-Length: 2000\n", 3000, 4096},
                      Reserve{"none", "Content-Type: text/plain\n", 3000, 4096},
                      Reserve{"trailingJunk", "Content-Length: 3000x\n", 3000, 4096},
                      Reserve{"signed", "Content-Length: +3000\n", 3000, 4096},
                      Reserve{"negative", "Content-Length: -1\n", 3000, 4096},
                      Reserve{"list", "Content-Length: 3000, 3000\n", 3000, 4096},
                      Reserve{"hex", "Content-Length: 0xbb8\n", 3000, 4096},
                      Reserve{"belowTheBody", "Content-Length: 100\n", 3000, 3001},
                      Reserve{"farAboveTheBody", "Content-Length: 10000000000\n", 5, 64},
                      Reserve{"pastSizeT", "Content-Length: 99999999999999999999999\n", 3000, 3001},
                      Reserve{"aboveTheBody", "Content-Length: 4000\n", 3000, 4001},
                      Reserve{"twiceTheBody", "Content-Length: 7000\n", 3000, 3001}),
    [](const auto &i) { return std::string(i.param.name); });

// Content-Length may announce more than the caller accepts, so the cap has to bound the
// reservation as well as the collected bytes. With a cap of 1000 and a length of 3000 the block
// ends at 1001.
TEST_F(CppFake, AReservationStopsAtTheCap) {
    ASSERT_TRUE(http::fake_set("GET", "r", 200, "Content-Length: 3000\n", std::string(3000, 'b')));
    auto over = fake.get("r", {.body_cap = 1000});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), error_kind::cap_reached);
    // A server that ignores the range: a 200 of the whole resource, cut at
    // the cap, in a block of the cap's worth.
    ASSERT_TRUE(http::fake_file("plain", std::string(3000, 'p'), http::range_support::ignore));
    auto p = fake.range("plain", 0, 2999, {.body_cap = 1000});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->resp.status(), 200);
    // Unlike get() above, range() reports a capped 200 as a success with truncated() set. Callers
    // have to look at that flag before they treat the body as complete.
    EXPECT_TRUE(p->resp.truncated());
    EXPECT_EQ(p->resp.body().size(), 1000u);
    EXPECT_EQ(p->resp.take_body().get()->cap, 1001u);
}

TEST_F(CppFake, TransportFailureKeepsTheTransportsMessage) {
    // The scripted text must come through word for word. The status stays 0 because no response
    // arrived, which separates this error from the cap and stop errors that carry one.
    ASSERT_TRUE(http::fake_fail("GET", "down", "connection reset by peer"));
    auto r = fake.get("down");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::transport);
    EXPECT_EQ(r.error().message(), "connection reset by peer");
    EXPECT_EQ(r.error().status(), 0);
    ASSERT_TRUE(http::fake_fail("GET", "down2"));
    EXPECT_EQ(fake.get("down2").error().message(), "fake: transport failure");
}

TEST_F(CppFake, RangeGivesTheBodyAndParsedContentRange) {
    // Both offsets are inclusive and count from zero, so 2 to 5 selects the four bytes "cdef" out
    // of ten.
    ASSERT_TRUE(http::fake_file("file", "abcdefghij", http::range_support::strict));
    auto r = fake.range("file", 2, 5);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 206);
    EXPECT_EQ(r->text(), "cdef");
    ASSERT_TRUE(r->range);
    EXPECT_EQ(r->range->first, 2);
    EXPECT_EQ(r->range->last, 5);
    EXPECT_EQ(r->range->total, 10);
    // A server that ignores ranges: the helper trims, and there is no Content-Range.
    ASSERT_TRUE(http::fake_file("plain", "abcdefghij", http::range_support::ignore));
    // The server sends all ten bytes with a 200. The helper drops the two before the first offset
    // but does not cut at the last one, so the caller gets "cdefghij" and not "cdef". The status
    // and the empty range tell the two cases apart.
    auto p = fake.range("plain", 2, 5);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status(), 200);
    EXPECT_EQ(p->text(), "cdefghij");
    EXPECT_FALSE(p->range);
    // The cap applies to the range's body too.
    auto c = fake.range("file", 0, 9, {.body_cap = 4});
    // Offsets 0 to 9 ask for ten bytes against a cap of four. For a 206 this is an error, not a
    // truncated success.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), error_kind::cap_reached);
}

struct BadRange {
    const char *name;
    long long first, last;
};
void PrintTo(const BadRange &b, std::ostream *os) { *os << b.name; }
class CppBadRange : public ::testing::TestWithParam<BadRange> {};
TEST_P(CppBadRange, IsRefusedBeforeAnythingIsSent) {
    http::fake_reset();
    // The file exists and a valid range on it would be answered, so the refusal can only come from
    // the offsets. The zero call count then shows that the check runs before the transport is
    // used.
    ASSERT_TRUE(http::fake_file("file", "abcdefghij"));
    auto r = http::fake().range("file", GetParam().first, GetParam().last);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::refused);
    EXPECT_EQ(r.error().message(), "bad range");
    EXPECT_EQ(http::fake_calls(), 0u);
    http::fake_reset();
}
// The last row is in order, since -5 is below -1, so it fails only if negative offsets are
// rejected in their own right.
INSTANTIATE_TEST_SUITE_P(Ranges, CppBadRange,
                         ::testing::Values(BadRange{"negative", -1, 4}, BadRange{"inverted", 5, 4},
                                           BadRange{"bothNegative", -5, -1}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- refusals ------------------------------------------------------------------------

struct Refusal {
    const char *name;
    // Built while the table is set up, long before anything is sent. A builder given bad input
    // does not fail at once; it remembers the refusal, survives being copied into the parameter
    // and reports it when it is used.
    http::request_builder rq;
    std::string message;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

// Sends each bad builder through both send() and request(), because both paths have to make the
// check. The route for "u" is scripted, so a request that got out would succeed and be noticed.
class CppRefused : public ::testing::TestWithParam<Refusal> {};
TEST_P(CppRefused, NothingIsSentAndTheKindIsRefused) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 200));
    bool called = false;
    // A status also reaches this handler, as the name ":status". The flag would therefore be set
    // even by an answer without headers.
    auto s = http::fake().send(
        GetParam().rq, [&](std::string_view, std::string_view) { called = true; }, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), error_kind::refused);
    EXPECT_EQ(s.error().message(), GetParam().message);
    auto w = http::fake().request(GetParam().rq);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), error_kind::refused);
    EXPECT_FALSE(called);
    EXPECT_EQ(http::fake_calls(), 0u);
    http::fake_reset();
}
// The contents move into b and are destroyed with it. What is returned must act like a
// default-constructed builder, so the expected message is "missing method".
http::request_builder moved_from() {
    http::request_builder a("GET", "u");
    http::request_builder b(std::move(a));
    return a; // NOLINT: the moved-from builder is the case
}
// A part never set is "missing", while one set to an empty string is "bad". Messages name a header
// by its zero-based place among all lines and quote only its name: control bytes and quotes become
// \xNN, and a name over 64 bytes is cut and followed by dots. The value is never quoted, since it
// may be a secret; a line without a colon is quoted only up to its first space or semicolon. The
// first refusal wins over later ones, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Builders, CppRefused,
    ::testing::Values(
        Refusal{"noMethodNoUrl", http::request_builder(), "missing method"},
        Refusal{"noUrl", http::request_builder().method("GET"), "missing URL"},
        Refusal{"movedFrom", moved_from(), "missing method"},
        Refusal{"badMethod", http::request_builder("GE T", "u"), "bad method"},
        Refusal{"emptyMethod", http::request_builder("", "u"), "bad method"},
        Refusal{"urlWithSpace", http::request_builder("GET", "u v"), "bad URL"},
        Refusal{"urlWithNewline", http::request_builder("GET", "u\r\nX: y"), "bad URL"},
        Refusal{"emptyUrl", http::request_builder("GET", ""), "bad URL"},
        Refusal{"headerNameNotToken", http::request_builder("GET", "u").header("X Y", "v"),
                "bad header 0 \"X Y\": the name is not a token"},
        Refusal{"headerValueCrLf", http::request_builder("GET", "u").header("X", "v\r\nEvil: 1"),
                "bad header 0 \"X\": the value holds a control byte"},
        Refusal{"headerValueNul",
                http::request_builder("GET", "u").header("X", std::string_view("a\0b", 3)),
                "bad header 0 \"X\": a zero byte in the value"},
        Refusal{"headerNameNul",
                http::request_builder("GET", "u").header(std::string_view("X\0Y", 3), "v"),
                "bad header 0 \"X\\x00Y\": a zero byte in the name"},
        Refusal{"lineWithoutColon", http::request_builder("GET", "u").header("no colon"),
                "bad header 0 \"no\": no colon in the line"},
        Refusal{"lineWithoutColonQuotesNoValue",
                http::request_builder("GET", "u").header("Authorization Bearer SECRET-TOKEN"),
                "bad header 0 \"Authorization\": no colon in the line"},
        Refusal{"libcurlsSemicolonFormIsNoColon", http::request_builder("GET", "u").header("X-Key;SECRET"),
                "bad header 0 \"X-Key\": no colon in the line"},
        Refusal{"lineEmptyName", http::request_builder("GET", "u").header(": v"),
                "bad header 0 \"\": the name is empty"},
        Refusal{"theIndexIsTheLinesPlace",
                http::request_builder("GET", "u").header("A", "1").header("B: 2").header("C\tD", "3"),
                "bad header 2 \"C\\x09D\": the name is not a token"},
        Refusal{"aNameThatForgesALineIsEscaped",
                http::request_builder("GET", "u").header("X\r\nbad header 9 \"Y\"", "v"),
                "bad header 0 \"X\\x0d\\x0abad header 9 \\x22Y\\x22\": the name is not a token"},
        Refusal{"aLongNameIsCut",
                http::request_builder("GET", "u").header(std::string(70, 'n') + " x", "v"),
                "bad header 0 \"" + std::string(64, 'n') + "...\": the name is not a token"},
        Refusal{"managedHost", http::request_builder("GET", "u").header("Host", "h"),
                http::managed_header("Host")},
        Refusal{"badBearerToken", http::request_builder("GET", "u").bearer("a b"), "bad bearer token"},
        Refusal{"credentialsNul",
                http::request_builder("GET", "u").credentials(std::string_view("a\0", 2), "p"),
                "bad credentials"},
        Refusal{"firstRefusalSticks",
                http::request_builder("GET", "u").header("X Y", "v").method("P O"), "bad header 0 \"X Y\": the name is not a token"}),
    [](const auto &i) { return std::string(i.param.name); });

// The helpers take URLs as views, strings and C strings, and each form has to pass the same check.
// A zero byte matters most: "a\0b" seen as a C string would quietly become a request for "a".
TEST_F(CppFake, HelpersRefuseBadUrlsAndContentTypes) {
    EXPECT_EQ(fake.get("a b").error().kind(), error_kind::refused);
    EXPECT_EQ(fake.get(std::string_view("a\0b", 3)).error().message(), "bad URL");
    // NUL-terminated strings go without a copy, but are checked all the same.
    EXPECT_EQ(fake.get(std::string("a\0b", 3)).error().message(), "bad URL");
    // The cast gives the null a type, which makes this the C string case. It must end in a refusal
    // and not in a read through the pointer.
    EXPECT_EQ(fake.get(static_cast<const char *>(nullptr)).error().message(), "bad URL");
    EXPECT_EQ(fake.head(std::string("")).error().message(), "bad URL");
    // The content type becomes an ordinary header line at place 0, so it meets the same checks as
    // header(). Otherwise the line break would let the caller's text add a header of its own.
    auto p = fake.post("u", "x", "text/plain\r\nEvil: 1");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), error_kind::refused);
    EXPECT_EQ(p.error().message(), "bad header 0 \"Content-Type\": the value holds a control byte");
    EXPECT_EQ(fake.post("u", "x", std::string_view("a\0b", 3)).error().message(),
              "bad header 0 \"Content-Type\": a zero byte in the value");
    EXPECT_EQ(http::fake_calls(), 0u);
}

// ---- the builder on the wire -----------------------------------------------------

TEST_F(CppFake, BuilderSendsEveryMemberAsGiven) {
    ASSERT_TRUE(http::fake_set("PUT", "fake://x", 200));
    http::request_builder rq("PUT", "fake://x");
    // One header is given as a pair and one as a whole line. Both are stored in the form "Name:
    // value", so the two spaces after X-Line's colon shrink to one on the wire.
    rq.header("Accept", "text/plain")
        .header("X-Line:  spaced")
        .body("twelve bytes")
        .credentials("me", "secret")
        .timeout(std::chrono::seconds(2));
    auto r = fake.request(rq);
    ASSERT_TRUE(r) << r.error().message();
    const std::string s = last();
    EXPECT_NE(s.find("\"method\":\"PUT\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"headers\":[\"Accept: text/plain\",\"X-Line: spaced\"]"), std::string::npos) << s;
    EXPECT_NE(s.find("\"body_len\":12"), std::string::npos) << s;
    EXPECT_NE(s.find("\"credentials\":true"), std::string::npos) << s;
    // A copy sends the same; the original stays usable.
    http::request_builder copy = rq;
    // Only the copy is changed. Sending rq again afterwards and finding its 12 bytes shows that
    // the two builders share no storage.
    copy.no_credentials().no_body();
    ASSERT_TRUE(fake.request(copy));
    EXPECT_NE(last().find("\"credentials\":false"), std::string::npos) << last();
    EXPECT_NE(last().find("\"body_len\":0"), std::string::npos) << last();
    ASSERT_TRUE(fake.request(rq));
    EXPECT_NE(last().find("\"body_len\":12"), std::string::npos) << last();
}

TEST(CppBuilder, FillsTheRecordAsTheContractSays) {
    http::request_builder rq("GET", "u");
    rq.timeout(std::chrono::milliseconds(1500))
        .connect_timeout(std::chrono::seconds(3))
        .stall(std::chrono::milliseconds(-5))
        .compress()
        .no_stall()
        .body("");
    for (int i = 0; i < 20; i++) rq.header("X-N", std::to_string(i)); // past the inline array
    // Left uninitialized, so fill() has to write every field checked below, among them the null
    // username. A false result from fill() means that there was no refusal. The header pointers
    // lead into storage that the record does not own, so rq and the line array must outlive their
    // use through r.
    drannel_http_request r;
    http::detail::line_array lines;
    ASSERT_FALSE(rq.fill(r, lines));
    EXPECT_EQ(r.struct_size, DRANNEL_HTTP_REQUEST_SIZE);
    EXPECT_STREQ(r.method, "GET");
    EXPECT_STREQ(r.url, "u");
    EXPECT_EQ(r.timeout_ms, 1500);
    EXPECT_EQ(r.connect_timeout_ms, 3000);
    // The negative duration of -5 ms is clamped to 0.
    EXPECT_EQ(r.stall_ms, 0);
    // Keep-alive is set although nothing asked for it, so it is the default. The later calls show
    // that compress(false) and keep_alive(false) each clear their own bit and leave the others
    // alone.
    EXPECT_EQ(r.flags, DRANNEL_HTTP_F_COMPRESS | DRANNEL_HTTP_F_NO_STALL | DRANNEL_HTTP_F_KEEP_ALIVE);
    ASSERT_NE(r.body, nullptr); // an empty body, not none
    EXPECT_EQ(r.body_len, 0u);
    ASSERT_EQ(r.header_count, 20u);
    EXPECT_STREQ(r.headers[0], "X-N: 0");
    EXPECT_STREQ(r.headers[19], "X-N: 19");
    EXPECT_EQ(r.username, nullptr);
    rq.compress(false);
    http::detail::line_array l2;
    ASSERT_FALSE(rq.fill(r, l2));
    EXPECT_EQ(r.flags, DRANNEL_HTTP_F_NO_STALL | DRANNEL_HTTP_F_KEEP_ALIVE);
    rq.keep_alive(false);
    http::detail::line_array l3;
    ASSERT_FALSE(rq.fill(r, l3));
    EXPECT_EQ(r.flags, DRANNEL_HTTP_F_NO_STALL);
}

TEST(CppBuilder, ViewsIntoItsOwnBlockAreCopiedFirst) {
    http::request_builder rq("GET", "http://example.invalid/a-rather-long-path-to-move-the-block");
    // method_name() points into the builder's block; growing it must not read freed memory.
    for (int i = 0; i < 8; i++) rq.header("X-Method", rq.method_name());
    // The loops repeat because one call might fit the spare room and never move the block.
    // Credentials take no header places, so the first loop fills 0 to 7 and the last one 8 to 15,
    // which is why 7 and 15 are checked.
    for (int i = 0; i < 8; i++) rq.credentials(rq.method_name(), rq.method_name());
    for (int i = 0; i < 8; i++) rq.header(rq.method_name(), "v");
    drannel_http_request r;
    http::detail::line_array lines;
    ASSERT_FALSE(rq.fill(r, lines));
    EXPECT_STREQ(r.headers[7], "X-Method: GET");
    EXPECT_STREQ(r.headers[15], "GET: v");
    EXPECT_STREQ(r.username, "GET");
    EXPECT_STREQ(r.password, "GET");
}

// ---- handlers ----------------------------------------------------------------------

TEST_F(CppFake, SendDeliversStatusFirstThenHeadersThenBody) {
    // The body is checked by its total size and not by a number of pieces, since how it is split
    // is up to the transport. Handlers may return nothing, as the header one does here, or a bool
    // where true means go on.
    ASSERT_TRUE(http::fake_set("GET", "s", 203, "A: 1\nB: 2\n", std::string(70000, 'z')));
    std::vector<std::string> order;
    size_t bytes = 0;
    auto r = fake.send(
        http::request_builder("GET", "s"),
        [&](std::string_view n, std::string_view v) { order.push_back(std::string(n) + ":" + std::string(v)); },
        [&](std::span<const std::byte> d) {
            bytes += d.size();
            return true;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 203);
    EXPECT_EQ(order, (std::vector<std::string>{":status:203", "A:1", "B:2"}));
    EXPECT_EQ(bytes, 70000u);
}

TEST_F(CppFake, AStopIsAnErrorOfKindStoppedWithTheStatus) {
    // The count of one piece below proves a stop only if the body would have come in several,
    // hence the length.
    ASSERT_TRUE(http::fake_set("GET", "s", 200, "A: 1\n", std::string(140000, 'z')));
    int headers = 0, pieces = 0;
    auto h = fake.send(
        http::request_builder("GET", "s"),
        [&](std::string_view, std::string_view) {
            headers++;
            // The first call delivers ":status", so the request stops before A or any body byte is
            // seen. The status was already known then and is kept in the error.
            return false;
        },
        [&](std::string_view) { pieces++; });
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), error_kind::stopped);
    EXPECT_EQ(h.error().status(), 200);
    EXPECT_EQ(headers, 1);
    EXPECT_EQ(pieces, 0);

    auto b = fake.send(http::request_builder("GET", "s"), nullptr, [&](std::string_view) {
        pieces++;
        // control::stop ends the delivery just as false does. The counter was still 0 after the
        // first request, so 1 means that this handler ran once.
        return http::control::stop;
    });
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), error_kind::stopped);
    EXPECT_EQ(pieces, 1); // no piece after the stop
}

TEST_F(CppFake, MutableLambdasWithCapturesAreHandlers) {
    ASSERT_TRUE(http::fake_set("GET", "s", 200, "", "abc"));
    std::string got;
    // Changes its own n, so it works only if the handler wrapper calls it as a non-const object.
    // The text goes through a reference, so it arrives in got whether or not the lambda is copied.
    auto collect = [&got, n = 0](std::string_view d) mutable {
        n++;
        got.append(d);
    };
    ASSERT_TRUE(fake.send(http::request_builder("GET", "s"), nullptr, collect));
    EXPECT_EQ(got, "abc");
}

#if DRANNEL_HTTP_EXCEPTIONS
// The handlers are reached through a C-style request function, which an exception should not
// unwind through. It is caught at that border, the delivery is stopped, and the same exception is
// thrown again from send() once the request has ended.
TEST_F(CppFake, AThrowingHandlerStopsTheDeliveryAndIsRethrownAfterTheRequest) {
    ASSERT_TRUE(http::fake_set("GET", "s", 200, "A: 1\n", std::string(140000, 'z')));
    int pieces = 0;
    EXPECT_THROW(fake.send(http::request_builder("GET", "s"), nullptr,
                           [&](std::string_view) {
                               pieces++;
                               throw std::runtime_error("disk full");
                           }),
                 std::runtime_error);
    EXPECT_EQ(pieces, 1);
    try {
        (void)fake.send(
            http::request_builder("GET", "s"),
            [](std::string_view n, std::string_view) {
                // ":status" passes and the throw comes at the first real header, so the body
                // handler must never run and pieces keeps the 1 from the request before.
                if (n == "A") throw std::logic_error("no A");
            },
            [&](std::string_view) { pieces++; });
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "no A");
    }
    EXPECT_EQ(pieces, 1); // the header handler threw: no body followed
    // The fake is usable afterwards: nothing was left locked.
    EXPECT_TRUE(fake.get("s"));
}

TEST_F(CppFake, AThrowingProgressReportIsRethrownFromTheHelper) {
    ASSERT_TRUE(http::fake_set("GET", "s", 200, "", "abc"));
    // The three bytes are enough to trigger it, because the meter reports its first piece at once.
    // The exception leaves get() itself and is not turned into an error result.
    http::progress_meter m([](const http::progress_info &) { throw std::runtime_error("cancel"); });
    EXPECT_THROW((void)fake.get("s", {.progress = &m}), std::runtime_error);
}
#endif

// ---- owners ------------------------------------------------------------------------

TEST_F(CppFake, OwnersMoveAndLeaveEmptySources) {
    ASSERT_TRUE(http::fake_set("GET", "o", 200, "A: 1\n", "body"));
    auto r = fake.get("o");
    ASSERT_TRUE(r);
    // The reads of *r after this line are deliberate. A moved-from response must act as an empty
    // one, with status 0 and no headers or body, and not keep pointers into blocks that a now
    // owns.
    http::response a = std::move(*r);
    EXPECT_EQ(r->status(), 0);
    EXPECT_TRUE(r->text().empty());
    EXPECT_FALSE(r->header("A"));
    EXPECT_EQ(r->headers().begin(), r->headers().end());
    EXPECT_EQ(a.text(), "body");
    http::buffer b = a.take_body();
    EXPECT_TRUE(a.body().empty());
    EXPECT_EQ(b.text(), "body");
    // After release() the buffer no longer owns the block, so the caller has to free it, and with
    // std::free.
    unsigned char *p = b.release();
    EXPECT_TRUE(b.empty());
    std::free(p);

    // Takes ownership of the duplicated string. The move below must leave s empty, or both
    // destructors would free the same memory.
    http::c_string s(drannel_strdup("x"));
    http::c_string t = std::move(s);
    EXPECT_FALSE(s);
    EXPECT_EQ(s.view(), "");
    EXPECT_EQ(t.view(), "x");

    http::collector c(4);
    // Six bytes against a cap of four: the collector keeps "abcd", marks itself truncated and
    // returns 1 to stop the delivery.
    ASSERT_EQ(drannel_collect_body(c.get(), "abcdef", 6), 1);
    http::collector d = std::move(c);
    EXPECT_EQ(d.get()->body.n, 4u);
    EXPECT_EQ(d.get()->truncated, 1);
    EXPECT_EQ(c.get()->body.p, nullptr);
    // These types own raw blocks, so a member-by-member copy would lead to a double free. The
    // checks turn an accidental copy constructor into a build error.
    static_assert(!std::is_copy_constructible_v<http::response>);
    static_assert(!std::is_copy_constructible_v<http::buffer>);
    static_assert(!std::is_copy_constructible_v<http::collector>);
    static_assert(!std::is_copy_constructible_v<http::c_string>);
    static_assert(std::is_nothrow_move_constructible_v<http::response>);
}

TEST(CppError, KeepsKindStatusAndUpTo255BytesOfMessage) {
    // The 300 bytes are cut to 255. The strlen check adds that the cut text is still terminated.
    const http::error e(error_kind::transport, std::string(300, 'm'), 0);
    EXPECT_EQ(e.message().size(), 255u);
    EXPECT_EQ(std::strlen(e.c_str()), 255u);
    const http::error c = e; // copying never allocates: the text is inline
    EXPECT_EQ(c.message(), e.message());
    EXPECT_EQ(http::to_string(error_kind::cap_reached), "cap reached");
}

// The helpers' inline collector must fill the record exactly as the C one.
struct Delivery {
    const char *name;
    size_t cap;
    std::vector<std::pair<const char *, const char *>> headers; // null name or value allowed
    std::vector<std::string> pieces;
};
void PrintTo(const Delivery &d, std::ostream *os) { *os << d.name; }

// Feeds the same calls to two collectors with equal caps, one through the inline functions and one
// through the C functions, and compares return values as well as final state. A change to either
// side has to be made in both.
class CppCollector : public ::testing::TestWithParam<Delivery> {};
TEST_P(CppCollector, MatchesTheCCollector) {
    const Delivery &d = GetParam();
    http::collector mine(d.cap), theirs(d.cap);
    for (const auto &[n, v] : d.headers)
        EXPECT_EQ(http::detail::collect_header(mine.get(), n, v), drannel_collect_header(theirs.get(), n, v));
    for (const auto &p : d.pieces)
        EXPECT_EQ(http::detail::collect_body(mine.get(), p.data(), p.size()),
                  drannel_collect_body(theirs.get(), p.data(), p.size()));
    const drannel_collect &a = *mine.get(), &b = *theirs.get();
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.truncated, b.truncated);
    EXPECT_EQ(a.stopped, b.stopped);
    // These two have to be ASSERTs: the comparisons below use a's length for both blocks, and a
    // mismatch would read past the end of the shorter one.
    ASSERT_EQ(a.hdrs.n, b.hdrs.n);
    ASSERT_EQ(a.body.n, b.body.n);
    EXPECT_EQ(a.hdrs.cap, b.hdrs.cap);
    EXPECT_EQ(a.body.cap, b.body.cap);
    // With nothing collected the block pointer may be null, so it must not be compared. Otherwise
    // n + 1 bytes are compared, to include the one that follows the contents.
    if (a.hdrs.n) {
        EXPECT_EQ(std::memcmp(a.hdrs.p, b.hdrs.p, a.hdrs.n + 1), 0);
    }
    if (a.body.n) {
        EXPECT_EQ(std::memcmp(a.body.p, b.body.p, a.body.n + 1), 0);
    }
}
// The rows aim at the edges. The lookalikes are shorter or longer than ":status", the pieces of 63
// and 1 bytes meet at 64, and "678901" crosses a cap of 10 after five bytes are in, with one more
// piece offered after that.
INSTANTIATE_TEST_SUITE_P(
    Deliveries, CppCollector,
    ::testing::Values(
        Delivery{"statusAndHeaders", 0, {{":status", "206"}, {"A", "1"}, {"Long", nullptr}, {nullptr, "v"}}, {}},
        Delivery{"statusWithoutValue", 0, {{":status", "200"}, {":status", nullptr}}, {}},
        Delivery{"statusLookalikes", 0, {{":statusx", "1"}, {":stat", "2"}, {":", "3"}}, {}},
        Delivery{"piecesGrowTheBlock", 0, {}, {"", std::string(63, 'a'), "b", std::string(5000, 'c')}},
        Delivery{"exactlyTheCap", 10, {}, {"12345", "67890"}},
        Delivery{"pastTheCap", 10, {}, {"12345", "678901", "x"}},
        Delivery{"firstPiecePastTheCap", 3, {}, {"abcdef"}},
        Delivery{"manyHeaders", 0,
                 {{"H1", "v"}, {"H2", "vv"}, {"H3", "vvv"}, {"H4", "0123456789012345678901234567890123456789"}},
                 {}}),
    [](const auto &i) { return std::string(i.param.name); });

// ---- MD5 and fake scripting ---------------------------------------------------------

TEST(CppMd5, DigestsAndHex) {
    EXPECT_EQ(http::hex(http::md5("abc")).view(), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(http::hex(http::md5("")).view(), "d41d8cd98f00b204e9800998ecf8427e");
    const std::byte b[3] = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    EXPECT_EQ(http::md5(std::span<const std::byte>(b)), http::md5("abc"));
    // The digest is held as raw bytes in print order, so its first byte is the first pair of hex
    // digits above, 90.
    EXPECT_EQ(http::md5("abc")[0], 0x90);
}

TEST_F(CppFake, ScriptingTakesViewsAndRefusesWhatCannotCross) {
    // 12 characters and 400 more make a URL of 412. Both the scripting call and the count have to
    // carry it whole, or the route would not match.
    const std::string url = "fake://long/" + std::string(400, 'p'); // past the inline copy
    ASSERT_TRUE(http::fake_set("GET", url, 200, "", "long"));
    EXPECT_EQ(fake.get(url)->text(), "long");
    EXPECT_EQ(http::fake_calls("GET", url), 1u);
    EXPECT_EQ(http::fake_calls(), 1u);
    auto bad = http::fake_set("G T", "u", 200);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), error_kind::refused);
    // Cut at its zero byte this view would read as a plain GET and script a route nobody asked
    // for, so it is refused. fake_calls() has no way to return an error and answers 0 for such a
    // name.
    EXPECT_FALSE(http::fake_set(std::string_view("GET\0", 4), "u", 200));
    EXPECT_EQ(http::fake_calls(std::string_view("GET\0", 4), "u"), 0u);
    // The 130 bytes would arrive as 64, 64 and 2. The last argument ends the body after one piece,
    // which leaves the first 64 bytes.
    ASSERT_TRUE(http::fake_drip("drip", 200, std::string(130, 'd'), 1));
    auto d = fake.get("drip");
    ASSERT_TRUE(d); // cut after one piece, without an error
    EXPECT_EQ(d->text(), std::string(64, 'd'));
    EXPECT_EQ(d->header("Content-Type").value_or(""), "application/octet-stream");
}

TEST_F(CppFake, LastRequestIsAnOwnedCopy) {
    EXPECT_FALSE(http::fake_last_request());
    ASSERT_TRUE(fake.get("one"));
    // Taken before the second request on purpose. If it only pointed at the fake's own text, it
    // would now show "two" or freed memory.
    http::c_string first = http::fake_last_request();
    ASSERT_TRUE(fake.get("two"));
    EXPECT_NE(first.view().find("\"url\":\"one\""), std::string::npos) << first.view();
    EXPECT_NE(first.get(), drannel_fake_last_request());
}

// ---- progress -----------------------------------------------------------------------

struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    std::chrono::steady_clock::time_point operator()() const { return t; }
};

TEST(CppProgress, ThrottlesToTheIntervalAndReportsTheFinalCount) {
    // The meter gets a lambda that refers to clk and not a copy of it, because a copy would stay
    // at its starting time and miss the steps made below.
    FakeClock clk;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    http::progress_meter m(
        [&](const http::progress_info &i) { seen.push_back({i.received, i.total.value_or(0)}); },
        std::chrono::milliseconds(100), [&clk] { return clk(); });
    // The total is picked up from the header in any letter case. It has to come before the first
    // add(), since that one reports at once and is expected to show 1000.
    m.header("content-length", "1000");
    m.add(100); // first piece: at once
    clk.t += std::chrono::milliseconds(50);
    m.add(100); // too soon
    clk.t += std::chrono::milliseconds(50);
    m.add(100); // 100 ms after the last report
    // No time has passed since the report at 300, so this piece is only counted. finish() then
    // reports the 400, and the second finish() stays silent because that count has already been
    // given.
    m.add(100);
    m.finish();
    m.finish(); // nothing new
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 1000}, {300, 1000}, {400, 1000}}));
}

TEST_F(CppFake, ProgressTotalsFromContentLengthAndContentRange) {
    ASSERT_TRUE(http::fake_set("GET", "len", 200, "Content-Length: 5000\n", std::string(5000, 'x')));
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    http::progress_meter m(
        [&](const http::progress_info &i) {
            total = i.total;
            received = i.received;
        },
        std::chrono::milliseconds(0));
    // The helper feeds the meter by itself, headers and body alike, so the test only passes a
    // pointer and m has to outlive the call.
    ASSERT_TRUE(fake.get("len", {.progress = &m}));
    EXPECT_EQ(total, 5000u);
    EXPECT_EQ(received, 5000u);

    // A range's total is the resource's, not the part's Content-Length.
    ASSERT_TRUE(http::fake_set("GET", "part", 206, "Content-Length: 10\nContent-Range: bytes 0-9/123456\n",
                               std::string(10, 'x')));
    // With both headers present Content-Range wins: the total is 123456, although this part is
    // only 10 bytes long.
    http::progress_meter r([&](const http::progress_info &i) { total = i.total; });
    ASSERT_TRUE(fake.get("part", {.progress = &r}));
    EXPECT_EQ(total, 123456u);

    // Streaming through send() with the adapter.
    http::progress_meter s([&](const http::progress_info &i) {
        total = i.total;
        received = i.received;
    });
    std::string body;
    // Gives a pair of handlers that feed the meter and pass the body on to the lambda. Both have
    // to be handed to send(), as the total comes from the headers and the count from the body.
    auto [on_header, on_body] = http::with_progress(s, [&](std::string_view d) { body.append(d); });
    ASSERT_TRUE(fake.send(http::request_builder("GET", "part"), on_header, on_body));
    // send() knows nothing of the meter, so the final count has to be reported by hand.
    s.finish();
    EXPECT_EQ(body, std::string(10, 'x'));
    EXPECT_EQ(total, 123456u);
    EXPECT_EQ(received, 10u);
}

} // namespace
