// The libcurl transport: one drannel_http_request carried out as one HTTP or
// HTTPS exchange on its own easy handle, the response handed back through the
// request's callbacks (":status", the headers of the final response, then the
// body as libcurl delivers it).
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel_http_curl_internal.h"

namespace {

// Held only around the one-time curl_global_init, never during a transfer.
constinit pthread_mutex_t g_cl = PTHREAD_MUTEX_INITIALIZER;
constinit int g_inited = 0;

class lock_guard {
public:
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

struct xfer {
    const drannel_http_request *rq;
    drannel_buf hdr;   // name NUL value NUL ... of the current response
    long status;       // from the latest status line
    int delivered;     // headers released to the caller
    int stopped;       // a caller callback returned non-zero
};

constexpr size_t err_size = 256;

// 1 when the line's field name is `name` (lower case), ASCII case folded,
// with the colon right after it.
int line_is(const char *line, const char *name) {
    size_t k = 0;
    for (; name[k]; k++) {
        unsigned char c = static_cast<unsigned char>(line[k]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(name[k])) return 0;
    }
    return line[k] == ':' ? 1 : 0;
}

// A byte that can only smuggle a second line or request into the wire.
bool has_crlf(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// A URL never legitimately holds a blank or a control byte; refusing them
// here keeps a URL built from outside input from splitting the request line,
// whatever the libcurl in use does with them.
bool url_ok(const char *u) {
    for (; *u; u++) {
        const unsigned char c = static_cast<unsigned char>(*u);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Releases the collected headers to the caller; 1 when delivery must stop.
int flush_headers(xfer *x) {
    if (x->delivered) return x->stopped;
    x->delivered = 1;
    const drannel_http_request *rq = x->rq;
    if (!rq->on_header) return 0;
    // Room for any long, so ":status" always equals the code stored for the
    // caller, however many digits a peer's status line carried.
    char code[24];
    snprintf(code, sizeof code, "%ld", x->status);
    if (rq->on_header(rq->user, ":status", code) != 0) {
        x->stopped = 1;
        return 1;
    }
    const char *p = reinterpret_cast<const char *>(x->hdr.p);
    size_t at = 0;
    // The block always carries a zero byte after its content, so the value of
    // a last name is readable even if the block were cut between the two.
    while (at < x->hdr.n) {
        const char *name = p + at;
        at += strlen(name) + 1;
        const char *value = p + at;
        at += strlen(value) + 1;
        if (rq->on_header(rq->user, name, value) != 0) {
            x->stopped = 1;
            return 1;
        }
    }
    return 0;
}

// libcurl's header callback: one raw line per call, status lines and the
// empty line that ends a header section included. The line is not
// NUL-terminated, so nothing here reads past its sz * nm bytes.
size_t on_hdr(char *d, size_t sz, size_t nm, void *ud) {
    xfer *x = static_cast<xfer *>(ud);
    const size_t n = sz * nm;
    if (n >= 5 && memcmp(d, "HTTP/", 5) == 0) {
        // A new response (an interim 1xx, or the final one) replaces what the
        // previous one brought; the block's storage is kept.
        x->hdr.n = 0;
        const char *sp = static_cast<const char *>(memchr(d, ' ', n));
        if (!sp) {
            x->status = 0;
            return n;
        }
        char num[64];
        size_t len = n - static_cast<size_t>(sp + 1 - d);
        if (len > sizeof num - 1) len = sizeof num - 1;
        memcpy(num, sp + 1, len);
        num[len] = 0;
        x->status = strtol(num, nullptr, 10);
        return n;
    }
    const char *colon = static_cast<const char *>(memchr(d, ':', n));
    if (!colon) return n;
    // The block separates names and values with zero bytes, so a zero byte
    // inside a line would come out as a forged header pair: end the transfer
    // instead (a failure, since no receiver asked to stop).
    if (memchr(d, 0, n)) return 0;
    const size_t name_len = static_cast<size_t>(colon - d);
    const char *v = colon + 1;
    const char *end = d + n;
    while (v < end && is_blank(*v)) v++;
    while (end > v && (is_blank(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) end--;
    if (drannel_buf_add(&x->hdr, d, name_len) != 0 || drannel_buf_addc(&x->hdr, 0) != 0 ||
        drannel_buf_add(&x->hdr, v, static_cast<size_t>(end - v)) != 0 ||
        drannel_buf_addc(&x->hdr, 0) != 0)
        return 0; // libcurl aborts with CURLE_WRITE_ERROR; not a stop, so a failure
    return n;
}

// libcurl's body callback. Returning less than n aborts the transfer.
size_t on_data(char *d, size_t sz, size_t nm, void *ud) {
    xfer *x = static_cast<xfer *>(ud);
    if (flush_headers(x)) return 0;
    const size_t n = sz * nm;
    const drannel_http_request *rq = x->rq;
    if (rq->on_body && rq->on_body(rq->user, d, n) != 0) {
        x->stopped = 1;
        return 0;
    }
    return n;
}

// The request header list: the caller's lines minus the four this transport
// manages, then "Expect:" and the Accept-Encoding line. Null when the list
// could not be built (out of memory); nothing is left allocated then.
curl_slist *build_headers(const drannel_http_request *rq) {
    static constexpr const char *managed[] = {"host", "content-length", "authorization",
                                              "accept-encoding"};
    curl_slist *hl = nullptr;
    auto append = [&hl](const char *line) {
        curl_slist *next = curl_slist_append(hl, line);
        if (!next) {
            curl_slist_free_all(hl);
            hl = nullptr;
            return false;
        }
        hl = next;
        return true;
    };
    if (rq->headers) {
        for (size_t i = 0; i < rq->header_count; i++) {
            const char *line = rq->headers[i];
            if (!line) continue;
            bool skip = false;
            for (const char *name : managed)
                if (line_is(line, name)) {
                    skip = true;
                    break;
                }
            if (!skip && !append(line)) return nullptr;
        }
    }
    // An empty Expect removes the "100-continue" libcurl would add before a
    // body, which costs a round trip (or a one-second wait) per request.
    if (!append("Expect:")) return nullptr;
    // libcurl is never asked to decode, so a coded body reaches on_body as sent.
    const bool compress = (rq->flags & DRANNEL_HTTP_F_COMPRESS) != 0;
    if (!append(compress ? "Accept-Encoding: gzip, deflate" : "Accept-Encoding: identity"))
        return nullptr;
    return hl;
}

// Sets the easy options. Most results do not matter, but an option whose
// string libcurl could not copy would silently change the request (a DELETE
// sent as a GET, credentials or the protocol limit lost), so those results
// are passed back: CURLE_OK or the first failure.
CURLcode set_options(CURL *h, const drannel_http_request *rq, xfer *x, curl_slist *hl, char *err) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, rq->url);
    if (rc != CURLE_OK) return rc;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // 128 KiB receive buffer (libcurl's default is 16 KiB): a bulk download
    // then makes an eighth of the receive calls and callbacks, as fast as the
    // curl tool's 100 KiB; it costs 128 KiB per request in flight, freed with
    // the handle, so a thousand concurrent requests stay near 128 MiB.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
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
    if (rq->username) {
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
    return CURLE_OK;
}

int curl_request(void *, const drannel_http_request *rq, long *http_code, char **out_err) {
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < 128 || !rq->method || !rq->url || !url_ok(rq->url)) {
        *out_err = drannel_strdup("bad request");
        return -1;
    }
    // The method and the caller's lines go to the wire as they are: refuse
    // anything that could inject header lines or a second request.
    if (!drannel_method_ok(rq->method)) {
        *out_err = drannel_strdup("bad method");
        return -1;
    }
    if (rq->headers)
        for (size_t i = 0; i < rq->header_count; i++)
            if (rq->headers[i] && has_crlf(rq->headers[i])) {
                *out_err = drannel_strdup("bad header");
                return -1;
            }

    {
        lock_guard lk(&g_cl);
        if (!g_inited) {
            curl_global_init(CURL_GLOBAL_ALL);
            g_inited = 1;
        }
    }

    CURL *h = curl_easy_init();
    if (!h) {
        *out_err = drannel_strdup("curl_easy_init failed");
        return -1;
    }
    xfer x{};
    x.rq = rq;
    curl_slist *hl = build_headers(rq);
    if (!hl) {
        curl_easy_cleanup(h);
        *out_err = drannel_strdup("out of memory");
        return -1;
    }
    char err[err_size];
    memset(err, 0, sizeof err);
    const CURLcode set = set_options(h, rq, &x, hl, err);
    if (set != CURLE_OK) {
        curl_slist_free_all(hl);
        curl_easy_cleanup(h);
        *out_err = drannel_strdup(set == CURLE_OUT_OF_MEMORY ? "out of memory" : curl_easy_strerror(set));
        return -1;
    }

    const CURLcode res = curl_easy_perform(h);
    int result;
    if (res == CURLE_OK || (res == CURLE_WRITE_ERROR && x.stopped)) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (x.status == 0) x.status = code;
        flush_headers(&x);
        *http_code = x.status;
        result = 0;
    } else {
        *out_err = drannel_strdup(err[0] ? err : curl_easy_strerror(res));
        result = -1;
    }
    curl_slist_free_all(hl);
    curl_easy_cleanup(h);
    drannel_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { free(p); }

constinit const drannel_http g_curl_http = {
    DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, curl_request, curl_free_buf,
};

} // namespace

extern "C" const drannel_http *drannel_http_curl(void) { return &g_curl_http; }

extern "C" int drannel_curl_fuzz_headers(const unsigned char *data, size_t n,
                                         drannel_on_header_fn on_header, void *user) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "";
    rq.on_header = on_header;
    rq.user = user;
    xfer x{};
    x.rq = &rq;
    int result = 0;
    size_t at = 0;
    while (at < n) {
        const void *lf = memchr(data + at, '\n', n - at);
        const size_t len = lf ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - data) + 1 - at
                              : n - at;
        // A copy, so that a line read past its end shows up under a sanitizer.
        char *line = static_cast<char *>(malloc(len ? len : 1));
        if (!line || on_hdr(static_cast<char *>(memcpy(line, data + at, len)), 1, len, &x) != len) {
            free(line);
            result = -1;
            break;
        }
        free(line);
        at += len;
    }
    if (result == 0) result = flush_headers(&x);
    drannel_buf_free(&x.hdr);
    return result;
}
