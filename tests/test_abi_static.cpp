// SPDX-License-Identifier: MIT
// The static archive's interface (a BUILD_SHARED_LIBS=OFF build), as a
// program linking it sees it: its only global symbols are the functions the
// version script exports, so no internal name can clash with the host's; no
// section groups, so no copy the host's objects carry of a C++ template
// instance can replace the library's; no C++ runtime; nothing run at load;
// and the stack protector and fortified libc calls of the shared object.
// A shared build skips these (test_abi.cpp checks the shared object).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testenv.h"

namespace {

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// Runs a binutils tool on the archive, its output in the C locale.
std::string tool(const std::string &args) {
    std::string out;
    EXPECT_EQ(testenv::run("env -u LANGUAGE LC_ALL=C " + args + " '" DRANNEL_LIBRARY_PATH "'", &out), 0)
        << args;
    return out;
}

// The names the version script exports (its "drannel_...;" lines).
std::set<std::string> version_script_names() {
    std::ifstream in(DRANNEL_TEST_SOURCE_DIR "/../src/drannel-http-transport.map");
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        const auto at = line.find("drannel_");
        const auto semi = line.find(';');
        if (at != std::string::npos && semi != std::string::npos && semi > at &&
            line.find_first_not_of(" \t") == at)
            names.insert(line.substr(at, semi - at));
    }
    return names;
}

// nm's POSIX lines ("name type [value size]") of the given selection.
std::set<std::pair<std::string, std::string>> symbols(const char *which) {
    std::istringstream in(tool(std::string("nm -P ") + which));
    std::set<std::pair<std::string, std::string>> found;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string name, type;
        // Member headers ("lib.a[member.o]:") carry no type.
        if (f >> name >> type && name.back() != ':') found.emplace(name, type);
    }
    return found;
}

class AbiStatic : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DRANNEL_LIBRARY_STATIC)
            GTEST_SKIP() << "this build makes the shared object; scripts/ci-static-lib.sh builds the archive";
    }
};

TEST_F(AbiStatic, GlobalSymbolsAreExactlyTheExportedFunctions) {
    const std::set<std::string> exported = version_script_names();
    ASSERT_EQ(exported.size(), 31u);
    std::set<std::string> global;
    for (const auto &[name, type] : symbols("-g --defined-only")) {
        EXPECT_EQ(type, "T") << name << " is global but not a function";
        global.insert(name);
    }
    EXPECT_EQ(global, exported);
}

TEST_F(AbiStatic, SectionGroupsAreDissolved) {
    const std::string out = tool("readelf -g -W");
    EXPECT_NE(out.find("There are no section groups"), std::string::npos) << out;
}

TEST_F(AbiStatic, NeedsNoCxxRuntime) {
    // Anything from libstdc++ or libgcc_s's unwinder: a mangled name
    // (operator new, a std:: function), the C++ ABI's __cxa_ and __gxx_
    // entry points, the unwinder.
    for (const auto &[name, type] : symbols("-u")) {
        for (const char *cxx : {"_Z", "__cxa_", "__gxx_", "_Unwind_"})
            EXPECT_NE(name.rfind(cxx, 0), 0u) << "the archive needs " << name;
    }
}

TEST_F(AbiStatic, NothingRunsAtLoad) {
    if (sanitized()) GTEST_SKIP() << "sanitizers add their own constructors";
    std::istringstream in(tool("readelf -S -W"));
    std::string line;
    while (std::getline(in, line)) {
        for (const char *sec : {".init_array", ".ctors", ".preinit_array", ".init"})
            EXPECT_EQ(line.find(std::string(" ") + sec + " "), std::string::npos) << line;
    }
}

TEST_F(AbiStatic, StackProtectorAndFortifiedCalls) {
    bool protector = false, fortified = false;
    for (const auto &[name, type] : symbols("-u")) {
        if (name == "__stack_chk_fail") protector = true;
        // A fortified call imports a checking variant such as __snprintf_chk.
        if (name.rfind("__", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, "_chk") == 0)
            fortified = true;
    }
    EXPECT_TRUE(protector);
    // glibc fortifies only optimised builds, and sanitizer builds go without.
#if defined(NDEBUG)
    if (!sanitized()) {
        EXPECT_TRUE(fortified);
    }
#endif
    (void)fortified;
}

} // namespace
