// SPDX-License-Identifier: MIT
// Tour (C++ test kit): what REST client tests need of the mock: time limits
// and faults that read as production's, faults on the Nth call, JSON
// matching, computed answers and passing some requests to a real server.
// doc/testing-rest.md shows the code between the readme markers.
//   tour_cpp_kit_rest URL     (any URL on a real server, e.g. the tests' nginx)
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing/json.hpp" // needs nlohmann-json; drannel/testing.hpp does not

namespace http = drannel::http;
namespace dt = drannel::testing;
using namespace std::chrono_literals;

std::string g_real_url; // from the command line

// [readme]
// The host code under test: place an order, once, with a time limit.
http::result<http::response> place_order(const http::transport &t, const std::string &item) {
    http::request_builder rb("POST", "https://shop.example/orders");
    rb.header("Content-Type", "application/json")
        .body(R"({"item":")" + item + R"(","qty":1,"note":"asap"})")
        .timeout(200ms);
    return t.request(rb);
}

// A time limit is its own kind of error, judged from the limits the request
// set and the clock, never from the message. hang() holds the request until
// its own limit runs out, so host code sees what a silent server gives it.
TEST(KitTour, ATimeoutIsTestableWithoutANetwork) {
    dt::mock m;
    m.reply("POST", "https://shop.example/orders", 201).hang();
    auto r = place_order(m.transport(), "00001");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), http::error_kind::timeout); // after 200 ms
}
// [/readme]

// [readme]
// Faults per call: the first call fails as a reset connection does on the
// libcurl transport, the second is answered; the retry policy runs as in
// production. fail_rate(0.1, seed) fails a tenth of the calls, the same
// ones for the same seed.
TEST(KitTour, RetryCodeMeetsAFaultOnTheFirstCall) {
    dt::mock m;
    m.reply("GET", "https://shop.example/stock", 200, "", "7")
        .fail_on(1, dt::curl_text::reset);
    http::retry_policy p;
    p.max_attempts = 3;
    auto r = m.transport().get("https://shop.example/stock", {.retry = &p});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "7");
    EXPECT_EQ(m.calls("GET", "https://shop.example/stock"), 2u);
}
// [/readme]

// [readme]
// Partial JSON matching: only the members given must be there and equal;
// body_json_at compares the value at a JSON Pointer.
TEST(KitTour, TheOrderCarriesTheItem) {
    dt::mock m;
    m.reply("POST", "https://shop.example/orders", 201);
    m.expect("POST", "https://shop.example/orders")
        .with(dt::body_json_includes(R"({"item":"00001"})"))
        .with(dt::body_json_at("/qty", 1))
        .times(1);
    ASSERT_TRUE(place_order(m.transport(), "00001"));
    EXPECT_TRUE(m.verify()) << m.verify().text();
}
// [/readme]

// [readme]
// A computed answer: the responder sees each request and builds its answer.
// pass_through sends requests under a prefix that no route answers to a
// real transport; they are journalled like the others.
TEST(KitTour, ComputedAnswersAndARealServer) {
    dt::mock m;
    m.respond("POST", "https://shop.example/orders", [](const dt::exchange &rq) {
        const bool big = rq.body.find(R"("qty":1,)") == std::string::npos;
        return dt::answer(big ? 202 : 201, "Location: /orders/1", "{}");
    });
    m.pass_through(g_real_url, http::curl()); // e.g. "http://127.0.0.1:8080/"
    auto r = place_order(m.transport(), "00001");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 201);
    EXPECT_EQ(r->header("Location"), "/orders/1");
    auto real = m.transport().get(g_real_url + "hello.txt");
    ASSERT_TRUE(real) << real.error().message();
    EXPECT_EQ(real->status(), 200);
    EXPECT_EQ(m.journal().size(), 2u);
}
// [/readme]

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL-of-a-real-server\n", argv[0]);
        return 2;
    }
    g_real_url = argv[1];
    g_real_url.erase(g_real_url.find('/', g_real_url.find("//") + 2) + 1); // the server's root
    return RUN_ALL_TESTS();
}
