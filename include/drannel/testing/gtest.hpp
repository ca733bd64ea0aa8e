// SPDX-License-Identifier: MIT
// drannel/testing/gtest.hpp: verified(), the assertion that turns a mock's
// verify() report into a GoogleTest failure message, and its two macros. Part
// of drannel/testing_gtest.hpp, which says how to use them.
#pragma once

#include <gtest/gtest.h>

#include "mock.hpp"

namespace drannel::testing {

// Success when verify() finds nothing wrong; otherwise a failure whose
// message is the report's text.
inline ::testing::AssertionResult verified(const mock &m) {
    const report r = m.verify();
    if (r.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.text();
}

}  // namespace drannel::testing

#define DRANNEL_EXPECT_VERIFIED(m) EXPECT_TRUE(::drannel::testing::verified(m))
#define DRANNEL_ASSERT_VERIFIED(m) ASSERT_TRUE(::drannel::testing::verified(m))
