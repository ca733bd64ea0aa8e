// SPDX-License-Identifier: MIT
// Sent at most once.
// On a reused connection that closes without a byte of answer, libcurl sends
// the request again on a new connection, body and all. That is what makes a
// kept connection safe against a server closing it while idle, and it is
// right for a request the server may receive twice. For any other the
// server may have acted on the first copy before it closed (crashed,
// restarted, timed out): such a request fails instead, as it does without a
// kept connection, and the host decides whether to send it again. The rule
// is the one Go's client applies to its own resends: only GET, HEAD, OPTIONS
// and TRACE without a body. PUT and DELETE, idempotent by RFC 9110, are not
// resent either: the transport cannot know that the host's server treats
// them so, and a body may already have been acted on.
#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "internal.h"

namespace drannel_curl {
namespace {

bool repeatable(const drannel_http_request *rq) {
    if (rq->body) return false;
    static constexpr const char *safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    return std::any_of(std::begin(safe), std::end(safe),
                       [rq](const char *m) { return strcmp(rq->method, m) == 0; });
}

// Called each time the request is about to go out, on a new or a reused
// connection: false for a second send with no response line since the one
// before, which is libcurl repeating an unanswered request. After an answer
// (a challenge that the credentials then meet) it is a new exchange.
[[maybe_unused]] bool may_send(xfer *x) {
    if (x->sends > 0 && !x->heard) {
        x->repeated = 1;
        return false;
    }
    x->sends++;
    x->heard = 0;
    return true;
}

} // namespace

#if LIBCURL_VERSION_NUM >= 0x075000
namespace {
// libcurl's pre-request callback.
int before_send(void *ud, char *, char *, int, int) {
    return may_send(static_cast<xfer *>(ud)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}
} // namespace

// Makes a request that is not repeatable go out at most once. Without the
// pre-request callback (libcurl before 7.80) it gets a new connection, on
// which libcurl never repeats a request.
void send_once(CURL *h, const drannel_http_request *rq, xfer *x) {
    if (repeatable(rq)) return;
    curl_easy_setopt(h, CURLOPT_PREREQDATA, x);
    if (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_send) != CURLE_OK)
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}
#else
void send_once(CURL *h, const drannel_http_request *rq, xfer *) {
    if (!repeatable(rq)) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}
#endif

} // namespace drannel_curl
