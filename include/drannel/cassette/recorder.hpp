// SPDX-License-Identifier: MIT
// drannel/cassette/recorder.hpp: recorder, a transport that records every
// exchange it passes on. Part of drannel/cassette.hpp, whose conventions hold
// here.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "detail/record_core.hpp"
#include "options.hpp"
#include "../http/transport.hpp"
#include "../testing/detail/kit_transport.hpp"

namespace drannel::testing {

// A transport that passes every request to another one unchanged and
// records each exchange into a cassette file, created afresh when the
// recorder is made (see the format notes above): what the host's callbacks
// were given, so a host that stops a delivery early records the part it
// took. Requests no transport serves (null record, struct_size below 128,
// null method or URL, a method that is not a token) and those the libcurl
// transport refuses before sending anything (a header line or credentials it
// would not send: drannel/http/detail/wire_rules.hpp) are passed on and not
// recorded; every other one is, one the inner transport fails too, with the
// same redaction.
class recorder {
public:
    // inner: the transport that does the work (non-null to serve requests).
    // path: the cassette. redact: further header names whose values are
    // redacted, in requests and responses. Bodies longer than
    // body_file_threshold bytes go to side files beside the cassette.
    recorder(const drannel_http *inner, std::string path, std::vector<std::string> redact = {},
             size_t body_file_threshold = cassette_options{}.body_file_threshold)
        : inner_(inner), core_(std::move(path), std::move(redact), body_file_threshold) {
        detail::guarded([&] { return core_.create(); }, [] { return false; });
    }
    // As above, with the recording options of a session: redact,
    // body_file_threshold, secrets, credential_labels and before_record
    // (the others are about replay). A problem with the secrets or labels
    // shows in error() and nothing is recorded. A template only so that
    // recorder(inner, path, {}) keeps meaning the constructor above: pass a
    // cassette_options object, not a braced list.
    template <class Options>
        requires std::same_as<std::remove_cvref_t<Options>, cassette_options>
    recorder(const drannel_http *inner, std::string path, Options &&given)
        : inner_(inner), core_(std::move(path), given.redact, given.body_file_threshold) {
        detail::guarded(
            [&] {
                cassette_options opts(std::forward<Options>(given));
                cassette_detail::scrub_rules r;
                problem_ = cassette_detail::take_rules(opts, &r);
                core_.set_rules(std::move(r));
                return problem_.empty() && core_.create();
            },
            [&] {
                problem_ = "out of memory";
                return false;
            });
    }
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // cppcheck-suppress functionStatic ; it returns this recorder's own member record_
    const drannel_http *transport() const { return &record_; }

    // "" while every write succeeded; else the first write's problem: the
    // exchange that was not recorded, the file and the step that failed,
    // and how many exchanges the file keeps.
    std::string error() const {
        if (!problem_.empty()) return core_.path() + ": " + problem_;
        return core_.error();
    }
    // Exchanges recorded.
    size_t size() const { return core_.size(); }

private:
    static int request_fn(void *ctx, const drannel_http_request *rq, long *http_code,
                          char **out_err) noexcept {
        auto *self = static_cast<recorder *>(ctx);
        if (!self->problem_.empty()) {
            *http_code = 0;
            *out_err = drannel_strdup(("recorder: " + self->error()).c_str());
            return -1;
        }
        return detail::kit_request(
            [&] { return self->core_.pass(self->inner_, rq, http_code, out_err); }, http_code,
            out_err, "recorder: internal error");
    }

    const drannel_http record_ = detail::kit_record(this, request_fn);
    const drannel_http *inner_;
    cassette_detail::record_core core_;
    std::string problem_;  // what is wrong with the options; set while made
};

}  // namespace drannel::testing
