/* SPDX-License-Identifier: MIT */
/* drannel-get: the wrapping transport, which adds to every request what the options and the
 * version in force ask for. */
#include "get.h"

#include <stdio.h>
#include <string.h>

/* Bytes of a line before its colon or semicolon match the lower-case name,
 * 'A' to 'Z' folded, and that colon or semicolon comes right after them. */
static int names(const char *line, const char *lower)
{
    size_t k;
    for (k = 0; lower[k]; k++) {
        char c = line[k];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != lower[k]) return 0;
    }
    return line[k] == ':' || line[k] == ';';
}

const char *wire_unsent(const char *line)
{
    static const struct {
        const char *name;
        const char *why;
    } managed[] = {
        {"host", "the transport writes Host from the URL"},
        {"content-length", "the transport writes Content-Length from the body"},
        {"authorization", "credentials go only with -u or --oauth2-bearer"},
        {"accept-encoding", "the transport writes its own Accept-Encoding"},
    };
    const char *colon = strchr(line, ':'), *v;
    size_t i;
    for (i = 0; i < sizeof managed / sizeof managed[0]; i++)
        if (names(line, managed[i].name)) return managed[i].why;
    if (!*line) return "an empty line";
    if (!colon) {
        const char *semi = strchr(line, ';');
        return semi && semi[1] == '\0' ? NULL : "no colon";
    }
    for (v = colon + 1; *v == ' ' || *v == '\t'; v++) continue;
    return *v ? NULL : "an empty value";
}

void wire_shown(const char *line, char *out, size_t size)
{
    static const struct {
        const char *name;
        int scheme; /* the value starts with a scheme, which says how, not what */
    } secret[] = {{"authorization", 1}, {"proxy-authorization", 1}, {"cookie", 0}};
    const size_t n = strlen(line);
    const char *colon = strchr(line, ':'), *v, *blank;
    size_t i;

    /* libcurl sends "Name;" as "Name:", an empty value. */
    if (!colon && n && line[n - 1] == ';') {
        snprintf(out, size, "%.*s:", (int)(n - 1), line);
        return;
    }
    for (i = 0; i < sizeof secret / sizeof secret[0]; i++)
        if (colon && names(line, secret[i].name)) break;
    if (i == sizeof secret / sizeof secret[0]) {
        snprintf(out, size, "%s", line);
        return;
    }
    for (v = colon + 1; *v == ' ' || *v == '\t'; v++) continue;
    blank = secret[i].scheme ? strpbrk(v, " \t") : NULL;
    if (blank && blank[strspn(blank, " \t")])
        snprintf(out, size, "%.*s [redacted]", (int)(blank - line), line);
    else
        snprintf(out, size, "%.*s [redacted]", (int)(colon + 1 - line), line);
}

/* -v: the request r as it goes out, from the lines handed to the
 * transport, in one write so that threads never mix their listings. Only
 * what is sent is listed, each secret value masked (wire_shown); a line
 * that is not sent is named, with why, and never shown. */
static void show_request(const struct job *j, const drannel_http_request *r)
{
    char line[HEADER_LINE_SIZE + 64];
    drannel_buf text = {0};
    int failed = 0;
    size_t i;

    failed |= drannel_buf_adds(&text, "> ") || drannel_buf_adds(&text, r->method) ||
              drannel_buf_adds(&text, " ") || drannel_buf_adds(&text, r->url) ||
              drannel_buf_adds(&text, j->wire.keep_alive ? " (keep-alive)\n" : "\n");
    /* libcurl writes the token itself, on every request. */
    if (r->flags & DRANNEL_HTTP_F_BEARER)
        failed |= drannel_buf_adds(&text, "> Authorization: Bearer [redacted]\n");
    for (i = 0; i < r->header_count; i++) {
        const char *why = wire_unsent(r->headers[i]);
        if (why) {
            snprintf(line, sizeof line, "  not sent: %.*s (%s)\n",
                     (int)strcspn(r->headers[i], ":; \t"), r->headers[i], why);
        } else {
            memcpy(line, "> ", 2);
            wire_shown(r->headers[i], line + 2, sizeof line - 3);
            strcat(line, "\n");
        }
        failed |= drannel_buf_adds(&text, line);
    }
    /* Basic or Digest: libcurl waits for the server to say which one. */
    if (r->username)
        failed |= drannel_buf_adds(&text, "  -u: no credentials in this request: they go out "
                                          "(Basic or Digest) only in its repeat, once the "
                                          "server's 401 asks for them\n");
    fputs(failed ? "drannel-get: out of memory for the -v listing of a request\n"
                 : (const char *)text.p,
          stderr);
    drannel_buf_free(&text);
}

/* The wrapper adds what drannel_http_range cannot send: the -H lines, the
 * If-Range line on a ranged request, and the per-exchange time limit. */
int wire_request(void *ctx, const drannel_http_request *rq, long *code, char **err)
{
    const struct job *j = ctx;
    const struct options *o = j->o;
    const char *lines[MAX_HEADERS + 4];
    drannel_http_request r = *rq;
    size_t n, i;

    /* Our own requests carry one line (Range) at most; two fit. */
    for (n = 0; n < rq->header_count && n < 2; n++) lines[n] = rq->headers[n];
    for (i = 0; i < o->header_count; i++) lines[n++] = o->headers[i];
    if (j->wire.if_range[0] && drannel_header_get(rq, "Range")) lines[n++] = j->wire.if_range;
    if (j->wire.condition[0]) lines[n++] = j->wire.condition;
    r.headers = lines;
    r.header_count = n;
    r.timeout_ms = o->timeout_ms;
    /* -u and --oauth2-bearer; the library checks them and refuses a bad one. */
    if (o->bearer) {
        r.password = o->bearer;
        r.flags |= DRANNEL_HTTP_F_BEARER;
    } else if (o->user) {
        r.username = o->user;
        r.password = o->password;
    }
    /* Ranged downloads make many requests to one server: one connection
     * serves them all where the library keeps connections. */
    if (j->wire.keep_alive) r.flags |= DRANNEL_HTTP_F_KEEP_ALIVE;
    if (o->verbose) show_request(j, &r);
    /* What the transport would drop is not handed to it, so that a stand-in
     * (the fake's summary) never shows it as sent either. */
    for (i = n = 0; i < r.header_count; i++)
        if (!wire_unsent(lines[i])) lines[n++] = lines[i];
    r.header_count = n;
    return j->wire.inner->request(j->wire.inner->ctx, &r, code, err);
}

void wire_free(void *ctx, void *p)
{
    const struct job *j = ctx;
    j->wire.inner->free_buf(j->wire.inner->ctx, p);
}

/* Sets (or clears) the If-Range line from the validators in force. */
void wire_set_if_range(struct job *j)
{
    const char *v = j->version.have ? if_range_value(&j->version.v) : NULL;
    j->wire.if_range[0] = '\0';
    if (v && drannel_header_line("If-Range", v, j->wire.if_range, sizeof j->wire.if_range) != 0)
        j->wire.if_range[0] = '\0';
}
