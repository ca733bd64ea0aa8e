// SPDX-License-Identifier: MIT
// The libcurl transport: one drannel_http_request carried out as one HTTP or
// HTTPS exchange on its own easy handle, the response handed back through the
// request's callbacks (":status", the headers of the final response, then the
// body as libcurl delivers it). A request flagged DRANNEL_HTTP_F_KEEP_ALIVE
// runs on a handle borrowed from a small process-wide pool instead, so the
// connection it leaves behind can serve a later flagged request.
#include <curl/curl.h>
#include <pthread.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>


#include "drannel-http-util.h"
#include "drannel-http.h"
#include "../drannel_refusals.h"
#include "internal.h"

namespace drannel_curl {
namespace {

// Held only around the one-time curl_global_init, never during a transfer
// or a callback.
constinit pthread_mutex_t g_cl = PTHREAD_MUTEX_INITIALIZER;
constinit int g_inited = 0; // guarded by g_cl

constexpr size_t err_size = 256;
constexpr long recv_buffer_size = 124L * 1024;

// The request header list: the caller's lines minus the four this transport
// manages, then "Expect:", "Content-Type:" for a body the caller gave no
// type, and the Accept-Encoding line. libcurl only reads a list it is given,
// during the transfer (a line it must change, such as the "Name;" form, it
// copies first), so each node points at the caller's line or at a constant
// and no line is copied: the nodes sit here when they fit, else in one heap
// block. The list must outlive the handle's use of it: until the handle is
// reset or cleaned up.
class header_list {
public:
    header_list() = default;
    ~header_list() {
        if (nodes_ != local_) free(nodes_);
    }
    header_list(const header_list &) = delete;
    header_list &operator=(const header_list &) = delete;

    // Builds the list for rq; false when its block could not be allocated.
    bool build(const drannel_http_request *rq);
    // The first node; never null after a successful build.
    curl_slist *head() const { return n_ ? nodes_ : nullptr; }

private:
    void add(const char *line) {
        nodes_[n_].data = const_cast<char *>(line);
        nodes_[n_].next = nullptr;
        if (n_ > 0) nodes_[n_ - 1].next = &nodes_[n_];
        n_++;
    }

    static constexpr size_t local_size = 16;
    curl_slist local_[local_size] = {};
    curl_slist *nodes_ = local_;
    size_t n_ = 0;
};

bool header_list::build(const drannel_http_request *rq) {
    // The caller's lines and the three this transport may add.
    constexpr size_t own = 3;
    const size_t lines = rq->headers ? rq->header_count : 0;
    if (lines > local_size - own) {
        if (lines > SIZE_MAX / sizeof(curl_slist) - own) return false;
        nodes_ = static_cast<curl_slist *>(malloc((lines + own) * sizeof(curl_slist)));
        if (!nodes_) {
            nodes_ = local_;
            return false;
        }
    }
    bool typed = false;
    for (size_t i = 0; i < lines; i++) {
        const char *line = rq->headers[i];
        if (!line) continue;
        // A managed name, in either of libcurl's forms (wire_rules.hpp).
        const bool skip = drannel::http::detail::managed_line(line) != nullptr;
        if (!skip) add(line);
        // Any line naming the type, sent or not, is also what keeps
        // libcurl from adding its own.
        typed = typed || drannel::http::detail::line_names(line, "content-type");
    }
    // An empty Expect removes the "100-continue" libcurl would add before a
    // body, which costs a round trip (or a one-second wait) per request.
    add("Expect:");
    // libcurl labels every body without a caller's type form data
    // (application/x-www-form-urlencoded), whatever the method and the bytes:
    // a sender that does not know the type leaves the field out instead.
    if (rq->body && !typed) add("Content-Type:");
    // libcurl is never asked to decode, so a coded body reaches on_body as sent.
    const bool compress = (rq->flags & DRANNEL_HTTP_F_COMPRESS) != 0;
    add(compress ? "Accept-Encoding: gzip, deflate" : "Accept-Encoding: identity");
    return true;
}

// Sets the easy options. Most results do not matter, but an option whose
// string libcurl could not copy would silently change the request (a DELETE
// sent as a GET, credentials or the protocol limit lost), so those results
// are passed back: CURLE_OK or the first failure.
CURLcode set_options(CURL *h, const drannel_http_request *rq, CURLU *url, xfer *x, curl_slist *hl,
                     char *err) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_CURLU, url);
    if (rc != CURLE_OK) return rc;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // 124 KiB receive buffer (libcurl's default is 16 KiB): a bulk download
    // then makes about an eighth of the receive calls and callbacks, as fast
    // as the curl tool's 100 KiB; it costs 124 KiB per request in flight, so
    // a thousand concurrent requests stay near 124 MiB. libcurl allocates it
    // at the start of every transfer and frees it at the end (a kept handle
    // holds none between requests), one byte more than asked: 124 KiB keeps
    // that block below glibc's 128 KiB mmap threshold, so a host that fixes
    // the threshold there (MALLOC_MMAP_THRESHOLD_, mallopt) does not get a
    // fresh mapping, and its page faults, for every request.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, recv_buffer_size);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     rq->connect_timeout_ms > 0 ? rq->connect_timeout_ms : 15000L);
    if (!(rq->flags & DRANNEL_HTTP_F_NO_STALL)) {
        // Fewer than 1 byte per second over the whole window counts as a stall.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, rq->stall_ms > 0 ? rq->stall_ms / 1000 + 1 : 61L);
    }
#if LIBCURL_VERSION_NUM >= 0x075500
    rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (rc != CURLE_OK) return rc;
    if (rq->timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, rq->timeout_ms);
    if (rq->flags & DRANNEL_HTTP_F_BEARER) {
        // One scheme alone: libcurl sends it with the first request, unasked,
        // and the token goes to the origin only, never in a proxy's CONNECT.
        // A libcurl built without it would send no token at all: refuse.
        if ((rc = curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, rq->password)) != CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER))) != CURLE_OK)
            return rc;
    } else if (rq->username) {
        if ((rc = curl_easy_setopt(h, CURLOPT_USERNAME, rq->username)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(h, CURLOPT_PASSWORD, rq->password ? rq->password : "")) != CURLE_OK)
            return rc;
        // More than one scheme: libcurl sends no credentials until the
        // server's challenge says which one it wants.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (strcmp(rq->method, "GET") == 0)
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else if (strcmp(rq->method, "HEAD") == 0)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if ((rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq->method)) != CURLE_OK)
        return rc;
    if (rq->body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq->body_len));
    }
    // No TLS option: an https request trusts what libcurl's defaults trust,
    // read as libcurl reads them (doc/tls.md says why no shortcut is taken).
    if (rq->flags & DRANNEL_HTTP_F_KEEP_ALIVE) {
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, pool_conns);
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, pool_age_s);
        // cppcheck-suppress leakNoVarFunctionCall ; the function is passed, not called
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec);
        send_once(h, rq, x);
    }
    return CURLE_OK;
}

int curl_request(void *, const drannel_http_request *rq, long *http_code, char **out_err) {
    *http_code = 0;
    *out_err = nullptr;
    // The method and the caller's lines go to the wire as they are: refuse
    // anything that could inject header lines or a second request.
    const drannel_refusals::refusal why = drannel_refusals::refused(rq, true);
    if (why != drannel_refusals::refusal::none) {
        *out_err = drannel_strdup(drannel_refusals::message(why, false));
        return -1;
    }

    {
        lock_guard lk(&g_cl);
        if (!g_inited) {
            curl_global_init(CURL_GLOBAL_ALL);
            g_inited = 1;
        }
    }

    CURLU *url = nullptr;
    switch (parse_url(rq->url, &url)) {
    case url_check::ok: break;
    case url_check::refused: *out_err = drannel_strdup("bad request"); return -1;
    case url_check::no_memory: *out_err = drannel_strdup("out of memory"); return -1;
    }
    // A flagged request borrows an idle handle (already reset when it was
    // put back), else makes a fresh one that joins the pool afterwards.
    const bool keep_alive = (rq->flags & DRANNEL_HTTP_F_KEEP_ALIVE) != 0;
    origin_id origin = 0;
    pid_t taken_by = 0;
    kept k;
    k.h = nullptr;
    if (keep_alive) {
        origin = origin_of(url);
        taken_by = getpid();
        pool_take(origin, taken_by, &k);
        if (!k.h) forget(&k);
    }
    CURL *h = k.h ? k.h : curl_easy_init();
    if (!h) {
        curl_url_cleanup(url);
        *out_err = drannel_strdup("curl_easy_init failed");
        return -1;
    }
    xfer x{};
    x.rq = rq;
    x.h = h;
    header_list hl;
    if (!hl.build(rq)) {
        curl_easy_cleanup(h);
        curl_url_cleanup(url);
        *out_err = drannel_strdup("out of memory");
        return -1;
    }
    char err[err_size];
    memset(err, 0, sizeof err);
    const CURLcode set = set_options(h, rq, url, &x, hl.head(), err);
    if (set != CURLE_OK) {
        curl_easy_cleanup(h);
        curl_url_cleanup(url);
        *out_err = drannel_strdup(set == CURLE_OUT_OF_MEMORY ? "out of memory" : curl_easy_strerror(set));
        return -1;
    }

    const CURLcode res = curl_easy_perform(h);
    const bool cut = res == CURLE_OK && head_cut(&x);
    int result;
    if (cut) {
        // A cut head is no response, whatever libcurl made of it.
        *out_err = drannel_strdup(curl_easy_strerror(CURLE_PARTIAL_FILE));
        result = -1;
    } else if (res == CURLE_OK || (res == CURLE_WRITE_ERROR && x.stopped)) {
        flush_headers(&x); // also settles a status line that carried no code
        *http_code = x.status;
        result = 0;
    } else {
        *out_err = drannel_strdup(x.repeated ? closed_unanswered
                                  : err[0]   ? err
                                             : curl_easy_strerror(res));
        result = -1;
    }
    // The handle goes back with its connections to other origins. libcurl
    // closes the connection of an exchange that failed or was stopped (one
    // that may hold unread or broken bytes) itself, and never reuses it.
    // A cut head is the one failure libcurl does not see: it counted the
    // exchange complete and may keep its connection, so that handle is
    // closed with every connection it holds.
    // So is a handle whose connection already holds bytes that no request
    // asked for; those that arrive while it is idle are looked for when it
    // is taken again.
    const conn_seen conn = keep_alive && !cut ? seen_after(h) : no_conn;
    if (keep_alive && !cut && !holds_unasked_bytes(conn)) {
        k.h = h;
        pool_put(&k, origin, conn, taken_by);
    } else {
        curl_easy_cleanup(h);
    }
    curl_url_cleanup(url);
    drannel_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { free(p); }

constinit const drannel_http g_curl_http = {
    DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, curl_request, curl_free_buf,
};

} // namespace
} // namespace drannel_curl

extern "C" const drannel_http *drannel_http_curl(void) { return &drannel_curl::g_curl_http; }
