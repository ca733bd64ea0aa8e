// SPDX-License-Identifier: MIT
// drannel-get's Retry-After reader and retry decision, on arbitrary bytes:
// eight bytes of clock, eight of jitter, one of tries, two of time left, then
// the header value (up to a zero byte). Delta-seconds must read as a model
// reads them, a date as the calendar says; and no decision ever waits past
// the cap or past the time left.
#include <climits>
#include <ctime>
#include <string>

#include "fuzz_check.h"
#include "get.h"

namespace {

uint64_t take_u64(const uint8_t *&d, size_t &n) {
    uint64_t v = 0;
    for (int i = 0; i < 8 && n > 0; i++, d++, n--) v = v << 8 | *d;
    return v;
}

// Seconds since 1970 of an IMF-fixdate's fields, by the C library's calendar.
long long civil(int y, int mon, int d, int hh, int mm, int ss) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon;
    t.tm_mday = d;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    return static_cast<long long>(timegm(&t));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    // A clock from 1970 to the year 2500, as a wall clock reads.
    const long long now = static_cast<long long>(take_u64(d, n) % 16725225600ULL);
    const unsigned long long rnd = take_u64(d, n);
    const int tries = n > 0 ? (n--, *d++ % 8) : 0;
    const double left = n > 1 ? ((d[0] << 8 | d[1]) - 1) / 4.0 : -1;
    if (n > 1) d += 2, n -= 2;
    const std::string value = take_text(d, n);

    const long long s = retry_after_parse(value.c_str(), now);
    if (s < -1) FUZZ_FAIL();
    if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
        long long model = 0;
        bool digits = true;
        for (char c : value) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            model = model > (LLONG_MAX - 9) / 10 ? LLONG_MAX : model * 10 + (c - '0');
        }
        if (s != (digits ? model : -1)) FUZZ_FAIL();
    } else if (s >= 0) {
        static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
        char mon[4] = {};
        int dd, y, hh, mm, ss;
        if (value.size() != 29 ||
            std::sscanf(value.c_str() + 5, "%2d %3c %4d %2d:%2d:%2d", &dd, mon, &y, &hh, &mm, &ss) !=
                6)
            FUZZ_FAIL();
        const char *m = std::strstr(months, mon);
        if (!m || (m - months) % 3 != 0) FUZZ_FAIL();
        const long long at = civil(y, static_cast<int>(m - months) / 3, dd, hh, mm, ss);
        // timegm normalises a 31 November; the parser reads it as 1 December too.
        if (s != (at > now ? at - now : 0)) FUZZ_FAIL();
    }

    long ms = -1;
    const retry_verdict v = retry_plan(tries, 3, s, rnd, left, &ms);
    if (tries >= 3) {
        if (v != RETRY_NONE_LEFT || ms != 0) FUZZ_FAIL();
        return 0;
    }
    if ((v == RETRY_TOO_LONG) != (s > RETRY_AFTER_MAX_S)) FUZZ_FAIL();
    if (v == RETRY_WAIT) {
        if (ms < 0 || ms > (s >= 0 ? RETRY_AFTER_MAX_S * 1000L : BACKOFF_MAX_MS)) FUZZ_FAIL();
        if (left >= 0 && static_cast<double>(ms) / 1000.0 > left) FUZZ_FAIL();
        if (s >= 0 && ms != s * 1000) FUZZ_FAIL();
    } else if (ms != 0) {
        FUZZ_FAIL();
    }
    return 0;
}
