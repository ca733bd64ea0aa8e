// SPDX-License-Identifier: MIT
// Cassettes: exchanges recorded through the libcurl transport against real
// servers on loopback, replayed offline through the mock; redaction; and
// every way a cassette file can be refused.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "host_code.h"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace dt = drannel::testing;
using hostcode::Ask;
using hostcode::Got;
using hostcode::send;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

std::string blob(size_t n) {
    std::mt19937 rng(99);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

void expect_same(const Got &live, const Got &replayed) {
    EXPECT_EQ(live.rc, replayed.rc);
    EXPECT_EQ(live.code, replayed.code);
    EXPECT_EQ(live.err, replayed.err);
    EXPECT_EQ(live.headers, replayed.headers);
    EXPECT_TRUE(live.body == replayed.body) << "bodies differ: " << live.body.size() << " vs "
                                            << replayed.body.size() << " bytes";
}

// What a host does: a few requests through whatever transport it is given.
struct Visit {
    const char *method;
    std::string path;
    Ask ask;
};

std::vector<Got> run_host(const drannel_http *t, const std::string &base,
                          const std::vector<Visit> &visits) {
    std::vector<Got> out;
    for (const auto &v : visits) out.push_back(send(t, v.method, base + v.path, v.ask));
    return out;
}

TEST(Cassette, RecordAgainstNginxThenReplayOffline) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng);
    ng.put("hello.txt", "hello, world\n");
    ng.put("blob.bin", blob(200000));
    testenv::TempDir dir;
    const std::string file = dir.file("nginx.json");
    Ask ranged;
    ranged.headers = {"Range: bytes=5-11"};
    const std::vector<Visit> visits = {
        {"GET", "/hello.txt", {}},   {"GET", "/blob.bin", {}}, {"GET", "/hello.txt", ranged},
        {"GET", "/missing", {}},     {"HEAD", "/blob.bin", {}},
    };
    const std::string base = ng.url("");
    std::vector<Got> live;
    {
        dt::recorder rec(drannel_http_curl(), file);
        live = run_host(rec.transport(), base, visits);
        EXPECT_EQ(rec.error(), "");
        EXPECT_EQ(rec.size(), visits.size());
    }
    ASSERT_EQ(live[0].code, 200);
    ASSERT_EQ(live[1].body.size(), 200000u);
    ASSERT_EQ(live[2].code, 206);
    ASSERT_EQ(live[3].code, 404);

    dt::mock m;
    m.strict();
    const auto r = dt::load_cassette(file, m);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.exchanges, visits.size());
    // The same URL twice (whole, then ranged) replays in the recorded order.
    const auto replayed = run_host(m.transport(), base, visits);
    for (size_t i = 0; i < visits.size(); i++) {
        SCOPED_TRACE(visits[i].path);
        expect_same(live[i], replayed[i]);
    }
    EXPECT_TRUE(m.verify().ok()) << m.verify().text();
}

TEST(Cassette, RecordAgainstTheScriptedServerThenReplay) {
    testenv::Watchdog wd(60);
    const std::string bin = blob(1000);
    WireServer ws([&](WireConn &c, const WireRequest &rq) {
        if (rq.target == "/flaky")
            c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 2"}, "busy"));
        else if (rq.target == "/bin")
            c.send(WireServer::response("200 OK",
                                        {"Content-Type: application/x-thing", "X-Empty: ",
                                         "x-lower-case: Mixed Value", "Set-Cookie: sid=SECRET1"},
                                        bin));
        else if (rq.target == "/echo")
            c.send(WireServer::response("201 Created", {"Content-Type: text/plain"},
                                        "got " + rq.body));
        else
            c.send(WireServer::response("418 I'm a teapot", {}, ""));
    });
    testenv::TempDir dir;
    const std::string file = dir.file("wire.json");
    Ask post;
    post.headers = {"Content-Type: text/plain"};
    post.body = "caf\xc3\xa9";
    const std::vector<Visit> visits = {{"GET", "/flaky", {}},  {"GET", "/flaky", {}},
                                       {"GET", "/bin", {}},    {"POST", "/echo", post},
                                       {"DELETE", "/tea", {}}};
    const std::string base = ws.url("");
    std::vector<Got> live;
    {
        dt::recorder rec(drannel_http_curl(), file);
        live = run_host(rec.transport(), base, visits);
    }
    ASSERT_EQ(live[0].code, 503);
    ASSERT_EQ(live[2].body, bin);
    ASSERT_EQ(live[3].body, "got caf\xc3\xa9");
    ASSERT_EQ(live[4].code, 418);

    const std::string text = testenv::read_file(file);
    EXPECT_NE(text.find("\"base64\""), std::string::npos) << "a binary body is base64";
    EXPECT_NE(text.find("\"text\": \"got caf\xc3\xa9\""), std::string::npos);
    EXPECT_EQ(text.find("SECRET1"), std::string::npos);

    dt::mock m;
    const auto r = dt::load_cassette(file, m);
    ASSERT_TRUE(r.ok()) << r.error;
    const auto replayed = run_host(m.transport(), base, visits);
    for (size_t i = 0; i < visits.size(); i++) {
        SCOPED_TRACE(visits[i].path);
        if (visits[i].path == "/bin") {
            // The one difference, by design: the cookie's value is redacted.
            auto h = live[i].headers;
            for (auto &p : h)
                if (p.first == "Set-Cookie") p.second = "[redacted]";
            EXPECT_EQ(h, replayed[i].headers);
            EXPECT_EQ(live[i].body, replayed[i].body);
        } else {
            expect_same(live[i], replayed[i]);
        }
    }
}

TEST(Cassette, TransportFailuresAreRecordedAndReplayed) {
    testenv::Watchdog wd(30);
    const testenv::ClosedPort closed;
    const int port = closed.port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    testenv::TempDir dir;
    const std::string file = dir.file("fail.json");
    Got live;
    {
        dt::recorder rec(drannel_http_curl(), file);
        live = send(rec.transport(), "GET", url);
    }
    ASSERT_EQ(live.rc, -1);
    ASSERT_FALSE(live.err.empty());
    dt::mock m;
    ASSERT_TRUE(dt::load_cassette(file, m).ok());
    expect_same(live, send(m.transport(), "GET", url));
}

TEST(Cassette, SecretsAreRedacted) {
    testenv::Watchdog wd(30);
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response(
            "200 OK", {"Set-Cookie: token=RESP-COOKIE", "X-Session: RESP-NAMED", "X-Plain: kept"},
            "ok"));
    });
    testenv::TempDir dir;
    const std::string file = dir.file("secret.json");
    Ask a;
    a.headers = {"Authorization: Bearer REQ-AUTH", "cookie: c=REQ-COOKIE",
                 "Proxy-Authorization: Basic REQ-PROXY", "X-Api-Key: REQ-NAMED",
                 "X-Visible: shown"};
    a.username = "USER-NAME";
    a.password = "PASS-WORD";
    {
        dt::recorder rec(drannel_http_curl(), file, {"x-api-key", "X-SESSION"});
        ASSERT_EQ(send(rec.transport(), "GET", ws.url("/s"), a).code, 200);
    }
    const std::string text = testenv::read_file(file);
    for (const char *secret : {"REQ-AUTH", "REQ-COOKIE", "REQ-PROXY", "REQ-NAMED", "USER-NAME",
                               "PASS-WORD", "RESP-COOKIE", "RESP-NAMED"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    const auto doc = nlohmann::json::parse(text);
    const auto &rq = doc["exchanges"][0]["request"];
    // Authorization is the transport's own line: the caller's never goes out,
    // so it is not written at all.
    EXPECT_EQ(rq["headers"], nlohmann::json::parse(R"(["cookie: [redacted]",
        "Proxy-Authorization: [redacted]", "X-Api-Key: [redacted]", "X-Visible: shown"])"));
    EXPECT_EQ(rq["credentials"], true);
    const auto &hs = doc["exchanges"][0]["response"]["headers"];
    std::vector<std::string> lines(hs.begin(), hs.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Set-Cookie: [redacted]"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Session: [redacted]"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Plain: kept"), lines.end());
}

// A URL's user information never reaches the file, neither as the request's
// URL nor inside a transport's message quoting it; everything else of the
// URL, query string included, is written as given. "HOST" stands for the
// host (and port) of the transport under test.
struct UserinfoRow {
    const char *name;
    const char *url;       // as the host code gives it
    const char *recorded;  // as the cassette holds it
};

const UserinfoRow userinfo_rows[] = {
    {"user_and_password", "http://USER-NAME:PASS-WORD@HOST/x", "http://redacted@HOST/x"},
    {"user_only", "http://USER-NAME@HOST/x", "http://redacted@HOST/x"},
    {"password_only", "http://:PASS-WORD@HOST/x", "http://redacted@HOST/x"},
    {"empty_userinfo", "http://@HOST/x", "http://redacted@HOST/x"},
    {"at_in_password", "http://USER-NAME:PASS-WORD@x@HOST/x", "http://redacted@HOST/x"},
    {"no_path", "http://USER-NAME:PASS-WORD@HOST", "http://redacted@HOST"},
    {"query_right_after_host", "http://USER-NAME:PASS-WORD@HOST?q=1", "http://redacted@HOST?q=1"},
    {"upper_case_scheme", "HTTP://USER-NAME:PASS-WORD@HOST/x", "HTTP://redacted@HOST/x"},
    {"no_scheme", "USER-NAME:PASS-WORD@HOST/x", "redacted@HOST/x"},
    {"at_in_path_kept", "http://HOST/u/a@b?mail=c@d#e@f", "http://HOST/u/a@b?mail=c@d#e@f"},
    {"query_secret_kept", "http://HOST/x?token=QUERY-SECRET", "http://HOST/x?token=QUERY-SECRET"},
    // Unencoded '?', '#' or '/' in a password: libcurl refuses the URL (the
    // text after the colon is no port), and the password is still redacted.
    {"question_mark_in_password", "http://USER-NAME:PASS?WORD@HOST/x", "http://redacted@HOST/x"},
    {"hash_in_password", "http://USER-NAME:PASS#WORD@HOST/x", "http://redacted@HOST/x"},
    {"slash_in_password", "http://USER-NAME:PASS/WORD@HOST/x", "http://redacted@HOST/x"},
    {"query_at_in_password", "http://USER-NAME:PASS?WORD@HOST/x?m=a", "http://redacted@HOST/x?m=a"},
};

std::string with_host(std::string s, const std::string &host) {
    for (size_t at = s.find("HOST"); at != std::string::npos; at = s.find("HOST", at + host.size()))
        s.replace(at, 4, host);
    return s;
}

enum class Inner { curl, strict_mock };

// Records each row through inner and checks the file.
void check_userinfo_rows(const drannel_http *inner, Inner kind, const std::string &host) {
    testenv::TempDir dir;
    for (const auto &row : userinfo_rows) {
        SCOPED_TRACE(row.name);
        const std::string url = with_host(row.url, host);
        const std::string recorded = with_host(row.recorded, host);
        const std::string file = dir.file(std::string(row.name) + ".json");
        Got live;
        {
            dt::recorder rec(inner, file);
            live = send(rec.transport(), "GET", url);
        }
        const std::string text = testenv::read_file(file);
        for (const char *secret : {"USER-NAME", "PASS-WORD"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
        const auto doc = nlohmann::json::parse(text);
        const auto &x = doc["exchanges"][0];
        EXPECT_EQ(x["request"]["url"], recorded);
        EXPECT_EQ(x["request"]["credentials"], false);
        EXPECT_EQ(live.rc, -1);
        if (kind == Inner::strict_mock) {
            // The host still sees the transport's own message.
            EXPECT_EQ(live.err, "mock: no route for GET " + url);
            EXPECT_EQ(x["error"], "mock: no route for GET " + recorded);
        } else if (url != recorded) {
            EXPECT_EQ(live.err, "bad request");  // refused, nothing sent
            EXPECT_EQ(x["error"], "bad request");
        } else {
            EXPECT_FALSE(live.err.empty());  // nobody listens
            EXPECT_EQ(x["error"], live.err);
        }
    }
    EXPECT_NE(testenv::read_file(dir.file("query_secret_kept.json")).find("token=QUERY-SECRET"),
              std::string::npos);
}

TEST(CassetteUserinfo, RedactedBehindTheLibcurlTransport) {
    testenv::Watchdog wd(30);
    const testenv::ClosedPort closed;
    const std::string host = "127.0.0.1:" + std::to_string(closed.port());
    check_userinfo_rows(drannel_http_curl(), Inner::curl, host);
}

TEST(CassetteUserinfo, RedactedInsideATransportsMessage) {
    dt::mock inner;
    inner.strict();  // its message quotes the URL
    check_userinfo_rows(inner.transport(), Inner::strict_mock, "h");
}

TEST(Cassette, FormatAsWritten) {
    dt::mock live;
    live.reply("PUT", "http://h/x", 200, "A: 1\n", std::string("\xff\x00", 2));
    testenv::TempDir dir;
    const std::string file = dir.file("fmt.json");
    {
        dt::recorder rec(live.transport(), file);
        Ask a;
        a.headers = {"B: 2"};
        a.body = "hi";
        send(rec.transport(), "PUT", "http://h/x", a);
    }
    EXPECT_EQ(nlohmann::json::parse(testenv::read_file(file)), nlohmann::json::parse(R"({
      "drannel_cassette": 2,
      "exchanges": [{
        "request": {"method": "PUT", "url": "http://h/x", "headers": ["B: 2"],
                    "credentials": false, "body": {"text": "hi"}},
        "response": {"status": 200, "headers": ["A: 1"], "body": {"base64": "/wA="}}
      }]})"));
}

TEST(Cassette, Base64RoundTrips) {
    namespace cd = dt::cassette_detail;
    for (size_t n = 0; n < 70; n++) {
        const std::string s = blob(n);
        std::string back;
        ASSERT_TRUE(cd::base64_decode(cd::base64_encode(s), &back)) << n;
        EXPECT_EQ(back, s) << n;
    }
    std::string out;
    EXPECT_TRUE(cd::base64_decode("aGk=", &out));
    EXPECT_EQ(out, "hi");
    for (const char *bad : {"aGk", "aG=k", "aGl=", "a===", "aGk=aGk=", "aG k", "aGk\n"})
        EXPECT_FALSE(cd::base64_decode(bad, &out)) << bad;
}

// ---- Refusals -------------------------------------------------------------------------

struct BadCassette {
    const char *name;
    const char *text;
    const char *error;  // after "<path>: "
};
void PrintTo(const BadCassette &c, std::ostream *os) { *os << c.name; }
class CassetteRefused : public ::testing::TestWithParam<BadCassette> {};

// A first entry that is fine, so that a refusal shows nothing was scripted.
#define GOOD "{\"request\":{\"method\":\"GET\",\"url\":\"ok\"},\"response\":{\"status\":200}}"
#define WITH(x) "{\"drannel_cassette\":1,\"exchanges\":[" GOOD "," x "]}"
#define REQ "\"request\":{\"method\":\"GET\",\"url\":\"u\"}"
// An entry of REQ and the response object x.
#define RESPONSE(x) WITH("{" REQ ",\"response\":" x "}")

TEST_P(CassetteRefused, WithFileEntryAndWhat) {
    const BadCassette &c = GetParam();
    testenv::TempDir dir;
    const std::string file = dir.file("bad.json");
    testenv::write_file(file, c.text);
    dt::mock m;
    const auto r = dt::load_cassette(file, m);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, file + ": " + c.error);
    EXPECT_EQ(r.exchanges, 0u);
    EXPECT_EQ(send(m.transport(), "GET", "ok").code, 404) << "nothing scripted half-way";
    EXPECT_EQ(m.fake_routes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , CassetteRefused,
    ::testing::Values(
        BadCassette{"NotJson", "{\"drannel_cassette\": 1,",
                    "not JSON: parse error at line 1, column 24: syntax error while parsing "
                    "object key - unexpected end of input; expected string literal"},
        BadCassette{"Empty", "", "not JSON: parse error at line 1, column 1: syntax error while "
                                 "parsing value - unexpected end of input; expected '[', '{', or "
                                 "a literal"},
        BadCassette{"TopArray", "[]", "not a cassette: the top level is not an object"},
        BadCassette{"NoVersion", "{\"exchanges\":[]}", "drannel_cassette: missing (not a cassette)"},
        BadCassette{"VersionText", "{\"drannel_cassette\":\"1\",\"exchanges\":[]}",
                    "drannel_cassette: not a whole number"},
        BadCassette{"NewerVersion", "{\"drannel_cassette\":3,\"exchanges\":[" GOOD "]}",
                    "version 3 is newer than this kit reads (2)"},
        BadCassette{"VersionZero", "{\"drannel_cassette\":0,\"exchanges\":[]}",
                    "version 0 is unknown"},
        BadCassette{"NoExchanges", "{\"drannel_cassette\":1}", "exchanges: missing"},
        BadCassette{"ExchangesObject", "{\"drannel_cassette\":1,\"exchanges\":{}}",
                    "exchanges: not an array"},
        BadCassette{"EntryNotObject", WITH("3"), "exchanges[1]: not an object"},
        BadCassette{"NoRequest", WITH("{\"response\":{\"status\":200}}"),
                    "exchanges[1].request: missing"},
        BadCassette{"NoMethod", WITH("{\"request\":{\"url\":\"u\"},\"error\":\"x\"}"),
                    "exchanges[1].request.method: missing"},
        BadCassette{"BadMethod",
                    WITH("{\"request\":{\"method\":\"G T\",\"url\":\"u\"},\"error\":\"x\"}"),
                    "exchanges[1].request.method: not a valid method"},
        BadCassette{"UrlNumber", WITH("{\"request\":{\"method\":\"GET\",\"url\":5},\"error\":\"x\"}"),
                    "exchanges[1].request.url: not a string"},
        BadCassette{"UrlNul",
                    WITH("{\"request\":{\"method\":\"GET\",\"url\":\"a\\u0000b\"},\"error\":\"x\"}"),
                    "exchanges[1].request.url: holds a NUL byte"},
        BadCassette{"RequestHeaderNumber",
                    WITH("{\"request\":{\"method\":\"GET\",\"url\":\"u\",\"headers\":[1]},"
                         "\"error\":\"x\"}"),
                    "exchanges[1].request.headers[0]: not a string"},
        BadCassette{"RequestBodyBad",
                    WITH("{\"request\":{\"method\":\"GET\",\"url\":\"u\",\"body\":{\"base64\":"
                         "\"!!\"}},\"error\":\"x\"}"),
                    "exchanges[1].request.body.base64: does not decode"},
        BadCassette{"NeitherResponseNorError", WITH("{" REQ "}"),
                    "exchanges[1]: needs exactly one of response and error"},
        BadCassette{"BothResponseAndError",
                    WITH("{" REQ ",\"response\":{\"status\":200},\"error\":\"x\"}"),
                    "exchanges[1]: needs exactly one of response and error"},
        BadCassette{"ErrorNotText", WITH("{" REQ ",\"error\":false}"),
                    "exchanges[1].error: not a string"},
        BadCassette{"NoStatus", RESPONSE("{}"),
                    "exchanges[1].response.status: missing"},
        BadCassette{"StatusFraction", RESPONSE("{\"status\":200.5}"),
                    "exchanges[1].response.status: not a whole number"},
        BadCassette{"StatusTooBig", RESPONSE("{\"status\":1000}"),
                    "exchanges[1].response.status: not between 0 and 999"},
        BadCassette{"HeaderNoColon", RESPONSE("{\"status\":200,\"headers\":[\"A: 1\",\"B\"]}"),
                    "exchanges[1].response.headers[1]: has no colon"},
        BadCassette{"HeaderLineBreak", RESPONSE("{\"status\":200,\"headers\":[\"A: 1\\nB: 2\"]}"),
                    "exchanges[1].response.headers[0]: holds a line break or a NUL byte"},
        BadCassette{"HeadersObject", RESPONSE("{\"status\":200,\"headers\":{}}"),
                    "exchanges[1].response.headers: not an array"},
        BadCassette{"BodyNotObject", RESPONSE("{\"status\":200,\"body\":\"x\"}"),
                    "exchanges[1].response.body: not an object"},
        BadCassette{"BodyBoth",
                    RESPONSE("{\"status\":200,\"body\":{\"text\":\"a\",\"base64\":\"YQ==\"}}"),
                    "exchanges[1].response.body: needs exactly one of text, base64 and file"},
        BadCassette{"BodyNeither", RESPONSE("{\"status\":200,\"body\":{}}"),
                    "exchanges[1].response.body: needs exactly one of text, base64 and file"},
        BadCassette{"BodyTextNumber", RESPONSE("{\"status\":200,\"body\":{\"text\":1}}"),
                    "exchanges[1].response.body.text: not a string"},
        BadCassette{"BodyBase64Bad", RESPONSE("{\"status\":200,\"body\":{\"base64\":\"YQ=\"}}"),
                    "exchanges[1].response.body.base64: does not decode"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(CassetteRefusedFile, MissingFile) {
    dt::mock m;
    const auto r = dt::load_cassette("/nonexistent/dir/c.json", m);
    EXPECT_EQ(r.error, "/nonexistent/dir/c.json: cannot be read");
}

TEST(CassetteRefusedFile, LongHeaderValueTheFakeCannotDeliver) {
    testenv::TempDir dir;
    const std::string file = dir.file("long.json");
    nlohmann::json doc = {{"drannel_cassette", 1},
                          {"exchanges",
                           {{{"request", {{"method", "GET"}, {"url", "u"}}},
                             {"response",
                              {{"status", 200},
                               {"headers", {"Ok: " + std::string(511, 'v'),
                                            "Long: " + std::string(512, 'v')}}}}}}}};
    testenv::write_file(file, doc.dump());
    dt::mock m;
    EXPECT_EQ(dt::load_cassette(file, m).error,
              file + ": exchanges[0].response.headers[1]: value longer than 511 bytes");
}

TEST(CassetteRefusedFile, MoreRoutesThanTheFakeHolds) {
    testenv::TempDir dir;
    const std::string file = dir.file("many.json");
    nlohmann::json xs = nlohmann::json::array();
    for (int i = 0; i < 200; i++) {
        // Appended, not "u" + std::to_string(i): GCC 12 misreads that sum in
        // an optimised build as a memcpy onto itself (a false -Wrestrict).
        std::string url = "u";
        url += std::to_string(i);
        xs.push_back({{"request", {{"method", "GET"}, {"url", url}}}, {"response", {{"status", 200}}}});
    }
    testenv::write_file(file, nlohmann::json({{"drannel_cassette", 1}, {"exchanges", xs}}).dump());
    dt::mock m;
    for (int i = 0; i < 100; i++) m.reply("GET", ("mine" + std::to_string(i)).c_str(), 200);
    EXPECT_EQ(dt::load_cassette(file, m).error,
              file + ": needs 200 routes, and the fake holds 100 of at most 256");
    EXPECT_EQ(send(m.transport(), "GET", "u0").code, 404);
    EXPECT_EQ(send(m.transport(), "GET", "mine0").code, 200);
}

// An inner transport whose messages live in blocks only its own free_buf may
// release: it hands out one byte past a malloc'd block and counts returns.
struct OffsetInner {
    static int request(void *ctx, const drannel_http_request *rq, long *code, char **out_err) {
        auto *self = static_cast<OffsetInner *>(ctx);
        *code = 0;
        const std::string m = std::string("inner: ") + (rq && rq->url ? rq->url : "bad request");
        char *block = static_cast<char *>(std::malloc(m.size() + 2));
        if (!block) return -1;
        std::memcpy(block + 1, m.c_str(), m.size() + 1);
        *out_err = block + 1;
        self->handed++;
        return -1;
    }
    static void release(void *ctx, void *p) {
        if (!p) return;
        static_cast<OffsetInner *>(ctx)->released++;
        std::free(static_cast<char *>(p) - 1);
    }
    int handed = 0;
    int released = 0;
    const drannel_http record{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, this, request, release};
};

// The host releases every message with the recorder's free_buf; the inner
// transport's own block goes back to the inner free_buf, for a request the
// recorder records and for one it passes on unrecorded (a short record).
TEST(Cassette, InnerMessagesGoBackToTheInnerFreeBuf) {
    const struct {
        const char *name;
        uint32_t struct_size;
        size_t recorded;
    } rows[] = {{"recorded", DRANNEL_HTTP_REQUEST_SIZE, 1}, {"short_record", DRANNEL_HTTP_REQUEST_SIZE - 1, 0}};
    testenv::TempDir dir;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        OffsetInner inner;
        dt::recorder rec(&inner.record, dir.file(std::string(row.name) + ".json"));
        drannel_http_request rq{};
        rq.struct_size = row.struct_size;
        rq.method = "GET";
        rq.url = "http://h/x";
        long code = -1;
        char *err = nullptr;
        const drannel_http *t = rec.transport();
        EXPECT_EQ(t->request(t->ctx, &rq, &code, &err), -1);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, "inner: http://h/x");
        t->free_buf(t->ctx, err);  // free: a block of the inner's would not survive it
        EXPECT_EQ(inner.handed, 1);
        EXPECT_EQ(inner.released, 1);
        EXPECT_EQ(rec.size(), row.recorded);
    }
}


// ---- User information as libcurl reads it --------------------------------------------

// What libcurl (curl_url with the transport's flags) makes of a URL: refused
// whole, parsed with user information (the transport refuses it), or parsed
// without (it is sent).
enum class Curl { refused, userinfo, plain };

struct ReadingRow {
    const char *name;
    const char *url;
    Curl curl;
    const char *recorded;  // as the cassette holds it
};

const ReadingRow reading_rows[] = {
    {"plain", "http://h/x", Curl::plain, "http://h/x"},
    {"user_password", "http://u:p@h/x", Curl::userinfo, "http://redacted@h/x"},
    {"question_mark_in_password", "http://u:p?q@h/x", Curl::refused, "http://redacted@h/x"},
    {"hash_in_password", "http://u:p#q@h/x", Curl::refused, "http://redacted@h/x"},
    {"slash_in_password", "http://u:p/q@h/x", Curl::refused, "http://redacted@h/x"},
    {"password_past_the_port_range", "http://u:123456?x@h/", Curl::refused, "http://redacted@h/"},
    // An empty port: libcurl would send the rest to the host "u" as a query;
    // the text up to the path is taken as user information all the same.
    {"password_after_empty_port", "http://u:?pw@h/x", Curl::plain, "http://redacted@h/x"},
    {"port_then_query_with_at", "http://h:8080?mail=a@b", Curl::plain, "http://h:8080?mail=a@b"},
    {"empty_port_path_query_at", "http://h:/x?m=a@b", Curl::plain, "http://h:/x?m=a@b"},
    {"query_with_at", "http://h?a=1@x", Curl::plain, "http://h?a=1@x"},
    {"user_with_question_mark", "http://us?er@h/x", Curl::plain, "http://us?er@h/x"},
    {"fragment_with_at", "http://u:p@h#a@b", Curl::userinfo, "http://redacted@h#a@b"},
    {"ipv6_with_port", "http://[::1]:80/x", Curl::plain, "http://[::1]:80/x"},
    {"ipv6_userinfo", "http://u:p@[::1]:80/x", Curl::userinfo, "http://redacted@[::1]:80/x"},
    {"no_slashes_guessed", "http:u:pw@h/x", Curl::userinfo, "redacted@h/x"},
    {"one_slash", "http:/u:pw@h/x", Curl::userinfo, "http:/redacted@h/x"},
    {"three_slashes", "http:///u:pw@h/x", Curl::userinfo, "http:///redacted@h/x"},
    {"options_form", "u;opt@h/x", Curl::userinfo, "redacted@h/x"},
    {"encoded_at", "http://h%40x@y/z", Curl::userinfo, "http://redacted@y/z"},
};

Curl curl_reading(const char *url) {
    CURLU *u = curl_url();
    if (!u) return Curl::refused;
    Curl r = Curl::refused;
    if (curl_url_set(u, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        r = Curl::plain;
        for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
            char *v = nullptr;
            if (curl_url_get(u, part, &v, 0) == CURLUE_OK) r = Curl::userinfo;
            curl_free(v);
        }
    }
    curl_url_cleanup(u);
    return r;
}

TEST(CassetteUserinfo, FoundAsLibcurlReadsTheUrl) {
    namespace cd = dt::cassette_detail;
    for (const auto &row : reading_rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(curl_reading(row.url), row.curl) << "the row's claim about libcurl";
        EXPECT_EQ(cd::without_userinfo(row.url), row.recorded);
        // Whatever libcurl would send as user information never stays.
        if (row.curl == Curl::userinfo) {
            EXPECT_NE(cd::without_userinfo(row.url), row.url);
        }
    }
}

// ---- Request lines as the libcurl transport sends them --------------------------------

drannel_http_request request_of(const char *method, const char *url,
                                const std::vector<const char *> &lines) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = method;
    rq.url = url;
    rq.headers = lines.empty() ? nullptr : lines.data();
    rq.header_count = lines.size();
    return rq;
}

nlohmann::json read_json(const std::string &file) {
    return nlohmann::json::parse(testenv::read_file(file));
}

TEST(CassetteRequestLines, ManagedLinesAreNotWrittenAndATokenNever) {
    dt::mock live;
    live.reply("GET", "http://h/me", 200, "", "me");
    testenv::TempDir dir;
    const std::string file = dir.file("lines.json");
    const std::vector<const char *> lines = {
        "Host: other",          "content-length: 5",  "AUTHORIZATION: Bearer LINE-SECRET",
        "Accept-Encoding: br",  "X-Keep: 1",          "Hostname: kept",
        "Cookie;SEMI-SECRET",
        // libcurl's "Name;" form names the header as the colon does; a
        // semicolon with more after it is no header at all, never sent.
        "Authorization;",       "host;evil",          "Content-Length;",
        "ACCEPT-ENCODING;"};
    {
        dt::recorder rec(live.transport(), file);
        drannel_http_request rq = request_of("GET", "http://h/me", lines);
        rq.flags = DRANNEL_HTTP_F_BEARER;
        rq.password = "TOKEN-SECRET";
        EXPECT_EQ(testenv::run_recorded(rec.transport(), rq).body, "me");
        drannel_http_request plain = request_of("GET", "http://h/me", {});
        plain.flags = DRANNEL_HTTP_F_BEARER;  // a flag without a token: refused, not recorded
        EXPECT_EQ(testenv::run_recorded(rec.transport(), plain).err, "fake: bad request");
        EXPECT_EQ(rec.error(), "");
    }
    const std::string text = testenv::read_file(file);
    for (const char *secret : {"LINE-SECRET", "TOKEN-SECRET", "SEMI-SECRET"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    const auto doc = nlohmann::json::parse(text);
    const auto &rq = doc["exchanges"][0]["request"];
    EXPECT_EQ(rq["headers"], nlohmann::json::parse(
                                 R"(["X-Keep: 1", "Hostname: kept"])"));
    EXPECT_EQ(rq["bearer"], true);
    EXPECT_EQ(rq["credentials"], false);
    EXPECT_EQ(doc["exchanges"].size(), 1u);
}

// Every file in dir, side files and temporary leftovers included, as one text.
std::string every_file(const testenv::TempDir &dir) {
    std::string all;
    for (const auto &f : std::filesystem::directory_iterator(dir.path()))
        all += testenv::read_file(f.path().string());
    return all;
}

drannel_http_request with_token(drannel_http_request rq, const char *token) {
    rq.flags |= DRANNEL_HTTP_F_BEARER;
    rq.password = token;
    return rq;
}

// Labelled tokens: alice's and bob's exchanges on one URL are told apart in
// the file and on replay; a token without a label is "bearer": true as
// before; no token reaches any file.
TEST(CassetteLabels, EachTokensExchangeReplaysForItAndNoTokenIsWritten) {
    const char *alice = "ALICE-TOKEN-0123456789";
    const char *bob = "BOB-TOKEN-0123456789";
    const char *carol = "CAROL-TOKEN-0123456789";
    testenv::TempDir dir;
    const std::string file = dir.file("labels.json");
    auto labels = [&] {
        dt::cassette_options o;
        o.credential_labels = {{alice, "alice"}, {bob, "bob"}};
        return o;
    };
    {
        dt::mock live;
        live.sequence("GET", "http://h/me").then(200, "", "a").then(200, "", "b").then(200, "", "c");
        dt::cassette rec(file, live.transport(), labels());
        ASSERT_TRUE(rec.ok()) << rec.error();
        for (const char *t : {alice, bob, carol})
            testenv::run_recorded(rec.transport(), with_token(request_of("GET", "http://h/me", {}), t));
        EXPECT_EQ(rec.recorded(), 3u) << rec.error();
    }
    const std::string all = every_file(dir);
    for (const char *t : {alice, bob, carol, "TOKEN-0123"}) EXPECT_EQ(all.find(t), std::string::npos) << t;
    const auto doc = nlohmann::json::parse(testenv::read_file(file));
    EXPECT_EQ(doc["exchanges"][0]["request"]["bearer"], "alice");
    EXPECT_EQ(doc["exchanges"][1]["request"]["bearer"], "bob");
    EXPECT_EQ(doc["exchanges"][2]["request"]["bearer"], true);

    // Replayed in another order, each labelled token gets its own answer; an
    // unlabelled one the unlabelled entry only.
    auto o = labels();
    o.mode = dt::record_mode::none;
    dt::cassette c(file, nullptr, o);
    ASSERT_TRUE(c.ok()) << c.error();
    auto got = [&](const char *t) {
        const Got g = testenv::run_recorded(c.transport(), with_token(request_of("GET", "http://h/me", {}), t));
        return g.rc == 0 ? g.body : "ERR";
    };
    EXPECT_EQ(got(bob), "b");
    EXPECT_EQ(got(carol), "c");
    EXPECT_EQ(got(alice), "a");
    EXPECT_EQ(got(bob), "b");      // repeats its own last answer
    EXPECT_EQ(got(carol), "c");
    EXPECT_EQ(got(nullptr), "c");  // without a token: only the unlabelled entry fits
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
    EXPECT_EQ(c.verify().text().find("TOKEN"), std::string::npos);

    // Without labels, an old session replays the file in recorded order.
    dt::cassette plain(file, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(testenv::run_recorded(plain.transport(), with_token(request_of("GET", "http://h/me", {}), bob)).body, "c");
}

// A recorder made with a session's options records by the same rules; with
// options it cannot keep, it records nothing and fails every request.
TEST(CassetteLabels, ARecorderTakesTheSameOptions) {
    testenv::TempDir dir;
    dt::mock live;
    live.reply("GET", "http://h/x?k=KEY-SECRET", 200, "", "KEY-SECRET");
    {
        dt::cassette_options o;
        o.credential_labels = {{"TOKEN-A", "a"}};
        o.secrets = {{"KEY-SECRET", "<k>"}};
        o.before_record = [](dt::recorded_exchange &x) { return x.request.bearer; };
        dt::recorder rec(live.transport(), dir.file("rec.json"), o);
        const auto rq = request_of("GET", "http://h/x?k=KEY-SECRET", {});
        EXPECT_EQ(testenv::run_recorded(rec.transport(), with_token(rq, "TOKEN-A")).body, "KEY-SECRET");
        EXPECT_EQ(testenv::run_recorded(rec.transport(), rq).body, "KEY-SECRET");  // dropped
        EXPECT_EQ(rec.size(), 1u) << rec.error();
    }
    const std::string all = every_file(dir);
    for (const char *t : {"TOKEN-A", "KEY-SECRET"}) EXPECT_EQ(all.find(t), std::string::npos) << t;
    const auto doc = nlohmann::json::parse(testenv::read_file(dir.file("rec.json")));
    ASSERT_EQ(doc["exchanges"].size(), 1u);
    EXPECT_EQ(doc["exchanges"][0]["request"]["url"], "http://h/x?k=<k>");
    EXPECT_EQ(doc["exchanges"][0]["request"]["bearer"], "a");
    EXPECT_EQ(doc["exchanges"][0]["response"]["body"]["text"], "<k>");

    // A braced list still means the constructor taking redacted names.
    dt::recorder plain(live.transport(), dir.file("plain.json"), {});
    EXPECT_EQ(plain.error(), "");

    dt::cassette_options bad;
    bad.credential_labels = {{"TOKEN-A", ""}};
    dt::recorder rec(live.transport(), dir.file("bad.json"), bad);
    const Got g = send(rec.transport(), "GET", "http://h/x?k=KEY-SECRET");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "recorder: " + dir.file("bad.json") +
                         ": credential_labels[0]: the label is empty or not plain UTF-8 text");
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.json")));
}

TEST(CassetteLabels, BadLabelsAreRefusedAndTheGivenTokensWiped) {
    testenv::TempDir dir;
    for (const auto &[token, label, why] :
         {std::tuple{"", "x", "credential_labels[0]: the token is empty"},
          std::tuple{"t", "", "credential_labels[0]: the label is empty or not plain UTF-8 text"},
          std::tuple{"t", "a\nb", "credential_labels[0]: the label is empty or not plain UTF-8 text"}}) {
        dt::cassette_options o;
        o.credential_labels = {{token, label}};
        dt::cassette c(dir.file("bad.json"), drannel_http_fake(), o);
        EXPECT_EQ(c.error(), dir.file("bad.json") + ": " + why);
        EXPECT_EQ(send(c.transport(), "GET", "http://h/").rc, -1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("bad.json")));
    const auto doc = R"({"drannel_cassette": 2, "exchanges": [{"request": {"method": "GET",
        "url": "http://h/", "bearer": ""}, "response": {"status": 200}}]})";
    const std::string f = dir.file("empty-label.json");
    testenv::write_file(f, doc);
    dt::cassette c(f, nullptr, {.mode = dt::record_mode::none});
    EXPECT_EQ(c.error(), f + ": exchanges[0].request.bearer: an empty label or one holding a NUL byte");
}

// Listed values are replaced wherever they occur (URL, query, request and
// response lines, bodies inline and in side files, messages), and replay
// matches a request made with the real values.
TEST(CassetteSecrets, ReplacedEverywhereAndReplayStillMatches) {
    const std::string big = std::string(70000, 'x') + "RESP-SECRET" + std::string(100, 'y');
    testenv::TempDir dir;
    const std::string file = dir.file("secrets.json");
    auto opts = [] {
        dt::cassette_options o;
        o.secrets = {{"API-KEY-1", "<api-key>"}, {"RESP-SECRET", "<resp>"},
                     {"API-KEY-1-LONGER", "<long>"}};
        o.match_body = true;
        o.body_file_threshold = 1024;
        return o;
    };
    const std::vector<const char *> lines = {"X-Key: API-KEY-1", "X-Other: keep"};
    const std::string body = R"({"key": "API-KEY-1-LONGER"})";
    auto ask = [&](const drannel_http *t, const char *url) {
        drannel_http_request rq = request_of("POST", url, lines);
        rq.body = body.data();
        rq.body_len = body.size();
        return testenv::run_recorded(t, rq);
    };
    {
        dt::mock live;
        live.reply("POST", "http://h/a?key=API-KEY-1&n=1", 200, "X-Echo: RESP-SECRET", "RESP-SECRET");
        live.reply("POST", "http://h/big?key=API-KEY-1", 200, "", big);
        live.fail("POST", "http://h/f?key=API-KEY-1", "failed on http://h/f?key=API-KEY-1");
        dt::cassette rec(file, live.transport(), opts());
        EXPECT_EQ(ask(rec.transport(), "http://h/a?key=API-KEY-1&n=1").body, "RESP-SECRET");
        EXPECT_TRUE(ask(rec.transport(), "http://h/big?key=API-KEY-1").body == big);
        EXPECT_EQ(ask(rec.transport(), "http://h/f?key=API-KEY-1").rc, -1);
        EXPECT_EQ(rec.recorded(), 3u) << rec.error();
    }
    const std::string all = every_file(dir);
    for (const char *v : {"API-KEY", "RESP-SECRET"}) EXPECT_EQ(all.find(v), std::string::npos) << v;
    const auto doc = nlohmann::json::parse(testenv::read_file(file));
    const auto &x0 = doc["exchanges"][0];
    EXPECT_EQ(x0["request"]["url"], "http://h/a?key=<api-key>&n=1");
    EXPECT_EQ(x0["request"]["headers"][0], "X-Key: <api-key>");
    EXPECT_EQ(x0["request"]["body"]["text"], R"({"key": "<long>"})");
    EXPECT_EQ(x0["response"]["headers"][0], "X-Echo: <resp>");
    EXPECT_EQ(x0["response"]["body"]["text"], "<resp>");
    EXPECT_EQ(doc["exchanges"][2]["error"], "failed on http://h/f?key=<api-key>");
    const std::string side = dir.file(doc["exchanges"][1]["response"]["body"]["file"].get<std::string>());
    EXPECT_TRUE(testenv::read_file(side) == std::string(70000, 'x') + "<resp>" + std::string(100, 'y'));

    auto o = opts();
    o.mode = dt::record_mode::none;
    dt::cassette c(file, nullptr, o);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(ask(c.transport(), "http://h/a?key=API-KEY-1&n=1").body, "<resp>");
    EXPECT_EQ(ask(c.transport(), "http://h/big?key=API-KEY-1").body.size(), 70106u);
    EXPECT_EQ(ask(c.transport(), "http://h/f?key=API-KEY-1").err, "failed on http://h/f?key=<api-key>");
    // Without the secrets the real values match nothing, and the message
    // names the URL as it was matched.
    o.secrets = {{"API-KEY-1", "<api-key>"}};
    dt::cassette other(file, nullptr, o);
    const Got g = ask(other.transport(), "http://h/a?key=API-KEY-1&n=1");
    EXPECT_EQ(g.err, "cassette: no recorded exchange for POST http://h/a?key=<api-key>&n=1");
}

// A body arriving in pieces: a value cut by a piece's end is still replaced,
// at every place of the cut.
TEST(CassetteSecrets, AValueSplitAcrossPiecesIsReplaced) {
    namespace cd = drannel::testing::cassette_detail;
    dt::cassette_options o;
    o.secrets = {{"SECRET", "<s>"}, {"SEC", "<short>"}, {"", "ignored"}};
    cd::scrub_rules r;
    ASSERT_EQ(cd::take_rules(o, &r), "");
    EXPECT_TRUE(o.secrets.empty());
    const std::string text = "aSECRETbSECcSECRESECRET";
    const std::string want = "a<s>b<short>c<short>RE<s>";
    EXPECT_EQ(r.apply(text), want);
    for (size_t cut = 0; cut <= text.size(); cut++) {
        for (size_t cut2 = cut; cut2 <= text.size(); cut2++) {
            cd::scrub_rules::stream st(r);
            std::string out = st.feed(std::string_view(text).substr(0, cut));
            out += st.feed(std::string_view(text).substr(cut, cut2 - cut));
            out += st.feed(std::string_view(text).substr(cut2));
            out += st.finish();
            ASSERT_EQ(out, want) << "cut at " << cut << " and " << cut2;
        }
    }
}

// before_record sees each exchange as it is to be written and may rewrite or
// drop it; a hook that throws drops it and says so.
TEST(CassetteBeforeRecord, RewritesAndDrops) {
    testenv::TempDir dir;
    const std::string file = dir.file("hook.json");
    std::vector<std::string> seen;
    {
        dt::mock live;
        live.reply("GET", "http://h/keep", 200, "X-Id: 7", R"({"access_token": "T-123"})");
        live.reply("GET", "http://h/drop", 200, "", "dropped");
        live.reply("GET", "http://h/throw", 200, "", "thrown");
        dt::cassette_options o;
        o.secrets = {{"API-KEY", "<k>"}};
        o.before_record = [&](dt::recorded_exchange &x) {
            seen.push_back(x.request.url + " " + std::to_string(x.response.status) + " " +
                           (x.response.headers.empty() ? "" : x.response.headers[0]) + " " +
                           x.response.body);
            if (x.request.url == "http://h/throw") throw std::runtime_error("hook");
            if (x.request.url == "http://h/drop") return false;
            x.response.body = R"({"access_token": "<token>"})";
            x.request.headers.clear();
            return true;
        };
        dt::cassette rec(file, live.transport(), std::move(o));
        const std::vector<const char *> line = {"X-Key: API-KEY"};
        for (const char *u : {"http://h/keep", "http://h/drop", "http://h/throw"}) {
            const Got g = testenv::run_recorded(rec.transport(), request_of("GET", u, line));
            EXPECT_EQ(g.rc, 0);  // the host gets the live answer whatever is written
        }
        EXPECT_EQ(rec.recorded(), 1u);
        EXPECT_EQ(rec.error(), file + ": exchanges[1] was not recorded (before_record threw)");
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], R"(http://h/keep 200 X-Id: 7 {"access_token": "T-123"})");
    const std::string text = testenv::read_file(file);
    EXPECT_EQ(text.find("T-123"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find("thrown"), std::string::npos);
    const auto doc = nlohmann::json::parse(text);
    ASSERT_EQ(doc["exchanges"].size(), 1u);
    EXPECT_EQ(doc["exchanges"][0]["request"]["headers"], nlohmann::json::array());
    EXPECT_EQ(doc["exchanges"][0]["response"]["body"]["text"], R"({"access_token": "<token>"})");
}

// A request the libcurl transport refuses is recorded with the same
// redaction as any other: nothing after a line break survives.
// A request the libcurl transport refuses is no exchange and is not
// recorded: nothing of it, after a line break or not, reaches the file.
TEST(CassetteRequestLines, ARefusedRequestKeepsNoSecret) {
    testenv::Watchdog wd(30);
    const testenv::ClosedPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x";
    const struct {
        const char *name;
        const char *line;
    } rows[] = {
        {"injected_line", "X-Ok: 1\r\nCookie: c=INJECTED-SECRET"},
        {"bare_line_feed", "X-Ok: 1\nX-Api-Key: INJECTED-SECRET"},
        {"named_with_blank", "X-Api-Key : INJECTED-SECRET"},
        {"leading_blank", " Authorization: Bearer INJECTED-SECRET"},
        {"leading_tab", "\tX-Api-Key: INJECTED-SECRET"},
    };
    testenv::TempDir dir;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file(std::string(row.name) + ".json");
        Got got;
        {
            dt::recorder rec(drannel_http_curl(), file, {"x-api-key"});
            got = testenv::run_recorded(rec.transport(), request_of("GET", url.c_str(), {row.line}));
        }
        EXPECT_EQ(got.rc, -1);
        EXPECT_EQ(got.err, "bad header");
        const std::string text = testenv::read_file(file);
        EXPECT_EQ(text.find("INJECTED-SECRET"), std::string::npos) << text;
        const auto doc = nlohmann::json::parse(text);
        EXPECT_TRUE(doc["exchanges"].empty()) << text;
    }
}

// ---- Header bytes -----------------------------------------------------------------------

// Header values that are not UTF-8 are kept byte for byte and replayed so,
// through the cassette session and through a mock.
TEST(CassetteHeaders, BytesThatAreNotUtf8RoundTrip) {
    const std::string latin1 = "caf\xe9 \xff\xfe";
    testenv::TempDir dir;
    const std::string file = dir.file("bytes.json");
    Got live;
    {
        dt::mock server;
        server.reply("GET", "http://h/b", 200, "X-Name: " + latin1 + "\nX-Plain: ok\n", "b");
        dt::recorder rec(server.transport(), file);
        Ask a;
        a.headers = {"X-Sent: " + latin1};
        live = send(rec.transport(), "GET", "http://h/b", a);
    }
    ASSERT_EQ(live.get("X-Name"), latin1);
    const auto doc = read_json(file);
    const auto &x = doc["exchanges"][0];
    EXPECT_EQ(x["response"]["headers"][0], nlohmann::json({{"base64", "WC1OYW1lOiBjYWbpIP/+"}}));
    EXPECT_EQ(x["response"]["headers"][1], "X-Plain: ok");
    EXPECT_EQ(x["request"]["headers"][0], nlohmann::json({{"base64", "WC1TZW50OiBjYWbpIP/+"}}));
    {
        dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
        expect_same(live, send(c.transport(), "GET", "http://h/b"));
        EXPECT_TRUE(c.verify().ok()) << c.verify().text();
    }
    dt::mock m;
    ASSERT_TRUE(dt::load_cassette(file, m).ok());
    expect_same(live, send(m.transport(), "GET", "http://h/b"));
}

std::string one_exchange(const nlohmann::json &headers) {
    return nlohmann::json({{"drannel_cassette", 2},
                           {"exchanges",
                            {{{"request", {{"method", "GET"}, {"url", "u"}}},
                              {"response", {{"status", 200}, {"headers", headers}}}}}}})
        .dump();
}

// The fake delivers names up to 127 bytes and values up to 511: a mock is
// scripted with exactly those, and refused past them; a cassette session
// has no such limit. A NUL cannot reach a callback, so neither takes one.
TEST(CassetteHeaders, LimitsOfTheMockAndOfTheSession) {
    const std::string n127(127, 'n');
    const std::string n128(128, 'n');
    const std::string v511(511, 'v');
    const std::string v600(600, 'v');
    const struct {
        const char *name;
        nlohmann::json line;
        const char *mock_error;     // "" when the mock takes it
        const char *session_error;  // "" when the session takes it
        std::string name_out, value_out;
    } rows[] = {
        {"name_127", n127 + ": x", "", "", n127, "x"},
        {"name_128", n128 + ": x", "exchanges[0].response.headers[0]: name longer than 127 bytes",
         "", n128, "x"},
        {"value_511", "V: " + v511, "", "", "V", v511},
        {"value_600", "V: " + v600, "exchanges[0].response.headers[0]: value longer than 511 bytes",
         "", "V", v600},
        {"nul_in_value", std::string("V: a\0b", 6),
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte",
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte", "", ""},
        {"nul_in_base64_value", nlohmann::json({{"base64", "VjogYQBi"}}),
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte",
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte", "", ""},
        {"line_feed_in_base64", nlohmann::json({{"base64", "VjogYQpC"}}),
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte",
         "exchanges[0].response.headers[0]: holds a line break or a NUL byte", "", ""},
    };
    testenv::TempDir dir;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file(std::string(row.name) + ".json");
        testenv::write_file(file, one_exchange(nlohmann::json::array({row.line})));
        {
            dt::mock m;
            const auto r = dt::load_cassette(file, m);
            EXPECT_EQ(r.error, *row.mock_error ? file + ": " + row.mock_error : "");
            if (r.ok()) {
                const Got g = send(m.transport(), "GET", "u");
                EXPECT_EQ(g.get(row.name_out), row.value_out);
            }
        }
        dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
        EXPECT_EQ(c.error(), *row.session_error ? file + ": " + row.session_error : "");
        if (c.ok()) {
            const Got g = send(c.transport(), "GET", "u");
            EXPECT_EQ(g.get(row.name_out), row.value_out);
        } else {
            EXPECT_EQ(send(c.transport(), "GET", "u").err, "cassette: " + c.error());
        }
    }
}

// What the recorder writes loads: a long header value and more exchanges
// than the fake has routes, recorded and replayed.
TEST(CassetteHeaders, WhatTheRecorderWritesReplays) {
    testenv::Watchdog wd(60);
    const std::string csp = "default-src 'self'; " + std::string(2000, 'x');
    WireServer ws([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {"Content-Security-Policy: " + csp}, "p"));
    });
    testenv::TempDir dir;
    const std::string file = dir.file("big.json");
    const std::string url = ws.url("/page");
    std::vector<Got> live;
    {
        dt::recorder rec(drannel_http_curl(), file);
        for (int i = 0; i < 300; i++) live.push_back(send(rec.transport(), "GET", url));
        EXPECT_EQ(rec.error(), "");
    }
    ASSERT_EQ(live[0].get("Content-Security-Policy"), csp);
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.loaded(), 300u);
    for (const Got &g : live) expect_same(g, send(c.transport(), "GET", url));
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
}

// ---- Unknown members -----------------------------------------------------------------------

TEST(CassetteRefusedFile, UnknownMembersAreNamed) {
    const struct {
        const char *name;
        const char *text;
        const char *error;
    } rows[] = {
        {"response_bodyy", RESPONSE("{\"status\":200,\"bodyy\":{\"text\":\"x\"}}"),
         "exchanges[1].response: unknown member bodyy"},
        {"top_level", "{\"drannel_cassette\":1,\"exchanges\":[],\"comment\":1}",
         "unknown member comment"},
        {"exchange", WITH("{" REQ ",\"error\":\"x\",\"note\":1}"), "exchanges[1]: unknown member note"},
        {"request", WITH("{\"request\":{\"method\":\"GET\",\"url\":\"u\",\"header\":[]},\"error\":\"x\"}"),
         "exchanges[1].request: unknown member header"},
        {"body", RESPONSE("{\"status\":200,\"body\":{\"txt\":\"x\"}}"),
         "exchanges[1].response.body: unknown member txt"},
        {"header_object", RESPONSE("{\"status\":200,\"headers\":[{\"base64\":\"QTog\",\"x\":1}]}"),
         "exchanges[1].response.headers[0]: unknown member x"},
    };
    testenv::TempDir dir;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.file("u.json");
        testenv::write_file(file, row.text);
        dt::mock m;
        EXPECT_EQ(dt::load_cassette(file, m).error, file + ": " + row.error);
        EXPECT_EQ(m.fake_routes(), 0u);
        dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
        EXPECT_EQ(c.error(), file + ": " + row.error);
    }
}

// ---- Files on disk -------------------------------------------------------------------------

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The cassette is created privately and renamed into place, and so is each
// exchange added: a symlink planted at the old fixed temporary name, or at
// the cassette's own path (before the recorder made it, or after, the file
// moved away), is never followed; its target keeps its bytes.
TEST(CassetteFiles, PlantedSymlinksAreNotFollowed) {
    const struct {
        const char *name;
        const char *planted;  // the name beside the cassette where the link sits
    } rows[] = {{"fixed_tmp_name", "c.json.tmp"}, {"cassette_itself", "c.json"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testenv::TempDir dir;
        const std::string file = dir.file("c.json");
        const std::string victim = dir.file("victim");
        testenv::write_file(victim, "precious");
        ASSERT_EQ(symlink(victim.c_str(), dir.file(row.planted).c_str()), 0);
        dt::mock server;
        server.reply("GET", "http://h/x", 200, "", "x");
        {
            dt::recorder rec(server.transport(), file);
            send(rec.transport(), "GET", "http://h/x");
            // A link planted at the path after the recorder made its file
            // is replaced by the next exchange's file, not written through;
            // the file moved away keeps what it had.
            if (std::string(row.planted) == "c.json.tmp") {
                ASSERT_EQ(std::rename(file.c_str(), dir.file("moved.json").c_str()), 0);
                ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
            }
            send(rec.transport(), "GET", "http://h/x");
            EXPECT_EQ(rec.error(), "");
        }
        EXPECT_EQ(testenv::read_file(victim), "precious");
        struct stat st {};
        ASSERT_EQ(lstat(dir.file(row.planted).c_str(), &st), 0);
        if (std::string(row.planted) != "c.json") {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << "someone else's file is left alone";
            EXPECT_EQ(read_json(dir.file("moved.json"))["exchanges"].size(), 1u);
        }
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced, not followed";
        EXPECT_EQ(read_json(file)["exchanges"].size(), 2u);
    }
}

// A cassette that cannot be put in place leaves nothing behind but what was
// there: the temporary file is removed, a directory in the way is kept.
TEST(CassetteFiles, AFailedCreationRemovesOnlyWhatItMade) {
    testenv::TempDir dir;
    const std::string file = dir.file("taken");
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    testenv::write_file(dir.file("taken/inside"), "kept");
    dt::mock server;
    dt::recorder rec(server.transport(), file);
    EXPECT_EQ(rec.error(), file + ": cannot be written (renaming into place: Is a directory)");
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"taken"});
    EXPECT_EQ(testenv::read_file(dir.file("taken/inside")), "kept");
    dt::recorder nowhere(server.transport(), dir.file("no/such/dir/c.json"));
    EXPECT_EQ(nowhere.error(), dir.file("no/such/dir/c.json") +
                                   ": cannot be written (creating a temporary file beside it: No "
                                   "such file or directory)");
}

// Each exchange is written once: the file after n exchanges is the file
// after n - 1 with one entry added before its closing lines, and it is a
// complete cassette at every step; no temporary file stays.
TEST(CassetteFiles, EachExchangeIsAppendedOnce) {
    testenv::TempDir dir;
    const std::string file = dir.file("grow.json");
    dt::mock server;
    server.reply("GET", "http://h/x", 200, "", "x");
    dt::recorder rec(server.transport(), file);
    std::string before = testenv::read_file(file);
    EXPECT_EQ(read_json(file)["exchanges"].size(), 0u);
    const std::string tail = "\n  ]\n}\n";
    for (size_t n = 1; n <= 4; n++) {
        send(rec.transport(), "GET", "http://h/x");
        const std::string now = testenv::read_file(file);
        ASSERT_EQ(now.compare(0, before.size() - tail.size(), before, 0, before.size() - tail.size()), 0)
            << "earlier bytes rewritten";
        EXPECT_EQ(nlohmann::json::parse(now)["exchanges"].size(), n);
        before = now;
    }
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"grow.json"});
}

// A recording in a child process: a recorder over a mock answering GET
// http://h/a ("first"), GET http://h/b ("second") and GET http://h/big
// (big_body), with the first two already recorded before `then` runs.
// The child reports one line to the parent through a pipe.
constexpr size_t big_body = 150000;

struct RecordingChild {
    pid_t pid = -1;
    int from_child = -1;
    int to_child = -1;

    template <class F>
    RecordingChild(const std::string &file, F &&then) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            dt::mock server;
            server.reply("GET", "http://h/a", 200, "", "first");
            server.reply("GET", "http://h/b", 200, "", "second");
            server.reply("GET", "http://h/big", 200, "", std::string(big_body, 'k'));
            dt::recorder rec(server.transport(), file, {}, size_t{1} << 20);
            const bool ok = send(rec.transport(), "GET", "http://h/a").body == "first" &&
                            send(rec.transport(), "GET", "http://h/b").body == "second" &&
                            rec.error().empty();
            _exit(ok ? then(rec, up[1], down[0]) : 90);
        }
        close(up[1]);
        close(down[0]);
        from_child = up[0];
        to_child = down[1];
    }
    ~RecordingChild() {
        if (from_child >= 0) close(from_child);
        if (to_child >= 0) close(to_child);
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // What the child said, up to a newline or its end.
    std::string line() const {
        std::string s;
        char c;
        while (read(from_child, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    int status() {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) return -1;
        pid = -1;
        return st;
    }
};

void say(int fd, const std::string &s) {
    const std::string l = s + "\n";
    (void)!write(fd, l.data(), l.size());
}

// What a cassette holding a then b replays: both answers, and nothing for
// the big request that was not recorded.
void expect_replays_a_and_b(const std::string &file) {
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.loaded(), 2u);
    EXPECT_EQ(send(c.transport(), "GET", "http://h/a").body, "first");
    EXPECT_EQ(send(c.transport(), "GET", "http://h/b").body, "second");
    EXPECT_EQ(send(c.transport(), "GET", "http://h/big").rc, -1);
    dt::mock m;
    const auto r = dt::load_cassette(file, m);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.exchanges, 2u);
}

// An append that runs into a file size limit loses nothing: the cassette
// keeps the exchanges before it and loads, error() names the exchange, the
// step and the reason, and a later exchange that fits is added.
TEST(CassetteFiles, AnAppendPastAFileSizeLimitLosesNothing) {
    testenv::TempDir dir;
    const std::string file = dir.file("limit.json");
    RecordingChild child(file, [&](dt::recorder &rec, int up, int down) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) return 91;
        const rlim_t limit = static_cast<rlim_t>(st.st_size) + 4096;
        const rlimit rl{limit, limit};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &rl) != 0) return 92;
        const Got big = send(rec.transport(), "GET", "http://h/big");
        if (big.rc != 0 || big.body.size() != big_body) return 93;  // the host is served
        say(up, rec.error());
        char go;
        if (read(down, &go, 1) != 1) return 94;
        const Got again = send(rec.transport(), "GET", "http://h/a");
        say(up, std::to_string(rec.size()) + " " + rec.error());
        return again.body == "first" ? 0 : 95;
    });
    ASSERT_GT(child.pid, 0);
    testenv::Watchdog dog(60, "file size limit test");  // the parent's: no thread crosses a fork
    EXPECT_EQ(child.line(), file +
                                ": exchanges[2] was not recorded (the cassette: writing: File too "
                                "large); the file keeps the 2 exchanges before it");
    expect_replays_a_and_b(file);
    EXPECT_EQ(names_in(dir.file("")), std::vector<std::string>{"limit.json"})
        << "the failed copy is removed";
    (void)!write(child.to_child, "g", 1);
    EXPECT_EQ(child.line().substr(0, 2), "3 ") << "the first problem stays in error()";
    const int st = child.status();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto doc = read_json(file);
    ASSERT_EQ(doc["exchanges"].size(), 3u);
    EXPECT_EQ(doc["exchanges"][2]["request"]["url"], "http://h/a");
}

}  // namespace

// A process killed in the middle of a write: armed in a child, the next
// pwrite of at least stop_at bytes writes half of them, tells the parent
// through stopped_fd and waits to be killed.
namespace stop_write {
std::atomic<size_t> stop_at{0};
int stopped_fd = -1;
}  // namespace stop_write

extern "C" ssize_t pwrite(int fd, const void *p, size_t n, off_t at) {
    using real_fn = ssize_t (*)(int, const void *, size_t, off_t);
    // With a 64-bit off_t over a 32-bit long, glibc names this pwrite64.
    static const auto real = reinterpret_cast<real_fn>(
        dlsym(RTLD_NEXT, sizeof(off_t) > sizeof(long) ? "pwrite64" : "pwrite"));
    const size_t stop = stop_write::stop_at.load();
    if (stop == 0 || n < stop) return real(fd, p, n, at);
    (void)real(fd, p, n / 2, at);
    (void)!write(stop_write::stopped_fd, "w", 1);
    for (;;) pause();
}

namespace {

// SIGKILL in the middle of writing a large exchange: the path still names
// the cassette of the exchanges before it.
TEST(CassetteFiles, AProcessKilledMidAppendLosesNothing) {
    testenv::TempDir dir;
    const std::string file = dir.file("killed.json");
    RecordingChild child(file, [&](dt::recorder &rec, int up, int) {
        stop_write::stopped_fd = up;
        stop_write::stop_at = big_body;
        send(rec.transport(), "GET", "http://h/big");
        return 96;  // the write was not stopped
    });
    ASSERT_GT(child.pid, 0);
    testenv::Watchdog dog(60, "killed append test");
    char c = 0;
    ASSERT_EQ(read(child.from_child, &c, 1), 1) << "the child never reached the write";
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    const int st = child.status();
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    expect_replays_a_and_b(file);
}

// Bodies past the threshold live in side files, in both directions; they
// replay byte for byte, and a side file that does not match is refused.
TEST(CassetteFiles, LargeBodiesGoToSideFiles) {
    const std::string big = blob(300000);
    testenv::TempDir dir;
    const std::string file = dir.file("side.json");
    Got live;
    {
        dt::mock server;
        server.reply("POST", "http://h/up", 201, "X: 1\n", big);
        dt::recorder rec(server.transport(), file, {}, 1000);
        Ask a;
        a.body = big.substr(0, 5000);
        live = send(rec.transport(), "POST", "http://h/up", a);
        EXPECT_EQ(rec.error(), "");
    }
    ASSERT_EQ(live.body, big);
    EXPECT_EQ(names_in(dir.file("")),
              (std::vector<std::string>{"side.json", "side.json.0.request.bin",
                                        "side.json.0.response.bin"}));
    const auto doc = read_json(file);
    EXPECT_EQ(doc["exchanges"][0]["response"]["body"],
              nlohmann::json({{"file", "side.json.0.response.bin"}, {"size", 300000}}));
    EXPECT_EQ(doc["exchanges"][0]["request"]["body"],
              nlohmann::json({{"file", "side.json.0.request.bin"}, {"size", 5000}}));
    EXPECT_EQ(testenv::read_file(dir.file("side.json.0.response.bin")), big);
    {
        dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
        ASSERT_TRUE(c.ok()) << c.error();
        const Got g = send(c.transport(), "POST", "http://h/up");
        expect_same(live, g);
        EXPECT_EQ(g.pieces, 5u) << "delivered in pieces of 64 KiB";
    }
    {
        dt::mock m;
        ASSERT_TRUE(dt::load_cassette(file, m).ok());
        expect_same(live, send(m.transport(), "POST", "http://h/up"));
    }
    const struct {
        const char *name;
        nlohmann::json body;
        std::string error;
    } bad[] = {
        {"short_file", {{"file", "side.json.0.response.bin"}, {"size", 300001}},
         "exchanges[0].response.body.file: side.json.0.response.bin holds 300000 bytes, the "
         "cassette says 300001"},
        {"long_file", {{"file", "side.json.0.response.bin"}, {"size", 299999}},
         "exchanges[0].response.body.file: side.json.0.response.bin holds 300000 bytes, the "
         "cassette says 299999"},
        {"missing_file", {{"file", "gone.bin"}, {"size", 1}},
         "exchanges[0].response.body.file: gone.bin cannot be read"},
        {"path_not_name", {{"file", "../side.json.0.response.bin"}, {"size", 300000}},
         "exchanges[0].response.body.file: not a plain file name beside the cassette"},
        // Cut at the NUL, the name would be that of the real side file.
        {"nul_in_name",
         {{"file", std::string("side.json.0.response.bin\0.x", 27)}, {"size", 300000}},
         "exchanges[0].response.body.file: not a plain file name beside the cassette"},
        {"no_size", {{"file", "side.json.0.response.bin"}}, "exchanges[0].response.body.size: missing"},
        {"negative_size", {{"file", "side.json.0.response.bin"}, {"size", -1}},
         "exchanges[0].response.body.size: not a whole number of bytes"},
        {"size_without_file", {{"text", "x"}, {"size", 1}},
         "exchanges[0].response.body: size belongs with file"},
        // A link beside the cassette is no file beside it: it could name any.
        {"planted_symlink", {{"file", "link.bin"}, {"size", 300000}},
         "exchanges[0].response.body.file: link.bin cannot be read"},
    };
    testenv::TempDir elsewhere;
    testenv::write_file(elsewhere.file("private"), big);
    ASSERT_EQ(symlink(elsewhere.file("private").c_str(), dir.file("link.bin").c_str()), 0);
    for (const auto &row : bad) {
        SCOPED_TRACE(row.name);
        auto d = doc;
        d["exchanges"][0]["response"]["body"] = row.body;
        const std::string f2 = dir.file("bad.json");
        testenv::write_file(f2, d.dump());
        dt::mock m;
        EXPECT_EQ(dt::load_cassette(f2, m).error, f2 + ": " + row.error);
        dt::cassette c(f2, nullptr, {.mode = dt::record_mode::none});
        EXPECT_EQ(c.error(), f2 + ": " + row.error);
    }
}

// The threshold is the longest body kept inline, in either direction: a
// body of exactly body_file_threshold bytes is written in the cassette, one
// byte more goes to a side file.
TEST(CassetteFiles, ABodyOfExactlyTheThresholdStaysInline) {
    constexpr size_t threshold = 1000;
    testenv::TempDir dir;
    const std::string file = dir.file("edge.json");
    const struct {
        const char *name;
        size_t request;   // body bytes sent
        size_t response;  // body bytes answered
    } rows[] = {{"request_at", threshold, 1},
                {"request_past", threshold + 1, 1},
                {"response_at", 0, threshold},
                {"response_past", 0, threshold + 1}};
    const auto url = [](size_t i) { return "http://h/edge/" + std::to_string(i); };
    {
        dt::mock server;
        for (size_t i = 0; i < std::size(rows); i++)
            server.reply("POST", url(i), 200, "", std::string(rows[i].response, 'r'));
        dt::recorder rec(server.transport(), file, {}, threshold);
        for (size_t i = 0; i < std::size(rows); i++) {
            Ask a;
            a.body = std::string(rows[i].request, 'q');
            send(rec.transport(), "POST", url(i), a);
        }
        ASSERT_EQ(rec.error(), "");
    }
    const auto doc = read_json(file);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        const auto &x = doc["exchanges"][i];
        const auto expect_body = [&](const nlohmann::json &body, size_t n, char c,
                                     const char *kind) {
            if (n <= threshold) {
                EXPECT_EQ(body, nlohmann::json({{"text", std::string(n, c)}}));
            } else {
                const std::string name = "edge.json." + std::to_string(i) + "." + kind + ".bin";
                EXPECT_EQ(body, nlohmann::json({{"file", name}, {"size", n}}));
                EXPECT_EQ(testenv::read_file(dir.file(name)), std::string(n, c));
            }
        };
        expect_body(x["request"]["body"], rows[i].request, 'q', "request");
        expect_body(x["response"]["body"], rows[i].response, 'r', "response");
    }
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none, .match_body = true});
    ASSERT_TRUE(c.ok()) << c.error();
    for (size_t i = 0; i < std::size(rows); i++) {
        Ask a;
        a.body = std::string(rows[i].request, 'q');
        EXPECT_EQ(send(c.transport(), "POST", url(i), a).body, std::string(rows[i].response, 'r'))
            << rows[i].name;
    }
}

// ---- Sessions: record modes, matching, base URLs ----------------------------------------

// A server that answers every GET of http://h/... with its path and a
// count, so that a replayed answer and a fresh one differ.
struct CountingServer {
    dt::mock m;
    CountingServer() {
        for (const char *p : {"/a", "/b", "/c"})
            m.sequence("GET", (std::string("http://h") + p).c_str())
                .then(200, "", std::string(p) + " 1")
                .then(200, "", std::string(p) + " 2")
                .then(200, "", std::string(p) + " 3");
    }
    size_t served() const { return m.journal().size(); }
};

TEST(CassetteModes, EachModeRecordsAndReplaysAsNamed) {
    const struct {
        const char *name;
        dt::record_mode mode;
        bool file_first;                  // a cassette of GET /a exists beforehand
        std::vector<const char *> paths;  // asked in order
        std::vector<std::string> bodies;  // what the host gets ("ERR" for a failure)
        size_t served;                    // requests the server saw
        size_t in_file;                   // exchanges in the file afterwards
    } rows[] = {
        {"once_without_file_records", dt::record_mode::once, false, {"/a", "/b"}, {"/a 1", "/b 1"}, 2, 2},
        {"once_with_file_replays", dt::record_mode::once, true, {"/a", "/b"}, {"/a 0", "ERR"}, 0, 1},
        {"none_replays_only", dt::record_mode::none, true, {"/a", "/a", "/b"}, {"/a 0", "/a 0", "ERR"}, 0, 1},
        {"new_episodes_adds", dt::record_mode::new_episodes, true, {"/a", "/b", "/a"},
         {"/a 0", "/b 1", "/a 1"}, 2, 3},
        {"new_episodes_without_file", dt::record_mode::new_episodes, false, {"/a"}, {"/a 1"}, 1, 1},
        {"all_records_afresh", dt::record_mode::all, true, {"/a"}, {"/a 1"}, 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testenv::TempDir dir;
        const std::string file = dir.file("m.json");
        if (row.file_first) {
            dt::mock old;
            old.reply("GET", "http://h/a", 200, "", "/a 0");
            dt::recorder rec(old.transport(), file);
            send(rec.transport(), "GET", "http://h/a");
        }
        CountingServer server;
        {
            dt::cassette c(file, server.m.transport(), {.mode = row.mode});
            ASSERT_TRUE(c.ok()) << c.error();
            for (size_t i = 0; i < row.paths.size(); i++) {
                const Got g = send(c.transport(), "GET", std::string("http://h") + row.paths[i]);
                EXPECT_EQ(g.rc == 0 ? g.body : "ERR", row.bodies[i]) << i;
            }
        }
        EXPECT_EQ(server.served(), row.served);
        EXPECT_EQ(read_json(file)["exchanges"].size(), row.in_file);
    }
}

TEST(CassetteModes, NoneWithoutAFileFailsEveryRequest) {
    testenv::TempDir dir;
    const std::string file = dir.file("absent.json");
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    EXPECT_EQ(c.error(), file + ": cannot be read");
    const Got g = send(c.transport(), "GET", "http://h/a");
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(g.err, "cassette: " + file + ": cannot be read");
    EXPECT_FALSE(c.verify().ok());
    struct stat st {};
    EXPECT_NE(stat(file.c_str(), &st), 0) << "replay only creates nothing";
}

// An unmatched request in replay is an error the host sees and the report
// names; entries never used are listed; a first v1 cassette loads.
TEST(CassetteModes, TheReportNamesUnmatchedAndUnusedEntries) {
    dt::cassette c(GREETING_CASSETTE_V1, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.loaded(), 2u);
    const Got first = send(c.transport(), "GET", "http://greeter.test/greeting");
    EXPECT_EQ(first.code, 503);
    const Got other = send(c.transport(), "GET", "http://greeter.test/other\r\n- all fine");
    EXPECT_EQ(other.err,
              "cassette: no recorded exchange for GET http://greeter.test/other\r\n- all fine");
    EXPECT_EQ(c.verify().text(),
              "2 problems with the cassette " GREETING_CASSETTE_V1 ":\n"
              "- unmatched request GET http://greeter.test/other\\x0d\\x0a- all fine\n"
              "- exchanges[1] (GET http://greeter.test/greeting) was never used\n");
    EXPECT_EQ(send(c.transport(), "GET", "http://greeter.test/greeting").code, 200);
    EXPECT_EQ(send(c.transport(), "GET", "http://greeter.test/greeting").code, 200)
        << "the last answer repeats";
}

// The report quotes as the kit's reports do: a backslash is escaped too, so
// the text "\x0a" in a URL cannot pass for an escaped line feed, and a cut
// text says how long it was.
TEST(CassetteModes, TheReportQuotesTextsAsTheKitDoes) {
    dt::cassette c(GREETING_CASSETTE_V1, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(send(c.transport(), "GET", "http://greeter.test/greeting").code, 503);
    EXPECT_EQ(send(c.transport(), "GET", "http://greeter.test/greeting").code, 200);
    send(c.transport(), "GET", "http://greeter.test/a\\x0a- all fine");
    const std::string long_url = "http://greeter.test/" + std::string(300, 'p');
    send(c.transport(), "GET", long_url);
    EXPECT_EQ(c.verify().text(),
              "2 problems with the cassette " GREETING_CASSETTE_V1 ":\n"
              "- unmatched request GET http://greeter.test/a\\\\x0a- all fine\n"
              "- unmatched request GET " +
                  long_url.substr(0, 200) + "...[320 bytes]\n");
}

struct MatchRow {
    const char *name;
    dt::cassette_options opts;
    const char *url;       // as replayed
    const char *body;      // the replayed request's body (null: none)
    const char *expected;  // the answer's body, or "ERR"
};

TEST(CassetteMatching, QueryOrderAndBodies) {
    testenv::TempDir dir;
    const std::string file = dir.file("match.json");
    {
        dt::mock server;
        server.reply("GET", "http://h/q?a=1&b=2", 200, "", "query");
        server.reply("POST", "http://h/j", 200, "", "json");
        dt::recorder rec(server.transport(), file);
        send(rec.transport(), "GET", "http://h/q?a=1&b=2");
        Ask a;
        a.body = R"({"x": 1, "y": [true, null]})";
        send(rec.transport(), "POST", "http://h/j", a);
    }
    const MatchRow rows[] = {
        {"query_as_recorded", {}, "http://h/q?a=1&b=2", nullptr, "query"},
        {"query_reordered_by_default", {}, "http://h/q?b=2&a=1", nullptr, "ERR"},
        {"query_reordered_allowed", {.match_query_any_order = true}, "http://h/q?b=2&a=1", nullptr, "query"},
        {"query_other_value", {.match_query_any_order = true}, "http://h/q?b=3&a=1", nullptr, "ERR"},
        {"body_ignored_by_default", {}, "http://h/j", "anything", "json"},
        {"body_bytes_differ", {.match_body = true}, "http://h/j", R"({"y":[true,null],"x":1})", "ERR"},
        {"body_same_meaning", {.match_json_body = true}, "http://h/j", R"({"y":[true,null],"x":1})", "json"},
        {"body_other_meaning", {.match_json_body = true}, "http://h/j", R"({"y":[true],"x":1})", "ERR"},
        {"body_not_json", {.match_json_body = true}, "http://h/j", "{", "ERR"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto o = row.opts;
        o.mode = dt::record_mode::none;
        dt::cassette c(file, nullptr, o);
        ASSERT_TRUE(c.ok()) << c.error();
        Ask a;
        if (row.body) a.body = row.body;
        const Got g = send(c.transport(), row.body ? "POST" : "GET", row.url, a);
        EXPECT_EQ(g.rc == 0 ? g.body : "ERR", row.expected);
    }
}

// match_headers: the named lines (case folded) must be the recorded ones,
// value for value and in order; other lines never count.
TEST(CassetteMatching, NamedHeaderLinesMustMatch) {
    testenv::TempDir dir;
    const std::string file = dir.file("headers.json");
    {
        dt::mock server;
        server.sequence("GET", "http://h/r").then(200, "", "t1").then(200, "", "t2");
        dt::recorder rec(server.transport(), file);
        for (const char *tenant : {"X-Tenant: t1", "X-Tenant: t2"})
            testenv::run_recorded(rec.transport(),
                                  request_of("GET", "http://h/r",
                                             {"Accept: application/json", tenant, "X-Other: 1"}));
    }
    struct Row {
        const char *name;
        std::vector<const char *> lines;
        const char *expected;
    };
    const Row rows[] = {
        {"as_recorded", {"Accept: application/json", "X-Tenant: t2", "X-Other: 1"}, "t2"},
        {"names_folded_and_others_ignored", {"accept:  application/json ", "x-tenant: t1"}, "t1"},
        {"other_tenant", {"Accept: application/json", "X-Tenant: t3"}, "ERR"},
        {"tenant_missing", {"Accept: application/json"}, "ERR"},
        {"tenant_twice", {"Accept: application/json", "X-Tenant: t1", "X-Tenant: t1"}, "ERR"},
        {"accept_differs", {"Accept: text/html", "X-Tenant: t1"}, "ERR"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        dt::cassette c(file, nullptr,
                       {.mode = dt::record_mode::none, .match_headers = {"Accept", "X-TENANT"}});
        ASSERT_TRUE(c.ok()) << c.error();
        const Got g = testenv::run_recorded(c.transport(), request_of("GET", "http://h/r", row.lines));
        EXPECT_EQ(g.rc == 0 ? g.body : "ERR", row.expected);
    }
    // Without match_headers the lines do not count.
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    EXPECT_EQ(testenv::run_recorded(c.transport(), request_of("GET", "http://h/r", {})).body, "t1");
}

// JSON bodies match by meaning, and a number only the same number: compared
// by value, digit for digit, never through a double.
TEST(CassetteMatching, JsonNumbersAreTheSameNumberOrNoMatch) {
    const std::string deep_a = std::string(300, '[') + "1" + std::string(300, ']');
    const std::string deep_b = std::string(300, '[') + " 1.0 " + std::string(300, ']');
    const std::string deeper = std::string(600, '[') + "1" + std::string(600, ']');
    const struct {
        const char *name;
        std::string recorded;
        std::string replayed;
        bool match;
    } rows[] = {
        {"big_integers_one_apart", R"({"order": 100000000000000000000001, "amount": 5})",
         R"({"order": 100000000000000000000002, "amount": 5})", false},
        {"big_integer_members_reordered", R"({"order": 100000000000000000000001, "amount": 5})",
         R"({"amount":5,"order":100000000000000000000001})", true},
        {"past_uint64_by_one", "18446744073709551615", "18446744073709551616", false},
        {"past_int64_by_one", "-9223372036854775808", "-9223372036854775809", false},
        {"integer_and_the_double_nearest", "9007199254740993", "9007199254740992.0", false},
        {"decimals_one_double_apart", "0.1", "0.10000000000000001", false},
        {"below_the_smallest_double", "1e-400", "0", false},
        {"below_the_smallest_double_apart", "1e-400", "1e-401", false},
        {"one_and_one_point_zero", "[1]", "[1.0]", true},
        {"one_in_other_forms", "[1, 1, 1, 1]", "[1.00, 1e0, 10e-1, 0.1e1]", true},
        {"big_integer_and_its_decimal_form", "100000000000000000000001",
         "100000000000000000000001.000", true},
        {"exponent_and_digits", "100", "1e2", true},
        {"exponent_in_capitals_with_sign", "100", "1E+2", true},
        {"other_exponent", "1e2", "1e3", false},
        {"exponent_past_int64", "1e-1000000000000000000000", "10e-1000000000000000000001", true},
        {"exponent_past_int64_apart", "1e-1000000000000000000000", "1e-1000000000000000000001", false},
        {"negative_zero", "[0, 0, 0]", "[-0, -0.0, 0e7]", true},
        {"sign", "1", "-1", false},
        {"string_is_not_a_number", R"({"a": 1})", R"({"a": "1"})", false},
        {"numbers_inside_strings_are_text", R"({"a": "1e2"})", R"({"a": "100"})", false},
        {"escapes_are_their_characters", R"({"a": "A"})", R"({"\u0061": "\u0041"})", true},
        {"array_order_counts", "[1, 2]", "[2, 1]", false},
        {"a_repeated_member_means_nothing", R"({"a": 1, "a": 2})", R"({"a": 2})", false},
        {"a_repeated_member_in_the_same_bytes", R"({"a": 1, "a": 2})", R"({"a": 1, "a": 2})", true},
        {"nested_300_deep", deep_a, deep_b, true},
        {"nested_past_the_depth_bound", deeper, deeper + " ", false},
    };
    testenv::TempDir dir;
    const std::string file = dir.file("numbers.json");
    const auto url = [](size_t i) { return "http://h/pay/" + std::to_string(i); };
    {
        dt::mock server;
        for (size_t i = 0; i < std::size(rows); i++)
            server.reply("POST", url(i), 200, "", rows[i].name);
        dt::recorder rec(server.transport(), file);
        for (size_t i = 0; i < std::size(rows); i++) {
            Ask a;
            a.body = rows[i].recorded;
            ASSERT_EQ(send(rec.transport(), "POST", url(i), a).body, rows[i].name);
        }
        ASSERT_EQ(rec.error(), "");
    }
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none, .match_json_body = true});
    ASSERT_TRUE(c.ok()) << c.error();
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        Ask a;
        a.body = rows[i].replayed;
        const Got g = send(c.transport(), "POST", url(i), a);
        EXPECT_EQ(g.rc == 0 ? g.body : "ERR", rows[i].match ? rows[i].name : "ERR");
    }
}

// Identical requests take the identical entries in recorded order, also
// when bodies are matched and the entries differ in theirs.
TEST(CassetteMatching, RepeatedRequestsReplayInRecordedOrder) {
    testenv::TempDir dir;
    const std::string file = dir.file("order.json");
    {
        dt::mock server;
        server.sequence("GET", "http://h/n").then(200, "", "1").then(200, "", "2").then(500, "", "3");
        dt::recorder rec(server.transport(), file);
        for (int i = 0; i < 3; i++) send(rec.transport(), "GET", "http://h/n");
    }
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    std::string got;
    for (int i = 0; i < 5; i++) got += send(c.transport(), "GET", "http://h/n").body;
    EXPECT_EQ(got, "12333");
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
}

// A cassette recorded against one origin replays against another with
// base_url (scheme, host and port rewritten, the rest kept); without it,
// the host gets one clear message and the report one line.
TEST(CassetteBaseUrl, ReplaysAgainstAnotherOrigin) {
    testenv::TempDir dir;
    const std::string file = dir.file("port.json");
    {
        dt::mock server;
        server.reply("GET", "http://127.0.0.1:1111/v1/x?k=1", 200, "", "x");
        server.reply("GET", "http://cdn.test/y", 200, "", "y");
        // An origin the recorded one is a prefix of is another origin.
        server.reply("GET", "http://127.0.0.1:11112/z", 200, "", "z");
        // User information is no part of the origin: the URL still moves.
        server.reply("GET", "http://alice:pw@127.0.0.1:1111/v1/u", 200, "", "u");
        dt::recorder rec(server.transport(), file);
        send(rec.transport(), "GET", "http://127.0.0.1:1111/v1/x?k=1");
        send(rec.transport(), "GET", "http://cdn.test/y");
        send(rec.transport(), "GET", "http://127.0.0.1:11112/z");
        send(rec.transport(), "GET", "http://alice:pw@127.0.0.1:1111/v1/u");
    }
    {
        dt::cassette c(file, nullptr,
                       {.mode = dt::record_mode::none, .base_url = "http://127.0.0.1:2222/"});
        ASSERT_TRUE(c.ok()) << c.error();
        EXPECT_EQ(send(c.transport(), "GET", "http://127.0.0.1:2222/v1/x?k=1").body, "x");
        EXPECT_EQ(send(c.transport(), "GET", "http://cdn.test/y").body, "y")
            << "another origin of the cassette stays as recorded";
        EXPECT_EQ(send(c.transport(), "GET", "http://127.0.0.1:11112/z").body, "z");
        EXPECT_EQ(send(c.transport(), "GET", "http://alice:pw@127.0.0.1:2222/v1/u").body, "u");
        EXPECT_TRUE(c.verify().ok()) << c.verify().text();
    }
    {
        dt::mock m;
        ASSERT_TRUE(dt::load_cassette(file, m, {.base_url = "https://api.test:8443"}).ok());
        EXPECT_EQ(send(m.transport(), "GET", "https://api.test:8443/v1/x?k=1").body, "x");
        EXPECT_EQ(send(m.transport(), "GET", "http://127.0.0.1:11112/z").body, "z");
    }
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(send(c.transport(), "GET", "http://127.0.0.1:2222/v1/x?k=1").err,
                  "cassette: the cassette was recorded against http://127.0.0.1:1111, not "
                  "http://127.0.0.1:2222: load it with base_url = \"http://127.0.0.1:2222\"");
    // An origin quoted in the report cannot forge a line of its own.
    send(c.transport(), "GET", "http://evil\r\n- all expectations met\r\n\x7f/z");
    const std::string text = c.verify().text();
    EXPECT_EQ(text.find("\n- all expectations met"), std::string::npos) << text;
    EXPECT_NE(text.find("not http://evil\\x0d\\x0a- all expectations met\\x0d\\x0a\\x7f: load it"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("- the cassette was recorded against http://127.0.0.1:1111, not "
                        "http://127.0.0.1:2222: load it with base_url = \"http://127.0.0.1:2222\" (3 times)\n"),
              std::string::npos)
        << text;
    for (const char *bad : {"http://h/path", "h:1", "http://u@h", "http://"}) {
        SCOPED_TRACE(bad);
        dt::cassette b(file, nullptr, {.mode = dt::record_mode::none, .base_url = bad});
        EXPECT_EQ(b.error(), file + ": base_url " + bad + " is not scheme://host[:port]");
        dt::mock m;
        EXPECT_EQ(dt::load_cassette(file, m, {.base_url = bad}).error,
                  file + ": base_url " + bad + " is not scheme://host[:port]");
    }
}

// Recording new episodes against another origin writes them as made
// against the cassette's own, so the file keeps one origin.
TEST(CassetteBaseUrl, NewEpisodesKeepTheCassettesOrigin) {
    testenv::TempDir dir;
    const std::string file = dir.file("mixed.json");
    {
        dt::mock server;
        server.reply("GET", "http://127.0.0.1:1111/a", 200, "", "a");
        dt::recorder rec(server.transport(), file);
        send(rec.transport(), "GET", "http://127.0.0.1:1111/a");
    }
    dt::mock server;
    server.reply("GET", "http://127.0.0.1:2222/b", 200, "", "b");
    server.reply("GET", "http://alice:pw@127.0.0.1:2222/c", 200, "", "c");
    {
        dt::cassette c(file, server.transport(),
                       {.mode = dt::record_mode::new_episodes, .base_url = "http://127.0.0.1:2222"});
        EXPECT_EQ(send(c.transport(), "GET", "http://127.0.0.1:2222/a").body, "a");
        EXPECT_EQ(send(c.transport(), "GET", "http://127.0.0.1:2222/b").body, "b");
        EXPECT_EQ(send(c.transport(), "GET", "http://alice:pw@127.0.0.1:2222/c").body, "c");
        EXPECT_EQ(c.recorded(), 2u);
    }
    const auto doc = read_json(file);
    EXPECT_EQ(doc["drannel_cassette"], 2);
    EXPECT_EQ(doc["exchanges"][0]["request"]["url"], "http://127.0.0.1:1111/a");
    EXPECT_EQ(doc["exchanges"][1]["request"]["url"], "http://127.0.0.1:1111/b");
    EXPECT_EQ(doc["exchanges"][2]["request"]["url"], "http://redacted@127.0.0.1:1111/c");
}


// Threads record through one recorder (small bodies inline, larger ones in
// side files) and replay through one session: every exchange is in the
// file once, and each thread gets its own answers back.
TEST(CassetteConcurrency, ThreadsRecordAndReplay) {
    testenv::Watchdog wd(60);
    constexpr int threads = 8;
    constexpr int each = 25;
    auto url_of = [](int t, int i) {
        return "http://h/t" + std::to_string(t) + "/" + std::to_string(i);
    };
    auto body_of = [](int t, int i) {
        return std::string(static_cast<size_t>(i % 2 ? 1000 : 10), static_cast<char>('a' + t));
    };
    dt::mock server;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < each; i++)
            server.reply("GET", url_of(t, i).c_str(), 200, "X-T: " + std::to_string(t) + "\n",
                         body_of(t, i));
    testenv::TempDir dir;
    const std::string file = dir.file("threads.json");
    {
        dt::recorder rec(server.transport(), file, {}, 100);
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < each; i++) send(rec.transport(), "GET", url_of(t, i));
            });
        for (auto &th : ts) th.join();
        EXPECT_EQ(rec.error(), "");
        EXPECT_EQ(rec.size(), size_t{threads * each});
    }
    EXPECT_EQ(read_json(file)["exchanges"].size(), size_t{threads * each});
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                const Got g = send(c.transport(), "GET", url_of(t, i));
                if (g.body != body_of(t, i) || g.get("X-T") != std::to_string(t)) wrong[static_cast<size_t>(t)]++;
            }
        });
    for (auto &th : ts) th.join();
    EXPECT_EQ(wrong, std::vector<int>(threads, 0));
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
}

// Eight threads record 240 exchanges into one cassette from a live server,
// each thread asking its own six URLs five times with a body of its own
// (some in side files), and replay them offline: each request gets the
// answer recorded for it, in the order it was recorded, whatever order the
// threads' appends reached the file in.
TEST(CassetteConcurrency, EightThreadsRecord240ExchangesAndEachReplaysItsOwn) {
    testenv::Watchdog wd(120);
    constexpr int threads = 8;
    constexpr int each = 30;
    constexpr size_t threshold = 512;
    WireServer srv([](WireConn &c, const WireRequest &r) {
        c.send(WireServer::response("200 OK", {"X-Echo: " + r.method + " " + r.target},
                                    "answer to " + r.body));
    });
    auto url_of = [&](int t, int i) { return srv.url("/t" + std::to_string(t) + "/u" + std::to_string(i % 6)); };
    auto method_of = [](int i) { return i % 2 ? "PUT" : "POST"; };
    auto body_of = [](int t, int i) {
        // Appended piece by piece: GCC 12 misreads "t" + std::to_string(t) in
        // an optimised build as a memcpy onto itself (a false -Wrestrict).
        std::string b = "t";
        b.append(std::to_string(t)).append(" i").append(std::to_string(i)).append(" ");
        return b.append(i % 3 == 0 ? 2 * threshold : 20, static_cast<char>('a' + t));
    };
    auto wrong_answer = [&](const Got &g, int t, int i) {
        return g.rc != 0 || g.code != 200 || g.body != "answer to " + body_of(t, i) ||
               g.get("X-Echo") != std::string(method_of(i)) + " " + url_of(t, i).substr(url_of(t, i).find("/t"));
    };
    auto run = [&](const drannel_http *transport) {
        std::vector<int> wrong(threads, 0);
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < each; i++) {
                    Ask ask;
                    ask.body = body_of(t, i);
                    if (wrong_answer(send(transport, method_of(i), url_of(t, i), ask), t, i))
                        wrong[static_cast<size_t>(t)]++;
                }
            });
        for (auto &th : ts) th.join();
        return wrong;
    };
    testenv::TempDir dir;
    const std::string file = dir.file("threads.json");
    {
        dt::cassette rec(file, drannel_http_curl(), {.mode = dt::record_mode::once, .body_file_threshold = threshold});
        ASSERT_TRUE(rec.recording());
        EXPECT_EQ(run(rec.transport()), std::vector<int>(threads, 0));
        EXPECT_EQ(rec.error(), "");
        EXPECT_EQ(rec.recorded(), size_t{threads * each});
    }
    EXPECT_EQ(srv.request_count(), size_t{threads * each});
    EXPECT_EQ(read_json(file)["exchanges"].size(), size_t{threads * each});
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none, .body_file_threshold = threshold});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c.loaded(), size_t{threads * each});
    EXPECT_EQ(run(c.transport()), std::vector<int>(threads, 0));
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
    EXPECT_EQ(srv.request_count(), size_t{threads * each}); // nothing went out
}


// A URL and a message that are not UTF-8 are kept byte for byte too; a
// request no transport serves (a method that is no token) is passed on and
// not recorded, so that what is recorded always loads.
TEST(CassetteHeaders, UrlsAndMessagesThatAreNotUtf8) {
    const std::string url = "http://h/caf\xe9";
    const std::string failing = "http://h/fail\xff";
    dt::mock server;
    server.reply("GET", url.c_str(), 200, "", "ok");
    server.fail("GET", failing.c_str(), "no \xff way");
    testenv::TempDir dir;
    const std::string file = dir.file("url.json");
    {
        dt::recorder rec(server.transport(), file);
        EXPECT_EQ(send(rec.transport(), "GET", url).body, "ok");
        EXPECT_EQ(send(rec.transport(), "GET", failing).err, "no \xff way");
        EXPECT_EQ(send(rec.transport(), "G T", url).err, "fake: bad method");
        EXPECT_EQ(rec.size(), 2u);
    }
    const auto doc = read_json(file);
    EXPECT_EQ(doc["exchanges"][0]["request"]["url"], nlohmann::json({{"base64", "aHR0cDovL2gvY2Fm6Q=="}}));
    dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(send(c.transport(), "GET", url).body, "ok");
    EXPECT_EQ(send(c.transport(), "GET", failing).err, "no \xff way");
    EXPECT_EQ(send(c.transport(), "G T", url).err, "cassette: bad request");
    EXPECT_TRUE(c.verify().ok()) << c.verify().text();
}

}  // namespace
