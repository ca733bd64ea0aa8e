/* SPDX-License-Identifier: MIT */
/*
 * drannel-http-util.h: the byte buffer, strings, header and range helpers,
 * the response collector, the ranged GET and MD5.
 *
 * Conventions
 *  1. Results: 0 on success and -1 on failure; predicates 1 or 0; lookups a
 *     pointer into the caller's data, or null. Nothing here produces a
 *     message except drannel_http_range.
 *  2. Memory comes from malloc/realloc and is released with free (or
 *     drannel_buf_free for a buffer's block). A failed append leaves the
 *     buffer exactly as it was.
 *  3. Threads: nothing here keeps state or takes a lock. A buffer or a
 *     collector belongs to one thread at a time; the helpers may run on any
 *     number of threads at once.
 *  4. Collected header block: a drannel_buf whose content is, per header in
 *     arrival order, the name, a NUL, the value, a NUL. n counts every byte.
 */
#ifndef DRANNEL_HTTP_UTIL_H
#define DRANNEL_HTTP_UTIL_H

#include <stddef.h>

#include "drannel-http-exports.h"
#include "drannel-http.h"

DRANNEL_BEGIN_DECLS

/* ---- Byte buffer ------------------------------------------------------------
 * Zero the record to make an empty buffer. After every successful append
 * cap >= n + 1 and p[n] == 0 (the terminator is not counted in n); the
 * content may itself hold zero bytes. Capacity starts at 64 on the first
 * append (even of 0 bytes) and doubles; it never shrinks. A holder may lower
 * n directly, or take p over and release it with free. */
typedef struct drannel_buf {
    unsigned char *p; /* heap block, null until the first append */
    size_t n;         /* content bytes, excluding the terminating zero */
    size_t cap;       /* size of the block at p; 0 while p is null */
} drannel_buf;

/* Appends n bytes at d (d may be null when n is 0; it must not point into b's
 * own block). 0, or -1 with the buffer unchanged when the size overflows or
 * the heap refuses to grow the block. */
DRANNEL_API int drannel_buf_add(drannel_buf *b, const void *d, size_t n);
/* Appends one byte; 0 appends a separator that counts in n. As drannel_buf_add. */
DRANNEL_API int drannel_buf_addc(drannel_buf *b, unsigned char c);
/* Appends the string s (non-null) without its terminator. As drannel_buf_add. */
DRANNEL_API int drannel_buf_adds(drannel_buf *b, const char *s);
/* Releases the block and leaves an empty buffer; harmless on an empty one. */
DRANNEL_API void drannel_buf_free(drannel_buf *b);

/* A new heap copy of the n bytes at s (zero bytes included) plus a
 * terminator; null when memory runs out. Release with free. */
DRANNEL_API char *drannel_strndup(const char *s, size_t n);
/* A new heap copy of s; null for a null s or when memory runs out. */
DRANNEL_API char *drannel_strdup(const char *s);

/* ---- Header and range helpers ---------------------------------------------- */

/* 1 when m is 1 to 32 token characters (RFC 7230 tchar), else 0. */
DRANNEL_API int drannel_method_ok(const char *m);

/* Writes "name: value" and a NUL into out (n bytes). name must be a non-empty
 * token; value (null: empty) must hold no byte below 0x20 and no 0x7F.
 * Returns 0; -1 when an argument is refused (out untouched) or when the line
 * does not fit (out then holds its first n-1 bytes and a NUL). */
DRANNEL_API int drannel_header_line(const char *name, const char *value, char *out, size_t n);

/* The value of the first request header line named name (ASCII case folded,
 * the colon right after the name), past the blanks and tabs after the colon
 * (empty, not null, when nothing follows; trailing blanks kept). Null entries
 * are skipped. Null when none matches, name is empty, or rq or name is null.
 * Points into the request's own line. */
DRANNEL_API const char *drannel_header_get(const drannel_http_request *rq, const char *name);

/* The value of the first entry named name (ASCII case folded, exact length;
 * an empty name finds only an empty one) in a collected header block, as
 * stored; null when none matches or hdrs, name or the block's p is null or n
 * is 0. Never reads past hdrs->n bytes: a block cut inside an entry ends the
 * lookup with null, both for a trailing name without its NUL and for a value
 * that runs to the end without its NUL. Points into the block; valid until
 * the block is appended to or freed. */
DRANNEL_API const char *drannel_hdrs_get(const drannel_buf *hdrs, const char *name);

/* Parses a Content-Range value "bytes A-B/T" (also "*" forms and omissions)
 * into *a, *b and *total, -1 meaning absent. Numbers are read as strtoll reads
 * base 10; one too large saturates at LLONG_MAX and is accepted. All three
 * outputs (required) are written on every call. Returns 0, or -1 on refusal:
 * then *total is -1 and *a, *b hold the positions read before the refusal
 * (else -1). */
DRANNEL_API int drannel_content_range(const char *v, long long *a, long long *b,
                                      long long *total);

/* ---- Response collector and ranged GET ------------------------------------ */

/* Gathers a whole response. Point a request's on_header at
 * drannel_collect_header, on_body at drannel_collect_body and user at the
 * collector. 72 bytes (40 on a 32-bit build). */
typedef struct drannel_collect {
    drannel_buf body; /* body bytes as received; never longer than max when max != 0 */
    drannel_buf hdrs; /* collected header block, without ":status" */
    long code;        /* from ":status"; 0 until one arrives */
    size_t max;       /* body cap in bytes; 0: none */
    int truncated;    /* 1 once a body byte was refused for the cap; never cleared but by init */
    int stopped;      /* 1 once a callback stopped the delivery for lack of memory
                         (hdrs or body then incomplete); a cap leaves it 0 */
} drannel_collect;

/* Zeroes every field (without releasing anything) and sets the cap. */
DRANNEL_API void drannel_collect_init(drannel_collect *c, size_t max);
/* Releases both buffers; code, max, truncated and stopped keep their values.
 * Harmless twice. */
DRANNEL_API void drannel_collect_free(drannel_collect *c);

/* on_header callback; user is the collector. ":status" (exact case) sets
 * code as strtol reads base 10, and a null value leaves code unchanged; any
 * other header is appended to hdrs (a null name or value as empty). Returns 0,
 * or 1 with stopped set when memory ran out (hdrs may then end inside the
 * entry). */
DRANNEL_API int drannel_collect_header(void *user, const char *name, const char *value);

/* on_body callback; user is the collector. Appends the piece and returns 0
 * (a piece of 0 bytes changes nothing). A piece that would take the body past
 * max (when max != 0) stores what fits, sets truncated and returns 1; one that
 * brings it to exactly max is stored whole. Returns 1 with stopped set when
 * memory ran out, the body then short of what arrived (truncated stays 0;
 * it is 1 as well when what fitted under the cap could not be stored). */
DRANNEL_API int drannel_collect_body(void *user, const void *data, size_t n);

/* GETs bytes start..end (inclusive) of url through h into c, with one
 * "Range: bytes=start-end" line; c collects the status, headers and body
 * (added to whatever it holds: c is neither initialised nor released here).
 * When the exchange returned 0 with status 200, start > 0 and the body is
 * longer than start bytes, the server ignored the range: the first start
 * bytes are removed in place (after the cap was applied) and a zero byte
 * again follows the shortened body. A 206 or any other status is
 * left as received. Returns the transport's result with *status and *out_err
 * as it left them (-1: the transport's message, release with free); or -1
 * with "bad range args" (heap, release with free; null if memory ran out)
 * when h, h->request, url or c is null, start is negative or start > end,
 * and then no request is made and *status and c are not touched. */
DRANNEL_API int drannel_http_range(const drannel_http *h, const char *url, long long start,
                                   long long end, drannel_collect *c, long *status,
                                   char **out_err);

/* ---- Digest ------------------------------------------------------------------ */

/* Writes the 16-byte MD5 digest (RFC 1321, raw bytes) of the n bytes at p to
 * out. p may be null when n is 0. Cannot fail; allocates nothing. */
DRANNEL_API void drannel_md5(const void *p, size_t n, unsigned char out[16]);

DRANNEL_END_DECLS

#endif /* DRANNEL_HTTP_UTIL_H */
