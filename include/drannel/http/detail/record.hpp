// SPDX-License-Identifier: MIT
// drannel/http/detail/record.hpp: the request record, a transport record's
// checks, the error for a failed request() and a request's header pointers.
#pragma once

#include <cstdlib>
#include <string_view>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "../config.hpp"
#include "../error.hpp"
#include "failure.hpp"

namespace drannel::http {

namespace detail {

// A zeroed request record of the current size: copied rather than cleared in
// place, which compilers turn into a slower string store.
inline constexpr drannel_http_request blank_request = [] {
    drannel_http_request r{};
    r.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    return r;
}();

// The record rule that drannel_http_from_ctx applies to a transport.
inline bool transport_ok(const drannel_http *h) noexcept {
    return h && h->struct_size >= DRANNEL_HTTP_SIZE && h->abi == DRANNEL_HTTP_ABI && h->request;
}

// What a request record needs before any transport serves it: a record,
// struct_size at least DRANNEL_HTTP_REQUEST_SIZE (128), a method and a URL,
// and a method that is a token. The built-in transports refuse any other
// record before anything else; the kit's transports (mock, recorder,
// cassette) pass it on unchanged and neither journal nor record it.
inline bool request_ok(const drannel_http_request *rq) noexcept {
    return rq && rq->struct_size >= DRANNEL_HTTP_REQUEST_SIZE && rq->method && rq->url &&
           drannel_method_ok(rq->method);
}

// The built-in transports' documented texts for a record they refuse.
inline bool refusal_text(const drannel_http *h, std::string_view m) noexcept {
    if (h == drannel_http_curl())
        return m == "bad request" || m == "bad method" || m == "bad header";
    if (h == drannel_http_fake())
        return m == "fake: bad request" || m == "fake: bad method" || m == "fake: bad header";
    return false;
}

// The error for a request() that returned -1; releases the message with the
// transport's free_buf. A failure that is not a refusal is of kind
// (transport unless the caller judged it otherwise from what it saw, with
// failure_kind).
inline error transport_failure(const drannel_http *h, char *msg) noexcept {
    const std::string_view m = msg ? std::string_view(msg) : std::string_view("out of memory");
    error e(refusal_text(h, m) ? error_kind::refused : error_kind::transport, m);
    if (msg && h->free_buf) h->free_buf(h->ctx, msg);
    return e;
}
inline error transport_failure(const drannel_http *h, char *msg, const limits &l,
                               const failure_facts &f) noexcept {
    const std::string_view m = msg ? std::string_view(msg) : std::string_view("out of memory");
    error e(refusal_text(h, m) ? error_kind::refused : failure_kind(m, l, f), m);
    if (msg && h->free_buf) h->free_buf(h->ctx, msg);
    return e;
}



// Header pointers of one request, on the stack up to 16 lines. small is left
// uninitialised: fill() writes the entries it hands out, and zeroing them
// would cost every request the stores.
struct line_array {
    const char *small[16];
    const char **heap = nullptr;
    // cppcheck-suppress uninitMemberVar ; small is written by fill() before use
    line_array() = default;
    line_array(const line_array &) = delete;
    line_array &operator=(const line_array &) = delete;
    ~line_array() { std::free(heap); }
};



} // namespace detail

} // namespace drannel::http
