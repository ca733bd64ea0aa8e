// SPDX-License-Identifier: MIT
// Tour (C++): host code tested against the fake: scripting with views,
// retries with an injected clock, a ranged download, MD5.
//   tour_cpp_fake_test
#include <cstdio>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace http = drannel::http;
using namespace std::chrono_literals;

static int g_failures = 0;

static void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

// [readme]
// Host code under test: reads a setting through whatever transport it is given.
static std::string fetch_setting(const http::transport &t, std::string_view url,
                                 const http::retry_policy *retry = nullptr)
{
    auto r = http::expect_2xx(t.get(url, {.body_cap = 256, .retry = retry}));
    return r ? std::string(r->text()) : "error: " + std::string(r.error().message());
}

int main()
{
    const http::transport fake = http::fake();
    http::fake_reset();

    // A canned answer, then what the host sent.
    http::fake_set("GET", "fake://config/colour", 200, "Content-Type: text/plain\n", "blue");
    expect(fetch_setting(fake, "fake://config/colour") == "blue", "canned 200");
    expect(http::fake_calls("GET", "fake://config/colour") == 1, "one request");
    expect(http::fake_last_request().view().find("\"url\":\"fake://config/colour\"") != std::string_view::npos,
           "summary");

    // An injected failure, retried with back-off: the clock and the sleep are
    // the test's, so nothing waits.
    http::fake_fail("GET", "fake://config/size", "connection reset");
    std::vector<std::chrono::milliseconds> waits;
    http::retry_policy retry;
    retry.max_attempts = 4;
    retry.sleep = [&waits](std::chrono::milliseconds d) { waits.push_back(d); };
    expect(fetch_setting(fake, "fake://config/size", &retry) == "error: connection reset", "failure");
    expect(waits.size() == 3 && http::fake_calls("GET", "fake://config/size") == 4, "three retries");

    // A file-like resource that honours ranges, and its Content-Range parsed.
    http::fake_file("fake://files/abc", "abcdefghijklmnopqrstuvwxyz", http::range_support::lenient);
    auto part = fake.range("fake://files/abc", 2, 4);
    expect(part && part->status() == 206 && part->text() == "cde", "range");
    expect(part && part->range && part->range->total == 26, "content-range");
    expect(!fake.range("fake://files/abc", 4, 2), "inverted range refused");

    // MD5 of the bytes received, 16 raw bytes and their hex.
    const http::md5_digest d = http::md5(part ? part->text() : "");
    expect(http::hex(d).view() == "a256e6b336afdc38c564789c399b516c", "md5");

    http::fake_reset();
    std::printf("%s\n", g_failures ? "some checks failed" : "all checks passed");
    return g_failures != 0;
}
// [/readme]
