/* SPDX-License-Identifier: MIT */
/* drannel-get: SHA-256 and SHA-512, and the digests a server states. */
#include "get.h"

#include "digest.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

/* digest_fd reads in blocks of this size. */
#define DIGEST_READ_BLOCK ((size_t)1024 * 1024)

/* A failure of libcrypto is told by -1 alone: what it queued for the
 * thread is dropped, so that failures do not pile up in the queue. */
static int failed(void)
{
    ERR_clear_error();
    return -1;
}

static const EVP_MD *md_of(enum digest_alg a)
{
    return a == DIGEST_SHA512 ? EVP_sha512() : EVP_sha256();
}

size_t digest_size(enum digest_alg a)
{
    return a == DIGEST_SHA512 ? 64 : 32;
}

const char *digest_name(enum digest_alg a)
{
    return a == DIGEST_SHA512 ? "sha512" : "sha256";
}

int digest_init(struct digest *d, enum digest_alg a)
{
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    d->ctx = NULL;
    d->alg = a;
    if (!c) return failed();
    if (EVP_DigestInit_ex(c, md_of(a), NULL) != 1) {
        EVP_MD_CTX_free(c);
        return failed();
    }
    d->ctx = c;
    return 0;
}

int digest_update(struct digest *d, const void *p, size_t n)
{
    if (!d->ctx) return -1;
    if (n == 0) return 0;
    return EVP_DigestUpdate((EVP_MD_CTX *)d->ctx, p, n) == 1 ? 0 : failed();
}

int digest_final(struct digest *d, unsigned char *out)
{
    unsigned int len = 0;
    int ok;
    if (!d->ctx) return -1;
    ok = EVP_DigestFinal_ex((EVP_MD_CTX *)d->ctx, out, &len) == 1 && len == digest_size(d->alg);
    digest_free(d);
    return ok ? 0 : failed();
}

void digest_free(struct digest *d)
{
    EVP_MD_CTX_free((EVP_MD_CTX *)d->ctx);
    d->ctx = NULL;
}

long long digest_fd(int fd, long long len, struct digest *d, size_t count)
{
    unsigned char *buf = malloc(DIGEST_READ_BLOCK);
    long long at = 0;
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    while (len < 0 || at < len) {
        size_t want = DIGEST_READ_BLOCK, i;
        ssize_t got;
        if (len >= 0 && len - at < (long long)want) want = (size_t)(len - at);
        got = pread(fd, buf, want, (off_t)at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int e = errno;
            free(buf);
            errno = e;
            return -1;
        }
        if (got == 0) break;
        for (i = 0; i < count; i++)
            if (digest_update(&d[i], buf, (size_t)got) != 0) {
                free(buf);
                errno = ENOMEM;
                return -1;
            }
        at += got;
    }
    free(buf);
    return at;
}

void digest_hex(const unsigned char *md, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";
    size_t i;
    for (i = 0; i < n; i++) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    out[2 * n] = '\0';
}

/* The value of a hexadecimal digit, either case; -1 for any other byte. */
static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int digest_hex_parse(const char *s, enum digest_alg a, unsigned char *out)
{
    unsigned char md[DIGEST_MAX];
    size_t n = digest_size(a), i;
    for (i = 0; i < n; i++) {
        int hi = hex_value(s[2 * i]), lo;
        if (hi < 0) return -1;
        lo = hex_value(s[2 * i + 1]);
        if (lo < 0) return -1;
        md[i] = (unsigned char)(hi << 4 | lo);
    }
    if (s[2 * n] != '\0') return -1;
    memcpy(out, md, n);
    return 0;
}

int digest_same(enum digest_alg a, const unsigned char *x, const unsigned char *y)
{
    return memcmp(x, y, digest_size(a)) == 0;
}

/* ---- Structured-field Dictionary (RFC 8941) ---------------------------------
 * Each reader takes the text at *pp, moves *pp past what it read and returns
 * 0, or -1 when the text is not what it reads (the whole field then fails). */

static int is_lcalpha(char c) { return c >= 'a' && c <= 'z'; }
static int is_alpha(char c) { return is_lcalpha(c) || (c >= 'A' && c <= 'Z'); }
static int is_digit(char c) { return c >= '0' && c <= '9'; }

static int is_tchar(char c)
{
    return is_alpha(c) || is_digit(c) || (c && strchr("!#$%&'*+-.^_`|~", c));
}

static int is_base64(char c)
{
    return is_alpha(c) || is_digit(c) || c == '+' || c == '/' || c == '=';
}

static void skip_sp(const char **pp)
{
    while (**pp == ' ') ++*pp;
}

static void skip_ows(const char **pp)
{
    while (**pp == ' ' || **pp == '\t') ++*pp;
}

/* A key: its bytes are *key, *len of them. */
static int sf_key(const char **pp, const char **key, size_t *len)
{
    const char *p = *pp;
    if (!is_lcalpha(*p) && *p != '*') return -1;
    while (is_lcalpha(*p) || is_digit(*p) || *p == '_' || *p == '-' || *p == '.' || *p == '*') p++;
    *key = *pp;
    *len = (size_t)(p - *pp);
    *pp = p;
    return 0;
}

static int sf_number(const char **pp)
{
    const char *p = *pp;
    size_t digits = 0, point = 0; /* point: digits before the '.', 0 while none */
    if (*p == '-') p++;
    if (!is_digit(*p)) return -1;
    for (;; p++) {
        if (is_digit(*p)) {
            digits++;
        } else if (*p == '.' && !point) {
            if (digits > 12) return -1;
            point = digits;
        } else {
            break;
        }
        if (digits > 15) return -1;
    }
    if (point && (digits == point || digits - point > 3)) return -1;
    *pp = p;
    return 0;
}

static int sf_string(const char **pp)
{
    const char *p = *pp + 1;
    for (;; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\\') {
            p++;
            if (*p != '"' && *p != '\\') return -1;
        } else if (c == '"') {
            *pp = p + 1;
            return 0;
        } else if (c < 0x20 || c > 0x7e) {
            return -1; /* the end of the text included */
        }
    }
}

static int sf_token(const char **pp)
{
    const char *p = *pp + 1;
    while (is_tchar(*p) || *p == ':' || *p == '/') p++;
    *pp = p;
    return 0;
}

/* A Byte Sequence, decoded into out (up to cap bytes; null: only checked),
 * its length in *n, which may exceed cap (the excess is not stored). Missing
 * '=' padding and non-zero pad bits are accepted, as RFC 8941 asks. */
static int sf_bytes(const char **pp, unsigned char *out, size_t cap, size_t *n)
{
    const char *s = *pp + 1, *e = s, *end;
    unsigned long acc = 0;
    int bits = 0;
    size_t k = 0;
    while (*e && *e != ':') {
        if (!is_base64(*e)) return -1;
        e++;
    }
    if (*e != ':') return -1;
    end = e;
    while (end > s && end[-1] == '=' && e - end < 2) end--;
    if ((end - s) % 4 == 1) return -1;
    if ((size_t)(e - end) > (size_t)(4 - (end - s) % 4) % 4) return -1; /* padding not to a block */
    for (; s < end; s++) {
        char c = *s;
        int v = is_alpha(c) && c <= 'Z' ? c - 'A'
              : is_lcalpha(c)           ? c - 'a' + 26
              : is_digit(c)             ? c - '0' + 52
              : c == '+'                ? 62
              : c == '/'                ? 63
                                        : -1;
        if (v < 0) return -1; /* an '=' inside */
        acc = (acc << 6 | (unsigned long)v) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (out && k < cap) out[k] = (unsigned char)(acc >> bits);
            k++;
        }
    }
    *n = k;
    *pp = e + 1;
    return 0;
}

/* A bare item; a Byte Sequence is decoded as sf_bytes does, and *is_bytes
 * says whether it was one. */
static int sf_bare(const char **pp, unsigned char *out, size_t cap, size_t *n, int *is_bytes)
{
    char c = **pp;
    *is_bytes = 0;
    if (c == '-' || is_digit(c)) return sf_number(pp);
    if (c == '"') return sf_string(pp);
    if (is_alpha(c) || c == '*') return sf_token(pp);
    if (c == ':') {
        *is_bytes = 1;
        return sf_bytes(pp, out, cap, n);
    }
    if (c == '?') {
        if ((*pp)[1] != '0' && (*pp)[1] != '1') return -1;
        *pp += 2;
        return 0;
    }
    return -1;
}

static int sf_params(const char **pp)
{
    while (**pp == ';') {
        const char *key;
        size_t len, n;
        int b;
        ++*pp;
        skip_sp(pp);
        if (sf_key(pp, &key, &len) != 0) return -1;
        if (**pp == '=') {
            ++*pp;
            if (sf_bare(pp, NULL, 0, &n, &b) != 0) return -1;
        }
    }
    return 0;
}

static int sf_item(const char **pp, unsigned char *out, size_t cap, size_t *n, int *is_bytes)
{
    if (sf_bare(pp, out, cap, n, is_bytes) != 0) return -1;
    return sf_params(pp);
}

static int sf_inner_list(const char **pp)
{
    ++*pp;
    for (;;) {
        size_t n;
        int b;
        skip_sp(pp);
        if (**pp == ')') {
            ++*pp;
            return sf_params(pp);
        }
        if (sf_item(pp, NULL, 0, &n, &b) != 0) return -1;
        if (**pp != ' ' && **pp != ')') return -1;
    }
}

/* Which algorithm a key names; -1 for any other. */
static int alg_of(const char *key, size_t len)
{
    if (len == 7 && !memcmp(key, "sha-256", 7)) return DIGEST_SHA256;
    if (len == 7 && !memcmp(key, "sha-512", 7)) return DIGEST_SHA512;
    return -1;
}

/* Adds an ignored key to the notice, once each. Room for ", ..." is always
 * left, to end the list when the next key does not fit. */
static void note_unknown(struct digest_field *f, const char *key, size_t len)
{
    size_t have = strlen(f->unknown), sep = have ? 2 : 0;
    const char *p = f->unknown;
    if (have >= 3 && !strcmp(f->unknown + have - 3, "...")) return;
    while (*p) {
        size_t k = strcspn(p, ",");
        if (k == len && !memcmp(p, key, len)) return;
        p += k;
        while (*p == ',' || *p == ' ') p++;
    }
    if (have + sep + len + sizeof ", ..." <= sizeof f->unknown) {
        memcpy(f->unknown + have, ", ", sep);
        memcpy(f->unknown + have + sep, key, len);
        f->unknown[have + sep + len] = '\0';
    } else {
        strcpy(f->unknown + have, have ? ", ..." : "...");
    }
}

int digest_field_parse(const char *s, struct digest_field *f)
{
    struct digest_field r;
    const char *p = s;
    memset(&r, 0, sizeof r);
    memset(f, 0, sizeof *f);
    skip_sp(&p);
    while (*p) {
        const char *key;
        size_t len, n = 0;
        int alg, is_bytes = 0;
        unsigned char md[DIGEST_MAX];
        if (sf_key(&p, &key, &len) != 0) return -1;
        if (*p == '=') {
            p++;
            if (*p == '(') {
                if (sf_inner_list(&p) != 0) return -1;
            } else if (sf_item(&p, md, sizeof md, &n, &is_bytes) != 0) {
                return -1;
            }
        } else if (sf_params(&p) != 0) {
            return -1; /* a bare key is Boolean true, which is no digest */
        }
        alg = alg_of(key, len);
        if (alg < 0) {
            note_unknown(&r, key, len);
        } else if (is_bytes && n == digest_size((enum digest_alg)alg)) {
            /* A later member with the same key overrides this one. */
            r.have[alg] = 1;
            r.bad[alg] = 0;
            memcpy(r.md[alg], md, n);
        } else {
            r.have[alg] = 0;
            r.bad[alg] = 1;
        }
        skip_ows(&p);
        if (!*p) break;
        if (*p++ != ',') return -1;
        skip_ows(&p);
        if (!*p) return -1; /* a trailing comma */
    }
    *f = r;
    return 0;
}

/* 1 when a and b are the same ASCII text but for the case of letters. */
static int same_name(const char *a, const char *b)
{
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + ('a' - 'A')) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + ('a' - 'A')) : *b;
        if (x != y) return 0;
    }
    return *a == *b;
}

int digest_field_from(const drannel_buf *hdrs, const char *name, struct digest_field *f)
{
    drannel_buf joined = {0};
    size_t at = 0;
    int lines = 0, rc;
    memset(f, 0, sizeof *f);
    /* The block is name, NUL, value, NUL, back to back. */
    while (hdrs->p && at < hdrs->n) {
        const char *n = (const char *)hdrs->p + at;
        const char *v = n + strlen(n) + 1;
        at = (size_t)(v - (const char *)hdrs->p) + strlen(v) + 1;
        /* An empty line adds no member: it is passed over, not joined as ", ". */
        if (!same_name(n, name) || !*v) continue;
        if ((lines++ && drannel_buf_adds(&joined, ", ") != 0) || drannel_buf_adds(&joined, v) != 0) {
            drannel_buf_free(&joined);
            return -2;
        }
    }
    if (!lines) return 1;
    rc = digest_field_parse((const char *)joined.p, f);
    drannel_buf_free(&joined);
    return rc;
}
