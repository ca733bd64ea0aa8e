// SPDX-License-Identifier: MIT
// drannel/http/progress.hpp: progress_info, progress_meter and with_progress().
// Part of drannel/http.hpp, whose conventions hold here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"
#include "detail/ascii.hpp"
#include "detail/delivery.hpp"
#include "detail/text.hpp"
#include "detail/time.hpp"
#include "handlers.hpp"

namespace drannel::http {

// Bytes received so far and the expected total, when the headers told it.
struct progress_info {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

// Counts body bytes and reports them at most once per interval (the first
// piece at once, then whenever interval has passed since the last report;
// an interval of zero or less reports every piece), plus a final report from
// finish(). The total comes from the complete length of Content-Range
// (drannel_content_range) when the response has one, else from
// Content-Length. A response whose Content-Range starts at byte N counts from
// N, so that a resumed or ranged stream ends at its total. The
// whole-exchange helpers call reset() before each attempt, so a meter used
// with a retry policy counts the last attempt alone. The clock is
// injectable for tests.
class progress_meter {
public:
    using clock = std::chrono::steady_clock;
    using report_fn = std::function<void(const progress_info &)>;
    using clock_fn = std::function<clock::time_point()>;

    explicit progress_meter(report_fn report,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                            clock_fn now = {})
        : report_(std::move(report)), now_(std::move(now)), interval_(interval) {}

    // Learns the total (and the first position) from one header as delivered
    // (name case folded).
    void header(std::string_view name, std::string_view value) noexcept {
        if (detail::fold_eq(name, "Content-Range")) {
            const detail::c_text v(value);
            if (v.ok()) content_range_value(v.c_str());
        } else if (detail::fold_eq(name, "Content-Length")) {
            content_length_value(value);
        }
        update();
    }

    // Learns the same from a collected header block (drannel_hdrs_get).
    void headers(const drannel_buf &block) noexcept {
        if (const char *v = drannel_hdrs_get(&block, "Content-Length")) content_length_value(v);
        if (const char *v = drannel_hdrs_get(&block, "Content-Range")) content_range_value(v);
        update();
    }

    // Counts n more bytes; reports when due.
    void add(std::size_t n) {
        count_ = detail::sat_add(count_, std::uint64_t{n});
        info_.received = detail::sat_add(base_, count_);
        const clock::time_point t = now();
        if (!reported_ || interval_ <= std::chrono::milliseconds::zero() ||
            detail::at_least(last_, t, interval_))
            emit(t);
    }

    // Reports the final count unless it was the last one reported.
    void finish() {
        if (!reported_ || last_count_ != info_.received) emit(now());
    }

    // Forgets the count, the total and the last report, as for a new response.
    void reset() noexcept {
        info_ = progress_info{};
        range_total_.reset();
        length_.reset();
        base_ = 0;
        count_ = 0;
        reported_ = false;
        last_ = clock::time_point{};
        last_count_ = 0;
    }

    const progress_info &info() const noexcept { return info_; }

private:
    void update() noexcept {
        // Without a complete length, a part's Content-Length ends the count
        // at its last byte, base_ past the first.
        info_.total = range_total_ ? range_total_ : length_;
        if (!range_total_ && length_) info_.total = detail::sat_add(base_, *length_);
        info_.received = detail::sat_add(base_, count_);
    }
    void content_range_value(const char *v) noexcept {
        long long a = 0;
        long long b = 0;
        long long t = 0;
        if (drannel_content_range(v, &a, &b, &t) != 0) return;
        if (t >= 0) range_total_ = static_cast<std::uint64_t>(t);
        if (a >= 0) base_ = static_cast<std::uint64_t>(a);
    }
    void content_length_value(std::string_view value) noexcept {
        std::uint64_t n = 0;
        bool any = false;
        for (char c : value) {
            if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                any = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            any = true;
        }
        if (any) length_ = n;
    }

    clock::time_point now() const { return now_ ? now_() : clock::now(); }
    void emit(clock::time_point t) {
        reported_ = true;
        last_ = t;
        last_count_ = info_.received;
        if (report_) report_(info_);
    }

    report_fn report_;
    clock_fn now_;
    std::chrono::milliseconds interval_;
    progress_info info_;
    std::optional<std::uint64_t> range_total_;
    std::optional<std::uint64_t> length_;
    std::uint64_t base_ = 0;  // the first position, from Content-Range
    std::uint64_t count_ = 0; // bytes counted since the last reset
    bool reported_ = false;
    clock::time_point last_{};
    std::uint64_t last_count_ = 0;
};

// A header and a body handler that feed meter and then pass on to the
// caller's body handler: the adapter for send().
//   auto [h, b] = with_progress(meter, [&](std::span<const std::byte> d) { ... });
template <class Body>
auto with_progress(progress_meter &meter, Body body) {
    auto h = [&meter](std::string_view name, std::string_view value) { meter.header(name, value); };
    auto b = [&meter, body = std::move(body)](std::span<const std::byte> d) mutable {
        meter.add(d.size());
        return detail::call_body(body, d.data(), d.size()) ? control::stop : control::proceed;
    };
    return std::pair{std::move(h), std::move(b)};
}

} // namespace drannel::http
