// SPDX-License-Identifier: MIT
// The fake transport: a process-wide table of scripted routes keyed by
// (method, URL), the functions that script and inspect it, and the request
// operation that answers from it through the ordinary transport contract.
#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel_chars.h"
#include "drannel_refusals.h"

namespace {

enum : int32_t { DNF_CANNED = 0, DNF_FILE = 1, DNF_FAIL = 2, DNF_DRIPROUTE = 3 };

// The bytes a route answers with, in one block: the record, then its text (the
// header text of canned and paced routes, the message of failing ones) with its
// terminating zero, then the body (for file routes: the whole resource). Once
// installed in a route a block is never written again, except for refs. Every
// request on the route takes a reference under g_l and delivers from the block
// after letting go of the lock, so a re-scripting or reset during a delivery
// only drops the route's reference and the block lives until that delivery
// ends.
//
// refs is written by every request on the route while other threads read
// whatever the heap placed next to the block (another route's texts, say)
// under g_l: the record's unused first 64 bytes and its tail keep the line
// holding refs inside the block, whatever the (16-byte) alignment of malloc.
struct answer {
    unsigned char lead[64];
    size_t refs;                // updated atomically; 1 for the route itself
    const char *text;           // null when its copy could not be made
    const unsigned char *body;  // null when body_len is 0
    size_t body_len;
    unsigned char tail[64 - 2 * sizeof(size_t) - 2 * sizeof(void *)];
};
static_assert(offsetof(answer, refs) == 64 && sizeof(answer) == 128);

// Builds a block in two steps, the text first and then the body grown onto it
// by realloc, so that each copy can be refused on its own: a refused body
// leaves a block with the text only, a refused text one with the body only.
// Null when nothing could be kept (or nothing was asked). *text_ok and
// *body_ok tell which copies were made.
answer *make_answer(const char *text, const unsigned char *body, size_t n, bool *text_ok,
                    bool *body_ok) {
    const size_t tl = text ? strlen(text) + 1 : 0;
    char *blk = nullptr;
    size_t used = sizeof(answer);
    if (text) {
        blk = static_cast<char *>(malloc(used + tl));
        if (blk) {
            memcpy(blk + used, text, tl);
            used += tl;
        }
    }
    *text_ok = !text || blk;
    *body_ok = true;
    if (n > 0) {
        char *grown = static_cast<char *>(realloc(blk, used + n));
        if (grown) {
            memcpy(grown + used, body, n);
            blk = grown;
        } else {
            *body_ok = false;
        }
    }
    if (!blk) return nullptr;
    auto *a = reinterpret_cast<answer *>(blk);
    a->refs = 1;
    a->text = text && *text_ok ? blk + sizeof(answer) : nullptr;
    a->body = n > 0 && *body_ok ? reinterpret_cast<unsigned char *>(blk) + used : nullptr;
    a->body_len = a->body ? n : 0;
    return a;
}

void hold(answer *a) {
    if (a) __atomic_fetch_add(&a->refs, 1, __ATOMIC_RELAXED);
}

// The last holder frees; acq_rel orders every other holder's reads before it.
void drop(answer *a) {
    if (a && __atomic_fetch_sub(&a->refs, 1, __ATOMIC_ACQ_REL) == 1) free(a);
}

// One scripted route. There is at most one route per (method, url); method
// and url live as long as the route (until drannel_fake_reset), the answer is
// replaced whenever the pair is scripted afresh (null: no text, no body).
// Routes move when the table grows, so nothing outside g_l holds a pointer to
// one.
struct route {
    char *method;
    char *url;
    uint64_t key;  // hash of (method, url): lookups compare it before the texts
    int32_t kind;
    int32_t range_support;
    long code;
    answer *ans;
    int32_t drop_after;
    // Serving writes calls on every request while other threads' lookups read
    // the fields above: keep the two on different cache lines whatever the
    // array's (16-byte) alignment.
    unsigned char pad[76];
    uint64_t calls;
    unsigned char tail[56];
};
static_assert(sizeof(void *) == 8 ? offsetof(route, calls) == 128 && sizeof(route) == 192
                                   : offsetof(route, calls) == 112 && sizeof(route) == 176);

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

// FNV-1a over method, a zero byte and url: cheap enough to compute outside the
// lock for every request, and it spares the text comparisons on a miss.
uint64_t key_of(const char *method, const char *url) {
    uint64_t h = 14695981039346656037ULL;
    for (const char *p = method;; p++) {
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
        if (!*p) break;
    }
    for (const char *p = url; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    return h;
}

route *find(const char *method, const char *url, uint64_t key) {
    for (int32_t i = 0; i < g_n; i++) {
        route &r = g_routes[i];
        if (r.key == key && strcmp(r.url, url) == 0 && strcmp(r.method, method) == 0) return &r;
    }
    return nullptr;
}

route *find(const char *method, const char *url) { return find(method, url, key_of(method, url)); }

// *old receives the answer the route gave up; the caller drops it once g_l is
// released.
route *upsert(const char *method, const char *url, answer **old) {
    *old = nullptr;
    const uint64_t key = key_of(method, url);
    if (route *r = find(method, url, key)) {
        *old = r->ans;
        r->ans = nullptr;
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
    r.key = key;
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

// ---- Serving ------------------------------------------------------------------

// The Range request as the request states it; resolving it needs the file's
// length, which only the route knows.
struct range_ask {
    bool present = false;     // a valid "bytes=" value was given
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

using drannel_chars::is_blank;
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1*DIGIT at p, advancing it; a value past LLONG_MAX saturates there, as
// strtoll would read it. False when no digit is there.
bool read_pos(const char *&p, unsigned long long &v) {
    constexpr auto top = static_cast<unsigned long long>(LLONG_MAX);
    if (!is_digit(*p)) return false;
    v = 0;
    for (; is_digit(*p); p++) {
        const auto d = static_cast<unsigned long long>(*p - '0');
        v = v > (top - d) / 10 ? top : v * 10 + d;
    }
    return true;
}

// A value in the byte unit is a comma-separated list of "first-[last]" and
// "-count" elements (blanks and tabs around them, empty elements tolerated).
// Anything else is not a range at all and is ignored, as RFC 9110 has a
// server do, so that a client sending a malformed value sees the whole file
// here just as it would from a server, instead of a part it never asked for.
// Of a valid list only the first element is served.
range_ask read_range(const char *v) {
    if (!v || strncmp(v, "bytes=", 6) != 0) return {};
    range_ask a;
    const char *p = v + 6;
    for (;;) {
        while (is_blank(*p)) p++;
        if (*p == ',') {
            p++;
            continue;
        }
        if (!*p) break;
        range_ask e;
        e.present = true;
        if (*p == '-') {
            p++;
            if (!read_pos(p, e.count)) return {};
            e.suffix = true;
        } else {
            unsigned long long first = 0;
            if (!read_pos(p, first) || *p != '-') return {};
            p++;
            unsigned long long last = 0;
            if (read_pos(p, last)) {
                e.has_last = true;
                e.last = static_cast<long long>(last);
            }
            e.first = static_cast<long long>(first);
        }
        while (is_blank(*p)) p++;
        if (*p && *p != ',') return {};
        if (!a.present) a = e;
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
        (void)snprintf(status, sizeof status, "%ld", code);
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
    // A bearer token is a credential given without a user name.
    const bool cred = rq->username || ((rq->flags & DRANNEL_HTTP_F_BEARER) && rq->password);
    const int tl = snprintf(tail, sizeof tail, sum_tail, static_cast<unsigned long>(rq->body_len),
                            cred ? "true" : "false");
    if (tl < 0) return nullptr;
    size_t need = sizeof sum_method - 1 + escaped_len(rq->method, ml) + sizeof sum_url - 1 +
                  escaped_len(rq->url, ul) + sizeof sum_headers - 1 + static_cast<size_t>(tl) + 1;
    // A null array holds no lines, whatever the count says.
    const size_t count = rq->headers ? rq->header_count : 0;
    for (size_t i = 0; i < count; i++) {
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
    for (size_t i = 0; i < count; i++) {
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
    // A stand-in never laxer than the wire: whatever the libcurl transport
    // refuses before sending is refused here first, neither counted nor
    // summarised. Only the URL is not checked: here it is a route key.
    const drannel_refusals::refusal why = drannel_refusals::refused(rq, false);
    if (why != drannel_refusals::refusal::none) {
        *out_err = drannel_strdup(drannel_refusals::message(why, true));
        return -1;
    }
    // Everything that needs no shared state is done before the lock is taken.
    const bool head = strcmp(rq->method, "HEAD") == 0;
    const bool write = is_write(rq->method);
    const range_ask ask = read_range(drannel_header_get(rq, "Range"));
    const uint64_t key = key_of(rq->method, rq->url);
    const uint64_t get_key = head ? key_of("GET", rq->url) : 0;
    char *summary = record(rq);

    // Under the lock only the route's scalars are read and its answer is held.
    bool found = false;
    int32_t kind = DNF_CANNED;
    long code = 0;
    int32_t drop_after = 0;
    int32_t range_support = 0;
    answer *ans = nullptr;
    char *old = nullptr;
    {
        guard g(g_l);
        g_total++;
        if (write) g_writes++;
        old = g_last_req;
        g_last_req = summary;
        route *r = find(rq->method, rq->url, key);
        if (!r && head) r = find("GET", rq->url, get_key);
        if (r) {
            found = true;
            r->calls++;
            kind = r->kind;
            code = r->code;
            drop_after = r->drop_after;
            range_support = r->range_support;
            ans = r->ans;
            hold(ans);
        }
    }
    free(old);

    if (!found) {
        deliver(rq, 404, nullptr, nullptr, 0);
        *http_code = 404;
        return 0;
    }
    const char *text = ans ? ans->text : nullptr;
    const unsigned char *bytes = ans ? ans->body : nullptr;
    const size_t nbytes = ans ? ans->body_len : 0;
    switch (kind) {
    case DNF_FAIL:
        *out_err = drannel_strdup(text ? text : default_err);
        drop(ans);
        return -1;
    case DNF_FILE: {
        const range_answer ra = resolve(ask, nbytes, range_support);
        char hdrs[160];  // the 206 lines, the longest, need at most 122 bytes
        const auto ulen = static_cast<unsigned long>(nbytes);
        if (ra.code == 200)
            (void)snprintf(hdrs, sizeof hdrs, "Content-Length: %lu\nAccept-Ranges: bytes\n", ulen);
        else if (ra.code == 206)
            (void)snprintf(hdrs, sizeof hdrs,
                           "Content-Range: bytes %lld-%lld/%lu\nContent-Length: %lld\n", ra.first,
                           ra.last, ulen, ra.last - ra.first + 1);
        else
            (void)snprintf(hdrs, sizeof hdrs, "Content-Range: bytes */%lu\n", ulen);
        const bool some = !head && ra.first <= ra.last;
        deliver(rq, ra.code, hdrs, some ? bytes + ra.first : nullptr,
                some ? static_cast<size_t>(ra.last - ra.first + 1) : 0);
        drop(ans);
        *http_code = ra.code;
        return 0;
    }
    case DNF_DRIPROUTE: {
        if (!deliver(rq, code, text, nullptr, 0)) {
            int pieces = 0;
            for (size_t off = 0; off < nbytes;) {
                const size_t k = nbytes - off < piece ? nbytes - off : piece;
                if (rq->on_body && rq->on_body(rq->user, bytes + off, k)) break;
                pieces++;
                off += k;
                if (drop_after > 0 && pieces >= drop_after) break;
                dnf_sleep(piece_pause_ms);
            }
        }
        drop(ans);
        *http_code = code;
        return 0;
    }
    default:
        deliver(rq, code, text, bytes, nbytes);
        drop(ans);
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
    // The detached table is nobody else's any more: release it unlocked. An
    // answer still being delivered outlives its route through its reference.
    for (int32_t i = 0; i < n; i++) {
        route &r = routes[i];
        free(r.method);
        free(r.url);
        drop(r.ans);
    }
    free(routes);
    free(old);
}

namespace {

// Installs ans (already built, unlocked) as the answer of the route for the
// pair with the given kind; the route's scalars are set by fill under g_l.
// Returns false, and releases ans, when the route cannot be had.
template <class Fill>
bool install(const char *method, const char *url, answer *ans, Fill fill) {
    answer *old = nullptr;
    bool ok = false;
    {
        guard g(g_l);
        if (route *r = upsert(method, url, &old)) {
            r->ans = ans;
            fill(*r);
            ok = true;
        }
    }
    drop(old);
    if (!ok) drop(ans);
    return ok;
}

}  // namespace

extern "C" int drannel_fake_set(const char *method, const char *url, long http_code,
                                const char *headers, const unsigned char *body, size_t body_len) {
    if (!method || !url || !drannel_method_ok(method)) return -1;
    bool text_ok;
    bool body_ok;
    answer *a = make_answer(headers ? headers : "", body, body_len, &text_ok, &body_ok);
    const bool ok = install(method, url, a, [&](route &r) {
        r.kind = DNF_CANNED;
        r.code = http_code;
    });
    // A refused body copy alone leaves an empty body and still succeeds.
    return ok && text_ok ? 0 : -1;
}

extern "C" int drannel_fake_file(const char *url, const unsigned char *data, size_t n,
                                 int range_support) {
    if (!url) return -1;
    bool text_ok;
    bool body_ok;
    answer *a = make_answer(nullptr, data, n, &text_ok, &body_ok);
    const bool ok = install("GET", url, a, [&](route &r) {
        r.kind = DNF_FILE;
        r.range_support = range_support;
    });
    return ok && body_ok ? 0 : -1;
}

extern "C" int drannel_fake_drip(const char *url, long http_code, const unsigned char *data,
                                 size_t n, int drop_after) {
    if (!url) return -1;
    bool text_ok;
    bool body_ok;
    answer *a = make_answer(drip_headers, data, n, &text_ok, &body_ok);
    const bool ok = install("GET", url, a, [&](route &r) {
        r.drop_after = drop_after;
        r.kind = DNF_DRIPROUTE;
        r.code = http_code;
    });
    return ok && text_ok ? 0 : -1;
}

extern "C" int drannel_fake_fail(const char *method, const char *url, const char *transport_error) {
    if (!method || !url) return -1;
    bool text_ok;
    bool body_ok;
    answer *a = make_answer(transport_error ? transport_error : default_err, nullptr, 0, &text_ok,
                            &body_ok);
    const bool ok = install(method, url, a, [](route &r) { r.kind = DNF_FAIL; });
    // Without its copy the route still fails requests, with the default message.
    return ok && text_ok ? 0 : -1;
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
