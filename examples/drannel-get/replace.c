/* SPDX-License-Identifier: MIT */
/* drannel-get: --if-changed. A complete earlier download's validators make the request
 * conditional; a new version is written beside the file and takes its name only once it is
 * complete and verified. */
#include "get.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The validators file's name for the file path (malloc'd; null: no memory). */
static char *validators_path(const char *path)
{
    char *p = malloc(strlen(path) + sizeof VALIDATORS_SUFFIX);
    if (p) {
        strcpy(p, path);
        strcat(p, VALIDATORS_SUFFIX);
    }
    return p;
}

/* Before the download. A complete earlier download is the file o->output
 * with a validators file for the URL, no segments, and a total equal to the
 * file's size; its strong ETag becomes If-None-Match, else its strong
 * Last-Modified If-Modified-Since. When a file exists under the name, the
 * download goes to a private new file beside it (mode copied), which
 * o->output then names. EXIT_OK, or EXIT_LOCAL (said). */
int replace_prepare(struct job *j, struct options *o)
{
    struct validators v;
    struct stat sb;
    const char *why, *field = NULL, *value = NULL;
    char *vpath = validators_path(o->output), *tmp;
    int r, fd;

    if (!vpath) return fail(EXIT_LOCAL, "out of memory");
    j->replace.final = o->output;
    r = validators_load(vpath, o->url, &v, &why);
    free(vpath);
    if (stat(o->output, &sb) != 0) return EXIT_OK; /* nothing to keep: written in place */
    /* A device or a pipe takes the bytes as it would without --if-changed. */
    if (!S_ISREG(sb.st_mode)) return EXIT_OK;
    if (r == 1 && v.nseg == 0 && v.total == (long long)sb.st_size) {
        if (v.etag[0] == '"') {
            field = "If-None-Match", value = v.etag;
        } else if (v.modified[0] && v.modified_strong) {
            field = "If-Modified-Since", value = v.modified;
        }
    }
    if (field &&
        drannel_header_line(field, value, j->wire.condition, sizeof j->wire.condition) == 0) {
        j->replace.conditional = 1;
    } else {
        j->wire.condition[0] = '\0';
        note(o, "%s: no complete earlier download with a strong ETag or Last-Modified is recorded "
                "beside it; downloading it whole", o->output);
    }
    tmp = malloc(strlen(o->output) + sizeof ".new-XXXXXX");
    if (!tmp) return fail(EXIT_LOCAL, "out of memory");
    strcpy(tmp, o->output);
    strcat(tmp, ".new-XXXXXX");
    fd = mkstemp(tmp);
    if (fd < 0) {
        const int e = errno;
        free(tmp);
        return fail(EXIT_LOCAL, "cannot create a file beside %s: %s", o->output, strerror(e));
    }
    /* The new version keeps the old one's permissions. */
    if (fchmod(fd, sb.st_mode & 07777) != 0) note(o, "%s: %s", tmp, strerror(errno));
    close(fd);
    j->replace.tmp = tmp;
    o->output = tmp;
    return EXIT_OK;
}

/* After the download and its checks, with its exit status st. Done: the
 * new version takes the name, and its validators (complete: no segments,
 * the total its size) stay beside it for the next run. Not modified or
 * failed: the temporary file and its validators go, and the file is as it
 * was. The exit status, EXIT_LOCAL (said) when the rename fails. */
int replace_finish(struct job *j, int st)
{
    const struct options *o = j->o;
    const char *final = j->replace.final;
    char *tmp = j->replace.tmp;

    if (!final) return st;
    if (st == EXIT_OK && tmp && rename(tmp, final) != 0)
        st = fail(EXIT_LOCAL, "cannot put %s in place of %s: %s", tmp, final, strerror(errno));
    if (st == EXIT_OK) {
        char *vpath = validators_path(final);
        struct validators v = j->version.v;
        v.nseg = 0;
        v.total = j->result.pos;
        if (tmp) unlink(j->version.path);
        if (!vpath || validators_save(vpath, o->url, &v) != 0)
            note(o, "cannot keep the validators of %s: the next --if-changed downloads it whole",
                 final);
        free(vpath);
    } else if (tmp) {
        unlink(tmp);
        unlink(j->version.path);
    }
    if (st == EXIT_NOT_MODIFIED) note(o, "%s: not modified", final);
    free(tmp);
    j->replace.tmp = NULL;
    return st;
}
