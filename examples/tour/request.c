/* SPDX-License-Identifier: MIT */
/* Tour: one request through a transport, with callbacks.
 *   tour_request URL */
#include <stdio.h>
#include <string.h>

#include "drannel-http.h"

/* [readme] */
static int on_header(void *user, const char *name, const char *value)
{
    (void)user;
    printf("%s: %s\n", name, value); /* ":status" first, then each header */
    return 0;                        /* non-zero stops the delivery */
}

static int on_body(void *user, const void *data, size_t n)
{
    (void)data;                      /* pieces of any size, 0 included */
    *(size_t *)user += n;
    return 0;
}

int main(int argc, char **argv)
{
    const drannel_http *h = drannel_http_curl();
    const char *lines[] = {"Accept: text/plain"};
    drannel_http_request rq;
    size_t got = 0;
    long status;
    char *err;

    memset(&rq, 0, sizeof rq); /* every member left zero takes its default */
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = argc > 1 ? argv[1] : "http://127.0.0.1:8080/hello.txt";
    rq.headers = lines;
    rq.header_count = 1;
    rq.timeout_ms = 10000;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &got;

    if (h->request(h->ctx, &rq, &status, &err) != 0) { /* no HTTP response at all */
        fprintf(stderr, "request failed: %s\n", err ? err : "out of memory");
        h->free_buf(h->ctx, err);
        return 1;
    }
    printf("status %ld, %zu body bytes\n", status, got); /* a 404 is a response too */
    return status == 200 ? 0 : 1;
}
/* [/readme] */
