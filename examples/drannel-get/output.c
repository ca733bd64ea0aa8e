/* SPDX-License-Identifier: MIT */
/* drannel-get: the output of one download: opening it, writing to it, starting it over. */
#include "get.h"

#include "rate.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

/* Opens the output at the first byte that is due, so that an error page
 * never clobbers a file. 0, or -1 with errno set. */
int output_open(struct job *j)
{
    struct stat sb;
    if (j->out.fd >= 0) return 0;
    if (!j->o->output) {
        j->out.fd = STDOUT_FILENO;
        j->out.in_order = 1;
        return 0;
    }
    /* A name taken from the URL never replaces a file, even one made since it was checked. */
    j->out.fd = open(j->o->output, O_WRONLY | O_CREAT | (j->o->no_clobber ? O_EXCL : 0), 0666);
    if (j->out.fd < 0) return -1;
    j->out.created = 1;
    if (fstat(j->out.fd, &sb) != 0) return -1;
    /* A device or a pipe takes its bytes in order, as stdout does. */
    if (!S_ISREG(sb.st_mode)) {
        j->out.in_order = 1;
        return 0;
    }
    /* A file written without validators must not keep stale ones. */
    if (!j->version.keep) unlink(j->version.path);
    /* Whatever lies past what this run keeps is not ours to keep (a
     * segmented file keeps its holes: its segments say what is there). */
    if (j->version.v.nseg == 0 && ftruncate(j->out.fd, (off_t)j->result.pos) != 0) return -1;
    return 0;
}

/* Starts the result over from its first byte (the resource changed, or the
 * server ignored a range). 0, or -1 with errno set. */
int output_restart(struct job *j)
{
    j->out.buffered = 0; /* bytes of the version being abandoned */
    j->result.pos = 0;
    j->bar.now = j->bar.first = 0;
    j->result.kept_part = 0;
    j->version.v.nseg = 0;
    check_restart(j);
    if (j->out.fd >= 0 && !j->out.in_order && ftruncate(j->out.fd, 0) != 0) return -1;
    return 0;
}

/* The resource changed under the download: starts it over from byte 0 with
 * no validators, unless the output cannot be taken back (stdout) or
 * *restarts, which it counts, has used up the retries. EXIT_OK to fetch
 * again, else the exit status, reported. */
int restart_changed(struct job *j, int *restarts)
{
    const struct options *o = j->o;
    if (j->out.in_order)
        return fail(EXIT_VERIFY, "%s: the resource changed during the download: the output "
                                 "holds parts of two versions", o->url);
    if ((*restarts)++ > o->retries) return fail(EXIT_VERIFY, "%s: the resource keeps changing", o->url);
    note(o, "the file on the server changed; downloading it again from byte 0");
    j->version.have = 0;
    wire_set_if_range(j);
    if (output_restart(j) != 0)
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

/* Holds the calling thread until n more bytes may pass under --limit-rate:
 * every thread of the run takes from the one bucket, so together they keep
 * to the rate. */
static void pace(struct job *j, size_t n)
{
    double wait;
    struct timespec t;
    if (!j->out.rate || n == 0) return;
    wait = rate_take(j->out.rate, n, now_s());
    if (wait <= 0) return;
    t.tv_sec = (time_t)wait;
    t.tv_nsec = (long)((wait - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* Before the first bytes of a fresh version reach the file (n of them at
 * result offset at): its validators file, so that whatever a kill leaves
 * can be resumed with proof. A write that completes the result needs none,
 * and makes no fsync: a kill after it leaves a complete file with no
 * validators file, which is what the download leaves when it ends (a resume
 * finds it complete); the file of an earlier run goes first, so that it
 * never stands beside these bytes. */
static void save_before_first_write(struct job *j, size_t n, long long at)
{
    const long long size = result_size(j);
    j->version.unsaved = 0;
    if (size >= 0 && at == 0 && (long long)n == size &&
        (unlink(j->version.path) == 0 || errno == ENOENT))
        return;
    version_save(j);
}

/* Writes result bytes at result offset at: pwrite for a file, in order for
 * stdout (and its spooled copy). 0, or -1 with errno set. */
static int write_result(struct job *j, const void *d, size_t n, long long at)
{
    if (output_open(j) != 0) return -1;
    if (j->version.unsaved && !j->out.in_order) save_before_first_write(j, n, at);
    if (j->out.in_order) {
        if (write_all(j->out.fd, d, n, -1) != 0) return -1;
        if (j->out.spool >= 0 && write_all(j->out.spool, d, n, -1) != 0) return -1;
    } else if (write_all(j->out.fd, d, n, at) != 0) {
        return -1;
    }
    check_write(j, d, n, at);
    return 0;
}

/* write_result, once the rate limit lets the bytes pass (a segment's chunk). */
int output_write(struct job *j, const void *d, size_t n, long long at)
{
    pace(j, n);
    return write_result(j, d, n, at);
}

/* Writes what the stream buffered. 0, or -1 with errno set. */
int output_flush(struct job *j)
{
    size_t n = j->out.buffered;
    j->out.buffered = 0;
    return n ? write_result(j, j->out.buf, n, j->out.buf_at) : 0;
}

/* Buffers streamed result bytes that continue at result offset at. 0, or -1
 * with errno set. */
int output_write_streamed(struct job *j, const void *d, size_t n, long long at)
{
    /* Paced piece by piece, as the transport hands them over. */
    pace(j, n);
    if (!j->out.buf) return write_result(j, d, n, at);
    if (j->out.buffered > 0 &&
        (at != j->out.buf_at + (long long)j->out.buffered || j->out.buffered + n > WRITE_BUFFER) &&
        output_flush(j) != 0)
        return -1;
    if (n >= WRITE_BUFFER) return write_result(j, d, n, at);
    if (j->out.buffered == 0) j->out.buf_at = at;
    memcpy(j->out.buf + j->out.buffered, d, n);
    j->out.buffered += n;
    return 0;
}
