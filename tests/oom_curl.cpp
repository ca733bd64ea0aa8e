// SPDX-License-Identifier: MIT
// The libcurl transport when the heap fails: the k-th allocation of one
// request fails, for every k until a request runs through untouched. Each
// run must end in 0 or -1, leave nothing allocated, and hand out either a
// message or null. nginx serves from its own process, so the shim only sees
// this process's allocations: the transport's and libcurl's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "drannel-http.h"
#include "failalloc.h"
#include "nginx.h"
#include "testenv.h"

namespace {

// Callbacks that allocate nothing, so only the transport's allocations count.
struct Sink {
    char status[16];
    int headers;
    size_t body;
};

int on_header(void *u, const char *name, const char *value) {
    auto *s = static_cast<Sink *>(u);
    if (strcmp(name, ":status") == 0) snprintf(s->status, sizeof s->status, "%s", value);
    s->headers++;
    return 0;
}

int on_body(void *u, const void *, size_t n) {
    static_cast<Sink *>(u)->body += n;
    return 0;
}

struct Outcome {
    int rc;
    long code;
    bool injected;
    bool has_msg;
    char msg[256];
    long leaked;
};

// One request with the k-th allocation failing (its user is a Sink, emptied
// first); the message is released
// before the live blocks are counted again.
Outcome one(const drannel_http_request &rq, long k) {
    const drannel_http *t = drannel_http_curl();
    Outcome r{};
    *static_cast<Sink *>(rq.user) = Sink{};
    char *err = reinterpret_cast<char *>(&r); // must be overwritten
    r.code = -5;
    const long before = failalloc::live();
    {
        failalloc::Armed armed(k);
        r.rc = t->request(t->ctx, &rq, &r.code, &err);
        r.injected = failalloc::injected();
    }
    if (err == reinterpret_cast<char *>(&r)) {
        r.rc = 99; // out_err left unwritten: reported by the caller
        return r;
    }
    r.has_msg = err != nullptr;
    if (err) snprintf(r.msg, sizeof r.msg, "%s", err);
    free(err);
    r.leaked = failalloc::live() - before;
    return r;
}

struct Sweep {
    long allocations = 0; // k of the first run that was not injected
    std::set<std::string> messages;
    int null_messages = 0;
};

// Runs k = 1, 2, ... until a run completes without an injected failure.
// Every k runs twice: a failure path may make libc or libcurl set up
// process-wide state once (message tables and the like), which the first run
// then keeps; the second run of the same k takes the same path and must give
// everything back.
Sweep sweep(const drannel_http_request &rq, const std::function<void(const Outcome &)> &check) {
    Sweep s;
    for (long k = 1; k <= 2000; ++k) {
        Outcome first = one(rq, k);
        Outcome r = one(rq, k);
        SCOPED_TRACE("k = " + std::to_string(k) + ", rc " + std::to_string(r.rc) + ", message: " +
                     (r.has_msg ? r.msg : "(null)"));
        EXPECT_NE(first.rc, 99) << "out_err not written";
        EXPECT_TRUE(r.rc == 0 || r.rc == -1) << r.rc;
        EXPECT_EQ(r.leaked, 0) << "blocks left allocated";
        if (r.rc == -1) {
            EXPECT_EQ(r.code, 0);
            if (r.has_msg)
                s.messages.insert(r.msg);
            else
                ++s.null_messages;
        }
        check(r);
        if (::testing::Test::HasFailure()) return s;
        if (!r.injected) {
            s.allocations = k;
            return s;
        }
    }
    ADD_FAILURE() << "still injecting after 2000 allocations";
    return s;
}

std::string join(const std::set<std::string> &m) {
    std::string all;
    for (const std::string &x : m) all += "[" + x + "] ";
    return all;
}

drannel_http_request base_request(const char *url, Sink *sink) {
    drannel_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = sink;
    return rq;
}

TEST(CurlOom, ExchangeWithNginx) {
    testenv::Watchdog wd(240, "oom sweep");
    DRANNEL_NGINX(ng);
    const std::string body(5000, 'q');
    ng.put("f.txt", body);
    const std::string url = ng.url("/f.txt");
    // More lines than the header list keeps in its own nodes, so that it
    // needs its block, which can fail.
    const char *lines[] = {"X-One: 1", nullptr, "X-Two: 2", "Host: dropped", "X-3: 3", "X-4: 4",
                           "X-5: 5", "X-6: 6", "X-7: 7", "X-8: 8", "X-9: 9", "X-10: 10", "X-11: 11",
                           "X-12: 12", "X-13: 13", "X-14: 14"};
    Sink sink{};
    drannel_http_request rq = base_request(url.c_str(), &sink);
    rq.headers = lines;
    rq.header_count = sizeof lines / sizeof lines[0];

    // libcurl's one-time global initialisation keeps what it allocates.
    Outcome warm = one(rq, 0);
    ASSERT_EQ(warm.rc, 0) << warm.msg;
    ASSERT_EQ(warm.code, 200);

    Sweep s = sweep(rq, [&](const Outcome &r) {
        if (r.rc == 0) {
            // A success under injection is a complete one.
            EXPECT_EQ(r.code, 200);
            EXPECT_FALSE(r.has_msg);
            EXPECT_STREQ(sink.status, "200");
            EXPECT_EQ(sink.body, body.size());
        } else {
            EXPECT_TRUE(r.injected) << "failed without an injected allocation failure";
        }
        sink = Sink{};
    });
    ASSERT_GT(s.allocations, 0);
    printf("swept %ld allocations; messages: %s\n", s.allocations, join(s.messages).c_str());
    // The header list could not be built: the transport's own message.
    EXPECT_EQ(s.messages.count("out of memory"), 1u) << join(s.messages);
    // Collecting a response header failed: libcurl's write error.
    EXPECT_EQ(s.messages.count("Failed writing header"), 1u) << join(s.messages);
    EXPECT_EQ(s.messages.count("curl_easy_init failed"), 1u) << join(s.messages);
}

TEST(CurlOom, CustomMethodAndCredentialsAreNeverDropped) {
    testenv::Watchdog wd(240, "oom sweep");
    // Answers 405 to DELETE on a file, 200 to GET; and asks for credentials.
    DRANNEL_NGINX(ng, testenv::NginxOptions{
        "location = /auth { if ($http_authorization = \"\") { add_header WWW-Authenticate "
        "'Basic realm=\"r\"' always; return 401; } return 200 in; }\n",
        "", false});
    ng.put("f.txt", "file");
    const std::string file = ng.url("/f.txt"), auth = ng.url("/auth");
    Sink sink{};
    struct Row {
        const char *name;
        const char *method;
        const std::string *url;
        const char *user;
        long code; // the only status a successful run may report
    } rows[] = {
        {"DELETE stays DELETE", "DELETE", &file, nullptr, 405},
        {"credentials are sent after the challenge", "GET", &auth, "u", 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        drannel_http_request rq = base_request(row.url->c_str(), &sink);
        rq.method = row.method;
        rq.username = row.user;
        rq.password = "p";
        Outcome warm = one(rq, 0);
        ASSERT_EQ(warm.rc, 0) << warm.msg;
        ASSERT_EQ(warm.code, row.code);
        Sweep s = sweep(rq, [&](const Outcome &r) {
            if (r.rc == 0)
                EXPECT_EQ(r.code, row.code); // never a GET's 200 for the DELETE, never the 401
            else
                EXPECT_TRUE(r.injected) << "failed without an injected allocation failure";
        });
        EXPECT_GT(s.allocations, 0);
    }
}

// libcurl copies the token when it is set: a copy that failed must fail the
// request, never send it without its Authorization line. A refused token
// costs only its message.
TEST(CurlOom, BearerTokenIsNeverDropped) {
    testenv::Watchdog wd(240, "oom sweep");
    DRANNEL_NGINX(ng, testenv::NginxOptions{
        "location = /bearer { if ($http_authorization != \"Bearer t0k3n\") { return 401; } return 200 in; }\n",
        "", false});
    const std::string url = ng.url("/bearer");
    Sink sink{};
    drannel_http_request rq = base_request(url.c_str(), &sink);
    rq.flags = DRANNEL_HTTP_F_BEARER;
    rq.password = "t0k3n";
    Outcome warm = one(rq, 0);
    ASSERT_EQ(warm.rc, 0) << warm.msg;
    ASSERT_EQ(warm.code, 200);
    Sweep s = sweep(rq, [&](const Outcome &r) {
        if (r.rc == 0)
            EXPECT_EQ(r.code, 200); // never the 401 of a request without the token
        else
            EXPECT_TRUE(r.injected) << "failed without an injected allocation failure";
    });
    EXPECT_GT(s.allocations, 0);
    EXPECT_EQ(s.messages.count("out of memory"), 1u) << join(s.messages);

    rq.password = "t0k3n\r\nX-Injected: 1";
    Outcome r = one(rq, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.injected);
    EXPECT_FALSE(r.has_msg);
    EXPECT_EQ(r.leaked, 0);
    r = one(rq, 2);
    EXPECT_EQ(r.rc, -1);
    EXPECT_FALSE(r.injected); // the message is the only allocation
    EXPECT_STREQ(r.msg, "bad request");
    EXPECT_EQ(sink.headers, 0);
}

TEST(CurlOom, FailedExchangeLosesOnlyItsMessage) {
    testenv::Watchdog wd(120, "oom sweep");
    const testenv::ClosedPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    Sink sink{};
    drannel_http_request rq = base_request(url.c_str(), &sink);
    Outcome warm = one(rq, 0);
    ASSERT_EQ(warm.rc, -1);
    Sweep s = sweep(rq, [&](const Outcome &r) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(sink.headers, 0);
        sink = Sink{};
    });
    ASSERT_GT(s.allocations, 0);
    // The one k that hits the message itself leaves it null.
    EXPECT_GE(s.null_messages, 1);
}

// A request flagged to keep its connection, with the k-th allocation
// failing, for every k: the pool holds what an earlier request left (one
// idle handle with its connection), so the count of live blocks is compared
// between two moments of that same state: before the failing run, and after
// one more unarmed request has put the pool back as it was. A handle lost
// without its clean-up, or a connection or pool entry leaked on a failure
// path, shows up as a difference; a failure while the origin is read or the
// handle is taken or put back must end in a complete success or in -1.
TEST(CurlOom, KeptConnectionUnderEveryAllocationFailure) {
    testenv::Watchdog wd(240, "oom sweep, kept connection");
    DRANNEL_NGINX(ng);
    const std::string body(5000, 'k');
    ng.put("k.txt", body);
    const std::string url = ng.url("/k.txt");
    const char *lines[] = {"X-One: 1", "X-Two: 2"};
    Sink sink{};
    drannel_http_request rq = base_request(url.c_str(), &sink);
    rq.headers = lines;
    rq.header_count = 2;
    rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
    // Warm runs: the pool's first handle, its first reuse, then the steady
    // state, whose unarmed runs must leave the count exactly as it was.
    for (int i = 0; i < 4; i++) {
        Outcome warm = one(rq, 0);
        ASSERT_EQ(warm.rc, 0) << warm.msg;
        ASSERT_EQ(warm.code, 200);
        if (i > 1) {
            ASSERT_EQ(warm.leaked, 0) << "an unarmed kept request changed the count";
        }
    }
    std::set<std::string> messages;
    long k = 1;
    for (; k <= 3000; ++k) {
        (void)one(rq, k); // a failure path may set up process-wide state once
        ASSERT_EQ(one(rq, 0).rc, 0);
        const long before = failalloc::live();
        const Outcome r = one(rq, k);
        const Outcome after = one(rq, 0);
        const long leaked = failalloc::live() - before;
        SCOPED_TRACE("k = " + std::to_string(k) + ", rc " + std::to_string(r.rc) + ", message: " +
                     (r.has_msg ? r.msg : "(null)"));
        ASSERT_EQ(after.rc, 0) << after.msg;
        EXPECT_EQ(leaked, 0) << "blocks left allocated";
        EXPECT_TRUE(r.rc == 0 || r.rc == -1) << r.rc;
        if (r.rc == 0) {
            EXPECT_EQ(r.code, 200);
            EXPECT_FALSE(r.has_msg);
        } else {
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.injected) << "failed without an injected allocation failure";
            if (r.has_msg) messages.insert(r.msg);
        }
        if (::testing::Test::HasFailure()) return;
        if (!r.injected) break;
    }
    ASSERT_LE(k, 3000) << "still injecting";
    printf("swept %ld allocations of a kept request; messages: %s\n", k, join(messages).c_str());
    EXPECT_EQ(messages.count("out of memory"), 1u) << join(messages);
}

TEST(CurlOom, RefusalWithoutMemoryForItsMessage) {
    Sink sink{};
    drannel_http_request rq = base_request("http://127.0.0.1:1/", &sink);
    struct Row {
        const char *name;
        const char *message;
        const char *method;
        const char *line;
        size_t size;
        const char *user;
    } rows[] = {
        {"short record", "bad request", "GET", "X: 1", DRANNEL_HTTP_REQUEST_SIZE - 1, nullptr},
        {"method not a token", "bad method", "G T", "X: 1", DRANNEL_HTTP_REQUEST_SIZE, nullptr},
        {"header line with CR LF", "bad header", "GET", "X: 1\r\nY: 2", DRANNEL_HTTP_REQUEST_SIZE, nullptr},
        {"blank before a header's colon", "bad header", "GET", "Host : evil", DRANNEL_HTTP_REQUEST_SIZE, nullptr},
        {"user name with CR LF", "bad request", "GET", "X: 1", DRANNEL_HTTP_REQUEST_SIZE, "u\r\nX: 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const char *lines[] = {row.line};
        rq.method = row.method;
        rq.headers = lines;
        rq.header_count = 1;
        rq.struct_size = static_cast<uint32_t>(row.size);
        rq.username = row.user;
        Outcome r = one(rq, 1);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.injected);
        EXPECT_FALSE(r.has_msg);
        EXPECT_EQ(r.leaked, 0);
        EXPECT_EQ(sink.headers, 0);
        r = one(rq, 2);
        EXPECT_EQ(r.rc, -1);
        EXPECT_FALSE(r.injected); // the message is the only allocation
        EXPECT_STREQ(r.msg, row.message);
    }
}

// A URL with user information is refused after libcurl's parser has read
// it: the last run is the plain refusal, "bad request"; the one before it
// could not make that message (null); before that every run failed inside
// the parse, with "out of memory", except where libcurl itself reports the
// failed allocation as a malformed login (CURLUE_BAD_LOGIN), which is the
// same refusal of the user information. Nothing is sent, no callback runs,
// nothing leaks.
TEST(CurlOom, UserInfoRefusalUnderEveryAllocationFailure) {
    testenv::Watchdog wd(60, "oom user info");
    const int port = testenv::free_port();
    const std::string url = "http://alice:secret@127.0.0.1:" + std::to_string(port) + "/";
    Sink sink{};
    drannel_http_request rq = base_request(url.c_str(), &sink);
    Outcome warm = one(rq, 0); // libcurl's one-time global initialisation
    ASSERT_EQ(warm.rc, -1);
    ASSERT_STREQ(warm.msg, "bad request");
    std::vector<Outcome> runs;
    for (long k = 1; k <= 200; ++k) {
        Outcome r = one(rq, k);
        SCOPED_TRACE("k = " + std::to_string(k));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.leaked, 0);
        EXPECT_EQ(sink.headers, 0);
        runs.push_back(r);
        if (!r.injected || ::testing::Test::HasFailure()) break;
    }
    ASSERT_GE(runs.size(), 3u) << "the parse allocates, then the message";
    const Outcome &last = runs.back(), &message = runs[runs.size() - 2];
    EXPECT_FALSE(last.injected);
    EXPECT_STREQ(last.msg, "bad request");
    EXPECT_TRUE(message.injected);
    EXPECT_FALSE(message.has_msg);
    int out_of_memory = 0;
    for (size_t i = 0; i + 2 < runs.size(); ++i) {
        SCOPED_TRACE("k = " + std::to_string(i + 1));
        EXPECT_TRUE(runs[i].injected);
        ASSERT_TRUE(runs[i].has_msg);
        const std::string m = runs[i].msg;
        out_of_memory += m == "out of memory";
        EXPECT_TRUE(m == "out of memory" || m == "bad request") << m;
    }
    EXPECT_GE(out_of_memory, 1); // the parser's own handle, at least
}

} // namespace
