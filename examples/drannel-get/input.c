/* SPDX-License-Identifier: MIT */
/* drannel-get: the -i list of URLs, and origins. */
#include "get.h"

#include "input.h"

#include <string.h>

static int is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Only ASCII letters change, whatever the locale, so any other byte of a host is compared as it
   was given. */
static char lower(char c)
{
    if (c >= 'A' && c <= 'Z') return (char)(c + ('a' - 'A'));
    return c;
}

/* The buffer needs n + 1 writable bytes, since line[n] is overwritten with the terminator. The
   first field must be the URL; the others may follow in any order. */
int input_parse_line(char *line, size_t n, struct input_entry *e, const char **why)
{
    char *p = line, *end;
    size_t i;
    memset(e, 0, sizeof *e);
    if (n && line[n - 1] == '\r') n--;
    line[n] = '\0';
    /* Fields are handed on as C strings, so a NUL inside the line would silently cut one short. */
    if (memchr(line, '\0', n)) {
        *why = "the line holds a NUL byte";
        return -1;
    }
    while (is_blank(*p)) p++;
    /* This comes before the control byte check, so a comment line may hold control bytes, though
       not a NUL. */
    if (!*p || *p == '#') return 0;
    /* This has to run before the split below, which puts NUL bytes into the line itself. */
    for (i = 0; i < n; i++)
        if (((unsigned char)line[i] < 0x20 && line[i] != '\t') || line[i] == 0x7f) {
            *why = "the line holds a control byte";
            return -1;
        }
    end = line + n;
    while (p < end) {
        char *f = p;
        while (p < end && !is_blank(*p)) p++;
        if (p < end) *p++ = '\0';
        while (p < end && is_blank(*p)) p++;
        if (!e->url) {
            struct origin o;
            if (origin_of(f, &o) != 0) {
                *why = "the URL is not an absolute URL with a host (scheme://host/...)";
                return -1;
            }
            e->url = f;
        } else if (!strncmp(f, "sha256=", 7) || !strncmp(f, "sha512=", 7)) {
            /* The byte at index 3 tells the two prefixes apart: '2' in "sha256=", '5' in
               "sha512=". */
            enum digest_alg a = f[3] == '2' ? DIGEST_SHA256 : DIGEST_SHA512;
            if (e->have[a]) {
                *why = a == DIGEST_SHA256 ? "sha256= is given twice" : "sha512= is given twice";
                return -1;
            }
            if (digest_hex_parse(f + 7, a, e->md[a]) != 0) {
                *why = a == DIGEST_SHA256 ? "sha256= needs 64 hex digits"
                                          : "sha512= needs 128 hex digits";
                return -1;
            }
            e->have[a] = 1;
        } else if (!strncmp(f, "out=", 4)) {
            if (e->out) {
                *why = "out= is given twice";
                return -1;
            }
            if (!f[4]) {
                *why = "out= needs a file name";
                return -1;
            }
            e->out = f + 4;
        } else {
            *why = "unknown field (the fields are sha256=HEX, sha512=HEX and out=NAME)";
            return -1;
        }
    }
    return 1;
}

void input_start(struct input_reader *r, FILE *f)
{
    r->f = f;
    r->lineno = 0;
    r->line[0] = '\0';
}

int input_next(struct input_reader *r, struct input_entry *e, const char **why)
{
    /* A skipped line (rc 0) goes round again, so a return of 0 from here means only the end of the
       input. */
    for (;;) {
        size_t n = 0;
        int c, any = 0, rc;
        while ((c = getc(r->f)) != EOF) {
            any = 1;
            if (c == '\n') break;
            /* Past the limit the line is only read, never kept: n stops at
             * INPUT_LINE_MAX + 1, which marks it too long. */
            if (n < INPUT_LINE_MAX) r->line[n] = (char)c;
            if (n <= INPUT_LINE_MAX) n++;
        }
        /* Tested before the line is used, so a part of a line cut off by a read error is never
           parsed as an entry. */
        if (c == EOF && ferror(r->f)) return -2;
        /* A last line without a newline has set any and is still parsed. */
        if (!any) return 0;
        r->lineno++;
        /* A line of exactly 16384 bytes passes, and its terminator takes the last byte of r->line.
           A CR before the newline counts towards the limit. */
        if (n > INPUT_LINE_MAX) {
            r->line[0] = '\0';
            *why = "the line is longer than 16384 bytes";
            return -1;
        }
        rc = input_parse_line(r->line, n, e, why);
        if (rc != 0) return rc;
    }
}

/* The default port of a scheme (lowercase); -1 when it has none here. */
static long default_port(const char *scheme)
{
    static const struct {
        const char *scheme;
        long port;
    } known[] = {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"ftps", 990}};
    size_t i;
    for (i = 0; i < sizeof known / sizeof known[0]; i++)
        if (!strcmp(scheme, known[i].scheme)) return known[i].port;
    return -1;
}

int origin_of(const char *url, struct origin *o)
{
    const char *p = url, *auth, *end, *at = NULL, *host, *host_end, *port;
    size_t n, i;
    memset(o, 0, sizeof *o);
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return -1;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
           *p == '+' || *p == '-' || *p == '.')
        p++;
    n = (size_t)(p - url);
    /* The tests stop at the first mismatch, so a short string is not read past its terminator. A
       scheme of 15 letters is the longest that fits; the memset above supplies its NUL. */
    if (p[0] != ':' || p[1] != '/' || p[2] != '/' || n >= sizeof o->scheme) return -1;
    for (i = 0; i < n; i++) o->scheme[i] = lower(url[i]);
    auth = p + 3;
    /* The authority ends at the path, query or fragment, so an '@' or ':' after that point has no
       effect on the origin. */
    end = auth + strcspn(auth, "/?#");
    for (p = auth; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        /* Some URL parsers take a '\' for a '/', and would then see another host than this one
           does. */
        if (c <= 0x20 || c == 0x7f || c == '\\') return -1;
        if (c == '@') {
            if (at) return -1;
            at = p;
        }
    }
    host = at ? at + 1 : auth;
    /* The colons inside an IPv6 literal must not be taken for the start of the port: "[::1]:8080"
       gives the host "[::1]" and the port 8080. */
    if (*host == '[') {
        host_end = memchr(host, ']', (size_t)(end - host));
        if (!host_end) return -1;
        host_end++;
    } else {
        host_end = memchr(host, ':', (size_t)(end - host));
        if (!host_end) host_end = end;
    }
    n = (size_t)(host_end - host);
    if (n == 0 || n >= sizeof o->host) return -1;
    for (i = 0; i < n; i++) o->host[i] = lower(host[i]);
    port = host_end;
    if (port < end && *port++ != ':') return -1; /* bytes after an IPv6 literal */
    if (port >= end) {
        o->port = default_port(o->scheme);
        return 0;
    }
    o->port = 0;
    for (; port < end; port++) {
        if (*port < '0' || *port > '9') return -1;
        o->port = o->port * 10 + (*port - '0');
        /* Checked after each digit, so a long run of digits cannot overflow the long. Leading
           zeros are accepted: "0080" is 80. */
        if (o->port > 65535) return -1;
    }
    return 0;
}

int origin_same(const struct origin *a, const struct origin *b)
{
    /* Two URLs of one unknown scheme without ports both hold -1 and so match on the port. */
    return !strcmp(a->scheme, b->scheme) && !strcmp(a->host, b->host) && a->port == b->port;
}

int origin_same_url(const char *a, const char *b)
{
    struct origin x, y;
    return origin_of(a, &x) == 0 && origin_of(b, &y) == 0 && origin_same(&x, &y);
}
