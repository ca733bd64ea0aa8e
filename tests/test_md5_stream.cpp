// SPDX-License-Identifier: MIT
// The streaming MD5 operations behind the one-shot digest. They are local to
// the shared object, so this program carries its own copy of the module.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "md5.h"
#include "md5_reference.h"

namespace {

using md5ref::hex;
using md5ref::openssl;

// Feeds msg in the given chunk sizes (the last chunk takes what is left).
std::string streamed(const std::vector<unsigned char> &msg, const std::vector<size_t> &chunks) {
    drannel_md5_ctx x;
    drannel_md5_init(&x);
    size_t at = 0;
    for (size_t c : chunks) {
        // Limits the chunk to what is left: 100 bytes with chunks of 70 and 70 are fed as 70 and
        // 30. Since at never passes the size, the subtraction cannot wrap.
        const size_t k = c < msg.size() - at ? c : msg.size() - at;
        drannel_md5_update(&x, msg.data() + at, k);
        at += k;
        // A full 64-byte block must be hashed at once, so less than a block may stay buffered
        // between updates, while len counts every byte fed.
        EXPECT_LT(x.buflen, 64u);
        EXPECT_EQ(x.len, at);
    }
    // Has length zero when the chunks already covered the message.
    drannel_md5_update(&x, msg.data() + at, msg.size() - at);
    unsigned char out[16];
    drannel_md5_final(&x, out);
    return hex(out);
}

TEST(Md5Stream, InitialWords) {
    drannel_md5_ctx x;
    // Filling the context with junk first exposes any checked field that init fails to set.
    std::memset(&x, 0xee, sizeof x);
    drannel_md5_init(&x);
    EXPECT_EQ(x.a, 0x67452301u);
    EXPECT_EQ(x.b, 0xefcdab89u);
    EXPECT_EQ(x.c, 0x98badcfeu);
    EXPECT_EQ(x.d, 0x10325476u);
    EXPECT_EQ(x.len, 0u);
    EXPECT_EQ(x.buflen, 0u);
}

TEST(Md5Stream, ZeroLengthUpdatesChangeNothing) {
    drannel_md5_ctx x;
    drannel_md5_init(&x);
    // A null pointer is allowed when the length is 0.
    drannel_md5_update(&x, nullptr, 0);
    drannel_md5_update(&x, "ab", 2);
    drannel_md5_update(&x, nullptr, 0);
    drannel_md5_update(&x, "c", 1);
    drannel_md5_update(&x, "xyz", 0);
    EXPECT_EQ(x.len, 3u);
    EXPECT_EQ(x.buflen, 3u);
    unsigned char out[16];
    drannel_md5_final(&x, out);
    // The well-known MD5 of "abc": the "xyz" passed with length 0 must leave no trace.
    EXPECT_EQ(hex(out), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Stream, ByteByByteEqualsOneShot) {
    std::mt19937 rng(7);
    // The lengths surround the padding limits. After 55 bytes the 0x80 marker and the 8-byte
    // length just fill a block; 56 bytes need a second one, and 119 and 120 repeat this a block
    // later.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 200}) {
        std::vector<unsigned char> msg(n);
        for (auto &c : msg) c = static_cast<unsigned char>(rng());
        SCOPED_TRACE(n);
        EXPECT_EQ(streamed(msg, std::vector<size_t>(n, 1)), openssl(msg.data(), n));
    }
}

TEST(Md5Stream, RandomSplitPoints) {
    std::mt19937 rng(31337);
    for (int round = 0; round < 400; round++) {
        const size_t n = rng() % 5000;
        std::vector<unsigned char> msg(n);
        for (auto &c : msg) c = static_cast<unsigned char>(rng());
        std::vector<size_t> chunks;
        // An empty chunk does not advance at, but a new kind is drawn each time round. The last
        // chunk may overshoot n, which streamed cuts back.
        for (size_t at = 0; at < n;) {
            // Mostly short chunks, some empty, some exactly a block, some long.
            const unsigned kind = rng() % 8;
            const size_t c = kind == 0 ? 0 : kind == 1 ? 64 : kind == 2 ? rng() % 1000 : rng() % 70;
            chunks.push_back(c);
            at += c;
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " length " << n);
        ASSERT_EQ(streamed(msg, chunks), openssl(msg.data(), n));
    }
}

// The bit count passes 2^32 after 512 MiB: its high word must be stored too.
TEST(Md5Stream, BitLengthBeyond32Bits) {
    std::vector<unsigned char> chunk(1 << 20);
    std::mt19937 rng(5);
    for (auto &c : chunk) c = static_cast<unsigned char>(rng());
    // 513 MiB is 4303355904 bits, just above 2^32 = 4294967296.
    const int chunks = 513;
    // Each 1 MiB chunk is a whole number of blocks, so these 3 bytes leave a partial block for the
    // final step.
    const size_t tail = 3;

    drannel_md5_ctx x;
    drannel_md5_init(&x);
    EVP_MD_CTX *ref = EVP_MD_CTX_new();
    ASSERT_NE(ref, nullptr);
    ASSERT_EQ(EVP_DigestInit_ex(ref, EVP_md5(), nullptr), 1);
    for (int i = 0; i < chunks; i++) {
        drannel_md5_update(&x, chunk.data(), chunk.size());
        EVP_DigestUpdate(ref, chunk.data(), chunk.size());
    }
    drannel_md5_update(&x, chunk.data(), tail);
    EVP_DigestUpdate(ref, chunk.data(), tail);
    EXPECT_EQ(x.len, uint64_t{chunks} * chunk.size() + tail);
    unsigned char a[16], b[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    drannel_md5_final(&x, a);
    EVP_DigestFinal_ex(ref, b, &len);
    EVP_MD_CTX_free(ref);
    EXPECT_EQ(hex(a), hex(b));
}

} // namespace
