// The shared object's interface: exactly the published functions, all at
// DHTTP_1.0; no C++ runtime; nothing run at load.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>

#include "drannel-http.h"
#include "testenv.h"

namespace {

const std::set<std::string> kExported = {
    "drannel_http_curl",      "drannel_http_fake",        "drannel_http_winhttp",
    "drannel_buf_add",        "drannel_buf_addc",         "drannel_buf_adds",
    "drannel_buf_free",       "drannel_strdup",           "drannel_strndup",
    "drannel_method_ok",      "drannel_header_line",      "drannel_header_get",
    "drannel_hdrs_get",       "drannel_content_range",    "drannel_collect_init",
    "drannel_collect_header", "drannel_collect_body",     "drannel_collect_free",
    "drannel_http_range",     "drannel_fake_reset",       "drannel_fake_set",
    "drannel_fake_file",      "drannel_fake_drip",        "drannel_fake_fail",
    "drannel_fake_calls",     "drannel_fake_writes_sent", "drannel_fake_last_request",
    "drannel_io_over_http",   "drannel_http_from_ctx",    "drannel_http_of",
    "drannel_md5",
};

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

TEST(Abi, ExportsExactlyThePublishedFunctionsAtDHTTP_1_0) {
    ASSERT_EQ(kExported.size(), 31u);
    std::string out;
    ASSERT_EQ(testenv::run(std::string("nm -D --defined-only --with-symbol-versions '") +
                               DRANNEL_LIBRARY_PATH + "'",
                           &out),
              0);
    std::set<std::string> funcs;
    std::istringstream in(out);
    std::string addr, type, name;
    while (in >> addr >> type >> name) {
        if (name.rfind("DHTTP_1.0", 0) == 0) continue;  // the version node itself
        if (type == "T" || type == "t" || type == "W" || type == "i") {
            const auto at = name.find('@');
            ASSERT_NE(at, std::string::npos) << name << " carries no version";
            EXPECT_EQ(name.substr(at), "@@DHTTP_1.0") << name;
            funcs.insert(name.substr(0, at));
        } else if (type != "A") {
            ADD_FAILURE() << "unexpected exported symbol " << type << " " << name;
        }
    }
    EXPECT_EQ(funcs, kExported);
}

TEST(Abi, NeedsOnlyLibcurlAndLibc) {
    if (sanitized()) GTEST_SKIP() << "sanitizer runtimes are linked in this build";
    std::string out;
    ASSERT_EQ(testenv::run(std::string("readelf -d '") + DRANNEL_LIBRARY_PATH + "'", &out), 0);
    std::istringstream in(out);
    std::string line;
    std::set<std::string> needed;
    while (std::getline(in, line)) {
        const auto l = line.find("Shared library: [");
        if (l == std::string::npos) continue;
        const auto s = l + 17;
        needed.insert(line.substr(s, line.find(']', s) - s));
    }
    ASSERT_FALSE(needed.empty());
    for (const auto &n : needed)
        EXPECT_TRUE(n.rfind("libcurl", 0) == 0 || n.rfind("libc.so", 0) == 0) << n;
}

TEST(Abi, NothingRunsAtLoad) {
    if (sanitized()) GTEST_SKIP() << "sanitizers add their own constructors";
    std::string out;
    ASSERT_EQ(testenv::run(std::string("readelf -S -W '") + DRANNEL_LIBRARY_PATH + "'", &out), 0);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char *sec : {".init_array", ".ctors", ".preinit_array"}) {
            const auto at = line.find(std::string(" ") + sec + " ");
            if (at == std::string::npos) continue;
            // The linker's frame_dummy entry is the only one allowed: 8 bytes.
            std::istringstream f(line.substr(at + 1));
            std::string nm, ty, addr, off, size;
            f >> nm >> ty >> addr >> off >> size;
            EXPECT_LE(std::stoul(size, nullptr, 16), 8u) << line;
        }
    }
}

TEST(Abi, Accessors) {
    EXPECT_EQ(drannel_http_winhttp(), nullptr);
    for (const drannel_http *h : {drannel_http_curl(), drannel_http_fake()}) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->struct_size, 32u);
        EXPECT_EQ(h->abi, 1u);
        EXPECT_EQ(h->ctx, nullptr);
        EXPECT_NE(h->request, nullptr);
        EXPECT_NE(h->free_buf, nullptr);
    }
    EXPECT_EQ(drannel_http_curl(), drannel_http_curl());
    EXPECT_EQ(drannel_http_fake(), drannel_http_fake());
}

} // namespace
