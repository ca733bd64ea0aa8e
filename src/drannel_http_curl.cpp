// SPDX-License-Identifier: MIT
// The libcurl transport: one drannel_http_request carried out as one HTTP or
// HTTPS exchange on its own easy handle, the response handed back through the
// request's callbacks (":status", the headers of the final response, then the
// body as libcurl delivers it). A request flagged DRANNEL_HTTP_F_KEEP_ALIVE
// runs on a handle borrowed from a small process-wide pool instead, so the
// connection it leaves behind can serve a later flagged request.
#include <curl/curl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel_chars.h"
#include "drannel_clock.h"
#include "drannel_http_curl_internal.h"
#include "drannel_refusals.h"

namespace {

// Held only around the one-time curl_global_init, never during a transfer
// or a callback.
constinit pthread_mutex_t g_cl = PTHREAD_MUTEX_INITIALIZER;
constinit int g_inited = 0; // guarded by g_cl

class lock_guard {
public:
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

private:
    pthread_mutex_t *m_;
};

// Monotonic seconds, from the clock that costs no system call: the idle age
// of kept handles counts whole seconds.
long long coarse_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec);
}

// ---- Kept connections ----------------------------------------------------------
// An easy handle keeps its connections, TLS session IDs and DNS answers
// across curl_easy_reset; libcurl 7.88 cannot share one connection cache
// between threads, so a handle serves one request at a time and its
// connections stay with it. Idle handles wait here between flagged requests.

// Idle handles kept; a handle put back into a full pool evicts the one idle
// longest, and with it its connections.
constexpr size_t pool_size = 16;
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

// A plain-HTTP connection as the handle last used it: its socket, and both
// ends' ports, so that the descriptor is looked at only while it still is
// that connection (libcurl may have closed it and the number gone to
// another socket).
struct conn_seen {
    int fd;              // -1: none known (none yet, or a TLS connection)
    uint16_t local_port;
    uint16_t peer_port;
};

// A handle and the origins of the requests it last served, newest first:
// the connections libcurl keeps in it (it closes the oldest beyond
// pool_conns). Small, so that moving it under g_pool_lock costs nothing.
struct kept {
    CURL *h;
    long long since;                 // coarse_s() when it was put back
    origin_id origins[pool_conns];   // 0 for none
    conn_seen conns[pool_conns];     // the connection origins[j] last used
};

// Held only around taking a handle from the pool or putting one back, never
// during a transfer, a callback or a curl_easy_cleanup; it guards g_idle,
// g_idle_n, g_pool_pid and g_abandoned.
constinit pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;

// Guarded by g_pool_lock. g_idle[0 .. g_idle_n) in the order they were put
// back, oldest first.
constinit kept g_idle[pool_size] = {};
constinit size_t g_idle_n = 0;
// The process the idle handles belong to; 0 until the pool is first used.
// A child of fork() sees another process id and abandons them: their
// connections are the parent's (cleaning one up could send a TLS
// close_notify on a socket the parent still uses), so they are dropped
// without curl_easy_cleanup, and their memory and descriptors stay in the
// child as fork() left them.
constinit pid_t g_pool_pid = 0;
// The parent's idle handles as the child found them, so that they stay
// reachable memory (a leak checker reports them as such) rather than
// pointers lost to the child's own handles. Volatile: written, never read,
// and stores the compiler must not drop. One generation: a grandchild
// overwrites what its parent abandoned.
constinit CURL *volatile g_abandoned[pool_size] = {};

// Called with g_pool_lock held: forgets handles that belong to a parent process.
void pool_adopt(pid_t self) {
    if (g_pool_pid == self) return;
    g_pool_pid = self;
    for (size_t i = 0; i < pool_size; i++) g_abandoned[i] = i < g_idle_n ? g_idle[i].h : nullptr;
    g_idle_n = 0;
}

// Moves g_idle[i] to out, keeping the order of the others.
void pool_remove(size_t i, kept *out) {
    *out = g_idle[i];
    // Entry by entry: each copy is between distinct entries.
    for (; i + 1 < g_idle_n; i++) g_idle[i] = g_idle[i + 1];
    g_idle_n--;
}

// Position of origin among e's, or pool_conns when absent.
size_t served(const kept &e, origin_id origin) {
    size_t j = 0;
    while (j < pool_conns && !(origin != 0 && e.origins[j] == origin)) j++;
    return j;
}

// The two ports of a connected TCP socket; false when fd is no such socket.
bool ports_of(int fd, uint16_t *local, uint16_t *peer) {
    sockaddr_storage a{};
    sockaddr_storage b{};
    socklen_t la = sizeof a;
    socklen_t lb = sizeof b;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &la) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&b), &lb) != 0 || a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        *local = ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
        *peer = ntohs(reinterpret_cast<const sockaddr_in *>(&b)->sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        *local = ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
        *peer = ntohs(reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_port);
        return true;
    }
    return false;
}

constexpr conn_seen no_conn = {-1, 0, 0};

// The plain-HTTP connection an exchange that ran to its end left in h, or
// none (a TLS connection, or one libcurl closed).
conn_seen seen_after(CURL *h) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    char *scheme = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD ||
        curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        strcasecmp(scheme, "http") != 0)
        return no_conn;
    conn_seen c = {fd, 0, 0};
    return ports_of(fd, &c.local_port, &c.peer_port) ? c : no_conn;
}

// True when the connection holds bytes no request asked for: a second
// response after the answer, a HEAD's body, a response after a 304, arrived
// with the answer or while the connection was idle. libcurl counts a kept
// connection with bytes waiting as alive and would read them as the next
// request's answer. Only plain HTTP is looked at: on a TLS connection the
// waiting bytes may be a session ticket or a close_notify, which only the
// TLS library can tell from data.
bool holds_unasked_bytes(const conn_seen &c) {
    uint16_t local = 0;
    uint16_t peer = 0;
    if (c.fd < 0 || !ports_of(c.fd, &local, &peer) || local != c.local_port || peer != c.peer_port)
        return false;
    char b;
    return recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Nothing known of a fresh handle's connections.
void forget(kept *k) {
    for (size_t j = 0; j < pool_conns; j++) {
        k->origins[j] = 0;
        k->conns[j] = no_conn;
    }
}

// Fills *out with an idle handle for origin: among those that served it, the
// one that did so most recently (its connection is the freshest), else the
// one put back last, so that a few handles stay in use and the others age
// out. Handles idle past pool_age_s are released on the way.
// out->h is null when none is idle; the caller then makes a fresh handle.
void pool_take(origin_id origin, kept *out) {
    const pid_t self = getpid();
    const long long now = coarse_s();
    CURL *stale[pool_size];
    size_t n_stale = 0;
    out->h = nullptr;
    {
        lock_guard lk(&g_pool_lock);
        pool_adopt(self);
        kept gone;
        while (g_idle_n > 0 && drannel_clock::seconds_between(g_idle[0].since, now) > pool_age_s) {
            pool_remove(0, &gone);
            stale[n_stale++] = gone.h;
        }
        size_t pick = g_idle_n - 1;
        size_t best = pool_conns;
        for (size_t i = g_idle_n; best > 0 && i-- > 0;) {
            const size_t j = served(g_idle[i], origin);
            if (j < best) {
                best = j;
                pick = i;
            }
        }
        if (g_idle_n > 0) pool_remove(pick, out);
    }
    for (size_t i = 0; i < n_stale; i++) curl_easy_cleanup(stale[i]);
    // A handle one of whose connections holds unasked bytes is closed with
    // all its connections: libcurl offers no way to close just that one.
    if (out->h && std::any_of(std::begin(out->conns), std::end(out->conns), holds_unasked_bytes)) {
        curl_easy_cleanup(out->h);
        out->h = nullptr;
    }
}

// Returns a handle whose exchange ran to its end to the pool, origin first
// among those it served, with conn, the connection it used. It is reset
// first, so an idle handle holds none of its request's options, credentials
// or pointers. A handle taken by another process (a callback that forked)
// is abandoned, see g_pool_pid.
void pool_put(kept *k, origin_id origin, conn_seen conn, pid_t taken_by) {
    curl_easy_reset(k->h);
    const pid_t self = getpid();
    if (self != taken_by) return;
    const size_t j = served(*k, origin);
    const size_t shift = j < pool_conns ? j : pool_conns - 1;
    for (size_t i = shift; i > 0; i--) {
        k->origins[i] = k->origins[i - 1];
        k->conns[i] = k->conns[i - 1];
    }
    k->origins[0] = origin;
    k->conns[0] = conn;
    kept evicted{};
    {
        lock_guard lk(&g_pool_lock);
        pool_adopt(self);
        if (g_idle_n == pool_size) pool_remove(0, &evicted);
        k->since = coarse_s();
        g_idle[g_idle_n++] = *k;
    }
    if (evicted.h) curl_easy_cleanup(evicted.h);
}

// libcurl's socket for a kept connection, opened close-on-exec: an idle
// connection outlives its request, and without the flag every program the
// host starts (system(), popen()) would inherit it and hold it open after
// the pool closes it.
curl_socket_t open_cloexec(void *, curlsocktype, curl_sockaddr *a) {
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// FNV-1a (64 bits) over n bytes, continuing from h; ASCII letters folded to
// lower case, since scheme and host names are case-insensitive.
constexpr origin_id fnv_offset = 0xcbf29ce484222325U;
constexpr origin_id fnv_prime = 0x100000001b3U;
origin_id fold_hash(origin_id h, const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * fnv_prime;
    }
    return h;
}

// The id of "scheme://host:port" of the parsed URL, or 0 when a part is
// missing or could not be read (no memory): the request then has no
// preference among the idle handles.
origin_id origin_of(CURLU *url) {
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    origin_id id = 0;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        id = fold_hash(fnv_offset, scheme, strlen(scheme));
        id = fold_hash(id, "://", 3);
        id = fold_hash(id, host, strlen(host));
        id = fold_hash(id, ":", 1);
        id = fold_hash(id, port, strlen(port));
        if (id == 0) id = 1;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return id;
}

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

constexpr size_t err_size = 256;

// 1 when the line's field name is `name` (lower case), ASCII case folded,
// with the colon right after it, or the semicolon of libcurl's "Name;" form:
// libcurl sends "Host;" as an empty "Host:" and, for any "Host;...", leaves
// out its own Host line, so that form names the header as much as the colon.
int line_is(const char *line, const char *name) {
    size_t k = 0;
    for (; name[k]; k++) {
        unsigned char c = static_cast<unsigned char>(line[k]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(name[k])) return 0;
    }
    return line[k] == ':' || line[k] == ';' ? 1 : 0;
}

using drannel_chars::is_blank;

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
    char code[24];
    (void)snprintf(code, sizeof code, "%ld", x->status);
    if (rq->on_header(rq->user, ":status", code) != 0) {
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
    const char *v = colon + 1;
    while (v < end && is_blank(*v)) v++;
    if (!keep(x, d, static_cast<size_t>(colon - d)) || drannel_buf_addc(&x->hdr, 0) != 0 ||
        !keep(x, v, static_cast<size_t>(end - v)) || drannel_buf_addc(&x->hdr, 0) != 0)
        return 0; // libcurl aborts with CURLE_WRITE_ERROR; not a stop, so a failure
    x->fold = 1;
    return n;
}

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

// ---- Sent at most once --------------------------------------------------------
// On a reused connection that closes without a byte of answer, libcurl sends
// the request again on a new connection, body and all. That is what makes a
// kept connection safe against a server closing it while idle, and it is
// right for a request the server may receive twice. For any other the
// server may have acted on the first copy before it closed (crashed,
// restarted, timed out): such a request fails instead, as it does without a
// kept connection, and the host decides whether to send it again. The rule
// is the one Go's client applies to its own resends: only GET, HEAD, OPTIONS
// and TRACE without a body. PUT and DELETE, idempotent by RFC 9110, are not
// resent either: the transport cannot know that the host's server treats
// them so, and a body may already have been acted on.

constexpr const char *closed_unanswered = "connection closed before an answer";

bool repeatable(const drannel_http_request *rq) {
    if (rq->body) return false;
    static constexpr const char *safe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    return std::any_of(std::begin(safe), std::end(safe),
                       [rq](const char *m) { return strcmp(rq->method, m) == 0; });
}

// Called each time the request is about to go out, on a new or a reused
// connection: false for a second send with no response line since the one
// before, which is libcurl repeating an unanswered request. After an answer
// (a challenge that the credentials then meet) it is a new exchange.
[[maybe_unused]] bool may_send(xfer *x) {
    if (x->sends > 0 && !x->heard) {
        x->repeated = 1;
        return false;
    }
    x->sends++;
    x->heard = 0;
    return true;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// libcurl's pre-request callback.
int before_send(void *ud, char *, char *, int, int) {
    return may_send(static_cast<xfer *>(ud)) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Makes a request that is not repeatable go out at most once. Without the
// pre-request callback (libcurl before 7.80) it gets a new connection, on
// which libcurl never repeats a request.
void send_once(CURL *h, const drannel_http_request *rq, xfer *x) {
    if (repeatable(rq)) return;
    curl_easy_setopt(h, CURLOPT_PREREQDATA, x);
    if (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_send) != CURLE_OK)
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}
#else
void send_once(CURL *h, const drannel_http_request *rq, xfer *) {
    if (!repeatable(rq)) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
}
#endif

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

// The request header list: the caller's lines minus the four this transport
// manages, then "Expect:", "Content-Type:" for a body the caller gave no
// type, and the Accept-Encoding line. Null when the list could not be built
// (out of memory); nothing is left allocated then.
curl_slist *build_headers(const drannel_http_request *rq) {
    curl_slist *hl = nullptr;
    auto append = [&hl](const char *line) {
        curl_slist *next = curl_slist_append(hl, line);
        if (!next) {
            curl_slist_free_all(hl);
            hl = nullptr;
            return false;
        }
        hl = next;
        return true;
    };
    bool typed = false;
    if (rq->headers) {
        for (size_t i = 0; i < rq->header_count; i++) {
            const char *line = rq->headers[i];
            if (!line) continue;
            static constexpr const char *managed[] = {"host", "content-length", "authorization",
                                                      "accept-encoding"};
            const bool skip = std::any_of(std::begin(managed), std::end(managed),
                                          [line](const char *name) { return line_is(line, name); });
            if (!skip && !append(line)) return nullptr;
            // Any line naming the type, sent or not, is also what keeps
            // libcurl from adding its own.
            typed = typed || line_is(line, "content-type");
        }
    }
    // An empty Expect removes the "100-continue" libcurl would add before a
    // body, which costs a round trip (or a one-second wait) per request.
    if (!append("Expect:")) return nullptr;
    // libcurl labels every body without a caller's type form data
    // (application/x-www-form-urlencoded), whatever the method and the bytes:
    // a sender that does not know the type leaves the field out instead.
    if (rq->body && !typed && !append("Content-Type:")) return nullptr;
    // libcurl is never asked to decode, so a coded body reaches on_body as sent.
    const bool compress = (rq->flags & DRANNEL_HTTP_F_COMPRESS) != 0;
    if (!append(compress ? "Accept-Encoding: gzip, deflate" : "Accept-Encoding: identity"))
        return nullptr;
    return hl;
}

// Sets the easy options. Most results do not matter, but an option whose
// string libcurl could not copy would silently change the request (a DELETE
// sent as a GET, credentials or the protocol limit lost), so those results
// are passed back: CURLE_OK or the first failure.
CURLcode set_options(CURL *h, const drannel_http_request *rq, CURLU *url, xfer *x, curl_slist *hl,
                     char *err) {
    CURLcode rc = curl_easy_setopt(h, CURLOPT_CURLU, url);
    if (rc != CURLE_OK) return rc;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_hdr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, x);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // 128 KiB receive buffer (libcurl's default is 16 KiB): a bulk download
    // then makes an eighth of the receive calls and callbacks, as fast as the
    // curl tool's 100 KiB; it costs 128 KiB per request in flight, freed with
    // the handle, so a thousand concurrent requests stay near 128 MiB.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     rq->connect_timeout_ms > 0 ? rq->connect_timeout_ms : 15000L);
    if (!(rq->flags & DRANNEL_HTTP_F_NO_STALL)) {
        // Fewer than 1 byte per second over the whole window counts as a stall.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, rq->stall_ms > 0 ? rq->stall_ms / 1000 + 1 : 61L);
    }
#if LIBCURL_VERSION_NUM >= 0x075500
    rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    if (rc != CURLE_OK) return rc;
    if (rq->timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, rq->timeout_ms);
    if (rq->flags & DRANNEL_HTTP_F_BEARER) {
        // One scheme alone: libcurl sends it with the first request, unasked,
        // and the token goes to the origin only, never in a proxy's CONNECT.
        // A libcurl built without it would send no token at all: refuse.
        if ((rc = curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, rq->password)) != CURLE_OK ||
            (rc = curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER))) != CURLE_OK)
            return rc;
    } else if (rq->username) {
        if ((rc = curl_easy_setopt(h, CURLOPT_USERNAME, rq->username)) != CURLE_OK) return rc;
        if ((rc = curl_easy_setopt(h, CURLOPT_PASSWORD, rq->password ? rq->password : "")) != CURLE_OK)
            return rc;
        // More than one scheme: libcurl sends no credentials until the
        // server's challenge says which one it wants.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (strcmp(rq->method, "GET") == 0)
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else if (strcmp(rq->method, "HEAD") == 0)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if ((rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, rq->method)) != CURLE_OK)
        return rc;
    if (rq->body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, rq->body);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq->body_len));
    }
    // No TLS option: an https request trusts what libcurl's defaults trust,
    // read as libcurl reads them (doc/tls.md says why no shortcut is taken).
    if (rq->flags & DRANNEL_HTTP_F_KEEP_ALIVE) {
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, pool_conns);
        curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, pool_age_s);
        // cppcheck-suppress leakNoVarFunctionCall ; the function is passed, not called
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_cloexec);
        send_once(h, rq, x);
    }
    return CURLE_OK;
}

enum class url_check { ok, refused, no_memory };

// Parses the URL with libcurl's own parser and flags (those it applies to
// CURLOPT_URL), and refuses one that carries user information: libcurl would
// send it as Basic credentials in the very first request, unasked. The
// parsed URL is what the transfer then uses (CURLOPT_CURLU), so no second
// parser can read the URL differently from the one that builds the request.
url_check parse_url(const char *url, CURLU **out) {
    *out = nullptr;
    CURLU *u = curl_url();
    if (!u) return url_check::no_memory;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    url_check res = rc == CURLUE_OK ? url_check::ok
                  : rc == CURLUE_OUT_OF_MEMORY ? url_check::no_memory
                                               : url_check::refused;
    static constexpr CURLUPart userinfo[] = {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS};
    static constexpr CURLUcode absent[] = {CURLUE_NO_USER, CURLUE_NO_PASSWORD, CURLUE_NO_OPTIONS};
    for (size_t i = 0; res == url_check::ok && i < 3; i++) {
        char *part = nullptr;
        rc = curl_url_get(u, userinfo[i], &part, 0);
        curl_free(part);
        // Present, even when empty ("http://@host/"), is refused.
        if (rc == CURLUE_OUT_OF_MEMORY)
            res = url_check::no_memory;
        else if (rc != absent[i])
            res = url_check::refused;
    }
    if (res != url_check::ok) {
        curl_url_cleanup(u);
        return res;
    }
    *out = u;
    return url_check::ok;
}

int curl_request(void *, const drannel_http_request *rq, long *http_code, char **out_err) {
    *http_code = 0;
    *out_err = nullptr;
    // The method and the caller's lines go to the wire as they are: refuse
    // anything that could inject header lines or a second request.
    const drannel_refusals::refusal why = drannel_refusals::refused(rq, true);
    if (why != drannel_refusals::refusal::none) {
        *out_err = drannel_strdup(drannel_refusals::message(why, false));
        return -1;
    }

    {
        lock_guard lk(&g_cl);
        if (!g_inited) {
            curl_global_init(CURL_GLOBAL_ALL);
            g_inited = 1;
        }
    }

    CURLU *url = nullptr;
    switch (parse_url(rq->url, &url)) {
    case url_check::ok: break;
    case url_check::refused: *out_err = drannel_strdup("bad request"); return -1;
    case url_check::no_memory: *out_err = drannel_strdup("out of memory"); return -1;
    }
    // A flagged request borrows an idle handle (already reset when it was
    // put back), else makes a fresh one that joins the pool afterwards.
    const bool keep_alive = (rq->flags & DRANNEL_HTTP_F_KEEP_ALIVE) != 0;
    origin_id origin = 0;
    pid_t taken_by = 0;
    kept k;
    k.h = nullptr;
    if (keep_alive) {
        origin = origin_of(url);
        taken_by = getpid();
        pool_take(origin, &k);
        if (!k.h) forget(&k);
    }
    CURL *h = k.h ? k.h : curl_easy_init();
    if (!h) {
        curl_url_cleanup(url);
        *out_err = drannel_strdup("curl_easy_init failed");
        return -1;
    }
    xfer x{};
    x.rq = rq;
    x.h = h;
    curl_slist *hl = build_headers(rq);
    if (!hl) {
        curl_easy_cleanup(h);
        curl_url_cleanup(url);
        *out_err = drannel_strdup("out of memory");
        return -1;
    }
    char err[err_size];
    memset(err, 0, sizeof err);
    const CURLcode set = set_options(h, rq, url, &x, hl, err);
    if (set != CURLE_OK) {
        curl_slist_free_all(hl);
        curl_easy_cleanup(h);
        curl_url_cleanup(url);
        *out_err = drannel_strdup(set == CURLE_OUT_OF_MEMORY ? "out of memory" : curl_easy_strerror(set));
        return -1;
    }

    const CURLcode res = curl_easy_perform(h);
    const bool cut = res == CURLE_OK && head_cut(&x);
    int result;
    if (cut) {
        // A cut head is no response, whatever libcurl made of it.
        *out_err = drannel_strdup(curl_easy_strerror(CURLE_PARTIAL_FILE));
        result = -1;
    } else if (res == CURLE_OK || (res == CURLE_WRITE_ERROR && x.stopped)) {
        flush_headers(&x); // also settles a status line that carried no code
        *http_code = x.status;
        result = 0;
    } else {
        *out_err = drannel_strdup(x.repeated ? closed_unanswered
                                  : err[0]   ? err
                                             : curl_easy_strerror(res));
        result = -1;
    }
    // The handle goes back with its connections to other origins. libcurl
    // closes the connection of an exchange that failed or was stopped (one
    // that may hold unread or broken bytes) itself, and never reuses it.
    // A cut head is the one failure libcurl does not see: it counted the
    // exchange complete and may keep its connection, so that handle is
    // closed with every connection it holds.
    // So is a handle whose connection already holds bytes that no request
    // asked for; those that arrive while it is idle are looked for when it
    // is taken again.
    curl_slist_free_all(hl);
    const conn_seen conn = keep_alive && !cut ? seen_after(h) : no_conn;
    if (keep_alive && !cut && !holds_unasked_bytes(conn)) {
        k.h = h;
        pool_put(&k, origin, conn, taken_by);
    } else {
        curl_easy_cleanup(h);
    }
    curl_url_cleanup(url);
    drannel_buf_free(&x.hdr);
    return result;
}

void curl_free_buf(void *, void *p) { free(p); }

constinit const drannel_http g_curl_http = {
    DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, curl_request, curl_free_buf,
};

} // namespace

extern "C" const drannel_http *drannel_http_curl(void) { return &g_curl_http; }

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
