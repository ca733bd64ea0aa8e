/* SPDX-License-Identifier: MIT */
/* drannel-get: the file name -O takes from a URL. */
#include "get.h"

#include "names.h"

#include <string.h>

/* Cuts a URL down to its last path segment and decodes it in one pass into the caller's buffer,
   with no allocation. name_from_url skips the scheme and authority, bounds the path, then checks
   each byte after decoding it. Refusals go through refuse, which empties the buffer so that no
   partial name is left behind. */
static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Where the authority of url begins: after "scheme://", or at url itself. */
static const char *authority(const char *url)
{
    const char *p = url;
    /* "localhost:80/f" stops at the ':' but has no "//" after it, so the whole string is kept as
       authority and path. */
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) {
        do p++;
        while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
               *p == '+' || *p == '-' || *p == '.');
        if (p[0] == ':' && p[1] == '/' && p[2] == '/') return p + 3;
    }
    return url;
}

static enum name_verdict refuse(enum name_verdict v, char *out)
{
    out[0] = '\0';
    return v;
}

enum name_verdict name_from_url(const char *url, char *out, size_t size)
{
    const char *path = authority(url), *end, *seg;
    size_t n = 0;
    path += strcspn(path, "/?#");
    end = path + strcspn(path, "?#");
    /* The last segment: after the path's last '/' (a '%2F' is no separator). */
    seg = end;
    while (seg > path && seg[-1] != '/') seg--;
    if (seg == end) return refuse(NAME_EMPTY, out);
    for (; seg < end; seg++) {
        unsigned char c = (unsigned char)*seg;
        if (c == '%') {
            /* seg[2] is read only after seg[1] proves to be a hex digit, so a '%' ending the
               string is not read past its NUL. */
            int hi = hex_value(seg[1]), lo = hi < 0 ? -1 : hex_value(seg[2]);
            if (lo < 0) return refuse(NAME_BAD_ESCAPE, out);
            c = (unsigned char)(hi << 4 | lo);
            seg += 2;
        }
        /* Decoding happens once: "%2F" is refused here, while "%252F" becomes the plain text
           "%2F". */
        if (c == '/') return refuse(NAME_SLASH, out);
        if (c == '\\') return refuse(NAME_BACKSLASH, out);
        if (c < 0x20 || c == 0x7f) return refuse(NAME_CONTROL, out);
        if (n == NAME_MAX_BYTES || n + 1 >= size) return refuse(NAME_TOO_LONG, out);
        out[n++] = (char)c;
    }
    out[n] = '\0';
    /* Compared after decoding, so "%2e%2e" is caught as well. */
    if (!strcmp(out, ".")) return refuse(NAME_DOT, out);
    if (!strcmp(out, "..")) return refuse(NAME_DOTDOT, out);
    return NAME_OK;
}

const char *name_verdict_text(enum name_verdict v)
{
    switch (v) {
    case NAME_OK: return "a safe name";
    case NAME_EMPTY: return "the URL's path has no last segment";
    case NAME_DOT: return "the last segment is \".\"";
    case NAME_DOTDOT: return "the last segment is \"..\"";
    case NAME_SLASH: return "the last segment holds a '/' once decoded";
    case NAME_BACKSLASH: return "the last segment holds a '\\'";
    case NAME_CONTROL: return "the last segment holds a NUL or another control byte";
    case NAME_BAD_ESCAPE: return "the last segment holds a '%' not followed by two hex digits";
    case NAME_TOO_LONG: return "the last segment is longer than 255 bytes";
    }
    return "?";
}
