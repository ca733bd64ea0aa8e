// SPDX-License-Identifier: MIT
// The byte buffer and the string helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "drannel-http-util.h"

namespace {

// Even an append of nothing makes the buffer a valid empty string: the terminator needs a byte,
// which brings in the first block of 64.
TEST(Buf, ZeroByteAppendAllocatesFirstBlock) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_add(&b, nullptr, 0), 0);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 64u);
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.p[0], 0);
    drannel_buf_free(&b);
}

struct CapCase {
    const char *name;
    size_t first;   // bytes in the first append
    size_t second;  // bytes in a second append (0: none)
    size_t cap;     // expected capacity afterwards
};
// GoogleTest finds this by its name and prints the case name on failure instead of the struct's
// raw bytes.
void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class BufCapacity : public ::testing::TestWithParam<CapCase> {};

TEST_P(BufCapacity, DoublesFrom64) {
    const CapCase &c = GetParam();
    std::string src(c.first + c.second, 'x');
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_add(&b, src.data(), c.first), 0);
    // Skipped for 0, so the single-append cases really make one call.
    if (c.second) {
        ASSERT_EQ(drannel_buf_add(&b, src.data() + c.first, c.second), 0);
    }
    // The capacity starts at 64 and doubles until n + 1 fits. 63 bytes need 64 and stay; 64 need
    // 65 and give 128; 1 + 1000 need 1002 and pass 128, 256 and 512 to reach 1024.
    EXPECT_EQ(b.cap, c.cap);
    EXPECT_EQ(b.n, c.first + c.second);
    EXPECT_EQ(b.p[b.n], 0);
    EXPECT_EQ(std::memcmp(b.p, src.data(), b.n), 0);
    drannel_buf_free(&b);
}

INSTANTIATE_TEST_SUITE_P(Cases, BufCapacity,
                         ::testing::Values(CapCase{"fits63", 63, 0, 64},
                                           CapCase{"terminatorNeeds65th", 64, 0, 128},
                                           CapCase{"oneMoreAt63", 63, 1, 128},
                                           CapCase{"jumpsSeveralSteps", 1, 1000, 1024},
                                           CapCase{"exact255", 255, 0, 256}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Buf, OverflowingAppendIsRefusedUnchanged) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_adds(&b, "abc"), 0);
    unsigned char *p = b.p;
    const size_t cap = b.cap;
    // n + len + 1 wraps: refused before anything is read from d.
    EXPECT_EQ(drannel_buf_add(&b, "x", SIZE_MAX - 2), -1);
    // One less than above: 3 + (SIZE_MAX - 3) is exactly SIZE_MAX and doesn't wrap, and only the
    // byte for the terminator takes it to 0. Both sums must be checked.
    EXPECT_EQ(drannel_buf_add(&b, "x", SIZE_MAX - 3), -1);
    EXPECT_EQ(b.p, p);
    EXPECT_EQ(b.n, 3u);
    EXPECT_EQ(b.cap, cap);
    EXPECT_STREQ(reinterpret_cast<char *>(b.p), "abc");
    drannel_buf_free(&b);
}

TEST(Buf, CapacityPastTheSizeRangeIsRefused) {
    // A huge fake capacity near the top of the range: doubling would overflow.
    unsigned char block[8] = {'a', 0};
    drannel_buf b{block, 1, (SIZE_MAX / 2) + 1};
    // Here n + len + 1 is SIZE_MAX / 2 + 12, which doesn't wrap but exceeds the capacity. Doubling
    // that capacity once would give 0, so the growth step has to refuse by itself.
    EXPECT_EQ(drannel_buf_add(&b, "x", SIZE_MAX / 2 + 10), -1);
    // The block is on the stack, so passing it to realloc or free would be undefined; for the same
    // reason this test doesn't free the buffer.
    EXPECT_EQ(b.p, block);
    EXPECT_EQ(b.n, 1u);
}

TEST(Buf, AddcZeroCountsAndKeepsTerminator) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_adds(&b, "ab"), 0);
    ASSERT_EQ(drannel_buf_addc(&b, 0), 0);
    EXPECT_EQ(b.n, 3u);
    // p[2] is the zero that was appended and counted in n; p[3] is the terminator, which n leaves
    // out.
    EXPECT_EQ(b.p[2], 0);
    EXPECT_EQ(b.p[3], 0);
    drannel_buf_free(&b);
}

TEST(Buf, AddcGrowsAtTheBoundary) {
    drannel_buf b{};
    // 63 characters and the terminator fill the 64 bytes exactly, so the next character must
    // double the block.
    for (int i = 0; i < 63; i++) ASSERT_EQ(drannel_buf_addc(&b, 'a'), 0);
    EXPECT_EQ(b.cap, 64u);
    ASSERT_EQ(drannel_buf_addc(&b, 'b'), 0);
    EXPECT_EQ(b.cap, 128u);
    EXPECT_EQ(b.n, 64u);
    EXPECT_EQ(b.p[63], 'b');
    EXPECT_EQ(b.p[64], 0);
    drannel_buf_free(&b);
}

TEST(Buf, LoweredLengthIsRestoredByNextAppend) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_adds(&b, "header"), 0);
    // A caller may cut the buffer short by lowering n alone. The old bytes stay, so the comparison
    // with "xy" passes only if the next append writes at n and puts a new terminator behind it.
    b.n = 0;
    ASSERT_EQ(drannel_buf_adds(&b, "xy"), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(b.p), "xy");
    EXPECT_EQ(b.cap, 64u);
    drannel_buf_free(&b);
}

TEST(Buf, FreeIsIdempotent) {
    drannel_buf b{};
    // Freeing a zeroed buffer that never allocated must work too.
    drannel_buf_free(&b);
    ASSERT_EQ(drannel_buf_adds(&b, "x"), 0);
    drannel_buf_free(&b);
    drannel_buf_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 0u);
}

TEST(Strings, Dup) {
    EXPECT_EQ(drannel_strdup(nullptr), nullptr);
    // Length 0 gives an allocated empty string, not null, so null remains a sign of failure and
    // the result still has to be freed.
    char *e = drannel_strndup("abc", 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    free(e);
    // Copies exactly 3 bytes, past the embedded zero, where the C library's strndup would stop.
    // Comparing 4 bytes includes the added terminator.
    char *z = drannel_strndup("a\0b", 3);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::memcmp(z, "a\0b\0", 4), 0);
    free(z);
    char *s = drannel_strdup("hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    free(s);
}

} // namespace
