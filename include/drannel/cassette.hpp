// SPDX-License-Identifier: MIT
// drannel/cassette.hpp: recorded exchanges ("cassettes") for the test kit.
//
// A drannel::testing::recorder wraps any transport (the libcurl one,
// typically), passes every request through unchanged and writes each
// exchange to a cassette file. load_cassette() scripts a mock
// (drannel/testing.hpp) from such a file, so that the same host code runs
// offline against what the real server once answered.
//
// Conventions
//  1. Header-only C++20, on top of drannel/testing.hpp and nlohmann's JSON
//     for Modern C++ (Debian: nlohmann-json3-dev); only this header needs it.
//     It compiles with and without exceptions, and nothing thrown here
//     crosses into the C side.
//  2. The format is JSON, versioned by its "drannel_cassette" member: this
//     kit writes version 2 and reads 1 and 2, and refuses unknown members;
//     doc/cassette-format.md documents it. Header lines that are not UTF-8
//     are kept as {"base64": ...} objects, a request made with a bearer token
//     says "bearer": true, or "bearer": "LABEL" when the session's
//     credential_labels name that token (such an entry replays only for a
//     request with that token), and a body longer than the recorder's threshold lives
//     in a side file beside the cassette, named in it ({"file", "size"}).
//  3. Secrets never reach a file: the user name and password of a request are
//     not written (only whether a user name was set), the user information
//     of a URL ("user:password@" before the host) is written as "redacted@",
//     and the values of the request lines Authorization, Proxy-Authorization
//     and Cookie, of the response lines Set-Cookie, and of every header the
//     caller names (in either direction, case folded) are written as
//     "[redacted]". A query string is otherwise written as it is: it is part
//     of the request the caller chose to make. The session's secrets (value,
//     placeholder) replace each listed value everywhere it occurs: the URL
//     and its query string included, header lines, bodies (side files too,
//     as they stream) and failure messages, and in a request before it is
//     matched; the longer value first. Then before_record sees each exchange
//     about to be written, may rewrite any part of it, and drops it by
//     returning false (one call at a time, under the session's lock; a hook
//     that throws drops the exchange and error() names it). The tokens and
//     values are held once each and wiped when the session ends.
//  4. A recorder creates its cassette as a private temporary file in the
//     same directory (mkstemp: O_CREAT | O_EXCL, mode 0600), written,
//     fsync'ed and renamed over the path. Each exchange is added the same
//     way: a private copy of the file it put in place last (never read back
//     through the path), with the exchange added, is fsync'ed and renamed
//     over the path, so the path names a complete cassette at every instant
//     and a failed or interrupted write leaves the one before it. That
//     copies the file once per exchange (in the kernel, copy_file_range);
//     bodies past the threshold live in side files and are not copied. A
//     side file is written the same way and renamed into place before the
//     exchange naming it is added. Request lines the libcurl transport
//     manages (drannel::http::managed_header) are not written: they never
//     reach the wire as the caller gave them.
//  5. Threads: a recorder serves concurrent requests; exchanges are written
//     in the order they completed.
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::cassette)"
#else
#pragma once

// What this header has always brought in, kept for the programs that rely on
// it; each header below includes what it needs itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"

// One header per concept; each compiles on its own.
#include "cassette/options.hpp"
#include "cassette/session.hpp"
#include "cassette/load.hpp"
#include "cassette/recorder.hpp"
#endif  // C++20
