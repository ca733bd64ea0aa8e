// SPDX-License-Identifier: MIT
// The host code under test: a client that fetches a greeting over any
// drannel transport, asking for plain text and retrying while the server is
// busy (503), at most three attempts in all.
#pragma once

#include <string>

#include "drannel-http.h"

namespace greeting {

struct result {
    long status = 0;      // last status, 0 when no response came
    int attempts = 0;
    std::string text;     // the body of a 200
    std::string error;    // the transport's message when no response came
};

inline int keep(void *user, const void *data, size_t n) {
    static_cast<std::string *>(user)->append(static_cast<const char *>(data), n);
    return 0;
}

// The record for a GET of url sending the one header line line[0], whose body
// is appended to *body. It points into url, line and body: they must outlive
// the request.
inline drannel_http_request get_request(const std::string &url, const char *const *line,
                                        std::string *body) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.headers = line;
    rq.header_count = 1;
    rq.on_body = keep;
    rq.user = body;
    return rq;
}

inline result fetch(const drannel_http *t, const std::string &base) {
    const std::string url = base + "/greeting";
    const char *lines[] = {"Accept: text/plain"};
    result r;
    while (r.attempts < 3) {
        r.attempts++;
        std::string body;
        const drannel_http_request rq = get_request(url, lines, &body);
        char *err = nullptr;
        if (t->request(t->ctx, &rq, &r.status, &err) != 0) {
            r.error = err ? err : "transport failure";
            t->free_buf(t->ctx, err);
            return r;
        }
        if (r.status == 200) r.text = body;
        if (r.status != 503) return r;
    }
    return r;
}

// The caller's account, from an API that takes a bearer token: one GET of
// base/account asking for JSON, the token passed as the transport's
// credentials (DRANNEL_HTTP_F_BEARER), never as a header line.
inline result account(const drannel_http *t, const std::string &base, const std::string &token) {
    const std::string url = base + "/account";
    const char *lines[] = {"Accept: application/json"};
    result r;
    r.attempts = 1;
    drannel_http_request rq = get_request(url, lines, &r.text);
    rq.flags = DRANNEL_HTTP_F_BEARER;
    rq.password = token.c_str();
    rq.timeout_ms = 10000;
    char *err = nullptr;
    if (t->request(t->ctx, &rq, &r.status, &err) != 0) {
        r.error = err ? err : "transport failure";
        r.text.clear();
    }
    t->free_buf(t->ctx, err);
    return r;
}

}  // namespace greeting
