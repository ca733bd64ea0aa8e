/* SPDX-License-Identifier: MIT */
/* Tour: a ranged download into a capped collector, on any transport.
 *   tour_range [URL-of-the-alphabet]   (without a URL: the fake transport) */
#include <stdio.h>
#include <string.h>

#include "drannel-http-util.h"
#include "drannel-http.h"

/* [readme] */
/* Bytes start..end of url into out (NUL-terminated); returns their count or -1. */
static long fetch_part(const drannel_http *h, const char *url, long long start, long long end,
                       char *out, size_t n)
{
    drannel_collect c;
    long status;
    char *err = NULL;
    long long a, b, total;
    const char *cr;
    long got = -1;

    drannel_collect_init(&c, n - 1); /* never hold more than out can take */
    if (drannel_http_range(h, url, start, end, &c, &status, &err) != 0) {
        fprintf(stderr, "%s: %s\n", url, err ? err : "out of memory");
        h->free_buf(h->ctx, err);
        return -1;
    }
    cr = drannel_hdrs_get(&c.hdrs, "Content-Range"); /* case does not matter */
    if (status == 206 && cr && drannel_content_range(cr, &a, &b, &total) == 0)
        printf("206: bytes %lld-%lld of %lld\n", a, b, total);
    else if (status == 200) /* range ignored: the bytes before start were dropped */
        printf("200: whole resource, trimmed to start at byte %lld\n", start);
    if (status == 200 || status == 206) {
        memcpy(out, c.body.p ? (const char *)c.body.p : "", c.body.n);
        out[c.body.n] = '\0';
        got = (long)c.body.n;
    }
    drannel_collect_free(&c);
    return got;
}
/* [/readme] */

int main(int argc, char **argv)
{
    static const char abc[] = "abcdefghijklmnopqrstuvwxyz";
    const drannel_http *h = argc > 1 ? drannel_http_curl() : drannel_http_fake();
    const char *url = argc > 1 ? argv[1] : "fake://files/alphabet";
    char part[8], more[32];
    int ok;

    /* A file route honours Range headers, like a real server. */
    drannel_fake_file("fake://files/alphabet", (const unsigned char *)abc, 26, 1);
    ok = fetch_part(h, url, 10, 15, part, sizeof part) == 6 && strcmp(part, "klmnop") == 0;
    /* The cap stops a server that sends more than asked for. */
    ok = ok && fetch_part(h, url, 20, 40, part, 4) == 3 && strcmp(part, "uvw") == 0;
    /* A canned route ignores ranges and answers 200 with everything: the bytes
     * before start are dropped, those after end are kept. */
    drannel_fake_set("GET", "fake://files/canned", 200, NULL, (const unsigned char *)abc, 26);
    ok = ok && fetch_part(drannel_http_fake(), "fake://files/canned", 10, 12, more, sizeof more) == 16 &&
         strcmp(more, "klmnopqrstuvwxyz") == 0;
    drannel_fake_reset();
    printf("%s\n", ok ? "ranges ok" : "ranges WRONG");
    return !ok;
}
