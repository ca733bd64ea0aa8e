/* SPDX-License-Identifier: MIT */
/* Tour: the host's IO table, served by any transport.
 *   tour_io */
#include <stdio.h>
#include <string.h>

#include "drannel-http.h"
#include "drannel-io.h"

/* [readme] */
/* Host code that knows nothing but its IO table. */
static int register_name(const drannel_io *io, const char *url, const char *name, long *code)
{
    char *body = NULL, *err = NULL;
    if (io->http_post(io->ctx, url, name, "text/plain", &body, code, &err) != 0) {
        fprintf(stderr, "POST %s: %s\n", url, err ? err : "out of memory");
        io->free_buf(io->ctx, err);
        return -1;
    }
    printf("POST %s: %ld %s\n", url, *code, body); /* body: a NUL-terminated heap string */
    io->free_buf(io->ctx, body);
    return 0;
}

int main(void)
{
    /* The same table over drannel_http_curl() would talk to a real server. */
    const drannel_io *io = drannel_io_over_http(drannel_http_fake(), NULL);
    char *body = NULL, *err = NULL;
    long code = 0;
    int ok;

    drannel_fake_set("POST", "fake://api/names", 201, "Location: /names/7\n",
                     (const unsigned char *)"created", 7);
    ok = register_name(io, "fake://api/names", "drannel", &code) == 0 && code == 201;
    /* What went out: the Content-Type line the table built, and the body's size. */
    ok = ok && strstr(drannel_fake_last_request(), "\"Content-Type: text/plain\"") != NULL &&
         strstr(drannel_fake_last_request(), "\"body_len\":7") != NULL &&
         drannel_fake_writes_sent() == 1;

    /* A GET with nothing scripted: 404 is an answer, with an empty body. */
    ok = ok && io->http_get(io->ctx, "fake://api/missing", &body, &code, &err) == 0 &&
         code == 404 && strcmp(body, "") == 0;
    io->free_buf(io->ctx, body);

    /* The transport behind a table can be found again. */
    ok = ok && drannel_http_of(io) == drannel_http_fake();
    drannel_fake_reset();
    printf("%s\n", ok ? "io ok" : "io WRONG");
    return !ok;
}
/* [/readme] */
