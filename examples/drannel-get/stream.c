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
    if (!j->have_v || j->v.total < 0) return -1;
    end = j->v.total - 1;
    if (j->last >= 0 && j->last < end) end = j->last;
    return end < j->origin ? 0 : span(j->origin, end);
}

/* NO_PROOF: the probe's answer carries nothing that would show another
 * version in a later range. EMPTY: a 416 to the probe at byte 0, as an empty
 * resource is answered. Both are fetched in one plain stream instead. */
enum outcome {
    GOT_BODY, HTTP_ERROR, HTTP_RETRY, UNSATISFIED, CHANGED, BAD_ANSWER, LOCAL_ERROR, NO_PROOF,
    EMPTY
};

/* One streamed exchange. */
struct exchange {
    struct job *j;
    drannel_collect c;  /* status and headers only: the body goes to the output */
    long long ask;      /* first resource byte asked for */
    long long ask_last; /* last one; -1: to the end */
    int ranged;
    int probe;          /* a 200 may take the whole body: the server ignores ranges */
    long long skip;     /* leading body bytes to drop: the server ignored the range */
    long long limit;    /* body bytes still wanted; -1: all */
    long long expect;   /* result bytes this answer promises; -1: unknown */
    long long got;      /* result bytes written from this answer */
    long long total416; /* the length a 416 states; -1: none */
    long long after_s;  /* Retry-After in seconds; -1: none */
    int begun;
    int saved_errno;
    enum outcome outcome;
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

/* Judges the answer once its headers are complete (at the first body bytes,
 * or after the exchange when there were none). 1 means stop the delivery. */
static int begin(struct exchange *x)
{
    struct job *j = x->j;
    const struct options *o = j->o;
    const long code = x->c.code;
    const int continuing = j->pos > 0;
    long long a, b, total, len;
    struct validators nv;

    if (x->begun) return x->outcome != GOT_BODY;
    x->begun = 1;
    if (o->include && !j->printed) {
        print_headers(&x->c);
        j->printed = 1;
    }

    if (code == 416 && x->ranged && (x->ask_last < 0 || x->probe) && continuing) {
        /* Nothing at or after our position: complete, if the length says so. */
        content_range(&x->c, &a, &b, &total);
        x->total416 = total;
        x->outcome = UNSATISFIED;
        return 1;
    }
    if (code == 416 && x->probe && x->ask == 0 && j->last < 0) {
        x->outcome = EMPTY;
        return 1;
    }
    if (code < 200 || code > 299) {
        const char *loc = drannel_hdrs_get(&x->c.hdrs, "Location");
        x->outcome = retryable_status(code) ? HTTP_RETRY : HTTP_ERROR;
        x->after_s = retry_after_s(&x->c);
        snprintf(x->why, sizeof x->why, "HTTP %ld%s%s", code, loc ? ", not following " : "",
                 loc ? loc : "");
        return 1;
    }
    len = content_length(&x->c);
    if (code == 206 && !x->ranged && !caller_range(o)) {
        /* A part where the whole was asked for: not the resource. (A
         * Range line of the caller's own asked for a part.) */
        const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
        x->outcome = BAD_ANSWER;
        snprintf(x->why, sizeof x->why, "the server sent a part (206, Content-Range: %s) for a "
                 "request of the whole resource", v ? v : "none");
        return 1;
    }

    if (x->ranged && code == 206) {
        if (content_range(&x->c, &a, &b, &total) != 0 || a != x->ask || b < a ||
            (x->ask_last >= 0 && b > x->ask_last)) {
            const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
            x->outcome = BAD_ANSWER;
            snprintf(x->why, sizeof x->why, "the server sent the wrong range (Content-Range: %s)",
                     v ? v : "none");
            return 1;
        }
        if (j->have_v && validators_differ(&j->v, &x->c, total)) {
            x->outcome = CHANGED;
            return 1;
        }
        if (continuing && j->have_v && !j->kept_part && !if_range_value(&j->v) &&
            !o->expect_md5)
            /* A file starts over instead (see stream_get); stdout's bytes
             * are gone, so it can only be said. */
            note(o, "%s: the server gives no ETag or Last-Modified: the output cannot be proven "
                    "to be one version of the resource unless --expect-md5 is given", o->url);
        if (j->have_v && j->v.total < 0 && total >= 0) j->v.total = total;
        x->expect = x->limit = span(a, b);
    } else if (x->ranged && continuing) {
        /* A 200 to a ranged request carries the resource from byte 0. */
        const int differ = !j->have_v || validators_differ(&j->v, &x->c, len);
        if (j->fd_is_stdout) {
            if (differ) {
                x->outcome = CHANGED;
                return 1;
            }
            note(o, "the server ignored the range; skipping the %lld bytes already written", j->pos);
            x->skip = x->ask;
        } else {
            note(o, differ ? "the file on the server changed; downloading it again from byte 0"
                           : "the server ignored the range; downloading the whole file again");
            if (job_restart(j) != 0) {
                x->outcome = LOCAL_ERROR;
                x->saved_errno = errno;
                return 1;
            }
            x->skip = j->origin;
            j->have_v = 0;
        }
        if (j->last >= 0) x->limit = span(x->skip, j->last);
    } else {
        if (x->ranged && j->origin > 0 && len >= 0 && j->origin >= len) {
            /* What a server that honours ranges answers with a 416. */
            x->outcome = HTTP_ERROR;
            snprintf(x->why, sizeof x->why,
                     "HTTP 416 in effect: the server ignored the range, and its %lld bytes end "
                     "before byte %lld",
                     len, j->origin);
            return 1;
        }
        if (x->probe) {
            note(o, "the server ignores byte ranges; downloading in one stream");
            j->fallback = 1;
        } else if (x->ranged) {
            note(o, "the server ignored the range; dropping the first %lld bytes", j->origin);
        }
        x->skip = j->origin;
        if (j->last >= 0) x->limit = span(j->origin, j->last);
    }
    if (!j->have_v) {
        validators_from(&nv, &x->c, x->ranged && code == 206 ? total : len);
        /* Ranges that follow could come from another version of the same
         * length, and nothing would show it; unless an MD5 will check the
         * result, one stream fetches it as one version. */
        if (x->probe && code == 206 && !if_range_value(&nv) && !o->expect_md5 &&
            (total < 0 || b < total - 1) && (j->last < 0 || b < j->last)) {
            x->outcome = NO_PROOF;
            return 1;
        }
        job_adopt(j, &nv);
        if (j->keep_v) {
            /* The file first, then its validators: they never describe an old part. */
            if (job_open(j) != 0) {
                x->outcome = LOCAL_ERROR;
                x->saved_errno = errno;
                return 1;
            }
            job_save(j);
        }
    }
    j->bar.total = result_size(j);
    if (j->bar.total < 0 && x->expect >= 0) j->bar.total = j->pos + x->expect;
    progress_decide(&j->bar);
    return 0;
}

static int on_header(void *user, const char *name, const char *value)
{
    struct exchange *x = user;
    /* The collector keeps the status and the header block for us. */
    if (drannel_collect_header(&x->c, name, value) != 0) {
        x->outcome = LOCAL_ERROR;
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
    if (job_write_streamed(j, d, n, j->pos) != 0) {
        x->outcome = LOCAL_ERROR;
        x->saved_errno = errno;
        return 1;
    }
    j->pos += (long long)n;
    x->got += (long long)n;
    if (x->limit >= 0) x->limit -= (long long)n;
    j->bar.now = j->pos;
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
    memcpy(saved, j->if_range, sizeof saved);
    j->if_range[0] = '\0';
    drannel_collect_init(&c, 1);
    if (drannel_http_range(&j->wrapped, j->o->url, 0, 0, &c, &code, &err) == 0) {
        if (code == 206) content_range(&c, &a, &b, &total);
        if (code == 200) total = content_length(&c);
        if ((code == 200 || code == 206) && j->have_v && validators_differ(&j->v, &c, total))
            *changed = 1;
    }
    j->wrapped.free_buf(j->wrapped.ctx, err);
    drannel_collect_free(&c);
    memcpy(j->if_range, saved, sizeof saved);
    return total;
}

/* Streams the result from j->pos on, one exchange after another, until it is
 * complete; returns an exit status. With probe > 0 the first answer covers at
 * most that many bytes, and a 206 for it ends the stream there: the caller
 * fetches the rest in ranges (unless j->fallback says one stream took all). */
int stream_get(struct job *j, long long probe)
{
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    const long long probe_last = probe > 0 ? last_of(j->origin + j->pos, probe) : -1;
    int tries = 0, restarts = 0;

    for (;;) {
        struct exchange x;
        drannel_http_request rq;
        char line[128], what[700];
        const char *lines[1];
        char *err = NULL;
        long code = 0;
        int rc;

        if (j->pos > 0 && j->have_v && !j->kept_part && !j->fd_is_stdout &&
            !if_range_value(&j->v) && !o->expect_md5) {
            /* The bytes written are of the version an earlier answer of this
             * run sent; with neither ETag nor Last-Modified nothing would
             * show the rest to be of the same one. Counted as changes are:
             * a server that always breaks off never lets the run end else. */
            if (restarts++ > o->retries)
                return fail(EXIT_TRANSPORT, "%s: the transfer keeps breaking off, and without an "
                                            "ETag or Last-Modified it cannot be continued", o->url);
            note(o, "%s: with no ETag or Last-Modified nothing would show the rest to be of the "
                    "same version; downloading again from byte 0 (--expect-md5 allows continuing)",
                 o->url);
            j->have_v = 0;
            job_set_if_range(j);
            if (job_restart(j) != 0) return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        }
        memset(&x, 0, sizeof x);
        x.j = j;
        x.ask = j->origin + j->pos;
        x.ask_last = j->last;
        x.probe = probe > 0 && !j->fallback;
        if (x.probe && (x.ask_last < 0 || probe_last < x.ask_last)) x.ask_last = probe_last;
        x.ranged = x.ask > 0 || x.ask_last >= 0;
        x.limit = x.expect = x.total416 = -1;
        x.after_s = -1;
        drannel_collect_init(&x.c, 0);
        if (x.ranged) {
            if (x.ask_last >= 0)
                snprintf(line, sizeof line, "Range: bytes=%lld-%lld", x.ask, x.ask_last);
            else
                snprintf(line, sizeof line, "Range: bytes=%lld-", x.ask);
            lines[0] = line;
        }
        memset(&rq, 0, sizeof rq);
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = o->head ? "HEAD" : "GET";
        rq.url = o->url;
        rq.headers = lines;
        rq.header_count = x.ranged ? 1 : 0;
        rq.on_header = on_header;
        rq.on_body = on_body;
        rq.user = &x;

        rc = j->wrapped.request(j->wrapped.ctx, &rq, &code, &err);
        if (rc == 0) begin(&x);
        if (job_flush(j) != 0 && x.outcome != LOCAL_ERROR) {
            /* What was not written is not there: the next exchange asks again. */
            x.outcome = LOCAL_ERROR;
            x.saved_errno = errno;
        }
        drannel_collect_free(&x.c);
        progress_draw(&j->bar, 1);
        snprintf(what, sizeof what, "%s: %s", o->url,
                 rc != 0 ? (err ? err : "transfer failed") : x.why);
        j->wrapped.free_buf(j->wrapped.ctx, err);
        if (x.got > 0) tries = 0; /* retries count failures in a row */

        if (rc != 0) {
            if (retry_wait(j, &tries, -1, what) == 0) continue;
            return fail(EXIT_TRANSPORT, "%s%s", what,
                        o->output && j->pos > 0 ? " (rerun with --resume to continue)" : "");
        }
        switch (x.outcome) {
        case GOT_BODY: break;
        case HTTP_RETRY:
            if (retry_wait(j, &tries, x.after_s, what) == 0) continue;
            return fail(EXIT_HTTP, "%s", what);
        case HTTP_ERROR: return fail(EXIT_HTTP, "%s", what);
        case BAD_ANSWER: return fail(EXIT_VERIFY, "%s", what);
        case LOCAL_ERROR:
            return fail(EXIT_LOCAL, "%s: %s", path, x.saved_errno ? strerror(x.saved_errno) : x.why);
        case NO_PROOF:
            note(o, "%s: the server gives no ETag or Last-Modified, so nothing would show ranges "
                    "of another version; downloading in one stream (--expect-md5 allows ranges)",
                 o->url);
            j->fallback = 1;
            continue;
        case EMPTY: j->fallback = 1; continue;
        case UNSATISFIED: {
            int changed = 0;
            long long total = x.total416;
            if (total < 0) total = probe_length(j, &changed);
            if (total < 0 && j->have_v) total = j->v.total;
            if (!changed && total == x.ask) {
                note(o, "%s is already complete", path);
                j->complete = 1;
                if (j->have_v && j->v.total < 0) j->v.total = total;
                return EXIT_OK;
            }
            if (!changed) {
                if (total >= 0 && total < x.ask)
                    return fail(EXIT_HTTP, "%s: HTTP 416: the resource has %lld bytes, fewer than the %lld here",
                                o->url, total, x.ask);
                if (total > x.ask)
                    return fail(EXIT_HTTP, "%s: HTTP 416, yet the resource has %lld bytes, more "
                                           "than the %lld here", o->url, total, x.ask);
                return fail(EXIT_HTTP, "%s: HTTP 416", o->url);
            }
            goto changed; /* the length belongs to another version */
        }
        case CHANGED:
        changed: {
            const int st = restart_changed(j, &restarts);
            if (st != EXIT_OK) return st;
            continue;
        }
        }
        if (x.ranged && x.skip > 0 && x.got == 0 && j->pos == 0)
            return fail(EXIT_HTTP, "%s: HTTP 416 in effect: the server ignored the range, and the "
                                   "resource ends before byte %lld", o->url, j->origin);
        if (x.probe && code == 206) return EXIT_OK;
        if (x.expect >= 0 && x.got < x.expect) {
            if (x.got == 0)
                return fail(EXIT_VERIFY, "%s: the server sent none of the %lld bytes its "
                                         "Content-Range announced", o->url, x.expect);
            continue; /* a short answer: ask for the rest */
        }
        if (code == 206 && result_size(j) > j->pos) continue;
        break;
    }
    /* An empty body still makes (or keeps) the file. */
    if (o->output && !o->head && job_open(j) != 0)
        return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
    return EXIT_OK;
}
