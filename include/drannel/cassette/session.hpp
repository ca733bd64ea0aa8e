// SPDX-License-Identifier: MIT
// drannel/cassette/session.hpp: cassette, a session that replays a cassette and
// records what it lacks, and its report. Part of drannel/cassette.hpp, whose
// conventions hold here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "detail/files.hpp"
#include "detail/json.hpp"
#include "detail/parse.hpp"
#include "detail/player.hpp"
#include "detail/record_core.hpp"
#include "detail/scrub.hpp"
#include "detail/url.hpp"
#include "options.hpp"
#include "../http/detail/record.hpp"
#include "../http/transport.hpp"
#include "../testing/detail/kit_transport.hpp"
#include "../testing/detail/quote.hpp"

namespace drannel::testing {

// What verify() found about a cassette session: ok() when nothing is
// wrong; text() lists every problem, one per line (empty when ok).
class cassette_report {
public:
    bool ok() const { return text_.empty(); }
    const std::string &text() const { return text_; }
    explicit operator bool() const { return ok(); }

private:
    friend class cassette;
    std::string text_;
};

// A cassette session: a transport (transport()) that replays the exchanges
// of the cassette at path and, as the record mode says, passes the rest to
// inner and appends them to the file (see record_mode). A request matches
// an entry by method and URL (the user information of either redacted
// alike; query order ignored with match_query_any_order), by body with
// match_body, by the lines match_headers names, and by the label of its
// bearer token (credential_labels), the request's listed secrets replaced
// first as in what is written; identical requests take the matching
// entries in recorded order, and once all are used the last one repeats
// (new_episodes records another instead). Nothing of the fake is used: header lines of any length
// and any number of exchanges replay, a body from its side file piece by
// piece.
//
// A request that nothing answers (replay only) fails with -1 and "cassette:
// no recorded exchange for METHOD URL"; one sent to another origin than the
// cassette's, without base_url, fails with a message saying so. A cassette
// that cannot be loaded (or a bad base_url) fails every request with
// "cassette: " and error(). verify() reports those, every write failure,
// and every loaded entry never used. A request no transport serves (see
// the recorder) fails with "cassette: bad request" unless it can be passed
// on. Threads: any number of requests at once; entries are taken under a
// lock, deliveries run outside it, exchanges are appended in the order they
// completed.
class cassette {
public:
    // Loads the cassette at path when the mode replays (none, or once,
    // new_episodes with the file present); the file is written only when
    // something is recorded. inner serves what is recorded and may be null
    // when nothing will be. Problems show in error() and verify().
    cassette(std::string path, const drannel_http *inner, cassette_options opts = {})
        : path_(std::move(path)), inner_(inner), opts_(std::move(opts)),
          core_(path_, opts_.redact, opts_.body_file_threshold) {
        detail::guarded(
            [&] {
                // The secrets, labels and hook leave the options here: the
                // session holds one copy of each, wiped when it ends.
                cassette_detail::scrub_rules r;
                if (std::string p = cassette_detail::take_rules(opts_, &r); !p.empty())
                    error_ = path_ + ": " + p;
                core_.set_rules(std::move(r));
                if (error_.empty()) open();
                return 0;
            },
            [&] {
                error_ = path_ + ": could not be opened (out of memory)";
                return 0;
            });
    }
    cassette(const cassette &) = delete;
    cassette &operator=(const cassette &) = delete;

    // cppcheck-suppress functionStatic ; it returns this session's own member record_
    const drannel_http *transport() const { return &record_; }

    // "" while the cassette loaded and every write succeeded; else the problem.
    std::string error() const {
        if (!error_.empty()) return error_;
        return core_.error();
    }
    bool ok() const { return error().empty(); }
    // Whether requests that match nothing are recorded.
    bool recording() const { return recording_; }
    // Entries loaded from the file, and exchanges this session recorded.
    size_t loaded() const { return player_.size(); }
    size_t recorded() const { return core_.size(); }

    cassette_report verify() const {
        std::vector<std::string> lines;
        if (const std::string e = error(); !e.empty()) lines.push_back(detail::shown(e));
        {
            std::lock_guard g(m_);
            for (const auto &[what, n] : unmatched_)
                lines.push_back(what + (n > 1 ? " (" + detail::times_text(n) + ")" : ""));
            for (size_t i = 0; i < player_.size(); i++)
                if (!player_.used(i))
                    lines.push_back("exchanges[" + std::to_string(i) + "] (" +
                                    player_.at(i).method + " " + detail::shown(player_.at(i).url) +
                                    ") was never used");
        }
        cassette_report r;
        if (lines.empty()) return r;
        r.text_ = std::to_string(lines.size()) +
                  (lines.size() == 1 ? " problem" : " problems") + " with the cassette " +
                  detail::shown(path_) + ":\n";
        for (const auto &l : lines) r.text_ += "- " + l + "\n";
        return r;
    }

private:
    void open() {
        using namespace cassette_detail;
        if (!opts_.base_url.empty()) {
            if (std::string p = base_url_problem(opts_.base_url, &base_); !p.empty()) {
                error_ = path_ + ": " + p;
                return;
            }
        }
        struct stat st {};
        const bool exists = ::stat(path_.c_str(), &st) == 0;
        const record_mode mode = opts_.mode;
        bool load = mode == record_mode::none || (exists && mode != record_mode::all);
        recording_ = mode == record_mode::all || mode == record_mode::new_episodes ||
                     (mode == record_mode::once && !exists);
        std::vector<json> raw;
        if (load) {
            std::string text;
            if (!read_file(path_, &text)) {
                error_ = path_ + ": cannot be read";
                return;
            }
            std::vector<entry> es;
            if (std::string p = parse_cassette(text, dir_of(path_), &es, &raw); !p.empty()) {
                error_ = path_ + ": " + p;
                return;
            }
            recorded_origin_ = recorded_origin(es);
            for (auto &e : es) {
                if (!base_.empty()) e.url = with_origin(e.url, recorded_origin_, base_);
                if (opts_.match_body || opts_.match_json_body) {
                    std::string b;
                    if (!body_bytes(e.request_body, &b)) {
                        error_ = path_ + ": " + base_of(e.request_body.file) + " cannot be read";
                        return;
                    }
                    e.request_body.bytes = std::move(b);
                }
            }
            player_ = player(std::move(es), {opts_.match_query_any_order,
                                             opts_.match_body || opts_.match_json_body,
                                             opts_.match_json_body, opts_.match_headers});
        }
        if (!base_.empty() && !recorded_origin_.empty()) core_.map_origin(base_, recorded_origin_);
        if (!recording_) return;
        // The file is written (afresh, or in the current version holding
        // what it had) only once something is recorded: a session that
        // records nothing leaves no empty cassette to replay next time.
        std::vector<std::string> kept;
        kept.reserve(raw.size());
        std::ranges::transform(raw, std::back_inserter(kept), cassette_writer::entry_text);
        core_.count_ = raw.size();
        core_.create_later(std::move(kept));
    }

    void note_unmatched(std::string what) {
        std::lock_guard g(m_);
        constexpr size_t max_lines = 64;
        const auto it = std::ranges::find_if(unmatched_, [&](const auto &u) { return u.first == what; });
        if (it != unmatched_.end()) it->second++;
        else if (unmatched_.size() < max_lines) unmatched_.emplace_back(std::move(what), 1);
        else if (unmatched_.size() == max_lines)
            unmatched_.emplace_back("further unmatched requests not listed", 1);
        else unmatched_.back().second++;
    }

    int serve(const drannel_http_request *rq, long *http_code, char **out_err) {
        using namespace cassette_detail;
        *http_code = 0;
        *out_err = nullptr;
        if (!http::detail::request_ok(rq)) {
            if (inner_ && inner_->request && recording_) return core_.pass(inner_, rq, http_code, out_err);
            *out_err = drannel_strdup("cassette: bad request");
            return -1;
        }
        if (!error_.empty()) {
            *out_err = drannel_strdup(("cassette: " + error_).c_str());
            return -1;
        }
        // The request as it is matched: listed values replaced, as in what
        // was written.
        const scrub_rules &rules = core_.rules();
        drannel_http_request seen = *rq;
        std::string url_seen;
        std::string body_seen;
        if (rules.replaces()) {
            url_seen = rules.apply(rq->url);
            seen.url = url_seen.c_str();
            if (rq->body) {
                body_seen = rules.apply(
                    std::string_view(static_cast<const char *>(rq->body), rq->body_len));
                seen.body = body_seen.data();
                seen.body_len = body_seen.size();
            }
        }
        const entry *e = nullptr;
        if (player_.size() > 0) {
            const std::string *label = rules.label_of(rq);
            std::vector<std::string> lines;
            if (!opts_.match_headers.empty())
                lines = written_request_lines(rq, opts_.redact,
                                              [&](std::string_view l) { return rules.apply(l); });
            std::lock_guard g(m_);
            e = player_.take(&seen, opts_.mode != record_mode::new_episodes,
                             label ? std::string_view(*label) : std::string_view(), lines);
        }
        if (e) return player::deliver(*e, rq, http_code, out_err);
        if (recording_) return core_.pass(inner_, rq, http_code, out_err);
        const std::string url = without_userinfo(seen.url);
        const std::string origin = plain_origin(url);
        std::string why;
        if (base_.empty() && !recorded_origin_.empty() && !origin.empty() &&
            origin != recorded_origin_) {
            why = "the cassette was recorded against " + recorded_origin_ +
                  ", not " + std::string(origin) + ": load it with base_url = \"" +
                  std::string(origin) + "\"";
            note_unmatched("the cassette was recorded against " + detail::shown(recorded_origin_) +
                           ", not " + detail::shown(origin) + ": load it with base_url = \"" +
                           detail::shown(origin) + "\"");
        } else {
            why = "no recorded exchange for " + std::string(rq->method) + " " + url;
            note_unmatched("unmatched request " + std::string(rq->method) + " " +
                           detail::shown(url));
        }
        *out_err = drannel_strdup(("cassette: " + why).c_str());
        return -1;
    }

    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<cassette *>(ctx);
        return detail::kit_request([&] { return self->serve(rq, http_code, out_err); },
                                   http_code, out_err, "cassette: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const std::string path_;
    const drannel_http *inner_;
    cassette_options opts_;  // its secrets, labels and hook taken out while made
    cassette_detail::record_core core_;
    cassette_detail::player player_;
    std::string base_;             // the origin of opts_.base_url
    std::string recorded_origin_;  // the origin the cassette was recorded against
    bool recording_ = false;
    std::string error_;  // set while opening, read-only afterwards
    mutable std::mutex m_;
    std::vector<std::pair<std::string, uint64_t>> unmatched_;
};

}  // namespace drannel::testing
