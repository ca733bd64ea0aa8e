// SPDX-License-Identifier: MIT
// drannel/testing.hpp: a test kit for host code that talks to a transport.
//
// A drannel::testing::mock is a transport record (mock::transport()) that any
// host code taking a `const drannel_http *` accepts. It passes every request
// to the library's fake transport, which answers from the routes scripted
// through the mock, and keeps a journal of what was asked and answered. On
// top of that: expectations checked by verify(), answers in sequence, and
// faults (latency, failure after N requests, a body cut after K bytes).
//
// Conventions
//  1. Header-only C++20 on the library's exported functions and public
//     records alone. It compiles with and without exceptions; nothing thrown
//     inside the kit (an allocation failure, a throwing predicate) ever
//     reaches the C side: the request then fails with "mock: internal error".
//  2. The fake transport is one per process, so is a mock: its constructor and
//     destructor reset the fake (drannel_fake_reset). Script routes through
//     the mock: it only knows the routes it scripted, and it needs them for
//     strict mode, the report's nearest routes, sequences and faults. One
//     mock at a time: a mock made while another is alive is inactive: it
//     neither resets nor scripts the fake, every request through it fails
//     with "mock: not the live mock", and both mocks' reports carry a line
//     saying so (active() tells it too).
//  3. Requests the fake refuses before serving (null record, struct_size
//     below 128, null method or URL, a method that is not a token), and
//     requests whose header lines or credentials the libcurl transport
//     refuses before sending anything (drannel/http/detail/wire_rules.hpp),
//     reach the fake unchanged, which refuses them with its own message;
//     they are neither journalled nor counted.
//  4. Threads: every member function may be called from any thread, requests
//     included. The mock's lock is never held while a host callback runs,
//     nor during a latency pause. Matcher predicates run under that lock and
//     must not call the mock. Join every thread that sends requests through
//     a mock before the mock goes. The destructor waits for requests already
//     in progress, so one still running is served to its end; a request that
//     starts once the destructor has begun fails without touching the mock.
//     A mock destroyed from inside one of its own requests (a callback of
//     it, on the thread serving it) would wait for itself: the destructor
//     writes a line naming the mock and the request to stderr and aborts.
//  5. Texts (methods, URLs, header names and values) are taken as
//     std::string_view; methods and URLs also as a possibly null C string
//     (text_ref), and a null one is reported by verify(), as is one given as
//     a null `const char *` where noted. A method or URL holding a NUL byte
//     cannot reach the fake and is refused the same way.
//  6. Messages handed to the host come from malloc; release them with the
//     transport's free_buf (or free).
//  7. Everything kept is bounded by journal_limit: the journal, the calls
//     counted for pairs that have no route nor expectation, and the
//     unexpected requests listed in the report. What made room is counted.
//     Every text the report quotes has its control bytes escaped and is cut,
//     with a marker, past a bound.
//  8. Header lines the libcurl transport manages (Host, Content-Length,
//     Authorization, Accept-Encoding, in any case) never reach a server as
//     the host wrote them: a matcher on one is refused when it is set up,
//     and exchange::wire() shows such lines as dropped.
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::testing)"
#else
#pragma once

// What this header has always brought in, kept for the programs that rely on
// it; each header below includes what it needs itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel/http.hpp"

// One header per concept; each compiles on its own.
#include "testing/exchange.hpp"
#include "testing/text_ref.hpp"
#include "testing/expectation.hpp"
#include "testing/answer.hpp"
#include "testing/fault.hpp"
#include "testing/mock.hpp"
#endif  // C++20
