/* SPDX-License-Identifier: MIT */
// What the MD5 tests compare against: OpenSSL's digest, as lower-case hex.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace md5ref {

inline std::string hex(const unsigned char *d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

inline std::string openssl(const void *p, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(p, n, out, &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(len, 16u);
    return hex(out);
}

} // namespace md5ref
