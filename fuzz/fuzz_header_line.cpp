// SPDX-License-Identifier: MIT
// drannel_method_ok and drannel_header_line on arbitrary names and values,
// into destinations of every size. Input: one byte for the destination size
// and the flags, then the name, a NUL, and the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drannel-http-util.h"
#include "fuzz_check.h"

namespace {

bool tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool token(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!tchar(c)) return false;
    return true;
}

bool clean_value(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned ctl = data[0];
    data++;
    size--;
    const void *nul = std::memchr(data, 0, size);
    const size_t nl = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    const std::string name(reinterpret_cast<const char *>(data), nl);
    std::string value;
    if (nul) {
        const char *v = reinterpret_cast<const char *>(data) + nl + 1;
        value.assign(v, strnlen(v, size - nl - 1));
    }
    const bool null_value = (ctl & 0x80) != 0;
    // Sizes 0 to 127 around the interesting boundaries, or exactly the line.
    size_t n = ctl & 0x3F;
    if (ctl & 0x40) n = name.size() + 2 + value.size() + (n & 3) - 1;

    // Exact-size heap copies so that ASan sees any read past a terminator.
    char *nm = static_cast<char *>(std::malloc(name.size() + 1));
    std::memcpy(nm, name.c_str(), name.size() + 1);
    char *val = static_cast<char *>(std::malloc(value.size() + 1));
    std::memcpy(val, value.c_str(), value.size() + 1);

    const int m = drannel_method_ok(nm);
    if (m != (token(name) && name.size() <= 32 ? 1 : 0)) FUZZ_FAIL();

    const std::string v = null_value ? std::string() : value;
    const std::string line = name + ": " + v;
    char *out = static_cast<char *>(std::malloc(n ? n : 1));
    std::memset(out, 0x5A, n ? n : 1);
    const int r = drannel_header_line(nm, null_value ? nullptr : val, n ? out : nullptr, n);
    const bool refused_args = !token(name) || (!null_value && !clean_value(value)) || n < 4;
    if (refused_args) {
        if (r != -1) FUZZ_FAIL();
        for (size_t i = 0; i < n; i++)
            if (out[i] != 0x5A) FUZZ_FAIL();  // refusal writes nothing
    } else if (line.size() < n) {
        if (r != 0 || std::memcmp(out, line.c_str(), line.size() + 1) != 0) FUZZ_FAIL();
    } else {
        // Does not fit: the first n-1 bytes and a NUL.
        if (r != -1 || std::memcmp(out, line.data(), n - 1) != 0 || out[n - 1] != 0)
            FUZZ_FAIL();
    }
    // A line that was accepted can never split into two on the wire.
    if (r == 0 && (std::strchr(out, '\r') || std::strchr(out, '\n'))) FUZZ_FAIL();

    std::free(out);
    std::free(val);
    std::free(nm);
    return 0;
}
