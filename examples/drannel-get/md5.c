/* SPDX-License-Identifier: MIT */
/* drannel-get: the MD5 of the result, taken from disk. */
#include "get.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void hex16(const unsigned char md[16], char out[33])
{
    static const char digits[] = "0123456789abcdef";
    int i;
    for (i = 0; i < 16; i++) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    out[32] = '\0';
}

/* Keeps a read-only file mapping from filling the resident set while the
 * one-shot digest walks it: every few milliseconds the whole mapping is
 * dropped from this process. That is always safe, since a clean private
 * mapping that is touched again is read back from the page cache with the
 * same bytes, and it bounds what is resident to what the digest reads
 * between two drops. */
struct dropper {
    void *p;
    size_t n;
    pthread_mutex_t lock;
    int done; /* guarded by lock */
};

#define DROP_EVERY_MS 4

static void *drop_pages(void *arg)
{
    struct dropper *d = arg;
    for (;;) {
        int done;
        pthread_mutex_lock(&d->lock);
        done = d->done;
        pthread_mutex_unlock(&d->lock);
        if (done) return NULL;
        madvise(d->p, d->n, MADV_DONTNEED);
        sleep_ms(DROP_EVERY_MS);
    }
}

/* The MD5 of a whole file, mapped read-only for the one-shot digest, in
 * bounded memory whatever the size. */
static int md5_fd(int fd, unsigned char md[16])
{
    struct stat st;
    struct dropper d;
    pthread_t tid;
    int dropping;
    if (fstat(fd, &st) != 0) return -1;
    if (st.st_size == 0) {
        drannel_md5(NULL, 0, md);
        return 0;
    }
    d.n = (size_t)st.st_size;
    d.p = mmap(NULL, d.n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (d.p == MAP_FAILED) return -1;
    madvise(d.p, d.n, MADV_SEQUENTIAL);
    d.done = 0;
    pthread_mutex_init(&d.lock, NULL);
    /* Without the thread the digest is as right, only less frugal. */
    dropping = pthread_create(&tid, NULL, drop_pages, &d) == 0;
    drannel_md5(d.p, d.n, md);
    if (dropping) {
        pthread_mutex_lock(&d.lock);
        d.done = 1;
        pthread_mutex_unlock(&d.lock);
        pthread_join(tid, NULL);
    }
    pthread_mutex_destroy(&d.lock);
    munmap(d.p, d.n);
    return 0;
}

int check_md5(const struct options *o, struct job *j)
{
    unsigned char md[16];
    char hex[33];
    int rc;

    if (o->output) {
        int fd = open(o->output, O_RDONLY);
        rc = fd < 0 ? -1 : md5_fd(fd, md);
        if (fd >= 0) close(fd);
        if (rc != 0) return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
    } else if (md5_fd(j->out.spool, md) != 0) {
        return fail(EXIT_LOCAL, "the copy kept for the MD5: %s", strerror(errno));
    }
    hex16(md, hex);
    memcpy(j->check.md5, hex, sizeof hex);
    if (o->md5) fprintf(stderr, "%s  %s\n", hex, job_name(j));
    if (o->expect_md5) {
        char want[33];
        size_t i;
        for (i = 0; i < 32; i++) {
            char ch = o->expect_md5[i];
            want[i] = (char)(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
        }
        want[32] = '\0';
        if (strcmp(want, hex) != 0) {
            char what[128];
            snprintf(what, sizeof what, "MD5 mismatch: got %s, expected %s", hex, want);
            return check_fail(j, what);
        }
        note(o, "MD5 verified: %s", hex);
    }
    return EXIT_OK;
}

/* An unlinked file in $TMPDIR that receives a copy of what goes to stdout,
 * so that its MD5 is taken from disk and never from a copy in memory. */
int open_spool(void)
{
    const char *dir = getenv("TMPDIR");
    char path[4096];
    int fd;
    if (!dir || !*dir) dir = "/tmp";
    if (snprintf(path, sizeof path, "%s/drannel-get-md5.XXXXXX", dir) >= (int)sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return fd;
}
