// SPDX-License-Identifier: MIT
// drannel/http/retry.hpp: retry_policy, retry_after() and retry(). Part of
// drannel/http.hpp, whose conventions hold here.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "config.hpp"
#include "detail/http_date.hpp"
#include "detail/time.hpp"
#include "error.hpp"

namespace drannel::http {

// When and how often a whole exchange is tried again: after a transport
// failure (of kind transport, timeout or unanswered) or a status 408, 429, 500, 502, 503 or 504; never after a refusal,
// a stop, a cap or exhausted memory. The wait before try k+1 (k from 1) is a
// uniformly random part of min(max_delay, base_delay * 2^(k-1)) ("full
// jitter"), unless the response carried Retry-After (delta seconds or an
// IMF-fixdate HTTP-date): then the server's wait is used, provided it is no
// longer than max_delay. A server that asks for a longer wait gets no
// further try: its answer is returned as it is, so that a Retry-After of
// days cannot hold the caller. No try starts after the deadline, and no wait
// is begun that would end past it: the last result is returned instead (the
// time spent is the clock's, and never less than the waits themselves).
// Methods other than GET, HEAD, OPTIONS, TRACE, PUT and DELETE are tried
// once unless retry_non_idempotent is set. Durations of zero or less mean
// none (a negative max_delay is 0; a deadline of 0 or less is no deadline);
// every sum and product of them saturates, so milliseconds::max() in any
// member means "as long as the type can say". The clocks, the sleep and the
// random source are injectable; left empty they are steady_clock,
// system_clock, std::this_thread::sleep_for and a generator seeded per
// thread (a random source's value outside [0, 1), NaN included, is taken as
// the nearest bound).
struct retry_policy {
    int max_attempts = 3;
    std::chrono::milliseconds base_delay{100};
    std::chrono::milliseconds max_delay{10000}; // also the longest Retry-After honoured
    std::chrono::milliseconds deadline{0};      // overall, from the first try; 0: none
    bool retry_non_idempotent = false;

    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::chrono::system_clock::time_point()> wall_now; // for HTTP-dates
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<double()> random; // uniform in [0, 1)
};

// True for the methods RFC 9110 calls idempotent.
inline bool idempotent(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

// True for the statuses worth another try.
constexpr bool retryable_status(long s) noexcept {
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// The wait a Retry-After value asks for: delta seconds, or an HTTP-date
// (IMF-fixdate) against wall_now (a date in the past: no wait). Never
// negative; a number of seconds too large for milliseconds saturates at the
// largest whole second that fits. Empty optional for a value of neither
// form. The policy decides what to do with a wait (see retry_policy).
inline std::optional<std::chrono::milliseconds> retry_after(
    std::string_view v, std::chrono::system_clock::time_point wall_now) noexcept {
    using ms = std::chrono::milliseconds;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    if (v.front() >= '0' && v.front() <= '9') {
        constexpr long long most = ms::max().count() / 1000;
        long long s = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            const int d = c - '0';
            s = s > (most - d) / 10 ? most : s * 10 + d;
        }
        return ms(s * 1000);
    }
    const std::optional<long long> at = detail::parse_imf_fixdate(v);
    if (!at) return std::nullopt;
    const long long now_ms =
        std::chrono::floor<ms>(wall_now.time_since_epoch()).count();
    const long long wait = detail::sat_sub(*at * 1000, now_ms);
    return ms(wait > 0 ? wait : 0);
}

namespace detail {

inline double default_random() noexcept {
    thread_local std::uint64_t s = 0;
    if (!s)
        s = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&s) ^ 0x9E3779B97F4A7C15ULL;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
}

// floor(a * b / 2^53) for a below 2^53, from the exact 128-bit product of
// 32-bit halves (which every target has, unlike a 128-bit integer type).
constexpr std::uint64_t mul_shr53(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t low32 = 0xFFFFFFFFU;
    const std::uint64_t a0 = a & low32;
    const std::uint64_t a1 = a >> 32;
    const std::uint64_t b0 = b & low32;
    const std::uint64_t b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0;
    const std::uint64_t p01 = a0 * b1;
    const std::uint64_t p10 = a1 * b0;
    const std::uint64_t p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & low32) + (p10 & low32);
    const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    const std::uint64_t lo = (mid << 32) | (p00 & low32);
    return (hi << 11) | (lo >> 53);
}

// The jittered wait before try k+1: a random part of bound = min(max_delay,
// base_delay * 2^(k-1)), doubled without overflow. For a draw u in (0, 1)
// the wait is floor(floor(u * 2^53) * bound / 2^53) milliseconds, in integer
// arithmetic: scaling a double by 2^53 is exact, so every FPU (x87's excess
// precision included) gives the same wait.
inline std::chrono::milliseconds backoff(const retry_policy &p, int k,
                                         std::chrono::milliseconds max_delay) {
    using ms = std::chrono::milliseconds;
    const ms::rep top = max_delay.count();
    ms::rep cap = std::min(std::max(p.base_delay.count(), ms::rep{0}), top);
    for (int i = 1; i < k && cap > 0 && cap < top; i++) cap = cap > top / 2 ? top : cap * 2;
    const double u = p.random ? p.random() : default_random();
    if (!(u > 0)) return ms::zero(); // NaN too
    if (u >= 1) return ms(cap);
    const auto share = static_cast<std::uint64_t>(u * 0x1.0p53); // below 2^53
    return ms(static_cast<ms::rep>(mul_shr53(share, static_cast<std::uint64_t>(cap))));
}

} // namespace detail

// Runs attempt() (returning result<response> or result<range_response>) as
// the policy allows for method, and returns the last result.
template <class F>
auto retry(const retry_policy &p, std::string_view method, F &&attempt) {
    using clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;
    const auto now = [&p] { return p.now ? p.now() : clock::now(); };
    const clock::time_point start = now();
    const int tries = (idempotent(method) || p.retry_non_idempotent) && p.max_attempts > 1
                          ? p.max_attempts
                          : 1;
    const ms max_delay = std::max(p.max_delay, ms::zero());
    ms slept = ms::zero(); // what the waits alone took
    auto r = attempt();
    for (int k = 1; k < tries; k++) {
        std::optional<ms> wait;
        if (r) {
            if (!retryable_status(r->status())) break;
            if (const auto ra = r->header("Retry-After")) {
                wait = retry_after(*ra, p.wall_now ? p.wall_now() : std::chrono::system_clock::now());
                if (wait && *wait > max_delay) break;
            }
        } else if (const error_kind e = r.error().kind();
                   e != error_kind::transport && e != error_kind::timeout &&
                   e != error_kind::unanswered) {
            break;
        }
        if (!wait) wait = detail::backoff(p, k, max_delay);
        if (p.deadline > ms::zero()) {
            // What remains of the deadline, against the wait: a time point
            // plus an outside duration could overflow the clock. The waits
            // count in full even where the clock cannot show them (a clock
            // that saturates or stands still).
            const ms spent = std::max(std::chrono::ceil<ms>(detail::elapsed(start, now())), slept);
            if (spent >= p.deadline || *wait > p.deadline - spent) break;
        }
        if (p.sleep)
            p.sleep(*wait);
        else
            std::this_thread::sleep_for(*wait);
        slept = ms(detail::sat_add(slept.count(), wait->count()));
        r = attempt();
    }
    return r;
}

} // namespace drannel::http
