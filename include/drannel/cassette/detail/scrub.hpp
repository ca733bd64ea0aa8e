// SPDX-License-Identifier: MIT
// drannel/cassette/detail/scrub.hpp: what keeps secrets out of a cassette
// beyond redacted header names: listed values replaced by placeholders (in
// whole texts and in a body streamed piece by piece), bearer tokens named by
// their labels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../../drannel-http.h"
#include "base64.hpp"
#include "../options.hpp"
#include "../../testing/detail/secret.hpp"

namespace drannel::testing {

namespace cassette_detail {

// The rules a session records and matches by, beyond its options' plain
// members; the secrets are held once each (detail::secret).
struct scrub_rules {
    struct replacement {
        detail::secret value;
        std::string placeholder;
    };
    struct label {
        detail::secret token;
        std::string name;
    };
    std::vector<replacement> secrets;  // longest value first
    size_t longest = 0;                // bytes of the longest value
    std::vector<label> labels;
    std::function<bool(recorded_exchange &)> before_record;

    bool replaces() const { return !secrets.empty(); }

    // s with every listed value replaced, leftmost first, the longest of
    // those starting at one place winning.
    std::string apply(std::string_view s) const {
        if (secrets.empty()) return std::string(s);
        std::string out;
        out.reserve(s.size());
        size_t i = 0;
        while (i < s.size()) {
            if (const replacement *r = at(s, i)) {
                out += r->placeholder;
                i += r->value.size();
            } else {
                out += s[i++];
            }
        }
        return out;
    }

    // The label of rq's bearer token, or null when it has none or no label.
    const std::string *label_of(const drannel_http_request *rq) const {
        if (!(rq->flags & DRANNEL_HTTP_F_BEARER) || !rq->password) return nullptr;
        const std::string_view t(rq->password);
        const auto it = std::ranges::find_if(labels, [&](const label &l) { return l.token.equals(t); });
        return it == labels.end() ? nullptr : &it->name;
    }

    // Replaces listed values in a body that arrives in pieces: what could be
    // the start of a value cut by a piece's end is held back (at most the
    // longest value less a byte) until the next piece or finish().
    class stream {
    public:
        explicit stream(const scrub_rules &r) : r_(r) {}
        // The replaced text that can be given out now.
        std::string feed(std::string_view piece) {
            if (!r_.replaces()) return std::string(piece);
            held_.append(piece);
            return take(false);
        }
        std::string finish() { return r_.replaces() ? take(true) : std::string(); }

    private:
        std::string take(bool all) {
            std::string out;
            size_t i = 0;
            // With at least the longest value's length left, every value
            // starting at i can be told whole.
            while (i < held_.size() && (all || held_.size() - i >= r_.longest)) {
                if (const replacement *r = r_.at(held_, i)) {
                    out += r->placeholder;
                    i += r->value.size();
                } else {
                    out += held_[i++];
                }
            }
            held_.erase(0, i);
            return out;
        }
        const scrub_rules &r_;
        std::string held_;
    };

private:
    const replacement *at(std::string_view s, size_t i) const {
        for (const replacement &r : secrets) {
            const std::string_view v = r.value.reveal();
            if (s.size() - i >= v.size() && s.compare(i, v.size(), v) == 0) return &r;
        }
        return nullptr;
    }
};

// A valid label: text that JSON holds as it is (UTF-8, no control byte).
inline bool label_ok(std::string_view l) {
    if (l.empty() || !valid_utf8(l)) return false;
    return std::ranges::none_of(l, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The rules of opts, taking its secrets, labels and hook out of it: the
// values and tokens left in opts are wiped. "" when fine, else what is
// wrong with them.
inline std::string take_rules(cassette_options &opts, scrub_rules *out) {
    std::string problem;
    for (auto &[v, p] : opts.secrets) {
        if (!v.empty()) {
            scrub_rules::replacement r{detail::secret(v), p};
            if (r.value.size() != v.size()) problem = "secrets: out of memory";
            else out->secrets.push_back(std::move(r));
        }
        detail::wipe(v);
    }
    opts.secrets.clear();
    std::stable_sort(out->secrets.begin(), out->secrets.end(),
                     [](const auto &a, const auto &b) { return a.value.size() > b.value.size(); });
    out->longest = out->secrets.empty() ? 0 : out->secrets.front().value.size();
    for (size_t i = 0; i < opts.credential_labels.size(); i++) {
        auto &[t, l] = opts.credential_labels[i];
        const std::string at = "credential_labels[" + std::to_string(i) + "]: ";
        if (problem.empty() && t.empty()) problem = at + "the token is empty";
        else if (problem.empty() && !label_ok(l))
            problem = at + "the label is empty or not plain UTF-8 text";
        else if (problem.empty()) {
            scrub_rules::label x{detail::secret(t), l};
            if (x.token.size() != t.size()) problem = "credential_labels: out of memory";
            else out->labels.push_back(std::move(x));
        }
        detail::wipe(t);
    }
    opts.credential_labels.clear();
    out->before_record = std::move(opts.before_record);
    opts.before_record = nullptr;
    return problem;
}

}  // namespace cassette_detail

}  // namespace drannel::testing
