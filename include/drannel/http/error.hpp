// SPDX-License-Identifier: MIT
// drannel/http/error.hpp: error, the one error type, and its kinds. Part of
// drannel/http.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <string_view>

#include "config.hpp"

namespace drannel::http {

enum class error_kind {
    refused,     // the request could not be made as given; nothing was sent
    transport,   // no complete response: connection, TLS, a cut transfer, anything else
    stopped,     // a handler of the caller stopped the delivery
    cap_reached, // the body went past the caller's cap
    no_memory,   // memory ran out on the caller's side of the exchange
    status,      // only from expect_2xx: the response's status is outside 2xx
    timeout,     // no complete response: a time limit of the request ran out
    unanswered,  // a kept connection closed before an answer; the request was not sent again
};

// The kind's name: "refused", "transport", "stopped", "cap reached",
// "no memory", "status", "timeout" or "unanswered".
constexpr std::string_view to_string(error_kind k) noexcept {
    switch (k) {
    case error_kind::refused: return "refused";
    case error_kind::transport: return "transport";
    case error_kind::stopped: return "stopped";
    case error_kind::cap_reached: return "cap reached";
    case error_kind::no_memory: return "no memory";
    case error_kind::status: return "status";
    case error_kind::timeout: return "timeout";
    case error_kind::unanswered: return "unanswered";
    }
    return "unknown";
}

// What went wrong: a kind, a message and, where a response had begun (stopped,
// cap_reached, status), its status code (else 0). Invariant: text_[len_] == 0.
class error {
public:
    static constexpr std::size_t max_message = 255;

    // A message longer than max_message bytes keeps its first max_message.
    error(error_kind kind, std::string_view message, long status = 0) noexcept
        : kind_(kind), status_(status) {
        len_ = message.copy(text_, max_message);
        text_[len_] = 0;
    }

    error_kind kind() const noexcept { return kind_; }
    // The transport's own message for transport failures; the layer's for the rest.
    std::string_view message() const noexcept { return {text_, len_}; }
    const char *c_str() const noexcept { return text_; }
    long status() const noexcept { return status_; }

private:
    error_kind kind_;
    long status_;
    std::size_t len_;
    char text_[max_message + 1];
};

} // namespace drannel::http
