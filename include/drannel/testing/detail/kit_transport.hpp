// SPDX-License-Identifier: MIT
// drannel/testing/detail/kit_transport.hpp: the record and request() of the
// kit's own transports (mock, recorder), which never let an exception reach C.
#pragma once

#include <cstdlib>
#include <utility>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "../../http/config.hpp"

namespace drannel::testing {

namespace detail {

// Runs f; with exceptions enabled, anything thrown yields fail() instead.
template <class F, class G>
auto guarded(F &&f, G &&fail) noexcept -> decltype(f()) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    try {
        return f();
    } catch (...) {
        return fail();
    }
#else
    (void)fail;
    return f();
#endif
}

// The kit's own transports (mock, recorder) hand out messages only in
// blocks of malloc: their records release them with free.
inline void kit_free(void *, void *p) noexcept { std::free(p); }

// A kit transport's record: request() is fn on ctx, free_buf is kit_free.
inline drannel_http kit_record(void *ctx, int (*fn)(void *, const drannel_http_request *,
                                                    long *, char **) noexcept) noexcept {
    return {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, ctx, fn, kit_free};
}

// A kit transport's request(): runs serve, which sets *out_err before
// anything that can throw and leaves only blocks of malloc there. Should
// serve throw, the message it set is released and the request fails with
// the message `internal`.
template <class F>
int kit_request(F &&serve, long *http_code, char **out_err, const char *internal) noexcept {
    return guarded(std::forward<F>(serve), [&] {
        std::free(*out_err);
        *http_code = 0;
        *out_err = drannel_strdup(internal);
        return -1;
    });
}



}  // namespace detail

}  // namespace drannel::testing
