/* SPDX-License-Identifier: MIT */
/* drannel-get: -O names, and the URLs of an --input-file list on a bounded set of workers. */
#include "get.h"

#include "digest.h"
#include "input.h"
#include "names.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

int remote_name(const struct options *o, const char *url, char *name, int *no_clobber)
{
    struct stat sb;
    enum name_verdict v = name_from_url(url, name, NAME_MAX_BYTES + 1);
    if (v != NAME_OK)
        return fail(EXIT_USAGE, "cannot take a file name from %s: %s", url, name_verdict_text(v));
    /* --if-changed is for a file that is there: its new version is written
     * beside it and takes its name only once complete and verified. */
    *no_clobber = !o->resume && !o->force && !o->if_changed;
    if (*no_clobber && lstat(name, &sb) == 0)
        return fail(EXIT_USAGE, "%s exists: refusing to replace it (--force replaces it, --resume continues it)",
                    name);
    return EXIT_OK;
}

/* The list being read and what its workers share. */
struct many {
    const struct options *o;
    struct rate *rate;
    int json_fd;               /* --json's destination; -1: none */
    const char *list;          /* its name in messages */
    pthread_mutex_t lock;      /* guards the members below */
    struct input_reader in;
    int started;               /* the first URL was read: first holds its origin */
    struct origin first;
    int worst;                 /* the worst exit status so far (worse_status) */
    int read_failed;           /* reading the list failed: no worker takes another line */
};

/* One worker's copy of the line it downloads: nothing of it is shared. */
struct item {
    char line[INPUT_LINE_MAX + 1];
    struct input_entry e;      /* its strings point into line */
    long lineno;
    int same_origin;           /* the command line's -H lines may go with it */
    char hex[DIGEST_ALGS][DIGEST_HEX_MAX]; /* its sha256= and sha512=, for the download's checks */
};

static void worst(struct many *m, int st)
{
    pthread_mutex_lock(&m->lock);
    m->worst = worse_status(m->worst, st);
    pthread_mutex_unlock(&m->lock);
}

/* Reading the list failed (fmt says how): said, and given its JSON line,
 * whose "line" is null, since it stands for the list rather than one of its
 * lines. EXIT_LOCAL. */
static int list_failed(int json_fd, const struct options *o, const char *fmt, ...)
{
    char why[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    fail(EXIT_LOCAL, "%s", why);
    if (json_fd >= 0 && report_refused(json_fd, NULL, 0, EXIT_LOCAL, why) != 0)
        fail(EXIT_LOCAL, "%s: %s", o->json, strerror(errno));
    return EXIT_LOCAL;
}

/* Takes the next good line into it: 1, or 0 when the list is done. Bad
 * lines are reported with their number and skipped. */
static int next_item(struct many *m, struct item *it)
{
    const char *why;
    int rc;
    pthread_mutex_lock(&m->lock);
    for (;;) {
        if (m->read_failed) {
            rc = 0;
            break;
        }
        rc = input_next(&m->in, &it->e, &why);
        if (rc == -1) {
            fail(EXIT_USAGE, "%s:%ld: %s", m->list, m->in.lineno, why);
            m->worst = worse_status(m->worst, EXIT_USAGE);
            if (m->json_fd >= 0 &&
                report_refused(m->json_fd, NULL, m->in.lineno, EXIT_USAGE, last_failure()) != 0)
                m->worst = worse_status(m->worst,
                                        fail(EXIT_LOCAL, "%s: %s", m->o->json, strerror(errno)));
            continue;
        }
        if (rc == -2) {
            m->worst = worse_status(m->worst, list_failed(m->json_fd, m->o, "%s:%ld: %s", m->list,
                                                          m->in.lineno + 1, strerror(errno)));
            m->read_failed = 1;
            rc = 0;
        }
        break;
    }
    if (rc == 1) {
        struct origin here;
        /* The entry's strings move with the line into the worker's copy. */
        memcpy(it->line, m->in.line, sizeof it->line);
        it->e.url = it->line + (it->e.url - m->in.line);
        if (it->e.out) it->e.out = it->line + (it->e.out - m->in.line);
        it->lineno = m->in.lineno;
        if (!m->started) {
            m->started = origin_of(it->e.url, &m->first) == 0 ? 1 : -1;
            it->same_origin = m->started == 1;
        } else {
            it->same_origin = m->started == 1 && origin_of(it->e.url, &here) == 0 &&
                              origin_same(&m->first, &here);
        }
    }
    pthread_mutex_unlock(&m->lock);
    return rc == 1;
}

/* The options of one line: the command line's, with the line's URL, file
 * and digests (checked as --expect-sha256 and --expect-sha512 are), and its
 * -H lines only where they may go. */
static int line_options(const struct many *m, struct item *it, char *name, struct options *u)
{
    const struct options *o = m->o;
    int st;
    *u = *o;
    u->url = it->e.url;
    u->no_clobber = 0;
    if (it->e.have[DIGEST_SHA256]) {
        digest_hex(it->e.md[DIGEST_SHA256], digest_size(DIGEST_SHA256), it->hex[DIGEST_SHA256]);
        u->expect_sha256 = it->hex[DIGEST_SHA256];
    }
    if (it->e.have[DIGEST_SHA512]) {
        digest_hex(it->e.md[DIGEST_SHA512], digest_size(DIGEST_SHA512), it->hex[DIGEST_SHA512]);
        u->expect_sha512 = it->hex[DIGEST_SHA512];
    }
    /* Bars of several downloads at once would draw over each other. */
    if (o->workers > 1) u->progress = 0;
    if (it->e.out) {
        u->output = it->e.out;
    } else if ((st = remote_name(o, it->e.url, name, &u->no_clobber)) != EXIT_OK) {
        return st;
    } else {
        u->output = name;
    }
    if (!it->same_origin && !o->headers_to_all && (o->header_count > 0 || o->user || o->bearer)) {
        u->header_count = 0;
        u->user = u->password = u->bearer = NULL;
        if (o->verbose)
            note(o, "%s: not sending the -H lines and credentials to another origin than the "
                    "first URL's (--headers-to-all sends them)", u->url);
    }
    return EXIT_OK;
}

static void *worker(void *arg)
{
    struct many *m = arg;
    struct item *it = malloc(sizeof *it);
    char name[NAME_MAX_BYTES + 1];

    if (!it) {
        worst(m, fail(EXIT_LOCAL, "out of memory for a worker"));
        return NULL;
    }
    while (next_item(m, it)) {
        struct options u;
        int st = line_options(m, it, name, &u);
        if (st == EXIT_OK) {
            st = download(&u, m->rate, m->json_fd, it->lineno);
        } else if (m->json_fd >= 0 &&
                   report_refused(m->json_fd, it->e.url, it->lineno, st, last_failure()) != 0) {
            worst(m, fail(EXIT_LOCAL, "%s: %s", m->o->json, strerror(errno)));
        }
        worst(m, st);
    }
    free(it);
    return NULL;
}

int many_get(const struct options *o, struct rate *rate, int json_fd)
{
    struct many m;
    pthread_t threads[MAX_WORKERS];
    int n = 0, i;
    FILE *f = strcmp(o->input_file, "-") ? fopen(o->input_file, "r") : stdin;

    if (!f) return list_failed(json_fd, o, "%s: %s", o->input_file, strerror(errno));
    memset(&m, 0, sizeof m);
    m.o = o;
    m.rate = rate;
    m.json_fd = json_fd;
    m.list = strcmp(o->input_file, "-") ? o->input_file : "stdin";
    input_start(&m.in, f);
    pthread_mutex_init(&m.lock, NULL);
    for (i = 1; i < o->workers; i++) {
        if (pthread_create(&threads[n], NULL, worker, &m) != 0) break;
        n++;
    }
    /* This thread is a worker too, so a list runs even when no thread could start. */
    worker(&m);
    for (i = 0; i < n; i++) pthread_join(threads[i], NULL);
    pthread_mutex_destroy(&m.lock);
    if (f != stdin) fclose(f);
    return m.worst;
}
