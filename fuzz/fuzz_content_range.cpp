// SPDX-License-Identifier: MIT
// drannel_content_range against a model written from the parsing rules, on
// arbitrary bytes (cut at the first NUL, as a C string would be).
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drannel-http-util.h"
#include "fuzz_check.h"

namespace {

struct Parsed {
    int r;
    long long a, b, t;
};

// strtoll base 10, but by hand: white space, a sign, digits, saturation.
bool read_num(const char *s, size_t &i, long long &out) {
    size_t j = i;
    while (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\v' || s[j] == '\f' ||
           s[j] == '\r')
        j++;
    bool neg = false;
    if (s[j] == '+' || s[j] == '-') neg = s[j++] == '-';
    if (s[j] < '0' || s[j] > '9') return false;
    unsigned long long mag = 0;
    bool over = false;
    for (; s[j] >= '0' && s[j] <= '9'; j++) {
        unsigned d = static_cast<unsigned>(s[j] - '0');
        if (mag > (ULLONG_MAX - d) / 10) over = true;
        if (!over) mag = mag * 10 + d;
    }
    if (neg) {
        out = over || mag > static_cast<unsigned long long>(LLONG_MAX) + 1
                  ? LLONG_MIN
                  : (mag == static_cast<unsigned long long>(LLONG_MAX) + 1
                         ? LLONG_MIN
                         : -static_cast<long long>(mag));
    } else {
        out = over || mag > static_cast<unsigned long long>(LLONG_MAX)
                  ? LLONG_MAX
                  : static_cast<long long>(mag);
    }
    i = j;
    return true;
}

Parsed model(const char *s) {
    Parsed p{-1, -1, -1, -1};
    if (std::strncmp(s, "bytes", 5) != 0) return p;
    size_t i = 5;
    while (s[i] == ' ') i++;
    bool both = false;
    if (s[i] == '*') {
        i++;
    } else if (s[i] != 0) {
        long long first;
        if (!read_num(s, i, first) || s[i] != '-' || first < 0) return p;
        p.a = first;
        i++;
        if (s[i] == '*') {
            i++;
        } else {
            long long last;
            if (!read_num(s, i, last) || last < 0) return p;
            if (s[i] != '/' && s[i] != 0) return p;
            p.b = last;
            if (last < first) return p;
            both = true;
        }
    }
    if (s[i] == 0) {
        p.r = 0;
        return p;
    }
    if (s[i] != '/') return p;
    i++;
    if (s[i] == '*') {
        p.r = 0;
        return p;
    }
    long long len;
    if (!read_num(s, i, len) || len < 0 || s[i] != 0) return p;
    if (both && len < p.a) return p;
    p.t = len;
    p.r = 0;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exact-size copy: a read past the terminator is an ASan report.
    char *s = static_cast<char *>(std::malloc(size + 1));
    std::memcpy(s, data, size);
    s[size] = 0;

    long long a = 7, b = 7, t = 7;
    const int r = drannel_content_range(s, &a, &b, &t);
    const Parsed want = model(s);
    if (r != want.r || a != want.a || b != want.b || t != want.t) FUZZ_FAIL();
    // The promises a caller relies on, whatever the model says.
    if (r != 0 && t != -1) FUZZ_FAIL();
    if (r == 0 && a != -1 && b != -1 && a > b) FUZZ_FAIL();
    if (r == 0 && b != -1 && a == -1) FUZZ_FAIL();
    if (r == 0 && a < -1) FUZZ_FAIL();

    // The null value is refused with every output absent.
    if (size == 0) {
        a = b = t = 7;
        if (drannel_content_range(nullptr, &a, &b, &t) != -1 || a != -1 || b != -1 || t != -1)
            FUZZ_FAIL();
    }
    std::free(s);
    return 0;
}
