// SPDX-License-Identifier: MIT
// The one-shot MD5 digest exported by the shared object, against RFC 1321's
// examples and against OpenSSL.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "drannel-http-util.h"
#include "md5_reference.h"

namespace {

using md5ref::hex;
using md5ref::openssl;

// Returns the digest as hex text, so that it compares directly with the literals and a mismatch
// prints readably.
std::string ours(const void *p, size_t n) {
    unsigned char out[16];
    drannel_md5(p, n, out);
    return hex(out);
}

TEST(Md5, Rfc1321ExampleDigests) {
    struct Row {
        const char *msg;
        const char *digest;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.msg);
        // strlen is enough because none of these messages contains a zero byte.
        EXPECT_EQ(ours(r.msg, std::strlen(r.msg)), r.digest);
    }
}

TEST(Md5, WritesExactlySixteenRawBytes) {
    // The last 4 bytes are a guard behind the 16 of the digest; a write past the end would change
    // their 0xAA.
    unsigned char out[20];
    std::memset(out, 0xAA, sizeof out);
    drannel_md5("abc", 3, out);
    const unsigned char want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(std::memcmp(out, want, 16), 0);
    for (int i = 16; i < 20; i++) EXPECT_EQ(out[i], 0xAA);
}

// With length 0 the pointer must not be read, so null and a pointer to unrelated text give the
// same digest.
TEST(Md5, EmptyMessageWithNullOrRealPointer) {
    EXPECT_EQ(ours(nullptr, 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(ours("ignored", 0), "d41d8cd98f00b204e9800998ecf8427e");
}

// Where the padding and the length land relative to block boundaries.
TEST(Md5, LengthsAroundTheBlockBoundaries) {
    // MD5 adds a 0x80 byte and an 8-byte length, then fills up to 64-byte blocks. A message of 55
    // just fits, as 55 + 1 + 8 = 64, while 56 needs a second block. The same step comes again at
    // 119 and 120.
    const size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129};
    // 0x80 and 0x00 are also the values used for padding, so these messages look like their own
    // padding.
    const unsigned char fills[] = {0x00, 0x80, 0xff, 'a'};
    for (size_t n : lengths) {
        for (unsigned char f : fills) {
            SCOPED_TRACE(testing::Message() << "length " << n << " fill " << int{f});
            const std::vector<unsigned char> msg(n, f);
            EXPECT_EQ(ours(msg.data(), n), openssl(msg.data(), n));
        }
    }
}

TEST(Md5, RandomMessagesOfEveryLengthUpTo2000) {
    // The fixed seed gives the same messages on every run, so a failing length can be repeated.
    std::mt19937 rng(20240611);
    // The 8 spare bytes leave room for the offset, which is at most 7: length 1999 starts at 7 and
    // ends at 2006.
    std::vector<unsigned char> msg(2000 + 8);
    for (size_t n = 0; n <= 2000; n++) {
        for (auto &c : msg) c = static_cast<unsigned char>(rng());
        // Start at every offset modulo 8: nothing may depend on alignment.
        const size_t off = n % 8;
        SCOPED_TRACE(testing::Message() << "length " << n << " offset " << off);
        ASSERT_EQ(ours(msg.data() + off, n), openssl(msg.data() + off, n));
    }
}

TEST(Md5, LargeRandomMessages) {
    std::mt19937_64 rng(99);
    for (size_t n : {size_t{65536}, size_t{1} << 20, (size_t{3} << 20) + 7}) {
        // One spare byte, so the same length can be hashed again from an odd address.
        std::vector<unsigned char> msg(n + 1);
        for (auto &c : msg) c = static_cast<unsigned char>(rng());
        SCOPED_TRACE(n);
        EXPECT_EQ(ours(msg.data(), n), openssl(msg.data(), n));
        EXPECT_EQ(ours(msg.data() + 1, n), openssl(msg.data() + 1, n));
    }
}

TEST(Md5, OneChangedBitChangesTheDigest) {
    std::vector<unsigned char> msg(300, 0x5a);
    const std::string base = ours(msg.data(), msg.size());
    // 37 is odd, so the steps reach every bit position within a byte; bit 37, for example, is bit
    // 5 of byte 4.
    for (size_t bit = 0; bit < msg.size() * 8; bit += 37) {
        msg[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_NE(ours(msg.data(), msg.size()), base);
        EXPECT_EQ(ours(msg.data(), msg.size()), openssl(msg.data(), msg.size()));
        // The same XOR again restores the message, so each round differs from base in a single
        // bit.
        msg[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
}

} // namespace
