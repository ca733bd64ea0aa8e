// SPDX-License-Identifier: MIT
// The libcurl transport against callers who hand it dangerous requests:
// methods and header lines that would smuggle extra lines or a second
// request, a table of every member that reaches the wire (method, URL,
// header lines, credentials, body) with each dangerous byte class, URLs of
// other schemes, credentials in places where they would go out unasked (user
// information in the URL, control bytes in a user name answering a Digest
// challenge, bearer tokens that are no b64token), https to a server whose
// certificate nobody vouches for, and redirects that lead elsewhere. Nothing
// of that may reach the wire except as harmless data, and no local file may
// be read.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"
#include "nginx.h"
#include "recorded.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

using Result = testenv::Recorded;

struct Ask {
    const char *method = "GET";
    std::string url;
    std::vector<const char *> headers;
    const char *username = nullptr;
    const char *password = nullptr;
    const void *body = nullptr;
    size_t body_len = 0;
    uint32_t flags = 0;
};

Result send(const Ask &a) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = a.method;
    rq.url = a.url.c_str();
    rq.headers = a.headers.empty() ? nullptr : a.headers.data();
    rq.header_count = a.headers.size();
    rq.username = a.username;
    rq.password = a.password;
    rq.body = a.body;
    rq.body_len = a.body_len;
    rq.flags = a.flags;
    return testenv::run_recorded(drannel_http_curl(), rq);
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

// ---- every member that reaches the wire ----------------------------------------

// Challenges with Digest, the scheme that copies the user name raw into a
// quoted header field, on every request to /auth that brings no credentials;
// anything else gets 200 "ok".
void digest_gate(WireConn &c, const WireRequest &r) {
    if (r.target.rfind("/auth", 0) == 0 && !r.has_header("authorization")) {
        c.send(WireServer::response(
            "401 Unauthorized",
            {"WWW-Authenticate: Digest realm=\"t\", nonce=\"5c2b1e\", qop=\"auth\", algorithm=MD5"},
            "who?"));
        return;  // keep the connection: libcurl answers the challenge on it
    }
    c.send(WireServer::response("200 OK", {}, r.target.rfind("/auth", 0) == 0 ? "in" : "ok"));
    c.close();
}

// One member of the request with one dangerous byte class: either refused
// before anything is sent, or sent, and then the bytes arrive exactly as
// harmless data.
struct Member {
    const char *name;
    const char *method;
    std::string url;                   // "%p" stands for the server's port
    std::vector<const char *> headers;
    const char *user;
    const char *pass;
    const char *body;                  // null: none
    size_t body_len;
    const char *refused;               // the message; null when it is sent
    void (*arrived)(const std::vector<WireRequest> &q);  // checks what came, when sent
};

void PrintTo(const Member &m, std::ostream *os) { *os << m.name; }

Member refused(const char *name, const char *message) {
    Member m{name, "GET", "http://127.0.0.1:%p/x", {}, nullptr, nullptr, nullptr, 0, message, nullptr};
    return m;
}

Member bad_method(const char *name, const char *method) {
    Member m = refused(name, "bad method");
    m.method = method;
    return m;
}

Member bad_url(const char *name, std::string url) {
    Member m = refused(name, "bad request");
    m.url = std::move(url);
    return m;
}

Member bad_header(const char *name, const char *line) {
    Member m = refused(name, "bad header");
    m.headers = {"X-Ok: 1", line};
    return m;
}

Member bad_credentials(const char *name, const char *user, const char *pass) {
    Member m = refused(name, "bad request");
    m.url = "http://127.0.0.1:%p/auth";
    m.user = user;
    m.pass = pass;
    return m;
}

Member sent(const char *name, void (*arrived)(const std::vector<WireRequest> &)) {
    Member m{name, "GET", "http://127.0.0.1:%p/x", {}, nullptr, nullptr, nullptr, 0, nullptr, arrived};
    return m;
}

Member with_url(Member m, std::string url) {
    m.url = std::move(url);
    return m;
}

Member with_header(Member m, const char *line) {
    m.headers = {line};
    return m;
}

Member with_credentials(Member m, const char *user, const char *pass) {
    m.url = "http://127.0.0.1:%p/auth";
    m.user = user;
    m.pass = pass;
    return m;
}

Member with_body(Member m, const char *body, size_t len) {
    m.method = "POST";
    m.body = body;
    m.body_len = len;
    return m;
}

class HostileWireMembers : public ::testing::TestWithParam<Member> {};

TEST_P(HostileWireMembers, RefusedOrHarmless) {
    testenv::Watchdog wd(30, GetParam().name);
    const Member &m = GetParam();
    WireServer srv(digest_gate);
    std::string url = m.url;
    const size_t at = url.find("%p");
    if (at != std::string::npos) url.replace(at, 2, std::to_string(srv.port()));
    Ask a;
    a.method = m.method;
    a.url = url;
    a.headers = m.headers;
    a.username = m.user;
    a.password = m.pass;
    a.body = m.body;
    a.body_len = m.body_len;
    const Result r = send(a);
    if (m.refused) {
        expect_refused(r);
        EXPECT_EQ(r.err, m.refused);
        EXPECT_EQ(srv.connections(), 0) << "a refused request opened a connection";
        EXPECT_EQ(srv.bytes_received(), 0u);
        return;
    }
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    m.arrived(srv.requests());
}

// The Digest answer's user name field, as the second request carried it.
std::string digest_user(const std::vector<WireRequest> &q) {
    if (q.size() != 2) return "<" + std::to_string(q.size()) + " requests>";
    if (q[0].has_header("authorization")) return "<credentials before the challenge>";
    const std::string a = q[1].header("authorization");
    const std::string lead = "Digest username=\"";
    if (a.rfind(lead, 0) != 0) return "<not Digest: " + a + ">";
    return a.substr(lead.size(), a.find("\", ", lead.size()) - lead.size());
}

const char kSmuggle[] = "a=1\r\n\r\nGET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const char kBinary[] = "\x00\x01\r\x7F\n\xFF\x00";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileWireMembers,
    ::testing::Values(
        // The method: a token of 1 to 32 characters, or nothing is sent.
        bad_method("MethodWithCr", "GET\r"), bad_method("MethodWithLf", "GET\n"),
        bad_method("MethodWithCrLf", "GET\r\nX-Injected: 1\r\n"),
        bad_method("MethodWithControl", "G\x01T"), bad_method("MethodWithDel", "G\x7FT"),
        bad_method("MethodWithBlank", "GET /admin"), bad_method("MethodWithTab", "GET\t"),
        // The URL: no blank, no control byte, no user information.
        bad_url("UrlWithCr", "http://127.0.0.1:%p/a\rb"), bad_url("UrlWithLf", "http://127.0.0.1:%p/a\nb"),
        bad_url("UrlWithCrLf", "http://127.0.0.1:%p/a\r\nX-Injected: 1"),
        bad_url("UrlWithControl", "http://127.0.0.1:%p/a\x01"),
        bad_url("UrlWithDel", "http://127.0.0.1:%p/a\x7F"),
        bad_url("UrlWithBlank", "http://127.0.0.1:%p/a HTTP/1.1"),
        bad_url("UrlWithTab", "http://127.0.0.1:%p/a\tb"),
        bad_url("UrlWithUserAndPassword", "http://alice:secret@127.0.0.1:%p/a"),
        bad_url("UrlWithUserOnly", "http://alice@127.0.0.1:%p/a"),
        bad_url("UrlWithPasswordOnly", "http://:secret@127.0.0.1:%p/a"),
        bad_url("UrlWithEmptyUserInfo", "http://@127.0.0.1:%p/a"),
        bad_url("UrlWithLoginOptions", "http://;auth=NTLM@127.0.0.1:%p/a"),
        bad_url("UrlWithEncodedCrLfInTheUser", "http://a%0D%0AX-Injected:%201@127.0.0.1:%p/a"),
        bad_url("UrlWithUserInfoAndCapitalScheme", "HTTP://alice:secret@127.0.0.1:%p/a"),
        bad_url("UrlWithUserInfoAndNoScheme", "alice:secret@127.0.0.1:%p/a"),
        with_url(sent("UrlWithEncodedCrLfInTheQuery",
                      [](const std::vector<WireRequest> &q) {
                          ASSERT_EQ(q.size(), 1u);
                          EXPECT_EQ(q[0].target, "/x?a=%0D%0AX-Injected:%201");
                          EXPECT_FALSE(q[0].has_header("x-injected"));
                      }),
                 "http://127.0.0.1:%p/x?a=%0D%0AX-Injected:%201"),
        // Header lines: one line each, a token name right before the colon.
        bad_header("HeaderWithCr", "X-A: 1\rX-Injected: 2"), bad_header("HeaderWithLf", "X-A: 1\nX-Injected: 2"),
        bad_header("HeaderWithCrLf", "X-A: 1\r\nX-Injected: 2"),
        bad_header("HeaderWithControl", "X-A: 1\x01"), bad_header("HeaderWithDel", "X-A: \x7F"),
        bad_header("HeaderWithEscape", "X-A: \x1B[2J"),
        bad_header("HeaderBeginningWithABlank", " X-Folded: into the line before"),
        bad_header("HeaderBeginningWithATab", "\tX-Folded: into the line before"),
        bad_header("HostWithABlankBeforeTheColon", "Host : evil.example"),
        bad_header("HostWithATabBeforeTheColon", "Host\t: evil.example"),
        bad_header("ContentLengthWithABlankBeforeTheColon", "Content-Length : 5"),
        bad_header("TransferEncodingWithABlankBeforeTheColon", "Transfer-Encoding : chunked"),
        bad_header("EmptyName", ": no name"), bad_header("BlankInTheName", "X A: 1"),
        bad_header("HighByteInTheName", "X-\xC3\xA9: 1"),
        bad_header("EmptyHeaderFormWithABlank", "Host ;"),
        with_header(sent("HeaderValueWithTabAndUtf8",
                         [](const std::vector<WireRequest> &q) {
                             ASSERT_EQ(q.size(), 1u);
                             EXPECT_NE(q[0].raw.find("\r\nX-Value: a\tb caf\xC3\xA9\r\n"), std::string::npos)
                                 << q[0].raw;
                         }),
                    "X-Value: a\tb caf\xC3\xA9"),
        with_header(sent("EmptyHeaderFormOfLibcurl",
                         [](const std::vector<WireRequest> &q) {
                             ASSERT_EQ(q.size(), 1u);
                             EXPECT_NE(q[0].raw.find("\r\nX-Empty:\r\n"), std::string::npos) << q[0].raw;
                         }),
                    "X-Empty;"),
        // Credentials: no control byte in either; UTF-8 names are fine.
        bad_credentials("UserWithCr", "alice\r", "pw"), bad_credentials("UserWithLf", "alice\nX: 1", "pw"),
        bad_credentials("UserWithCrLfForgingAHeader", "alice\"\r\nX-Injected: 1\r\nX-Z: \"", "pw"),
        bad_credentials("UserWithCrLfForgingARequest",
                        "alice\", realm=\"t\"\r\n\r\nGET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\nX: \"", "pw"),
        bad_credentials("UserWithControl", "al\x01ice", "pw"), bad_credentials("UserWithDel", "alice\x7F", "pw"),
        bad_credentials("UserWithTab", "al\tice", "pw"),
        bad_credentials("PasswordWithCrLf", "alice", "pw\r\nX-Injected: 1"),
        bad_credentials("PasswordWithDel", "alice", "p\x7Fw"),
        bad_credentials("PasswordWithControlAndNoUser", nullptr, "p\x01w"),
        with_credentials(sent("DigestChallengeAnsweredWithAPlainUser",
                              [](const std::vector<WireRequest> &q) { EXPECT_EQ(digest_user(q), "alice"); }),
                         "alice", "s3cret"),
        with_credentials(sent("DigestChallengeAnsweredWithAUtf8User",
                              [](const std::vector<WireRequest> &q) {
                                  EXPECT_EQ(digest_user(q), "j\xC3\xBCrgen");
                              }),
                         "j\xC3\xBCrgen", "p\xC3\xA4ss"),
        // The body is data: sent exactly, with its length, never a second request.
        with_body(sent("BodySmugglingARequest",
                       [](const std::vector<WireRequest> &q) {
                           ASSERT_EQ(q.size(), 1u);
                           EXPECT_EQ(q[0].body, kSmuggle);
                           EXPECT_EQ(q[0].header("content-length"), std::to_string(sizeof kSmuggle - 1));
                       }),
                  kSmuggle, sizeof kSmuggle - 1),
        with_body(sent("BodyOfControlBytesAndZeros",
                       [](const std::vector<WireRequest> &q) {
                           ASSERT_EQ(q.size(), 1u);
                           EXPECT_EQ(q[0].body, std::string(kBinary, sizeof kBinary - 1));
                       }),
                  kBinary, sizeof kBinary - 1)),
    [](const ::testing::TestParamInfo<Member> &i) { return std::string(i.param.name); });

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

// ---- bearer tokens ---------------------------------------------------------------

// A bearer token is written as it is after "Authorization: Bearer ": anything
// but a b64token, or a user name beside it, is refused before anything is
// sent, whatever the server would have asked for.
struct BadBearer {
    const char *name;
    const char *user;
    const char *token;
};

void PrintTo(const BadBearer &b, std::ostream *os) { *os << b.name; }

class HostileBearerTokens : public ::testing::TestWithParam<BadBearer> {};

TEST_P(HostileBearerTokens, RefusedBeforeAnythingIsSent) {
    testenv::Watchdog wd(30, GetParam().name);
    WireServer srv(basic_gate);
    Ask a;
    a.url = srv.url("/api");
    a.username = GetParam().user;
    a.password = GetParam().token;
    a.flags = DRANNEL_HTTP_F_BEARER;
    Result r = send(a);
    expect_refused(r);
    EXPECT_EQ(r.err, "bad request");
    EXPECT_EQ(srv.connections(), 0) << "a refused request opened a connection";
    EXPECT_EQ(srv.bytes_received(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileBearerTokens,
    ::testing::Values(
        BadBearer{"NullToken", nullptr, nullptr}, BadBearer{"EmptyToken", nullptr, ""},
        BadBearer{"OnlyPadding", nullptr, "=="}, BadBearer{"OnePaddingByte", nullptr, "="},
        BadBearer{"PaddingFirst", nullptr, "=abc"}, BadBearer{"PaddingInTheMiddle", nullptr, "ab=cd"},
        BadBearer{"LetterAfterThePadding", nullptr, "abc==d"},
        BadBearer{"Cr", nullptr, "abc\rdef"}, BadBearer{"Lf", nullptr, "abc\ndef"},
        BadBearer{"CrLfForgingAHeader", nullptr, "abc\r\nX-Injected: 1"},
        BadBearer{"CrLfForgingARequest", nullptr, "abc\r\n\r\nGET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        BadBearer{"Blank", nullptr, "abc def"}, BadBearer{"LeadingBlank", nullptr, " abc"},
        BadBearer{"TrailingBlank", nullptr, "abc "}, BadBearer{"Tab", nullptr, "abc\tdef"},
        BadBearer{"SchemeRepeated", nullptr, "Bearer abc"},
        BadBearer{"CommaStartingAnotherCredential", nullptr, "abc, Basic YTpi"},
        BadBearer{"DoubleQuote", nullptr, "abc\"def"}, BadBearer{"Backslash", nullptr, "abc\\def"},
        BadBearer{"Colon", nullptr, "user:pass"}, BadBearer{"Semicolon", nullptr, "abc;def"},
        BadBearer{"PercentEncoding", nullptr, "abc%20def"}, BadBearer{"Utf8", nullptr, "t\xC3\xB6ken"},
        BadBearer{"HighByte", nullptr, "abc\xFF"}, BadBearer{"Del", nullptr, "abc\x7F"},
        BadBearer{"ControlByte", nullptr, "abc\x01"}, BadBearer{"Escape", nullptr, "\x1B[2J"},
        BadBearer{"UserNameBesideAGoodToken", "alice", "mF_9.B5f-4.1JqM"},
        BadBearer{"EmptyUserNameBesideAGoodToken", "", "mF_9.B5f-4.1JqM"},
        BadBearer{"UserNameWithoutAToken", "alice", nullptr}),
    [](const ::testing::TestParamInfo<BadBearer> &i) { return std::string(i.param.name); });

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
