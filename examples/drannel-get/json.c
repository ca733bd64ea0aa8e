/* SPDX-License-Identifier: MIT */
/* drannel-get: the JSON result, one object a line. */
#include "get.h"

#include "json.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The length of the valid UTF-8 sequence at s (n bytes left), or 0 when the
 * byte at s does not begin one. */
static size_t utf8_len(const unsigned char *s, size_t n)
{
    unsigned char c = s[0];
    size_t k, i;
    unsigned char lo = 0x80, hi = 0xbf; /* the bounds of the second byte */
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) k = 2;
    else if (c >= 0xe0 && c <= 0xef) k = 3;
    else if (c >= 0xf0 && c <= 0xf4) k = 4;
    else return 0; /* a continuation byte, an overlong lead, or past U+10FFFF */
    if (c == 0xe0) lo = 0xa0;      /* overlong */
    else if (c == 0xed) hi = 0x9f; /* surrogates */
    else if (c == 0xf0) lo = 0x90; /* overlong */
    else if (c == 0xf4) hi = 0x8f; /* past U+10FFFF */
    if (n < k || s[1] < lo || s[1] > hi) return 0;
    for (i = 2; i < k; i++)
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    return k;
}

int json_escape(drannel_buf *b, const char *s, size_t n)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t start = b->n, i = 0;
    if (drannel_buf_addc(b, '"') != 0) return -1;
    while (i < n) {
        unsigned char c = p[i];
        size_t k = utf8_len(p + i, n - i);
        char esc[8];
        int r;
        if (k == 0) {
            r = drannel_buf_adds(b, "\\ufffd");
            k = 1;
        } else if (c == '"' || c == '\\') {
            esc[0] = '\\', esc[1] = (char)c;
            r = drannel_buf_add(b, esc, 2);
        } else if (c == '\n') {
            r = drannel_buf_adds(b, "\\n");
        } else if (c == '\r') {
            r = drannel_buf_adds(b, "\\r");
        } else if (c == '\t') {
            r = drannel_buf_adds(b, "\\t");
        } else if (c == '\b') {
            r = drannel_buf_adds(b, "\\b");
        } else if (c == '\f') {
            r = drannel_buf_adds(b, "\\f");
        } else if (c < 0x20 || c == 0x7f) {
            (void)snprintf(esc, sizeof esc, "\\u%04x", c);
            r = drannel_buf_adds(b, esc);
        } else {
            r = drannel_buf_add(b, p + i, k);
        }
        if (r != 0) {
            b->n = start;
            if (b->p) b->p[start] = '\0';
            return -1;
        }
        i += k;
    }
    if (drannel_buf_addc(b, '"') != 0) {
        b->n = start;
        if (b->p) b->p[start] = '\0';
        return -1;
    }
    return 0;
}

static void add(struct json *j, const char *s)
{
    if (!j->failed && drannel_buf_adds(&j->b, s) != 0) j->failed = 1;
}

/* The separator and the key before a value at the current level. */
static int value_start(struct json *j, const char *key)
{
    int d = j->depth - 1;
    if (j->failed) return -1;
    if (d < 0 || (j->array[d] ? key != NULL : key == NULL)) {
        j->failed = 1; /* a value outside the line, or a key where none goes */
        return -1;
    }
    if (j->members[d]++) add(j, ",");
    if (key) {
        if (!j->failed && json_escape(&j->b, key, strlen(key)) != 0) j->failed = 1;
        add(j, ":");
    }
    return j->failed ? -1 : 0;
}

static void open_level(struct json *j, int array)
{
    if (j->depth == JSON_DEPTH) {
        j->failed = 1;
        return;
    }
    j->members[j->depth] = 0;
    j->array[j->depth] = array;
    j->depth++;
    add(j, array ? "[" : "{");
}

void json_begin(struct json *j)
{
    memset(j, 0, sizeof *j);
    open_level(j, 0);
}

void json_strn(struct json *j, const char *key, const char *s, size_t n)
{
    if (value_start(j, key) != 0) return;
    if (json_escape(&j->b, s, n) != 0) j->failed = 1;
}

void json_str(struct json *j, const char *key, const char *s)
{
    if (!s) json_null(j, key);
    else json_strn(j, key, s, strlen(s));
}

void json_int(struct json *j, const char *key, long long v)
{
    char num[32];
    if (value_start(j, key) != 0) return;
    (void)snprintf(num, sizeof num, "%lld", v);
    add(j, num);
}

void json_double(struct json *j, const char *key, double v)
{
    char num[40], *c;
    if (!isfinite(v)) {
        json_null(j, key);
        return;
    }
    if (value_start(j, key) != 0) return;
    /* The shortest of 15 and 17 significant digits that reads back as the
     * same double (17 always does). */
    (void)snprintf(num, sizeof num, "%.15g", v);
    if (strtod(num, NULL) != v) (void)snprintf(num, sizeof num, "%.17g", v);
    /* A locale's decimal comma is no JSON. */
    for (c = num; *c; c++)
        if (*c == ',') *c = '.';
    add(j, num);
}

void json_bool(struct json *j, const char *key, int v)
{
    if (value_start(j, key) == 0) add(j, v ? "true" : "false");
}

void json_null(struct json *j, const char *key)
{
    if (value_start(j, key) == 0) add(j, "null");
}

void json_object(struct json *j, const char *key)
{
    if (value_start(j, key) == 0) open_level(j, 0);
}

void json_array(struct json *j, const char *key)
{
    if (value_start(j, key) == 0) open_level(j, 1);
}

void json_close(struct json *j)
{
    if (j->failed) return;
    if (j->depth <= 1) {
        j->failed = 1; /* only json_end closes the line's object */
        return;
    }
    j->depth--;
    add(j, j->array[j->depth] ? "]" : "}");
}

int json_end(struct json *j)
{
    while (!j->failed && j->depth > 0) {
        j->depth--;
        add(j, j->array[j->depth] ? "]" : "}");
    }
    add(j, "\n");
    j->depth = 0;
    return j->failed ? -1 : 0;
}

void json_free(struct json *j)
{
    drannel_buf_free(&j->b);
    memset(j, 0, sizeof *j);
}
