/* SPDX-License-Identifier: MIT */
// The references' side of the libcurl benchmarks: a raw easy handle set up
// exactly as the library's transport sets up its own for a plain GET (same
// header list, same options, same order), so any difference measured is the
// transport's own cost.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The reference the C++ layer is measured against: one easy handle kept for
// its connections, each body collected into a fresh block reserved from its
// Content-Length (what a careful raw user, and cpp-httplib, do). get()
// returns the body's size; a failed request ends the program, named by who.
struct raw_kept {
    explicit raw_kept(const char *who) : who_(who) {}
    ~raw_kept() {
        curl_easy_cleanup(h_);
        curl_slist_free_all(hl_);
    }
    raw_kept(const raw_kept &) = delete;
    raw_kept &operator=(const raw_kept &) = delete;

    __attribute__((noinline)) size_t get(const char *url) {
        body b;
        b.h = h_;
        raw_reuse(h_, url, hl_, on_header, on_body, &b, err_);
        long status = 0;
        if (curl_easy_perform(h_) != CURLE_OK ||
            curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            std::fprintf(stderr, "%s: raw libcurl request failed: %s\n", who_, err_);
            std::exit(1);
        }
        std::free(b.p);
        return b.n;
    }

private:
    struct body {
        CURL *h = nullptr;
        char *p = nullptr;
        size_t n = 0, cap = 0;
    };

    static size_t on_header(char *, size_t size, size_t k, void *) { return size * k; }

    static size_t on_body(char *d, size_t size, size_t k, void *user) {
        auto *b = static_cast<body *>(user);
        const size_t len = size * k;
        if (!b->p) {
            curl_off_t cl = -1;
            curl_easy_getinfo(b->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            b->cap = (cl > 0 ? static_cast<size_t>(cl) : len) + 1;
            b->p = static_cast<char *>(std::malloc(b->cap));
            if (!b->p) return 0;
        }
        if (b->n + len + 1 > b->cap) {
            size_t c = b->cap;
            while (c < b->n + len + 1) c *= 2;
            auto *q = static_cast<char *>(std::realloc(b->p, c));
            if (!q) return 0;
            b->p = q;
            b->cap = c;
        }
        std::memcpy(b->p + b->n, d, len);
        b->n += len;
        b->p[b->n] = 0;
        return len;
    }

    const char *who_;
    CURL *h_ = curl_easy_init();
    curl_slist *hl_ = raw_header_list(nullptr);
    char err_[CURL_ERROR_SIZE] = {};
};

} // namespace bench
