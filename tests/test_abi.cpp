// SPDX-License-Identifier: MIT
// The shared object's interface: exactly the published functions, all at
// DHTTP_1.0; no C++ runtime; nothing run at load; and the hardening it is
// built with: every symbol bound at load, a read-only relocation segment, a
// stack that cannot execute, a stack protector and fortified libc calls. A
// static build skips all but the accessors' check.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <link.h>

#include "drannel-http.h"
#include "testenv.h"

namespace {

// Adding or removing a public function means changing this set and the count in the first test
// together.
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

// A static build has no shared object to inspect: test_abi_static.cpp
// checks its archive.
constexpr const char *kNoSharedObject = "this build makes the static archive, not the shared object";

// Tells whether the build uses the address or thread sanitizer, going by the macros GCC predefines
// for them. Tests whose result the sanitizer runtimes would change use it to skip.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

TEST(Abi, ExportsExactlyThePublishedFunctionsAtDHTTP_1_0) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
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
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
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
    // Beyond libcurl and libc, only the architecture's dynamic loader, which
    // some (arm64) name for the stack protector's guard: ld-linux-aarch64.so.1,
    // ld-linux.so.2, ld64.so.1.
    const auto loader = [](const std::string &n) {
        return (n.rfind("ld-linux", 0) == 0 || n.rfind("ld64.so", 0) == 0) &&
               n.find(".so") != std::string::npos;
    };
    for (const auto &n : needed)
        EXPECT_TRUE(n.rfind("libcurl", 0) == 0 || n.rfind("libc.so", 0) == 0 || loader(n)) << n;
}

// The constructor tables of the library as loaded: each entry's address, as
// a link-time address (relocated in memory, so on every architecture, REL
// or RELA, either byte order).
struct Ctors {
    std::vector<std::string> sections; // "name address size", as readelf gives them
    std::vector<std::uintptr_t> entries;
};

int find_library(dl_phdr_info *info, size_t, void *data) {
    auto *base = static_cast<std::pair<std::string, std::uintptr_t> *>(data);
    char real[PATH_MAX];
    if (info->dlpi_name && *info->dlpi_name && realpath(info->dlpi_name, real) && base->first == real) {
        base->second = info->dlpi_addr;
        return 1;
    }
    return 0;
}

Ctors constructors() {
    Ctors c;
    char real[PATH_MAX];
    EXPECT_NE(realpath(DRANNEL_LIBRARY_PATH, real), nullptr);
    std::pair<std::string, std::uintptr_t> lib{real, 0};
    EXPECT_EQ(dl_iterate_phdr(find_library, &lib), 1) << "the library is not loaded";
    std::string out;
    EXPECT_EQ(testenv::run(std::string("readelf -S -W '") + DRANNEL_LIBRARY_PATH + "'", &out), 0);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char *sec : {".init_array", ".ctors", ".preinit_array"}) {
            const auto at = line.find(std::string(" ") + sec + " ");
            if (at == std::string::npos) continue;
            std::istringstream f(line.substr(at + 1));
            std::string nm, ty, addr, off, size;
            f >> nm >> ty >> addr >> off >> size;
            c.sections.push_back(nm + " " + addr + " " + size);
            const auto a = static_cast<std::uintptr_t>(std::stoull(addr, nullptr, 16));
            const auto n = static_cast<std::uintptr_t>(std::stoull(size, nullptr, 16));
            for (std::uintptr_t i = 0; i + sizeof(void *) <= n; i += sizeof(void *)) {
                std::uintptr_t fn;
                std::memcpy(&fn, reinterpret_cast<const void *>(lib.second + a + i), sizeof fn);
                // .ctors carries -1 and 0 as its ends.
                if (fn == 0 || fn == static_cast<std::uintptr_t>(-1)) continue;
                c.entries.push_back(fn - lib.second);
            }
        }
    }
    return c;
}

// The symbols `nm --defined-only` lists in the given files: by address, and
// the names alone.
void defined_symbols(const std::string &files, std::multimap<std::uintptr_t, std::string> *at,
                     std::set<std::string> *names) {
    std::string out;
    EXPECT_EQ(testenv::run("nm --defined-only " + files, &out), 0) << files;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string addr, type, name;
        if (!(f >> addr >> type >> name)) continue; // a file's heading, a blank line
        // Arm's mapping symbols ($x, $d.12) mark code and data, not functions.
        if (name[0] == '$') continue;
        if (names) names->insert(name);
        if (at) at->emplace(static_cast<std::uintptr_t>(std::stoull(addr, nullptr, 16)), name);
    }
}

TEST(Abi, NothingRunsAtLoad) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
    if (sanitized()) GTEST_SKIP() << "sanitizers add their own constructors";
    // What the toolchain adds (crtstuff's frame_dummy, libgcc's
    // init_have_lse_atomics on arm64) may run; nothing of the project's own
    // objects may. Each entry is named by the library's symbol table.
    std::multimap<std::uintptr_t, std::string> lib_symbols;
    defined_symbols(std::string("'") + DRANNEL_LIBRARY_PATH + "'", &lib_symbols, nullptr);
    std::set<std::string> own;
    defined_symbols(DRANNEL_OBJECTS, nullptr, &own);
    ASSERT_TRUE(own.count("drannel_md5")) << "the project's objects list no drannel_md5";
    const Ctors c = constructors();
    for (const std::uintptr_t fn : c.entries) {
        const auto [first, last] = lib_symbols.equal_range(fn);
        EXPECT_NE(first, last) << "a constructor at 0x" << std::hex << fn << " that no symbol names";
        for (auto i = first; i != last; ++i)
            EXPECT_FALSE(own.count(i->second)) << "the project's " << i->second << " runs at load";
    }
}

// Uses EXPECT because the ASSERT macros return without a value and don't compile in a function
// that returns a string. After a failure the caller still gets whatever was printed.
std::string readelf(const char *args) {
    std::string out;
    EXPECT_EQ(testenv::run(std::string("readelf ") + args + " '" + DRANNEL_LIBRARY_PATH + "'", &out), 0);
    return out;
}

TEST(AbiHardening, EverySymbolIsBoundAtLoad) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
    const std::string dyn = readelf("-d -W");
    bool bind_now = false, flags_1_now = false;
    std::istringstream in(dyn);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("(FLAGS)") != std::string::npos && line.find("BIND_NOW") != std::string::npos)
            bind_now = true;
        if (line.find("(FLAGS_1)") != std::string::npos && line.find(" NOW") != std::string::npos)
            flags_1_now = true;
        EXPECT_EQ(line.find("TEXTREL"), std::string::npos) << line;
    }
    EXPECT_TRUE(bind_now) << dyn;
    EXPECT_TRUE(flags_1_now) << dyn;
}

// The program headers of the given type, one per line ("" when none).
std::vector<std::string> segments(const std::string &type) {
    std::istringstream in(readelf("-l -W"));
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string first;
        // Comparing the first word skips headings and the section mapping; a blank line yields no
        // word and is skipped too.
        if (f >> first && first == type) found.push_back(line);
    }
    return found;
}

TEST(AbiHardening, RelocationsAreReadOnlyAfterLoad) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
    EXPECT_EQ(segments("GNU_RELRO").size(), 1u);
}

TEST(AbiHardening, StackIsNotExecutable) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
    const std::vector<std::string> stack = segments("GNU_STACK");
    ASSERT_EQ(stack.size(), 1u) << "without GNU_STACK the loader makes the stack executable";
    // Type, offset, virtual and physical address, file and memory size, then the flags.
    std::istringstream f(stack[0]);
    std::string type, off, va, pa, fsz, msz, flags;
    f >> type >> off >> va >> pa >> fsz >> msz >> flags;
    EXPECT_EQ(flags.find('E'), std::string::npos) << stack[0];
    EXPECT_NE(flags.find("RW"), std::string::npos) << stack[0];
}

TEST(AbiHardening, StackProtectorAndFortifiedCalls) {
    if (DRANNEL_LIBRARY_STATIC) GTEST_SKIP() << kNoSharedObject;
    std::string out;
    ASSERT_EQ(testenv::run(std::string("nm -D --undefined-only '") + DRANNEL_LIBRARY_PATH + "'", &out), 0);
    EXPECT_NE(out.find("__stack_chk_fail"), std::string::npos) << out;
    // glibc fortifies only optimised builds, and sanitizer builds go without.
#if defined(NDEBUG)
    if (!sanitized()) {
        // A fortified call imports a checking variant such as __snprintf_chk.
        EXPECT_NE(out.find("_chk@"), std::string::npos) << out;
    }
#endif
}

TEST(Abi, Accessors) {
    EXPECT_EQ(drannel_http_winhttp(), nullptr);
    for (const drannel_http *h : {drannel_http_curl(), drannel_http_fake()}) {
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->struct_size, DRANNEL_HTTP_SIZE);
        EXPECT_EQ(h->abi, 1u);
        EXPECT_EQ(h->ctx, nullptr);
        EXPECT_NE(h->request, nullptr);
        EXPECT_NE(h->free_buf, nullptr);
    }
    EXPECT_EQ(drannel_http_curl(), drannel_http_curl());
    EXPECT_EQ(drannel_http_fake(), drannel_http_fake());
}

} // namespace
