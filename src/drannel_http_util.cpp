// SPDX-License-Identifier: MIT
// The transport core: byte buffer and strings, header and range helpers, the
// response collector and ranged GET, and the IO context lookups.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"
#include "drannel_chars.h"
#include "drannel_layout.h"

// The records below cross the library's boundary: their layout is the ABI.
#define DRANNEL_SIZE_IS(rec, lp64, ilp32) \
    static_assert(sizeof(rec) == DRANNEL_LAYOUT_PICK(lp64, ilp32), #rec);
#define DRANNEL_MEMBER_AT(rec, member, lp64, ilp32) \
    static_assert(offsetof(rec, member) == DRANNEL_LAYOUT_PICK(lp64, ilp32), #rec "." #member);
DRANNEL_LAYOUT(DRANNEL_SIZE_IS, DRANNEL_MEMBER_AT)
#undef DRANNEL_SIZE_IS
#undef DRANNEL_MEMBER_AT
static_assert(sizeof(void *) == sizeof(size_t) && sizeof(size_t) == sizeof(long),
              "a data model other than LP64 and ILP32");
static_assert(sizeof(drannel_http_request) == DRANNEL_HTTP_REQUEST_SIZE);
static_assert(sizeof(drannel_http) == DRANNEL_HTTP_SIZE);
static_assert(sizeof(drannel_io_http_ctx) == DRANNEL_IO_HTTP_CTX_SIZE);

namespace {

constexpr size_t first_cap = 64;
constexpr size_t max_doublable = size_t{1} << (sizeof(size_t) * 8 - 1);


constexpr size_t max_method_len = 32;

// Header names compare with ASCII-only folding: a locale must never change
// which header a lookup finds.
constexpr unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool same_folded(const unsigned char *x, const unsigned char *y, size_t k) {
    for (size_t i = 0; i < k; i++)
        if (fold(x[i]) != fold(y[i])) return false;
    return true;
}

// A Content-Range number, read as strtoll reads base 10 (leading white
// space, a sign, saturation on overflow). Returns the byte after the digits,
// or null when there were none.
const char *number(const char *p, long long *out) {
    char *end = nullptr;
    const long long v = strtoll(p, &end, 10);
    if (end == p) return nullptr;
    *out = v;
    return end;
}

constexpr char status_name[] = ":status";
constexpr char bad_range_args[] = "bad range args";

} // namespace

// ---- Byte buffer and strings -----------------------------------------------

namespace {

// Copies a short piece without a call: two overlapping moves cover any
// length in their range, which keeps small appends (header bytes, 16-byte
// records) from paying for a library memcpy call each.
inline void copy_small(unsigned char *dst, const unsigned char *src, size_t n) {
    if (n >= 8) {
        uint64_t a;
        uint64_t z;
        memcpy(&a, src, 8);
        memcpy(&z, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &z, 8);
    } else if (n >= 4) {
        uint32_t a;
        uint32_t z;
        memcpy(&a, src, 4);
        memcpy(&z, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &z, 4);
    } else {
        for (size_t i = 0; i < n; i++) dst[i] = src[i];
    }
}

constexpr size_t small_copy = 16;

// Grows b so that it holds at least need bytes; 0, or -1 with b unchanged.
[[gnu::noinline]] int grow(drannel_buf *b, size_t need) {
    size_t nc = b->cap ? b->cap : first_cap;
    while (nc < need) {
        if (nc >= max_doublable) return -1;
        nc *= 2;
    }
    auto *np = static_cast<unsigned char *>(realloc(b->p, nc));
    if (!np) return -1;
    b->p = np;
    b->cap = nc;
    return 0;
}

} // namespace

extern "C" int drannel_buf_add(drannel_buf *b, const void *d, size_t n) {
    // Room for the piece and the terminator: cap - n cannot wrap, since a
    // buffer with a block always has cap > n, and an empty one has cap == n == 0.
    if (n < b->cap - b->n) {
        unsigned char *dst = b->p + b->n;
        const auto *src = static_cast<const unsigned char *>(d);
        if (n <= small_copy)
            copy_small(dst, src, n);
        else
            memcpy(dst, src, n);
        b->n += n;
        b->p[b->n] = 0;
        return 0;
    }
    size_t need = b->n + n;
    if (need < b->n || need + 1 < need) return -1;
    need += 1;
    if (need > b->cap && grow(b, need) != 0) return -1;
    if (n) memcpy(b->p + b->n, d, n);
    b->n += n;
    b->p[b->n] = 0;
    return 0;
}

extern "C" int drannel_buf_addc(drannel_buf *b, unsigned char c) {
    // The common case needs no growth: skip the general path's arithmetic.
    if (b->n + 1 < b->cap) {
        b->p[b->n++] = c;
        b->p[b->n] = 0;
        return 0;
    }
    return drannel_buf_add(b, &c, 1);
}

extern "C" int drannel_buf_adds(drannel_buf *b, const char *s) {
    return drannel_buf_add(b, s, strlen(s));
}

extern "C" void drannel_buf_free(drannel_buf *b) {
    free(b->p);
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
}

extern "C" char *drannel_strndup(const char *s, size_t n) {
    if (n == SIZE_MAX) return nullptr;
    auto *r = static_cast<char *>(malloc(n + 1));
    if (!r) return nullptr;
    if (n) memcpy(r, s, n);
    r[n] = 0;
    return r;
}

extern "C" char *drannel_strdup(const char *s) {
    if (!s) return nullptr;
    return drannel_strndup(s, strlen(s));
}

// ---- Header and range helpers ------------------------------------------------

extern "C" int drannel_method_ok(const char *m) {
    if (!m || !*m) return 0;
    size_t len = 0;
    for (; m[len]; len++)
        if (!drannel_chars::is_tchar(static_cast<unsigned char>(m[len]))) return 0;
    return len <= max_method_len ? 1 : 0;
}

extern "C" int drannel_header_line(const char *name, const char *value, char *out, size_t n) {
    if (!name || !*name || !out || n < 4) return -1;
    size_t nl = 0;
    for (; name[nl]; nl++)
        if (!drannel_chars::is_tchar(static_cast<unsigned char>(name[nl]))) return -1;
    if (!value) value = "";
    size_t vl = 0;
    for (; value[vl]; vl++) {
        if (drannel_chars::is_ctl(static_cast<unsigned char>(value[vl]))) return -1;
    }
    // "%s: %s", cut to n-1 bytes when it does not fit.
    const size_t len = nl + 2 + vl;
    size_t at = 0;
    auto put = [&](const char *s, size_t k) {
        const size_t room = n - 1 - at;
        const size_t take = k < room ? k : room;
        memcpy(out + at, s, take);
        at += take;
    };
    put(name, nl);
    put(": ", 2);
    put(value, vl);
    out[at] = 0;
    return len < n ? 0 : -1;
}

extern "C" const char *drannel_header_get(const drannel_http_request *rq, const char *name) {
    if (!rq || !rq->headers || !name || !*name) return nullptr;
    const size_t k = strlen(name);
    const auto *want = reinterpret_cast<const unsigned char *>(name);
    for (size_t i = 0; i < rq->header_count; i++) {
        const auto *line = reinterpret_cast<const unsigned char *>(rq->headers[i]);
        if (!line) continue;
        // The line's NUL never folds equal to a byte of name, so the
        // comparison stops there and never reads past a short line.
        size_t j = 0;
        while (j < k && fold(line[j]) == fold(want[j])) j++;
        if (j < k || line[k] != ':') continue;
        const unsigned char *v = line + k + 1;
        while (drannel_chars::is_blank(*v)) v++;
        return reinterpret_cast<const char *>(v);
    }
    return nullptr;
}

extern "C" const char *drannel_hdrs_get(const drannel_buf *hdrs, const char *name) {
    if (!hdrs || !name || !hdrs->p || hdrs->n == 0) return nullptr;
    const size_t k = strlen(name);
    const unsigned char *p = hdrs->p;
    const size_t n = hdrs->n;
    // Only the n bytes of content are trusted: a block cut inside an entry
    // (the collector ran out of memory, or a holder lowered n) has no NUL of
    // its own at the end, so every NUL is searched for within the content.
    size_t at = 0;
    while (at < n) {
        const auto *nul = static_cast<const unsigned char *>(memchr(p + at, 0, n - at));
        if (!nul) return nullptr;  // trailing name without its NUL
        const size_t nn = static_cast<size_t>(nul - (p + at));
        const size_t v = at + nn + 1;
        const auto *vend = v < n ? static_cast<const unsigned char *>(memchr(p + v, 0, n - v))
                                 : nullptr;
        // A value that runs to the end of the content is incomplete: it
        // neither matches nor lets the walk go on.
        if (!vend) return nullptr;
        if (nn == k && same_folded(p + at, reinterpret_cast<const unsigned char *>(name), k))
            return reinterpret_cast<const char *>(p + v);
        at = static_cast<size_t>(vend - p) + 1;
    }
    return nullptr;
}

extern "C" int drannel_content_range(const char *v, long long *a, long long *b, long long *total) {
    *a = -1;
    *b = -1;
    *total = -1;
    if (!v || strncmp(v, "bytes", 5) != 0) return -1;
    const char *p = v + 5;
    while (*p == ' ') p++;
    bool have_last = false;
    if (*p == '*') {
        p++;
    } else if (*p) {
        long long first = 0;
        const char *e = number(p, &first);
        if (!e || *e != '-' || first < 0) return -1;
        *a = first;
        p = e + 1;
        if (*p == '*') {
            p++;
        } else {
            long long last = 0;
            e = number(p, &last);
            if (!e || last < 0 || (*e != '/' && *e)) return -1;
            *b = last;
            if (last < first) return -1;
            have_last = true;
            p = e;
        }
    }
    if (!*p) return 0;
    if (*p != '/') return -1;
    p++;
    if (*p == '*') return 0;
    long long len = 0;
    const char *e = number(p, &len);
    if (!e || len < 0 || *e) return -1;
    if (have_last && len < *a) return -1;
    *total = len;
    return 0;
}

// ---- Response collector and ranged GET ---------------------------------------

extern "C" void drannel_collect_init(drannel_collect *c, size_t max) {
    memset(c, 0, sizeof *c);
    c->max = max;
}

extern "C" void drannel_collect_free(drannel_collect *c) {
    drannel_buf_free(&c->body);
    drannel_buf_free(&c->hdrs);
}

extern "C" int drannel_collect_header(void *user, const char *name, const char *value) {
    auto *c = static_cast<drannel_collect *>(user);
    if (!name) name = "";
    if (strcmp(name, status_name) == 0) {
        // No value carries no code: keep the one already known rather than
        // inventing 0.
        if (value) c->code = strtol(value, nullptr, 10);
        return 0;
    }
    if (!value) value = "";
    if (drannel_buf_adds(&c->hdrs, name) != 0 || drannel_buf_addc(&c->hdrs, 0) != 0 ||
        drannel_buf_adds(&c->hdrs, value) != 0 || drannel_buf_addc(&c->hdrs, 0) != 0) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

extern "C" int drannel_collect_body(void *user, const void *data, size_t n) {
    auto *c = static_cast<drannel_collect *>(user);
    const size_t have = c->body.n;
    // have + n > max, written so that a huge n cannot wrap around.
    if (c->max && (have > c->max || n > c->max - have)) {
        if (have < c->max && drannel_buf_add(&c->body, data, c->max - have) != 0)
            c->stopped = 1;  // short of the cap as well: the host must know
        c->truncated = 1;
        return 1;
    }
    if (n == 0) return 0;
    if (drannel_buf_add(&c->body, data, n) != 0) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

extern "C" int drannel_http_range(const drannel_http *h, const char *url, long long start,
                                  long long end, drannel_collect *c, long *status,
                                  char **out_err) {
    if (!h || !h->request || !url || !c || start < 0 || start > end) {
        *out_err = drannel_strdup(bad_range_args);
        return -1;
    }
    // Two 19-digit numbers make the longest line 52 bytes.
    char line[128];
    (void)snprintf(line, sizeof line, "Range: bytes=%lld-%lld", start, end);
    const char *const lines[1] = {line};

    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url;
    rq.headers = lines;
    rq.header_count = 1;
    rq.on_header = drannel_collect_header;
    rq.on_body = drannel_collect_body;
    rq.user = c;
    const int r = h->request(h->ctx, &rq, status, out_err);

    // A 200 carries the resource from its first byte: the server ignored the
    // range. Drop what precedes start so the body begins where asked.
    const auto skip = static_cast<size_t>(start);
    if (r == 0 && *status == 200 && start > 0 && c->body.n > skip) {
        memmove(c->body.p, c->body.p + skip, c->body.n - skip);
        c->body.n -= skip;
        // Keep the buffer's promise that a zero byte follows the content, so
        // a host reading the body as a string never sees the stale tail.
        c->body.p[c->body.n] = 0;
    }
    return r;
}

// ---- IO context lookups ----------------------------------------------------

extern "C" const drannel_http *drannel_http_from_ctx(const void *ctx) {
    if (!ctx) return nullptr;
    const auto *c = static_cast<const drannel_io_http_ctx *>(ctx);
    if (c->magic != DRANNEL_IO_HTTP_MAGIC) return nullptr;
    if (c->struct_size < DRANNEL_IO_HTTP_CTX_SIZE) return nullptr;
    const drannel_http *h = c->http;
    if (!h) return nullptr;
    if (h->struct_size < DRANNEL_HTTP_SIZE) return nullptr;
    if (h->abi != DRANNEL_HTTP_ABI) return nullptr;
    if (!h->request) return nullptr;
    return h;
}

extern "C" const drannel_http *drannel_http_of(const drannel_io *io) {
    if (!io || !io->ctx) return nullptr;
    return drannel_http_from_ctx(io->ctx);
}
