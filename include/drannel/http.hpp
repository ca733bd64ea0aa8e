// SPDX-License-Identifier: MIT
/*
 * drannel/http.hpp: the C++ face of libdrannel-http-transport. Header-only
 * C++20, built on nothing but the exported C functions and public records of
 * drannel-http.h and drannel-http-util.h.
 *
 * Conventions
 *  1. Thin. Every call here names the C calls it makes; nothing the C side
 *     promises is weakened. A transport is a value wrapping a
 *     `const drannel_http *`; a request goes out as one drannel_http_request
 *     through that record's request().
 *  2. Results. Anything that can fail returns `result<T>`: std::expected<T,
 *     error> under C++23, otherwise drannel::http::expected, a small type of
 *     the same shape. An HTTP status is a response, never an error; 404 and 500
 *     come back as values (expect_2xx() opts into treating them as errors).
 *  3. Errors. One type, `error`, whose kind() says what happened: a request
 *     refused before anything was sent, a transport failure (the transport's
 *     message kept), a stop by one of the caller's handlers, a body cap
 *     reached, memory exhausted, or (only from expect_2xx) a status outside
 *     2xx. It holds its text inline (at most 255 bytes), so copying an error
 *     never allocates.
 *  4. Memory. Everything on the request path comes from malloc/realloc
 *     (through drannel_buf_add and drannel_strndup, or inline in the helpers'
 *     collector, which grows its blocks as drannel_buf_add does, a body's
 *     from one block of its Content-Length when that is given) and is owned
 *     by move-only RAII owners (c_string, buffer, collector, response,
 *     request_builder): running out of memory is an error of kind no_memory,
 *     with or without exceptions, never std::bad_alloc. Only the opt-in
 *     helpers that store std::function (retry_policy, progress_meter) use
 *     operator new; with exceptions, a std::bad_alloc thrown in a handler is
 *     rethrown like any other exception.
 *  5. Handlers. Any invocable, lambdas with captures included, reaches the C
 *     side through a noexcept trampoline. A header handler takes
 *     (std::string_view name, std::string_view value) and receives ":status"
 *     first, as the C contract delivers it; a body handler takes
 *     std::span<const std::byte> or std::string_view. Either returns void
 *     (continue), bool (false stops) or control. With exceptions enabled, an
 *     exception thrown by a handler never crosses into C: it stops the
 *     delivery and is rethrown once the C request() has returned. Built with
 *     -fno-exceptions, handlers are plain calls.
 *  6. Strings. Every std::string_view is copied to a NUL-terminated string
 *     before it reaches a C parameter; a view holding a zero byte is refused.
 *  7. Threads. As the C side: nothing here keeps global state; a builder,
 *     response or owner belongs to one thread at a time.
 */
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::http_cpp)"
#else
#ifndef DRANNEL_HTTP_HPP
#define DRANNEL_HTTP_HPP

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <version>

#include "../drannel-http-util.h"
#include "../drannel-http.h"

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#define DRANNEL_HTTP_STD_EXPECTED 1
#include <expected>
#else
#define DRANNEL_HTTP_STD_EXPECTED 0
#endif

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define DRANNEL_HTTP_EXCEPTIONS 1
#include <exception>
#else
#define DRANNEL_HTTP_EXCEPTIONS 0
#endif

// Marks an accessor whose result points into the object, so that clang warns
// when the result outlives it; nothing where the compiler lacks the attribute.
#if defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::lifetimebound)
#define DRANNEL_HTTP_LIFETIMEBOUND [[clang::lifetimebound]]
#endif
#endif
#ifndef DRANNEL_HTTP_LIFETIMEBOUND
#define DRANNEL_HTTP_LIFETIMEBOUND
#endif

namespace drannel::http {

// ---- Errors -------------------------------------------------------------------

enum class error_kind {
    refused,     // the request could not be made as given; nothing was sent
    transport,   // no complete response: connection, TLS, timeout, stall, cut transfer
    stopped,     // a handler of the caller stopped the delivery
    cap_reached, // the body went past the caller's cap
    no_memory,   // memory ran out on the caller's side of the exchange
    status,      // only from expect_2xx: the response's status is outside 2xx
};

// The kind's name: "refused", "transport", "stopped", "cap reached",
// "no memory" or "status".
constexpr std::string_view to_string(error_kind k) noexcept {
    switch (k) {
    case error_kind::refused: return "refused";
    case error_kind::transport: return "transport";
    case error_kind::stopped: return "stopped";
    case error_kind::cap_reached: return "cap reached";
    case error_kind::no_memory: return "no memory";
    case error_kind::status: return "status";
    }
    return "unknown";
}

// What went wrong: a kind, a message and, where a response had begun (stopped,
// cap_reached, status), its status code (else 0). Invariant: text_[len_] == 0.
class error {
public:
    static constexpr std::size_t max_message = 255;

    // A message longer than max_message bytes keeps its first max_message.
    error(error_kind kind, std::string_view message, long status = 0) noexcept
        : kind_(kind), status_(status) {
        len_ = message.copy(text_, max_message);
        text_[len_] = 0;
    }

    error_kind kind() const noexcept { return kind_; }
    // The transport's own message for transport failures; the layer's for the rest.
    std::string_view message() const noexcept { return {text_, len_}; }
    const char *c_str() const noexcept { return text_; }
    long status() const noexcept { return status_; }

private:
    error_kind kind_;
    long status_;
    std::size_t len_;
    char text_[max_message + 1];
};

// ---- Result -------------------------------------------------------------------

#if DRANNEL_HTTP_STD_EXPECTED
using std::expected;
using std::unexpected;
#else
// The failure side of an expected, as std::unexpected.
template <class E>
class unexpected {
public:
    constexpr explicit unexpected(E e) noexcept(std::is_nothrow_move_constructible_v<E>)
        : e_(std::move(e)) {}
    constexpr const E &error() const & noexcept { return e_; }
    constexpr E &error() & noexcept { return e_; }
    constexpr E &&error() && noexcept { return std::move(e_); }

private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

#if DRANNEL_HTTP_EXCEPTIONS
// Thrown by expected::value() on an error, as std::bad_expected_access.
template <class E>
class bad_expected_access : public std::exception {
public:
    explicit bad_expected_access(E e) : e_(std::move(e)) {}
    const char *what() const noexcept override { return "bad expected access"; }
    const E &error() const & noexcept { return e_; }

private:
    E e_;
};
#endif

namespace detail {
template <class E>
[[noreturn]] inline void bad_access(const E &e) {
#if DRANNEL_HTTP_EXCEPTIONS
    throw bad_expected_access<E>(e);
#else
    (void)e;
    std::abort();
#endif
}
} // namespace detail

// A value or an error: the subset of std::expected this layer and its users
// need (has_value, operator bool, *, ->, value, error, value_or, and_then,
// transform). Invariant: exactly one of val_ and err_ is alive, as has_.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    expected() requires std::is_default_constructible_v<T> : has_(true) {
        new (&val_) T();
    }
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    // Implicit, as in std::expected: `return value;` and `return
    // unexpected(e);` are how a result is made. The requires clause keeps
    // expected itself (and unexpected<E>) away from the forwarding reference,
    // so copies and moves still reach the copy and move constructors; the
    // clang-tidy check does not read requires clauses, only enable_if.
    // cppcheck-suppress noExplicitConstructor ; std::expected's implicit success conversion
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    expected(U &&v) : has_(true) {
        new (&val_) T(std::forward<U>(v));
    }
    // cppcheck-suppress noExplicitConstructor ; std::expected's implicit conversion from unexpected
    expected(const unexpected<E> &u) : has_(false) { new (&err_) E(u.error()); }
    // cppcheck-suppress noExplicitConstructor ; std::expected's implicit conversion from unexpected
    expected(unexpected<E> &&u) : has_(false) { new (&err_) E(std::move(u).error()); }
    expected(const expected &o) requires(std::is_copy_constructible_v<T>) : has_(o.has_) {
        if (has_)
            new (&val_) T(o.val_);
        else
            new (&err_) E(o.err_);
    }
    expected(expected &&o) noexcept(std::is_nothrow_move_constructible_v<T>) : has_(o.has_) {
        if (has_)
            new (&val_) T(std::move(o.val_));
        else
            new (&err_) E(std::move(o.err_));
    }
    expected &operator=(const expected &o) requires(std::is_copy_constructible_v<T>) {
        if (this != &o) {
            destroy();
            has_ = o.has_;
            if (has_)
                new (&val_) T(o.val_);
            else
                new (&err_) E(o.err_);
        }
        return *this;
    }
    expected &operator=(expected &&o) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this != &o) {
            destroy();
            has_ = o.has_;
            if (has_)
                new (&val_) T(std::move(o.val_));
            else
                new (&err_) E(std::move(o.err_));
        }
        return *this;
    }
    ~expected() { destroy(); }

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr T &operator*() & noexcept { return val_; }
    constexpr const T &operator*() const & noexcept { return val_; }
    constexpr T &&operator*() && noexcept { return std::move(val_); }
    constexpr T *operator->() noexcept { return &val_; }
    constexpr const T *operator->() const noexcept { return &val_; }
    T &value() & {
        if (!has_) detail::bad_access(err_);
        return val_;
    }
    const T &value() const & {
        if (!has_) detail::bad_access(err_);
        return val_;
    }
    T &&value() && {
        if (!has_) detail::bad_access(err_);
        return std::move(val_);
    }
    constexpr E &error() & noexcept { return err_; }
    constexpr const E &error() const & noexcept { return err_; }
    constexpr E &&error() && noexcept { return std::move(err_); }
    template <class U>
    T value_or(U &&d) const & {
        return has_ ? val_ : static_cast<T>(std::forward<U>(d));
    }
    template <class U>
    T value_or(U &&d) && {
        return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(d));
    }
    // f(value) returning an expected<U, E>; the error passes through.
    template <class F>
    auto and_then(F &&f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F, T &&>>;
        if (has_) return std::invoke(std::forward<F>(f), std::move(val_));
        return R(unexpected<E>(std::move(err_)));
    }
    template <class F>
    auto and_then(F &&f) & {
        using R = std::remove_cvref_t<std::invoke_result_t<F, T &>>;
        if (has_) return std::invoke(std::forward<F>(f), val_);
        return R(unexpected<E>(err_));
    }
    // f(value) returning a plain U; the error passes through.
    template <class F>
    auto transform(F &&f) && {
        using U = std::remove_cvref_t<std::invoke_result_t<F, T &&>>;
        if (has_) return expected<U, E>(std::invoke(std::forward<F>(f), std::move(val_)));
        return expected<U, E>(unexpected<E>(std::move(err_)));
    }

private:
    void destroy() noexcept {
        if (has_)
            val_.~T();
        else
            err_.~E();
    }
    bool has_;
    union {
        T val_;
        E err_;
    };
};

// Success without a value, or an error.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : has_(true) {}
    // Implicit, as in std::expected: `return fail(...);`.
    // cppcheck-suppress noExplicitConstructor ; std::expected's implicit conversion from unexpected
    constexpr expected(const unexpected<E> &u) : has_(false), err_(u.error()) {}
    // cppcheck-suppress noExplicitConstructor ; std::expected's implicit conversion from unexpected
    constexpr expected(unexpected<E> &&u) : has_(false), err_(std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    void value() const {
        if (!has_) detail::bad_access(*err_);
    }
    constexpr E &error() & noexcept { return *err_; }
    constexpr const E &error() const & noexcept { return *err_; }
    constexpr E &&error() && noexcept { return std::move(*err_); }

private:
    bool has_;
    std::optional<E> err_;
};
#endif

template <class T>
using result = expected<T, error>;

// The failure value of a result: `return fail(error_kind::refused, "bad URL");`.
inline unexpected<error> fail(error_kind kind, std::string_view message, long status = 0) noexcept {
    return unexpected<error>(error(kind, message, status));
}

// ---- Owners -------------------------------------------------------------------

// Owns a NUL-terminated string from malloc and releases it with free. Empty
// (null) after a move, or when the C side had none to give.
class c_string {
public:
    c_string() noexcept = default;
    explicit c_string(char *p) noexcept : p_(p) {}
    c_string(c_string &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    c_string &operator=(c_string &&o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    c_string(const c_string &) = delete;
    c_string &operator=(const c_string &) = delete;
    ~c_string() { std::free(p_); }

    explicit operator bool() const noexcept { return p_ != nullptr; }
    const char *get() const noexcept { return p_; }
    // The text; empty when there is none.
    std::string_view view() const noexcept { return p_ ? std::string_view(p_) : std::string_view(); }
    // Hands the block over; the caller releases it with free.
    char *release() noexcept { return std::exchange(p_, nullptr); }

private:
    char *p_ = nullptr;
};

// Owns a drannel_buf taken over from the C side and releases its block with
// free, as drannel-http-util.h allows for a block taken over (the same as
// drannel_buf_free, without a call across the library boundary).
class buffer {
public:
    buffer() noexcept = default;
    explicit buffer(const drannel_buf &b) noexcept : b_(b) {}
    buffer(buffer &&o) noexcept : b_(std::exchange(o.b_, drannel_buf{})) {}
    buffer &operator=(buffer &&o) noexcept {
        if (this != &o) {
            std::free(b_.p);
            b_ = std::exchange(o.b_, drannel_buf{});
        }
        return *this;
    }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    ~buffer() { std::free(b_.p); }

    std::size_t size() const noexcept { return b_.n; }
    bool empty() const noexcept { return b_.n == 0; }
    std::span<const std::byte> bytes() const noexcept {
        return {reinterpret_cast<const std::byte *>(b_.p), b_.n};
    }
    std::string_view text() const noexcept {
        return b_.p ? std::string_view(reinterpret_cast<const char *>(b_.p), b_.n)
                    : std::string_view();
    }
    // The record itself, for the drannel_buf_* functions.
    drannel_buf *get() noexcept { return &b_; }
    const drannel_buf *get() const noexcept { return &b_; }
    // Hands the block over (null when empty); the caller releases it with free.
    unsigned char *release() noexcept { return std::exchange(b_, drannel_buf{}).p; }

private:
    drannel_buf b_{};
};

// Owns a drannel_collect: set up as drannel_collect_init sets one up (every
// field zero, the cap set; written inline), released with
// drannel_collect_free. Its buffers can be moved out.
class collector {
public:
    explicit collector(std::size_t cap = 0) noexcept : c_{} { c_.max = cap; }
    collector(collector &&o) noexcept : c_(std::exchange(o.c_, drannel_collect{})) {}
    collector &operator=(collector &&o) noexcept {
        if (this != &o) {
            drannel_collect_free(&c_);
            c_ = std::exchange(o.c_, drannel_collect{});
        }
        return *this;
    }
    collector(const collector &) = delete;
    collector &operator=(const collector &) = delete;
    ~collector() {
        if (c_.body.p || c_.hdrs.p) drannel_collect_free(&c_);
    }

    drannel_collect *get() noexcept { return &c_; }
    const drannel_collect *get() const noexcept { return &c_; }
    buffer take_body() noexcept { return buffer(std::exchange(c_.body, drannel_buf{})); }
    buffer take_headers() noexcept { return buffer(std::exchange(c_.hdrs, drannel_buf{})); }

private:
    drannel_collect c_;
};

namespace detail {

// A URL either built-in transport takes: not empty, no byte below 0x21 and no
// 0x7F. Eight bytes at a time: a word holds such a byte exactly when one of
// the two classic tests (a byte less than 0x21; a zero byte after XOR with
// 0x7F) leaves a high bit set.
inline bool url_ok(std::string_view u) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto test = [](const char *at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        const std::uint64_t del = w ^ (0x7F * ones);
        return ((w - 0x21 * ones) & ~w & highs) | ((del - ones) & ~del & highs);
    };
    const char *p = u.data();
    const std::size_t n = u.size();
    if (n == 0) return false;
    std::uint64_t bad = 0;
    if (n >= 8) {
        // Whole words, then the last eight bytes (overlapping) for the rest.
        for (std::size_t i = 0; i + 8 <= n; i += 8) bad |= test(p + i);
        bad |= test(p + n - 8);
    } else {
        for (std::size_t i = 0; i < n; i++) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c <= 0x20 || c == 0x7F) return false;
        }
    }
    return bad == 0;
}

// A NUL-terminated copy of a view, on the stack when short, else from malloc.
class c_text {
public:
    enum state_t { fine, has_nul, no_memory };
    enum url_t { url };

    explicit c_text(std::string_view s) noexcept { assign(s); }
    // A URL: also refused (state has_nul) when url_ok refuses it. One
    // already followed by a NUL (terminated) is used in place once checked.
    c_text(std::string_view s, url_t, bool terminated = false) noexcept {
        // Checked on the source: reading back the copy just written would
        // wait for the stores.
        if (!url_ok(s)) {
            state_ = has_nul;
            return;
        }
        if (terminated) {
            p_ = s.data();
            return;
        }
        char *d = small_;
        if (s.size() >= sizeof small_) {
            heap_ = static_cast<char *>(std::malloc(s.size() + 1));
            if (!heap_) {
                state_ = no_memory;
                return;
            }
            d = heap_;
        }
        std::memcpy(d, s.data(), s.size());
        d[s.size()] = 0;
        p_ = d;
    }
    c_text(const c_text &) = delete;
    c_text &operator=(const c_text &) = delete;
    ~c_text() {
        if (heap_) std::free(heap_);
    }

    state_t state() const noexcept { return state_; }
    bool ok() const noexcept { return state_ == fine; }
    const char *c_str() const noexcept { return p_; }

private:
    void assign(std::string_view s) noexcept {
        if (s.find('\0') != std::string_view::npos) {
            state_ = has_nul;
            return;
        }
        if (s.size() < sizeof small_) {
            if (!s.empty()) std::memcpy(small_, s.data(), s.size());
            small_[s.size()] = 0;
            p_ = small_;
            return;
        }
        heap_ = drannel_strndup(s.data(), s.size());
        if (!heap_) {
            state_ = no_memory;
            return;
        }
        p_ = heap_;
    }

    alignas(64) char small_[192];
    char *heap_ = nullptr;
    const char *p_ = "";
    state_t state_ = fine;
};

inline bool fold_eq(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

} // namespace detail

// The header names the libcurl transport manages itself. A caller's line with
// one of these names (in any case) never goes on the wire: Host and
// Content-Length come from the URL and the body, credentials travel only
// through the credential members, and the only Accept-Encoding line is the
// transport's own. managed_header(name) answers, for a managed name, what a
// caller uses instead ("Authorization is managed by the transport: use
// credentials() or bearer()"), and null for any other name.
inline const char *managed_header(std::string_view name) noexcept {
    if (detail::fold_eq(name, "host"))
        return "Host is managed by the transport: it comes from the URL";
    if (detail::fold_eq(name, "content-length"))
        return "Content-Length is managed by the transport: it comes from the body";
    if (detail::fold_eq(name, "authorization"))
        return "Authorization is managed by the transport: use credentials() or bearer()";
    if (detail::fold_eq(name, "accept-encoding"))
        return "Accept-Encoding is managed by the transport: use compress()";
    return nullptr;
}

namespace detail {

// A zeroed request record of the current size: copied rather than cleared in
// place, which compilers turn into a slower string store.
inline constexpr drannel_http_request blank_request = [] {
    drannel_http_request r{};
    r.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    return r;
}();

// The record rule that drannel_http_from_ctx applies to a transport.
inline bool transport_ok(const drannel_http *h) noexcept {
    return h && h->struct_size >= DRANNEL_HTTP_SIZE && h->abi == DRANNEL_HTTP_ABI && h->request;
}

// The built-in transports' documented texts for a record they refuse.
inline bool refusal_text(const drannel_http *h, std::string_view m) noexcept {
    if (h == drannel_http_curl())
        return m == "bad request" || m == "bad method" || m == "bad header";
    if (h == drannel_http_fake())
        return m == "fake: bad request" || m == "fake: bad method" || m == "fake: bad header";
    return false;
}

// The error for a request() that returned -1; releases the message with the
// transport's free_buf.
inline error transport_failure(const drannel_http *h, char *msg) noexcept {
    const std::string_view m = msg ? std::string_view(msg) : std::string_view("out of memory");
    error e(refusal_text(h, m) ? error_kind::refused : error_kind::transport, m);
    if (msg && h->free_buf) h->free_buf(h->ctx, msg);
    return e;
}

// The helpers' collector: the record, header block layout and results of
// drannel_collect_header and drannel_collect_body, with the appends of
// drannel_buf_add (capacity from 64, doubling; a zero byte after the content)
// written inline, so a whole exchange makes no call into the library beyond
// the transport's own. The body's block may instead start at the size its
// Content-Length gives (reserve_body) and be cut to the body at the end
// (fit_body); the bytes are the same. Blocks come from malloc and realloc, so
// a drannel_buf filled here is one the C functions accept.
inline bool append(drannel_buf &b, const void *d, std::size_t n) noexcept {
    if (n < b.cap - b.n) {
        if (n) std::memcpy(b.p + b.n, d, n);
        b.n += n;
        b.p[b.n] = 0;
        return true;
    }
    const std::size_t need = b.n + n + 1;
    if (need <= b.n) return false;
    std::size_t cap = b.cap ? b.cap : 64;
    if (need > std::numeric_limits<std::size_t>::max() / 2)
        cap = need;
    else
        while (cap < need) cap *= 2;
    auto *q = static_cast<unsigned char *>(std::realloc(b.p, cap));
    if (!q) return false;
    b.p = q;
    b.cap = cap;
    if (n) std::memcpy(b.p + b.n, d, n);
    b.n += n;
    b.p[b.n] = 0;
    return true;
}

// name == ":status", byte by byte up to the first difference (the NUL
// included), without a call.
inline bool is_status(const char *name) noexcept {
    static constexpr char status[] = ":status";
    for (std::size_t i = 0; i < sizeof status; i++)
        if (name[i] != status[i]) return false;
    return true;
}

inline int collect_header(void *user, const char *name, const char *value) noexcept {
    auto *c = static_cast<drannel_collect *>(user);
    if (!name) name = "";
    if (name[0] == ':' && is_status(name)) {
        if (value) c->code = std::strtol(value, nullptr, 10);
        return 0;
    }
    if (!value) value = "";
    if (!append(c->hdrs, name, std::strlen(name) + 1) ||
        !append(c->hdrs, value, std::strlen(value) + 1)) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

// The most the collector reserves ahead of a body from its Content-Length:
// a length above it (or a lying one) is met by growing as bodies grow.
inline constexpr std::size_t body_reserve_max = std::size_t{8} << 20;

// The Content-Length of a collected header block, when every Content-Length
// field in it is the same strict decimal (digits only, ASCII case folded in
// the name); a length past std::size_t's range is its largest value. No field,
// an empty or malformed one, or two that differ: nothing.
inline std::optional<std::size_t> block_length(const drannel_buf &hdrs) noexcept {
    std::optional<std::size_t> len;
    if (!hdrs.p) return len;
    const char *p = reinterpret_cast<const char *>(hdrs.p);
    const char *const end = p + hdrs.n;
    while (p < end) {
        const std::size_t nn = std::strlen(p);
        const char *v = p + nn + 1;
        if (v >= end) break;
        const std::size_t vn = std::strlen(v);
        if (fold_eq(std::string_view(p, nn), "content-length")) {
            if (vn == 0) return std::nullopt;
            std::size_t x = 0;
            for (std::size_t i = 0; i < vn; i++) {
                const unsigned d = static_cast<unsigned char>(v[i]) - unsigned{'0'};
                if (d > 9) return std::nullopt;
                x = x > (std::numeric_limits<std::size_t>::max() - d) / 10
                        ? std::numeric_limits<std::size_t>::max()
                        : x * 10 + d;
            }
            if (len && *len != x) return std::nullopt;
            len = x;
        }
        p = v + vn + 1;
    }
    return len;
}

// At a body's first piece of n bytes: one block for the whole body and its
// zero byte when the headers give its length, so a body is copied once and
// its block never doubles across the allocator's mmap threshold. The block
// holds at least the piece, at most the cap's worth (with a cap) and
// body_reserve_max. A reservation the heap refuses is left to the appends,
// which grow the block as before.
inline void reserve_body(drannel_collect &c, std::size_t n) noexcept {
    const std::optional<std::size_t> len = block_length(c.hdrs);
    if (!len) return;
    std::size_t want = std::min(*len, body_reserve_max);
    if (c.max) want = std::min(want, c.max);
    want = std::max(want, n);
    if (want > body_reserve_max || want + 1 <= 64) return;
    if (auto *q = static_cast<unsigned char *>(std::malloc(want + 1))) {
        q[0] = 0;
        c.body.p = q;
        c.body.cap = want + 1;
    }
}

// A body block that ended up more than twice the body it holds (a
// Content-Length above the body's real length) is cut to the body, so a kept
// response holds no more than growth by doubling would have left; a refused
// cut keeps the block as it is. (range() does not cut: its block is bounded
// by the cap and body_reserve_max.)
inline void fit_body(drannel_buf &b) noexcept {
    if (!b.p || b.cap <= 64 || b.cap / 2 <= b.n + 1) return;
    const std::size_t cap = std::max<std::size_t>(b.n + 1, 64);
    if (auto *q = static_cast<unsigned char *>(std::realloc(b.p, cap))) {
        b.p = q;
        b.cap = cap;
    }
}

inline int collect_body(void *user, const void *data, std::size_t n) noexcept {
    auto *c = static_cast<drannel_collect *>(user);
    const std::size_t have = c->body.n;
    if (c->max && (have > c->max || n > c->max - have)) {
        if (have < c->max) {
            if (c->body.cap == 0) reserve_body(*c, c->max - have);
            if (!append(c->body, data, c->max - have)) c->stopped = 1;
        }
        c->truncated = 1;
        return 1;
    }
    if (n == 0) return 0;
    if (c->body.cap == 0) reserve_body(*c, n);
    if (!append(c->body, data, n)) {
        c->stopped = 1;
        return 1;
    }
    return 0;
}

// A body that stopped for the cap or for memory, as the collector says.
inline std::optional<error> collector_error(const drannel_collect &c, long status) noexcept {
    if (c.stopped) return error(error_kind::no_memory, "out of memory", status);
    if (c.truncated) return error(error_kind::cap_reached, "body cap reached", status);
    return std::nullopt;
}

} // namespace detail

// ---- Responses ----------------------------------------------------------------

// One header of a response, as received.
struct header_field {
    std::string_view name;
    std::string_view value;
};

// The headers of a response in arrival order, over a collected header block
// (name NUL value NUL per header). Iterating yields header_field.
class header_list {
public:
    class iterator {
    public:
        using value_type = header_field;
        using difference_type = std::ptrdiff_t;
        iterator() noexcept = default;
        iterator(const char *p, const char *end) noexcept : p_(p), end_(end) { load(); }
        header_field operator*() const noexcept { return cur_; }
        iterator &operator++() noexcept {
            p_ = next_;
            load();
            return *this;
        }
        // Not const: std::forward_iterator asks `it++` to yield the iterator
        // type itself.
        iterator operator++(int) noexcept { // NOLINT(cert-dcl21-cpp)
            iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const iterator &o) const noexcept { return p_ == o.p_; }

    private:
        // An entry cut short (no NUL after its value) ends the list.
        void load() noexcept {
            if (p_ == end_) return;
            const void *z1 = std::memchr(p_, 0, static_cast<std::size_t>(end_ - p_));
            const char *v = z1 ? static_cast<const char *>(z1) + 1 : end_;
            const void *z2 = v < end_ ? std::memchr(v, 0, static_cast<std::size_t>(end_ - v)) : nullptr;
            if (!z1 || !z2) {
                p_ = end_;
                return;
            }
            cur_ = {std::string_view(p_, static_cast<std::size_t>(static_cast<const char *>(z1) - p_)),
                    std::string_view(v, static_cast<std::size_t>(static_cast<const char *>(z2) - v))};
            next_ = static_cast<const char *>(z2) + 1;
        }
        const char *p_ = nullptr;
        const char *end_ = nullptr;
        const char *next_ = nullptr;
        header_field cur_{};
    };

    explicit header_list(const drannel_buf *b) noexcept : b_(b) {}
    iterator begin() const noexcept {
        const char *p = reinterpret_cast<const char *>(b_->p);
        return p ? iterator(p, p + b_->n) : iterator();
    }
    iterator end() const noexcept {
        const char *p = reinterpret_cast<const char *>(b_->p);
        return p ? iterator(p + b_->n, p + b_->n) : iterator();
    }
    // The value of the first header named name, ASCII case folded
    // (drannel_hdrs_get); empty optional when there is none or the name holds
    // a zero byte or cannot be copied.
    std::optional<std::string_view> find(std::string_view name) const noexcept {
        const detail::c_text n(name);
        if (!n.ok()) return std::nullopt;
        const char *v = drannel_hdrs_get(b_, n.c_str());
        if (!v) return std::nullopt;
        return std::string_view(v);
    }

private:
    const drannel_buf *b_;
};

// A whole response: status, headers in order, body. Move-only; owns both
// blocks. A moved-from response has status 0, no headers and no body.
//
// The views it hands out (text(), body(), header(), headers()) point into
// the response and live as long as it does. On a temporary they are deleted,
// so that a view cannot outlive the response it came from:
//   auto r = t.get(url);
//   if (r) use(r->text());                 // the result holds the response
//   std::string_view v = t.get(url).value().text(); // does not compile
class response {
public:
    response() noexcept = default;
    response(long status, buffer &&headers, buffer &&body, bool truncated = false) noexcept
        : status_(status), hdrs_(std::move(headers)), body_(std::move(body)), truncated_(truncated) {}
    response(response &&o) noexcept
        : status_(std::exchange(o.status_, 0)), hdrs_(std::move(o.hdrs_)), body_(std::move(o.body_)),
          truncated_(std::exchange(o.truncated_, false)) {}
    response &operator=(response &&o) noexcept {
        status_ = std::exchange(o.status_, 0);
        hdrs_ = std::move(o.hdrs_);
        body_ = std::move(o.body_);
        truncated_ = std::exchange(o.truncated_, false);
        return *this;
    }

    long status() const noexcept { return status_; }
    // True for 200 to 299.
    bool ok() const noexcept { return status_ >= 200 && status_ <= 299; }
    // True when the body stops short of what the server sent because the
    // caller's cap was reached; only range() gives such a response (see there).
    bool truncated() const noexcept { return truncated_; }
    header_list headers() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return header_list(hdrs_.get()); }
    header_list headers() const && = delete;
    // The first header named name, case folded; see header_list::find.
    std::optional<std::string_view> header(std::string_view name) const & noexcept
        DRANNEL_HTTP_LIFETIMEBOUND {
        return header_list(hdrs_.get()).find(name);
    }
    std::optional<std::string_view> header(std::string_view name) const && = delete;
    std::span<const std::byte> body() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return body_.bytes(); }
    std::span<const std::byte> body() const && = delete;
    std::string_view text() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return body_.text(); }
    std::string_view text() const && = delete;
    // The body's block, handed over (released by the returned owner).
    buffer take_body() noexcept { return std::move(body_); }
    const drannel_buf &header_block() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return *hdrs_.get(); }
    const drannel_buf &header_block() const && = delete;

private:
    long status_ = 0;
    buffer hdrs_;
    buffer body_;
    bool truncated_ = false;
};

// A parsed Content-Range value (drannel_content_range); -1 means absent.
struct content_range {
    long long first = -1;
    long long last = -1;
    long long total = -1;
};

// The answer of range(): the response and its Content-Range, when the
// response carried one that parses. Its views, like a response's, are
// deleted on a temporary.
struct range_response {
    response resp;
    std::optional<content_range> range;

    long status() const noexcept { return resp.status(); }
    bool truncated() const noexcept { return resp.truncated(); }
    std::optional<std::string_view> header(std::string_view name) const & noexcept
        DRANNEL_HTTP_LIFETIMEBOUND {
        return resp.header(name);
    }
    std::optional<std::string_view> header(std::string_view name) const && = delete;
    std::span<const std::byte> body() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return resp.body(); }
    std::span<const std::byte> body() const && = delete;
    std::string_view text() const & noexcept DRANNEL_HTTP_LIFETIMEBOUND { return resp.text(); }
    std::string_view text() const && = delete;
};

// Opt-in check: a response outside 2xx becomes an error of kind status
// (carrying the status); errors pass through.
inline result<response> expect_2xx(result<response> r) noexcept {
    if (r && !r->ok()) return fail(error_kind::status, "status outside 2xx", r->status());
    return r;
}

// ---- Handlers -----------------------------------------------------------------

// What a handler may return besides void and bool.
enum class control { proceed, stop };

namespace detail {

template <class R>
constexpr int stop_code(R &&r) noexcept {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<D, bool>)
        return r ? 0 : 1;
    else if constexpr (std::is_same_v<D, control>)
        return r == control::stop ? 1 : 0;
    else
        static_assert(std::is_same_v<D, bool>, "a handler returns void, bool or control");
}

template <class F>
int call_header(F &f, const char *name, const char *value) {
    const std::string_view n = name ? name : "";
    const std::string_view v = value ? value : "";
    if constexpr (std::is_void_v<std::invoke_result_t<F &, std::string_view, std::string_view>>) {
        std::invoke(f, n, v);
        return 0;
    } else {
        return stop_code(std::invoke(f, n, v));
    }
}

template <class F>
int call_body(F &f, const void *data, std::size_t n) {
    if constexpr (std::is_invocable_v<F &, std::span<const std::byte>>) {
        const std::span<const std::byte> s(static_cast<const std::byte *>(data), data ? n : 0);
        if constexpr (std::is_void_v<std::invoke_result_t<F &, std::span<const std::byte>>>) {
            std::invoke(f, s);
            return 0;
        } else {
            return stop_code(std::invoke(f, s));
        }
    } else {
        const std::string_view s(static_cast<const char *>(data), data ? n : 0);
        if constexpr (std::is_void_v<std::invoke_result_t<F &, std::string_view>>) {
            std::invoke(f, s);
            return 0;
        } else {
            return stop_code(std::invoke(f, s));
        }
    }
}

// Keeps an exception a C++ handler throws inside a C callback, so that none
// crosses into the transport: guard() runs the handler and answers 1 (stop)
// for a throw, rethrow() raises it again once the request is back in C++.
// Without exceptions it keeps nothing and guard() only runs the handler.
class caught_exception {
public:
    template <class F>
    int guard(F &&f) noexcept {
#if DRANNEL_HTTP_EXCEPTIONS
        try {
            return std::forward<F>(f)();
        } catch (...) {
            caught_ = std::current_exception();
            return 1;
        }
#else
        return std::forward<F>(f)();
#endif
    }

    void rethrow() const {
#if DRANNEL_HTTP_EXCEPTIONS
        if (caught_) std::rethrow_exception(caught_);
#endif
    }

private:
#if DRANNEL_HTTP_EXCEPTIONS
    std::exception_ptr caught_;
#endif
};

// What both trampolines share through the record's user pointer.
template <class H, class B>
struct delivery {
    delivery(H *h, B *b) noexcept : on_header(h), on_body(b) {}
    H *on_header;
    B *on_body;
    bool stopped = false;
    caught_exception caught;

    int note(int r) noexcept {
        stopped = stopped || r != 0;
        return r;
    }
};

template <class H, class B>
int header_trampoline(void *user, const char *name, const char *value) noexcept {
    auto *d = static_cast<delivery<H, B> *>(user);
    return d->caught.guard([&] { return d->note(call_header(*d->on_header, name, value)); });
}

template <class H, class B>
int body_trampoline(void *user, const void *data, std::size_t n) noexcept {
    auto *d = static_cast<delivery<H, B> *>(user);
    return d->caught.guard([&] { return d->note(call_body(*d->on_body, data, n)); });
}

inline long clamp_ms(std::chrono::milliseconds d) noexcept {
    const auto c = d.count();
    if (c > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    if (c < 0) return 0;
    return static_cast<long>(c);
}

// Time arithmetic on values that come from outside (a server's Retry-After,
// a caller's limits, an injected clock) saturates at the limits of the type
// instead of wrapping: a sum or difference that would overflow is the
// largest (or smallest) value, never a time in the past.
template <class T>
constexpr T sat_add(T a, T b) noexcept {
    T r{};
    if (__builtin_add_overflow(a, b, &r))
        return b > T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}
template <class T>
constexpr T sat_sub(T a, T b) noexcept {
    T r{};
    if (__builtin_sub_overflow(a, b, &r))
        return b < T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return r;
}

// to - from, saturated: two readings of any clock, whatever they hold.
template <class Clock, class Duration>
constexpr Duration elapsed(std::chrono::time_point<Clock, Duration> from,
                           std::chrono::time_point<Clock, Duration> to) noexcept {
    return Duration(sat_sub(to.time_since_epoch().count(), from.time_since_epoch().count()));
}

// True when at least `interval` lies between `from` and `to` (to earlier
// than from: never). Compared in whole milliseconds, so that no conversion
// of the interval to the clock's finer unit can overflow.
template <class Clock, class Duration>
constexpr bool at_least(std::chrono::time_point<Clock, Duration> from,
                        std::chrono::time_point<Clock, Duration> to,
                        std::chrono::milliseconds interval) noexcept {
    const Duration d = elapsed(from, to);
    if (d < Duration::zero()) return false;
    return std::chrono::floor<std::chrono::milliseconds>(d) >= interval;
}

// Header pointers of one request, on the stack up to 16 lines. small is left
// uninitialised: fill() writes the entries it hands out, and zeroing them
// would cost every request the stores.
struct line_array {
    const char *small[16];
    const char **heap = nullptr;
    // cppcheck-suppress uninitMemberVar ; small is written by fill() before use
    line_array() = default;
    line_array(const line_array &) = delete;
    line_array &operator=(const line_array &) = delete;
    ~line_array() { std::free(heap); }
};

} // namespace detail

// ---- Progress -----------------------------------------------------------------

// Bytes received so far and the expected total, when the headers told it.
struct progress_info {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

// Counts body bytes and reports them at most once per interval (the first
// piece at once, then whenever interval has passed since the last report;
// an interval of zero or less reports every piece), plus a final report from
// finish(). The total comes from the complete length of Content-Range
// (drannel_content_range) when the response has one, else from
// Content-Length. A response whose Content-Range starts at byte N counts from
// N, so that a resumed or ranged stream ends at its total. The
// whole-exchange helpers call reset() before each attempt, so a meter used
// with a retry policy counts the last attempt alone. The clock is
// injectable for tests.
class progress_meter {
public:
    using clock = std::chrono::steady_clock;
    using report_fn = std::function<void(const progress_info &)>;
    using clock_fn = std::function<clock::time_point()>;

    explicit progress_meter(report_fn report,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                            clock_fn now = {})
        : report_(std::move(report)), now_(std::move(now)), interval_(interval) {}

    // Learns the total (and the first position) from one header as delivered
    // (name case folded).
    void header(std::string_view name, std::string_view value) noexcept {
        if (detail::fold_eq(name, "Content-Range")) {
            const detail::c_text v(value);
            if (v.ok()) content_range_value(v.c_str());
        } else if (detail::fold_eq(name, "Content-Length")) {
            content_length_value(value);
        }
        update();
    }

    // Learns the same from a collected header block (drannel_hdrs_get).
    void headers(const drannel_buf &block) noexcept {
        if (const char *v = drannel_hdrs_get(&block, "Content-Length")) content_length_value(v);
        if (const char *v = drannel_hdrs_get(&block, "Content-Range")) content_range_value(v);
        update();
    }

    // Counts n more bytes; reports when due.
    void add(std::size_t n) {
        count_ = detail::sat_add(count_, std::uint64_t{n});
        info_.received = detail::sat_add(base_, count_);
        const clock::time_point t = now();
        if (!reported_ || interval_ <= std::chrono::milliseconds::zero() ||
            detail::at_least(last_, t, interval_))
            emit(t);
    }

    // Reports the final count unless it was the last one reported.
    void finish() {
        if (!reported_ || last_count_ != info_.received) emit(now());
    }

    // Forgets the count, the total and the last report, as for a new response.
    void reset() noexcept {
        info_ = progress_info{};
        range_total_.reset();
        length_.reset();
        base_ = 0;
        count_ = 0;
        reported_ = false;
        last_ = clock::time_point{};
        last_count_ = 0;
    }

    const progress_info &info() const noexcept { return info_; }

private:
    void update() noexcept {
        // Without a complete length, a part's Content-Length ends the count
        // at its last byte, base_ past the first.
        info_.total = range_total_ ? range_total_ : length_;
        if (!range_total_ && length_) info_.total = detail::sat_add(base_, *length_);
        info_.received = detail::sat_add(base_, count_);
    }
    void content_range_value(const char *v) noexcept {
        long long a = 0;
        long long b = 0;
        long long t = 0;
        if (drannel_content_range(v, &a, &b, &t) != 0) return;
        if (t >= 0) range_total_ = static_cast<std::uint64_t>(t);
        if (a >= 0) base_ = static_cast<std::uint64_t>(a);
    }
    void content_length_value(std::string_view value) noexcept {
        std::uint64_t n = 0;
        bool any = false;
        for (char c : value) {
            if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                any = false;
                break;
            }
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            any = true;
        }
        if (any) length_ = n;
    }

    clock::time_point now() const { return now_ ? now_() : clock::now(); }
    void emit(clock::time_point t) {
        reported_ = true;
        last_ = t;
        last_count_ = info_.received;
        if (report_) report_(info_);
    }

    report_fn report_;
    clock_fn now_;
    std::chrono::milliseconds interval_;
    progress_info info_;
    std::optional<std::uint64_t> range_total_;
    std::optional<std::uint64_t> length_;
    std::uint64_t base_ = 0;  // the first position, from Content-Range
    std::uint64_t count_ = 0; // bytes counted since the last reset
    bool reported_ = false;
    clock::time_point last_{};
    std::uint64_t last_count_ = 0;
};

// A header and a body handler that feed meter and then pass on to the
// caller's body handler: the adapter for send().
//   auto [h, b] = with_progress(meter, [&](std::span<const std::byte> d) { ... });
template <class Body>
auto with_progress(progress_meter &meter, Body body) {
    auto h = [&meter](std::string_view name, std::string_view value) { meter.header(name, value); };
    auto b = [&meter, body = std::move(body)](std::span<const std::byte> d) mutable {
        meter.add(d.size());
        return detail::call_body(body, d.data(), d.size()) ? control::stop : control::proceed;
    };
    return std::pair{std::move(h), std::move(b)};
}

// ---- Retries ------------------------------------------------------------------

// When and how often a whole exchange is tried again: after a transport
// failure or a status 408, 429, 500, 502, 503 or 504; never after a refusal,
// a stop, a cap or exhausted memory. The wait before try k+1 (k from 1) is a
// uniformly random part of min(max_delay, base_delay * 2^(k-1)) ("full
// jitter"), unless the response carried Retry-After (delta seconds or an
// IMF-fixdate HTTP-date): then the server's wait is used, provided it is no
// longer than max_delay. A server that asks for a longer wait gets no
// further try: its answer is returned as it is, so that a Retry-After of
// days cannot hold the caller. No try starts after the deadline, and no wait
// is begun that would end past it: the last result is returned instead (the
// time spent is the clock's, and never less than the waits themselves).
// Methods other than GET, HEAD, OPTIONS, TRACE, PUT and DELETE are tried
// once unless retry_non_idempotent is set. Durations of zero or less mean
// none (a negative max_delay is 0; a deadline of 0 or less is no deadline);
// every sum and product of them saturates, so milliseconds::max() in any
// member means "as long as the type can say". The clocks, the sleep and the
// random source are injectable; left empty they are steady_clock,
// system_clock, std::this_thread::sleep_for and a generator seeded per
// thread (a random source's value outside [0, 1), NaN included, is taken as
// the nearest bound).
struct retry_policy {
    int max_attempts = 3;
    std::chrono::milliseconds base_delay{100};
    std::chrono::milliseconds max_delay{10000}; // also the longest Retry-After honoured
    std::chrono::milliseconds deadline{0};      // overall, from the first try; 0: none
    bool retry_non_idempotent = false;

    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::chrono::system_clock::time_point()> wall_now; // for HTTP-dates
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<double()> random; // uniform in [0, 1)
};

// True for the methods RFC 9110 calls idempotent.
inline bool idempotent(std::string_view method) noexcept {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

// True for the statuses worth another try.
constexpr bool retryable_status(long s) noexcept {
    return s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

namespace detail {

inline int two_digits(std::string_view s, std::size_t at) noexcept {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
        return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to y-m-d (proleptic Gregorian).
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" as seconds since the epoch.
inline std::optional<long long> parse_imf_fixdate(std::string_view s) noexcept {
    static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' ||
        s[16] != ' ' || s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    const int day = two_digits(s, 5);
    const int yh = two_digits(s, 12);
    const int yl = two_digits(s, 14);
    const long long hh = two_digits(s, 17);
    const long long mm = two_digits(s, 20);
    const long long ss = two_digits(s, 23);
    const std::size_t mon = months.find(s.substr(8, 3));
    if (day < 1 || day > 31 || yh < 0 || yl < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
        ss < 0 || ss > 60 || mon == std::string_view::npos || mon % 3)
        return std::nullopt;
    // Through int, so that no cast is a no-op where size_t is unsigned int.
    const int month = static_cast<int>(mon / 3) + 1;
    const long long days = days_from_civil(yh * 100 + yl, static_cast<unsigned>(month),
                                           static_cast<unsigned>(day));
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

} // namespace detail

// The wait a Retry-After value asks for: delta seconds, or an HTTP-date
// (IMF-fixdate) against wall_now (a date in the past: no wait). Never
// negative; a number of seconds too large for milliseconds saturates at the
// largest whole second that fits. Empty optional for a value of neither
// form. The policy decides what to do with a wait (see retry_policy).
inline std::optional<std::chrono::milliseconds> retry_after(
    std::string_view v, std::chrono::system_clock::time_point wall_now) noexcept {
    using ms = std::chrono::milliseconds;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    if (v.front() >= '0' && v.front() <= '9') {
        constexpr long long most = ms::max().count() / 1000;
        long long s = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            const int d = c - '0';
            s = s > (most - d) / 10 ? most : s * 10 + d;
        }
        return ms(s * 1000);
    }
    const std::optional<long long> at = detail::parse_imf_fixdate(v);
    if (!at) return std::nullopt;
    const long long now_ms =
        std::chrono::floor<ms>(wall_now.time_since_epoch()).count();
    const long long wait = detail::sat_sub(*at * 1000, now_ms);
    return ms(wait > 0 ? wait : 0);
}

namespace detail {

inline double default_random() noexcept {
    thread_local std::uint64_t s = 0;
    if (!s)
        s = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&s) ^ 0x9E3779B97F4A7C15ULL;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * 0x1.0p-53;
}

// floor(a * b / 2^53) for a below 2^53, from the exact 128-bit product of
// 32-bit halves (which every target has, unlike a 128-bit integer type).
constexpr std::uint64_t mul_shr53(std::uint64_t a, std::uint64_t b) noexcept {
    constexpr std::uint64_t low32 = 0xFFFFFFFFU;
    const std::uint64_t a0 = a & low32;
    const std::uint64_t a1 = a >> 32;
    const std::uint64_t b0 = b & low32;
    const std::uint64_t b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0;
    const std::uint64_t p01 = a0 * b1;
    const std::uint64_t p10 = a1 * b0;
    const std::uint64_t p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & low32) + (p10 & low32);
    const std::uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    const std::uint64_t lo = (mid << 32) | (p00 & low32);
    return (hi << 11) | (lo >> 53);
}

// The jittered wait before try k+1: a random part of bound = min(max_delay,
// base_delay * 2^(k-1)), doubled without overflow. For a draw u in (0, 1)
// the wait is floor(floor(u * 2^53) * bound / 2^53) milliseconds, in integer
// arithmetic: scaling a double by 2^53 is exact, so every FPU (x87's excess
// precision included) gives the same wait.
inline std::chrono::milliseconds backoff(const retry_policy &p, int k,
                                         std::chrono::milliseconds max_delay) {
    using ms = std::chrono::milliseconds;
    const ms::rep top = max_delay.count();
    ms::rep cap = std::min(std::max(p.base_delay.count(), ms::rep{0}), top);
    for (int i = 1; i < k && cap > 0 && cap < top; i++) cap = cap > top / 2 ? top : cap * 2;
    const double u = p.random ? p.random() : default_random();
    if (!(u > 0)) return ms::zero(); // NaN too
    if (u >= 1) return ms(cap);
    const auto share = static_cast<std::uint64_t>(u * 0x1.0p53); // below 2^53
    return ms(static_cast<ms::rep>(mul_shr53(share, static_cast<std::uint64_t>(cap))));
}

} // namespace detail

// Runs attempt() (returning result<response> or result<range_response>) as
// the policy allows for method, and returns the last result.
template <class F>
auto retry(const retry_policy &p, std::string_view method, F &&attempt) {
    using clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;
    const auto now = [&p] { return p.now ? p.now() : clock::now(); };
    const clock::time_point start = now();
    const int tries = (idempotent(method) || p.retry_non_idempotent) && p.max_attempts > 1
                          ? p.max_attempts
                          : 1;
    const ms max_delay = std::max(p.max_delay, ms::zero());
    ms slept = ms::zero(); // what the waits alone took
    auto r = attempt();
    for (int k = 1; k < tries; k++) {
        std::optional<ms> wait;
        if (r) {
            if (!retryable_status(r->status())) break;
            if (const auto ra = r->header("Retry-After")) {
                wait = retry_after(*ra, p.wall_now ? p.wall_now() : std::chrono::system_clock::now());
                if (wait && *wait > max_delay) break;
            }
        } else if (r.error().kind() != error_kind::transport) {
            break;
        }
        if (!wait) wait = detail::backoff(p, k, max_delay);
        if (p.deadline > ms::zero()) {
            // What remains of the deadline, against the wait: a time point
            // plus an outside duration could overflow the clock. The waits
            // count in full even where the clock cannot show them (a clock
            // that saturates or stands still).
            const ms spent = std::max(std::chrono::ceil<ms>(detail::elapsed(start, now())), slept);
            if (spent >= p.deadline || *wait > p.deadline - spent) break;
        }
        if (p.sleep)
            p.sleep(*wait);
        else
            std::this_thread::sleep_for(*wait);
        slept = ms(detail::sat_add(slept.count(), wait->count()));
        r = attempt();
    }
    return r;
}

// What the whole-exchange helpers take besides the request: a body cap
// (0: none; a longer body is the error cap_reached, except as range() says),
// a retry policy, a meter that sees the headers and every body piece, the
// time limits of the request record (zero or less: the transport's default;
// for request(), a limit set here takes the place of the builder's), and
// whether the connection is kept for later requests
// (DRANNEL_HTTP_F_KEEP_ALIVE: on unless this or the builder turns it off).
struct options {
    std::size_t body_cap = 0;
    const retry_policy *retry = nullptr;
    progress_meter *progress = nullptr;
    std::chrono::milliseconds timeout{0};         // the whole exchange
    std::chrono::milliseconds connect_timeout{0}; // connecting alone
    std::chrono::milliseconds stall{0};           // the stall window
    bool keep_alive = true;
};

// ---- Requests -----------------------------------------------------------------

namespace detail {

// RFC 9110 tchar: the bytes of a header name or a method.
constexpr bool tchar(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

// RFC 6750 b64token: one or more of letters, digits and "-._~+/", then any
// number of "=".
constexpr bool b64token(std::string_view t) noexcept {
    std::size_t i = 0;
    for (; i < t.size(); i++) {
        const auto c = static_cast<unsigned char>(t[i]);
        const bool body = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!body) break;
    }
    if (i == 0) return false;
    for (; i < t.size(); i++)
        if (t[i] != '=') return false;
    return true;
}

// Why drannel_header_line refused a name and value (neither holding a zero
// byte): the name's fault when it has one, else the value's.
inline const char *header_fault(std::string_view name) noexcept {
    if (name.empty()) return "the name is empty";
    if (!std::all_of(name.begin(), name.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); }))
        return "the name is not a token";
    return "the value holds a control byte";
}

// How much of a header name a refusal quotes.
inline constexpr std::size_t quoted_name_max = 64;

// "bad header 2 \"X Y\": the name is not a token": the refusal of the line
// at index (from 0) of a request, its name quoted with every byte outside
// printable ASCII, the quote and the backslash written as \xHH, and cut
// with "..." past quoted_name_max bytes. No name (it could not be kept):
// the index alone.
inline error header_error(std::size_t index, const std::optional<std::string_view> &name,
                          std::string_view why) noexcept {
    char text[error::max_message + 1];
    std::size_t n = 0;
    const auto put = [&](std::string_view s) { n += s.copy(text + n, error::max_message - n); };
    put("bad header ");
    char num[24];
    const auto done = std::to_chars(num, num + sizeof num, index);
    put(std::string_view(num, static_cast<std::size_t>(done.ptr - num)));
    if (name) {
        static constexpr char digits[] = "0123456789abcdef";
        put(" \"");
        const std::string_view shown = name->substr(0, quoted_name_max);
        for (char ch : shown) {
            const auto c = static_cast<unsigned char>(ch);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                put(std::string_view(&ch, 1));
            } else {
                const char esc[4] = {'\\', 'x', digits[c >> 4], digits[c & 15]};
                put(std::string_view(esc, 4));
            }
        }
        if (name->size() > shown.size()) put("...");
        put("\"");
    }
    put(": ");
    put(why);
    return error(error_kind::refused, std::string_view(text, n));
}

} // namespace detail

// Builds one request: method, URL, header lines, body, credentials, limits
// and flags. Every string is copied into one malloc'd block it owns (a
// drannel_buf); lines are validated as they are added. The first refusal (or
// failed copy) sticks: the request then sends nothing and reports it. Copying
// a builder copies the block (memory running out makes the copy report
// no_memory); a moved-from builder has no method and no URL.
//
// What the transport manages is refused here rather than dropped on the way:
// a line named Host, Content-Length, Authorization or Accept-Encoding (in any
// case) never reaches the wire through the libcurl transport, so header()
// refuses it with managed_header()'s message, which says what to use
// instead. Connections are kept for later requests
// (DRANNEL_HTTP_F_KEEP_ALIVE) unless keep_alive(false) says otherwise.
class request_builder {
public:
    request_builder() noexcept = default;
    request_builder(std::string_view method, std::string_view url) noexcept {
        this->method(method);
        this->url(url);
    }
    request_builder(const request_builder &o) noexcept { copy_from(o); }
    request_builder &operator=(const request_builder &o) noexcept {
        if (this != &o) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            copy_from(o);
        }
        return *this;
    }
    request_builder(request_builder &&o) noexcept { steal(o); }
    request_builder &operator=(request_builder &&o) noexcept {
        if (this != &o) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            steal(o);
        }
        return *this;
    }
    ~request_builder() {
        drannel_buf_free(&arena_);
        drannel_buf_free(&lines_);
    }

    // The method, checked with drannel_method_ok ("bad method").
    request_builder &method(std::string_view m) noexcept {
        method_ = put(m);
        if (method_ != none && !drannel_method_ok(at(method_))) refuse("bad method");
        return *this;
    }
    // The URL: non-empty, no byte below 0x21 and no 0x7F ("bad URL").
    request_builder &url(std::string_view u) noexcept {
        if (!detail::url_ok(u)) return refuse("bad URL");
        url_ = put(u);
        return *this;
    }
    // A header from name and value, made into "name: value" by
    // drannel_header_line; an empty value (or one of blanks only) into
    // "name;", libcurl's form for a line with an empty value, which it sends
    // as "name:" (for "name:" alone it sends nothing). A line the transport
    // manages (Host, Content-Length, Authorization, Accept-Encoding, any
    // case) is refused with managed_header(name)'s message; one drannel_header_line refuses
    // (or holding a zero byte) with "bad header N \"name\": why", N its index
    // among the lines from 0 (see detail::header_error). A second line of a
    // name is a second line on the wire: replace_header() sets one.
    request_builder &header(std::string_view name, std::string_view value) noexcept {
        if (name.find('\0') != std::string_view::npos)
            return refuse_header(name, "a zero byte in the name");
        if (value.find('\0') != std::string_view::npos)
            return refuse_header(name, "a zero byte in the value");
        if (const char *why = managed_header(name)) return refuse(why);
        // Both views are read after appends that may move the block.
        if (inside(name) || inside(value)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(name, {}, {});
            const std::size_t b = tmp.put_raw(value, {}, {});
            if (a == none || b == none) return oom();
            return header({tmp.at(a), name.size()}, {tmp.at(b), value.size()});
        }
        const std::size_t line = arena_.n;
        const std::size_t len = name.size() + 2 + value.size();
        // The line, then NUL-terminated copies of name and value for the check;
        // drannel_header_line rewrites the line in place from those copies.
        const std::size_t n_at = put_raw(name, ": ", value);
        const std::size_t name_at = put(name);
        const std::size_t value_at = put(value);
        if (n_at == none || name_at == none || value_at == none) return *this;
        char *b = reinterpret_cast<char *>(arena_.p);
        if (drannel_header_line(b + name_at, b + value_at, b + line, len + 1) != 0) {
            arena_.n = line;
            return refuse_header(name, detail::header_fault(name));
        }
        if (value.find_first_not_of(' ') == std::string_view::npos) {
            b[line + name.size()] = ';';
            b[line + name.size() + 1] = '\0';
            arena_.n = line + name.size() + 2;
        } else {
            arena_.n = line + len + 1;
        }
        if (drannel_buf_add(&lines_, &line, sizeof line) != 0) return oom();
        return *this;
    }
    // A complete line "Name: value" (blanks after the colon optional), split at
    // its first colon and added as header(name, value); a line without a
    // colon is refused as a bad header named by its leading token bytes
    // alone, so that a value ("Authorization Bearer ...") never reaches the
    // message.
    request_builder &header(std::string_view line) noexcept {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            std::size_t k = 0;
            while (k < line.size() && detail::tchar(static_cast<unsigned char>(line[k]))) k++;
            return refuse_header(line.substr(0, k), "no colon in the line");
        }
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return header(line.substr(0, colon), value);
    }
    // Sets the one line named name (ASCII case folded): made and checked as
    // header(name, value) does, it takes the place of the first line of that
    // name and every later one is dropped; with none, it is added at the end.
    // A refusal leaves the lines as they were (and sticks, as header()'s do).
    request_builder &replace_header(std::string_view name, std::string_view value) noexcept {
        if (inside(name) || inside(value)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(name, {}, {});
            const std::size_t b = tmp.put_raw(value, {}, {});
            if (a == none || b == none) return oom();
            return replace_header({tmp.at(a), name.size()}, {tmp.at(b), value.size()});
        }
        const std::size_t before = line_count();
        header(name, value);
        if (line_count() != before + 1) return *this;
        const std::size_t fresh = line_at(before);
        lines_.n = before * sizeof(std::size_t);
        for (std::size_t i = 0; i < before; i++) {
            if (!line_named(line_at(i), name)) continue;
            std::memcpy(lines_.p + i * sizeof fresh, &fresh, sizeof fresh);
            drop_lines(name, i + 1);
            return *this;
        }
        lines_.n = (before + 1) * sizeof(std::size_t);
        return *this;
    }
    // Drops every line named name (ASCII case folded); none: nothing changes.
    request_builder &remove_header(std::string_view name) noexcept {
        drop_lines(name, 0);
        return *this;
    }
    // The body as bytes or as text; an empty one is an empty body, which is
    // not the same as none.
    request_builder &body(std::span<const std::byte> b) noexcept {
        body_ = put({reinterpret_cast<const char *>(b.data()), b.size()}, true);
        body_len_ = b.size();
        return *this;
    }
    request_builder &body(std::string_view text) noexcept {
        return body(std::as_bytes(std::span<const char>(text.data(), text.size())));
    }
    request_builder &no_body() noexcept {
        body_ = none;
        body_len_ = 0;
        return *this;
    }
    // User name and password for HTTP authentication, Basic or Digest as the
    // server asks ("bad credentials" when either holds a zero byte). Takes
    // the place of a bearer token given before.
    request_builder &credentials(std::string_view user, std::string_view password) noexcept {
        if (user.find('\0') != std::string_view::npos ||
            password.find('\0') != std::string_view::npos)
            return refuse("bad credentials");
        if (inside(user) || inside(password)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(user, {}, {});
            const std::size_t b = tmp.put_raw(password, {}, {});
            if (a == none || b == none) return oom();
            return credentials({tmp.at(a), user.size()}, {tmp.at(b), password.size()});
        }
        user_ = put(user);
        pass_ = put(password);
        flags_ &= ~std::uint32_t{DRANNEL_HTTP_F_BEARER};
        return *this;
    }
    // A bearer token (RFC 6750), sent by the libcurl transport as
    // "Authorization: Bearer <token>": the record carries it as password,
    // with no user name and DRANNEL_HTTP_F_BEARER set. A token that is not a
    // b64token (one or more of letters, digits and "-._~+/", then only "=")
    // is refused with "bad bearer token", as the transport would refuse it.
    // Takes the place of credentials given before. A library older than the
    // flag sends no credentials at all (the server answers 401).
    request_builder &bearer(std::string_view token) noexcept {
        if (!detail::b64token(token)) return refuse("bad bearer token");
        if (inside(token)) {
            request_builder tmp;
            const std::size_t a = tmp.put_raw(token, {}, {});
            if (a == none) return oom();
            return bearer({tmp.at(a), token.size()});
        }
        const std::size_t t = put(token);
        if (t == none) return *this;
        user_ = none;
        pass_ = t;
        flags_ |= DRANNEL_HTTP_F_BEARER;
        return *this;
    }
    request_builder &no_credentials() noexcept {
        user_ = pass_ = none;
        flags_ &= ~std::uint32_t{DRANNEL_HTTP_F_BEARER};
        return *this;
    }
    // Limits; zero (the default) is the transport's default, as in the record.
    request_builder &timeout(std::chrono::milliseconds d) noexcept {
        timeout_ms_ = detail::clamp_ms(d);
        return *this;
    }
    request_builder &connect_timeout(std::chrono::milliseconds d) noexcept {
        connect_ms_ = detail::clamp_ms(d);
        return *this;
    }
    request_builder &stall(std::chrono::milliseconds d) noexcept {
        stall_ms_ = detail::clamp_ms(d);
        return *this;
    }
    // DRANNEL_HTTP_F_COMPRESS and DRANNEL_HTTP_F_NO_STALL.
    request_builder &compress(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_COMPRESS, on); }
    request_builder &no_stall(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_NO_STALL, on); }
    // DRANNEL_HTTP_F_KEEP_ALIVE, on by default: the libcurl transport serves
    // the request on a kept connection to the same scheme, host and port when
    // it has one, and keeps the connection afterwards. Off: a new connection,
    // closed after the exchange.
    request_builder &keep_alive(bool on = true) noexcept { return flag(DRANNEL_HTTP_F_KEEP_ALIVE, on); }

    // The method as set (empty when none), for retry().
    std::string_view method_name() const noexcept {
        return method_ == none ? std::string_view() : std::string_view(at(method_));
    }
    // The refusal that sticks, if any.
    std::optional<error> problem() const noexcept {
        if (bad_ && bad_header_) {
            std::optional<std::string_view> name;
            if (bad_name_ != none) name = std::string_view(at(bad_name_), bad_name_len_);
            return detail::header_error(bad_index_, name, bad_);
        }
        if (bad_) return error(bad_kind_, bad_);
        if (method_ == none) return error(error_kind::refused, "missing method");
        if (url_ == none) return error(error_kind::refused, "missing URL");
        return std::nullopt;
    }

    // Fills rq (zeroed first) and lines from this builder; pointers stay valid
    // while the builder is neither changed nor destroyed. Returns an error
    // when the builder has a problem or the line array cannot be allocated.
    std::optional<error> fill(drannel_http_request &rq, detail::line_array &lines) const noexcept {
        if (auto e = problem()) return e;
        rq = detail::blank_request;
        rq.method = at(method_);
        rq.url = at(url_);
        const std::size_t count = line_count();
        if (count) {
            const char **arr = lines.small;
            if (count > std::size(lines.small)) {
                lines.heap = static_cast<const char **>(std::malloc(count * sizeof(const char *)));
                if (!lines.heap) return error(error_kind::no_memory, "out of memory");
                arr = lines.heap;
            }
            for (std::size_t i = 0; i < count; i++) arr[i] = at(line_at(i));
            rq.headers = arr;
            rq.header_count = count;
        }
        if (body_ != none) {
            rq.body = arena_.p + body_;
            rq.body_len = body_len_;
        }
        if (flags_ & DRANNEL_HTTP_F_BEARER) {
            if (pass_ != none) rq.password = at(pass_);
        } else if (user_ != none) {
            rq.username = at(user_);
            rq.password = at(pass_);
        }
        rq.timeout_ms = timeout_ms_;
        rq.connect_timeout_ms = connect_ms_;
        rq.stall_ms = stall_ms_;
        rq.flags = flags_;
        return std::nullopt;
    }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static constexpr std::uint32_t default_flags = DRANNEL_HTTP_F_KEEP_ALIVE;

    const char *at(std::size_t off) const noexcept {
        return reinterpret_cast<const char *>(arena_.p) + off;
    }
    std::size_t line_count() const noexcept { return lines_.n / sizeof(std::size_t); }
    std::size_t line_at(std::size_t i) const noexcept {
        std::size_t off;
        std::memcpy(&off, lines_.p + i * sizeof off, sizeof off);
        return off;
    }
    // The line at off is named name: its text up to the colon, case folded.
    bool line_named(std::size_t off, std::string_view name) const noexcept {
        const std::string_view line(at(off));
        // "name: value", or "name;" for an empty value.
        return detail::fold_eq(line.substr(0, line.find_first_of(":;")), name);
    }
    // Drops the lines named name from index `from` on, keeping the order of the rest.
    void drop_lines(std::string_view name, std::size_t from) noexcept {
        const std::size_t count = line_count();
        std::size_t kept = from;
        for (std::size_t i = from; i < count; i++) {
            const std::size_t off = line_at(i);
            if (line_named(off, name)) continue;
            std::memcpy(lines_.p + kept * sizeof off, &off, sizeof off);
            kept++;
        }
        if (kept < count) lines_.n = kept * sizeof(std::size_t);
    }
    request_builder &refuse(const char *why) noexcept {
        if (!bad_) {
            bad_ = why;
            bad_kind_ = error_kind::refused;
        }
        return *this;
    }
    // A refused header line: the reason, the index it would have had, and
    // (when it can be kept) the start of its name for the message.
    request_builder &refuse_header(std::string_view name, const char *why) noexcept {
        if (bad_) return *this;
        refuse(why);
        bad_header_ = true;
        bad_index_ = line_count();
        const std::string_view kept = name.substr(0, detail::quoted_name_max + 1);
        bad_name_ = stash(kept);
        bad_name_len_ = kept.size();
        return *this;
    }
    request_builder &oom() noexcept {
        if (!bad_ || bad_kind_ != error_kind::no_memory) {
            bad_ = "out of memory";
            bad_kind_ = error_kind::no_memory;
            bad_header_ = false;
        }
        return *this;
    }
    request_builder &flag(std::uint32_t f, bool on) noexcept {
        flags_ = on ? (flags_ | f) : (flags_ & ~f);
        return *this;
    }
    bool inside(std::string_view s) const noexcept {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data());
        return p && arena_.p && p >= arena_.p && p < arena_.p + arena_.cap;
    }
    // Copies s and a NUL into the block; its offset, or none when memory ran
    // out (or s holds a zero byte, unless it is a body).
    std::size_t put(std::string_view s, bool bytes = false) noexcept {
        if (!bytes && s.find('\0') != std::string_view::npos) {
            refuse("bad request: zero byte in a text");
            return none;
        }
        return put_raw(s, {}, {});
    }
    std::size_t put_raw(std::string_view a, std::string_view b, std::string_view c) noexcept {
        // A view into the block itself would move under drannel_buf_add.
        if (inside(a) || inside(b) || inside(c)) {
            request_builder copy;
            const std::size_t pos = copy.put_raw(a, b, c);
            if (pos == none) {
                oom();
                return none;
            }
            return put_raw({copy.at(pos), a.size() + b.size() + c.size()}, {}, {});
        }
        const std::size_t off = arena_.n;
        if (drannel_buf_add(&arena_, a.data(), a.size()) != 0 ||
            drannel_buf_add(&arena_, b.data(), b.size()) != 0 ||
            drannel_buf_add(&arena_, c.data(), c.size()) != 0 || drannel_buf_addc(&arena_, 0) != 0) {
            arena_.n = off;
            if (arena_.p) arena_.p[off] = 0;
            oom();
            return none;
        }
        return off;
    }
    // put_raw for the text of a message: no copy (none) when memory runs
    // out, and the builder's state is left alone.
    std::size_t stash(std::string_view s) noexcept {
        if (inside(s)) {
            char *t = drannel_strndup(s.data(), s.size());
            if (!t) return none;
            const std::size_t r = stash({t, s.size()});
            std::free(t);
            return r;
        }
        const std::size_t off = arena_.n;
        if (drannel_buf_add(&arena_, s.data(), s.size()) != 0 || drannel_buf_addc(&arena_, 0) != 0) {
            arena_.n = off;
            if (arena_.p) arena_.p[off] = 0;
            return none;
        }
        return off;
    }
    void copy_from(const request_builder &o) noexcept {
        arena_ = drannel_buf{};
        lines_ = drannel_buf{};
        scalars_from(o);
        if ((o.arena_.n && drannel_buf_add(&arena_, o.arena_.p, o.arena_.n) != 0) ||
            (o.lines_.n && drannel_buf_add(&lines_, o.lines_.p, o.lines_.n) != 0)) {
            drannel_buf_free(&arena_);
            drannel_buf_free(&lines_);
            method_ = url_ = body_ = user_ = pass_ = bad_name_ = none;
            bad_ = "out of memory";
            bad_kind_ = error_kind::no_memory;
            bad_header_ = false;
        }
    }
    void steal(request_builder &o) noexcept {
        arena_ = std::exchange(o.arena_, drannel_buf{});
        lines_ = std::exchange(o.lines_, drannel_buf{});
        scalars_from(o);
        o.method_ = o.url_ = o.body_ = o.user_ = o.pass_ = o.bad_name_ = none;
        o.flags_ = default_flags;
        o.bad_ = nullptr;
        o.bad_header_ = false;
    }
    void scalars_from(const request_builder &o) noexcept {
        method_ = o.method_;
        url_ = o.url_;
        body_ = o.body_;
        body_len_ = o.body_len_;
        user_ = o.user_;
        pass_ = o.pass_;
        timeout_ms_ = o.timeout_ms_;
        connect_ms_ = o.connect_ms_;
        stall_ms_ = o.stall_ms_;
        flags_ = o.flags_;
        bad_ = o.bad_;
        bad_kind_ = o.bad_kind_;
        bad_header_ = o.bad_header_;
        bad_index_ = o.bad_index_;
        bad_name_ = o.bad_name_;
        bad_name_len_ = o.bad_name_len_;
    }

    drannel_buf arena_{}; // every string, each followed by a NUL
    drannel_buf lines_{}; // offsets (std::size_t) of the header lines in arena_
    std::size_t method_ = none;
    std::size_t url_ = none;
    std::size_t body_ = none;
    std::size_t user_ = none; // none with DRANNEL_HTTP_F_BEARER: pass_ is the token
    std::size_t pass_ = none;
    std::size_t body_len_ = 0;
    long timeout_ms_ = 0;
    long connect_ms_ = 0;
    long stall_ms_ = 0;
    std::uint32_t flags_ = default_flags;
    const char *bad_ = nullptr; // the first refusal; static text
    error_kind bad_kind_ = error_kind::refused;
    bool bad_header_ = false;        // bad_ is about the header line at bad_index_
    std::size_t bad_index_ = 0;
    std::size_t bad_name_ = none;    // its name, as far as it is quoted
    std::size_t bad_name_len_ = 0;
};

// ---- Transports ---------------------------------------------------------------

// The URL argument of the helpers: any view (copied before it reaches the C
// side), or a string known to be NUL-terminated (a C string, a std::string),
// which is checked and passed without a copy. A null C string is the empty
// URL, refused as "bad URL". Its constructors are implicit on purpose: a
// helper is called with a string literal, a std::string or a view, never with
// a url_ref spelled out.
class url_ref {
public:
    // cppcheck-suppress noExplicitConstructor ; get(view) converts implicitly
    url_ref(std::string_view s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; get("http://...") converts implicitly
    url_ref(const char *s) noexcept : s_(s ? s : ""), terminated_(true) {}
    // cppcheck-suppress noExplicitConstructor ; get(std::string) converts implicitly
    url_ref(const std::string &s) noexcept : s_(s), terminated_(true) {}
    std::string_view view() const noexcept { return s_; }
    bool terminated() const noexcept { return terminated_; }

private:
    std::string_view s_;
    bool terminated_ = false;
};

// A transport as a value: a `const drannel_http *` that is never owned,
// copied into or released. A null or unusable record (struct_size below 32,
// abi other than 1, no request) makes every call the error refused with
// "no transport".
class transport {
public:
    constexpr explicit transport(const drannel_http *h) noexcept : h_(h) {}
    constexpr const drannel_http *get() const noexcept { return h_; }

    // One exchange through h->request with the caller's handlers (either may
    // be nullptr: that part of the response is not delivered). Returns the
    // status of the response, whatever it is; the error stopped (with the
    // status) when a handler stopped the delivery; transport with the
    // transport's message when there was no response; refused when the
    // request could not be made. An exception thrown by a handler is rethrown
    // here after h->request has returned.
    template <class H, class B>
    result<long> send(const request_builder &rb, H &&on_header, B &&on_body) const {
        drannel_http_request rq;
        detail::line_array lines;
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (auto e = rb.fill(rq, lines)) return unexpected<error>(*e);
        using HD = std::remove_reference_t<H>;
        using BD = std::remove_reference_t<B>;
        constexpr bool want_h = !std::is_same_v<std::remove_cv_t<HD>, std::nullptr_t>;
        constexpr bool want_b = !std::is_same_v<std::remove_cv_t<BD>, std::nullptr_t>;
        detail::delivery<HD, BD> d{&on_header, &on_body};
        if constexpr (want_h) rq.on_header = detail::header_trampoline<HD, BD>;
        if constexpr (want_b) rq.on_body = detail::body_trampoline<HD, BD>;
        rq.user = &d;
        result<long> status = exchange(rq);
        d.caught.rethrow();
        if (status && d.stopped) return fail(error_kind::stopped, "stopped by a handler", *status);
        return status;
    }

    // GET url into a response. The whole-exchange helpers get, head, post,
    // request and range run h->request with detail::collect_header and
    // detail::collect_body, which fill a drannel_collect exactly as
    // drannel_collect_header and drannel_collect_body do; with a progress
    // meter in the options they feed the meter after each piece. The
    // options' limits and keep_alive go into the record's timeout_ms,
    // connect_timeout_ms, stall_ms and DRANNEL_HTTP_F_KEEP_ALIVE.
    result<response> get(const url_ref &url, const options &o = {}) const {
        return simple("GET", url, {}, nullptr, 0, o);
    }
    // HEAD url: status and headers, no body.
    result<response> head(const url_ref &url, const options &o = {}) const {
        return simple("HEAD", url, {}, nullptr, 0, o);
    }
    // POST body to url with a Content-Type line when content_type is given
    // (drannel_header_line; "bad header 0 \"Content-Type\": why" when it
    // refuses it).
    result<response> post(const url_ref &url, std::span<const std::byte> body,
                          std::string_view content_type = {}, const options &o = {}) const {
        return simple("POST", url, content_type,
                      body.data() ? static_cast<const void *>(body.data()) : "", body.size(), o);
    }
    result<response> post(const url_ref &url, std::string_view body,
                          std::string_view content_type = {}, const options &o = {}) const {
        return simple("POST", url, content_type, body.data() ? body.data() : "", body.size(), o);
    }
    // Any request, whole: the builder's method, URL, lines, body, credentials,
    // limits and flags, with the options' limits in place of the builder's
    // where the options set one, and no kept connection when either turned
    // keep_alive off.
    result<response> request(const request_builder &rb, const options &o = {}) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, rb.method_name(), [&] { return request(rb, once); });
        }
        drannel_http_request rq;
        detail::line_array lines;
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (auto e = rb.fill(rq, lines)) return unexpected<error>(*e);
        limits(rq, o);
        return collect(rq, o);
    }

    // Bytes first..last (inclusive) of url, with the options as get() takes
    // them: one GET carrying the line "Range: bytes=first-last", the request
    // drannel_http_range sends, but with the options' limits and flags. A
    // negative first or first > last is refused with "bad range" before
    // anything is sent; first == last asks for one byte. The Content-Range
    // is parsed with drannel_content_range. A 206 whose Content-Range is
    // missing, does not parse, does not start at first, or names another
    // length than its body's is the error transport ("a 206 answer for other
    // bytes than asked", carrying the status); one that starts at first and
    // stops before last (the resource ends there) is the part.
    //
    // A 200 is a server that ignored the range and sent the resource from
    // its first byte. As drannel_http_range does, the bytes before first are
    // removed; here they are dropped as they arrive, so the body always
    // starts at byte first (it is empty when the resource is shorter) and
    // the cap counts only bytes from first on. Such a 200 that reaches the
    // cap is the response with truncated() set, its body the cap's worth of
    // bytes from first: the server had more than was asked for, and when the
    // cap covers the range the whole range is there. Any other answer past
    // the cap (a 206 longer than the cap) is the error cap_reached, as for
    // get(). A meter counts every byte received, from the first position of
    // the Content-Range when there is one.
    result<range_response> range(const url_ref &url, long long first, long long last,
                                 const options &o = {}) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, "GET", [&] { return range(url, first, last, once); });
        }
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        if (first < 0 || first > last) return fail(error_kind::refused, "bad range");
        const detail::c_text u(url.view(), detail::c_text::url, url.terminated());
        if (!u.ok()) return url_failure(u);
        // "Range: bytes=" and two numbers of at most 19 digits each.
        char line[64] = "Range: bytes=";
        std::size_t n = sizeof "Range: bytes=" - 1;
        const auto number = [&line, &n](long long v) {
            char digits[20];
            std::size_t k = 0;
            do {
                digits[k++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v > 0 && k < sizeof digits);
            while (k > 0) line[n++] = digits[--k];
        };
        number(first);
        line[n++] = '-';
        number(last);
        line[n] = 0;
        const char *const lines[] = {line};
        drannel_http_request rq = detail::blank_request;
        rq.method = "GET";
        rq.url = u.c_str();
        rq.headers = lines;
        rq.header_count = 1;
        rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
        limits(rq, o);
        collector c(o.body_cap);
        ranged x{c.get(), o.progress, static_cast<unsigned long long>(first)};
        if (o.progress) o.progress->reset();
        rq.on_header = ranged_header;
        rq.on_body = ranged_body;
        rq.user = &x;
        const result<long> status = exchange(rq);
        x.caught.rethrow();
        if (!status) return unexpected<error>(status.error());
        if (o.progress) {
            if (!x.learned) o.progress->headers(c.get()->hdrs);
            o.progress->finish();
        }
        const bool cut = c.get()->truncated != 0;
        if (c.get()->stopped) return fail(error_kind::no_memory, "out of memory", *status);
        if (cut && *status != 200) return fail(error_kind::cap_reached, "body cap reached", *status);
        range_response r{response(*status, c.take_headers(), c.take_body(), cut), std::nullopt};
        if (const char *v = drannel_hdrs_get(&r.resp.header_block(), "Content-Range")) {
            content_range p;
            if (drannel_content_range(v, &p.first, &p.last, &p.total) == 0) r.range = p;
        }
        // A 206 is the part only when it says it starts at first and its body
        // is exactly the range it names: a lying or confused server's other
        // bytes are never handed back as the ones asked for.
        if (*status == 206 &&
            (!r.range || r.range->first != first || r.range->last < r.range->first ||
             static_cast<unsigned long long>(r.range->last - r.range->first) !=
                 static_cast<unsigned long long>(r.resp.body().size()) - 1))
            return fail(error_kind::transport, "a 206 answer for other bytes than asked", *status);
        return r;
    }

private:
    // The error for a URL the checking c_text refused or could not copy.
    static unexpected<error> url_failure(const detail::c_text &u) noexcept {
        return u.state() == detail::c_text::no_memory ? fail(error_kind::no_memory, "out of memory")
                                                      : fail(error_kind::refused, "bad URL");
    }

    // The options' limits over the record's, and their keep_alive.
    static void limits(drannel_http_request &rq, const options &o) noexcept {
        using ms = std::chrono::milliseconds;
        if (o.timeout > ms::zero()) rq.timeout_ms = detail::clamp_ms(o.timeout);
        if (o.connect_timeout > ms::zero()) rq.connect_timeout_ms = detail::clamp_ms(o.connect_timeout);
        if (o.stall > ms::zero()) rq.stall_ms = detail::clamp_ms(o.stall);
        if (!o.keep_alive) rq.flags &= ~std::uint32_t{DRANNEL_HTTP_F_KEEP_ALIVE};
    }

    result<response> simple(const char *method, const url_ref &url, std::string_view content_type,
                            const void *body, std::size_t body_len, const options &o) const {
        if (o.retry) {
            options once = o;
            once.retry = nullptr;
            return retry(*o.retry, method,
                         [&] { return simple(method, url, content_type, body, body_len, once); });
        }
        if (!detail::transport_ok(h_)) return fail(error_kind::refused, "no transport");
        const detail::c_text u(url.view(), detail::c_text::url, url.terminated());
        if (!u.ok()) return url_failure(u);
        drannel_http_request rq = detail::blank_request;
        rq.method = method;
        rq.url = u.c_str();
        rq.body = body;
        rq.body_len = body_len;
        rq.flags = DRANNEL_HTTP_F_KEEP_ALIVE;
        limits(rq, o);
        if (content_type.empty()) return collect(rq, o);
        return collect_typed(rq, content_type, o);
    }

    // collect() with a Content-Type line; apart, so that the plain helpers'
    // frame does not carry its buffers.
    result<response> collect_typed(drannel_http_request &rq, std::string_view content_type,
                                   const options &o) const {
        const detail::c_text ct(content_type);
        if (ct.state() == detail::c_text::has_nul)
            return unexpected<error>(detail::header_error(0, "Content-Type", "a zero byte in the value"));
        if (!ct.ok()) return fail(error_kind::no_memory, "out of memory");
        const std::size_t n = content_type.size() + sizeof "Content-Type: ";
        char small[256];
        char *line = n <= sizeof small ? small : static_cast<char *>(std::malloc(n));
        if (!line) return fail(error_kind::no_memory, "out of memory");
        const int ok = drannel_header_line("Content-Type", ct.c_str(), line, n);
        const char *const lines[] = {line};
        rq.headers = lines;
        rq.header_count = 1;
        auto r = ok == 0 ? collect(rq, o)
                         : result<response>(unexpected<error>(detail::header_error(
                               0, "Content-Type", detail::header_fault("Content-Type"))));
        // The caller's record must not keep pointing into this frame.
        rq.headers = nullptr;
        rq.header_count = 0;
        if (line != small) std::free(line);
        return r;
    }

    // What the progress path's trampolines share.
    struct metered {
        metered(drannel_collect *col, progress_meter *meter) noexcept : c(col), m(meter) {}
        drannel_collect *c;
        progress_meter *m;
        bool learned = false;
        detail::caught_exception caught;
    };
    static int metered_header(void *user, const char *name, const char *value) noexcept {
        return drannel_collect_header(static_cast<metered *>(user)->c, name, value);
    }
    static int metered_body(void *user, const void *data, std::size_t n) noexcept {
        auto *m = static_cast<metered *>(user);
        const int r = drannel_collect_body(m->c, data, n);
        return m->caught.guard([&] {
            if (!m->learned) {
                m->learned = true;
                m->m->headers(m->c->hdrs);
            }
            m->m->add(n);
            return r;
        });
    }

    // What range()'s trampolines share: the collector, the meter (or none),
    // and how many bytes of a 200's body still precede the range.
    struct ranged {
        ranged(drannel_collect *col, progress_meter *meter, unsigned long long from) noexcept
            : c(col), m(meter), first(from) {}
        drannel_collect *c;
        progress_meter *m;
        unsigned long long first;
        unsigned long long skip = 0;
        bool learned = false;
        detail::caught_exception caught;
    };
    static int ranged_header(void *user, const char *name, const char *value) noexcept {
        auto *x = static_cast<ranged *>(user);
        const int r = detail::collect_header(x->c, name, value);
        // Each status starts a body: only a 200's begins before the range.
        if (name && name[0] == ':' && detail::is_status(name)) x->skip = x->c->code == 200 ? x->first : 0;
        return r;
    }
    static int ranged_body(void *user, const void *data, std::size_t n) noexcept {
        auto *x = static_cast<ranged *>(user);
        const auto *p = static_cast<const unsigned char *>(data);
        std::size_t keep = n;
        if (x->skip && n) {
            const std::size_t k = x->skip < n ? static_cast<std::size_t>(x->skip) : n;
            x->skip -= k;
            p += k;
            keep -= k;
        }
        const int r = detail::collect_body(x->c, p, keep);
        if (!x->m) return r;
        return x->caught.guard([&] {
            if (!x->learned) {
                x->learned = true;
                x->m->headers(x->c->hdrs);
            }
            x->m->add(n);
            return r;
        });
    }

    // Runs rq (callbacks unset) into a collector and makes the response.
    result<response> collect(drannel_http_request &rq, const options &o) const {
        if (o.progress) return collect_metered(rq, o);
        collector c(o.body_cap);
        rq.on_header = detail::collect_header;
        rq.on_body = detail::collect_body;
        rq.user = c.get();
        const result<long> status = exchange(rq);
        if (!status) return unexpected<error>(status.error());
        if (auto e = detail::collector_error(*c.get(), *status)) return unexpected<error>(*e);
        detail::fit_body(c.get()->body);
        return response(*status, c.take_headers(), c.take_body());
    }

    // collect() with a progress meter between the transport and the
    // collector; the meter starts again for each exchange (each attempt of a
    // retry).
    result<response> collect_metered(drannel_http_request &rq, const options &o) const {
        collector c(o.body_cap);
        metered m{c.get(), o.progress};
        o.progress->reset();
        rq.on_header = metered_header;
        rq.on_body = metered_body;
        rq.user = &m;
        const result<long> status = exchange(rq);
        m.caught.rethrow();
        if (!status) return unexpected<error>(status.error());
        if (!m.learned) o.progress->headers(c.get()->hdrs);
        o.progress->finish();
        if (auto e = detail::collector_error(*c.get(), *status)) return unexpected<error>(*e);
        return response(*status, c.take_headers(), c.take_body());
    }

    // Runs rq (its callbacks set) through h->request: the status, or the
    // error transport with the transport's message (released here, so that a
    // handler's exception can be rethrown after it).
    result<long> exchange(const drannel_http_request &rq) const {
        long status = 0;
        char *err = nullptr;
        if (h_->request(h_->ctx, &rq, &status, &err) != 0)
            return unexpected<error>(detail::transport_failure(h_, err));
        return status;
    }

    const drannel_http *h_;
};

// The libcurl transport (drannel_http_curl).
inline transport curl() noexcept { return transport(drannel_http_curl()); }
// The scriptable in-memory transport (drannel_http_fake).
inline transport fake() noexcept { return transport(drannel_http_fake()); }
// The WinHTTP transport (drannel_http_winhttp): empty on this platform.
inline std::optional<transport> winhttp() noexcept {
    if (const drannel_http *h = drannel_http_winhttp()) return transport(h);
    return std::nullopt;
}

// ---- MD5 ----------------------------------------------------------------------

using md5_digest = std::array<std::uint8_t, 16>;

// The MD5 digest of the bytes (drannel_md5). Cannot fail; allocates nothing.
inline md5_digest md5(std::span<const std::byte> bytes) noexcept {
    md5_digest d;
    drannel_md5(bytes.data(), bytes.size(), d.data());
    return d;
}
inline md5_digest md5(std::string_view text) noexcept {
    md5_digest d;
    drannel_md5(text.data(), text.size(), d.data());
    return d;
}

// 32 lowercase hex digits and a NUL, held inline.
struct hex_text {
    char text[33];
    std::string_view view() const noexcept { return {text, 32}; }
    const char *c_str() const noexcept { return text; }
    operator std::string_view() const noexcept { return view(); }
};
inline hex_text hex(const md5_digest &d) noexcept {
    static constexpr char digits[] = "0123456789abcdef";
    hex_text h;
    for (std::size_t i = 0; i < d.size(); i++) {
        h.text[2 * i] = digits[d[i] >> 4];
        h.text[2 * i + 1] = digits[d[i] & 15];
    }
    h.text[32] = 0;
    return h;
}

// ---- Fake transport scripting and inspection -----------------------------------
// The drannel_fake_* functions with views and spans. A view holding a zero
// byte is refused ("bad argument") before the C call; a C result of -1 is the
// error refused with "route not scripted" (a method that is not a token, a
// full table, or no memory: the C side does not tell them apart).

// How a fake file answers Range headers (drannel_fake_file's range_support).
enum class range_support { ignore = 0, lenient = 1, strict = 2 };

namespace detail {
inline result<void> fake_result(int rc) noexcept {
    if (rc != 0) return fail(error_kind::refused, "route not scripted");
    return {};
}
inline const unsigned char *ubytes(std::span<const std::byte> b) noexcept {
    return reinterpret_cast<const unsigned char *>(b.data());
}
inline std::span<const std::byte> as_span(std::string_view s) noexcept {
    return std::as_bytes(std::span<const char>(s.data(), s.size()));
}
} // namespace detail

// drannel_fake_reset.
inline void fake_reset() noexcept { drannel_fake_reset(); }

// drannel_fake_set: a canned answer; headers are "Name: value" lines
// separated by \n (empty: none).
inline result<void> fake_set(std::string_view method, std::string_view url, long status,
                             std::string_view headers, std::span<const std::byte> body) noexcept {
    const detail::c_text m(method);
    const detail::c_text u(url);
    const detail::c_text h(headers);
    if (!m.ok() || !u.ok() || !h.ok()) return fail(error_kind::refused, "bad argument");
    return detail::fake_result(drannel_fake_set(m.c_str(), u.c_str(), status,
                                                headers.empty() ? nullptr : h.c_str(),
                                                detail::ubytes(body), body.size()));
}
inline result<void> fake_set(std::string_view method, std::string_view url, long status,
                             std::string_view headers = {}, std::string_view body = {}) noexcept {
    return fake_set(method, url, status, headers, detail::as_span(body));
}

// drannel_fake_file: a GET resource honouring Range headers as `support` says.
inline result<void> fake_file(std::string_view url, std::span<const std::byte> data,
                              range_support support = range_support::lenient) noexcept {
    const detail::c_text u(url);
    if (!u.ok()) return fail(error_kind::refused, "bad argument");
    return detail::fake_result(
        drannel_fake_file(u.c_str(), detail::ubytes(data), data.size(), static_cast<int>(support)));
}
inline result<void> fake_file(std::string_view url, std::string_view data,
                              range_support support = range_support::lenient) noexcept {
    return fake_file(url, detail::as_span(data), support);
}

// drannel_fake_drip: a slow GET answer in 64-byte pieces, cut after
// drop_after pieces when that is above 0.
inline result<void> fake_drip(std::string_view url, long status, std::span<const std::byte> data,
                              int drop_after = 0) noexcept {
    const detail::c_text u(url);
    if (!u.ok()) return fail(error_kind::refused, "bad argument");
    return detail::fake_result(
        drannel_fake_drip(u.c_str(), status, detail::ubytes(data), data.size(), drop_after));
}
inline result<void> fake_drip(std::string_view url, long status, std::string_view data,
                              int drop_after = 0) noexcept {
    return fake_drip(url, status, detail::as_span(data), drop_after);
}

// drannel_fake_fail: requests on the pair fail with message (none: the
// fake's default "fake: transport failure").
inline result<void> fake_fail(std::string_view method, std::string_view url,
                              std::optional<std::string_view> message = std::nullopt) noexcept {
    const detail::c_text m(method);
    const detail::c_text u(url);
    const detail::c_text t(message.value_or(std::string_view()));
    if (!m.ok() || !u.ok() || !t.ok()) return fail(error_kind::refused, "bad argument");
    return detail::fake_result(drannel_fake_fail(m.c_str(), u.c_str(), message ? t.c_str() : nullptr));
}

// drannel_fake_calls for one route (0 for a view that cannot be a route), and
// for every request since the reset.
inline unsigned long fake_calls(std::string_view method, std::string_view url) noexcept {
    const detail::c_text m(method);
    const detail::c_text u(url);
    if (!m.ok() || !u.ok()) return 0;
    return drannel_fake_calls(m.c_str(), u.c_str());
}
inline unsigned long fake_calls() noexcept { return drannel_fake_calls(nullptr, nullptr); }

// drannel_fake_writes_sent.
inline unsigned long fake_writes_sent() noexcept { return drannel_fake_writes_sent(); }

// An owned copy (drannel_strdup) of drannel_fake_last_request; empty before
// the first request, after a reset, or when memory ran out.
inline c_string fake_last_request() noexcept {
    return c_string(drannel_strdup(drannel_fake_last_request()));
}

} // namespace drannel::http

#endif // DRANNEL_HTTP_HPP
#endif  // C++20
