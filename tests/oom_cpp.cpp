// SPDX-License-Identifier: MIT
// The C++ layer's helpers when the heap refuses: the k-th allocation of each
// exchange fails, for k = 1, 2, ... until one runs through untouched. The
// layer allocates only through malloc (the C helpers), so every refusal must
// come back as an error value (no_memory, or the transport's failure when the
// transport itself ran out), never as a short success, never as
// std::bad_alloc, and nothing may leak.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "drannel/http.hpp"
#include "failalloc.h"

namespace {

namespace http = drannel::http;
using http::error_kind;

class CppOom : public ::testing::Test {
protected:
    void SetUp() override {
        http::fake_reset();
        ASSERT_TRUE(http::fake_set("GET", url, 200, "Content-Type: text/plain\nX-Long: " + std::string(300, 'h') + "\n",
                                   body));
        ASSERT_TRUE(http::fake_set("POST", url, 201, "", "made"));
        ASSERT_TRUE(http::fake_file(file, body, http::range_support::strict));
        { SCOPED_TRACE("warm up"); }
        base_ = failalloc::live();
    }
    void TearDown() override {
        EXPECT_EQ(held(), base_) << "blocks leaked";
        http::fake_reset();
    }

    // Runs step with the k-th allocation refused for k = 1, 2, ...; check
    // judges each result (unarmed) knowing whether a refusal happened.
    template <class Step, class Check>
    void sweep(Step step, Check check) {
        const long before = held();
        for (long k = 1;; k++) {
            bool injected;
            {
                SCOPED_TRACE("failing allocation " + std::to_string(k));
                failalloc::Armed a(k);
                auto r = step();
                injected = failalloc::injected();
                failalloc::disarm();
                check(r, injected);
            }
            EXPECT_EQ(held(), before) << "blocks left allocated, failing allocation " << k;
            if (!injected || HasFailure()) break;
            ASSERT_LT(k, 200) << "runaway";
        }
    }

    // Live blocks, less the fake's summary of the last request (one block,
    // replaced by each request that gets far enough to make one).
    static long held() { return failalloc::live() - (drannel_fake_last_request() ? 1 : 0); }

    // A refusal is an error of a memory kind; a success is the whole answer.
    template <class R>
    static void expect_whole_or_error(const R &r, bool injected, std::string_view want) {
        if (!r) {
            EXPECT_TRUE(injected) << r.error().message();
            const auto k = r.error().kind();
            EXPECT_TRUE(k == error_kind::no_memory || k == error_kind::transport)
                << http::to_string(k) << ": " << r.error().message();
            return;
        }
        EXPECT_EQ(r->text(), want);
    }

    const std::string url = "fake://oom/" + std::string(250, 'u'); // past the inline copy
    const std::string file = "fake://oom/file";
    const std::string body = std::string(3000, 'b');
    long base_ = 0;
};

TEST_F(CppOom, Get) {
    sweep([&] { return http::fake().get(url); },
          [&](const auto &r, bool injected) {
              expect_whole_or_error(r, injected, body);
              if (r) {
                  EXPECT_EQ(r->header("x-long").value_or("").size(), 300u);
              }
          });
}

// A Content-Length the body does not bear out: the block asked for ahead of
// the body is at most the stated bound (8 MiB and its zero byte), or the
// cap's worth when a cap is set, and the body is still the whole body.
TEST_F(CppOom, ALyingLengthReservesNoMoreThanTheBoundOrTheCap) {
    ASSERT_TRUE(http::fake_set("GET", "fake://oom/liar", 200, "Content-Length: 10000000000\n", "hello"));
    base_ = held();
    {
        failalloc::Armed a(0);
        auto r = http::fake().get("fake://oom/liar");
        EXPECT_LE(failalloc::largest(), (size_t{8} << 20) + 1);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->text(), "hello");
    }
    {
        failalloc::Armed a(0);
        auto r = http::fake().get("fake://oom/liar", {.body_cap = 1000});
        EXPECT_LE(failalloc::largest(), 1001u);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->text(), "hello");
    }
}

// A reservation the heap refuses is no failure: the body grows into the
// block it would have had without one.
TEST_F(CppOom, ARefusedReservationStillGivesTheWholeBody) {
    ASSERT_TRUE(http::fake_set("GET", "fake://oom/big", 200, "Content-Length: 100000\n", std::string(100000, 'z')));
    base_ = held();
    failalloc::arm_size(100001);
    auto r = http::fake().get("fake://oom/big");
    const bool refused = failalloc::injected();
    failalloc::disarm();
    EXPECT_TRUE(refused);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text().size(), 100000u);
    EXPECT_EQ(r->text().find_first_not_of('z'), std::string_view::npos);
}

TEST_F(CppOom, PostWithContentType) {
    const std::string ct = "application/" + std::string(300, 'c'); // a line past the stack buffer
    sweep([&] { return http::fake().post(url, "payload", ct); },
          [&](const auto &r, bool injected) { expect_whole_or_error(r, injected, "made"); });
}

TEST_F(CppOom, BuilderWithManyLinesAndItsCopy) {
    const std::string value(40, 'l');
    sweep(
        [&] {
            http::request_builder rq("GET", url);
            for (int i = 0; i < 20; i++) rq.header("X-Line", value); // heap line array
            rq.credentials("user", "secret").body(body);
            const http::request_builder copy = rq;
            return http::fake().request(copy);
        },
        [&](const auto &r, bool injected) { expect_whole_or_error(r, injected, body); });
}

TEST_F(CppOom, ABuilderThatRanOutSendsNothing) {
    for (long k = 1; k < 4; k++) {
        SCOPED_TRACE(k);
        const unsigned long before = http::fake_calls();
        http::result<http::response> r = http::response();
        {
            failalloc::Armed a(k);
            http::request_builder rq("GET", url);
            rq.header("X", "y");
            failalloc::disarm();
            r = http::fake().request(rq);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error_kind::no_memory);
        EXPECT_EQ(http::fake_calls(), before);
    }
}

TEST_F(CppOom, Range) {
    sweep([&] { return http::fake().range(file, 10, 1009); },
          [&](const auto &r, bool injected) {
              expect_whole_or_error(r, injected, body.substr(10, 1000));
              if (r) {
                  ASSERT_TRUE(r->range);
                  EXPECT_EQ(r->range->total, 3000);
              }
          });
}

TEST_F(CppOom, SendWithHandlers) {
    size_t n = 0;
    sweep(
        [&] {
            n = 0;
            return http::fake().send(http::request_builder("GET", url), nullptr,
                                     [&](std::string_view d) { n += d.size(); });
        },
        [&](const auto &r, bool injected) {
            if (!r) {
                EXPECT_TRUE(injected);
                EXPECT_TRUE(r.error().kind() == error_kind::no_memory ||
                            r.error().kind() == error_kind::transport)
                    << r.error().message();
            } else {
                EXPECT_EQ(n, body.size());
            }
        });
}

TEST_F(CppOom, LastRequestCopy) {
    ASSERT_TRUE(http::fake().get(url));
    base_ = held();
    for (long k = 1;; k++) {
        bool injected;
        {
            failalloc::Armed a(k);
            http::c_string s = http::fake_last_request();
            injected = failalloc::injected();
            EXPECT_EQ(bool(s), !injected);
        }
        if (!injected) break;
    }
}

TEST_F(CppOom, BuilderWithBearerAndEditedLines) {
    const std::string value(40, 'l');
    const std::string names[] = {"X-Line-0", "X-Line-1", "X-Line-2", "X-Line-3", "X-Line-4"};
    const std::string token = "token-" + std::string(200, 't');
    sweep(
        [&] {
            http::request_builder rq("GET", url);
            for (int i = 0; i < 20; i++) rq.header(names[i % 5], value);
            rq.replace_header("X-Line-1", "one").remove_header("X-Line-2").replace_header("X-New", "new");
            rq.bearer(token);
            const http::request_builder copy = rq;
            return http::fake().request(copy);
        },
        [&](const auto &r, bool injected) { expect_whole_or_error(r, injected, body); });
}

TEST_F(CppOom, ARefusedHeaderIsNamedWhenItsNameCanBeKept) {
    const std::string name = "X Bad " + std::string(100, 'n'); // cut to 64 bytes in the message
    const std::string full = "bad header 2 \"" + name.substr(0, 64) + "...\": the name is not a token";
    const std::string nameless = "bad header 2: the name is not a token";
    sweep(
        [&] {
            http::request_builder rq("GET", url);
            rq.header("A", "1").header("B", "2").header(name, "v");
            return http::fake().request(rq);
        },
        [&](const auto &r, bool injected) {
            ASSERT_FALSE(r);
            if (!injected) {
                EXPECT_EQ(r.error().message(), full);
                return;
            }
            // The name's copy is the only allocation whose loss leaves a
            // refusal; any other is the builder running out first.
            if (r.error().kind() == error_kind::refused) {
                EXPECT_EQ(r.error().message(), nameless);
            } else {
                EXPECT_EQ(r.error().kind(), error_kind::no_memory) << r.error().message();
            }
            EXPECT_EQ(http::fake_calls(), 0u);
        });
}

TEST_F(CppOom, RangeWithOptions) {
    ASSERT_TRUE(http::fake_file("fake://oom/plain", body, http::range_support::ignore));
    base_ = held();
    std::uint64_t last = 0;
    http::progress_meter m([&](const http::progress_info &i) { last = i.received; },
                           std::chrono::milliseconds(0));
    sweep([&] { return http::fake().range(file, 10, 1009, {.body_cap = 1000, .progress = &m}); },
          [&](const auto &r, bool injected) {
              expect_whole_or_error(r, injected, body.substr(10, 1000));
              if (r) {
                  EXPECT_EQ(last, 1010u);
              }
          });
    sweep([&] { return http::fake().range("fake://oom/plain", 10, 1009, {.body_cap = 1000, .progress = &m}); },
          [&](const auto &r, bool injected) {
              expect_whole_or_error(r, injected, body.substr(10, 1000));
              if (r) {
                  EXPECT_TRUE(r->truncated());
                  EXPECT_EQ(r->status(), 200);
              }
          });
}

} // namespace
