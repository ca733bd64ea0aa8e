// SPDX-License-Identifier: MIT
// drannel/testing/detail/matcher.hpp: the conditions and count of an
// expectation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quote.hpp"
#include "secret.hpp"
#include "wire.hpp"
#include "../exchange.hpp"

namespace drannel::testing {

namespace detail {

// One condition on a request's header lines, body or bearer token.
struct matcher {
    enum what_kind { header, body, bearer } what = header;
    enum how_kind { equal, contains, predicate } how = equal;
    std::string name;  // header name
    std::string text;  // what equal and contains compare with
    std::function<bool(std::string_view)> pred;
    std::string pred_name;  // how the report calls pred
    secret token;           // bearer: the token wanted (never shown)

    bool test(std::string_view v) const {
        switch (how) {
        case equal: return v == text;
        case contains: return v.find(text) != std::string_view::npos;
        default: return pred && pred(v);
        }
    }
    // sent: the request's bearer token while it is being served (null
    // without one); the journal never holds it.
    bool matches(const exchange &x, const char *sent) const {
        if (what == bearer) return x.bearer && sent && token.equals(sent);
        if (what == body) return test(x.body);
        return std::ranges::any_of(x.headers, [&](const std::string &l) {
            std::string_view v;
            return line_value(l, name, &v) && test(v);
        });
    }
    // Appends how the report names this matcher (built by appending, as
    // shown_pair is).
    void describe(std::string &s) const {
        if (what == bearer) {
            s += "with the expected bearer token";
            return;
        }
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

    bool matches(const exchange &x, const char *token) const {
        if (!problem.empty() || x.method != method || x.url != url) return false;
        return std::ranges::all_of(matchers, [&](const matcher &m) { return m.matches(x, token); });
    }
    // Whether x fails only on the bearer token: every other matcher holds.
    bool only_bearer_differs(const exchange &x, const char *token) const {
        bool differs = false;
        for (const matcher &m : matchers) {
            if (m.what == matcher::bearer) {
                if (!m.matches(x, token)) differs = true;
            } else if (!m.matches(x, token)) {
                return false;
            }
        }
        return differs;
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

}  // namespace detail

}  // namespace drannel::testing
