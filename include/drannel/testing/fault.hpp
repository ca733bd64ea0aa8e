// SPDX-License-Identifier: MIT
// drannel/testing/fault.hpp: fault, what a mock's injected failure does to a
// request, and the libcurl transport's texts for the events it stands for.
// Part of drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "../http/config.hpp"
#include "../http/detail/failure.hpp"

namespace drannel::testing {

// What the libcurl transport fails with (-1 and this text) for a few events,
// so that a fault reads as it does in production. The first two are
// libcurl's own (as of libcurl 7.88; shown, never matched on by the face);
// the third is the transport's, which the face reads as error_kind::unanswered.
namespace curl_text {
inline constexpr std::string_view reset = "Recv failure: Connection reset by peer";
inline constexpr std::string_view empty_reply = "Empty reply from server";
inline constexpr std::string_view unanswered = http::detail::unanswered_text;
}  // namespace curl_text

// One injected fault: the request fails with -1 and a message, and no
// callback is made; or, for hang(), it is held without an answer first.
class fault {
public:
    // Longest a hung request is held when its own limits are longer or it
    // has none (DRANNEL_HTTP_F_NO_STALL and no timeout_ms): more than the
    // libcurl transport's longest default, its 61-second stall window.
    static constexpr std::chrono::milliseconds default_hang_bound{65000};

    // Fails with message.
    // cppcheck-suppress noExplicitConstructor ; fail_on(3, "text") converts implicitly
    fault(std::string_view message) : message_(message) {}
    // cppcheck-suppress noExplicitConstructor ; fail_on(3, "text") converts implicitly
    fault(const char *message) : message_(message ? message : "") {}

    // A server that accepted the request and never answers: the request is
    // held until the first of its own time limits runs out, as the libcurl
    // transport applies them (the overall limit; the stall window, in whole
    // seconds, 61 s by default), and then fails with libcurl's text for that
    // limit ("Operation timed out after N milliseconds with 0 bytes
    // received", "Operation too slow. Less than 1 bytes/sec transferred the
    // last N seconds"), which the face judges error_kind::timeout. The
    // connect limit plays no part: the connection was made. Held for bound
    // at most (0 or less: default_hang_bound): a request whose limits are
    // longer, or that has none, fails then with "mock: hung request let go
    // after N ms (its time limit is longer, or it has none)". The mock's
    // reset() or end lets a held request go at once, with "mock: hung
    // request let go by the mock's reset or end".
    static fault hang(std::chrono::milliseconds bound = default_hang_bound) {
        fault f("");
        f.hang_ = true;
        f.bound_ = bound > std::chrono::milliseconds::zero() ? bound : default_hang_bound;
        return f;
    }

    bool hangs() const { return hang_; }
    std::chrono::milliseconds bound() const { return bound_; }
    const std::string &message() const { return message_; }

private:
    std::string message_;
    bool hang_ = false;
    std::chrono::milliseconds bound_{0};
};

}  // namespace drannel::testing
