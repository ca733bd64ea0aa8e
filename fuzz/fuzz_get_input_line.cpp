// SPDX-License-Identifier: MIT
// drannel-get's reader of -i list lines, on arbitrary bytes. A line it takes
// has a URL with an origin, fields without blanks or control bytes, and
// reads the same again; a line it refuses says why.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "input.h"

namespace {

bool clean(const char *s) {
    for (; *s; s++)
        if (static_cast<unsigned char>(*s) <= 0x20 || *s == 0x7f) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    std::vector<char> line(d, d + n);
    line.push_back('\0');
    input_entry e;
    const char *why = nullptr;
    const int r = input_parse_line(line.data(), n, &e, &why);
    if (r == -1) {
        if (!why) FUZZ_FAIL();
        return 0;
    }
    if (r == 0) return 0;
    if (r != 1 || !e.url || !clean(e.url)) FUZZ_FAIL();
    origin o;
    if (origin_of(e.url, &o) != 0 || !origin_same_url(e.url, e.url)) FUZZ_FAIL();
    if (e.out && (!*e.out || !clean(e.out))) FUZZ_FAIL();
    // What was taken, written out again, reads back the same.
    std::string again = e.url;
    if (e.out) again += std::string(" out=") + e.out;
    for (int a = 0; a < DIGEST_ALGS; a++)
        if (e.have[a]) {
            char hex[DIGEST_HEX_MAX];
            digest_hex(e.md[a], digest_size(static_cast<digest_alg>(a)), hex);
            again += std::string(" ") + digest_name(static_cast<digest_alg>(a)) + "=" + hex;
        }
    std::vector<char> back(again.begin(), again.end());
    back.push_back('\0');
    input_entry b;
    if (input_parse_line(back.data(), again.size(), &b, &why) != 1) FUZZ_FAIL();
    if (std::strcmp(b.url, e.url) != 0 || !b.out != !e.out || (e.out && std::strcmp(b.out, e.out)))
        FUZZ_FAIL();
    for (int a = 0; a < DIGEST_ALGS; a++)
        if (b.have[a] != e.have[a] || (e.have[a] && std::memcmp(b.md[a], e.md[a], DIGEST_MAX)))
            FUZZ_FAIL();
    return 0;
}
