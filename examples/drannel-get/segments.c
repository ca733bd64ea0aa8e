/* SPDX-License-Identifier: MIT */
/* drannel-get: ranged downloads, their segments and the threads that fetch them. */
#include "get.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct pool {
    struct job *j;
    long long chunk;
    int taken[MAX_SEGMENTS]; /* a thread owns the segment; guarded by j->shared.lock */
};

/* Ends every thread's work; the first failure's status and text are kept. */
static void job_stop(struct job *j, int status, const char *fmt, ...)
{
    va_list ap;
    pthread_mutex_lock(&j->shared.lock);
    if (!j->shared.stop) {
        j->shared.stop = 1;
        j->shared.status = status;
        va_start(ap, fmt);
        vsnprintf(j->shared.why, sizeof j->shared.why, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&j->shared.lock);
}

/* Ends every thread's work because an answer showed another version. */
static void job_changed(struct job *j)
{
    pthread_mutex_lock(&j->shared.lock);
    if (!j->shared.stop) j->shared.stop = j->shared.changed = 1;
    pthread_mutex_unlock(&j->shared.lock);
}

static int job_stopped(struct job *j)
{
    int s;
    pthread_mutex_lock(&j->shared.lock);
    s = j->shared.stop;
    pthread_mutex_unlock(&j->shared.lock);
    return s;
}

long long segments_done(const struct validators *v)
{
    long long n = 0;
    int i;
    for (i = 0; i < v->nseg; i++) n += v->seg[i].done;
    return n;
}

/* Fetches one segment in ranged GETs of at most one chunk, each into the
 * thread's collector, and writes each at its offset. Transport failures and
 * passing statuses are retried here, for this segment alone. */
static void fetch_segment(struct pool *p, drannel_collect *c, int i)
{
    struct job *j = p->j;
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    struct segment s;
    struct answer_ask q;
    int tries = 0;

    memset(&q, 0, sizeof q);
    q.origin = j->result.origin;
    q.end = j->result.last;
    q.ranged = q.segment = 1;
    q.md5 = expects_digest(o);
    pthread_mutex_lock(&j->shared.lock);
    s = j->version.v.seg[i];
    pthread_mutex_unlock(&j->shared.lock);
    while (s.done < span(s.first, s.last) && !job_stopped(j)) {
        const long long from = s.first + s.done;
        const long long to = span(from, s.last) > p->chunk ? last_of(from, p->chunk) : s.last;
        long long a, b, n;
        struct answer_verdict vd;
        struct validators snap;
        int save;
        long code = 0;
        char *err = NULL;
        char what[700];

        /* The collector keeps its block from one chunk to the next. */
        c->body.n = c->hdrs.n = 0;
        c->code = 0;
        c->truncated = c->stopped = 0;
        if (drannel_http_range(&j->wire.wrapped, o->url, from, to, c, &code, &err) != 0) {
            snprintf(what, sizeof what, "%s: %s (bytes %lld-%lld)", o->url,
                     err ? err : "transfer failed", from, to);
            j->wire.wrapped.free_buf(j->wire.wrapped.ctx, err);
            if (retry_wait(j, &tries, -1, what) == 0) continue;
            job_stop(j, EXIT_TRANSPORT, "%s", what);
            return;
        }
        if (c->stopped) {
            job_stop(j, EXIT_LOCAL, "out of memory for a chunk of %lld bytes", p->chunk);
            return;
        }
        q.first = from;
        q.last = to;
        answer_judge(&q, &j->version.v, c, &vd);
        pthread_mutex_lock(&j->shared.lock);
        j->report.http = code;
        if (vd.outcome == ANSWER_PART) check_answer(j, c);
        pthread_mutex_unlock(&j->shared.lock);
        switch (vd.outcome) {
        case ANSWER_PART: break;
        case ANSWER_CHANGED:
            /* If-Range failed (another version), or ranges are served no more. */
            job_changed(j);
            return;
        case ANSWER_WRONG_RANGE: {
            const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
            job_stop(j, EXIT_VERIFY, "%s: the server sent the wrong range for bytes %lld-%lld (Content-Range: %s)",
                     o->url, from, to, v ? v : "none");
            return;
        }
        default:
            snprintf(what, sizeof what, "%s: HTTP %ld (bytes %lld-%lld)", o->url, code, from, to);
            if (vd.outcome == ANSWER_HTTP_RETRY &&
                retry_wait(j, &tries, retry_after_s(c), what) == 0)
                continue;
            job_stop(j, EXIT_HTTP, "%s", what);
            return;
        }
        a = vd.a;
        b = vd.b;
        n = (long long)c->body.n < span(a, b) ? (long long)c->body.n : span(a, b);
        if (n == 0) {
            job_stop(j, EXIT_VERIFY, "%s: an empty answer for bytes %lld-%lld of %lld", o->url, from,
                     to, j->version.v.total);
            return;
        }
        if (output_write(j, c->body.p, (size_t)n, from - j->result.origin) != 0) {
            job_stop(j, EXIT_LOCAL, "%s: %s", path, strerror(errno));
            return;
        }
        s.done += n;
        tries = 0; /* retries count failures in a row */
        pthread_mutex_lock(&j->shared.lock);
        j->version.v.seg[i].done = s.done;
        j->bar.now += n;
        progress_draw(&j->bar, 0);
        save = now_s() - j->version.saved_at >= SAVE_INTERVAL_S;
        if (save) {
            j->version.saved_at = now_s();
            snap = j->version.v;
        }
        pthread_mutex_unlock(&j->shared.lock);
        /* The save waits for the disk; the other threads need not. */
        if (save) {
            pthread_mutex_lock(&j->shared.save_lock);
            version_save_from(j, &snap);
            pthread_mutex_unlock(&j->shared.save_lock);
        }
    }
}

static void *worker(void *arg)
{
    struct pool *p = arg;
    struct job *j = p->j;
    drannel_collect c;

    drannel_collect_init(&c, (size_t)p->chunk);
    for (;;) {
        int i;
        pthread_mutex_lock(&j->shared.lock);
        for (i = 0; i < j->version.v.nseg; i++)
            if (!p->taken[i] &&
                j->version.v.seg[i].done < span(j->version.v.seg[i].first, j->version.v.seg[i].last))
                break;
        if (j->shared.stop || i == j->version.v.nseg) {
            pthread_mutex_unlock(&j->shared.lock);
            break;
        }
        p->taken[i] = 1;
        pthread_mutex_unlock(&j->shared.lock);
        fetch_segment(p, &c, i);
    }
    drannel_collect_free(&c);
    return NULL;
}

/* Splits what is left of the result, from j->result.pos on, into at most threads
 * segments, behind one segment for the bytes already present. */
static void make_segments(struct job *j, int threads, long long size)
{
    long long from = j->result.origin + j->result.pos, rest = size - j->result.pos, per;
    const long long end = j->result.origin + size - 1;
    struct validators *v = &j->version.v;

    v->nseg = 0;
    if (j->result.pos > 0) {
        v->seg[0].first = j->result.origin;
        v->seg[0].last = from - 1;
        v->seg[0].done = j->result.pos;
        v->nseg = 1;
    }
    /* Rounded up without rest + threads - 1, which overflows for a
     * length near the largest (the segments would then outgrow seg[]). */
    per = rest / threads + (rest % threads != 0);
    if (threads > 1 && per < MIN_SEGMENT) per = MIN_SEGMENT;
    while (from <= end) {
        struct segment *s = &v->seg[v->nseg++];
        s->first = from;
        s->last = span(from, end) > per ? last_of(from, per) : end;
        s->done = 0;
        from = s->last + 1;
    }
}

/* The result in ranged GETs of chunk bytes on threads threads; returns an
 * exit status. The first GET (streamed) learns the length and validators,
 * unless segments recorded by an earlier run are being resumed. */
int segmented_get(struct job *j, int threads, long long chunk)
{
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    int restarts = 0;

    for (;;) {
        struct pool p;
        pthread_t tid[MAX_PARALLEL];
        int i, n = 0, started = 0;
        const int fresh = j->version.v.nseg == 0;
        long long size;

        if (fresh) {
            int st = stream_get(j, chunk < PROBE_MAX ? chunk : PROBE_MAX);
            if (st != EXIT_OK || j->result.fallback || j->result.complete) return st;
        }
        size = result_size(j);
        if (fresh) {
            if (size < 0) {
                note(o, "the server does not state the length; streaming the rest");
                return stream_get(j, 0);
            }
            if (j->result.pos >= size) return EXIT_OK;
            make_segments(j, threads, size);
        }
        /* The file first, then its validators with the new segments. */
        if (output_open(j) != 0) return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        if (fresh) version_save(j);
        if (j->out.in_order) threads = 1; /* its bytes must come in order */
        if (threads > 1) j->check.gap = 1; /* nor are the digests streamed then */

        memset(&p, 0, sizeof p);
        p.j = j;
        p.chunk = chunk;
        j->shared.stop = j->shared.changed = j->shared.status = 0;
        j->version.saved_at = now_s();
        j->bar.now = segments_done(&j->version.v);
        j->bar.total = size;
        progress_decide(&j->bar);
        for (i = 0; i < j->version.v.nseg; i++)
            if (j->version.v.seg[i].done < span(j->version.v.seg[i].first, j->version.v.seg[i].last))
                n++;
        if (n > threads) n = threads;
        for (i = 0; i < n; i++) {
            if (pthread_create(&tid[i], NULL, worker, &p) != 0) break;
            started++;
        }
        if (started == 0) worker(&p); /* no thread to be had: this one does it all */
        for (i = 0; i < started; i++) pthread_join(tid[i], NULL);
        progress_draw(&j->bar, 1);

        if (j->shared.changed) {
            const int st = restart_changed(j, &restarts);
            if (st != EXIT_OK) return st;
            continue;
        }
        if (j->shared.status != 0) {
            version_save(j);
            return fail(j->shared.status, "%s%s", j->shared.why,
                        o->output && j->version.keep ? " (rerun with --resume to continue)" : "");
        }
        j->result.pos = size;
        if (!j->out.in_order && ftruncate(j->out.fd, (off_t)size) != 0)
            return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        return EXIT_OK;
    }
}
