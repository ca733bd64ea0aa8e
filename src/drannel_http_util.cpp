// The transport core: byte buffer and strings, header and range helpers, the
// response collector and ranged GET, and the IO context lookups.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"

// The records below cross the library's boundary: their layout is the ABI.
static_assert(sizeof(drannel_http_request) == 128);
static_assert(offsetof(drannel_http_request, struct_size) == 0);
static_assert(offsetof(drannel_http_request, method) == 8);
static_assert(offsetof(drannel_http_request, url) == 16);
static_assert(offsetof(drannel_http_request, headers) == 24);
static_assert(offsetof(drannel_http_request, header_count) == 32);
static_assert(offsetof(drannel_http_request, body) == 40);
static_assert(offsetof(drannel_http_request, body_len) == 48);
static_assert(offsetof(drannel_http_request, username) == 56);
static_assert(offsetof(drannel_http_request, password) == 64);
static_assert(offsetof(drannel_http_request, timeout_ms) == 72);
static_assert(offsetof(drannel_http_request, connect_timeout_ms) == 80);
static_assert(offsetof(drannel_http_request, flags) == 88);
static_assert(offsetof(drannel_http_request, stall_ms) == 96);
static_assert(offsetof(drannel_http_request, on_header) == 104);
static_assert(offsetof(drannel_http_request, on_body) == 112);
static_assert(offsetof(drannel_http_request, user) == 120);
static_assert(sizeof(drannel_http) == 32);
static_assert(offsetof(drannel_http, abi) == 4);
static_assert(offsetof(drannel_http, ctx) == 8);
static_assert(offsetof(drannel_http, request) == 16);
static_assert(offsetof(drannel_http, free_buf) == 24);
static_assert(sizeof(drannel_buf) == 24);
static_assert(offsetof(drannel_buf, n) == 8);
static_assert(offsetof(drannel_buf, cap) == 16);
static_assert(sizeof(drannel_collect) == 72);
static_assert(offsetof(drannel_collect, hdrs) == 24);
static_assert(offsetof(drannel_collect, code) == 48);
static_assert(offsetof(drannel_collect, max) == 56);
static_assert(offsetof(drannel_collect, truncated) == 64);
static_assert(offsetof(drannel_collect, stopped) == 68);
static_assert(sizeof(drannel_io) == 32);
static_assert(offsetof(drannel_io, http_get) == 8);
static_assert(offsetof(drannel_io, http_post) == 16);
static_assert(offsetof(drannel_io, free_buf) == 24);
static_assert(sizeof(drannel_io_http_ctx) == 24);
static_assert(offsetof(drannel_io_http_ctx, struct_size) == 4);
static_assert(offsetof(drannel_io_http_ctx, http) == 8);
static_assert(offsetof(drannel_io_http_ctx, user) == 16);

namespace {

constexpr size_t first_cap = 64;
constexpr size_t max_doublable = size_t{1} << (sizeof(size_t) * 8 - 1);

// RFC 7230 tchar: digits, letters and these fifteen bytes.
constexpr char extra[] = "!#$%&'*+-.^_`|~";

constexpr struct TokenTable {
    bool ok[256] = {};
    constexpr TokenTable() {
        for (int c = '0'; c <= '9'; c++) ok[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) ok[c] = true;
        for (int c = 'a'; c <= 'z'; c++) ok[c] = true;
        for (const char *e = extra; *e; e++) ok[static_cast<unsigned char>(*e)] = true;
    }
} token_table;

constexpr size_t max_method_len = 32;

bool tchar_ok(unsigned char c) { return token_table.ok[c]; }

} // namespace

// ---- Byte buffer and strings -----------------------------------------------

extern "C" int drannel_buf_add(drannel_buf *b, const void *d, size_t n) {
    size_t need = b->n + n;
    if (need < b->n || need + 1 < need) return -1;
    need += 1;
    if (need > b->cap) {
        size_t nc = b->cap ? b->cap : first_cap;
        while (nc < need) {
            if (nc >= max_doublable) return -1;
            nc *= 2;
        }
        auto *np = static_cast<unsigned char *>(realloc(b->p, nc));
        if (!np) return -1;
        b->p = np;
        b->cap = nc;
    }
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
        if (!tchar_ok(static_cast<unsigned char>(m[len]))) return 0;
    return len <= max_method_len ? 1 : 0;
}

extern "C" int drannel_header_line(const char *name, const char *value, char *out, size_t n) {
    if (!name || !*name || !out || n < 4) return -1;
    size_t nl = 0;
    for (; name[nl]; nl++)
        if (!tchar_ok(static_cast<unsigned char>(name[nl]))) return -1;
    if (!value) value = "";
    size_t vl = 0;
    for (; value[vl]; vl++) {
        const auto c = static_cast<unsigned char>(value[vl]);
        if (c < 0x20 || c == 0x7F) return -1;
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
