// SPDX-License-Identifier: MIT
// drannel/cassette/options.hpp: the format version, the redaction marker,
// record modes and the options of a session and of load_cassette(). Part of
// drannel/cassette.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../http/config.hpp"

namespace drannel::testing {

// The cassette format this kit writes, and the newest it reads.
inline constexpr int cassette_version = 2;

// The value that replaces a secret.
inline constexpr char redacted[] = "[redacted]";

// What a cassette session does with its file (see cassette):
//  once          record when the file is missing, replay it otherwise;
//  none          replay only: a missing file or an unmatched request is an error;
//  new_episodes  replay what matches, pass on and append the rest;
//  all           record everything afresh, replacing the file.
enum class record_mode { once, none, new_episodes, all };

// One exchange as the recorder is about to write it, for before_record:
// every listed secret already replaced, redacted lines already redacted,
// the URL without its user information. What the hook leaves here is
// written as it stands.
struct recorded_exchange {
    struct request_part {
        std::string method;
        std::string url;
        std::vector<std::string> headers;  // "Name: value" lines, as sent
        bool has_body = false;
        std::string body;
        bool credentials = false;  // a user name was given
        bool bearer = false;       // a bearer token was given
        std::string bearer_label;  // its label (credential_labels), or ""
    } request;
    bool failed = false;  // the transport failed: error, and no response
    std::string error;
    struct response_part {
        long status = 0;
        std::vector<std::string> headers;  // "Name: value" lines, as received
        std::string body;
        // The body went to a side file (past body_file_threshold): body is
        // empty, and the file holds the body (with the secrets replaced).
        // A hook that sets body (or clears this) writes body instead.
        bool body_in_file = false;
    } response;
};

// How a session is run. Bodies longer than body_file_threshold bytes are
// recorded into side files beside the cassette, so that recording holds at
// most that much of a body in memory.
struct cassette_options {
    record_mode mode = record_mode::once;
    // "scheme://host[:port]": replay (and record) against this origin instead
    // of the one the cassette was recorded against. Empty: as recorded.
    std::string base_url{};
    // A request matches an entry by method and URL; these widen the match.
    bool match_query_any_order = false;  // query parameters in any order
    bool match_body = false;             // the request body must be the same bytes
    bool match_json_body = false;        // ... or, both being JSON, mean the same
                                         // (numbers by value, exactly: same_body)
    std::vector<std::string> redact{};   // further header names whose values are redacted
    size_t body_file_threshold = size_t{64} * 1024;
    // Request lines whose values must match too, named case folded: the
    // request's lines of each name (as written: secrets replaced, redacted
    // lines redacted) and the entry's, in order.
    std::vector<std::string> match_headers{};
    // {value, placeholder}: each value is replaced by its placeholder
    // wherever it occurs (URL, query, header lines, bodies, messages), in
    // what is written and in the request before it is matched, so that a
    // request with the real value replays what was recorded with the
    // placeholder. A longer value is replaced before a shorter one it
    // contains; empty values are ignored. The session keeps one copy of
    // each value, wiped when it ends.
    std::vector<std::pair<std::string, std::string>> secrets{};
    // {token, label}: a request with one of these bearer tokens is recorded
    // with "bearer": label (instead of true), and is matched by its label:
    // an entry recorded with a label answers only requests with that
    // label's token, one recorded without (true, or no token) only
    // requests without a labelled token. Without labels a session matches
    // as it always did, and replays no labelled entry. The tokens are never written; the session keeps one copy of
    // each, wiped when it ends, and the options it was given are wiped.
    std::vector<std::pair<std::string, std::string>> credential_labels{};
    // Sees each exchange before it is written (one at a time, under the
    // session's lock) and may rewrite it; false drops it (nothing written).
    // A hook that throws drops it too, and error() says so.
    std::function<bool(recorded_exchange &)> before_record{};
};

// How load_cassette scripts a mock.
struct load_options {
    std::string base_url{};  // as cassette_options::base_url
};

}  // namespace drannel::testing
