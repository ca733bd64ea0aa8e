// SPDX-License-Identifier: MIT
// drannel/cassette/detail/record_core.hpp: passes requests to another transport
// and records each exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "files.hpp"
#include "format.hpp"
#include "parse.hpp"
#include "scrub.hpp"
#include "url.hpp"
#include "../options.hpp"
#include "../../http/config.hpp"
#include "../../http/detail/ascii.hpp"
#include "../../http/detail/record.hpp"
#include "../../http/detail/wire_rules.hpp"
#include "../../http/transport.hpp"
#include "../../testing/detail/kit_transport.hpp"

namespace drannel::testing {

class cassette;

namespace cassette_detail {

// A message handed out by another transport, released with that
// transport's own free_buf however the holder's scope is left.
struct inner_message {
    explicit inner_message(const drannel_http *t) : t_(t) {}
    ~inner_message() {
        if (p) t_->free_buf(t_->ctx, p);
    }
    inner_message(const inner_message &) = delete;
    inner_message &operator=(const inner_message &) = delete;

    // A copy of the message in a block of malloc; null without a message
    // or when memory runs out.
    char *copy() const { return p ? drannel_strdup(p) : nullptr; }

    char *p = nullptr;

private:
    const drannel_http *t_;
};

// Passes requests to another transport and records each exchange into a
// cassette file: what the host's callbacks were given, so that a host that
// stops a delivery early records the part it took.
class record_core {
public:
    record_core(std::string path, std::vector<std::string> redact, size_t threshold)
        : path_(std::move(path)), redact_(std::move(redact)), threshold_(threshold) {}
    record_core(const record_core &) = delete;
    record_core &operator=(const record_core &) = delete;

    // Creates the file now, holding kept (exchanges as they stand in a file);
    // false (error() says why) when it cannot.
    bool create(const std::vector<std::string> &kept = {}) {
        std::lock_guard g(m_);
        return create_locked(kept);
    }
    // Creates the file, holding kept, when the first exchange is filed.
    void create_later(std::vector<std::string> kept) {
        std::lock_guard g(m_);
        kept_ = std::move(kept);
    }
    // The secrets, labels and hook to record by; before any request.
    void set_rules(scrub_rules r) { rules_ = std::move(r); }
    const scrub_rules &rules() const { return rules_; }

    // Requests made against from are written as made against to.
    void map_origin(std::string from, std::string to) {
        from_ = std::move(from);
        to_ = std::move(to);
    }

    const std::string &path() const { return path_; }

    std::string error() const {
        std::lock_guard g(m_);
        return error_;
    }
    // Exchanges this session wrote.
    size_t size() const {
        std::lock_guard g(m_);
        return recorded_;
    }

    // Serves rq through inner and records the exchange; the result, status
    // and message are inner's, the message in a block of malloc.
    int pass(const drannel_http *inner, const drannel_http_request *rq, long *http_code,
             char **out_err) {
        *http_code = 0;
        *out_err = nullptr;
        if (!inner || !inner->request) {
            *out_err = drannel_strdup("recorder: no transport to record");
            return -1;
        }
        // The inner transport's message is handed on in a block of ours, so
        // that this record's free_buf (free) releases it whatever the inner
        // transport's free_buf is.
        inner_message inner_err(inner);
        // What the libcurl transport refuses before sending anything is no
        // exchange: passed on and not recorded, as the mock, which plays
        // cassettes, refuses it again before any recorded answer.
        if (!http::detail::request_ok(rq) ||
            http::detail::refused_members(rq->headers, rq->header_count, rq->username, rq->password,
                                          (rq->flags & DRANNEL_HTTP_F_BEARER) != 0) !=
                http::detail::member_refusal::none) {
            const int r = inner->request(inner->ctx, rq, http_code, &inner_err.p);
            *out_err = inner_err.copy();
            return r;
        }
        capture c{rq, {}, {}, this, nullptr, 0, false, {}, scrub_rules::stream(rules_)};
        drannel_http_request fwd = *rq;
        fwd.on_header = on_header;
        fwd.on_body = on_body;
        fwd.user = &c;
        const int r = inner->request(inner->ctx, &fwd, http_code, &inner_err.p);
        *out_err = inner_err.copy();
        std::string err;
        if (r != 0) err = inner_err.p ? inner_err.p : "transport failure";
        file(rq, r, *http_code, std::move(err), c);
        return r;
    }

private:
    struct capture {
        const drannel_http_request *rq;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;  // the body while it is within the threshold
        const record_core *self;
        std::unique_ptr<private_file> spill;  // the body's side file beyond it
        uint64_t spilled = 0;
        bool spill_failed = false;
        std::string spill_problem;  // what failed, when spill_failed
        scrub_rules::stream scrubbed;  // the side file's bytes, secrets replaced
    };

    // Writes s to c's side file; false (the problem kept) when it fails.
    static bool spill_write(capture *c, std::string_view s) {
        if (c->spill->write(s)) {
            c->spilled += s.size();
            return true;
        }
        c->spill_problem = file_problem(*c->spill);
        c->spill_failed = true;
        return false;
    }

    static int on_header(void *u, const char *name, const char *value) {
        auto *c = static_cast<capture *>(u);
        return detail::guarded(
            [&] {
                if (std::strcmp(name, ":status") != 0) c->headers.emplace_back(name, value);
                return c->rq->on_header ? c->rq->on_header(c->rq->user, name, value) : 0;
            },
            [] { return 1; });
    }

    // Keeps at most the threshold in memory: past it, what came so far and
    // every later piece go to the side file as they arrive.
    static int on_body(void *u, const void *data, size_t n) {
        auto *c = static_cast<capture *>(u);
        return detail::guarded(
            [&] {
                const std::string_view piece(static_cast<const char *>(data), n);
                if (!c->spill && !c->spill_failed && c->body.size() + n > c->self->threshold_) {
                    c->spill = std::make_unique<private_file>();
                    if (!c->spill->open(c->self->path_)) {
                        c->spill_problem = file_problem(*c->spill);
                        c->spill.reset();
                        c->spill_failed = true;
                    } else if (spill_write(c, c->scrubbed.feed(c->body))) {
                        std::string().swap(c->body);
                    }
                }
                if (c->spill && !c->spill_failed) {
                    spill_write(c, c->scrubbed.feed(piece));
                } else if (!c->spill_failed) {
                    c->body.append(piece);
                }
                return c->rq->on_body ? c->rq->on_body(c->rq->user, data, n) : 0;
            },
            [] { return 1; });
    }

    bool create_locked(const std::vector<std::string> &kept) {
        const std::string p = writer_.create(path_, kept);
        if (p.empty()) return true;
        if (error_.empty()) error_ = path_ + ": cannot be written (" + p + ")";
        return false;
    }

    // The name of side file k of kind ("request", "response").
    std::string side_name(size_t k, const char *kind) const {
        return base_of(path_) + "." + std::to_string(k) + "." + kind + ".bin";
    }

    // The exchange as it is to be written: listed values replaced, redacted
    // lines redacted, the URL without its user information.
    recorded_exchange build(const drannel_http_request *rq, int r, long status, std::string err,
                            const capture &c) const {
        auto scrub = [&](std::string_view t) { return rules_.apply(t); };
        recorded_exchange x;
        x.request.method = rq->method;
        x.request.url = with_origin(without_userinfo(scrub(rq->url)), from_, to_);
        x.request.headers = written_request_lines(rq, redact_, scrub);
        x.request.credentials = rq->username != nullptr;
        // The token is a secret: only that one was given (and its label) is written.
        x.request.bearer = (rq->flags & DRANNEL_HTTP_F_BEARER) && rq->password;
        if (const std::string *l = rules_.label_of(rq)) x.request.bearer_label = *l;
        x.request.has_body = rq->body != nullptr;
        if (rq->body)
            x.request.body = scrub(std::string_view(static_cast<const char *>(rq->body), rq->body_len));
        if (r != 0) {
            x.failed = true;
            // A transport may quote the URL in its message.
            x.error = scrub(with_url_redacted(std::move(err), rq->url));
            return x;
        }
        x.response.status = status;
        for (const auto &[n, v] : c.headers) {
            const bool secret = http::detail::fold_eq(n, "Set-Cookie") || named(n, redact_);
            x.response.headers.push_back(scrub(n + ": " + (secret ? std::string(redacted) : v)));
        }
        x.response.body_in_file = c.spill != nullptr;
        if (!c.spill) x.response.body = scrub(c.body);
        return x;
    }

    // Under m_: the request record; "" when written, else what failed of
    // the side file for its body (past the threshold, as side file k).
    std::string request_text(json_text &w, const recorded_exchange::request_part &q, size_t k) {
        w.key("request");
        w.open('{');
        w.key("method");
        w.bytes(q.method);
        w.key("url");
        w.bytes(q.url);
        w.key("headers");
        lines_array(w, q.headers);
        w.key("credentials");
        w.out += q.credentials ? "true" : "false";
        if (q.bearer) {
            w.key("bearer");
            if (q.bearer_label.empty()) w.out += "true";
            else w.str(q.bearer_label);
        }
        if (q.has_body) {
            const std::string_view b = q.body;
            w.key("body");
            if (b.size() <= threshold_) {
                w.body(b);
            } else {
                const std::string name = side_name(k, "request");
                private_file f;
                if (!f.open(path_) || !f.write(b) || !f.commit(beside(dir_of(path_), name)))
                    return "side file " + name + ": " + file_problem(f);
                w.body_file(name, b.size());
            }
        }
        w.close('}');
        return {};
    }

    // Under m_: the hook's verdict; false drops x (a hook that threw leaves
    // why saying so).
    bool keep(recorded_exchange &x, std::string *why) const {
        if (!rules_.before_record) return true;
        const int verdict = detail::guarded([&] { return rules_.before_record(x) ? 1 : 0; },
                                      [] { return -1; });
        if (verdict < 0) *why = "before_record threw";
        return verdict > 0;
    }

    void file(const drannel_http_request *rq, int r, long status, std::string err, capture &c) {
        std::lock_guard g(m_);
        if (!writer_.is_open() && !create_locked(kept_)) return;
        const size_t k = count_;
        std::string why;
        if (c.spill && !c.spill_failed) {
            const std::string rest = c.scrubbed.finish();
            if (!rest.empty()) spill_write(&c, rest);
        }
        if (c.spill_failed) why = "side file " + side_name(k, "response") + ": " + c.spill_problem;
        recorded_exchange x;
        if (why.empty()) {
            x = build(rq, r, status, std::move(err), c);
            if (!keep(x, &why)) {
                if (!why.empty() && error_.empty())
                    error_ = path_ + ": exchanges[" + std::to_string(k) + "] was not recorded (" +
                             why + ")";
                return;
            }
        }
        json_text w(2);
        w.open('{');
        if (why.empty()) why = request_text(w, x.request, k);
        bool ok = why.empty();
        if (ok && x.failed) {
            w.key("error");
            w.bytes(x.error);
        } else if (ok) {
            w.key("response");
            w.open('{');
            w.key("status");
            w.out += std::to_string(x.response.status);
            w.key("headers");
            lines_array(w, x.response.headers);
            w.key("body");
            if (x.response.body_in_file && c.spill && x.response.body.empty()) {
                const std::string name = side_name(k, "response");
                ok = c.spill->commit(beside(dir_of(path_), name));
                if (!ok) why = "side file " + name + ": " + file_problem(*c.spill);
                w.body_file(name, c.spilled);
            } else {
                w.body(x.response.body);
            }
            w.close('}');
        }
        w.close('}');
        if (ok) {
            why = writer_.append(w.out);
            if (!why.empty()) why = "the cassette: " + why;
        }
        if (why.empty()) {
            count_++;
            recorded_++;
        } else if (error_.empty()) {
            // The file in place is the one before this exchange, whole.
            error_ = path_ + ": exchanges[" + std::to_string(k) + "] was not recorded (" + why +
                     "); the file keeps the " + std::to_string(count_) +
                     (count_ == 1 ? " exchange" : " exchanges") + " before it";
        }
    }

    const std::string path_;
    const std::vector<std::string> redact_;
    const size_t threshold_;
    std::string from_, to_;
    scrub_rules rules_;  // set before any request, read-only afterwards
    mutable std::mutex m_;
    cassette_writer writer_;
    std::vector<std::string> kept_;
    size_t count_ = 0;     // exchanges in the file
    size_t recorded_ = 0;  // of them, written by this session
    std::string error_;

    friend class drannel::testing::cassette;
};

}  // namespace cassette_detail

}  // namespace drannel::testing
