// SPDX-License-Identifier: MIT
// drannel-get's -O name from a URL, on arbitrary text: a name it takes is
// one file in the current directory (no '/', '\', NUL or control byte, not
// "." or "..", 1 to 255 bytes), and a refusal leaves no name.
#include <string>

#include "fuzz_check.h"
#include "names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    const std::string url = take_text(d, n);
    char out[NAME_MAX_BYTES + 1];
    std::memset(out, 'x', sizeof out);
    const name_verdict v = name_from_url(url.c_str(), out, sizeof out);
    const size_t len = strnlen(out, sizeof out);
    if (len == sizeof out) FUZZ_FAIL();
    if (v != NAME_OK) {
        if (len != 0) FUZZ_FAIL();
        return 0;
    }
    if (len == 0 || !std::strcmp(out, ".") || !std::strcmp(out, "..")) FUZZ_FAIL();
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) FUZZ_FAIL();
    }
    return 0;
}
