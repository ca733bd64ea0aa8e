// SPDX-License-Identifier: MIT
// drannel-get's reading of an answer, on arbitrary header lines (name and
// value texts, each up to a zero byte): its Content-Range and validators.
// Positions of a range it accepts are in order and inside the stated length; the
// validators it takes are the answer's own (the answer never differs from
// them); If-Range is never given a weak ETag; and an answer that drops a
// validator the first one had is another version.
#include <string>

#include "fuzz_check.h"
#include "get.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    drannel_collect c, later;
    drannel_collect_init(&c, 0);
    drannel_collect_init(&later, 0);
    for (int i = 0; i < 16 && n > 0; i++) {
        const std::string name = take_text(d, n), value = take_text(d, n);
        if (drannel_collect_header(&c, name.c_str(), value.c_str()) != 0) FUZZ_FAIL();
        // The later answer: the same lines but those named ETag or Last-Modified.
        if (strcasecmp(name.c_str(), "ETag") != 0 && strcasecmp(name.c_str(), "Last-Modified") != 0 &&
            drannel_collect_header(&later, name.c_str(), value.c_str()) != 0)
            FUZZ_FAIL();
    }
    long long a = 0, b = 0, total = 0;
    if (content_range(&c, &a, &b, &total) == 0) {
        // "bytes */T" and the "*" forms leave positions at -1; positions read are in
        // order and inside a stated length.
        if (a < -1 || b < -1 || total < -1) FUZZ_FAIL();
        if (a >= 0 && b >= 0 && (b < a || (total >= 0 && b >= total))) FUZZ_FAIL();
    } else if (!drannel_hdrs_get(&c.hdrs, "Content-Range") && (a != -1 || b != -1 || total != -1)) {
        FUZZ_FAIL();
    }
    const long long len = content_length(&c);
    if (len < -1) FUZZ_FAIL();

    validators v;
    validators_from(&v, &c, total);
    if (validators_differ(&v, &c, total) != 0) FUZZ_FAIL();
    if (std::strpbrk(v.etag, "\r\n") || std::strpbrk(v.modified, "\r\n")) FUZZ_FAIL();
    const char *ir = if_range_value(&v);
    if (ir && ir[0] != '"' && std::strcmp(ir, v.modified) != 0) FUZZ_FAIL();
    if ((v.etag[0] || v.modified[0]) && validators_differ(&v, &later, total) != 1) FUZZ_FAIL();
    drannel_collect_free(&c);
    drannel_collect_free(&later);
    return 0;
}
