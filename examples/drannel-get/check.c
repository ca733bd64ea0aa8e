/* SPDX-License-Identifier: MIT */
/* drannel-get: the SHA-256 and SHA-512 of the result, streamed while it is written or taken
 * from disk, checked against --expect-sha256, --expect-sha512 and what the server states
 * (Repr-Digest, Content-Digest); a result that fails a check is moved away from its name. */
#include "get.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *const alg_label[DIGEST_ALGS] = {"SHA-256", "SHA-512"};

int expects_digest(const struct options *o)
{
    return o->expect_md5 || o->expect_sha256 || o->expect_sha512;
}

const char *expected_digest_ways(const struct options *o)
{
    /* A list takes no --expect-* (cli.c): each line gives its own. */
    return o->input_file ? "a sha256= or sha512= on the URL's line"
                         : "--expect-md5, --expect-sha256 or --expect-sha512";
}

/* The name the result goes by in messages: the one asked for, "-" for stdout. */
const char *job_name(const struct job *j)
{
    if (j->replace.final) return j->replace.final;
    return j->o->output ? j->o->output : "-";
}

/* Starts streaming each digest wanted. Called when the result begins at
 * byte 0, with nothing hashed yet. */
static void start_streams(struct job *j)
{
    int a;
    for (a = 0; a < DIGEST_ALGS; a++) {
        digest_free(&j->check.d[a]);
        /* A digest that cannot be started is taken from disk at the end. */
        if (j->check.want[a] && digest_init(&j->check.d[a], (enum digest_alg)a) != 0)
            j->check.d[a].ctx = NULL;
    }
    j->check.at = 0;
}

/* The digests asked for, and what an earlier run left: a kept part is
 * read from disk once, now, so that the rest streams in after it; kept
 * segments have holes, so their digests are taken from disk at the end.
 * EXIT_OK, or EXIT_LOCAL (said) when the kept part cannot be read. */
int check_setup(struct job *j)
{
    const struct options *o = j->o;
    struct job_check *c = &j->check;
    const char *hex[DIGEST_ALGS];
    int a;

    hex[DIGEST_SHA256] = o->expect_sha256;
    hex[DIGEST_SHA512] = o->expect_sha512;
    for (a = 0; a < DIGEST_ALGS; a++) {
        if (hex[a] && digest_hex_parse(hex[a], (enum digest_alg)a, c->expect[a]) == 0)
            c->have_expect[a] = 1;
        c->want[a] = c->have_expect[a];
    }
    c->want[DIGEST_SHA256] |= o->sha256;
    if (o->head) return EXIT_OK;
    start_streams(j);
    if (j->version.v.nseg > 0) {
        c->gap = 1;
    } else if (j->result.pos > 0) {
        struct digest *list[DIGEST_ALGS];
        size_t n = 0;
        long long got;
        int fd;
        for (a = 0; a < DIGEST_ALGS; a++)
            if (c->d[a].ctx) list[n++] = &c->d[a];
        if (n == 0) return EXIT_OK;
        fd = open(o->output, O_RDONLY);
        got = -1;
        if (fd >= 0) {
            /* digest_fd takes an array of digests: they are adjacent in d. */
            got = n == 2 ? digest_fd(fd, j->result.pos, c->d, 2)
                         : digest_fd(fd, j->result.pos, list[0], 1);
            close(fd);
        }
        if (got != j->result.pos) return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
        c->at = got;
    }
    return EXIT_OK;
}

/* Result bytes at result offset at were written: the streams take them
 * when they continue what they hold. Anything else ends streaming. */
void check_write(struct job *j, const void *d, size_t n, long long at)
{
    struct job_check *c = &j->check;
    int a;
    if (c->gap) return;
    if (at != c->at) {
        c->gap = 1;
        return;
    }
    for (a = 0; a < DIGEST_ALGS; a++)
        if (c->d[a].ctx && digest_update(&c->d[a], d, n) != 0) digest_free(&c->d[a]);
    c->at += (long long)n;
}

/* The result starts over from its first byte: so do the digests, and what
 * the server stated belonged to the version abandoned. */
void check_restart(struct job *j)
{
    struct job_check *c = &j->check;
    int a;
    memset(&c->server, 0, sizeof c->server);
    c->server_field = NULL;
    for (a = 0; a < DIGEST_ALGS; a++) c->want[a] = c->have_expect[a];
    c->want[DIGEST_SHA256] |= j->o->sha256;
    c->gap = 0;
    start_streams(j);
}

/* The digests an answer with a body states for the whole representation:
 * Repr-Digest, or Content-Digest on a 200 without Content-Encoding, where
 * the content is the representation. The first one stated since the result
 * began counts; a -r piece is no whole representation. */
void check_answer(struct job *j, const drannel_collect *c)
{
    const struct options *o = j->o;
    struct job_check *k = &j->check;
    struct digest_field f;
    const char *field = "Repr-Digest";
    int rc, a, any = 0;

    if (k->server_field || o->range_a >= 0 || o->head) return;
    rc = digest_field_from(&c->hdrs, field, &f);
    if (rc == 1 && c->code == 200 && !drannel_hdrs_get(&c->hdrs, "Content-Encoding")) {
        field = "Content-Digest";
        rc = digest_field_from(&c->hdrs, field, &f);
    }
    if (rc == 1) return;
    if (rc != 0) {
        if (o->verbose)
            note(o, rc == -2 ? "out of memory for the server's %s: not checked"
                             : "ignoring the server's %s: it is no structured-field Dictionary",
                 field);
        return;
    }
    if (o->verbose && f.unknown[0])
        note(o, "ignoring the server's digests of unknown algorithms: %s", f.unknown);
    for (a = 0; a < DIGEST_ALGS; a++) {
        if (o->verbose && f.bad[a])
            note(o, "ignoring the server's %s: its %s member is no %zu-byte sequence", field,
                 a == DIGEST_SHA256 ? "sha-256" : "sha-512", digest_size((enum digest_alg)a));
        if (!f.have[a]) continue;
        any = 1;
        if (k->want[a]) continue;
        k->want[a] = 1;
        /* Streamed when nothing is hashed yet; else from disk at the end. */
        if (k->at == 0 && !k->gap && digest_init(&k->d[a], (enum digest_alg)a) != 0)
            k->d[a].ctx = NULL;
    }
    if (!any) return;
    k->server = f;
    k->server_field = field;
}

/* Moves the result away from its name, with the message what. */
int check_fail(struct job *j, const char *what)
{
    const struct options *o = j->o;
    char *tmp;
    int fd;

    if (!o->output || j->out.in_order)
        return fail(EXIT_VERIFY, "%s (the bytes went to %s)", what, job_name(j));
    /* A rejected result is nothing to resume: its validators go too. */
    if (j->version.path) unlink(j->version.path);
    if (j->replace.tmp) {
        /* --if-changed wrote it under a temporary name already. */
        j->check.rejected = j->replace.tmp;
        j->replace.tmp = NULL;
        return fail(EXIT_VERIFY, "%s; %s is left as it was, the new bytes are in %s", what,
                    job_name(j), j->check.rejected);
    }
    tmp = malloc(strlen(o->output) + sizeof ".rejected-XXXXXX");
    if (tmp) {
        strcpy(tmp, o->output);
        strcat(tmp, ".rejected-XXXXXX");
        /* A private new name of ours, which the rename then takes. */
        fd = mkstemp(tmp);
        if (fd >= 0) close(fd);
        if (fd >= 0 && rename(o->output, tmp) == 0) {
            j->check.rejected = tmp;
            return fail(EXIT_VERIFY, "%s; %s is not kept under its name, its bytes are in %s",
                        what, o->output, tmp);
        }
        if (fd >= 0) unlink(tmp);
        free(tmp);
    }
    unlink(o->output);
    return fail(EXIT_VERIFY, "%s; %s is removed", what, o->output);
}

/* The digests of the finished result: finished streams, and from disk what
 * did not stream (after -j, a kept segmented part, or a digest the server
 * named once bytes were written). Prints --sha256, checks every digest
 * expected or stated. EXIT_OK, EXIT_VERIFY (the result moved away, said)
 * or EXIT_LOCAL. */
int check_result(struct job *j)
{
    const struct options *o = j->o;
    struct job_check *c = &j->check;
    struct digest disk[DIGEST_ALGS];
    int from_disk[DIGEST_ALGS] = {0};
    size_t n = 0;
    int a;

    if (o->head) return EXIT_OK;
    for (a = 0; a < DIGEST_ALGS; a++) {
        if (!c->want[a]) continue;
        if (c->d[a].ctx && !c->gap && c->at == j->result.pos) {
            if (digest_final(&c->d[a], c->got[a]) == 0) c->have_got[a] = 1;
            continue;
        }
        digest_free(&c->d[a]);
        if (digest_init(&disk[n], (enum digest_alg)a) != 0)
            return fail(EXIT_LOCAL, "out of memory for the %s", alg_label[a]);
        from_disk[a] = 1;
        n++;
    }
    if (n > 0) {
        long long got = -1;
        size_t k = 0;
        int fd = o->output && !j->out.in_order ? open(o->output, O_RDONLY) : -1;
        if (fd >= 0) {
            got = digest_fd(fd, -1, disk, n);
            close(fd);
        }
        if (got < 0) {
            for (k = 0; k < n; k++) digest_free(&disk[k]);
            if (!o->output || j->out.in_order)
                return fail(EXIT_LOCAL, "the digest of %s cannot be taken: its bytes went by "
                                        "out of order", job_name(j));
            return fail(EXIT_LOCAL, "%s: %s", o->output, strerror(errno));
        }
        for (a = 0; a < DIGEST_ALGS; a++)
            if (from_disk[a] && digest_final(&disk[k++], c->got[a]) == 0) c->have_got[a] = 1;
    }
    for (a = 0; a < DIGEST_ALGS; a++)
        if (c->want[a] && !c->have_got[a])
            return fail(EXIT_LOCAL, "the %s of %s could not be computed", alg_label[a],
                        job_name(j));
    if (o->sha256) {
        char hex[DIGEST_HEX_MAX];
        digest_hex(c->got[DIGEST_SHA256], 32, hex);
        fprintf(stderr, "%s  %s\n", hex, job_name(j));
    }
    for (a = 0; a < DIGEST_ALGS; a++) {
        const size_t size = digest_size((enum digest_alg)a);
        char got[DIGEST_HEX_MAX], want[DIGEST_HEX_MAX], what[512];
        if (!c->have_got[a]) continue;
        digest_hex(c->got[a], size, got);
        if (c->have_expect[a] && !digest_same((enum digest_alg)a, c->got[a], c->expect[a])) {
            digest_hex(c->expect[a], size, want);
            if (o->input_file)
                snprintf(what, sizeof what, "%s mismatch: got %s, expected %s (%s= of list line %ld)",
                         alg_label[a], got, want, digest_name((enum digest_alg)a), j->report.line);
            else
                snprintf(what, sizeof what, "%s mismatch: got %s, expected %s (--expect-%s)",
                         alg_label[a], got, want, digest_name((enum digest_alg)a));
            return check_fail(j, what);
        }
        if (c->server.have[a] && !digest_same((enum digest_alg)a, c->got[a], c->server.md[a])) {
            digest_hex(c->server.md[a], size, want);
            snprintf(what, sizeof what, "%s mismatch: got %s, the server's %s states %s",
                     alg_label[a], got, c->server_field, want);
            return check_fail(j, what);
        }
        if (c->have_expect[a]) note(o, "%s verified: %s", alg_label[a], got);
        if (c->server.have[a]) note(o, "%s verified against the server's %s", alg_label[a],
                                    c->server_field);
    }
    return EXIT_OK;
}

/* Releases what the checks hold, whatever became of the download. */
void check_free(struct job *j)
{
    int a;
    for (a = 0; a < DIGEST_ALGS; a++) digest_free(&j->check.d[a]);
    free(j->check.rejected);
    j->check.rejected = NULL;
}
