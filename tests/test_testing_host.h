// The host code the kit's tests stand for: one request through any
// transport, everything the callbacks received kept in order.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"

namespace hostcode {

// The -1 in code survives unless the transport writes the status, so a test that expects 0 after a
// failure also proves that the transport stored it.
struct Got {
    int rc = 0;
    long code = -1;
    std::string err;
    std::vector<std::pair<std::string, std::string>> headers;  // ":status" first
    std::string body;
    size_t pieces = 0;
};

struct Ask {
    std::vector<std::string> headers;
    std::optional<std::string> body;
    const char *username = nullptr;
    const char *password = nullptr;
};

inline int on_header(void *u, const char *name, const char *value) {
    static_cast<Got *>(u)->headers.emplace_back(name, value);
    return 0;
}

inline int on_body(void *u, const void *data, size_t n) {
    auto *g = static_cast<Got *>(u);
    g->body.append(static_cast<const char *>(data), n);
    g->pieces++;
    return 0;
}

// The request borrows pointers into url, ask and lines, and all three live until the synchronous
// call returns.
inline Got send(const drannel_http *t, const char *method, const std::string &url,
                const Ask &ask = {}) {
    Got g;
    std::vector<const char *> lines;
    for (const auto &h : ask.headers) lines.push_back(h.c_str());
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = method;
    rq.url = url.c_str();
    rq.headers = lines.empty() ? nullptr : lines.data();
    rq.header_count = lines.size();
    // An engaged but empty body still passes a non-null pointer with length 0, which keeps it
    // distinct from no body.
    if (ask.body) {
        rq.body = reinterpret_cast<const unsigned char *>(ask.body->data());
        rq.body_len = ask.body->size();
    }
    rq.username = ask.username;
    rq.password = ask.password;
    rq.timeout_ms = 10000;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &g;
    char *err = nullptr;
    g.rc = t->request(t->ctx, &rq, &g.code, &err);
    // The text is the transport's allocation, so it is copied into Got before free_buf takes it
    // back.
    if (err) {
        g.err = err;
        t->free_buf(t->ctx, err);
    }
    return g;
}

}  // namespace hostcode
