// SPDX-License-Identifier: MIT
// The libcurl transport against our scripted server: exactly what goes on
// the wire, and how each byte-exact response shape is handed back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "curl_common.h"
#include "drannel-http-util.h"
#include "drannel-io.h"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;
using testenv::ScopedEnv;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The steady clock does not jump when the system time is set, so the time limits checked below
// hold. The result is in seconds with a fraction.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A server that answers every request with the same raw bytes, then closes.
WireServer raw_server(const std::string &bytes) {
    // The bytes are captured by copy, because the handler runs after this function has returned
    // and the caller's string may be gone by then. The close matters too: it turns a head without
    // its empty line into a cut one, and not a transfer that is merely slow.
    return WireServer([bytes](WireConn &c, const WireRequest &) {
        c.send(bytes);
        c.close();
    });
}

// ---- what is sent -----------------------------------------------------------

TEST(CurlWire, ManagedHeaderLinesAreDroppedNearMissesPassUnchanged) {
    testenv::Watchdog wd(30);
    WireServer ws;
    const char *lines[] = {
        "Host: evil.example",        // dropped: libcurl's own Host goes out
        "HOST: evil.example",        // dropped, any case
        "content-LENGTH: 999",       // dropped: derived from the body
        "Authorization: Basic Zm9v", // dropped: credentials only via username
        "aCCept-encoding: br",       // dropped: the transport's own line goes out
        "Host;",                     // dropped: libcurl's "Name;" form (an empty value)
        "authorization;",            //   names the header as the colon does
        "Content-Length;",
        "Accept-Encoding;",
        "Host;x",                    // dropped: libcurl would leave out its own Host
        nullptr,                     // skipped
        "X-Host: x",                 // longer names merely containing a managed one
        "Hostname: h",
        "Content-Lengths: 1",
        "Authorization-Extra: a",
        "Accept-Encodings: e",
        "X-Custom: kept as is",
    };
    Capture cap;
    drannel_http_request rq = make("POST", ws.url("/p"), &cap);
    rq.headers = lines;
    // The count covers the null entry as well, so the transport must step over it and go on to the
    // lines behind it, the near misses among them.
    rq.header_count = sizeof lines / sizeof lines[0];
    // The three bytes given here contradict the caller's "content-LENGTH: 999" above, so a
    // forwarded caller line would show up as a wrong or second length.
    rq.body = "abc";
    rq.body_len = 3;
    Result r = perform(rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    ASSERT_EQ(ws.request_count(), 1u);
    WireRequest q = ws.requests()[0];
    int hosts = 0, lengths = 0, encodings = 0;
    for (const std::string &h : q.headers) {
        // Each comparison adds 0 or 1. The colon is part of the prefix, so "Hostname: h" is not
        // counted, and the match is tied to position 0, so "X-Host: x" is not either.
        hosts += h.rfind("Host:", 0) == 0 || h.rfind("HOST:", 0) == 0;
        lengths += strncasecmp(h.c_str(), "content-length:", 15) == 0;
        encodings += strncasecmp(h.c_str(), "accept-encoding:", 16) == 0;
        // The 14 characters compared include the colon. "Authorization-Extra: a" has a dash in
        // that place, so it passes as the different header it is.
        EXPECT_NE(strncasecmp(h.c_str(), "authorization:", 14), 0) << h;
        EXPECT_NE(strncasecmp(h.c_str(), "expect:", 7), 0) << h;
    }
    EXPECT_EQ(hosts, 1);
    // The expected value carries the port because the server does not listen on the default one.
    // It also proves that this Host came from the URL and not from the caller's lines.
    EXPECT_EQ(q.header("host"), "127.0.0.1:" + std::to_string(ws.port()));
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(q.header("content-length"), "3");
    EXPECT_EQ(encodings, 1);
    // No compress flag is set, so the transport's own line asks for an uncoded body. The caller's
    // "br" must not survive beside it.
    EXPECT_EQ(q.header("accept-encoding"), "identity");
    // Each near miss is searched for in the raw request between two line ends, so its case and
    // spacing must be unchanged and nothing may be added before or after it.
    for (const char *near : {"X-Host: x", "Hostname: h",
                             "Content-Lengths: 1", "Authorization-Extra: a", "Accept-Encodings: e",
                             "X-Custom: kept as is"})
        EXPECT_NE(q.raw.find(std::string("\r\n") + near + "\r\n"), std::string::npos) << near;
    EXPECT_EQ(q.body, "abc");
}

// More lines than fit in the list's own nodes: every one goes out, in the
// caller's order, the managed ones dropped, whatever their count.
TEST(CurlWire, ManyHeaderLinesGoOutInTheirOrder) {
    testenv::Watchdog wd(30);
    WireServer ws;
    // Around the edge of the nodes the list keeps in place (16, three of
    // them for the transport's own lines), then with managed lines among many.
    for (const size_t count : {size_t{12}, size_t{13}, size_t{14}, size_t{15}, size_t{16}, size_t{17},
                               size_t{40}, size_t{300}}) {
        SCOPED_TRACE(count);
        std::vector<std::string> text;
        for (size_t i = 0; i < count; i++)
            text.push_back(count > 20 && i % 7 == 3 ? "Host: evil" + std::to_string(i)
                                      : "X-Line-" + std::to_string(i) + ": v" + std::to_string(i));
        // The pointers refer to the strings inside text, so text has to be complete before this
        // loop and must not change until the request is done. Growing it later could move the
        // strings.
        std::vector<const char *> lines;
        for (const std::string &t : text) lines.push_back(t.c_str());
        // One server handles all the rows, so the check below is on the increase by one and not on
        // a total.
        const size_t before = ws.request_count();
        drannel_http_request rq = make("GET", ws.url("/many"), nullptr);
        rq.headers = lines.data();
        rq.header_count = lines.size();
        const Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(ws.request_count(), before + 1);
        const WireRequest q = ws.requests().back();
        std::vector<std::string> sent;
        for (const std::string &h : q.headers)
            if (h.rfind("X-Line-", 0) == 0) sent.push_back(h);
        std::vector<std::string> want;
        for (const std::string &t : text)
            if (t.rfind("X-Line-", 0) == 0) want.push_back(t);
        // Comparing the two vectors whole catches a missing line, a doubled one and a changed
        // order at once.
        EXPECT_EQ(sent, want);
        EXPECT_EQ(q.header("host"), "127.0.0.1:" + std::to_string(ws.port()));
        EXPECT_EQ(q.header("accept-encoding"), "identity");
        // "evil" occurs only in the values of the managed lines, so its absence from the raw bytes
        // shows that none of them went out under any header name.
        EXPECT_EQ(q.raw.find("evil"), std::string::npos);
    }
}

TEST(CurlWire, AcceptEncodingFollowsTheCompressFlag) {
    testenv::Watchdog wd(30);
    WireServer ws;
    struct Row {
        // The rows pair the compress bit with other bits in both directions: extra bits must not
        // hide it, and 0xF0 without it must not be taken for it.
        const char *name;
        uint32_t flags;
        const char *want;
    } rows[] = {
        {"no flags", 0, "identity"},
        {"compress", DRANNEL_HTTP_F_COMPRESS, "gzip, deflate"},
        {"compress among other bits", DRANNEL_HTTP_F_COMPRESS | DRANNEL_HTTP_F_NO_STALL | 0x100, "gzip, deflate"},
        {"other bits only", 0xF0, "identity"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = ws.request_count();
        drannel_http_request rq = make("GET", ws.url("/"), nullptr);
        rq.flags = row.flags;
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        ASSERT_EQ(ws.request_count(), before + 1);
        // The last recorded request belongs to this row, because the count just before was checked
        // to have grown by exactly one.
        EXPECT_EQ(ws.requests().back().header("Accept-Encoding"), row.want);
    }
}

TEST(CurlWire, MethodAndBodyGoOutAsGiven) {
    testenv::Watchdog wd(60);
    WireServer ws;
    std::string big(2 * 1024 * 1024, 'b'); // large enough that libcurl would want 100-continue
    struct Row {
        const char *name;
        const char *method;
        const std::string *body; // null: no body
        const char *want_method;
        const char *want_len;    // Content-Length sent, "" when absent
    };
    const std::string empty, small = "x=1&y=2";
    // A null body and an empty one are separate cases: the DELETE without a body sends no
    // Content-Length, while the POST with an empty string must send "0". The transport therefore
    // has to look at the pointer and not just at the length.
    Row rows[] = {
        {"GET without body", "GET", nullptr, "GET", ""},
        {"HEAD", "HEAD", nullptr, "HEAD", ""},
        {"POST with body", "POST", &small, "POST", "7"},
        {"POST with empty body", "POST", &empty, "POST", "0"},
        {"PUT with large body and no Expect", "PUT", &big, "PUT", "2097152"},
        {"DELETE without body", "DELETE", nullptr, "DELETE", ""},
        {"custom WebDAV method", "PROPFIND", &small, "PROPFIND", "7"},
        {"lower-case method is a token sent as is", "get", nullptr, "get", ""},
        {"punctuation token", "M-SEARCH!", nullptr, "M-SEARCH!", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = ws.request_count();
        drannel_http_request rq = make(row.method, ws.url("/m?q=1"), nullptr);
        // Without a body the record keeps what make left in it. The empty string does take this
        // path and gives a non-null pointer with length 0.
        if (row.body) {
            rq.body = row.body->data();
            rq.body_len = row.body->size();
        }
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200);
        ASSERT_EQ(ws.request_count(), before + 1);
        WireRequest q = ws.requests().back();
        EXPECT_EQ(q.method, row.want_method);
        EXPECT_EQ(q.target, "/m?q=1");
        EXPECT_EQ(q.version, "HTTP/1.1");
        // The lookup gives an empty string for a header that was not sent, which is what the rows
        // with "" expect.
        EXPECT_EQ(q.header("Content-Length"), row.want_len);
        EXPECT_FALSE(q.has_header("Expect"));
        // The body length is known beforehand, so the body goes out under Content-Length and not
        // in chunks, even at 2 MiB.
        EXPECT_FALSE(q.has_header("Transfer-Encoding"));
        // The comparison is wrapped so that a mismatch prints the short message and not two
        // strings of up to 2 MiB.
        EXPECT_TRUE(q.body == (row.body ? *row.body : empty)) << "body differs";
    }
}

// A server that demands credentials: 401 with a Basic challenge unless the
// request carries Authorization.
WireServer auth_server() {
    // The handler accepts whatever Authorization value it gets; comparing that value is left to
    // the test. It does not close the connection, so the second request may use the same one.
    return WireServer([](WireConn &c, const WireRequest &r) {
        if (r.has_header("Authorization"))
            c.send(WireServer::response("200 OK", {}, "in"));
        else
            c.send(WireServer::response("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"t\""}, "no"));
    });
}

TEST(CurlWire, CredentialsOnlyAfterAChallenge) {
    testenv::Watchdog wd(30);
    struct Row {
        const char *name;
        const char *user;
        const char *pass;
        long code;
        // The length of this list is also the expected number of requests. The coded part is the
        // base64 of "user:password", so a null and an empty password both give "bob:", which is
        // "Ym9iOg==".
        std::vector<std::string> auth; // Authorization sent per request, "" for none
    } rows[] = {
        {"user and password", "alice", "s3cret", 200, {"", "Basic YWxpY2U6czNjcmV0"}},
        {"null password is the empty one", "bob", nullptr, 200, {"", "Basic Ym9iOg=="}},
        {"empty password", "bob", "", 200, {"", "Basic Ym9iOg=="}},
        {"null user sends nothing even with a password", nullptr, "pw", 401, {""}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WireServer ws = auth_server();
        Capture cap;
        drannel_http_request rq = make("GET", ws.url("/secret"), &cap);
        rq.username = row.user;
        rq.password = row.pass;
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(cap.status(), std::to_string(row.code));
        // The body holds the final answer alone. If the 401's body had been passed on as well, the
        // result would be "noin".
        EXPECT_EQ(cap.body, row.code == 200 ? "in" : "no");
        std::vector<WireRequest> qs = ws.requests();
        // This must be an ASSERT, because the loop below uses the same index for both lists. Two
        // entries mean a bare first request and one answer to the challenge; the row with the null
        // user stops after the first.
        ASSERT_EQ(qs.size(), row.auth.size());
        for (size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(qs[i].header("Authorization"), row.auth[i]) << i;
    }
}

// libcurl reads the 401's chunked body to its end (trailers included) before
// it sends the answer to the challenge: none of that, not even a trailer
// that looks like a status line, may hide the response that follows.
TEST(CurlWire, ChallengeWithAChunkedBodyAndTrailersGivesWayToTheAnswer) {
    testenv::Watchdog wd(30);
    WireServer ws([](WireConn &c, const WireRequest &r) {
        if (!r.has_header("Authorization")) {
            c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"t\"\r\nX-Challenge: 1\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n3\r\nno!\r\n0\r\nHTTP/1.1 200: spoof\r\nX-Trailer: t\r\n\r\n");
            // The handler returns without closing, so the client finds the end of this response by
            // its chunked framing, trailers included.
            return;
        }
        c.send(WireServer::response("200 OK", {"X-Final: f"}, "in"));
    });
    Capture cap;
    drannel_http_request rq = make("GET", ws.url("/secret"), &cap);
    rq.username = "alice";
    rq.password = "s3cret";
    Result r = perform(rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    // The list is compared whole, so neither X-Challenge from the first head nor X-Trailer may
    // appear. The length 2 is that of "in" and comes from the server's response helper.
    const Pairs want = {{":status", "200"}, {"X-Final", "f"}, {"Content-Length", "2"}};
    EXPECT_EQ(cap.headers, want);
    EXPECT_EQ(cap.body, "in");
    // Two requests show that the 200 came from the retry. With a single one it could only have
    // been read out of the spoofed trailer.
    ASSERT_EQ(ws.request_count(), 2u);
}

// ---- bearer tokens ------------------------------------------------------------

// The Authorization lines of one request, exactly as they were sent.
std::vector<std::string> authorization_lines(const WireRequest &q) {
    // Whole lines are collected, so a test that compares them also checks the spelling of the
    // name, the spacing and the number of lines. A request without the header gives an empty list.
    std::vector<std::string> out;
    for (const std::string &h : q.headers)
        if (strncasecmp(h.c_str(), "authorization:", 14) == 0) out.push_back(h);
    return out;
}

// 200 "in" to a request that carries Authorization, else 401 with a Bearer
// challenge; the connection stays open, so a retry could use it.
WireServer bearer_gate() {
    return WireServer([](WireConn &c, const WireRequest &r) {
        if (r.has_header("Authorization"))
            c.send(WireServer::response("200 OK", {}, "in"));
        else
            c.send(WireServer::response("401 Unauthorized", {"WWW-Authenticate: Bearer realm=\"t\""}, "no"));
    });
}

TEST(CurlBearer, TokenGoesWithTheFirstRequestAsOneExactLine) {
    testenv::Watchdog wd(30);
    const std::string jwt_sized(8192, 't');
    const std::string small = "x=1";
    struct Row {
        const char *name;
        const char *method;
        const std::string *body;
        uint32_t flags;
        std::string token;
    } rows[] = {
        {"letters, digits and punctuation", "GET", nullptr, DRANNEL_HTTP_F_BEARER, "mF_9.B5f-4.1JqM"},
        {"every byte class of a token", "GET", nullptr, DRANNEL_HTTP_F_BEARER, "AZaz09-._~+/"},
        {"one byte", "GET", nullptr, DRANNEL_HTTP_F_BEARER, "a"},
        {"padding", "GET", nullptr, DRANNEL_HTTP_F_BEARER, "YWJjZA=="},
        {"one padding byte", "GET", nullptr, DRANNEL_HTTP_F_BEARER, "x="},
        {"a long token", "GET", nullptr, DRANNEL_HTTP_F_BEARER, jwt_sized},
        {"HEAD", "HEAD", nullptr, DRANNEL_HTTP_F_BEARER, "h3ad"},
        {"POST with a body", "POST", &small, DRANNEL_HTTP_F_BEARER, "p0st"},
        {"DELETE", "DELETE", nullptr, DRANNEL_HTTP_F_BEARER, "d3l"},
        {"among the other bits", "GET", nullptr,
         DRANNEL_HTTP_F_BEARER | DRANNEL_HTTP_F_COMPRESS | DRANNEL_HTTP_F_NO_STALL | 0x100, "m1x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new server, so its request list and its connection count start from
        // nothing.
        WireServer ws = bearer_gate();
        Capture cap;
        drannel_http_request rq = make(row.method, ws.url("/api"), &cap);
        rq.flags = row.flags;
        // The token travels in the password field, and the bearer flag makes it a token. The
        // pointer refers to the string inside the row, which outlives the request.
        rq.password = row.token.c_str();
        if (row.body) {
            rq.body = row.body->data();
            rq.body_len = row.body->size();
        }
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200); // not the challenge: the token went unasked
        std::vector<WireRequest> qs = ws.requests();
        // One request and one connection rule out a first attempt without the token. The server
        // would have answered that with a 401, and the retry would appear here as a second entry.
        ASSERT_EQ(qs.size(), 1u);
        EXPECT_EQ(ws.connections(), 1);
        EXPECT_EQ(authorization_lines(qs[0]), std::vector<std::string>{"Authorization: Bearer " + row.token});
        // The search in the raw bytes does not depend on how the server splits header lines, so a
        // stray blank after a token, even the one of 8192 bytes, would be seen.
        EXPECT_NE(qs[0].raw.find("\r\nAuthorization: Bearer " + row.token + "\r\n"), std::string::npos);
        EXPECT_EQ(qs[0].method, row.method);
        EXPECT_EQ(qs[0].body, row.body ? *row.body : "");
    }
}

// A rejected token is the answer: libcurl neither sends it again nor falls
// back to another scheme the server offers, and the 401 comes back.
TEST(CurlBearer, RejectedTokenIsSentOnceAndTheChallengeReturned) {
    testenv::Watchdog wd(30);
    const char *challenges[] = {
        "WWW-Authenticate: Bearer realm=\"t\", error=\"invalid_token\"",
        "WWW-Authenticate: Basic realm=\"t\"",
        "WWW-Authenticate: Digest realm=\"t\", nonce=\"5c2b1e\", qop=\"auth\", algorithm=MD5",
        "WWW-Authenticate: Basic realm=\"t\", Bearer realm=\"t\"",
    };
    for (const char *challenge : challenges) {
        SCOPED_TRACE(challenge);
        // The lambda copies the pointer and not the text. That is enough, as the challenges are
        // string literals and exist for the whole run.
        WireServer ws([challenge](WireConn &c, const WireRequest &) {
            c.send(WireServer::response("401 Unauthorized", {challenge}, "no"));
        });
        Capture cap;
        drannel_http_request rq = make("GET", ws.url("/api"), &cap);
        rq.flags = DRANNEL_HTTP_F_BEARER;
        rq.password = "expired";
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 401);
        EXPECT_EQ(cap.body, "no");
        std::vector<WireRequest> qs = ws.requests();
        // A single request excludes both a repeat of the token and an answer to the Basic or
        // Digest challenge. The token sits in the password field, so a fallback could otherwise
        // send it under another scheme.
        ASSERT_EQ(qs.size(), 1u);
        EXPECT_EQ(authorization_lines(qs[0]), std::vector<std::string>{"Authorization: Bearer expired"});
    }
}

// Caller Authorization lines never go out, with the bearer bit or without;
// without it a password alone is no token and nothing is sent.
TEST(CurlBearer, OnlyTheFlaggedTokenIsEverSent) {
    testenv::Watchdog wd(30);
    struct Row {
        const char *name;
        uint32_t flags;
        const char *user;
        const char *pass;
        long code;
        std::vector<std::string> auth; // Authorization lines per request
    } rows[] = {
        {"flagged token beside caller lines", DRANNEL_HTTP_F_BEARER, nullptr, "real", 200,
         {"Authorization: Bearer real"}},
        {"password without the flag is no token", 0, nullptr, "real", 401, {}},
        {"other bits are no bearer bit", DRANNEL_HTTP_F_COMPRESS | DRANNEL_HTTP_F_NO_STALL | 0xF0, nullptr,
         "real", 401, {}},
        {"user and password without the flag: none to a Bearer challenge", 0, "alice", "real", 401, {}},
    };
    // The caller's lines cover the normal form, one without a blank after the colon, another
    // scheme in upper case, and the form with a semicolon. The last line is harmless and must
    // arrive, which shows that the list was processed to its end.
    const char *lines[] = {"Authorization: Bearer forged", "authorization:Bearer forged2",
                           "AUTHORIZATION: Basic Zm9yZ2Vk", "Authorization;", "X-Kept: 1"};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WireServer ws = bearer_gate();
        drannel_http_request rq = make("GET", ws.url("/api"), nullptr);
        rq.headers = lines;
        rq.header_count = sizeof lines / sizeof lines[0];
        rq.flags = row.flags;
        rq.username = row.user;
        rq.password = row.pass;
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, row.code);
        std::vector<WireRequest> qs = ws.requests();
        // The row with a user name and a password stays at one request too: the server offers only
        // Bearer, and without the flag these credentials do not fit that challenge.
        ASSERT_EQ(qs.size(), 1u);
        EXPECT_EQ(authorization_lines(qs[0]), row.auth);
        EXPECT_EQ(qs[0].raw.find("forged"), std::string::npos) << qs[0].raw;
        // This is the value of the upper-case Basic line above. Searching for it as well covers
        // the one forged line that does not contain the plain word "forged".
        EXPECT_EQ(qs[0].raw.find("Zm9yZ2Vk"), std::string::npos) << qs[0].raw;
        EXPECT_EQ(qs[0].header("X-Kept"), "1");
        // Without the flag the password must not appear anywhere in the request. With it, "real"
        // is the token itself, so the check would be wrong there.
        if (!(row.flags & DRANNEL_HTTP_F_BEARER)) {
            EXPECT_EQ(qs[0].raw.find("real"), std::string::npos);
        }
    }
}

// libcurl takes a proxy from the environment. The token is for the origin:
// it travels in a plain request the proxy forwards, never in the CONNECT
// that opens a tunnel to an https origin.
TEST(CurlBearer, ProxyGetsNoTokenInItsConnect) {
    testenv::Watchdog wd(30);
    struct Row {
        const char *name;
        // The host name ends in the reserved "invalid" domain and does not resolve, so a request
        // can get through only by way of the proxy.
        const char *url;
        const char *proxy_var;
        int rc;
        const char *method;
        std::vector<std::string> auth;
    } rows[] = {
        {"plain request forwarded", "http://origin.invalid/api", "http_proxy", 0, "GET",
         {"Authorization: Bearer pr0xied"}},
        {"tunnel to https", "https://origin.invalid/api", "https_proxy", -1, "CONNECT", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The proxy refuses to open a tunnel, so the https row ends with -1 after its CONNECT and
        // no TLS is attempted. A plain request is answered as if the origin had been asked.
        WireServer proxy([](WireConn &c, const WireRequest &r) {
            if (r.method == "CONNECT")
                c.send(WireServer::response("403 Forbidden", {}, ""));
            else
                c.send(WireServer::response("200 OK", {}, "via"));
            c.close();
        });
        const std::string where = proxy.url("");
        // Proxy settings from the surrounding environment would change the route, so they are
        // removed first. The row's own variable is named twice, null at first and then with the
        // address, so the last pair has to win.
        ScopedEnv env({{"no_proxy", nullptr}, {"NO_PROXY", nullptr}, {"all_proxy", nullptr},
                       {"ALL_PROXY", nullptr}, {"http_proxy", nullptr}, {"https_proxy", nullptr},
                       {"HTTPS_PROXY", nullptr}, {row.proxy_var, where.c_str()}});
        drannel_http_request rq = make("GET", row.url, nullptr);
        rq.flags = DRANNEL_HTTP_F_BEARER;
        rq.password = "pr0xied";
        Result r = perform(rq);
        EXPECT_EQ(r.rc, row.rc) << r.err;
        std::vector<WireRequest> qs = proxy.requests();
        // The proxy must have seen exactly one request before its contents are looked at. With
        // none, the checks for a missing token would prove nothing.
        ASSERT_EQ(qs.size(), 1u);
        EXPECT_EQ(qs[0].method, row.method);
        EXPECT_EQ(authorization_lines(qs[0]), row.auth);
        if (row.auth.empty()) {
            // The search covers the raw CONNECT request, so the token would be found under another
            // header name too, such as one meant for the proxy.
            EXPECT_EQ(qs[0].raw.find("pr0xied"), std::string::npos) << qs[0].raw;
        }
    }
}

// ---- how responses are handed back ------------------------------------------

// libcurl's text for CURLE_PARTIAL_FILE, which a cut head is reported with.
constexpr const char *kPartial = "Transferred a partial file";

// One raw response (the server closes after it) and exactly what the caller
// must be handed for it.
struct Shape {
    // The name becomes part of the test's name through the generator at the end of the list, so it
    // must be unique there and consist of letters, digits or underscores.
    const char *name;
    std::string raw;
    long code;         // 0: the request fails (-1, no callback at all)
    Pairs headers;     // as delivered, ":status" first
    std::string body;
    const char *err;   // a failure's exact message; null: libcurl's own, any
};

// GoogleTest finds this overload through the type's namespace and uses it when it prints a
// parameter. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

// The fixture adds nothing of its own; TEST_P needs it so that the test can read its Shape with
// GetParam.
class CurlShapes : public ::testing::TestWithParam<Shape> {};

// The raw bytes of one Shape are served and the callbacks are compared with it. Code 0 selects the
// failure branch, where a partly delivered response counts as an error; otherwise headers, body
// and callback order must all match.
TEST_P(CurlShapes, DeliveredExactly) {
    testenv::Watchdog wd(30, GetParam().name);
    const Shape &row = GetParam();
    WireServer ws = raw_server(row.raw);
    Capture cap;
    Result r = perform(make("GET", ws.url("/"), &cap));
    // On this path the expected headers and body are not consulted. The requirement is stricter:
    // not a single callback may have happened, not even for a status line that had already
    // arrived.
    if (row.code == 0) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.has_err);
        if (row.err)
            EXPECT_EQ(r.err, row.err);
        else
            EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(cap.called()) << cap.order;
        return;
    }
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(r.has_err);
    // The code is compared here and again as ":status" in the header list, so the stored number
    // and the delivered text cannot drift apart unnoticed.
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(cap.headers, row.headers);
    EXPECT_EQ(cap.body, row.body);
    // ":status" and the headers first, then the body, never a header after it.
    const size_t first_body = cap.order.find('B');
    // With one letter per callback, the first 'B' stands right behind the headers. Four headers
    // plus ":status" give "HHHHHB", and the index 5 equals the size of the list. An empty body
    // must produce no body callback at all.
    EXPECT_EQ(first_body, row.body.empty() ? std::string::npos : row.headers.size()) << cap.order;
    EXPECT_EQ(cap.order.find('H', row.headers.size()), std::string::npos) << cap.order;
}

// The long reason follows the code, so the three digits are still found when the text behind them
// does not fit into the copy.
const std::string kLongReason(600, 'r');
// The long run of blanks comes before the code. Copying a limited number of bytes from the first
// blank would yield blanks alone, so the run has to be skipped before the copy is made.
const std::string kManyBlanks(300, ' ');
// A number of 400 digits does not fit any integer type. The row using it expects a failure without
// callbacks, not a code that has wrapped round.
const std::string kManyDigits(400, '9');

// Each Shape becomes a test of its own, named by the lambda at the end. To add a case, write the
// raw bytes and the complete list of deliveries: interim heads and trailers do not belong in it,
// and framing headers such as Content-Length do.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurlShapes,
    ::testing::Values(
        Shape{"StatusThenHeadersInOrderThenBody",
              "HTTP/1.1 203 Whatever\r\nx-MiXed-Case: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "Content-Length: 5\r\n\r\nhello",
              203,
              {{":status", "203"}, {"x-MiXed-Case", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"},
               {"Content-Length", "5"}},
              "hello", nullptr},
        Shape{"ValuesTrimmed",
              "HTTP/1.1 200 OK\r\nX-Pad: \t  padded value \t \r\nX-Inner: a  b\tc\r\nX-Empty:\r\n"
              "X-Blank-Only:  \t \r\nX-Colon: a:b: c\r\nX-Bare-LF: v\nContent-Length: 2\r\n\r\nok",
              200,
              {{":status", "200"}, {"X-Pad", "padded value"}, {"X-Inner", "a  b\tc"}, {"X-Empty", ""},
               {"X-Blank-Only", ""}, {"X-Colon", "a:b: c"}, {"X-Bare-LF", "v"}, {"Content-Length", "2"}},
              "ok", nullptr},
        Shape{"Interim100WithAHeaderIsForgotten",
              "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
              "HTTP/1.1 201 Created\r\nX-Final: f\r\nContent-Length: 4\r\n\r\ndone",
              201, {{":status", "201"}, {"X-Final", "f"}, {"Content-Length", "4"}}, "done", nullptr},
        Shape{"Interim103EarlyHintsIsForgotten",
              "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nX-Interim: 1\r\n\r\n"
              "HTTP/1.1 201 Created\r\nX-Final: f\r\nContent-Length: 4\r\n\r\ndone",
              201, {{":status", "201"}, {"X-Final", "f"}, {"Content-Length", "4"}}, "done", nullptr},
        Shape{"TwoInterimResponsesAreForgotten",
              "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 102 Processing\r\nX-Interim: 2\r\n\r\n"
              "HTTP/1.1 201 Created\r\nX-Final: f\r\nContent-Length: 4\r\n\r\ndone",
              201, {{":status", "201"}, {"X-Final", "f"}, {"Content-Length", "4"}}, "done", nullptr},
        // libcurl reads "HTTP/2" and the code after it even without a blank;
        // the transport's own parse finds no code and takes libcurl's, so
        // ":status" and the stored code agree.
        Shape{"StatusLineWithoutBlankTakesLibcurlsCode", "HTTP/2200\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok",
              200, {{":status", "200"}, {"X-A", "1"}, {"Content-Length", "2"}}, "ok", nullptr},
        Shape{"StatusLineWithoutBlankAndNoBody", "HTTP/2204\r\nX-A: 1\r\n\r\n", 204,
              {{":status", "204"}, {"X-A", "1"}}, "", nullptr},
        // The code is read from a bounded copy of what follows the blank.
        Shape{"ReasonPhraseOfSixHundredBytes", "HTTP/1.1 200 " + kLongReason + "\r\nContent-Length: 2\r\n\r\nok",
              200, {{":status", "200"}, {"Content-Length", "2"}}, "ok", nullptr},
        Shape{"ThreeHundredBlanksBeforeTheCode",
              "HTTP/1.1" + kManyBlanks + "201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
              {{":status", "201"}, {"Content-Length", "2"}}, "ok", nullptr},
        Shape{"CodeOfFourHundredDigits", "HTTP/1.1 " + kManyDigits + " OK\r\nContent-Length: 2\r\n\r\nok", 0,
              {}, "", nullptr},
        // obs-fold: a line beginning with a blank or a tab continues the
        // previous header's value, joined with one space.
        Shape{"FoldedLinesJoinThePreviousValue",
              "HTTP/1.1 200 OK\r\nX-Before: 1\r\n folded continuation\r\n\tanother\r\nX-After: 2\r\n"
              "Content-Length: 2\r\n\r\nok",
              200,
              {{":status", "200"}, {"X-Before", "1 folded continuation another"}, {"X-After", "2"},
               {"Content-Length", "2"}},
              "ok", nullptr},
        Shape{"FoldsTrimmedAndAHeaderLikeFoldIsValue",
              "HTTP/1.1 200 OK\r\nX-Empty:\r\n   \t v  \r\nX-Blank: a\r\n \t \r\nX-Like: a\r\n Set-Cookie: evil\r\n"
              "Content-Length: 2\r\n\r\nok",
              200,
              {{":status", "200"}, {"X-Empty", "v"}, {"X-Blank", "a"}, {"X-Like", "a Set-Cookie: evil"},
               {"Content-Length", "2"}},
              "ok", nullptr},
        // Trailers never join the headers, whatever they look like.
        Shape{"TrailersAreNotDelivered",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\n\r\n"
              "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
              200, {{":status", "200"}, {"Transfer-Encoding", "chunked"}, {"Trailer", "X-Trailer"}},
              "hello world", nullptr},
        Shape{"TrailerAfterAnEmptyChunkedBody",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Checksum: none\r\n\r\n", 200,
              {{":status", "200"}, {"Transfer-Encoding", "chunked"}}, "", nullptr},
        Shape{"TrailerClaimingAStatusAfterABody",
              "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nerror\r\n0\r\nHTTP/1.1 200: spoof\r\nX-After: 1\r\n\r\n",
              500, {{":status", "500"}, {"Transfer-Encoding", "chunked"}}, "error", nullptr},
        Shape{"TrailerClaimingAStatusAfterAnEmptyBody",
              "HTTP/1.1 500 Internal Server Error\r\nX-Real: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "0\r\nHTTP/1.1 200: spoof\r\nX-After: 1\r\n\r\n",
              500, {{":status", "500"}, {"X-Real", "1"}, {"Transfer-Encoding", "chunked"}}, "", nullptr},
        Shape{"TrailerClaimingTheSameStatusAfterAnEmptyBody",
              "HTTP/1.1 500 Internal Server Error\r\nX-Real: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
              "0\r\nHTTP/1.1 500: spoof\r\nX-After: 1\r\n\r\n",
              500, {{":status", "500"}, {"X-Real", "1"}, {"Transfer-Encoding", "chunked"}}, "", nullptr},
        // Inside a head only the first line is a status line; libcurl lets
        // this one through because it holds a colon.
        Shape{"StatusLikeLineInsideAHeadIsAHeader",
              "HTTP/1.1 500 Internal Server Error\r\nX-Before: 1\r\nHTTP/1.1 200: spoof\r\n"
              "Content-Length: 2\r\n\r\nno",
              500,
              {{":status", "500"}, {"X-Before", "1"}, {"HTTP/1.1 200", "spoof"}, {"Content-Length", "2"}},
              "no", nullptr},
        // A head the peer cut before its empty line is no response.
        Shape{"HeadCutInsideAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Type: text/pl", 0, {}, "", kPartial},
        Shape{"HeadCutAfterAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", 0, {}, "", kPartial},
        Shape{"HeadCutAfterTheStatusLine", "HTTP/1.1 200 OK\r\n", 0, {}, "", kPartial},
        Shape{"HeadCutInsideAFold", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more", 0, {}, "", kPartial}),
    [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

// A trailer that claims 200 must not turn a good 206 into the "server
// ignored the range" case, whose trim would cut good bytes off the body.
TEST(CurlWire, RangedGetKeepsA206WhoseTrailerClaims200) {
    testenv::Watchdog wd(30);
    // The part is 20 bytes long, which matches the inclusive range 100 to 119. As a chunk size in
    // hexadecimal that is 14, the number written in the response below.
    const std::string part = "0123456789abcdefghij"; // bytes 100..119
    WireServer ws([&part](WireConn &c, const WireRequest &r) {
        // The check runs inside the handler, on the request as it was received, so it confirms
        // that both ends of the range are sent as inclusive offsets.
        EXPECT_EQ(r.header("Range"), "bytes=100-119");
        c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-119/1000\r\n"
               "Transfer-Encoding: chunked\r\n\r\n14\r\n" + part + "\r\n0\r\nHTTP/1.1 200: spoof\r\n\r\n");
        c.close();
    });
    drannel_collect c;
    drannel_collect_init(&c, 0);
    // The start value is not a valid status, so the check for 206 cannot pass unless the call has
    // stored something.
    long status = -1;
    char *err = nullptr;
    const std::string url = ws.url("/r");
    ASSERT_EQ(drannel_http_range(drannel_http_curl(), url.c_str(), 100, 119, &c, &status, &err), 0)
        << (err ? err : "");
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(status, 206);
    EXPECT_EQ(c.code, 206);
    // The string is built from pointer and length, so it does not rely on a terminator and a body
    // shortened by a trim would differ.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(c.body.p), c.body.n), part);
    EXPECT_STREQ(drannel_hdrs_get(&c.hdrs, "content-range"), "bytes 100-119/1000");
    // The collector owns the body and the headers compared above, so it may be released only after
    // the last of these checks.
    drannel_collect_free(&c);
}

// A cut head is a failure through the IO table as well, not an empty body.
TEST(CurlWire, CutHeadFailsThroughTheIoTable) {
    testenv::Watchdog wd(30);
    WireServer ws = raw_server("HTTP/1.1 200 OK\r\nContent-Type: text/pl");
    const drannel_io *io = drannel_io_over_http(drannel_http_curl(), nullptr);
    ASSERT_NE(io, nullptr);
    char *body = reinterpret_cast<char *>(&ws); // must be overwritten
    char *err = nullptr;
    // The preset of -1 makes the later check meaningful: the code is 0 because the call wrote it,
    // not because it was left alone.
    long code = -1;
    const std::string url = ws.url("/cut");
    EXPECT_EQ(io->http_get(io->ctx, url.c_str(), &body, &code, &err), -1);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_NE(err, nullptr);
    // The text is the same one that the cut heads give when the transport is called directly, so
    // the IO table passes the transport's message on unchanged.
    EXPECT_STREQ(err, kPartial);
    // The message came from this table, so it goes back through the table's own release function
    // together with its context.
    io->free_buf(io->ctx, err);
}

TEST(CurlWire, HeaderLineWithoutColonNeverReachesTheCaller) {
    testenv::Watchdog wd(30);
    WireServer ws = raw_server("HTTP/1.1 200 OK\r\n"
                               "X-Before: 1\r\n"
                               "NoColonHere\r\n"
                               "X-After: 2\r\n"
                               "Content-Length: 2\r\n"
                               "\r\n"
                               "ok");
    Capture cap;
    Result r = perform(make("GET", ws.url("/"), &cap));
    // Two outcomes are accepted, because it depends on libcurl whether such a line ends the
    // transfer or is passed on. In neither of them may "NoColonHere" be delivered.
    if (r.rc == -1) {
        // libcurl 7.88 refuses the whole response ("Header without colon"):
        // a failure before any body byte, so no callback at all.
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(cap.called()) << cap.order;
    } else {
        ASSERT_EQ(r.rc, 0);
        // If libcurl lets the line through, the transport leaves out that line alone. X-After
        // shows that the headers behind it are still delivered.
        std::vector<std::pair<std::string, std::string>> want = {
            {":status", "200"}, {"X-Before", "1"}, {"X-After", "2"}, {"Content-Length", "2"}};
        EXPECT_EQ(cap.headers, want);
    }
}

TEST(CurlWire, TransferCutMidBodyFailsAfterPartialDelivery) {
    testenv::Watchdog wd(30);
    WireServer ws([](WireConn &c, const WireRequest &) {
        // The head promises 100 bytes and only ten follow, so the close that comes next is a cut
        // transfer and not a normal end.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        // The pause keeps the data and the close apart in time, which lets the client take in the
        // head and the ten bytes before it sees the end.
        c.sleep_ms(50);
        c.close();
    });
    Capture cap;
    Result r = perform(make("GET", ws.url("/"), &cap));
    EXPECT_EQ(r.rc, -1);
    // The code is 0 although ":status" with 200 had already been delivered. A caller therefore has
    // to go by the return value and must treat the bytes received so far as incomplete.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.has_err);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(cap.status(), "200");
    EXPECT_EQ(cap.body, "0123456789");
}

TEST(CurlWire, FailureBeforeAnyBodyByteMakesNoCallback) {
    testenv::Watchdog wd(30);
    // Headers arrive, then the connection is cut before the header section ends.
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send("HTTP/1.1 200 OK\r\nX-A: 1\r\n");
        c.sleep_ms(50);
        c.close(true);
    });
    Capture cap;
    Result r = perform(make("GET", ws.url("/"), &cap));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.err.empty());
    // X-A had arrived as a complete line, yet it is not reported: headers are held back until
    // their section has ended, which makes a failure up to that point free of callbacks.
    EXPECT_FALSE(cap.called()) << cap.order;
}

// Sends the head and one body byte, then stays silent.
WireServer stalling_server() {
    return WireServer([](WireConn &c, const WireRequest &) {
        // One byte out of the promised 1000 starts the body, so the head is complete and the
        // client has a reason to wait for more.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nx");
        // The hold is much longer than the limits tested against this server, so an end after a
        // few seconds must come from the client.
        c.hold(10000);
    });
}

TEST(CurlWire, StallWindowAbandonsASilentTransfer) {
    testenv::Watchdog wd(30);
    WireServer ws = stalling_server();
    Capture cap;
    drannel_http_request rq = make("GET", ws.url("/"), &cap);
    rq.stall_ms = 999; // a one-second window
    auto t0 = Clock::now();
    Result r = perform(rq);
    double took = seconds_since(t0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    // libcurl words a stall and an overall timeout differently. Asking for "too slow" here and
    // "timed out" in the next tests shows which of the two limits ended the transfer.
    EXPECT_NE(r.err.find("too slow"), std::string::npos) << r.err;
    // A one-second window; libcurl samples the speed once a second, which
    // can add up to another second before the stall is noticed. (The upper
    // bound only has to tell the window from the server's ten-second hold.)
    EXPECT_GE(took, 0.9);
    EXPECT_LE(took, 5.0);
    EXPECT_EQ(cap.body, "x"); // partial delivery, then the failure
}

TEST(CurlWire, NoStallFlagKeepsWaitingUntilTheOverallLimit) {
    testenv::Watchdog wd(30);
    WireServer ws = stalling_server();
    drannel_http_request rq = make("GET", ws.url("/"), nullptr);
    rq.stall_ms = 999;
    // The flag has to win over the stall window set in the line above. If it did not, the transfer
    // would end early and with the other message.
    rq.flags = DRANNEL_HTTP_F_NO_STALL;
    rq.timeout_ms = 2200; // past the one-second stall window and its check
    auto t0 = Clock::now();
    Result r = perform(rq);
    double took = seconds_since(t0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    // The lower bound lies just under the 2.2 seconds of the limit, which leaves room for timer
    // rounding but still excludes an end by the one-second stall window.
    EXPECT_GE(took, 2.1);
    EXPECT_LE(took, 7.0); // the limit, not the server's ten-second hold
}

TEST(CurlWire, OverallLimitEndsASilentServer) {
    testenv::Watchdog wd(30);
    // Not even a status line is sent, so the limit must also cover the wait for the first byte of
    // a response.
    WireServer ws([](WireConn &c, const WireRequest &) { c.hold(10000); });
    Capture cap;
    drannel_http_request rq = make("GET", ws.url("/"), &cap);
    rq.timeout_ms = 300;
    auto t0 = Clock::now();
    Result r = perform(rq);
    double took = seconds_since(t0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
    // The accepted range runs from slightly below the 300 ms limit to 1.5 seconds. That allows for
    // a busy machine and stays far from the ten seconds the server holds on.
    EXPECT_GE(took, 0.25);
    EXPECT_LE(took, 1.5);
    EXPECT_FALSE(cap.called());
}

TEST(CurlWire, ConnectionRefused) {
    testenv::Watchdog wd(30);
    // The object keeps the port reserved while it lives, so it must stay in scope until the
    // request is over. Otherwise another server could take the port and answer.
    const testenv::ClosedPort closed;
    int port = closed.port();
    ASSERT_GT(port, 0);
    Capture cap;
    Result r = perform(make("GET", "http://127.0.0.1:" + std::to_string(port) + "/", &cap));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.has_err);
    // Leaving out the first letter lets the search match "Connect" as well as "connect", since the
    // wording of the message is libcurl's own.
    EXPECT_NE(r.err.find("onnect"), std::string::npos) << r.err;
    EXPECT_FALSE(cap.called());
}

TEST(CurlWire, OnlyHttpAndHttpsSchemes) {
    testenv::Watchdog wd(30);
    WireServer ws;
    std::string port = std::to_string(ws.port());
    struct Row {
        // Where the URL has a port it is that of a live server, so a scheme that was let through
        // would leave a connection behind. A file URL opens none; for it the return value and the
        // missing callbacks have to tell.
        const char *name;
        std::string url;
    } rows[] = {
        {"ftp", "ftp://127.0.0.1:" + port + "/"},
        {"file", "file:///etc/passwd"},
        {"dict", "dict://127.0.0.1:" + port + "/d"},
        {"gopher", "gopher://127.0.0.1:" + port + "/"},
        {"telnet", "telnet://127.0.0.1:" + port},
        {"unknown scheme", "bogus://127.0.0.1:" + port + "/"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        Result r = perform(make("GET", row.url, &cap));
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.has_err);
        EXPECT_FALSE(r.err.empty());
        EXPECT_FALSE(cap.called());
    }
    // The count is taken after the whole table, so a single connection from one of the rows is
    // enough to fail the test.
    EXPECT_EQ(ws.connections(), 0);
}

// ---- stops and null callbacks ------------------------------------------------

TEST(CurlWire, StopsAreNotFailures) {
    testenv::Watchdog wd(30);
    // The body is large enough to arrive in several pieces. Stopping at the first one therefore
    // leaves a single 'B' in the order, where a stop without effect would leave more.
    std::string body(256 * 1024, 'z'); // more than one piece
    WireServer ws([&body](WireConn &c, const WireRequest &r) {
        // A response to HEAD carries no body, so the handler sends an empty one and no stray bytes
        // follow the head.
        c.send(WireServer::response("200 OK", {"X-A: 1", "X-B: 2"}, r.method == "HEAD" ? "" : body));
    });
    struct Row {
        const char *name;
        const char *method;
        // Both values count callbacks from 0, and -1 means no stop. The value 2 stops at the third
        // header callback, X-B, because ":status" is number 0 and X-A number 1. The stopping call
        // itself is still recorded.
        int stop_header_at, stop_body_at;
        std::string order; // callbacks expected, 'H' and 'B'
    } rows[] = {
        {"on_header stops at :status", "GET", 0, -1, "H"},
        {"on_header stops at the second header", "GET", 2, -1, "HHH"},
        {"on_body stops at the first piece", "GET", -1, 0, "HHHHB"},
        {"on_header stops a HEAD at :status", "HEAD", 0, -1, "H"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        cap.stop_header_at = row.stop_header_at;
        cap.stop_body_at = row.stop_body_at;
        Result r = perform(make(row.method, ws.url("/"), &cap));
        // A caller that has seen enough has not failed: the result is 0 without a message, and the
        // code is still stored.
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_FALSE(r.has_err);
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(cap.status(), "200");
        // Each order ends with the callback that asked for the stop. For the body row "HHHHB"
        // stands for ":status", X-A, X-B, Content-Length and then one piece.
        EXPECT_EQ(cap.order, row.order);
    }
}

TEST(CurlWire, NullCallbacks) {
    testenv::Watchdog wd(30);
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("404 Not Found", {"X-A: 1"}, "missing"));
    });
    struct Row {
        const char *name;
        bool header, body;
        // "HHHB" stands for ":status", X-A, Content-Length and the one piece that "missing" makes.
        std::string order;
    } rows[] = {
        {"both", true, true, "HHHB"},
        {"headers only", true, false, "HHH"},
        {"body only: no :status either", false, true, "B"},
        {"neither", false, false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        drannel_http_request rq = make("GET", ws.url("/"), &cap);
        // The record starts with both callbacks set, and a row takes away the ones it does
        // without. The Capture stays attached, so a callback that was called regardless would show
        // up in its order.
        if (!row.header) rq.on_header = nullptr;
        if (!row.body) rq.on_body = nullptr;
        Result r = perform(rq);
        EXPECT_EQ(r.rc, 0) << r.err;
        // The code reaches the caller through its own output, so it is there even when no callback
        // could have reported it.
        EXPECT_EQ(r.code, 404);
        EXPECT_EQ(cap.order, row.order);
        EXPECT_EQ(cap.body, row.body ? "missing" : "");
    }
}

// ---- bad records and refused input ---------------------------------------------

struct BadCase {
    const char *name;
    const char *message;
    // A function pointer is enough, as the lambdas in the table capture nothing. Each gets the
    // finished record together with the array of header lines, so a row can damage a field, a line
    // or both.
    void (*spoil)(drannel_http_request *rq, const char **lines);
};

TEST(CurlWire, RefusedRecordsSendNothing) {
    testenv::Watchdog wd(30);
    WireServer ws;
    const std::string url = ws.url("/refused");
    const std::string base = ws.url("");
    // Rows with two defects pin down which message wins: a short record is reported before a bad
    // method, a bad method before a bad header line, and a bad header line before bad credentials.
    // Moving a check in the transport changes these results.
    BadCase rows[] = {
        {"struct_size one short", "bad request",
         [](drannel_http_request *rq, const char **) { rq->struct_size = DRANNEL_HTTP_REQUEST_SIZE - 1; }},
        {"struct_size 0", "bad request", [](drannel_http_request *rq, const char **) { rq->struct_size = 0; }},
        {"null method", "bad request", [](drannel_http_request *rq, const char **) { rq->method = nullptr; }},
        {"null url", "bad request", [](drannel_http_request *rq, const char **) { rq->url = nullptr; }},
        {"short record beats a bad method", "bad request",
         [](drannel_http_request *rq, const char **) { rq->struct_size = DRANNEL_HTTP_REQUEST_SIZE - 1; rq->method = "G T"; }},
        {"method smuggling a request line", "bad method",
         [](drannel_http_request *rq, const char **) { rq->method = "GET /x HTTP/1.1\r\nX:"; }},
        {"method with CR LF", "bad method", [](drannel_http_request *rq, const char **) { rq->method = "GET\r\n"; }},
        {"method with LF", "bad method", [](drannel_http_request *rq, const char **) { rq->method = "GET\n"; }},
        {"method with a blank", "bad method", [](drannel_http_request *rq, const char **) { rq->method = "GE T"; }},
        {"empty method", "bad method", [](drannel_http_request *rq, const char **) { rq->method = ""; }},
        {"method with a control byte", "bad method", [](drannel_http_request *rq, const char **) { rq->method = "G\x01T"; }},
        {"method of 33 characters", "bad method",
         [](drannel_http_request *rq, const char **) { rq->method = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFG"; }},
        {"bad method beats a bad header", "bad method",
         [](drannel_http_request *rq, const char **l) { rq->method = "G(T"; l[1] = "X: a\r\nY: b"; }},
        {"header line smuggling a second line", "bad header",
         [](drannel_http_request *, const char **l) { l[1] = "X-A: b\r\nX-Injected: 1"; }},
        {"header line ending in CR LF", "bad header", [](drannel_http_request *, const char **l) { l[1] = "X-A: b\r\n"; }},
        {"header line with a bare LF", "bad header", [](drannel_http_request *, const char **l) { l[1] = "X-A: b\nX-B: c"; }},
        {"header line with a bare CR", "bad header", [](drannel_http_request *, const char **l) { l[1] = "X-A: \rb"; }},
        {"bad line after a null entry", "bad header",
         [](drannel_http_request *, const char **l) { l[0] = nullptr; l[2] = "\r\n\r\nGET / HTTP/1.1"; }},
        {"url with a blank", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://127.0.0.1:1/a b"; }},
        {"url with CR LF", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://127.0.0.1:1/a\r\nX-Inj: 1"; }},
        {"url with LF", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://127.0.0.1:1/a\nX-Inj: 1"; }},
        {"url with a tab", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://127.0.0.1:1/a\tb"; }},
        {"url libcurl's parser refuses", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://[::1/a"; }},
        {"url with a bad port", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://127.0.0.1:99999/a"; }},
        {"url with user information", "bad request",
         [](drannel_http_request *rq, const char **) { rq->url = "http://u:p@127.0.0.1:1/a"; }},
        {"user name with a line feed", "bad request",
         [](drannel_http_request *rq, const char **) { rq->username = "u\nX-Injected: 1"; }},
        {"password with DEL", "bad request",
         [](drannel_http_request *rq, const char **) { rq->username = "u"; rq->password = "p\x7F"; }},
        {"bad header beats bad credentials", "bad header",
         [](drannel_http_request *rq, const char **l) { rq->username = "u\r"; l[1] = "Host : evil"; }},
        {"header line with a blank before the colon", "bad header",
         [](drannel_http_request *, const char **l) { l[1] = "Content-Length : 0"; }},
        {"header line beginning with a blank", "bad header",
         [](drannel_http_request *, const char **l) { l[1] = " X-Folded: 1"; }},
        {"header line with a control byte", "bad header",
         [](drannel_http_request *, const char **l) { l[1] = "X-A: \x1B"; }},
    };
    for (const BadCase &row : rows) {
        SCOPED_TRACE(row.name);
        // The array is built anew for each row, because a row may overwrite its entries and the
        // next one needs three good lines again.
        const char *lines[3] = {"X-Ok: 1", "X-Ok: 2", "X-Ok: 3"};
        Capture cap;
        drannel_http_request rq = make("GET", url, &cap);
        rq.headers = lines;
        rq.header_count = 3;
        row.spoil(&rq, lines);
        // The refusal must not depend on where the URL points: aim it at the server.
        std::string fixed;
        // The 19 characters compared are the whole prefix including the slash, so a port such as
        // 99999 does not match and that URL stays as written. The null URL is caught first, since
        // strncmp must not be given one.
        if (rq.url && strncmp(rq.url, "http://127.0.0.1:1/", 19) == 0) {
            fixed = base + (rq.url + 18);
            // The record borrows this string's buffer. The string is declared outside the block so
            // that it still exists when perform is called.
            rq.url = fixed.c_str();
        }
        Result r = perform(rq);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        // The exact text is compared, as it tells which check refused the record; any other
        // failure, such as a refused connection, would read differently.
        EXPECT_EQ(r.err, row.message);
        EXPECT_FALSE(cap.called());
    }
    // There is no record to read a field from, so this case cannot be part of the table, where
    // each row alters an existing one.
    Result null_rq = perform(nullptr);
    EXPECT_EQ(null_rq.rc, -1);
    EXPECT_EQ(null_rq.code, 0);
    EXPECT_EQ(null_rq.err, "bad request");

    // One good request last: anything a refused one had sent would have
    // arrived before it.
    ASSERT_EQ(perform(make("GET", ws.url("/good"), nullptr)).rc, 0);
    // The single connection is the one made by the good request, so none of the refused records
    // got as far as connecting.
    EXPECT_EQ(ws.connections(), 1);
    std::vector<WireRequest> qs = ws.requests();
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].target, "/good");
}

TEST(CurlWire, LargerRecordsAreServed) {
    testenv::Watchdog wd(30);
    WireServer ws;
    // The sizes begin at the exact one and end at 4096, the size of the storage below. A larger
    // value added here would claim bytes that the array does not have.
    for (uint32_t size : {DRANNEL_HTTP_REQUEST_SIZE, DRANNEL_HTTP_REQUEST_SIZE + 1, 256u, 4096u}) {
        SCOPED_TRACE(size);
        // The record sits at the start of bigger storage, as a newer caller's would.
        alignas(drannel_http_request) unsigned char storage[4096];
        // The filler stays in place behind the copied record and stands for fields this transport
        // does not know. It is not zero, so reading it by mistake would be likely to change the
        // outcome.
        memset(storage, 0xA5, sizeof storage);
        Capture cap;
        drannel_http_request rq = make("GET", ws.url("/big"), &cap);
        rq.struct_size = size;
        // Only the known part is copied, so the size stored in the record claims more than has
        // been filled with meaningful data. It must be set in rq before this copy.
        memcpy(storage, &rq, sizeof rq);
        // The pointer now refers to the storage and not to rq, so what lies behind the record is
        // really the filler. The alignment given to the array makes this cast valid for the
        // record's type.
        Result r = perform(reinterpret_cast<const drannel_http_request *>(storage));
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(cap.body, "ok");
    }
}

TEST(CurlWire, MessagesAreReleasableWithFree) {
    testenv::Watchdog wd(30);
    const drannel_http *t = drannel_http_curl();
    long code = 5;
    char *err = nullptr;
    // A null request is the shortest way to a message, as it needs neither a server nor a filled
    // record.
    ASSERT_EQ(t->request(t->ctx, nullptr, &code, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "bad request");
    free(err); // the heap's free works as well as free_buf
    t->free_buf(t->ctx, nullptr); // harmless
}

TEST(CurlTransport, RecordIsConstant) {
    const drannel_http *t = drannel_http_curl();
    ASSERT_NE(t, nullptr);
    // The same address comes back on a second call, so callers may keep the pointer and need not
    // release it.
    EXPECT_EQ(t, drannel_http_curl());
    EXPECT_EQ(t->struct_size, DRANNEL_HTTP_SIZE);
    EXPECT_EQ(t->abi, 1u);
    // The context is null, yet callers still pass it to both functions, as they would for a
    // transport that needs one.
    EXPECT_EQ(t->ctx, nullptr);
    EXPECT_NE(t->request, nullptr);
    EXPECT_NE(t->free_buf, nullptr);
}

} // namespace
