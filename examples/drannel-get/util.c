/* SPDX-License-Identifier: MIT */
/* drannel-get: messages, the clock, saturating byte arithmetic. */
#include "get.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* One message per call, so that lines from several threads never mix. */
void say(const char *fmt, va_list ap)
{
    char msg[1024];
    int n = snprintf(msg, sizeof msg, "drannel-get: ");
    vsnprintf(msg + n, sizeof msg - (size_t)n - 1, fmt, ap);
    strcat(msg, "\n");
    fputs(msg, stderr);
}

void note(const struct options *o, const char *fmt, ...)
{
    va_list ap;
    if (o->quiet) return;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
}

/* The last failure said on each thread: the thread that runs a download
 * reports it in words (report.c). */
static __thread char g_failure[1024];

int fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
    va_start(ap, fmt);
    vsnprintf(g_failure, sizeof g_failure, fmt, ap);
    va_end(ap);
    return status;
}

const char *last_failure(void)
{
    return g_failure;
}

void clear_failure(void)
{
    g_failure[0] = '\0';
}

/* 0 ranks lowest, then 6 (not modified: nothing went wrong, nothing new
 * came), then 1 to 5 by number. */
static int status_rank(int st)
{
    return st == EXIT_OK ? 0 : st == EXIT_NOT_MODIFIED ? 1 : st + 1;
}

int worse_status(int a, int b)
{
    return status_rank(b) > status_rank(a) ? b : a;
}

double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

void sleep_ms(long ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* b - a + 1, saturating: ranges may end at LLONG_MAX. */
long long span(long long a, long long b)
{
    return b - a >= LLONG_MAX - 1 ? LLONG_MAX : b - a + 1;
}

/* a + n - 1, saturating. */
long long last_of(long long a, long long n)
{
    return n - 1 > LLONG_MAX - a ? LLONG_MAX : a + n - 1;
}
