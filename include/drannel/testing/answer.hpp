// SPDX-License-Identifier: MIT
// drannel/testing/answer.hpp: answer, what a mock's responder computes for a
// request. Part of drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <string>

#include "../http/config.hpp"

namespace drannel::testing {

// The answer a responder (mock::respond) computes: delivered as the fake
// delivers a scripted one (":status", the header lines, the body in pieces
// of at most 64 KiB). Or, when failure is not empty, the request fails with
// -1 and that text, and no callback is made.
struct answer {
    long status = 200;
    std::string headers;  // lines "Name: value" separated by newlines, as reply() takes them
    std::string body;
    std::string failure;  // non-empty: fail the request with this text instead
};

}  // namespace drannel::testing
