// SPDX-License-Identifier: MIT
// The manual pages against the headers they document, and against mandoc.
//
// What a page may say is held to what the public headers say:
//  - every exported function (the version script's list) has a page of its
//    own name in the installed tree, either the page itself or a symbolic
//    link to one beside it; the page lists the name in its NAME section and
//    carries the header's declaration, word for word, in its SYNOPSIS;
//  - every drannel_* and DRANNEL_* identifier on a page is declared in a
//    public header, and one written as a call is an exported function;
//  - every double-quoted text in the prose of a section 3 page is a URL or
//    a text the headers quote (messages, header lines, defaults) or the
//    messages table (doc/messages.md) lists. Literals of other origin (libcurl's
//    texts, the lines the transport adds, environment variables) are set in
//    bold there, never in quotes, so an invented message cannot hide among
//    them. String literals inside example code are program data and are
//    not held to this;
//  - every drannel page a page refers to exists;
//  - mandoc -Tlint reports nothing at all for any installed page.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool word_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every drannel_* (lower case after the prefix) and DRANNEL_* (upper case)
// word in s, with whether a '(' follows it. A word that starts with either
// prefix but breaks its case rule is reported as it is, so that it cannot
// slip through as "not an identifier".
struct Ident {
    std::string name;
    bool call;
};
std::vector<Ident> identifiers_in(const std::string &s) {
    std::vector<Ident> out;
    for (size_t i = 0; i < s.size();) {
        if ((i > 0 && word_char(s[i - 1])) ||
            (s.compare(i, 8, "drannel_") != 0 && s.compare(i, 8, "DRANNEL_") != 0)) {
            i++;
            continue;
        }
        size_t e = i;
        while (e < s.size() && word_char(s[e])) e++;
        // A file name such as drannel_get.c names no identifier.
        const bool file = e + 1 < s.size() && s[e] == '.' && isalpha(static_cast<unsigned char>(s[e + 1]));
        if (e > i + 8 && !file) out.push_back({s.substr(i, e - i), e < s.size() && s[e] == '('});
        i = e;
    }
    return out;
}

// Runs a shell command in the C locale, with no LANGUAGE, so that the tools
// print the untranslated text the checks read; its output (stdout and
// stderr) and exit status.
struct Ran {
    std::string out;
    int status = -1;
};
Ran run(const std::string &cmd) {
    Ran r;
    FILE *p = popen(("LC_ALL=C; export LC_ALL; unset LANGUAGE; " + cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string quote_arg(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The 31 names between "global:" and "local:" in the version script.
std::vector<std::string> exported_names() {
    const std::string map = read_file(fs::path(DRANNEL_SOURCE_DIR) / "src/drannel-http-transport.map");
    const size_t g = map.find("global:");
    const size_t l = map.find("local:");
    std::vector<std::string> names;
    if (g == std::string::npos || l == std::string::npos) return names;
    std::istringstream part(map.substr(g + 7, l - g - 7));
    for (std::string tok; part >> tok;)
        if (tok.size() > 1 && tok.back() == ';') names.push_back(tok.substr(0, tok.size() - 1));
    return names;
}

struct Headers {
    std::string text;               // every public header, comments included
    std::string code;               // the same without comments
    std::set<std::string> idents;   // drannel_* and DRANNEL_* names in the code
    std::set<std::string> quoted;   // double-quoted texts anywhere in them
    std::vector<std::string> decls; // each DRANNEL_API declaration, normalised
};

std::string strip_comments(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "/*") == 0) {
            const size_t e = s.find("*/", i + 2);
            i = e == std::string::npos ? s.size() : e + 2;
            out += ' ';
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') i++;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// One space between words, none beside punctuation: two declarations that
// differ only in layout compare equal.
std::string normalise(const std::string &s) {
    std::string spaced;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !spaced.empty()) spaced += ' ';
        blank = false;
        spaced += c;
    }
    std::string out;
    static const std::string punct = "()[],*;";
    for (size_t i = 0; i < spaced.size(); i++) {
        if (spaced[i] == ' ' &&
            ((i > 0 && punct.find(spaced[i - 1]) != std::string::npos) ||
             (i + 1 < spaced.size() && punct.find(spaced[i + 1]) != std::string::npos)))
            continue;
        out += spaced[i];
    }
    return out;
}

std::set<std::string> quoted_in(const std::string &s) {
    std::set<std::string> out;
    for (size_t a = s.find('"'); a != std::string::npos; a = s.find('"', a)) {
        const size_t b = s.find_first_of("\"\n", a + 1);
        if (b == std::string::npos) break;
        if (s[b] == '\n') {
            a = b + 1; // an unclosed quote ends with its line
            continue;
        }
        out.insert(s.substr(a + 1, b - a - 1));
        a = b + 1;
    }
    return out;
}

const Headers &headers() {
    static const Headers h = [] {
        Headers r;
        std::vector<fs::path> files;
        for (const auto &e : fs::recursive_directory_iterator(fs::path(DRANNEL_SOURCE_DIR) / "include"))
            if (e.is_regular_file() && (e.path().extension() == ".h" || e.path().extension() == ".hpp"))
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) r.text += read_file(f) + "\n";
        r.code = strip_comments(r.text);
        for (const auto &id : identifiers_in(r.code)) r.idents.insert(id.name);
        r.quoted = quoted_in(r.text);
        for (size_t at = r.code.find("DRANNEL_API"); at != std::string::npos;
             at = r.code.find("DRANNEL_API", at + 1)) {
            // Declarations start their line; the export macro's own #define does not.
            const size_t bol = r.code.rfind('\n', at);
            if (r.code.find_first_not_of(" \t", bol == std::string::npos ? 0 : bol + 1) != at) continue;
            const size_t semi = r.code.find(';', at);
            if (semi == std::string::npos) break;
            const std::string d = r.code.substr(at + 11, semi - at - 11);
            if (d.find('(') != std::string::npos) r.decls.push_back(normalise(d) + ";");
        }
        return r;
    }();
    return h;
}

// The quoted texts of the table of messages a host can receive (doc/messages.md).
const std::set<std::string> &table_messages() {
    static const std::set<std::string> m = [] {
        std::set<std::string> out;
        std::istringstream lines(read_file(fs::path(DRANNEL_SOURCE_DIR) / "doc/messages.md"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("| ", 0) == 0)
                for (const auto &q : quoted_in(line)) out.insert(q);
        return out;
    }();
    return m;
}

const std::vector<std::string> &pages() {
    static const std::vector<std::string> p = split(DRANNEL_MAN_PAGES, ',');
    return p;
}

std::set<std::string> page_names_and_links() {
    std::set<std::string> all(pages().begin(), pages().end());
    for (const auto &n : exported_names()) all.insert(n + ".3");
    // A program's page is left out of a build without the program, and is
    // still one of the project's pages to refer to.
    for (const auto &e : fs::directory_iterator(DRANNEL_MAN_SOURCE_DIR))
        if (e.path().extension() == ".scd") all.insert(e.path().stem().string());
    return all;
}

// ---- The checks, each returning what it found wrong ------------------------------

// The scdoc source without the page's own title line.
std::string body_of(const std::string &scd) {
    const size_t nl = scd.find('\n');
    return nl == std::string::npos ? "" : scd.substr(nl + 1);
}

std::string section_of(const std::string &scd, const std::string &heading) {
    const std::string h = "\n# " + heading + "\n";
    const size_t a = scd.find(h);
    if (a == std::string::npos) return "";
    const size_t from = a + h.size();
    const size_t b = scd.find("\n# ", from);
    return scd.substr(from, b == std::string::npos ? std::string::npos : b - from);
}

std::vector<std::string> names_of(const std::string &scd) {
    std::istringstream s(section_of(scd, "NAME"));
    std::string line;
    while (std::getline(s, line) && trim(line).empty()) {
    }
    const size_t dash = line.find(" - ");
    std::vector<std::string> out;
    for (const auto &n : split(line.substr(0, dash), ','))
        if (!trim(n).empty()) out.push_back(trim(n));
    return out;
}

// also: further names a page may use (the build's options and CMake
// functions, for doc/; a function of the build may be written as a call).
std::vector<std::string> identifier_findings(const std::string &scd, const std::set<std::string> &also = {}) {
    std::vector<std::string> found;
    std::string text = body_of(scd);
    text.erase(std::remove(text.begin(), text.end(), '*'), text.end()); // scdoc's bold
    const std::vector<std::string> exp = exported_names();
    // A name ending in an underscore is a prefix (`drannel_fake_*`): some
    // declared name must begin with it.
    const auto declared = [](const std::string &name) {
        if (name.back() != '_') return headers().idents.count(name) != 0;
        const auto at = headers().idents.lower_bound(name);
        return at != headers().idents.end() && at->rfind(name, 0) == 0;
    };
    for (const auto &id : identifiers_in(text)) {
        const std::string &name = id.name;
        if (!declared(name) && !also.count(name))
            found.push_back(name + " is not declared in the public headers");
        else if (id.call && !also.count(name) && std::find(exp.begin(), exp.end(), name) == exp.end())
            found.push_back(name + "() is written as a call but is not an exported function");
    }
    return found;
}

std::vector<std::string> quote_findings(const std::string &scd) {
    std::vector<std::string> found;
    std::istringstream lines(body_of(scd));
    int no = 1;
    bool code = false;
    for (std::string line; std::getline(lines, line);) {
        no++;
        if (line.rfind("```", 0) == 0) code = !code;
        if (code) continue;
        if (std::count(line.begin(), line.end(), '"') % 2 != 0) {
            found.push_back("line " + std::to_string(no) + ": a quotation must open and close on one line");
            continue;
        }
        for (const auto &q : quoted_in(line)) {
            if (q.rfind("http://", 0) == 0 || q.rfind("https://", 0) == 0 || q.rfind("fake://", 0) == 0)
                continue;
            if (headers().quoted.count(q) || table_messages().count(q)) continue;
            found.push_back("line " + std::to_string(no) + ": \"" + q +
                            "\" is quoted neither in the headers nor in doc/messages.md");
        }
    }
    return found;
}

std::vector<std::string> reference_findings(const std::string &scd, const std::set<std::string> &known) {
    std::vector<std::string> found;
    std::string text = body_of(scd);
    text.erase(std::remove(text.begin(), text.end(), '*'), text.end());
    // name(N) where name starts with "drannel" at a word start.
    for (size_t i = text.find("drannel"); i != std::string::npos; i = text.find("drannel", i + 1)) {
        if (i > 0 && (word_char(text[i - 1]) || text[i - 1] == '-')) continue;
        size_t e = i;
        while (e < text.size() && (word_char(text[e]) || text[e] == '-')) e++;
        if (e + 2 < text.size() && text[e] == '(' && text[e + 1] >= '1' && text[e + 1] <= '9' &&
            text[e + 2] == ')') {
            const std::string page = text.substr(i, e - i) + "." + text[e + 1];
            if (!known.count(page)) found.push_back("refers to " + page + ", which is no page");
        }
    }
    return found;
}

std::vector<std::string> synopsis_findings(const std::string &scd, const std::string &function) {
    const std::string syn = normalise(section_of(scd, "SYNOPSIS"));
    for (const auto &d : headers().decls) {
        // The declared name: the last identifier before the parameter list.
        const std::string head = d.substr(0, d.find('('));
        const size_t start = head.find_last_of(" *");
        const std::string name = start == std::string::npos ? head : head.substr(start + 1);
        if (name != function) continue;
        if (syn.find(d) == std::string::npos)
            return {"SYNOPSIS lacks the header's declaration: " + d};
        return {};
    }
    return {"no declaration of " + function + " in the public headers"};
}

// Configured without mandoc, the lint checks skip, saying so; the others run.
bool have_mandoc() { return !std::string(DRANNEL_MANDOC).empty() && access(DRANNEL_MANDOC, X_OK) == 0; }
#define DRANNEL_SKIP_WITHOUT_MANDOC()                                                   \
    do {                                                                                \
        if (!have_mandoc())                                                             \
            GTEST_SKIP() << "mandoc not found (\"" DRANNEL_MANDOC "\" at configure time): " \
                            "install it (scripts/deps.sh) to lint the manual pages";    \
    } while (0)

std::string lint(const fs::path &dir, const std::string &file) {
    const Ran r = run("cd " + quote_arg(dir.string()) + " && " + quote_arg(DRANNEL_MANDOC) + " -Tlint -W all " +
                      quote_arg(file));
    return r.status == 0 ? r.out : r.out + "(mandoc status " + std::to_string(r.status) + ")";
}

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += "  " + x + "\n";
    return s;
}

// ---- The installed tree --------------------------------------------------------------

// `cmake --install` of the manual pages alone into a fresh directory.
// (Each test runs in a process of its own, so each installs once; the
// install manifest cmake leaves in the build tree is not read by anyone.)
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/drannel-man-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = new fs::path(tmpl);
        install_ = run(quote_arg(DRANNEL_CMAKE) + " -E env DESTDIR=" + quote_arg(root_->string()) + " " +
                       quote_arg(DRANNEL_CMAKE) + " --install " + quote_arg(DRANNEL_BINARY_DIR) +
                       " --component man");
    }
    static void TearDownTestSuite() {
        if (root_) fs::remove_all(*root_);
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(root_, nullptr);
        ASSERT_EQ(install_.status, 0) << install_.out;
    }
    static fs::path mandir() { return *root_ / fs::path(DRANNEL_INSTALL_MANDIR).relative_path(); }

    static fs::path *root_;
    static Ran install_;
};
fs::path *Installed::root_ = nullptr;
Ran Installed::install_;

// ---- Every exported function ---------------------------------------------------------

class ExportedFunction : public Installed, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExportedFunction, HasAnInstalledPageWithItsNameAndDeclaration) {
    const std::string name = GetParam();
    const fs::path page = mandir() / "man3" / (name + ".3");
    ASSERT_TRUE(fs::is_regular_file(page)) << page << " is not installed";
    std::string target = name + ".3";
    if (fs::is_symlink(page)) {
        const fs::path to = fs::read_symlink(page);
        EXPECT_EQ(to, to.filename()) << name << ": a link leads to a page beside it";
        target = to.filename().string();
        ASSERT_FALSE(fs::is_symlink(page.parent_path() / target)) << "a link leads to a page, not a link";
    }
    const fs::path src = fs::path(DRANNEL_MAN_SOURCE_DIR) / (target + ".scd");
    ASSERT_TRUE(fs::is_regular_file(src)) << src;
    const std::string scd = read_file(src);
    const std::vector<std::string> names = names_of(scd);
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end())
        << target << " does not list " << name << " in its NAME section";
    // Without mandoc, InstalledPage.LintsClean skips for this page, saying so.
    if (have_mandoc()) {
        EXPECT_EQ(lint(mandir(), "man3/" + name + ".3"), "");
    }
    const auto f = synopsis_findings(scd, name);
    EXPECT_TRUE(f.empty()) << target << ":\n" << join(f);
}

std::string param_name(const ::testing::TestParamInfo<std::string> &i) {
    std::string s = i.param;
    for (char &c : s)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Map, ExportedFunction, ::testing::ValuesIn(exported_names()), param_name);

TEST(ExportedFunctions, AreThirtyOne) { EXPECT_EQ(exported_names().size(), 31u); }

// ---- Every page ------------------------------------------------------------------------

std::string section_of_page(const std::string &page) { return page.substr(page.rfind('.') + 1); }

class InstalledPage : public Installed, public ::testing::WithParamInterface<std::string> {};

TEST_P(InstalledPage, LintsClean) {
    DRANNEL_SKIP_WITHOUT_MANDOC();
    const std::string rel = "man" + section_of_page(GetParam()) + "/" + GetParam();
    ASSERT_TRUE(fs::is_regular_file(mandir() / rel)) << rel << " is not installed";
    EXPECT_EQ(lint(mandir(), rel), "");
}

INSTANTIATE_TEST_SUITE_P(Sources, InstalledPage, ::testing::ValuesIn(pages()), param_name);

// The checks of a page's text need no installation.
class Page : public ::testing::TestWithParam<std::string> {
protected:
    std::string scd() const { return read_file(fs::path(DRANNEL_MAN_SOURCE_DIR) / (GetParam() + ".scd")); }
    std::string section() const { return section_of_page(GetParam()); }
};

TEST_P(Page, NamesOnlyDeclaredIdentifiers) {
    const auto f = identifier_findings(scd());
    EXPECT_TRUE(f.empty()) << GetParam() << ":\n" << join(f);
}

TEST_P(Page, QuotesOnlyTheLibrarysOwnTexts) {
    if (section() != "3") GTEST_SKIP() << "a program's page quotes the program's own texts";
    const auto f = quote_findings(scd());
    EXPECT_TRUE(f.empty()) << GetParam() << ":\n" << join(f);
}

TEST_P(Page, RefersOnlyToExistingPages) {
    const auto f = reference_findings(scd(), page_names_and_links());
    EXPECT_TRUE(f.empty()) << GetParam() << ":\n" << join(f);
}

TEST_P(Page, HasNameAndDescription) {
    EXPECT_FALSE(names_of(scd()).empty()) << GetParam() << " has no NAME line";
    EXPECT_FALSE(trim(section_of(scd(), "DESCRIPTION")).empty()) << GetParam() << " has no DESCRIPTION";
}

INSTANTIATE_TEST_SUITE_P(Sources, Page, ::testing::ValuesIn(pages()), param_name);

TEST_F(Installed, SectionThreeHoldsTheOverviewAndOnePagePerExportedFunction) {
    std::set<std::string> want = {"drannel-http.3"};
    for (const auto &n : exported_names()) want.insert(n + ".3");
    std::set<std::string> have;
    for (const auto &e : fs::directory_iterator(mandir() / "man3")) have.insert(e.path().filename().string());
    EXPECT_EQ(have, want);
}

// ---- The user documentation in doc/ ----------------------------------------------------

std::vector<std::string> doc_pages() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(fs::path(DRANNEL_SOURCE_DIR) / "doc"))
        if (e.is_regular_file() && e.path().extension() == ".md") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The build's options, cache variables and functions (`option(DRANNEL_...`,
// `set(DRANNEL_... CACHE ...)` and `function(drannel_...` in the CMake
// files), which a topic page may name beside the headers' identifiers.
std::set<std::string> build_options() {
    std::set<std::string> out;
    const fs::path root(DRANNEL_SOURCE_DIR);
    std::vector<fs::path> files = {root / "CMakeLists.txt"};
    for (const char *dir : {"abi", "cmake", "src", "tests", "examples", "doc", "fuzz", "bench"}) {
        if (!fs::is_directory(root / dir)) continue;
        for (const auto &e : fs::recursive_directory_iterator(root / dir))
            if (e.path().filename() == "CMakeLists.txt" || e.path().extension() == ".cmake") files.push_back(e.path());
    }
    for (const auto &f : files) {
        std::istringstream lines(read_file(f));
        for (std::string line; std::getline(lines, line);) {
            const std::string t = trim(line);
            const bool opt = t.rfind("option(DRANNEL_", 0) == 0;
            const bool cache = t.rfind("set(DRANNEL_", 0) == 0 && t.find(" CACHE ") != std::string::npos;
            const bool fn = t.rfind("function(drannel_", 0) == 0;
            if (!opt && !cache && !fn) continue;
            const size_t a = t.find('(') + 1;
            out.insert(t.substr(a, t.find_first_of(" )", a) - a));
        }
    }
    return out;
}

// Relative links of a Markdown text that lead nowhere from dir.
std::vector<std::string> dead_links(const std::string &md, const fs::path &dir) {
    std::vector<std::string> dead;
    for (size_t a = md.find("]("); a != std::string::npos; a = md.find("](", a + 2)) {
        const size_t b = md.find(')', a + 2);
        if (b == std::string::npos) break;
        std::string to = md.substr(a + 2, b - a - 2);
        to = to.substr(0, to.find('#'));
        if (to.empty() || to.find_first_of(" \t\n") != std::string::npos) continue;
        if (to.find("://") != std::string::npos || to.rfind("mailto:", 0) == 0) continue;
        if (!fs::exists(dir / to)) dead.push_back(to);
    }
    return dead;
}

class DocPage : public ::testing::TestWithParam<std::string> {
protected:
    fs::path path() const { return fs::path(DRANNEL_SOURCE_DIR) / "doc" / GetParam(); }
};

TEST_P(DocPage, IsLinkedFromTheReadme) {
    const std::string readme = read_file(fs::path(DRANNEL_SOURCE_DIR) / "README.md");
    EXPECT_NE(readme.find("(doc/" + GetParam() + ")"), std::string::npos);
}

TEST_P(DocPage, LinksOnlyToFilesThatExist) {
    const auto dead = dead_links(read_file(path()), path().parent_path());
    EXPECT_TRUE(dead.empty()) << join(dead);
}

TEST_P(DocPage, NamesOnlyDeclaredIdentifiers) {
    static const std::set<std::string> options = build_options();
    const auto f = identifier_findings("title\n" + read_file(path()), options);
    EXPECT_TRUE(f.empty()) << GetParam() << ":\n" << join(f);
}

INSTANTIATE_TEST_SUITE_P(Doc, DocPage, ::testing::ValuesIn(doc_pages()), param_name);

TEST(DocPages, ExistAndTheReadmesLinksResolve) {
    EXPECT_GE(doc_pages().size(), 5u);
    const auto dead = dead_links(read_file(fs::path(DRANNEL_SOURCE_DIR) / "README.md"), DRANNEL_SOURCE_DIR);
    EXPECT_TRUE(dead.empty()) << join(dead);
    EXPECT_FALSE(dead_links("[x](no/such/file.md)", DRANNEL_SOURCE_DIR).empty());
}

// ---- The checks themselves catch what they are for ---------------------------------------

struct CheckCase {
    const char *name;
    const char *text; // a page body (after its title line)
    size_t identifier, quote, reference;
};

const CheckCase kCheckCases[] = {
    {"clean", "*drannel_buf_add*() returns \"bad request\"; see *drannel-http*(3).", 0, 0, 0},
    {"invented_function", "*drannel_buf_grow*() grows it.", 1, 0, 0},
    {"type_written_as_a_call", "*drannel_buf*() is a record.", 1, 0, 0},
    {"invented_macro", "Set DRANNEL_HTTP_F_FOLLOW.", 1, 0, 0},
    {"real_macro_and_type", "DRANNEL_HTTP_F_NO_STALL in a *drannel_http_request*.", 0, 0, 0},
    {"file_name_and_sentence_end", "See examples/drannel_get.c, not drannel_gets.", 1, 0, 0},
    {"prefix_with_wrong_case", "Call drannel_Buf_add.", 1, 0, 0},
    {"prefix_of_declared_names", "Every drannel_fake_* call.", 0, 0, 0},
    {"prefix_of_no_declared_name", "Every drannel_fetch_* call.", 1, 0, 0},
    {"invented_message", "It hands out \"bad url\".", 0, 1, 0},
    {"message_from_the_messages_table", "It hands out \"bad method\".", 0, 0, 0},
    {"text_quoted_in_a_header", "Then \"io_over_http: no transport installed\".", 0, 0, 0},
    {"url", "GET \"http://127.0.0.1:8080/x\".", 0, 0, 0},
    {"quote_across_lines", "It hands out \"bad\nrequest\".", 0, 2, 0},
    {"literal_in_example_code", "```\nputs(\"hello\");\n```\nIt hands out \"bad url\".", 0, 1, 0},
    {"page_that_does_not_exist", "See *drannel_buf_grow*(3).", 1, 0, 1},
    {"other_library_page", "See *curl_easy_setopt*(3) and *free*(3).", 0, 0, 0},
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, FindWhatIsWrong) {
    const CheckCase &c = GetParam();
    const std::string scd = std::string("X(3)\n\n# DESCRIPTION\n\n") + c.text + "\n";
    EXPECT_EQ(identifier_findings(scd).size(), c.identifier) << join(identifier_findings(scd));
    EXPECT_EQ(quote_findings(scd).size(), c.quote) << join(quote_findings(scd));
    EXPECT_EQ(reference_findings(scd, page_names_and_links()).size(), c.reference);
}

INSTANTIATE_TEST_SUITE_P(Table, Checks, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

TEST(Checks, SynopsisMustCarryTheDeclarationWordForWord) {
    const std::string right = "X(3)\n\n# SYNOPSIS\n\n```\nint drannel_buf_add(drannel_buf *b,\n"
                              "                    const void *d, size_t n);\n```\n\n# DESCRIPTION\n";
    const std::string wrong = "X(3)\n\n# SYNOPSIS\n\n```\nint drannel_buf_add(drannel_buf *b, const void *d, "
                              "int n);\n```\n\n# DESCRIPTION\n";
    EXPECT_TRUE(synopsis_findings(right, "drannel_buf_add").empty()) << join(synopsis_findings(right, "drannel_buf_add"));
    EXPECT_EQ(synopsis_findings(wrong, "drannel_buf_add").size(), 1u);
    EXPECT_EQ(synopsis_findings(right, "drannel_buf_grow").size(), 1u);
}

TEST(Checks, MandocReportsABrokenPage) {
    DRANNEL_SKIP_WITHOUT_MANDOC();
    char tmpl[] = "/tmp/drannel-lint-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir(tmpl);
    std::ofstream(dir / "bad.3") << ".TH BAD 3\n.SH NAME\nbad \\- page\n.SH\n.BOGUS macro\n\\fBnever closed\n";
    std::ofstream(dir / "good.3") << ".TH GOOD 3 2026-01-01 x y\n.SH NAME\ngood \\- page\n"
                                     ".SH DESCRIPTION\nText.\n";
    EXPECT_NE(lint(dir, "bad.3"), "");
    EXPECT_EQ(lint(dir, "good.3"), "");
    fs::remove_all(dir);
}

TEST(Checks, HeadersAndTheMessagesTableYieldWhatTheChecksCompareWith) {
    EXPECT_EQ(headers().decls.size(), 31u);
    EXPECT_TRUE(headers().quoted.count("fake: transport failure"));
    EXPECT_TRUE(table_messages().count("curl_easy_init failed"));
    EXPECT_TRUE(headers().idents.count("drannel_collect"));
}

} // namespace
