/* SPDX-License-Identifier: MIT */
/*
 * drannel-get's names unit: the file name -O takes from a URL.
 *
 * The name is the URL's last path segment and nothing else: the scheme,
 * the authority, the query and the fragment never reach it, and neither
 * does anything a server says (Content-Disposition is never read). It is
 * percent-decoded, then refused when it could name anything but one new
 * file in the current directory. Nothing here does I/O or keeps state.
 */
#ifndef DRANNEL_GET_NAMES_H
#define DRANNEL_GET_NAMES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest name taken, in bytes (a file name's limit on Linux file systems). */
#define NAME_MAX_BYTES 255

enum name_verdict {
    NAME_OK,
    NAME_EMPTY,       /* no last segment: no path, or a path ending in '/' */
    NAME_DOT,         /* "." */
    NAME_DOTDOT,      /* ".." */
    NAME_SLASH,       /* a '/' once decoded (%2F) */
    NAME_BACKSLASH,   /* a '\', sent or decoded */
    NAME_CONTROL,     /* a NUL or another control byte (0x01-0x1F, 0x7F), sent or decoded */
    NAME_BAD_ESCAPE,  /* a '%' not followed by two hexadecimal digits */
    NAME_TOO_LONG     /* more than NAME_MAX_BYTES bytes once decoded */
};

/* The decoded last path segment of url in out (size bytes, at least
 * NAME_MAX_BYTES + 1), terminated; NAME_OK, or the reason it is refused with
 * out holding "". A URL without "scheme://" is read as an authority and a
 * path, as the transport reads it. */
enum name_verdict name_from_url(const char *url, char *out, size_t size);

/* The refusal in words, for "cannot take a file name from URL: ...". */
const char *name_verdict_text(enum name_verdict v);

#ifdef __cplusplus
}
#endif

#endif
