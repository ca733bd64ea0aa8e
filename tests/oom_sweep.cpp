// SPDX-License-Identifier: MIT
// Allocation failures across module boundaries: the ranged GET and its
// collector over the fake transport and over libcurl, and the IO table's GET
// and POST over libcurl. The k-th allocation of the whole exchange fails, for
// k = 1, 2, ... until one runs through untouched; every run must end with the
// documented result and leave nothing allocated. nginx serves from its own
// process, so the shim sees only this process's allocations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "failalloc.h"
#include "nginx.h"
#include "testenv.h"

namespace {

std::string resource(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('A' + (i * 7) % 26);
    return s;
}

struct Step {
    bool injected = false;
    long leaked = 0;
};

// Runs body(k) for k = 1, 2, ... until a run sees no injected failure; with
// twice, each k runs a second time and only that run is judged, because a
// failure path in libc or libcurl may set up process-wide state once.
// Returns the number of allocations the scenario makes (the k that ran
// through), or 0 after limit runs.
long sweep(long limit, bool twice, const std::function<Step(long)> &body) {
    for (long k = 1; k <= limit; k++) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        if (twice) body(k);
        const Step r = body(k);
        EXPECT_EQ(r.leaked, 0) << "blocks left allocated";
        if (::testing::Test::HasFailure()) return -k;
        if (!r.injected) return k;
    }
    ADD_FAILURE() << "still injecting after " << limit << " allocations";
    return 0;
}

// What a collector may hold after an exchange that memory cut short: a
// prefix of what a full one holds, with stopped telling that it was cut.
void expect_prefix(const drannel_collect &c, const std::string &full, bool injected) {
    const std::string got(reinterpret_cast<const char *>(c.body.p ? c.body.p : (unsigned char *)""),
                          c.body.n);
    EXPECT_EQ(c.truncated, 0);
    if (!injected) {
        EXPECT_EQ(got, full);
        EXPECT_EQ(c.stopped, 0);
        return;
    }
    EXPECT_EQ(full.compare(0, got.size(), got), 0) << "not a prefix: " << got.size() << " bytes";
    if (got.size() < full.size() && c.stopped == 0) {
        // Only a transport that could not copy the body delivers none at all.
        EXPECT_TRUE(got.empty()) << got.size() << " of " << full.size() << " bytes, stopped 0";
    }
}

// ---- ranged GET over the fake transport --------------------------------------

struct FakeRange {
    const char *name;
    int range_support;  // 0: the range is ignored and the 200 answer trimmed
    long long start, end;
    long status;
};

void PrintTo(const FakeRange &f, std::ostream *os) { *os << f.name; }

class SweepRangeOverFake : public ::testing::TestWithParam<FakeRange> {};

TEST_P(SweepRangeOverFake, EveryAllocation) {
    const FakeRange &p = GetParam();
    const std::string res = resource(3000);
    const std::string want =
        res.substr(static_cast<size_t>(p.start), static_cast<size_t>(p.end - p.start + 1));
    const std::string trimmed = res.substr(static_cast<size_t>(p.start));
    drannel_fake_reset();
    const long n = sweep(200, false, [&](long k) {
        Step r;
        const long before = failalloc::live();
        EXPECT_EQ(drannel_fake_file("mem://f", reinterpret_cast<const unsigned char *>(res.data()),
                                    res.size(), p.range_support),
                  0);
        drannel_collect c;
        drannel_collect_init(&c, 0);
        long status = -1;
        char *err = nullptr;
        int rc;
        {
            failalloc::Armed a(k);
            rc = drannel_http_range(drannel_http_fake(), "mem://f", p.start, p.end, &c, &status,
                                    &err);
            r.injected = failalloc::injected();
        }
        // The fake answers whatever memory allows: never a failure.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(status, p.status);
        if (p.status == 206) {
            expect_prefix(c, want, r.injected);
        } else {
            // A 200 body of start bytes or fewer stays untrimmed; the cut is
            // visible in stopped.
            const bool short_body = c.body.n + static_cast<size_t>(p.start) < res.size();
            if (r.injected && short_body && c.stopped) {
                EXPECT_TRUE(trimmed.compare(0, c.body.n,
                                            std::string(reinterpret_cast<char *>(c.body.p),
                                                        c.body.n)) == 0 ||
                            res.compare(0, c.body.n,
                                        std::string(reinterpret_cast<char *>(c.body.p),
                                                    c.body.n)) == 0);
            } else {
                expect_prefix(c, trimmed, r.injected);
            }
        }
        drannel_collect_free(&c);
        drannel_fake_reset();
        r.leaked = failalloc::live() - before;
        return r;
    });
    std::printf("%s: %ld allocations\n", p.name, n);
    EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepRangeOverFake,
                         ::testing::Values(FakeRange{"Partial", 1, 100, 2099, 206},
                                           FakeRange{"IgnoredAndTrimmed", 0, 100, 199, 200}),
                         [](const ::testing::TestParamInfo<FakeRange> &i) {
                             return std::string(i.param.name);
                         });

// ---- over libcurl, against nginx ---------------------------------------------

struct CurlSite {
    testenv::NginxOptions opt() const {
        testenv::NginxOptions o;
        o.server_extra = "location = /post { return 200 posted; }\n";
        return o;
    }
};

TEST(SweepOverCurl, RangedGet) {
    testenv::Watchdog wd(280, "ranged GET sweep");
    DRANNEL_NGINX(ng, CurlSite{}.opt());
    const std::string res = resource(20000);
    ng.put("r.bin", res);
    const std::string url = ng.url("/r.bin");
    const std::string want = res.substr(1000, 9000);
    const drannel_http *h = drannel_http_curl();
    {
        // libcurl's one-time global set-up keeps what it allocates.
        drannel_collect c;
        drannel_collect_init(&c, 0);
        long status = 0;
        char *err = nullptr;
        ASSERT_EQ(drannel_http_range(h, url.c_str(), 1000, 9999, &c, &status, &err), 0);
        ASSERT_EQ(status, 206);
        drannel_collect_free(&c);
    }
    int failures = 0, stopped = 0;
    const long n = sweep(3000, true, [&](long k) {
        Step r;
        const long before = failalloc::live();
        drannel_collect c;
        drannel_collect_init(&c, 0);
        long status = -1;
        char *err = nullptr;
        int rc;
        {
            failalloc::Armed a(k);
            rc = drannel_http_range(h, url.c_str(), 1000, 9999, &c, &status, &err);
            r.injected = failalloc::injected();
        }
        if (rc == 0) {
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(status, 206);
            expect_prefix(c, want, r.injected);
            stopped += c.stopped;
        } else {
            // No response: status 0 and a message, or null when even that
            // could not be made; whatever arrived must be discarded.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(r.injected);
            failures++;
        }
        free(err);
        drannel_collect_free(&c);
        r.leaked = failalloc::live() - before;
        return r;
    });
    std::printf("ranged GET over libcurl: %ld allocations, %d failed, %d stopped\n", n, failures,
                stopped);
    EXPECT_GT(n, 0);
}

struct IoCase {
    const char *name;
    bool post;
    const char *path;
    const char *ctype;
    bool zero_byte = false;  // the body holds a zero byte: every run must fail
};

void PrintTo(const IoCase &c, std::ostream *os) { *os << c.name; }

class SweepIoOverCurl : public ::testing::TestWithParam<IoCase> {};

TEST_P(SweepIoOverCurl, EveryAllocation) {
    testenv::Watchdog wd(280, "IO sweep");
    const IoCase &p = GetParam();
    DRANNEL_NGINX(ng, CurlSite{}.opt());
    const std::string page = resource(6000);
    ng.put("page.txt", page);
    std::string binary = page;
    binary[4000] = '\0';
    ng.put("page.bin", binary);
    const std::string url = ng.url(p.path);
    const std::string want = p.post ? "posted" : page;
    const std::string zero_message =
        "body holds a zero byte: use the transport's request for binary bodies";
    const drannel_io *io = drannel_io_over_http(drannel_http_curl(), nullptr);
    ASSERT_NE(io, nullptr);
    auto call = [&](char **body, long *code, char **err) {
        return p.post ? io->http_post(io->ctx, url.c_str(), "a=1&b=2", p.ctype, body, code, err)
                      : io->http_get(io->ctx, url.c_str(), body, code, err);
    };
    {
        char *body = nullptr, *err = nullptr;
        long code = 0;
        ASSERT_EQ(call(&body, &code, &err), p.zero_byte ? -1 : 0) << (err ? err : "");
        ASSERT_EQ(code, 200);
        io->free_buf(io->ctx, body);
        io->free_buf(io->ctx, err);
    }
    int failures = 0, null_messages = 0;
    const long n = sweep(3000, true, [&](long k) {
        Step r;
        const long before = failalloc::live();
        char *body = reinterpret_cast<char *>(&r);  // must be overwritten
        char *err = nullptr;
        long code = -1;
        int rc;
        {
            failalloc::Armed a(k);
            rc = call(&body, &code, &err);
            r.injected = failalloc::injected();
        }
        if (p.zero_byte) {
            // Never a success, never a body; untouched, the zero byte's message.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(body, nullptr);
            if (!r.injected) {
                EXPECT_EQ(code, 200);
                EXPECT_TRUE(err && err == zero_message) << (err ? err : "(null)");
            }
            failures += r.injected;
            null_messages += err == nullptr;
        } else if (rc == 0) {
            // A success is the whole body, never a short one.
            EXPECT_NE(body, nullptr);
            if (body) {
                EXPECT_EQ(std::string(body), want);
            }
            EXPECT_EQ(code, 200);
            EXPECT_EQ(err, nullptr);
            io->free_buf(io->ctx, body);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(body, nullptr);
            EXPECT_TRUE(r.injected);
            failures++;
            null_messages += err == nullptr;
        }
        io->free_buf(io->ctx, err);
        r.leaked = failalloc::live() - before;
        return r;
    });
    std::printf("%s over libcurl: %ld allocations, %d failed (%d without a message)\n", p.name, n,
                failures, null_messages);
    EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SweepIoOverCurl,
                         ::testing::Values(IoCase{"Get", false, "/page.txt", nullptr},
                                           IoCase{"Post", true, "/post", nullptr},
                                           IoCase{"PostWithType", true, "/post",
                                                  "application/json; charset=utf-8"},
                                           IoCase{"GetZeroByte", false, "/page.bin", nullptr, true}),
                         [](const ::testing::TestParamInfo<IoCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
