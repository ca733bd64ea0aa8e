// SPDX-License-Identifier: MIT
// A request over a kept connection that is not safe to repeat goes out at
// most once. The shape: a flagged GET leaves its connection in the pool, then
// a flagged request reuses it; the scripted server reads the whole request,
// body included, and closes the connection without answering (a server that
// acted and then crashed, restarted or timed out; or the ordinary race with a
// server closing an idle connection). libcurl, seeing a reused connection
// that produced no byte, would send the request again on a new one: that is
// allowed for GET, HEAD, OPTIONS and TRACE without a body, and for nothing
// else, which fails instead, as it would without the flag. An answer in
// between (a challenge answered with credentials) is no repeat.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "curl_common.h"
#include "drannel-http.h"
#include "drannel/http.hpp"
#include "testenv.h"
#include "wire_server.h"

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

constexpr unsigned kKeep = DRANNEL_HTTP_F_KEEP_ALIVE;
constexpr const char *kClosed = "connection closed before an answer";

std::string ok(const std::string &body = "ok") { return WireServer::response("200 OK", {}, body); }

// Answers every request, except the first one for each target under /once/:
// that one it reads whole and then closes its connection on, unanswered.
class ClosesOnce {
public:
    ClosesOnce()
        : srv_([this](WireConn &c, const WireRequest &r) {
              if (r.target.rfind("/once/", 0) == 0 && first(r.target)) {
                  c.close();
                  return;
              }
              c.send(ok("answer to " + r.method));
          }) {}

    WireServer &server() { return srv_; }
    // The requests recorded for target.
    std::vector<WireRequest> seen(const std::string &target) const {
        std::vector<WireRequest> out;
        for (const WireRequest &r : srv_.requests())
            if (r.target == target) out.push_back(r);
        return out;
    }
    // A flagged GET whose connection stays in the pool.
    void warm() {
        drannel_http_request rq = make("GET", srv_.url("/warm"), nullptr);
        rq.flags = kKeep;
        rq.timeout_ms = 10000;
        const Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(srv_.connections(), 1);
    }

private:
    bool first(const std::string &target) {
        std::lock_guard<std::mutex> lk(m_);
        return count_[target]++ == 0;
    }
    std::mutex m_;
    std::map<std::string, int> count_;
    WireServer srv_;
};

struct Shape {
    const char *name;
    const char *method;
    const char *body; // null: none
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

// Not safe to repeat: a method other than GET, HEAD, OPTIONS or TRACE, or a body.
const Shape kOnce[] = {
    {"POST with a body", "POST", "item=7&qty=1"},
    {"PUT with a body", "PUT", "{\"qty\":1}"},
    {"PATCH with a body", "PATCH", "{\"qty\":2}"},
    {"DELETE with a body", "DELETE", "{\"why\":\"dup\"}"},
    {"DELETE without a body", "DELETE", nullptr},
    {"POST with an empty body", "POST", ""},
    {"OPTIONS with a body", "OPTIONS", "probe"},
};

class KeepAliveSentOnce : public ::testing::TestWithParam<Shape> {};

TEST_P(KeepAliveSentOnce, AKeptConnectionThatClosesUnansweredFailsTheRequest) {
    testenv::Watchdog wd(30, GetParam().name);
    const Shape &row = GetParam();
    ClosesOnce s;
    s.warm();
    Capture cap;
    drannel_http_request rq = make(row.method, s.server().url("/once/order"), &cap);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    if (row.body) {
        rq.body = row.body;
        rq.body_len = strlen(row.body);
    }
    const Result r = perform(rq);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, kClosed);
    EXPECT_FALSE(cap.called());
    // The server read it whole, once, on the kept connection.
    const auto got = s.seen("/once/order");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, row.method);
    EXPECT_EQ(got[0].body, row.body ? row.body : "");
    EXPECT_EQ(got[0].conn, 1);
    // The host decides whether to send it again: the next one is answered.
    const Result again = perform(rq);
    EXPECT_EQ(again.rc, 0) << again.err;
    EXPECT_EQ(again.code, 200);
    EXPECT_EQ(s.seen("/once/order").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeepAliveSentOnce, ::testing::ValuesIn(kOnce));

// Safe to repeat: libcurl sends them again on a new connection, and the
// caller sees one answer.
const Shape kRepeated[] = {
    {"GET", "GET", nullptr},
    {"HEAD", "HEAD", nullptr},
    {"OPTIONS", "OPTIONS", nullptr},
    {"TRACE", "TRACE", nullptr},
};

class KeepAliveResent : public ::testing::TestWithParam<Shape> {};

TEST_P(KeepAliveResent, IsAnsweredOnAFreshConnection) {
    testenv::Watchdog wd(30, GetParam().name);
    const Shape &row = GetParam();
    ClosesOnce s;
    s.warm();
    Capture cap;
    drannel_http_request rq = make(row.method, s.server().url("/once/list"), &cap);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    const Result r = perform(rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(cap.count(":status"), 1);
    const auto got = s.seen("/once/list");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].conn, 1);
    EXPECT_EQ(got[1].conn, 2);
    EXPECT_EQ(s.server().connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KeepAliveResent, ::testing::ValuesIn(kRepeated));

// A POST answered by a Digest challenge goes out again with the credentials:
// the server answered the first, so it is no repeat of an unanswered one.
TEST(KeepAliveSentOnce, AChallengedPostIsSentAgainWithItsCredentials) {
    testenv::Watchdog wd(30, "digest");
    WireServer srv([](WireConn &c, const WireRequest &r) {
        if (r.target == "/auth" && !r.has_header("authorization")) {
            c.send(WireServer::response(
                "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""},
                "no"));
            return;
        }
        c.send(ok());
    });
    drannel_http_request warm = make("GET", srv.url("/warm"), nullptr);
    warm.flags = kKeep;
    ASSERT_EQ(perform(warm).rc, 0);
    Capture cap;
    drannel_http_request rq = make("POST", srv.url("/auth"), &cap);
    rq.flags = kKeep;
    rq.timeout_ms = 10000;
    rq.body = "item=7";
    rq.body_len = 6;
    rq.username = "alice";
    rq.password = "secret";
    const Result r = perform(rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(cap.body, "ok");
    const auto rs = srv.requests();
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_FALSE(rs[1].has_header("authorization"));
    EXPECT_EQ(rs[2].header("authorization").rfind("Digest ", 0), 0u) << rs[2].header("authorization");
    EXPECT_EQ(rs[2].body, "item=7");
    EXPECT_EQ(srv.connections(), 1);
}

// The C++ layer's retry() does not repeat a POST either: the failure comes
// back to the caller, and the server has seen the order once.
TEST(KeepAliveSentOnce, TheCppRetryDoesNotRepeatThePost) {
    testenv::Watchdog wd(30, "retry");
    namespace http = drannel::http;
    ClosesOnce s;
    const http::transport t = http::curl();
    ASSERT_TRUE(t.get(s.server().url("/warm")));
    ASSERT_EQ(s.server().connections(), 1);
    http::retry_policy p; // retry_non_idempotent stays false
    p.max_attempts = 3;
    p.sleep = [](std::chrono::milliseconds) {};
    const auto r = t.post(s.server().url("/once/order"), "item=7&qty=1", {}, {.retry = &p});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), http::error_kind::unanswered);
    EXPECT_EQ(r.error().message(), kClosed);
    ASSERT_EQ(s.seen("/once/order").size(), 1u);
    EXPECT_EQ(s.seen("/once/order")[0].body, "item=7&qty=1");
}

} // namespace
