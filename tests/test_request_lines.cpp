// SPDX-License-Identifier: MIT
// The table of request members (tests/support/request_lines.h) through every
// engine: the libcurl transport against the scripted server, and the fake.
// The fake refuses exactly what the libcurl transport refuses, with its own
// prefix, so a host suite on the fake meets every refusal of the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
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

INSTANTIATE_TEST_SUITE_P(, RequestLines, ::testing::ValuesIn(request_lines::rows()),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace
