// SPDX-License-Identifier: MIT
// The test servers themselves: nginx in its private prefix and the scripted
// wire server, driven by plain sockets so a fault in them is not mistaken for
// a fault in the transport.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

// Sends req to 127.0.0.1:port and returns everything read until the peer
// closes or timeout_ms passes.
std::string exchange(int port, const std::string &req, int timeout_ms = 3000) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // Reading starts after a connection and a complete send. If either fails the function returns
    // an empty string, which the callers' comparisons then report.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The short poll brings the loop back to the deadline check every 50 ms, so a silent
            // peer cannot hold it much beyond timeout_ms.
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Zero means the peer closed and a negative value is an error; both end the loop and
            // keep the bytes collected so far.
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

TEST(NginxServer, ServesFilesFromItsRootAndStops) {
    testenv::Watchdog wd(30, "NginxServer");
    // The port number outlives the inner scope, so the last check can probe it once the server
    // object has been destroyed.
    int port = 0;
    {
        DRANNEL_NGINX(ng, testenv::NginxOptions{"location = /moved { return 302 /there; }", "", false});
        port = ng.port();
        ng.put("a/b.txt", "hello");
        // An HTTP/1.0 request without keep-alive makes nginx close after the response, so exchange
        // returns on the close and does not wait out its three seconds.
        std::string r = exchange(port, "GET /a/b.txt HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
        EXPECT_NE(r.find("\r\n\r\nhello"), std::string::npos) << r;
        r = exchange(port, "GET /moved HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.1 302", 0), 0u) << r;
        EXPECT_NE(r.find("/there"), std::string::npos) << r;
    }
    EXPECT_FALSE(testenv::port_accepts(port));
}

TEST(NginxServer, TlsPortAnswersTls) {
    testenv::Watchdog wd(30, "NginxServer TLS");
    DRANNEL_NGINX(ng, testenv::NginxOptions{"", "", true});
    ng.put("x.txt", "tls");
    std::string out;
    int rc = testenv::run("curl -s --max-time 5 --cacert '" + ng.cert_file() + "' " + ng.tls_url("/x.txt"),
                          &out);
    // The shell returns 127 for a command it cannot find, which says nothing about the server,
    // hence a skip and not a failure.
    if (rc == 127) GTEST_SKIP() << "no curl command";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "tls");
}

// Between the free-port probe and nginx's bind, another server (a wire
// server, another test's nginx) can take the port. nginx then keeps retrying
// its bind for seconds, and a readiness probe that only connects would take
// the other server for nginx: the test would talk TLS to a scripted peer (a
// handshake ending in SSL_ERROR_SYSCALL), and the probe would count as a
// connection there. Started on a port this test holds, the set-up must report
// the port taken and must not have connected to it.
TEST(NginxServer, APortAnotherServerHoldsIsNeverTakenForNginx) {
    testenv::Watchdog wd(30, "NginxServer port taken");
    if (!testenv::Nginx::available()) GTEST_SKIP() << "nginx not installed";
    // Not inherited by nginx, as another process's socket would not be.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 16), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    testenv::NginxOptions opt;
    opt.port = ntohs(a.sin_port);
    {
        testenv::Nginx ng{opt};
        EXPECT_FALSE(ng.ok()) << "took another server on port " << opt.port << " for nginx";
        EXPECT_NE(ng.error().find("another process"), std::string::npos) << ng.error();
    }
    // Nothing connected to the other server.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the set-up connected to another server's port";
    close(fd);
}

// A test that wants a connection refused holds its port: another server
// binding there meanwhile (as wire servers do, with SO_REUSEADDR) would turn
// the refusal into an answer.
TEST(ClosedPortSelf, RefusesConnectionsAndCannotBeTakenMeanwhile) {
    const testenv::ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    EXPECT_FALSE(testenv::port_accepts(closed.port()));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(closed.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "another socket took the port";
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
}

TEST(WireServerSelf, RecordsRequestsAndRunsTheScript) {
    testenv::Watchdog wd(30, "WireServer");
    testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &r) {
        // The reply echoes the request body, so the exact comparison below checks both directions,
        // and the Content-Length of 3 that the helper adds itself.
        c.send(testenv::WireServer::response("201 Made", {"X-A: 1"}, r.body));
        c.close();
    });
    std::string r = exchange(ws.port(), "PUT /p?q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(r, "HTTP/1.1 201 Made\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_EQ(ws.request_count(), 1u);
    testenv::WireRequest q = ws.requests()[0];
    EXPECT_EQ(q.method, "PUT");
    EXPECT_EQ(q.target, "/p?q");
    EXPECT_EQ(q.version, "HTTP/1.1");
    EXPECT_EQ(q.body, "abc");
    EXPECT_EQ(q.header("HOST"), "x");
    EXPECT_EQ(q.raw, "PUT /p?q HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(ws.connections(), 1);
}

TEST(WireServerSelf, StopsWhileAClientStaysConnected) {
    testenv::Watchdog wd(30, "WireServer stop");
    auto t0 = std::chrono::steady_clock::now();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    {
        // The handler would hold the connection for a minute. Leaving this scope must end it
        // early, or the two-second limit at the end fails.
        testenv::WireServer ws([](testenv::WireConn &c, const testenv::WireRequest &) { c.hold(60000); });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(ws.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        const char req[] = "GET / HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(fd, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
        // Waiting for the recorded request makes sure the server is stopped while it is dealing
        // with a client, and not before it has read anything.
        ASSERT_TRUE(ws.wait_requests(1));
    }
    // The client socket is closed after the server is gone, so a disconnect by the client cannot
    // be what let the server stop.
    close(fd);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

} // namespace
