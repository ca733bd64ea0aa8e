// SPDX-License-Identifier: MIT
// The test kit's mock transport: journal, expectations and their report,
// strict mode, sequences and faults.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing_gtest.hpp"
#include "host_code.h"
#include "testenv.h"

namespace {

namespace dt = drannel::testing;
using hostcode::Ask;
using hostcode::send;

// Runs rq as it stands (none of send()'s callbacks) and expects the transport
// to answer -1 with message, which it then frees.
void expect_raw_failure(const drannel_http *t, const drannel_http_request &rq,
                        const char *message) {
    long code = -1;
    char *err = nullptr;
    EXPECT_EQ(t->request(t->ctx, &rq, &code, &err), -1);
    // A fatal assertion leaves this helper but not its caller. A test that must stop as well wraps
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, message);
    t->free_buf(t->ctx, err);
}

// GoogleTest builds a new fixture for each test, so routes, expectations and journal start empty.
// The fixture's mock is alive for the whole test, so a test here must not make another one: the
// second would be inactive and both would report a problem.
class Mock : public ::testing::Test {
protected:
    dt::mock m;
    // Initialised from m, so m has to stay declared above it: members are built in declaration
    // order. The object that transport() returns converts to a pointer to the C record, and that
    // pointer stays usable after the returned object is gone.
    const drannel_http *t = m.transport();
};

// ---- The transport record and the journal ---------------------------------------

TEST_F(Mock, IsATransportRecordAnsweringFromItsRoutes) {
    EXPECT_EQ(t->struct_size, DRANNEL_HTTP_SIZE);
    EXPECT_EQ(t->abi, DRANNEL_HTTP_ABI);
    EXPECT_EQ(t->ctx, &m);
    // Header text is one "Name: value" per line. The host receives the pieces as pairs, after a
    // ":status" pair that the transport adds in front.
    m.reply("GET", "u", 201, "A: 1\nB: 2\n", "hello");
    auto g = send(t, "GET", "u");
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 201);
    EXPECT_EQ(g.headers, (std::vector<std::pair<std::string, std::string>>{
                             {":status", "201"}, {"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(g.body, "hello");
    auto nf = send(t, "GET", "nowhere");
    EXPECT_EQ(nf.code, 404);
    // Null for both arguments counts all requests the fake has served. The 201 and the 404 make 2,
    // so outside strict mode a request without a route still reaches the fake.
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 2u);
}

TEST_F(Mock, JournalKeepsRequestAndAnswer) {
    m.reply("POST", "u", 200, "X: y\n", "abc");
    m.fail("GET", "down", "link down");
    Ask a;
    a.headers = {"Accept: text/plain", "Authorization: Basic eDp5"};
    // The explicit length 4 keeps the NUL byte inside the body; built from the literal alone, the
    // string would stop after "b". The journal must give back all four bytes.
    a.body = std::string("b\0dy", 4);
    // An empty user name is still a given one: the entry has credentials set, while the second
    // request, whose user name is null, has not.
    a.username = "";
    send(t, "POST", "u", a);
    send(t, "GET", "down");
    auto j = m.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].method, "POST");
    EXPECT_EQ(j[0].url, "u");
    EXPECT_EQ(j[0].headers, (std::vector<std::string>{"Accept: text/plain",
                                                      "Authorization: Basic eDp5"}));
    EXPECT_EQ(j[0].body, std::string("b\0dy", 4));
    EXPECT_TRUE(j[0].has_body);
    EXPECT_TRUE(j[0].credentials);
    EXPECT_EQ(j[0].result, 0);
    EXPECT_EQ(j[0].status, 200);
    // Unlike the callbacks, the journal keeps the status in its own field, so no ":status" pair
    // appears among the response headers.
    EXPECT_EQ(j[0].response_headers,
              (std::vector<std::pair<std::string, std::string>>{{"X", "y"}}));
    EXPECT_EQ(j[0].response_body_size, 3u);
    EXPECT_EQ(j[0].error, "");
    EXPECT_FALSE(j[1].has_body);
    EXPECT_FALSE(j[1].credentials);
    EXPECT_EQ(j[1].result, -1);
    // A failed request has no status, so the entry holds 0 and the reason is in error.
    EXPECT_EQ(j[1].status, 0);
    EXPECT_EQ(j[1].error, "link down");
    EXPECT_EQ(m.calls("POST", "u"), 1u);
    EXPECT_EQ(m.calls("GET", "down"), 1u);
    EXPECT_EQ(m.calls("GET", "u"), 0u);
}

TEST(MockJournal, BoundKeepsTheNewestAndCountsTheRest) {
    // With a bound of 3, the seven requests u0 to u6 leave u4, u5 and u6, oldest first. The four
    // that made room are counted by dropped(), while requests() goes on counting all 7.
    dt::mock m(3);
    for (int i = 0; i < 7; i++) send(m.transport(), "GET", "u" + std::to_string(i));
    auto j = m.journal();
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].url, "u4");
    EXPECT_EQ(j[1].url, "u5");
    EXPECT_EQ(j[2].url, "u6");
    EXPECT_EQ(m.dropped(), 4u);
    EXPECT_EQ(m.requests(), 7u);
}

TEST(MockJournal, BoundZeroIsRefusedClearly) {
    // A bound of 0 leaves no place for even one entry. The constructor does not fail; the mistake
    // shows up as an error on the request and as a line in verify().
    dt::mock m(0);
    auto g = send(m.transport(), "GET", "u");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.code, 0);
    EXPECT_EQ(g.err, "mock: journal bound must be at least 1");
    EXPECT_EQ(m.verify().text(),
              "1 problem with the mocked requests:\n- journal bound must be at least 1\n");
}

TEST_F(Mock, RecordsRefusedBeforeServingPassThroughUnjournalled) {
    drannel_http_request rq{};
    // One byte less than the full request record makes the size check fail. The "fake:" prefix of
    // the message shows that the answer comes from the fake and is passed on unchanged.
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE - 1;
    rq.method = "GET";
    rq.url = "u";
    ASSERT_NO_FATAL_FAILURE(expect_raw_failure(t, rq, "fake: bad request"));
    auto g = send(t, "GE T", "u");
    EXPECT_EQ(g.err, "fake: bad method");
    // Neither the short record nor the method with a space counts as an exchange, so they leave no
    // journal entry and no unexpected request for verify() to report.
    EXPECT_TRUE(m.journal().empty());
    EXPECT_TRUE(m.verify().ok());
}

TEST(MockJournal, UnderEightThreadsLosesAndDuplicatesNothing) {
    testenv::Watchdog dog(60, "journal threads");
    constexpr int threads = 8, each = 2000;
    // The bound equals the total, 8 * 2000 = 16000, so no entry has to make room and dropped()
    // must be 0 at the end.
    dt::mock m(threads * each);
    const drannel_http *t = m.transport();
    m.reply("GET", "u", 200, "", "x");
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; k++)
        ts.emplace_back([&, k] {
            for (int i = 0; i < each; i++) {
                Ask a;
                // The thread number and the loop counter make the header unique per request. A
                // journal of 16000 entries whose set of ids also has 16000 members has neither
                // lost a request nor recorded one twice.
                a.headers = {"X-Id: " + std::to_string(k) + "-" + std::to_string(i)};
                auto g = send(t, "GET", "u", a);
                if (g.code != 200) ADD_FAILURE() << "status " << g.code;
            }
        });
    // The journal is read after all the threads have ended, so the counts below are final.
    for (auto &th : ts) th.join();
    auto j = m.journal();
    ASSERT_EQ(j.size(), size_t{threads * each});
    std::set<std::string> ids;
    for (const auto &x : j) {
        ASSERT_EQ(x.headers.size(), 1u);
        ids.insert(x.headers[0]);
    }
    EXPECT_EQ(ids.size(), size_t{threads * each});
    EXPECT_EQ(m.requests(), uint64_t{threads * each});
    EXPECT_EQ(m.dropped(), 0u);
}

// ---- Expectations and the report ---------------------------------------------------

struct ExpectCase {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever a
    // case needs has to be written inside it.
    void (*arrange)(dt::mock &);
    int requests;        // GET u sent this many times with "Accept: text/plain" and body "abc"
    const char *report;  // "" when verify() must find nothing
};
// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the struct's raw bytes.
void PrintTo(const ExpectCase &c, std::ostream *os) { *os << c.name; }

class MockExpect : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(MockExpect, Report) {
    const ExpectCase &c = GetParam();
    dt::mock m;
    // The route is scripted before arrange runs, so GET u is never reported for want of a route.
    // What the report holds then comes from the expectations alone.
    m.reply("GET", "u", 200);
    c.arrange(m);
    Ask a;
    a.headers = {"Accept: text/plain"};
    a.body = "abc";
    for (int i = 0; i < c.requests; i++) send(m.transport(), "GET", "u", a);
    // verify() is called twice on purpose: reading the report does not use it up, and ok() has to
    // agree with the text being empty.
    EXPECT_EQ(m.verify().text(), c.report);
    EXPECT_EQ(m.verify().ok(), *c.report == 0);
}

// An expectation without a count asks for at least one match. When a matcher fails, the request
// counts for no expectation, which usually gives two lines: the unmet count and the unexpected
// request. With at_most(5) or never(), zero matches satisfy the count, so the second line stands
// alone. A request whose method and URL have no expectation at all, as with "get" against GET, is
// not called unexpected as long as it has a route.
INSTANTIATE_TEST_SUITE_P(
    , MockExpect,
    ::testing::Values(
        ExpectCase{"DefaultAtLeastOnceMet", [](dt::mock &m) { m.expect("GET", "u"); }, 1, ""},
        ExpectCase{"DefaultAtLeastOnceUnmet", [](dt::mock &m) { m.expect("GET", "u"); }, 0,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u at least 1 time, got 0\n"},
        ExpectCase{"TimesMet", [](dt::mock &m) { m.expect("GET", "u").times(2); }, 2, ""},
        ExpectCase{"TimesTooFew", [](dt::mock &m) { m.expect("GET", "u").times(2); }, 1,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u exactly 2 times, got 1\n"},
        ExpectCase{"TimesTooMany", [](dt::mock &m) { m.expect("GET", "u").times(1); }, 3,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u exactly 1 time, got 3\n"},
        ExpectCase{"AtLeastMet", [](dt::mock &m) { m.expect("GET", "u").at_least(2); }, 3, ""},
        ExpectCase{"AtLeastUnmet", [](dt::mock &m) { m.expect("GET", "u").at_least(2); }, 1,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u at least 2 times, got 1\n"},
        ExpectCase{"AtMostMet", [](dt::mock &m) { m.expect("GET", "u").at_most(2); }, 2, ""},
        ExpectCase{"AtMostUnmet", [](dt::mock &m) { m.expect("GET", "u").at_most(2); }, 3,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u at most 2 times, got 3\n"},
        ExpectCase{"NeverMet", [](dt::mock &m) { m.expect("DELETE", "u").never(); }, 1, ""},
        ExpectCase{"NeverUnmet", [](dt::mock &m) { m.expect("GET", "u").never(); }, 2,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u never, got 2\n"},
        ExpectCase{"UnmatchedRepeated",
                   [](dt::mock &m) { m.expect("GET", "u").body("other").at_most(5); }, 2,
                   "1 problem with the mocked requests:\n"
                   "- unexpected request GET u, 2 times (matched none of its expectations)\n"},
        ExpectCase{"HeaderEqualMet",
                   [](dt::mock &m) { m.expect("GET", "u").header("accept", "text/plain"); }, 1, ""},
        ExpectCase{"HeaderEqualUnmet",
                   [](dt::mock &m) { m.expect("GET", "u").header("Accept", "text/html"); }, 1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header Accept equal to \"text/html\" at least 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"HeaderContainsMet",
                   [](dt::mock &m) { m.expect("GET", "u").header_containing("Accept", "plain"); },
                   1, ""},
        ExpectCase{"HeaderContainsUnmet",
                   [](dt::mock &m) {
                       // times(1) replaces the default lower bound, so the line reads "exactly 1
                       // time" instead of "at least 1 time".
                       m.expect("GET", "u").header_containing("Accept", "json").times(1);
                   },
                   1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header Accept containing \"json\" exactly 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"HeaderAbsentUnmet",
                   [](dt::mock &m) { m.expect("GET", "u").header("X-Absent", ""); }, 1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header X-Absent equal to \"\" at least 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"HeaderPredicateMet",
                   [](dt::mock &m) {
                       // The predicate is given the value without the header name and the blank
                       // after the colon: "text/plain" has 10 characters.
                       m.expect("GET", "u").header_if(
                           "Accept", [](std::string_view v) { return v.size() == 10; });
                   },
                   1, ""},
        ExpectCase{"HeaderPredicateUnmetNamed",
                   [](dt::mock &m) {
                       // The last argument is a label for the report, quoted after "satisfying".
                       // Without one, as in the body predicate case further down, the report says
                       // "a predicate".
                       m.expect("GET", "u").header_if(
                           "Accept", [](std::string_view v) { return v.empty(); }, "is empty");
                   },
                   1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header Accept satisfying is empty at least 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"BodyEqualMet", [](dt::mock &m) { m.expect("GET", "u").body("abc").times(2); },
                   2, ""},
        ExpectCase{"BodyEqualUnmet", [](dt::mock &m) { m.expect("GET", "u").body("a\"b\n"); }, 1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with body equal to \"a\\\"b\\x0a\" at least 1 time, got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"BodyContainsMet", [](dt::mock &m) { m.expect("GET", "u").body_containing("bc"); },
                   1, ""},
        ExpectCase{"BodyContainsUnmet",
                   [](dt::mock &m) { m.expect("GET", "u").body_containing("zz"); }, 1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with body containing \"zz\" at least 1 time, got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"BodyPredicateUnmet",
                   [](dt::mock &m) {
                       // The body "abc" has 3 bytes, so the predicate is false and the expectation
                       // gets no match.
                       m.expect("GET", "u").body_if([](std::string_view b) { return b.size() > 5; });
                   },
                   1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with body satisfying a predicate at least 1 time, got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"AllMatchersMustHold",
                   [](dt::mock &m) {
                       // The header matches but "abd" does not equal "abc". Matchers on one
                       // expectation are joined by "and", so never() is not broken; the request is
                       // reported because it matched nothing.
                       m.expect("GET", "u").header("Accept", "text/plain").body("abd").never();
                   },
                   1,
                   "1 problem with the mocked requests:\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"OneOfTwoSuffices",
                   [](dt::mock &m) {
                       // The request fails this expectation's body matcher, which keeps never()
                       // satisfied, and matches the next one. One matching expectation is enough
                       // for a request not to be unexpected.
                       m.expect("GET", "u").body("zzz").never();
                       m.expect("GET", "u").body("abc").times(1);
                   },
                   1, ""},
        ExpectCase{"LongBodyIsCut",
                   [](dt::mock &m) { m.expect("GET", "u").body(std::string(70, 'q')); }, 0,
                   "1 problem with the mocked requests:\n"
                   "- expected GET u with body equal to "
                   "\"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq\"... "
                   "at least 1 time, got 0\n"},
        ExpectCase{"NullMethod", [](dt::mock &m) { m.expect(nullptr, "u"); }, 1,
                   "1 problem with the mocked requests:\n- expect: null method\n"},
        ExpectCase{"NullUrl", [](dt::mock &m) { m.expect("GET", nullptr).times(3); }, 1,
                   "1 problem with the mocked requests:\n- expect: null URL\n"},
        ExpectCase{"MethodIsExact", [](dt::mock &m) { m.expect("get", "u"); }, 1,
                   "1 problem with the mocked requests:\n"
                   "- expected get u at least 1 time, got 0\n"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(MockReport, UnscriptedRequestNamesNearestRoutes) {
    dt::mock m;
    // The expected list starts with the same URL under another method. Then come the close URLs:
    // users is one character longer than the requested user, user/1 is two longer, and orders
    // differs more. The elsewhere route is too far away to be named.
    m.reply("GET", "http://h/api/users", 200);
    m.reply("POST", "http://h/api/user", 201);
    m.reply("GET", "http://h/api/orders", 200);
    m.reply("GET", "http://h/api/user/1", 200);
    m.reply("GET", "http://elsewhere.example/x", 200);
    auto g = send(m.transport(), "GET", "http://h/api/user");
    // A missing route is not a transport failure by default: the host gets a normal 404 answer,
    // and verify() is what brings the mistake to light.
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 404);
    send(m.transport(), "PUT", "http://nothing.near/at/all/here");
    EXPECT_EQ(m.verify().text(),
              "2 problems with the mocked requests:\n"
              "- unexpected request GET http://h/api/user (no route; nearest: POST "
              "http://h/api/user [same URL, other method], GET http://h/api/users [same method, "
              "close URL], GET http://h/api/user/1 [same method, close URL], GET "
              "http://h/api/orders [same method, close URL])\n"
              "- unexpected request PUT http://nothing.near/at/all/here (no route; no route is "
              "near)\n");
}

TEST(MockReport, StrictModeFailsUnscriptedRequests) {
    dt::mock m;
    // Strict mode turns a request without a route from a 404 answer into a failed call. It is
    // refused before the fake is asked, so the fake's own call count stays at 0.
    m.strict();
    m.reply("GET", "a", 200);
    auto g = send(m.transport(), "GET", "b");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.code, 0);
    EXPECT_EQ(g.err, "mock: no route for GET b");
    EXPECT_TRUE(g.headers.empty()) << "no callback on a refused request";
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u) << "the fake never saw it";
    EXPECT_EQ(send(m.transport(), "GET", "a").code, 200);
    EXPECT_EQ(send(m.transport(), "HEAD", "a").code, 200) << "HEAD falls back on GET";
    EXPECT_EQ(m.verify().text(),
              "1 problem with the mocked requests:\n"
              "- unexpected request GET b (no route, refused in strict mode; nearest: GET a "
              "[same method, close URL])\n");
    auto j = m.journal();
    // The strict refusal is journalled with its error, next to the GET and the HEAD. That differs
    // from requests the fake rejects as malformed, which leave no entry.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].error, "mock: no route for GET b");
}

TEST(MockReport, GoogleTestHelperCarriesTheReport) {
    dt::mock m;
    m.expect("GET", "u").times(1);
    // verified() gives a GoogleTest result that carries the report as its message. Nothing is
    // settled by asking: the same mock passes at the end of the test, once the expected request
    // has been sent.
    const auto r = dt::verified(m);
    EXPECT_FALSE(r);
    EXPECT_STREQ(r.message(),
                 "1 problem with the mocked requests:\n- expected GET u exactly 1 time, got 0\n");
    m.reply("GET", "u", 200);
    send(m.transport(), "GET", "u");
    DRANNEL_EXPECT_VERIFIED(m);
}

#if defined(__cpp_exceptions)
// The predicate throws an int, which is not a std::exception, so the mock needs a handler for any
// type. Without one the exception would leave through the record's C function pointer into host
// code.
TEST(MockReport, AThrowingPredicateFailsTheRequestNotTheProcess) {
    dt::mock m;
    m.reply("GET", "u", 200, "", "x");
    m.expect("GET", "u").body_if([](std::string_view) -> bool { throw 42; });
    auto g = send(m.transport(), "GET", "u");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.code, 0);
    EXPECT_EQ(g.err, "mock: internal error");
    // The mock still works: its lock was released.
    m.reset();
    m.reply("GET", "v", 201);
    EXPECT_EQ(send(m.transport(), "GET", "v").code, 201);
}
#endif

TEST(MockReport, ResetForgetsEverything) {
    dt::mock m;
    m.reply("GET", "u", 200);
    m.expect("GET", "u").times(5);
    // An unexpected request on top of the unmet count gives reset() two kinds of problem, and a
    // journal entry, to forget.
    send(m.transport(), "GET", "zz");
    m.reset();
    // verify() has to be checked before the last request. That one finds its route gone and gets a
    // 404, which would itself be reported as unexpected.
    EXPECT_TRUE(m.verify().ok());
    EXPECT_TRUE(m.journal().empty());
    EXPECT_EQ(send(m.transport(), "GET", "u").code, 404);
}

// ---- Sequences ------------------------------------------------------------------------

TEST_F(Mock, SequenceAnswersInOrderThenRepeatsTheLast) {
    // Successive requests take the answers in the order in which they were added, and an answer
    // may have its own headers and body. Past the end the last one repeats, so five requests on
    // three answers give 503, 503, 200, 200, 200.
    m.sequence("GET", "u").then(503).then(503, "Retry-After: 1\n").then(200, "A: b\n", "ok");
    std::vector<long> codes;
    std::string last;
    for (int i = 0; i < 5; i++) {
        auto g = send(t, "GET", "u");
        EXPECT_EQ(g.rc, 0);
        codes.push_back(g.code);
        last = g.body;
        // The second answer is the one scripted with a header, so the check at index 1 shows that
        // headers travel with their own answer.
        if (i == 1) {
            EXPECT_EQ(g.headers, (std::vector<std::pair<std::string, std::string>>{
                                     {":status", "503"}, {"Retry-After", "1"}}));
        }
    }
    EXPECT_EQ(codes, (std::vector<long>{503, 503, 200, 200, 200}));
    EXPECT_EQ(last, "ok");
    // Read before the HEAD request below. All five requests count for the host's pair GET u,
    // whichever answer they were given.
    EXPECT_EQ(m.calls("GET", "u"), 5u);
    EXPECT_EQ(m.journal()[0].url, "u") << "the journal shows the host's URL";
    EXPECT_EQ(send(t, "HEAD", "u").code, 200) << "HEAD falls back on a GET sequence";
}

TEST_F(Mock, SequenceIsPerRoute) {
    // The requests are interleaved to show that each method and URL has its own position: POST
    // repeats its single 202 while GET moves on from 500 to 201.
    m.sequence("GET", "a").then(500).then(201);
    m.sequence("POST", "a").then(202);
    EXPECT_EQ(send(t, "POST", "a").code, 202);
    EXPECT_EQ(send(t, "GET", "a").code, 500);
    EXPECT_EQ(send(t, "POST", "a").code, 202);
    EXPECT_EQ(send(t, "GET", "a").code, 201);
}

TEST_F(Mock, SequenceUnderConcurrencyHandsOutEachAnswerOnce) {
    testenv::Watchdog dog(60, "sequence threads");
    // The handle stays usable after the call that made it, so answers can be appended one at a
    // time. This happens before any thread starts.
    auto s = m.sequence("GET", "u");
    constexpr int answers = 150, threads = 8, each = 50;
    // The body is the answer's index, which lets the checks below tell which answer a request was
    // given.
    for (int i = 0; i < answers; i++) s.then(200, "", std::to_string(i));
    // Sized before the threads start, and thread k writes to seen[k] alone, so the vectors need no
    // lock. They are read after the joins.
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; k++)
        ts.emplace_back([&, k] {
            for (int i = 0; i < each; i++) seen[k].push_back(send(t, "GET", "u").body);
        });
    for (auto &th : ts) th.join();
    // A multiset keeps duplicates, so an answer handed to two threads at once would show up as a
    // count of 2.
    std::multiset<std::string> all;
    for (const auto &v : seen) all.insert(v.begin(), v.end());
    // 400 requests on 150 answers: 0..148 once each, the last one for the rest.
    ASSERT_EQ(all.size(), size_t{threads * each});
    for (int i = 0; i < answers - 1; i++) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
    // 8 * 50 = 400 requests less the 149 answers given once leave 251 for the last. Because that
    // answer repeats, neighbours in one thread may be equal, and the order check below uses "less
    // or equal".
    EXPECT_EQ(all.count(std::to_string(answers - 1)), size_t{threads * each - answers + 1});
    // Each thread saw its answers in increasing order.
    for (const auto &v : seen)
        for (size_t i = 1; i < v.size(); i++) EXPECT_LE(std::stoi(v[i - 1]), std::stoi(v[i]));
}

TEST_F(Mock, SequenceWithoutAnswersIsAnError) {
    // Opening a sequence without adding an answer is a scripting mistake. A request on it fails
    // with the reason, and verify() gives a single line: the request is not listed as unexpected
    // as well.
    m.sequence("GET", "u");
    auto g = send(t, "GET", "u");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "mock: sequence GET u has no answers");
    EXPECT_EQ(m.verify().text(),
              "1 problem with the mocked requests:\n- sequence GET u has no answers\n");
}

TEST_F(Mock, ScriptingErrorsAreReported) {
    // Scripting calls do not fail on the spot. The mock notes the problem and verify() lists them
    // in call order, naming the fake's function behind the call: drannel_fake_set for reply() and
    // drannel_fake_file for file().
    m.reply("BAD METHOD", "u", 200);
    m.reply(nullptr, "u", 200);
    m.file(nullptr, "x");
    EXPECT_EQ(m.verify().text(),
              "3 problems with the mocked requests:\n"
              "- drannel_fake_set refused BAD METHOD u\n"
              "- drannel_fake_set: null method\n"
              "- drannel_fake_file: null URL\n");
}

// ---- Faults ---------------------------------------------------------------------------

TEST_F(Mock, LatencyDelaysOnlyItsRoute) {
    // The steady clock is used because a change of the system time cannot move it. The fast route
    // has to end in under 100 ms, less than the 120 ms latency, so a delay applied to all routes
    // would fail the test.
    m.reply("GET", "slow", 200).latency(std::chrono::milliseconds(120));
    m.reply("GET", "fast", 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(t, "GET", "slow").code, 200);
    auto slow = std::chrono::steady_clock::now() - t0;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send(t, "GET", "fast").code, 200);
    auto fast = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(slow, std::chrono::milliseconds(120));
    EXPECT_LT(fast, std::chrono::milliseconds(100));
}

TEST_F(Mock, LatencyHoldsNoLock) {
    testenv::Watchdog dog(30, "latency");
    m.reply("GET", "slow", 200).latency(std::chrono::milliseconds(300));
    m.reply("GET", "fast", 200);
    std::atomic<bool> done{false};
    std::thread th([&] {
        send(t, "GET", "slow");
        done = true;
    });
    // Gives the thread time to enter its 300 ms pause. The request and the verify() that follow
    // would have to wait for the pause to end if it were spent under the mock's lock, and done
    // would then already be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(send(t, "GET", "fast").code, 200);
    EXPECT_TRUE(m.verify().ok());
    EXPECT_FALSE(done.load()) << "the fast request finished while the slow one waited";
    // The thread uses done by reference, so it has to be joined before the test returns.
    th.join();
}

// A latency past one of the request's own limits ends at the limit, failing
// as the libcurl transport fails a request whose answer comes too late; one
// within them answers as scripted.
struct latency_row {
    const char *name;
    // A timeout of zero sets no overall limit, and a stall of zero leaves the default stall window
    // in force. no_stall turns that window off.
    std::chrono::milliseconds latency, timeout, stall;
    bool no_stall;
    // Just the beginning of the message is compared.
    const char *text_begins;  // null: answered
    // The accepted range for the measured time: from at_least, inclusive, up to below, exclusive.
    // The lower end catches a failure that comes too early, the upper end a pause that ran its
    // full length.
    std::chrono::milliseconds at_least, below;
};

TEST_F(Mock, LatencyPastTheRequestsOwnLimitFailsThereAsATimeout) {
    using namespace std::chrono_literals;
    using std::chrono::milliseconds;
    testenv::Watchdog dog(60, "latency against limits");
    const drannel::http::transport ft = m.transport();
    // A latency equal to the limit is already past it: 200 ms against 200 ms fails, while 170 ms
    // against 200 ms is answered. Stall windows of 50 ms and 999 ms both act as one full second,
    // so those rows end no earlier than 1000 ms, and the stall comes before a 5 s overall limit.
    const std::vector<latency_row> rows = {
        {"below the overall limit", 100ms, 400ms, 0ms, false, nullptr, 100ms, 2s},
        {"just below the overall limit", 170ms, 200ms, 0ms, false, nullptr, 170ms, 2s},
        {"at the overall limit", 200ms, 200ms, 0ms, false, "Operation timed out after ", 200ms, 2s},
        {"above the overall limit", 3s, 150ms, 0ms, false, "Operation timed out after ", 150ms, 2s},
        {"above a one-second stall window", 3s, 0ms, 50ms, false,
         "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds", 1000ms, 3s},
        {"the stall window before the overall limit", 3s, 5s, 999ms, false,
         "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds", 1000ms, 3s},
        {"within the default stall window", 150ms, 0ms, 0ms, false, nullptr, 150ms, 2s},
        {"no limit", 150ms, 0ms, 0ms, true, nullptr, 150ms, 2s},
    };
    for (const auto &row : rows) {
        // Clears the previous row's route and journal, which is what makes exactly one entry the
        // right count below. The transport taken before the loop stays valid across the reset.
        m.reset();
        m.reply("GET", "slow", 200, "", "late").latency(row.latency);
        drannel::http::request_builder rb("GET", "slow");
        rb.timeout(row.timeout).stall(row.stall).no_stall(row.no_stall);
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = ft.request(rb);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, row.at_least) << row.name;
        EXPECT_LT(took, row.below) << row.name;
        if (!row.text_begins) {
            EXPECT_TRUE(r) << row.name << ": " << r.error().message();
            if (r) {
                EXPECT_EQ(r->text(), "late") << row.name;
            }
            // The rows use EXPECT with continue instead of ASSERT, so one wrong row does not hide
            // the results of those after it.
            continue;
        }
        EXPECT_FALSE(r) << row.name;
        if (r) continue;
        EXPECT_EQ(r.error().kind(), drannel::http::error_kind::timeout)
            << row.name << ": " << r.error().message();
        // rfind with position 0 can match at the start and nowhere else, which makes this a
        // "begins with" test.
        EXPECT_EQ(r.error().message().rfind(row.text_begins, 0), 0u)
            << row.name << ": " << r.error().message();
        const auto j = m.journal();
        EXPECT_EQ(j.size(), 1u) << row.name;
        if (j.size() != 1) continue;
        EXPECT_EQ(j[0].result, -1) << row.name;
        // The host and the journal must show the same text, including whatever follows the
        // compared beginning.
        EXPECT_EQ(j[0].error, r.error().message()) << row.name;
    }
}

// The overall limit counts from the request's start: a latency within it
// followed by a hang fails at the limit, not a latency later.
TEST_F(Mock, LatencyThenAHangEndAtTheOverallLimit) {
    using namespace std::chrono_literals;
    testenv::Watchdog dog(30, "latency then hang");
    // Both faults sit on one route: the answer is first held back for 200 ms and then never comes.
    // What ends the request is its own limit of 300 ms.
    m.reply("GET", "slow", 200).latency(200ms).hang();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = drannel::http::transport(m.transport()).get("slow", {.timeout = 300ms});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), drannel::http::error_kind::timeout) << r.error().message();
    EXPECT_GE(took, 300ms);
    // If the limit were counted anew after the latency, the request would end at 200 + 300 = 500
    // ms. The bound of 450 ms lies below that and leaves room for a slow machine.
    EXPECT_LT(took, 450ms);
}

// A request paused by a latency holds its thread: the mock's reset() and its
// end let it go at once rather than after the whole pause.
TEST(MockLatency, TheMocksResetAndEndLetAPausedRequestGo) {
    using namespace std::chrono_literals;
    testenv::Watchdog dog(60, "latency let go");
    // The first round lets the request go with reset(), the second with the mock's destruction at
    // the end of the inner block.
    for (const bool by_reset : {true, false}) {
        std::string error;
        std::chrono::steady_clock::duration took{};
        // Declared outside the block, like error and took, because in the second round the thread
        // outlives the start of the mock's destruction and is joined after the block.
        std::thread th;
        {
            dt::mock m;
            m.reply("GET", "slow", 200).latency(20s);
            // The transport is captured by value, so the thread has its own object. The results
            // are captured by reference and are read after a join.
            th = std::thread([&error, &took, t = drannel::http::transport(m.transport())] {
                const auto t0 = std::chrono::steady_clock::now();
                const auto r = t.get("slow");
                took = std::chrono::steady_clock::now() - t0;
                if (!r) error = r.error().message();
            });
            std::this_thread::sleep_for(300ms);  // the request is paused
            // Joining inside the block proves that reset() alone released the request; the mock is
            // still alive at that point.
            if (by_reset) {
                m.reset();
                th.join();
            }
        }
        if (!by_reset) th.join();
        // Far below the scripted 20 s, so a request that sat out its whole latency would fail
        // here.
        EXPECT_LT(took, 10s) << by_reset;
        EXPECT_EQ(error, "mock: delayed request let go by the mock's reset or end") << by_reset;
    }
}

TEST_F(Mock, FailureAfterN) {
    // The count is of requests that still succeed: with 2, the first two are answered and the
    // third and fourth fail. With 0, as on the next line, the very first fails, and a default text
    // replaces the missing one.
    m.reply("GET", "u", 200, "", "x").fail_after(2, "boom");
    m.reply("GET", "v", 200).fail_after(0);
    std::vector<int> rcs;
    for (int i = 0; i < 4; i++) {
        auto g = send(t, "GET", "u");
        rcs.push_back(g.rc);
        if (i >= 2) {
            EXPECT_EQ(g.err, "boom");
            EXPECT_EQ(g.code, 0);
            // The injected failure comes before any callback, so the host does not even see a
            // status line.
            EXPECT_TRUE(g.headers.empty());
        }
    }
    EXPECT_EQ(rcs, (std::vector<int>{0, 0, -1, -1}));
    EXPECT_EQ(send(t, "GET", "v").err, "mock: injected failure");
    EXPECT_EQ(m.journal()[2].error, "boom");
}

// A cut takes place when k is smaller than the body. With k equal to the length, 10 of 10, or
// beyond it, the answer arrives whole and the request succeeds.
struct CutCase {
    const char *name;
    size_t body;  // bytes in the route's body
    size_t k;
    bool cut;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }
class MockCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MockCut, BodyCutAfterK) {
    const CutCase &c = GetParam();
    dt::mock m;
    std::string body;
    // The letters run from a to z and start again, so the expected prefix is known for any length:
    // a body of 10 bytes is "abcdefghij", and a cut after 4 leaves "abcd".
    for (size_t i = 0; i < c.body; i++) body += static_cast<char>('a' + i % 26);
    m.reply("GET", "u", 200, "L: 1\n", body).cut_body_after(c.k);
    auto g = send(m.transport(), "GET", "u");
    if (c.cut) {
        // What was delivered before the cut cannot be taken back. The host has the status, the
        // header and the first k bytes in hand although the call returns -1 with status 0.
        EXPECT_EQ(g.rc, -1);
        EXPECT_EQ(g.code, 0);
        EXPECT_EQ(g.err, "mock: body cut after " + std::to_string(c.k) + " bytes");
        EXPECT_EQ(g.body, body.substr(0, c.k));
        ASSERT_EQ(g.headers.size(), 2u) << "status and headers came before the cut";
    } else {
        EXPECT_EQ(g.rc, 0);
        EXPECT_EQ(g.code, 200);
        EXPECT_EQ(g.err, "");
        EXPECT_EQ(g.body, body);
    }
    auto j = m.journal();
    ASSERT_EQ(j.size(), 1u);
    // The journal counts the bytes delivered and not the bytes scripted, so a cut answer shows k.
    EXPECT_EQ(j[0].response_body_size, c.cut ? c.k : c.body);
    EXPECT_EQ(j[0].result, c.cut ? -1 : 0);
}

// The first four rows cover a small body around its own length. The last two cut a body of 66036
// bytes 7 bytes after byte 65536 and exactly on it, the place the row name calls a chunk edge.
INSTANTIATE_TEST_SUITE_P(, MockCut,
                         ::testing::Values(CutCase{"Inside", 10, 4, true},
                                           CutCase{"AtZero", 10, 0, true},
                                           CutCase{"ExactlyAll", 10, 10, false},
                                           CutCase{"Beyond", 10, 20, false},
                                           CutCase{"SecondChunk", 65536 + 500, 65536 + 7, true},
                                           CutCase{"AtChunkEdge", 65536 + 500, 65536, true}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(Mock, CutAppliesWithoutABodyCallbackToo) {
    m.reply("GET", "u", 200, "", "0123456789").cut_body_after(3);
    // The record is zeroed and gets no callbacks, so nobody receives the body. The cut has to be
    // applied by the transport itself and must not depend on on_body being called.
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "u";
    expect_raw_failure(t, rq, "mock: body cut after 3 bytes");
}

TEST_F(Mock, CallbacksRunWithNoLockHeld) {
    testenv::Watchdog dog(30, "re-entry");
    m.reply("GET", "outer", 200, "", "x");
    m.reply("GET", "inner", 204);
    // Carries the mock into the C callback and the findings out of it. They are checked after the
    // outer request has returned.
    struct Ctx {
        dt::mock *m;
        long inner = 0;
        size_t journal = 0;
    } c{&m};
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "outer";
    rq.user = &c;
    // The callback reads the journal, sends a second request and calls verify() on the mock that
    // is serving it. If a non-recursive lock were held around callbacks, the thread would wait for
    // itself.
    rq.on_body = [](void *u, const void *, size_t) {
        auto *cc = static_cast<Ctx *>(u);
        // Expected to be 0: the outer request is being served but has not ended, and an entry is
        // added when a request completes.
        cc->journal = cc->m->journal().size();
        cc->inner = hostcode::send(cc->m->transport(), "GET", "inner").code;
        return cc->m->verify().ok() ? 0 : 1;
    };
    long code = 0;
    char *err = nullptr;
    EXPECT_EQ(t->request(t->ctx, &rq, &code, &err), 0);
    EXPECT_EQ(c.inner, 204);
    EXPECT_EQ(c.journal, 0u);
    // The inner request completed first; each entry is its own request's.
    auto j = m.journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].url, "inner");
    EXPECT_EQ(j[0].status, 204);
    EXPECT_EQ(j[1].url, "outer");
    EXPECT_EQ(j[1].status, 200);
    EXPECT_EQ(j[1].response_body_size, 1u);
}

}  // namespace

namespace {

// ---- Lifetime ---------------------------------------------------------------------------

// prefix and i: built by appending, since GCC 12 at -O3 warns falsely on
// `"r" + std::to_string(i)` in some of the tests below.
std::string numbered(const char *prefix, int i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// A mock made second and a mock already destroyed refuse with the same text. The tests compare it
// in full to tell this refusal from any other failure.
constexpr const char *not_live =
    "mock: not the live mock (it was made while another mock was alive, or it is being "
    "destroyed)";

// Shared between the test thread and the thread running the request, hence the atomics. entered
// says that the callback has begun, callback_done that its pause is over.
struct InFlight {
    std::atomic<bool> entered{false};
    std::atomic<bool> callback_done{false};
};

int slow_header(void *user, const char *, const char *) {
    auto *f = static_cast<InFlight *>(user);
    // exchange returns the old value, so the pause happens on the first header callback and the
    // later ones return at once. Should the mock go too early, callback_done would still be false.
    if (!f->entered.exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        f->callback_done = true;
    }
    return 0;
}

// Unset fields are null or zero, meaning no headers, body, credentials or callbacks. The URL is
// borrowed, so the string must outlive the request.
drannel_http_request get_rq(const char *url) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url;
    return rq;
}

TEST(MockLifetime, DestroyedWhileARequestIsInFlightWaitsForIt) {
    testenv::Watchdog dog(60, "mock lifetime");
    // Held by a unique_ptr so that the test can choose the moment of destruction.
    auto m = std::make_unique<dt::mock>();
    m->reply("GET", "u", 200, "A: 1\n", "body");
    const drannel_http record = *m->transport().get();  // a copy that outlives the mock
    InFlight f;
    int rc = -2;
    long code = -1;
    std::thread th([&] {
        drannel_http_request rq = get_rq("u");
        rq.on_header = slow_header;
        rq.user = &f;
        char *err = nullptr;
        rc = record.request(record.ctx, &rq, &code, &err);
        // err stays null when the request succeeds, and free() accepts null.
        std::free(err);
    });
    while (!f.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This is unique_ptr's reset(), which destroys the mock, and not the mock's own reset(). The
    // destructor has to wait for the request that the thread is still running.
    m.reset();
    EXPECT_TRUE(f.callback_done) << "the mock went while its request was still being served";
    // rc and code are plain variables written by the thread, so they may be read once it has been
    // joined.
    th.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(code, 200);
    // A request that starts once the mock is gone fails without touching it.
    ASSERT_NO_FATAL_FAILURE(expect_raw_failure(&record, get_rq("u"), not_live));
}

// A host callback that destroys the mock serving it: the destructor would
// wait for the very request that runs it. It aborts with a line naming the
// mock and the request instead (the alarm ends a hang, which then fails
// the death test for want of that line).
int destroy_the_mock(void *user, const char *, const char *) {
    // user points to the test's unique_ptr, so resetting it runs the mock's destructor on the
    // thread that is inside the mock's request.
    static_cast<std::unique_ptr<dt::mock> *>(user)->reset();
    return 0;
}

// GoogleTest runs suites whose names end in DeathTest before the others. The statement runs in a
// child process, so the abort does not end the test program. The byte 0x01 in the URL has to
// appear escaped in the message, as \x01.
TEST(MockLifetimeDeathTest, DestroyedFromInsideItsOwnRequestAbortsNamingIt) {
    EXPECT_DEATH(
        {
            alarm(10);
            auto m = std::make_unique<dt::mock>();
            m->reply("GET", "http://h/x\x01", 200, "A: 1\n", "body");
            const drannel_http record = *m->transport().get();
            drannel_http_request rq = get_rq("http://h/x\x01");
            rq.on_header = destroy_the_mock;
            rq.user = &m;
            long code = 0;
            char *err = nullptr;
            (void)record.request(record.ctx, &rq, &code, &err);
        },
        "^drannel::testing::mock: the mock at 0x[0-9a-f]+ is being destroyed from inside its "
        "own request GET http://h/x\\\\x01 \\(a callback of that request destroyed it; it would "
        "wait for that request to end, forever\\): aborting\n");  // an emulator may add its own line
}

TEST(MockLifetime, DestroyedUnderRequestsFromFourThreads) {
    testenv::Watchdog dog(60, "mock lifetime threads");
    auto m = std::make_unique<dt::mock>(64);
    m->reply("GET", "u", 200, "", "x");
    const drannel_http record = *m->transport().get();
    std::atomic<int> started{0};
    std::vector<std::vector<int>> seen(4);  // per thread: 1 served, 0 refused as gone
    std::vector<std::thread> ts;
    for (int k = 0; k < 4; k++)
        ts.emplace_back([&, k] {
            // Each thread sends requests until it gets the refusal of a mock that is gone, and
            // then stops. Whatever the moment of destruction, a request is either served
            // completely or refused with that exact text; any other outcome is a failure.
            for (;;) {
                const drannel_http_request rq = get_rq("u");
                long code = 0;
                char *err = nullptr;
                const int r = record.request(record.ctx, &rq, &code, &err);
                const bool gone = r == -1 && err && std::string(err) == not_live;
                if (!gone && (r != 0 || code != 200)) ADD_FAILURE() << r << " " << code;
                std::free(err);
                // Counts a thread once, after its first result. The main thread waits for all
                // four, so every thread has finished a request before the mock is destroyed.
                if (seen[k].empty()) started++;
                seen[k].push_back(gone ? 0 : 1);
                if (gone) return;
            }
        });
    while (started < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Destroys the mock while the four threads are still sending. Their copy of the record stays
    // valid as memory, but its ctx now points to a mock that no longer exists.
    m.reset();
    for (auto &th : ts) th.join();
    for (const auto &v : seen) {
        // At least one served request and the final refusal.
        ASSERT_GE(v.size(), 2u);
        EXPECT_EQ(v.front(), 1) << "served while the mock lived";
        EXPECT_EQ(v.back(), 0) << "refused once it was gone";
        EXPECT_EQ(std::count(v.begin(), v.end(), 0), 1) << "one refusal, the last";
    }
}

TEST(MockLifetime, ASecondMockAliveAtOnceIsInactiveAndSaysSo) {
    dt::mock first;
    first.reply("GET", "u", 200, "", "one");
    EXPECT_TRUE(first.active());
    {
        dt::mock second;
        EXPECT_FALSE(second.active());
        // None of these calls may have any effect: the expectation of 9 requests does not show in
        // the report, the route does not replace the first mock's, and reset() neither clears the
        // first mock nor makes this one live.
        second.reply("GET", "u", 201, "", "two");
        second.expect("GET", "u").times(9);
        second.strict();
        second.reset();
        auto g = send(second.transport(), "GET", "u");
        EXPECT_EQ(g.rc, -1);
        EXPECT_EQ(g.err, not_live);
        EXPECT_EQ(send(first.transport(), "GET", "u").body, "one")
            << "the second took over nothing";
        EXPECT_TRUE(second.journal().empty());
        // The complaint outlasts the reset() above, so a mock made by mistake cannot be made to
        // look clean by resetting it.
        EXPECT_EQ(second.verify().text(),
                  "1 problem with the mocked requests:\n- another mock was alive when this one "
                  "was made (one at a time: the fake is one per process); this one scripts and "
                  "serves nothing\n");
    }
    EXPECT_EQ(send(first.transport(), "GET", "u").body, "one")
        << "the second's destruction reset nothing";
    // The first mock reports the clash too. A test that verifies either one of the two therefore
    // notices that there were two.
    EXPECT_EQ(first.verify().text(),
              "1 problem with the mocked requests:\n- a second mock was made while this one was "
              "alive; it scripts and serves nothing\n");
}

TEST(MockLifetime, TheNextMockAfterOneWentIsLive) {
    { dt::mock gone; }
    // The empty block above has made and destroyed a mock, which gives up the place of the live
    // one. This mock must find it free.
    dt::mock m;
    EXPECT_TRUE(m.active());
    m.reply("GET", "u", 200);
    EXPECT_EQ(send(m.transport(), "GET", "u").code, 200);
    EXPECT_TRUE(m.verify().ok());
}

// ---- What the report quotes -----------------------------------------------------------

struct QuoteCase {
    const char *name;
    void (*arrange)(dt::mock &);
    // A piece of the report and not the whole text, in the escaped form in which a control byte
    // must appear.
    const char *shown;  // the text as the report must show it
};
void PrintTo(const QuoteCase &c, std::ostream *os) { *os << c.name; }
class MockReportQuotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(MockReportQuotes, EscapeControlBytes) {
    const QuoteCase &c = GetParam();
    dt::mock m;
    c.arrange(m);
    const std::string text = m.verify().text();
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    // One line per problem, each a "- " item: no text forged a line.
    size_t lines = 0;
    for (size_t i = 0; i < text.size(); i++) {
        // Converted to unsigned first: where char is signed, bytes from 0x80 upward would be
        // negative and would count as below 0x20.
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            lines++;
            // The last newline ends the report and has no line after it to check.
            if (i + 1 < text.size()) {
                EXPECT_EQ(text.compare(i + 1, 2, "- "), 0) << text;
            }
        } else {
            EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw byte " << int(b) << " in " << text;
        }
    }
    EXPECT_EQ(text.rfind("1 problem with", 0), 0u) << text;
    // The heading and one item. A newline let through from a quoted text would add a third line.
    EXPECT_EQ(lines, 2u) << text;
}

// The first row tries to add a line that claims success; escaped, it stays part of the URL. The
// backslash is doubled too, so a URL that contains the four characters \x0a cannot be mistaken for
// one that contains a newline.
INSTANTIATE_TEST_SUITE_P(
    , MockReportQuotes,
    ::testing::Values(
        QuoteCase{"UnexpectedUrl",
                  [](dt::mock &m) { send(m.transport(), "GET", "u\r\n- all expectations met"); },
                  "unexpected request GET u\\x0d\\x0a- all expectations met (no route"},
        QuoteCase{"StrictUnexpectedUrl",
                  [](dt::mock &m) {
                      // Strict mode has to be on before the request is sent, since it changes how
                      // the request is refused and what the report says.
                      m.strict();
                      send(m.transport(), "GET", "u\n\x7f");
                  },
                  "unexpected request GET u\\x0a\\x7f (no route, refused"},
        QuoteCase{"ExpectedUrl", [](dt::mock &m) { m.expect("GET", "e\n- fine"); },
                  "expected GET e\\x0a- fine at least 1 time, got 0"},
        QuoteCase{"ExpectedMethod", [](dt::mock &m) { m.expect("G\tT", "e"); },
                  "expected G\\x09T e at least"},
        QuoteCase{"MatcherHeaderName",
                  [](dt::mock &m) { m.expect("GET", "e").header("X\r\nY", "v"); },
                  "with header X\\x0d\\x0aY equal to \"v\""},
        QuoteCase{"PredicateName",
                  [](dt::mock &m) {
                      // The predicate's label is text from the test, not from a request, but it
                      // goes into the same line and is escaped in the same way.
                      m.expect("GET", "e").body_if([](std::string_view) { return true; }, "a\nb");
                  },
                  "satisfying a\\x0ab at least"},
        QuoteCase{"ScriptingRefusal", [](dt::mock &m) { m.reply("BAD\nMETHOD", "u", 200); },
                  "drannel_fake_set refused BAD\\x0aMETHOD u"},
        QuoteCase{"NearestRoute",
                  [](dt::mock &m) {
                      // The literal is split after \x01 because a hexadecimal escape takes in all
                      // the hex digits that follow: written together, \x01b would be the single
                      // byte 0x1b. The c on the next line is a hex digit as well.
                      m.reply("GET", "a\x01" "b", 200);
                      send(m.transport(), "GET", "a\x01" "c");
                  },
                  "nearest: GET a\\x01b [same method, close URL]"},
        QuoteCase{"BackslashIsEscapedToo",
                  [](dt::mock &m) { send(m.transport(), "GET", "a\\x0a"); },
                  "unexpected request GET a\\\\x0a (no route"},
        QuoteCase{"SequenceUrl", [](dt::mock &m) { m.sequence("GET", "s\n"); },
                  "sequence GET s\\x0a has no answers"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(MockReport, AMegabyteUrlIsCutAndItsNearestRoutesBounded) {
    testenv::Watchdog dog(60, "long URL");
    dt::mock m;
    const std::string base = "http://h/" + std::string(300, 'a');
    // The routes share their first 309 bytes and differ at the end.
    for (int i = 0; i < 64; i++) m.reply("GET", base + numbered("/r", i), 200);
    // 9 + 1048576 = 1048585 bytes. The report shows the beginning of the URL and then this length
    // in brackets, so its size does not grow with that of the request.
    const std::string huge = "http://h/" + std::string(1 << 20, 'z');
    send(m.transport(), "GET", huge);
    send(m.transport(), "GET", base + "/r1x");  // shares its first 128 bytes with every route
    const std::string text = m.verify().text();
    // The limit covers both requests together with the nearest routes of the second, whose URLs
    // are also long. It is a ceiling for the test and not the length the report must have.
    EXPECT_LT(text.size(), 2000u) << "the report quotes the URL whole";
    EXPECT_NE(text.find("- unexpected request GET http://h/zzz"), std::string::npos);
    EXPECT_NE(text.find("zzz...[" + std::to_string(huge.size()) + " bytes] (no route; no route "
                        "is near)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("(no route; nearest: GET http://h/aaa"), std::string::npos) << text;
    EXPECT_NE(text.find("[same method, close URL]"), std::string::npos) << text;
}

// ---- Memory bounded with journal_limit ----------------------------------------------

TEST(MockJournal, DistinctUrlsPastTheBoundAreCountedNotKept) {
    // The bound of 2 limits three things here: the journal entries, the pairs remembered without a
    // route or expectation, and the unexpected requests listed in the report.
    dt::mock m(2);
    m.reply("GET", "r", 200);
    m.expect("GET", "x").never();
    // Of the pairs u0 to u99 the latest two stay, which means 98 are forgotten. GET r has a route
    // and takes up none of the two places.
    for (int i = 0; i < 100; i++) {
        send(m.transport(), "GET", numbered("u", i));
        send(m.transport(), "GET", "r");
    }
    send(m.transport(), "GET", "u0");
    send(m.transport(), "GET", "x");  // no route either: one more not listed
    EXPECT_EQ(m.calls("GET", "r"), 100u) << "a routed pair is never forgotten";
    EXPECT_EQ(m.calls("GET", "x"), 1u) << "nor one with an expectation";
    EXPECT_EQ(m.calls("GET", "u99"), 1u);
    EXPECT_EQ(m.calls("GET", "u0"), 1u) << "forgotten, then counted again";
    EXPECT_EQ(m.calls("GET", "u1"), 0u) << "forgotten";
    // 98 forgotten in the loop, plus u98, which makes room when u0 is asked again.
    EXPECT_EQ(m.forgotten_pairs(), 99u);
    EXPECT_EQ(m.requests(), 202u);
    EXPECT_EQ(m.journal().size(), 2u);
    // There are 102 requests without a route: 100 in the loop, the second u0 and x. The two listed
    // lines account for 3 of them, u0 twice and u1 once, which leaves 99. The report keeps the
    // first pairs it saw, whereas calls() remembers the latest.
    EXPECT_EQ(m.verify().text(),
              "4 problems with the mocked requests:\n"
              "- expected GET x never, got 1\n"
              "- unexpected request GET u0, 2 times (no route; nearest: GET r [same method, close "
              "URL])\n"
              "- unexpected request GET u1 (no route; nearest: GET r [same method, close URL])\n"
              "- 99 more unexpected requests not listed (the report lists at most 2, the journal "
              "bound)\n");
}

// A pair asked before it had a route or an expectation is pinned once it
// gets one: it is never forgotten, and it no longer holds one of the
// journal_limit places of the pairs that may be.
TEST(MockJournal, APairScriptedAfterItWasAskedIsNeverForgottenNorCounted) {
    const struct {
        const char *name;
        // The two ways to pin a pair: give it a route, or give it an expectation. at_least(0) can
        // never be unmet, so it adds nothing but the pin.
        void (*pin)(dt::mock &);
    } rows[] = {
        {"scripted", [](dt::mock &m) { m.reply("GET", "p", 200); }},
        {"expected", [](dt::mock &m) { m.expect("GET", "p").at_least(0); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dt::mock m(2);
        // Asked while it has neither route nor expectation, so at first it holds one of the two
        // places. The next call has to release that place.
        send(m.transport(), "GET", "p");
        row.pin(m);
        send(m.transport(), "GET", "u1");
        send(m.transport(), "GET", "u2");
        // If p still held its place, u2 would have pushed out a pair and the count would be 1.
        EXPECT_EQ(m.forgotten_pairs(), 0u) << "two places for u1 and u2";
        EXPECT_EQ(m.calls("GET", "u1"), 1u);
        // Seven new pairs, u3 to u9, push out one each, so 7 are forgotten and u8 and u9 remain.
        for (int i = 3; i < 10; i++) send(m.transport(), "GET", numbered("u", i));
        send(m.transport(), "GET", "p");
        EXPECT_EQ(m.calls("GET", "p"), 2u) << "never forgotten";
        EXPECT_EQ(m.forgotten_pairs(), 7u);
        EXPECT_EQ(m.calls("GET", "u8"), 1u);
        EXPECT_EQ(m.calls("GET", "u9"), 1u);
    }
}

// reset() starts every count afresh: the requests, those that made room in
// the journal, and the pairs forgotten.
TEST(MockJournal, ResetStartsTheCountsFromZero) {
    dt::mock m(2);
    for (int i = 0; i < 5; i++) send(m.transport(), "GET", numbered("u", i));
    EXPECT_EQ(m.requests(), 5u);
    EXPECT_EQ(m.dropped(), 3u);
    EXPECT_EQ(m.forgotten_pairs(), 3u);
    // The counters go back to zero but the bound of 2 stays. After three more requests one entry
    // has made room and one pair is forgotten, and the journal begins with v1.
    m.reset();
    EXPECT_EQ(m.requests(), 0u);
    EXPECT_EQ(m.dropped(), 0u);
    EXPECT_EQ(m.forgotten_pairs(), 0u);
    for (int i = 0; i < 3; i++) send(m.transport(), "GET", numbered("v", i));
    EXPECT_EQ(m.requests(), 3u);
    EXPECT_EQ(m.dropped(), 1u);
    EXPECT_EQ(m.journal().size(), 2u);
    EXPECT_EQ(m.journal().front().url, "v1");
    EXPECT_EQ(m.forgotten_pairs(), 1u);
}

// ---- Header matchers -----------------------------------------------------------------

struct NameCase {
    const char *name;
    const char *matcher;  // the matcher's header name; its value is "bytes=0-1"
    const char *line;     // the request's one header line
    bool matches;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
class MockHeaderNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(MockHeaderNames, MatchTheWholeNameUpToTheColon) {
    const NameCase &c = GetParam();
    // The three ways to match a header have to agree on which line carries the name, so the same
    // row is tried with equality, with a substring and with a predicate.
    for (int how = 0; how < 3; how++) {
        SCOPED_TRACE(how);
        dt::mock m;
        m.reply("GET", "u", 200);
        // times(1) makes both outcomes visible: a match satisfies it, and without one the count
        // stays at 0 and verify() fails.
        auto e = m.expect("GET", "u").times(1);
        if (how == 0) e.header(c.matcher, "bytes=0-1");
        else if (how == 1) e.header_containing(c.matcher, "0-1");
        else e.header_if(c.matcher, [](std::string_view v) { return v == "bytes=0-1"; });
        Ask a;
        a.headers = {c.line};
        send(m.transport(), "GET", "u", a);
        EXPECT_EQ(m.verify().ok(), c.matches) << m.verify().text();
    }
}

// Names are compared without regard to case and over their whole length up to the colon. One
// blank, one tab or nothing may stand between colon and value. A blank before the colon, as in
// "Range :", makes it a different name, and a line without a colon has none.
INSTANTIATE_TEST_SUITE_P(
    , MockHeaderNames,
    ::testing::Values(NameCase{"Exact", "Range", "Range: bytes=0-1", true},
                      NameCase{"FoldedAndNoBlank", "Range", "rANGE:bytes=0-1", true},
                      NameCase{"TabAfterColon", "Range", "Range:\tbytes=0-1", true},
                      NameCase{"LongerNameWithDash", "Range", "Range-Unit: bytes=0-1", false},
                      NameCase{"LongerName", "Range", "Ranges: bytes=0-1", false},
                      NameCase{"ShorterName", "Range", "Rang: bytes=0-1", false},
                      NameCase{"PrefixedName", "Range", "X-Range: bytes=0-1", false},
                      NameCase{"BlankBeforeColon", "Range", "Range : bytes=0-1", false},
                      NameCase{"MatcherLonger", "Range-Unit", "Range: bytes=0-1", false},
                      NameCase{"NoColon", "Range", "Range bytes=0-1", false}),
    [](const auto &row) { return std::string(row.param.name); });

struct ManagedCase {
    const char *name;
    const char *header;  // as the test writes it
    const char *line;    // a request line that the matcher would otherwise match
};
void PrintTo(const ManagedCase &c, std::ostream *os) { *os << c.name; }
class MockManagedHeaders : public ::testing::TestWithParam<ManagedCase> {};

TEST_P(MockManagedHeaders, MatchersOnThemAreRefusedWhenSetUp) {
    const ManagedCase &c = GetParam();
    // managed_header() returns the reason why a header cannot be set by the caller, or null for
    // one that can. The same text must come back in the report.
    const char *why = drannel::http::managed_header(c.header);
    ASSERT_NE(why, nullptr);
    for (int how = 0; how < 3; how++) {
        SCOPED_TRACE(how);
        dt::mock m;
        m.reply("GET", "u", 200);
        auto e = m.expect("GET", "u");
        if (how == 0) e.header(c.header, "v");
        else if (how == 1) e.header_containing(c.header, "v");
        else e.header_if(c.header, [](std::string_view) { return true; });
        // Nothing else in the expectation excuses the refused matcher or adds to it. The report
        // has a single line, so the refusal brings neither an unmet count nor an unexpected
        // request with it.
        e.body("").times(1);
        Ask a;
        a.headers = {c.line};
        send(m.transport(), "GET", "u", a);
        EXPECT_EQ(m.verify().text(),
                  std::string("1 problem with the mocked requests:\n") +
                      "- expect GET u: a matcher on " + c.header + " is refused: " + why + "\n");
    }
}

// The names are written in several cases, and the report quotes them as the test wrote them.
INSTANTIATE_TEST_SUITE_P(
    , MockManagedHeaders,
    ::testing::Values(ManagedCase{"Host", "Host", "Host: v"},
                      ManagedCase{"ContentLengthLower", "content-length", "Content-Length: v"},
                      ManagedCase{"AuthorizationUpper", "AUTHORIZATION", "Authorization: v"},
                      ManagedCase{"AcceptEncoding", "Accept-Encoding", "accept-encoding: v"},
                      ManagedCase{"AuthorizationMixed", "aUtHoRiZaTiOn", "Authorization: v"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(MockManagedHeaderNames, NearNamesAreNotManaged) {
    dt::mock m;
    m.reply("GET", "u", 200);
    // One name contains a managed name and the other begins with one, so a search for part of the
    // name would refuse them wrongly. Both matchers belong to one expectation and both have to
    // match.
    m.expect("GET", "u").header("Proxy-Authorization", "v").header("Hosts", "w").times(1);
    Ask a;
    a.headers = {"Proxy-Authorization: v", "Hosts: w"};
    send(m.transport(), "GET", "u", a);
    DRANNEL_EXPECT_VERIFIED(m);
}

// ---- The journal as the wire would see it ---------------------------------------------

TEST(MockJournal, WireShowsWhatTheLibcurlTransportSends) {
    dt::mock m;
    m.reply("GET", "u", 200);
    struct Row {
        const char *name;
        uint32_t flags;
        const char *accept_encoding;
    };
    for (const Row &row : {Row{"Plain", 0, "Accept-Encoding: identity"},
                           Row{"Compress", DRANNEL_HTTP_F_COMPRESS,
                               "Accept-Encoding: gzip, deflate"}}) {
        SCOPED_TRACE(row.name);
        // A raw record is needed here, since Ask holds strings and cannot express the null entry.
        // The list mixes lines that are sent, lines that the transport manages itself, and lines
        // that libcurl drops.
        std::vector<const char *> lines = {"Host: evil",        "X-A: 1",
                                           "authorization: Basic eDp5", nullptr,
                                           "Accept-Encoding: br", "Content-Length: 5",
                                           "Hosts: kept", "Authorization;", "X-Empty;",
                                           "X-Blank: ", "X-Semi; x"};
        drannel_http_request rq = get_rq("u");
        rq.headers = lines.data();
        rq.header_count = lines.size();
        rq.flags = row.flags;
        const hostcode::Got g = testenv::run_recorded(m.transport(), rq);
        ASSERT_EQ(g.code, 200);
        const auto w = m.journal().back().wire();
        const auto managed = [](const char *n) { return drannel::http::managed_header(n); };
        // The text, the reason it is not sent (null if it is), and whether the transport added the
        // line itself. The 11 given lines keep their order, dropped ones included, and the added
        // Accept-Encoding line comes last as the twelfth. The null entry appears as an empty text.
        const std::vector<std::tuple<std::string, const char *, bool>> want = {
            {"Host: evil", managed("Host"), false},
            {"X-A: 1", nullptr, false},
            {"authorization: Basic eDp5", managed("Authorization"), false},
            {"", "an empty line is not sent", false},
            {"Accept-Encoding: br", managed("Accept-Encoding"), false},
            {"Content-Length: 5", managed("Content-Length"), false},
            {"Hosts: kept", nullptr, false},
            {"Authorization;", managed("Authorization"), false},
            {"X-Empty:", nullptr, false},  // as libcurl sends it
            {"X-Blank: ", "a line with an empty value is not sent (write \"Name;\" to send one)", false},
            {"X-Semi; x", "a line without a colon is not sent", false},
            {row.accept_encoding, nullptr, true}};
        ASSERT_EQ(w.size(), want.size());
        for (size_t i = 0; i < w.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(w[i].text, std::get<0>(want[i]));
            // A null reason cannot be made into a std::string, so "(sent)" stands for it on both
            // sides of the comparison.
            EXPECT_EQ(w[i].dropped ? std::string(w[i].dropped) : "(sent)",
                      std::get<1>(want[i]) ? std::string(std::get<1>(want[i])) : "(sent)");
            EXPECT_EQ(w[i].added, std::get<2>(want[i]));
        }
    }
}

// A header matcher reads a line as the transport sends it: libcurl's
// "Name;" is the empty value, and "Name:" with nothing after it never goes
// out, so it carries no value to match.
TEST(MockJournal, HeaderMatchersSeeLinesAsTheyAreSent) {
    struct Row {
        const char *name;
        const char *line;
        bool counts;
    };
    for (const Row &row : {Row{"SemicolonForm", "X-Empty;", true},
                           Row{"ColonAlone", "X-Empty:", false},
                           Row{"ColonAndBlanks", "X-Empty:   ", false},
                           Row{"AValue", "X-Empty: v", false}}) {
        SCOPED_TRACE(row.name);
        dt::mock m;
        m.reply("GET", "u", 200);
        // An empty expected value asks for a header that is sent with nothing in it. It is not a
        // test for absence: a line that never goes out leaves the count at 0.
        m.expect("GET", "u").header("X-Empty", "").times(1);
        Ask ask;
        ask.headers = {row.line};
        // The request is answered in all rows; what differs is whether it counts for the
        // expectation.
        EXPECT_EQ(send(m.transport(), "GET", "u", ask).code, 200);
        EXPECT_EQ(m.verify().ok(), row.counts) << m.verify().text();
    }
}

// A value of only blanks and tabs is no value: libcurl reads the line as
// "drop my own header of that name" and sends nothing.
TEST(MockJournal, WireShowsALineOfOnlyBlanksAndTabsAsNotSent) {
    dt::mock m;
    m.reply("GET", "u", 200);
    const char *empty = "a line with an empty value is not sent (write \"Name;\" to send one)";
    const struct {
        const char *line;
        const char *dropped;  // null: sent
    } rows[] = {{"X-Tab:\t", empty},     {"X-Tabs:\t\t", empty}, {"X-Mixed: \t \t", empty},
                {"X-Tab:\tv", nullptr}, {"X-Sp: v\t", nullptr}};
    std::vector<const char *> lines;
    for (const auto &row : rows) lines.push_back(row.line);
    drannel_http_request rq = get_rq("u");
    rq.headers = lines.data();
    rq.header_count = lines.size();
    ASSERT_EQ(testenv::run_recorded(m.transport(), rq).code, 200);
    const auto w = m.journal().back().wire();
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.line)));
        // Looked up by text and not by index, because the wire list also holds a line the
        // transport adds. X-Tab occurs twice as a name but with different texts.
        const auto it = std::find_if(w.begin(), w.end(),
                                     [&](const dt::wire_line &l) { return l.text == row.line; });
        ASSERT_NE(it, w.end());
        EXPECT_EQ(it->dropped ? std::string(it->dropped) : "(sent)",
                  row.dropped ? row.dropped : "(sent)");
    }
}

TEST(MockJournal, RecordsThatABearerTokenWasGivenNeverTheToken) {
    dt::mock m;
    m.reply("GET", "u", 200);
    struct Row {
        const char *name;
        uint32_t flags;
        const char *username;
        bool credentials, bearer;
    };
    // The password field holds the token in all three rows. It counts as credentials with the
    // bearer flag or with a user name; on its own it does not.
    for (const Row &row : {Row{"Bearer", DRANNEL_HTTP_F_BEARER, nullptr, true, true},
                           Row{"PasswordWithoutFlag", 0, nullptr, false, false},
                           Row{"Basic", 0, "user", true, false}}) {
        SCOPED_TRACE(row.name);
        drannel_http_request rq = get_rq("u");
        rq.flags = row.flags;
        rq.username = row.username;
        rq.password = "s3cr3t-t0ken";
        testenv::run_recorded(m.transport(), rq);
        const dt::exchange x = m.journal().back();
        EXPECT_EQ(x.credentials, row.credentials);
        EXPECT_EQ(x.bearer, row.bearer);
        EXPECT_EQ(x.flags, row.flags);
        // All the recorded texts are joined and searched for a part of the token, so a token that
        // was merely shortened would be found too.
        std::string all = x.method + x.url + x.body + x.error;
        for (const auto &h : x.headers) all += h;
        for (const auto &l : x.wire()) all += l.text;
        EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
    }
}

// ---- What the fake could not hold ------------------------------------------------------

// bearer() compares the token a request carries while it is served, and
// neither the journal nor the report ever shows either token.
TEST(MockExpectBearer, CountsOnlyTheExpectedTokenAndShowsNone) {
    const char *alice = "alice-t0ken-5ecret";
    const char *bob = "bob-t0ken-5ecret";
    struct Row {
        const char *name;
        const char *sent;  // the request's token (null: none)
        uint32_t flags;
        bool counts;
    };
    // The bearer flag and the complete token are both needed. A prefix does not match, and neither
    // does the right token sent as a password without the flag.
    for (const Row &row : {Row{"TheExpectedToken", alice, DRANNEL_HTTP_F_BEARER, true},
                           Row{"AnotherToken", bob, DRANNEL_HTTP_F_BEARER, false},
                           Row{"APrefixOfTheToken", "alice-t0ken", DRANNEL_HTTP_F_BEARER, false},
                           Row{"TheTokenAsABasicPassword", alice, 0, false},
                           Row{"NoToken", nullptr, 0, false}}) {
        SCOPED_TRACE(row.name);
        dt::mock m;
        m.reply("GET", "u", 200);
        m.expect("GET", "u").bearer(alice).times(1);
        drannel_http_request rq = get_rq("u");
        rq.flags = row.flags;
        rq.password = row.sent;
        testenv::run_recorded(m.transport(), rq);
        const std::string report = m.verify().text();
        EXPECT_EQ(m.verify().ok(), row.counts) << report;
        if (!row.counts) {
            EXPECT_NE(report.find("bearer token differs from the expected one"), std::string::npos)
                << report;
            EXPECT_NE(report.find("with the expected bearer token exactly 1 time, got 0"),
                      std::string::npos)
                << report;
        }
        // Besides both tokens, the fragment they share is searched for, which would also catch a
        // report that quotes part of one.
        for (const char *t : {alice, bob, "t0ken"}) EXPECT_EQ(report.find(t), std::string::npos) << report;
        const dt::exchange x = m.journal().back();
        std::string all = x.method + x.url + x.body + x.error;
        for (const auto &h : x.headers) all += h;
        EXPECT_EQ(all.find("t0ken"), std::string::npos);
    }
}

// With other matchers, the report says "token differs" only when the token is
// all that failed; an empty token is refused when set up.
TEST(MockExpectBearer, OtherMatchersAndAnEmptyToken) {
    dt::mock m;
    m.reply("GET", "u", 200);
    // Two matchers on one expectation. The first request below has the right token and the wrong
    // header, so the report must use the general wording and not blame the token.
    m.expect("GET", "u").header("X-Who", "a").bearer("tok-a");
    drannel_http_request rq = get_rq("u");
    rq.flags = DRANNEL_HTTP_F_BEARER;
    rq.password = "tok-a";
    const char *other_line[] = {"X-Who: b"};
    rq.headers = other_line;
    rq.header_count = 1;
    testenv::run_recorded(m.transport(), rq);
    std::string report = m.verify().text();
    EXPECT_NE(report.find("matched none of its expectations"), std::string::npos) << report;
    EXPECT_EQ(report.find("differs"), std::string::npos) << report;
    const char *line[] = {"X-Who: a"};
    rq.headers = line;
    testenv::run_recorded(m.transport(), rq);
    m.reset();
    m.reply("GET", "u", 200);
    // The refusal is noted when the expectation is set up, so no request is needed before verify()
    // shows it.
    m.expect("GET", "u").bearer("");
    report = m.verify().text();
    EXPECT_NE(report.find("bearer() needs a token, and was given an empty one"), std::string::npos)
        << report;
}

// The secret a matcher keeps is its own block, handed over by a move and
// wiped when it goes.
TEST(MockExpectBearer, TheKeptTokenIsOneBlockWipedOnItsWay) {
    namespace dd = drannel::testing::detail;
    dd::secret a("tok-123");
    EXPECT_TRUE(a.equals("tok-123"));
    // A prefix, a longer string and one of equal length that differs in its last character: the
    // comparison covers both length and content.
    EXPECT_FALSE(a.equals("tok-12"));
    EXPECT_FALSE(a.equals("tok-1234"));
    EXPECT_FALSE(a.equals("tok-124"));
    // The address is taken before the move, to be compared with the new owner's. The same address
    // means that the bytes were handed over and not copied.
    const char *block = a.reveal().data();
    dd::secret b(std::move(a));
    EXPECT_EQ(b.reveal().data(), block);  // the same block: no copy left behind
    EXPECT_TRUE(a.empty());               // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_FALSE(a.equals("tok-123"));    // NOLINT(bugprone-use-after-move)
    std::string s = "a value that is long enough to live on the heap";
    // Pointer and length are saved first, because the string is empty after the wipe. Reading
    // through them afterwards relies on wipe() leaving the buffer allocated.
    const char *p = s.data();
    const size_t n = s.size();
    dd::wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(std::string(p, n), std::string(n, '\0'));
}

TEST(MockFakeLimits, ASequenceLongerThanTheTableIsOneLine) {
    struct Row {
        const char *name;
        int replies;  // routes scripted before the sequence
        int answers;
        const char *line;
    };
    // Answers of a sequence take up places in the fake's table of 256 routes, one each. Alone, 300
    // answers fit up to number 256, so 257 to 300 are missing. After ten routes 246 places are
    // left and the loss begins at 247. A single missing answer is named without a range.
    for (const Row &row :
         {Row{"Alone", 0, 300, "- sequence GET s: answers 257-300 did not fit (the fake holds 256 "
                               "routes)\n"},
          Row{"AfterTenRoutes", 10, 300,
              "- sequence GET s: answers 247-300 did not fit (the fake holds 256 routes)\n"},
          Row{"OneOver", 0, 257, "- sequence GET s: answer 257 did not fit (the fake holds 256 "
                                 "routes)\n"}}) {
        SCOPED_TRACE(row.name);
        dt::mock m;
        for (int i = 0; i < row.replies; i++) m.reply("GET", numbered("r", i), 200);
        auto s = m.sequence("GET", "s");
        for (int i = 0; i < row.answers; i++) s.then(200, "", std::to_string(i));
        EXPECT_EQ(m.fake_routes(), 256u);
        // However many answers are lost, the report has one line for the sequence.
        EXPECT_EQ(m.verify().text(),
                  std::string("1 problem with the mocked requests:\n") + row.line);
        EXPECT_FALSE(dt::verified(m));
    }
}

TEST(MockFakeLimits, ARouteOnAFullTableIsRefusedAsNotFitting) {
    dt::mock m;
    for (int i = 0; i < 256; i++) m.reply("GET", numbered("r", i), 200);
    // Scripting an existing pair again reuses its place. The 201 checked below shows that the new
    // answer has replaced the old one, even with the table full.
    m.reply("GET", "r0", 201);  // re-scripting still fits
    m.file("one-more", "x");
    EXPECT_EQ(send(m.transport(), "GET", "r0").code, 201);
    EXPECT_EQ(m.verify().text(),
              "1 problem with the mocked requests:\n- drannel_fake_file GET one-more did not fit "
              "(the fake holds 256 routes)\n");
}

struct LimitCase {
    const char *name;
    // A std::string and not a C string, because one row has a NUL byte in the middle.
    std::string headers;
    const char *problem;  // "" when the answer is scripted and every line delivered
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }
class MockFakeHeaderLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(MockFakeHeaderLimits, RefusedWhenScripted) {
    const LimitCase &c = GetParam();
    // The same header text is scripted once with reply() and once as the first answer of a
    // sequence, which go through the same limits but word the problem differently.
    for (int how = 0; how < 2; how++) {
        SCOPED_TRACE(how == 0 ? "reply" : "sequence");
        dt::mock m;
        if (how == 0) m.reply("GET", "u", 200, c.headers, "b");
        else m.sequence("GET", "u").then(200, c.headers, "b").then(201);
        auto g = send(m.transport(), "GET", "u");
        const std::string problem = *c.problem == 0 ? ""
                                    : how == 0 ? std::string("drannel_fake_set GET u: ") + c.problem
                                               : std::string("sequence GET u: answer 1 refused: ") +
                                                     c.problem;
        if (problem.empty()) {
            EXPECT_TRUE(m.verify().ok()) << m.verify().text();
            EXPECT_EQ(g.code, 200);
            // The accepted rows have three header lines each, and ":status" is the fourth pair.
            EXPECT_EQ(g.headers.size(), 4u) << "\":status\" and every line delivered";
        } else {
            EXPECT_NE(g.code, 200) << "nothing was scripted";
            // The line is searched for and not compared with the whole report, since a refused
            // reply() leaves the request without a route, which is reported as well.
            EXPECT_NE(m.verify().text().find("- " + problem + "\n"), std::string::npos)
                << m.verify().text();
        }
    }
}

// A name may have 127 bytes and a value 511; one more of either is refused. Blanks before the
// value and the CR at the end do not count, so 511 bytes still fit between them. The length 17 in
// the last row keeps the text after the NUL byte.
INSTANTIATE_TEST_SUITE_P(
    , MockFakeHeaderLimits,
    ::testing::Values(
        LimitCase{"AtTheLimits",
                  "A: 1\n" + std::string(127, 'n') + ": v\nB: " + std::string(511, 'v'), ""},
        LimitCase{"ValueAtTheLimitBeforeCrAndBlanks",
                  "A: 1\nB:   " + std::string(511, 'v') + "\r\nC: 3\n", ""},
        LimitCase{"NameOver", "A: 1\n" + std::string(128, 'n') + ": v\nC: 3\n",
                  "header line 2 has a name of 128 bytes (the fake delivers names of at most 127 "
                  "bytes)"},
        LimitCase{"ValueOver", "A: 1\nBig: " + std::string(512, 'v') + "\nC: 3\n",
                  "header line 2 (Big) has a value of 512 bytes (the fake delivers values of at "
                  "most 511 bytes)"},
        LimitCase{"NulByte", std::string("A: 1\nB: x\0y\nC: 3\n", 17),
                  "header text holds a NUL byte (the fake reads it as a C string)"}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- The face's types -------------------------------------------------------------------

TEST(MockFace, TransportIsAnHttpTransport) {
    static_assert(std::is_base_of_v<drannel::http::transport,
                                    decltype(std::declval<dt::mock &>().transport())>);
    dt::mock m;
    m.reply("GET", "u", 200, "", "hi");
    const drannel::http::transport t = m.transport();
    // Without an argument get() gives the C record, whereas with a URL, as on the next line, it
    // sends a GET request. The copied transport must refer to the same record as the mock.
    EXPECT_EQ(t.get(), &*m.transport().get());
    auto r = t.get("u");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "hi");
    const drannel_http *c = m.transport();  // host code taking the C record still compiles
    EXPECT_EQ(c->ctx, &m);
}

TEST(MockFace, TextsAreViews) {
    dt::mock m;
    const std::string urls = "u1u2";
    // The two characters are followed by "u2" in the same buffer. Code that read on to the
    // terminating NUL would script the URL u1u2; the 404 for that URL shows that the view's length
    // is respected.
    const std::string_view u1 = std::string_view(urls).substr(0, 2);  // not NUL-terminated
    m.reply(std::string_view("GET"), u1, 200, "", "one");
    m.expect(std::string_view("GET"), u1).times(1);
    EXPECT_EQ(send(m.transport(), "GET", "u1").body, "one");
    EXPECT_EQ(send(m.transport(), "GET", "u1u2").code, 404);
    m.fail("GET", std::string_view("down"), std::string_view("gone"));
    EXPECT_EQ(send(m.transport(), "GET", "down").err, "gone");
    // The fake takes C strings, in which this URL would end after "a". It is refused and reported
    // with the byte escaped, instead of being scripted under a shorter URL.
    m.reply("GET", std::string_view("a\0b", 3), 200);
    EXPECT_EQ(m.verify().text(),
              "2 problems with the mocked requests:\n"
              "- drannel_fake_set: URL a\\x00b holds a NUL byte\n"
              "- unexpected request GET u1u2 (no route; nearest: GET u1 [same method, close "
              "URL])\n");
    EXPECT_EQ(m.calls(std::string_view("GET"), u1), 1u);
}

}  // namespace
