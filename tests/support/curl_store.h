// SPDX-License-Identifier: MIT
// libcurl's default trusted store, as libcurl itself reports it.
#pragma once

#include <curl/curl.h>

#include "test_ca.h"

namespace testenv {

inline CurlStore curl_default_store() {
    CurlStore s;
    CURL *h = curl_easy_init();
    if (!h) return s;
    char *p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p) s.bundle = p;
    p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAPATH, &p) == CURLE_OK && p) s.dir = p;
    curl_easy_cleanup(h);
    return s;
}

} // namespace testenv
