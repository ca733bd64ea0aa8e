// SPDX-License-Identifier: MIT
// What the libcurl transport refuses before anything is sent, beyond the
// record's own rules (drannel_refusals.h, which the fake applies too): the
// URL, as libcurl's own parser reads it.
#include <curl/curl.h>
#include <stddef.h>

#include "internal.h"

namespace drannel_curl {

// Parses the URL with libcurl's own parser and flags (those it applies to
// CURLOPT_URL), and refuses one that carries user information: libcurl would
// send it as Basic credentials in the very first request, unasked. The
// parsed URL is what the transfer then uses (CURLOPT_CURLU), so no second
// parser can read the URL differently from the one that builds the request.
url_check parse_url(const char *url, CURLU **out) {
    *out = nullptr;
    CURLU *u = curl_url();
    if (!u) return url_check::no_memory;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    url_check res = rc == CURLUE_OK ? url_check::ok
                  : rc == CURLUE_OUT_OF_MEMORY ? url_check::no_memory
                                               : url_check::refused;
    static constexpr CURLUPart userinfo[] = {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS};
    static constexpr CURLUcode absent[] = {CURLUE_NO_USER, CURLUE_NO_PASSWORD, CURLUE_NO_OPTIONS};
    for (size_t i = 0; res == url_check::ok && i < 3; i++) {
        char *part = nullptr;
        rc = curl_url_get(u, userinfo[i], &part, 0);
        curl_free(part);
        // Present, even when empty ("http://@host/"), is refused.
        if (rc == CURLUE_OUT_OF_MEMORY)
            res = url_check::no_memory;
        else if (rc != absent[i])
            res = url_check::refused;
    }
    if (res != url_check::ok) {
        curl_url_cleanup(u);
        return res;
    }
    *out = u;
    return url_check::ok;
}

} // namespace drannel_curl
