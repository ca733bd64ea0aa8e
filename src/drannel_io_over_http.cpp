// SPDX-License-Identifier: MIT
// The host's IO table over any transport: a whole-body GET and POST, and the
// release function for what they hand out.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"

namespace {

// "Content-Type: " plus at most 241 characters of value and the terminator.
constexpr size_t line_size = 256;

constexpr const char default_ctype[] = "application/x-www-form-urlencoded";

// The table hands a body out as a NUL-terminated string with no length, so a
// zero byte in it would cut the host's string short without a word.
constexpr const char zero_byte_msg[] =
    "body holds a zero byte: use the transport's request for binary bodies";

// The body of one call. failed records that the heap refused a piece and
// zero that a piece held a zero byte, so that a delivery stopped for either
// reason is not mistaken for a whole body: both built-in transports report a
// stop requested by the sink as success.
struct strsink {
    drannel_buf b;
    int failed;
    int zero;
};

int str_body(void *u, const void *d, size_t n) {
    auto *s = static_cast<strsink *>(u);
    // Nothing past a zero byte could reach the host: stop receiving there.
    if (n && memchr(d, 0, n)) {
        s->zero = 1;
        return 1;
    }
    if (drannel_buf_add(&s->b, d, n) != 0) {
        s->failed = 1;
        return 1;
    }
    return 0;
}

int io_do(const char *method, const char *url, const char *body, const char *ctype,
          const drannel_http *h, char **out_body, long *http_code, char **out_err) {
    if (!h) {
        *out_err = drannel_strdup("io_over_http: no transport installed");
        return -1;
    }
    drannel_http_request rq;
    memset(&rq, 0, sizeof rq);
    strsink sink;
    memset(&sink, 0, sizeof sink);
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = method;
    rq.url = url;

    char line[line_size];
    const char *lines[1] = {line};
    if (body) {
        if (drannel_header_line("Content-Type", ctype ? ctype : default_ctype, line,
                                sizeof line) != 0) {
            *out_err = drannel_strdup("bad content type");
            return -1;
        }
        rq.headers = lines;
        rq.header_count = 1;
        rq.body = body;
        rq.body_len = strlen(body);
    }
    rq.on_body = str_body;
    rq.user = &sink;

    *out_body = nullptr;
    const int rc = h->request(h->ctx, &rq, http_code, out_err);
    if (rc != 0) {
        drannel_buf_free(&sink.b);
        return rc;
    }
    if (sink.zero) {
        drannel_buf_free(&sink.b);
        *out_err = drannel_strdup(zero_byte_msg);
        return -1;
    }
    if (sink.failed || drannel_buf_addc(&sink.b, 0) != 0) {
        drannel_buf_free(&sink.b);
        *out_err = drannel_strdup("oom");
        return -1;
    }
    *out_body = reinterpret_cast<char *>(sink.b.p);
    return 0;
}

int io_get(void *ctx, const char *url, char **out_body, long *http_code, char **out_err) {
    return io_do("GET", url, nullptr, nullptr, drannel_http_from_ctx(ctx), out_body, http_code,
                 out_err);
}

int io_post(void *ctx, const char *url, const char *body, const char *content_type,
            char **out_body, long *http_code, char **out_err) {
    const drannel_http *h = drannel_http_from_ctx(ctx);
    return io_do("POST", url, body ? body : "", content_type, h, out_body, http_code, out_err);
}

void io_free_buf(void *, void *p) { free(p); }

constexpr drannel_io g_over_io_template = {nullptr, io_get, io_post, io_free_buf};

} // namespace

extern "C" const drannel_io *drannel_io_over_http(const drannel_http *http, void *user) {
    // Plain zeroed data: no guard, nothing run at load. The host serialises
    // rebinding against use, so done needs no lock.
    static constinit drannel_io io = {};
    static constinit drannel_io_http_ctx ctx = {};
    static constinit int done = 0;
    if (!http) return nullptr;
    if (!done) {
        done = 1;
        ctx.magic = DRANNEL_IO_HTTP_MAGIC;
        ctx.struct_size = DRANNEL_IO_HTTP_CTX_SIZE;
        io = g_over_io_template;
        io.ctx = &ctx;
    }
    ctx.http = http;
    ctx.user = user;
    return &io;
}
