// SPDX-License-Identifier: MIT
// drannel/testing/exchange.hpp: wire_line and exchange, one journalled request
// and what the libcurl transport would send for it. Part of
// drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "../http/config.hpp"
#include "../http/detail/wire_rules.hpp"
#include "detail/wire.hpp"

namespace drannel::testing {

// One line of a request as the libcurl transport would send it.
struct wire_line {
    std::string text;
    const char *dropped = nullptr;  // why the transport does not send it; null when it does
    bool added = false;             // the transport's own line, not the host's
};

// One request the mock served, and its outcome.
struct exchange {
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // the host's lines in order, as given; a null entry as ""
    std::string body;                  // the request's body bytes (empty when it had none)
    bool has_body = false;             // the request's body pointer was non-null
    bool credentials = false;          // a user name or a bearer token was given (never kept)
    bool bearer = false;               // DRANNEL_HTTP_F_BEARER with a token (never kept)
    uint32_t flags = 0;                // the request's flags
    int result = 0;                    // what request() returned: 0 or -1
    long status = 0;                   // the stored status (0 on failure)
    std::vector<std::pair<std::string, std::string>> response_headers;  // without ":status"
    size_t response_body_size = 0;     // body bytes the host's on_body was given
    std::string error;                 // the failure message when result is -1

    // The header lines the libcurl transport would send for this request,
    // in order: the host's lines, those it does not send (a managed name, an
    // empty line or value, no colon) marked as dropped with the reason and
    // each sent one as the server reads it ("X-Empty;" as "X-Empty:"), then
    // the transport's Accept-Encoding line. Not listed: the lines libcurl
    // writes itself, whatever the host gives (Host from the URL,
    // Content-Length from the body, Authorization from the credentials, see
    // credentials and bearer) or unless a host's line names them (its
    // "Accept: */*"); nor the transport's lines that only stop libcurl from
    // adding its own ("Expect:", and "Content-Type:" before a body without a
    // host's type, which therefore goes out without one).
    std::vector<wire_line> wire() const;

    // Swaps member by member: the journal trades its oldest entry for a new
    // one on every request, and this costs no moves of whole records.
    friend void swap(exchange &a, exchange &b) noexcept {
        a.method.swap(b.method);
        a.url.swap(b.url);
        a.headers.swap(b.headers);
        a.body.swap(b.body);
        std::swap(a.has_body, b.has_body);
        std::swap(a.credentials, b.credentials);
        std::swap(a.bearer, b.bearer);
        std::swap(a.flags, b.flags);
        std::swap(a.result, b.result);
        std::swap(a.status, b.status);
        a.response_headers.swap(b.response_headers);
        std::swap(a.response_body_size, b.response_body_size);
        a.error.swap(b.error);
    }
};

inline std::vector<wire_line> exchange::wire() const {
    std::vector<wire_line> out;
    out.reserve(headers.size() + 1);
    std::ranges::transform(headers, std::back_inserter(out), [](const std::string &l) {
        wire_line w{l, detail::dropped_reason(l), false};
        // libcurl sends "Name;" as the empty "Name:".
        if (!w.dropped && http::detail::semicolon_form(w.text)) w.text.back() = ':';
        return w;
    });
    out.push_back({(flags & DRANNEL_HTTP_F_COMPRESS) != 0 ? "Accept-Encoding: gzip, deflate"
                                                           : "Accept-Encoding: identity",
                   nullptr, true});
    return out;
}

}  // namespace drannel::testing
