/* SPDX-License-Identifier: MIT */
/* drannel-get: what an answer says, read from its status and headers alone. */
#include "get.h"

#include <errno.h>
#include <stdlib.h>

/* The Content-Range of an answer; -1 when absent or malformed, or when its
 * range runs backwards or past the length it states: *total is then -1. */
int content_range(const drannel_collect *c, long long *a, long long *b, long long *total)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
    if (!v) {
        *a = *b = *total = -1;
        return -1;
    }
    if (drannel_content_range(v, a, b, total) != 0) return -1;
    if (*a >= 0 && *b >= 0 && (*b < *a || (*total >= 0 && *b >= *total))) {
        *total = -1;
        return -1;
    }
    return 0;
}

long long content_length(const drannel_collect *c)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Length");
    char *end;
    long long n;
    if (!v) return -1;
    errno = 0;
    n = strtoll(v, &end, 10);
    return (errno || end == v || *end || n < 0) ? -1 : n;
}
