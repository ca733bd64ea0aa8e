// SPDX-License-Identifier: MIT
// drannel/testing/detail/route_state.hpp: a scripted route, its faults and its
// sequence's answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../http/config.hpp"
#include "../answer.hpp"
#include "../exchange.hpp"
#include "../fault.hpp"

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
    std::vector<std::pair<uint64_t, fault>> on_call;  // (call number from 1, its fault)
    double fail_rate = 0;  // the share of calls that fail with rate_fault
    uint64_t fail_seed = 0;
    fault rate_fault{""};
    std::optional<fault> every;  // a fault of every call (hang())
    // A computed answer (mock::respond): the fake is not asked.
    std::shared_ptr<const std::function<answer(const exchange &)>> responder;
    // Fake routes this pair holds, kept across re-scripting as the fake
    // keeps them: its own, and those of answers 1 to answer_routes.
    bool own_route = false;
    size_t answer_routes = 0;
    // Sequences: answers unfit_first to unfit_last (1-based) found the
    // fake's table full; 0 when none did.
    size_t unfit_first = 0;
    size_t unfit_last = 0;
};

// True when call n (from 1) of a route with rate and seed fails: a draw
// that depends on the seed and n alone, so a run fails the same calls
// whatever the order of its threads (splitmix64 of seed and n, its top 53
// bits against the rate).
inline bool rate_hit(double rate, uint64_t seed, uint64_t n) {
    if (!(rate > 0)) return false;
    if (rate >= 1) return true;
    uint64_t z = seed + n * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53 < rate;
}

// The URL under which answer k of a sequence is scripted on the fake.
inline std::string answer_url(const std::string &url, size_t k) {
    return url + "\x1f" + "sequence answer " + std::to_string(k);
}

}  // namespace detail

}  // namespace drannel::testing
