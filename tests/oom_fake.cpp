// SPDX-License-Identifier: MIT
// The fake transport when the heap refuses: every allocation of each scripting
// call and of serving each route kind fails in turn. Each outcome must be one
// the transport documents, and nothing may leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "drannel-http.h"
#include "failalloc.h"

namespace {

// The scripting calls take unsigned bytes. The pointer is good only while the string lives
// unchanged, which big_body does for the whole run.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// What one armed request delivered, recorded without touching the heap (the
// callbacks run while allocations are being refused).
struct Seen {
    int status_calls = 0;
    char status[32] = {};
    int header_calls = 0;
    // Summing the lengths makes on_header read every name and value to its end, still without the
    // heap.
    size_t header_bytes = 0;  // name and value lengths summed
    int body_calls = 0;
    size_t body_len = 0;
    // Three times the largest body scripted here (100000 bytes), in a fixed array so that on_body
    // needs no allocation.
    unsigned char body[300000];
    // Stays -1 if no header callback ran; otherwise it is what the caller's code variable held
    // during the latest one.
    long code_in_callback = -1;
};

Seen g_seen;
// Points at the code of the Result being filled. serve must set it before the request, because
// on_header reads through it, and it means nothing once that request is over.
long *g_code = nullptr;

// The status arrives as a pseudo-header named ":status". It is counted apart, so header_calls
// holds ordinary header lines only. Returning 0 lets the transfer go on.
int on_header(void *, const char *name, const char *value) {
    g_seen.code_in_callback = *g_code;
    if (strcmp(name, ":status") == 0) {
        g_seen.status_calls++;
        snprintf(g_seen.status, sizeof g_seen.status, "%s", value);
        return 0;
    }
    g_seen.header_calls++;
    g_seen.header_bytes += strlen(name) + strlen(value);
    return 0;
}

int on_body(void *, const void *d, size_t n) {
    g_seen.body_calls++;
    // A piece that would overrun the buffer is not stored, but its length is still added below, so
    // an oversized body shows up as a wrong body_len instead of a memory error.
    if (g_seen.body_len + n <= sizeof g_seen.body) memcpy(g_seen.body + g_seen.body_len, d, n);
    g_seen.body_len += n;
    return 0;
}

struct Result {
    int rc;
    long code;
    char *err;
};

// Sends one request through the fake and returns its outcome by value. A non-null err is a heap
// block the caller must free. Each call wipes g_seen, so a test must read the record before
// serving again. A size other than the default makes a record with a false struct_size.
Result serve(const char *method, const char *url, const char *const *headers = nullptr,
             size_t header_count = 0, uint32_t size = DRANNEL_HTTP_REQUEST_SIZE) {
    g_seen = Seen{};
    drannel_http_request rq{};
    rq.struct_size = size;
    rq.method = method;
    rq.url = url;
    rq.headers = headers;
    rq.header_count = header_count;
    rq.on_header = on_header;
    rq.on_body = on_body;
    Result r{0, 0, nullptr};
    // Must be the same variable the request is given below, so that the callbacks can see whether
    // the transport has written the code yet.
    g_code = &r.code;
    const drannel_http *h = drannel_http_fake();
    r.rc = h->request(h->ctx, &rq, &r.code, &r.err);
    return r;
}

class FakeOom : public ::testing::Test {
protected:
    // The baseline is taken last: after the reset, so that routes left by an earlier test are not
    // in it, and after the trace warm-up, whose storage stays allocated and would otherwise look
    // like a leak.
    void SetUp() override {
        drannel_fake_reset();
        { SCOPED_TRACE("warm up"); }  // gtest keeps its trace stack's storage
        base_ = failalloc::live();
    }
    // Resetting first releases the routes the test scripted; only then does a count above the
    // baseline mean a leak.
    void TearDown() override {
        drannel_fake_reset();
        EXPECT_EQ(failalloc::live(), base_) << "blocks leaked";
    }
    long base_ = 0;
};

// Runs step with the k-th allocation refused, for k = 1, 2, ... until a run
// sees no refusal; then check judges what the run left behind (unarmed).
template <class Step, class Check>
void each_failure(Step step, Check check) {
    // If step makes three allocations, rounds 1 to 3 each refuse one, and round 4 sees no refusal,
    // is checked as the plain success and ends the loop. An ASSERT inside check leaves only that
    // lambda, not this loop.
    for (long k = 1;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        bool injected;
        int rc;
        {
            // Only step runs armed. The trace string is built before and check runs after, so
            // their own allocations are neither refused nor counted. The flag is read while the
            // scope is still open.
            failalloc::Armed a(k);
            rc = step();
            injected = failalloc::injected();
        }
        check(rc, injected);
        if (!injected) break;
        ASSERT_LT(k, 100) << "runaway";
    }
}

// Three lines, 2410 bytes in all, but the tests expect two header calls: the 2000 x's have no
// colon and are not delivered as a header.
const std::string big_headers = std::string("A: ") + std::string(400, 'a') + "\n" +
                                std::string(2000, 'x') + "\nB: b\n";  // beyond any inline copy
const std::string big_body(100000, 'q');

TEST_F(FakeOom, SetNewRoute) {
    each_failure(
        [] {
            return drannel_fake_set("GET", "u", 201, big_headers.c_str(), bytes(big_body),
                                    big_body.size());
        },
        [](int rc, bool injected) {
            Result r = serve("GET", "u");
            ASSERT_EQ(r.rc, 0);
            if (!injected) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(r.code, 201);
                EXPECT_EQ(g_seen.header_calls, 2);
                EXPECT_EQ(g_seen.body_len, big_body.size());
            } else if (rc == 0) {
                // Only the body copy may fail with a success.
                EXPECT_EQ(r.code, 201);
                EXPECT_EQ(g_seen.header_calls, 2);
                EXPECT_EQ(g_seen.body_len, 0u);
            } else if (r.code == 404) {
                // The route was never made: the table is unchanged.
                EXPECT_EQ(drannel_fake_calls("GET", "u"), 0u);
            } else {
                // The header copy failed: the route answers without header lines.
                EXPECT_EQ(r.code, 201);
                EXPECT_EQ(g_seen.header_calls, 0);
            }
            // Empties the table so that the next round again scripts a new route instead of
            // changing this one.
            drannel_fake_reset();
        });
}

// There is no reset between rounds, so each round scripts over the same route. The new status must
// hold even when a copy is refused, and the old header must not survive next to it.
TEST_F(FakeOom, RescriptKeepsTheRoute) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, "Old: 1\n", bytes(big_body), 10), 0);
    serve("GET", "u");
    each_failure(
        [] { return drannel_fake_set("GET", "u", 202, "New: 2\n", bytes(big_body), 20); },
        [](int rc, bool) {
            Result r = serve("GET", "u");
            EXPECT_EQ(r.code, 202);
            if (rc == 0) {
                EXPECT_EQ(g_seen.header_calls, 1);
                EXPECT_TRUE(g_seen.body_len == 20 || g_seen.body_len == 0);
            } else {
                EXPECT_EQ(g_seen.header_calls, 0);
                // A refused header copy does not stop the body from being replaced: 20 new bytes
                // arrive, not the 10 old ones.
                EXPECT_EQ(g_seen.body_len, 20u);
            }
        });
    // One request before the loop plus one per round. With at least one refused round and the
    // final clean one that makes three or more, so scripting over a route must keep its count.
    EXPECT_GT(drannel_fake_calls("GET", "u"), 2u);
}

TEST_F(FakeOom, FileRoute) {
    each_failure([] { return drannel_fake_file("f", bytes(big_body), big_body.size(), 1); },
                 [](int rc, bool) {
                     // Unlike drannel_fake_set, a file whose body copy fails reports the failure,
                     // so rc 0 here promises the whole body. A failing rc leaves either an empty
                     // file or no route.
                     Result r = serve("GET", "f");
                     if (rc == 0) {
                         EXPECT_EQ(r.code, 200);
                         EXPECT_EQ(g_seen.body_len, big_body.size());
                     } else if (r.code == 200) {
                         EXPECT_EQ(g_seen.body_len, 0u) << "a failed copy is a file of length 0";
                     } else {
                         EXPECT_EQ(r.code, 404);
                     }
                     drannel_fake_reset();
                 });
}

TEST_F(FakeOom, DripRoute) {
    each_failure([] { return drannel_fake_drip("d", 200, bytes(big_body), 100, 0); },
                 [](int rc, bool) {
                     Result r = serve("GET", "d");
                     if (rc == 0) {
                         EXPECT_EQ(r.code, 200);
                         // No header text was passed, so this one line is supplied by the drip
                         // route itself. Its absence marks the failed header copy in the branch
                         // below, while a lost body still counts as success.
                         EXPECT_EQ(g_seen.header_calls, 1);
                         EXPECT_TRUE(g_seen.body_len == 100 || g_seen.body_len == 0);
                     } else if (r.code == 200) {
                         EXPECT_EQ(g_seen.header_calls, 0);
                     } else {
                         EXPECT_EQ(r.code, 404);
                     }
                     drannel_fake_reset();
                 });
}

TEST_F(FakeOom, FailRoute) {
    each_failure([] { return drannel_fake_fail("POST", "x", "custom"); },
                 [](int rc, bool) {
                     Result r = serve("POST", "x");
                     if (rc == 0) {
                         ASSERT_EQ(r.rc, -1);
                         ASSERT_NE(r.err, nullptr);
                         EXPECT_STREQ(r.err, "custom");
                     } else if (r.rc == -1) {
                         ASSERT_NE(r.err, nullptr);
                         // The route exists but its own message could not be copied, so it fails
                         // with the stock text. With no route at all the answer is a plain 404.
                         EXPECT_STREQ(r.err, "fake: transport failure");
                     } else {
                         EXPECT_EQ(r.code, 404);
                     }
                     // Covers all three outcomes, since free accepts the null err of the 404 case.
                     // It must run before TearDown counts the live blocks.
                     free(r.err);
                     drannel_fake_reset();
                 });
}

TEST_F(FakeOom, TableGrowthRefusedLeavesTableUnchanged) {
    // The 17th route needs the array to grow from 16 to 32 slots.
    for (long k = 1;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        // The loop is written out because the 16 routes have to be rebuilt unarmed before each
        // try. Without the reset, a round that added the 17th route would leave nothing to grow in
        // the next.
        drannel_fake_reset();
        for (int i = 0; i < 16; i++)
            ASSERT_EQ(drannel_fake_set("GET", std::to_string(i).c_str(), 200, nullptr, nullptr, 0), 0);
        int rc;
        bool injected;
        {
            failalloc::Armed a(k);
            // Routes "0" to "15" fill the 16 slots, so this is the 17th. Its status, 299, differs
            // from their 200, so an answer from the wrong slot would show.
            rc = drannel_fake_set("GET", "16", 299, nullptr, nullptr, 0);
            injected = failalloc::injected();
        }
        for (int i = 0; i < 16; i++) EXPECT_EQ(serve("GET", std::to_string(i).c_str()).code, 200);
        const Result r = serve("GET", "16");
        if (rc == 0) {
            EXPECT_EQ(r.code, 299);
            EXPECT_EQ(g_seen.header_calls, 0);
        } else {
            EXPECT_TRUE(injected);
            // A failing call may have been refused before the route was made (404) or after (299);
            // the 16 older routes must answer 200 in both cases.
            EXPECT_TRUE(r.code == 404 || r.code == 299);
        }
        if (!injected) {
            EXPECT_EQ(rc, 0);
            break;
        }
        ASSERT_LT(k, 100) << "runaway";
    }
}

struct ServeCase {
    const char *name;
    const char *method;
    const char *url;
    const char *range;  // request header line, or null
    // A negative value marks a route that fails in transport: no callback runs and the request
    // returns -1.
    long code;
    int header_calls;   // with every copy made
    size_t body_len;
};
void PrintTo(const ServeCase &c, std::ostream *os) { *os << c.name; }

class FakeOomServe : public FakeOom, public ::testing::WithParamInterface<ServeCase> {};

TEST_P(FakeOomServe, EveryAllocationRefusedInTurn) {
    const ServeCase &c = GetParam();
    ASSERT_EQ(drannel_fake_set("GET", "canned", 200, big_headers.c_str(), bytes(big_body),
                               big_body.size()),
              0);
    ASSERT_EQ(drannel_fake_set("GET", "small", 200, "A: 1\n", bytes(big_body), 100), 0);
    ASSERT_EQ(drannel_fake_file("file", bytes(big_body), big_body.size(), 1), 0);
    ASSERT_EQ(drannel_fake_drip("drip", 200, bytes(big_body), 100, 0), 0);
    ASSERT_EQ(drannel_fake_fail("GET", "fail", "down"), 0);
    // With no range the first entry is a null pointer although the count stays 2; the summary must
    // then show it as an empty string. The second entry holds quotes and a tab to exercise the
    // escaping.
    const char *hdrs[] = {c.range, "X: \"quoted\"\t"};
    const std::string expected_summary = std::string("{\"method\":\"") + c.method +
                                         "\",\"url\":\"" + c.url + "\",\"headers\":[\"" +
                                         (c.range ? c.range : "") +
                                         "\",\"X: \\\"quoted\\\"\\u0009\"],\"body_len\":0,"
                                         "\"credentials\":false}";
    for (long k = 1;; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        Result r;
        bool injected;
        {
            // The routes were scripted unarmed above, so only allocations made while serving are
            // refused.
            failalloc::Armed a(k);
            r = serve(c.method, c.url, hdrs, 2);
            injected = failalloc::injected();
        }
        if (c.code < 0) {
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(g_seen.status_calls + g_seen.header_calls + g_seen.body_calls, 0);
            if (r.err) {
                EXPECT_STREQ(r.err, "down");
            }
            // The message may be missing only when an allocation was refused.
            EXPECT_TRUE(r.err || injected);
            free(r.err);
        } else {
            EXPECT_EQ(r.rc, 0);
            EXPECT_EQ(r.err, nullptr);
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(g_seen.status_calls, 1);
            EXPECT_EQ(std::string(g_seen.status), std::to_string(c.code));
            // The last header callback still saw the 0 set at the start: the code is written only
            // after the headers are delivered.
            EXPECT_EQ(g_seen.code_in_callback, 0);
            // Serving delivers straight from the route's answer and allocates
            // nothing for it: whatever allocation is refused (the summary's),
            // every header line and the whole body still arrive.
            EXPECT_EQ(g_seen.header_calls, c.header_calls);
            EXPECT_EQ(g_seen.body_len, c.body_len);
            EXPECT_EQ(memcmp(g_seen.body, big_body.data(), c.body_len), 0);
        }
        // The summary is whole or absent, never a broken text.
        const char *s = drannel_fake_last_request();
        if (s || !injected) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(std::string(s), expected_summary);
        }
        // One request per round, so the total equals k; failed transfers and 404s count too.
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), static_cast<unsigned long>(k));
        if (!injected) break;
        ASSERT_LT(k, 100) << "runaway";
    }
}

// Byte ranges include both ends, so 0-49999 gives 50000 bytes with status 206. A HEAD of a
// scripted route is answered by its GET entry, body included, while a HEAD of a file delivers no
// body.
INSTANTIATE_TEST_SUITE_P(
    , FakeOomServe,
    ::testing::Values(ServeCase{"CannedHeap", "GET", "canned", nullptr, 200, 2, 100000},
                      ServeCase{"CannedSmall", "GET", "small", nullptr, 200, 1, 100},
                      ServeCase{"CannedHead", "HEAD", "small", nullptr, 200, 1, 100},
                      ServeCase{"FileWhole", "GET", "file", nullptr, 200, 2, 100000},
                      ServeCase{"FileRange", "GET", "file", "Range: bytes=0-49999", 206, 2, 50000},
                      ServeCase{"FileSmallRange", "GET", "file", "Range: bytes=0-9", 206, 2, 10},
                      ServeCase{"FileHead", "HEAD", "file", nullptr, 200, 2, 0},
                      ServeCase{"Drip", "GET", "drip", nullptr, 200, 1, 100},
                      ServeCase{"Fail", "GET", "fail", nullptr, -1, 0, 0},
                      ServeCase{"NoRoute", "GET", "none", nullptr, 404, 0, 0}),
    [](const ::testing::TestParamInfo<ServeCase> &i) { return std::string(i.param.name); });

// A record one byte short of the full size, or a method with a space in it, is turned down with -1
// before it counts as a call.
TEST_F(FakeOom, RefusedRecordsMayLoseTheirMessage) {
    struct Row {
        const char *name;
        const char *method;
        uint32_t size;
        const char *message;
    } rows[] = {{"BadRequest", "GET", DRANNEL_HTTP_REQUEST_SIZE - 1, "fake: bad request"},
                {"BadMethod", "G T", DRANNEL_HTTP_REQUEST_SIZE, "fake: bad method"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        each_failure(
            [&] {
                Result r = serve(row.method, "u", nullptr, 0, row.size);
                const int rc = r.rc;
                // The text is compared inside the step because only rc reaches the check. A null
                // message passes only if an allocation was refused; anything else becomes 99,
                // which fails the comparison with -1.
                const bool ok = r.err ? strcmp(r.err, row.message) == 0 : failalloc::injected();
                free(r.err);
                return ok ? rc : 99;
            },
            [](int rc, bool) { EXPECT_EQ(rc, -1); });
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u);
    }
}

}  // namespace
