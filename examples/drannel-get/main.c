/* SPDX-License-Identifier: MIT */
/* drannel-get: main, and the fake transport's resource. */
#include "get.h"

#include "names.h"
#include "rate.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>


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

/* A header line as the fake's summary quotes it, quotes included: '"' and
 * '\\' escaped, control bytes as \u00XX. 0, or -1 when memory is short. */
static int quoted(drannel_buf *b, const char *s)
{
    static const char hex[] = "0123456789abcdef";
    int bad = drannel_buf_addc(b, '"');
    for (; *s && !bad; s++) {
        const unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            bad = drannel_buf_addc(b, '\\') || drannel_buf_addc(b, c);
        } else if (c < 0x20) {
            const char e[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            bad = drannel_buf_add(b, e, sizeof e);
        } else {
            bad = drannel_buf_addc(b, c);
        }
    }
    return bad || drannel_buf_addc(b, '"') ? -1 : 0;
}

/* Replaces every quote of line in *text by one of shown. 0, or -1 when
 * memory is short (*text as it was). */
static int mask_quotes(drannel_buf *text, const char *line, const char *shown)
{
    drannel_buf from = {0}, to = {0}, next = {0};
    const char *rest = (const char *)text->p, *at;
    int bad = quoted(&from, line) || quoted(&to, shown);

    while (!bad && (at = strstr(rest, (const char *)from.p)) != NULL) {
        bad = drannel_buf_add(&next, rest, (size_t)(at - rest)) || drannel_buf_add(&next, to.p, to.n);
        rest = at + from.n;
    }
    if (!bad && next.p) {
        bad = drannel_buf_adds(&next, rest);
        if (!bad) {
            drannel_buf_free(text);
            *text = next;
            memset(&next, 0, sizeof next);
        }
    }
    drannel_buf_free(&from);
    drannel_buf_free(&to);
    drannel_buf_free(&next);
    return bad ? -1 : 0;
}

/* -v with --fake: the fake's summary of the last request, each secret
 * value of a -H line in it masked as the request listing masks it. */
static void show_fake_summary(const struct options *o)
{
    const char *summary = drannel_fake_last_request();
    drannel_buf text = {0};
    size_t i;
    int bad = drannel_buf_adds(&text, summary ? summary : "(none)");

    for (i = 0; i < o->header_count && !bad; i++) {
        char shown[HEADER_LINE_SIZE + 64];
        wire_shown(o->headers[i], shown, sizeof shown);
        if (strcmp(shown, o->headers[i]) != 0) bad = mask_quotes(&text, o->headers[i], shown);
    }
    if (bad) fputs("drannel-get: out of memory for the fake transport's summary\n", stderr);
    else fprintf(stderr, "fake transport: %lu request(s), last %s\n", drannel_fake_calls(NULL, NULL),
                 (const char *)text.p);
    drannel_buf_free(&text);
}

/* ---- main ---------------------------------------------------------------------- */

int download(const struct options *given, struct rate *rate, int json_fd, long line)
{
    struct options o = *given; /* --if-changed may point o.output at the new version */
    struct job j;
    int st = EXIT_OK;

    memset(&j, 0, sizeof j);
    j.o = &o;
    j.out.rate = rate;
    j.report.line = line;
    report_begin(&j);
    if (o.if_changed) st = replace_prepare(&j, &o);
    /* The URLs of a list share the connections they keep. */
    j.wire.keep_alive = o.input_file != NULL;
    j.wire.inner = o.fake ? drannel_http_fake() : drannel_http_curl();
    j.wire.wrapped.struct_size = DRANNEL_HTTP_SIZE;
    j.wire.wrapped.abi = DRANNEL_HTTP_ABI;
    j.wire.wrapped.ctx = &j;
    j.wire.wrapped.request = wire_request;
    j.wire.wrapped.free_buf = wire_free;
    j.out.fd = j.out.spool = -1;
    /* Without the buffer every piece is written as it comes. */
    j.out.buf = malloc(WRITE_BUFFER);
    j.result.origin = o.range_a >= 0 ? o.range_a : 0;
    j.result.last = o.range_a >= 0 ? o.range_b : -1;
    j.version.v.total = -1;
    pthread_mutex_init(&j.shared.lock, NULL);
    pthread_mutex_init(&j.shared.save_lock, NULL);
    j.bar.on = o.quiet || o.head ? 0 : o.progress;
    j.bar.tty = isatty(STDERR_FILENO);
    j.bar.total = -1;
    j.bar.drawn = -1;
    j.bar.t0 = now_s();
    j.retry.deadline = o.retry_max_s > 0 ? j.bar.t0 + o.retry_max_s : 0;
    j.retry.rng = ((unsigned long long)time(NULL) << 20) ^ (unsigned long long)getpid() ^
                  0x9E3779B97F4A7C15ULL;
    if (st == EXIT_OK && o.output) {
        size_t n = strlen(o.output) + sizeof VALIDATORS_SUFFIX + 4;
        j.version.path = malloc(n);
        if (!j.version.path) st = fail(EXIT_LOCAL, "out of memory");
        else snprintf(j.version.path, n, "%s%s", o.output, VALIDATORS_SUFFIX);
        /* Validators describe a whole resource; a -r piece has none to keep. */
        j.version.keep = o.range_a < 0;
    }
    if (st == EXIT_OK && !o.output && !o.head && (o.md5 || o.expect_md5) &&
        (j.out.spool = open_spool()) < 0)
        st = fail(EXIT_LOCAL, "cannot keep a copy for the MD5 in %s: %s",
                  getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp", strerror(errno));
    if (st == EXIT_OK && o.resume) st = job_resume(&j);
    if (st == EXIT_OK) st = check_setup(&j);

    if (st != EXIT_OK) {
        /* Nothing was fetched. */
    } else if (!o.head && (o.chunk || o.parallel > 1 || j.version.v.nseg > 0)) {
        j.wire.keep_alive = 1;
        st = segmented_get(&j, o.parallel > 0 ? o.parallel : 1,
                           o.chunk ? o.chunk : DEFAULT_PARALLEL_CHUNK);
    } else {
        st = stream_get(&j, 0);
    }

    if (j.out.fd >= 0 && !j.out.in_order) {
        if (close(j.out.fd) != 0 && st == EXIT_OK) st = fail(EXIT_LOCAL, "%s: %s", o.output, strerror(errno));
        j.out.fd = -1;
    }
    if (st == EXIT_OK && (o.md5 || o.expect_md5)) st = check_md5(&o, &j);
    if (st == EXIT_OK) st = check_result(&j);
    /* Done and verified: nothing is left to resume (--if-changed keeps the
     * validators for the next run). */
    if (st == EXIT_OK && o.output && !o.if_changed) unlink(j.version.path);
    st = replace_finish(&j, st);
    report_end(&j, st);
    if (json_fd >= 0 && report_json(&j, json_fd) != 0 && st == EXIT_OK)
        st = fail(EXIT_LOCAL, "%s: %s", o.json, strerror(errno));
    check_free(&j);
    /* A run of many downloads leaves nothing open behind one. */
    if (j.out.fd >= 0 && !j.out.in_order) close(j.out.fd);
    if (j.out.spool >= 0) close(j.out.spool);
    free(j.version.path);
    free(j.out.buf);

    pthread_mutex_destroy(&j.shared.lock);
    pthread_mutex_destroy(&j.shared.save_lock);
    return st;
}

int main(int argc, char **argv)
{
    struct options o;
    int st = parse_args(&o, argc, argv);

    if (st != EXIT_OK) return st;
    if (o.fake && (st = script_fake(&o)) != EXIT_OK) return st;

    {
        /* One bucket for the whole run: every segment and every worker draws from it. */
        struct rate bucket, *rate = NULL;
        char name[NAME_MAX_BYTES + 1];
        int json_fd = -1;
        /* --json's destination first: a line is due however a download ends. */
        if (o.json && (json_fd = report_open(o.json)) < 0)
            return fail(EXIT_LOCAL, "%s: %s", o.json, strerror(errno));
        if (o.limit_rate > 0) {
            if (rate_init(&bucket, o.limit_rate, now_s()) != 0) {
                if (json_fd > STDOUT_FILENO) close(json_fd);
                return fail(EXIT_LOCAL, "cannot set up --limit-rate");
            }
            rate = &bucket;
        }
        if (o.input_file) {
            st = many_get(&o, rate, json_fd);
        } else if (o.remote_name && (st = remote_name(&o, o.url, name, &o.no_clobber)) == EXIT_OK) {
            o.output = name;
            st = download(&o, rate, json_fd, 0);
        } else if (!o.remote_name) {
            st = download(&o, rate, json_fd, 0);
        }
        if (json_fd > STDOUT_FILENO) close(json_fd);
        if (rate) rate_destroy(rate);
    }

    if (o.fake) {
        if (o.verbose) show_fake_summary(&o);
        drannel_fake_reset();
    }
    return st;
}
