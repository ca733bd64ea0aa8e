// SPDX-License-Identifier: MIT
// The table of request members (tests/support/request_lines.h) through every
// engine: the libcurl transport against the scripted server, the fake, the
// mock (its refusals and what its journal's wire() says goes out) and the
// recorder (what a cassette holds for the request). The fake and the mock
// refuse exactly what the libcurl transport refuses, with the fake's prefix,
// so a host suite on either meets every refusal of the wire.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"
#include "recorded.h"
#include "request_lines.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using request_lines::Row;
using testenv::WireConn;
using testenv::WireRequest;
using testenv::WireServer;

drannel_http_request request_of(const Row &row, const char *url) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = row.method;
    rq.url = url;
    rq.headers = row.headers.empty() ? nullptr : row.headers.data();
    rq.header_count = row.headers.size();
    rq.username = row.username;
    rq.password = row.password;
    rq.flags = row.flags;
    return rq;
}

class RequestLines : public ::testing::TestWithParam<Row> {};

TEST_P(RequestLines, TheLibcurlTransportRefusesBeforeSendingOrSendsAsTheRowSays) {
    const Row &row = GetParam();
    testenv::Watchdog wd(30, row.name);
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
        c.close();
    });
    const std::string url = srv.url("/x");
    const testenv::Recorded r = testenv::run_recorded(drannel_http_curl(), request_of(row, url.c_str()));
    if (row.refused) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, row.refused);
        EXPECT_FALSE(r.called());
        EXPECT_EQ(srv.connections(), 0) << "a refused request opened a connection";
        return;
    }
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    const std::vector<WireRequest> qs = srv.requests();
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].method, row.method);
    if (row.arrives) {
        EXPECT_NE(qs[0].raw.find(std::string("\r\n") + row.arrives + "\r\n"), std::string::npos)
            << qs[0].raw;
    }
    if (row.absent) {
        EXPECT_EQ(qs[0].raw.find(row.absent), std::string::npos) << qs[0].raw;
    }
}

TEST_P(RequestLines, TheFakeRefusesWhatTheLibcurlTransportRefusesUncountedUnsummarised) {
    const Row &row = GetParam();
    drannel_fake_reset();
    static const unsigned char ok[] = {'o', 'k'};
    ASSERT_EQ(drannel_fake_set(drannel_method_ok(row.method) ? row.method : "GET", "u", 200, nullptr,
                               ok, sizeof ok),
              0);
    const testenv::Recorded before = testenv::run_recorded(drannel_http_fake(), request_of(Row{
        "Before", "GET", {}, nullptr, nullptr, 0, nullptr, nullptr, nullptr}, "u"));
    ASSERT_EQ(before.rc, 0);
    const std::string summary = drannel_fake_last_request();

    const testenv::Recorded r = testenv::run_recorded(drannel_http_fake(), request_of(row, "u"));
    if (row.refused) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, std::string("fake: ") + row.refused);
        EXPECT_FALSE(r.called());
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 1u) << "a refused request was counted";
        EXPECT_EQ(drannel_fake_writes_sent(), 0u);
        EXPECT_EQ(summary, drannel_fake_last_request()) << "a refused request was summarised";
    } else {
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body, "ok");
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 2u);
    }
    drannel_fake_reset();
}

// The lines of the row's request the kit says go out (the host's own, not
// dropped), as the server reads them.
std::vector<std::string> sent_lines(const drannel::testing::exchange &x) {
    std::vector<std::string> out;
    for (const drannel::testing::wire_line &w : x.wire())
        if (!w.added && !w.dropped) out.push_back(w.text);
    return out;
}

TEST_P(RequestLines, TheMockRefusesUnjournalledOrItsWireSaysWhatTheRowSays) {
    const Row &row = GetParam();
    drannel::testing::mock m;
    m.reply(drannel_method_ok(row.method) ? row.method : "GET", "u", 200, "", "ok");
    const testenv::Recorded r = testenv::run_recorded(m.transport(), request_of(row, "u"));
    const std::vector<drannel::testing::exchange> j = m.journal();
    if (row.refused) {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.err, std::string("fake: ") + row.refused);
        EXPECT_FALSE(r.called());
        EXPECT_TRUE(j.empty()) << "a refused request was journalled";
        EXPECT_EQ(m.requests(), 0u);
        return;
    }
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    ASSERT_EQ(j.size(), 1u);
    const std::vector<std::string> sent = sent_lines(j[0]);
    EXPECT_EQ(j[0].bearer, (row.flags & request_lines::bearer) != 0);
    if (row.arrives && !row.headers.empty()) {
        EXPECT_EQ(sent, std::vector<std::string>{row.arrives});
    }
    if (row.absent) {
        for (const std::string &l : sent) EXPECT_EQ(l.find(row.absent), std::string::npos) << l;
    }
    if (row.dropped) {
        EXPECT_TRUE(sent.empty()) << sent[0];
        ASSERT_EQ(j[0].wire().size(), 2u);
        const char *why = j[0].wire()[0].dropped;
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, row.dropped);
    }
}

TEST_P(RequestLines, TheRecorderWritesWhatTheLibcurlTransportDid) {
    const Row &row = GetParam();
    testenv::Watchdog wd(30, row.name);
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "ok"));
        c.close();
    });
    const std::string url = srv.url("/x");
    const testenv::TempDir dir;
    const std::string file = dir.file("c.json");
    testenv::Recorded r;
    {
        drannel::testing::recorder rec(drannel_http_curl(), file);
        r = testenv::run_recorded(rec.transport(), request_of(row, url.c_str()));
        EXPECT_EQ(rec.error(), "");
    }
    const nlohmann::json doc = nlohmann::json::parse(testenv::read_file(file));
    if (row.refused) {
        // Nothing was sent, so nothing was exchanged: the mock a cassette is
        // played on refuses the request again before any recorded answer.
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, row.refused);
        EXPECT_TRUE(doc["exchanges"].empty()) << doc.dump();
        return;
    }
    ASSERT_EQ(doc["exchanges"].size(), 1u);
    const nlohmann::json &x = doc["exchanges"][0];
    // A member the recorder leaves out is looked up with contains(): a
    // const json's operator[] must not be asked for a missing key.
    const nlohmann::json &rq = x["request"];
    std::vector<std::string> lines;
    if (rq.contains("headers"))
        for (const auto &l : rq["headers"]) lines.push_back(l.get<std::string>());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(x["response"]["status"], 200);
    EXPECT_EQ(rq.contains("bearer") && rq["bearer"] == true, (row.flags & request_lines::bearer) != 0);
    if (row.arrives && !row.headers.empty()) {
        // The host's line as given: the form a later request is matched by.
        EXPECT_EQ(lines, std::vector<std::string>{row.headers[0]});
    }
    if (row.absent) {
        for (const std::string &l : lines) EXPECT_EQ(l.find(row.absent), std::string::npos) << l;
    }
    if (row.dropped) {
        EXPECT_TRUE(lines.empty()) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(, RequestLines, ::testing::ValuesIn(request_lines::rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace
