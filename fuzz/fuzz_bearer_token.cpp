// SPDX-License-Identifier: MIT
// The bearer-token check of the libcurl transport against a model of the
// grammar it implements: one or more of letters, digits and "-._~+/", then
// only "=". Input: texts separated by zero bytes, each checked on its own
// (a C string cannot hold a zero byte, so none is ever a token's).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drannel_chars.h"
#include "fuzz_check.h"

namespace {

constexpr char kTokenBytes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+/";

bool model(const std::string &s) {
    size_t end = s.size();
    while (end > 0 && s[end - 1] == '=') end--;
    if (end == 0) return false;
    for (size_t i = 0; i < end; i++)
        if (std::memchr(kTokenBytes, s[i], sizeof kTokenBytes - 1) == nullptr) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    while (size > 0) {
        const std::string text = take_text(data, size);
        // An exact-size heap copy, so that ASan sees a read past the terminator.
        char *t = static_cast<char *>(std::malloc(text.size() + 1));
        if (!t) return 0;
        std::memcpy(t, text.c_str(), text.size() + 1);
        const bool ok = drannel_chars::is_b64token(t);
        if (ok != model(text)) FUZZ_FAIL();
        // Whatever is accepted stays one field value of one line: no blank,
        // control byte, comma, quote or byte outside ASCII.
        if (ok)
            for (unsigned char c : text)
                if (c <= 0x20 || c >= 0x7F || c == ',' || c == '"' || c == '\\') FUZZ_FAIL();
        std::free(t);
    }
    return 0;
}
