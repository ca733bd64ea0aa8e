// SPDX-License-Identifier: MIT
// drannel/http/expected.hpp: result<T>, std::expected under C++23 or a small
// type of the same shape, and fail(). Part of drannel/http.hpp, whose
// conventions hold here.
#pragma once

#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config.hpp"
#include "error.hpp"

namespace drannel::http {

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

} // namespace drannel::http
