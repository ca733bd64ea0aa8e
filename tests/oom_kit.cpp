// SPDX-License-Identifier: MIT
// The test kit's transports when the heap refuses: a failing request is served
// with the k-th allocation refused, for k = 1, 2, ... until one runs through
// untouched. Whatever gives way (a copy of the message, the journal entry, the
// cassette's record), the request still fails with a message the host
// releases through the kit's free_buf, the inner transport's message goes
// back to that transport's own free_buf, and nothing leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "failalloc.h"
#include "testenv.h"

namespace {

namespace dt = drannel::testing;

const std::string url = "fake://oom/kit/" + std::string(200, 'u');  // past any inline copy
const std::string message = "refused " + url;

// An inner transport that fails every request with a message of its own and
// counts the messages it handed out and those given back to its free_buf.
struct counting_inner {
    static int request(void *ctx, const drannel_http_request *, long *http_code, char **out_err) {
        auto *self = static_cast<counting_inner *>(ctx);
        *http_code = 0;
        *out_err = static_cast<char *>(std::malloc(message.size() + 1));
        if (*out_err) {
            std::memcpy(*out_err, message.c_str(), message.size() + 1);
            self->handed++;
        }
        return -1;
    }
    static void release(void *ctx, void *p) {
        auto *self = static_cast<counting_inner *>(ctx);
        if (p) self->released++;
        std::free(p);
    }

    long handed = 0;
    long released = 0;
    const drannel_http record{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, this, request, release};
};

drannel_http_request get_request() {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    return rq;
}

struct outcome {
    int result;
    long status;
    std::string error;  // "(null)" when no message came back
};

// Sends one GET through t with the k-th allocation refused; the message is
// released through t's free_buf.
outcome send_armed(const drannel_http *t, long k, bool *injected) {
    const drannel_http_request rq = get_request();
    long code = -1;
    char *err = nullptr;
    int r;
    {
        failalloc::Armed a(k);
        r = t->request(t->ctx, &rq, &code, &err);
        *injected = failalloc::injected();
    }
    outcome o{r, code, err ? err : "(null)"};
    t->free_buf(t->ctx, err);
    return o;
}

// A refusal fails the request with the transport's message, the kit's own
// "internal error", or no message at all (the copy itself was refused); an
// untouched run fails with the transport's message.
void expect_failure(const outcome &o, bool injected, const std::string &internal) {
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.status, 0);
    if (!injected) {
        EXPECT_EQ(o.error, message);
        return;
    }
    EXPECT_TRUE(o.error == message || o.error == internal || o.error == "(null)") << o.error;
}

TEST(KitOom, RecorderOverAFailingTransport) {
    testenv::TempDir dir;
    const std::string file = dir.file("kit.json");
    counting_inner inner;
    {  // warm up: the first write may set up the C library's own state
        dt::recorder rec(&inner.record, file);
        bool injected;
        (void)send_armed(rec.transport(), 0, &injected);
    }
    for (long k = 1;; k++) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        const long before = failalloc::live();
        bool injected;
        {
            dt::recorder rec(&inner.record, file);
            const outcome o = send_armed(rec.transport(), k, &injected);
            expect_failure(o, injected, "recorder: internal error");
            // An exchange is either in the file whole or not at all.
            const size_t in_file =
                nlohmann::json::parse(testenv::read_file(file))["exchanges"].size();
            EXPECT_EQ(in_file, rec.size());
        }
        EXPECT_EQ(inner.released, inner.handed) << "inner messages not given back";
        EXPECT_EQ(failalloc::live(), before) << "blocks left allocated";
        // The recorder builds its text without a JSON DOM, so the sweep runs
        // through the whole write.
        if (!injected || HasFailure()) break;
        ASSERT_LT(k, 500) << "runaway";
    }
}

TEST(KitOom, MockWithAFailingRoute) {
    // One untouched request through a fresh mock leaves this thread's
    // scratch entry without storage of its own (it moves into the journal),
    // whatever an interrupted request left in it.
    const auto settle = [] {
        dt::mock m;
        m.fail("GET", url.c_str(), message.c_str());
        bool injected;
        (void)send_armed(m.transport(), 0, &injected);
    };
    settle();
    for (long k = 1;; k++) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        const long before = failalloc::live();
        bool injected;
        {
            dt::mock m;
            m.fail("GET", url.c_str(), message.c_str());
            const outcome o = send_armed(m.transport(), k, &injected);
            expect_failure(o, injected, "mock: internal error");
        }
        settle();
        EXPECT_EQ(failalloc::live(), before) << "blocks left allocated";
        if (!injected || HasFailure()) break;
        ASSERT_LT(k, 500) << "runaway";
    }
}


// A cassette session under refused allocations: replaying an entry, and
// recording a new episode (the file then rewritten once in the current
// version) through a failing inner transport. The request succeeds with
// the recorded answer or fails with a message (the inner one, the kit's
// "internal error", or none); inner messages go back to the inner free_buf;
// the file stays a cassette; nothing leaks.
TEST(KitOom, CassetteSession) {
    testenv::TempDir dir;
    const std::string file = dir.file("session.json");
    const std::string other = "fake://oom/kit/other";
    {
        dt::mock server;
        server.reply("GET", url.c_str(), 200, "X-Long: " + std::string(300, 'v') + "\n",
                     std::string(5000, 'b'));
        dt::recorder rec(server.transport(), file);
        drannel_http_request rq = get_request();
        long code = 0;
        char *err = nullptr;
        ASSERT_EQ(rec.transport()->request(rec.transport()->ctx, &rq, &code, &err), 0);
        std::free(err);
    }
    const std::string original = testenv::read_file(file);
    counting_inner inner;
    const struct {
        const char *name;
        dt::record_mode mode;
        const std::string *target;
    } rows[] = {{"replay", dt::record_mode::none, &url},
                {"new_episode", dt::record_mode::new_episodes, &other}};
    for (const auto &row : rows) {
        for (long k = 1;; k++) {
            SCOPED_TRACE(std::string(row.name) + ", failing allocation " + std::to_string(k));
            testenv::write_file(file, original);
            const long before = failalloc::live();
            bool injected;
            {
                dt::cassette c(file, &inner.record, {.mode = row.mode});
                ASSERT_TRUE(c.ok()) << c.error();
                drannel_http_request rq = get_request();
                rq.url = row.target->c_str();
                long code = -1;
                char *err = nullptr;
                int r;
                {
                    failalloc::Armed a(k);
                    r = c.transport()->request(c.transport()->ctx, &rq, &code, &err);
                    injected = failalloc::injected();
                }
                const std::string e = err ? err : "(null)";
                c.transport()->free_buf(c.transport()->ctx, err);
                if (r == 0) {
                    EXPECT_EQ(code, 200);
                } else {
                    EXPECT_EQ(code, 0);
                    EXPECT_TRUE(e == message || e == "cassette: internal error" || e == "(null)")
                        << e;
                }
                if (!injected) {
                    EXPECT_EQ(r, row.mode == dt::record_mode::none ? 0 : -1);
                }
            }
            EXPECT_EQ(inner.released, inner.handed) << "inner messages not given back";
            EXPECT_EQ(failalloc::live(), before) << "blocks left allocated";
            const auto doc = nlohmann::json::parse(testenv::read_file(file), nullptr, false);
            EXPECT_FALSE(doc.is_discarded()) << "the file is no cassette";
            if (!injected || HasFailure()) break;
            ASSERT_LT(k, 500) << "runaway";
        }
    }
}

}  // namespace
