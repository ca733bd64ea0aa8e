// SPDX-License-Identifier: MIT
// The IO table when the heap refuses: every allocation of a GET and a POST
// fails in turn, and each outcome is a documented one with nothing leaked.
// Above all, a body that could not be received whole is never handed out as
// a success.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"
#include "failalloc.h"

namespace {

// A transport that allocates nothing itself on success: it delivers fixed
// pieces cut from one static text (g_text unless text is set) and notes
// whether the receiver asked it to stop. With fail_message it then fails as
// a transfer cut mid-body does, with a heap copy of that message.
struct Pieces {
    const size_t *sizes;
    size_t count;
    int stopped;
    const char *text = nullptr;
    const char *fail_message = nullptr;
};

char g_text[20000];

// g_text as every test reads it: letters, never a zero byte.
void fill_text() {
    for (size_t i = 0; i < sizeof g_text; i++) g_text[i] = static_cast<char>('a' + i % 26);
}

int pieces_request(void *ctx, const drannel_http_request *rq, long *http_code, char **out_err) {
    auto *p = static_cast<Pieces *>(ctx);
    *http_code = 0;
    *out_err = nullptr;
    p->stopped = 0;
    const char *text = p->text ? p->text : g_text;
    size_t at = 0;
    for (size_t i = 0; i < p->count; i++) {
        if (rq->on_body(rq->user, text + at, p->sizes[i]) != 0) {
            p->stopped = 1;
            break;
        }
        at += p->sizes[i];
    }
    if (p->fail_message) {
        *out_err = strdup(p->fail_message);
        return -1;
    }
    *http_code = 200;
    return 0;
}

void pieces_free(void *, void *p) { free(p); }

struct Scenario {
    const char *name;
    size_t sizes[4];
    size_t count;
};

// 10 + 53 bytes fill the first 64-byte block exactly, so the terminator is
// what needs the second allocation; the other body grows three times while
// it arrives, and its terminator needs none.
const Scenario kScenarios[] = {
    {"terminatorGrows", {10, 53}, 2},
    {"bodyGrowsThrice", {100, 1000, 10000}, 3},
    {"singlePiece", {5}, 1},
    {"emptyBody", {}, 0},
};

TEST(IoOom, EveryAllocationOfGetAndPostFailsInTurn) {
    fill_text();
    for (const Scenario &sc : kScenarios) {
        Pieces p{sc.sizes, sc.count, 0};
        size_t total = 0;
        for (size_t i = 0; i < sc.count; i++) total += sc.sizes[i];
        const drannel_http t{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &p, pieces_request, pieces_free};
        const drannel_io *io = drannel_io_over_http(&t, nullptr);
        ASSERT_NE(io, nullptr);

        for (int post = 0; post < 2; post++) {
            SCOPED_TRACE(testing::Message() << sc.name << (post ? " POST" : " GET"));
            bool reached_success = false;
            for (long k = 1; k < 20 && !reached_success; k++) {
                SCOPED_TRACE(testing::Message() << "failing allocation " << k);
                const long before = failalloc::live();
                char *body = reinterpret_cast<char *>(&p);  // must be overwritten
                char *err = nullptr;
                long code = -1;
                int rc;
                bool injected;
                {
                    failalloc::Armed a(k);
                    rc = post ? io->http_post(io->ctx, "http://h/p", "x=1", nullptr, &body, &code,
                                              &err)
                              : io->http_get(io->ctx, "http://h/g", &body, &code, &err);
                    injected = failalloc::injected();
                }
                if (!injected) {
                    reached_success = true;
                    ASSERT_EQ(rc, 0);
                    ASSERT_NE(body, nullptr);
                    EXPECT_EQ(std::strlen(body), total);
                    EXPECT_EQ(std::memcmp(body, g_text, total), 0);
                    EXPECT_EQ(err, nullptr);
                    EXPECT_EQ(p.stopped, 0);
                } else {
                    EXPECT_EQ(rc, -1);
                    EXPECT_EQ(body, nullptr);
                    ASSERT_NE(err, nullptr);
                    EXPECT_STREQ(err, "oom");
                    EXPECT_EQ(code, 200);  // as the transport left it
                }
                io->free_buf(io->ctx, rc == 0 ? body : nullptr);
                io->free_buf(io->ctx, err);
                EXPECT_EQ(failalloc::live(), before);
            }
            EXPECT_TRUE(reached_success);
        }
    }
}

TEST(IoOom, CutShortBodyIsAFailureNotAShortSuccess) {
    fill_text();
    const size_t sizes[] = {100, 1000, 10000};
    Pieces p{sizes, 3, 0};
    const drannel_http t{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &p, pieces_request, pieces_free};
    const drannel_io *io = drannel_io_over_http(&t, nullptr);
    ASSERT_NE(io, nullptr);
    char *body = nullptr, *err = nullptr;
    long code = 0;
    int rc;
    {
        failalloc::Armed a(2);  // the growth for the second piece
        rc = io->http_get(io->ctx, "http://h/g", &body, &code, &err);
        EXPECT_TRUE(failalloc::injected());
    }
    EXPECT_EQ(p.stopped, 1);  // the sink asked the transport to stop
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(body, nullptr);
    EXPECT_STREQ(err, "oom");
    free(err);
}

// A transport that delivers part of a body and then fails: whatever
// allocation fails, the transport's result and message come back and the
// bytes collected so far are released.
TEST(IoOom, PartialBodyThenTransportFailureLeavesNothing) {
    fill_text();
    const size_t sizes[] = {100, 1000, 10000};
    Pieces p{sizes, 3, 0, nullptr, "transfer cut off"};
    const drannel_http t{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &p, pieces_request, pieces_free};
    const drannel_io *io = drannel_io_over_http(&t, nullptr);
    ASSERT_NE(io, nullptr);
    for (int post = 0; post < 2; post++) {
        bool reached_end = false;
        for (long k = 1; k < 20 && !reached_end; k++) {
            SCOPED_TRACE(testing::Message() << (post ? "POST" : "GET") << ", failing allocation " << k);
            const long before = failalloc::live();
            char *body = reinterpret_cast<char *>(&p);  // must be overwritten
            char *err = nullptr;
            long code = -1;
            int rc;
            bool injected;
            {
                failalloc::Armed a(k);
                rc = post ? io->http_post(io->ctx, "http://h/p", "x=1", nullptr, &body, &code, &err)
                          : io->http_get(io->ctx, "http://h/g", &body, &code, &err);
                injected = failalloc::injected();
            }
            reached_end = !injected;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(code, 0);  // as the transport left it
            if (!injected) {
                EXPECT_EQ(p.stopped, 0);
                ASSERT_NE(err, nullptr);
            }
            if (err) {
                EXPECT_STREQ(err, "transfer cut off");
            }
            io->free_buf(io->ctx, err);
            EXPECT_EQ(failalloc::live(), before) << "the partial body was left allocated";
        }
        EXPECT_TRUE(reached_end);
    }
}

// A body holding a zero byte cannot be handed out as a string: whatever
// allocation fails, the call fails, hands out no body and leaves nothing.
TEST(IoOom, ZeroByteBodyFailsWhateverAllocationFails) {
    static char text[11100];
    for (size_t i = 0; i < sizeof text; i++) text[i] = static_cast<char>('a' + i % 26);
    text[1500] = '\0';  // in the third piece, after the body grew twice
    const size_t sizes[] = {100, 1000, 10000};
    Pieces p{sizes, 3, 0, text, nullptr};
    const drannel_http t{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &p, pieces_request, pieces_free};
    const drannel_io *io = drannel_io_over_http(&t, nullptr);
    ASSERT_NE(io, nullptr);
    const std::string zero_message =
        "body holds a zero byte: use the transport's request for binary bodies";
    for (int post = 0; post < 2; post++) {
        bool reached_end = false;
        for (long k = 1; k < 20 && !reached_end; k++) {
            SCOPED_TRACE(testing::Message() << (post ? "POST" : "GET") << ", failing allocation " << k);
            const long before = failalloc::live();
            char *body = reinterpret_cast<char *>(&p);  // must be overwritten
            char *err = nullptr;
            long code = -1;
            int rc;
            bool injected;
            {
                failalloc::Armed a(k);
                rc = post ? io->http_post(io->ctx, "http://h/p", "x=1", nullptr, &body, &code, &err)
                          : io->http_get(io->ctx, "http://h/g", &body, &code, &err);
                injected = failalloc::injected();
            }
            reached_end = !injected;
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(code, 200);  // as the transport left it
            EXPECT_EQ(p.stopped, 1);
            if (!injected) {
                ASSERT_NE(err, nullptr);
                EXPECT_EQ(err, zero_message);
            } else if (err) {
                // The growth failed before the zero byte arrived, or the
                // message itself could not be made (null).
                EXPECT_TRUE(std::string(err) == "oom" || std::string(err) == zero_message) << err;
            }
            io->free_buf(io->ctx, err);
            EXPECT_EQ(failalloc::live(), before);
        }
        EXPECT_TRUE(reached_end);
    }
}

// Failures before the transport: the message is the only allocation, and
// when it cannot be made the result stands with a null message.
TEST(IoOom, MessageThatCannotBeMadeIsNull) {
    const drannel_http rejected{DRANNEL_HTTP_SIZE, 2, nullptr, pieces_request, pieces_free};
    Pieces p{nullptr, 0, 0};
    const drannel_http good{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, &p, pieces_request, pieces_free};
    struct Row {
        const char *name;
        const drannel_http *t;
        const char *ctype;  // POST with this type when t is good
        const char *message;
    };
    const Row rows[] = {
        {"noTransport", &rejected, nullptr, "io_over_http: no transport installed"},
        {"badContentType", &good, "a\nb", "bad content type"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const drannel_io *io = drannel_io_over_http(r.t, nullptr);
        ASSERT_NE(io, nullptr);
        for (long k = 1; k <= 2; k++) {
            const long before = failalloc::live();
            char sentinel = 0;
            char *body = &sentinel, *err = &sentinel;
            long code = -5;
            int rc;
            {
                failalloc::Armed a(k);
                rc = r.ctype ? io->http_post(io->ctx, "http://h/p", "x", r.ctype, &body, &code, &err)
                             : io->http_get(io->ctx, "http://h/g", &body, &code, &err);
                EXPECT_EQ(failalloc::injected(), k == 1);
            }
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(body, &sentinel);
            EXPECT_EQ(code, -5);
            if (k == 1) {
                EXPECT_EQ(err, nullptr);
            } else {
                ASSERT_NE(err, &sentinel);
                EXPECT_STREQ(err, r.message);
                io->free_buf(io->ctx, err);
            }
            EXPECT_EQ(failalloc::live(), before);
        }
    }
}

// Through the fake transport, whose own copies may fail too: whatever fails,
// a success carries the whole body or (when the fake could not copy it) none,
// and nothing is left behind once the fake is reset.
TEST(IoOom, OverTheFakeTransport) {
    const std::string big(150000, 'f');
    const drannel_io *io = drannel_io_over_http(drannel_http_fake(), nullptr);
    ASSERT_NE(io, nullptr);
    for (int post = 0; post < 2; post++) {
        SCOPED_TRACE(post ? "POST" : "GET");
        drannel_fake_reset();
        const long before = failalloc::live();
        bool reached_success = false;
        for (long k = 1; k < 60 && !reached_success; k++) {
            SCOPED_TRACE(k);
            ASSERT_EQ(drannel_fake_set(post ? "POST" : "GET", "http://fake/x", 200, "A: 1\n",
                                       reinterpret_cast<const unsigned char *>(big.data()),
                                       big.size()),
                      0);
            char *body = nullptr, *err = nullptr;
            long code = 0;
            int rc;
            bool injected;
            {
                failalloc::Armed a(k);
                rc = post ? io->http_post(io->ctx, "http://fake/x", "q", nullptr, &body, &code, &err)
                          : io->http_get(io->ctx, "http://fake/x", &body, &code, &err);
                injected = failalloc::injected();
            }
            reached_success = !injected;
            if (rc == 0) {
                ASSERT_NE(body, nullptr);
                const std::string got(body);
                EXPECT_TRUE(got == big || got.empty()) << got.size() << " bytes";
                if (!injected) {
                    EXPECT_EQ(got, big);
                }
            } else {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(body, nullptr);
                if (err) {
                    EXPECT_STREQ(err, "oom");
                }
            }
            io->free_buf(io->ctx, rc == 0 ? body : nullptr);
            io->free_buf(io->ctx, err);
            drannel_fake_reset();
            EXPECT_EQ(failalloc::live(), before);
        }
        EXPECT_TRUE(reached_success);
    }
}

} // namespace
