/* SPDX-License-Identifier: MIT */
// A private nginx for one test: Debian's /usr/sbin/nginx running in a fresh
// temporary prefix on a free 127.0.0.1 port, serving a document root the test
// fills, stopped (by its PID) when the object is destroyed.
#pragma once

#include <string>
#include <sys/types.h>

#include "testenv.h"

namespace testenv {

struct NginxOptions {
    // Lines placed inside the server block(s), e.g. "max_ranges 0;",
    // "location = /moved { return 302 /there; }" or
    // "gzip on; gzip_types text/plain; gzip_min_length 1;".
    std::string server_extra;
    // Lines placed inside the http block, outside the server block.
    std::string http_extra;
    // Also serve the same root over TLS on a second port, with a self-signed
    // certificate for 127.0.0.1 generated at start.
    bool tls = false;
    // With tls: the certificate and key files (PEM) to serve instead of the
    // generated self-signed pair, e.g. issued by a testenv::TestAuthority.
    std::string tls_cert{};
    std::string tls_key{};
    // With tls: also offer HTTP/2 on the TLS port (by ALPN).
    bool http2 = false;
    // The plain port to listen on; 0: a free one, chosen anew at each attempt.
    int port = 0;
};

class Nginx {
public:
    // The nginx program: $NGINX_BIN when set (the shell tests read the same
    // variable), else Debian's /usr/sbin/nginx.
    static const char *binary();

    explicit Nginx(NginxOptions opt = {});
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // True when the nginx binary exists on this machine.
    static bool available();

    // True when the server is up and accepting; otherwise error() says why.
    bool ok() const { return pid_ > 0; }
    const std::string &error() const { return error_; }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    // "http://127.0.0.1:<port><path>"; path should start with '/'.
    std::string url(const std::string &path) const;
    // "https://127.0.0.1:<tls_port><path>"; only meaningful with tls.
    std::string tls_url(const std::string &path) const;

    // The document root, and a writer for files below it (folders created).
    std::string root() const { return dir_.path() + "/html"; }
    void put(const std::string &rel, const std::string &data) const;

    // The generated certificate (PEM), for a client that wants to trust it.
    std::string cert_file() const { return dir_.file("cert.pem"); }
    std::string error_log() const { return dir_.file("error.log"); }
    // The access log ("access_log access.log;" in the http block).
    std::string access_log() const { return dir_.file("access.log"); }

private:
    bool start(const NginxOptions &opt);
    void stop();

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    int tls_port_ = 0;
    std::string error_;
};

// A free 127.0.0.1 TCP port right now (bind to port 0 and read it back).
// Free only now: any process may take it a moment later. For a port where
// nothing may listen, hold a ClosedPort.
int free_port();

// A 127.0.0.1 port where nothing listens for as long as the object lives: a
// socket bound there that never listens, so a connection is refused, and no
// other server (a wire server's bind to port 0, another test's nginx) can take
// the port meanwhile, as it could take one free_port() gave.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return port_; } // -1 when no socket could be bound
private:
    int fd_ = -1;
    int port_ = -1;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);

// Who listens on 127.0.0.1:port (or on every IPv4 address at that port), read
// from the kernel's socket table without connecting: a probe that connects
// cannot tell the server a test started from another one that took its port
// first, and counts as a connection there. The readiness check of every
// server the tests start (nginx here, lighttpd and nghttpd in the HTTPS tests,
// and in the shell, tests/support/loopback-nginx.sh).
enum class Listener {
    nobody,  // no socket listens there
    process, // the process pid holds the listening socket
    another, // another process holds it
};
Listener listener_on(int port, pid_t pid);

} // namespace testenv

// Starts nginx with the given options as local `var`; skips the test when
// nginx is not installed, fails it when nginx is installed but does not start.
#define DRANNEL_NGINX(var, ...)                                                        \
    if (!::testenv::Nginx::available())                                              \
        GTEST_SKIP() << "nginx not installed (" << ::testenv::Nginx::binary() << ")"; \
    ::testenv::Nginx var{__VA_ARGS__};                                               \
    ASSERT_TRUE(var.ok()) << "nginx did not start: " << var.error()
