// SPDX-License-Identifier: MIT
// Kept connections.
// An easy handle keeps its connections, TLS session IDs and DNS answers
// across curl_easy_reset; libcurl 7.88 cannot share one connection cache
// between threads, so a handle serves one request at a time and its
// connections stay with it. Idle handles wait here between flagged requests.
#include <curl/curl.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "../drannel_clock.h"
#include "internal.h"

namespace drannel_curl {
namespace {

// Monotonic seconds, from the clock that costs no system call: the idle age
// of kept handles counts whole seconds.
long long coarse_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec);
}

// Idle handles kept; a handle put back into a full pool evicts the one idle
// longest, and with it its connections.
constexpr size_t pool_size = 16;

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

} // namespace

// The plain-HTTP connection an exchange that ran to its end left in h, or
// none (a TLS connection, or one libcurl closed). Its ports are not read:
// libcurl keeps it open in h, and h does nothing until it is taken again
// (see pin).
conn_seen seen_after(CURL *h) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    char *scheme = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD ||
        curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        strcasecmp(scheme, "http") != 0)
        return no_conn;
    return conn_seen{fd, 0, 0};
}

namespace {

// Reads the ports of a connection known to be c.fd's (the one a handle's
// latest exchange left, before the handle runs another): from now on only a
// descriptor with those ports is taken for it. Becomes none when they cannot
// be read.
void pin(conn_seen *c) {
    if (c->fd < 0 || c->local_port != 0) return;
    if (!ports_of(c->fd, &c->local_port, &c->peer_port) || c->local_port == 0) *c = no_conn;
}

} // namespace

// True when the connection holds bytes no request asked for: a second
// response after the answer, a HEAD's body, a response after a 304, arrived
// with the answer or while the connection was idle. libcurl counts a kept
// connection with bytes waiting as alive and would read them as the next
// request's answer. Only plain HTTP is looked at: on a TLS connection the
// waiting bytes may be a session ticket or a close_notify, which only the
// TLS library can tell from data. A connection whose ports were read is
// looked at only while its descriptor still has them; one whose ports were
// not is known to be its descriptor's.
bool holds_unasked_bytes(const conn_seen &c) {
    if (c.fd < 0) return false;
    if (c.local_port != 0) {
        uint16_t local = 0;
        uint16_t peer = 0;
        if (!ports_of(c.fd, &local, &peer) || local != c.local_port || peer != c.peer_port)
            return false;
    }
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
// out. Among handles that rank alike, one this thread put back goes first:
// threads that each make requests to the same origin keep taking back their
// own handle, instead of the one another thread put back last, so a handle's
// memory (and the receive buffer libcurl allocates for it anew on every
// request) stays with one thread's cache and allocator arena. Handles idle
// past pool_age_s are released on the way.
// out->h is null when none is idle; the caller then makes a fresh handle.
// self is the calling process's id.
void pool_take(origin_id origin, pid_t self, kept *out) {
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
        bool mine = false;
        const pthread_t me = pthread_self();
        for (size_t i = g_idle_n; !(best == 0 && mine) && i-- > 0;) {
            const size_t j = served(g_idle[i], origin);
            const bool by_me = pthread_equal(g_idle[i].by, me) != 0;
            if (j < best || (j == best && by_me && !mine)) {
                best = j;
                pick = i;
                mine = by_me;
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
    // A request for another origin leaves the latest connection behind:
    // libcurl may close it during this exchange and its descriptor go to
    // another socket, so it is known by its ports from here on.
    if (out->h && served(*out, origin) != 0) pin(&out->conns[0]);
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
        k->by = pthread_self();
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

namespace {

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

} // namespace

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

} // namespace drannel_curl
