/* SPDX-License-Identifier: MIT */
/* drannel-get: the wrapping transport, which adds to every request what the options and the
 * version in force ask for. */
#include "get.h"

#include <stdio.h>
#include <string.h>

/* The wrapper adds what drannel_http_range cannot send: the -H lines, the
 * If-Range line on a ranged request, and the per-exchange time limit. */
int wire_request(void *ctx, const drannel_http_request *rq, long *code, char **err)
{
    const struct job *j = ctx;
    const struct options *o = j->o;
    const char *lines[MAX_HEADERS + 4];
    drannel_http_request r = *rq;
    size_t n, i;

    /* Our own requests carry one line (Range) at most; two fit. */
    for (n = 0; n < rq->header_count && n < 2; n++) lines[n] = rq->headers[n];
    for (i = 0; i < o->header_count; i++) lines[n++] = o->headers[i];
    if (j->wire.if_range[0] && drannel_header_get(rq, "Range")) lines[n++] = j->wire.if_range;
    if (j->wire.condition[0]) lines[n++] = j->wire.condition;
    r.headers = lines;
    r.header_count = n;
    r.timeout_ms = o->timeout_ms;
    /* -u and --oauth2-bearer; the library checks them and refuses a bad one. */
    if (o->bearer) {
        r.password = o->bearer;
        r.flags |= DRANNEL_HTTP_F_BEARER;
    } else if (o->user) {
        r.username = o->user;
        r.password = o->password;
    }
    /* Ranged downloads make many requests to one server: one connection
     * serves them all where the library keeps connections. */
    if (j->wire.keep_alive) r.flags |= DRANNEL_HTTP_F_KEEP_ALIVE;
    if (o->verbose) {
        char text[4096];
        size_t at = (size_t)snprintf(text, sizeof text, "> %s %s%s\n", r.method, r.url,
                                     j->wire.keep_alive ? " (keep-alive)" : "");
        for (i = 0; i < n && at < sizeof text; i++)
            at += (size_t)snprintf(text + at, sizeof text - at, "> %s\n", lines[i]);
        fputs(text, stderr);
    }
    return j->wire.inner->request(j->wire.inner->ctx, &r, code, err);
}

void wire_free(void *ctx, void *p)
{
    const struct job *j = ctx;
    j->wire.inner->free_buf(j->wire.inner->ctx, p);
}

/* Sets (or clears) the If-Range line from the validators in force. */
void wire_set_if_range(struct job *j)
{
    const char *v = j->version.have ? if_range_value(&j->version.v) : NULL;
    j->wire.if_range[0] = '\0';
    if (v && drannel_header_line("If-Range", v, j->wire.if_range, sizeof j->wire.if_range) != 0)
        j->wire.if_range[0] = '\0';
}
