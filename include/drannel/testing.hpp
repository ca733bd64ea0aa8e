// SPDX-License-Identifier: MIT
// drannel/testing.hpp: a test kit for host code that talks to a transport.
//
// A drannel::testing::mock is a transport record (mock::transport()) that any
// host code taking a `const drannel_http *` accepts. It passes every request
// to the library's fake transport, which answers from the routes scripted
// through the mock, and keeps a journal of what was asked and answered. On
// top of that: expectations checked by verify(), answers in sequence, and
// faults (latency, failure after N requests, a body cut after K bytes).
//
// Conventions
//  1. Header-only C++20 on the library's exported functions and public
//     records alone. It compiles with and without exceptions; nothing thrown
//     inside the kit (an allocation failure, a throwing predicate) ever
//     reaches the C side: the request then fails with "mock: internal error".
//  2. The fake transport is one per process, so is a mock: its constructor and
//     destructor reset the fake (drannel_fake_reset). Script routes through
//     the mock: it only knows the routes it scripted, and it needs them for
//     strict mode, the report's nearest routes, sequences and faults.
//  3. Requests the fake refuses before serving (null record, struct_size
//     below 128, null method or URL, a method that is not a token) reach the
//     fake unchanged and are neither journalled nor counted.
//  4. Threads: every member function may be called from any thread, requests
//     included. The mock's lock is never held while a host callback runs,
//     nor during a latency pause. Matcher predicates run under that lock and
//     must not call the mock.
//  5. Texts given as `const char *` may not be null where noted; a null
//     method or URL for an expectation is reported by verify().
//  6. Messages handed to the host come from malloc; release them with the
//     transport's free_buf (or free).
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::testing)"
#else
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel/http.hpp"

// Conventions, continued (they refine 2, 4 and 5 above)
//  7. One mock at a time. A mock made while another is alive is inactive: it
//     neither resets nor scripts the fake, every request through it fails
//     with "mock: not the live mock", and both mocks' reports carry a line
//     saying so (active() tells it too).
//  8. The thread rule: join every thread that sends requests through a mock
//     before the mock goes. The destructor waits for requests already in
//     progress, so one still running is served to its end; a request that
//     starts once the destructor has begun fails without touching the mock.
//     A mock destroyed from inside one of its own requests (a callback of
//     it, on the thread serving it) would wait for itself: the destructor
//     writes a line naming the mock and the request to stderr and aborts.
//  9. Texts (methods, URLs, header names and values) are taken as
//     std::string_view; methods and URLs also as a possibly null C string
//     (text_ref), and a null one is reported by verify(). A method or URL
//     holding a NUL byte cannot reach the fake and is refused the same way.
// 10. Everything kept is bounded by journal_limit: the journal, the calls
//     counted for pairs that have no route nor expectation, and the
//     unexpected requests listed in the report. What made room is counted.
//     Every text the report quotes has its control bytes escaped and is cut,
//     with a marker, past a bound.
// 11. Header lines the libcurl transport manages (Host, Content-Length,
//     Authorization, Accept-Encoding, in any case) never reach a server as
//     the host wrote them: a matcher on one is refused when it is set up,
//     and exchange::wire() shows such lines as dropped.

namespace drannel::testing {

// One line of a request as the libcurl transport would send it.
struct wire_line {
    std::string text;
    const char *dropped = nullptr;  // why the transport does not send it; null when it does
    bool added = false;             // the transport's own line, not the host's
};

// One request the mock served, and its outcome.
struct exchange {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // the host's lines in order, as given; a null entry as ""
    std::string body;                  // the request's body bytes (empty when it had none)
    bool has_body = false;             // the request's body pointer was non-null
    bool credentials = false;          // a user name or a bearer token was given (never kept)
    bool bearer = false;               // DRANNEL_HTTP_F_BEARER with a token (never kept)
    uint32_t flags = 0;                // the request's flags
    int result = 0;                    // what request() returned: 0 or -1
    long status = 0;                   // the stored status (0 on failure)
    std::vector<std::pair<std::string, std::string>> response_headers;  // without ":status"
    size_t response_body_size = 0;     // body bytes the host's on_body was given
    std::string error;                 // the failure message when result is -1

    // The header lines the libcurl transport would send for this request,
    // in order: the host's lines, those it does not send (a managed name, an
    // empty line or value, no colon) marked as dropped with the reason and
    // each sent one as the server reads it ("X-Empty;" as "X-Empty:"), then
    // the transport's Accept-Encoding line. Not listed: the lines libcurl
    // writes itself, whatever the host gives (Host from the URL,
    // Content-Length from the body, Authorization from the credentials, see
    // credentials and bearer) or unless a host's line names them (its
    // "Accept: */*"); nor the transport's lines that only stop libcurl from
    // adding its own ("Expect:", and "Content-Type:" before a body without a
    // host's type, which therefore goes out without one).
    std::vector<wire_line> wire() const;

    // Swaps member by member: the journal trades its oldest entry for a new
    // one on every request, and this costs no moves of whole records.
    friend void swap(exchange &a, exchange &b) noexcept {
        a.method.swap(b.method);
        a.url.swap(b.url);
        a.headers.swap(b.headers);
        a.body.swap(b.body);
        std::swap(a.has_body, b.has_body);
        std::swap(a.credentials, b.credentials);
        std::swap(a.bearer, b.bearer);
        std::swap(a.flags, b.flags);
        std::swap(a.result, b.result);
        std::swap(a.status, b.status);
        a.response_headers.swap(b.response_headers);
        std::swap(a.response_body_size, b.response_body_size);
        a.error.swap(b.error);
    }
};

// What verify() found: ok() when nothing is wrong; text() lists every
// problem, one per line (empty when ok).
class report {
public:
    bool ok() const { return text_.empty(); }
    const std::string &text() const { return text_; }
    explicit operator bool() const { return ok(); }

private:
    friend class mock;
    std::string text_;
};

// A method or URL argument: any view, or a C string that may be null (the
// kit reports a null one instead of reading it). Implicit on purpose, like
// the face's url_ref.
class text_ref {
public:
    // cppcheck-suppress noExplicitConstructor ; reply(view, ...) converts implicitly
    text_ref(std::string_view s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; reply("GET", ...) converts implicitly
    text_ref(const char *s) noexcept : s_(s ? s : ""), null_(!s) {}
    // cppcheck-suppress noExplicitConstructor ; reply(std::string, ...) converts implicitly
    text_ref(const std::string &s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; then_fail(nullptr) converts implicitly
    text_ref(std::nullptr_t) noexcept : null_(true) {}
    std::string_view view() const noexcept { return s_; }
    bool null() const noexcept { return null_; }

private:
    std::string_view s_;
    bool null_ = false;
};

// The mock's transport: an http::transport on the mock's record, which also
// converts to the record's `const drannel_http *` for C-style host code.
class mock_transport : public http::transport {
public:
    constexpr explicit mock_transport(const drannel_http *h) noexcept : http::transport(h) {}
    // cppcheck-suppress noExplicitConstructor ; host code takes a const drannel_http *
    constexpr operator const drannel_http *() const noexcept { return get(); }
    constexpr const drannel_http *operator->() const noexcept { return get(); }
};

namespace detail {

// Runs f; with exceptions enabled, anything thrown yields fail() instead.
template <class F, class G>
auto guarded(F &&f, G &&fail) noexcept -> decltype(f()) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
        return f();
    } catch (...) {
        return fail();
    }
#else
    (void)fail;
    return f();
#endif
}

// The kit's own transports (mock, recorder) hand out messages only in
// blocks of malloc: their records release them with free.
inline void kit_free(void *, void *p) noexcept { std::free(p); }

// A kit transport's record: request() is fn on ctx, free_buf is kit_free.
inline drannel_http kit_record(void *ctx, int (*fn)(void *, const drannel_http_request *,
                                                    long *, char **) noexcept) noexcept {
    return {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, ctx, fn, kit_free};
}

// A kit transport's request(): runs serve, which sets *out_err before
// anything that can throw and leaves only blocks of malloc there. Should
// serve throw, the message it set is released and the request fails with
// the message `internal`.
template <class F>
int kit_request(F &&serve, long *http_code, char **out_err, const char *internal) noexcept {
    return guarded(std::forward<F>(serve), [&] {
        std::free(*out_err);
        *http_code = 0;
        *out_err = drannel_strdup(internal);
        return -1;
    });
}

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool same_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The value of a request header line "Name: value" when its name is name
// (ASCII case folded, the colon right after the name, so "Range-Unit:" is not
// "Range"), past blanks and tabs, as the libcurl transport sends it: the
// empty value of libcurl's "Name;" form, and nothing for "Name:" with only
// blanks after it, which libcurl does not send. False when the line has
// another name or does not go out.
inline bool line_value(std::string_view line, std::string_view name, std::string_view *value) {
    if (line.size() <= name.size() || !same_folded(line.substr(0, name.size()), name))
        return false;
    if (line[name.size()] == ';' && line.size() == name.size() + 1) {
        *value = {};
        return true;
    }
    if (line[name.size()] != ':') return false;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (v.empty()) return false;
    *value = v;
    return true;
}

// Why the libcurl transport does not send a host's header line, or null when
// it sends it. The name ends at the first colon; a line without one may end
// its name with a semicolon and nothing after it ("X-Empty;", which goes out
// as "X-Empty:"). Not sent: a managed name (as the transport matches it, in
// either form), an empty line, a line without a colon or that semicolon, and
// a colon with only blanks after it (libcurl reads "Name:" as "drop my own
// Name header" and sends nothing of its own).
inline const char *dropped_reason(std::string_view line) {
    if (line.empty()) return "an empty line is not sent";
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        const size_t semi = line.find(';');
        if (semi == std::string_view::npos || semi + 1 != line.size())
            return "a line without a colon is not sent";
        return http::managed_header(line.substr(0, semi));
    }
    if (const char *m = http::managed_header(line.substr(0, colon))) return m;
    if (line.find_first_not_of(" \t", colon + 1) == std::string_view::npos)
        return "a line with an empty value is not sent (write \"Name;\" to send one)";
    return nullptr;
}

// Appends s with control bytes and backslashes escaped (\xHH, \\), and
// double quotes too when quoted; at most max bytes of s are shown.
inline void append_escaped(std::string &out, std::string_view s, size_t max, bool quoted) {
    constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < s.size() && i < max; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((quoted && c == '"') || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A text for a report: in double quotes, control bytes, quotes and
// backslashes escaped, cut after 64 bytes (then "..." follows).
inline std::string in_quotes(std::string_view s) {
    constexpr size_t max = 64;
    std::string out = "\"";
    append_escaped(out, s, max, true);
    out += '"';
    if (s.size() > max) out += "...";
    return out;
}

// A method or URL for a report: control bytes and backslashes escaped, so
// that no text forges a line; past 200 bytes cut, with a marker that gives
// the whole length.
inline std::string shown(std::string_view s) {
    constexpr size_t max = 200;
    std::string out;
    append_escaped(out, s, max, false);
    if (s.size() > max) out += "...[" + std::to_string(s.size()) + " bytes]";
    return out;
}

// A method and a URL for a report, each as shown() gives it. (Built by
// appending: GCC 12 at -O3 warns falsely on a sum of temporary strings.)
inline std::string shown_pair(std::string_view method, std::string_view url) {
    std::string s = shown(method);
    s += ' ';
    s += shown(url);
    return s;
}

inline std::string times_text(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " time" : " times");
}

// How many leading bytes of two URLs the nearest-route search compares: the
// edit distance costs the product of the lengths, and the mock's lock is
// held meanwhile.
inline constexpr size_t distance_prefix = 128;

// Edit distance between the first distance_prefix bytes of two URLs, plus
// the difference of the lengths beyond them: a bounded stand-in for the
// distance of the whole URLs, for the report's nearest routes.
inline size_t distance(std::string_view a, std::string_view b) {
    const size_t tail_a = a.size() > distance_prefix ? a.size() - distance_prefix : 0;
    const size_t tail_b = b.size() > distance_prefix ? b.size() - distance_prefix : 0;
    a = a.substr(0, distance_prefix);
    b = b.substr(0, distance_prefix);
    size_t row[distance_prefix + 1];
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()] + (tail_a > tail_b ? tail_a - tail_b : tail_b - tail_a);
}

// The fake's limits on what it delivers: a header line with a longer name or
// value is skipped without notice, and the table holds this many routes.
inline constexpr size_t fake_name_max = 127;
inline constexpr size_t fake_value_max = 511;
inline constexpr size_t fake_route_max = 256;

// "" when the fake delivers every line of the header text as written; else
// why not (the line, its name's or value's length and the limit). The text
// is split as the fake splits it.
inline std::string header_text_problem(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return "header text holds a NUL byte (the fake reads it as a C string)";
    size_t k = 0;
    while (!text.empty()) {
        k++;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
        if (name.size() > fake_name_max)
            return "header line " + std::to_string(k) + " has a name of " +
                   std::to_string(name.size()) + " bytes (the fake delivers names of at most " +
                   std::to_string(fake_name_max) + " bytes)";
        if (value.size() > fake_value_max)
            return "header line " + std::to_string(k) + " (" + shown(name) + ") has a value of " +
                   std::to_string(value.size()) + " bytes (the fake delivers values of at most " +
                   std::to_string(fake_value_max) + " bytes)";
    }
    return {};
}

// One condition on a request's header lines or body.
struct matcher {
    enum what_kind { header, body } what = header;
    enum how_kind { equal, contains, predicate } how = equal;
    std::string name;  // header name
    std::string text;  // what equal and contains compare with
    std::function<bool(std::string_view)> pred;
    std::string pred_name;  // how the report calls pred

    bool test(std::string_view v) const {
        switch (how) {
        case equal: return v == text;
        case contains: return v.find(text) != std::string_view::npos;
        default: return pred && pred(v);
        }
    }
    bool matches(const exchange &x) const {
        if (what == body) return test(x.body);
        return std::ranges::any_of(x.headers, [&](const std::string &l) {
            std::string_view v;
            return line_value(l, name, &v) && test(v);
        });
    }
    // Appends how the report names this matcher (built by appending, as
    // shown_pair is).
    void describe(std::string &s) const {
        if (what == body) {
            s += "with body";
        } else {
            s += "with header ";
            s += shown(name);
        }
        switch (how) {
        case equal:
            s += " equal to ";
            s += in_quotes(text);
            break;
        case contains:
            s += " containing ";
            s += in_quotes(text);
            break;
        default:
            s += " satisfying ";
            s += pred_name.empty() ? std::string("a predicate") : shown(pred_name);
        }
    }
};

struct expectation_state {
    std::string method;
    std::string url;
    std::string problem;  // non-empty when the expectation itself is malformed
    enum count_kind { exactly, at_least, at_most } mode = at_least;
    uint64_t n = 1;
    std::vector<matcher> matchers;
    uint64_t count = 0;  // requests that satisfied it

    bool matches(const exchange &x) const {
        if (!problem.empty() || x.method != method || x.url != url) return false;
        return std::ranges::all_of(matchers, [&](const matcher &m) { return m.matches(x); });
    }
    bool met() const {
        switch (mode) {
        case exactly: return count == n;
        case at_least: return count >= n;
        default: return count <= n;
        }
    }
    std::string describe() const {
        std::string s = shown_pair(method, url);
        for (const matcher &m : matchers) {
            s += ' ';
            m.describe(s);
        }
        return s;
    }
    std::string wanted() const {
        if (mode != at_least && n == 0) return "never";
        switch (mode) {
        case exactly: return "exactly " + times_text(n);
        case at_least: return "at least " + times_text(n);
        default: return "at most " + times_text(n);
        }
    }
};

// A route scripted through the mock, with its faults. Lives as long as the
// mock (until reset), so handles may keep pointers to it.
struct route_state {
    std::string method;
    std::string url;
    bool is_sequence = false;
    size_t answers = 0;    // sequences: answers scripted so far
    size_t offered = 0;    // sequences: answers asked for with then() and then_fail()
    uint64_t served = 0;   // sequences: answers handed out
    uint64_t hits = 0;     // requests that reached the route
    std::chrono::milliseconds latency{0};
    bool fails_after = false;
    uint64_t fail_after = 0;
    std::string fail_message;
    bool cuts = false;
    size_t cut_after = 0;
    // Fake routes this pair holds, kept across re-scripting as the fake
    // keeps them: its own, and those of answers 1 to answer_routes.
    bool own_route = false;
    size_t answer_routes = 0;
    // Sequences: answers unfit_first to unfit_last (1-based) found the
    // fake's table full; 0 when none did.
    size_t unfit_first = 0;
    size_t unfit_last = 0;
};

// The URL under which answer k of a sequence is scripted on the fake.
inline std::string answer_url(const std::string &url, size_t k) {
    return url + "\x1f" + "sequence answer " + std::to_string(k);
}

// A (method, URL) pair as a key, and a view of one for lookups that copy
// nothing.
struct pair_key {
    std::string method, url;
};
struct pair_view {
    std::string_view method, url;
};
struct pair_hash {
    using is_transparent = void;
    size_t operator()(const pair_view &p) const noexcept {
        const size_t h = std::hash<std::string_view>{}(p.url);
        return h ^ (std::hash<std::string_view>{}(p.method) + static_cast<size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) +
                    (h >> 2));
    }
    size_t operator()(const pair_key &p) const noexcept {
        return (*this)(pair_view{p.method, p.url});
    }
};
struct pair_eq {
    using is_transparent = void;
    static pair_view v(const pair_key &k) { return {k.method, k.url}; }
    static pair_view v(const pair_view &k) { return k; }
    template <class A, class B>
    bool operator()(const A &a, const B &b) const noexcept {
        return v(a).url == v(b).url && v(a).method == v(b).method;
    }
};

// Which mock is live, and how many requests are inside one: a request
// counts itself in before it looks at its mock, so a destructor that has
// taken its mock out of live and seen no request inside knows none can
// touch the mock any more.
struct live_mock {
    std::mutex m;  // held while a mock is made live or taken out
    std::atomic<void *> current{nullptr};
    std::atomic<uint64_t> in_flight{0};
};
inline live_mock &live() {
    static live_mock l;
    return l;
}

}  // namespace detail

inline std::vector<wire_line> exchange::wire() const {
    std::vector<wire_line> out;
    out.reserve(headers.size() + 1);
    std::ranges::transform(headers, std::back_inserter(out), [](const std::string &l) {
        wire_line w{l, detail::dropped_reason(l), false};
        // libcurl sends "Name;" as the empty "Name:".
        if (!w.dropped && !w.text.empty() && w.text.back() == ';' &&
            w.text.find(':') == std::string::npos)
            w.text.back() = ':';
        return w;
    });
    out.push_back({(flags & DRANNEL_HTTP_F_COMPRESS) != 0 ? "Accept-Encoding: gzip, deflate"
                                                           : "Accept-Encoding: identity",
                   nullptr, true});
    return out;
}

class mock;

// Chained settings of one expectation (see mock::expect). Each call replaces
// the count rule; the matchers add up (all must hold). A handle is valid
// until the mock's reset() or destruction; so are route and sequence handles.
class expectation {
public:
    expectation &times(uint64_t n) { return count(detail::expectation_state::exactly, n); }
    expectation &at_least(uint64_t n) { return count(detail::expectation_state::at_least, n); }
    expectation &at_most(uint64_t n) { return count(detail::expectation_state::at_most, n); }
    expectation &never() { return count(detail::expectation_state::exactly, 0); }

    // A header line named name (case folded, the colon right after it)
    // whose value equals, contains, or satisfies; any one of several lines
    // of that name will do. A name the transport manages (Host,
    // Content-Length, Authorization, Accept-Encoding) is refused: the
    // expectation then never counts and verify() reports it with
    // http::managed_header's message.
    expectation &header(std::string_view name, std::string_view value);
    expectation &header_containing(std::string_view name, std::string_view part);
    expectation &header_if(std::string_view name, std::function<bool(std::string_view)> pred,
                           std::string_view pred_name = {});
    // The request body (empty when it has none).
    expectation &body(std::string_view value);
    expectation &body_containing(std::string_view part);
    expectation &body_if(std::function<bool(std::string_view)> pred,
                         std::string_view pred_name = {});

private:
    friend class mock;
    expectation(mock *m, detail::expectation_state *s) : m_(m), s_(s) {}
    expectation &count(detail::expectation_state::count_kind k, uint64_t n);
    expectation &add(detail::matcher m);
    mock *m_;
    detail::expectation_state *s_;  // null on an inactive mock
};

// Faults of one route (see mock::reply and the others that script routes).
// A handle of a route that was refused changes nothing.
class route {
public:
    // Every request on the route waits this long (no lock held) before it is
    // served; 0 or less: no pause.
    route &latency(std::chrono::milliseconds ms);
    // The first n requests are served; every later one fails with -1 and
    // message (default "mock: injected failure"), with no callback made.
    route &fail_after(uint64_t n, std::string_view message = "mock: injected failure");
    // The host's on_body receives at most the first k body bytes; a longer
    // body is cut there and request() returns -1 with "mock: body cut after
    // K bytes" and status 0, as a transfer cut off mid-body does. A body of
    // at most k bytes is delivered whole.
    route &cut_body_after(size_t k);

protected:
    friend class mock;
    route(mock *m, detail::route_state *s) : m_(m), s_(s) {}
    mock *m_;
    detail::route_state *s_;
};

// A route answering in order; the last answer repeats. Each request takes
// exactly one answer, also under concurrent requests.
class sequence : public route {
public:
    // Appends an answer: status, header text (lines "Name: value" separated
    // by newlines) and body. Returns *this. An answer the fake would not
    // deliver as written (a header name over 127 or a value over 511 bytes)
    // is refused and reported by verify(), as is any other refusal of the
    // fake's scripting; answers that find the fake's table of 256 routes
    // full are reported as one range.
    sequence &then(long status, std::string_view headers = {}, std::string_view body = {});
    // Appends an answer that fails the request with -1 and message (null:
    // the fake's "fake: transport failure").
    sequence &then_fail(const text_ref &message = nullptr);

private:
    friend class mock;
    using route::route;
    // Under the mock's lock: scripts the next answer through script(url), a
    // call of the fake; false when it did not fit or was refused.
    template <class F>
    void add_answer(const char *what, F &&script);
};

class mock {
public:
    static constexpr size_t default_journal_limit = 4096;

    // Resets the fake and becomes the live mock. journal_limit bounds the
    // journal and what else the mock keeps per distinct request (the oldest
    // entries make room); 0 is refused: verify() reports it and every
    // request fails with "mock: journal bound must be at least 1". While
    // another mock is alive this one is inactive (convention 7).
    explicit mock(size_t journal_limit = default_journal_limit) : limit_(journal_limit) {
        detail::live_mock &l = detail::live();
        std::lock_guard g(l.m);
        if (auto *other = static_cast<mock *>(l.current.load())) {
            problems_.emplace_back(
                "another mock was alive when this one was made (one at a time: the fake is one "
                "per process); this one scripts and serves nothing");
            {
                std::lock_guard g2(other->m_);
                other->problems_.emplace_back(
                    "a second mock was made while this one was alive; it scripts and serves "
                    "nothing");
            }
            (void)std::fputs("drannel::testing::mock: another mock is alive; this one scripts and "
                       "serves nothing\n",
                       stderr);
            return;
        }
        active_ = true;
        drannel_fake_reset();
        l.current.store(this);
    }
    // Waits for requests in progress (convention 8), then resets the fake.
    // Destroyed from inside one of its own requests, it aborts instead.
    ~mock() {
        if (!active_) return;
        if (inside().m == this) destroyed_inside();
        detail::live_mock &l = detail::live();
        std::lock_guard g(l.m);
        l.current.store(nullptr);
        while (l.in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        drannel_fake_reset();
    }
    mock(const mock &) = delete;
    mock &operator=(const mock &) = delete;

    // False when another mock was alive when this one was made.
    bool active() const { return active_; }

    // The transport: an http::transport on this mock's record (ctx is this
    // mock; free_buf is free), which also converts to `const drannel_http *`.
    mock_transport transport() const { return mock_transport(&record_); }

    // Unscripted requests fail with -1 and "mock: no route for METHOD URL"
    // instead of the fake's 404 (either way verify() reports them).
    void strict(bool on = true) {
        std::lock_guard g(m_);
        strict_ = on;
    }

    // ---- Scripting: each wraps the fake's call of the same kind (a HEAD
    // request falls back on a "GET" route, as on the fake). Re-scripting a
    // pair replaces its answer and its faults. A refusal (a null or NUL-
    // holding method or URL, a header text the fake would not deliver as
    // written, a full table of 256 routes, the fake's own refusal) scripts
    // nothing new and is reported by verify(); the route handle it returns
    // changes nothing.
    route reply(const text_ref &method, const text_ref &url, long status,
                std::string_view headers = {}, std::string_view body = {}) {
        return route(this, script("drannel_fake_set", method, url, headers, [&](const char *m,
                                                                                const char *u) {
                         return drannel_fake_set(m, u, status, std::string(headers).c_str(),
                                                 bytes(body), body.size());
                     }));
    }
    route file(const text_ref &url, std::string_view data, int range_support = 1) {
        return route(this, script("drannel_fake_file", "GET", url, {}, [&](const char *,
                                                                            const char *u) {
                         return drannel_fake_file(u, bytes(data), data.size(), range_support);
                     }));
    }
    route drip(const text_ref &url, long status, std::string_view data, int drop_after = 0) {
        return route(this, script("drannel_fake_drip", "GET", url, {}, [&](const char *,
                                                                            const char *u) {
                         return drannel_fake_drip(u, status, bytes(data), data.size(), drop_after);
                     }));
    }
    route fail(const text_ref &method, const text_ref &url, const text_ref &message = nullptr) {
        const std::string msg(message.view());
        return route(this, script("drannel_fake_fail", method, url, {}, [&](const char *m,
                                                                             const char *u) {
                         return drannel_fake_fail(m, u, message.null() ? nullptr : msg.c_str());
                     }));
    }
    // A route answering in order; add the answers with then(). A sequence
    // without answers fails its requests with "mock: sequence METHOD URL has
    // no answers" and verify() reports it.
    drannel::testing::sequence sequence(const text_ref &method, const text_ref &url) {
        std::lock_guard g(m_);
        detail::route_state *s = nullptr;
        if (checked("sequence", method, url)) {
            s = route_for(method.view(), url.view());
            s->is_sequence = true;
        }
        return drannel::testing::sequence(this, s);
    }

    // ---- Expectations. A request counts for every expectation it
    // satisfies: same method and URL, exactly, and every matcher. Without a
    // count rule an expectation wants at least one request.
    expectation expect(const text_ref &method, const text_ref &url) {
        std::lock_guard g(m_);
        if (!active_) return expectation(this, nullptr);
        detail::expectation_state &e = expectations_.emplace_back();
        if (method.null()) e.problem = "expect: null method";
        else if (url.null()) e.problem = "expect: null URL";
        e.method = method.view();
        e.url = url.view();
        if (e.problem.empty()) entry_for(e.method, e.url, true);
        return expectation(this, &e);
    }

    // Every unmet expectation, every unexpected request (no route, or none
    // of its route's expectations satisfied), and every scripting error.
    // Methods, URLs and other quoted texts are escaped and cut (convention
    // 10).
    report verify() const {
        std::lock_guard g(m_);
        std::vector<std::string> lines = problems_;
        if (limit_ == 0) lines.insert(lines.begin(), "journal bound must be at least 1");
        for (const auto &r : routes_) {
            const std::string name = detail::shown_pair(r.method, r.url);
            if (r.is_sequence && r.answers == 0 && r.unfit_first == 0)
                lines.push_back("sequence " + name + " has no answers");
            if (r.unfit_first != 0)
                lines.push_back(
                    "sequence " + name + ": " +
                    (r.unfit_first == r.unfit_last
                         ? "answer " + std::to_string(r.unfit_first)
                         : "answers " + std::to_string(r.unfit_first) + "-" +
                               std::to_string(r.unfit_last)) +
                    " did not fit (the fake holds " + std::to_string(detail::fake_route_max) +
                    " routes)");
        }
        for (const auto &e : expectations_) {
            if (!e.problem.empty()) lines.push_back(e.problem);
            else if (!e.met()) {
                std::string l = "expected ";
                l += e.describe();
                l += ' ';
                l += e.wanted();
                l += ", got ";
                l += std::to_string(e.count);
                lines.push_back(std::move(l));
            }
        }
        for (const auto &u : unexpected_) {
            std::string s = "unexpected request " + detail::shown_pair(u.method, u.url);
            if (u.count > 1) s += ", " + detail::times_text(u.count);
            lines.push_back(s + " (" + u.why + ")");
        }
        if (unexpected_unlisted_ > 0)
            lines.push_back(std::to_string(unexpected_unlisted_) + " more unexpected " +
                            (unexpected_unlisted_ == 1 ? "request" : "requests") +
                            " not listed (the report lists at most " + std::to_string(limit_) +
                            ", the journal bound)");
        report r;
        if (lines.empty()) return r;
        r.text_ = std::to_string(lines.size()) + (lines.size() == 1 ? " problem" : " problems") +
                  " with the mocked requests:\n";
        for (const auto &l : lines) r.text_ += "- " + l + "\n";
        return r;
    }

    // ---- The journal: the last journal_limit requests, in the order they
    // completed, and how many older ones made room.
    std::vector<exchange> journal() const {
        std::lock_guard g(m_);
        std::vector<exchange> out;
        out.reserve(ring_.size());
        const size_t n = ring_.size();
        const size_t start = n < limit_ ? 0 : next_;
        for (size_t i = 0; i < n; i++) out.push_back(ring_[(start + i) % n]);
        return out;
    }
    uint64_t dropped() const {
        std::lock_guard g(m_);
        return total_ > ring_.size() ? total_ - ring_.size() : 0;
    }
    // Routes the mock holds on the fake (each answer of a sequence is one),
    // against the fake's limit of 256.
    size_t fake_routes() const {
        std::lock_guard g(m_);
        return fake_routes_;
    }

    // Requests served (journalled) in all, and those on one exact pair. The
    // count is exact for every pair that has (or had, when it was asked) a
    // route or an expectation; of the other pairs the last journal_limit
    // asked are counted, and forgotten_pairs() tells how many made room
    // (their calls() read 0 again).
    uint64_t requests() const {
        std::lock_guard g(m_);
        return total_;
    }
    uint64_t calls(std::string_view method, std::string_view url) const {
        std::lock_guard g(m_);
        const auto it = pairs_.find(detail::pair_view{method, url});
        return it == pairs_.end() ? 0 : it->second.calls;
    }
    uint64_t forgotten_pairs() const {
        std::lock_guard g(m_);
        return forgotten_pairs_;
    }

    // Forgets routes, expectations, the journal and every count, and resets
    // the fake; the bound and the strict setting stay. An inactive mock
    // resets nothing.
    void reset() {
        std::lock_guard g(m_);
        if (!active_) return;
        drannel_fake_reset();
        routes_.clear();
        expectations_.clear();
        ring_.clear();
        next_ = 0;
        total_ = 0;
        unexpected_.clear();
        unexpected_index_.clear();
        unexpected_unlisted_ = 0;
        problems_.clear();
        pairs_.clear();
        unpinned_order_.clear();
        unpinned_ = 0;
        forgotten_pairs_ = 0;
        fake_routes_ = 0;
        last_key_ = nullptr;
        last_entry_ = nullptr;
        generation_++;
    }

private:
    friend class expectation;
    friend class route;
    friend class drannel::testing::sequence;

    struct unexpected_entry {
        std::string method, url, why;
        uint64_t count = 0;
    };
    // What the mock keeps per (method, URL): the calls, and the route. A
    // pinned pair (one with a route or an expectation, or that reached a
    // route) is never forgotten; the others are, oldest first, past
    // journal_limit of them.
    struct pair_entry {
        uint64_t calls = 0;
        bool pinned = false;
        detail::route_state *route = nullptr;
    };
    using pair_map =
        std::unordered_map<detail::pair_key, pair_entry, detail::pair_hash, detail::pair_eq>;
    // Why a request was unexpected, with its pair: the key of unexpected_.
    enum why_kind { no_route, no_route_strict, unmatched };

    // What one request needs of its route, copied out under the lock.
    struct plan {
        bool routed = false;
        bool fail = false;
        std::string fail_message;
        std::string forward_url;  // non-empty: ask the fake for this URL instead
        std::chrono::milliseconds latency{0};
        bool cuts = false;
        size_t cut_after = 0;
        pair_entry *entry = nullptr;  // the exact pair's entry, when pinned
        uint64_t generation = 0;      // of the mock when entry was found
    };

    // Per request, private to the thread serving it.
    struct delivery {
        const drannel_http_request *rq;
        exchange *x;
        bool cuts;
        size_t cut_after;
        bool cut = false;
        size_t lines = 0;  // response header lines kept so far
    };

    static const unsigned char *bytes(std::string_view s) {
        return reinterpret_cast<const unsigned char *>(s.data());
    }

    // Under m_: the pair's entry, made when missing; pinned when pin is set.
    // A new unpinned entry past journal_limit of them forgets the oldest.
    pair_entry &entry_for(std::string_view method, std::string_view url, bool pin) {
        auto it = pairs_.find(detail::pair_view{method, url});
        if (it == pairs_.end()) {
            if (!pin && unpinned_ >= limit_) forget_oldest_pair();
            it = pairs_.emplace(detail::pair_key{std::string(method), std::string(url)},
                                pair_entry{})
                     .first;
            if (!pin) {
                unpinned_order_.push_back(it->first);
                unpinned_++;
            }
        } else if (pin && !it->second.pinned) {
            unpinned_--;  // its key stays in unpinned_order_, skipped when reached
        }
        if (pin) it->second.pinned = true;
        return it->second;
    }

    void forget_oldest_pair() {
        while (!unpinned_order_.empty()) {
            const auto it = pairs_.find(unpinned_order_.front());
            unpinned_order_.pop_front();
            if (it == pairs_.end() || it->second.pinned) continue;
            pairs_.erase(it);
            unpinned_--;
            forgotten_pairs_++;
            return;
        }
    }

    // Under m_: the route of the pair, made or made afresh for scripting.
    detail::route_state *route_for(std::string_view method, std::string_view url) {
        pair_entry &e = entry_for(method, url, true);
        detail::route_state *s = e.route;
        if (!s) {
            s = &routes_.emplace_back();
            e.route = s;
        }
        detail::route_state fresh;
        fresh.method = method;
        fresh.url = url;
        fresh.hits = s->hits;
        fresh.own_route = s->own_route;
        fresh.answer_routes = s->answer_routes;
        *s = std::move(fresh);
        return s;
    }

    detail::route_state *find_route(std::string_view method, std::string_view url) {
        const auto it = pairs_.find(detail::pair_view{method, url});
        return it == pairs_.end() ? nullptr : it->second.route;
    }

    // Under m_: false, with the problem noted, when the mock is inactive or
    // method or URL cannot reach the fake.
    bool checked(const char *what, const text_ref &method, const text_ref &url) {
        if (!active_) return false;
        if (method.null() || url.null()) {
            problems_.push_back(std::string(what) + ": null " + (method.null() ? "method" : "URL"));
            return false;
        }
        const bool nul_m = method.view().find('\0') != std::string_view::npos;
        if (nul_m || url.view().find('\0') != std::string_view::npos) {
            problems_.push_back(std::string(what) + ": " + (nul_m ? "method " : "URL ") +
                                detail::shown(nul_m ? method.view() : url.view()) +
                                " holds a NUL byte");
            return false;
        }
        return true;
    }

    // Scripts the pair's own fake route through call(method, url) under m_,
    // after the checks; the route's state, or null when nothing was scripted.
    template <class F>
    detail::route_state *script(const char *what, const text_ref &method, const text_ref &url,
                                std::string_view headers, F &&call) {
        std::lock_guard g(m_);
        if (!checked(what, method, url)) return nullptr;
        const std::string m(method.view());
        const std::string u(url.view());
        const std::string pair = detail::shown_pair(m, u);
        if (const std::string p = detail::header_text_problem(headers); !p.empty()) {
            problems_.push_back(std::string(what) + " " + pair + ": " + p);
            return nullptr;
        }
        detail::route_state *old = find_route(m, u);
        const bool fresh = !old || !old->own_route;
        if (fresh && fake_routes_ >= detail::fake_route_max) {
            problems_.push_back(std::string(what) + " " + pair + " did not fit (the fake holds " +
                                std::to_string(detail::fake_route_max) + " routes)");
            return nullptr;
        }
        const bool refused = call(m.c_str(), u.c_str()) != 0;
        if (refused) {
            problems_.push_back(std::string(what) + " refused " + pair);
            if (!old) return nullptr;
        }
        detail::route_state *s = route_for(m, u);
        if (!refused && fresh) {
            fake_routes_++;
            s->own_route = true;
        }
        return s;
    }

    std::string nearest(const std::string &method, const std::string &url) const {
        std::vector<std::string> near;
        for (const auto &r : routes_)
            if (r.url == url && r.method != method)
                near.push_back(detail::shown_pair(r.method, r.url) +
                               " [same URL, other method]");
        const size_t limit = std::max<size_t>(3, std::min(url.size(), detail::distance_prefix) / 4);
        std::vector<std::pair<size_t, const detail::route_state *>> close;
        for (const auto &r : routes_) {
            if (r.method != method || r.url == url) continue;
            const size_t gap = r.url.size() > url.size() ? r.url.size() - url.size()
                                                         : url.size() - r.url.size();
            if (gap > limit) continue;  // the distance is at least the gap
            const size_t d = detail::distance(r.url, url);
            if (d <= limit) close.emplace_back(d, &r);
        }
        std::stable_sort(close.begin(), close.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < close.size() && i < 3; i++)
            near.push_back(detail::shown_pair(close[i].second->method, close[i].second->url) +
                           " [same method, close URL]");
        if (near.empty()) return "no route is near";
        std::string s = "nearest: ";
        for (size_t i = 0; i < near.size(); i++) s += (i ? ", " : "") + near[i];
        return s;
    }

    // Under m_: one more unexpected request of kind why on the pair. The
    // report lists journal_limit entries; further ones are only counted,
    // and the nearest routes are searched once per listed entry.
    void note_unexpected(const std::string &method, const std::string &url, why_kind why) {
        detail::pair_key key{method, url};
        key.url += '\0';
        key.url += static_cast<char>('0' + static_cast<int>(why));
        const auto it = unexpected_index_.find(key);
        if (it != unexpected_index_.end()) {
            unexpected_[it->second].count++;
            return;
        }
        if (unexpected_.size() >= limit_) {
            unexpected_unlisted_++;
            return;
        }
        std::string text = why == unmatched ? std::string("matched none of its expectations")
                           : why == no_route_strict
                               ? "no route, refused in strict mode; " + nearest(method, url)
                               : "no route; " + nearest(method, url);
        unexpected_.push_back({method, url, std::move(text), 1});
        unexpected_index_.emplace(std::move(key), unexpected_.size() - 1);
    }

    // Under m_: which route answers, and what it asks of this request.
    plan take_plan(const exchange &x) {
        plan p;
        p.generation = generation_;
        detail::route_state *r = nullptr;
        // A suite mostly repeats one pair: comparing it with the last one
        // found is cheaper than hashing.
        if (last_key_ && last_key_->url == x.url && last_key_->method == x.method) {
            r = last_entry_->route;
            p.entry = last_entry_;
        } else {
            const auto it = pairs_.find(detail::pair_view{x.method, x.url});
            if (it != pairs_.end()) {
                r = it->second.route;
                if (it->second.pinned) {
                    p.entry = &it->second;
                    last_key_ = &it->first;  // a pinned entry stays until reset
                    last_entry_ = &it->second;
                }
            }
        }
        if (!r && x.method == "HEAD") r = find_route("GET", x.url);
        if (!r) {
            if (strict_) {
                p.fail = true;
                p.fail_message = "mock: no route for " + x.method + " " + x.url;
            }
            return p;
        }
        p.routed = true;
        r->hits++;
        p.latency = r->latency;
        if (r->fails_after && r->hits > r->fail_after) {
            p.fail = true;
            p.fail_message = r->fail_message;
            return p;
        }
        if (r->is_sequence) {
            if (r->answers == 0) {
                p.fail = true;
                p.fail_message = "mock: sequence " + r->method + " " + r->url + " has no answers";
                return p;
            }
            const uint64_t k = std::min<uint64_t>(r->served++, r->answers - 1);
            p.forward_url = detail::answer_url(r->url, static_cast<size_t>(k));
        }
        p.cuts = r->cuts;
        p.cut_after = r->cut_after;
        return p;
    }

    // Under m_: counts, expectations and the journal take the finished
    // exchange; x is left holding an old entry's storage for reuse.
    void file_exchange(exchange &x, const plan &p) {
        total_++;
        pair_entry &e = p.entry && p.generation == generation_
                            ? *p.entry
                            : entry_for(x.method, x.url, p.routed);
        e.calls++;
        bool any = false;
        bool satisfied = false;
        for (auto &ex : expectations_) {
            if (ex.method != x.method || ex.url != x.url || !ex.problem.empty()) continue;
            any = true;
            if (ex.matches(x)) {
                ex.count++;
                satisfied = true;
            }
        }
        if (!p.routed) note_unexpected(x.method, x.url, strict_ ? no_route_strict : no_route);
        else if (any && !satisfied) note_unexpected(x.method, x.url, unmatched);
        if (ring_.size() < limit_) {
            ring_.push_back(std::move(x));
            next_ = ring_.size() % limit_;
        } else {
            swap(ring_[next_], x);
            next_ = (next_ + 1) % limit_;
        }
    }

    static int on_header(void *user, const char *name, const char *value) {
        auto *d = static_cast<delivery *>(user);
        return detail::guarded(
            [&] {
                if (std::strcmp(name, ":status") != 0) {
                    // Lines are assigned over those of an earlier exchange,
                    // so that their storage is reused.
                    auto &h = d->x->response_headers;
                    if (d->lines == h.size()) h.emplace_back();
                    h[d->lines].first.assign(name);
                    h[d->lines].second.assign(value);
                    d->lines++;
                }
                return d->rq->on_header ? d->rq->on_header(d->rq->user, name, value) : 0;
            },
            [] { return 1; });
    }

    static int on_body(void *user, const void *data, size_t n) {
        auto *d = static_cast<delivery *>(user);
        size_t give = n;
        if (d->cuts) {
            const size_t room = d->cut_after - d->x->response_body_size;
            if (n > room) {
                give = room;
                d->cut = true;
            }
        }
        d->x->response_body_size += give;
        int stop = 0;
        if (d->rq->on_body && (give > 0 || !d->cut)) stop = d->rq->on_body(d->rq->user, data, give);
        return d->cut ? 1 : stop;
    }

    static void set_error(char **out_err, const std::string &msg, exchange *x) {
        *out_err = drannel_strdup(msg.c_str());
        if (x) x->error = msg;
    }

    // The scratch entry each thread fills before handing it to the journal;
    // the journal hands back an old entry, so a warm thread allocates nothing.
    // A request made from inside a callback of another one on the same thread
    // fills an entry of its own: depth counts the requests in progress.
    struct scratch_slot {
        exchange x;
        int depth = 0;
    };
    static scratch_slot &scratch() {
        static thread_local scratch_slot s;
        return s;
    }
    struct nesting {
        explicit nesting(int &d) : d_(d) { d_++; }
        ~nesting() { d_--; }
        nesting(const nesting &) = delete;
        nesting &operator=(const nesting &) = delete;
        int &d_;
    };

    int serve(const drannel_http_request *rq, long *http_code, char **out_err) {
        const drannel_http *fake = drannel_http_fake();
        if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url ||
            !drannel_method_ok(rq->method))
            return fake->request(fake->ctx, rq, http_code, out_err);
        *http_code = 0;
        *out_err = nullptr;
        if (limit_ == 0) {
            set_error(out_err, "mock: journal bound must be at least 1", nullptr);
            return -1;
        }
        scratch_slot &slot = scratch();
        std::optional<exchange> nested;
        exchange &x = slot.depth == 0 ? slot.x : nested.emplace();
        const nesting in(slot.depth);
        x.method.assign(rq->method);
        x.url.assign(rq->url);
        const size_t nh = rq->headers ? rq->header_count : 0;
        x.headers.resize(nh);
        for (size_t i = 0; i < nh; i++) x.headers[i].assign(rq->headers[i] ? rq->headers[i] : "");
        x.has_body = rq->body != nullptr;
        if (rq->body) x.body.assign(reinterpret_cast<const char *>(rq->body), rq->body_len);
        else x.body.clear();
        x.flags = rq->flags;
        x.bearer = (rq->flags & DRANNEL_HTTP_F_BEARER) != 0 && rq->password != nullptr;
        x.credentials = rq->username != nullptr || x.bearer;
        x.response_body_size = 0;
        x.error.clear();

        plan p;
        {
            std::lock_guard g(m_);
            p = take_plan(x);
        }
        if (p.latency.count() > 0) std::this_thread::sleep_for(p.latency);
        int r;
        if (p.fail) {
            x.response_headers.clear();
            set_error(out_err, p.fail_message, &x);
            r = -1;
        } else {
            drannel_http_request fwd = *rq;
            if (!p.forward_url.empty()) fwd.url = p.forward_url.c_str();
            delivery d{rq, &x, p.cuts, p.cut_after};
            fwd.on_header = on_header;
            fwd.on_body = on_body;
            fwd.user = &d;
            r = fake->request(fake->ctx, &fwd, http_code, out_err);
            x.response_headers.resize(d.lines);
            if (r == 0 && d.cut) {
                *http_code = 0;
                set_error(out_err, "mock: body cut after " + std::to_string(p.cut_after) + " bytes",
                          &x);
                r = -1;
            } else if (r != 0 && *out_err) {
                x.error.assign(*out_err);
            }
        }
        x.result = r;
        x.status = *http_code;
        std::lock_guard g(m_);
        file_exchange(x, p);
        return r;
    }

    // The request of a mock this thread is serving, innermost first: what
    // the destructor looks for.
    struct inside_slot {
        const mock *m = nullptr;
        const drannel_http_request *rq = nullptr;
    };
    static inside_slot &inside() {
        static thread_local inside_slot s;
        return s;
    }
    struct serving {
        serving(const mock *m, const drannel_http_request *rq) : saved_(inside()) {
            inside() = {m, rq};
        }
        ~serving() { inside() = saved_; }
        serving(const serving &) = delete;
        serving &operator=(const serving &) = delete;
        const inside_slot saved_;
    };

    // Waiting for the requests in flight would wait for the one that is
    // running this destructor: a clear end instead of a silent hang.
    [[noreturn]] void destroyed_inside() const noexcept {
        const drannel_http_request *rq = inside().rq;
        const bool named = rq && rq->method && rq->url;
        std::string what;
        detail::guarded(
            [&] {
                what = named ? detail::shown_pair(rq->method, rq->url) : std::string("(a bad record)");
                return 0;
            },
            [] { return 0; });
        (void)std::fprintf(stderr,
                           "drannel::testing::mock: the mock at %p is being destroyed from inside "
                           "its own request %s (a callback of that request destroyed it; it "
                           "would wait for that request to end, forever): aborting\n",
                           static_cast<const void *>(this), what.c_str());
        std::abort();
    }

    // Counts the request in (detail::live_mock) before it looks at ctx: a
    // mock that is not live, or is gone, is never touched.
    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        detail::live_mock &l = detail::live();
        l.in_flight.fetch_add(1);
        struct leave {
            detail::live_mock &l;
            ~leave() { l.in_flight.fetch_sub(1); }
        } out{l};
        if (l.current.load() != ctx) {
            *http_code = 0;
            *out_err = drannel_strdup(
                "mock: not the live mock (it was made while another mock was alive, or it is "
                "being destroyed)");
            return -1;
        }
        auto *self = static_cast<mock *>(ctx);
        const serving in(self, rq);
        return detail::kit_request([&] { return self->serve(rq, http_code, out_err); },
                                   http_code, out_err, "mock: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const size_t limit_;
    bool active_ = false;
    mutable std::mutex m_;
    bool strict_ = false;
    std::deque<detail::route_state> routes_;
    std::deque<detail::expectation_state> expectations_;
    std::vector<exchange> ring_;  // at most limit_ entries; next_ is the oldest once full
    size_t next_ = 0;
    uint64_t total_ = 0;
    std::vector<unexpected_entry> unexpected_;  // at most limit_ entries
    std::unordered_map<detail::pair_key, size_t, detail::pair_hash, detail::pair_eq>
        unexpected_index_;
    uint64_t unexpected_unlisted_ = 0;  // unexpected requests past the listed entries
    std::vector<std::string> problems_;
    pair_map pairs_;
    std::deque<detail::pair_key> unpinned_order_;  // keys as they were made, oldest first
    size_t unpinned_ = 0;                           // unpinned entries in pairs_
    uint64_t forgotten_pairs_ = 0;
    size_t fake_routes_ = 0;
    uint64_t generation_ = 0;  // counts resets, so that a plan's entry is not kept past one
    const detail::pair_key *last_key_ = nullptr;  // the pinned pair take_plan found last
    pair_entry *last_entry_ = nullptr;
};

inline expectation &expectation::count(detail::expectation_state::count_kind k, uint64_t n) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    s_->mode = k;
    s_->n = n;
    return *this;
}

inline expectation &expectation::add(detail::matcher m) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    if (m.what == detail::matcher::header) {
        if (const char *why = http::managed_header(m.name)) {
            if (s_->problem.empty())
                s_->problem = "expect " + detail::shown_pair(s_->method, s_->url) +
                              ": a matcher on " + detail::shown(m.name) +
                              " is refused: " + why;
            return *this;
        }
    }
    s_->matchers.push_back(std::move(m));
    return *this;
}

inline expectation &expectation::header(std::string_view name, std::string_view value) {
    detail::matcher m;
    m.name = name;
    m.text = value;
    return add(std::move(m));
}

inline expectation &expectation::header_containing(std::string_view name, std::string_view part) {
    detail::matcher m;
    m.how = detail::matcher::contains;
    m.name = name;
    m.text = part;
    return add(std::move(m));
}

inline expectation &expectation::header_if(std::string_view name,
                                           std::function<bool(std::string_view)> pred,
                                           std::string_view pred_name) {
    detail::matcher m;
    m.how = detail::matcher::predicate;
    m.name = name;
    m.pred = std::move(pred);
    m.pred_name = pred_name;
    return add(std::move(m));
}

inline expectation &expectation::body(std::string_view value) {
    detail::matcher m;
    m.what = detail::matcher::body;
    m.text = value;
    return add(std::move(m));
}

inline expectation &expectation::body_containing(std::string_view part) {
    detail::matcher m;
    m.what = detail::matcher::body;
    m.how = detail::matcher::contains;
    m.text = part;
    return add(std::move(m));
}

inline expectation &expectation::body_if(std::function<bool(std::string_view)> pred,
                                         std::string_view pred_name) {
    detail::matcher m;
    m.what = detail::matcher::body;
    m.how = detail::matcher::predicate;
    m.pred = std::move(pred);
    m.pred_name = pred_name;
    return add(std::move(m));
}

inline route &route::latency(std::chrono::milliseconds ms) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->latency = ms;
    }
    return *this;
}

inline route &route::fail_after(uint64_t n, std::string_view message) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->fails_after = true;
        s_->fail_after = n;
        s_->fail_message = message;
    }
    return *this;
}

inline route &route::cut_body_after(size_t k) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->cuts = true;
        s_->cut_after = k;
    }
    return *this;
}

template <class F>
inline void sequence::add_answer(const char *what, F &&script) {
    const size_t k = s_->answers;  // 0-based index of the answer on the fake
    const size_t number = s_->offered;  // 1-based, as the test wrote it
    // Once one answer did not fit, none after it is scripted either: the
    // sequence would skip it.
    if (s_->unfit_first != 0) {
        s_->unfit_last = number;
        return;
    }
    const bool fresh = k >= s_->answer_routes;
    if (fresh && m_->fake_routes_ >= detail::fake_route_max) {
        s_->unfit_first = s_->unfit_last = number;
        return;
    }
    const std::string u = detail::answer_url(s_->url, k);
    if (script(u.c_str()) != 0) {
        m_->problems_.push_back("sequence " + detail::shown_pair(s_->method, s_->url) +
                                ": answer " + std::to_string(number) +
                                " refused by " + what);
        return;
    }
    if (fresh) {
        s_->answer_routes = k + 1;
        m_->fake_routes_++;
    }
    s_->answers++;
}

inline sequence &sequence::then(long status, std::string_view headers, std::string_view body) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    s_->offered++;
    if (const std::string p = detail::header_text_problem(headers); !p.empty()) {
        m_->problems_.push_back("sequence " + detail::shown_pair(s_->method, s_->url) +
                                ": answer " +
                                std::to_string(s_->offered) + " refused: " + p);
        return *this;
    }
    const std::string h(headers);
    add_answer("drannel_fake_set", [&](const char *u) {
        return drannel_fake_set(s_->method.c_str(), u, status, h.c_str(),
                                reinterpret_cast<const unsigned char *>(body.data()), body.size());
    });
    return *this;
}

inline sequence &sequence::then_fail(const text_ref &message) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    s_->offered++;
    const std::string msg(message.view());
    add_answer("drannel_fake_fail", [&](const char *u) {
        return drannel_fake_fail(s_->method.c_str(), u, message.null() ? nullptr : msg.c_str());
    });
    return *this;
}

}  // namespace drannel::testing
#endif  // C++20
