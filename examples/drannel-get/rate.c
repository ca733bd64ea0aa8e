/* SPDX-License-Identifier: MIT */
/* drannel-get: the token bucket of --limit-rate. */
#include "get.h"

#include "rate.h"

#include <limits.h>

int rate_parse(const char *s, long long *out)
{
    long long n = 0, unit = 1;
    if (*s < '0' || *s > '9') return -1;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (n > (LLONG_MAX - (*s - '0')) / 10) return -1;
        n = n * 10 + (*s - '0');
    }
    if (*s == 'K' || *s == 'k') unit = 1024LL, s++;
    else if (*s == 'M' || *s == 'm') unit = 1024LL * 1024, s++;
    else if (*s == 'G' || *s == 'g') unit = 1024LL * 1024 * 1024, s++;
    if (*s || n == 0 || n > LLONG_MAX / unit) return -1;
    *out = n * unit;
    return 0;
}

int rate_init(struct rate *r, long long per_s, double now)
{
    r->per_s = (double)per_s;
    r->burst = r->per_s * RATE_BURST_S;
    if (r->burst < 1) r->burst = 1;
    r->tokens = r->burst;
    r->at = now;
    return pthread_mutex_init(&r->lock, NULL) == 0 ? 0 : -1;
}

void rate_destroy(struct rate *r)
{
    pthread_mutex_destroy(&r->lock);
}

double rate_take(struct rate *r, size_t n, double now)
{
    double wait = 0;
    pthread_mutex_lock(&r->lock);
    if (now > r->at) {
        /* Refill, up to what the bucket holds; a debt is paid off first. */
        double room = r->burst - r->tokens, gain = (now - r->at) * r->per_s;
        r->tokens += gain < room ? gain : room;
        r->at = now;
    }
    r->tokens -= (double)n;
    /* The debt is paid off from the bucket's clock, which may be ahead of
     * the caller's. */
    if (r->tokens < 0) wait = -r->tokens / r->per_s + (r->at - now);
    pthread_mutex_unlock(&r->lock);
    return wait;
}
