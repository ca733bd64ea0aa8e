/* SPDX-License-Identifier: MIT */
/* drannel-get: the JSON result of a download, one line per URL, built from the finished job. */
#include "get.h"

#include "json.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* Lines of several downloads (workers) reach one destination whole. */
static pthread_mutex_t g_write_lock = PTHREAD_MUTEX_INITIALIZER;

/* Called on the thread that runs the download, before it starts. */
void report_begin(struct job *j)
{
    j->report.t0 = now_s();
    clear_failure();
}

/* Called on the same thread once the download and its checks ended with
 * status: the failure said last on it is the reason. */
void report_end(struct job *j, int status)
{
    j->report.status = status;
    j->report.elapsed = now_s() - j->report.t0;
    j->report.why[0] = '\0';
    if (status != EXIT_OK && status != EXIT_NOT_MODIFIED)
        snprintf(j->report.why, sizeof j->report.why, "%s", last_failure());
}

/* The descriptor for --json's destination ("-": stdout; a file is created
 * or emptied); -1 with errno set. */
int report_open(const char *dest)
{
    if (!strcmp(dest, "-")) return STDOUT_FILENO;
    return open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

/* One check in the "checks" array: what was expected, from where, and
 * whether the result matched (null: never compared, the download failed
 * first). */
static void check_member(struct json *l, const char *alg, const char *from, const char *want,
                         const char *got)
{
    json_object(l, NULL);
    json_str(l, "digest", alg);
    json_str(l, "from", from);
    json_str(l, "expected", want);
    if (got) json_bool(l, "ok", strcmp(got, want) == 0);
    else json_null(l, "ok");
    json_close(l);
}

static const char *reason(const struct job *j)
{
    switch (j->report.status) {
    case EXIT_OK: return j->result.complete ? "already complete" : "done";
    case EXIT_NOT_MODIFIED: return "not modified";
    default: return j->report.why[0] ? j->report.why : "failed";
    }
}

/* Ends the line l and writes it to fd with one write, whole among the
 * lines of other threads; l is freed. 0, or -1 with errno set. */
static int write_line(struct json *l, int fd)
{
    const char *p;
    size_t left;
    int rc = 0;

    if (json_end(l) != 0) {
        json_free(l);
        errno = ENOMEM;
        return -1;
    }
    pthread_mutex_lock(&g_write_lock);
    for (p = (const char *)l->b.p, left = l->b.n; left > 0;) {
        ssize_t w = write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            rc = -1;
            break;
        }
        p += w;
        left -= (size_t)w;
    }
    pthread_mutex_unlock(&g_write_lock);
    json_free(l);
    return rc;
}

/* Writes the JSON line of the finished job j (report_end called) to fd
 * with one write. 0, or -1 with errno set. */
int report_json(const struct job *j, int fd)
{
    const struct options *o = j->o;
    const struct job_check *c = &j->check;
    char got[DIGEST_ALGS][DIGEST_HEX_MAX], want[DIGEST_HEX_MAX];
    struct json l;
    int a;

    json_begin(&l);
    json_str(&l, "url", o->url);
    json_str(&l, "file", o->output ? job_name(j) : NULL);
    if (j->report.http) json_int(&l, "http_status", j->report.http);
    else json_null(&l, "http_status");
    json_int(&l, "bytes", j->result.pos);
    json_int(&l, "written", j->bar.now - j->bar.first);
    json_bool(&l, "resumed", j->result.kept_part);
    json_int(&l, "segments", j->version.v.nseg);
    json_object(&l, "digests");
    if (c->md5[0]) json_str(&l, "md5", c->md5);
    for (a = 0; a < DIGEST_ALGS; a++) {
        got[a][0] = '\0';
        if (!c->have_got[a]) continue;
        digest_hex(c->got[a], digest_size((enum digest_alg)a), got[a]);
        json_str(&l, digest_name((enum digest_alg)a), got[a]);
    }
    json_close(&l);
    json_array(&l, "checks");
    if (o->expect_md5) {
        char lower[33];
        size_t i;
        for (i = 0; i < 32; i++)
            lower[i] = (char)(o->expect_md5[i] >= 'A' && o->expect_md5[i] <= 'F'
                                  ? o->expect_md5[i] - 'A' + 'a'
                                  : o->expect_md5[i]);
        lower[32] = '\0';
        check_member(&l, "md5", "--expect-md5", lower, c->md5[0] ? c->md5 : NULL);
    }
    for (a = 0; a < DIGEST_ALGS; a++) {
        const enum digest_alg alg = (enum digest_alg)a;
        const char *have = c->have_got[a] ? got[a] : NULL;
        if (c->have_expect[a]) {
            char from[32];
            /* A list's line gives its digests as sha256= and sha512=. */
            snprintf(from, sizeof from, o->input_file ? "%s=" : "--expect-%s", digest_name(alg));
            digest_hex(c->expect[a], digest_size(alg), want);
            check_member(&l, digest_name(alg), from, want, have);
        }
        if (c->server.have[a]) {
            digest_hex(c->server.md[a], digest_size(alg), want);
            check_member(&l, digest_name(alg), c->server_field, want, have);
        }
    }
    json_close(&l);
    if (j->version.have) {
        json_object(&l, "validators");
        json_str(&l, "etag", j->version.v.etag[0] ? j->version.v.etag : NULL);
        json_str(&l, "last_modified", j->version.v.modified[0] ? j->version.v.modified : NULL);
        json_int(&l, "total", j->version.v.total);
        json_close(&l);
    } else {
        json_null(&l, "validators");
    }
    json_bool(&l, "conditional", j->replace.conditional);
    json_str(&l, "rejected", c->rejected);
    json_double(&l, "elapsed", j->report.elapsed);
    json_int(&l, "exit", j->report.status);
    json_str(&l, "reason", reason(j));
    if (o->input_file) json_int(&l, "line", j->report.line);
    return write_line(&l, fd);
}

int report_refused(int fd, const char *url, long line, int status, const char *why)
{
    struct json l;

    json_begin(&l);
    json_str(&l, "url", url);
    json_null(&l, "file");
    json_null(&l, "http_status");
    json_int(&l, "bytes", 0);
    json_int(&l, "written", 0);
    json_bool(&l, "resumed", 0);
    json_int(&l, "segments", 0);
    json_object(&l, "digests");
    json_close(&l);
    json_array(&l, "checks");
    json_close(&l);
    json_null(&l, "validators");
    json_bool(&l, "conditional", 0);
    json_null(&l, "rejected");
    json_double(&l, "elapsed", 0);
    json_int(&l, "exit", status);
    json_str(&l, "reason", why[0] ? why : "refused");
    if (line > 0) json_int(&l, "line", line);
    else json_null(&l, "line");
    return write_line(&l, fd);
}
