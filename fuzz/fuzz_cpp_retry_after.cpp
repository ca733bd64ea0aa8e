// SPDX-License-Identifier: MIT
// The C++ face's Retry-After reading and the retry policy that uses it, on
// arbitrary values and arbitrary policy members, clocks and random draws.
// retry_after() is checked against a model written from the two forms
// (delta seconds, saturating; an IMF-fixdate, computed with the standard
// calendar); retry() against its promises: no wait past the cap, a
// Retry-After past the cap ends the tries at once, the waits fit in the
// deadline, and the tries never exceed max_attempts.
//
// Input: 8 bytes each of max_delay, base_delay, deadline (milliseconds), the
// wall clock (its count) and the steady clock's start, one byte of
// attempts, one of the random draw, then the Retry-After value (cut at the
// first NUL).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drannel/http.hpp"
#include "fuzz_check.h"

namespace {

namespace http = drannel::http;
using ms = std::chrono::milliseconds;

long long take64(const uint8_t *&d, size_t &n) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | (n ? *d : 0);
        if (n) {
            d++;
            n--;
        }
    }
    long long s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

uint8_t take8(const uint8_t *&d, size_t &n) {
    if (!n) return 0;
    n--;
    return *d++;
}

// ---- the model ------------------------------------------------------------------

std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

int digit2(std::string_view s, size_t at) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

std::optional<ms> model(std::string_view v, std::chrono::system_clock::time_point wall) {
    v = trim(v);
    if (v.empty()) return std::nullopt;
    if (v[0] >= '0' && v[0] <= '9') {
        // Seconds as a number of any length, in 128 bits, then saturated at
        // the largest whole second milliseconds can hold.
        const unsigned __int128 most = static_cast<unsigned __int128>(ms::max().count() / 1000);
        unsigned __int128 s = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            if (s <= most) s = s * 10 + static_cast<unsigned>(c - '0');
        }
        if (s > most) s = most;
        return ms(static_cast<long long>(s) * 1000);
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
        return std::nullopt;
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned mon = 0;
    while (mon < 12 && months[mon] != v.substr(8, 3)) mon++;
    const int day = digit2(v, 5), yh = digit2(v, 12), yl = digit2(v, 14);
    const int hh = digit2(v, 17), mi = digit2(v, 20), ss = digit2(v, 23);
    if (mon == 12 || day < 1 || day > 31 || yh < 0 || yl < 0 || hh < 0 || hh > 23 || mi < 0 || mi > 59 ||
        ss < 0 || ss > 60)
        return std::nullopt;
    using namespace std::chrono;
    // A day past the month's end runs on into the next month, as the
    // calendar's own arithmetic does.
    const sys_days first = year(yh * 100 + yl) / month(mon + 1) / 1;
    const long long at_s =
        (first.time_since_epoch().count() + day - 1) * 86400LL + hh * 3600LL + mi * 60LL + ss;
    const long long now_ms = floor<milliseconds>(wall.time_since_epoch()).count();
    const __int128 wait = static_cast<__int128>(at_s) * 1000 - now_ms;
    return ms(wait > 0 ? static_cast<long long>(wait) : 0);
}

// A 503 carrying the value, as the helpers collect it.
http::response busy(std::string_view value) {
    drannel_buf h{};
    if (drannel_buf_add(&h, "Retry-After", sizeof "Retry-After") != 0 ||
        drannel_buf_add(&h, value.data(), value.size()) != 0 || drannel_buf_addc(&h, 0) != 0) {
        drannel_buf_free(&h);
        return http::response(503, http::buffer(), http::buffer());
    }
    return http::response(503, http::buffer(h), http::buffer());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *d = data;
    size_t n = size;
    const ms max_delay(take64(d, n));
    const ms base_delay(take64(d, n));
    const ms deadline(take64(d, n));
    const std::chrono::system_clock::time_point wall{std::chrono::system_clock::duration(take64(d, n))};
    const std::chrono::steady_clock::time_point start{std::chrono::steady_clock::duration(take64(d, n))};
    const int attempts = take8(d, n) % 9;
    const uint8_t draw = take8(d, n);
    const std::string value = take_text(d, n);

    // ---- the parser against the model
    const std::optional<ms> got = http::retry_after(value, wall);
    const std::optional<ms> want = model(value, wall);
    if (got != want) FUZZ_FAIL();
    if (got && *got < ms::zero()) FUZZ_FAIL();

    // ---- the policy against its promises
    const double random = draw == 255 ? std::nan("") : draw == 254 ? 1.0 : draw / 254.0;
    http::retry_policy p;
    p.max_attempts = attempts;
    p.max_delay = max_delay;
    p.base_delay = base_delay;
    p.deadline = deadline;
    auto now = start;
    std::vector<ms> waits;
    p.now = [&now] { return now; };
    p.wall_now = [wall] { return wall; };
    p.random = [random] { return random; };
    p.sleep = [&](ms w) {
        waits.push_back(w);
        // The harness's clock saturates too.
        const std::chrono::nanoseconds::rep step = w.count() > std::chrono::nanoseconds::max().count() / 1000000
                                   ? std::chrono::nanoseconds::max().count()
                                   : w.count() * 1000000;
        now = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
            http::detail::sat_add(now.time_since_epoch().count(), std::chrono::nanoseconds::rep{step})));
    };
    int tries = 0;
    const auto r = http::retry(p, "GET", [&] {
        tries++;
        return http::result<http::response>(busy(value));
    });
    if (!r || r->status() != 503) FUZZ_FAIL();
    const ms cap = std::max(max_delay, ms::zero());
    if (tries != static_cast<int>(waits.size()) + 1) FUZZ_FAIL();
    if (tries > std::max(attempts, 1)) FUZZ_FAIL();
    // A server asking for more than the cap gets no further try.
    if (want && *want > cap && tries != 1) FUZZ_FAIL();
    // Every wait within the cap, and the server's own when it is within it.
    ms::rep total = 0;
    for (const ms w : waits) {
        if (w < ms::zero() || w > cap) FUZZ_FAIL();
        if (want && w != *want) FUZZ_FAIL();
        total = http::detail::sat_add(total, w.count());
    }
    // All waits together fit in the deadline.
    if (deadline > ms::zero() && total > deadline.count()) FUZZ_FAIL();
    // With room for them, every attempt is made.
    if (attempts > 1 && deadline <= ms::zero() && (!want || *want <= cap) && tries != attempts) FUZZ_FAIL();
    return 0;
}
