/* SPDX-License-Identifier: MIT */
// The host code the kit's tests stand for: one request through any
// transport, everything the callbacks received kept in order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"
#include "recorded.h"

namespace hostcode {

using Got = testenv::Recorded;

struct Ask {
    std::vector<std::string> headers;
    std::optional<std::string> body;
    const char *username = nullptr;
    const char *password = nullptr;
};

inline Got send(const drannel_http *t, const char *method, const std::string &url,
                const Ask &ask = {}) {
    std::vector<const char *> lines;
    for (const auto &h : ask.headers) lines.push_back(h.c_str());
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = method;
    rq.url = url.c_str();
    rq.headers = lines.empty() ? nullptr : lines.data();
    rq.header_count = lines.size();
    if (ask.body) {
        rq.body = reinterpret_cast<const unsigned char *>(ask.body->data());
        rq.body_len = ask.body->size();
    }
    rq.username = ask.username;
    rq.password = ask.password;
    return testenv::run_recorded(t, rq);
}

}  // namespace hostcode
