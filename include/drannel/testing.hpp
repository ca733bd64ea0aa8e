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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"

namespace drannel::testing {

// One request the mock served, and its outcome.
struct exchange {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // the request's lines in order; a null entry as ""
    std::string body;                  // the request's body bytes (empty when it had none)
    bool has_body = false;             // the request's body pointer was non-null
    bool credentials = false;          // a user name was set (its value is not kept)
    int result = 0;                    // what request() returned: 0 or -1
    long status = 0;                   // the stored status (0 on failure)
    std::vector<std::pair<std::string, std::string>> response_headers;  // without ":status"
    size_t response_body_size = 0;     // body bytes the host's on_body was given
    std::string error;                 // the failure message when result is -1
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
// (ASCII case folded, the colon right after the name), past blanks and tabs;
// false when the line has another name.
inline bool line_value(std::string_view line, std::string_view name, std::string_view *value) {
    if (line.size() <= name.size() || line[name.size()] != ':' ||
        !same_folded(line.substr(0, name.size()), name))
        return false;
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    *value = v;
    return true;
}

// A text for a report: in double quotes, control bytes, quotes and
// backslashes escaped, cut after 64 bytes.
inline std::string in_quotes(std::string_view s) {
    constexpr size_t max = 64;
    std::string out = "\"";
    for (size_t i = 0; i < s.size() && i < max; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    if (s.size() > max) out += "...";
    return out;
}

inline std::string times_text(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " time" : " times");
}

// Edit distance between two URLs, for the report's nearest routes.
inline size_t distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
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
    return row[b.size()];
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
    std::string describe() const {
        std::string s = what == body ? "with body" : "with header " + name;
        switch (how) {
        case equal: return s + " equal to " + in_quotes(text);
        case contains: return s + " containing " + in_quotes(text);
        default: return s + " satisfying " + (pred_name.empty() ? "a predicate" : pred_name);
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
        std::string s = method + " " + url;
        for (const matcher &m : matchers) s += " " + m.describe();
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
    uint64_t served = 0;   // sequences: answers handed out
    uint64_t hits = 0;     // requests that reached the route
    long latency_ms = 0;
    bool fails_after = false;
    uint64_t fail_after = 0;
    std::string fail_message;
    bool cuts = false;
    size_t cut_after = 0;
};

// The URL under which answer k of a sequence is scripted on the fake.
inline std::string answer_url(const std::string &url, size_t k) {
    return url + "\x1f" + "sequence answer " + std::to_string(k);
}

}  // namespace detail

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

    // A header line named name (case folded) whose value equals, contains,
    // or satisfies; any one of several lines of that name will do.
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
    detail::expectation_state *s_;
};

// Faults of one route (see mock::reply and the others that script routes).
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
    // by newlines) and body. Returns *this; a failure of the fake's
    // scripting is reported by verify().
    sequence &then(long status, std::string_view headers = {}, std::string_view body = {});
    // Appends an answer that fails the request with -1 and message (null:
    // the fake's "fake: transport failure").
    sequence &then_fail(const char *message = nullptr);

private:
    friend class mock;
    using route::route;
};

class mock {
public:
    static constexpr size_t default_journal_limit = 4096;

    // Resets the fake. journal_limit bounds the journal (the oldest entries
    // make room); 0 is refused: verify() reports it and every request fails
    // with "mock: journal bound must be at least 1".
    explicit mock(size_t journal_limit = default_journal_limit) : limit_(journal_limit) {
        drannel_fake_reset();
    }
    ~mock() { drannel_fake_reset(); }
    mock(const mock &) = delete;
    mock &operator=(const mock &) = delete;

    // The transport record: ctx is this mock; free_buf is free.
    // cppcheck-suppress functionStatic ; it returns this mock's own member record_
    const drannel_http *transport() const { return &record_; }

    // Unscripted requests fail with -1 and "mock: no route for METHOD URL"
    // instead of the fake's 404 (either way verify() reports them).
    void strict(bool on = true) {
        std::lock_guard g(m_);
        strict_ = on;
    }

    // ---- Scripting: each wraps the fake's call of the same kind (a HEAD
    // request falls back on a "GET" route, as on the fake). Re-scripting a
    // pair replaces its answer and its faults.
    route reply(const char *method, const char *url, long status, std::string_view headers = {},
                std::string_view body = {}) {
        const std::string h(headers);
        const int r = method && url ? drannel_fake_set(method, url, status, h.c_str(), bytes(body),
                                                       body.size())
                                    : -1;
        return route(this, add_route(method, url, r, "drannel_fake_set"));
    }
    route file(const char *url, std::string_view data, int range_support = 1) {
        const int r = url ? drannel_fake_file(url, bytes(data), data.size(), range_support) : -1;
        return route(this, add_route("GET", url, r, "drannel_fake_file"));
    }
    route drip(const char *url, long status, std::string_view data, int drop_after = 0) {
        const int r =
            url ? drannel_fake_drip(url, status, bytes(data), data.size(), drop_after) : -1;
        return route(this, add_route("GET", url, r, "drannel_fake_drip"));
    }
    route fail(const char *method, const char *url, const char *message = nullptr) {
        const int r = method && url ? drannel_fake_fail(method, url, message) : -1;
        return route(this, add_route(method, url, r, "drannel_fake_fail"));
    }
    // A route answering in order; add the answers with then(). A sequence
    // without answers fails its requests with "mock: sequence METHOD URL has
    // no answers" and verify() reports it.
    drannel::testing::sequence sequence(const char *method, const char *url) {
        detail::route_state *s = add_route(method, url, 0, "sequence");
        if (s) {
            std::lock_guard g(m_);
            s->is_sequence = true;
        }
        return drannel::testing::sequence(this, s);
    }

    // ---- Expectations. A request counts for every expectation it
    // satisfies: same method and URL, exactly, and every matcher. Without a
    // count rule an expectation wants at least one request.
    expectation expect(const char *method, const char *url) {
        std::lock_guard g(m_);
        detail::expectation_state &e = expectations_.emplace_back();
        if (!method) e.problem = "expect: null method";
        else if (!url) e.problem = "expect: null URL";
        if (method) e.method = method;
        if (url) e.url = url;
        return expectation(this, &e);
    }

    // Every unmet expectation, every unexpected request (no route, or none
    // of its route's expectations satisfied), and every scripting error.
    report verify() const {
        std::lock_guard g(m_);
        std::vector<std::string> lines = problems_;
        if (limit_ == 0) lines.insert(lines.begin(), "journal bound must be at least 1");
        for (const auto &r : routes_)
            if (r.is_sequence && r.answers == 0)
                lines.push_back("sequence " + r.method + " " + r.url + " has no answers");
        for (const auto &e : expectations_) {
            if (!e.problem.empty()) lines.push_back(e.problem);
            else if (!e.met())
                lines.push_back("expected " + e.describe() + " " + e.wanted() + ", got " +
                                std::to_string(e.count));
        }
        for (const auto &u : unexpected_) {
            std::string s = "unexpected request " + u.method + " " + u.url;
            if (u.count > 1) s += ", " + detail::times_text(u.count);
            lines.push_back(s + " (" + u.why + ")");
        }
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
        size_t n = 0;
        // cppcheck-suppress useStlAlgorithm ; a one-line sum reads better than std::accumulate with a lambda
        for (const auto &r : routes_) n += r.is_sequence ? r.answers : 1;
        return n;
    }

    // Requests served (journalled) in all, and those on one exact pair.
    uint64_t requests() const {
        std::lock_guard g(m_);
        return total_;
    }
    uint64_t calls(std::string_view method, std::string_view url) const {
        std::lock_guard g(m_);
        const pair_count *c = find_pair(pair_counts_, method, url);
        return c ? c->count : 0;
    }

    // Forgets routes, expectations, the journal and every count, and resets
    // the fake; the bound and the strict setting stay.
    void reset() {
        std::lock_guard g(m_);
        drannel_fake_reset();
        routes_.clear();
        expectations_.clear();
        ring_.clear();
        next_ = 0;
        total_ = 0;
        unexpected_.clear();
        problems_.clear();
        pair_counts_.clear();
    }

private:
    friend class expectation;
    friend class route;
    friend class drannel::testing::sequence;

    struct unexpected_entry {
        std::string method, url, why;
        uint64_t count = 0;
    };
    struct pair_count {
        std::string method, url;
        uint64_t count = 0;
    };

    // What one request needs of its route, copied out under the lock.
    struct plan {
        bool routed = false;
        bool fail = false;
        std::string fail_message;
        std::string forward_url;  // non-empty: ask the fake for this URL instead
        long latency_ms = 0;
        bool cuts = false;
        size_t cut_after = 0;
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

    // The entry of v (routes, pair counts) for the pair (method, url), or null.
    template <class Entries>
    static auto find_pair(Entries &v, std::string_view method, std::string_view url)
        -> decltype(&*v.begin()) {
        const auto it = std::ranges::find_if(
            v, [&](const auto &e) { return e.method == method && e.url == url; });
        return it == v.end() ? nullptr : &*it;
    }

    static const unsigned char *bytes(std::string_view s) {
        return reinterpret_cast<const unsigned char *>(s.data());
    }

    detail::route_state *add_route(const char *method, const char *url, int r, const char *what) {
        std::lock_guard g(m_);
        if (!method || !url) {
            problems_.push_back(std::string(what) + ": null " + (method ? "URL" : "method"));
            return nullptr;
        }
        if (r != 0)
            problems_.push_back(std::string(what) + " refused " + method + " " + url);
        detail::route_state *s = find_route(method, url);
        if (!s) s = &routes_.emplace_back();
        const uint64_t hits = s->hits;
        *s = detail::route_state{};
        s->method = method;
        s->url = url;
        s->hits = hits;
        return s;
    }

    detail::route_state *find_route(std::string_view method, std::string_view url) {
        return find_pair(routes_, method, url);
    }

    std::string nearest(const std::string &method, const std::string &url) const {
        std::vector<std::string> near;
        for (const auto &r : routes_)
            if (r.url == url && r.method != method)
                near.push_back(r.method + " " + r.url + " [same URL, other method]");
        const size_t limit = std::max<size_t>(3, url.size() / 4);
        std::vector<std::pair<size_t, const detail::route_state *>> close;
        for (const auto &r : routes_) {
            if (r.method != method || r.url == url) continue;
            const size_t d = detail::distance(r.url, url);
            if (d <= limit) close.emplace_back(d, &r);
        }
        std::stable_sort(close.begin(), close.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (size_t i = 0; i < close.size() && i < 3; i++)
            near.push_back(close[i].second->method + " " + close[i].second->url +
                           " [same method, close URL]");
        if (near.empty()) return "no route is near";
        std::string s = "nearest: ";
        for (size_t i = 0; i < near.size(); i++) s += (i ? ", " : "") + near[i];
        return s;
    }

    void note_unexpected(const std::string &method, const std::string &url, std::string why) {
        const auto it = std::ranges::find_if(unexpected_, [&](const unexpected_entry &u) {
            return u.method == method && u.url == url && u.why == why;
        });
        if (it != unexpected_.end()) it->count++;
        else unexpected_.push_back({method, url, std::move(why), 1});
    }

    // Under m_: which route answers, and what it asks of this request.
    plan take_plan(const exchange &x) {
        plan p;
        detail::route_state *r = find_route(x.method, x.url);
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
        p.latency_ms = r->latency_ms;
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
    void file_exchange(exchange &x, bool routed) {
        total_++;
        if (pair_count *c = find_pair(pair_counts_, x.method, x.url)) c->count++;
        else pair_counts_.push_back({x.method, x.url, 1});
        bool any = false;
        bool satisfied = false;
        for (auto &e : expectations_) {
            if (e.method != x.method || e.url != x.url || !e.problem.empty()) continue;
            any = true;
            if (e.matches(x)) {
                e.count++;
                satisfied = true;
            }
        }
        if (!routed)
            note_unexpected(x.method, x.url,
                            std::string(strict_ ? "no route, refused in strict mode; "
                                                : "no route; ") +
                                nearest(x.method, x.url));
        else if (any && !satisfied)
            note_unexpected(x.method, x.url, "matched none of its expectations");
        if (ring_.size() < limit_) {
            ring_.push_back(std::move(x));
            next_ = ring_.size() % limit_;
        } else {
            std::swap(ring_[next_], x);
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
        x.credentials = rq->username != nullptr;
        x.response_body_size = 0;
        x.error.clear();

        plan p;
        {
            std::lock_guard g(m_);
            p = take_plan(x);
        }
        if (p.latency_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.latency_ms));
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
        file_exchange(x, p.routed);
        return r;
    }

    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<mock *>(ctx);
        return detail::kit_request([&] { return self->serve(rq, http_code, out_err); },
                                   http_code, out_err, "mock: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const size_t limit_;
    mutable std::mutex m_;
    bool strict_ = false;
    std::deque<detail::route_state> routes_;
    std::deque<detail::expectation_state> expectations_;
    std::vector<exchange> ring_;  // at most limit_ entries; next_ is the oldest once full
    size_t next_ = 0;
    uint64_t total_ = 0;
    std::vector<unexpected_entry> unexpected_;
    std::vector<std::string> problems_;
    std::vector<pair_count> pair_counts_;
};

inline expectation &expectation::count(detail::expectation_state::count_kind k, uint64_t n) {
    std::lock_guard g(m_->m_);
    s_->mode = k;
    s_->n = n;
    return *this;
}

inline expectation &expectation::add(detail::matcher m) {
    std::lock_guard g(m_->m_);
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
        s_->latency_ms = static_cast<long>(ms.count());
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

inline sequence &sequence::then(long status, std::string_view headers, std::string_view body) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    const std::string h(headers);
    const std::string u = detail::answer_url(s_->url, s_->answers);
    if (drannel_fake_set(s_->method.c_str(), u.c_str(), status, h.c_str(),
                         reinterpret_cast<const unsigned char *>(body.data()), body.size()) != 0)
        m_->problems_.push_back("sequence " + s_->method + " " + s_->url + ": answer " +
                                std::to_string(s_->answers + 1) + " refused by drannel_fake_set");
    else
        s_->answers++;
    return *this;
}

inline sequence &sequence::then_fail(const char *message) {
    if (!s_) return *this;
    std::lock_guard g(m_->m_);
    const std::string u = detail::answer_url(s_->url, s_->answers);
    if (drannel_fake_fail(s_->method.c_str(), u.c_str(), message) != 0)
        m_->problems_.push_back("sequence " + s_->method + " " + s_->url + ": answer " +
                                std::to_string(s_->answers + 1) + " refused by drannel_fake_fail");
    else
        s_->answers++;
    return *this;
}

}  // namespace drannel::testing
#endif  // C++20
