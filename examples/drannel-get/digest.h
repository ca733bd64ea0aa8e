/* SPDX-License-Identifier: MIT */
/*
 * drannel-get's digest unit: SHA-256 and SHA-512 streamed through OpenSSL's
 * EVP interface, their hexadecimal form, and the digests a server states in
 * a Repr-Digest or Content-Digest field (RFC 9530).
 *
 *  1. Results: 0 on success, -1 on failure; predicates 1 or 0. A failure of
 *     libcrypto (an allocation included) is -1 and leaves nothing to free
 *     but what the lead comment names.
 *  2. A digest is raw bytes (digest_size of them, at most DIGEST_MAX);
 *     text is only ever made by digest_hex.
 *  3. Threads: nothing here keeps state; a struct digest belongs to one
 *     thread at a time.
 *  4. I/O: only digest_fd reads (a file, by pread); nothing here writes.
 */
#ifndef DRANNEL_GET_DIGEST_H
#define DRANNEL_GET_DIGEST_H

#include <stddef.h>

#include "drannel-http-util.h"

#ifdef __cplusplus
extern "C" {
#endif

enum digest_alg { DIGEST_SHA256, DIGEST_SHA512 };
#define DIGEST_ALGS 2
#define DIGEST_MAX 64
/* Hexadecimal of the longest digest, and its terminator. */
#define DIGEST_HEX_MAX (2 * DIGEST_MAX + 1)

/* Bytes of a digest of a: 32 or 64. */
size_t digest_size(enum digest_alg a);
/* "sha256" or "sha512": the name of the option (--expect-sha256), of the
 * -i field (sha256=) and of the JSON member. */
const char *digest_name(enum digest_alg a);

/* One digest being computed. An all-zero record holds nothing. */
struct digest {
    void *ctx;           /* the EVP_MD_CTX; null before digest_init and after digest_final */
    enum digest_alg alg;
};

/* Starts a digest of a. 0, or -1 with d holding nothing. */
int digest_init(struct digest *d, enum digest_alg a);
/* Adds the n bytes at p (p may be null when n is 0). 0, or -1 (the digest
 * is then worthless; digest_free still releases it). */
int digest_update(struct digest *d, const void *p, size_t n);
/* Writes the digest_size(d->alg) bytes of the digest to out and releases
 * the context, whatever the result. 0, or -1. */
int digest_final(struct digest *d, unsigned char *out);
/* Releases a digest not finished; harmless on a zeroed or finished one. */
void digest_free(struct digest *d);

/* Adds to each of the count digests the first len bytes of the file fd
 * (len -1: all of it), read from offset 0 with pread, in blocks of 1 MiB, so
 * that the file position is untouched and memory stays bounded. The number
 * of bytes added (short of len when the file is shorter), or -1 with errno
 * set when a read or a digest fails. */
long long digest_fd(int fd, long long len, struct digest *d, size_t count);

/* The 2 * n lowercase hexadecimal digits of the n bytes at md, and a
 * terminator, in out (2 * n + 1 bytes). */
void digest_hex(const unsigned char *md, size_t n, char *out);
/* Reads the digest of a in hexadecimal (exactly 2 * digest_size(a) digits,
 * either case, nothing else around them) into out. 0, or -1 with out
 * untouched. */
int digest_hex_parse(const char *s, enum digest_alg a, unsigned char *out);
/* 1 when the two digests of a are the same bytes. */
int digest_same(enum digest_alg a, const unsigned char *x, const unsigned char *y);

/* What a Repr-Digest or Content-Digest field value states. */
struct digest_field {
    int have[DIGEST_ALGS];                   /* md[alg] holds the stated digest */
    unsigned char md[DIGEST_ALGS][DIGEST_MAX];
    char unknown[128];  /* the algorithms ignored, comma-separated as sent (cut short
                         * with "..."), for a notice; "" when none */
    int bad[DIGEST_ALGS]; /* a member of alg held no digest of the right length:
                           * ignored (have[alg] stays 0) */
};

/* Reads the field value s, a structured-field Dictionary whose members
 * sha-256 and sha-512 are Byte Sequences (RFC 9530; the field's lines
 * joined with ", " first). A key seen twice counts with its last value, as
 * RFC 8941 says; member parameters are read and ignored. 0 with *f saying
 * what was found (possibly nothing); -1 when s is not a Dictionary at all
 * (RFC 8941's parsing fails), with *f all zero: the field is ignored. */
int digest_field_parse(const char *s, struct digest_field *f);

/* Reads the field name (Repr-Digest or Content-Digest; its case does not
 * matter) from the collected header block hdrs: every line of it, joined
 * with ", " in the order they came, as one value for digest_field_parse
 * (an empty line adds nothing). 1 when no line with the name holds
 * anything, with *f all zero; -2 when memory runs out
 * for the joined value, with *f all zero; else as digest_field_parse. */
int digest_field_from(const drannel_buf *hdrs, const char *name, struct digest_field *f);

#ifdef __cplusplus
}
#endif

#endif
