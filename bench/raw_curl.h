/* SPDX-License-Identifier: MIT */
// The references' side of the libcurl benchmarks: a raw easy handle set up
// exactly as the library's transport sets up its own for a plain GET (same
// header list, same options, same order), so any difference measured is the
// transport's own cost.
#pragma once

#include <curl/curl.h>

namespace bench {

// The caller's line (or none), then the two lines the transport always adds.
inline curl_slist *raw_header_list(const char *line) {
    curl_slist *hl = nullptr;
    if (line) hl = curl_slist_append(hl, line);
    hl = curl_slist_append(hl, "Expect:");
    return curl_slist_append(hl, "Accept-Encoding: identity");
}

// Sets h up for one plain GET, as the transport does.
inline void raw_setup(CURL *h, const char *url, curl_slist *hl, curl_write_callback on_header,
                      curl_write_callback on_body, void *user, char *err) {
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, user);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, user);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 61L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
}

inline CURL *raw_handle(const char *url, curl_slist *hl, curl_write_callback on_header,
                        curl_write_callback on_body, void *user, char *err) {
    CURL *h = curl_easy_init();
    raw_setup(h, url, hl, on_header, on_body, user, err);
    return h;
}

// The same GET on a handle kept by the caller for its connection:
// curl_easy_reset (connections survive it), then the same options.
inline void raw_reuse(CURL *h, const char *url, curl_slist *hl, curl_write_callback on_header,
                      curl_write_callback on_body, void *user, char *err) {
    curl_easy_reset(h);
    raw_setup(h, url, hl, on_header, on_body, user, err);
}

} // namespace bench
