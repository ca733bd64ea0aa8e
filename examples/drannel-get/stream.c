/* SPDX-License-Identifier: MIT */
/* drannel-get: streamed exchanges, each answer judged before its body is written. */
#include "get.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


/* Prints the status and the collected header block (name NUL value NUL ...). */
static void print_headers(const drannel_collect *c)
{
    size_t i = 0;
    printf(":status: %ld\n", c->code);
    while (i < c->hdrs.n) {
        const char *name = (const char *)c->hdrs.p + i;
        const char *value = name + strlen(name) + 1;
        printf("%s: %s\n", name, value);
        i = (size_t)(value + strlen(value) + 1 - (const char *)c->hdrs.p);
    }
    printf("\n");
    fflush(stdout);
}

/* Size of the whole result once the resource's length is known; else -1. */
long long result_size(const struct job *j)
{
    long long end;
    if (!j->version.have || j->version.v.total < 0) return -1;
    end = j->version.v.total - 1;
    if (j->result.last >= 0 && j->result.last < end) end = j->result.last;
    return end < j->result.origin ? 0 : span(j->result.origin, end);
}

/* One streamed exchange. */
struct exchange {
    struct job *j;
    drannel_collect c;  /* status and headers only: the body goes to the output */
    struct answer_ask q;
    struct answer_verdict vd; /* the judge's, once begun */
    long long skip;     /* leading body bytes still to drop */
    long long limit;    /* body bytes still wanted; -1: all */
    long long expect;   /* result bytes this answer promises; -1: unknown */
    long long got;      /* result bytes written from this answer */
    long long after_s;  /* Retry-After in seconds; -1: none */
    int begun;
    int local;          /* a local failure ended it: saved_errno, else why */
    int saved_errno;
    char why[600];
};

/* 1 when the caller's own -H lines ask for a range. */
static int caller_range(const struct options *o)
{
    drannel_http_request rq;
    memset(&rq, 0, sizeof rq);
    rq.headers = o->headers;
    rq.header_count = o->header_count;
    return drannel_header_get(&rq, "Range") != NULL;
}

static int local_failure(struct exchange *x)
{
    x->local = 1;
    x->saved_errno = errno;
    return 1;
}

/* Judges the answer once its headers are complete (at the first body bytes,
 * or after the exchange when there were none), and acts on the verdict. 1
 * means stop the delivery. */
static int begin(struct exchange *x)
{
    struct job *j = x->j;
    const struct options *o = j->o;
    const struct answer_verdict *vd = &x->vd;
    struct validators nv;

    if (x->begun) return x->local || !answer_writes(vd->outcome);
    x->begun = 1;
    if (o->include && !j->out.printed) {
        print_headers(&x->c);
        j->out.printed = 1;
    }

    x->q.continuing = j->result.pos > 0;
    x->q.kept_part = j->result.kept_part;
    x->q.to_stdout = j->out.in_order;
    answer_judge(&x->q, j->version.have ? &j->version.v : NULL, &x->c, &x->vd);
    j->report.http = x->c.code;
    x->skip = vd->skip;
    x->limit = vd->limit;
    switch (vd->outcome) {
    case ANSWER_HTTP_RETRY:
    case ANSWER_HTTP_ERROR: {
        const char *loc = drannel_hdrs_get(&x->c.hdrs, "Location");
        x->after_s = retry_after_s(&x->c);
        snprintf(x->why, sizeof x->why, "HTTP %ld%s%s", x->c.code, loc ? ", not following " : "",
                 loc ? loc : "");
        return 1;
    }
    case ANSWER_PART_FOR_WHOLE: {
        const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
        snprintf(x->why, sizeof x->why, "the server sent a part (206, Content-Range: %s) for a "
                 "request of the whole resource", v ? v : "none");
        return 1;
    }
    case ANSWER_WRONG_RANGE: {
        const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
        snprintf(x->why, sizeof x->why, "the server sent the wrong range (Content-Range: %s)",
                 v ? v : "none");
        return 1;
    }
    case ANSWER_PAST_END:
        snprintf(x->why, sizeof x->why,
                 "HTTP 416 in effect: the server ignored the range, and its %lld bytes end "
                 "before byte %lld",
                 vd->total, j->result.origin);
        return 1;
    case ANSWER_PART:
        if (vd->unproven)
            /* A file starts over instead (see stream_get); stdout's bytes
             * are gone, so it can only be said. */
            note(o, "%s: the server gives no ETag or Last-Modified that proves the version: the "
                    "output cannot be proven to be one version of the resource unless "
                    "--expect-md5 is given", o->url);
        if (j->version.have && j->version.v.total < 0 && vd->total >= 0) j->version.v.total = vd->total;
        x->expect = vd->limit;
        break;
    case ANSWER_SKIP_WRITTEN:
        note(o, "the server ignored the range; skipping the %lld bytes already written", j->result.pos);
        break;
    case ANSWER_RESTART:
        note(o, vd->changed ? "the file on the server changed; downloading it again from byte 0"
                            : "the server ignored the range; downloading the whole file again");
        if (output_restart(j) != 0) return local_failure(x);
        j->version.have = 0;
        break;
    case ANSWER_RANGES_IGNORED:
        note(o, "the server ignores byte ranges; downloading in one stream");
        j->result.fallback = 1;
        break;
    case ANSWER_WHOLE:
        if (x->q.ranged)
            note(o, "the server ignored the range; dropping the first %lld bytes", j->result.origin);
        break;
    default: return 1; /* stream_get acts on the rest */
    }
    /* A body comes: the digests it states, and no more conditions. */
    check_answer(j, &x->c);
    j->wire.condition[0] = '\0';
    if (!j->version.have) {
        validators_from(&nv, &x->c, vd->total);
        version_adopt(j, &nv);
        if (j->version.keep) {
            /* The file first, then its validators: they never describe an old part. */
            if (output_open(j) != 0) return local_failure(x);
            /* A fresh download in one stream saves them just before its
             * first write instead, or never when that write completes it
             * (output.c). --if-changed keeps them, so they are saved now. */
            if (j->result.pos == 0 && !x->q.probe && !o->if_changed && !j->out.in_order)
                j->version.unsaved = 1;
            else
                version_save(j);
        }
    }
    j->bar.total = result_size(j);
    if (j->bar.total < 0 && x->expect >= 0) j->bar.total = j->result.pos + x->expect;
    progress_decide(&j->bar);
    return 0;
}

static int on_header(void *user, const char *name, const char *value)
{
    struct exchange *x = user;
    /* The collector keeps the status and the header block for us. */
    if (drannel_collect_header(&x->c, name, value) != 0) {
        x->local = 1;
        snprintf(x->why, sizeof x->why, "out of memory");
        x->begun = 1;
        return 1;
    }
    return 0;
}

static int on_body(void *user, const void *data, size_t n)
{
    struct exchange *x = user;
    struct job *j = x->j;
    const unsigned char *d = data;
    if (begin(x)) return 1;
    if (x->skip > 0) {
        size_t drop = (long long)n < x->skip ? n : (size_t)x->skip;
        x->skip -= (long long)drop;
        d += drop;
        n -= drop;
    }
    if (x->limit >= 0 && (long long)n > x->limit) n = (size_t)x->limit;
    if (n == 0) return x->limit == 0;
    if (output_write_streamed(j, d, n, j->result.pos) != 0) return local_failure(x);
    j->result.pos += (long long)n;
    x->got += (long long)n;
    if (x->limit >= 0) x->limit -= (long long)n;
    j->bar.now = j->result.pos;
    progress_draw(&j->bar, 0);
    return x->limit == 0;
}

/* The resource's length from a one-byte ranged GET, for a 416 that did not
 * state it; -1 when unknown. *changed is set when the answer shows another
 * version than the validators in force. */
static long long probe_length(struct job *j, int *changed)
{
    char saved[HEADER_LINE_SIZE];
    drannel_collect c;
    char *err = NULL;
    long code = 0;
    long long a, b, total = -1;

    /* Without If-Range: a changed resource would answer with all of itself. */
    memcpy(saved, j->wire.if_range, sizeof saved);
    j->wire.if_range[0] = '\0';
    drannel_collect_init(&c, 1);
    if (drannel_http_range(&j->wire.wrapped, j->o->url, 0, 0, &c, &code, &err) == 0) {
        if (code == 206) content_range(&c, &a, &b, &total);
        if (code == 200) total = content_length(&c);
        if ((code == 200 || code == 206) && j->version.have &&
            validators_differ(&j->version.v, &c, total))
            *changed = 1;
    }
    j->wire.wrapped.free_buf(j->wire.wrapped.ctx, err);
    drannel_collect_free(&c);
    memcpy(j->wire.if_range, saved, sizeof saved);
    return total;
}

/* Streams the result from j->result.pos on, one exchange after another, until it is
 * complete; returns an exit status. With probe > 0 the first answer covers at
 * most that many bytes, and a 206 for it ends the stream there: the caller
 * fetches the rest in ranges (unless j->result.fallback says one stream took all). */
int stream_get(struct job *j, long long probe)
{
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    const long long probe_last = probe > 0 ? last_of(j->result.origin + j->result.pos, probe) : -1;
    int tries = 0, restarts = 0;

    for (;;) {
        struct exchange x;
        drannel_http_request rq;
        char line[128], what[700];
        const char *lines[1];
        char *err = NULL;
        long code = 0;
        int rc;

        if (j->result.pos > 0 && j->version.have && !j->result.kept_part && !j->out.in_order &&
            !if_range_value(&j->version.v) && !expects_digest(o)) {
            /* The bytes written are of the version an earlier answer of this
             * run sent; with neither ETag nor Last-Modified nothing would
             * show the rest to be of the same one. Counted as changes are:
             * a server that always breaks off never lets the run end else. */
            if (restarts++ > o->retries)
                return fail(EXIT_TRANSPORT, "%s: the transfer keeps breaking off, and without an "
                                            "ETag or Last-Modified that proves the version it "
                                            "cannot be continued", o->url);
            note(o, "%s: with no ETag or Last-Modified that proves the version nothing would show "
                    "the rest to be of the same one; downloading again from byte 0 (%s allows "
                    "continuing)", o->url, expected_digest_ways(o));
            j->version.have = 0;
            wire_set_if_range(j);
            if (output_restart(j) != 0) return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        }
        memset(&x, 0, sizeof x);
        x.j = j;
        x.q.first = j->result.origin + j->result.pos;
        x.q.last = j->result.last;
        x.q.origin = j->result.origin;
        x.q.end = j->result.last;
        x.q.probe = probe > 0 && !j->result.fallback;
        if (x.q.probe && (x.q.last < 0 || probe_last < x.q.last)) x.q.last = probe_last;
        x.q.ranged = x.q.first > 0 || x.q.last >= 0;
        x.q.caller_range = caller_range(o);
        x.q.md5 = expects_digest(o);
        x.q.conditional = j->wire.condition[0] != '\0';
        x.limit = x.expect = -1;
        x.after_s = -1;
        drannel_collect_init(&x.c, 0);
        if (x.q.ranged) {
            if (x.q.last >= 0)
                snprintf(line, sizeof line, "Range: bytes=%lld-%lld", x.q.first, x.q.last);
            else
                snprintf(line, sizeof line, "Range: bytes=%lld-", x.q.first);
            lines[0] = line;
        }
        memset(&rq, 0, sizeof rq);
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = o->head ? "HEAD" : "GET";
        rq.url = o->url;
        rq.headers = lines;
        rq.header_count = x.q.ranged ? 1 : 0;
        rq.on_header = on_header;
        rq.on_body = on_body;
        rq.user = &x;

        rc = j->wire.wrapped.request(j->wire.wrapped.ctx, &rq, &code, &err);
        if (rc == 0) begin(&x);
        if (output_flush(j) != 0 && !x.local) {
            /* What was not written is not there: the next exchange asks again. */
            x.local = 1;
            x.saved_errno = errno;
        }
        drannel_collect_free(&x.c);
        progress_draw(&j->bar, 1);
        snprintf(what, sizeof what, "%s: %s", o->url,
                 rc != 0 ? (err ? err : "transfer failed") : x.why);
        j->wire.wrapped.free_buf(j->wire.wrapped.ctx, err);
        if (x.got > 0) tries = 0; /* retries count failures in a row */

        if (rc != 0) {
            if (retry_wait(j, &tries, -1, what) == 0) continue;
            return fail(EXIT_TRANSPORT, "%s%s", what,
                        o->output && j->result.pos > 0 ? " (rerun with --resume to continue)" : "");
        }
        if (x.local)
            return fail(EXIT_LOCAL, "%s: %s", path, x.saved_errno ? strerror(x.saved_errno) : x.why);
        if (x.vd.outcome == ANSWER_NEEDS_LENGTH) {
            int changed = 0;
            const long long total = probe_length(j, &changed);
            if (changed) x.vd.outcome = ANSWER_CHANGED; /* the length belongs to another version */
            else answer_unsatisfied(x.q.first, j->version.have ? &j->version.v : NULL, total, &x.vd);
        }
        switch (x.vd.outcome) {
        case ANSWER_PART:
        case ANSWER_WHOLE:
        case ANSWER_SKIP_WRITTEN:
        case ANSWER_RESTART:
        case ANSWER_RANGES_IGNORED: break;
        case ANSWER_HTTP_RETRY:
            if (retry_wait(j, &tries, x.after_s, what) == 0) continue;
            return fail(EXIT_HTTP, "%s", what);
        case ANSWER_HTTP_ERROR:
        case ANSWER_PAST_END: return fail(EXIT_HTTP, "%s", what);
        case ANSWER_PART_FOR_WHOLE:
        case ANSWER_WRONG_RANGE: return fail(EXIT_VERIFY, "%s", what);
        case ANSWER_NO_PROOF:
            note(o, "%s: the server gives no ETag or Last-Modified that proves the version, so "
                    "nothing would show ranges of another version; downloading in one stream "
                    "(%s allows ranges)", o->url, expected_digest_ways(o));
            j->result.fallback = 1;
            continue;
        case ANSWER_EMPTY: j->result.fallback = 1; continue;
        case ANSWER_NOT_MODIFIED: return EXIT_NOT_MODIFIED;
        case ANSWER_COMPLETE:
            note(o, "%s is already complete", path);
            j->result.complete = 1;
            if (j->version.have && j->version.v.total < 0) j->version.v.total = x.vd.total;
            return EXIT_OK;
        case ANSWER_SHORTER:
            return fail(EXIT_HTTP, "%s: HTTP 416: the resource has %lld bytes, fewer than the %lld here",
                        o->url, x.vd.total, x.q.first);
        case ANSWER_LONGER:
            return fail(EXIT_HTTP, "%s: HTTP 416, yet the resource has %lld bytes, more "
                                   "than the %lld here", o->url, x.vd.total, x.q.first);
        case ANSWER_NEEDS_LENGTH:
        case ANSWER_UNSATISFIED: return fail(EXIT_HTTP, "%s: HTTP 416", o->url);
        case ANSWER_CHANGED: {
            const int st = restart_changed(j, &restarts);
            if (st != EXIT_OK) return st;
            continue;
        }
        }
        if (x.q.ranged && x.skip > 0 && x.got == 0 && j->result.pos == 0)
            return fail(EXIT_HTTP, "%s: HTTP 416 in effect: the server ignored the range, and the "
                                   "resource ends before byte %lld", o->url, j->result.origin);
        if (x.q.probe && code == 206) return EXIT_OK;
        if (x.expect >= 0 && x.got < x.expect) {
            if (x.got == 0)
                return fail(EXIT_VERIFY, "%s: the server sent none of the %lld bytes its "
                                         "Content-Range announced", o->url, x.expect);
            continue; /* a short answer: ask for the rest */
        }
        if (code == 206 && result_size(j) > j->result.pos) continue;
        break;
    }
    /* An empty body still makes (or keeps) the file. */
    if (o->output && !o->head && output_open(j) != 0)
        return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
    return EXIT_OK;
}
