// SPDX-License-Identifier: MIT
// drannel/cassette/detail/player.hpp: finds the entry a request stands for and
// delivers it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "format.hpp"
#include "json_meaning.hpp"
#include "parse.hpp"
#include "url.hpp"
#include "../../http/config.hpp"
#include "../../http/detail/ascii.hpp"

namespace drannel::testing {

namespace cassette_detail {

// Replays a cassette's entries: finds the entry a request stands for and
// delivers it through the request's callbacks.
class player {
public:
    struct rules {
        bool query_any_order = false;
        bool body = false;
        bool json_body = false;
        std::vector<std::string> headers{};  // names whose lines must match too
    };

    player() = default;
    player(std::vector<entry> es, rules r) : entries_(std::move(es)), rules_(std::move(r)) {
        used_.assign(entries_.size(), false);
        for (size_t i = 0; i < entries_.size(); i++)
            by_key_[key(entries_[i].method, entries_[i].url)].push_back(i);
    }

    size_t size() const { return entries_.size(); }
    const entry &at(size_t i) const { return entries_[i]; }
    bool used(size_t i) const { return used_[i]; }

    // The entry for rq (the first unused one of those it matches, in
    // recorded order; with repeat, the last of them once all are used), or
    // null. Marks it used. Not thread-safe: the caller locks. label: the
    // label of rq's bearer token ("" without one or without a label); it
    // must be the entry's ("" for an entry recorded without a label).
    // lines: rq's lines as written (with rules.headers).
    const entry *take(const drannel_http_request *rq, bool repeat, std::string_view label = {},
                      const std::vector<std::string> &lines = {}) {
        const auto it = by_key_.find(key(rq->method, rq->url));
        if (it == by_key_.end()) return nullptr;
        const std::string_view body =
            rq->body ? std::string_view(static_cast<const char *>(rq->body), rq->body_len)
                     : std::string_view();
        const entry *last = nullptr;
        for (size_t i : it->second) {
            const entry &e = entries_[i];
            if (rules_.body && !same_body(body, e.request_body.bytes, rules_.json_body)) continue;
            if (e.bearer_label != label) continue;
            if (!same_lines(lines, e.request_headers)) continue;
            last = &e;
            if (!used_[i]) {
                used_[i] = true;
                return &e;
            }
        }
        return repeat ? last : nullptr;
    }

    // Delivers e through rq's callbacks as the transports do: ":status",
    // the header lines, then the body in pieces of at most 64 KiB; a
    // callback's non-zero result ends the delivery. Results as request().
    static int deliver(const entry &e, const drannel_http_request *rq, long *code,
                       char **out_err) {
        *code = 0;
        *out_err = nullptr;
        if (e.failed) {
            *out_err = drannel_strdup(e.error.c_str());
            return -1;
        }
        const std::string st = std::to_string(e.status);
        if (rq->on_header) {
            if (rq->on_header(rq->user, ":status", st.c_str()) != 0) return done(e, code);
            for (const auto &[n, v] : e.headers)
                if (rq->on_header(rq->user, n.c_str(), v.c_str()) != 0) return done(e, code);
        }
        if (!rq->on_body) return done(e, code);
        constexpr size_t piece = 65536;
        if (e.body.file.empty()) {
            const std::string &b = e.body.bytes;
            for (size_t off = 0; off < b.size(); off += piece)
                if (rq->on_body(rq->user, b.data() + off, std::min(piece, b.size() - off)) != 0)
                    break;
            return done(e, code);
        }
        // A side file is read as it is delivered: replay holds one piece.
        const int fd = ::open(e.body.file.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<char[]> buf(fd >= 0 ? new (std::nothrow) char[piece] : nullptr);
        uint64_t left = e.body.size;
        while (buf && left > 0) {
            const ssize_t n = ::read(fd, buf.get(), static_cast<size_t>(std::min<uint64_t>(piece, left)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left -= static_cast<uint64_t>(n);
            if (rq->on_body(rq->user, buf.get(), static_cast<size_t>(n)) != 0) {
                left = 0;
                break;
            }
        }
        if (fd >= 0) ::close(fd);
        if (left > 0) {
            *out_err = drannel_strdup(("cassette: " + base_of(e.body.file) + " cannot be read").c_str());
            return -1;
        }
        return done(e, code);
    }

private:
    // Whether a and b hold the same lines of each name of rules_.headers,
    // in the same order.
    bool same_lines(const std::vector<std::string> &a, const std::vector<std::string> &b) const {
        for (const std::string &n : rules_.headers) {
            auto of = [&](const std::vector<std::string> &ls) {
                std::vector<std::string_view> v;
                std::ranges::copy_if(ls, std::back_inserter(v), [&](const std::string &l) {
                    return http::detail::fold_eq(redaction_name(l), n);
                });
                return v;
            };
            const auto x = of(a);
            const auto y = of(b);
            if (x.size() != y.size()) return false;
            for (size_t i = 0; i < x.size(); i++)
                if (line_value_text(x[i]) != line_value_text(y[i])) return false;
        }
        return true;
    }
    // A line's value: past its colon (or ';') and the blanks around it.
    static std::string_view line_value_text(std::string_view l) {
        const size_t c = l.find_first_of(":;");
        std::string_view v = c == std::string_view::npos ? std::string_view() : l.substr(c + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    }

    static int done(const entry &e, long *code) {
        *code = e.status;
        return 0;
    }

    std::string key(std::string_view method, std::string_view url) const {
        const std::string u = without_userinfo(url);
        return std::string(method) + '\n' + (rules_.query_any_order ? sorted_query(u) : u);
    }

    std::vector<entry> entries_;
    rules rules_;
    std::vector<bool> used_;
    std::map<std::string, std::vector<size_t>> by_key_;
};

}  // namespace cassette_detail

}  // namespace drannel::testing
