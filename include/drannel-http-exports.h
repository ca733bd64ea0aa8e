/* SPDX-License-Identifier: MIT */
/*
 * drannel-http-exports.h: linkage and visibility for libdrannel-http-transport.
 *
 * Every public header includes this one. It defines:
 *   DRANNEL_API          marks a function the shared object exports (under the
 *                        symbol version DHTTP_1.0); everything else the library
 *                        contains is hidden. In the static archive these are
 *                        the only global symbols.
 *   DRANNEL_BEGIN_DECLS  / DRANNEL_END_DECLS  wrap declarations in extern "C"
 *                        when the header is read by a C++ compiler.
 *
 * The library's own sources reach the shared helpers (the byte buffer,
 * drannel_strdup, drannel_method_ok, drannel_header_line,
 * drannel_http_from_ctx) through the public headers that declare them, so
 * the library and its hosts always compile against one declaration.
 */
#ifndef DRANNEL_HTTP_EXPORTS_H
#define DRANNEL_HTTP_EXPORTS_H

#if defined(DRANNEL_BUILDING_LIBRARY) && defined(__GNUC__)
#define DRANNEL_API __attribute__((visibility("default")))
#else
#define DRANNEL_API
#endif

#ifdef __cplusplus
#define DRANNEL_BEGIN_DECLS extern "C" {
#define DRANNEL_END_DECLS }
#else
#define DRANNEL_BEGIN_DECLS
#define DRANNEL_END_DECLS
#endif

#endif /* DRANNEL_HTTP_EXPORTS_H */
