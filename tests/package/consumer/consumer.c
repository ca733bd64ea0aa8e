/* SPDX-License-Identifier: MIT */
/* A program outside the project that uses the installed library: it must
 * compile as C99 against the installed headers and link against the installed
 * shared object alone. */
#include <stdio.h>
#include <string.h>

#include <drannel-http-util.h>
#include <drannel-http.h>

static int fail(const char *what)
{
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(void)
{
    static const char url[] = "fake://consumer/hello";
    static const unsigned char abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    const drannel_http *h = drannel_http_fake();
    drannel_collect c;
    unsigned char md[16];
    long status = 0;
    char *err = NULL;
    const char *type;
    int rc;

    if (drannel_http_winhttp() != NULL) return fail("winhttp transport should be absent");
    if (h == NULL || h->struct_size != DRANNEL_HTTP_SIZE || h->abi != DRANNEL_HTTP_ABI)
        return fail("fake transport record");
    if (drannel_fake_set("GET", url, 200, "Content-Type: text/plain\n",
                         (const unsigned char *)"hello, world", 12) != 0)
        return fail("drannel_fake_set");

    drannel_collect_init(&c, 0);
    rc = drannel_http_range(h, url, 7, 11, &c, &status, &err);
    if (rc != 0) return fail(err ? err : "drannel_http_range");
    type = drannel_hdrs_get(&c.hdrs, "content-type");
    /* The canned route ignores the range and answers 200 with the whole body;
     * the ranged GET then drops the bytes before the start. */
    if (status != 200 || c.body.n != 5 || memcmp(c.body.p, "world", 5) != 0 || type == NULL ||
        strcmp(type, "text/plain") != 0) {
        drannel_collect_free(&c);
        return fail("unexpected ranged answer");
    }
    drannel_collect_free(&c);

    drannel_md5("abc", 3, md);
    if (memcmp(md, abc_md5, sizeof md) != 0) return fail("md5 of \"abc\"");

    drannel_fake_reset();
    printf("consumer ok\n");
    return 0;
}
