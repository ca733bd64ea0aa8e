/* SPDX-License-Identifier: MIT */
// One request through any transport, everything its callbacks receive kept
// in order: the C-level tests share it to drive a transport as a host would.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"

namespace testenv {

// What one request brought back. has_err: the transport handed out a
// message (err holds it, possibly empty).
struct Recorded {
    int rc = 0;
    long code = -1;
    std::string err;
    bool has_err = false;
    std::vector<std::pair<std::string, std::string>> headers;  // as delivered, ":status" first
    std::string body;
    size_t pieces = 0;  // on_body calls

    bool called() const { return !headers.empty() || !body.empty(); }
    // The first value delivered for name, or "<absent>".
    std::string get(const std::string &name) const {
        for (const auto &h : headers)
            if (h.first == name) return h.second;
        return "<absent>";
    }
};

inline int record_header(void *u, const char *name, const char *value) {
    static_cast<Recorded *>(u)->headers.emplace_back(name, value);
    return 0;
}

inline int record_body(void *u, const void *data, size_t n) {
    auto *r = static_cast<Recorded *>(u);
    r->body.append(static_cast<const char *>(data), n);
    r->pieces++;
    return 0;
}

// Runs rq through t with a 10 s timeout and the callbacks above (whatever rq
// held for timeout, callbacks and user is replaced), and frees the message.
inline Recorded run_recorded(const drannel_http *t, drannel_http_request rq) {
    Recorded r;
    rq.timeout_ms = 10000;
    rq.on_header = record_header;
    rq.on_body = record_body;
    rq.user = &r;
    char *err = nullptr;
    r.rc = t->request(t->ctx, &rq, &r.code, &err);
    r.has_err = err != nullptr;
    if (err) {
        r.err = err;
        t->free_buf(t->ctx, err);
    }
    return r;
}

}  // namespace testenv
