// SPDX-License-Identifier: MIT
// What goes out is what the kit says goes out: one table of requests, each
// row sent by the libcurl transport to the scripted server and through the
// mock, the recorder and the C++ face, and the header lines the server read
// compared with the mock's exchange::wire().
//
// The rule for the lines libcurl writes itself: they are listed by nobody
// and left out of the server's lines before the comparison. Host,
// Content-Length and Authorization always are libcurl's (no host's line goes
// out under those names), and "Accept: */*" is when no host's line names
// Accept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "drannel-http.h"
#include "drannel/cassette.hpp"
#include "drannel/http.hpp"
#include "drannel/testing.hpp"
#include "recorded.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

namespace dt = drannel::testing;
namespace http = drannel::http;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;
using Lines = std::vector<std::string>;

bool named(std::string_view line, std::string_view name) {
    if (line.size() <= name.size()) return false;
    const char sep = line[name.size()];
    return (sep == ':' || sep == ';') && http::detail::fold_eq(line.substr(0, name.size()), name);
}

// The server's lines less those libcurl writes itself (see the rule above).
Lines sent_by_the_host_or_the_transport(const WireRequest &q, const Lines &host_lines) {
    bool accept_given = false;
    for (const std::string &l : host_lines) accept_given = accept_given || named(l, "accept");
    Lines out;
    for (const std::string &l : q.headers) {
        if (named(l, "host") || named(l, "content-length") || named(l, "authorization")) continue;
        if (!accept_given && l == "Accept: */*") continue;
        out.push_back(l);
    }
    return out;
}

Lines listed(const std::vector<dt::wire_line> &w) {
    Lines out;
    for (const dt::wire_line &l : w)
        if (!l.dropped) out.push_back(l.text);
    return out;
}

struct Row {
    const char *name;
    const char *method;
    Lines lines;
    const char *body;  // null: none
    uint32_t flags;
    Lines want;        // what the server reads of the host's and the transport's lines
};
// Test names already say which row ran; print just that.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

const Row kRows[] = {
    {"PutJsonWithoutAType", "PUT", {"X-Request-Id: 7"}, "{\"a\":1}", 0,
     {"X-Request-Id: 7", "Accept-Encoding: identity"}},
    {"PostWithoutAType", "POST", {}, "a=1&b=2", 0, {"Accept-Encoding: identity"}},
    {"PostWithAType", "POST", {"Content-Type: application/json"}, "{}", 0,
     {"Content-Type: application/json", "Accept-Encoding: identity"}},
    {"PostEmptyBodyWithoutAType", "POST", {}, "", 0, {"Accept-Encoding: identity"}},
    {"PostTypeRemovedByTheHost", "POST", {"Content-Type:"}, "x", 0, {"Accept-Encoding: identity"}},
    {"PostEmptyTypeInTheSemicolonForm", "POST", {"Content-Type;"}, "x", 0,
     {"Content-Type:", "Accept-Encoding: identity"}},
    {"PatchWithoutAType", "PATCH", {"X-A: 1"}, "[1]", 0, {"X-A: 1", "Accept-Encoding: identity"}},
    {"DeleteWithoutABody", "DELETE", {}, nullptr, 0, {"Accept-Encoding: identity"}},
    {"Get", "GET", {"X-A: 1"}, nullptr, 0, {"X-A: 1", "Accept-Encoding: identity"}},
    {"GetCompressed", "GET", {}, nullptr, DRANNEL_HTTP_F_COMPRESS,
     {"Accept-Encoding: gzip, deflate"}},
    {"GetWithTheHostsAccept", "GET", {"Accept: application/json"}, nullptr, 0,
     {"Accept: application/json", "Accept-Encoding: identity"}},
    {"GetWithAcceptRemoved", "GET", {"Accept:"}, nullptr, 0, {"Accept-Encoding: identity"}},
    {"Head", "HEAD", {"X-A: 1"}, nullptr, 0, {"X-A: 1", "Accept-Encoding: identity"}},
    {"GetWithLinesThatDoNotGoOut", "GET",
     {"Host: evil", "Content-Length: 9", "Accept-Encoding: br", "X-Blank: ", "NoColon",
      "X-Semi; x", "X-Empty;", "X-Kept:as given  "},
     nullptr, 0, {"X-Empty:", "X-Kept:as given  ", "Accept-Encoding: identity"}},
};

class WireLines : public ::testing::TestWithParam<Row> {
protected:
    // The request of the row, with its lines and body, for url.
    drannel_http_request request(const std::string &url, std::vector<const char *> *ptrs) const {
        const Row &r = GetParam();
        ptrs->clear();
        for (const std::string &l : r.lines) ptrs->push_back(l.c_str());
        drannel_http_request rq{};
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = r.method;
        rq.url = url.c_str();
        rq.headers = ptrs->empty() ? nullptr : ptrs->data();
        rq.header_count = ptrs->size();
        if (r.body) {
            rq.body = r.body;
            rq.body_len = std::string_view(r.body).size();
        }
        rq.flags = r.flags;
        return rq;
    }
};

TEST_P(WireLines, TheServerReadsWhatTheMocksWireLists) {
    testenv::Watchdog wd(30);
    const Row &r = GetParam();
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
    });
    const std::string url = ws.url("/w");
    std::vector<const char *> ptrs;

    const testenv::Recorded live = testenv::run_recorded(drannel_http_curl(), request(url, &ptrs));
    ASSERT_EQ(live.rc, 0) << live.err;
    ASSERT_EQ(ws.request_count(), 1u);
    const WireRequest q = ws.requests()[0];
    const Lines on_the_wire = sent_by_the_host_or_the_transport(q, r.lines);
    EXPECT_EQ(on_the_wire, r.want) << q.raw;
    EXPECT_EQ(q.method, r.method);
    EXPECT_EQ(q.body, r.body ? r.body : "");

    dt::mock m;
    m.reply(r.method, url, 200, "", "ok");
    const testenv::Recorded mocked = testenv::run_recorded(m.transport(), request(url, &ptrs));
    ASSERT_EQ(mocked.rc, 0) << mocked.err;
    ASSERT_EQ(m.journal().size(), 1u);
    EXPECT_EQ(listed(m.journal().back().wire()), on_the_wire);
}

// The recorder writes the host's lines that go out, and only those (in the
// host's spelling: "X-Empty;" is kept as given, for matching on replay); the
// transport's own Accept-Encoding line follows from the flags.
TEST_P(WireLines, TheRecorderKeepsTheHostsLinesThatGoOut) {
    testenv::Watchdog wd(30);
    const Row &r = GetParam();
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
    });
    const std::string url = ws.url("/w");
    std::vector<const char *> ptrs;
    testenv::TempDir dir;
    const std::string file = dir.file("lines.json");
    {
        dt::recorder rec(drannel_http_curl(), file);
        const testenv::Recorded got = testenv::run_recorded(rec.transport(), request(url, &ptrs));
        ASSERT_EQ(got.rc, 0) << got.err;
    }
    ASSERT_EQ(ws.request_count(), 1u);
    const auto doc = nlohmann::json::parse(testenv::read_file(file));
    const auto &x = doc.at("exchanges");
    ASSERT_EQ(x.size(), 1u);
    Lines recorded;
    for (const auto &l : x[0].at("request").at("headers")) recorded.push_back(l.get<std::string>());
    for (std::string &l : recorded)
        if (!l.empty() && l.back() == ';' && l.find(':') == std::string::npos) l.back() = ':';
    Lines want = sent_by_the_host_or_the_transport(ws.requests()[0], r.lines);
    ASSERT_FALSE(want.empty());
    want.pop_back();  // the transport's Accept-Encoding line
    EXPECT_EQ(recorded, want);
}

INSTANTIATE_TEST_SUITE_P(Rows, WireLines, ::testing::ValuesIn(kRows),
                         [](const auto &i) { return std::string(i.param.name); });

// The C++ face: what its calls and builders put in the record is what the
// server reads, and what the mock's wire() lists.
struct FaceRow {
    const char *name;
    http::result<http::response> (*send)(const http::transport &t, const std::string &url);
    Lines want;
};
void PrintTo(const FaceRow &r, std::ostream *os) { *os << r.name; }

const FaceRow kFaceRows[] = {
    {"PutWithoutAType",
     [](const http::transport &t, const std::string &url) {
         return t.request(http::request_builder("PUT", url).header("X-Request-Id", "7").body("{\"a\":1}"));
     },
     {"X-Request-Id: 7", "Accept-Encoding: identity"}},
    {"PostWithoutAType",
     [](const http::transport &t, const std::string &url) { return t.post(url, "a=1"); },
     {"Accept-Encoding: identity"}},
    {"PostWithAType",
     [](const http::transport &t, const std::string &url) {
         return t.post(url, "{}", "application/json");
     },
     {"Content-Type: application/json", "Accept-Encoding: identity"}},
    {"Get", [](const http::transport &t, const std::string &url) { return t.get(url); },
     {"Accept-Encoding: identity"}},
    {"Head", [](const http::transport &t, const std::string &url) { return t.head(url); },
     {"Accept-Encoding: identity"}},
    {"HeaderWithAnEmptyValue",
     [](const http::transport &t, const std::string &url) {
         return t.request(http::request_builder("GET", url).header("X-Empty", "").header("X-A", "1"));
     },
     {"X-Empty:", "X-A: 1", "Accept-Encoding: identity"}},
    {"LineWithAnEmptyValue",
     [](const http::transport &t, const std::string &url) {
         return t.request(http::request_builder("GET", url).header("X-Empty:"));
     },
     {"X-Empty:", "Accept-Encoding: identity"}},
    {"HeaderOfBlanksOnly",
     [](const http::transport &t, const std::string &url) {
         return t.request(http::request_builder("GET", url).header("X-Blank", "   "));
     },
     {"X-Blank:", "Accept-Encoding: identity"}},
    {"ReplacedHeaderWithAnEmptyValue",
     [](const http::transport &t, const std::string &url) {
         return t.request(http::request_builder("GET", url).header("X-R", "1").replace_header("X-R", ""));
     },
     {"X-R:", "Accept-Encoding: identity"}},
};

class FaceWireLines : public ::testing::TestWithParam<FaceRow> {};

TEST_P(FaceWireLines, TheServerReadsWhatTheMocksWireLists) {
    testenv::Watchdog wd(30);
    const FaceRow &r = GetParam();
    WireServer ws([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
    });
    const std::string url = ws.url("/w");
    const auto live = r.send(http::transport(drannel_http_curl()), url);
    ASSERT_TRUE(live) << live.error().message();
    ASSERT_EQ(ws.request_count(), 1u);
    const Lines on_the_wire = sent_by_the_host_or_the_transport(ws.requests()[0], {});
    EXPECT_EQ(on_the_wire, r.want) << ws.requests()[0].raw;

    dt::mock m;
    m.reply(ws.requests()[0].method, url, 200, "", "ok");
    const auto mocked = r.send(http::transport(m.transport()), url);
    ASSERT_TRUE(mocked) << mocked.error().message();
    ASSERT_EQ(m.journal().size(), 1u);
    EXPECT_EQ(listed(m.journal().back().wire()), on_the_wire);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaceWireLines, ::testing::ValuesIn(kFaceRows),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
