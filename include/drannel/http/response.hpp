// SPDX-License-Identifier: MIT
// drannel/http/response.hpp: header_field, header_list, response,
// content_range, range_response and expect_2xx(). Part of drannel/http.hpp,
// whose conventions hold here.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"
#include "detail/text.hpp"
#include "error.hpp"
#include "expected.hpp"
#include "owners.hpp"

namespace drannel::http {

// One header of a response, as received.
struct header_field {
    std::string_view name;
    std::string_view value;
};

// The headers of a response in arrival order, over a collected header block
// (name NUL value NUL per header). Iterating yields header_field.
class header_list {
public:
    class iterator {
    public:
        using value_type = header_field;
        using difference_type = std::ptrdiff_t;
        iterator() noexcept = default;
        iterator(const char *p, const char *end) noexcept : p_(p), end_(end) { load(); }
        header_field operator*() const noexcept { return cur_; }
        iterator &operator++() noexcept {
            p_ = next_;
            load();
            return *this;
        }
        // Not const: std::forward_iterator asks `it++` to yield the iterator
        // type itself.
        iterator operator++(int) noexcept { // NOLINT(cert-dcl21-cpp)
            iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const iterator &o) const noexcept { return p_ == o.p_; }

    private:
        // An entry cut short (no NUL after its value) ends the list.
        void load() noexcept {
            if (p_ == end_) return;
            const void *z1 = std::memchr(p_, 0, static_cast<std::size_t>(end_ - p_));
            const char *v = z1 ? static_cast<const char *>(z1) + 1 : end_;
            const void *z2 = v < end_ ? std::memchr(v, 0, static_cast<std::size_t>(end_ - v)) : nullptr;
            if (!z1 || !z2) {
                p_ = end_;
                return;
            }
            cur_ = {std::string_view(p_, static_cast<std::size_t>(static_cast<const char *>(z1) - p_)),
                    std::string_view(v, static_cast<std::size_t>(static_cast<const char *>(z2) - v))};
            next_ = static_cast<const char *>(z2) + 1;
        }
        const char *p_ = nullptr;
        const char *end_ = nullptr;
        const char *next_ = nullptr;
        header_field cur_{};
    };

    explicit header_list(const drannel_buf *b) noexcept : b_(b) {}
    iterator begin() const noexcept {
        const char *p = reinterpret_cast<const char *>(b_->p);
        return p ? iterator(p, p + b_->n) : iterator();
    }
    iterator end() const noexcept {
        const char *p = reinterpret_cast<const char *>(b_->p);
        return p ? iterator(p + b_->n, p + b_->n) : iterator();
    }
    // The value of the first header named name, ASCII case folded
    // (drannel_hdrs_get); empty optional when there is none or the name holds
    // a zero byte or cannot be copied.
    std::optional<std::string_view> find(std::string_view name) const noexcept {
        const detail::c_text n(name);
        if (!n.ok()) return std::nullopt;
        const char *v = drannel_hdrs_get(b_, n.c_str());
        if (!v) return std::nullopt;
        return std::string_view(v);
    }

private:
    const drannel_buf *b_;
};

// A whole response: status, headers in order, body. Move-only; owns both
// blocks. A moved-from response has status 0, no headers and no body.
//
// The views it hands out (text(), body(), header(), headers()) point into
// the response and live as long as it does. On a temporary they are deleted,
// so that a view cannot outlive the response it came from:
//   auto r = t.get(url);
//   if (r) use(r->text());                 // the result holds the response
//   std::string_view v = t.get(url).value().text(); // does not compile
class response {
public:
    response() noexcept = default;
    response(long status, buffer &&headers, buffer &&body, bool truncated = false) noexcept
        : status_(status), hdrs_(std::move(headers)), body_(std::move(body)), truncated_(truncated) {}
    response(response &&o) noexcept
        : status_(std::exchange(o.status_, 0)), hdrs_(std::move(o.hdrs_)), body_(std::move(o.body_)),
          truncated_(std::exchange(o.truncated_, false)) {}
    response &operator=(response &&o) noexcept {
        status_ = std::exchange(o.status_, 0);
        hdrs_ = std::move(o.hdrs_);
        body_ = std::move(o.body_);
        truncated_ = std::exchange(o.truncated_, false);
        return *this;
    }

    long status() const noexcept { return status_; }
    // True for 200 to 299.
    bool ok() const noexcept { return status_ >= 200 && status_ <= 299; }
    // True when the body stops short of what the server sent because the
    // caller's cap was reached; only range() gives such a response (see there).
    bool truncated() const noexcept { return truncated_; }
    header_list headers() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return header_list(hdrs_.get()); }
    header_list headers() const && = delete;
    // The first header named name, case folded; see header_list::find.
    std::optional<std::string_view> header(std::string_view name) const & noexcept
        DRANNEL_HTTP_LIFETIMEBOUND {
        return header_list(hdrs_.get()).find(name);
    }
    std::optional<std::string_view> header(std::string_view name) const && = delete;
    std::span<const std::byte> body() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return body_.bytes(); }
    std::span<const std::byte> body() const && = delete;
    std::string_view text() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return body_.text(); }
    std::string_view text() const && = delete;
    // The body's block, handed over (released by the returned owner).
    buffer take_body() noexcept { return std::move(body_); }
    const drannel_buf &header_block() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return *hdrs_.get(); }
    const drannel_buf &header_block() const && = delete;

private:
    long status_ = 0;
    buffer hdrs_;
    buffer body_;
    bool truncated_ = false;
};

// A parsed Content-Range value (drannel_content_range); -1 means absent.
struct content_range {
    long long first = -1;
    long long last = -1;
    long long total = -1;
};

// The answer of range(): the response and its Content-Range, when the
// response carried one that parses. Its views, like a response's, are
// deleted on a temporary.
struct range_response {
    response resp;
    std::optional<content_range> range;

    long status() const noexcept { return resp.status(); }
    bool truncated() const noexcept { return resp.truncated(); }
    std::optional<std::string_view> header(std::string_view name) const & noexcept
        DRANNEL_HTTP_LIFETIMEBOUND {
        return resp.header(name);
    }
    std::optional<std::string_view> header(std::string_view name) const && = delete;
    std::span<const std::byte> body() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return resp.body(); }
    std::span<const std::byte> body() const && = delete;
    std::string_view text() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return resp.text(); }
    std::string_view text() const && = delete;
};

// Opt-in check: a response outside 2xx becomes an error of kind status
// (carrying the status); errors pass through.
inline result<response> expect_2xx(result<response> r) noexcept {
    if (r && !r->ok()) return fail(error_kind::status, "status outside 2xx", r->status());
    return r;
}

} // namespace drannel::http
