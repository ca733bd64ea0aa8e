/* SPDX-License-Identifier: MIT */
// The libcurl transport's seams. A request meets its files in this order:
//   transport.cpp  curl_request: the record's checks (drannel_refusals.h, shared
//                  with the fake), libcurl's one-time initialisation, then the
//                  steps below; the header list, the options, the transfer
//                  and its result; the transport record.
//   refusals.cpp   the URL, as libcurl's own parser reads it.
//   pool.cpp       kept handles (DRANNEL_HTTP_F_KEEP_ALIVE): one is taken before
//                  the transfer and put back after it.
//   send_once.cpp  a request that is not repeatable goes out at most once.
//   response.cpp   the response reader: libcurl's header and body callbacks and
//                  the release of the collected headers to the caller.
// Everything here is internal to the library (hidden, never exported).
#pragma once

#include <curl/curl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "drannel-http-util.h"
#include "drannel-http.h"

namespace drannel_curl {

class lock_guard {
public:
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

// ---- refusals.cpp -------------------------------------------------------------

enum class url_check { ok, refused, no_memory };

url_check parse_url(const char *url, CURLU **out);

// ---- pool.cpp ------------------------------------------------------------------

// Connections one handle keeps (CURLOPT_MAXCONNECTS, libcurl's own default):
// at most 80 idle connections in all. A handle that alternates between a few
// origins keeps a connection to each.
constexpr long pool_conns = 5;
// Seconds after which an idle connection is closed rather than reused
// (CURLOPT_MAXAGE_CONN), below the 75 s after which nginx drops an idle
// keep-alive connection, so a reused connection is rarely one the server is
// closing. A handle idle that long holds nothing worth reusing: it is
// released the next time a flagged request looks into the pool.
constexpr long pool_age_s = 60;
// An origin, "scheme://host:port", is known by a 64-bit hash of it: two
// origins that collide only make one request prefer a handle that holds no
// connection for it (libcurl itself decides which connection fits).
using origin_id = uint64_t;  // 0: none

// A plain-HTTP connection as the handle last used it: its socket, and,
// once the handle has served another origin since, both ends' ports, so
// that the descriptor is looked at only while it still is that connection
// (libcurl may have closed it and the number gone to another socket). The
// latest connection of a handle that has run nothing since needs no ports:
// libcurl holds it open.
struct conn_seen {
    int fd;              // -1: none known (none yet, or a TLS connection)
    uint16_t local_port; // 0: not read; only ever so for a handle's latest connection
    uint16_t peer_port;
};

// A handle and the origins of the requests it last served, newest first:
// the connections libcurl keeps in it (it closes the oldest beyond
// pool_conns). Small, so that moving it under g_pool_lock costs nothing.
struct kept {
    CURL *h;
    long long since;                 // coarse_s() when it was put back
    pthread_t by;                    // the thread that put it back
    origin_id origins[pool_conns];   // 0 for none
    conn_seen conns[pool_conns];     // the connection origins[j] last used
};

constexpr conn_seen no_conn = {-1, 0, 0};

origin_id origin_of(CURLU *url);
void pool_take(origin_id origin, pid_t self, kept *out);
void forget(kept *k);
curl_socket_t open_cloexec(void *, curlsocktype, curl_sockaddr *a);
conn_seen seen_after(CURL *h);
bool holds_unasked_bytes(const conn_seen &c);
void pool_put(kept *k, origin_id origin, conn_seen conn, pid_t taken_by);

// ---- response.cpp --------------------------------------------------------------

// Where the header callback stands in the response's header sections. A
// status line is only ever the first line of a section; a section ends at
// its empty line.
enum class sect {
    start,  // the next line opens a section: the transfer's first, or after an interim 1xx
    head,   // inside a section: header lines and folds join the block
    ended,  // a final section ended: trailers may follow, which never join the
            // block; only the response to a new request opens another section
};

struct xfer {
    const drannel_http_request *rq;
    CURL *h;           // the transfer's handle; null when driven by the fuzz entry
    drannel_buf hdr;   // name NUL value NUL ... of the current section
    long status;       // from the current section's status line
    long sent;         // libcurl's request bytes when the latest final section ended
    sect at;           // starts at sect::start (zero)
    int fold;          // the block's last entry may take an obs-fold continuation
    int delivered;     // headers released to the caller
    int stopped;       // a caller callback returned non-zero
    int sends;         // times the request was let out to the wire (send_once)
    int heard;         // a response line arrived since the latest send
    int repeated;      // libcurl was about to send it again, unanswered
};

size_t on_hdr(char *d, size_t sz, size_t nm, void *ud);
size_t on_data(char *d, size_t sz, size_t nm, void *ud);
int flush_headers(xfer *x);
bool head_cut(const xfer *x);

// ---- send_once.cpp -------------------------------------------------------------

constexpr const char *closed_unanswered = "connection closed before an answer";

void send_once(CURL *h, const drannel_http_request *rq, xfer *x);

} // namespace drannel_curl
