/* SPDX-License-Identifier: MIT */
/* A host that defines names the library uses inside itself: a C function
 * and, under their mangled names, a C++ function and a table. Linked with
 * the library (the static archive above all), it must link without a
 * duplicate definition, and each side must keep its own: the library's
 * MD5 and method check work, the host's definitions answer for the host. */
#include <stdio.h>
#include <string.h>

#include <drannel-http-util.h>

int drannel_curl_fuzz_headers(void);
int drannel_curl_fuzz_headers(void) { return 7; }

static int host_init_calls;
void host_md5_init(void *ctx) __asm__("_Z16drannel_md5_initP15drannel_md5_ctx");
void host_md5_init(void *ctx)
{
    (void)ctx;
    host_init_calls++;
}

/* All zero: were the library to use it, no method would be valid. */
extern const unsigned char host_token_table[256] __asm__("_ZN13drannel_chars11token_tableE");
const unsigned char host_token_table[256] = {0};

int main(void)
{
    static const unsigned char abc_md5[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                              0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    unsigned char md[16];

    drannel_md5("abc", 3, md);
    if (memcmp(md, abc_md5, sizeof md) != 0 || host_init_calls != 0) {
        fprintf(stderr, "clash: the library's MD5 used the host's function\n");
        return 1;
    }
    if (drannel_method_ok("GET") != 1 || host_token_table['G'] != 0) {
        fprintf(stderr, "clash: the library's method check used the host's table\n");
        return 1;
    }
    host_md5_init(NULL);
    if (drannel_curl_fuzz_headers() != 7 || host_init_calls != 1) {
        fprintf(stderr, "clash: the host's own functions were replaced\n");
        return 1;
    }
    printf("clash ok\n");
    return 0;
}
