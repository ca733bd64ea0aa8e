// SPDX-License-Identifier: MIT
// The fake transport under several threads, and callbacks that call back into
// it. Built under ThreadSanitizer in CI; every test runs under a watchdog so a
// deadlock fails instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drannel-http.h"
#include "fake_client.h"
#include "testenv.h"

namespace {

using fakeclient::Header;
using fakeclient::Options;
using fakeclient::lines;
using fakeclient::send;

// The result points into s and nothing is copied, so it is good only while s lives. A temporary
// such as std::string(640, 'p') lasts until the end of the full expression, which covers the
// scripting call it is passed to; storing the pointer in a variable for later use would leave it
// dangling.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The fake transport's routes and counters are global state shared by the whole process. Resetting
// on both sides of a test lets the exact counts below start from zero and leaves nothing scripted
// for whatever runs next.
class FakeConcurrency : public ::testing::Test {
protected:
    void SetUp() override { drannel_fake_reset(); }
    void TearDown() override { drannel_fake_reset(); }
};

// Two versions of every route; a delivery must show one of them whole, never a
// mixture, whatever the re-scripting and resetting threads do meanwhile.
const std::string body_a(70000, 'a');
const std::string body_b(3000, 'b');
// Letters repeating every 26 bytes make a slice taken at a wrong offset visible. Byte 4990 is 'Y',
// since 4990 % 26 is 24, so the last ten bytes read YZABCDEFGH.
const std::string file_data = [] {
    std::string s(5000, 0);
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>('A' + i % 26);
    return s;
}();

// Installs version v of the four routes. The canned pair differs in status, header lines and body
// at once, so a mixture of the two can be recognised. The four calls are separate steps, and
// another thread may see one route in its new version and the next still in its old one, so the
// checks judge each route alone.
void script(int v) {
    if (v) {
        drannel_fake_set("GET", "canned", 201, "V: b\n", bytes(body_b), body_b.size());
        drannel_fake_fail("POST", "fail", "b");
    } else {
        drannel_fake_set("GET", "canned", 200, "V: a\nW: a\n", bytes(body_a), body_a.size());
        drannel_fake_fail("POST", "fail", "a");
    }
    // Both versions hold the same bytes and differ only in range policy: 2 is strict and 1
    // lenient. For bytes 4990-5005 of a 5000-byte file the first answers 416 and the second 206
    // with the range cut to 4990-4999.
    drannel_fake_file("file", bytes(file_data), file_data.size(), v ? 2 : 1);
    // 128 bytes make two pieces of 64, and a last argument of 0 sets no early drop. Only the
    // status differs between versions, so the expected body is the same for both.
    drannel_fake_drip("drip", v ? 203 : 202, bytes(body_b), 64 * 2, 0);
}

// Six threads serve while one re-scripts, one resets and one adds routes. The workers only add to
// atomics, and the verdict is a single assertion made after every thread has been joined.
TEST_F(FakeConcurrency, ServingRescriptingAndResettingAtOnce) {
    testenv::Watchdog dog(60, "ServingRescriptingAndResettingAtOnce");
    script(0);
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::atomic<int> bad{0};

    // A 404 is a legal answer, because a request can fall between a reset and the script that
    // follows it. It must then carry the status entry alone and no body. Any other answer has to
    // match one version in status, lines and body together.
    auto check_canned = [&](const fakeclient::Exchange &x) {
        if (x.code == 404) return x.headers.size() == 1 && x.pieces.empty();
        if (x.code == 200)
            return lines(x) == std::vector<Header>{{"V", "a"}, {"W", "a"}} && x.body() == body_a;
        if (x.code == 201) return lines(x) == std::vector<Header>{{"V", "b"}} && x.body() == body_b;
        return false;
    };
    // Accepts the three answers the race can produce: 404 while the route is missing, 206 from the
    // lenient version, 416 from the strict one. A 206 has to describe and carry the ten bytes that
    // exist, 5000 - 4990, not the sixteen asked for.
    auto check_file = [&](const fakeclient::Exchange &x) {
        if (x.code == 404) return true;
        if (x.code == 206)
            return lines(x) == std::vector<Header>{{"Content-Range", "bytes 4990-4999/5000"},
                                                   {"Content-Length", "10"}} &&
                   x.body() == file_data.substr(4990);
        return x.code == 416 && x.pieces.empty();  // strict: 4990-5005 refused
    };

    std::vector<std::thread> ts;
    // With t % 4, threads 0, 1, 4 and 5 fetch the canned route, thread 2 the file range, and
    // thread 3 the failing and the paced route.
    for (int t = 0; t < 6; t++) {
        ts.emplace_back([&, t] {
            Options file_range;
            file_range.headers = {"Range: bytes=4990-5005"};
            while (!stop.load()) {
                switch (t % 4) {
                case 0:
                case 1:
                    if (!check_canned(send("GET", "canned"))) bad++;
                    break;
                case 2:
                    if (!check_file(send("GET", "file", file_range))) bad++;
                    break;
                default: {
                    auto f = send("POST", "fail");
                    // An unscripted pair is a served 404 with rc 0, while a scripted failure gives
                    // rc -1. The message must be exactly one of the two versions.
                    const bool ok = f.code == 404 ? f.rc == 0
                                                  : f.rc == -1 && (f.err == "a" || f.err == "b");
                    if (!ok) bad++;
                    auto d = send("GET", "drip");
                    // The status is not compared, since 202 and 203 are both right; the first 128
                    // bytes of body_b are right under either.
                    if (d.code != 404 && d.body() != body_b.substr(0, 128)) bad++;
                    break;
                }
                }
                // Counts rounds of the loop rather than requests; a round of thread 3 makes two.
                served++;
                // Inspection never waits for a delivery in progress.
                (void)drannel_fake_calls("GET", "canned");
                (void)drannel_fake_writes_sent();
            }
        });
    }
    ts.emplace_back([&] {
        for (int i = 0; !stop.load(); i++) script(i & 1);
    });
    ts.emplace_back([&] {
        for (int i = 0; !stop.load(); i++) {
            // The short sleep leaves the table filled for a while between resets, so the serving
            // threads meet real answers as well as 404s.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            drannel_fake_reset();
            script(i & 1);
        }
    });
    // Many distinct routes appear and vanish while the others serve.
    ts.emplace_back([&] {
        // The 300 names are more than the 256 routes the table holds, so this call can be refused
        // when no reset comes in time, and so can a call in script() that has to create its route.
        // Results are ignored here, and the checks above accept the 404 that follows from a
        // refused script.
        for (int i = 0; !stop.load(); i++) {
            const std::string u = "extra/" + std::to_string(i % 300);
            drannel_fake_set("GET", u.c_str(), 200, nullptr, nullptr, 0);
            send("GET", u.c_str());
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    // The loop goes on while either condition is unmet, so the run ends only after 3000 rounds and
    // 300 ms have both been reached.
    while (served.load() < 3000 || std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Every worker loop polls this flag, so it has to be set before the joins or they would never
    // return.
    stop = true;
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Odd threads send PUT to one route and even threads GET to the other. That is four threads of 500
// requests on each, so an increment lost between threads shows as a count below 2000, or below
// 4000 in the total.
TEST_F(FakeConcurrency, CountersAndSummaryStayConsistent) {
    testenv::Watchdog dog(60, "CountersAndSummaryStayConsistent");
    drannel_fake_set("PUT", "w", 200, nullptr, nullptr, 0);
    drannel_fake_set("GET", "r", 200, nullptr, nullptr, 0);
    constexpr int threads = 8, per = 500;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([t] {
            for (int i = 0; i < per; i++) send(t & 1 ? "PUT" : "GET", t & 1 ? "w" : "r");
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), unsigned(threads * per));
    EXPECT_EQ(drannel_fake_calls("PUT", "w"), unsigned(threads / 2 * per));
    EXPECT_EQ(drannel_fake_calls("GET", "r"), unsigned(threads / 2 * per));
    // Of the two methods only PUT is a write, so this is half of the total.
    EXPECT_EQ(drannel_fake_writes_sent(), unsigned(threads / 2 * per));
    // The threads finish in no fixed order, so either request may be the last one. The summary
    // must still be one of the two complete texts, not parts of both.
    const std::string last = drannel_fake_last_request();
    EXPECT_TRUE(last == "{\"method\":\"PUT\",\"url\":\"w\",\"headers\":[],\"body_len\":0,"
                        "\"credentials\":false}" ||
                last == "{\"method\":\"GET\",\"url\":\"r\",\"headers\":[],\"body_len\":0,"
                        "\"credentials\":false}")
        << last;
}

TEST_F(FakeConcurrency, PacedDeliveriesRunInParallel) {
    testenv::Watchdog dog(60, "PacedDeliveriesRunInParallel");
    // Ten pieces take at least 100 ms each; eight at once must not take eight
    // times as long, because no lock is held while pausing.
    drannel_fake_drip("d", 200, bytes(std::string(640, 'p')), 640, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    // Each thread adds 1 if it received all 640 bytes and 0 otherwise, which keeps a truncated
    // delivery from passing as a fast one.
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] { ok += send("GET", "d").body().size() == 640; });
    for (auto &t : ts) t.join();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(ok.load(), 8);
    // One after another the eight deliveries would need at least 8 * 100 = 800 ms, so staying
    // under 600 shows they overlapped while leaving room for a slow machine.
    EXPECT_LT(ms, 600.0);
}

// While the outer request is being delivered, its callbacks inspect, re-script, send a nested
// request and reset. A lock held across a callback would deadlock here, and the watchdog would end
// the test.
TEST_F(FakeConcurrency, CallbacksMayCallBackIn) {
    testenv::Watchdog dog(30, "CallbacksMayCallBackIn");
    const std::string body(200000, 'o');
    drannel_fake_set("GET", "outer", 200, "A: 1\n", bytes(body), body.size());
    drannel_fake_file("inner", bytes(std::string("0123456789")), 10, 1);

    std::string summary;
    unsigned long calls = 0, total = 0, writes = 0;
    fakeclient::Exchange nested;
    int body_calls = 0;
    // Lambdas without captures are needed to convert to the record's plain function pointers, so
    // the results travel through rq.user. The struct points at locals of the test, which outlive
    // the request because it is synchronous.
    struct Ctx {
        std::string *summary;
        unsigned long *calls, *total, *writes;
        fakeclient::Exchange *nested;
        int *body_calls;
    } ctx{&summary, &calls, &total, &writes, &nested, &body_calls};

    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "outer";
    rq.user = &ctx;
    rq.on_header = [](void *u, const char *name, const char *) {
        auto *c = static_cast<Ctx *>(u);
        // The status arrives as a header named :status. Acting on it alone makes the block below
        // run once, since the A line that follows returns here at once.
        if (strcmp(name, ":status") != 0) return 0;
        // The summary is copied into a std::string before the nested request below, which replaces
        // the last request with its own.
        const char *s = drannel_fake_last_request();
        *c->summary = s ? s : "<null>";
        *c->calls = drannel_fake_calls("GET", "outer");
        // Re-script the route being delivered, script others, then serve one.
        drannel_fake_set("GET", "outer", 500, nullptr, nullptr, 0);
        drannel_fake_fail("GET", "x", nullptr);
        drannel_fake_drip("y", 200, nullptr, 0, 0);
        fakeclient::Options o;
        o.headers = {"Range: bytes=-3"};
        *c->nested = fakeclient::send("GET", "inner", o);
        *c->total = drannel_fake_calls(nullptr, nullptr);
        *c->writes = drannel_fake_writes_sent();
        return 0;
    };
    // The 200000 bytes come in several chunks. The reset happens in the first, so the remaining
    // ones are delivered after the route has left the table.
    rq.on_body = [](void *u, const void *, size_t) {
        auto *c = static_cast<Ctx *>(u);
        // Resetting the table mid-delivery does not disturb this delivery.
        if (++*c->body_calls == 1) drannel_fake_reset();
        return 0;
    };
    const drannel_http *h = drannel_http_fake();
    long code = 0;
    char *err = nullptr;
    ASSERT_EQ(h->request(h->ctx, &rq, &code, &err), 0);
    // The callback re-scripted this same route to 500, yet the delivery already under way still
    // reports the status it began with.
    EXPECT_EQ(code, 200);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(summary,
              "{\"method\":\"GET\",\"url\":\"outer\",\"headers\":[],\"body_len\":0,"
              "\"credentials\":false}");
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(nested.code, 206);
    EXPECT_EQ(nested.body(), "789");
    // The outer and the nested request, both read inside the callback; the later reset is why the
    // live counter below is 0 again.
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(body_calls, 4);  // 200000 bytes in 65536-byte chunks
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u);
    EXPECT_EQ(drannel_fake_last_request(), nullptr);
}

// A delivery keeps the answer it started with: re-scripting the pair and then
// resetting the table from inside the first callback changes nothing in it.
TEST_F(FakeConcurrency, DeliveryOutlivesRescriptAndReset) {
    testenv::Watchdog dog(30, "DeliveryOutlivesRescriptAndReset");
    const std::string old_data = file_data;
    const std::string new_data(5000, 'z');
    // script installs the answer the delivery must keep, and rescript replaces it with one that
    // differs in data and in status or range policy. The file row asks for bytes=100-, which
    // leaves 5000 - 100 = 4900 bytes, and the paced row delivers 130 bytes although its
    // replacement would stop after one piece.
    struct Row {
        const char *name;
        std::function<void()> script;
        std::function<void()> rescript;
        std::vector<const char *> headers;
        long code;
        std::vector<Header> lines;
        std::string body;
    } rows[] = {
        {"FileRange",
         [&] { drannel_fake_file("r", bytes(old_data), old_data.size(), 1); },
         [&] { drannel_fake_file("r", bytes(new_data), new_data.size(), 0); },
         {"Range: bytes=100-"},
         206,
         {{"Content-Range", "bytes 100-4999/5000"}, {"Content-Length", "4900"}},
         old_data.substr(100)},
        {"Canned",
         [&] { drannel_fake_set("GET", "r", 203, "K: old\n", bytes(body_a), body_a.size()); },
         [&] { drannel_fake_set("GET", "r", 500, "K: new\n", bytes(new_data), new_data.size()); },
         {},
         203,
         {{"K", "old"}},
         body_a},
        {"Paced",
         [&] { drannel_fake_drip("r", 202, bytes(old_data), 130, 0); },
         [&] { drannel_fake_drip("r", 500, bytes(new_data), 10, 1); },
         {},
         202,
         {{"Content-Type", "application/octet-stream"}},
         old_data.substr(0, 130)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        drannel_fake_reset();
        row.script();
        Options o;
        o.headers = row.headers;
        // This runs in the first callback, before any body byte has been handed over, so the
        // header lines and body compared below are all delivered after the route was replaced and
        // then erased.
        o.on_first_header = [&] {
            row.rescript();
            drannel_fake_reset();
        };
        const auto x = send("GET", "r", o);
        EXPECT_EQ(x.rc, 0);
        EXPECT_EQ(x.code, row.code);
        EXPECT_EQ(lines(x), row.lines);
        EXPECT_EQ(x.body(), row.body);
        // The request was counted before its first callback, so the reset wiped that count, and
        // finishing the delivery must not add it back.
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u);
    }
}

TEST_F(FakeConcurrency, NestedRequestsFromManyThreads) {
    testenv::Watchdog dog(60, "NestedRequestsFromManyThreads");
    drannel_fake_set("GET", "n", 200, "A: 1\n", bytes(std::string(10, 'n')), 10);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                Options o;
                // Each level issues the next request from inside its first callback.
                int depth = 0;
                // Declared before it is assigned because the lambda refers to itself. It captures
                // by reference, so every copy stored in an Options shares the same depth counter.
                std::function<void()> down;
                down = [&] {
                    // The outer request enters at depth 1, and depths 1 to 3 each send one more.
                    // The fourth entry returns, so an iteration makes four requests, the outer one
                    // and three nested inside each other.
                    if (++depth > 3) return;
                    Options inner;
                    inner.on_first_header = down;
                    if (send("GET", "n", inner).body() != "nnnnnnnnnn") bad++;
                };
                o.on_first_header = down;
                if (send("GET", "n", o).code != 200) bad++;
                // Re-scripts the route with identical content while other threads are serving it,
                // so whatever the interleaving, the expected answer does not change.
                drannel_fake_set("GET", "n", 200, "A: 1\n", bytes(std::string(10, 'n')), 10);
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
