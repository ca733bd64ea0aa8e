/* SPDX-License-Identifier: MIT */
/*
 * drannel-get's input unit: the list of URLs that -i FILE names, and the
 * origin of a URL, which decides where the command line's header lines and
 * credentials may go.
 *
 * A list has one URL a line, optionally followed, after blanks (spaces or
 * tabs), by fields: sha256=HEX, sha512=HEX (the digest the download must
 * have) and out=NAME (the file to write), each at most once. Blank lines and
 * lines whose first non-blank byte is '#' are skipped; a CR before the
 * newline is dropped. A line that is none of these is bad, and said so with
 * its number and the reason; the lines after it are still read.
 *
 * Only input_next reads (from a stdio stream); nothing here writes or keeps
 * state beyond the reader record.
 */
#ifndef DRANNEL_GET_INPUT_H
#define DRANNEL_GET_INPUT_H

#include <stddef.h>
#include <stdio.h>

#include "digest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A longer line is bad (and read to its end, never held whole). */
#define INPUT_LINE_MAX 16384

/* One line's download. The strings point into the line they came from. */
struct input_entry {
    const char *url;
    const char *out;                          /* out=NAME; null when none */
    int have[DIGEST_ALGS];                    /* md[alg] is a digest the line asks for */
    unsigned char md[DIGEST_ALGS][DIGEST_MAX];
};

/* Reads the line at line (n bytes, no newline; NUL bytes counted in n),
 * changing it in place to end each field. 1 with *e the entry; 0 for a
 * line to skip; -1 for a bad line, with *why the reason (a constant). */
int input_parse_line(char *line, size_t n, struct input_entry *e, const char **why);

struct input_reader {
    FILE *f;
    long lineno;                    /* lines read so far: the last one's number */
    char line[INPUT_LINE_MAX + 1]; /* the last line read; e's strings point here */
};

/* Starts reading f (the caller opens and closes it). */
void input_start(struct input_reader *r, FILE *f);
/* The next entry: 1 with *e (valid until the next call); 0 at the end; -1
 * for a bad line, numbered r->lineno, with *why; -2 when reading fails
 * (errno says why). After -1 the next call goes on with the next line. */
int input_next(struct input_reader *r, struct input_entry *e, const char **why);

/* Where a URL's requests go: a scheme, a host and a port. */
struct origin {
    char scheme[16]; /* lowercase */
    char host[256];  /* lowercase ASCII; an IPv6 literal keeps its brackets */
    long port;       /* as given, else the scheme's default; -1 when it has none */
};

/* The origin of url, an absolute URL ("scheme://host..."; user information
 * before an '@' is not part of it). 0, or -1 when url has no origin that
 * can be told for sure: no scheme or host, a port that is no number up to
 * 65535, more than one '@', a '\', a blank or a control byte before the
 * path. */
int origin_of(const char *url, struct origin *o);
/* 1 when a and b are the same origin: same scheme, host and port, a port
 * left out counting as its scheme's default. */
int origin_same(const struct origin *a, const struct origin *b);
/* 1 when both URLs have an origin and it is the same; 0 otherwise, so a URL
 * whose origin cannot be told never counts as the first URL's. */
int origin_same_url(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
