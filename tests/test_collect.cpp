// SPDX-License-Identifier: MIT
// The response collector's callbacks, driven directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "drannel-http-util.h"

namespace {

using namespace std::string_literals;

// Reads body.p directly, so it is for collectors that have stored something; hdrs_of also copes
// with a block that was not allocated.
std::string body_of(const drannel_collect &c) {
    return std::string(reinterpret_cast<const char *>(c.body.p), c.body.n);
}

std::string hdrs_of(const drannel_collect &c) {
    return c.hdrs.p ? std::string(reinterpret_cast<const char *>(c.hdrs.p), c.hdrs.n)
                    : std::string();
}

// 26 letters plus the terminator. Distinct letters show which part of a chunk was kept, not just
// how much.
const char kData[] = "abcdefghijklmnopqrstuvwxyz";

TEST(Collect, InitZeroesWhateverWasThere) {
    drannel_collect c;
    // Fills the struct with garbage first, so a field that init forgets shows up as a wrong value.
    memset(&c, 0xA5, sizeof c);
    drannel_collect_init(&c, 42);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.body.n, 0u);
    EXPECT_EQ(c.body.cap, 0u);
    EXPECT_EQ(c.hdrs.p, nullptr);
    EXPECT_EQ(c.hdrs.n, 0u);
    EXPECT_EQ(c.hdrs.cap, 0u);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(c.max, 42u);
    EXPECT_EQ(c.truncated, 0);
    EXPECT_EQ(c.stopped, 0);
}

TEST(Collect, CapTenWithFourByteChunks) {
    drannel_collect c;
    drannel_collect_init(&c, 10);
    EXPECT_EQ(drannel_collect_body(&c, kData, 4), 0);
    EXPECT_EQ(drannel_collect_body(&c, kData + 4, 4), 0);
    EXPECT_EQ(c.truncated, 0);
    // 8 bytes are stored and the cap is 10, so "ij" is kept, "kl" is dropped, and 1 asks the
    // sender to stop.
    EXPECT_EQ(drannel_collect_body(&c, kData + 8, 4), 1);
    EXPECT_EQ(body_of(c), "abcdefghij");
    EXPECT_EQ(c.body.p[10], 0);
    EXPECT_EQ(c.truncated, 1);
    // truncated reports the cap and stopped an allocation failure; both end a transfer, and a
    // caller needs to tell them apart.
    EXPECT_EQ(c.stopped, 0);
    // At the cap: a further chunk stores nothing and stops again; an empty one
    // passes through.
    EXPECT_EQ(drannel_collect_body(&c, kData, 1), 1);
    EXPECT_EQ(drannel_collect_body(&c, kData, 0), 0);
    EXPECT_EQ(body_of(c), "abcdefghij");
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 0);
    drannel_collect_free(&c);
}

TEST(Collect, CapEightWithFourByteChunksFitsExactly) {
    drannel_collect c;
    drannel_collect_init(&c, 8);
    EXPECT_EQ(drannel_collect_body(&c, kData, 4), 0);
    EXPECT_EQ(drannel_collect_body(&c, kData + 4, 4), 0);
    EXPECT_EQ(body_of(c), "abcdefgh");
    // Reaching the cap exactly isn't truncation; the flag needs a byte that was really dropped.
    EXPECT_EQ(c.truncated, 0);
    EXPECT_EQ(c.stopped, 0);
    drannel_collect_free(&c);
}

TEST(Collect, OversizedFirstChunk) {
    drannel_collect c;
    drannel_collect_init(&c, 3);
    // The cap holds within the first chunk too: 3 of the 26 bytes are kept, though nothing was
    // stored before.
    EXPECT_EQ(drannel_collect_body(&c, kData, 26), 1);
    EXPECT_EQ(body_of(c), "abc");
    EXPECT_EQ(c.truncated, 1);
    drannel_collect_free(&c);
}

TEST(Collect, HugeChunkSizeDoesNotWrapPastTheCap) {
    // have + n wraps around: the chunk must still count as too large, and only
    // the part that fits may be read.
    drannel_collect c;
    drannel_collect_init(&c, 10);
    ASSERT_EQ(drannel_collect_body(&c, kData, 4), 0);
    // 4 + (SIZE_MAX - 1) wraps to 2, which would look smaller than the cap. Comparing the chunk
    // with the room left, 10 - 4 = 6, avoids that, and only "efghij" is read, within kData.
    EXPECT_EQ(drannel_collect_body(&c, kData + 4, SIZE_MAX - 1), 1);
    EXPECT_EQ(body_of(c), "abcdefghij");
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 0);
    drannel_collect_free(&c);
}

TEST(Collect, NoCapStoresEverything) {
    drannel_collect c;
    // A max of 0 means no limit, not an empty body.
    drannel_collect_init(&c, 0);
    std::string want;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(drannel_collect_body(&c, kData, 26), 0);
        want += kData;
    }
    EXPECT_EQ(body_of(c), want);
    EXPECT_EQ(c.truncated, 0);
    drannel_collect_free(&c);
}

TEST(Collect, EmptyChunkChangesNothing) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    EXPECT_EQ(drannel_collect_body(&c, nullptr, 0), 0);
    EXPECT_EQ(c.body.p, nullptr);  // not even the first allocation
    EXPECT_EQ(c.body.n, 0u);
    // Calling init again without a free loses nothing here, because no block was allocated.
    drannel_collect_init(&c, 5);
    EXPECT_EQ(drannel_collect_body(&c, nullptr, 0), 0);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.truncated, 0);
}

TEST(Collect, StatusPseudoHeader) {
    struct Row {
        const char *name;
        const char *value;
        long code;
    };
    const Row rows[] = {
        {"plain", "206", 206},
        {"leading blanks and sign", " \t+404", 404},
        {"trailing junk", "200 OK", 200},
        {"no digits", "abc", 0},
        {"empty", "", 0},
        {"negative", "-1", -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        drannel_collect c;
        drannel_collect_init(&c, 0);
        // 999 occurs in no row, so the rows that expect 0 prove that the code was overwritten and
        // not just left alone.
        c.code = 999;
        EXPECT_EQ(drannel_collect_header(&c, ":status", r.value), 0);
        EXPECT_EQ(c.code, r.code);
        // The status goes into code alone and leaves no entry in the header block.
        EXPECT_EQ(c.hdrs.p, nullptr);
        EXPECT_EQ(c.hdrs.n, 0u);
    }
}

TEST(Collect, StatusWithoutValueKeepsTheCode) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    EXPECT_EQ(drannel_collect_header(&c, ":status", nullptr), 0);
    EXPECT_EQ(c.code, 0);
    EXPECT_EQ(drannel_collect_header(&c, ":status", "100"), 0);
    EXPECT_EQ(drannel_collect_header(&c, ":status", "200"), 0);
    // A null value is ignored, unlike "" which sets the code to 0. Of several statuses the last
    // one counts, as with an interim 100 before the final 200.
    EXPECT_EQ(drannel_collect_header(&c, ":status", nullptr), 0);
    EXPECT_EQ(c.code, 200);
    EXPECT_EQ(c.hdrs.n, 0u);
    EXPECT_EQ(c.stopped, 0);
}

TEST(Collect, StatusNameIsExact) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    // The name is compared exactly, with case and trailing blank; anything else is stored as an
    // ordinary header and leaves code at 0.
    EXPECT_EQ(drannel_collect_header(&c, ":Status", "500"), 0);
    EXPECT_EQ(drannel_collect_header(&c, ":status ", "501"), 0);
    EXPECT_EQ(drannel_collect_header(&c, "status", "502"), 0);
    EXPECT_EQ(c.code, 0);
    // The literals are split after each \0 because "\0500" would be read as the octal escape \050
    // followed by 0. The s suffix applies to the joined literal and keeps the embedded zeros.
    EXPECT_EQ(hdrs_of(c), ":Status\0" "500\0" ":status \0" "501\0" "status\0" "502\0"s);
    drannel_collect_free(&c);
}

TEST(Collect, HeadersInArrivalOrderAsBlockEntries) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    EXPECT_EQ(drannel_collect_header(&c, ":status", "206"), 0);
    EXPECT_EQ(drannel_collect_header(&c, "Content-Range", "bytes 0-9/100"), 0);
    EXPECT_EQ(drannel_collect_header(&c, "Set-Cookie", "a=1"), 0);
    EXPECT_EQ(drannel_collect_header(&c, "set-cookie", "b=2"), 0);
    EXPECT_EQ(drannel_collect_header(&c, "X-None", nullptr), 0);
    EXPECT_EQ(drannel_collect_header(&c, "X-Spaced", "  v "), 0);
    EXPECT_EQ(c.code, 206);
    // Each entry is the name, a zero, the value, a zero. Names keep their case, repeated names
    // stay separate, and a null value becomes an empty one, which gives the two zeros after
    // X-None.
    const std::string want = "Content-Range\0bytes 0-9/100\0Set-Cookie\0a=1\0set-cookie\0b=2\0"
                             "X-None\0\0X-Spaced\0  v \0"s;
    EXPECT_EQ(hdrs_of(c), want);
    // One more zero follows the last entry, outside the counted length.
    EXPECT_EQ(c.hdrs.p[c.hdrs.n], 0);
    // What the block lookup sees.
    EXPECT_STREQ(drannel_hdrs_get(&c.hdrs, "SET-COOKIE"), "a=1");
    // A header stored without a value is found as "", whereas a name that isn't there gives null,
    // as :status does below.
    EXPECT_STREQ(drannel_hdrs_get(&c.hdrs, "x-none"), "");
    EXPECT_STREQ(drannel_hdrs_get(&c.hdrs, "x-spaced"), "  v ");
    EXPECT_EQ(drannel_hdrs_get(&c.hdrs, ":status"), nullptr);
    drannel_collect_free(&c);
}

TEST(Collect, NullHeaderNameIsStoredAsEmpty) {
    drannel_collect c;
    drannel_collect_init(&c, 0);
    EXPECT_EQ(drannel_collect_header(&c, nullptr, "v"), 0);
    // The entry keeps its two-part form with an empty name, so entries behind it could still be
    // told apart.
    EXPECT_EQ(hdrs_of(c), "\0v\0"s);
    EXPECT_STREQ(drannel_hdrs_get(&c.hdrs, ""), "v");
    drannel_collect_free(&c);
}

TEST(Collect, FreeTwiceKeepsTheScalars) {
    drannel_collect c;
    drannel_collect_init(&c, 4);
    drannel_collect_header(&c, ":status", "200");
    drannel_collect_header(&c, "A", "1");
    // 6 bytes against a cap of 4 set truncated, so there is a flag whose survival can be checked
    // after the free.
    drannel_collect_body(&c, kData, 6);
    drannel_collect_free(&c);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.body.n, 0u);
    EXPECT_EQ(c.body.cap, 0u);
    EXPECT_EQ(c.hdrs.p, nullptr);
    EXPECT_EQ(c.hdrs.n, 0u);
    EXPECT_EQ(c.hdrs.cap, 0u);
    drannel_collect_free(&c);
    EXPECT_EQ(c.body.p, nullptr);
    EXPECT_EQ(c.hdrs.p, nullptr);
    // Free releases only the two buffers; the status and the flags can still be read afterwards.
    EXPECT_EQ(c.code, 200);
    EXPECT_EQ(c.max, 4u);
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 0);
    // Free on a freshly initialised collector is harmless too.
    drannel_collect fresh;
    drannel_collect_init(&fresh, 0);
    drannel_collect_free(&fresh);
    EXPECT_EQ(fresh.body.p, nullptr);
}

TEST(Collect, StoppedIsNeverSetWithoutAnAllocationFailure) {
    // Every ordinary path, the cap included, leaves stopped at 0 (the
    // out-of-memory paths that set it are covered by oom_collect).
    drannel_collect c;
    drannel_collect_init(&c, 5);
    drannel_collect_header(&c, ":status", nullptr);
    drannel_collect_header(&c, ":status", "200");
    drannel_collect_header(&c, "A", nullptr);
    drannel_collect_body(&c, kData, 0);
    drannel_collect_body(&c, kData, 5);
    // The cap of 5 was met exactly by the chunk before, so this one is dropped whole and sets
    // truncated, yet stopped must stay 0.
    drannel_collect_body(&c, kData, 5);
    EXPECT_EQ(c.truncated, 1);
    EXPECT_EQ(c.stopped, 0);
    drannel_collect_free(&c);
    EXPECT_EQ(c.stopped, 0);
}

} // namespace
