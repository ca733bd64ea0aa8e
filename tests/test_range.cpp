// SPDX-License-Identifier: MIT
// The ranged GET over a scripted transport of the test's own: it records the
// request it was given and answers with a fixed status, headers and body,
// delivered in small pieces through the request's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"

namespace {

// Checks drannel_http_range without a network, by handing it a transport table whose request
// operation is the function scripted. A test fills the Script inside a Fixture with an answer,
// calls get, and then reads both ends: the request as the transport saw it, kept in the Script,
// and the result held by the collector, status and error. The table's ctx pointer ties them
// together, since scripted finds its Script through it. Bodies come from resource, whose bytes
// vary with position, so a trim at the wrong offset shows up as different content.
struct Script {
    // The answer.
    long status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Small enough to spread a body over several callbacks. It must not be 0, since the delivery
    // loop advances by it.
    size_t piece = 7;
    const char *fail = nullptr;  // non-null: deliver everything, then fail with this message

    // What the last request looked like.
    int calls = 0;
    // A shallow copy: its pointers still belong to the caller and may dangle after the request,
    // which is why the method, URL and header lines are copied into strings.
    drannel_http_request seen{};
    std::string method, url;
    std::vector<std::string> lines;
    // A callback that asks to stop is counted too.
    int header_calls = 0, body_calls = 0;
};

int scripted(void *ctx, const drannel_http_request *rq, long *code, char **err) {
    auto *s = static_cast<Script *>(ctx);
    *code = 0;
    *err = nullptr;
    // Counted before validation, so a count of 0 proves the operation was never entered.
    s->calls++;
    // The size is tested before method and url are read, because a shorter record might not
    // contain them.
    if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url) {
        *err = strdup("bad request");
        return -1;
    }
    s->seen = *rq;
    s->method = rq->method;
    s->url = rq->url;
    // The lines describe the last request only, while the three counters add up over the life of
    // the Script.
    s->lines.clear();
    for (size_t i = 0; i < rq->header_count; i++)
        s->lines.push_back(rq->headers[i] ? rq->headers[i] : "(null)");

    char st[32];
    snprintf(st, sizeof st, "%ld", s->status);
    bool stop = false;
    if (rq->on_header) {
        s->header_calls++;
        // The status goes out as a ":status" header before the others, which is how the collector
        // knows the code before any body arrives and even when the transfer fails later.
        stop = rq->on_header(rq->user, ":status", st) != 0;
        for (size_t i = 0; !stop && i < s->headers.size(); i++) {
            s->header_calls++;
            stop = rq->on_header(rq->user, s->headers[i].first.c_str(),
                                 s->headers[i].second.c_str()) != 0;
        }
    }
    // A stop asked for by a header callback skips the body altogether.
    if (!stop && rq->on_body) {
        for (size_t at = 0; at < s->body.size(); at += s->piece) {
            // The last piece is whatever remains: 100 bytes in pieces of 7 make 14 full pieces and
            // one of 2.
            const size_t k = std::min(s->piece, s->body.size() - at);
            s->body_calls++;
            // Breaking off is not a failure: unless fail is set, the request still returns 0 with
            // its status.
            if (rq->on_body(rq->user, s->body.data() + at, k) != 0) break;
        }
    }
    // Comes after delivery, so the collector is already filled when the call fails, while *code
    // stays 0.
    if (s->fail) {
        *err = strdup(s->fail);
        return -1;
    }
    *code = s->status;
    return 0;
}

// Matches the strdup used for error messages in scripted.
void scripted_free(void *, void *p) { free(p); }

struct Fixture {
    Script s;
    // Holds the address of s, so a copied Fixture would still drive the first one's Script.
    drannel_http h{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &s, scripted, scripted_free};
    drannel_collect c{};
    // A value no script answers with, so a status that was left alone can be recognised.
    long status = -7;
    char *err = nullptr;

    // A cap of 0 means no limit.
    explicit Fixture(size_t cap = 0) { drannel_collect_init(&c, cap); }
    ~Fixture() {
        drannel_collect_free(&c);
        free(err);
    }
    // Releases the previous error, so it can be called repeatedly. The collector is not reset, so
    // bodies accumulate from call to call.
    int get(long long start, long long end, const char *url = "http://x/r") {
        free(err);
        err = nullptr;
        return drannel_http_range(&h, url, start, end, &c, &status, &err);
    }
    std::string body() const {
        // Nothing collected may mean no buffer at all, and a std::string must not be built from a
        // null pointer.
        if (!c.body.p) return std::string();
        return std::string(reinterpret_cast<const char *>(c.body.p), c.body.n);
    }
};

// A resource whose every byte tells its position.
std::string resource(size_t n) {
    std::string r(n, '\0');
    // Gives printable characters from '!' to 'z', never zero. Neighbours differ by 7 steps modulo
    // 90, and i / 91 shifts the pattern as it goes on; byte 10 is '!' + 70, which is 'g'.
    for (size_t i = 0; i < n; i++) r[i] = static_cast<char>('!' + (i * 7 + i / 91) % 90);
    return r;
}

TEST(Range, BadArgumentsCallNoTransport) {
    struct Row {
        const char *name;
        bool null_h, null_request, null_url, null_c;
        long long start, end;
    };
    const Row rows[] = {
        {"negative start", false, false, false, false, -1, 5},
        {"most negative start", false, false, false, false, LLONG_MIN, 0},
        {"start after end", false, false, false, false, 6, 5},
        {"end negative", false, false, false, false, 0, -1},
        {"null transport", true, false, false, false, 0, 5},
        {"null request operation", false, true, false, false, 0, 5},
        {"null url", false, false, true, false, 0, 5},
        {"null collector", false, false, false, true, 0, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        f.c.code = 321;
        if (r.null_request) f.h.request = nullptr;
        char marker[] = "stale";
        // Points at a local array, so an err that is not replaced fails the comparison with the
        // expected text.
        char *err = marker;  // must be overwritten
        const int res = drannel_http_range(r.null_h ? nullptr : &f.h, r.null_url ? nullptr : "u",
                                           r.start, r.end, r.null_c ? nullptr : &f.c, &f.status,
                                           &err);
        EXPECT_EQ(res, -1);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "bad range args");
        free(err);
        EXPECT_EQ(f.s.calls, 0);
        // Refused arguments must leave the caller's status and collector as they were, including
        // the 321 planted above.
        EXPECT_EQ(f.status, -7);
        EXPECT_EQ(f.c.code, 321);
        EXPECT_EQ(f.c.body.p, nullptr);
        EXPECT_EQ(f.c.hdrs.p, nullptr);
    }
}

TEST(Range, RequestRecordAndRangeLine) {
    struct Row {
        const char *name;
        long long start, end;
        const char *line;
    };
    const Row rows[] = {
        {"first byte", 0, 0, "Range: bytes=0-0"},
        {"ten to nineteen", 10, 19, "Range: bytes=10-19"},
        {"one byte far in", 123456789, 123456789, "Range: bytes=123456789-123456789"},
        {"to the largest position", 0, LLONG_MAX, "Range: bytes=0-9223372036854775807"},
        {"longest line", LLONG_MAX, LLONG_MAX,
         "Range: bytes=9223372036854775807-9223372036854775807"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        f.s.status = 206;
        EXPECT_EQ(f.get(r.start, r.end, "http://example/file"), 0);
        EXPECT_EQ(f.s.calls, 1);
        ASSERT_EQ(f.s.lines.size(), 1u);
        EXPECT_EQ(f.s.lines[0], r.line);
        EXPECT_EQ(f.s.method, "GET");
        EXPECT_EQ(f.s.url, "http://example/file");
        const drannel_http_request &q = f.s.seen;
        EXPECT_EQ(q.struct_size, DRANNEL_HTTP_REQUEST_SIZE);
        EXPECT_EQ(q.header_count, 1u);
        EXPECT_EQ(q.body, nullptr);
        EXPECT_EQ(q.body_len, 0u);
        EXPECT_EQ(q.username, nullptr);
        EXPECT_EQ(q.password, nullptr);
        EXPECT_EQ(q.timeout_ms, 0);
        EXPECT_EQ(q.connect_timeout_ms, 0);
        EXPECT_EQ(q.flags, 0u);
        EXPECT_EQ(q.stall_ms, 0);
        EXPECT_EQ(q.on_header, &drannel_collect_header);
        EXPECT_EQ(q.on_body, &drannel_collect_body);
        // The collector itself is the callbacks' user pointer, with no wrapper between, so
        // received data lands in the caller's object directly.
        EXPECT_EQ(q.user, &f.c);
        EXPECT_EQ(f.status, 206);
        EXPECT_EQ(f.err, nullptr);
    }
    // The longest line is 13 characters of "Range: bytes=", two 19-digit numbers and a dash: 13 +
    // 19 + 1 + 19 = 52, without the terminator. The index depends on that row staying fifth.
    EXPECT_EQ(strlen(rows[4].line), 52u);
}

TEST(Range, AnswersAndTheTrim) {
    struct Row {
        const char *name;
        long status;
        size_t len;  // resource bytes the server sends
        long long start, end;
        size_t cap;
        size_t from, n;  // expected body: resource bytes [from, from + n)
        int truncated;
    };
    // Only a 200 is trimmed, and only when more than start bytes were collected; end never cuts
    // anything. So 100 bytes for 10-19 leave 90, 11 leave 1, and 10 stay 10. The cap works first:
    // a cap of 20 keeps 20 bytes and the trim leaves 10, while a cap of 10 keeps 10, which is not
    // more than start, so they stay.
    const Row rows[] = {
        {"200 of 100 for 10-19", 200, 100, 10, 19, 0, 10, 90, 0},
        {"200 of 11 for 10-19", 200, 11, 10, 19, 0, 10, 1, 0},
        {"200 of 10 for 10-19", 200, 10, 10, 19, 0, 0, 10, 0},
        {"200 of 5 for 10-19", 200, 5, 10, 19, 0, 0, 5, 0},
        {"200 of 100 from 0", 200, 100, 0, 19, 0, 0, 100, 0},
        {"200, cap 20, from 10", 200, 100, 10, 19, 20, 10, 10, 1},
        {"200, cap 5, from 10", 200, 100, 10, 19, 5, 0, 5, 1},
        {"200, cap 10, from 10", 200, 100, 10, 19, 10, 0, 10, 1},
        {"200, cap equal to resource", 200, 30, 10, 19, 30, 10, 20, 0},
        {"206 of 100 never trimmed", 206, 100, 10, 19, 0, 0, 100, 0},
        {"206 of 10", 206, 10, 10, 19, 0, 0, 10, 0},
        {"206 capped", 206, 100, 10, 19, 7, 0, 7, 1},
        {"416 error page", 416, 40, 10, 19, 0, 0, 40, 0},
        {"404 error page", 404, 40, 10, 19, 0, 0, 40, 0},
        {"201 is not 200", 201, 40, 10, 19, 0, 0, 40, 0},
        {"200 empty", 200, 0, 10, 19, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f(r.cap);
        const std::string res = resource(r.len);
        f.s.status = r.status;
        f.s.body = res;
        f.s.headers = {{"Content-Type", "application/octet-stream"}, {"X-Len", "len"}};
        EXPECT_EQ(f.get(r.start, r.end), 0);
        EXPECT_EQ(f.status, r.status);
        EXPECT_EQ(f.c.code, r.status);
        EXPECT_EQ(f.err, nullptr);
        EXPECT_EQ(f.body(), res.substr(r.from, r.n));
        EXPECT_EQ(f.c.truncated, r.truncated);
        // Reaching the cap is reported by truncated alone.
        EXPECT_EQ(f.c.stopped, 0);
        // The lookup ignores case: the header was sent as "Content-Type".
        EXPECT_STREQ(drannel_hdrs_get(&f.c.hdrs, "content-type"), "application/octet-stream");
    }
}

TEST(Range, TrimKeepsTheTerminatorAfterTheBody) {
    Fixture f;
    const std::string res = resource(100);
    f.s.body = res;
    ASSERT_EQ(f.get(10, 19), 0);
    ASSERT_EQ(f.c.body.n, 90u);
    // Room for the 100 bytes received and a terminator; the trim does not shrink the buffer.
    EXPECT_GE(f.c.body.cap, 101u);
    EXPECT_EQ(memcmp(f.c.body.p, res.data() + 10, 90), 0);
    // Read as a string, the trimmed body ends where n says, not at a stale tail.
    EXPECT_EQ(f.c.body.p[90], 0);
    // Appending must continue at index 90, straight after the trimmed body, and move the
    // terminator to 91.
    ASSERT_EQ(drannel_buf_adds(&f.c.body, "!"), 0);
    EXPECT_EQ(f.c.body.p[91], 0);
}

TEST(Range, TransportFailureIsPassedThroughUntrimmed) {
    Fixture f;
    f.s.body = resource(50);
    f.s.fail = "connection reset";
    // With 50 bytes and a 200 collected, a start of 10 would cause a trim if the call had
    // succeeded.
    EXPECT_EQ(f.get(10, 19), -1);
    ASSERT_NE(f.err, nullptr);
    EXPECT_STREQ(f.err, "connection reset");
    EXPECT_EQ(f.status, 0);
    // The collector keeps what had arrived, nothing removed.
    EXPECT_EQ(f.c.code, 200);
    EXPECT_EQ(f.body(), f.s.body);
}

TEST(Range, AddsToWhatTheCollectorHolds) {
    // The collector is neither reset nor released: a second range appends,
    // and a 200 trim counts from the start of everything collected.
    Fixture f;
    const std::string res = resource(30);
    f.s.status = 206;
    f.s.body = res.substr(0, 10);
    ASSERT_EQ(f.get(0, 9), 0);
    f.s.body = res.substr(10, 10);
    ASSERT_EQ(f.get(10, 19), 0);
    EXPECT_EQ(f.body(), res.substr(0, 20));
    f.s.status = 200;
    f.s.body = res;
    // The 20 bytes held plus 30 new ones make 50, and the trim drops the first 25: all the old
    // bytes and 5 of the new.
    ASSERT_EQ(f.get(25, 29), 0);
    EXPECT_EQ(f.body(), (res.substr(0, 20) + res).substr(25));
}

TEST(Range, StopAtTheCapEndsTheDelivery) {
    Fixture f(16);
    f.s.body = resource(1000);
    f.s.piece = 8;
    ASSERT_EQ(f.get(0, 999), 0);
    EXPECT_EQ(f.c.body.n, 16u);
    // Two pieces of 8 fill the cap of 16 exactly, the third finds no room and stops the delivery,
    // so 3 calls are made instead of 125.
    EXPECT_EQ(f.s.body_calls, 3);
}

} // namespace
