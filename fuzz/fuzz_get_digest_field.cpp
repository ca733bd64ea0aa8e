// SPDX-License-Identifier: MIT
// drannel-get's reader of Repr-Digest and Content-Digest values, on
// arbitrary text. A field it refuses says nothing; one it reads states a
// digest only where no bad member overrode it, lists the ignored algorithms
// within its buffer, and reads the same with blanks around it.
#include <string>

#include "digest.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    const std::string text = take_text(d, n);
    digest_field f;
    const int r = digest_field_parse(text.c_str(), &f);
    if (r != 0 && r != -1) FUZZ_FAIL();
    const size_t u = strnlen(f.unknown, sizeof f.unknown);
    if (u == sizeof f.unknown) FUZZ_FAIL();
    for (int a = 0; a < DIGEST_ALGS; a++)
        if (f.have[a] && f.bad[a]) FUZZ_FAIL();
    if (r == -1) {
        digest_field zero;
        std::memset(&zero, 0, sizeof zero);
        if (std::memcmp(&f, &zero, sizeof f) != 0) FUZZ_FAIL();
        return 0;
    }
    // Leading and trailing spaces change nothing.
    digest_field g;
    if (digest_field_parse(("  " + text + "  ").c_str(), &g) != 0) FUZZ_FAIL();
    for (int a = 0; a < DIGEST_ALGS; a++) {
        if (g.have[a] != f.have[a] || g.bad[a] != f.bad[a]) FUZZ_FAIL();
        if (f.have[a] && std::memcmp(g.md[a], f.md[a], digest_size(static_cast<digest_alg>(a))))
            FUZZ_FAIL();
    }
    if (std::strcmp(g.unknown, f.unknown) != 0) FUZZ_FAIL();
    return 0;
}
