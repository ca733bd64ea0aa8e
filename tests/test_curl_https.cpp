// SPDX-License-Identifier: MIT
// HTTPS through the libcurl transport, end to end, with the system store as
// libcurl uses it: a private authority made for this run is added to a copy
// of libcurl's default store (bundle and hashed directory) that is mounted
// over the real one in this process's private mount namespace. Servers on
// 127.0.0.1: nginx over TLS with HTTP/2 (ALPN) and with HTTP/1.1 only,
// lighttpd over TLS with HTTP/2 for Digest authentication, nghttpd for an
// HTTP/2 response with trailers. Without root or mount namespaces every test
// skips with the reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "curl_common.h"
#include "curl_store.h"
#include "drannel-http-util.h"
#include "drannel-http.h"
#include "nginx.h"
#include "test_ca.h"
#include "testenv.h"
#include "wire_server.h"

extern char **environ;

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;

// The authority the private store trusts, one it does not, and the server
// certificates they issued, made once per process before any test runs
// (entering the mount namespace must happen while the process has one thread).
struct Tls {
    testenv::TestAuthority ca{"drannel test authority"};
    testenv::TestAuthority stranger{"drannel untrusted authority"};
    testenv::TempDir certs;
    testenv::CurlStore store;
    testenv::PrivateStore *trusted = nullptr;
    std::string skip; // why the tests cannot run here; "" when they can
};

Tls *g_tls = nullptr;

class TlsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_tls = new Tls;
        Tls &t = *g_tls;
        curl_global_init(CURL_GLOBAL_ALL);
        t.store = testenv::curl_default_store();
        struct Issue {
            const testenv::TestAuthority *by;
            const char *stem, *san;
        };
        const Issue issues[] = {
            {&t.ca, "good", "IP:127.0.0.1,DNS:localhost"},
            {&t.ca, "other-name", "DNS:other.test"},
            {&t.stranger, "stranger", "IP:127.0.0.1"},
        };
        for (const Issue &i : issues) {
            std::string err = i.by->ok() ? i.by->issue(t.certs.path(), i.stem, i.san) : i.by->error();
            if (!err.empty()) {
                t.skip = std::string("openssl could not issue ") + i.stem + ": " + err;
                return;
            }
        }
        t.trusted = new testenv::PrivateStore(t.store, t.ca);
        if (!t.trusted->ok()) t.skip = t.trusted->why();
    }
    void TearDown() override {
        delete g_tls->trusted;
        delete g_tls;
        g_tls = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

#define DRANNEL_NEED_TLS() \
    if (!g_tls->skip.empty()) GTEST_SKIP() << g_tls->skip

std::string cert(const char *stem) { return g_tls->certs.file(std::string(stem) + ".pem"); }
std::string key(const char *stem) { return g_tls->certs.file(std::string(stem) + ".key"); }

// nginx over TLS with the named certificate; http2 offers HTTP/2 by ALPN.
// Each access log line: "<protocol> <connection number> <status>".
testenv::NginxOptions tls_site(const char *stem, bool http2) {
    testenv::NginxOptions o;
    o.tls = true;
    o.http2 = http2;
    o.tls_cert = cert(stem);
    o.tls_key = key(stem);
    o.http_extra = "log_format conns '$server_protocol $connection $status';";
    o.server_extra =
        "access_log access.log conns;\n"
        "    location = /post { client_max_body_size 64; return 200 \"$request_method $content_length\\n\"; }";
    return o;
}

// The access log's lines, split into words.
std::vector<std::vector<std::string>> log_lines(const std::string &path) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(testenv::read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::vector<std::string> words;
        std::string s;
        while (w >> s) words.push_back(s);
        out.push_back(words);
    }
    return out;
}

// nginx writes a line when a request ends, possibly just after the client
// has its answer: waits (briefly) until the log has n lines.
std::vector<std::vector<std::string>> wait_lines(const std::string &path, size_t n) {
    for (int i = 0; i < 200; i++) {
        auto l = log_lines(path);
        if (l.size() >= n) return l;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log_lines(path);
}

struct Proto {
    const char *name;
    bool http2;
    const char *logged; // $server_protocol
};
const Proto kProtos[] = {{"HTTP/2", true, "HTTP/2.0"}, {"HTTP/1.1", false, "HTTP/1.1"}};

// ---- Exchanges over both protocols -------------------------------------------

TEST(CurlHttps, ExchangesSucceedOverHttp2AndHttp11) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.ExchangesSucceedOverHttp2AndHttp11");
    struct Row {
        const char *name, *method, *path, *body;
        long code;
        const char *want_body;
    };
    const Row rows[] = {
        {"GET of a file", "GET", "/hello.txt", nullptr, 200, "hello over tls\n"},
        {"GET of a missing file", "GET", "/missing.txt", nullptr, 404, nullptr},
        {"POST with a body", "POST", "/post", "eleven byte", 200, "POST 11\n"},
        {"POST over the size limit", "POST", "/post", nullptr, 413, nullptr},
    };
    const std::string big(100, 'b');
    for (const Proto &p : kProtos) {
        DRANNEL_NGINX(ng, tls_site("good", p.http2));
        ng.put("hello.txt", "hello over tls\n");
        size_t logged = 0;
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + row.name);
            Capture cap;
            drannel_http_request rq = make(row.method, ng.tls_url(row.path), &cap);
            const char *body = row.body ? row.body : (strcmp(row.method, "POST") == 0 ? big.c_str() : nullptr);
            if (body) {
                rq.body = body;
                rq.body_len = strlen(body);
            }
            Result r = perform(rq);
            ASSERT_EQ(r.rc, 0) << r.err;
            EXPECT_FALSE(r.has_err);
            EXPECT_EQ(r.code, row.code);
            // The status is the code alone, whatever the status line looked
            // like ("HTTP/2 200" carries no reason phrase).
            EXPECT_EQ(cap.status(), std::to_string(row.code));
            if (row.want_body) {
                EXPECT_EQ(cap.body, row.want_body);
            }
            // HTTP/2 header names arrive in lower case, HTTP/1.1 names as nginx
            // writes them.
            const char *ctype = p.http2 ? "content-type" : "Content-Type";
            const char *other = p.http2 ? "Content-Type" : "content-type";
            EXPECT_EQ(cap.count(ctype), 1);
            EXPECT_EQ(cap.count(other), 0);
            // No pseudo-header but ":status" reaches the caller.
            for (const auto &h : cap.headers)
                if (h.first != ":status") {
                    EXPECT_NE(h.first[0], ':') << h.first;
                }
            auto lines = wait_lines(ng.access_log(), ++logged);
            ASSERT_EQ(lines.size(), logged);
            ASSERT_EQ(lines.back().size(), 3u);
            EXPECT_EQ(lines.back()[0], p.logged);
            EXPECT_EQ(lines.back()[2], std::to_string(row.code));
        }
    }
}

TEST(CurlHttps, HeadGivesTheHeadersAndNoBody) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.HeadGivesTheHeadersAndNoBody");
    for (const Proto &p : kProtos) {
        SCOPED_TRACE(p.name);
        DRANNEL_NGINX(ng, tls_site("good", p.http2));
        ng.put("k.bin", std::string(1024, 'k'));
        Capture cap;
        Result r = perform(make("HEAD", ng.tls_url("/k.bin"), &cap));
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(cap.status(), "200");
        EXPECT_EQ(cap.iget("content-length"), "1024");
        EXPECT_TRUE(cap.body.empty());
        EXPECT_EQ(cap.pieces.size(), 0u);
        auto lines = wait_lines(ng.access_log(), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][0], p.logged);
    }
}

TEST(CurlHttps, RangedGetThroughTheRangeHelper) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.RangedGetThroughTheRangeHelper");
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    for (const Proto &p : kProtos) {
        SCOPED_TRACE(p.name);
        DRANNEL_NGINX(ng, tls_site("good", p.http2));
        ng.put("data.bin", data);
        drannel_collect c;
        drannel_collect_init(&c, 0);
        const drannel_http *h = drannel_http_curl();
        long status = 0;
        char *err = nullptr;
        const std::string url = ng.tls_url("/data.bin");
        const int rc = drannel_http_range(h, url.c_str(), 1000, 66535, &c, &status, &err);
        EXPECT_EQ(rc, 0) << (err ? err : "");
        h->free_buf(h->ctx, err);
        EXPECT_EQ(status, 206);
        EXPECT_EQ(c.code, 206);
        ASSERT_EQ(c.body.n, 65536u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.body.p), c.body.n), data.substr(1000, 65536));
        const char *cr = drannel_hdrs_get(&c.hdrs, "content-range");
        ASSERT_NE(cr, nullptr);
        EXPECT_STREQ(cr, "bytes 1000-66535/70000");
        drannel_collect_free(&c);
        auto lines = wait_lines(ng.access_log(), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0][0], p.logged);
    }
}

// ---- Kept connections -------------------------------------------------------------

TEST(CurlHttps, ConnectionsAreKeptWithTheFlagAndNotWithout) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.ConnectionsAreKeptWithTheFlagAndNotWithout");
    struct Row {
        const char *name;
        unsigned flags;
        size_t connections; // for kRequests requests one after another
    };
    constexpr size_t kRequests = 5;
    const Row rows[] = {
        {"with DRANNEL_HTTP_F_KEEP_ALIVE", DRANNEL_HTTP_F_KEEP_ALIVE, 1},
        {"without it", 0, kRequests},
    };
    for (const Proto &p : kProtos)
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + row.name);
            // A server of its own per row: nothing kept from an earlier row.
            DRANNEL_NGINX(ng, tls_site("good", p.http2));
            ng.put("k.txt", "kept\n");
            for (size_t i = 0; i < kRequests; i++) {
                Capture cap;
                drannel_http_request rq = make("GET", ng.tls_url("/k.txt"), &cap);
                rq.flags = row.flags;
                Result r = perform(rq);
                ASSERT_EQ(r.rc, 0) << r.err;
                EXPECT_EQ(cap.body, "kept\n");
            }
            // nginx's connection serial number for every request.
            auto lines = wait_lines(ng.access_log(), kRequests);
            ASSERT_EQ(lines.size(), kRequests);
            std::set<std::string> conns;
            for (const auto &l : lines) {
                ASSERT_EQ(l.size(), 3u);
                EXPECT_EQ(l[0], p.logged);
                conns.insert(l[1]);
            }
            EXPECT_EQ(conns.size(), row.connections);
        }
}

TEST(CurlHttps, ConcurrentRequestsKeptAndNew) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(120, "CurlHttps.ConcurrentRequestsKeptAndNew");
    DRANNEL_NGINX(ng, tls_site("good", true));
    const std::string body(3000, 'c');
    ng.put("c.txt", body);
    constexpr int kThreads = 8, kEach = 12;
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                Capture cap;
                drannel_http_request rq = make("GET", ng.tls_url("/c.txt"), &cap);
                // Every other thread keeps its connections; the rest mix.
                rq.flags = (t % 2 == 0 || i % 3 == 0) ? DRANNEL_HTTP_F_KEEP_ALIVE : 0;
                Result r = perform(rq);
                if (r.rc == 0 && r.code == 200 && cap.body == body && cap.status() == "200") good[t]++;
            }
        });
    for (auto &t : ts) t.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(good[t], kEach) << "thread " << t;
    auto lines = wait_lines(ng.access_log(), kThreads * kEach);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
}

// ---- Through a proxy ---------------------------------------------------------

// libcurl takes a proxy from https_proxy and opens a tunnel to the origin
// with CONNECT. A bearer token is for the origin: it goes inside the tunnel,
// under TLS, and the proxy sees it neither in the CONNECT nor in the bytes
// it relays.
TEST(CurlHttps, BearerTokenThroughAProxyGoesOnlyInsideTheTunnel) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.BearerTokenThroughAProxyGoesOnlyInsideTheTunnel");
    struct Row {
        const char *name;
        unsigned flags;
        int requests; // one after another, all through one tunnel
    };
    const Row rows[] = {
        {"one request", 0, 1},
        {"kept: three requests", DRANNEL_HTTP_F_KEEP_ALIVE, 3},
    };
    const std::string token = "tunn3l-t0ken";
    for (const Proto &p : kProtos)
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + row.name);
            testenv::NginxOptions o = tls_site("good", p.http2);
            o.server_extra += "\n    location = /whoami { return 200 \"$http_authorization\"; }";
            DRANNEL_NGINX(ng, o);
            std::mutex m;
            std::string relayed; // every byte the client sent through the tunnel
            testenv::WireServer proxy([&](testenv::WireConn &c, const testenv::WireRequest &r) {
                if (r.method != "CONNECT") {
                    c.send(testenv::WireServer::response("405 Method Not Allowed", {}, ""));
                    c.close();
                    return;
                }
                c.tunnel(ng.tls_port(), [&](std::string_view b) {
                    std::lock_guard<std::mutex> lk(m);
                    relayed.append(b);
                });
            });
            const std::string where = proxy.url("");
            testenv::ScopedEnv env({{"no_proxy", nullptr}, {"NO_PROXY", nullptr}, {"all_proxy", nullptr},
                                    {"ALL_PROXY", nullptr}, {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                                    {"https_proxy", where.c_str()}});
            for (int i = 0; i < row.requests; i++) {
                Capture cap;
                drannel_http_request rq = make("GET", ng.tls_url("/whoami"), &cap);
                rq.flags = DRANNEL_HTTP_F_BEARER | row.flags;
                rq.password = token.c_str();
                Result r = perform(rq);
                ASSERT_EQ(r.rc, 0) << r.err;
                EXPECT_EQ(r.code, 200);
                EXPECT_EQ(cap.body, "Bearer " + token); // the origin has it
            }
            // The proxy saw one CONNECT, with no credentials of any kind.
            const std::vector<testenv::WireRequest> qs = proxy.requests();
            ASSERT_EQ(qs.size(), 1u);
            EXPECT_EQ(qs[0].method, "CONNECT");
            EXPECT_EQ(qs[0].target, "127.0.0.1:" + std::to_string(ng.tls_port()));
            EXPECT_FALSE(qs[0].has_header("authorization")) << qs[0].raw;
            EXPECT_FALSE(qs[0].has_header("proxy-authorization")) << qs[0].raw;
            EXPECT_EQ(qs[0].raw.find(token), std::string::npos) << qs[0].raw;
            EXPECT_EQ(proxy.connections(), 1);
            {
                std::lock_guard<std::mutex> lk(m);
                EXPECT_FALSE(relayed.empty());
                EXPECT_EQ(relayed.find(token), std::string::npos);
                EXPECT_EQ(relayed.find("Bearer"), std::string::npos);
            }
            EXPECT_EQ(wait_lines(ng.access_log(), static_cast<size_t>(row.requests)).size(),
                      static_cast<size_t>(row.requests));
        }
}

// ---- Refusals ------------------------------------------------------------------

TEST(CurlHttps, CertificatesThatDoNotVerifyAreRefusedWithoutACallback) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.CertificatesThatDoNotVerifyAreRefusedWithoutACallback");
    struct Row {
        const char *name, *stem;
    };
    const Row rows[] = {
        {"a trusted authority, issued for another name", "other-name"},
        {"the right name, from an authority the store does not hold", "stranger"},
    };
    for (const Proto &p : kProtos)
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(p.name) + ": " + row.name);
            DRANNEL_NGINX(ng, tls_site(row.stem, p.http2));
            ng.put("x.txt", "secret\n");
            Capture cap;
            drannel_http_request rq = make("POST", ng.tls_url("/post"), &cap);
            rq.body = "not for them";
            rq.body_len = 12;
            Result r = perform(rq);
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.has_err);
            EXPECT_FALSE(r.err.empty());
            EXPECT_FALSE(cap.called());
            // No request reached the server.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(log_lines(ng.access_log()).empty());
        }
}

// ---- Other servers: Digest over HTTP/2, trailers over HTTP/2 -------------------

// A server started for one test, stopped by its PID; ready once it holds
// the listening socket on its port itself (testenv::listener_on: not merely
// once something accepts there). When another process took the port first,
// it starts again on another one: at(port) writes what the server needs for
// that port and gives its command line.
class Spawned {
public:
    Spawned(const std::function<std::vector<std::string>(int)> &at, const std::string &log) {
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(at(port_ = testenv::free_port()), log);
    }
    ~Spawned() { stop(); }
    bool ok() const { return pid_ > 0; }
    std::string url(const std::string &path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void start(std::vector<std::string> argv, const std::string &log) {
        std::vector<char *> a;
        for (std::string &s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        testenv::Listener who = testenv::Listener::nobody;
        for (int i = 0; pid_ > 0 && i < 500; i++) {
            who = testenv::listener_on(port_, pid_);
            if (who != testenv::Listener::nobody) break;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0 && who != testenv::Listener::process) stop();
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

std::string md5_hex(const std::string &s) {
    unsigned char d[16];
    drannel_md5(s.data(), s.size(), d);
    char hex[33];
    for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(CurlHttps, DigestChallengeAnsweredOverHttp2) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.DigestChallengeAnsweredOverHttp2");
    const char *bin = "/usr/sbin/lighttpd";
    if (access(bin, X_OK) != 0) GTEST_SKIP() << bin << " not installed";
    if (access("/usr/lib/lighttpd/mod_openssl.so", R_OK) != 0)
        GTEST_SKIP() << "lighttpd-mod-openssl not installed";
    testenv::TempDir dir;
    testenv::write_file(dir.file("index.txt"), "");
    mkdir(dir.file("html").c_str(), 0755);
    mkdir(dir.file("html/secret").c_str(), 0755);
    testenv::write_file(dir.file("html/secret/s.txt"), "digest over h2\n");
    testenv::write_file(dir.file("users"),
                        "ann:drannel:" + md5_hex("ann:drannel:open sesame") + "\n");
    const auto at = [&](int port) {
        testenv::write_file(dir.file("conf"),
                            "server.document-root = \"" + dir.file("html") + "\"\n"
                            "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n"
                            "server.errorlog = \"" + dir.file("error.log") + "\"\n"
                            "server.modules = (\"mod_openssl\", \"mod_auth\", \"mod_authn_file\", \"mod_accesslog\")\n"
                            "ssl.engine = \"enable\"\n"
                            "ssl.pemfile = \"" + cert("good") + "\"\nssl.privkey = \"" + key("good") + "\"\n"
                            "server.feature-flags = (\"server.h2proto\" => \"enable\")\n"
                            "accesslog.filename = \"" + dir.file("access.log") + "\"\n"
                            "accesslog.format = \"%H %s\"\n"
                            "auth.backend = \"htdigest\"\n"
                            "auth.backend.htdigest.userfile = \"" + dir.file("users") + "\"\n"
                            "auth.require = (\"/secret/\" => (\"method\" => \"digest\", \"realm\" => \"drannel\","
                            " \"require\" => \"valid-user\"))\n");
        return std::vector<std::string>{bin, "-D", "-f", dir.file("conf")};
    };
    Spawned srv(at, dir.file("stderr.log"));
    ASSERT_TRUE(srv.ok()) << "lighttpd did not start: " << testenv::read_file(dir.file("stderr.log"))
                          << testenv::read_file(dir.file("error.log"));
    // lighttpd over HTTP/1.1 would name the challenge "WWW-Authenticate":
    // the lower-case names show the exchange ran over HTTP/2.
    struct Row {
        const char *name, *user, *password;
        long code;
        const char *body;
    };
    const Row rows[] = {
        {"the right password", "ann", "open sesame", 200, "digest over h2\n"},
        {"a wrong password", "ann", "guess", 401, nullptr},
        {"no credentials", nullptr, nullptr, 401, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        drannel_http_request rq = make("GET", srv.url("/secret/s.txt"), &cap);
        rq.username = row.user;
        rq.password = row.password;
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(cap.status(), std::to_string(row.code));
        // Only the final response's headers are delivered.
        EXPECT_EQ(cap.count(":status"), 1);
        EXPECT_EQ(cap.count("content-type"), 1);
        EXPECT_EQ(cap.count("www-authenticate"), row.code == 200 ? 0 : 1);
        if (row.code == 200) {
            EXPECT_EQ(cap.body, row.body);
        } else {
            EXPECT_EQ(cap.get("www-authenticate").substr(0, 7), "Digest ");
        }
    }
}

TEST(CurlHttps, Http2TrailersAreNeverDelivered) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(60, "CurlHttps.Http2TrailersAreNeverDelivered");
    const char *bin = "/usr/sbin/nghttpd";
    if (access(bin, X_OK) != 0) GTEST_SKIP() << bin << " not installed (nghttp2-server)";
    testenv::TempDir dir;
    const std::string body(50000, 't');
    testenv::write_file(dir.file("t.txt"), body);
    // -v: nghttpd logs every frame it sends, so the test can see the trailer
    // go out after the body.
    const auto at = [&](int port) {
        return std::vector<std::string>{bin, "-v", "-a", "127.0.0.1", "-d", dir.path(), "--trailer",
                                        "x-trailer: sent", std::to_string(port), key("good"), cert("good")};
    };
    Spawned srv(at, dir.file("stderr.log"));
    ASSERT_TRUE(srv.ok()) << "nghttpd did not start: " << testenv::read_file(dir.file("stderr.log"));
    const std::string url = srv.url("/t.txt");
    Capture cap;
    Result r = perform(make("GET", url, &cap));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(cap.status(), "200");
    EXPECT_EQ(cap.body, body);
    EXPECT_EQ(cap.iget("x-trailer"), "<absent>");
    EXPECT_EQ(cap.iget("content-length"), "50000");
    EXPECT_EQ(cap.count("content-type"), 1); // HTTP/2's lower-case names
    // Headers, then only body: nothing after the first body piece is a header.
    EXPECT_LT(cap.order.find_last_of('H'), cap.order.find('B')) << cap.order;
    // The trailer did go out, in a HEADERS frame after the body.
    std::string log;
    for (int i = 0; i < 100; i++) {
        log = testenv::read_file(dir.file("stderr.log"));
        if (log.find("x-trailer: sent") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t data = log.rfind("send DATA frame"), trailer = log.find("x-trailer: sent");
    ASSERT_NE(trailer, std::string::npos) << log;
    ASSERT_NE(data, std::string::npos) << log;
    EXPECT_LT(data, trailer);
}

// ---- The store: exactly what libcurl's defaults trust ---------------------------

// A plain easy handle with every default (no CA option, nothing but the URL,
// a sink for the body and an error buffer) over a new connection.
struct RawVerdict {
    bool verified = false;
    std::string err;
};
size_t raw_sink(char *, size_t sz, size_t nm, void *) { return sz * nm; }
RawVerdict raw_defaults(const std::string &url) {
    RawVerdict v;
    CURL *h = curl_easy_init();
    if (!h) {
        v.err = "curl_easy_init failed";
        return v;
    }
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, raw_sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    v.verified = rc == CURLE_OK && code == 200;
    v.err = err[0] ? err : (rc == CURLE_OK ? "" : curl_easy_strerror(rc));
    return v;
}

std::string sh_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// nginx over TLS that lets no connection or TLS session outlive its request,
// so every request, flagged or not, verifies the server's certificate anew.
testenv::NginxOptions handshake_each(const char *stem) {
    testenv::NginxOptions o = tls_site(stem, false);
    o.server_extra += "\n    keepalive_timeout 0;\n    ssl_session_cache off;\n    ssl_session_tickets off;";
    return o;
}

// Every shape of bundle and directory gets the verdict from the transport
// (on a new handle, and on a kept one) that a plain libcurl handle with every
// default gives on the same store, with the same message when both refuse.
// OpenSSL uses the two parts differently: the bundle is loaded whole, and the
// directory is asked only for a subject the bundle holds nothing for, the
// lookup stopping at the first missing or unreadable name under the subject's
// hash.
TEST(CurlHttps, EveryStoreShapeGetsTheVerdictOfLibcurlsDefaults) {
    DRANNEL_NEED_TLS();
    testenv::Watchdog wd(240, "CurlHttps.EveryStoreShapeGetsTheVerdictOfLibcurlsDefaults");
    // Two authorities of one name and two keys; one authority whose
    // certificate in the bundle has expired and was renewed (same name, same
    // key) in the directory.
    testenv::TestAuthority twin_a("drannel twin authority"), twin_b("drannel twin authority");
    testenv::TestAuthority renewed("drannel renewed authority");
    testenv::TempDir work;
    const std::string expired = work.file("expired.pem");
    std::string err = renewed.ok() ? renewed.reissue(expired, "20200101000000Z", "20200201000000Z")
                                   : renewed.error();
    ASSERT_EQ(err, "");
    ASSERT_TRUE(twin_a.ok()) << twin_a.error();
    ASSERT_TRUE(twin_b.ok()) << twin_b.error();
    ASSERT_EQ(twin_b.issue(g_tls->certs.path(), "twin", "IP:127.0.0.1"), "");
    ASSERT_EQ(renewed.issue(g_tls->certs.path(), "renewed", "IP:127.0.0.1"), "");
    DRANNEL_NGINX(good, handshake_each("good"));
    DRANNEL_NGINX(twin, handshake_each("twin"));
    DRANNEL_NGINX(renewal, handshake_each("renewed"));
    DRANNEL_NGINX(stranger, handshake_each("stranger"));
    for (testenv::Nginx *ng : {&good, &twin, &renewal, &stranger}) ng->put("a.txt", "a\n");

    const std::string ca = g_tls->ca.cert_file();
    // Inside the directory copy: the test authority's subject hash.
    const std::string hash = "h=$(openssl x509 -hash -noout -in drannel-test-0.pem) && ";
    struct Row {
        const char *name;
        const testenv::Nginx *server;
        testenv::StoreEdit store;
        bool verified; // what libcurl's defaults give for this shape
    };
    const Row rows[] = {
        {"the authority in both", &good, {false, {ca}, "", {ca}, ""}, true},
        {"the authority in the bundle alone", &good, {false, {ca}, "", {}, ""}, true},
        {"the authority in the directory alone", &good, {false, {}, "", {ca}, ""}, true},
        // The bundle's root answers for its name; the directory is never
        // asked, so the other key is not trusted.
        {"a root in the directory alone with a bundle root's name and another key signs the server",
         &twin, {false, {twin_a.cert_file()}, "", {twin_a.cert_file(), twin_b.cert_file()}, ""}, false},
        {"the bundle's root has expired; the directory holds it and its renewal", &renewal,
         {false, {expired}, "", {expired, renewed.cert_file()}, ""}, false},
        {"the bundle ends in an unterminated PEM block", &good,
         {false, {ca}, "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUZ3JhbmRlbA==\n", {ca}, ""}, false},
        {"the directory files the bundle's root under a name that is not its hash", &good,
         {false, {ca}, "", {}, "cp " + sh_quote(ca) + " 00000000.0"}, true},
        {"a stale hash link before the authority's own, the authority in both", &good,
         {false, {ca}, "", {ca}, hash + "mv $h.0 $h.1 && ln -s drannel-gone.pem $h.0"}, true},
        {"a stale hash link before the authority's own, the authority in the directory alone", &good,
         {false, {}, "", {ca}, hash + "mv $h.0 $h.1 && ln -s drannel-gone.pem $h.0"}, false},
        {"the authority twice in the bundle and twice in the directory", &good,
         {false, {ca, ca}, "", {ca, ca}, hash + "{ [ -e $h.1 ] || ln -s drannel-test-1.pem $h.1; }"}, true},
        {"an empty bundle, the authority in the directory", &good, {true, {}, "", {ca}, ""}, false},
        // Root reads any file: a folder is the entry nobody can read.
        {"an unreadable entry under the authority's hash before its own, the authority in both", &good,
         {false, {ca}, "", {ca}, hash + "mv $h.0 $h.1 && mkdir $h.0"}, true},
        {"an unreadable entry under the authority's hash before its own, the authority in the directory alone",
         &good, {false, {}, "", {ca}, hash + "mv $h.0 $h.1 && mkdir $h.0"}, false},
        {"an authority neither part names", &stranger, {false, {ca}, "", {ca}, ""}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testenv::PrivateStore store(g_tls->store, row.store);
        ASSERT_TRUE(store.ok()) << store.why();
        const std::string url = row.server->tls_url("/a.txt");
        const RawVerdict raw = raw_defaults(url);
        // The row builds the shape it names.
        EXPECT_EQ(raw.verified, row.verified) << "libcurl's defaults: " << raw.err;
        for (unsigned flags : {0u, unsigned{DRANNEL_HTTP_F_KEEP_ALIVE}}) {
            SCOPED_TRACE(flags ? "kept handle" : "new handle");
            Capture cap;
            drannel_http_request rq = make("GET", url, &cap);
            rq.flags = flags;
            Result r = perform(rq);
            const bool verified = r.rc == 0 && r.code == 200;
            EXPECT_EQ(verified, raw.verified) << "transport: " << r.err << "; libcurl's defaults: " << raw.err;
            if (raw.verified) {
                EXPECT_EQ(cap.body, "a\n");
            } else {
                EXPECT_EQ(r.rc, -1);
                EXPECT_EQ(r.err, raw.err);
                EXPECT_FALSE(cap.called());
            }
        }
    }
    // No request was answered on a connection an earlier one had verified.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto lines = log_lines(good.access_log());
    std::set<std::string> conns;
    for (const auto &l : lines)
        if (l.size() == 3) conns.insert(l[1]);
    EXPECT_GT(lines.size(), 1u);
    EXPECT_EQ(conns.size(), lines.size());
}

} // namespace
