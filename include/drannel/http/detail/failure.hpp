// SPDX-License-Identifier: MIT
// drannel/http/detail/failure.hpp: the time limits of a request record as the
// libcurl transport applies them, and the kind of a failed request, judged
// from those limits and the monotonic clock, never from libcurl's texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "../../../drannel-http.h"
#include "../config.hpp"
#include "../error.hpp"

namespace drannel::http {

namespace detail {

// The connect limit the libcurl transport uses for connect_timeout_ms 0 or
// less, and its stall window for stall_ms 0 or less.
inline constexpr std::chrono::milliseconds default_connect_limit{15000};
inline constexpr std::chrono::milliseconds default_stall_window{61000};

// A connect limit counts only for a failure that comes within this much of
// it: libcurl gives up at the limit, so a failure well past it, with nothing
// received, happened after the connection was made.
inline constexpr std::chrono::milliseconds connect_grace{500};

// The text the libcurl transport fails with when a kept connection closed
// before any answer and the request was not one it may send twice. The text
// is the transport's own, not libcurl's, which is why it may be matched.
inline constexpr std::string_view unanswered_text = "connection closed before an answer";

// The limits of one request as the libcurl transport applies them: zero
// where there is none.
struct limits {
    std::chrono::milliseconds overall{0};  // timeout_ms; 0: none
    std::chrono::milliseconds connect{0};  // connect_timeout_ms, or the default
    std::chrono::milliseconds stall{0};    // the whole-second stall window; 0: off
};

// The record's limits: the overall one when timeout_ms is positive; the
// connect one (15 s for 0 or less); the stall window, stall_ms / 1000 + 1
// whole seconds for a positive stall_ms, 61 s otherwise, none with
// DRANNEL_HTTP_F_NO_STALL.
constexpr limits limits_of(const drannel_http_request &rq) noexcept {
    using ms = std::chrono::milliseconds;
    limits l;
    if (rq.timeout_ms > 0) l.overall = ms(rq.timeout_ms);
    l.connect = rq.connect_timeout_ms > 0 ? ms(rq.connect_timeout_ms) : default_connect_limit;
    if ((rq.flags & DRANNEL_HTTP_F_NO_STALL) == 0)
        l.stall = rq.stall_ms > 0 ? ms((static_cast<long long>(rq.stall_ms) / 1000 + 1) * 1000)
                                  : default_stall_window;
    return l;
}

// What the face saw of a failed request: how long it ran, whether any part
// of the response reached its handlers, and how long it had been quiet when
// it failed (since the last piece, or since the start when none came).
struct failure_facts {
    std::chrono::steady_clock::duration elapsed{};
    std::chrono::steady_clock::duration quiet{};
    bool heard = false;
};

// The kind of a request that failed with message after f: unanswered for
// the transport's own text for a kept connection closed before an answer;
// timeout when the overall limit had elapsed, when nothing was heard and the
// failure came at the connect limit (within connect_grace of it), or when
// the stall window had passed since the last piece; transport otherwise.
constexpr error_kind failure_kind(std::string_view message, const limits &l,
                                  const failure_facts &f) noexcept {
    using std::chrono::milliseconds;
    if (message == unanswered_text) return error_kind::unanswered;
    if (l.overall > milliseconds::zero() && f.elapsed >= l.overall) return error_kind::timeout;
    if (!f.heard && f.elapsed >= l.connect && f.elapsed - l.connect < connect_grace)
        return error_kind::timeout;
    if (l.stall > milliseconds::zero() && f.quiet >= l.stall) return error_kind::timeout;
    return error_kind::transport;
}

// The monotonic clock as of its last tick, read without the cost of
// interpolating to the nanosecond: on Linux the coarse clock, which runs on
// steady_clock's timeline and never ahead of it (it lags by at most a tick,
// a few milliseconds), elsewhere steady_clock itself.
inline std::chrono::steady_clock::time_point coarse_now() noexcept {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
        return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#endif
    return std::chrono::steady_clock::now();
}

// Watches one request for failure_kind: stands between the transport and
// the record's callbacks (only those that are set), noting when the last
// piece of the response reached them. The start and each piece are read on
// the coarse clock (a few nanoseconds each), the failure on steady_clock:
// elapsed and quiet times are therefore never short, and at most a tick
// long.
class watch {
public:
    using clock = std::chrono::steady_clock;

    // Points rq's callbacks and user at this watch; rq keeps its other
    // members (rq is the face's own copy of the caller's record).
    explicit watch(drannel_http_request &rq) noexcept
        : header_(rq.on_header), body_(rq.on_body), user_(rq.user) {
        if (rq.on_header) rq.on_header = on_header;
        if (rq.on_body) rq.on_body = on_body;
        rq.user = this;
        start_ = last_ = coarse_now();
    }
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;

    // What was seen, read when the request has failed.
    failure_facts facts() const noexcept {
        const clock::time_point end = clock::now();
        return {end - start_, end - last_, heard_};
    }

private:
    static int on_header(void *user, const char *name, const char *value) noexcept {
        auto *w = static_cast<watch *>(user);
        w->saw();
        return w->header_(w->user_, name, value);
    }
    static int on_body(void *user, const void *data, std::size_t n) noexcept {
        auto *w = static_cast<watch *>(user);
        w->saw();
        return w->body_(w->user_, data, n);
    }
    void saw() noexcept {
        heard_ = true;
        last_ = coarse_now();
    }

    drannel_on_header_fn header_;
    drannel_on_body_fn body_;
    void *user_;
    clock::time_point start_;
    clock::time_point last_;  // of the last piece, or start_ before any
    bool heard_ = false;      // a piece reached a callback
};

} // namespace detail

} // namespace drannel::http
