// SPDX-License-Identifier: MIT
// Built once per language mode (see CMakeLists.txt): every part of
// drannel/http.hpp instantiated, then a short run against the fake that
// checks the result type is the one the mode promises.
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "drannel/http.hpp"

namespace http = drannel::http;

#if DRANNEL_HTTP_STD_EXPECTED
// is_same_v demands the standard type itself; a look-alike with the same interface would fail.
static_assert(std::is_same_v<http::result<int>, std::expected<int, http::error>>);
#else
static_assert(std::is_same_v<http::result<int>, http::expected<int, http::error>>);
#endif
#if defined(__cpp_exceptions)
// The macro must be defined in both modes: inside static_assert an undefined name is an error, not
// 0 as it would be in #if.
static_assert(DRANNEL_HTTP_EXCEPTIONS == 1);
#else
static_assert(DRANNEL_HTTP_EXCEPTIONS == 0);
#endif
// A response can be moved but not copied, while an error can be copied.
static_assert(std::is_nothrow_move_constructible_v<http::result<http::response>>);
static_assert(!std::is_copy_constructible_v<http::response>);
static_assert(std::is_copy_constructible_v<http::error>);
// Conversions kept implicit on purpose (a result from its value or its
// failure, a URL argument from any string), the one kept explicit, and
// header_list's iterator a forward iterator (its postfix ++ yields the
// iterator type itself).
static_assert(std::is_convertible_v<long, http::result<long>>);
static_assert(std::is_convertible_v<http::response, http::result<http::response>>);
static_assert(std::is_convertible_v<http::unexpected<http::error>, http::result<http::response>>);
static_assert(std::is_convertible_v<http::unexpected<http::error>, http::result<void>>);
static_assert(std::is_convertible_v<const char *, http::url_ref>);
static_assert(std::is_convertible_v<std::string_view, http::url_ref>);
static_assert(std::is_convertible_v<const std::string &, http::url_ref>);
static_assert(!std::is_convertible_v<const drannel_http *, http::transport>);
static_assert(std::forward_iterator<http::header_list::iterator>);

namespace {

int g_failures = 0;

// Counts a failure and carries on, so one run reports every failed check.
void check(bool ok, const char *what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        g_failures++;
    }
}

http::result<int> twice(int v) { return v * 2; }

} // namespace

int main() {
    const http::transport t = http::fake();
    http::fake_reset();
    // The declared length matches the five bytes of "hello"; the header, send and progress checks
    // below rely on it.
    check(bool(http::fake_set("GET", "fake://c", 200, "Content-Length: 5\n", "hello")), "fake_set");
    check(bool(http::fake_file("fake://f", "abcdef")), "fake_file");
    check(bool(http::fake_drip("fake://d", 200, "drip")), "fake_drip");
    check(bool(http::fake_fail("GET", "fake://x", "down")), "fake_fail");

    auto r = t.get("fake://c");
    check(r && r->status() == 200 && r->text() == "hello", "get");
    // Stored as Content-Length and looked up in lower case, so the lookup must ignore case.
    check(r && r->header("content-length").value_or("") == "5", "header");
    // Makes two requests, both of which must fail.
    check(!t.get("fake://x") && t.get("fake://x").error().kind() == http::error_kind::transport, "fail");
    check(t.head("fake://c").has_value() && t.post("fake://c", "x", "text/plain").has_value(),
          "head, post");
    // total is the size of the whole file, 6, not the two bytes delivered.
    auto g = t.range("fake://f", 1, 2);
    check(g && g->text() == "bc" && g->range && g->range->total == 6, "range");

    // This one builder serves three sends, so sending must leave it usable.
    http::request_builder rq("GET", "fake://c");
    rq.header("Accept", "*/*").timeout(std::chrono::seconds(5)).no_stall();
    size_t n = 0;
    // Body callbacks may return nothing, as here, a control value or a bool, as the later sends
    // do. The result holds only the status; the body reaches the callback alone.
    auto s = t.send(rq, [](std::string_view, std::string_view) { return true; },
                    [&n](std::span<const std::byte> d) { n += d.size(); });
    check(s && *s == 200 && n == 5, "send");
    // A null header callback is accepted, and a stop requested by the body callback comes back as
    // an error, not as a short success.
    auto st = t.send(rq, nullptr, [](std::string_view) { return http::control::stop; });
    check(!st && st.error().kind() == http::error_kind::stopped, "stop");

    http::retry_policy p;
    // Replaces the wait between attempts, so the retries take no time.
    p.sleep = [](std::chrono::milliseconds) {};
    // Taken after the earlier failing requests, so only the attempts of the next call count: three
    // under the default policy.
    const unsigned long before = http::fake_calls("GET", "fake://x");
    check(!t.get("fake://x", {.retry = &p}) && http::fake_calls("GET", "fake://x") == before + 3,
          "retry");

    http::progress_meter m([](const http::progress_info &) {});
    check(t.get("fake://c", {.progress = &m}) && m.info().total == 5u, "progress");
    // The pair comes in the order send takes its callbacks, header first.
    auto [ph, pb] = http::with_progress(m, [](std::string_view) { return true; });
    check(t.send(rq, ph, pb).has_value(), "with_progress");

    // The RFC 1321 test vector for "abc": 16 digest bytes give 32 hex digits.
    check(http::hex(http::md5("abc")).view() == "900150983cd24fb0d6963f7d28e17f72", "md5");
    // Expects the with_progress send to be the latest request, so no other request may come
    // between them.
    check(http::fake_last_request().view().find("fake://c") != std::string_view::npos, "last");
    check(twice(2).value_or(0) == 4, "value_or");
    // An unscripted URL yields status 404, which expect_2xx hands back as an error.
    check(http::expect_2xx(t.get("fake://none")).error().status() == 404, "expect_2xx");
    http::fake_reset();
    std::printf("%s\n", g_failures ? "some checks failed" : "all checks passed");
    // Reduces the count to 0 or 1, since an exit status may keep only its low eight bits and 256
    // failures would then read as success.
    return g_failures != 0;
}
