/* SPDX-License-Identifier: MIT */
// What a transport refuses before anything is sent: the checks the libcurl
// transport applies to a request record, and that the fake applies in the
// same order, so that host code tested on the fake meets every refusal it
// would meet on the wire. The rules for header lines and credentials live in
// the installed drannel/http/detail/wire_rules.hpp, which the C++ face, the
// mock and the recorder call too: one copy for every engine.
#pragma once

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel_chars.h"
#include "drannel/http/detail/wire_rules.hpp"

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

// Every check that needs nothing but the record, in the order the libcurl
// transport runs them: the record (and, when check_url, the URL's bytes),
// the method, each header line, the credentials. The fake passes
// check_url false: its URL is a route key and is never sent.
inline refusal refused(const drannel_http_request *rq, bool check_url) {
    if (!rq || rq->struct_size < DRANNEL_HTTP_REQUEST_SIZE || !rq->method || !rq->url)
        return refusal::request;
    if (check_url && !url_ok(rq->url)) return refusal::request;
    if (!drannel_method_ok(rq->method)) return refusal::method;
    switch (drannel::http::detail::refused_members(rq->headers, rq->header_count, rq->username,
                                                   rq->password, (rq->flags & DRANNEL_HTTP_F_BEARER) != 0)) {
    case drannel::http::detail::member_refusal::none: return refusal::none;
    case drannel::http::detail::member_refusal::header: return refusal::header;
    case drannel::http::detail::member_refusal::credentials: return refusal::request;
    }
    return refusal::none;
}

} // namespace drannel_refusals
