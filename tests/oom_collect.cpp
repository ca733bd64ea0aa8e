// SPDX-License-Identifier: MIT
// The collector and the ranged GET when the heap refuses: the callback that
// runs out of memory stops the delivery and sets stopped, the cap flag stays
// clear, the exchange still completes, and nothing leaks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "failalloc.h"

namespace {

// ---- The callbacks alone --------------------------------------------------------

TEST(CollectOom, EachOfTheFourHeaderAppends) {
    // A 63-byte name and a 191-byte value make every one of the four appends
    // grow the block (64, 128, 256, 512), so the k-th allocation fails in the
    // k-th append.
    const std::string name(63, 'N');
    const std::string value(191, 'v');
    const size_t left[] = {0, 63, 64, 255};  // block length after the failure
    for (long k = 1; k <= 4; k++) {
        SCOPED_TRACE(k);
        const long before = failalloc::live();
        drannel_collect c;
        drannel_collect_init(&c, 0);
        int r;
        {
            failalloc::Armed a(k);
            r = drannel_collect_header(&c, name.c_str(), value.c_str());
            EXPECT_TRUE(failalloc::injected());
        }
        EXPECT_EQ(r, 1);
        EXPECT_EQ(c.stopped, 1);
        EXPECT_EQ(c.truncated, 0);
        EXPECT_EQ(c.hdrs.n, left[k - 1]);
        // The entry is incomplete: no lookup finds it, and none reads past n.
        EXPECT_EQ(drannel_hdrs_get(&c.hdrs, name.c_str()), nullptr);
        EXPECT_EQ(drannel_hdrs_get(&c.hdrs, ""), nullptr);
        drannel_collect_free(&c);
        EXPECT_EQ(failalloc::live(), before);
    }
}

TEST(CollectOom, StatusNeedsNoMemory) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    int r;
    {
        failalloc::Armed a(1);
        r = drannel_collect_header(&c, ":status", "204");
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c.code, 204);
    EXPECT_EQ(c.stopped, 0);
}

TEST(CollectOom, BodyAppendRefused) {
    const std::string sixty(60, 's');
    const long before = failalloc::live();
    drannel_collect c;
    drannel_collect_init(&c, 0);
    ASSERT_EQ(drannel_collect_body(&c, sixty.data(), sixty.size()), 0);
    unsigned char *p = c.body.p;
    int r;
    {
        failalloc::Armed a(1);
        r = drannel_collect_body(&c, "0123456789", 10);  // needs 71 > 64 bytes
        EXPECT_TRUE(failalloc::injected());
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c.stopped, 1);
    EXPECT_EQ(c.truncated, 0);
    EXPECT_EQ(c.body.p, p);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), sixty);
    drannel_collect_free(&c);
    EXPECT_EQ(failalloc::live(), before);
}

TEST(CollectOom, FirstBodyAllocationRefused) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    int r;
    {
        failalloc::Armed a(1);
        r = drannel_collect_body(&c, "x", 1);
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c.stopped, 1);
    EXPECT_EQ(c.truncated, 0);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.body.n, 0u);
}

TEST(CollectOom, PartThatFitsTheCapRefused) {
    // The cap stops the delivery anyway; that the part below the cap could
    // not be stored is still reported, since the body is now shorter than
    // truncated alone would suggest.
    drannel_collect c;
    drannel_collect_init(&c, 100);
    const std::string big(200, 'b');
    int r;
    {
        failalloc::Armed a(1);
        r = drannel_collect_body(&c, big.data(), big.size());
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 1);
    EXPECT_EQ(c.body.n, 0u);
    drannel_collect_free(&c);
}

TEST(CollectOom, CapAloneLeavesStoppedClear) {
    drannel_collect c;
    drannel_collect_init(&c, 4);
    EXPECT_EQ(drannel_collect_body(&c, "abcdef", 6), 1);
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 0);
    drannel_collect_free(&c);
}

// ---- The ranged GET over a scripted transport that allocates nothing ------------

struct Script {
    long status;
    const char *const (*headers)[2];
    size_t header_count;
    const unsigned char *body;
    size_t body_len;
    size_t piece;
    int calls;
    int callbacks_after_stop;
};

int scripted(void *ctx, const drannel_http_request *rq, long *code, char **err) {
    auto *s = static_cast<Script *>(ctx);
    *code = 0;
    *err = nullptr;
    s->calls++;
    char st[32];
    snprintf(st, sizeof st, "%ld", s->status);
    bool stop = rq->on_header(rq->user, ":status", st) != 0;
    for (size_t i = 0; !stop && i < s->header_count; i++)
        stop = rq->on_header(rq->user, s->headers[i][0], s->headers[i][1]) != 0;
    for (size_t at = 0; !stop && at < s->body_len; at += s->piece) {
        const size_t k = s->body_len - at < s->piece ? s->body_len - at : s->piece;
        stop = rq->on_body(rq->user, s->body + at, k) != 0;
    }
    *code = s->status;
    return 0;
}

void scripted_free(void *, void *p) { free(p); }

void check_body(const drannel_collect &c, bool injected, const std::string &res, size_t start) {
    const std::string got =
        c.body.p ? std::string(reinterpret_cast<char *>(c.body.p), c.body.n) : std::string();
    if (!injected) {
        EXPECT_EQ(c.stopped, 0);
        EXPECT_EQ(got, res.substr(start));
        return;
    }
    EXPECT_EQ(c.stopped, 1);
    // Whatever arrived is a prefix of the answer: trimmed when more than
    // start bytes arrived, as received otherwise.
    const bool trimmed = got == res.substr(start, got.size());
    const bool as_received = got.size() <= start && got == res.substr(0, got.size());
    EXPECT_TRUE(trimmed || as_received) << got.size();
    EXPECT_LT(got.size(), res.size() - start);
}

TEST(RangeOom, EveryAllocationOfAnExchange) {
    static const char *const headers[][2] = {
        {"Content-Type", "application/octet-stream"},
        {"X-A-Rather-Long-Header-Name-To-Grow-The-Block", "with a value long enough as well"},
        {"Last-Modified", "Tue, 11 Jun 2024 10:00:00 GMT"},
        {"ETag", "\"0123456789abcdef0123456789abcdef\""},
    };
    std::string res(300, '\0');
    for (size_t i = 0; i < res.size(); i++) res[i] = static_cast<char>('a' + i % 26);
    Script s{200, headers, 4, reinterpret_cast<const unsigned char *>(res.data()), res.size(), 16,
             0, 0};
    drannel_http h{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &s, scripted, scripted_free};
    const size_t start = 10;

    bool completed = false;
    for (long k = 1; k < 200 && !completed; k++) {
        SCOPED_TRACE(k);
        const long before = failalloc::live();
        drannel_collect c;
        drannel_collect_init(&c, 0);
        long status = -1;
        char *err = nullptr;
        int r;
        bool injected;
        {
            failalloc::Armed a(k);
            r = drannel_http_range(&h, "http://x/", static_cast<long long>(start), 299, &c,
                                   &status, &err);
            injected = failalloc::injected();
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(c.code, 200);
        EXPECT_EQ(c.truncated, 0);
        // The body copy is released inside, before the leak check below.
        check_body(c, injected, res, start);
        completed = !injected;
        // Every header the block holds in full is found with its value.
        for (const auto &hd : headers) {
            const char *v = drannel_hdrs_get(&c.hdrs, hd[0]);
            if (v) {
                EXPECT_STREQ(v, hd[1]);
            }
        }
        drannel_collect_free(&c);
        EXPECT_EQ(failalloc::live(), before);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(s.calls, 3);
}

TEST(RangeOom, BadArgumentMessageMayBeNull) {
    long status = 5;
    char marker[] = "stale";
    char *err = marker;
    int r;
    {
        failalloc::Armed a(1);
        r = drannel_http_range(nullptr, "u", 0, 0, nullptr, &status, &err);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(status, 5);
}

} // namespace
