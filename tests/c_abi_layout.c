/* SPDX-License-Identifier: MIT */
/* Compiled as C99: proves the public headers are plain C and that a C
 * compiler lays the public records out as the library does, on the build's
 * data model (the table in src/drannel_layout.h). */
#include <stddef.h>
#include <stdio.h>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"
#include "drannel_layout.h"

/* Each condition is tested at run time. The first false one prints its own source text to stderr
   and makes the calling function return 1, so the checks after it do not run. */
#define LAYOUT(cond) do { if (!(cond)) { fprintf(stderr, "layout: %s\n", #cond); return 1; } } while (0)

int main(void) {
#define SIZE_IS(rec, lp64, ilp32) LAYOUT(sizeof(rec) == DRANNEL_LAYOUT_PICK(lp64, ilp32));
#define MEMBER_AT(rec, member, lp64, ilp32) \
    LAYOUT(offsetof(rec, member) == DRANNEL_LAYOUT_PICK(lp64, ilp32));
    DRANNEL_LAYOUT(SIZE_IS, MEMBER_AT)
    LAYOUT(sizeof(drannel_http_request) == DRANNEL_HTTP_REQUEST_SIZE);
    LAYOUT(sizeof(drannel_http) == DRANNEL_HTTP_SIZE);
    LAYOUT(sizeof(drannel_io_http_ctx) == DRANNEL_IO_HTTP_CTX_SIZE);
    LAYOUT(DRANNEL_HTTP_F_COMPRESS == 1 && DRANNEL_HTTP_F_NO_STALL == 2);
    LAYOUT(DRANNEL_IO_HTTP_MAGIC == 0x444E4854u);
    /* Reached through the C linkage of the shared object. */
    LAYOUT(drannel_http_winhttp() == NULL);
    puts("c_abi_layout: ok");
    return 0;
}
