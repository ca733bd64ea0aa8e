/* SPDX-License-Identifier: MIT */
// A small scripted HTTP server for exact wire cases: it listens on an
// ephemeral 127.0.0.1 port, records every request byte for byte, and lets the
// test decide exactly which bytes go back, when, and whether the connection
// is closed, cut or left silent. It can also answer a CONNECT as a proxy
// does, relaying a tunnel to another loopback port and showing the test
// every byte the client sent through it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testenv {

// One request as received.
struct WireRequest {
    std::string raw;                  // head and body bytes exactly as read
    std::string method, target, version;
    std::vector<std::string> headers; // header lines without their CR LF
    std::string body;                 // Content-Length bytes after the head
    int conn = 0;                     // the connection it came on (WireConn::index)

    // Value of the first header with this name (case-insensitive), blanks
    // after the colon removed; "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Header names in order, as sent (case preserved).
    std::vector<std::string> header_names() const;
};

class WireServer;

// The server's side of one connection, handed to the handler.
class WireConn {
public:
    // Writes all bytes; false when the peer is gone or the server is stopping.
    bool send(std::string_view bytes);
    // Sleeps, returning early (false) when the server is stopping.
    bool sleep_ms(int ms);
    // Keeps the connection silent for ms, or until the peer closes or the
    // server stops.
    void hold(int ms);
    // Reads the next request on this connection; false on close, timeout or
    // stop. (The server reads the first one itself before calling the handler.)
    bool read_request(WireRequest *out, int timeout_ms = 3000);
    // Answers a CONNECT: opens a connection to 127.0.0.1:port, says "200
    // Connection established" and relays bytes both ways until either side
    // closes or the server stops, then closes. Every byte the client sends
    // through the tunnel is handed to seen first (on this connection's
    // thread). False when the target cannot be reached (a 502 was sent).
    bool tunnel(int port, const std::function<void(std::string_view)> &seen);
    // Closes now (a FIN); with reset, an RST instead.
    void close(bool reset = false);
    bool closed() const { return fd_ < 0; }
    // Number of this connection, counted from 1 in order of acceptance.
    int index() const { return index_; }

private:
    friend class WireServer;
    WireConn(WireServer *s, int fd, int index) : s_(s), fd_(fd), index_(index) {}
    WireServer *s_;
    int fd_;
    int index_;
    std::string pending_; // bytes read past the previous request
};

// Called once per request; after it returns the server reads the next
// request on the same connection (keep-alive) unless the handler closed it.
using WireHandler = std::function<void(WireConn &, const WireRequest &)>;

class WireServer {
public:
    explicit WireServer(WireHandler handler = {});
    ~WireServer();
    WireServer(const WireServer &) = delete;
    WireServer &operator=(const WireServer &) = delete;

    int port() const { return port_; }
    std::string url(const std::string &path = "/") const;
    void set_handler(WireHandler h);

    // Everything recorded so far (copies; safe while the server runs).
    std::vector<WireRequest> requests() const;
    size_t request_count() const;
    // Connections accepted and bytes received in total, requests or not.
    int connections() const { return connections_.load(); }
    size_t bytes_received() const { return bytes_.load(); }
    // Waits until at least n requests were recorded; false on timeout.
    bool wait_requests(size_t n, int timeout_ms = 3000) const;

    // A complete response: status line "HTTP/1.1 <status>", the given header
    // lines (each without CR LF), Content-Length of body unless a header line
    // already names it, an empty line, the body.
    static std::string response(const std::string &status, const std::vector<std::string> &headers,
                                const std::string &body);

private:
    friend class WireConn;
    void accept_loop();
    void serve(int fd, int index);
    bool stopping() const { return stop_.load(); }
    void forget(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<size_t> bytes_{0};
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    WireHandler handler_;
    std::vector<WireRequest> requests_;
    std::set<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testenv
