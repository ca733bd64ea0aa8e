// SPDX-License-Identifier: MIT
// drannel/testing/answer.hpp: answer, what a mock's responder computes for a
// request. Part of drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <string>
#include <utility>

#include "../http/config.hpp"

namespace drannel::testing {

// The answer a responder (mock::respond) computes: delivered as the fake
// delivers a scripted one (":status", the header lines, the body in pieces
// of at most 64 KiB); or, made with failed(), a failure of the request
// with -1 and that text, with no callback made.
struct answer {
    long status = 200;
    std::string headers;  // lines "Name: value" separated by newlines, as reply() takes them
    std::string body;
    std::string failure;  // non-empty: the request fails with this text instead

    // cppcheck-suppress noExplicitConstructor ; a responder may return a bare status
    answer(long s = 200, std::string h = {}, std::string b = {})
        : status(s), headers(std::move(h)), body(std::move(b)) {}
    static answer failed(std::string message) {
        answer a(0);
        a.failure = std::move(message);
        return a;
    }
};

}  // namespace drannel::testing
