// SPDX-License-Identifier: MIT
// drannel/testing/mock.hpp: mock, the scriptable transport with its journal,
// its report and its transport. Part of drannel/testing.hpp, whose conventions
// hold here.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "../http/detail/record.hpp"
#include "../http/detail/wire_rules.hpp"
#include "../http/fake.hpp"
#include "../http/request.hpp"
#include "../http/transport.hpp"
#include "detail/distance.hpp"
#include "detail/fake_limits.hpp"
#include "detail/kit_transport.hpp"
#include "detail/live.hpp"
#include "detail/matcher.hpp"
#include "detail/pairs.hpp"
#include "detail/quote.hpp"
#include "detail/route_state.hpp"
#include "detail/wire.hpp"
#include "answer.hpp"
#include "exchange.hpp"
#include "expectation.hpp"
#include "fault.hpp"
#include "text_ref.hpp"

namespace drannel::testing {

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

// The mock's transport: an http::transport on the mock's record, which also
// converts to the record's `const drannel_http *` for C-style host code.
class mock_transport : public http::transport {
public:
    constexpr explicit mock_transport(const drannel_http *h) noexcept : http::transport(h) {}
    // cppcheck-suppress noExplicitConstructor ; host code takes a const drannel_http *
    constexpr operator const drannel_http *() const noexcept { return get(); }
    constexpr const drannel_http *operator->() const noexcept { return get(); }
};

class mock {
public:
    static constexpr size_t default_journal_limit = 4096;

    // Resets the fake and becomes the live mock. journal_limit bounds the
    // journal and what else the mock keeps per distinct request (the oldest
    // entries make room); 0 is refused: verify() reports it and every
    // request fails with "mock: journal bound must be at least 1". While
    // another mock is alive this one is inactive (convention 2).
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
    // Waits for requests in progress (convention 4), then resets the fake.
    // Destroyed from inside one of its own requests, it aborts instead.
    ~mock() {
        if (!active_) return;
        if (inside().m == this) destroyed_inside();
        detail::live_mock &l = detail::live();
        std::lock_guard g(l.m);
        l.current.store(nullptr);
        {
            std::lock_guard g2(m_);
            ending_ = true;
        }
        hang_cv_.notify_all();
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

    // A route whose answers are computed: fn gets each request that reaches
    // it (method, URL, header lines, body and flags, as the journal keeps
    // them) and returns the answer, which is delivered as the fake delivers
    // a scripted one. fn runs on the requesting thread, with no lock of the
    // mock held: it may call the mock (journal(), calls(), even requests).
    // The route's faults come first. An answer whose header text the fake
    // would not deliver as written fails the request with "mock: the answer
    // of the responder for METHOD URL was refused: why", and verify()
    // reports it; an fn that throws fails it with "mock: the responder for
    // METHOD URL threw". An empty fn is refused and reported by verify().
    route respond(const text_ref &method, const text_ref &url,
                  std::function<answer(const exchange &)> fn) {
        std::lock_guard g(m_);
        if (!checked("respond", method, url)) return route(this, nullptr);
        if (!fn) {
            problems_.push_back("respond " + detail::shown_pair(method.view(), url.view()) +
                                ": an empty responder");
            return route(this, nullptr);
        }
        detail::route_state *s = route_for(method.view(), url.view());
        s->responder = std::make_shared<const std::function<answer(const exchange &)>>(std::move(fn));
        return route(this, s);
    }

    // Requests that no route answers and whose URL begins with url_prefix
    // go to t, a real transport, with their limits and all; they are
    // journalled, counted and matched against expectations as any other,
    // and never count as unexpected (strict mode included). The longest
    // prefix given wins; giving one again replaces its transport. t's
    // record must outlive the mock (the built-in ones always do). Refused
    // and reported by verify(): a transport record t cannot use (see
    // http::transport), and this mock's own (it would serve itself).
    void pass_through(std::string_view url_prefix, http::transport t) {
        std::lock_guard g(m_);
        if (!active_) return;
        if (!http::detail::transport_ok(t.get()) || t.get() == &record_) {
            problems_.push_back("pass_through " + detail::shown(url_prefix) + ": " +
                                (t.get() == &record_ ? "the mock's own transport"
                                                     : "no usable transport"));
            return;
        }
        for (auto &[prefix, h] : passes_)
            if (prefix == url_prefix) {
                h = t.get();
                return;
            }
        passes_.emplace_back(std::string(url_prefix), t.get());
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
    // 7).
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
        passes_.clear();
        generation_++;
        hang_cv_.notify_all();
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
    enum why_kind { no_route, no_route_strict, unmatched, bearer_differs };

    // What one request needs of its route, copied out under the lock.
    struct plan {
        bool routed = false;
        bool fail = false;
        std::string fail_message;
        std::string forward_url;  // non-empty: ask the fake for this URL instead
        std::chrono::milliseconds latency{0};
        bool cuts = false;
        size_t cut_after = 0;
        bool hang = false;  // hold the request first (fault::hang)
        std::chrono::milliseconds hang_bound{0};
        std::shared_ptr<const std::function<answer(const exchange &)>> responder;
        const drannel_http *pass = nullptr;  // pass_through's transport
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
                           : why == bearer_differs
                               ? std::string("bearer token differs from the expected one")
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
            if ((p.pass = pass_for(x.url)) != nullptr) {
                p.routed = true;
                return p;
            }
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
        if (const fault *f = fault_of(*r)) {
            p.fail = true;
            p.fail_message = f->message();
            p.hang = f->hangs();
            p.hang_bound = f->bound();
            return p;
        }
        p.responder = r->responder;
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

    // Under m_: the fault call r->hits of r takes, or null.
    static const fault *fault_of(const detail::route_state &r) {
        const auto named = std::find_if(r.on_call.rbegin(), r.on_call.rend(),
                                        [&r](const auto &c) { return c.first == r.hits; });
        if (named != r.on_call.rend()) return &named->second;
        if (detail::rate_hit(r.fail_rate, r.fail_seed, r.hits)) return &r.rate_fault;
        if (r.every) return &*r.every;
        return nullptr;
    }

    // Under m_: the transport of the longest pass_through prefix of url.
    const drannel_http *pass_for(const std::string &url) const {
        const drannel_http *t = nullptr;
        size_t best = 0;
        for (const auto &[prefix, h] : passes_)
            if (url.starts_with(prefix) && (!t || prefix.size() > best)) {
                t = h;
                best = prefix.size();
            }
        return t;
    }

    // Under m_: counts, expectations and the journal take the finished
    // exchange; x is left holding an old entry's storage for reuse. A
    // passed-through pair is not pinned: those pairs are the outside
    // world's, as many as it has. token: the request's bearer token (null
    // without one), compared here and kept nowhere.
    void file_exchange(exchange &x, const plan &p, const char *token) {
        total_++;
        pair_entry &e = p.entry && p.generation == generation_
                            ? *p.entry
                            : entry_for(x.method, x.url, p.routed && !p.pass);
        e.calls++;
        bool any = false;
        bool satisfied = false;
        bool token_only = false;  // some expectation failed on the token alone
        for (auto &ex : expectations_) {
            if (ex.method != x.method || ex.url != x.url || !ex.problem.empty()) continue;
            any = true;
            if (ex.matches(x, token)) {
                ex.count++;
                satisfied = true;
            } else if (ex.only_bearer_differs(x, token)) {
                token_only = true;
            }
        }
        if (!p.routed) note_unexpected(x.method, x.url, strict_ ? no_route_strict : no_route);
        else if (any && !satisfied)
            note_unexpected(x.method, x.url, token_only ? bearer_differs : unmatched);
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
        if (!http::detail::request_ok(rq))
            return fake->request(fake->ctx, rq, http_code, out_err);
        // What the libcurl transport refuses before sending anything
        // (http/detail/wire_rules.hpp) the fake refuses with its own message:
        // neither journalled nor counted, as nothing was exchanged.
        if (http::detail::refused_members(rq->headers, rq->header_count, rq->username, rq->password,
                                          (rq->flags & DRANNEL_HTTP_F_BEARER) != 0) !=
            http::detail::member_refusal::none)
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
        std::chrono::steady_clock::time_point since{};
        if (p.latency.count() > 0 || p.hang) since = std::chrono::steady_clock::now();
        int r;
        if (p.latency.count() > 0 && !paused(*rq, p, since, out_err, x)) {
            r = -1;
        } else if (p.hang) {
            r = hang_up(*rq, p, since, out_err, x);
        } else if (p.fail) {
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
            if (p.responder) r = computed(*p.responder, x, fwd, http_code, out_err);
            else if (p.pass) r = passed(p.pass, fwd, http_code, out_err);
            else r = fake->request(fake->ctx, &fwd, http_code, out_err);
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
        file_exchange(x, p, x.bearer ? rq->password : nullptr);
        return r;
    }

    // How a held request's wait ended: at its bound, at one of the
    // request's own limits, or let go by the mock's reset or end.
    struct hold_end {
        enum { bound, overall, stall, let_go } why = bound;
        std::chrono::milliseconds took{0};   // since the request began
        std::chrono::milliseconds window{0};  // the stall window, for its text
    };

    // Holds a request, without the lock, for bound from now or until the
    // first of its own limits as the libcurl transport counts them from the
    // request's start (since): the overall limit, then the stall window (no
    // byte has come); the connect limit plays no part, as the connection was
    // made. The mock's reset or end lets it go at once.
    hold_end hold(const drannel_http_request &rq, uint64_t generation, std::chrono::milliseconds bound,
                  std::chrono::steady_clock::time_point since) {
        using ms = std::chrono::milliseconds;
        const http::detail::limits l = http::detail::limits_of(rq);
        hold_end e;
        e.window = l.stall;
        const auto now = std::chrono::steady_clock::now();
        auto until = now + std::min<ms>(bound, std::chrono::hours(24 * 365));
        if (l.overall > ms::zero() && since + l.overall <= until) {
            until = since + l.overall;
            e.why = hold_end::overall;
        }
        if (l.stall > ms::zero() && since + l.stall < until) {
            until = since + l.stall;
            e.why = hold_end::stall;
        }
        if (until > now) {
            std::unique_lock lk(m_);
            if (hang_cv_.wait_until(lk, until,
                                    [&] { return ending_ || generation_ != generation; }))
                e.why = hold_end::let_go;
        }
        e.took = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - since);
        return e;
    }

    // Fails a request whose hold ended at e (what: "hung" or "delayed", for
    // the mock's own texts) with the libcurl transport's text for a limit
    // that ran out, which the face judges error_kind::timeout.
    static void fail_held(const hold_end &e, const char *what, char **out_err, exchange &x) {
        const std::string took = std::to_string(e.took.count());
        x.response_headers.clear();
        set_error(out_err,
                  e.why == hold_end::let_go
                      ? std::string("mock: ") + what + " request let go by the mock's reset or end"
                  : e.why == hold_end::overall
                      ? "Operation timed out after " + took + " milliseconds with 0 bytes received"
                  : e.why == hold_end::stall
                      ? "Operation too slow. Less than 1 bytes/sec transferred the last " +
                            std::to_string(e.window.count() / 1000) + " seconds"
                      : "mock: " + std::string(what) + " request let go after " + took +
                            " ms (its time limit is longer, or it has none)",
                  &x);
    }

    // A route's latency: true once the pause has run its length; a pause
    // past one of the request's own limits ends at the limit and fails
    // there, as the libcurl transport fails a request whose answer comes
    // too late (false, with out_err set).
    bool paused(const drannel_http_request &rq, const plan &p,
                std::chrono::steady_clock::time_point since, char **out_err, exchange &x) {
        const hold_end e = hold(rq, p.generation, p.latency, since);
        if (e.why == hold_end::bound) return true;
        fail_held(e, "delayed", out_err, x);
        return false;
    }

    // A hung request: held until the first of its own limits (fault::hang
    // says which count, and the texts), its bound, or the mock's reset or
    // end, and then failed.
    int hang_up(const drannel_http_request &rq, const plan &p,
                std::chrono::steady_clock::time_point since, char **out_err, exchange &x) {
        fail_held(hold(rq, p.generation, p.hang_bound, since), "hung", out_err, x);
        return -1;
    }

    // A responder's answer for x, delivered through fwd's callbacks as the
    // fake delivers a scripted one. Results as request().
    int computed(const std::function<answer(const exchange &)> &fn, exchange &x,
                 const drannel_http_request &fwd, long *http_code, char **out_err) {
        x.response_headers.clear();
        x.status = 0;
        x.result = 0;
        std::optional<answer> a;
        const bool threw = detail::guarded(
            [&] {
                a.emplace(fn(x));
                return false;
            },
            [] { return true; });
        if (threw || !a) {
            set_error(out_err, "mock: the responder for " + detail::shown_pair(x.method, x.url) + " threw",
                      &x);
            return -1;
        }
        if (!a->failure.empty()) {
            set_error(out_err, a->failure, &x);
            return -1;
        }
        if (const std::string why = detail::header_text_problem(a->headers); !why.empty()) {
            const std::string text = "the answer of the responder for " +
                                     detail::shown_pair(x.method, x.url) + " was refused: " + why;
            {
                std::lock_guard g(m_);
                if (problems_.size() < std::max<size_t>(limit_, 1) &&
                    std::find(problems_.begin(), problems_.end(), text) == problems_.end())
                    problems_.push_back(text);
            }
            set_error(out_err, "mock: " + text, &x);
            return -1;
        }
        const std::string st = std::to_string(a->status);
        if (fwd.on_header(fwd.user, ":status", st.c_str()) == 0) {
            std::string_view t = a->headers;
            bool go = true;
            while (go && !t.empty()) {
                const size_t nl = t.find('\n');
                const std::string_view line = t.substr(0, nl);
                t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
                const size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                std::string_view v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
                go = fwd.on_header(fwd.user, std::string(line.substr(0, colon)).c_str(),
                                   std::string(v).c_str()) == 0;
            }
            constexpr size_t piece = 65536;
            for (size_t off = 0; go && off < a->body.size(); off += piece)
                go = fwd.on_body(fwd.user, a->body.data() + off,
                                 std::min(piece, a->body.size() - off)) == 0;
        }
        *http_code = a->status;
        return 0;
    }

    // A request passed through to t; its message is copied into a block of
    // malloc and released with t's free_buf.
    static int passed(const drannel_http *t, const drannel_http_request &fwd, long *http_code,
                      char **out_err) {
        char *err = nullptr;
        const int r = t->request(t->ctx, &fwd, http_code, &err);
        if (err) {
            *out_err = drannel_strdup(err);
            if (t->free_buf) t->free_buf(t->ctx, err);
        }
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
    std::vector<std::pair<std::string, const drannel_http *>> passes_;  // pass_through's
    std::condition_variable hang_cv_;  // woken by reset() and the destructor
    bool ending_ = false;              // the destructor has begun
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

inline expectation &expectation::with(body_matcher bm) {
    if (!s_) return *this;
    if (!bm.problem.empty() || !bm.test) {
        std::lock_guard g(m_->m_);
        if (s_->problem.empty())
            s_->problem = "expect " + detail::shown_pair(s_->method, s_->url) + ": " +
                          (bm.problem.empty() ? std::string("an empty body matcher") : bm.problem);
        return *this;
    }
    detail::matcher m;
    m.what = detail::matcher::body;
    m.how = detail::matcher::predicate;
    m.pred = std::move(bm.test);
    m.pred_name = std::move(bm.name);
    return add(std::move(m));
}

inline expectation &expectation::bearer(std::string_view token) {
    detail::matcher m;
    m.what = detail::matcher::bearer;
    if (s_ && token.empty()) {
        std::lock_guard g(m_->m_);
        if (s_->problem.empty())
            s_->problem = "expect " + detail::shown_pair(s_->method, s_->url) +
                          ": bearer() needs a token, and was given an empty one";
        return *this;
    }
    m.token = detail::secret(token);
    if (s_ && m.token.size() != token.size()) {
        std::lock_guard g(m_->m_);
        if (s_->problem.empty())
            s_->problem = "expect " + detail::shown_pair(s_->method, s_->url) +
                          ": bearer() could not keep its token (out of memory)";
        return *this;
    }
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

inline route &route::fail_on(uint64_t n, fault f) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->on_call.emplace_back(n, std::move(f));
    }
    return *this;
}

inline route &route::fail_rate(double rate, uint64_t seed, fault f) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->fail_rate = rate;
        s_->fail_seed = seed;
        s_->rate_fault = std::move(f);
    }
    return *this;
}

inline route &route::hang(std::chrono::milliseconds bound) {
    if (s_) {
        std::lock_guard g(m_->m_);
        s_->every = fault::hang(bound);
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
