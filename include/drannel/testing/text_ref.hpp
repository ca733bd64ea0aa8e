// SPDX-License-Identifier: MIT
// drannel/testing/text_ref.hpp: a method or URL argument that may be a null C
// string. Part of drannel/testing.hpp, whose conventions hold here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../http/config.hpp"

namespace drannel::testing {

// A method or URL argument: any view, or a C string that may be null (the
// kit reports a null one instead of reading it). Implicit on purpose, like
// the face's url_ref.
class text_ref {
public:
    // cppcheck-suppress noExplicitConstructor ; reply(view, ...) converts implicitly
    text_ref(std::string_view s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; reply("GET", ...) converts implicitly
    text_ref(const char *s) noexcept : s_(s ? s : ""), null_(!s) {}
    // cppcheck-suppress noExplicitConstructor ; reply(std::string, ...) converts implicitly
    text_ref(const std::string &s) noexcept : s_(s) {}
    // cppcheck-suppress noExplicitConstructor ; then_fail(nullptr) converts implicitly
    text_ref(std::nullptr_t) noexcept : null_(true) {}
    std::string_view view() const noexcept { return s_; }
    bool null() const noexcept { return null_; }

private:
    std::string_view s_;
    bool null_ = false;
};

}  // namespace drannel::testing
