/*
 * drannel-get: a small downloader built only on the public API of
 * libdrannel-http-transport.
 *
 *   drannel-get [options] URL
 *
 * One request is streamed straight from the transport's callbacks to the
 * output; with --chunk the resource is fetched in successive ranged GETs into
 * a capped collector instead. --fake runs exactly the same code on the
 * in-memory fake transport, scripted with a generated resource.
 *
 * Exit status: 0 done, 1 no HTTP response (the transport's message is shown),
 * 2 bad arguments, 3 HTTP status other than 2xx, 4 verification failed,
 * 5 local file error.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "drannel-http-util.h"
#include "drannel-http.h"

enum {
    EXIT_OK = 0,
    EXIT_TRANSPORT = 1,
    EXIT_USAGE = 2,
    EXIT_HTTP = 3,
    EXIT_VERIFY = 4,
    EXIT_LOCAL = 5
};

#define MAX_HEADERS 32
#define HEADER_LINE_SIZE 2048
/* Transfers shorter than this finish before a bar would be worth drawing. */
#define PROGRESS_AUTO_MIN (1024LL * 1024)
#define FAKE_MAX_SIZE (1024LL * 1024 * 1024)
#define FAKE_DEFAULT_URL "fake://drannel.test/demo.txt"

static const char usage_text[] =
    "usage: drannel-get [options] URL\n"
    "  -I, --head            send HEAD instead of GET (implies -i)\n"
    "  -r, --range A-B       only bytes A to B; A- means from A to the end\n"
    "  -H, --header 'N: v'   add a request header line (repeatable)\n"
    "  -o, --output FILE     write the body to FILE instead of stdout\n"
    "  -C, --resume          continue FILE (-o) from its current size\n"
    "      --chunk SIZE      fetch in ranged GETs of SIZE bytes (K, M, G suffixes)\n"
    "  -i, --include         print the status and the headers to stdout first\n"
    "      --md5             print the MD5 of the body (with -o: of the whole file)\n"
    "      --expect-md5 HEX  fail with status 4 unless that MD5 matches\n"
    "      --timeout MS      give up on the whole exchange after MS milliseconds\n"
    "      --progress        always draw the progress bar on stderr\n"
    "      --no-progress     never draw it (default: on a terminal, above 1 MiB)\n"
    "      --fake            use the fake transport: it serves a generated file at\n"
    "                        " FAKE_DEFAULT_URL " (the default URL) and\n"
    "                        answers 404 to any other URL\n"
    "      --fake-size SIZE  size of that file (default 4K)\n"
    "  -v, --verbose         show the request lines (and the fake's request summary)\n"
    "  -q, --quiet           no progress and no notices\n"
    "  -h, --help            this text\n";

struct options {
    const char *url;
    const char *output;     /* null: stdout */
    const char *expect_md5; /* 32 hex digits, or null */
    long long range_a;      /* -1: no --range */
    long long range_b;      /* -1: to the end */
    long long chunk;        /* 0: one streamed request */
    long long fake_size;
    long timeout_ms;
    int head, include, md5, resume, fake, verbose, quiet;
    int progress; /* -1 automatic, 0 off, 1 on */
    const char *headers[MAX_HEADERS + 1]; /* room for our own Range line */
    size_t header_count;
};

/* Header lines built by drannel_header_line; options.headers points here. */
static char g_lines[MAX_HEADERS + 1][HEADER_LINE_SIZE];

static void note(const struct options *o, const char *fmt, ...)
{
    va_list ap;
    if (o->quiet) return;
    va_start(ap, fmt);
    fputs("drannel-get: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

static int fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("drannel-get: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return status;
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* ---- Progress bar on stderr --------------------------------------------- */

struct progress {
    int on;
    int tty;
    long long total; /* size of the whole result; -1 while unknown */
    long long now;   /* bytes of the result present, earlier runs included */
    long long first; /* bytes present when this run started */
    int drawn;       /* last per-mille drawn on a terminal, last tenth elsewhere */
    double t0;
};

static void progress_draw(struct progress *p, int final)
{
    enum { WIDTH = 30 };
    char bar[WIDTH + 1];
    double secs = now_s() - p->t0, rate, frac;
    int permille, fill, i;

    if (p->on <= 0 || p->total <= 0) return;
    frac = (double)p->now / (double)p->total;
    permille = (int)(frac * 1000.0);
    if (p->tty ? permille == p->drawn && !final
               : (final ? permille == p->drawn : permille / 100 == p->drawn / 100))
        return;
    p->drawn = permille;
    fill = (int)(frac * WIDTH);
    for (i = 0; i < WIDTH; i++) bar[i] = i < fill ? '#' : '.';
    bar[WIDTH] = '\0';
    rate = secs > 0 ? (double)(p->now - p->first) / secs / 1048576.0 : 0.0;
    fprintf(stderr, "%s[%s] %5.1f%%  %.1f/%.1f MiB  %.1f MiB/s%s", p->tty ? "\r" : "", bar,
            frac * 100.0, (double)p->now / 1048576.0, (double)p->total / 1048576.0, rate,
            p->tty && !final ? "" : "\n");
}

/* ---- Output --------------------------------------------------------------- */

struct sink {
    const char *path; /* null: stdout */
    FILE *fp;         /* opened at the first byte, so an error page never clobbers a file */
    int opened;       /* the file was opened once: it exists with what was written */
    int append;       /* keep what the file holds (resume) */
    long long skip;   /* leading bytes to drop: the server ignored our range */
    long long limit;  /* bytes still wanted, -1: all of them */
    int keep;         /* keep a copy of the body for its MD5 (stdout only) */
    drannel_buf kept;
    int failed;       /* a write or open failed; errno is in saved_errno */
    int saved_errno;
    struct progress bar;
};

static int sink_open(struct sink *s)
{
    if (s->fp) return 0;
    if (!s->path) {
        s->fp = stdout;
        return 0;
    }
    s->fp = fopen(s->path, s->append ? "ab" : "wb");
    s->opened = 1;
    if (!s->fp) {
        s->failed = 1;
        s->saved_errno = errno;
        return -1;
    }
    return 0;
}

/* Writes body bytes; 0 to go on, 1 to stop the delivery. */
static int sink_write(struct sink *s, const void *data, size_t n)
{
    const unsigned char *d = data;
    if (s->skip > 0) {
        size_t drop = (long long)n < s->skip ? n : (size_t)s->skip;
        s->skip -= (long long)drop;
        d += drop;
        n -= drop;
    }
    if (s->limit >= 0 && (long long)n > s->limit) n = (size_t)s->limit;
    if (n == 0) return s->limit == 0;
    if (sink_open(s) != 0) return 1;
    if (fwrite(d, 1, n, s->fp) != n) {
        s->failed = 1;
        s->saved_errno = errno;
        return 1;
    }
    if (s->keep && drannel_buf_add(&s->kept, d, n) != 0) {
        s->failed = 1;
        s->saved_errno = ENOMEM;
        return 1;
    }
    if (s->limit >= 0) s->limit -= (long long)n;
    s->bar.now += (long long)n;
    progress_draw(&s->bar, 0);
    return s->limit == 0;
}

static int sink_close(struct sink *s)
{
    int bad = s->failed;
    if (s->fp && s->fp != stdout && fclose(s->fp) != 0 && !bad) {
        bad = 1;
        s->saved_errno = errno;
    }
    if (s->fp == stdout && fflush(stdout) != 0 && !bad) {
        bad = 1;
        s->saved_errno = errno;
    }
    s->fp = NULL;
    return bad ? -1 : 0;
}

/* ---- Responses -------------------------------------------------------------- */

/* Prints the status and the collected header block (name NUL value NUL ...). */
static void print_headers(const drannel_collect *c)
{
    size_t i = 0;
    printf(":status: %ld\n", c->code);
    while (i < c->hdrs.n) {
        const char *name = (const char *)c->hdrs.p + i;
        const char *value = name + strlen(name) + 1;
        printf("%s: %s\n", name, value);
        i = (size_t)(value + strlen(value) + 1 - (const char *)c->hdrs.p);
    }
    printf("\n");
    fflush(stdout);
}

/* The Content-Range of a 206 answer; -1 when absent or malformed. */
static int content_range(const drannel_collect *c, long long *a, long long *b, long long *total)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
    if (!v) return -1;
    return drannel_content_range(v, a, b, total);
}

static long long content_length(const drannel_collect *c)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Length");
    char *end;
    long long n;
    if (!v) return -1;
    errno = 0;
    n = strtoll(v, &end, 10);
    return (errno || end == v || *end || n < 0) ? -1 : n;
}

enum outcome { GOT_BODY, HTTP_ERROR, ALREADY_COMPLETE, BAD_ANSWER, LOCAL_ERROR };

struct exchange {
    const struct options *o;
    struct sink *out;
    drannel_collect c; /* status and headers only: the body goes to the sink */
    long long start;   /* first byte asked for; 0 with no range */
    long long end;     /* last byte asked for; -1: to the end */
    int ranged;
    int begun;
    enum outcome outcome;
    char why[160];
};

/* Judges the answer once its headers are complete (at the first body bytes,
 * or after the exchange when there were none). 1 means stop the delivery. */
static int begin(struct exchange *x)
{
    const struct options *o = x->o;
    struct sink *out = x->out;
    long long a, b, total, len;

    if (x->begun) return x->outcome != GOT_BODY;
    x->begun = 1;
    if (o->include) print_headers(&x->c);

    if (x->c.code == 416 && o->resume && content_range(&x->c, &a, &b, &total) == 0 &&
        total == x->start) {
        x->outcome = ALREADY_COMPLETE;
        return 1;
    }
    if (x->c.code < 200 || x->c.code > 299) {
        const char *loc = drannel_hdrs_get(&x->c.hdrs, "Location");
        x->outcome = HTTP_ERROR;
        snprintf(x->why, sizeof x->why, "HTTP %ld%s%s", x->c.code, loc ? ", not following " : "",
                 loc ? loc : "");
        return 1;
    }
    len = content_length(&x->c);
    out->bar.total = len >= 0 ? out->bar.now + len : -1;

    if (x->ranged && x->c.code == 206) {
        if (content_range(&x->c, &a, &b, &total) != 0 || a != x->start || b < 0 ||
            (x->end >= 0 && b > x->end)) {
            const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
            x->outcome = BAD_ANSWER;
            snprintf(x->why, sizeof x->why, "the server sent the wrong range (Content-Range: %s)",
                     v ? v : "none");
            return 1;
        }
        out->bar.total = out->bar.now + (b - a + 1);
        if (o->resume && total >= 0) out->bar.total = total;
    } else if (x->ranged && o->resume) {
        /* The whole resource is coming again: start the file over. */
        note(o, "the server ignored the range; downloading the whole file again");
        out->append = 0;
        out->bar.now = out->bar.first = 0;
        out->bar.total = len;
    } else if (x->ranged) {
        note(o, "the server ignored the range; dropping the first %lld bytes", x->start);
        out->skip = x->start;
        if (x->end >= 0) out->limit = x->end - x->start + 1;
        out->bar.total = len >= 0 ? len - x->start : -1;
        if (out->limit >= 0 && out->bar.total > out->limit) out->bar.total = out->limit;
    }
    if (out->bar.on < 0)
        out->bar.on = out->bar.total - out->bar.now >= PROGRESS_AUTO_MIN && out->bar.tty;
    return 0;
}

static int on_header(void *user, const char *name, const char *value)
{
    struct exchange *x = user;
    /* The collector keeps the status and the header block for us. */
    if (drannel_collect_header(&x->c, name, value) != 0) {
        x->outcome = LOCAL_ERROR;
        snprintf(x->why, sizeof x->why, "out of memory");
        x->begun = 1;
        return 1;
    }
    return 0;
}

static int on_body(void *user, const void *data, size_t n)
{
    struct exchange *x = user;
    if (begin(x)) return 1;
    if (sink_write(x->out, data, n) != 0) {
        if (x->out->failed) x->outcome = LOCAL_ERROR;
        return 1;
    }
    return 0;
}

/* One request streamed to the sink; returns an exit status. */
static int get_stream(const drannel_http *h, struct options *o, struct sink *out, long long start)
{
    drannel_http_request rq;
    struct exchange x;
    char *err = NULL;
    long status = 0;
    size_t count = o->header_count;
    int rc;

    memset(&x, 0, sizeof x);
    x.o = o;
    x.out = out;
    x.start = start;
    x.end = o->range_a >= 0 ? o->range_b : -1;
    x.ranged = start > 0 || x.end >= 0;
    drannel_collect_init(&x.c, 0);

    if (x.ranged) {
        char value[64];
        if (x.end >= 0)
            snprintf(value, sizeof value, "bytes=%lld-%lld", start, x.end);
        else
            snprintf(value, sizeof value, "bytes=%lld-", start);
        if (drannel_header_line("Range", value, g_lines[count], HEADER_LINE_SIZE) != 0)
            return fail(EXIT_USAGE, "cannot build the Range line");
        o->headers[count] = g_lines[count];
        count++;
    }

    memset(&rq, 0, sizeof rq);
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = o->head ? "HEAD" : "GET";
    rq.url = o->url;
    rq.headers = o->headers;
    rq.header_count = count;
    rq.timeout_ms = o->timeout_ms;
    rq.on_header = on_header;
    rq.on_body = on_body;
    rq.user = &x;

    if (o->verbose) {
        size_t i;
        fprintf(stderr, "> %s %s\n", rq.method, rq.url);
        for (i = 0; i < count; i++) fprintf(stderr, "> %s\n", o->headers[i]);
    }

    rc = h->request(h->ctx, &rq, &status, &err);
    if (rc == 0) begin(&x);
    if (sink_close(out) != 0 && x.outcome == GOT_BODY) x.outcome = LOCAL_ERROR;
    progress_draw(&out->bar, 1);

    if (rc != 0) {
        /* What arrived before the failure stays in the file, ready for --resume. */
        int partial = out->path && out->bar.now > out->bar.first;
        int st = fail(EXIT_TRANSPORT, "%s: %s%s", o->url, err ? err : "transfer failed",
                      partial ? " (rerun with --resume to continue)" : "");
        h->free_buf(h->ctx, err);
        drannel_collect_free(&x.c);
        return st;
    }
    drannel_collect_free(&x.c);
    switch (x.outcome) {
    case GOT_BODY: break;
    case ALREADY_COMPLETE: note(o, "%s is already complete", out->path); break;
    case HTTP_ERROR: return fail(EXIT_HTTP, "%s: %s", o->url, x.why);
    case BAD_ANSWER: return fail(EXIT_VERIFY, "%s: %s", o->url, x.why);
    case LOCAL_ERROR:
        return fail(EXIT_LOCAL, "%s: %s", out->path ? out->path : "stdout",
                    out->failed ? strerror(out->saved_errno) : x.why);
    }
    /* An empty body still makes (or keeps) the file. */
    if (out->path && !out->opened && !o->head && sink_open(out) == 0 && sink_close(out) != 0)
        return fail(EXIT_LOCAL, "%s: %s", out->path, strerror(out->saved_errno));
    return EXIT_OK;
}

/* The resource in ranged GETs of o->chunk bytes, each into a collector capped
 * at one chunk; returns an exit status. */
static int get_chunks(const drannel_http *h, const struct options *o, struct sink *out,
                      long long start)
{
    long long pos = start, last = o->range_a >= 0 ? o->range_b : -1;
    int st = EXIT_OK;

    while (last < 0 || pos <= last) {
        long long want = pos + o->chunk - 1, a, b, total;
        size_t got;
        drannel_collect c;
        char *err = NULL;
        long status = 0;

        if (last >= 0 && want > last) want = last;
        drannel_collect_init(&c, (size_t)o->chunk);
        if (o->verbose) fprintf(stderr, "> GET %s\n> Range: bytes=%lld-%lld\n", o->url, pos, want);
        if (drannel_http_range(h, o->url, pos, want, &c, &status, &err) != 0) {
            st = fail(EXIT_TRANSPORT, "%s: %s (at byte %lld%s)", o->url,
                      err ? err : "transfer failed", pos,
                      out->path && pos > start ? "; rerun with --resume to continue" : "");
            h->free_buf(h->ctx, err);
            drannel_collect_free(&c);
            break;
        }
        if (o->include && pos == start) print_headers(&c);
        if (status == 416 && content_range(&c, &a, &b, &total) == 0 && total == pos) {
            /* Nothing at or after pos: the resource ends exactly there. */
            if (pos == start && o->resume) note(o, "%s is already complete", out->path);
            drannel_collect_free(&c);
            break;
        }
        if (status < 200 || status > 299) {
            st = fail(EXIT_HTTP, "%s: HTTP %ld (at byte %lld)", o->url, status, pos);
            drannel_collect_free(&c);
            break;
        }
        if (status == 206) {
            if (content_range(&c, &a, &b, &total) != 0 || a != pos || b - a + 1 != (long long)c.body.n) {
                st = fail(EXIT_VERIFY, "%s: the server sent the wrong range for bytes %lld-%lld",
                          o->url, pos, want);
                drannel_collect_free(&c);
                break;
            }
            if (total >= 0 && (last < 0 || last >= total)) last = total - 1;
            /* The bar counts the bytes present before this run, if any. */
            out->bar.total = last + 1 - start + out->bar.first;
        } else if (c.truncated || pos > 0) {
            /* A 200 answer: the server ignores ranges, and one chunk cannot hold it. */
            st = fail(EXIT_VERIFY, "%s: the server ignores byte ranges; try without --chunk",
                      o->url);
            drannel_collect_free(&c);
            break;
        } else {
            last = (long long)c.body.n - 1; /* the whole resource fitted in one chunk */
            if (o->range_a >= 0 && o->range_b >= 0 && o->range_b < last) last = o->range_b;
            c.body.n = (size_t)(last + 1);
        }
        if (out->bar.on < 0)
            out->bar.on = out->bar.total - out->bar.now >= PROGRESS_AUTO_MIN && out->bar.tty;
        if (c.body.n > 0 && sink_write(out, c.body.p, c.body.n) != 0 && out->failed) {
            st = fail(EXIT_LOCAL, "%s: %s", out->path ? out->path : "stdout",
                      strerror(out->saved_errno));
            drannel_collect_free(&c);
            break;
        }
        got = c.body.n;
        drannel_collect_free(&c);
        if (got == 0) break; /* an empty resource */
        pos += (long long)got;
    }
    if (sink_close(out) != 0 && st == EXIT_OK)
        st = fail(EXIT_LOCAL, "%s: %s", out->path, strerror(out->saved_errno));
    if (st == EXIT_OK && out->path && !out->opened && sink_open(out) == 0 && sink_close(out) != 0)
        st = fail(EXIT_LOCAL, "%s: %s", out->path, strerror(out->saved_errno));
    progress_draw(&out->bar, 1);
    return st;
}

/* ---- MD5 ------------------------------------------------------------------ */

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

/* The MD5 of a whole file, mapped into memory for the one-shot digest. */
static int md5_file(const char *path, unsigned char md[16])
{
    struct stat st;
    void *p;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (st.st_size == 0) {
        drannel_md5(NULL, 0, md);
        close(fd);
        return 0;
    }
    p = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return -1;
    drannel_md5(p, (size_t)st.st_size, md);
    munmap(p, (size_t)st.st_size);
    return 0;
}

static int check_md5(const struct options *o, const struct sink *out)
{
    unsigned char md[16];
    char hex[33];

    if (out->path) {
        if (md5_file(out->path, md) != 0)
            return fail(EXIT_LOCAL, "%s: %s", out->path, strerror(errno));
    } else {
        drannel_md5(out->kept.p, out->kept.n, md);
    }
    hex16(md, hex);
    if (o->md5) fprintf(stderr, "%s  %s\n", hex, out->path ? out->path : "-");
    if (o->expect_md5) {
        char want[33];
        size_t i;
        for (i = 0; i < 32; i++) {
            char ch = o->expect_md5[i];
            want[i] = (char)(ch >= 'A' && ch <= 'F' ? ch - 'A' + 'a' : ch);
        }
        want[32] = '\0';
        if (strcmp(want, hex) != 0)
            return fail(EXIT_VERIFY, "MD5 mismatch: got %s, expected %s", hex, want);
        note(o, "MD5 verified: %s", hex);
    }
    return EXIT_OK;
}

/* ---- Arguments ---------------------------------------------------------------- */

/* A byte count with an optional K, M or G suffix (powers of 1024). */
static int parse_size(const char *s, long long *out)
{
    char *end;
    long long n, unit = 1;
    errno = 0;
    n = strtoll(s, &end, 10);
    if (errno || end == s || n < 0) return -1;
    if (*end == 'K' || *end == 'k') unit = 1024LL, end++;
    else if (*end == 'M' || *end == 'm') unit = 1024LL * 1024, end++;
    else if (*end == 'G' || *end == 'g') unit = 1024LL * 1024 * 1024, end++;
    if (*end || n > LLONG_MAX / unit) return -1;
    *out = n * unit;
    return 0;
}

/* "A-B" or "A-": first and last byte, -1 for an open end. */
static int parse_range(const char *s, long long *a, long long *b)
{
    char *end;
    errno = 0;
    if (*s < '0' || *s > '9') return -1;
    *a = strtoll(s, &end, 10);
    if (errno || *end != '-') return -1;
    s = end + 1;
    if (*s == '\0') {
        *b = -1;
        return 0;
    }
    if (*s < '0' || *s > '9') return -1;
    *b = strtoll(s, &end, 10);
    return (errno || *end || *b < *a) ? -1 : 0;
}

/* "Name: value" from the command line, rebuilt with drannel_header_line so that
 * a line that could break the request is refused here, with a reason. */
static int add_header(struct options *o, const char *arg)
{
    const char *colon = strchr(arg, ':');
    char name[256];
    char *line;
    size_t k;

    if (o->header_count == MAX_HEADERS)
        return fail(EXIT_USAGE, "too many -H lines (at most %d)", MAX_HEADERS);
    if (!colon) return fail(EXIT_USAGE, "header '%s' has no colon", arg);
    k = (size_t)(colon - arg);
    if (k == 0 || k >= sizeof name) return fail(EXIT_USAGE, "header '%s' has a bad name", arg);
    memcpy(name, arg, k);
    name[k] = '\0';
    colon++;
    while (*colon == ' ' || *colon == '\t') colon++;
    line = g_lines[o->header_count];
    line[0] = '\0';
    if (drannel_header_line(name, colon, line, HEADER_LINE_SIZE) != 0) {
        /* A refusal leaves the line untouched; a line too long leaves it cut. */
        if (line[0]) return fail(EXIT_USAGE, "header '%s' is too long", name);
        if (drannel_header_line(name, NULL, line, HEADER_LINE_SIZE) != 0)
            return fail(EXIT_USAGE, "refusing header '%s': the name is not a token", arg);
        return fail(EXIT_USAGE, "refusing header '%s': the value holds a control character",
                    name);
    }
    o->headers[o->header_count++] = line;
    return 0;
}

static int is_hex32(const char *s)
{
    size_t i;
    for (i = 0; i < 32; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') ||
              (s[i] >= 'A' && s[i] <= 'F')))
            return 0;
    return s[32] == '\0';
}

static int parse_args(struct options *o, int argc, char **argv)
{
    int i;
    memset(o, 0, sizeof *o);
    o->range_a = o->range_b = -1;
    o->progress = -1;
    o->fake_size = 4096;

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        /* Options that take a value read it from the next argument. */
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        int takes = 1;

        if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
            fputs(usage_text, stdout);
            exit(EXIT_OK);
        } else if (!strcmp(a, "-I") || !strcmp(a, "--head")) {
            o->head = o->include = 1, takes = 0;
        } else if (!strcmp(a, "-i") || !strcmp(a, "--include")) {
            o->include = 1, takes = 0;
        } else if (!strcmp(a, "-C") || !strcmp(a, "--resume")) {
            o->resume = 1, takes = 0;
        } else if (!strcmp(a, "--md5")) {
            o->md5 = 1, takes = 0;
        } else if (!strcmp(a, "--fake")) {
            o->fake = 1, takes = 0;
        } else if (!strcmp(a, "--progress")) {
            o->progress = 1, takes = 0;
        } else if (!strcmp(a, "--no-progress")) {
            o->progress = 0, takes = 0;
        } else if (!strcmp(a, "-v") || !strcmp(a, "--verbose")) {
            o->verbose = 1, takes = 0;
        } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
            o->quiet = 1, takes = 0;
        } else if (a[0] == '-' && a[1] != '\0' && !v) {
            if (!strcmp(a, "-r") || !strcmp(a, "--range") || !strcmp(a, "-H") ||
                !strcmp(a, "--header") || !strcmp(a, "-o") || !strcmp(a, "--output") ||
                !strcmp(a, "--chunk") || !strcmp(a, "--expect-md5") ||
                !strcmp(a, "--timeout") || !strcmp(a, "--fake-size"))
                return fail(EXIT_USAGE, "%s needs a value", a);
            return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
        } else if (!strcmp(a, "-r") || !strcmp(a, "--range")) {
            if (parse_range(v, &o->range_a, &o->range_b) != 0)
                return fail(EXIT_USAGE, "bad range '%s': use A-B or A- with A <= B", v);
        } else if (!strcmp(a, "-H") || !strcmp(a, "--header")) {
            if (add_header(o, v) != 0) return EXIT_USAGE;
        } else if (!strcmp(a, "-o") || !strcmp(a, "--output")) {
            o->output = v;
        } else if (!strcmp(a, "--chunk")) {
            if (parse_size(v, &o->chunk) != 0 || o->chunk == 0)
                return fail(EXIT_USAGE, "bad chunk size '%s'", v);
        } else if (!strcmp(a, "--expect-md5")) {
            if (!is_hex32(v)) return fail(EXIT_USAGE, "--expect-md5 needs 32 hex digits");
            o->expect_md5 = v;
        } else if (!strcmp(a, "--timeout")) {
            char *end;
            errno = 0;
            o->timeout_ms = strtol(v, &end, 10);
            if (errno || end == v || *end || o->timeout_ms <= 0)
                return fail(EXIT_USAGE, "bad timeout '%s' (milliseconds)", v);
        } else if (!strcmp(a, "--fake-size")) {
            /* The fake transport holds the whole resource in memory. */
            if (parse_size(v, &o->fake_size) != 0 || o->fake_size > FAKE_MAX_SIZE)
                return fail(EXIT_USAGE, "bad size '%s' (at most 1G)", v);
        } else if (a[0] == '-' && a[1] != '\0') {
            return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
        } else {
            if (o->url) return fail(EXIT_USAGE, "more than one URL ('%s', '%s')", o->url, a);
            o->url = a, takes = 0;
        }
        i += takes;
    }

    if (!o->url && o->fake) o->url = FAKE_DEFAULT_URL;
    if (!o->url) return fail(EXIT_USAGE, "no URL given (see --help)");
    if (o->resume && !o->output) return fail(EXIT_USAGE, "--resume needs -o FILE");
    if (o->resume && o->range_a >= 0) return fail(EXIT_USAGE, "--resume and --range exclude each other");
    if (o->head && (o->resume || o->chunk || o->range_a >= 0 || o->output || o->md5 || o->expect_md5))
        return fail(EXIT_USAGE, "--head takes no range, output or MD5 options");
    if (o->chunk && o->header_count)
        return fail(EXIT_USAGE, "--chunk sends ranged GETs without extra header lines; drop -H");
    {
        /* Ranges are ours to ask for; a Range line from -H would fight them. */
        drannel_http_request probe;
        memset(&probe, 0, sizeof probe);
        probe.headers = o->headers;
        probe.header_count = o->header_count;
        if (drannel_header_get(&probe, "Range") && (o->range_a >= 0 || o->resume))
            return fail(EXIT_USAGE, "use --range or --resume, not both with a Range header");
    }
    return EXIT_OK;
}

/* ---- The fake transport's resource ---------------------------------------------- */

/* Scripts a file route holding numbered text lines, so that the same download
 * code runs without any network. */
static int script_fake(const struct options *o)
{
    size_t n = (size_t)o->fake_size, i = 0, line = 1;
    unsigned char *data = n ? malloc(n) : NULL;
    char text[64];
    int rc;

    if (n && !data) return fail(EXIT_LOCAL, "out of memory for the fake resource");
    while (i < n) {
        int len = snprintf(text, sizeof text, "line %06zu of the fake transport's file\n", line++);
        size_t take = (size_t)len < n - i ? (size_t)len : n - i;
        memcpy(data + i, text, take);
        i += take;
    }
    rc = drannel_fake_file(FAKE_DEFAULT_URL, data, n, 1);
    free(data);
    return rc == 0 ? EXIT_OK : fail(EXIT_LOCAL, "cannot script the fake transport");
}

int main(int argc, char **argv)
{
    struct options o;
    struct sink out;
    const drannel_http *h;
    long long start = 0;
    int st = parse_args(&o, argc, argv);

    if (st != EXIT_OK) return st;
    h = o.fake ? drannel_http_fake() : drannel_http_curl();
    if (o.fake && (st = script_fake(&o)) != EXIT_OK) return st;

    memset(&out, 0, sizeof out);
    out.path = o.output;
    out.limit = -1;
    out.keep = !o.output && (o.md5 || o.expect_md5);
    out.bar.on = o.quiet || o.head ? 0 : o.progress;
    out.bar.tty = isatty(STDERR_FILENO);
    out.bar.total = -1;
    out.bar.drawn = -1;
    out.bar.t0 = now_s();

    if (o.resume) {
        struct stat sb;
        if (stat(o.output, &sb) == 0) start = (long long)sb.st_size;
        else if (errno != ENOENT) return fail(EXIT_LOCAL, "%s: %s", o.output, strerror(errno));
        out.append = 1;
        out.bar.now = out.bar.first = start;
        if (start > 0) note(&o, "resuming %s at byte %lld", o.output, start);
    } else if (o.range_a >= 0) {
        start = o.range_a;
    }

    st = o.chunk ? get_chunks(h, &o, &out, start) : get_stream(h, &o, &out, start);
    if (st == EXIT_OK && (o.md5 || o.expect_md5)) st = check_md5(&o, &out);
    drannel_buf_free(&out.kept);

    if (o.fake) {
        if (o.verbose) {
            const char *summary = drannel_fake_last_request();
            fprintf(stderr, "fake transport: %lu request(s), last %s\n", drannel_fake_calls(NULL, NULL),
                    summary ? summary : "(none)");
        }
        drannel_fake_reset();
    }
    return st;
}
