/* SPDX-License-Identifier: MIT */
/* Compiled as C99: proves the public headers are plain C and that a C
 * compiler lays the public records out as the library does. */
#include <stddef.h>
#include <stdio.h>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"

/* Each condition is tested at run time. The first false one prints its own source text to stderr
   and makes the calling function return 1, so the checks after it do not run. */
#define LAYOUT(cond) do { if (!(cond)) { fprintf(stderr, "layout: %s\n", #cond); return 1; } } while (0)

int main(void) {
    /* The numbers hold for 8-byte pointers. The user pointer at 120 ends at 128 with no tail
       padding, so even a member appended after it changes the size checked here. */
    LAYOUT(sizeof(drannel_http_request) == 128);
    LAYOUT(offsetof(drannel_http_request, struct_size) == 0);
    LAYOUT(offsetof(drannel_http_request, method) == 8);
    LAYOUT(offsetof(drannel_http_request, url) == 16);
    LAYOUT(offsetof(drannel_http_request, headers) == 24);
    LAYOUT(offsetof(drannel_http_request, header_count) == 32);
    LAYOUT(offsetof(drannel_http_request, body) == 40);
    LAYOUT(offsetof(drannel_http_request, body_len) == 48);
    LAYOUT(offsetof(drannel_http_request, username) == 56);
    LAYOUT(offsetof(drannel_http_request, password) == 64);
    LAYOUT(offsetof(drannel_http_request, timeout_ms) == 72);
    LAYOUT(offsetof(drannel_http_request, connect_timeout_ms) == 80);
    LAYOUT(offsetof(drannel_http_request, flags) == 88);
    LAYOUT(offsetof(drannel_http_request, stall_ms) == 96);
    LAYOUT(offsetof(drannel_http_request, on_header) == 104);
    LAYOUT(offsetof(drannel_http_request, on_body) == 112);
    LAYOUT(offsetof(drannel_http_request, user) == 120);
    /* An abi at 4 leaves four bytes for what precedes it; three pointers from offset 8 then give 8
       + 3 * 8 = 32. */
    LAYOUT(sizeof(drannel_http) == 32);
    LAYOUT(offsetof(drannel_http, abi) == 4);
    LAYOUT(offsetof(drannel_http, ctx) == 8);
    LAYOUT(offsetof(drannel_http, request) == 16);
    LAYOUT(offsetof(drannel_http, free_buf) == 24);
    LAYOUT(sizeof(drannel_buf) == 24);
    LAYOUT(offsetof(drannel_buf, p) == 0);
    LAYOUT(offsetof(drannel_buf, n) == 8);
    LAYOUT(offsetof(drannel_buf, cap) == 16);
    /* The step from body to hdrs, and from hdrs to code, is 24 bytes, the drannel_buf size checked
       above. */
    LAYOUT(sizeof(drannel_collect) == 72);
    LAYOUT(offsetof(drannel_collect, body) == 0);
    LAYOUT(offsetof(drannel_collect, hdrs) == 24);
    LAYOUT(offsetof(drannel_collect, code) == 48);
    LAYOUT(offsetof(drannel_collect, max) == 56);
    LAYOUT(offsetof(drannel_collect, truncated) == 64);
    LAYOUT(offsetof(drannel_collect, stopped) == 68);
    /* Order matters as well as size: drannel_io_over_http fills this table from a positional
       initialiser of context, get, post and release. */
    LAYOUT(sizeof(drannel_io) == 32);
    LAYOUT(offsetof(drannel_io, ctx) == 0);
    LAYOUT(offsetof(drannel_io, http_get) == 8);
    LAYOUT(offsetof(drannel_io, http_post) == 16);
    LAYOUT(offsetof(drannel_io, free_buf) == 24);
    LAYOUT(sizeof(drannel_io_http_ctx) == 24);
    LAYOUT(offsetof(drannel_io_http_ctx, magic) == 0);
    LAYOUT(offsetof(drannel_io_http_ctx, struct_size) == 4);
    LAYOUT(offsetof(drannel_io_http_ctx, http) == 8);
    LAYOUT(offsetof(drannel_io_http_ctx, user) == 16);
    /* The two flags are separate bits, so a caller can combine them: 1 | 2 is 3. */
    LAYOUT(DRANNEL_HTTP_F_COMPRESS == 1 && DRANNEL_HTTP_F_NO_STALL == 2);
    LAYOUT(DRANNEL_IO_HTTP_MAGIC == 0x444E4854u);
    /* Reached through the C linkage of the shared object. */
    LAYOUT(drannel_http_winhttp() == NULL);
    /* Reached only when every condition above held. */
    puts("c_abi_layout: ok");
    return 0;
}
