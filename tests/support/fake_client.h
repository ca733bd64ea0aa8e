/* SPDX-License-Identifier: MIT */
// A small client of the fake transport for the tests: sends one request and
// records every callback in order.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http.h"

namespace fakeclient {

using Header = std::pair<std::string, std::string>;

struct Exchange {
    int rc = 0;
    long code = -1;
    bool has_err = false;
    std::string err;
    std::vector<Header> headers;       // ":status" included, in order
    std::vector<std::string> pieces;   // body pieces in order
    std::vector<long> codes_seen;      // *http_code as read inside each callback
    std::string body() const {
        std::string s;
        for (const auto &p : pieces) s += p;
        return s;
    }
};

struct Options {
    std::vector<const char *> headers;
    size_t body_len = 0;
    const char *username = nullptr;
    const char *password = nullptr;
    uint32_t flags = 0;
    bool want_headers = true;
    bool want_body = true;
    int stop_header_at = -1;  // index of the on_header call that answers "stop"
    int stop_body_at = -1;    // index of the on_body call that answers "stop"
    uint32_t struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    std::function<void()> on_first_header;  // runs inside the first on_header call
};

struct State {
    Exchange *x;
    const Options *o;
    long *code;
};

inline int on_header(void *user, const char *name, const char *value) {
    auto *s = static_cast<State *>(user);
    s->x->codes_seen.push_back(*s->code);
    if (s->x->headers.empty() && s->o->on_first_header) s->o->on_first_header();
    s->x->headers.emplace_back(name, value);
    return static_cast<int>(s->x->headers.size()) - 1 == s->o->stop_header_at;
}

inline int on_body(void *user, const void *data, size_t n) {
    auto *s = static_cast<State *>(user);
    s->x->codes_seen.push_back(*s->code);
    s->x->pieces.emplace_back(static_cast<const char *>(data), n);
    return static_cast<int>(s->x->pieces.size()) - 1 == s->o->stop_body_at;
}

inline Exchange send(const char *method, const char *url, const Options &o = Options{}) {
    Exchange x;
    long code = -1;
    State st{&x, &o, &code};
    drannel_http_request rq{};
    rq.struct_size = o.struct_size;
    rq.method = method;
    rq.url = url;
    rq.headers = o.headers.empty() ? nullptr : o.headers.data();
    rq.header_count = o.headers.size();
    rq.body_len = o.body_len;
    rq.username = o.username;
    rq.password = o.password;
    rq.flags = o.flags;
    rq.on_header = o.want_headers ? on_header : nullptr;
    rq.on_body = o.want_body ? on_body : nullptr;
    rq.user = &st;
    const drannel_http *h = drannel_http_fake();
    char *err = reinterpret_cast<char *>(0x1);  // must be overwritten
    x.rc = h->request(h->ctx, &rq, &code, &err);
    x.code = code;
    if (err) {
        x.has_err = true;
        x.err = err;
        h->free_buf(h->ctx, err);
    }
    return x;
}

inline Exchange get(const char *url, std::vector<const char *> headers = {}) {
    Options o;
    o.headers = std::move(headers);
    return send("GET", url, o);
}

// The header lines after ":status".
inline std::vector<Header> lines(const Exchange &x) {
    if (x.headers.empty()) return {};
    return {x.headers.begin() + 1, x.headers.end()};
}

inline std::string status(const Exchange &x) {
    return x.headers.empty() ? std::string("<none>") : x.headers[0].second;
}

// Names the instances of a table-driven test after the rows' name member.
struct RowName {
    template <class Info>
    std::string operator()(const Info &i) const {
        return i.param.name;
    }
};
inline constexpr RowName row_name{};

}  // namespace fakeclient
