// The fake transport: a process-wide table of scripted routes keyed by
// (method, URL), the functions that script and inspect it, and the request
// operation that answers from it through the ordinary transport contract.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "drannel-http-util.h"
#include "drannel-http.h"

namespace {

enum : int32_t { DNF_CANNED = 0, DNF_FILE = 1, DNF_FAIL = 2, DNF_DRIPROUTE = 3 };

// One scripted answer. A route owns every block it points to. There is at most
// one route per (method, url); method and url live as long as the route (until
// drannel_fake_reset), the replaceable blocks (headers, body, err) are released
// whenever the pair is scripted afresh. body_len is 0 whenever body is null.
// headers is set only for canned and drip routes, err only for failing ones.
// Routes move when the table grows, so nothing outside g_l holds a pointer to
// one.
struct route {
    char *method;
    char *url;
    int32_t kind;
    long code;
    char *headers;
    unsigned char *body;
    size_t body_len;
    int32_t range_support;
    int32_t drop_after;
    char *err;
    // Serving writes calls on every request while other threads' lookups read
    // the fields above: keep the two on different cache lines whatever the
    // array's (16-byte) alignment.
    unsigned char pad[56];
    uint64_t calls;
    unsigned char tail[56];
};
static_assert(offsetof(route, calls) == 128 && sizeof(route) == 192);

constexpr int32_t max_routes = 256;
constexpr int32_t first_cap = 16;

// What every request writes shares one cache line with the lock, and what it
// only reads sits on another line: under contention the lock then travels
// between cores alone, instead of dragging a second line after it.
struct alignas(64) hot_state {
    pthread_mutex_t l;
    uint64_t total;
    uint64_t writes;
    char *last_req;
};
struct alignas(64) table_state {
    route *routes;
    int32_t n;
    int32_t cap;
};
constinit hot_state g_hot = {PTHREAD_MUTEX_INITIALIZER, 0, 0, nullptr};
constinit table_state g_table = {nullptr, 0, 0};

constexpr pthread_mutex_t &g_l = g_hot.l;
constexpr uint64_t &g_total = g_hot.total;
constexpr uint64_t &g_writes = g_hot.writes;
constexpr char *&g_last_req = g_hot.last_req;
constexpr route *&g_routes = g_table.routes;
constexpr int32_t &g_n = g_table.n;
constexpr int32_t &g_cap = g_table.cap;

constexpr char default_err[] = "fake: transport failure";
constexpr char drip_headers[] = "Content-Type: application/octet-stream\n";

constexpr size_t max_name = 127;
constexpr size_t max_value = 511;
constexpr size_t chunk = 65536;
constexpr size_t piece = 64;
constexpr long piece_pause_ms = 10;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Holds a mutex for a scope; unlock() lets a caller let go earlier.
class guard {
public:
    explicit guard(pthread_mutex_t &m) : m_(m) {
        // The sections g_l guards are a few dozen instructions: a short spin
        // hands the lock over far sooner than sleeping in the kernel would.
        for (int i = 0, wait = 1; i < spins; i++, wait = wait < 32 ? wait * 2 : wait) {
            if (pthread_mutex_trylock(&m_) == 0) return;
            for (int j = 0; j < wait; j++) pause();
        }
        pthread_mutex_lock(&m_);
    }
    ~guard() { unlock(); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
    void unlock() {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(&m_);
        }
    }

private:
    static constexpr int spins = 16;
    pthread_mutex_t &m_;
    bool held_ = true;
};

route *find(const char *method, const char *url) {
    for (int32_t i = 0; i < g_n; i++) {
        route &r = g_routes[i];
        if (strcmp(r.url, url) == 0 && strcmp(r.method, method) == 0) return &r;
    }
    return nullptr;
}

route *upsert(const char *method, const char *url) {
    if (route *r = find(method, url)) {
        free(r->headers);
        free(r->body);
        free(r->err);
        r->headers = nullptr;
        r->body = nullptr;
        r->err = nullptr;
        r->body_len = 0;
        return r;
    }
    if (g_n == max_routes) return nullptr;
    if (g_n == g_cap) {
        const int32_t nc = g_cap ? g_n * 2 : first_cap;
        auto *na = static_cast<route *>(realloc(g_routes, sizeof(route) * static_cast<size_t>(nc)));
        if (!na) return nullptr;
        g_routes = na;
        g_cap = nc;
    }
    route &r = g_routes[g_n];
    r = route{};
    r.kind = DNF_CANNED;
    r.method = drannel_strdup(method);
    r.url = drannel_strdup(url);
    if (!r.method || !r.url) {
        free(r.method);
        free(r.url);
        r = route{};
        return nullptr;
    }
    g_n++;
    return &r;
}

// A failed copy leaves the route with an empty body: the caller still succeeds.
void copy_body(route &r, const unsigned char *body, size_t n) {
    if (n == 0) return;
    auto *p = static_cast<unsigned char *>(malloc(n));
    if (!p) return;
    memcpy(p, body, n);
    r.body = p;
    r.body_len = n;
}

// ---- Serving ------------------------------------------------------------------

// Requests whose copies fit here are served without touching the heap; larger
// ones fall back to malloc. Sized for typical canned bodies and file ranges.
constexpr size_t inline_body = 8192;
constexpr size_t inline_headers = 1024;

// A private copy of part of a route, taken under g_l and used after it.
struct copy {
    char *p = nullptr;
    size_t n = 0;
    bool heap = false;

    // Returns false when the heap refused; the copy is then absent.
    bool take(const void *src, size_t len, char *inl, size_t inl_cap) {
        if (len < inl_cap) {
            p = inl;
        } else {
            p = static_cast<char *>(malloc(len + 1));
            if (!p) return false;
            heap = true;
        }
        if (len) memcpy(p, src, len);
        p[len] = 0;
        n = len;
        return true;
    }
    ~copy() {
        if (heap) free(p);
    }
};

// The Range request as the request states it; resolving it needs the file's
// length, which only the route knows.
struct range_ask {
    bool present = false;     // a "bytes=" value was given
    bool suffix = false;      // "bytes=-N": the final N bytes
    unsigned long long count = 0;  // N of the suffix form
    long long first = 0;
    bool has_last = false;
    long long last = 0;
};

struct range_answer {
    long code;
    long long first;  // first > last: no body
    long long last;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

range_ask read_range(const char *v) {
    range_ask a;
    if (!v || strncmp(v, "bytes=", 6) != 0) return a;
    a.present = true;
    const char *s = v + 6;
    const char *t = s;
    while (is_space(*t)) t++;
    char *end = nullptr;
    const long long first = strtoll(s, &end, 10);
    if (*t == '-' && end != s) {
        // The suffix form; strtoll saturates at LLONG_MIN, which still reads as
        // "more than any file", and the negation is done unsigned.
        a.suffix = true;
        a.count = 0ULL - static_cast<unsigned long long>(first);
        return a;
    }
    a.first = first;
    if (*end == '-') {
        if (end[1]) {
            a.has_last = true;
            a.last = strtoll(end + 1, nullptr, 10);
        }
    }
    return a;
}

// Positions stay within [0, len-1] on every 206 path, so last - first + 1
// cannot overflow.
range_answer resolve(const range_ask &a, size_t len, int32_t support) {
    const auto llen = static_cast<long long>(len);
    const range_answer whole{200, 0, llen - 1};
    const range_answer refused{416, 0, -1};
    if (!a.present || support == 0) return whole;
    if (a.suffix) {
        if (a.count == 0 || len == 0) return refused;
        if (a.count > static_cast<unsigned long long>(len)) {
            if (support == 2) return refused;
            return {206, 0, llen - 1};
        }
        return {206, llen - static_cast<long long>(a.count), llen - 1};
    }
    const long long first = a.first;
    long long last = a.has_last ? a.last : llen - 1;
    if (first >= llen || (support == 2 && last >= llen)) return refused;
    if (last > llen - 1) last = llen - 1;
    if (last < first) return refused;
    return {206, first, last};
}

// Status line, then every deliverable header line, then the body in chunks.
// Returns true when a callback asked to stop.
bool deliver(const drannel_http_request *rq, long code, const char *headers,
             const unsigned char *body, size_t n) {
    if (rq->on_header) {
        char status[24];  // room for any long, so the text always equals the stored code
        snprintf(status, sizeof status, "%ld", code);
        if (rq->on_header(rq->user, ":status", status)) return true;
    }
    if (headers && rq->on_header) {
        const char *ls = headers;
        while (*ls) {
            const char *nl = strchr(ls, '\n');
            const char *le = nl ? nl : ls + strlen(ls);
            const auto *colon =
                static_cast<const char *>(memchr(ls, ':', static_cast<size_t>(le - ls)));
            if (colon) {
                const char *vs = colon + 1;
                while (vs < le && *vs == ' ') vs++;
                const char *ve = le;
                if (ve > vs && ve[-1] == '\r') ve--;
                const auto nn = static_cast<size_t>(colon - ls);
                const size_t vn = ve > vs ? static_cast<size_t>(ve - vs) : 0;
                if (nn <= max_name && vn <= max_value) {
                    char name[max_name + 1];
                    char value[max_value + 1];
                    memcpy(name, ls, nn);
                    name[nn] = 0;
                    memcpy(value, vs, vn);
                    value[vn] = 0;
                    if (rq->on_header(rq->user, name, value)) return true;
                }
            }
            if (!nl) break;
            ls = nl + 1;
        }
    }
    if (rq->on_body) {
        for (size_t off = 0; off < n;) {
            const size_t k = n - off < chunk ? n - off : chunk;
            if (rq->on_body(rq->user, body + off, k)) return true;
            off += k;
        }
    }
    return false;
}

// Bytes json_escape writes for the n bytes at s.
size_t escaped_len(const char *s, size_t n) {
    size_t k = n;
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') k += 1;
        else if (c < 0x20) k += 5;
    }
    return k;
}

int json_escape(const char *s, size_t n, drannel_buf *b) {
    static constexpr char hex[] = "0123456789abcdef";
    size_t run = 0;  // start of the pending stretch of bytes copied as they are
    for (size_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        if (i > run && drannel_buf_add(b, s + run, i - run)) return -1;
        run = i + 1;
        if (c == '"' || c == '\\') {
            const char e[2] = {'\\', static_cast<char>(c)};
            if (drannel_buf_add(b, e, 2)) return -1;
        } else {
            const char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            if (drannel_buf_add(b, e, 6)) return -1;
        }
    }
    if (n > run && drannel_buf_add(b, s + run, n - run)) return -1;
    return 0;
}

constexpr char sum_method[] = "{\"method\":\"";
constexpr char sum_url[] = "\",\"url\":\"";
constexpr char sum_headers[] = "\",\"headers\":[";
constexpr char sum_tail[] = "],\"body_len\":%lu,\"credentials\":%s}";

// Builds the request summary. It is sized exactly in advance so that it takes
// one allocation, made before g_l is taken; null when memory is short (the
// summary is then absent rather than a truncated, malformed text).
char *record(const drannel_http_request *rq) {
    const size_t ml = strlen(rq->method);
    const size_t ul = strlen(rq->url);
    char tail[64];
    const int tl = snprintf(tail, sizeof tail, sum_tail, static_cast<unsigned long>(rq->body_len),
                            rq->username ? "true" : "false");
    if (tl < 0) return nullptr;
    size_t need = sizeof sum_method - 1 + escaped_len(rq->method, ml) + sizeof sum_url - 1 +
                  escaped_len(rq->url, ul) + sizeof sum_headers - 1 + static_cast<size_t>(tl) + 1;
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *h = rq->headers[i];
        const size_t hl = h ? escaped_len(h, strlen(h)) : 0;
        const size_t add = hl + 3;  // the quotes and a comma
        if (need + add < need) return nullptr;
        need += add;
    }
    drannel_buf b{};
    b.p = static_cast<unsigned char *>(malloc(need));
    if (!b.p) return nullptr;
    b.cap = need;
    int bad = drannel_buf_add(&b, sum_method, sizeof sum_method - 1);
    bad |= json_escape(rq->method, ml, &b);
    bad |= drannel_buf_add(&b, sum_url, sizeof sum_url - 1);
    bad |= json_escape(rq->url, ul, &b);
    bad |= drannel_buf_add(&b, sum_headers, sizeof sum_headers - 1);
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *h = rq->headers[i];
        if (i) bad |= drannel_buf_addc(&b, ',');
        bad |= drannel_buf_addc(&b, '"');
        if (h) bad |= json_escape(h, strlen(h), &b);
        bad |= drannel_buf_addc(&b, '"');
    }
    bad |= drannel_buf_add(&b, tail, static_cast<size_t>(tl));
    if (bad) {
        drannel_buf_free(&b);
        return nullptr;
    }
    return reinterpret_cast<char *>(b.p);
}

constexpr const char *write_methods[] = {"PUT",       "MKCOL", "DELETE", "MOVE", "COPY",
                                         "PROPPATCH", "LOCK",  "UNLOCK", "POST"};

int is_write(const char *m) {
    for (const char *w : write_methods)
        if (strcmp(m, w) == 0) return 1;
    return 0;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const char *req_header(const drannel_http_request *rq, const char *name) {
    const size_t k = strlen(name);
    for (size_t i = 0; i < rq->header_count; i++) {
        const char *h = rq->headers ? rq->headers[i] : nullptr;
        if (!h) continue;
        size_t j = 0;
        while (j < k && h[j] && fold(h[j]) == fold(name[j])) j++;
        if (j < k || h[k] != ':') continue;
        const char *v = h + k + 1;
        while (*v == ' ') v++;
        return v;
    }
    return nullptr;
}

void dnf_sleep(long ms) {
    timespec ts{};
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, nullptr);
}

int fake_request(void *ctx, const drannel_http_request *rq, long *http_code, char **out_err);
void fake_free(void *ctx, void *p);

constexpr drannel_http g_fake_http = {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, fake_request,
                                      fake_free};

void fake_free(void *, void *p) { free(p); }

int fake_request(void *, const drannel_http_request *rq, long *http_code, char **out_err) {
    *http_code = 0;
    *out_err = nullptr;
    if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url) {
        *out_err = drannel_strdup("fake: bad request");
        return -1;
    }
    if (!drannel_method_ok(rq->method)) {
        *out_err = drannel_strdup("fake: bad method");
        return -1;
    }
    const bool head = strcmp(rq->method, "HEAD") == 0;
    const bool write = is_write(rq->method);
    const range_ask ask = read_range(req_header(rq, "Range"));
    char *summary = record(rq);

    // Everything needed after the lock is copied out of the route under it.
    bool found = false;
    int32_t kind = DNF_CANNED;
    long code = 0;
    int32_t drop_after = 0;
    size_t flen = 0;
    range_answer ra{};
    bool hdr_ok = true;
    bool body_ok = true;
    char hdr_inl[inline_headers];
    char body_inl[inline_body];
    copy hdr;
    copy body;
    char *old = nullptr;
    {
        guard g(g_l);
        g_total++;
        if (write) g_writes++;
        old = g_last_req;
        g_last_req = summary;
        route *r = find(rq->method, rq->url);
        if (!r && head) r = find("GET", rq->url);
        if (r) {
            found = true;
            r->calls++;
            kind = r->kind;
            code = r->code;
            drop_after = r->drop_after;
            switch (kind) {
            case DNF_FAIL:
                *out_err = drannel_strdup(r->err ? r->err : default_err);
                break;
            case DNF_FILE:
                flen = r->body_len;
                ra = resolve(ask, flen, r->range_support);
                if (!head && ra.first <= ra.last)
                    body_ok = body.take(r->body + ra.first,
                                        static_cast<size_t>(ra.last - ra.first + 1), body_inl,
                                        sizeof body_inl);
                break;
            default:  // canned and drip
                if (r->headers && *r->headers)
                    hdr_ok = hdr.take(r->headers, strlen(r->headers), hdr_inl, sizeof hdr_inl);
                if (r->body_len)
                    body_ok = body.take(r->body, r->body_len, body_inl, sizeof body_inl);
                break;
            }
        }
    }
    free(old);

    if (!found) {
        deliver(rq, 404, nullptr, nullptr, 0);
        *http_code = 404;
        return 0;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(body.p);
    const size_t nbytes = body_ok ? body.n : 0;
    switch (kind) {
    case DNF_FAIL:
        return -1;
    case DNF_FILE: {
        char text[160];
        const auto ulen = static_cast<unsigned long>(flen);
        if (ra.code == 200)
            snprintf(text, sizeof text, "Content-Length: %lu\nAccept-Ranges: bytes\n", ulen);
        else if (ra.code == 206)
            snprintf(text, sizeof text, "Content-Range: bytes %lld-%lld/%lu\nContent-Length: %lld\n",
                     ra.first, ra.last, ulen, ra.last - ra.first + 1);
        else
            snprintf(text, sizeof text, "Content-Range: bytes */%lu\n", ulen);
        deliver(rq, ra.code, text, bytes, nbytes);
        *http_code = ra.code;
        return 0;
    }
    case DNF_DRIPROUTE: {
        if (deliver(rq, code, hdr_ok ? hdr.p : nullptr, nullptr, 0) || nbytes == 0) {
            *http_code = code;
            return 0;
        }
        int pieces = 0;
        for (size_t off = 0; off < nbytes;) {
            const size_t k = nbytes - off < piece ? nbytes - off : piece;
            if (rq->on_body && rq->on_body(rq->user, bytes + off, k)) break;
            pieces++;
            off += k;
            if (drop_after > 0 && pieces >= drop_after) break;
            dnf_sleep(piece_pause_ms);
        }
        *http_code = code;
        return 0;
    }
    default:
        deliver(rq, code, hdr_ok ? hdr.p : nullptr, bytes, nbytes);
        *http_code = code;
        return 0;
    }
}

}  // namespace

// ---- Scripting and inspection ------------------------------------------------

extern "C" void drannel_fake_reset(void) {
    char *old = nullptr;
    route *routes = nullptr;
    int32_t n = 0;
    {
        guard g(g_l);
        routes = g_routes;
        n = g_n;
        old = g_last_req;
        g_routes = nullptr;
        g_n = 0;
        g_cap = 0;
        g_total = 0;
        g_writes = 0;
        g_last_req = nullptr;
    }
    // The detached table is nobody else's any more: release it unlocked.
    for (int32_t i = 0; i < n; i++) {
        route &r = routes[i];
        free(r.method);
        free(r.url);
        free(r.headers);
        free(r.body);
        free(r.err);
    }
    free(routes);
    free(old);
}

extern "C" int drannel_fake_set(const char *method, const char *url, long http_code,
                                const char *headers, const unsigned char *body, size_t body_len) {
    if (!method || !url || !drannel_method_ok(method)) return -1;
    guard g(g_l);
    route *r = upsert(method, url);
    if (!r) return -1;
    r->kind = DNF_CANNED;
    r->code = http_code;
    r->headers = drannel_strdup(headers ? headers : "");
    copy_body(*r, body, body_len);
    return r->headers ? 0 : -1;
}

extern "C" int drannel_fake_file(const char *url, const unsigned char *data, size_t n,
                                 int range_support) {
    if (!url) return -1;
    guard g(g_l);
    route *r = upsert("GET", url);
    if (!r) return -1;
    r->kind = DNF_FILE;
    r->range_support = range_support;
    copy_body(*r, data, n);
    return r->body_len == n ? 0 : -1;
}

extern "C" int drannel_fake_drip(const char *url, long http_code, const unsigned char *data,
                                 size_t n, int drop_after) {
    if (!url) return -1;
    guard g(g_l);
    route *r = upsert("GET", url);
    if (!r) return -1;
    r->drop_after = drop_after;
    r->kind = DNF_DRIPROUTE;
    r->code = http_code;
    r->headers = drannel_strdup(drip_headers);
    copy_body(*r, data, n);
    return r->headers ? 0 : -1;
}

extern "C" int drannel_fake_fail(const char *method, const char *url, const char *transport_error) {
    if (!method || !url) return -1;
    guard g(g_l);
    route *r = upsert(method, url);
    if (!r) return -1;
    r->kind = DNF_FAIL;
    r->err = drannel_strdup(transport_error ? transport_error : default_err);
    return r->err ? 0 : -1;
}

extern "C" unsigned long drannel_fake_calls(const char *method, const char *url) {
    guard g(g_l);
    if (!method || !url) return static_cast<unsigned long>(g_total);
    const route *r = find(method, url);
    return r ? static_cast<unsigned long>(r->calls) : 0;
}

extern "C" unsigned long drannel_fake_writes_sent(void) {
    guard g(g_l);
    return static_cast<unsigned long>(g_writes);
}

extern "C" const char *drannel_fake_last_request(void) {
    // Read under the lock so the pointer itself is never torn; the text's
    // lifetime is still the caller's to respect (it dies with the next request).
    guard g(g_l);
    return g_last_req;
}

extern "C" const drannel_http *drannel_http_fake(void) { return &g_fake_http; }
