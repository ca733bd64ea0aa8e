// SPDX-License-Identifier: MIT
// Patterns drannel/http.hpp must refuse at compile time, one per
// DRANNEL_CASE; case 0 is the safe form of them all and must compile, so that
// a case failing for an unrelated reason (a missing include, a typo) cannot
// pass for a refusal. Run by expect_no_compile.cmake.
#include <string>
#include <string_view>

#include "drannel/http.hpp"

namespace http = drannel::http;

#if DRANNEL_CASE == 7
// A view returned from a local response: clang's lifetimebound turns it into
// a warning, an error here.
std::string_view dangling() {
    http::response r;
    return r.text();
}
#endif

int main() {
    const http::transport t = http::fake();
    const std::string url = "fake://c";
#if DRANNEL_CASE == 0
    auto r = t.get(url);
    if (r) {
        std::string_view v = r->text();
        auto b = r->body();
        auto h = r->header("x");
        auto l = r->headers();
        (void)v, (void)b, (void)h, (void)l;
    }
    auto g = t.range(url, 0, 1);
    if (g) (void)g->text();
    (void)std::string(t.get(url)->text()); // through the pointer: allowed, copied at once
#elif DRANNEL_CASE == 1
    std::string_view v = t.get(url).value().text();
    (void)v;
#elif DRANNEL_CASE == 2
    std::string_view v = (*t.get(url)).text();
    (void)v;
#elif DRANNEL_CASE == 3
    auto b = t.get(url).value().body();
    (void)b;
#elif DRANNEL_CASE == 4
    auto h = (*t.get(url)).header("content-type");
    (void)h;
#elif DRANNEL_CASE == 5
    auto l = t.get(url).value().headers();
    (void)l;
#elif DRANNEL_CASE == 6
    std::string_view v = t.range(url, 0, 1).value().text();
    (void)v;
#elif DRANNEL_CASE == 8
    auto p = http::response().header_block();
    (void)p;
#endif
    return 0;
}
