/* SPDX-License-Identifier: MIT */
// Shared by the libcurl transport's test programs: a recorder for the
// callbacks and a helper that performs one request and keeps its results.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"

namespace curltest {

// Records every callback in order; can be told to stop at a given call.
struct Capture {
    std::vector<std::pair<std::string, std::string>> headers; // ":status" included
    std::string body;
    std::vector<size_t> pieces;  // sizes of the on_body calls
    std::string order;           // 'H' per on_header call, 'B' per on_body call
    int stop_header_at = -1;     // 0-based on_header call that returns non-zero
    int stop_body_at = -1;       // 0-based on_body call that returns non-zero

    static int on_header(void *u, const char *name, const char *value) {
        auto *c = static_cast<Capture *>(u);
        c->headers.emplace_back(name, value);
        c->order += 'H';
        return static_cast<int>(c->headers.size()) - 1 == c->stop_header_at ? 1 : 0;
    }
    static int on_body(void *u, const void *data, size_t n) {
        auto *c = static_cast<Capture *>(u);
        c->body.append(static_cast<const char *>(data), n);
        c->pieces.push_back(n);
        c->order += 'B';
        return static_cast<int>(c->pieces.size()) - 1 == c->stop_body_at ? 1 : 0;
    }

    bool called() const { return !order.empty(); }
    // The ":status" value, or "" when it was not delivered first.
    std::string status() const {
        return !headers.empty() && headers[0].first == ":status" ? headers[0].second : "";
    }
    // Number of delivered headers with exactly this name (case-sensitive).
    int count(const std::string &name) const {
        int k = 0;
        for (const auto &h : headers) k += h.first == name;
        return k;
    }
    // Value of the first header with exactly this name; "<absent>" if none.
    std::string get(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first == name) return h.second;
        return "<absent>";
    }
    // Value of the first header with this name, ASCII case folded.
    std::string iget(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first.size() == name.size() && strncasecmp(h.first.c_str(), name.c_str(), name.size()) == 0)
                return h.second;
        return "<absent>";
    }
};

// A copy of s that lives until the program ends, so a request record can
// point at a URL built on the fly.
inline const char *keep(const std::string &s) {
    static std::mutex m;
    static std::set<std::string> kept;
    std::lock_guard<std::mutex> lk(m);
    return kept.insert(s).first->c_str();
}

// A zeroed request for method and url whose callbacks feed cap (if given).
inline drannel_http_request make(const char *method, const std::string &url, Capture *cap) {
    drannel_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = method;
    rq.url = keep(url);
    if (cap) {
        rq.on_header = Capture::on_header;
        rq.on_body = Capture::on_body;
        rq.user = cap;
    }
    return rq;
}

struct Result {
    int rc = 99;
    long code = -7;
    bool has_err = false;
    std::string err;
};

// One request through the libcurl transport; the message is released with
// the transport's free_buf.
inline Result perform(const drannel_http_request *rq) {
    const drannel_http *t = drannel_http_curl();
    Result r;
    char sentinel = 0;
    char *err = &sentinel; // must be overwritten on every path
    r.rc = t->request(t->ctx, rq, &r.code, &err);
    EXPECT_NE(err, &sentinel) << "out_err not written";
    if (err == &sentinel) return r;
    r.has_err = err != nullptr;
    if (err) r.err = err;
    t->free_buf(t->ctx, err);
    return r;
}

inline Result perform(const drannel_http_request &rq) { return perform(&rq); }

} // namespace curltest
