/* SPDX-License-Identifier: MIT */
/*
 * drannel-http.h: the transport contract of libdrannel-http-transport.
 *
 * A host fills a drannel_http_request, hands it to a transport's request
 * operation and receives the status, the headers and the body through the
 * callbacks it placed in the record.
 *
 * Conventions
 *  1. Results. Operations that can fail return 0 on success and -1 on
 *     failure; predicates return 1 or 0; lookups return a pointer or null;
 *     callbacks return 0 to continue and non-zero to stop.
 *  2. request() returns 0 whenever an HTTP response was obtained, whatever its
 *     status (404 and 500 included), and also when a callback stopped the
 *     delivery. It returns -1 only when no response was obtained; then
 *     *http_code is 0 and *out_err holds a message (null if even that
 *     allocation failed).
 *  3. Ownership. Records handed into a call stay the caller's and are only
 *     read during the call. Everything the library hands out (messages,
 *     bodies, strings) comes from malloc and becomes the caller's: release it
 *     with the matching free_buf or with free(). Pointers passed to callbacks
 *     point into the transport's storage and are valid only during the call.
 *  4. Out-parameters (http_code, out_err, and those of the IO table) are
 *     required: they are written on every path and must not be null.
 *  5. Versioned records begin with struct_size; a receiver rejects a record
 *     smaller than it was built for and ignores anything beyond.
 *  6. Threads. The library creates none. Callbacks run on the thread that
 *     called request(), with no library lock held, so they may call back into
 *     the library. Both built-in transports serve concurrent requests.
 *  7. Nothing runs at load; all process-wide state starts zeroed.
 */
#ifndef DRANNEL_HTTP_H
#define DRANNEL_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "drannel-http-exports.h"
#include "drannel-io.h"

DRANNEL_BEGIN_DECLS

/* Ask for a gzip- or deflate-coded body; it is delivered undecoded, and the
 * server's Content-Encoding header is delivered with the others. */
#define DRANNEL_HTTP_F_COMPRESS 1u
/* Never abandon the exchange for moving too little data; stall_ms is ignored. */
#define DRANNEL_HTTP_F_NO_STALL 2u
/* Keep the connection for later requests (libcurl transport): the exchange
 * runs on an easy handle taken from a bounded process-wide pool, and the
 * connection, TLS session and DNS answer it leaves behind serve a later
 * flagged request to the same scheme, host and port. Nothing else of one
 * request reaches the next. Bounds: at most 16 idle handles, each keeping at
 * most 5 connections (80 in all); a connection idle for 60 s is closed, not
 * reused; kept sockets are close-on-exec. Only an exchange that ran to its
 * end leaves its connection: after a failure or a receiver's stop it is
 * closed, and the handle's connections to other origins stay kept. A
 * request whose method is not GET, HEAD, OPTIONS or TRACE, or that carries
 * a body, is sent at most once: when its kept connection closes before an
 * answer it fails with "connection closed before an answer" (libcurl sends
 * the others again on a new connection). Refusals ("bad request", ...) are
 * the same with the bit as
 * without, and take no handle. A child of fork() never uses its parent's
 * connections. The idle handles are never released while the process runs
 * (still reachable at exit). A library that predates the bit ignores it and
 * opens a new connection per request; the fake ignores it. See
 * doc/keep-alive.md. */
#define DRANNEL_HTTP_F_KEEP_ALIVE 4u
/* password holds a bearer token (RFC 6750), sent as "Authorization: Bearer
 * <token>" with the request itself, unasked, and with every request the
 * exchange makes to the server (never in a proxy's CONNECT); username must
 * be null. A null or empty token, one outside RFC 6750's b64token (letters,
 * digits, "-._~+/", then only "="), or a user name with the bit, is refused
 * with "bad request" before anything is sent. Caller Authorization lines
 * are still dropped: the token is the only way to send one. The fake
 * records the token as credentials given, never the token itself. A library
 * that predates the bit ignores it and sends no credentials at all (the
 * server answers 401). */
#define DRANNEL_HTTP_F_BEARER 8u

/* Size that callers put in drannel_http_request.struct_size, and the size of
 * drannel_http, as the build's data model lays the records out: 128 and 32
 * where pointers, size_t and long are 8 bytes (LP64: amd64, arm64, s390x),
 * 64 and 20 where they are 4 (ILP32: i386, armhf). */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define DRANNEL_HTTP_REQUEST_SIZE 128u
#define DRANNEL_HTTP_SIZE 32u
#else
#define DRANNEL_HTTP_REQUEST_SIZE 64u
#define DRANNEL_HTTP_SIZE 20u
#endif
/* The contract revision that drannel_http carries in abi. */
#define DRANNEL_HTTP_ABI 1u

typedef int (*drannel_on_header_fn)(void *user, const char *name, const char *value);
typedef int (*drannel_on_body_fn)(void *user, const void *data, size_t n);

/* One request and the callbacks that receive its response:
 * DRANNEL_HTTP_REQUEST_SIZE bytes. Zero the record, then fill it; every
 * member left zero takes its default. */
typedef struct drannel_http_request {
    uint32_t struct_size;             /* DRANNEL_HTTP_REQUEST_SIZE; below that rejected */
    const char *method;               /* required; sent as is, e.g. "GET" */
    const char *url;                  /* required; http(s) URL, or a fake route key */
    const char *const *headers;       /* complete lines "Name: value", no CR LF; null entries skipped */
    size_t header_count;              /* entries in headers */
    const void *body;                 /* null: no body; non-null with body_len 0: empty body */
    size_t body_len;                  /* bytes at body */
    const char *username;             /* null: no credentials (password ignored) unless F_BEARER */
    const char *password;             /* null with a username: the empty password; F_BEARER: the token */
    long timeout_ms;                  /* whole exchange; 0 or less: no limit */
    long connect_timeout_ms;          /* 0 or less: the transport's default (curl: 15000) */
    uint32_t flags;                   /* DRANNEL_HTTP_F_* bits; others ignored */
    long stall_ms;                    /* stall window; 0 or less: default (curl: 61 s) */
    drannel_on_header_fn on_header;   /* ":status" first, then each header; may be null */
    drannel_on_body_fn on_body;       /* body pieces of any size, 0 included; may be null */
    void *user;                       /* first argument of both callbacks, never dereferenced */
} drannel_http_request;

/* A transport: a constant record with static lifetime. Hold a pointer to it;
 * never copy, modify or release it. */
typedef struct drannel_http {
    uint32_t struct_size; /* DRANNEL_HTTP_SIZE */
    uint32_t abi;         /* 1 */
    void *ctx;            /* passed back as the first argument of both operations */
    /* Performs one exchange: see conventions 2 to 4 for results and ownership. */
    int (*request)(void *ctx, const drannel_http_request *rq, long *http_code, char **out_err);
    /* Releases a message that request() handed out; null is harmless. */
    void (*free_buf)(void *ctx, void *p);
} drannel_http;

/* The libcurl transport: real HTTP and HTTPS. Never null; always the same
 * record. Messages it can hand out: "bad request", "bad method",
 * "bad header", "out of memory", "curl_easy_init failed", or libcurl's own
 * text for a failed transfer. */
DRANNEL_API const drannel_http *drannel_http_curl(void);

/* The scriptable in-memory transport (see the drannel_fake_* functions).
 * Never null; always the same record. Messages: "fake: bad request",
 * "fake: bad method", or a failing route's message ("fake: transport failure"
 * by default). */
DRANNEL_API const drannel_http *drannel_http_fake(void);

/* The WinHTTP transport, which this platform does not have: always null. A
 * host must treat a null transport as unavailable. */
DRANNEL_API const drannel_http *drannel_http_winhttp(void);

/* ---- Fake transport scripting and inspection -------------------------------
 * One route table per process, guarded by one lock; every function here may be
 * called from any thread and from inside a callback of any request. Routes are
 * keyed by (method, URL), compared byte for byte; at most 256 routes. Every
 * argument is copied; the caller keeps ownership. Byte arguments may be null
 * only when their length is 0. */

/* Drops every route, both counters and the last request summary. */
DRANNEL_API void drannel_fake_reset(void);

/* Scripts a canned answer: status http_code, header text headers ("Name:
 * value" lines separated by \n, an optional \r before each \n; null for none)
 * and body_len bytes of body. Re-scripting a pair keeps its route and count.
 * Returns 0; -1 for a null method or URL, a method that is not a token, a
 * full table, or no memory for the route or its header text. A body that
 * cannot be copied leaves the route with an empty body and still returns 0. */
DRANNEL_API int drannel_fake_set(const char *method, const char *url, long http_code,
                                 const char *headers, const unsigned char *body, size_t body_len);

/* Scripts a file-like GET resource of n bytes honouring Range headers:
 * range_support 0 ignores them, 2 is strict (416 when the first or last
 * position lies at or past the end), any other value is lenient (416 only when
 * the first position does). A value that is not valid "bytes=" syntax (a
 * comma-separated list of "first-", "first-last" and "-count") is ignored:
 * 200 and the whole file; of a valid list the first element is served.
 * Returns 0; -1 for a null URL, a full table or no memory (a failed data copy
 * leaves a file of length 0). */
DRANNEL_API int drannel_fake_file(const char *url, const unsigned char *data, size_t n,
                                  int range_support);

/* Scripts a slow GET answer: status http_code, the header line
 * "Content-Type: application/octet-stream", then the body in 64-byte pieces
 * with a 10 ms pause after each, cut off after drop_after pieces when that is
 * above 0. Results as drannel_fake_set. */
DRANNEL_API int drannel_fake_drip(const char *url, long http_code, const unsigned char *data,
                                  size_t n, int drop_after);

/* Scripts a transport failure: requests on the pair return -1 with a copy of
 * transport_error (null: "fake: transport failure"). The method is not
 * validated. Returns 0; -1 for a null method or URL, a full table or no
 * memory (the route then fails with the default message). */
DRANNEL_API int drannel_fake_fail(const char *method, const char *url,
                                  const char *transport_error);

/* Requests served by the (method, URL) route, exact match, 0 when there is
 * none; with either argument null, every request accepted since the reset. */
DRANNEL_API unsigned long drannel_fake_calls(const char *method, const char *url);

/* Accepted requests whose method is PUT, MKCOL, DELETE, MOVE, COPY,
 * PROPPATCH, LOCK, UNLOCK or POST. */
DRANNEL_API unsigned long drannel_fake_writes_sent(void);

/* One-line JSON summary of the last accepted request:
 * {"method":"..","url":"..","headers":[".."],"body_len":N,"credentials":B}
 * where B is true when a user name, or with DRANNEL_HTTP_F_BEARER a token,
 * was given (the password and token never appear).
 * Null before the first request and after a reset. The text stays the
 * transport's: do not release it. It is replaced by the next accepted
 * request, so read it only while no other thread serves a fake request. */
DRANNEL_API const char *drannel_fake_last_request(void);

/* ---- IO adapter ------------------------------------------------------------ */

#define DRANNEL_IO_HTTP_MAGIC 0x444E4854u
#if UINTPTR_MAX > 0xFFFFFFFFu
#define DRANNEL_IO_HTTP_CTX_SIZE 24u
#else
#define DRANNEL_IO_HTTP_CTX_SIZE 16u
#endif

/* The context record behind a table made by drannel_io_over_http:
 * DRANNEL_IO_HTTP_CTX_SIZE bytes (24 on LP64, 16 on ILP32). */
typedef struct drannel_io_http_ctx {
    uint32_t magic;           /* DRANNEL_IO_HTTP_MAGIC */
    uint32_t struct_size;     /* DRANNEL_IO_HTTP_CTX_SIZE as written; readers accept that and above */
    const drannel_http *http; /* the transport serving the table */
    void *user;               /* the host's value; never read by the library */
} drannel_io_http_ctx;

/* Binds the process's single IO table to http and user and returns it; the
 * same pointer on every call. A null http returns null and leaves an earlier
 * binding in force. http is not validated here: a table bound to a record
 * that drannel_http_from_ctx rejects fails every call with
 * "io_over_http: no transport installed". The table's GET and POST hand out
 * bodies and messages that the host releases with the table's free_buf; a
 * transport's own non-zero result and message pass through unchanged, and a
 * call refused before the transport ("io_over_http: no transport installed",
 * "bad content type") leaves *out_body and *http_code as they were. A body
 * that could not be received whole is a failure (-1, "oom"), never a
 * silently short success. Not thread-safe against itself or against calls
 * through the table: the host serialises rebinding. */
DRANNEL_API const drannel_io *drannel_io_over_http(const drannel_http *http, void *user);

/* The transport behind a context record, or null when ctx is null, its magic
 * is not DRANNEL_IO_HTTP_MAGIC, its struct_size is below
 * DRANNEL_IO_HTTP_CTX_SIZE, or its transport is null, has struct_size below
 * DRANNEL_HTTP_SIZE, an abi other than 1 or a null request. */
DRANNEL_API const drannel_http *drannel_http_from_ctx(const void *ctx);

/* drannel_http_from_ctx(io->ctx); null when io or its ctx is null. */
DRANNEL_API const drannel_http *drannel_http_of(const drannel_io *io);

DRANNEL_END_DECLS

#endif /* DRANNEL_HTTP_H */
