// SPDX-License-Identifier: MIT
// The libcurl transport against a real server: Debian's nginx on a private
// loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "curl_common.h"
#include "nginx.h"
#include "testenv.h"

namespace {

using curltest::Capture;
using curltest::make;
using curltest::perform;
using curltest::Result;

// The locations the tests below rely on.
const testenv::NginxOptions kSite{
    // A redirect the transport must hand back instead of following.
    "location = /moved { return 302 /target.txt; }\n"
    // A server error, still a successful exchange.
    "location = /fail { return 500; }\n"
    // Compressible text coded only when the client asks for it.
    "location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n"
    // A resource whose server ignores byte ranges.
    "location /norange/ { max_ranges 0; }\n",
    "", false};

// The generator starts from the same fixed seed on each call, so a given length yields the same
// bytes in every run and a failure can be repeated. The low eight bits of each draw are kept, so
// zero bytes, CR and LF can all occur: compare such a blob as a std::string with its length, not
// as a C string.
std::string binary_blob(size_t n) {
    std::mt19937 rng(1234);
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

TEST(CurlNginx, GetDeliversBodyAndHeaders) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    // 3 * 1024 * 1024 + 17 is 3145745, an odd number, so the body cannot end exactly on the edge
    // of an even-sized buffer and a lost or repeated tail would show.
    const std::string blob = binary_blob(3 * 1024 * 1024 + 17);
    ng.put("blob.bin", blob);
    Capture cap;
    Result r = perform(make("GET", ng.url("/blob.bin"), &cap));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_FALSE(r.has_err);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(cap.status(), "200");
    EXPECT_EQ(cap.get("Content-Length"), std::to_string(blob.size()));
    EXPECT_EQ(cap.get("Content-Type"), "application/octet-stream");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and whatever nginx puts after its name does not matter.
    EXPECT_EQ(cap.get("Server").rfind("nginx", 0), 0u);
    EXPECT_EQ(cap.body.size(), blob.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(cap.body == blob);
    // More than one piece shows that the body is handed over as it arrives, not gathered into a
    // single buffer first.
    EXPECT_GT(cap.pieces.size(), 1u);
    // The order string holds one letter per callback. The inner search finds the first body piece
    // and the outer one looks for a header from there on, so "HHHBB" passes and "HHBH" fails.
    EXPECT_EQ(cap.order.find('H', cap.order.find('B')), std::string::npos);
}

TEST(CurlNginx, HeadDeliversHeadersAfterTheTransferAndNoBody) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    ng.put("page.html", "<p>hello</p>");
    Capture cap;
    Result r = perform(make("HEAD", ng.url("/page.html"), &cap));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(cap.status(), "200");
    // The length is that of the body a GET would bring, 3 + 5 + 4 = 12 bytes for "<p>hello</p>",
    // although HEAD transfers none of it.
    EXPECT_EQ(cap.get("Content-Length"), "12");
    EXPECT_EQ(cap.get("Content-Type"), "text/html");
    EXPECT_TRUE(cap.pieces.empty());
    EXPECT_EQ(cap.order.find('B'), std::string::npos);
}

TEST(CurlNginx, ErrorStatusesAreSuccessfulExchanges) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    struct Row {
        const char *name;
        const char *method;
        const char *path;
        long code;
    } rows[] = {
        {"missing file", "GET", "/nope.txt", 404},
        {"server error", "GET", "/fail", 500},
        {"method a static file does not take", "DELETE", "/nope.txt", 405},
    };
    // The DELETE row names a file that does not exist and still expects 405, not 404: the method
    // is judged before the file is looked up.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        Result r = perform(make(row.method, ng.url(row.path), &cap));
        // EXPECT rather than ASSERT lets the remaining rows run after one of them fails.
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_FALSE(r.has_err);
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(cap.status(), std::to_string(row.code));
        EXPECT_FALSE(cap.body.empty()); // nginx's error page
    }
}

TEST(CurlNginx, RedirectIsReturnedNotFollowed) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    // The target exists, so a transport that followed the redirect would come back with 200 and
    // "TARGET" instead of failing by chance with a 404.
    ng.put("target.txt", "TARGET");
    Capture cap;
    Result r = perform(make("GET", ng.url("/moved"), &cap));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 302);
    EXPECT_EQ(cap.status(), "302");
    std::string loc = cap.get("Location");
    // A substring search accepts both a relative Location and one that nginx has expanded to an
    // absolute URL.
    EXPECT_NE(loc.find("/target.txt"), std::string::npos) << loc;
    EXPECT_EQ(cap.body.find("TARGET"), std::string::npos);
}

TEST(CurlNginx, CompressFlagGetsTheCodedBodyUndecoded) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    std::string text;
    // Each line is 28 bytes, so the text is 56000 bytes long and highly repetitive. The size check
    // further down therefore asks for fewer than 14000 coded bytes.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 10) + " of compressible text\n";
    ng.put("gz/a.txt", text);

    Capture plain;
    Result r = perform(make("GET", ng.url("/gz/a.txt"), &plain));
    ASSERT_EQ(r.rc, 0) << r.err;
    // "<absent>" is what the lookup yields for a missing header, which sets it apart from one sent
    // with an empty value.
    EXPECT_EQ(plain.iget("Content-Encoding"), "<absent>");
    EXPECT_TRUE(plain.body == text);

    Capture coded;
    drannel_http_request rq = make("GET", ng.url("/gz/a.txt"), &coded);
    rq.flags = DRANNEL_HTTP_F_COMPRESS;
    r = perform(rq);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(coded.get("Content-Encoding"), "gzip");
    // This has to be an ASSERT, because the next two checks index the first two bytes, the mark
    // that opens a gzip stream.
    ASSERT_GE(coded.body.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(coded.body[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(coded.body[1]), 0x8b);
    EXPECT_LT(coded.body.size(), text.size() / 4);

    // The bytes are the server's gzip stream: gzip itself decodes them.
    testenv::TempDir tmp;
    testenv::write_file(tmp.file("a.gz"), coded.body);
    std::string out;
    ASSERT_EQ(testenv::run("gzip -dc '" + tmp.file("a.gz") + "'", &out), 0);
    EXPECT_TRUE(out == text);
}

TEST(CurlNginx, RangeLineGetsPartialContent) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    ng.put("digits.txt", "0123456789");
    ng.put("norange/digits.txt", "0123456789");
    struct Row {
        const char *name;
        const char *path;
        const char *range;
        long code;
        const char *body;
        const char *content_range;
    } rows[] = {
        {"closed range", "/digits.txt", "Range: bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"suffix range", "/digits.txt", "Range: bytes=-3", 206, "789", "bytes 7-9/10"},
        {"open range", "/digits.txt", "range: bytes=8-", 206, "89", "bytes 8-9/10"},
        {"past the end", "/digits.txt", "Range: bytes=20-30", 416, nullptr, "bytes */10"},
        {"server ignoring ranges", "/norange/digits.txt", "Range: bytes=2-5", 200, "0123456789", "<absent>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Capture cap;
        // The record takes a pointer to this array, so the array must live until perform returns.
        const char *lines[] = {row.range};
        drannel_http_request rq = make("GET", ng.url(row.path), &cap);
        rq.headers = lines;
        rq.header_count = 1;
        Result r = perform(rq);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.code, row.code);
        // The 416 row has no expected body, since what arrives there is an error page and not part
        // of the file.
        if (row.body) {
            EXPECT_EQ(cap.body, row.body);
        }
        EXPECT_EQ(cap.get("Content-Range"), row.content_range);
    }
}

TEST(CurlNginx, HttpsToAPlainPortFails) {
    testenv::Watchdog wd(30);
    DRANNEL_NGINX(ng, kSite);
    Capture cap;
    std::string url = "https://127.0.0.1:" + std::to_string(ng.port()) + "/";
    Result r = perform(make("GET", url, &cap));
    EXPECT_EQ(r.rc, -1);
    // The TLS handshake fails before any HTTP exchange, so there is no status to report and the
    // code is 0.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.has_err);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(cap.called());
}

TEST(CurlNginx, HttpsWithAnUntrustedCertificateFails) {
    testenv::Watchdog wd(30);
    testenv::NginxOptions opt = kSite;
    opt.tls = true;
    DRANNEL_NGINX(ng, opt);
    // The file exists, so a missing resource cannot be the cause of the failure expected here.
    ng.put("x.txt", "secret");
    Capture cap;
    // libcurl's default verification stays on: a self-signed server is refused.
    Result r = perform(make("GET", ng.tls_url("/x.txt"), &cap));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(cap.called());
}

TEST(CurlNginx, ConcurrentRequestsFromManyThreads) {
    testenv::Watchdog wd(60);
    DRANNEL_NGINX(ng, kSite);
    const std::string blob = binary_blob(200 * 1024);
    ng.put("c.bin", blob);
    const std::string url = ng.url("/c.bin");
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            // The threads call the transport's record directly and count successes in an atomic,
            // leaving the one assertion to the main thread. Each request has its own Capture,
            // while url and blob are shared by reference and only read.
            for (int i = 0; i < 4; ++i) {
                Capture cap;
                drannel_http_request rq = make("GET", url, &cap);
                const drannel_http *h = drannel_http_curl();
                long code = 0;
                char *err = nullptr;
                int rc = h->request(h->ctx, &rq, &code, &err);
                // err starts out null and stays so on success, so free_buf must accept null.
                h->free_buf(h->ctx, err);
                if (rc == 0 && code == 200 && cap.body == blob) ++good;
            }
        });
    // The threads hold references to this function's locals and must be joined before it returns.
    // A full score is 8 threads times 4 requests, 32.
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(good.load(), 32);
}

} // namespace
