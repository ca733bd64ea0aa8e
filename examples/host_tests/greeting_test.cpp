// SPDX-License-Identifier: MIT
// A host's own GoogleTest suite, testing its client against the kit's mock
// instead of a server: no network, no port, no process to start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

// [readme]
#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing_gtest.hpp"
#include "greeting.hpp"

namespace dt = drannel::testing;
// [/readme]

namespace {

// [readme]
const std::string base = "http://greeter.test";

TEST(Greeting, RetriesWhileBusy) {
    dt::mock m;
    m.sequence("GET", "http://greeter.test/greeting")
        .then(503, "Retry-After: 0\n")
        .then(503)
        .then(200, "Content-Type: text/plain\n", "hello");
    m.expect("GET", "http://greeter.test/greeting").header("Accept", "text/plain").times(3);

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.text, "hello");
    DRANNEL_EXPECT_VERIFIED(m);
}
// [/readme]

TEST(Greeting, GivesUpAfterThreeAttempts) {
    dt::mock m;
    m.reply("GET", "http://greeter.test/greeting", 503);
    m.expect("GET", "http://greeter.test/greeting").times(3);

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.attempts, 3);
    DRANNEL_EXPECT_VERIFIED(m);
}

TEST(Greeting, ReportsATransportFailure) {
    dt::mock m;
    m.reply("GET", "http://greeter.test/greeting", 200, "", "hello").fail_after(0, "link down");

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "link down");
    EXPECT_EQ(r.attempts, 1) << "a failure is not retried";
}

TEST(Greeting, CallsNothingElse) {
    dt::mock m;
    m.strict();  // anything unscripted fails, and verify() names it
    m.reply("GET", "http://greeter.test/greeting", 200, "", "hi");

    EXPECT_EQ(greeting::fetch(m.transport(), base).text, "hi");
    EXPECT_EQ(m.journal().size(), 1u);
    DRANNEL_EXPECT_VERIFIED(m);
}

// [readme]
// The session recorded once against the real service (with dt::recorder
// around drannel_http_curl()), replayed offline.
TEST(Greeting, ReplaysARecordedSession) {
    dt::mock m;
    const auto loaded = dt::load_cassette(GREETING_CASSETTE, m);
    ASSERT_TRUE(loaded.ok()) << loaded.error;

    const auto r = greeting::fetch(m.transport(), base);

    EXPECT_EQ(r.attempts, 2);
    EXPECT_EQ(r.text, "hello from the recording\n");
    DRANNEL_EXPECT_VERIFIED(m);
}
// [/readme]

// A stand-in for the real API while recording: a loopback server that
// answers every request with the account, one request per connection.
class account_server {
public:
    static constexpr const char *body = "{\"name\": \"ada\", \"plan\": \"free\"}";

    account_server() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~account_server() {
        shutdown(fd_, SHUT_RDWR);  // ends the accept below
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The head of the last request, as it came off the wire.
    std::string last_head() const {
        std::lock_guard<std::mutex> g(mu_);
        return last_head_;
    }

private:
    void serve() {
        for (;;) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                last_head_ = head;
            }
            const std::string b = body;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(b.size()) +
                                       "\r\nConnection: close\r\n\r\n" + b;
            if (write(c, answer.data(), answer.size()) < 0) {}
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::string last_head_;
    std::thread thread_;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The session recorded against the API (here a loopback stand-in) with a
// bearer token, and replayed offline against another port, as a CI job
// whose service runs elsewhere would.
TEST(Account, RecordedWithATokenReplaysAgainstAnotherPort) {
    const std::string token = "tok-ADA.secret~42";
    char dir_template[] = "/tmp/host_tests.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::string file = std::string(dir) + "/account.json";
    {
        account_server server;
        ASSERT_NE(server.port(), 0);
        dt::cassette rec(file, drannel_http_curl(), {.mode = dt::record_mode::all});
        const auto r = greeting::account(rec.transport(), server.base(), token);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.text, account_server::body);
        EXPECT_EQ(rec.recorded(), 1u);
        EXPECT_TRUE(rec.verify().ok()) << rec.verify().text();
        // The server saw the token, as the transport sends it.
        EXPECT_NE(server.last_head().find("\r\nAuthorization: Bearer " + token + "\r\n"),
                  std::string::npos)
            << server.last_head();
    }
    // What the cassette holds: that a token was given, never the token, and
    // no Authorization line (the transport makes its own).
    const std::string text = slurp(file);
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find("Authorization"), std::string::npos) << text;
    EXPECT_NE(text.find("\"bearer\": true"), std::string::npos) << text;

    const std::string elsewhere = "http://127.0.0.1:1";  // nothing listens: replay stays offline
    dt::cassette replay(file, nullptr, {.mode = dt::record_mode::none, .base_url = elsewhere});
    const auto r = greeting::account(replay.transport(), elsewhere, token);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.text, account_server::body);
    EXPECT_TRUE(replay.verify().ok()) << replay.verify().text();

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
