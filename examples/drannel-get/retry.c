/* SPDX-License-Identifier: MIT */
/* drannel-get: which failures are retried, Retry-After, and the back-off between tries. */
#include "get.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int retryable_status(long code)
{
    return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

/* Days from 1970-01-01 to the given civil date (proleptic Gregorian). */
static long long days_from_civil(long long y, int m, int d)
{
    long long era, yoe, doy, doe;
    y -= m <= 2;
    era = (y >= 0 ? y : y - 399) / 400;
    yoe = y - era * 400;
    doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* A Retry-After value in milliseconds from now: delta-seconds or an
 * IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 when absent or unread. */
long retry_after_ms(const drannel_collect *c)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *v = drannel_hdrs_get(&c->hdrs, "Retry-After");
    char mon[4];
    int d, y, hh, mm, ss, m;
    long long secs;
    if (!v) return -1;
    if (*v >= '0' && *v <= '9') {
        char *end;
        errno = 0;
        secs = strtoll(v, &end, 10);
        if (errno || *end) return -1;
    } else {
        const char *p;
        if (strlen(v) != 29 || sscanf(v + 5, "%2d %3s %4d %2d:%2d:%2d", &d, mon, &y, &hh, &mm, &ss) != 6 ||
            strcmp(v + 25, " GMT") != 0)
            return -1;
        p = strstr(months, mon);
        if (!p || (p - months) % 3) return -1;
        m = (int)(p - months) / 3 + 1;
        secs = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss - (long long)time(NULL);
        if (secs < 0) secs = 0;
    }
    return secs > RETRY_AFTER_MAX_MS / 1000 ? RETRY_AFTER_MAX_MS : (long)secs * 1000;
}

static unsigned long long next_random(struct job *j)
{
    /* xorshift64*: jitter only, no secrecy needed. */
    j->rng ^= j->rng >> 12;
    j->rng ^= j->rng << 25;
    j->rng ^= j->rng >> 27;
    return j->rng * 2685821657736338717ULL;
}

/* Waits before retry number *tries + 1 and counts it: Retry-After when the
 * server gave one, else exponential back-off with jitter (half to all of
 * 1 s, 2 s, 4 s ... up to 30 s). -1 when no retry is left, in count or time.
 * Safe on any thread: the caller holds no lock; *stop ends the wait early. */
int retry_wait(struct job *j, int *tries, long after_ms, const char *what)
{
    const struct options *o = j->o;
    long delay;
    double until;
    if (*tries >= o->retries) return -1;
    if (after_ms >= 0) {
        delay = after_ms;
    } else {
        long full = BACKOFF_FIRST_MS;
        int k;
        for (k = 0; k < *tries && full < BACKOFF_MAX_MS; k++) full *= 2;
        if (full > BACKOFF_MAX_MS) full = BACKOFF_MAX_MS;
        pthread_mutex_lock(&j->lock);
        delay = full / 2 + (long)(next_random(j) % (unsigned long long)(full / 2 + 1));
        pthread_mutex_unlock(&j->lock);
    }
    until = now_s() + (double)delay / 1000.0;
    if (j->deadline > 0 && until > j->deadline) {
        note(o, "%s; no retry: --retry-max-time would pass", what);
        return -1;
    }
    ++*tries;
    note(o, "%s; retry %d of %d in %.1f s", what, *tries, o->retries, (double)delay / 1000.0);
    for (;;) {
        double left = until - now_s();
        int stop;
        pthread_mutex_lock(&j->lock);
        stop = j->stop;
        pthread_mutex_unlock(&j->lock);
        if (stop) return -1;
        if (left <= 0) return 0;
        sleep_ms(left > 0.1 ? 100 : (long)(left * 1000) + 1);
    }
}
