// SPDX-License-Identifier: MIT
// drannel/cassette/options.hpp: the format version, the redaction marker,
// record modes and the options of a session and of load_cassette(). Part of
// drannel/cassette.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <string>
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
};

// How load_cassette scripts a mock.
struct load_options {
    std::string base_url{};  // as cassette_options::base_url
};

}  // namespace drannel::testing
