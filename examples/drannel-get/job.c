/* SPDX-License-Identifier: MIT */
/* drannel-get: the wrapping transport and the output file of one download. */
#include "get.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

/* The wrapper adds what drannel_http_range cannot send: the -H lines, the
 * If-Range line on a ranged request, and the per-exchange time limit. */
int wrapped_request(void *ctx, const drannel_http_request *rq, long *code, char **err)
{
    const struct job *j = ctx;
    const struct options *o = j->o;
    const char *lines[MAX_HEADERS + 4];
    drannel_http_request r = *rq;
    size_t n, i;

    /* Our own requests carry one line (Range) at most; two fit. */
    for (n = 0; n < rq->header_count && n < 2; n++) lines[n] = rq->headers[n];
    for (i = 0; i < o->header_count; i++) lines[n++] = o->headers[i];
    if (j->if_range[0] && drannel_header_get(rq, "Range")) lines[n++] = j->if_range;
    r.headers = lines;
    r.header_count = n;
    r.timeout_ms = o->timeout_ms;
    /* Ranged downloads make many requests to one server: one connection
     * serves them all where the library keeps connections. */
    if (j->keep_alive) r.flags |= DRANNEL_HTTP_F_KEEP_ALIVE;
    if (o->verbose) {
        char text[4096];
        size_t at = (size_t)snprintf(text, sizeof text, "> %s %s%s\n", r.method, r.url,
                                     j->keep_alive ? " (keep-alive)" : "");
        for (i = 0; i < n && at < sizeof text; i++)
            at += (size_t)snprintf(text + at, sizeof text - at, "> %s\n", lines[i]);
        fputs(text, stderr);
    }
    return j->inner->request(j->inner->ctx, &r, code, err);
}

void wrapped_free(void *ctx, void *p)
{
    const struct job *j = ctx;
    j->inner->free_buf(j->inner->ctx, p);
}

/* Sets (or clears) the If-Range line from the validators in force. */
void job_set_if_range(struct job *j)
{
    const char *v = j->have_v ? if_range_value(&j->v) : NULL;
    j->if_range[0] = '\0';
    if (v && drannel_header_line("If-Range", v, j->if_range, sizeof j->if_range) != 0)
        j->if_range[0] = '\0';
}

/* Adopts the validators of the version now being fetched. */
void job_adopt(struct job *j, const struct validators *v)
{
    j->v = *v;
    j->have_v = 1;
    job_set_if_range(j);
}

/* Writes the validators file from v (j->v, or a copy of it taken under the
 * lock). The output's bytes reach the disk first, so that a segment the file
 * records as done is on disk even after a crash. 0, or -1 when the file could
 * not be written (said once; no later save is tried). */
int job_save_from(struct job *j, const struct validators *v)
{
    if (!j->keep_v || !j->have_v) return 0;
    if ((j->fd < 0 || j->fd_is_stdout || fdatasync(j->fd) == 0) &&
        validators_save(j->vpath, j->o->url, v) == 0)
        return 0;
    /* The download itself can go on; only a later resume loses its proof. */
    note(j->o, "cannot write %s: %s", j->vpath, strerror(errno));
    j->keep_v = 0;
    return -1;
}

/* job_save_from with the validators in force. */
int job_save(struct job *j)
{
    return job_save_from(j, &j->v);
}

/* Opens the output at the first byte that is due, so that an error page
 * never clobbers a file. 0, or -1 with errno set. */
int job_open(struct job *j)
{
    struct stat sb;
    if (j->fd >= 0) return 0;
    if (!j->o->output) {
        j->fd = STDOUT_FILENO;
        j->fd_is_stdout = 1;
        return 0;
    }
    j->fd = open(j->o->output, O_WRONLY | O_CREAT, 0666);
    if (j->fd < 0) return -1;
    j->created = 1;
    if (fstat(j->fd, &sb) != 0) return -1;
    /* A device or a pipe takes its bytes in order, as stdout does. */
    if (!S_ISREG(sb.st_mode)) {
        j->fd_is_stdout = 1;
        return 0;
    }
    /* A file written without validators must not keep stale ones. */
    if (!j->keep_v) unlink(j->vpath);
    /* Whatever lies past what this run keeps is not ours to keep (a
     * segmented file keeps its holes: its segments say what is there). */
    if (j->v.nseg == 0 && ftruncate(j->fd, (off_t)j->pos) != 0) return -1;
    return 0;
}

/* Starts the result over from its first byte (the resource changed, or the
 * server ignored a range). 0, or -1 with errno set. */
int job_restart(struct job *j)
{
    j->wn = 0; /* bytes of the version being abandoned */
    j->pos = 0;
    j->bar.now = j->bar.first = 0;
    j->kept_part = 0;
    j->v.nseg = 0;
    if (j->fd >= 0 && !j->fd_is_stdout && ftruncate(j->fd, 0) != 0) return -1;
    return 0;
}

/* The resource changed under the download: starts it over from byte 0 with
 * no validators, unless the output cannot be taken back (stdout) or
 * *restarts, which it counts, has used up the retries. EXIT_OK to fetch
 * again, else the exit status, reported. */
int restart_changed(struct job *j, int *restarts)
{
    const struct options *o = j->o;
    if (j->fd_is_stdout)
        return fail(EXIT_VERIFY, "%s: the resource changed during the download: the output "
                                 "holds parts of two versions", o->url);
    if ((*restarts)++ > o->retries) return fail(EXIT_VERIFY, "%s: the resource keeps changing", o->url);
    note(o, "the file on the server changed; downloading it again from byte 0");
    j->have_v = 0;
    job_set_if_range(j);
    if (job_restart(j) != 0)
        return fail(EXIT_LOCAL, "%s: %s", o->output ? o->output : "stdout", strerror(errno));
    return EXIT_OK;
}

static int write_all(int fd, const unsigned char *d, size_t n, long long at)
{
    while (n > 0) {
        ssize_t w = at >= 0 ? pwrite(fd, d, n, (off_t)at) : write(fd, d, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        d += w;
        n -= (size_t)w;
        if (at >= 0) at += w;
    }
    return 0;
}

/* Writes result bytes at result offset at: pwrite for a file, in order for
 * stdout (and its spooled copy). 0, or -1 with errno set. */
int job_write(struct job *j, const void *d, size_t n, long long at)
{
    if (job_open(j) != 0) return -1;
    if (j->fd_is_stdout) {
        if (write_all(j->fd, d, n, -1) != 0) return -1;
        return j->spool >= 0 ? write_all(j->spool, d, n, -1) : 0;
    }
    return write_all(j->fd, d, n, at);
}

/* Writes what the stream buffered. 0, or -1 with errno set. */
int job_flush(struct job *j)
{
    size_t n = j->wn;
    j->wn = 0;
    return n ? job_write(j, j->wbuf, n, j->wat) : 0;
}

/* Buffers streamed result bytes that continue at result offset at. 0, or -1
 * with errno set. */
int job_write_streamed(struct job *j, const void *d, size_t n, long long at)
{
    if (!j->wbuf) return job_write(j, d, n, at);
    if (j->wn > 0 && (at != j->wat + (long long)j->wn || j->wn + n > WRITE_BUFFER) &&
        job_flush(j) != 0)
        return -1;
    if (n >= WRITE_BUFFER) return job_write(j, d, n, at);
    if (j->wn == 0) j->wat = at;
    memcpy(j->wbuf + j->wn, d, n);
    j->wn += n;
    return 0;
}
