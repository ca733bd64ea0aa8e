// SPDX-License-Identifier: MIT
// drannel/http/transport.hpp: options, url_ref and transport (send, get, head,
// post, request, range), and the built-in transports. Part of drannel/http.hpp,
// whose conventions hold here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"
#include "detail/collect.hpp"
#include "detail/delivery.hpp"
#include "detail/failure.hpp"
#include "detail/record.hpp"
#include "detail/request_check.hpp"
#include "detail/text.hpp"
#include "detail/time.hpp"
#include "expected.hpp"
#include "handlers.hpp"
#include "owners.hpp"
#include "progress.hpp"
#include "request.hpp"
#include "response.hpp"
#include "retry.hpp"

namespace drannel::http {

// What the whole-exchange helpers take besides the request: a body cap
// (0: none; a longer body is the error cap_reached, except as range() says),
// a retry policy, a meter that sees the headers and every body piece, the
// time limits of the request record (zero or less: the transport's default;
// for request(), a limit set here takes the place of the builder's), and
// whether the connection is kept for later requests
// (DRANNEL_HTTP_F_KEEP_ALIVE: on unless this or the builder turns it off).
struct options {
    std::size_t body_cap = 0;
    const retry_policy *retry = nullptr;
    progress_meter *progress = nullptr;
    std::chrono::milliseconds timeout{0};         // the whole exchange
    std::chrono::milliseconds connect_timeout{0}; // connecting alone
    std::chrono::milliseconds stall{0};           // the stall window
    bool keep_alive = true;
};

// The URL argument of the helpers: any view (copied before it reaches the C
// side), or a string known to be NUL-terminated (a C string, a std::string),
// which is checked and passed without a copy. A null C string is the empty
// URL, refused as "bad URL". Its constructors are implicit on purpose: a
// helper is called with a string literal, a std::string or a view, never with
// a url_ref spelled out.
class url_ref {
public:
    // cppcheck-suppress noExplicitConstructor ; get(view) converts implicitly
    url_ref(std::string_view s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; get("http://...") converts implicitly
    url_ref(const char *s) noexcept : s_(s ? s : ""), terminated_(true) {}
    // cppcheck-suppress noExplicitConstructor ; get(std::string) converts implicitly
    url_ref(const std::string &s) noexcept : s_(s), terminated_(true) {}
    std::string_view view() const noexcept { return s_; }
    bool terminated() const noexcept { return terminated_; }

private:
    std::string_view s_;
    bool terminated_ = false;
};

// A transport as a value: a `const drannel_http *` that is never owned,
// copied into or released. A null or unusable record (struct_size below 32,
// abi other than 1, no request) makes every call the error refused with
// "no transport".
class transport {
public:
    constexpr explicit transport(const drannel_http *h) noexcept : h_(h) {}
    constexpr const drannel_http *get() const noexcept { return h_; }

    // One exchange through h->request with the caller's handlers (either may
    // be nullptr: that part of the response is not delivered). Returns the
    // status of the response, whatever it is; the error stopped (with the
    // status) when a handler stopped the delivery; transport with the
    // transport's message when there was no response; refused when the
    // request could not be made. An exception thrown by a handler is rethrown
    // here after h->request has returned.
    template <class H, class B>
    result<long> send(const request_builder &rb, H &&on_header, B &&on_body) const {
        drannel_http_request rq;
        detail::line_array lines;
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (auto e = rb.fill(rq, lines)) return unexpected<error>(*e);
        using HD = std::remove_reference_t<H>;
        using BD = std::remove_reference_t<B>;
        constexpr bool want_h = !std::is_same_v<std::remove_cv_t<HD>, std::nullptr_t>;
        constexpr bool want_b = !std::is_same_v<std::remove_cv_t<BD>, std::nullptr_t>;
        detail::delivery<HD, BD> d{&on_header, &on_body};
        if constexpr (want_h) rq.on_header = detail::header_trampoline<HD, BD>;
        if constexpr (want_b) rq.on_body = detail::body_trampoline<HD, BD>;
        rq.user = &d;
        result<long> status = exchange(rq);
        d.caught.rethrow();
        if (status && d.stopped) return fail(error_kind::stopped, "stopped by a handler", *status);
        return status;
    }

    // GET url into a response. The whole-exchange helpers get, head, post,
    // request and range run h->request with detail::collect_header and
    // detail::collect_body, which fill a drannel_collect exactly as
    // drannel_collect_header and drannel_collect_body do; with a progress
    // meter in the options they feed the meter after each piece. The
    // options' limits and keep_alive go into the record's timeout_ms,
    // connect_timeout_ms, stall_ms and DRANNEL_HTTP_F_KEEP_ALIVE.
    result<response> get(const url_ref &url, const options &o = {}) const {
        return simple("GET", url, {}, nullptr, 0, o);
    }
    // HEAD url: status and headers, no body.
    result<response> head(const url_ref &url, const options &o = {}) const {
        return simple("HEAD", url, {}, nullptr, 0, o);
    }
    // POST body to url with a Content-Type line when content_type is given
    // (drannel_header_line; "bad header 0 \"Content-Type\": why" when it
    // refuses it).
    result<response> post(const url_ref &url, std::span<const std::byte> body,
                          std::string_view content_type = {}, const options &o = {}) const {
        return simple("POST", url, content_type,
                      body.data() ? static_cast<const void *>(body.data()) : "", body.size(), o);
    }
    result<response> post(const url_ref &url, std::string_view body,
                          std::string_view content_type = {}, const options &o = {}) const {
        return simple("POST", url, content_type, body.data() ? body.data() : "", body.size(), o);
    }
    // Any request, whole: the builder's method, URL, lines, body, credentials,
    // limits and flags, with the options' limits in place of the builder's
    // where the options set one, and no kept connection when either turned
    // keep_alive off.
    result<response> request(const request_builder &rb, const options &o = {}) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, rb.method_name(), [&] { return request(rb, once); });
        }
        drannel_http_request rq;
        detail::line_array lines;
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (auto e = rb.fill(rq, lines)) return unexpected<error>(*e);
        limits(rq, o);
        return collect(rq, o);
    }

    // Bytes first..last (inclusive) of url, with the options as get() takes
    // them: one GET carrying the line "Range: bytes=first-last", the request
    // drannel_http_range sends, but with the options' limits and flags. A
    // negative first or first > last is refused with "bad range" before
    // anything is sent; first == last asks for one byte. The Content-Range
    // is parsed with drannel_content_range. A 206 whose Content-Range is
    // missing, does not parse, does not start at first, or names another
    // length than its body's is the error transport ("a 206 answer for other
    // bytes than asked", carrying the status); one that starts at first and
    // stops before last (the resource ends there) is the part.
    //
    // A 200 is a server that ignored the range and sent the resource from
    // its first byte. As drannel_http_range does, the bytes before first are
    // removed; here they are dropped as they arrive, so the body always
    // starts at byte first (it is empty when the resource is shorter) and
    // the cap counts only bytes from first on. Such a 200 that reaches the
    // cap is the response with truncated() set, its body the cap's worth of
    // bytes from first: the server had more than was asked for, and when the
    // cap covers the range the whole range is there. Any other answer past
    // the cap (a 206 longer than the cap) is the error cap_reached, as for
    // get(). A meter counts every byte received, from the first position of
    // the Content-Range when there is one.
    result<range_response> range(const url_ref &url, long long first, long long last,
                                 const options &o = {}) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, "GET", [&] { return range(url, first, last, once); });
        }
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (first < 0 || first > last) return fail(error_kind::refused, "bad range");
        const detail::c_text u(url.view(), detail::c_text::url, url.terminated());
        if (!u.ok()) return url_failure(u);
        // "Range: bytes=" and two numbers of at most 19 digits each.
        char line[64] = "Range: bytes=";
        std::size_t n = sizeof "Range: bytes=" - 1;
        const auto number = [&line, &n](long long v) {
            char digits[20];
            std::size_t k = 0;
            do {
                digits[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v > 0 && k < sizeof digits);
            while (k > 0) line[n++] = digits[--k];
        };
        number(first);
        line[n++] = '-';
        number(last);
        line[n] = 0;
        const char *const lines[] = {line};
        drannel_http_request rq = detail::blank_request;
        rq.method = "GET";
        rq.url = u.c_str();
        rq.headers = lines;
        rq.header_count = 1;
        rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
        limits(rq, o);
        collector c(o.body_cap);
        ranged x{c.get(), o.progress, static_cast<unsigned long long>(first)};
        if (o.progress) o.progress->reset();
        rq.on_header = ranged_header;
        rq.on_body = ranged_body;
        rq.user = &x;
        const result<long> status = exchange(rq);
        x.caught.rethrow();
        if (!status) return unexpected<error>(status.error());
        if (o.progress) {
            if (!x.learned) o.progress->headers(c.get()->hdrs);
            o.progress->finish();
        }
        const bool cut = c.get()->truncated != 0;
        if (c.get()->stopped) return fail(error_kind::no_memory, "out of memory", *status);
        if (cut && *status != 200) return fail(error_kind::cap_reached, "body cap reached", *status);
        range_response r{response(*status, c.take_headers(), c.take_body(), cut), std::nullopt};
        if (const char *v = drannel_hdrs_get(&r.resp.header_block(), "Content-Range")) {
            content_range p;
            if (drannel_content_range(v, &p.first, &p.last, &p.total) == 0) r.range = p;
        }
        // A 206 is the part only when it says it starts at first and its body
        // is exactly the range it names: a lying or confused server's other
        // bytes are never handed back as the ones asked for.
        if (*status == 206 &&
            (!r.range || r.range->first != first || r.range->last < r.range->first ||
             static_cast<unsigned long long>(r.range->last - r.range->first) !=
                 static_cast<unsigned long long>(r.resp.body().size()) - 1))
            return fail(error_kind::transport, "a 206 answer for other bytes than asked", *status);
        return r;
    }

private:
    // The error for a URL the checking c_text refused or could not copy.
    static unexpected<error> url_failure(const detail::c_text &u) noexcept {
        return u.state() == detail::c_text::no_memory ? fail(error_kind::no_memory, "out of memory")
                                                      : fail(error_kind::refused, "bad URL");
    }

    // The options' limits over the record's, and their keep_alive.
    static void limits(drannel_http_request &rq, const options &o) noexcept {
        using ms = std::chrono::milliseconds;
        if (o.timeout > ms::zero()) rq.timeout_ms = detail::clamp_ms(o.timeout);
        if (o.connect_timeout > ms::zero()) rq.connect_timeout_ms = detail::clamp_ms(o.connect_timeout);
        if (o.stall > ms::zero()) rq.stall_ms = detail::clamp_ms(o.stall);
        if (!o.keep_alive) rq.flags &= ~std::uint32_t{DRANNEL_HTTP_F_KEEP_ALIVE};
    }

    result<response> simple(const char *method, const url_ref &url, std::string_view content_type,
                            const void *body, std::size_t body_len, const options &o) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, method,
                         [&] { return simple(method, url, content_type, body, body_len, once); });
        }
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        const detail::c_text u(url.view(), detail::c_text::url, url.terminated());
        if (!u.ok()) return url_failure(u);
        drannel_http_request rq = detail::blank_request;
        rq.method = method;
        rq.url = u.c_str();
        rq.body = body;
        rq.body_len = body_len;
        rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
        limits(rq, o);
        if (content_type.empty()) return collect(rq, o);
        return collect_typed(rq, content_type, o);
    }

    // collect() with a Content-Type line; apart, so that the plain helpers'
    // frame does not carry its buffers.
    result<response> collect_typed(drannel_http_request &rq, std::string_view content_type,
                                   const options &o) const {
        const detail::c_text ct(content_type);
        if (ct.state() == detail::c_text::has_nul)
            return unexpected<error>(detail::header_error(0, "Content-Type", "a zero byte in the value"));
        if (!ct.ok()) return fail(error_kind::no_memory, "out of memory");
        const std::size_t n = content_type.size() + sizeof "Content-Type: ";
        char small[256];
        char *line = n <= sizeof small ? small : static_cast<char *>(std::malloc(n));
        if (!line) return fail(error_kind::no_memory, "out of memory");
        const int ok = drannel_header_line("Content-Type", ct.c_str(), line, n);
        const char *const lines[] = {line};
        rq.headers = lines;
        rq.header_count = 1;
        auto r = ok == 0 ? collect(rq, o)
                         : result<response>(unexpected<error>(detail::header_error(
                               0, "Content-Type", detail::header_fault("Content-Type"))));
        // The caller's record must not keep pointing into this frame.
        rq.headers = nullptr;
        rq.header_count = 0;
        if (line != small) std::free(line);
        return r;
    }

    // What the progress path's trampolines share.
    struct metered {
        metered(drannel_collect *col, progress_meter *meter) noexcept : c(col), m(meter) {}
        drannel_collect *c;
        progress_meter *m;
        bool learned = false;
        detail::caught_exception caught;
    };
    static int metered_header(void *user, const char *name, const char *value) noexcept {
        return drannel_collect_header(static_cast<metered *>(user)->c, name, value);
    }
    static int metered_body(void *user, const void *data, std::size_t n) noexcept {
        auto *m = static_cast<metered *>(user);
        const int r = drannel_collect_body(m->c, data, n);
        return m->caught.guard([&] {
            if (!m->learned) {
                m->learned = true;
                m->m->headers(m->c->hdrs);
            }
            m->m->add(n);
            return r;
        });
    }

    // What range()'s trampolines share: the collector, the meter (or none),
    // and how many bytes of a 200's body still precede the range.
    struct ranged {
        ranged(drannel_collect *col, progress_meter *meter, unsigned long long from) noexcept
            : c(col), m(meter), first(from) {}
        drannel_collect *c;
        progress_meter *m;
        unsigned long long first;
        unsigned long long skip = 0;
        bool learned = false;
        detail::caught_exception caught;
    };
    static int ranged_header(void *user, const char *name, const char *value) noexcept {
        auto *x = static_cast<ranged *>(user);
        const int r = detail::collect_header(x->c, name, value);
        // Each status starts a body: only a 200's begins before the range.
        if (name && name[0] == ':' && detail::is_status(name)) x->skip = x->c->code == 200 ? x->first : 0;
        return r;
    }
    static int ranged_body(void *user, const void *data, std::size_t n) noexcept {
        auto *x = static_cast<ranged *>(user);
        const auto *p = static_cast<const unsigned char *>(data);
        std::size_t keep = n;
        if (x->skip && n) {
            const std::size_t k = x->skip < n ? static_cast<std::size_t>(x->skip) : n;
            x->skip -= k;
            p += k;
            keep -= k;
        }
        const int r = detail::collect_body(x->c, p, keep);
        if (!x->m) return r;
        return x->caught.guard([&] {
            if (!x->learned) {
                x->learned = true;
                x->m->headers(x->c->hdrs);
            }
            x->m->add(n);
            return r;
        });
    }

    // Runs rq (callbacks unset) into a collector and makes the response.
    result<response> collect(drannel_http_request &rq, const options &o) const {
        if (o.progress) return collect_metered(rq, o);
        collector c(o.body_cap);
        rq.on_header = detail::collect_header;
        rq.on_body = detail::collect_body;
        rq.user = c.get();
        const result<long> status = exchange(rq);
        rq.user = nullptr; // the caller's record must not keep pointing into this frame
        if (!status) return unexpected<error>(status.error());
        if (auto e = detail::collector_error(*c.get(), *status)) return unexpected<error>(*e);
        detail::fit_body(c.get()->body);
        return response(*status, c.take_headers(), c.take_body());
    }

    // collect() with a progress meter between the transport and the
    // collector; the meter starts again for each exchange (each attempt of a
    // retry).
    result<response> collect_metered(drannel_http_request &rq, const options &o) const {
        collector c(o.body_cap);
        metered m{c.get(), o.progress};
        o.progress->reset();
        rq.on_header = metered_header;
        rq.on_body = metered_body;
        rq.user = &m;
        const result<long> status = exchange(rq);
        rq.user = nullptr; // as in collect()
        m.caught.rethrow();
        if (!status) return unexpected<error>(status.error());
        if (!m.learned) o.progress->headers(c.get()->hdrs);
        o.progress->finish();
        if (auto e = detail::collector_error(*c.get(), *status)) return unexpected<error>(*e);
        return response(*status, c.take_headers(), c.take_body());
    }

    // Runs rq (its callbacks set) through h->request: the status, or the
    // error with the transport's message (released here, so that a handler's
    // exception can be rethrown after it): refused for a refusal, else the
    // kind detail::failure_kind gives from rq's limits and what a watch of
    // the callbacks saw (timeout, unanswered or transport).
    result<long> exchange(const drannel_http_request &rq) const {
        long status = 0;
        char *err = nullptr;
        drannel_http_request watched = rq;
        const detail::watch w(watched);
        if (h_->request(h_->ctx, &watched, &status, &err) != 0)
            return unexpected<error>(
                detail::transport_failure(h_, err, detail::limits_of(rq), w.facts()));
        return status;
    }

    const drannel_http *h_;
};

// The libcurl transport (drannel_http_curl).
inline transport curl() noexcept { return transport(drannel_http_curl()); }
// The scriptable in-memory transport (drannel_http_fake).
inline transport fake() noexcept { return transport(drannel_http_fake()); }
// The WinHTTP transport (drannel_http_winhttp): empty on this platform.
inline std::optional<transport> winhttp() noexcept {
    if (const drannel_http *h = drannel_http_winhttp()) return transport(h);
    return std::nullopt;
}

} // namespace drannel::http
