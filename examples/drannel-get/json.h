/* SPDX-License-Identifier: MIT */
/*
 * drannel-get's json unit: one JSON object, built in memory, as one line.
 *
 *  1. A line is begun with json_begin, filled with members (values of
 *     objects need a key; elements of arrays take a null key) and ended with
 *     json_end, which closes what is still open and adds the newline, so the
 *     caller writes it with one write. Nothing here does I/O.
 *  2. Strings are bytes: every byte of valid UTF-8 (RFC 3629: no overlong
 *     forms, no surrogates, nothing past U+10FFFF) is kept, and each byte
 *     that is not part of such a sequence becomes \ufffd, the replacement
 *     character, so the line is always valid JSON and valid UTF-8. '"', '\'
 *     and the bytes below 0x20 are escaped (\n, \r, \t, \b, \f or \u00XX),
 *     and so is 0x7F (\u007f), the one other control byte.
 *  3. Numbers: whole numbers as they are; a double that is not finite, which
 *     JSON cannot hold, is written as null.
 *  4. Memory: a failed append makes the line failed: later calls add
 *     nothing and json_end returns -1. The line's block is released by
 *     json_free.
 */
#ifndef DRANNEL_GET_JSON_H
#define DRANNEL_GET_JSON_H

#include <stddef.h>

#include "drannel-http-util.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Objects and arrays open at once, the line's own object included. */
#define JSON_DEPTH 8

struct json {
    drannel_buf b;          /* the text so far */
    int depth;              /* objects and arrays open; 0 before json_begin and after json_end */
    int members[JSON_DEPTH]; /* members written so far at each open level */
    int array[JSON_DEPTH];  /* the level is an array: its elements have no key */
    int failed;             /* an append or a misuse failed: the line is lost */
};

/* Empties j and opens the line's object. */
void json_begin(struct json *j);
/* Values: key is the member's name (null inside an array). A null s is
 * written as null. */
void json_str(struct json *j, const char *key, const char *s);
void json_strn(struct json *j, const char *key, const char *s, size_t n);
void json_int(struct json *j, const char *key, long long v);
void json_double(struct json *j, const char *key, double v);
void json_bool(struct json *j, const char *key, int v);
void json_null(struct json *j, const char *key);
/* Opens an object or an array as a value; json_close closes the innermost. */
void json_object(struct json *j, const char *key);
void json_array(struct json *j, const char *key);
void json_close(struct json *j);
/* Closes everything open and adds "\n". 0 with j->b.p / j->b.n the line,
 * or -1 when the line failed (memory, or more than JSON_DEPTH levels). */
int json_end(struct json *j);
void json_free(struct json *j);

/* Appends the JSON string (quotes included) of the n bytes at s to b, as
 * convention 2 says. 0, or -1 with b as it was. */
int json_escape(drannel_buf *b, const char *s, size_t n);

#ifdef __cplusplus
}
#endif

#endif
