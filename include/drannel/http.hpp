// SPDX-License-Identifier: MIT
/*
 * drannel/http.hpp: the C++ face of libdrannel-http-transport. Header-only
 * C++20, built on nothing but the exported C functions and public records of
 * drannel-http.h and drannel-http-util.h.
 *
 * Conventions
 *  1. Thin. Every call here names the C calls it makes; nothing the C side
 *     promises is weakened. A transport is a value wrapping a
 *     `const drannel_http *`; a request goes out as one drannel_http_request
 *     through that record's request().
 *  2. Results. Anything that can fail returns `result<T>`: std::expected<T,
 *     error> under C++23, otherwise drannel::http::expected, a small type of
 *     the same shape. An HTTP status is a response, never an error; 404 and 500
 *     come back as values (expect_2xx() opts into treating them as errors).
 *  3. Errors. One type, `error`, whose kind() says what happened: a request
 *     refused before anything was sent, a transport failure (the transport's
 *     message kept), a time limit of the request run out (judged from the
 *     limits and the clock, never from the text), a kept connection closed
 *     before an answer, a stop by one of the caller's handlers, a body cap
 *     reached, memory exhausted, or (only from expect_2xx) a status outside
 *     2xx. It holds its text inline (at most 255 bytes), so copying an error
 *     never allocates.
 *  4. Memory. Everything on the request path comes from malloc/realloc
 *     (through drannel_buf_add and drannel_strndup, or inline in the helpers'
 *     collector, which grows its blocks as drannel_buf_add does, a body's
 *     from one block of its Content-Length when that is given) and is owned
 *     by move-only RAII owners (c_string, buffer, collector, response,
 *     request_builder): running out of memory is an error of kind no_memory,
 *     with or without exceptions, never std::bad_alloc. Only the opt-in
 *     helpers that store std::function (retry_policy, progress_meter) use
 *     operator new; with exceptions, a std::bad_alloc thrown in a handler is
 *     rethrown like any other exception.
 *  5. Handlers. Any invocable, lambdas with captures included, reaches the C
 *     side through a noexcept trampoline. A header handler takes
 *     (std::string_view name, std::string_view value) and receives ":status"
 *     first, as the C contract delivers it; a body handler takes
 *     std::span<const std::byte> or std::string_view. Either returns void
 *     (continue), bool (false stops) or control. With exceptions enabled, an
 *     exception thrown by a handler never crosses into C: it stops the
 *     delivery and is rethrown once the C request() has returned. Built with
 *     -fno-exceptions, handlers are plain calls.
 *  6. Strings. Every std::string_view is copied to a NUL-terminated string
 *     before it reaches a C parameter; a view holding a zero byte is refused.
 *  7. Threads. As the C side: nothing here keeps global state; a builder,
 *     response or owner belongs to one thread at a time.
 */
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::http_cpp)"
#else
#ifndef DRANNEL_HTTP_HPP
#define DRANNEL_HTTP_HPP

// What this header has always brought in, kept for the programs that rely on
// it; each header below includes what it needs itself.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <version>

#include "../drannel-http-util.h"
#include "../drannel-http.h"

// One header per concept; each compiles on its own.
#include "http/config.hpp"
#include "http/error.hpp"
#include "http/expected.hpp"
#include "http/owners.hpp"
#include "http/response.hpp"
#include "http/handlers.hpp"
#include "http/progress.hpp"
#include "http/retry.hpp"
#include "http/request.hpp"
#include "http/transport.hpp"
#include "http/md5.hpp"
#include "http/fake.hpp"
#include "http/parallel.hpp"  // last: the fan-out is built on all of the above

#endif // DRANNEL_HTTP_HPP
#endif  // C++20
