/* SPDX-License-Identifier: MIT */
/* Tour: MD5 of a byte string, one call.
 *   tour_md5 */
#include <stdio.h>
#include <string.h>

#include "drannel-http-util.h"

/* [readme] */
static void md5_hex(const void *p, size_t n, char hex[33])
{
    unsigned char md[16];
    int i;
    drannel_md5(p, n, md); /* 16 raw bytes; cannot fail, allocates nothing */
    for (i = 0; i < 16; i++) sprintf(hex + 2 * i, "%02x", md[i]);
}

int main(void)
{
    char hex[33];
    int ok;

    md5_hex("abc", 3, hex);
    printf("md5(\"abc\") = %s\n", hex);
    ok = strcmp(hex, "900150983cd24fb0d6963f7d28e17f72") == 0; /* RFC 1321, A.5 */
    md5_hex(NULL, 0, hex);
    ok = ok && strcmp(hex, "d41d8cd98f00b204e9800998ecf8427e") == 0;
    return !ok;
}
/* [/readme] */
