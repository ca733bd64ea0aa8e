// SPDX-License-Identifier: MIT
// Every header-only C++ header at once, for the warning checks: a host that
// includes the test kit and its cassettes builds under the same warnings as
// one that includes the face alone.
#include "drannel/cassette.hpp"
#include "drannel/http.hpp"
#include "drannel/http/parallel.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing_gtest.hpp"

int main() { return 0; }
