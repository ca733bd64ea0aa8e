/* SPDX-License-Identifier: MIT */
/* Tour: host code tested against the scripted fake transport, with no network.
 *   tour_fake_test */
#include <stdio.h>
#include <string.h>

#include "drannel-http-util.h"
#include "drannel-http.h"

static int g_failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        g_failures++;
    }
}

/* Host code under test: reads a setting, asking again while the service
 * answers 503. It is handed a transport and never knows which one. */
static int fetch_setting(const drannel_http *h, const char *url, char *out, size_t n)
{
    int attempt;
    for (attempt = 0; attempt < 3; attempt++) {
        drannel_http_request rq;
        drannel_collect c;
        long status;
        char *err;
        int rc;

        drannel_collect_init(&c, n - 1);
        memset(&rq, 0, sizeof rq);
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = "GET";
        rq.url = url;
        rq.on_header = drannel_collect_header;
        rq.on_body = drannel_collect_body;
        rq.user = &c;
        rc = h->request(h->ctx, &rq, &status, &err);
        h->free_buf(h->ctx, err);
        if (rc == 0 && status == 200 && !c.truncated) {
            memcpy(out, c.body.p ? (const char *)c.body.p : "", c.body.n + 1);
            drannel_collect_free(&c);
            return 0;
        }
        drannel_collect_free(&c);
        if (rc != 0 || status != 503) return -1;
    }
    return -1;
}

/* [readme] */
/* The fake answers a route the same way every time. A sequence of answers is
 * made by re-scripting the route from a callback of the answer being
 * delivered: the fake holds no lock while callbacks run. Here the test wraps
 * the fake in a transport of its own (a transport is just a record) whose
 * header callback scripts the next answer when the status arrives. */
#define URL "fake://config/colour"
static const char *const g_answers[] = {"503", "503", "200 green"};
static size_t g_next;
static const drannel_http_request *g_outer;

static void script_next(void)
{
    const char *a = g_answers[g_next < 2 ? g_next : 2];
    const char *body = strlen(a) > 4 ? a + 4 : "busy";
    g_next++;
    drannel_fake_set("GET", URL, a[0] == '5' ? 503 : 200, NULL,
                     (const unsigned char *)body, strlen(body));
}

static int seq_header(void *user, const char *name, const char *value)
{
    if (strcmp(name, ":status") == 0) script_next();
    return g_outer->on_header ? g_outer->on_header(user, name, value) : 0;
}

static int seq_request(void *ctx, const drannel_http_request *rq, long *code, char **err)
{
    const drannel_http *fake = drannel_http_fake();
    drannel_http_request inner = *rq;
    (void)ctx;
    g_outer = rq;
    inner.on_header = seq_header;
    return fake->request(fake->ctx, &inner, code, err);
}

static void seq_free(void *ctx, void *p)
{
    (void)ctx;
    drannel_http_fake()->free_buf(NULL, p);
}

static const drannel_http g_sequenced = {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, NULL,
                                         seq_request, seq_free};

int main(void)
{
    const drannel_http *fake = drannel_http_fake();
    char v[64];

    /* A canned answer, then what the host sent. */
    drannel_fake_set("GET", URL, 200, "Content-Type: text/plain\n",
                     (const unsigned char *)"blue", 4);
    expect(fetch_setting(fake, URL, v, sizeof v) == 0 && strcmp(v, "blue") == 0, "canned 200");
    expect(drannel_fake_calls("GET", URL) == 1, "one request");
    expect(strstr(drannel_fake_last_request(), "\"url\":\"" URL "\"") != NULL, "summary");

    /* No route at all is a 404; an injected failure is no response. */
    expect(fetch_setting(fake, "fake://config/none", v, sizeof v) == -1, "404");
    drannel_fake_fail("GET", URL, "connection reset");
    expect(fetch_setting(fake, URL, v, sizeof v) == -1, "transport failure");

    /* 503, 503, then 200: the host asks three times. */
    drannel_fake_reset();
    script_next();
    expect(fetch_setting(&g_sequenced, URL, v, sizeof v) == 0 && strcmp(v, "green") == 0,
           "retried until 200");
    expect(drannel_fake_calls("GET", URL) == 3, "three requests");

    drannel_fake_reset();
    printf("%s\n", g_failures ? "some checks failed" : "all checks passed");
    return g_failures != 0;
}
/* [/readme] */
