// SPDX-License-Identifier: MIT
// drannel/testing/json.hpp: matchers of a JSON request body for the mock's
// expectations, body_json_includes and body_json_at. Needs nlohmann's JSON
// (Debian's nlohmann-json3-dev), as the cassettes do; drannel/testing.hpp
// does not include this header and needs nothing but the library. Part of
// the test kit, whose conventions (drannel/testing.hpp) hold here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "../http/config.hpp"
#include "expectation.hpp"

namespace drannel::testing {

namespace detail {

// The request body as JSON, or a discarded value when it is not JSON.
inline nlohmann::json body_json(std::string_view body) {
    return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

// True when have holds want: for an object, every member of want is in
// have with a value that holds want's, recursively (have may have more);
// anything else, arrays included, must be equal as a whole (numbers by
// value: 1 equals 1.0).
inline bool json_holds(const nlohmann::json &have, const nlohmann::json &want) {
    if (!want.is_object()) return have == want;
    if (!have.is_object()) return false;
    for (auto it = want.begin(); it != want.end(); ++it) {
        const auto f = have.find(it.key());
        if (f == have.end() || !json_holds(*f, it.value())) return false;
    }
    return true;
}

// Why pointer is not a JSON Pointer (RFC 6901), or "" when it is: empty, or
// tokens each after a '/', where '~' is followed by '0' or '1'.
inline std::string pointer_problem(std::string_view pointer) {
    if (!pointer.empty() && pointer.front() != '/') return "a JSON Pointer starts with \"/\"";
    for (size_t i = 0; i < pointer.size(); i++)
        if (pointer[i] == '~' && (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')))
            return "\"~\" must be followed by \"0\" or \"1\" in a JSON Pointer";
    return {};
}

// The value pointer (a valid JSON Pointer) names in doc, or null: a member
// of an object by its unescaped name, an element of an array by a decimal
// index without leading zeros ("-", past the end, names none).
inline const nlohmann::json *json_at(const nlohmann::json &doc, std::string_view pointer) {
    const nlohmann::json *at = &doc;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const size_t end = pointer.find('/');
        const std::string_view raw = pointer.substr(0, end);
        pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);
        std::string token;
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '~') {
                token += raw[++i] == '0' ? '~' : '/';
            } else {
                token += raw[i];
            }
        }
        if (at->is_object()) {
            const auto f = at->find(token);
            if (f == at->end()) return nullptr;
            at = &*f;
        } else if (at->is_array()) {
            if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
            size_t k = 0;
            for (const char c : token) {
                if (c < '0' || c > '9') return nullptr;
                // k stays below the size, far below a tenth of size_t's range.
                k = k * 10 + static_cast<size_t>(c - '0');
                if (k >= at->size()) return nullptr;
            }
            at = &(*at)[k];
        } else {
            return nullptr;
        }
    }
    return at;
}

// A JSON value for a report: compact, bytes that are not UTF-8 replaced.
inline std::string json_text(const nlohmann::json &j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace detail

// The body is JSON that includes pattern (a JSON text): every member the
// pattern gives is present with an equal value, recursively through
// objects; arrays and other values are compared whole (an array in the
// pattern matches only the same elements in the same order). A body that is
// not JSON never matches. A pattern that is not JSON is refused: the
// expectation never counts and verify() reports it.
//   m.expect("POST", url).with(body_json_includes(R"({"item":"00001"})"));
inline body_matcher body_json_includes(std::string_view pattern) {
    body_matcher m;
    auto want = std::make_shared<const nlohmann::json>(detail::body_json(pattern));
    if (want->is_discarded()) {
        m.problem = "body_json_includes: the pattern is not JSON";
        return m;
    }
    m.name = "JSON including " + detail::json_text(*want);
    m.test = [want](std::string_view body) {
        const nlohmann::json have = detail::body_json(body);
        return !have.is_discarded() && detail::json_holds(have, *want);
    };
    return m;
}

// The body is JSON whose value at pointer (a JSON Pointer, RFC 6901: "/a/b",
// "/items/0", "" for the whole body) equals value (numbers by value; a
// std::string or a C string is a JSON string: nlohmann::json::parse a text
// to compare with a structure). A missing value never matches; a pointer
// that is not a JSON Pointer is refused as body_json_includes's pattern is.
//   m.expect("POST", url).with(body_json_at("/order/qty", 2));
inline body_matcher body_json_at(std::string_view pointer, nlohmann::json value) {
    body_matcher m;
    if (std::string why = detail::pointer_problem(pointer); !why.empty()) {
        m.problem = "body_json_at: " + why;
        return m;
    }
    auto want = std::make_shared<const nlohmann::json>(std::move(value));
    m.name = "JSON at \"" + std::string(pointer) + "\" equal to " + detail::json_text(*want);
    m.test = [want, p = std::string(pointer)](std::string_view body) {
        const nlohmann::json have = detail::body_json(body);
        if (have.is_discarded()) return false;
        const nlohmann::json *at = detail::json_at(have, p);
        return at && *at == *want;
    };
    return m;
}

}  // namespace drannel::testing
