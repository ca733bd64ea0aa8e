// SPDX-License-Identifier: MIT
// Tour (C++): many requests at once with http::parallel, here against the
// fake so that it runs anywhere; with http::curl() the calls are the same.
//   tour_cpp_parallel
#include <cstdio>
#include <string>
#include <vector>

#include "drannel/http/parallel.hpp"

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
// Fetches every URL, eight at a time; results come back in input order.
static std::vector<std::string> fetch_all(const http::transport &t, const std::vector<std::string> &urls)
{
    http::parallel fan(t, 8); // eight workers: at most eight requests in flight
    std::vector<http::request_builder> reqs;
    for (const std::string &u : urls) reqs.emplace_back("GET", u);
    std::vector<std::string> out;
    for (auto &r : fan.run(reqs, {.body_cap = 1 << 20, .timeout = 10s}))
        out.push_back(r ? std::string(r->text()) : "error: " + std::string(r.error().message()));
    return out;
}

// Streams results as they complete (any order, one call at a time), so
// that no more than eight bodies are held at once; stops on the first
// failure: requests not begun never start, those in flight end early.
static std::size_t count_bytes(http::parallel &fan, std::size_t n, std::stop_source &stop)
{
    std::size_t bytes = 0;
    fan.each(
        n, [](std::size_t i) { return http::request_builder("GET", "fake://big/" + std::to_string(i % 4)); },
        [&](std::size_t, http::result<http::response> r) {
            if (!r) stop.request_stop();
            else bytes += r->body().size();
        },
        {}, stop.get_token());
    return bytes;
}
// [/readme]

int main()
{
    const http::transport fake = http::fake();
    http::fake_reset();
    std::vector<std::string> urls;
    for (int i = 0; i < 20; i++) {
        urls.push_back("fake://api/item/" + std::to_string(i));
        http::fake_set("GET", urls.back(), 200, "", "item " + std::to_string(i));
    }
    http::fake_fail("GET", urls[7], "connection reset");
    const std::vector<std::string> got = fetch_all(fake, urls);
    expect(got.size() == 20, "one result per URL");
    expect(got[0] == "item 0" && got[19] == "item 19", "input order");
    expect(got[7] == "error: connection reset", "a failure in its place");

    for (int i = 0; i < 4; i++) http::fake_set("GET", "fake://big/" + std::to_string(i), 200, "", std::string(4096, 'b'));
    http::parallel fan(fake, 8);
    std::stop_source stop;
    expect(count_bytes(fan, 1000, stop) == 1000 * 4096, "every body counted");
    std::printf("fetched %zu, counted %d bodies\n", got.size(), 1000);
    return g_failures ? 1 : 0;
}
