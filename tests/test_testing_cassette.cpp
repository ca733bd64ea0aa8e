// Cassettes: exchanges recorded through the libcurl transport against real
// servers on loopback, replayed offline through the mock; redaction; and
// every way a cassette file can be refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "nginx.h"
#include "test_testing_host.h"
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
    const int port = testenv::free_port();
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
    EXPECT_EQ(rq["headers"], nlohmann::json::parse(R"(["Authorization: [redacted]",
        "cookie: [redacted]", "Proxy-Authorization: [redacted]", "X-Api-Key: [redacted]",
        "X-Visible: shown"])"));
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
    const std::string host = "127.0.0.1:" + std::to_string(testenv::free_port());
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
      "drannel_cassette": 1,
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
        BadCassette{"NewerVersion", "{\"drannel_cassette\":2,\"exchanges\":[" GOOD "]}",
                    "version 2 is newer than this kit reads (1)"},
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
                    "exchanges[1].response.body: needs exactly one of text and base64"},
        BadCassette{"BodyNeither", RESPONSE("{\"status\":200,\"body\":{}}"),
                    "exchanges[1].response.body: needs exactly one of text and base64"},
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
    for (int i = 0; i < 200; i++)
        xs.push_back({{"request", {{"method", "GET"}, {"url", "u" + std::to_string(i)}}},
                      {"response", {{"status", 200}}}});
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
    } rows[] = {{"recorded", DRANNEL_HTTP_REQUEST_SIZE, 1}, {"short_record", 64, 0}};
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

}  // namespace
