// The libcurl transport against callers who hand it dangerous requests:
// methods and header lines that would smuggle extra lines or a second
// request, URLs of other schemes, credentials in places where they would go
// out unasked, https to a server whose certificate nobody vouches for, and
// redirects that lead elsewhere. Nothing of that may reach the wire, and no
// local file may be read.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

struct Result {
    int rc = 0;
    long code = -1;
    std::string err;
    bool has_err = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool called() const { return !headers.empty() || !body.empty(); }
    std::string get(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first == name) return h.second;
        return "<absent>";
    }
};

int on_header(void *u, const char *n, const char *v) {
    static_cast<Result *>(u)->headers.emplace_back(n, v);
    return 0;
}

int on_body(void *u, const void *d, size_t n) {
    static_cast<Result *>(u)->body.append(static_cast<const char *>(d), n);
    return 0;
}

struct Ask {
    const char *method = "GET";
    std::string url;
    std::vector<const char *> headers;
    const char *username = nullptr;
    const char *password = nullptr;
};

Result send(const Ask &a) {
    Result r;
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = a.method;
    rq.url = a.url.c_str();
    rq.headers = a.headers.empty() ? nullptr : a.headers.data();
    rq.header_count = a.headers.size();
    rq.username = a.username;
    rq.password = a.password;
    rq.timeout_ms = 10000;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &r;
    const drannel_http *h = drannel_http_curl();
    char *err = nullptr;
    r.rc = h->request(h->ctx, &rq, &r.code, &err);
    r.has_err = err != nullptr;
    if (err) r.err = err;
    h->free_buf(h->ctx, err);
    return r;
}

void expect_refused(const Result &r) {
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.has_err);
    EXPECT_FALSE(r.called());
}

void ok(WireConn &c, const WireRequest &) {
    c.send(WireServer::response("200 OK", {}, "ok"));
    c.close();
}

// ---- injection ---------------------------------------------------------------

struct Injection {
    const char *name;
    const char *method;
    const char *line;  // null: no header line
    const char *message;
};

void PrintTo(const Injection &i, std::ostream *os) { *os << i.name; }

class HostileInjection : public ::testing::TestWithParam<Injection> {};

TEST_P(HostileInjection, RefusedBeforeAnythingIsSent) {
    testenv::Watchdog wd(30);
    WireServer srv(ok);
    Ask a;
    a.method = GetParam().method;
    a.url = srv.url("/x");
    if (GetParam().line) a.headers.push_back(GetParam().line);
    Result r = send(a);
    expect_refused(r);
    EXPECT_EQ(r.err, GetParam().message);
    EXPECT_EQ(srv.connections(), 0) << "a refused request opened a connection";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInjection,
    ::testing::Values(
        Injection{"MethodWithRequestLine", "GET / HTTP/1.1\r\nHost: evil\r\n\r\nGET", nullptr,
                  "bad method"},
        Injection{"MethodWithSpace", "GET /other", nullptr, "bad method"},
        Injection{"MethodWithLf", "GET\nX", nullptr, "bad method"},
        Injection{"EmptyMethod", "", nullptr, "bad method"},
        Injection{"MethodWithHighByte", "G\xC3\x89T", nullptr, "bad method"},
        Injection{"HeaderWithCrLf", "GET", "X-A: 1\r\nX-Injected: 2", "bad header"},
        Injection{"HeaderWithBareLf", "GET", "X-A: 1\nX-Injected: 2", "bad header"},
        Injection{"HeaderWithBareCr", "GET", "X-A: 1\rX-Injected: 2", "bad header"},
        Injection{"HeaderSmugglingARequest", "POST",
                  "Content-Length: 0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x", "bad header"}),
    [](const ::testing::TestParamInfo<Injection> &i) { return std::string(i.param.name); });

// ---- schemes -----------------------------------------------------------------

struct Scheme {
    const char *name;
    const char *url;  // "%p" stands for a listening loopback port
};

void PrintTo(const Scheme &s, std::ostream *os) { *os << s.name; }

class HostileSchemes : public ::testing::TestWithParam<Scheme> {};

TEST_P(HostileSchemes, OnlyHttpAndHttpsAreSpoken) {
    testenv::Watchdog wd(30);
    WireServer srv(ok);
    std::string url = GetParam().url;
    const size_t at = url.find("%p");
    if (at != std::string::npos) url.replace(at, 2, std::to_string(srv.port()));
    Ask a;
    a.url = url;
    Result r = send(a);
    expect_refused(r);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(srv.connections(), 0) << url;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSchemes,
    ::testing::Values(Scheme{"LocalFile", "file:///etc/passwd"},
                      Scheme{"LocalFileOnLocalhost", "file://localhost/etc/hostname"},
                      Scheme{"Ftp", "ftp://127.0.0.1:%p/x"},
                      Scheme{"Dict", "dict://127.0.0.1:%p/d:x"},
                      Scheme{"Gopher", "gopher://127.0.0.1:%p/x"},
                      Scheme{"Telnet", "telnet://127.0.0.1:%p"},
                      Scheme{"Smtp", "smtp://127.0.0.1:%p"},
                      Scheme{"Ldap", "ldap://127.0.0.1:%p/"},
                      Scheme{"Tftp", "tftp://127.0.0.1:%p/x"},
                      Scheme{"Ws", "ws://127.0.0.1:%p/"},
                      Scheme{"Unknown", "drannel://127.0.0.1:%p/"}),
    [](const ::testing::TestParamInfo<Scheme> &i) { return std::string(i.param.name); });

TEST(HostileSchemes, SchemeLetterCaseDoesNotMatter) {
    testenv::Watchdog wd(30);
    WireServer srv(ok);
    Ask a;
    a.url = "HTTP://127.0.0.1:" + std::to_string(srv.port()) + "/x";
    Result r = send(a);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "ok");
}

// ---- credentials ---------------------------------------------------------------

// Asks for Basic credentials on every request that brings none.
void basic_gate(WireConn &c, const WireRequest &r) {
    if (!r.has_header("authorization")) {
        c.send(WireServer::response("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"t\""},
                                    "who?"));
        return;  // keep the connection: libcurl may retry on it
    }
    c.send(WireServer::response("200 OK", {}, "in"));
    c.close();
}

TEST(HostileCredentials, SentOnlyAfterTheServerAsks) {
    testenv::Watchdog wd(30);
    WireServer srv(basic_gate);
    Ask a;
    a.url = srv.url("/private");
    a.username = "user";
    a.password = "secret";
    Result r = send(a);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, "in");
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("authorization")) << reqs[0].raw;
    // "user:secret" in Base64.
    EXPECT_EQ(reqs[1].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(HostileCredentials, NeverSentToAServerThatDoesNotAsk) {
    testenv::Watchdog wd(30);
    WireServer srv(ok);
    Ask a;
    a.url = srv.url("/open");
    a.username = "user";
    a.password = "secret";
    Result r = send(a);
    EXPECT_EQ(r.rc, 0) << r.err;
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_EQ(reqs[0].raw.find("secret"), std::string::npos);
}

TEST(HostileCredentials, CallerAuthorizationLinesAreDropped) {
    testenv::Watchdog wd(30);
    WireServer srv(basic_gate);
    Ask a;
    a.url = srv.url("/private");
    a.headers = {"Authorization: Basic dXNlcjpzZWNyZXQ=", "AUTHORIZATION:Basic eA==",
                 "Proxy-Authorization: x"};
    Result r = send(a);
    // Without a user name nothing answers the challenge: the 401 comes back.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 401);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has_header("authorization")) << reqs[0].raw;
}

TEST(HostileCredentials, NotCarriedAlongARedirect) {
    testenv::Watchdog wd(30);
    WireServer other(ok);
    const std::string there = other.url("/stolen");
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("302 Found", {"Location: " + there}, ""));
        c.close();
    });
    Ask a;
    a.url = srv.url("/start");
    a.username = "user";
    a.password = "secret";
    Result r = send(a);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 302);
    EXPECT_EQ(other.connections(), 0);
}

// ---- TLS -----------------------------------------------------------------------

TEST(HostileTls, SelfSignedCertificateIsRefused) {
    testenv::Watchdog wd(60);
    testenv::NginxOptions opt;
    opt.tls = true;
    DRANNEL_NGINX(ng, opt);
    ng.put("x.txt", "secret page");
    Ask a;
    a.url = ng.tls_url("/x.txt");
    Result r = send(a);
    expect_refused(r);
    EXPECT_FALSE(r.err.empty());
    // The same server over plain http answers, so the refusal is the
    // certificate's.
    a.url = ng.url("/x.txt");
    Result plain = send(a);
    EXPECT_EQ(plain.rc, 0) << plain.err;
    EXPECT_EQ(plain.body, "secret page");
}

TEST(HostileTls, HttpsToAPlainHttpPeerFails) {
    testenv::Watchdog wd(30);
    WireServer srv(ok);
    Ask a;
    a.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/x";
    Result r = send(a);
    expect_refused(r);
}

// ---- redirects -----------------------------------------------------------------

struct Redirect {
    const char *name;
    const char *status;
    const char *location;  // "%p" stands for the second server's port
};

void PrintTo(const Redirect &r, std::ostream *os) { *os << r.name; }

class HostileRedirects : public ::testing::TestWithParam<Redirect> {};

TEST_P(HostileRedirects, ReturnedToTheCallerNeverFollowed) {
    testenv::Watchdog wd(30);
    WireServer other(ok);
    std::string loc = GetParam().location;
    const size_t at = loc.find("%p");
    if (at != std::string::npos) loc.replace(at, 2, std::to_string(other.port()));
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response(GetParam().status, {"Location: " + loc}, "moved"));
        c.close();
    });
    Ask a;
    a.url = srv.url("/from");
    Result r = send(a);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, std::stol(GetParam().status));
    EXPECT_EQ(r.get("Location"), loc);
    EXPECT_EQ(r.body, "moved");
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(other.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRedirects,
    ::testing::Values(Redirect{"Found", "302 Found", "http://127.0.0.1:%p/x"},
                      Redirect{"Moved", "301 Moved Permanently", "http://127.0.0.1:%p/x"},
                      Redirect{"SeeOther", "303 See Other", "/same-host"},
                      Redirect{"Temporary", "307 Temporary Redirect", "http://127.0.0.1:%p/x"},
                      Redirect{"Permanent", "308 Permanent Redirect", "http://127.0.0.1:%p/x"},
                      Redirect{"ToLocalFile", "302 Found", "file:///etc/passwd"}),
    [](const ::testing::TestParamInfo<Redirect> &i) { return std::string(i.param.name); });

} // namespace
