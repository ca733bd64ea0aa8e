// SPDX-License-Identifier: MIT
// drannel-get's reading of an answer, on arbitrary header lines (name and
// value texts, each up to a zero byte): its Content-Range and validators.
// Positions of a range it accepts are in order and inside the stated length; the
// validators it takes are the answer's own (the answer never differs from
// them); If-Range is never given a weak ETag, nor a Last-Modified less than
// a second before the answer's Date; and an answer that drops a
// validator the first one had is another version.
//
// Then the judge of the answer, on an ask and a recorded version chosen by the
// input's last 8 bytes (status, ask flags, record, first and last byte asked,
// bounds of the result, the recorded and the learnt length):
// the same verdict twice; a body written only from a 2xx; not modified
// exactly for a 304 to a conditional request; a part only for
// exactly the bytes asked, of the recorded version, and from a probe without
// a record only with proof or an MD5 to come; a 416 complete only at the
// length, and only when nothing recorded contradicts it; a segment's answer never anything but a part, a change, a wrong
// range or a status.
#include <climits>
#include <string>

#include "fuzz_check.h"
#include "get.h"

namespace {

constexpr long kStatuses[16] = {200, 204, 206, 206, 206, 206, 302, 304,
                                404, 416, 416, 416, 429, 500, 503, 199};

// A position near those of the answer's Content-Range, or of the ask's end.
long long pick(uint8_t how, long long near) {
    switch (how & 7) {
    case 0: return near;
    case 1: return near < LLONG_MAX ? near + 1 : near;
    case 2: return near > 0 ? near - 1 : 0;
    case 3: return -1;
    case 4: return 0;
    case 5: return LLONG_MAX;
    default: return static_cast<long long>(how >> 3) * 1000;
    }
}

void judge_checks(const uint8_t *ctl, drannel_collect &c, drannel_collect &later) {
    long long a, b, total;
    content_range(&c, &a, &b, &total);
    c.code = kStatuses[ctl[0] & 15];

    answer_ask q{};
    const uint8_t f = ctl[1];
    q.ranged = (f & 1) != 0;
    q.probe = (f & 2) != 0;
    q.segment = (f & 4) != 0;
    q.ranged |= q.segment; // a segment's chunk always asks for a range
    q.continuing = (f & 8) != 0;
    q.kept_part = (f & 16) != 0;
    q.to_stdout = (f & 32) != 0;
    q.caller_range = (f & 64) != 0;
    q.md5 = (f & 128) != 0;
    q.conditional = (ctl[0] & 16) != 0; // --if-changed's condition went out
    q.first = pick(ctl[3], a >= 0 ? a : 0);
    if (q.first < 0) q.first = 0;
    q.last = pick(ctl[4], b);
    if (q.last >= 0 && q.last < q.first) q.last = -1;
    if (q.segment && q.last < 0) q.last = q.first;
    q.origin = (ctl[5] & 1) ? q.first : 0;
    q.end = (ctl[5] & 2) ? q.last : -1;

    // The record: none, the answer's own, or the later answer's (validators dropped).
    validators rec;
    const validators *recorded = nullptr;
    if ((ctl[2] & 3) == 1) validators_from(&rec, &c, total);
    if ((ctl[2] & 3) == 2) validators_from(&rec, &later, pick(ctl[6], total));
    if ((ctl[2] & 3) == 3) {
        validators_from(&rec, &later, -1);
        rec.total = pick(ctl[6], q.first);
    }
    if ((ctl[2] & 3) != 0) {
        // Another version's validators: the same texts, a byte changed.
        const size_t ne = std::strlen(rec.etag), nm = std::strlen(rec.modified);
        if ((ctl[2] & 4) && ne > 1) rec.etag[ne - 2] ^= 1;
        if ((ctl[2] & 8) && nm > 5) rec.modified[nm - 5] ^= 1;
        recorded = &rec;
    }
    if (q.segment && !recorded) return; // segments run only with a version recorded

    answer_verdict vd, again;
    answer_judge(&q, recorded, &c, &vd);
    answer_judge(&q, recorded, &c, &again);
    if (std::memcmp(&vd, &again, sizeof vd) != 0) FUZZ_FAIL();
    if (std::strcmp(answer_outcome_name(vd.outcome), "?") == 0) FUZZ_FAIL();
    const long code = c.code;
    if (answer_writes(vd.outcome) && (code < 200 || code > 299)) FUZZ_FAIL();
    // Not modified is a 304 to a condition of ours, never a segment's answer.
    if ((vd.outcome == ANSWER_NOT_MODIFIED) != (code == 304 && q.conditional && !q.segment))
        FUZZ_FAIL();
    if (answer_writes(vd.outcome) && (vd.skip < 0 || vd.limit < -1)) FUZZ_FAIL();
    if (vd.outcome == ANSWER_PART) {
        if (code != 206 || !q.ranged || vd.a != q.first || vd.b < vd.a) FUZZ_FAIL();
        if (q.last >= 0 && vd.b > q.last) FUZZ_FAIL();
        if (vd.limit != span(vd.a, vd.b) || vd.skip != 0) FUZZ_FAIL();
        if (vd.total >= 0 && vd.b >= vd.total) FUZZ_FAIL();
        if (recorded && validators_differ(recorded, &c, vd.total)) FUZZ_FAIL();
        if (!recorded && q.probe && !q.md5) {
            validators own;
            validators_from(&own, &c, vd.total);
            const bool all = (vd.total >= 0 && vd.b == vd.total - 1) || (q.end >= 0 && vd.b >= q.end);
            if (!if_range_value(&own) && !all) FUZZ_FAIL();
        }
    }
    if (vd.outcome == ANSWER_COMPLETE) {
        // Nothing recorded contradicts a completion.
        if (code != 416 || vd.total != q.first) FUZZ_FAIL();
        if (recorded && ((recorded->total >= 0 && recorded->total != q.first) ||
                         validators_contradict(recorded, &c, total)))
            FUZZ_FAIL();
    }
    if (vd.outcome == ANSWER_CHANGED && !recorded && !q.to_stdout) FUZZ_FAIL();
    if (q.segment && vd.outcome != ANSWER_PART && vd.outcome != ANSWER_CHANGED &&
        vd.outcome != ANSWER_WRONG_RANGE && vd.outcome != ANSWER_HTTP_RETRY &&
        vd.outcome != ANSWER_HTTP_ERROR)
        FUZZ_FAIL();

    // A 416 whose length is learnt afterwards.
    if (vd.outcome == ANSWER_NEEDS_LENGTH) {
        const long long learnt = pick(ctl[7], q.first);
        answer_unsatisfied(q.first, recorded, learnt, &vd);
        if (vd.outcome == ANSWER_COMPLETE &&
            (vd.total != q.first || (recorded && recorded->total >= 0 && recorded->total != q.first)))
            FUZZ_FAIL();
        if (vd.outcome == ANSWER_SHORTER && !(vd.total >= 0 && vd.total < q.first)) FUZZ_FAIL();
        if (vd.outcome == ANSWER_LONGER && vd.total <= q.first) FUZZ_FAIL();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    // The last 8 bytes steer the judge; the rest are header lines.
    uint8_t ctl[8] = {};
    const bool judge = n >= sizeof ctl;
    if (judge) {
        std::memcpy(ctl, d + n - sizeof ctl, sizeof ctl);
        n -= sizeof ctl;
    }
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
    // A date goes into If-Range only a second or more before its answer's Date.
    long long lm, date;
    if (ir && ir[0] != '"' &&
        (http_date(v.modified, &lm) != 0 ||
         http_date(drannel_hdrs_get(&c.hdrs, "Date"), &date) != 0 || date - lm < 1))
        FUZZ_FAIL();
    if ((v.etag[0] || v.modified[0]) && validators_differ(&v, &later, total) != 1) FUZZ_FAIL();
    if (judge) judge_checks(ctl, c, later);
    drannel_collect_free(&c);
    drannel_collect_free(&later);
    return 0;
}
