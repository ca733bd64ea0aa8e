// SPDX-License-Identifier: MIT
#include "wire_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testenv {

namespace {

using Clock = std::chrono::steady_clock;

// Every blocking step waits at most this long before looking at the stop flag.
constexpr int kStepMs = 20;
// Applies only while the blank line that ends the head is still missing, so it bounds an endless
// head but not a large body.
constexpr size_t kMaxHead = 1 << 20;

// Folds only A to Z, so the result doesn't depend on the locale, and other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Clamped at 0 because poll takes a negative timeout as "wait without limit". A remainder below
// one millisecond is cut to 0 and counts as expired.
int ms_left(Clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return d.count() < 0 ? 0 : static_cast<int>(d.count());
}

// Splits leniently and rejects nothing, so malformed requests can be recorded too. For "GET /a
// HTTP/1.1" the spaces are at a = 3 and b = 6: the target is the 2 characters from 4, the version
// starts at 7. The caller passes the head without its final blank line, so the last header line
// has no CR LF of its own.
void parse_head(const std::string &head, WireRequest *r) {
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t a = first.find(' ');
    size_t b = a == std::string::npos ? std::string::npos : first.find(' ', a + 1);
    r->method = first.substr(0, a);
    // With no second space b is npos, which as a length takes the rest of the line; version then
    // stays empty.
    if (a != std::string::npos) r->target = first.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) r->version = first.substr(b + 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        if (e > pos) r->headers.push_back(head.substr(pos, e - pos));
        // After the last line e is head.size(), so pos lands past the end and the loop stops.
        pos = e + 2;
    }
}

} // namespace

// Lines without a colon are skipped. An absent header and one with an empty value both give "", so
// use has_header to tell them apart. Blanks at the end of the value are kept.
std::string WireRequest::header(std::string_view name) const {
    for (const std::string &h : headers) {
        size_t c = h.find(':');
        if (c == std::string::npos || !iequals(std::string_view(h).substr(0, c), name)) continue;
        size_t v = c + 1;
        while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) ++v;
        return h.substr(v);
    }
    return "";
}

bool WireRequest::has_header(std::string_view name) const {
    for (const std::string &h : headers) {
        size_t c = h.find(':');
        if (c != std::string::npos && iequals(std::string_view(h).substr(0, c), name)) return true;
    }
    return false;
}

std::vector<std::string> WireRequest::header_names() const {
    std::vector<std::string> out;
    // A line without a colon gives npos here and is returned whole.
    for (const std::string &h : headers) out.push_back(h.substr(0, h.find(':')));
    return out;
}

// ---- connection -------------------------------------------------------------

bool WireConn::send(std::string_view bytes) {
    // The wait for room is cut into kStepMs steps, so a peer that stops reading doesn't hide the
    // stop flag. A step that times out just goes round again; there is no overall deadline.
    while (!bytes.empty()) {
        if (fd_ < 0 || s_->stopping()) return false;
        pollfd p{fd_, POLLOUT, 0};
        int r = poll(&p, 1, kStepMs);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would by default kill the whole test program. The socket is in blocking mode, so this
        // call can itself wait longer than a step, until the destructor's shutdown ends it.
        ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // send may take only part of the data; the loop goes on with what is left.
        bytes.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

bool WireConn::sleep_ms(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    // The stop flag is looked at before the time, so a stopping server gives false even when ms
    // has already run out.
    while (!s_->stopping()) {
        int left = ms_left(deadline);
        if (left == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(left < kStepMs ? left : kStepMs));
    }
    return false;
}

// Keeps reading while silent, which is how it notices that the peer closed. What arrives is kept
// in pending_, so a request sent during the hold is returned by the next read_request.
void WireConn::hold(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (fd_ >= 0 && !s_->stopping()) {
        int left = ms_left(deadline);
        if (left == 0) return;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left < kStepMs ? left : kStepMs);
        if (r <= 0) continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return; // peer closed (or failed): nothing left to hold
        s_->bytes_ += static_cast<size_t>(n);
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Collects bytes in pending_ until one whole request is there, then cuts exactly that request off
// the front. Two requests that arrive in one packet are thus returned by two calls, the second
// without touching the socket. On failure the partial bytes stay in pending_ and nothing is
// recorded.
bool WireConn::read_request(WireRequest *out, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    size_t need = std::string::npos; // total bytes of head and body, once known
    size_t head_len = 0;
    for (;;) {
        if (need == std::string::npos) {
            size_t e = pending_.find("\r\n\r\n");
            if (e != std::string::npos) {
                head_len = e + 4;
                WireRequest r;
                parse_head(pending_.substr(0, e), &r);
                std::string cl = r.header("content-length");
                // The body is sized by Content-Length alone; a missing or non-numeric value counts
                // as 0. With the blank line found at e = 50 and a length of 5, head_len is 54 and
                // need is 59.
                need = head_len + (cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10));
            } else if (pending_.size() > kMaxHead) {
                return false;
            }
        }
        // Tested before the stop flag and the deadline, so a request already complete in pending_
        // is delivered even when time is up.
        if (need != std::string::npos && pending_.size() >= need) break;
        if (fd_ < 0 || s_->stopping()) return false;
        int left = ms_left(deadline);
        if (left == 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, left < kStepMs ? left : kStepMs);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) continue;
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 means the peer closed its side, so the request can't be completed any more.
        if (n <= 0) return false;
        s_->bytes_ += static_cast<size_t>(n);
        pending_.append(buf, static_cast<size_t>(n));
    }
    WireRequest r;
    r.raw = pending_.substr(0, need);
    parse_head(pending_.substr(0, head_len - 4), &r);
    r.body = pending_.substr(head_len, need - head_len);
    r.conn = index_;
    pending_.erase(0, need);
    {
        // The request is recorded before the handler sees it, so wait_requests can return while
        // the answer is still unsent.
        std::lock_guard<std::mutex> lk(s_->m_);
        s_->requests_.push_back(r);
    }
    s_->cv_.notify_all();
    *out = std::move(r);
    return true;
}

bool WireConn::tunnel(int port, const std::function<void(std::string_view)> &seen) {
    const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (up < 0 || connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (up >= 0) ::close(up);
        send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        close();
        return false;
    }
    // Writes all of p to fd; false when it is gone.
    auto write_all = [this](int fd, std::string_view p) {
        while (!p.empty()) {
            const ssize_t w = ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0 || s_->stopping()) return false;
            p.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    };
    bool open = send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (open && !pending_.empty()) {
        seen(pending_);
        open = write_all(up, pending_);
        pending_.clear();
    }
    char buf[16384];
    while (open && fd_ >= 0 && !s_->stopping()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {up, POLLIN, 0}};
        const int r = poll(p, 2, kStepMs);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (p[0].revents) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            s_->bytes_ += static_cast<size_t>(n);
            seen(std::string_view(buf, static_cast<size_t>(n)));
            open = write_all(up, std::string_view(buf, static_cast<size_t>(n)));
        }
        if (open && p[1].revents) {
            const ssize_t n = recv(up, buf, sizeof buf, 0);
            if (n <= 0) break;
            open = write_all(fd_, std::string_view(buf, static_cast<size_t>(n)));
        }
    }
    ::close(up);
    close();
    return true;
}

void WireConn::close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
        // Lingering with a zero timeout makes close drop unsent data and send an RST instead of
        // the normal FIN.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Must come before ::close: once closed, the number can be given to a new connection, and a
    // late erase would remove that one's entry or let the destructor shut down a foreign
    // descriptor.
    s_->forget(fd_);
    ::close(fd_);
    // Marks the connection closed for closed(), send and serve, and makes a second close do
    // nothing.
    fd_ = -1;
}

// ---- server -----------------------------------------------------------------

WireServer::WireServer(WireHandler handler) : handler_(std::move(handler)) {
    // Close-on-exec keeps the socket out of commands that the test starts, which could otherwise
    // hold the port open.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        perror("wire_server: socket");
        abort();
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back into a,
    // where port_ is read from.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        perror("wire_server: bind/listen");
        abort();
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens and port_ is set. A client may connect as soon
    // as the constructor returns, even before this thread first runs.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag first, then the shutdown of open connections, then the acceptor, and
// the connection threads last. Once the acceptor is joined nobody adds to threads_, so it can be
// walked without the lock. m_ must be free during the joins, because the ending threads take it in
// forget.
WireServer::~WireServer() {
    stop_ = true;
    {
        // Wakes connection threads blocked on a peer that stays connected.
        std::lock_guard<std::mutex> lk(m_);
        for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    for (std::thread &t : threads_) t.join();
    ::close(listen_fd_);
}

std::string WireServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void WireServer::set_handler(WireHandler h) {
    std::lock_guard<std::mutex> lk(m_);
    handler_ = std::move(h);
}

std::vector<WireRequest> WireServer::requests() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_;
}

size_t WireServer::request_count() const {
    std::lock_guard<std::mutex> lk(m_);
    return requests_.size();
}

// n counts from the server's start, not from this call, so it returns at once when enough requests
// are already there.
bool WireServer::wait_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return requests_.size() >= n; });
}

std::string WireServer::response(const std::string &status, const std::vector<std::string> &headers,
                                 const std::string &body) {
    std::string out = "HTTP/1.1 " + status + "\r\n";
    bool has_len = false;
    for (const std::string &h : headers) {
        out += h + "\r\n";
        // A throwaway request holding just this line reuses the case-insensitive name match of
        // has_header.
        WireRequest probe;
        probe.headers.push_back(h);
        // Transfer-Encoding also suppresses the automatic length, since a message must not carry
        // both.
        if (probe.has_header("content-length") || probe.has_header("transfer-encoding"))
            has_len = true;
    }
    if (!has_len) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    return out;
}

void WireServer::accept_loop() {
    while (!stopping()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The timeout brings the loop back to the stop flag when nobody connects.
        if (poll(&p, 1, kStepMs) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int index = ++connections_;
        std::lock_guard<std::mutex> lk(m_);
        // Checked again under m_. The destructor sets the flag before it takes m_, so either the
        // flag is seen here or the descriptor is in open_fds_ in time for the shutdown.
        if (stopping()) {
            ::close(fd);
            break;
        }
        open_fds_.insert(fd);
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

void WireServer::forget(int fd) {
    std::lock_guard<std::mutex> lk(m_);
    open_fds_.erase(fd);
}

// Runs on the connection's own thread until the handler closes, the peer leaves, the server stops,
// or no full request comes within 5 seconds.
void WireServer::serve(int fd, int index) {
    WireConn c(this, fd, index);
    WireRequest r;
    while (!c.closed() && c.read_request(&r, 5000)) {
        WireHandler h;
        {
            std::lock_guard<std::mutex> lk(m_);
            // Copied under the lock and called outside it: a handler can thus call requests() or
            // read_request, which take m_, without a deadlock. A set_handler takes effect from the
            // next request, also on open connections.
            h = handler_;
        }
        if (h)
            h(c, r);
        else
            c.send(response("200 OK", {}, "ok"));
    }
    // Does nothing when the handler has already closed the connection.
    c.close();
}

} // namespace testenv
