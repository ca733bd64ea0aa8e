// SPDX-License-Identifier: MIT
// drannel/http/fake.hpp: scripting and inspecting the fake transport. Part of
// drannel/http.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "../../drannel-http.h"
#include "../../drannel-http-util.h"
#include "config.hpp"
#include "detail/text.hpp"
#include "error.hpp"
#include "expected.hpp"
#include "owners.hpp"

namespace drannel::http {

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
