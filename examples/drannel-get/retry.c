/* SPDX-License-Identifier: MIT */
/* drannel-get: which failures are retried, Retry-After, and the back-off between tries. */
#include "get.h"

#include <errno.h>
#include <limits.h>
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

/* n digits at s as a number; -1 when any of them is not a digit. */
static int digits(const char *s, int n)
{
    int v = 0, i;
    for (i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

int http_date(const char *v, long long *secs)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static const char days[] = "MonTueWedThuFriSatSun";
    int d, y, hh, mm, ss, m, k;
    /* IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT", exactly. */
    if (!v || strlen(v) != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' ||
        v[16] != ' ' || v[19] != ':' || v[22] != ':' || strcmp(v + 25, " GMT") != 0)
        return -1;
    for (k = 0; k < 7 && memcmp(days + 3 * k, v, 3) != 0; k++) {
    }
    if (k == 7) return -1;
    for (m = 0; m < 12 && memcmp(months + 3 * m, v + 8, 3) != 0; m++) {
    }
    if (m == 12) return -1;
    m++;
    d = digits(v + 5, 2);
    y = digits(v + 12, 4);
    hh = digits(v + 17, 2);
    mm = digits(v + 20, 2);
    ss = digits(v + 23, 2);
    if (d < 1 || d > 31 || y < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60)
        return -1;
    *secs = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
    return 0;
}

long long retry_after_parse(const char *v, long long now)
{
    long long secs;
    if (!v) return -1;
    if (*v >= '0' && *v <= '9') {
        /* delta-seconds: any run of digits; one too large for a number is
         * as far beyond every cap as the largest. */
        secs = 0;
        for (; *v >= '0' && *v <= '9'; v++)
            secs = secs > (LLONG_MAX - 9) / 10 ? LLONG_MAX : secs * 10 + (*v - '0');
        return *v ? -1 : secs;
    }
    if (http_date(v, &secs) != 0) return -1;
    /* A date already past means at once. */
    return secs > now ? secs - now : 0;
}

/* The Retry-After of an answer in seconds from now; -1 when absent or unread. */
long long retry_after_s(const drannel_collect *c)
{
    return retry_after_parse(drannel_hdrs_get(&c->hdrs, "Retry-After"), (long long)time(NULL));
}

long backoff_ms(int tries, unsigned long long random)
{
    long full = BACKOFF_FIRST_MS;
    int k;
    for (k = 0; k < tries && full < BACKOFF_MAX_MS; k++) full *= 2;
    if (full > BACKOFF_MAX_MS) full = BACKOFF_MAX_MS;
    return full / 2 + (long)(random % (unsigned long long)(full / 2 + 1));
}

enum retry_verdict retry_plan(int tries, int retries, long long after_s, unsigned long long random,
                              double left_s, long *delay_ms)
{
    *delay_ms = 0;
    if (tries >= retries) return RETRY_NONE_LEFT;
    if (after_s > RETRY_AFTER_MAX_S) return RETRY_TOO_LONG;
    *delay_ms = after_s >= 0 ? (long)after_s * 1000 : backoff_ms(tries, random);
    if (left_s >= 0 && (double)*delay_ms / 1000.0 > left_s) {
        *delay_ms = 0;
        return RETRY_PAST_DEADLINE;
    }
    return RETRY_WAIT;
}

static unsigned long long next_random(struct job *j)
{
    /* xorshift64*: jitter only, no secrecy needed. */
    j->retry.rng ^= j->retry.rng >> 12;
    j->retry.rng ^= j->retry.rng << 25;
    j->retry.rng ^= j->retry.rng >> 27;
    return j->retry.rng * 2685821657736338717ULL;
}

/* Waits before retry number *tries + 1 and counts it (see retry_plan). -1
 * when no retry is left, in count or time, or when the server asks for a
 * longer wait than drannel-get gives (said on stderr, even with -q: it is
 * why the run ends). Safe on any thread: the caller holds no lock; *stop
 * ends the wait early. */
int retry_wait(struct job *j, int *tries, long long after_s, const char *what)
{
    const struct options *o = j->o;
    unsigned long long rnd;
    long delay;
    double until, start = now_s();

    pthread_mutex_lock(&j->shared.lock);
    rnd = next_random(j);
    pthread_mutex_unlock(&j->shared.lock);
    switch (retry_plan(*tries, o->retries, after_s, rnd,
                       j->retry.deadline > 0
                           ? (j->retry.deadline > start ? j->retry.deadline - start : 0)
                           : -1,
                       &delay)) {
    case RETRY_NONE_LEFT: return -1;
    case RETRY_TOO_LONG:
        fail(0, "%s; no retry: the server asks to wait %lld s (Retry-After), more than the %d s "
                "drannel-get waits", what, after_s, RETRY_AFTER_MAX_S);
        return -1;
    case RETRY_PAST_DEADLINE:
        fail(0, "%s; no retry: --retry-max-time would pass", what);
        return -1;
    case RETRY_WAIT: break;
    }
    until = start + (double)delay / 1000.0;
    ++*tries;
    note(o, "%s; retry %d of %d in %.1f s", what, *tries, o->retries, (double)delay / 1000.0);
    for (;;) {
        double left = until - now_s();
        int stop;
        pthread_mutex_lock(&j->shared.lock);
        stop = j->shared.stop;
        pthread_mutex_unlock(&j->shared.lock);
        if (stop) return -1;
        if (left <= 0) return 0;
        sleep_ms(left > 0.1 ? 100 : (long)(left * 1000) + 1);
    }
}
