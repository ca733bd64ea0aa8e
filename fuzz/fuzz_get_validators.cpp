// SPDX-License-Identifier: MIT
// drannel-get's reader of the validators file, on arbitrary bytes (a URL
// first, up to a zero byte, then the file). A file it accepts describes one
// resource soundly: segments in order from byte 0, touching, none past the
// total, none done beyond its length; and what it read, written out again,
// reads back the same.
#include <climits>
#include <string>

#include "fuzz_check.h"
#include "get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    const std::string url = take_text(d, n);
    validators v;
    const char *why = nullptr;
    const int r = validators_parse(reinterpret_cast<const char *>(d), n, url.c_str(), &v, &why);
    if (r != 1) {
        if (r != -1 || !why) FUZZ_FAIL();
        return 0;
    }
    if (v.nseg < 0 || v.nseg > MAX_SEGMENTS) FUZZ_FAIL();
    long long next = 0;
    for (int i = 0; i < v.nseg; i++) {
        const segment &s = v.seg[i];
        if (s.first != next || s.last < s.first || s.last == LLONG_MAX) FUZZ_FAIL();
        if (s.done < 0 || s.done > s.last - s.first + 1) FUZZ_FAIL();
        next = s.last + 1;
    }
    if (v.nseg > 0 && next != v.total) FUZZ_FAIL();
    if (v.total < -1) FUZZ_FAIL();

    const size_t len = validators_format(url.c_str(), &v, nullptr, 0);
    std::string text(len + 1, '\0');
    if (validators_format(url.c_str(), &v, text.data(), text.size()) != len) FUZZ_FAIL();
    text.resize(len);
    validators back;
    // A URL holding a line break cannot be written as one line: no round trip.
    if (url.find('\n') != std::string::npos) return 0;
    // Whatever its length, the URL line comes back.
    if (validators_parse(text.data(), text.size(), url.c_str(), &back, &why) != 1) FUZZ_FAIL();
    if (std::strcmp(back.etag, v.etag) != 0 || std::strcmp(back.modified, v.modified) != 0 ||
        back.total != v.total || back.nseg != v.nseg)
        FUZZ_FAIL();
    for (int i = 0; i < v.nseg; i++)
        if (back.seg[i].first != v.seg[i].first || back.seg[i].last != v.seg[i].last ||
            back.seg[i].done != v.seg[i].done)
            FUZZ_FAIL();
    return 0;
}
