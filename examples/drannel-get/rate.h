/* SPDX-License-Identifier: MIT */
/*
 * drannel-get's rate unit: --limit-rate as one token bucket that every
 * thread of a run (segments and workers) draws from.
 *
 * The clock is the caller's: every call takes "now" in seconds on any clock
 * that does not go back (now_s), so the bucket itself never reads the time
 * and never sleeps; it says how long to wait. Nothing here does I/O.
 */
#ifndef DRANNEL_GET_RATE_H
#define DRANNEL_GET_RATE_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bucket holds at most this many seconds of the rate, so a thread that
 * was idle starts again with at most a tenth of a second's worth at once. */
#define RATE_BURST_S 0.1

struct rate {
    pthread_mutex_t lock; /* guards the members below */
    double per_s;         /* bytes per second, > 0 */
    double burst;         /* bytes the bucket holds when full: per_s * RATE_BURST_S, >= 1 */
    double tokens;        /* bytes that may pass now; below 0 a debt that time pays off */
    double at;            /* the clock when tokens was last brought up to date */
};

/* A rate: a whole number of bytes per second, with an optional K, M or G
 * suffix (either case; powers of 1024), at least 1 and no more than
 * LLONG_MAX. 0, or -1 for anything else (a sign, a fraction, blanks, another
 * suffix, a zero), with *out untouched. */
int rate_parse(const char *s, long long *out);

/* Starts a full bucket of per_s bytes a second (per_s > 0) at time now. 0,
 * or -1 when the lock cannot be made. */
int rate_init(struct rate *r, long long per_s, double now);
void rate_destroy(struct rate *r);

/* Takes n bytes out of the bucket at time now and returns how many seconds
 * the caller waits before handing them on (0: at once). Bytes are always
 * taken, so the waits of all threads add up: together they pass per_s bytes
 * a second however they share them. A now earlier than the last call's
 * (another thread read the clock later but took the lock first) adds
 * nothing to the bucket, and the wait still counts from the caller's now.
 * Any thread may call it. */
double rate_take(struct rate *r, size_t n, double now);

#ifdef __cplusplus
}
#endif

#endif
