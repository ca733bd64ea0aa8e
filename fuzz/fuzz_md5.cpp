// SPDX-License-Identifier: MIT
// drannel_md5, and the streaming operations behind it fed in random pieces,
// against OpenSSL's MD5 on the same bytes. Input: one byte seeding the piece
// sizes, then the message.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "fuzz_check.h"
#include "md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    unsigned seed = data[0];
    data++;
    size--;
    // Exact-size copy: a read past the message is an ASan report.
    auto *msg = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (size) std::memcpy(msg, data, size);

    unsigned char want[16];
    unsigned int wl = 0;
    if (EVP_Digest(msg, size, want, &wl, EVP_md5(), nullptr) != 1 || wl != 16) FUZZ_FAIL();

    unsigned char got[16];
    std::memset(got, 0xEE, sizeof got);
    drannel_md5(size ? msg : nullptr, size, got);
    if (std::memcmp(got, want, 16) != 0) FUZZ_FAIL();

    // The same message in pieces of 0 to 130 bytes.
    drannel_md5_ctx x;
    drannel_md5_init(&x);
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t k = (seed >> 16) % 131;
        if (k > size - at) k = size - at;
        drannel_md5_update(&x, msg + at, k);
        if (x.buflen > 63) FUZZ_FAIL();
        at += k;
    }
    drannel_md5_update(&x, nullptr, 0);
    if (x.len != size) FUZZ_FAIL();
    unsigned char got2[16];
    drannel_md5_final(&x, got2);
    if (std::memcmp(got2, want, 16) != 0) FUZZ_FAIL();
    std::free(msg);
    return 0;
}
