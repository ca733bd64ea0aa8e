// SPDX-License-Identifier: MIT
// drannel/testing/detail/live.hpp: which mock is live, and the requests inside
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// Which mock is live, and how many requests are inside one: a request
// counts itself in before it looks at its mock, so a destructor that has
// taken its mock out of live and seen no request inside knows none can
// touch the mock any more.
struct live_mock {
    std::mutex m;  // held while a mock is made live or taken out
    std::atomic<void *> current{nullptr};
    std::atomic<uint64_t> in_flight{0};
};
inline live_mock &live() {
    static live_mock l;
    return l;
}

}  // namespace detail

}  // namespace drannel::testing
