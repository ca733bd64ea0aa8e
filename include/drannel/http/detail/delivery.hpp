// SPDX-License-Identifier: MIT
// drannel/http/detail/delivery.hpp: the noexcept trampolines that call a
// caller's handlers from C, and the exception they keep.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "../config.hpp"
#include "../handlers.hpp"

namespace drannel::http {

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



} // namespace detail

} // namespace drannel::http
