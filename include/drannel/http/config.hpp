// SPDX-License-Identifier: MIT
// drannel/http/config.hpp: what every header of the face needs first: C++20,
// and the macros that say which language features the build has
// (DRANNEL_HTTP_STD_EXPECTED, DRANNEL_HTTP_EXCEPTIONS, DRANNEL_HTTP_LIFETIMEBOUND).
// Part of drannel/http.hpp, whose conventions hold here.
// A compiler below C++20 stops here with one error naming what is needed.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::http_cpp)"
#else
#pragma once

#include <version>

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
#endif  // C++20
