/*
 * drannel-get: a downloader built only on the public API of
 * libdrannel-http-transport.
 *
 *   drannel-get [options] URL
 *
 * One request is streamed straight from the transport's callbacks to the
 * output. With --chunk or -j the resource is fetched in ranged GETs
 * (drannel_http_range), each into a collector capped at one chunk, on one
 * thread or on several, each written at its offset. --fake runs exactly the
 * same code on the in-memory fake transport, scripted with a generated file.
 *
 * A download to a file keeps a validators file beside it (FILE.drannel-get):
 * the URL, the ETag and Last-Modified of the first answer, the total length
 * and, for ranged downloads, how far each segment got. A resume sends
 * If-Range with them and checks every answer against them, so bytes of two
 * versions of a resource never end up in one file. Failed exchanges are
 * retried with back-off, continuing from the bytes already written.
 *
 * Exit status: 0 done, 1 no HTTP response (the transport's message is shown),
 * 2 bad arguments, 3 HTTP status other than 2xx, 4 verification failed,
 * 5 local file error.
 */
#define _POSIX_C_SOURCE 200809L
/* madvise(MADV_DONTNEED), which POSIX's posix_madvise does not promise. */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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
/* Each chunk is held whole in memory, once per thread. */
#define MAX_CHUNK (1024LL * 1024 * 1024)
#define DEFAULT_PARALLEL_CHUNK (2LL * 1024 * 1024)
#define MAX_PARALLEL 32
/* Parallel segments are never smaller than this: below it a second
 * connection costs more than it brings. */
#define MIN_SEGMENT (1024LL * 1024)
/* The first ranged request of a chunked download learns the total length
 * and the validators; it is streamed, so a server that ignores ranges is
 * simply read to the end. */
#define PROBE_MAX (256LL * 1024)
#define MAX_SEGMENTS (MAX_PARALLEL + 1)
#define DEFAULT_RETRIES 3
#define BACKOFF_FIRST_MS 1000L
#define BACKOFF_MAX_MS 30000L
/* A Retry-After beyond this is not worth waiting for. */
#define RETRY_AFTER_MAX_MS (3600L * 1000)
/* Segment progress reaches the validators file at most this often. */
#define SAVE_INTERVAL_S 0.5
/* A stream reaches the output in writes of this size: libcurl hands over
 * 16 KiB pieces, and a write call per piece costs more than the copy. */
#define WRITE_BUFFER (512 * 1024)
#define VALIDATORS_SUFFIX ".drannel-get"
#define VALIDATORS_MAGIC "drannel-get validators 1"

static const char usage_text[] =
    "usage: drannel-get [options] URL\n"
    "  -I, --head              send HEAD instead of GET (implies -i)\n"
    "  -r, --range A-B         only bytes A to B; A- means from A to the end\n"
    "  -H, --header 'N: v'     add a request header line (repeatable)\n"
    "  -o, --output FILE       write the body to FILE instead of stdout\n"
    "  -C, --resume            continue FILE (-o) from where it stopped\n"
    "      --chunk SIZE        fetch in ranged GETs of SIZE bytes (K, M, G suffixes;\n"
    "                          at most 1G)\n"
    "  -j, --parallel N        fetch N ranges at a time on N threads (1 to 32;\n"
    "                          needs -o; chunks of 2M unless --chunk)\n"
    "      --retry N           retry a failed exchange N times (default 3)\n"
    "      --retry-max-time S  stop retrying S seconds after the start (default: no limit)\n"
    "  -i, --include           print the status and the headers to stdout first\n"
    "      --md5               print the MD5 of the body (with -o: of the whole file)\n"
    "      --expect-md5 HEX    fail with status 4 unless that MD5 matches\n"
    "      --timeout MS        give up on one exchange after MS milliseconds\n"
    "      --progress          always draw the progress bar on stderr\n"
    "      --no-progress       never draw it (default: on a terminal, above 1 MiB)\n"
    "      --fake              use the fake transport: it serves a generated file at\n"
    "                          " FAKE_DEFAULT_URL " (the default URL) and\n"
    "                          answers 404 to any other URL\n"
    "      --fake-size SIZE    size of that file (default 4K)\n"
    "  -v, --verbose           show the request lines (and the fake's request summary)\n"
    "  -q, --quiet             no progress and no notices\n"
    "  -h, --help              this text\n"
    "A download to FILE keeps FILE" VALIDATORS_SUFFIX " beside it until it completes: the\n"
    "validators that let --resume prove the file is one version of the resource.\n"
    "Exit status: 0 done, 1 no HTTP response, 2 bad arguments, 3 HTTP status\n"
    "outside 2xx, 4 verification failed, 5 local file error.\n";

struct options {
    const char *url;
    const char *output;     /* null: stdout */
    const char *expect_md5; /* 32 hex digits, or null */
    long long range_a;      /* -1: no --range */
    long long range_b;      /* -1: to the end */
    long long chunk;        /* 0: not given */
    long long fake_size;
    long timeout_ms;
    int parallel;           /* 0: not given */
    int retries;
    double retry_max_s;     /* 0: no limit */
    int head, include, md5, resume, fake, verbose, quiet;
    int progress; /* -1 automatic, 0 off, 1 on */
    const char *headers[MAX_HEADERS];
    size_t header_count;
};

/* Header lines built by drannel_header_line; options.headers points here. */
static char g_lines[MAX_HEADERS][HEADER_LINE_SIZE];

/* One message per call, so that lines from several threads never mix. */
static void say(const char *fmt, va_list ap)
{
    char msg[1024];
    int n = snprintf(msg, sizeof msg, "drannel-get: ");
    vsnprintf(msg + n, sizeof msg - (size_t)n - 1, fmt, ap);
    strcat(msg, "\n");
    fputs(msg, stderr);
}

static void note(const struct options *o, const char *fmt, ...)
{
    va_list ap;
    if (o->quiet) return;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
}

static int fail(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
    return status;
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleep_ms(long ms)
{
    struct timespec t;
    t.tv_sec = ms / 1000;
    t.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

/* b - a + 1, saturating: ranges may end at LLONG_MAX. */
static long long span(long long a, long long b)
{
    return b - a >= LLONG_MAX - 1 ? LLONG_MAX : b - a + 1;
}

/* a + n - 1, saturating. */
static long long last_of(long long a, long long n)
{
    return n - 1 > LLONG_MAX - a ? LLONG_MAX : a + n - 1;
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
    if (frac > 1.0) frac = 1.0;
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

/* Decides on an automatic bar once the size of the rest is known. */
static void progress_decide(struct progress *p)
{
    if (p->on < 0 && p->total >= 0)
        p->on = p->total - p->now >= PROGRESS_AUTO_MIN && p->tty;
}

/* ---- Validators ------------------------------------------------------------ */

/* Bytes first..last of the resource; the first done of them are on disk. */
struct segment {
    long long first, last, done;
};

struct validators {
    char etag[256];     /* as the server sent it; "" when none */
    char modified[64];  /* Last-Modified as sent; "" when none */
    long long total;    /* length of the resource; -1 unknown */
    int nseg;           /* 0: the file is a prefix, its size says how far it got */
    struct segment seg[MAX_SEGMENTS];
};

static int strong_etag(const struct validators *v)
{
    return v->etag[0] == '"';
}

/* The value If-Range may carry: a strong ETag, else the date; null when
 * neither proves the version. */
static const char *if_range_value(const struct validators *v)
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
static void validators_from(struct validators *v, const drannel_collect *c, long long total)
{
    memset(v, 0, sizeof *v);
    copy_value(v->etag, sizeof v->etag, drannel_hdrs_get(&c->hdrs, "ETag"));
    copy_value(v->modified, sizeof v->modified, drannel_hdrs_get(&c->hdrs, "Last-Modified"));
    v->total = total;
}

/* 1 when the answer shows another version than v: a different strong ETag,
 * or (without one) a different Last-Modified, or another total length. */
static int validators_differ(const struct validators *v, const drannel_collect *c,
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
static int validators_save(const char *path, const char *tmp, const char *url,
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

static int parse_ll(const char *s, long long *out, char **end)
{
    errno = 0;
    if (*s < '0' || *s > '9') return -1;
    *out = strtoll(s, end, 10);
    return errno ? -1 : 0;
}

/* Reads a validators file. 1 when it holds sound validators for url, 0 when
 * there is none, -1 when it is unreadable or for another URL (*why says). */
static int validators_load(const char *path, const char *url, struct validators *v,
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

/* ---- The download -------------------------------------------------------------- */

/* Everything one download shares between its exchanges and its threads.
 * Positions named "result" count from the first byte asked for (origin);
 * the rest are positions in the resource. */
struct job {
    const struct options *o;
    const drannel_http *inner; /* the transport chosen by the options */
    drannel_http wrapped;      /* inner, plus our header lines, If-Range and timeout */
    char if_range[HEADER_LINE_SIZE]; /* "" while no validator holds; read by every thread */

    int fd;            /* the output; -1 until the first byte is due */
    int fd_is_stdout;      /* stdout, or any output that is not a regular file */
    int spool;         /* -1, or an unlinked copy of stdout's bytes for the MD5 */
    int created;       /* this run created the file */
    long long origin;  /* first resource byte of the result (-r A) */
    long long last;    /* last resource byte wanted; -1: to the end */
    long long pos;     /* result bytes present, in order from origin */
    int have_v;        /* v holds the validators of the version being fetched */
    int v_from_file;   /* they came from a validators file */
    int keep_v;        /* a validators file is kept beside the output */
    struct validators v;
    char *vpath, *vtmp;
    unsigned char *wbuf; /* streamed bytes not yet written: result offsets wat.. */
    size_t wn;
    long long wat;
    int printed;       /* -i printed the first answer's headers */
    int fallback;      /* the server ignored the probe's range: one stream took all */
    int complete;      /* a 416 showed that the file was complete already */

    pthread_mutex_t lock; /* guards bar, v.seg and the stop fields while threads run */
    struct progress bar;
    double deadline;   /* no retry starts after this (monotonic seconds); 0: none */
    unsigned long long rng;

    /* Set by the parallel threads, under lock. */
    int stop;          /* every thread ends its segment now */
    int changed;       /* an answer showed another version of the resource */
    int status;        /* the exit status of the first thread that failed */
    char why[512];
    double saved_at;
};

/* The wrapper adds what drannel_http_range cannot send: the -H lines, the
 * If-Range line on a ranged request, and the per-exchange time limit. */
static int wrapped_request(void *ctx, const drannel_http_request *rq, long *code, char **err)
{
    const struct job *j = ctx;
    const struct options *o = j->o;
    const char *lines[MAX_HEADERS + 4];
    drannel_http_request r = *rq;
    size_t n, i;

    /* Our own requests carry one line (Range) at most; two fit. */
    for (n = 0; n < rq->header_count && n < 2; n++) lines[n] = rq->headers[n];
    for (i = 0; i < o->header_count; i++) lines[n++] = o->headers[i];
    if (j->if_range[0] && drannel_header_get(rq, "Range")) lines[n++] = j->if_range;
    r.headers = lines;
    r.header_count = n;
    r.timeout_ms = o->timeout_ms;
    if (o->verbose) {
        char text[4096];
        size_t at = (size_t)snprintf(text, sizeof text, "> %s %s\n", r.method, r.url);
        for (i = 0; i < n && at < sizeof text; i++)
            at += (size_t)snprintf(text + at, sizeof text - at, "> %s\n", lines[i]);
        fputs(text, stderr);
    }
    return j->inner->request(j->inner->ctx, &r, code, err);
}

static void wrapped_free(void *ctx, void *p)
{
    const struct job *j = ctx;
    j->inner->free_buf(j->inner->ctx, p);
}

/* Sets (or clears) the If-Range line from the validators in force. */
static void job_set_if_range(struct job *j)
{
    const char *v = j->have_v ? if_range_value(&j->v) : NULL;
    j->if_range[0] = '\0';
    if (v && drannel_header_line("If-Range", v, j->if_range, sizeof j->if_range) != 0)
        j->if_range[0] = '\0';
}

/* Adopts the validators of the version now being fetched. */
static void job_adopt(struct job *j, const struct validators *v)
{
    j->v = *v;
    j->have_v = 1;
    job_set_if_range(j);
}

static int job_save(struct job *j)
{
    if (!j->keep_v || !j->have_v) return 0;
    if (validators_save(j->vpath, j->vtmp, j->o->url, &j->v) == 0) return 0;
    /* The download itself can go on; only a later resume loses its proof. */
    note(j->o, "cannot write %s: %s", j->vpath, strerror(errno));
    j->keep_v = 0;
    return -1;
}

/* Opens the output at the first byte that is due, so that an error page
 * never clobbers a file. 0, or -1 with errno set. */
static int job_open(struct job *j)
{
    struct stat sb;
    if (j->fd >= 0) return 0;
    if (!j->o->output) {
        j->fd = STDOUT_FILENO;
        j->fd_is_stdout = 1;
        return 0;
    }
    j->fd = open(j->o->output, O_WRONLY | O_CREAT, 0666);
    if (j->fd < 0) return -1;
    j->created = 1;
    if (fstat(j->fd, &sb) != 0) return -1;
    /* A device or a pipe takes its bytes in order, as stdout does. */
    if (!S_ISREG(sb.st_mode)) {
        j->fd_is_stdout = 1;
        return 0;
    }
    /* A file written without validators must not keep stale ones. */
    if (!j->keep_v) unlink(j->vpath);
    /* Whatever lies past what this run keeps is not ours to keep (a
     * segmented file keeps its holes: its segments say what is there). */
    if (j->v.nseg == 0 && ftruncate(j->fd, (off_t)j->pos) != 0) return -1;
    return 0;
}

/* Starts the result over from its first byte (the resource changed, or the
 * server ignored a range). 0, or -1 with errno set. */
static int job_restart(struct job *j)
{
    j->wn = 0; /* bytes of the version being abandoned */
    j->pos = 0;
    j->bar.now = j->bar.first = 0;
    j->v.nseg = 0;
    if (j->fd >= 0 && !j->fd_is_stdout && ftruncate(j->fd, 0) != 0) return -1;
    return 0;
}

/* The resource changed under the download: starts it over from byte 0 with
 * no validators, unless the output cannot be taken back (stdout) or
 * *restarts, which it counts, has used up the retries. EXIT_OK to fetch
 * again, else the exit status, reported. */
static int restart_changed(struct job *j, int *restarts)
{
    const struct options *o = j->o;
    if (j->fd_is_stdout)
        return fail(EXIT_VERIFY, "%s: the resource changed during the download: the output "
                                 "holds parts of two versions", o->url);
    if ((*restarts)++ > o->retries) return fail(EXIT_VERIFY, "%s: the resource keeps changing", o->url);
    note(o, "the file on the server changed; downloading it again from byte 0");
    j->have_v = 0;
    job_set_if_range(j);
    if (job_restart(j) != 0)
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

/* Writes result bytes at result offset at: pwrite for a file, in order for
 * stdout (and its spooled copy). 0, or -1 with errno set. */
static int job_write(struct job *j, const void *d, size_t n, long long at)
{
    if (job_open(j) != 0) return -1;
    if (j->fd_is_stdout) {
        if (write_all(j->fd, d, n, -1) != 0) return -1;
        return j->spool >= 0 ? write_all(j->spool, d, n, -1) : 0;
    }
    return write_all(j->fd, d, n, at);
}

/* Writes what the stream buffered. 0, or -1 with errno set. */
static int job_flush(struct job *j)
{
    size_t n = j->wn;
    j->wn = 0;
    return n ? job_write(j, j->wbuf, n, j->wat) : 0;
}

/* Buffers streamed result bytes that continue at result offset at. 0, or -1
 * with errno set. */
static int job_write_streamed(struct job *j, const void *d, size_t n, long long at)
{
    if (!j->wbuf) return job_write(j, d, n, at);
    if (j->wn > 0 && (at != j->wat + (long long)j->wn || j->wn + n > WRITE_BUFFER) &&
        job_flush(j) != 0)
        return -1;
    if (n >= WRITE_BUFFER) return job_write(j, d, n, at);
    if (j->wn == 0) j->wat = at;
    memcpy(j->wbuf + j->wn, d, n);
    j->wn += n;
    return 0;
}

/* ---- Retries ------------------------------------------------------------------- */

static int retryable_status(long code)
{
    return code == 408 || code == 429 || code == 500 || code == 502 || code == 503 || code == 504;
}

/* Days from 1970-01-01 to the given civil date (proleptic Gregorian). */
static long long days_from_civil(long long y, int m, int d)
{
    long long era, yoe, doy, doe;
    y -= m <= 2;
    era = (y >= 0 ? y : y - 399) / 400;
    yoe = y - era * 400;
    doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* A Retry-After value in milliseconds from now: delta-seconds or an
 * IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 when absent or unread. */
static long retry_after_ms(const drannel_collect *c)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char *v = drannel_hdrs_get(&c->hdrs, "Retry-After");
    char mon[4];
    int d, y, hh, mm, ss, m;
    long long secs;
    if (!v) return -1;
    if (*v >= '0' && *v <= '9') {
        char *end;
        errno = 0;
        secs = strtoll(v, &end, 10);
        if (errno || *end) return -1;
    } else {
        const char *p;
        if (strlen(v) != 29 || sscanf(v + 5, "%2d %3s %4d %2d:%2d:%2d", &d, mon, &y, &hh, &mm, &ss) != 6 ||
            strcmp(v + 25, " GMT") != 0)
            return -1;
        p = strstr(months, mon);
        if (!p || (p - months) % 3) return -1;
        m = (int)(p - months) / 3 + 1;
        secs = days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss - (long long)time(NULL);
        if (secs < 0) secs = 0;
    }
    return secs > RETRY_AFTER_MAX_MS / 1000 ? RETRY_AFTER_MAX_MS : (long)secs * 1000;
}

static unsigned long long next_random(struct job *j)
{
    /* xorshift64*: jitter only, no secrecy needed. */
    j->rng ^= j->rng >> 12;
    j->rng ^= j->rng << 25;
    j->rng ^= j->rng >> 27;
    return j->rng * 2685821657736338717ULL;
}

/* Waits before retry number *tries + 1 and counts it: Retry-After when the
 * server gave one, else exponential back-off with jitter (half to all of
 * 1 s, 2 s, 4 s ... up to 30 s). -1 when no retry is left, in count or time.
 * Safe on any thread: the caller holds no lock; *stop ends the wait early. */
static int retry_wait(struct job *j, int *tries, long after_ms, const char *what)
{
    const struct options *o = j->o;
    long delay;
    double until;
    if (*tries >= o->retries) return -1;
    if (after_ms >= 0) {
        delay = after_ms;
    } else {
        long full = BACKOFF_FIRST_MS;
        int k;
        for (k = 0; k < *tries && full < BACKOFF_MAX_MS; k++) full *= 2;
        if (full > BACKOFF_MAX_MS) full = BACKOFF_MAX_MS;
        pthread_mutex_lock(&j->lock);
        delay = full / 2 + (long)(next_random(j) % (unsigned long long)(full / 2 + 1));
        pthread_mutex_unlock(&j->lock);
    }
    until = now_s() + (double)delay / 1000.0;
    if (j->deadline > 0 && until > j->deadline) {
        note(o, "%s; no retry: --retry-max-time would pass", what);
        return -1;
    }
    ++*tries;
    note(o, "%s; retry %d of %d in %.1f s", what, *tries, o->retries, (double)delay / 1000.0);
    for (;;) {
        double left = until - now_s();
        int stop;
        pthread_mutex_lock(&j->lock);
        stop = j->stop;
        pthread_mutex_unlock(&j->lock);
        if (stop) return -1;
        if (left <= 0) return 0;
        sleep_ms(left > 0.1 ? 100 : (long)(left * 1000) + 1);
    }
}

/* ---- Answers ------------------------------------------------------------------- */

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

/* The Content-Range of an answer; -1 when absent or malformed, *total then -1. */
static int content_range(const drannel_collect *c, long long *a, long long *b, long long *total)
{
    const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
    if (!v) {
        *a = *b = *total = -1;
        return -1;
    }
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

/* Size of the whole result once the resource's length is known; else -1. */
static long long result_size(const struct job *j)
{
    long long end;
    if (!j->have_v || j->v.total < 0) return -1;
    end = j->v.total - 1;
    if (j->last >= 0 && j->last < end) end = j->last;
    return end < j->origin ? 0 : span(j->origin, end);
}

enum outcome { GOT_BODY, HTTP_ERROR, HTTP_RETRY, UNSATISFIED, CHANGED, BAD_ANSWER, LOCAL_ERROR };

/* One streamed exchange. */
struct exchange {
    struct job *j;
    drannel_collect c;  /* status and headers only: the body goes to the output */
    long long ask;      /* first resource byte asked for */
    long long ask_last; /* last one; -1: to the end */
    int ranged;
    int probe;          /* a 200 may take the whole body: the server ignores ranges */
    long long skip;     /* leading body bytes to drop: the server ignored the range */
    long long limit;    /* body bytes still wanted; -1: all */
    long long expect;   /* result bytes this answer promises; -1: unknown */
    long long got;      /* result bytes written from this answer */
    long long total416; /* the length a 416 states; -1: none */
    long after_ms;      /* Retry-After; -1: none */
    int begun;
    int saved_errno;
    enum outcome outcome;
    char why[600];
};

/* Judges the answer once its headers are complete (at the first body bytes,
 * or after the exchange when there were none). 1 means stop the delivery. */
static int begin(struct exchange *x)
{
    struct job *j = x->j;
    const struct options *o = j->o;
    const long code = x->c.code;
    const int continuing = j->pos > 0;
    long long a, b, total, len;
    struct validators nv;

    if (x->begun) return x->outcome != GOT_BODY;
    x->begun = 1;
    if (o->include && !j->printed) {
        print_headers(&x->c);
        j->printed = 1;
    }

    if (code == 416 && x->ranged && (x->ask_last < 0 || x->probe) && continuing) {
        /* Nothing at or after our position: complete, if the length says so. */
        content_range(&x->c, &a, &b, &total);
        x->total416 = total;
        x->outcome = UNSATISFIED;
        return 1;
    }
    if (code < 200 || code > 299) {
        const char *loc = drannel_hdrs_get(&x->c.hdrs, "Location");
        x->outcome = retryable_status(code) ? HTTP_RETRY : HTTP_ERROR;
        x->after_ms = retry_after_ms(&x->c);
        snprintf(x->why, sizeof x->why, "HTTP %ld%s%s", code, loc ? ", not following " : "",
                 loc ? loc : "");
        return 1;
    }
    len = content_length(&x->c);

    if (x->ranged && code == 206) {
        if (content_range(&x->c, &a, &b, &total) != 0 || a != x->ask || b < a ||
            (x->ask_last >= 0 && b > x->ask_last)) {
            const char *v = drannel_hdrs_get(&x->c.hdrs, "Content-Range");
            x->outcome = BAD_ANSWER;
            snprintf(x->why, sizeof x->why, "the server sent the wrong range (Content-Range: %s)",
                     v ? v : "none");
            return 1;
        }
        if (j->have_v && validators_differ(&j->v, &x->c, total)) {
            x->outcome = CHANGED;
            return 1;
        }
        if (j->have_v && j->v.total < 0 && total >= 0) j->v.total = total;
        x->expect = x->limit = span(a, b);
    } else if (x->ranged && continuing) {
        /* A 200 to a ranged request carries the resource from byte 0. */
        const int differ = !j->have_v || validators_differ(&j->v, &x->c, len);
        if (j->fd_is_stdout) {
            if (differ) {
                x->outcome = CHANGED;
                return 1;
            }
            note(o, "the server ignored the range; skipping the %lld bytes already written", j->pos);
            x->skip = x->ask;
        } else {
            note(o, differ ? "the file on the server changed; downloading it again from byte 0"
                           : "the server ignored the range; downloading the whole file again");
            if (job_restart(j) != 0) {
                x->outcome = LOCAL_ERROR;
                x->saved_errno = errno;
                return 1;
            }
            x->skip = j->origin;
            j->have_v = 0;
        }
        if (j->last >= 0) x->limit = span(x->skip, j->last);
    } else {
        if (x->ranged && j->origin > 0 && len >= 0 && j->origin >= len) {
            /* What a server that honours ranges answers with a 416. */
            x->outcome = HTTP_ERROR;
            snprintf(x->why, sizeof x->why,
                     "HTTP 416 in effect: the server ignored the range, and its %lld bytes end "
                     "before byte %lld",
                     len, j->origin);
            return 1;
        }
        if (x->probe) {
            note(o, "the server ignores byte ranges; downloading in one stream");
            j->fallback = 1;
        } else if (x->ranged) {
            note(o, "the server ignored the range; dropping the first %lld bytes", j->origin);
        }
        x->skip = j->origin;
        if (j->last >= 0) x->limit = span(j->origin, j->last);
    }
    if (!j->have_v) {
        validators_from(&nv, &x->c, x->ranged && code == 206 ? total : len);
        job_adopt(j, &nv);
        if (j->keep_v) {
            /* The file first, then its validators: they never describe an old part. */
            if (job_open(j) != 0) {
                x->outcome = LOCAL_ERROR;
                x->saved_errno = errno;
                return 1;
            }
            job_save(j);
        }
    }
    j->bar.total = result_size(j);
    if (j->bar.total < 0 && x->expect >= 0) j->bar.total = j->pos + x->expect;
    progress_decide(&j->bar);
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
    struct job *j = x->j;
    const unsigned char *d = data;
    if (begin(x)) return 1;
    if (x->skip > 0) {
        size_t drop = (long long)n < x->skip ? n : (size_t)x->skip;
        x->skip -= (long long)drop;
        d += drop;
        n -= drop;
    }
    if (x->limit >= 0 && (long long)n > x->limit) n = (size_t)x->limit;
    if (n == 0) return x->limit == 0;
    if (job_write_streamed(j, d, n, j->pos) != 0) {
        x->outcome = LOCAL_ERROR;
        x->saved_errno = errno;
        return 1;
    }
    j->pos += (long long)n;
    x->got += (long long)n;
    if (x->limit >= 0) x->limit -= (long long)n;
    j->bar.now = j->pos;
    progress_draw(&j->bar, 0);
    return x->limit == 0;
}

/* The resource's length from a one-byte ranged GET, for a 416 that did not
 * state it; -1 when unknown. *changed is set when the answer shows another
 * version than the validators in force. */
static long long probe_length(struct job *j, int *changed)
{
    char saved[HEADER_LINE_SIZE];
    drannel_collect c;
    char *err = NULL;
    long code = 0;
    long long a, b, total = -1;

    /* Without If-Range: a changed resource would answer with all of itself. */
    memcpy(saved, j->if_range, sizeof saved);
    j->if_range[0] = '\0';
    drannel_collect_init(&c, 1);
    if (drannel_http_range(&j->wrapped, j->o->url, 0, 0, &c, &code, &err) == 0) {
        if (code == 206) content_range(&c, &a, &b, &total);
        if (code == 200) total = content_length(&c);
        if ((code == 200 || code == 206) && j->have_v && validators_differ(&j->v, &c, total))
            *changed = 1;
    }
    j->wrapped.free_buf(j->wrapped.ctx, err);
    drannel_collect_free(&c);
    memcpy(j->if_range, saved, sizeof saved);
    return total;
}

/* Streams the result from j->pos on, one exchange after another, until it is
 * complete; returns an exit status. With probe > 0 the first answer covers at
 * most that many bytes, and a 206 for it ends the stream there: the caller
 * fetches the rest in ranges (unless j->fallback says one stream took all). */
static int stream_get(struct job *j, long long probe)
{
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    const long long probe_last = probe > 0 ? last_of(j->origin + j->pos, probe) : -1;
    int tries = 0, restarts = 0;

    for (;;) {
        struct exchange x;
        drannel_http_request rq;
        char line[128], what[700];
        const char *lines[1];
        char *err = NULL;
        long code = 0;
        int rc;

        memset(&x, 0, sizeof x);
        x.j = j;
        x.ask = j->origin + j->pos;
        x.ask_last = j->last;
        x.probe = probe > 0 && !j->fallback;
        if (x.probe && (x.ask_last < 0 || probe_last < x.ask_last)) x.ask_last = probe_last;
        x.ranged = x.ask > 0 || x.ask_last >= 0;
        x.limit = x.expect = x.total416 = -1;
        x.after_ms = -1;
        drannel_collect_init(&x.c, 0);
        if (x.ranged) {
            if (x.ask_last >= 0)
                snprintf(line, sizeof line, "Range: bytes=%lld-%lld", x.ask, x.ask_last);
            else
                snprintf(line, sizeof line, "Range: bytes=%lld-", x.ask);
            lines[0] = line;
        }
        memset(&rq, 0, sizeof rq);
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = o->head ? "HEAD" : "GET";
        rq.url = o->url;
        rq.headers = lines;
        rq.header_count = x.ranged ? 1 : 0;
        rq.on_header = on_header;
        rq.on_body = on_body;
        rq.user = &x;

        rc = j->wrapped.request(j->wrapped.ctx, &rq, &code, &err);
        if (rc == 0) begin(&x);
        if (job_flush(j) != 0 && x.outcome != LOCAL_ERROR) {
            /* What was not written is not there: the next exchange asks again. */
            x.outcome = LOCAL_ERROR;
            x.saved_errno = errno;
        }
        drannel_collect_free(&x.c);
        progress_draw(&j->bar, 1);
        snprintf(what, sizeof what, "%s: %s", o->url,
                 rc != 0 ? (err ? err : "transfer failed") : x.why);
        j->wrapped.free_buf(j->wrapped.ctx, err);
        if (x.got > 0) tries = 0; /* retries count failures in a row */

        if (rc != 0) {
            if (retry_wait(j, &tries, -1, what) == 0) continue;
            return fail(EXIT_TRANSPORT, "%s%s", what,
                        o->output && j->pos > 0 ? " (rerun with --resume to continue)" : "");
        }
        switch (x.outcome) {
        case GOT_BODY: break;
        case HTTP_RETRY:
            if (retry_wait(j, &tries, x.after_ms, what) == 0) continue;
            return fail(EXIT_HTTP, "%s", what);
        case HTTP_ERROR: return fail(EXIT_HTTP, "%s", what);
        case BAD_ANSWER: return fail(EXIT_VERIFY, "%s", what);
        case LOCAL_ERROR:
            return fail(EXIT_LOCAL, "%s: %s", path, x.saved_errno ? strerror(x.saved_errno) : x.why);
        case UNSATISFIED: {
            int changed = 0;
            long long total = x.total416;
            if (total < 0) total = probe_length(j, &changed);
            if (total < 0 && j->have_v) total = j->v.total;
            if (!changed && total == x.ask) {
                note(o, "%s is already complete", path);
                j->complete = 1;
                if (j->have_v && j->v.total < 0) j->v.total = total;
                return EXIT_OK;
            }
            if (!changed) {
                if (total >= 0 && total < x.ask)
                    return fail(EXIT_HTTP, "%s: HTTP 416: the resource has %lld bytes, fewer than the %lld here",
                                o->url, total, x.ask);
                return fail(EXIT_HTTP, "%s: HTTP 416", o->url);
            }
            goto changed; /* the length belongs to another version */
        }
        case CHANGED:
        changed: {
            const int st = restart_changed(j, &restarts);
            if (st != EXIT_OK) return st;
            continue;
        }
        }
        if (x.ranged && x.skip > 0 && x.got == 0 && j->pos == 0)
            return fail(EXIT_HTTP, "%s: HTTP 416 in effect: the server ignored the range, and the "
                                   "resource ends before byte %lld", o->url, j->origin);
        if (x.probe && code == 206) return EXIT_OK;
        if (x.expect >= 0 && x.got < x.expect) {
            if (x.got == 0)
                return fail(EXIT_VERIFY, "%s: the server sent none of the %lld bytes its "
                                         "Content-Range announced", o->url, x.expect);
            continue; /* a short answer: ask for the rest */
        }
        if (code == 206 && result_size(j) > j->pos) continue;
        break;
    }
    /* An empty body still makes (or keeps) the file. */
    if (o->output && !o->head && job_open(j) != 0)
        return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
    return EXIT_OK;
}

/* ---- Ranged downloads on one thread or several ----------------------------------- */

struct pool {
    struct job *j;
    long long chunk;
    int taken[MAX_SEGMENTS]; /* a thread owns the segment; guarded by j->lock */
};

/* Ends every thread's work; the first failure's status and text are kept. */
static void job_stop(struct job *j, int status, const char *fmt, ...)
{
    va_list ap;
    pthread_mutex_lock(&j->lock);
    if (!j->stop) {
        j->stop = 1;
        j->status = status;
        va_start(ap, fmt);
        vsnprintf(j->why, sizeof j->why, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&j->lock);
}

/* Ends every thread's work because an answer showed another version. */
static void job_changed(struct job *j)
{
    pthread_mutex_lock(&j->lock);
    if (!j->stop) j->stop = j->changed = 1;
    pthread_mutex_unlock(&j->lock);
}

static int job_stopped(struct job *j)
{
    int s;
    pthread_mutex_lock(&j->lock);
    s = j->stop;
    pthread_mutex_unlock(&j->lock);
    return s;
}

static long long segments_done(const struct validators *v)
{
    long long n = 0;
    int i;
    for (i = 0; i < v->nseg; i++) n += v->seg[i].done;
    return n;
}

/* Fetches one segment in ranged GETs of at most one chunk, each into the
 * thread's collector, and writes each at its offset. Transport failures and
 * passing statuses are retried here, for this segment alone. */
static void fetch_segment(struct pool *p, drannel_collect *c, int i)
{
    struct job *j = p->j;
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    struct segment s;
    int tries = 0;

    pthread_mutex_lock(&j->lock);
    s = j->v.seg[i];
    pthread_mutex_unlock(&j->lock);
    while (s.done < span(s.first, s.last) && !job_stopped(j)) {
        const long long from = s.first + s.done;
        const long long to = span(from, s.last) > p->chunk ? last_of(from, p->chunk) : s.last;
        long long a, b, total, n;
        long code = 0;
        char *err = NULL;
        char what[700];

        /* The collector keeps its block from one chunk to the next. */
        c->body.n = c->hdrs.n = 0;
        c->code = 0;
        c->truncated = c->stopped = 0;
        if (drannel_http_range(&j->wrapped, o->url, from, to, c, &code, &err) != 0) {
            snprintf(what, sizeof what, "%s: %s (bytes %lld-%lld)", o->url,
                     err ? err : "transfer failed", from, to);
            j->wrapped.free_buf(j->wrapped.ctx, err);
            if (retry_wait(j, &tries, -1, what) == 0) continue;
            job_stop(j, EXIT_TRANSPORT, "%s", what);
            return;
        }
        if (c->stopped) {
            job_stop(j, EXIT_LOCAL, "out of memory for a chunk of %lld bytes", p->chunk);
            return;
        }
        if (code == 200 || code == 416) {
            /* If-Range failed (another version), or ranges are served no more. */
            job_changed(j);
            return;
        }
        if (code != 206) {
            snprintf(what, sizeof what, "%s: HTTP %ld (bytes %lld-%lld)", o->url, code, from, to);
            if (retryable_status(code) && retry_wait(j, &tries, retry_after_ms(c), what) == 0)
                continue;
            job_stop(j, EXIT_HTTP, "%s", what);
            return;
        }
        if (content_range(c, &a, &b, &total) != 0 || a != from || b < a || b > to) {
            const char *v = drannel_hdrs_get(&c->hdrs, "Content-Range");
            job_stop(j, EXIT_VERIFY, "%s: the server sent the wrong range for bytes %lld-%lld (Content-Range: %s)",
                     o->url, from, to, v ? v : "none");
            return;
        }
        if (validators_differ(&j->v, c, total)) {
            job_changed(j);
            return;
        }
        n = (long long)c->body.n < span(a, b) ? (long long)c->body.n : span(a, b);
        if (n == 0) {
            job_stop(j, EXIT_VERIFY, "%s: an empty answer for bytes %lld-%lld of %lld", o->url, from,
                     to, j->v.total);
            return;
        }
        if (job_write(j, c->body.p, (size_t)n, from - j->origin) != 0) {
            job_stop(j, EXIT_LOCAL, "%s: %s", path, strerror(errno));
            return;
        }
        s.done += n;
        tries = 0;
        pthread_mutex_lock(&j->lock);
        j->v.seg[i].done = s.done;
        j->bar.now += n;
        progress_draw(&j->bar, 0);
        if (now_s() - j->saved_at >= SAVE_INTERVAL_S) {
            j->saved_at = now_s();
            job_save(j);
        }
        pthread_mutex_unlock(&j->lock);
    }
}

static void *worker(void *arg)
{
    struct pool *p = arg;
    struct job *j = p->j;
    drannel_collect c;

    drannel_collect_init(&c, (size_t)p->chunk);
    for (;;) {
        int i;
        pthread_mutex_lock(&j->lock);
        for (i = 0; i < j->v.nseg; i++)
            if (!p->taken[i] && j->v.seg[i].done < span(j->v.seg[i].first, j->v.seg[i].last)) break;
        if (j->stop || i == j->v.nseg) {
            pthread_mutex_unlock(&j->lock);
            break;
        }
        p->taken[i] = 1;
        pthread_mutex_unlock(&j->lock);
        fetch_segment(p, &c, i);
    }
    drannel_collect_free(&c);
    return NULL;
}

/* Splits what is left of the result, from j->pos on, into at most threads
 * segments, behind one segment for the bytes already present. */
static void make_segments(struct job *j, int threads, long long size)
{
    long long from = j->origin + j->pos, rest = size - j->pos, per;
    const long long end = j->origin + size - 1;
    struct validators *v = &j->v;

    v->nseg = 0;
    if (j->pos > 0) {
        v->seg[0].first = j->origin;
        v->seg[0].last = from - 1;
        v->seg[0].done = j->pos;
        v->nseg = 1;
    }
    per = (rest + threads - 1) / threads;
    if (threads > 1 && per < MIN_SEGMENT) per = MIN_SEGMENT;
    while (from <= end) {
        struct segment *s = &v->seg[v->nseg++];
        s->first = from;
        s->last = span(from, end) > per ? last_of(from, per) : end;
        s->done = 0;
        from = s->last + 1;
    }
}

/* The result in ranged GETs of chunk bytes on threads threads; returns an
 * exit status. The first GET (streamed) learns the length and validators,
 * unless segments recorded by an earlier run are being resumed. */
static int segmented_get(struct job *j, int threads, long long chunk)
{
    const struct options *o = j->o;
    const char *path = o->output ? o->output : "stdout";
    int restarts = 0;

    for (;;) {
        struct pool p;
        pthread_t tid[MAX_PARALLEL];
        int i, n = 0, started = 0;
        const int fresh = j->v.nseg == 0;
        long long size;

        if (fresh) {
            int st = stream_get(j, chunk < PROBE_MAX ? chunk : PROBE_MAX);
            if (st != EXIT_OK || j->fallback || j->complete) return st;
        }
        size = result_size(j);
        if (fresh) {
            if (size < 0) {
                note(o, "the server does not state the length; streaming the rest");
                return stream_get(j, 0);
            }
            if (j->pos >= size) return EXIT_OK;
            make_segments(j, threads, size);
        }
        /* The file first, then its validators with the new segments. */
        if (job_open(j) != 0) return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        if (fresh) job_save(j);
        if (j->fd_is_stdout) threads = 1; /* its bytes must come in order */

        memset(&p, 0, sizeof p);
        p.j = j;
        p.chunk = chunk;
        j->stop = j->changed = j->status = 0;
        j->saved_at = now_s();
        j->bar.now = segments_done(&j->v);
        j->bar.total = size;
        progress_decide(&j->bar);
        for (i = 0; i < j->v.nseg; i++)
            if (j->v.seg[i].done < span(j->v.seg[i].first, j->v.seg[i].last)) n++;
        if (n > threads) n = threads;
        for (i = 0; i < n; i++) {
            if (pthread_create(&tid[i], NULL, worker, &p) != 0) break;
            started++;
        }
        if (started == 0) worker(&p); /* no thread to be had: this one does it all */
        for (i = 0; i < started; i++) pthread_join(tid[i], NULL);
        progress_draw(&j->bar, 1);

        if (j->changed) {
            const int st = restart_changed(j, &restarts);
            if (st != EXIT_OK) return st;
            continue;
        }
        if (j->status != 0) {
            job_save(j);
            return fail(j->status, "%s%s", j->why,
                        o->output && j->keep_v ? " (rerun with --resume to continue)" : "");
        }
        j->pos = size;
        if (!j->fd_is_stdout && ftruncate(j->fd, (off_t)size) != 0)
            return fail(EXIT_LOCAL, "%s: %s", path, strerror(errno));
        return EXIT_OK;
    }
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

static int check_md5(const struct options *o, const struct job *j)
{
    unsigned char md[16];
    char hex[33];
    int rc;

    if (o->output) {
        int fd = open(o->output, O_RDONLY);
        rc = fd < 0 ? -1 : md5_fd(fd, md);
        if (fd >= 0) close(fd);
        if (rc != 0) return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
    } else if (md5_fd(j->spool, md) != 0) {
        return fail(EXIT_LOCAL, "the copy kept for the MD5: %s", strerror(errno));
    }
    hex16(md, hex);
    if (o->md5) fprintf(stderr, "%s  %s\n", hex, o->output ? o->output : "-");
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

/* An unlinked file in $TMPDIR that receives a copy of what goes to stdout,
 * so that its MD5 is taken from disk and never from a copy in memory. */
static int open_spool(void)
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

/* ---- Arguments ---------------------------------------------------------------- */

/* A byte count with an optional K, M or G suffix (powers of 1024). */
static int parse_size(const char *s, long long *out)
{
    char *end;
    long long n, unit = 1;
    if (parse_ll(s, &n, &end) != 0) return -1;
    if (*end == 'K' || *end == 'k') unit = 1024LL, end++;
    else if (*end == 'M' || *end == 'm') unit = 1024LL * 1024, end++;
    else if (*end == 'G' || *end == 'g') unit = 1024LL * 1024 * 1024, end++;
    if (*end || n > LLONG_MAX / unit) return -1;
    *out = n * unit;
    return 0;
}

/* A whole number from lo to hi. */
static int parse_int(const char *s, long lo, long hi, long *out)
{
    char *end;
    errno = 0;
    if (*s < '0' || *s > '9') return -1;
    *out = strtol(s, &end, 10);
    return (errno || *end || *out < lo || *out > hi) ? -1 : 0;
}

/* "A-B" or "A-": first and last byte, -1 for an open end. */
static int parse_range(const char *s, long long *a, long long *b)
{
    char *end;
    if (parse_ll(s, a, &end) != 0 || *end != '-') return -1;
    s = end + 1;
    if (*s == '\0') {
        *b = -1;
        return 0;
    }
    return (parse_ll(s, b, &end) != 0 || *end || *b < *a) ? -1 : 0;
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

static int needs_value(const char *a)
{
    static const char *const with_value[] = {
        "-r", "--range", "-H", "--header", "-o", "--output", "--chunk", "--expect-md5",
        "--timeout", "--fake-size", "-j", "--parallel", "--retry", "--retry-max-time"};
    size_t i;
    for (i = 0; i < sizeof with_value / sizeof with_value[0]; i++)
        if (!strcmp(a, with_value[i])) return 1;
    return 0;
}

static int parse_args(struct options *o, int argc, char **argv)
{
    int i;
    memset(o, 0, sizeof *o);
    o->range_a = o->range_b = -1;
    o->progress = -1;
    o->fake_size = 4096;
    o->retries = DEFAULT_RETRIES;

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        /* Options that take a value read it from the next argument. */
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        int takes = 1;
        long n;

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
            if (needs_value(a)) return fail(EXIT_USAGE, "%s needs a value", a);
            return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
        } else if (!strcmp(a, "-r") || !strcmp(a, "--range")) {
            if (parse_range(v, &o->range_a, &o->range_b) != 0)
                return fail(EXIT_USAGE, "bad range '%s': use A-B or A- with A <= B", v);
        } else if (!strcmp(a, "-H") || !strcmp(a, "--header")) {
            if (add_header(o, v) != 0) return EXIT_USAGE;
        } else if (!strcmp(a, "-o") || !strcmp(a, "--output")) {
            o->output = v;
        } else if (!strcmp(a, "--chunk")) {
            if (parse_size(v, &o->chunk) != 0 || o->chunk == 0 || o->chunk > MAX_CHUNK)
                return fail(EXIT_USAGE, "bad chunk size '%s' (1 byte to 1G)", v);
        } else if (!strcmp(a, "-j") || !strcmp(a, "--parallel")) {
            if (parse_int(v, 1, MAX_PARALLEL, &n) != 0)
                return fail(EXIT_USAGE, "bad parallel count '%s' (1 to %d)", v, MAX_PARALLEL);
            o->parallel = (int)n;
        } else if (!strcmp(a, "--retry")) {
            if (parse_int(v, 0, 1000, &n) != 0)
                return fail(EXIT_USAGE, "bad retry count '%s' (0 to 1000)", v);
            o->retries = (int)n;
        } else if (!strcmp(a, "--retry-max-time")) {
            char *end;
            errno = 0;
            o->retry_max_s = strtod(v, &end);
            if (errno || end == v || *end || !(o->retry_max_s >= 0) || o->retry_max_s > 1e7)
                return fail(EXIT_USAGE, "bad --retry-max-time '%s' (seconds)", v);
        } else if (!strcmp(a, "--expect-md5")) {
            if (!is_hex32(v)) return fail(EXIT_USAGE, "--expect-md5 needs 32 hex digits");
            o->expect_md5 = v;
        } else if (!strcmp(a, "--timeout")) {
            if (parse_int(v, 1, LONG_MAX, &n) != 0)
                return fail(EXIT_USAGE, "bad timeout '%s' (milliseconds)", v);
            o->timeout_ms = n;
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
    if (o->head && (o->resume || o->chunk || o->parallel || o->range_a >= 0 || o->output || o->md5 ||
                    o->expect_md5))
        return fail(EXIT_USAGE, "--head takes no range, output, parallel or MD5 options");
    if (o->parallel > 1 && !o->output)
        return fail(EXIT_USAGE, "--parallel needs -o FILE: its ranges are written at their offsets");
    {
        /* Ranges are ours to ask for; a Range line from -H would fight them. */
        drannel_http_request probe;
        memset(&probe, 0, sizeof probe);
        probe.headers = o->headers;
        probe.header_count = o->header_count;
        if ((drannel_header_get(&probe, "Range") || drannel_header_get(&probe, "If-Range")) &&
            (o->range_a >= 0 || o->resume || o->chunk || o->parallel))
            return fail(EXIT_USAGE, "use --range, --resume, --chunk or --parallel, not both with a Range header");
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

/* ---- main ---------------------------------------------------------------------- */

/* Reads what an earlier run left: the file's size and its validators. */
static int job_resume(struct job *j)
{
    const struct options *o = j->o;
    struct stat sb;
    const char *why = NULL;
    int r;

    if (stat(o->output, &sb) == 0) {
        j->pos = (long long)sb.st_size;
    } else if (errno != ENOENT) {
        return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
    } else {
        /* No part at all: nothing of an earlier run is worth keeping. */
        unlink(j->vpath);
        return EXIT_OK;
    }
    r = validators_load(j->vpath, o->url, &j->v, &why);
    if (r < 0) {
        /* The part may have holes, or be another resource: keep none of it. */
        note(o, "not using %s: %s; downloading from byte 0", j->vpath, why);
        memset(&j->v, 0, sizeof j->v);
        j->v.total = -1;
        j->pos = 0;
        return EXIT_OK;
    }
    if (r == 1) {
        j->have_v = j->v_from_file = 1;
        job_set_if_range(j);
        if (j->v.nseg > 0) {
            long long done = segments_done(&j->v);
            j->bar.now = j->bar.first = done;
            note(o, "resuming %s: %lld of %lld bytes in %d segments", o->output, done, j->v.total,
                 j->v.nseg);
            return EXIT_OK;
        }
        if (!if_range_value(&j->v))
            note(o, "the server gave no ETag or Last-Modified for %s: only a change of length "
                    "shows; the result cannot be proven to be one version of the resource "
                    "unless --expect-md5 is given", o->output);
    } else {
        j->v.nseg = 0;
        j->v.total = -1;
    }
    j->bar.now = j->bar.first = j->pos;
    if (j->pos > 0) note(o, "resuming %s at byte %lld", o->output, j->pos);
    if (j->pos > 0 && !j->have_v && !o->expect_md5)
        note(o, "%s has no validators file (%s): the result cannot be proven to be one version "
                "of the resource unless --expect-md5 is given", o->output, j->vpath);
    return EXIT_OK;
}

int main(int argc, char **argv)
{
    struct options o;
    struct job j;
    int st = parse_args(&o, argc, argv);

    if (st != EXIT_OK) return st;
    if (o.fake && (st = script_fake(&o)) != EXIT_OK) return st;

    memset(&j, 0, sizeof j);
    j.o = &o;
    j.inner = o.fake ? drannel_http_fake() : drannel_http_curl();
    j.wrapped.struct_size = DRANNEL_HTTP_SIZE;
    j.wrapped.abi = DRANNEL_HTTP_ABI;
    j.wrapped.ctx = &j;
    j.wrapped.request = wrapped_request;
    j.wrapped.free_buf = wrapped_free;
    j.fd = j.spool = -1;
    /* Without the buffer every piece is written as it comes. */
    j.wbuf = malloc(WRITE_BUFFER);
    j.origin = o.range_a >= 0 ? o.range_a : 0;
    j.last = o.range_a >= 0 ? o.range_b : -1;
    j.v.total = -1;
    pthread_mutex_init(&j.lock, NULL);
    j.bar.on = o.quiet || o.head ? 0 : o.progress;
    j.bar.tty = isatty(STDERR_FILENO);
    j.bar.total = -1;
    j.bar.drawn = -1;
    j.bar.t0 = now_s();
    j.deadline = o.retry_max_s > 0 ? j.bar.t0 + o.retry_max_s : 0;
    j.rng = ((unsigned long long)time(NULL) << 20) ^ (unsigned long long)getpid() ^ 0x9E3779B97F4A7C15ULL;
    if (o.output) {
        size_t n = strlen(o.output) + sizeof VALIDATORS_SUFFIX + 4;
        j.vpath = malloc(n);
        j.vtmp = malloc(n);
        if (!j.vpath || !j.vtmp) return fail(EXIT_LOCAL, "out of memory");
        snprintf(j.vpath, n, "%s%s", o.output, VALIDATORS_SUFFIX);
        snprintf(j.vtmp, n, "%s%s.tmp", o.output, VALIDATORS_SUFFIX);
        /* Validators describe a whole resource; a -r piece has none to keep. */
        j.keep_v = o.range_a < 0;
    }
    if (!o.output && !o.head && (o.md5 || o.expect_md5) && (j.spool = open_spool()) < 0)
        return fail(EXIT_LOCAL, "cannot keep a copy for the MD5 in %s: %s",
                    getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", strerror(errno));
    if (o.resume && (st = job_resume(&j)) != EXIT_OK) return st;

    if (!o.head && (o.chunk || o.parallel > 1 || j.v.nseg > 0))
        st = segmented_get(&j, o.parallel > 0 ? o.parallel : 1,
                           o.chunk ? o.chunk : DEFAULT_PARALLEL_CHUNK);
    else
        st = stream_get(&j, 0);

    if (j.fd >= 0 && !j.fd_is_stdout && close(j.fd) != 0 && st == EXIT_OK)
        st = fail(EXIT_LOCAL, "%s: %s", o.output, strerror(errno));
    if (st == EXIT_OK && (o.md5 || o.expect_md5)) st = check_md5(&o, &j);
    /* Done and verified: nothing is left to resume. */
    if (st == EXIT_OK && o.output) unlink(j.vpath);
    if (j.spool >= 0) close(j.spool);
    free(j.vpath);
    free(j.vtmp);
    free(j.wbuf);

    if (o.fake) {
        if (o.verbose) {
            const char *summary = drannel_fake_last_request();
            fprintf(stderr, "fake transport: %lu request(s), last %s\n", drannel_fake_calls(NULL, NULL),
                    summary ? summary : "(none)");
        }
        drannel_fake_reset();
    }
    pthread_mutex_destroy(&j.lock);
    return st;
}
