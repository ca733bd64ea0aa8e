/* SPDX-License-Identifier: MIT */
// What a transport refuses before anything is sent: the one home of the
// rules the libcurl transport applies to a request record, and that the fake
// applies in the same order, so that host code tested on the fake meets
// every refusal it would meet on the wire.
#pragma once

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel_chars.h"

namespace drannel_refusals {

// Why a record is refused, in the order the checks run.
enum class refusal {
    none,
    request, // the record itself, the URL (libcurl only), the credentials
    method,  // not 1 to 32 token characters: it would reach the request line
    header,  // a line that could break the header block or name nothing
};

// The message each transport returns for a refusal; null for none.
constexpr const char *message(refusal r, bool fake) {
    switch (r) {
    case refusal::none: return nullptr;
    case refusal::request: return fake ? "fake: bad request" : "bad request";
    case refusal::method: return fake ? "fake: bad method" : "bad method";
    case refusal::header: return fake ? "fake: bad header" : "bad header";
    }
    return nullptr;
}

// A control byte in a credential, a URL or a header line can only break the
// line it is written into (a credential is copied raw into an
// Authorization: Digest line, a header line is sent as it is).
inline bool has_ctl(const char *s) {
    for (; *s; s++)
        if (drannel_chars::is_ctl(static_cast<unsigned char>(*s))) return true;
    return false;
}

// A URL never legitimately holds a blank or a control byte; refusing them
// keeps a URL built from outside input from splitting the request line,
// whatever the libcurl in use does with them.
inline bool url_ok(const char *u) {
    for (; *u; u++) {
        const unsigned char c = static_cast<unsigned char>(*u);
        if (c == ' ' || drannel_chars::is_ctl(c)) return false;
    }
    return true;
}

// A caller's header line goes out as it is, so it must be one line and its
// field name a token directly followed by the colon (or by the semicolon of
// libcurl's "Name;" form for an empty value, or nothing: libcurl drops such
// a line). A blank before the colon ("Host : evil") would slip a second Host,
// Content-Length or Transfer-Encoding past the managed names to any peer
// that reads it leniently, and a leading blank would fold the line into the
// previous one. Tabs in the value are field content and stay. An empty line
// is left to libcurl, which drops it.
inline bool header_ok(const char *line) {
    const char *p = line;
    while (*p && *p != ':' && *p != ';' && drannel_chars::is_tchar(static_cast<unsigned char>(*p))) p++;
    if (*p && *p != ':' && *p != ';') return false;
    if (p == line && *p) return false; // ": x" names nothing; "" libcurl drops
    for (; *p; p++)
        if (*p != '\t' && drannel_chars::is_ctl(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A bearer token is written as it is after "Authorization: Bearer ", so it
// must be a b64token, and it is the request's only credential: a user name
// beside it would be one that is never sent. Without the bearer bit, libcurl
// copies a user name raw into "Authorization: Digest username=...": a
// control byte would forge lines there. Bytes from 0x80 up stay allowed
// (UTF-8 names).
inline bool credentials_ok(const drannel_http_request *rq) {
    if (rq->flags & DRANNEL_HTTP_F_BEARER)
        return !rq->username && rq->password && drannel_chars::is_b64token(rq->password);
    return !(rq->username && has_ctl(rq->username)) && !(rq->password && has_ctl(rq->password));
}

// Every check that needs nothing but the record, in the order the libcurl
// transport runs them: the record (and, when check_url, the URL's bytes),
// the method, each header line, the credentials. The fake passes
// check_url false: its URL is a route key and is never sent.
inline refusal refused(const drannel_http_request *rq, bool check_url) {
    if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url)
        return refusal::request;
    if (check_url && !url_ok(rq->url)) return refusal::request;
    if (!drannel_method_ok(rq->method)) return refusal::method;
    if (rq->headers)
        for (size_t i = 0; i < rq->header_count; i++)
            if (rq->headers[i] && !header_ok(rq->headers[i])) return refusal::header;
    if (!credentials_ok(rq)) return refusal::request;
    return refusal::none;
}

} // namespace drannel_refusals
