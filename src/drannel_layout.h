/* SPDX-License-Identifier: MIT */
/* The layouts of the public records: the ABI, one table with a column per
 * data model. LP64 (amd64, arm64, s390x, ppc64el, riscv64) is the reference
 * layout; ILP32 (i386, armhf, armel, mipsel) lays the same members out with
 * 4-byte pointers, size_t and long. Included by the library, whose
 * static_asserts hold every row at compile time, and by a C test that checks
 * them again as a C compiler lays the records out.
 *
 * DRANNEL_LAYOUT(SIZE, AT) expands SIZE(record, lp64, ilp32) once per record
 * and AT(record, member, lp64, ilp32) once per member. */
#ifndef DRANNEL_LAYOUT_H
#define DRANNEL_LAYOUT_H

#include <stdint.h>

/* The column of the build's data model: LP64, or else ILP32 (the library
 * builds for no other). */
#if UINTPTR_MAX > 0xFFFFFFFFu
#define DRANNEL_LAYOUT_PICK(lp64, ilp32) (lp64)
#else
#define DRANNEL_LAYOUT_PICK(lp64, ilp32) (ilp32)
#endif

#define DRANNEL_LAYOUT(SIZE, AT)                                \
    SIZE(drannel_http_request, 128, 64)                         \
    AT(drannel_http_request, struct_size, 0, 0)                 \
    AT(drannel_http_request, method, 8, 4)                      \
    AT(drannel_http_request, url, 16, 8)                        \
    AT(drannel_http_request, headers, 24, 12)                   \
    AT(drannel_http_request, header_count, 32, 16)              \
    AT(drannel_http_request, body, 40, 20)                      \
    AT(drannel_http_request, body_len, 48, 24)                  \
    AT(drannel_http_request, username, 56, 28)                  \
    AT(drannel_http_request, password, 64, 32)                  \
    AT(drannel_http_request, timeout_ms, 72, 36)                \
    AT(drannel_http_request, connect_timeout_ms, 80, 40)        \
    AT(drannel_http_request, flags, 88, 44)                     \
    AT(drannel_http_request, stall_ms, 96, 48)                  \
    AT(drannel_http_request, on_header, 104, 52)                \
    AT(drannel_http_request, on_body, 112, 56)                  \
    AT(drannel_http_request, user, 120, 60)                     \
    SIZE(drannel_http, 32, 20)                                  \
    AT(drannel_http, struct_size, 0, 0)                         \
    AT(drannel_http, abi, 4, 4)                                 \
    AT(drannel_http, ctx, 8, 8)                                 \
    AT(drannel_http, request, 16, 12)                           \
    AT(drannel_http, free_buf, 24, 16)                          \
    SIZE(drannel_buf, 24, 12)                                   \
    AT(drannel_buf, p, 0, 0)                                    \
    AT(drannel_buf, n, 8, 4)                                    \
    AT(drannel_buf, cap, 16, 8)                                 \
    SIZE(drannel_collect, 72, 40)                               \
    AT(drannel_collect, body, 0, 0)                             \
    AT(drannel_collect, hdrs, 24, 12)                           \
    AT(drannel_collect, code, 48, 24)                           \
    AT(drannel_collect, max, 56, 28)                            \
    AT(drannel_collect, truncated, 64, 32)                      \
    AT(drannel_collect, stopped, 68, 36)                        \
    SIZE(drannel_io, 32, 16)                                    \
    AT(drannel_io, ctx, 0, 0)                                   \
    AT(drannel_io, http_get, 8, 4)                              \
    AT(drannel_io, http_post, 16, 8)                            \
    AT(drannel_io, free_buf, 24, 12)                            \
    SIZE(drannel_io_http_ctx, 24, 16)                           \
    AT(drannel_io_http_ctx, magic, 0, 0)                        \
    AT(drannel_io_http_ctx, struct_size, 4, 4)                  \
    AT(drannel_io_http_ctx, http, 8, 8)                         \
    AT(drannel_io_http_ctx, user, 16, 12)

#endif
