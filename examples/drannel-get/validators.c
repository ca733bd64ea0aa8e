/* SPDX-License-Identifier: MIT */
/* drannel-get: the validators of a version, the validators file that keeps them beside a part,
 * and the resume policy that reads what an earlier run left. */
#include "get.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- the validators an answer carries -------------------------------------------- */

static int strong_etag(const struct validators *v)
{
    return v->etag[0] == '"';
}

/* The value If-Range may carry: a strong ETag, else a strong date; null
 * when neither proves the version. */
const char *if_range_value(const struct validators *v)
{
    if (strong_etag(v)) return v->etag;
    if (v->modified[0] && v->modified_strong) return v->modified;
    return NULL;
}

/* 1 when the answer's Last-Modified proves its version: at least a second
 * before the answer's own Date (RFC 9110, 8.8.2.2), both read as dates. A
 * file written in the second of the answer may be written again in it. */
static int strong_date(const drannel_collect *c)
{
    long long modified, date;
    return http_date(drannel_hdrs_get(&c->hdrs, "Last-Modified"), &modified) == 0 &&
           http_date(drannel_hdrs_get(&c->hdrs, "Date"), &date) == 0 && date > modified;
}

static void copy_value(char *dst, size_t size, const char *src)
{
    dst[0] = '\0';
    /* A value that does not fit is no validator at all: a cut one would
     * never match and would force a needless restart. */
    if (src && strlen(src) < size && !strpbrk(src, "\r\n")) strcpy(dst, src);
}

/* The validators an answer carries. */
void validators_from(struct validators *v, const drannel_collect *c, long long total)
{
    memset(v, 0, sizeof *v);
    copy_value(v->etag, sizeof v->etag, drannel_hdrs_get(&c->hdrs, "ETag"));
    copy_value(v->modified, sizeof v->modified, drannel_hdrs_get(&c->hdrs, "Last-Modified"));
    v->modified_strong = v->modified[0] && strong_date(c);
    v->total = total;
}

/* 1 when the answer shows another version than v: another total length, an
 * ETag other than v's or none where v has one, or (without a strong ETag) a
 * Last-Modified other than v's or none where v has one. An answer that drops
 * a validator the version had proves nothing, so it counts as another. */
int validators_differ(const struct validators *v, const drannel_collect *c, long long total)
{
    const char *etag = drannel_hdrs_get(&c->hdrs, "ETag");
    const char *mod = drannel_hdrs_get(&c->hdrs, "Last-Modified");
    if (total >= 0 && v->total >= 0 && total != v->total) return 1;
    if (v->etag[0] && (!etag || strcmp(etag, v->etag) != 0)) return 1;
    if (strong_etag(v)) return 0;
    if (v->modified[0] && (!mod || strcmp(mod, v->modified) != 0)) return 1;
    return 0;
}

/* 1 when an answer that need not carry validators (a 416) shows another
 * version than v: a total other than v's, an ETag other than v's, or
 * (unless the same strong ETag decides) a Last-Modified other than v's. What
 * it leaves out shows nothing either way. */
int validators_contradict(const struct validators *v, const drannel_collect *c, long long total)
{
    const char *etag = drannel_hdrs_get(&c->hdrs, "ETag");
    const char *mod = drannel_hdrs_get(&c->hdrs, "Last-Modified");
    if (total >= 0 && v->total >= 0 && total != v->total) return 1;
    if (v->etag[0] && etag && strcmp(etag, v->etag) != 0) return 1;
    if (strong_etag(v) && etag) return 0;
    if (v->modified[0] && mod && strcmp(mod, v->modified) != 0) return 1;
    return 0;
}

/* ---- the validators file --------------------------------------------------------- */

/* Formats the validators file's text into buf (size bytes). The length of
 * the text, which fits when it is below size (as with snprintf). */
size_t validators_format(const char *url, const struct validators *v, char *buf, size_t size)
{
    size_t at = 0;
    int i;
    /* Past the end (or with no buffer) snprintf only counts: it is given a
     * byte of its own and no room, never a null pointer, which optimising
     * compilers flag as a truncation. */
    char none[1];
#define PUT(...)                                                                                   \
    do {                                                                                           \
        int k_ = snprintf(buf && at < size ? buf + at : none, buf && at < size ? size - at : 0,    \
                          __VA_ARGS__);                                                            \
        at += k_ > 0 ? (size_t)k_ : 0;                                                             \
    } while (0)
    if (size == 0) buf = NULL;
    PUT("%s\nurl %s\n", VALIDATORS_MAGIC, url);
    if (v->etag[0]) PUT("etag %s\n", v->etag);
    /* A weak date proves nothing to a later run: it is not kept. */
    if (v->modified[0] && v->modified_strong) PUT("last-modified %s\n", v->modified);
    PUT("total %lld\n", v->total);
    for (i = 0; i < v->nseg; i++)
        PUT("segment %lld %lld %lld\n", v->seg[i].first, v->seg[i].last, v->seg[i].done);
#undef PUT
    return at;
}

/* Writes all of n bytes; 0, or -1 with errno set. */
static int write_whole(int fd, const char *d, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, d, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        d += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Writes the validators file: a private new file beside it (mkstemp: never a
 * name someone could have planted, never through a symlink), flushed to disk,
 * then renamed over it, so that a reader sees the old file or the new one,
 * never half of one. On failure only that new file is removed. 0, or -1 with
 * errno set. */
int validators_save(const char *path, const char *url, const struct validators *v)
{
    const size_t plen = strlen(path);
    char *tmp = malloc(plen + sizeof ".XXXXXX");
    char *text = NULL;
    size_t n = validators_format(url, v, NULL, 0);
    int fd, saved;

    if (!tmp) return -1;
    memcpy(tmp, path, plen);
    memcpy(tmp + plen, ".XXXXXX", sizeof ".XXXXXX");
    text = malloc(n + 1);
    if (!text) {
        free(tmp);
        return -1;
    }
    validators_format(url, v, text, n + 1);
    fd = mkstemp(tmp);
    if (fd < 0) {
        saved = errno;
        free(text);
        free(tmp);
        errno = saved;
        return -1;
    }
    if (write_whole(fd, text, n) != 0 || fsync(fd) != 0) {
        saved = errno;
        close(fd);
        goto fail;
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        saved = errno;
        goto fail;
    }
    free(text);
    free(tmp);
    return 0;
fail:
    unlink(tmp);
    free(text);
    free(tmp);
    errno = saved;
    return -1;
}

int parse_ll(const char *s, long long *out, char **end)
{
    errno = 0;
    if (*s < '0' || *s > '9') return -1;
    *out = strtoll(s, end, 10);
    return errno ? -1 : 0;
}

/* validators_parse, each line copied into line (room for n + 1 bytes). */
static int parse_lines(const char *text, size_t n, const char *url, struct validators *v,
                       const char **why, char *line)
{
    size_t at = 0;
    int lines = 0, url_ok = 0, have_total = 0;
    long long next = 0;

    *why = "it is malformed";
    while (at < n) {
        const char *nl = memchr(text + at, '\n', n - at);
        size_t len;
        char *val, *end;
        if (!nl) return -1;
        len = (size_t)(nl - (text + at));
        if (memchr(text + at, '\0', len)) return -1;
        memcpy(line, text + at, len);
        line[len] = '\0';
        at += len + 1;
        if (lines++ == 0) {
            if (strcmp(line, VALIDATORS_MAGIC) != 0) return -1;
            continue;
        }
        val = strchr(line, ' ');
        if (!val) return -1;
        *val++ = '\0';
        if (!strcmp(line, "url")) {
            url_ok = strcmp(val, url) == 0;
        } else if (!strcmp(line, "etag")) {
            copy_value(v->etag, sizeof v->etag, val);
        } else if (!strcmp(line, "last-modified")) {
            copy_value(v->modified, sizeof v->modified, val);
            v->modified_strong = v->modified[0] != '\0';
        } else if (!strcmp(line, "total")) {
            if (!strcmp(val, "-1")) v->total = -1;
            else if (parse_ll(val, &v->total, &end) != 0 || *end) return -1;
            have_total = 1;
        } else if (!strcmp(line, "segment")) {
            struct segment s;
            /* Segments tile the resource in order, from byte 0; none may end
             * at the largest position, whose successor does not exist. */
            if (v->nseg == MAX_SEGMENTS || parse_ll(val, &s.first, &end) != 0 || *end != ' ' ||
                parse_ll(end + 1, &s.last, &end) != 0 || *end != ' ' ||
                parse_ll(end + 1, &s.done, &end) != 0 || *end || s.first != next ||
                s.last < s.first || s.last == LLONG_MAX || s.done > span(s.first, s.last))
                return -1;
            next = s.last + 1;
            v->seg[v->nseg++] = s;
        } else {
            return -1;
        }
    }
    if (lines == 0 || !have_total) return -1;
    if (v->nseg > 0 && (v->total < 0 || next != v->total)) {
        *why = "its segments do not cover the resource";
        return -1;
    }
    if (!url_ok) {
        *why = "it was written for another URL";
        return -1;
    }
    return 1;
}

/* Reads the text of a validators file (n bytes, not NUL-terminated). 1 when
 * it holds sound validators for url, -1 when it is malformed, damaged or for
 * another URL (*why, a static text, says which). The segments of a file read
 * with 1 tile bytes 0 to total - 1 in order, each done no longer than it. */
int validators_parse(const char *text, size_t n, const char *url, struct validators *v,
                     const char **why)
{
    char *line;
    int r;

    memset(v, 0, sizeof *v);
    v->total = -1;
    /* Room for the longest line there can be: a URL line is as long as
     * the URL, and a signed URL runs to kilobytes. */
    line = malloc(n + 1);
    if (!line) {
        *why = strerror(ENOMEM);
        return -1;
    }
    r = parse_lines(text, n, url, v, why, line);
    free(line);
    return r;
}

/* Reads a validators file. 1 when it holds sound validators for url, 0 when
 * there is none, -1 when it is unreadable, no regular file, malformed or for
 * another URL (*why says; a static text or strerror's). */
int validators_load(const char *path, const char *url, struct validators *v, const char **why)
{
    /* Far more than any file drannel-get writes but for a URL of tens of
     * kilobytes. */
    enum { MAX_FILE = 64 * 1024 };
    char *text;
    size_t n = 0;
    /* Not blocking: a FIFO in its place would wait for a writer forever. */
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    struct stat sb;
    FILE *f;
    int r;

    memset(v, 0, sizeof *v);
    v->total = -1;
    *why = "it is malformed";
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        *why = strerror(errno);
        return -1;
    }
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        *why = "it is not a regular file";
        close(fd);
        return -1;
    }
    f = fdopen(fd, "r");
    if (!f) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    text = malloc(MAX_FILE + 1);
    if (!text) {
        fclose(f);
        *why = strerror(ENOMEM);
        return -1;
    }
    n = fread(text, 1, MAX_FILE + 1, f);
    if (ferror(f)) {
        *why = strerror(errno ? errno : EIO);
        r = -1;
    } else {
        r = n > MAX_FILE ? -1 : validators_parse(text, n, url, v, why);
    }
    fclose(f);
    free(text);
    return r;
}

/* ---- the version of this download (struct job_version) --------------------------- */

/* Adopts the validators of the version now being fetched. */
void version_adopt(struct job *j, const struct validators *v)
{
    j->version.v = *v;
    j->version.have = 1;
    wire_set_if_range(j);
}

/* Writes the validators file from v (j->version.v, or a copy of it taken under the
 * lock). The output's bytes reach the disk first, so that a segment the file
 * records as done is on disk even after a crash. 0, or -1 when the file could
 * not be written (said once; no later save is tried). */
int version_save_from(struct job *j, const struct validators *v)
{
    if (!j->version.keep || !j->version.have) return 0;
    if ((j->out.fd < 0 || j->out.in_order || fdatasync(j->out.fd) == 0) &&
        validators_save(j->version.path, j->o->url, v) == 0)
        return 0;
    /* The download itself can go on; only a later resume loses its proof. */
    note(j->o, "cannot write %s: %s", j->version.path, strerror(errno));
    j->version.keep = 0;
    return -1;
}

/* version_save_from with the validators in force. */
int version_save(struct job *j)
{
    return version_save_from(j, &j->version.v);
}

/* The resume policy: reads what an earlier run left (the part's size and its
 * validators file) and decides how much of it this run keeps: the whole
 * part, its segments as far as the part holds their bytes, or nothing
 * (from byte 0: the validators file is unreadable, damaged or for another
 * URL, or its segments hold nothing that proves them one version). Sets
 * result.pos, the version in force, its If-Range line and the bar; notices
 * say what was kept and what cannot be proven. EXIT_OK, or EXIT_LOCAL
 * (said) when the part cannot be examined. */
int job_resume(struct job *j)
{
    const struct options *o = j->o;
    struct stat sb;
    const char *why = NULL;
    int r;

    if (stat(o->output, &sb) == 0) {
        j->result.pos = (long long)sb.st_size;
    } else if (errno != ENOENT) {
        return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
    } else {
        /* No part at all: nothing of an earlier run is worth keeping. */
        unlink(j->version.path);
        return EXIT_OK;
    }
    r = validators_load(j->version.path, o->url, &j->version.v, &why);
    if (r < 0) {
        /* The part may have holes, or be another resource: keep none of it. */
        note(o, "not using %s: %s; downloading from byte 0", j->version.path, why);
        memset(&j->version.v, 0, sizeof j->version.v);
        j->version.v.total = -1;
        j->result.pos = 0;
        return EXIT_OK;
    }
    if (r == 1) {
        j->version.have = j->version.from_file = 1;
        wire_set_if_range(j);
        if (j->version.v.nseg > 0 && !if_range_value(&j->version.v) && !expects_digest(o)) {
            /* Nothing would show that its segments and those still to come
             * are one version. */
            note(o, "not resuming the segments of %s: %s holds no ETag or Last-Modified, so "
                    "nothing proves they are one version (%s would); downloading from byte 0",
                 o->output, j->version.path, expected_digest_ways(o));
            memset(&j->version.v, 0, sizeof j->version.v);
            j->version.v.total = -1;
            j->version.have = j->version.from_file = 0;
            wire_set_if_range(j);
            j->result.pos = 0;
            return EXIT_OK;
        }
        if (j->version.v.nseg > 0) {
            long long done;
            int i, short_of = 0;
            /* A segment counts as done only as far as the file holds bytes:
             * what lies past its end was never written (or was lost). */
            for (i = 0; i < j->version.v.nseg; i++) {
                struct segment *s = &j->version.v.seg[i];
                const long long held = j->result.pos > s->first ? j->result.pos - s->first : 0;
                if (s->done > held) {
                    s->done = held;
                    short_of = 1;
                }
            }
            if (short_of)
                note(o, "%s records bytes past the end of %s (%lld bytes); fetching them again",
                     j->version.path, o->output, j->result.pos);
            done = segments_done(&j->version.v);
            j->bar.now = j->bar.first = done;
            j->result.kept_part = done > 0;
            note(o, "resuming %s: %lld of %lld bytes in %d segments", o->output, done, j->version.v.total,
                 j->version.v.nseg);
            return EXIT_OK;
        }
        if (!if_range_value(&j->version.v) && !expects_digest(o))
            note(o, "the server gave no ETag or Last-Modified that proves the version of %s: only "
                    "a change of length shows; the result cannot be proven to be one version of "
                    "the resource unless %s is given", o->output, expected_digest_ways(o));
    } else {
        j->version.v.nseg = 0;
        j->version.v.total = -1;
    }
    j->bar.now = j->bar.first = j->result.pos;
    j->result.kept_part = j->result.pos > 0;
    if (j->result.pos > 0) note(o, "resuming %s at byte %lld", o->output, j->result.pos);
    if (j->result.pos > 0 && !j->version.have && !expects_digest(o))
        note(o, "%s has no validators file (%s): the result cannot be proven to be one version "
                "of the resource unless %s is given", o->output, j->version.path,
             expected_digest_ways(o));
    return EXIT_OK;
}
