/* SPDX-License-Identifier: MIT */
/*
 * drannel-io.h: the host's IO table.
 *
 * A context pointer and three operations: a whole-body GET, a whole-body POST
 * and a release function. drannel_io_over_http (drannel-http.h) makes one
 * from any transport.
 *
 * Conventions
 *  1. http_get and http_post return 0 on success: *out_body holds the body as
 *     a NUL-terminated heap string (an empty body gives an empty string, never
 *     null) and *http_code the status, whatever it is. Any other result is a
 *     failure and *out_err holds a message (null if it could not be
 *     allocated); a body holding a zero byte, which such a string cannot
 *     carry whole, is one ("body holds a zero byte: use the transport's
 *     request for binary bodies", with *http_code the status).
 *  2. out_body, http_code and out_err are required and must not be null.
 *  3. Everything handed out through out_body and out_err is released with the
 *     same table's free_buf (null is harmless).
 *  4. The table carries no size or version field; its layout is four
 *     pointers in the order below.
 */
#ifndef DRANNEL_IO_H
#define DRANNEL_IO_H

#include "drannel-http-exports.h"

DRANNEL_BEGIN_DECLS

typedef struct drannel_io {
    void *ctx; /* handed back as the first argument of every operation */
    int (*http_get)(void *ctx, const char *url, char **out_body, long *http_code,
                    char **out_err);
    /* body is sent up to its first NUL (null: the empty body); content_type
     * null means "application/x-www-form-urlencoded". */
    int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                     char **out_body, long *http_code, char **out_err);
    void (*free_buf)(void *ctx, void *p);
} drannel_io;

DRANNEL_END_DECLS

#endif /* DRANNEL_IO_H */
