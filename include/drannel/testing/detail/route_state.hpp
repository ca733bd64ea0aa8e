// SPDX-License-Identifier: MIT
// drannel/testing/detail/route_state.hpp: a scripted route, its faults and its
// sequence's answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// A route scripted through the mock, with its faults. Lives as long as the
// mock (until reset), so handles may keep pointers to it.
struct route_state {
    std::string method;
    std::string url;
    bool is_sequence = false;
    size_t answers = 0;    // sequences: answers scripted so far
    size_t offered = 0;    // sequences: answers asked for with then() and then_fail()
    uint64_t served = 0;   // sequences: answers handed out
    uint64_t hits = 0;     // requests that reached the route
    std::chrono::milliseconds latency{0};
    bool fails_after = false;
    uint64_t fail_after = 0;
    std::string fail_message;
    bool cuts = false;
    size_t cut_after = 0;
    // Fake routes this pair holds, kept across re-scripting as the fake
    // keeps them: its own, and those of answers 1 to answer_routes.
    bool own_route = false;
    size_t answer_routes = 0;
    // Sequences: answers unfit_first to unfit_last (1-based) found the
    // fake's table full; 0 when none did.
    size_t unfit_first = 0;
    size_t unfit_last = 0;
};

// The URL under which answer k of a sequence is scripted on the fake.
inline std::string answer_url(const std::string &url, size_t k) {
    return url + "\x1f" + "sequence answer " + std::to_string(k);
}

}  // namespace detail

}  // namespace drannel::testing
