// SPDX-License-Identifier: MIT
// The buffer and strings when the heap refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "failalloc.h"

namespace {

TEST(BufOom, RefusedGrowthKeepsContentReadable) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_adds(&b, "keep me"), 0);
    unsigned char *p = b.p;
    char big[100];
    std::memset(big, 'z', sizeof big);
    {
        failalloc::Armed a(1);
        // The 7 bytes held, 100 new ones and a terminating NUL need 108, more than the 64-byte
        // block, so this append has to allocate and meets the refusal.
        EXPECT_EQ(drannel_buf_add(&b, big, sizeof big), -1);
        EXPECT_TRUE(failalloc::injected());
    }
    EXPECT_EQ(b.p, p);
    EXPECT_EQ(b.n, 7u);
    EXPECT_EQ(b.cap, 64u);
    // Comparing as a C string also checks that the NUL after the seventh byte survived the failed
    // append.
    EXPECT_STREQ(reinterpret_cast<char *>(b.p), "keep me");
    // The buffer stays usable once memory is back.
    EXPECT_EQ(drannel_buf_add(&b, big, sizeof big), 0);
    EXPECT_EQ(b.n, 107u);
    drannel_buf_free(&b);
}

TEST(BufOom, FirstAllocationRefused) {
    drannel_buf b{};
    {
        failalloc::Armed a(1);
        EXPECT_EQ(drannel_buf_addc(&b, 'x'), -1);
    }
    // Still in its zeroed state, the buffer owns no block, so the test ends without
    // drannel_buf_free.
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 0u);
}

TEST(StringsOom, DupReturnsNull) {
    const long before = failalloc::live();
    char *second = nullptr;
    {
        failalloc::Armed a(1);
        EXPECT_EQ(drannel_strdup("abc"), nullptr);
        second = drannel_strndup("abc", 2);  // only the first allocation fails
    }
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "ab");
    // The refused copy adds nothing to the count; the one extra block is second, released by the
    // caller with free.
    EXPECT_EQ(failalloc::live(), before + 1);
    free(second);
    EXPECT_EQ(failalloc::live(), before);
}

} // namespace
