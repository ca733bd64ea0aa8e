/* SPDX-License-Identifier: MIT */
/* drannel-get: the validators of a version and the validators file that keeps them beside a part. */
#include "get.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int strong_etag(const struct validators *v)
{
    return v->etag[0] == '"';
}

/* The value If-Range may carry: a strong ETag, else the date; null when
 * neither proves the version. */
const char *if_range_value(const struct validators *v)
{
    if (strong_etag(v)) return v->etag;
    if (v->modified[0]) return v->modified;
    return NULL;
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
    v->total = total;
}

/* 1 when the answer shows another version than v: a different strong ETag,
 * or (without one) a different Last-Modified, or another total length. */
int validators_differ(const struct validators *v, const drannel_collect *c,
                             long long total)
{
    const char *etag = drannel_hdrs_get(&c->hdrs, "ETag");
    const char *mod = drannel_hdrs_get(&c->hdrs, "Last-Modified");
    if (total >= 0 && v->total >= 0 && total != v->total) return 1;
    if (strong_etag(v)) return !etag || strcmp(etag, v->etag) != 0;
    if (v->etag[0] && etag && strcmp(etag, v->etag) != 0) return 1;
    if (v->modified[0]) return !mod || strcmp(mod, v->modified) != 0;
    return 0;
}

/* Writes the validators file: a temporary name, then rename, so that a
 * reader sees the old file or the new one, never half of one. */
int validators_save(const char *path, const char *tmp, const char *url,
                           const struct validators *v)
{
    FILE *f = fopen(tmp, "w");
    int i, bad;
    if (!f) return -1;
    fprintf(f, "%s\nurl %s\n", VALIDATORS_MAGIC, url);
    if (v->etag[0]) fprintf(f, "etag %s\n", v->etag);
    if (v->modified[0]) fprintf(f, "last-modified %s\n", v->modified);
    fprintf(f, "total %lld\n", v->total);
    for (i = 0; i < v->nseg; i++)
        fprintf(f, "segment %lld %lld %lld\n", v->seg[i].first, v->seg[i].last, v->seg[i].done);
    bad = ferror(f);
    if (fclose(f) != 0) bad = 1;
    if (bad || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int parse_ll(const char *s, long long *out, char **end)
{
    errno = 0;
    if (*s < '0' || *s > '9') return -1;
    *out = strtoll(s, end, 10);
    return errno ? -1 : 0;
}

/* Reads a validators file. 1 when it holds sound validators for url, 0 when
 * there is none, -1 when it is unreadable or for another URL (*why says). */
int validators_load(const char *path, const char *url, struct validators *v,
                           const char **why)
{
    char line[4096];
    FILE *f = fopen(path, "r");
    int n = 0, url_ok = 0, have_total = 0;
    long long next = 0;

    memset(v, 0, sizeof *v);
    v->total = -1;
    *why = "it is malformed";
    if (!f) {
        if (errno == ENOENT) return 0;
        *why = strerror(errno);
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        char *val, *end;
        if (len == 0 || line[len - 1] != '\n') goto bad;
        line[--len] = '\0';
        if (n++ == 0) {
            if (strcmp(line, VALIDATORS_MAGIC) != 0) goto bad;
            continue;
        }
        val = strchr(line, ' ');
        if (!val) goto bad;
        *val++ = '\0';
        if (!strcmp(line, "url")) {
            url_ok = strcmp(val, url) == 0;
        } else if (!strcmp(line, "etag")) {
            copy_value(v->etag, sizeof v->etag, val);
        } else if (!strcmp(line, "last-modified")) {
            copy_value(v->modified, sizeof v->modified, val);
        } else if (!strcmp(line, "total")) {
            if (!strcmp(val, "-1")) v->total = -1;
            else if (parse_ll(val, &v->total, &end) != 0 || *end) goto bad;
            have_total = 1;
        } else if (!strcmp(line, "segment")) {
            struct segment s;
            /* Segments tile the resource in order, from byte 0. */
            if (v->nseg == MAX_SEGMENTS || parse_ll(val, &s.first, &end) != 0 || *end != ' ' ||
                parse_ll(end + 1, &s.last, &end) != 0 || *end != ' ' ||
                parse_ll(end + 1, &s.done, &end) != 0 || *end || s.first != next ||
                s.last < s.first || s.done > span(s.first, s.last))
                goto bad;
            next = s.last + 1;
            v->seg[v->nseg++] = s;
        } else {
            goto bad;
        }
    }
    fclose(f);
    if (n == 0 || !have_total) {
        *why = "it is malformed";
        return -1;
    }
    if (v->nseg > 0 && (v->total < 0 || next != v->total)) {
        *why = "its segments do not cover the resource";
        return -1;
    }
    if (!url_ok) {
        *why = "it was written for another URL";
        return -1;
    }
    return 1;
bad:
    fclose(f);
    return -1;
}
