// SPDX-License-Identifier: MIT
// A C++ program outside the project that uses the installed library through
// the installed <drannel/http.hpp>: it must compile as C++20 against the
// installed headers alone and link against the installed shared object.
#include <cstdio>

#include <drannel/http.hpp>

namespace http = drannel::http;

static int fail(const char *what)
{
    std::fprintf(stderr, "consumer_cpp: %s\n", what);
    return 1;
}

int main()
{
    if (http::winhttp()) return fail("winhttp transport should be absent");
    const http::transport fake = http::fake();
    if (!http::fake_set("GET", "fake://consumer/hello", 200, "Content-Type: text/plain\n", "hello, world"))
        return fail("fake_set");
    auto r = fake.get("fake://consumer/hello");
    if (!r || r->status() != 200 || r->text() != "hello, world" ||
        r->header("content-type").value_or("") != "text/plain")
        return fail("unexpected answer");
    auto part = fake.range("fake://consumer/hello", 7, 11);
    if (!part || part->text() != "world") return fail("unexpected ranged answer");
    if (http::hex(http::md5("abc")).view() != "900150983cd24fb0d6963f7d28e17f72") return fail("md5 of \"abc\"");
    http::fake_reset();
    std::printf("consumer_cpp: ok\n");
    return 0;
}
