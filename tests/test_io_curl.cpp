// SPDX-License-Identifier: MIT
// The IO table over the libcurl transport, against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "drannel-http.h"
#include "drannel-io.h"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

// Sends GET and POST requests through the drannel_io table built over the libcurl transport, and
// checks both what the caller gets back and what reached the server. A test takes the table from
// curl_io, makes its requests through call and reads the outcome from an Answer, which owns
// copies, so the table's buffers are released before any check runs. Where the content of a GET
// matters the server is nginx; where the wire matters it is a WireServer, whose handler writes the
// reply and whose recorded requests are inspected afterwards. The last test aims at a closed port
// to get a failure with no answer at all.
struct Answer {
    int rc = 0;
    long code = 0;
    std::string body;
    // Kept apart from body because an empty std::string cannot tell a null pointer from an empty
    // answer: the empty file must give false here, a failed request true.
    bool body_null = false;
    std::string err;
    bool err_null = true;
};

// For a GET, post_body and ctype are ignored, so a loop over both methods can pass the same
// arguments.
Answer call(const drannel_io *io, const std::string &url, const char *post_body = nullptr,
            const char *ctype = nullptr, bool post = false) {
    char *body = nullptr, *err = nullptr;
    Answer a;
    a.rc = post ? io->http_post(io->ctx, url.c_str(), post_body, ctype, &body, &a.code, &err)
                : io->http_get(io->ctx, url.c_str(), &body, &a.code, &err);
    a.body_null = body == nullptr;
    if (body) a.body = body;
    a.err_null = err == nullptr;
    if (err) a.err = err;
    // Both buffers go back through the table's own free_buf, whatever rc was. One of them is
    // normally null, so this relies on free_buf accepting null.
    io->free_buf(io->ctx, body);
    io->free_buf(io->ctx, err);
    return a;
}

const drannel_io *curl_io() {
    const drannel_io *io = drannel_io_over_http(drannel_http_curl(), nullptr);
    // A function that returns a value cannot use ASSERT_NE, so a null table is only recorded here
    // and each caller asserts again before using it.
    EXPECT_NE(io, nullptr);
    EXPECT_EQ(drannel_http_of(io), drannel_http_curl());
    return io;
}

TEST(IoOverCurl, GetFetchesWholeBodiesFromNginx) {
    testenv::Watchdog wd(30, "IoOverCurl GET");
    DRANNEL_NGINX(ng);
    std::string doc;
    // The letters A to Z repeat for 20000 bytes, ending in 'F' (19999 % 26 is 5). No byte is zero,
    // so the text survives being returned as a C string.
    for (int i = 0; i < 20000; i++) doc += static_cast<char>('A' + i % 26);
    ng.put("docs/big.txt", doc);
    ng.put("empty.txt", "");
    const drannel_io *io = curl_io();
    ASSERT_NE(io, nullptr);

    Answer a = call(io, ng.url("/docs/big.txt"));
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, doc);
    EXPECT_TRUE(a.err_null);

    a = call(io, ng.url("/empty.txt"));
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.code, 200);
    EXPECT_FALSE(a.body_null);
    EXPECT_EQ(a.body, "");

    // An error status is an answer, with its body.
    a = call(io, ng.url("/missing"));
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.code, 404);
    EXPECT_NE(a.body.find("404"), std::string::npos) << a.body;
}

TEST(IoOverCurl, PostSendsTheBodyAndItsContentTypeOnTheWire) {
    testenv::Watchdog wd(30, "IoOverCurl POST");
    WireServer ws([](WireConn &c, const WireRequest &q) {
        // Echoing the request body lets the reply confirm both directions at once.
        c.send(WireServer::response("201 Created", {"Content-Type: text/plain"}, "got " + q.body));
    });
    const drannel_io *io = curl_io();
    ASSERT_NE(io, nullptr);

    // With a null content type the request is expected to be typed as a form. The body is 9 bytes
    // long, which is the Content-Length checked below.
    Answer a = call(io, ws.url("/submit"), "a=1&b=two", nullptr, true);
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.code, 201);
    EXPECT_EQ(a.body, "got a=1&b=two");
    // Asserted before indexing, so a request that never arrived stops the test instead of reading
    // past the end.
    ASSERT_EQ(ws.request_count(), 1u);
    WireRequest q = ws.requests()[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/submit");
    EXPECT_EQ(q.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(q.header("Content-Length"), "9");
    EXPECT_EQ(q.body, "a=1&b=two");

    // A null body goes out as an empty one, still typed.
    a = call(io, ws.url("/empty"), nullptr, "application/json", true);
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.body, "got ");
    ASSERT_EQ(ws.request_count(), 2u);
    q = ws.requests()[1];
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Content-Length"), "0");
    EXPECT_EQ(q.body, "");
}

TEST(IoOverCurl, GetSendsNoBodyAndNoContentType) {
    testenv::Watchdog wd(30, "IoOverCurl GET wire");
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
    });
    const drannel_io *io = curl_io();
    ASSERT_NE(io, nullptr);
    Answer a = call(io, ws.url("/g"));
    ASSERT_EQ(a.rc, 0) << a.err;
    EXPECT_EQ(a.body, "ok");
    ASSERT_EQ(ws.request_count(), 1u);
    WireRequest q = ws.requests()[0];
    EXPECT_EQ(q.method, "GET");
    EXPECT_FALSE(q.has_header("Content-Type"));
    // Not even a Content-Length of 0 may appear, unlike the POST with a null body.
    EXPECT_FALSE(q.has_header("Content-Length"));
    EXPECT_EQ(q.body, "");
}

// The host's string ends at its first zero byte: a body holding one is a
// failure with the status kept, whether the byte comes first or after
// several of libcurl's pieces, and a text body next to it is whole.
TEST(IoOverCurl, BodyHoldingAZeroByteIsAFailureTextBodyIsWhole) {
    testenv::Watchdog wd(30, "IoOverCurl zero byte");
    std::string late(300000, 'L');
    // The length 5 is needed: built from the bare literal, the string would stop at its leading
    // zero and add nothing. The zero byte thus sits at offset 300000 of 300005.
    late += std::string("\0tail", 5);
    std::string text;
    // Covers the 255 byte values other than zero. The counter is an int because an unsigned char
    // could never reach 256 and the loop would not end.
    for (int c = 1; c < 256; c++) text += static_cast<char>(c);
    // The handler refers to late and text, so both are declared before the server and outlive it.
    WireServer ws([&](WireConn &c, const WireRequest &q) {
        const std::string body = q.target == "/short" ? std::string("ab\0cd", 5)
                                 : q.target == "/late" ? late
                                                       : text;
        c.send(WireServer::response("200 OK", {"Content-Type: application/octet-stream"}, body));
    });
    const drannel_io *io = curl_io();
    ASSERT_NE(io, nullptr);
    struct Row {
        const char *path;
        bool post;
    };
    for (const Row &row : {Row{"/short", false}, Row{"/short", true}, Row{"/late", false},
                           Row{"/late", true}}) {
        SCOPED_TRACE(std::string(row.post ? "POST " : "GET ") + row.path);
        const Answer a = call(io, ws.url(row.path), "a=1", nullptr, row.post);
        EXPECT_EQ(a.rc, -1);
        EXPECT_TRUE(a.body_null);
        EXPECT_EQ(a.code, 200);
        ASSERT_FALSE(a.err_null);
        EXPECT_EQ(a.err, "body holds a zero byte: use the transport's request for binary bodies");
    }
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST text" : "GET text");
        const Answer a = call(io, ws.url("/text"), "a=1", nullptr, post);
        ASSERT_EQ(a.rc, 0) << a.err;
        EXPECT_EQ(a.code, 200);
        EXPECT_EQ(a.body, text);
        EXPECT_TRUE(a.err_null);
    }
}

TEST(IoOverCurl, ConnectionFailureComesBackWithTheTransportsMessage) {
    testenv::Watchdog wd(30, "IoOverCurl refused");
    const testenv::ClosedPort closed;
    const int port = closed.port();  // nothing listens there
    const drannel_io *io = curl_io();
    ASSERT_NE(io, nullptr);
    Answer a = call(io, "http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_EQ(a.rc, -1);
    EXPECT_TRUE(a.body_null);
    // No status line ever arrived, so the code is 0, whereas the zero byte failure keeps its 200.
    EXPECT_EQ(a.code, 0);
    EXPECT_FALSE(a.err_null);
    // The wording depends on libcurl and the system, so only its presence is checked.
    EXPECT_FALSE(a.err.empty());
}

} // namespace
