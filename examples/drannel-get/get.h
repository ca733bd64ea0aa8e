/* SPDX-License-Identifier: MIT */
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
 * 5 local file error, 6 not modified (--if-changed); of several URLs the worst
 * (worse_status).
 */
#ifndef DRANNEL_GET_H
#define DRANNEL_GET_H

/* Every unit of drannel-get includes this first. (Its unit tests, in C++,
 * get what they need from the compiler's defaults.) */
#ifndef __cplusplus
#define _POSIX_C_SOURCE 200809L
/* madvise(MADV_DONTNEED), which POSIX's posix_madvise does not promise. */
#define _DEFAULT_SOURCE
#endif

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>

#include "digest.h"
#include "drannel-http-util.h"
#include "drannel-http.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EXIT_OK = 0,
    EXIT_TRANSPORT = 1,
    EXIT_USAGE = 2,
    EXIT_HTTP = 3,
    EXIT_VERIFY = 4,
    EXIT_LOCAL = 5,
    EXIT_NOT_MODIFIED = 6 /* --if-changed: the server answered 304, the file is untouched */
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
/* Downloads of an --input-file list at a time (-P). */
#define MAX_WORKERS 64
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
/* A Retry-After beyond this is not worth waiting for: the retries end. */
#define RETRY_AFTER_MAX_S 3600
/* Segment progress reaches the validators file at most this often. */
#define SAVE_INTERVAL_S 0.5
/* A stream reaches the output in writes of up to this size: over TLS libcurl
 * hands over a record (16 KiB) at a time, and a write call per piece costs
 * more than the copy; past libcurl's 128 KiB receive buffer, a larger write
 * gains nothing measurable and only holds more memory. */
#define WRITE_BUFFER (128 * 1024)
#define VALIDATORS_SUFFIX ".drannel-get"
#define VALIDATORS_MAGIC "drannel-get validators 1"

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
    /* Many URLs (many.c), the rate limit (rate.c), a name from the URL (names.c). */
    const char *input_file; /* --input-file: one URL a line ("-": stdin); null: url alone */
    int workers;            /* -P: downloads of the list at a time; 0: not given (1) */
    int headers_to_all;     /* --headers-to-all: -H lines go to every origin of the list */
    int remote_name;        /* -O: the file is named after the URL's last path segment */
    int force;              /* --force: a name from the URL may replace an existing file */
    int no_clobber;         /* the output is created, never opened existing (O_EXCL) */
    const char *user;       /* -u USER:PASS, the user name; null: none */
    const char *password;   /* its password (the part after the first ':'); null: empty */
    const char *bearer;     /* --oauth2-bearer: a bearer token; null: none */
    long long limit_rate;   /* --limit-rate: bytes a second for the whole run; 0: none */
    /* The checks and the result (check.c, replace.c, report.c). */
    const char *expect_sha256; /* 64 hex digits, or null */
    const char *expect_sha512; /* 128 hex digits, or null */
    int sha256;                /* --sha256: print the SHA-256 of the result */
    int if_changed;            /* --if-changed, -N */
    const char *json;          /* --json: "-" for stdout, else a file; null: none */
};


struct progress {
    int on;
    int tty;
    long long total; /* size of the whole result; -1 while unknown */
    long long now;   /* bytes of the result present, earlier runs included */
    long long first; /* bytes present when this run started */
    int drawn;       /* last per-mille drawn on a terminal, last tenth elsewhere */
    double t0;
};

/* Bytes first..last of the resource; the first done of them are on disk. */
struct segment {
    long long first, last, done;
};

struct validators {
    char etag[256];     /* as the server sent it; "" when none */
    char modified[64];  /* Last-Modified as sent; "" when none */
    int modified_strong; /* modified was at least a second before its answer's Date: it
                          * proves the version (a validators file keeps no other) */
    long long total;    /* length of the resource; -1 unknown */
    int nseg;           /* 0: the file is a prefix, its size says how far it got */
    struct segment seg[MAX_SEGMENTS];
};

/* The parts of a download, one per concern; each unit's name says which
 * part it keeps. Positions named "result" count from the first byte asked
 * for (result.origin); the rest are positions in the resource. */

/* The wrapping transport (wire.c): what every request of the download carries. */
struct job_wire {
    const drannel_http *inner; /* the transport chosen by the options */
    drannel_http wrapped;      /* inner, plus our header lines, If-Range and timeout */
    char if_range[HEADER_LINE_SIZE]; /* "" while no validator holds; read by every thread */
    int keep_alive;    /* ranged requests ask to keep their connection */
    char condition[HEADER_LINE_SIZE]; /* --if-changed: If-None-Match or If-Modified-Since, sent
                                       * until an answer with a body comes; "" when none */
};

/* The bytes wanted and how far they got (stream.c, segments.c). */
struct job_result {
    long long origin;  /* first resource byte of the result (-r A) */
    long long last;    /* last resource byte wanted; -1: to the end */
    long long pos;     /* result bytes present, in order from origin */
    int kept_part;     /* the result continues a part an earlier run left (--resume,
                        * its notices given); cleared when the result starts over */
    int fallback;      /* the server ignored the probe's range: one stream took all */
    int complete;      /* a 416 showed that the file was complete already */
};

/* Where the result goes (output.c). */
struct job_output {
    int fd;            /* the output; -1 until the first byte is due */
    int in_order;      /* it takes its bytes in order, and cannot take them back: stdout,
                        * or any output that is not a regular file */
    int spool;         /* -1, or an unlinked copy of stdout's bytes for the MD5 */
    int created;       /* this run created the file */
    unsigned char *buf; /* streamed bytes not yet written (null: each piece is written as it
                         * comes), result offsets buf_at.. */
    size_t buffered;   /* bytes in buf */
    long long buf_at;  /* result offset of buf's first byte */
    int printed;       /* -i printed the first answer's headers */
    struct rate *rate; /* --limit-rate's bucket, shared by every thread of the run; null: none */
};

/* The version being fetched and the validators file that keeps it beside
 * the output (validators.c). */
struct job_version {
    int have;          /* v holds the validators of the version being fetched */
    int from_file;     /* they came from a validators file */
    int keep;          /* a validators file is kept beside the output */
    int unsaved;       /* v is not in the validators file yet: none of its bytes reached the
                        * output, and the first write saves it (output.c) */
    struct validators v;
    char *path;        /* the validators file: the output's name and VALIDATORS_SUFFIX */
    double saved_at;   /* when segment progress last reached the validators file */
};

/* How retries are paced (retry.c). */
struct job_retry {
    double deadline;   /* no retry starts after this (monotonic seconds); 0: none */
    unsigned long long rng;
};

/* What the threads of a segmented download share. Before they start and
 * after they are joined one thread owns the whole job. While they run:
 * - lock guards the fields below, bar, version.v.seg[].done,
 *   version.saved_at, retry.rng and the pool's claims on segments;
 * - save_lock lets one thread at a time write the validators file, and
 *   guards version.keep, which a failed write clears;
 * - the rest of the job (the wire, the output's descriptors, the rest of
 *   version.v) stays as it was when they started. */
struct job_shared {
    pthread_mutex_t lock;
    pthread_mutex_t save_lock;
    int stop;          /* every thread ends its segment now */
    int changed;       /* an answer showed another version of the resource */
    int status;        /* the exit status of the first thread that failed */
    char why[512];     /* its message */
};

struct rate;
/* The digests of the result and what they are checked against (check.c).
 * While segment threads run only gap is read, and nothing is written but
 * under shared.lock (check_answer). */
struct job_check {
    int want[DIGEST_ALGS];     /* the digest is computed: an option asks for it, or the server
                                * states it */
    struct digest d[DIGEST_ALGS]; /* streamed: result bytes 0..at-1 went in, in order (ctx null:
                                   * taken from disk at the end) */
    long long at;              /* result bytes streamed into d so far */
    int gap;                   /* bytes come out of order (threads, kept segments): d is not
                                * used, every digest is taken from disk at the end */
    int have_expect[DIGEST_ALGS];
    unsigned char expect[DIGEST_ALGS][DIGEST_MAX]; /* --expect-sha256, --expect-sha512 */
    struct digest_field server; /* what the server stated for this result (have[] all 0: none) */
    const char *server_field;  /* "Repr-Digest" or "Content-Digest"; null: none stated */
    int have_got[DIGEST_ALGS];
    unsigned char got[DIGEST_ALGS][DIGEST_MAX]; /* the digests of the finished result */
    char md5[33];              /* the MD5 of the finished result in hex; "" when none */
    char *rejected;            /* where a result that failed a check was moved; null: nowhere */
};

/* --if-changed (replace.c): the name asked for, and the new version's
 * temporary file beside it, which becomes the file only once complete and
 * verified. */
struct job_replace {
    const char *final; /* the name asked for; null without --if-changed */
    char *tmp;         /* o->output while a file exists under final; null: written in place */
    int conditional;   /* the request carried the earlier download's validator */
};

/* What the JSON result reports (report.c). */
struct job_report {
    double t0;         /* when the download began (monotonic seconds) */
    double elapsed;    /* seconds from t0 to the end */
    long http;         /* the status of the last answer; 0: none came */
    int status;        /* the exit status, once finished */
    long line;         /* its line in the --input-file list; 0: the command line's URL */
    char why[1024];    /* the failure in words; "" for success */
};

/* One download. */
struct job {
    const struct options *o;    /* cli.c; never changed */
    struct job_wire wire;       /* wire.c */
    struct job_result result;   /* stream.c, segments.c */
    struct job_output out;      /* output.c */
    struct job_version version; /* validators.c */
    struct progress bar;        /* progress.c */
    struct job_retry retry;     /* retry.c */
    struct job_shared shared;   /* segments.c's threads; retry_wait watches stop */
    struct job_check check;     /* check.c */
    struct job_replace replace; /* replace.c */
    struct job_report report;   /* report.c */
};

/* Shared between the units; each is described where it is defined. */

/* util.c: messages (one line per call, so threads never mix them), the clock, saturating byte arithmetic */
void say(const char *fmt, va_list ap);
void note(const struct options *o, const char *fmt, ...);
int fail(int status, const char *fmt, ...);
double now_s(void);
void sleep_ms(long ms);
long long span(long long a, long long b);
long long last_of(long long a, long long n);

/* progress.c */
void progress_draw(struct progress *p, int final);
void progress_decide(struct progress *p);

/* validators.c: the validators an answer carries, the validators file, and
 * the version part of a job (adopting, saving, and the resume policy) */
const char *if_range_value(const struct validators *v);
void validators_from(struct validators *v, const drannel_collect *c, long long total);
int validators_differ(const struct validators *v, const drannel_collect *c, long long total);
int validators_contradict(const struct validators *v, const drannel_collect *c, long long total);
size_t validators_format(const char *url, const struct validators *v, char *buf, size_t size);
int validators_save(const char *path, const char *url, const struct validators *v);
int parse_ll(const char *s, long long *out, char **end);
int validators_parse(const char *text, size_t n, const char *url, struct validators *v,
                     const char **why);
int validators_load(const char *path, const char *url, struct validators *v, const char **why);
void version_adopt(struct job *j, const struct validators *v);
int version_save_from(struct job *j, const struct validators *v);
int version_save(struct job *j);
int job_resume(struct job *j);

/* wire.c: the wrapping transport (struct job_wire) */
int wire_request(void *ctx, const drannel_http_request *rq, long *code, char **err);
/* Why the transport never sends line, in words (a constant), or null when
 * it goes out: a name the transport writes itself (Host, Content-Length,
 * Authorization, Accept-Encoding, in any case, followed by ':' or ';'), an
 * empty line, no colon (but for libcurl's "Name;", sent as "Name:"), or
 * nothing but blanks after the colon. */
const char *wire_unsent(const char *line);
/* A line that goes out as -v shows it, in out (size bytes, cut to fit):
 * as the server reads it ("Name;" as "Name:"), the value of an
 * Authorization, Proxy-Authorization or Cookie line replaced by
 * "[redacted]", an Authorization scheme ("Bearer", "Basic") kept. */
void wire_shown(const char *line, char *out, size_t size);
void wire_free(void *ctx, void *p);
void wire_set_if_range(struct job *j);

/* output.c: the output (struct job_output) */
int output_open(struct job *j);
int output_restart(struct job *j);
int restart_changed(struct job *j, int *restarts);
int output_write(struct job *j, const void *d, size_t n, long long at);
int output_flush(struct job *j);
int output_write_streamed(struct job *j, const void *d, size_t n, long long at);

/* retry.c */
int retryable_status(long code);
/* A Retry-After value (v may be null) in seconds from now, the wall clock's
 * seconds since 1970: delta-seconds (saturated at LLONG_MAX) or an
 * IMF-fixdate, a past date giving 0. -1 when v is null or not one of them. */
long long retry_after_parse(const char *v, long long now);
/* An HTTP date (an IMF-fixdate, exactly) as seconds since 1970 in *secs; 0,
 * or -1 when v is null or no such date. */
int http_date(const char *v, long long *secs);
long long retry_after_s(const drannel_collect *c);
/* The back-off before retry number tries + 1 in milliseconds: half to all
 * of 1 s, 2 s, 4 s ... up to 30 s, as random (any value) picks. */
long backoff_ms(int tries, unsigned long long random);
enum retry_verdict { RETRY_WAIT, RETRY_NONE_LEFT, RETRY_TOO_LONG, RETRY_PAST_DEADLINE };
/* Whether retry number tries + 1 of retries happens, and after how long
 * (*delay_ms, 0 unless RETRY_WAIT): after after_s seconds when the server
 * gave a Retry-After (after_s >= 0; past RETRY_AFTER_MAX_S the retries end),
 * else after backoff_ms(tries, random); never when the wait would end after
 * left_s seconds (left_s < 0: no limit). */
enum retry_verdict retry_plan(int tries, int retries, long long after_s, unsigned long long random,
                              double left_s, long *delay_ms);
int retry_wait(struct job *j, int *tries, long long after_s, const char *what);

/* answer.c: the judge of an answer. Both the streamed exchanges and the
 * segments' chunks act on its verdict; it does nothing itself. */
int content_range(const drannel_collect *c, long long *a, long long *b, long long *total);
long long content_length(const drannel_collect *c);

/* What one request asked for, and what of the result it serves. */
struct answer_ask {
    long long first;  /* first resource byte asked for */
    long long last;   /* last one asked for; -1: to the end */
    long long origin; /* first resource byte of the result (-r A) */
    long long end;    /* last resource byte of the result; -1: to the end */
    int ranged;       /* a Range line of ours went out */
    int probe;        /* the first request of a ranged download: a 200 may take all */
    int segment;      /* a chunk of a segment, inside the recorded length */
    int continuing;   /* result bytes are present already (this run's or a kept part's) */
    int kept_part;    /* they continue a part an earlier run left */
    int to_stdout;    /* the output cannot be taken back */
    int caller_range; /* the caller's own -H line asks for a range */
    int md5;          /* a digest given in advance checks the result: ranges need no other
                       * proof */
    int conditional;  /* the request carried If-None-Match or If-Modified-Since */
};

/* What an answer is. The first five have a body to write. */
enum answer_outcome {
    ANSWER_PART,           /* a 206 for the bytes asked, of the recorded version if any */
    ANSWER_WHOLE,          /* the resource (or the caller's own part): write it from byte skip */
    ANSWER_SKIP_WRITTEN,   /* stdout, range ignored, same version: drop the bytes written */
    ANSWER_RESTART,        /* a file continued, range ignored: start it over with this body */
    ANSWER_RANGES_IGNORED, /* the probe got a 200: this one stream takes the whole */
    ANSWER_CHANGED,        /* another version than the recorded one (a 416's length or
                            * validators included): start over from byte 0 */
    ANSWER_NO_PROOF,       /* the probe's answer proves no version: fetch in one stream */
    ANSWER_EMPTY,          /* a 416 to the probe at byte 0: the resource is empty */
    ANSWER_COMPLETE,       /* a 416 at the end of the part, nothing recorded contradicting
                            * it: the part is the whole */
    ANSWER_NEEDS_LENGTH,   /* a 416 stating no length: learn it, then answer_unsatisfied */
    ANSWER_SHORTER,        /* a 416: the resource has fewer bytes than the part */
    ANSWER_LONGER,         /* a 416, yet the resource has more bytes than the part */
    ANSWER_UNSATISFIED,    /* a 416, and no length is known */
    ANSWER_NOT_MODIFIED,   /* a 304 to a conditional request: the earlier download stands */
    ANSWER_PAST_END,       /* a 200 to a range: the resource ends before the result's first byte */
    ANSWER_PART_FOR_WHOLE, /* a 206 to a request for the whole resource */
    ANSWER_WRONG_RANGE,    /* a 206 for other bytes than asked, or a Content-Range unread */
    ANSWER_HTTP_RETRY,     /* a status worth retrying */
    ANSWER_HTTP_ERROR      /* any other status outside 2xx, or a 416 out of place */
};

struct answer_verdict {
    enum answer_outcome outcome;
    int changed;     /* ANSWER_RESTART: the answer shows another version (else: range ignored) */
    int unproven;    /* ANSWER_PART continues this run's bytes with no validator to prove them */
    long long a, b;  /* ANSWER_PART: the bytes it carries */
    long long total; /* the resource's length as the answer (or the record, for a 416) states it;
                      * -1: unknown */
    long long skip;  /* body bytes to drop before the result's first */
    long long limit; /* body bytes to write after them; -1: all */
};

/* Judges answer c (status and headers) to the request q, given the version
 * recorded (null: none yet). */
void answer_judge(const struct answer_ask *q, const struct validators *recorded,
                  const drannel_collect *c, struct answer_verdict *vd);
/* The verdict on a 416 to a request continuing at byte first, once the
 * length is known (total; -1 when it could not be learnt): a length other
 * than the recorded one is another version. */
void answer_unsatisfied(long long first, const struct validators *recorded, long long total,
                        struct answer_verdict *vd);
/* 1 when the answer has a body to write. */
int answer_writes(enum answer_outcome o);
/* The outcome's name, as the tests print it. */
const char *answer_outcome_name(enum answer_outcome o);

/* stream.c */
long long result_size(const struct job *j);
int stream_get(struct job *j, long long probe);

/* segments.c */
long long segments_done(const struct validators *v);
int segmented_get(struct job *j, int threads, long long chunk);

/* md5.c */
int check_md5(const struct options *o, struct job *j);
int open_spool(void);

/* check.c: the digests of the result (struct job_check) */
int expects_digest(const struct options *o);
/* The ways o could have given the digest expects_digest looks for, in
 * words, for a notice that names what lets a download do without
 * validators. */
const char *expected_digest_ways(const struct options *o);
const char *job_name(const struct job *j);
int check_setup(struct job *j);
void check_write(struct job *j, const void *d, size_t n, long long at);
void check_restart(struct job *j);
void check_answer(struct job *j, const drannel_collect *c);
int check_result(struct job *j);
int check_fail(struct job *j, const char *what);
void check_free(struct job *j);

/* replace.c: --if-changed (struct job_replace) */
int replace_prepare(struct job *j, struct options *o);
int replace_finish(struct job *j, int st);

/* report.c: the JSON result (struct job_report). Per download, on the
 * thread that runs it: report_begin before it starts, report_end with its
 * exit status once its checks are done, then report_json for its line; one
 * descriptor from report_open serves every download of the run. */
void report_begin(struct job *j);
void report_end(struct job *j, int status);
int report_open(const char *dest);
int report_json(const struct job *j, int fd);
/* The line of a URL of the list that was not downloaded (url null: a bad
 * line, url unknown): its line, exit status and why, in words; line 0 (a
 * null "line") for the list itself, which could not be read. 0, or -1
 * with errno set. */
int report_refused(int fd, const char *url, long line, int status, const char *why);

/* util.c: of two exit statuses the worse, for a run of many URLs: 1 to 5
 * (by number) over 6 (not modified) over 0 */
int worse_status(int a, int b);
/* util.c: the last failure said on this thread, for the report */
const char *last_failure(void);
void clear_failure(void);

/* cli.c */
extern const char usage_text[];
int parse_args(struct options *o, int argc, char **argv);

/* main.c: one download of o->url, its bytes paced by rate (null: no
 * limit), its JSON line written to json_fd (-1: none) with line, its line
 * in the --input-file list (0: the command line's URL); its exit status. */
int download(const struct options *o, struct rate *rate, int json_fd, long line);

/* many.c: the -O name and the --input-file list */
/* The file name o->url gives (-O) in name (NAME_MAX_BYTES + 1 bytes), and
 * *no_clobber set unless --resume, --force or --if-changed lets it name an
 * existing file.
 * EXIT_OK, or EXIT_USAGE, reported, when the name is refused or the file
 * exists. */
int remote_name(const struct options *o, const char *url, char *name, int *no_clobber);
/* Downloads every URL of o->input_file on o->workers threads, each one's
 * JSON line to json_fd (-1: none); the worst exit status of all
 * (worse_status) (a bad line counts as EXIT_USAGE). */
int many_get(const struct options *o, struct rate *rate, int json_fd);

#ifdef __cplusplus
}
#endif

#endif
