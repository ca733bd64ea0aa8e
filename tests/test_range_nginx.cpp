// SPDX-License-Identifier: MIT
// The ranged GET over the libcurl transport against a private nginx on
// 127.0.0.1: real 206 answers, a server that ignores ranges (max_ranges 0)
// and answers 200, and error statuses with their pages.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "nginx.h"
#include "testenv.h"

namespace {

// Runs drannel_http_range over libcurl against nginx and compares the collected bytes with the
// served files. A test puts files under the server's root and builds one Got per request; its
// constructor makes the whole call, and the test then inspects its fields. With default options
// nginx answers 206 and the body must be exactly the slice asked for, while with ranges turned off
// it sends the whole file and the cut at start happens on the client's side. The remaining tests
// cover 416, 404 and a port with no server. The size here is the blob's length, from which the
// ranges and expected totals are worked out.
constexpr size_t kSize = 100000;

std::string blob() {
    // The generator is local with a fixed seed, so every call returns the same bytes. Zero bytes
    // can occur, so the content has to be handled by length.
    std::mt19937 rng(7);
    std::string s(kSize, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

struct Got {
    // Neither this nor the status below starts at a value the tests expect, so an output that was
    // never written is noticed.
    int r = -2;
    long status = -1;
    std::string err;
    std::string body;
    drannel_collect c{};

    Got(const std::string &url, long long start, long long end, size_t cap = 0) {
        drannel_collect_init(&c, cap);
        const drannel_http *h = drannel_http_curl();
        char *e = nullptr;
        r = drannel_http_range(h, url.c_str(), start, end, &c, &status, &e);
        if (e) err = e;
        // The message is copied first, then released by the transport that produced it; e may
        // still be null here.
        h->free_buf(h->ctx, e);
        // Copied with its explicit length, because the blob is binary.
        if (c.body.p) body.assign(reinterpret_cast<const char *>(c.body.p), c.body.n);
    }
    ~Got() { drannel_collect_free(&c); }
    // The destructor frees the collector's buffers, so a copy would free them a second time.
    Got(const Got &) = delete;
    Got &operator=(const Got &) = delete;
    const char *header(const char *name) const { return drannel_hdrs_get(&c.hdrs, name); }
};

TEST(RangeNginx, PartialContentMatchesTheFile) {
    testenv::Watchdog wd(60, "RangeNginx.PartialContentMatchesTheFile");
    DRANNEL_NGINX(ng);
    ng.put("blob.bin", blob());
    // The expected bytes are read back from the file nginx serves, not taken from the generator.
    const std::string disk = testenv::read_file(ng.root() + "/blob.bin");
    ASSERT_EQ(disk.size(), kSize);

    struct Row {
        const char *name;
        long long start, end;
    };
    const Row rows[] = {
        {"first byte", 0, 0},
        {"first hundred", 0, 99},
        {"second byte", 1, 1},
        {"middle", 12345, 23456},
        {"last byte", kSize - 1, kSize - 1},
        {"runs past the end", kSize - 10, kSize + 5000},
        {"to the largest position", 50000, LLONG_MAX},
        {"whole file", 0, kSize - 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Got g(ng.url("/blob.bin"), row.start, row.end);
        ASSERT_EQ(g.r, 0) << g.err;
        EXPECT_EQ(g.status, 206);
        EXPECT_EQ(g.c.code, 206);
        const long long size = static_cast<long long>(kSize);
        // The server clips an end beyond the file. For 99990 to 105000 the last position is 99999
        // and the length 10; for 50000 to LLONG_MAX it is 50000 bytes.
        const long long last = row.end < size ? row.end : size - 1;
        const size_t len = static_cast<size_t>(last - row.start + 1);
        EXPECT_EQ(g.body.size(), len);
        // Compared inside EXPECT_TRUE so that a mismatch does not print up to 100000 binary bytes;
        // the size check above gives the useful number.
        EXPECT_TRUE(g.body == disk.substr(static_cast<size_t>(row.start), len));
        EXPECT_EQ(g.c.truncated, 0);
        EXPECT_EQ(g.c.stopped, 0);
        // The answer's own description of the range agrees.
        const char *cr = g.header("content-range");
        ASSERT_NE(cr, nullptr);
        long long a = 0, b = 0, total = 0;
        EXPECT_EQ(drannel_content_range(cr, &a, &b, &total), 0) << cr;
        EXPECT_EQ(a, row.start);
        EXPECT_EQ(b, last);
        EXPECT_EQ(total, static_cast<long long>(kSize));
    }

    // A cap cuts a 206 like any other answer.
    Got capped(ng.url("/blob.bin"), 100, 199, 10);
    ASSERT_EQ(capped.r, 0) << capped.err;
    EXPECT_EQ(capped.status, 206);
    // The range asks for 100 bytes, and the cap keeps the first 10 of them.
    EXPECT_TRUE(capped.body == disk.substr(100, 10));
    EXPECT_EQ(capped.c.truncated, 1);
    EXPECT_EQ(capped.c.stopped, 0);
}

TEST(RangeNginx, IgnoredRangeIsTrimmedToStart) {
    testenv::Watchdog wd(60, "RangeNginx.IgnoredRangeIsTrimmedToStart");
    DRANNEL_NGINX(ng, testenv::NginxOptions{"max_ranges 0;", "", false});
    ng.put("blob.bin", blob());
    ng.put("small.bin", "01234");
    ng.put("ten.bin", "0123456789");
    const std::string disk = testenv::read_file(ng.root() + "/blob.bin");
    ASSERT_EQ(disk.size(), kSize);

    struct Row {
        const char *name;
        const char *path;
        long long start, end;
        size_t cap;
        std::string want;
        int truncated;
    };
    // The trim needs at least one byte beyond start: ten.bin from 9 leaves "9", but from 10 it
    // keeps all ten bytes. A short body under a 200 may therefore still begin at position 0 and
    // not at start.
    const Row rows[] = {
        {"from 10, everything after it", "/blob.bin", 10, 19, 0, disk.substr(10), 0},
        {"from 0, the whole file", "/blob.bin", 0, 19, 0, disk, 0},
        {"cap 20 applied before the trim", "/blob.bin", 10, 19, 20, disk.substr(10, 10), 1},
        {"cap 5 leaves the head untrimmed", "/blob.bin", 10, 19, 5, disk.substr(0, 5), 1},
        {"cap 10 equal to start", "/blob.bin", 10, 19, 10, disk.substr(0, 10), 1},
        {"file of 5 bytes from 10", "/small.bin", 10, 19, 0, "01234", 0},
        {"file of 10 bytes from 10", "/ten.bin", 10, 19, 0, "0123456789", 0},
        {"file of 10 bytes from 9", "/ten.bin", 9, 19, 0, "9", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Got g(ng.url(row.path), row.start, row.end, row.cap);
        ASSERT_EQ(g.r, 0) << g.err;
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.c.code, 200);
        // With no Content-Range in the answer, the status is what tells a whole file from a slice.
        EXPECT_EQ(g.header("content-range"), nullptr);
        EXPECT_EQ(g.body.size(), row.want.size());
        EXPECT_TRUE(g.body == row.want);
        EXPECT_EQ(g.c.truncated, row.truncated);
        EXPECT_EQ(g.c.stopped, 0);
    }
}

TEST(RangeNginx, ErrorStatusesCompleteWithTheirPages) {
    testenv::Watchdog wd(60, "RangeNginx.ErrorStatusesCompleteWithTheirPages");
    DRANNEL_NGINX(ng);
    ng.put("blob.bin", blob());

    // Positions run from 0 to kSize - 1, so a range starting at kSize is the first that cannot be
    // satisfied.
    Got unsatisfiable(ng.url("/blob.bin"), kSize, kSize + 10);
    ASSERT_EQ(unsatisfiable.r, 0) << unsatisfiable.err;
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(unsatisfiable.c.code, 416);
    EXPECT_NE(unsatisfiable.body.find("416"), std::string::npos) << unsatisfiable.body;
    // nginx describes the resource length with an unsatisfied range.
    const char *cr = unsatisfiable.header("Content-Range");
    ASSERT_NE(cr, nullptr);
    long long a = 0, b = 0, total = 0;
    EXPECT_EQ(drannel_content_range(cr, &a, &b, &total), 0) << cr;
    // An unsatisfied range has a length but no positions; the parser still succeeds and reports -1
    // for both ends.
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(total, static_cast<long long>(kSize));

    // An error page is never trimmed, even when it is longer than start.
    Got missing(ng.url("/nothing-here"), 5, 10);
    ASSERT_EQ(missing.r, 0) << missing.err;
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.c.code, 404);
    // A search limited to position 0 tests how the page begins. Trimming by the start of 5 would
    // have removed "<html" and failed here.
    EXPECT_EQ(missing.body.rfind("<html>", 0), 0u) << missing.body;
    EXPECT_NE(missing.body.find("404 Not Found"), std::string::npos);
}

TEST(RangeNginx, NoServerIsATransportFailure) {
    testenv::Watchdog wd(60, "RangeNginx.NoServerIsATransportFailure");
    const testenv::ClosedPort closed;
    const int port = closed.port();
    Got g("http://127.0.0.1:" + std::to_string(port) + "/x", 10, 19);
    EXPECT_EQ(g.r, -1);
    // The status is set to 0 even on failure, replacing the -1 it started with.
    EXPECT_EQ(g.status, 0);
    EXPECT_FALSE(g.err.empty());
    EXPECT_EQ(g.c.code, 0);
    EXPECT_EQ(g.body.size(), 0u);
}

} // namespace
