// SPDX-License-Identifier: MIT
// drannel/testing_gtest.hpp: the test kit's GoogleTest helper.
//
// drannel/testing.hpp needs no test framework; this header adds, for suites
// written with GoogleTest, an assertion that turns a mock's verify() report
// into the failure message:
//
//     EXPECT_TRUE(drannel::testing::verified(mock));
//     DRANNEL_EXPECT_VERIFIED(mock);   // the same, shorter
// A compiler below C++20 stops here with one error naming what is needed:
// #error would be followed by every use of the header's names failing too.
#if !defined(__cplusplus) || (__cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L))
#include "drannel: this header needs C++20 or later (compile with -std=c++20; CMake: link drannel::testing)"
#else
#pragma once

#include <gtest/gtest.h>

#include "drannel/testing.hpp"

#include "testing/gtest.hpp"
#endif  // C++20
