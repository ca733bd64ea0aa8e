// The test kit's mock transport: journal, expectations and their report,
// strict mode, sequences and faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drannel/testing.hpp"
#include "drannel/testing_gtest.hpp"
#include "test_testing_host.h"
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
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, message);
    t->free_buf(t->ctx, err);
}

class Mock : public ::testing::Test {
protected:
    dt::mock m;
    const drannel_http *t = m.transport();
};

// ---- The transport record and the journal ---------------------------------------

TEST_F(Mock, IsATransportRecordAnsweringFromItsRoutes) {
    EXPECT_EQ(t->struct_size, DRANNEL_HTTP_SIZE);
    EXPECT_EQ(t->abi, DRANNEL_HTTP_ABI);
    EXPECT_EQ(t->ctx, &m);
    m.reply("GET", "u", 201, "A: 1\nB: 2\n", "hello");
    auto g = send(t, "GET", "u");
    EXPECT_EQ(g.rc, 0);
    EXPECT_EQ(g.code, 201);
    EXPECT_EQ(g.headers, (std::vector<std::pair<std::string, std::string>>{
                             {":status", "201"}, {"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(g.body, "hello");
    auto nf = send(t, "GET", "nowhere");
    EXPECT_EQ(nf.code, 404);
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 2u);
}

TEST_F(Mock, JournalKeepsRequestAndAnswer) {
    m.reply("POST", "u", 200, "X: y\n", "abc");
    m.fail("GET", "down", "link down");
    Ask a;
    a.headers = {"Accept: text/plain", "Authorization: Basic eDp5"};
    a.body = std::string("b\0dy", 4);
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
    EXPECT_EQ(j[0].response_headers,
              (std::vector<std::pair<std::string, std::string>>{{"X", "y"}}));
    EXPECT_EQ(j[0].response_body_size, 3u);
    EXPECT_EQ(j[0].error, "");
    EXPECT_FALSE(j[1].has_body);
    EXPECT_FALSE(j[1].credentials);
    EXPECT_EQ(j[1].result, -1);
    EXPECT_EQ(j[1].status, 0);
    EXPECT_EQ(j[1].error, "link down");
    EXPECT_EQ(m.calls("POST", "u"), 1u);
    EXPECT_EQ(m.calls("GET", "down"), 1u);
    EXPECT_EQ(m.calls("GET", "u"), 0u);
}

TEST(MockJournal, BoundKeepsTheNewestAndCountsTheRest) {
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
    rq.struct_size = 127;
    rq.method = "GET";
    rq.url = "u";
    ASSERT_NO_FATAL_FAILURE(expect_raw_failure(t, rq, "fake: bad request"));
    auto g = send(t, "GE T", "u");
    EXPECT_EQ(g.err, "fake: bad method");
    EXPECT_TRUE(m.journal().empty());
    EXPECT_TRUE(m.verify().ok());
}

TEST(MockJournal, UnderEightThreadsLosesAndDuplicatesNothing) {
    testenv::Watchdog dog(60, "journal threads");
    constexpr int threads = 8, each = 2000;
    dt::mock m(threads * each);
    const drannel_http *t = m.transport();
    m.reply("GET", "u", 200, "", "x");
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; k++)
        ts.emplace_back([&, k] {
            for (int i = 0; i < each; i++) {
                Ask a;
                a.headers = {"X-Id: " + std::to_string(k) + "-" + std::to_string(i)};
                auto g = send(t, "GET", "u", a);
                if (g.code != 200) ADD_FAILURE() << "status " << g.code;
            }
        });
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
    void (*arrange)(dt::mock &);
    int requests;        // GET u sent this many times with "Accept: text/plain" and body "abc"
    const char *report;  // "" when verify() must find nothing
};
void PrintTo(const ExpectCase &c, std::ostream *os) { *os << c.name; }

class MockExpect : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(MockExpect, Report) {
    const ExpectCase &c = GetParam();
    dt::mock m;
    m.reply("GET", "u", 200);
    c.arrange(m);
    Ask a;
    a.headers = {"Accept: text/plain"};
    a.body = "abc";
    for (int i = 0; i < c.requests; i++) send(m.transport(), "GET", "u", a);
    EXPECT_EQ(m.verify().text(), c.report);
    EXPECT_EQ(m.verify().ok(), *c.report == 0);
}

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
                       m.expect("GET", "u").header_containing("Accept", "json").times(1);
                   },
                   1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header Accept containing \"json\" exactly 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"HeaderAbsentUnmet",
                   [](dt::mock &m) { m.expect("GET", "u").header("Authorization", ""); }, 1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with header Authorization equal to \"\" at least 1 time, "
                   "got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"HeaderPredicateMet",
                   [](dt::mock &m) {
                       m.expect("GET", "u").header_if(
                           "Accept", [](std::string_view v) { return v.size() == 10; });
                   },
                   1, ""},
        ExpectCase{"HeaderPredicateUnmetNamed",
                   [](dt::mock &m) {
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
                       m.expect("GET", "u").body_if([](std::string_view b) { return b.size() > 5; });
                   },
                   1,
                   "2 problems with the mocked requests:\n"
                   "- expected GET u with body satisfying a predicate at least 1 time, got 0\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"AllMatchersMustHold",
                   [](dt::mock &m) {
                       m.expect("GET", "u").header("Accept", "text/plain").body("abd").never();
                   },
                   1,
                   "1 problem with the mocked requests:\n"
                   "- unexpected request GET u (matched none of its expectations)\n"},
        ExpectCase{"OneOfTwoSuffices",
                   [](dt::mock &m) {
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
    m.reply("GET", "http://h/api/users", 200);
    m.reply("POST", "http://h/api/user", 201);
    m.reply("GET", "http://h/api/orders", 200);
    m.reply("GET", "http://h/api/user/1", 200);
    m.reply("GET", "http://elsewhere.example/x", 200);
    auto g = send(m.transport(), "GET", "http://h/api/user");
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
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].error, "mock: no route for GET b");
}

TEST(MockReport, GoogleTestHelperCarriesTheReport) {
    dt::mock m;
    m.expect("GET", "u").times(1);
    const auto r = dt::verified(m);
    EXPECT_FALSE(r);
    EXPECT_STREQ(r.message(),
                 "1 problem with the mocked requests:\n- expected GET u exactly 1 time, got 0\n");
    m.reply("GET", "u", 200);
    send(m.transport(), "GET", "u");
    DRANNEL_EXPECT_VERIFIED(m);
}

#if defined(__cpp_exceptions)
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
    send(m.transport(), "GET", "zz");
    m.reset();
    EXPECT_TRUE(m.verify().ok());
    EXPECT_TRUE(m.journal().empty());
    EXPECT_EQ(send(m.transport(), "GET", "u").code, 404);
}

// ---- Sequences ------------------------------------------------------------------------

TEST_F(Mock, SequenceAnswersInOrderThenRepeatsTheLast) {
    m.sequence("GET", "u").then(503).then(503, "Retry-After: 1\n").then(200, "A: b\n", "ok");
    std::vector<long> codes;
    std::string last;
    for (int i = 0; i < 5; i++) {
        auto g = send(t, "GET", "u");
        EXPECT_EQ(g.rc, 0);
        codes.push_back(g.code);
        last = g.body;
        if (i == 1) {
            EXPECT_EQ(g.headers, (std::vector<std::pair<std::string, std::string>>{
                                     {":status", "503"}, {"Retry-After", "1"}}));
        }
    }
    EXPECT_EQ(codes, (std::vector<long>{503, 503, 200, 200, 200}));
    EXPECT_EQ(last, "ok");
    EXPECT_EQ(m.calls("GET", "u"), 5u);
    EXPECT_EQ(m.journal()[0].url, "u") << "the journal shows the host's URL";
    EXPECT_EQ(send(t, "HEAD", "u").code, 200) << "HEAD falls back on a GET sequence";
}

TEST_F(Mock, SequenceIsPerRoute) {
    m.sequence("GET", "a").then(500).then(201);
    m.sequence("POST", "a").then(202);
    EXPECT_EQ(send(t, "POST", "a").code, 202);
    EXPECT_EQ(send(t, "GET", "a").code, 500);
    EXPECT_EQ(send(t, "POST", "a").code, 202);
    EXPECT_EQ(send(t, "GET", "a").code, 201);
}

TEST_F(Mock, SequenceUnderConcurrencyHandsOutEachAnswerOnce) {
    testenv::Watchdog dog(60, "sequence threads");
    auto s = m.sequence("GET", "u");
    constexpr int answers = 150, threads = 8, each = 50;
    for (int i = 0; i < answers; i++) s.then(200, "", std::to_string(i));
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> ts;
    for (int k = 0; k < threads; k++)
        ts.emplace_back([&, k] {
            for (int i = 0; i < each; i++) seen[k].push_back(send(t, "GET", "u").body);
        });
    for (auto &th : ts) th.join();
    std::multiset<std::string> all;
    for (const auto &v : seen) all.insert(v.begin(), v.end());
    // 400 requests on 150 answers: 0..148 once each, the last one for the rest.
    ASSERT_EQ(all.size(), size_t{threads * each});
    for (int i = 0; i < answers - 1; i++) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
    EXPECT_EQ(all.count(std::to_string(answers - 1)), size_t{threads * each - answers + 1});
    // Each thread saw its answers in increasing order.
    for (const auto &v : seen)
        for (size_t i = 1; i < v.size(); i++) EXPECT_LE(std::stoi(v[i - 1]), std::stoi(v[i]));
}

TEST_F(Mock, SequenceWithoutAnswersIsAnError) {
    m.sequence("GET", "u");
    auto g = send(t, "GET", "u");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "mock: sequence GET u has no answers");
    EXPECT_EQ(m.verify().text(),
              "1 problem with the mocked requests:\n- sequence GET u has no answers\n");
}

TEST_F(Mock, ScriptingErrorsAreReported) {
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
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(send(t, "GET", "fast").code, 200);
    EXPECT_TRUE(m.verify().ok());
    EXPECT_FALSE(done.load()) << "the fast request finished while the slow one waited";
    th.join();
}

TEST_F(Mock, FailureAfterN) {
    m.reply("GET", "u", 200, "", "x").fail_after(2, "boom");
    m.reply("GET", "v", 200).fail_after(0);
    std::vector<int> rcs;
    for (int i = 0; i < 4; i++) {
        auto g = send(t, "GET", "u");
        rcs.push_back(g.rc);
        if (i >= 2) {
            EXPECT_EQ(g.err, "boom");
            EXPECT_EQ(g.code, 0);
            EXPECT_TRUE(g.headers.empty());
        }
    }
    EXPECT_EQ(rcs, (std::vector<int>{0, 0, -1, -1}));
    EXPECT_EQ(send(t, "GET", "v").err, "mock: injected failure");
    EXPECT_EQ(m.journal()[2].error, "boom");
}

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
    for (size_t i = 0; i < c.body; i++) body += static_cast<char>('a' + i % 26);
    m.reply("GET", "u", 200, "L: 1\n", body).cut_body_after(c.k);
    auto g = send(m.transport(), "GET", "u");
    if (c.cut) {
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
    EXPECT_EQ(j[0].response_body_size, c.cut ? c.k : c.body);
    EXPECT_EQ(j[0].result, c.cut ? -1 : 0);
}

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
    rq.on_body = [](void *u, const void *, size_t) {
        auto *cc = static_cast<Ctx *>(u);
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
