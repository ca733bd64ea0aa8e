// SPDX-License-Identifier: MIT
// Tour (C++): whole exchanges, a builder with handlers, and errors by kind,
// through drannel/http.hpp.
//   tour_cpp_get URL        (a small file on a server, e.g. the tests' nginx)
#include <cstdio>
#include <string>

#include "drannel/http.hpp"

namespace http = drannel::http;
using namespace std::chrono_literals;

// [readme]
int main(int argc, char **argv)
{
    const http::transport t = http::curl(); // or http::fake(), or http::transport(&my_record)
    const std::string url = argc > 1 ? argv[1] : "http://127.0.0.1:8080/hello.txt";

    // One call for a whole GET: status, headers in order, body; nothing to free.
    auto r = t.get(url, {.body_cap = 1 << 20});
    if (!r) { // no response at all: the kind says why, the message is the transport's
        std::fprintf(stderr, "%s: %s\n", http::to_string(r.error().kind()).data(), r.error().c_str());
        return 1;
    }
    std::printf("status %ld, %zu bytes, type %s\n", r->status(), r->body().size(),
                std::string(r->header("content-type").value_or("?")).c_str());

    // A builder for everything else; lambdas receive the response as it arrives.
    http::request_builder rq("GET", url);
    rq.header("Accept", "text/plain").timeout(10s);
    size_t got = 0;
    auto s = t.send(
        rq,
        [](std::string_view name, std::string_view value) { // ":status" first
            std::printf("  %.*s: %.*s\n", int(name.size()), name.data(), int(value.size()), value.data());
        },
        [&got](std::span<const std::byte> piece) {
            got += piece.size();
            return true; // false stops the delivery: an error of kind stopped
        });
    if (s) std::printf("status %ld, %zu bytes by pieces\n", *s, got);

    // A status is a response, not an error, unless the caller asks for 2xx.
    auto missing = http::expect_2xx(t.get(url + ".missing"));
    std::printf("missing: %s %ld\n", missing ? "ok" : http::to_string(missing.error().kind()).data(),
                missing ? missing->status() : missing.error().status());

    // A line that could inject another header is refused before anything is sent.
    auto bad = t.request(http::request_builder("GET", url).header("X-Note", "a\r\nEvil: 1"));
    std::printf("refused: %s\n", bad ? "no" : bad.error().c_str());
    return s && !bad && r->status() == 200 ? 0 : 1;
}
// [/readme]
