// SPDX-License-Identifier: MIT
// drannel/http/request.hpp: managed_header() and request_builder. Part of
// drannel/http.hpp, whose conventions hold here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"
#include "detail/ascii.hpp"
#include "detail/record.hpp"
#include "detail/request_check.hpp"
#include "detail/text.hpp"
#include "detail/time.hpp"
#include "detail/wire_rules.hpp"
#include "expected.hpp"
#include "owners.hpp"

namespace drannel::http {

// The header names the libcurl transport manages itself. A caller's line with
// one of these names (in any case) never goes on the wire: Host and
// Content-Length come from the URL and the body, credentials travel only
// through the credential members, and the only Accept-Encoding line is the
// transport's own. managed_header(name) answers, for a managed name, what a
// caller uses instead ("Authorization is managed by the transport: use
// credentials() or bearer()"), and null for any other name.
// The names and messages are the transport's own (detail/wire_rules.hpp).
inline const char *managed_header(std::string_view name) noexcept {
    return detail::managed_name(name);
}

// Builds one request: method, URL, header lines, body, credentials, limits
// and flags. Every string is copied into one malloc'd block it owns (a
// drannel_buf); lines are validated as they are added. The first refusal (or
// failed copy) sticks: the request then sends nothing and reports it. Copying
// a builder copies the block (memory running out makes the copy report
// no_memory); a moved-from builder has no method and no URL.
//
// What the transport manages is refused here rather than dropped on the way:
// a line named Host, Content-Length, Authorization or Accept-Encoding (in any
// case) never reaches the wire through the libcurl transport, so header()
// refuses it with managed_header()'s message, which says what to use
// instead. Connections are kept for later requests
// (DRANNEL_HTTP_F_KEEP_ALIVE) unless keep_alive(false) says otherwise.
class request_builder {
public:
    request_builder() noexcept = default;
    request_builder(std::string_view method, std::string_view url) noexcept {
        this->method(method);
        this->url(url);
    }
    request_builder(const request_builder &o) noexcept { copy_from(o); }
    request_builder &operator=(const request_builder &o) noexcept {
        if (this != &o) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            copy_from(o);
        }
        return *this;
    }
    request_builder(request_builder &&o) noexcept { steal(o); }
    request_builder &operator=(request_builder &&o) noexcept {
        if (this != &o) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            steal(o);
        }
        return *this;
    }
    ~request_builder() {
        drannel_buf_free(&arena_);
        drannel_buf_free(&lines_);
    }

    // The method, checked with drannel_method_ok ("bad method").
    request_builder &method(std::string_view m) noexcept {
        method_ = put(m);
        if (method_ != none && !drannel_method_ok(at(method_))) refuse("bad method");
        return *this;
    }
    // The URL: non-empty, no byte below 0x21 and no 0x7F ("bad URL").
    request_builder &url(std::string_view u) noexcept {
        if (!detail::url_ok(u)) return refuse("bad URL");
        url_ = put(u);
        return *this;
    }
    // A header from name and value, made into "name: value" by
    // drannel_header_line; an empty value (or one of blanks only) into
    // "name;", libcurl's form for a line with an empty value, which it sends
    // as "name:" (for "name:" alone it sends nothing). A line the transport
    // manages (Host, Content-Length, Authorization, Accept-Encoding, any
    // case) is refused with managed_header(name)'s message; one drannel_header_line refuses
    // (or holding a zero byte) with "bad header N \"name\": why", N its index
    // among the lines from 0 (see detail::header_error). A second line of a
    // name is a second line on the wire: replace_header() sets one.
    request_builder &header(std::string_view name, std::string_view value) noexcept {
        if (name.find('\0') != std::string_view::npos)
            return refuse_header(name, "a zero byte in the name");
        if (value.find('\0') != std::string_view::npos)
            return refuse_header(name, "a zero byte in the value");
        if (const char *why = managed_header(name)) return refuse(why);
        // Both views are read after appends that may move the block.
        if (inside(name) || inside(value)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(name, {}, {});
            const std::size_t b = tmp.put_raw(value, {}, {});
            if (a == none || b == none) return oom();
            return header({tmp.at(a), name.size()}, {tmp.at(b), value.size()});
        }
        const std::size_t line = arena_.n;
        const std::size_t len = name.size() + 2 + value.size();
        // The line, then NUL-terminated copies of name and value for the check;
        // drannel_header_line rewrites the line in place from those copies.
        const std::size_t n_at = put_raw(name, ": ", value);
        const std::size_t name_at = put(name);
        const std::size_t value_at = put(value);
        if (n_at == none || name_at == none || value_at == none) return *this;
        char *b = reinterpret_cast<char *>(arena_.p);
        if (drannel_header_line(b + name_at, b + value_at, b + line, len + 1) != 0) {
            arena_.n = line;
            return refuse_header(name, detail::header_fault(name));
        }
        if (value.find_first_not_of(' ') == std::string_view::npos) {
            b[line + name.size()] = ';';
            b[line + name.size() + 1] = '\0';
            arena_.n = line + name.size() + 2;
        } else {
            arena_.n = line + len + 1;
        }
        if (drannel_buf_add(&lines_, &line, sizeof line) != 0) return oom();
        return *this;
    }
    // A complete line "Name: value" (blanks after the colon optional), split at
    // its first colon and added as header(name, value); a line without a
    // colon is refused as a bad header named by its leading token bytes
    // alone, so that a value ("Authorization Bearer ...") never reaches the
    // message.
    request_builder &header(std::string_view line) noexcept {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            std::size_t k = 0;
            while (k < line.size() && detail::tchar(static_cast<unsigned char>(line[k]))) k++;
            return refuse_header(line.substr(0, k), "no colon in the line");
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return header(line.substr(0, colon), value);
    }
    // Sets the one line named name (ASCII case folded): made and checked as
    // header(name, value) does, it takes the place of the first line of that
    // name and every later one is dropped; with none, it is added at the end.
    // A refusal leaves the lines as they were (and sticks, as header()'s do).
    request_builder &replace_header(std::string_view name, std::string_view value) noexcept {
        if (inside(name) || inside(value)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(name, {}, {});
            const std::size_t b = tmp.put_raw(value, {}, {});
            if (a == none || b == none) return oom();
            return replace_header({tmp.at(a), name.size()}, {tmp.at(b), value.size()});
        }
        const std::size_t before = line_count();
        header(name, value);
        if (line_count() != before + 1) return *this;
        const std::size_t fresh = line_at(before);
        lines_.n = before * sizeof(std::size_t);
        for (std::size_t i = 0; i < before; i++) {
            if (!line_named(line_at(i), name)) continue;
            std::memcpy(lines_.p + i * sizeof fresh, &fresh, sizeof fresh);
            drop_lines(name, i + 1);
            return *this;
        }
        lines_.n = (before + 1) * sizeof(std::size_t);
        return *this;
    }
    // Drops every line named name (ASCII case folded); none: nothing changes.
    request_builder &remove_header(std::string_view name) noexcept {
        drop_lines(name, 0);
        return *this;
    }
    // The body as bytes or as text; an empty one is an empty body, which is
    // not the same as none.
    request_builder &body(std::span<const std::byte> b) noexcept {
        body_ = put({reinterpret_cast<const char *>(b.data()), b.size()}, true);
        body_len_ = b.size();
        return *this;
    }
    request_builder &body(std::string_view text) noexcept {
        return body(std::as_bytes(std::span<const char>(text.data(), text.size())));
    }
    request_builder &no_body() noexcept {
        body_ = none;
        body_len_ = 0;
        return *this;
    }
    // User name and password for HTTP authentication, Basic or Digest as the
    // server asks ("bad credentials" when either holds a zero byte). Takes
    // the place of a bearer token given before.
    request_builder &credentials(std::string_view user, std::string_view password) noexcept {
        if (user.find('\0') != std::string_view::npos ||
            password.find('\0') != std::string_view::npos)
            return refuse("bad credentials");
        if (inside(user) || inside(password)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(user, {}, {});
            const std::size_t b = tmp.put_raw(password, {}, {});
            if (a == none || b == none) return oom();
            return credentials({tmp.at(a), user.size()}, {tmp.at(b), password.size()});
        }
        user_ = put(user);
        pass_ = put(password);
        flags_ &= ~std::uint32_t{DRANNEL_HTTP_F_BEARER};
        return *this;
    }
    // A bearer token (RFC 6750), sent by the libcurl transport as
    // "Authorization: Bearer <token>": the record carries it as password,
    // with no user name and DRANNEL_HTTP_F_BEARER set. A token that is not a
    // b64token (one or more of letters, digits and "-._~+/", then only "=")
    // is refused with "bad bearer token", as the transport would refuse it.
    // Takes the place of credentials given before. A library older than the
    // flag sends no credentials at all (the server answers 401).
    request_builder &bearer(std::string_view token) noexcept {
        if (!detail::b64token(token)) return refuse("bad bearer token");
        if (inside(token)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(token, {}, {});
            if (a == none) return oom();
            return bearer({tmp.at(a), token.size()});
        }
        const std::size_t t = put(token);
        if (t == none) return *this;
        user_ = none;
        pass_ = t;
        flags_ |= DRANNEL_HTTP_F_BEARER;
        return *this;
    }
    request_builder &no_credentials() noexcept {
        user_ = pass_ = none;
        flags_ &= ~std::uint32_t{DRANNEL_HTTP_F_BEARER};
        return *this;
    }
    // Limits; zero (the default) is the transport's default, as in the record.
    request_builder &timeout(std::chrono::milliseconds d) noexcept {
        timeout_ms_ = detail::clamp_ms(d);
        return *this;
    }
    request_builder &connect_timeout(std::chrono::milliseconds d) noexcept {
        connect_ms_ = detail::clamp_ms(d);
        return *this;
    }
    request_builder &stall(std::chrono::milliseconds d) noexcept {
        stall_ms_ = detail::clamp_ms(d);
        return *this;
    }
    // DRANNEL_HTTP_F_COMPRESS and DRANNEL_HTTP_F_NO_STALL.
    request_builder &compress(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_COMPRESS, on); }
    request_builder &no_stall(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_NO_STALL, on); }
    // DRANNEL_HTTP_F_KEEP_ALIVE, on by default: the libcurl transport serves
    // the request on a kept connection to the same scheme, host and port when
    // it has one, and keeps the connection afterwards. Off: a new connection,
    // closed after the exchange.
    request_builder &keep_alive(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_KEEP_ALIVE, on); }

    // The method as set (empty when none), for retry().
    std::string_view method_name() const noexcept {
        return method_ == none ? std::string_view() : std::string_view(at(method_));
    }
    // The refusal that sticks, if any.
    std::optional<error> problem() const noexcept {
        if (bad_ && bad_header_) {
            std::optional<std::string_view> name;
            if (bad_name_ != none) name = std::string_view(at(bad_name_), bad_name_len_);
            return detail::header_error(bad_index_, name, bad_);
        }
        if (bad_) return error(bad_kind_, bad_);
        if (method_ == none) return error(error_kind::refused, "missing method");
        if (url_ == none) return error(error_kind::refused, "missing URL");
        return std::nullopt;
    }

    // Fills rq (zeroed first) and lines from this builder; pointers stay valid
    // while the builder is neither changed nor destroyed. Returns an error
    // when the builder has a problem or the line array cannot be allocated.
    std::optional<error> fill(drannel_http_request &rq, detail::line_array &lines) const noexcept {
        if (auto e = problem()) return e;
        rq = detail::blank_request;
        rq.method = at(method_);
        rq.url = at(url_);
        const std::size_t count = line_count();
        if (count) {
            const char **arr = lines.small;
            if (count > std::size(lines.small)) {
                lines.heap = static_cast<const char **>(std::malloc(count * sizeof(const char *)));
                if (!lines.heap) return error(error_kind::no_memory, "out of memory");
                arr = lines.heap;
            }
            for (std::size_t i = 0; i < count; i++) arr[i] = at(line_at(i));
            rq.headers = arr;
            rq.header_count = count;
        }
        if (body_ != none) {
            rq.body = arena_.p + body_;
            rq.body_len = body_len_;
        }
        if (flags_ & DRANNEL_HTTP_F_BEARER) {
            if (pass_ != none) rq.password = at(pass_);
        } else if (user_ != none) {
            rq.username = at(user_);
            rq.password = at(pass_);
        }
        rq.timeout_ms = timeout_ms_;
        rq.connect_timeout_ms = connect_ms_;
        rq.stall_ms = stall_ms_;
        rq.flags = flags_;
        return std::nullopt;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static constexpr std::uint32_t default_flags = DRANNEL_HTTP_F_KEEP_ALIVE;

    const char *at(std::size_t off) const noexcept {
        return reinterpret_cast<const char *>(arena_.p) + off;
    }
    std::size_t line_count() const noexcept { return lines_.n / sizeof(std::size_t); }
    std::size_t line_at(std::size_t i) const noexcept {
        std::size_t off;
        std::memcpy(&off, lines_.p + i * sizeof off, sizeof off);
        return off;
    }
    // The line at off is named name: its text up to the colon, case folded.
    bool line_named(std::size_t off, std::string_view name) const noexcept {
        const std::string_view line(at(off));
        // "name: value", or "name;" for an empty value.
        return detail::fold_eq(line.substr(0, line.find_first_of(":;")), name);
    }
    // Drops the lines named name from index `from` on, keeping the order of the rest.
    void drop_lines(std::string_view name, std::size_t from) noexcept {
        const std::size_t count = line_count();
        std::size_t kept = from;
        for (std::size_t i = from; i < count; i++) {
            const std::size_t off = line_at(i);
            if (line_named(off, name)) continue;
            std::memcpy(lines_.p + kept * sizeof off, &off, sizeof off);
            kept++;
        }
        if (kept < count) lines_.n = kept * sizeof(std::size_t);
    }
    request_builder &refuse(const char *why) noexcept {
        if (!bad_) {
            bad_ = why;
            bad_kind_ = error_kind::refused;
        }
        return *this;
    }
    // A refused header line: the reason, the index it would have had, and
    // (when it can be kept) the start of its name for the message.
    request_builder &refuse_header(std::string_view name, const char *why) noexcept {
        if (bad_) return *this;
        refuse(why);
        bad_header_ = true;
        bad_index_ = line_count();
        const std::string_view kept = name.substr(0, detail::quoted_name_max + 1);
        bad_name_ = stash(kept);
        bad_name_len_ = kept.size();
        return *this;
    }
    request_builder &oom() noexcept {
        if (!bad_ || bad_kind_ != error_kind::no_memory) {
            bad_ = "out of memory";
            bad_kind_ = error_kind::no_memory;
            bad_header_ = false;
        }
        return *this;
    }
    request_builder &flag(std::uint32_t f, bool on) noexcept {
        flags_ = on ? (flags_ | f) : (flags_ & ~f);
        return *this;
    }
    bool inside(std::string_view s) const noexcept {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data());
        return p && arena_.p && p >= arena_.p && p < arena_.p + arena_.cap;
    }
    // Copies s and a NUL into the block; its offset, or none when memory ran
    // out (or s holds a zero byte, unless it is a body).
    std::size_t put(std::string_view s, bool bytes = false) noexcept {
        if (!bytes && s.find('\0') != std::string_view::npos) {
            refuse("bad request: zero byte in a text");
            return none;
        }
        return put_raw(s, {}, {});
    }
    std::size_t put_raw(std::string_view a, std::string_view b, std::string_view c) noexcept {
        // A view into the block itself would move under drannel_buf_add.
        if (inside(a) || inside(b) || inside(c)) {
            request_builder copy;
            const std::size_t pos = copy.put_raw(a, b, c);
            if (pos == none) {
                oom();
                return none;
            }
            return put_raw({copy.at(pos), a.size() + b.size() + c.size()}, {}, {});
        }
        const std::size_t off = arena_.n;
        if (drannel_buf_add(&arena_, a.data(), a.size()) != 0 ||
            drannel_buf_add(&arena_, b.data(), b.size()) != 0 ||
            drannel_buf_add(&arena_, c.data(), c.size()) != 0 || drannel_buf_addc(&arena_, 0) != 0) {
            arena_.n = off;
            if (arena_.p) arena_.p[off] = 0;
            oom();
            return none;
        }
        return off;
    }
    // put_raw for the text of a message: no copy (none) when memory runs
    // out, and the builder's state is left alone.
    std::size_t stash(std::string_view s) noexcept {
        if (inside(s)) {
            char *t = drannel_strndup(s.data(), s.size());
            if (!t) return none;
            const std::size_t r = stash({t, s.size()});
            std::free(t);
            return r;
        }
        const std::size_t off = arena_.n;
        if (drannel_buf_add(&arena_, s.data(), s.size()) != 0 || drannel_buf_addc(&arena_, 0) != 0) {
            arena_.n = off;
            if (arena_.p) arena_.p[off] = 0;
            return none;
        }
        return off;
    }
    void copy_from(const request_builder &o) noexcept {
        arena_ = drannel_buf{};
        lines_ = drannel_buf{};
        scalars_from(o);
        if ((o.arena_.n && drannel_buf_add(&arena_, o.arena_.p, o.arena_.n) != 0) ||
            (o.lines_.n && drannel_buf_add(&lines_, o.lines_.p, o.lines_.n) != 0)) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            method_ = url_ = body_ = user_ = pass_ = bad_name_ = none;
            bad_ = "out of memory";
            bad_kind_ = error_kind::no_memory;
            bad_header_ = false;
        }
    }
    void steal(request_builder &o) noexcept {
        arena_ = std::exchange(o.arena_, drannel_buf{});
        lines_ = std::exchange(o.lines_, drannel_buf{});
        scalars_from(o);
        o.method_ = o.url_ = o.body_ = o.user_ = o.pass_ = o.bad_name_ = none;
        o.flags_ = default_flags;
        o.bad_ = nullptr;
        o.bad_header_ = false;
    }
    void scalars_from(const request_builder &o) noexcept {
        method_ = o.method_;
        url_ = o.url_;
        body_ = o.body_;
        body_len_ = o.body_len_;
        user_ = o.user_;
        pass_ = o.pass_;
        timeout_ms_ = o.timeout_ms_;
        connect_ms_ = o.connect_ms_;
        stall_ms_ = o.stall_ms_;
        flags_ = o.flags_;
        bad_ = o.bad_;
        bad_kind_ = o.bad_kind_;
        bad_header_ = o.bad_header_;
        bad_index_ = o.bad_index_;
        bad_name_ = o.bad_name_;
        bad_name_len_ = o.bad_name_len_;
    }

    drannel_buf arena_{}; // every string, each followed by a NUL
    drannel_buf lines_{}; // offsets (std::size_t) of the header lines in arena_
    std::size_t method_ = none;
    std::size_t url_ = none;
    std::size_t body_ = none;
    std::size_t user_ = none; // none with DRANNEL_HTTP_F_BEARER: pass_ is the token
    std::size_t pass_ = none;
    std::size_t body_len_ = 0;
    long timeout_ms_ = 0;
    long connect_ms_ = 0;
    long stall_ms_ = 0;
    std::uint32_t flags_ = default_flags;
    const char *bad_ = nullptr; // the first refusal; static text
    error_kind bad_kind_ = error_kind::refused;
    bool bad_header_ = false;        // bad_ is about the header line at bad_index_
    std::size_t bad_index_ = 0;
    std::size_t bad_name_ = none;    // its name, as far as it is quoted
    std::size_t bad_name_len_ = 0;
};

} // namespace drannel::http
