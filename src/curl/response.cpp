// SPDX-License-Identifier: MIT
// The libcurl transport's response reader: the header callback collects the
// headers of each section privately, the body callback releases them to the
// caller at the first body bytes and hands the body on as libcurl delivers it.
#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include "drannel-http-util.h"
#include "../drannel_chars.h"
#include "fuzz.h"
#include "internal.h"

namespace drannel_curl {
namespace {

using drannel_chars::is_blank;

// Room for any long in decimal, its sign and the terminator.
constexpr size_t code_size = 24;

// v in decimal, as "%ld" writes it, at the end of out; returns where it starts.
const char *decimal(long v, char (&out)[code_size]) {
    char *at = out + code_size;
    *--at = 0;
    unsigned long m = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--at = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (v < 0) *--at = '-';
    return at;
}

} // namespace

// Releases the collected headers to the caller; 1 when delivery must stop.
int flush_headers(xfer *x) {
    if (x->delivered) return x->stopped;
    x->delivered = 1;
    // A status line without a code of ours (no blank after the version):
    // libcurl has read one, and ":status" must be the code the caller is
    // finally given.
    if (x->status == 0 && x->h) curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &x->status);
    const drannel_http_request *rq = x->rq;
    if (!rq->on_header) return 0;
    // Room for any long, so ":status" always equals the code stored for the
    // caller, however many digits a peer's status line carried.
    char code[code_size];
    if (rq->on_header(rq->user, ":status", decimal(x->status, code)) != 0) {
        x->stopped = 1;
        return 1;
    }
    const char *p = reinterpret_cast<const char *>(x->hdr.p);
    size_t at = 0;
    // The block always carries a zero byte after its content, so the value of
    // a last name is readable even if the block were cut between the two.
    while (at < x->hdr.n) {
        const char *name = p + at;
        at += strlen(name) + 1;
        const char *value = p + at;
        at += strlen(value) + 1;
        if (rq->on_header(rq->user, name, value) != 0) {
            x->stopped = 1;
            return 1;
        }
    }
    return 0;
}

namespace {

bool is_status_line(const char *d, size_t n) { return n >= 5 && memcmp(d, "HTTP/", 5) == 0; }

bool is_empty_line(const char *d, size_t n) {
    return (n == 1 && d[0] == '\n') || (n == 2 && d[0] == '\r' && d[1] == '\n');
}

// Bytes of all requests libcurl has sent in this transfer: it grows only when
// another request went out (the retry that answers an authentication
// challenge, or the request sent through a proxy's tunnel), the only way
// another response can follow a final one.
long request_bytes(const xfer *x) {
    long n = 0;
    if (x->h) curl_easy_getinfo(x->h, CURLINFO_REQUEST_SIZE, &n);
    return n;
}

// Opens a header section at its first line, the status line: what earlier
// sections brought is forgotten (the block's storage is kept).
void open_section(xfer *x, const char *d, size_t n) {
    x->hdr.n = 0;
    x->fold = 0;
    x->at = sect::head;
    x->status = 0;
    if (!is_status_line(d, n)) return;
    const char *sp = static_cast<const char *>(memchr(d, ' ', n));
    if (!sp) return;
    // The code is read from a bounded copy: the line is not NUL-terminated,
    // and a reason phrase or a run of blanks may be any length.
    char num[64];
    size_t len = n - static_cast<size_t>(sp + 1 - d);
    if (len > sizeof num - 1) len = sizeof num - 1;
    memcpy(num, sp + 1, len);
    num[len] = 0;
    x->status = strtol(num, nullptr, 10);
}

// The block's first size: room for the headers of a typical response, so
// that collecting them takes one allocation, not a run of doublings.
constexpr size_t hdr_first_cap = 512;

// Gives an empty block its first storage; false when there is no memory.
bool reserve(xfer *x) {
    if (x->hdr.p) return true;
    auto *p = static_cast<unsigned char *>(malloc(hdr_first_cap));
    if (!p) return false;
    p[0] = 0;
    x->hdr.p = p;
    x->hdr.cap = hdr_first_cap;
    return true;
}

// Appends bytes that must come out of the block whole: the block separates
// names and values with zero bytes, so a zero byte inside would forge an
// entry. False ends the transfer (a failure, since no receiver asked to
// stop): a zero byte, or no memory.
bool keep(xfer *x, const char *p, size_t n) {
    return !memchr(p, 0, n) && drannel_buf_add(&x->hdr, p, n) == 0;
}

// A line inside a section: a header line joins the block; an obs-fold (a
// line that begins with a blank or a tab) continues the previous header's
// value, joined with one space; anything else is dropped.
size_t header_line(xfer *x, const char *d, size_t n) {
    const char *end = d + n;
    while (end > d && (is_blank(end[-1]) || end[-1] == '\r' || end[-1] == '\n')) end--;
    if (is_blank(d[0])) {
        if (!x->fold) return n; // nothing to continue
        const char *v = d;
        while (v < end && is_blank(*v)) v++;
        if (v == end) return n;
        // The block ends with the previous value's zero byte; an empty value
        // takes the continuation without a space before it.
        x->hdr.n--;
        const bool empty = x->hdr.p[x->hdr.n - 1] == 0;
        if ((!empty && drannel_buf_addc(&x->hdr, ' ') != 0) ||
            !keep(x, v, static_cast<size_t>(end - v)) || drannel_buf_addc(&x->hdr, 0) != 0)
            return 0;
        return n;
    }
    const char *colon = static_cast<const char *>(memchr(d, ':', n));
    x->fold = 0;
    if (!colon) return n;
    if (!reserve(x)) return 0;
    const char *v = colon + 1;
    while (v < end && is_blank(*v)) v++;
    if (!keep(x, d, static_cast<size_t>(colon - d)) || drannel_buf_addc(&x->hdr, 0) != 0 ||
        !keep(x, v, static_cast<size_t>(end - v)) || drannel_buf_addc(&x->hdr, 0) != 0)
        return 0; // libcurl aborts with CURLE_WRITE_ERROR; not a stop, so a failure
    x->fold = 1;
    return n;
}

} // namespace

// libcurl's header callback: one raw line per call, status lines, trailers
// and the empty line that ends a section included. The line is not
// NUL-terminated, so nothing here reads past its sz * nm bytes.
size_t on_hdr(char *d, size_t sz, size_t nm, void *ud) {
    xfer *x = static_cast<xfer *>(ud);
    const size_t n = sz * nm;
    if (n != 0) x->heard = 1;
    // Once the caller has the headers, nothing from the peer changes them.
    if (x->delivered || n == 0) return n;
    switch (x->at) {
    case sect::start:
        if (!is_empty_line(d, n)) open_section(x, d, n);
        return n;
    case sect::ended:
        // After a final section only the response to a new request begins
        // another (libcurl reads a challenge's body and trailers to their end
        // before it sends the answer); a trailer never does, whatever it
        // looks like.
        if (is_status_line(d, n) && request_bytes(x) != x->sent) open_section(x, d, n);
        return n;
    case sect::head:
        break;
    }
    if (is_empty_line(d, n)) {
        // An interim response (1xx) is followed by another section on the
        // same request; any other section is final.
        if (x->status >= 100 && x->status <= 199) {
            x->at = sect::start;
        } else {
            x->at = sect::ended;
            x->sent = request_bytes(x);
        }
        return n;
    }
    return header_line(x, d, n);
}

// The transfer ended before the empty line that closes the final header
// section, with nothing delivered yet: the peer cut the head off.
bool head_cut(const xfer *x) { return !x->delivered && x->at != sect::ended; }

// libcurl's body callback. Returning less than n aborts the transfer.
size_t on_data(char *d, size_t sz, size_t nm, void *ud) {
    xfer *x = static_cast<xfer *>(ud);
    if (flush_headers(x)) return 0;
    const size_t n = sz * nm;
    const drannel_http_request *rq = x->rq;
    if (rq->on_body && rq->on_body(rq->user, d, n) != 0) {
        x->stopped = 1;
        return 0;
    }
    return n;
}

} // namespace drannel_curl

using drannel_curl::flush_headers;
using drannel_curl::head_cut;
using drannel_curl::on_hdr;
using drannel_curl::xfer;

extern "C" int drannel_curl_fuzz_headers(const unsigned char *data, size_t n,
                                         drannel_on_header_fn on_header, void *user) {
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "";
    rq.on_header = on_header;
    rq.user = user;
    xfer x{};
    x.rq = &rq;
    int result = 0;
    size_t at = 0;
    while (at < n) {
        const void *lf = memchr(data + at, '\n', n - at);
        const size_t len = lf ? static_cast<size_t>(static_cast<const unsigned char *>(lf) - data) + 1 - at
                              : n - at;
        // A copy, so that a line read past its end shows up under a sanitizer.
        char *line = static_cast<char *>(malloc(len));
        if (!line || on_hdr(static_cast<char *>(memcpy(line, data + at, len)), 1, len, &x) != len) {
            free(line);
            result = -1;
            break;
        }
        free(line);
        at += len;
    }
    if (result == 0) result = head_cut(&x) ? -2 : flush_headers(&x);
    drannel_buf_free(&x.hdr);
    return result;
}
