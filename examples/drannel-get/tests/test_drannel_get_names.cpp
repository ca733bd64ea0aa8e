// SPDX-License-Identifier: MIT
// drannel-get's names unit: the file name -O takes from a URL, against a
// table of hostile URLs (traversal, encoded separators, control bytes,
// names hidden in the query, the fragment or the user information).
#include "names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct NameCase {
    const char *name;
    std::string url;
    name_verdict want;
    std::string file; // the name taken, when NAME_OK
};

// gtest finds this by argument-dependent lookup and prints the row's name when a case fails;
// without it the struct would be dumped as raw bytes.
void PrintTo(const NameCase &n, std::ostream *os) { *os << n.name; }

class NameFromUrl : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameFromUrl, TakesTheLastSegmentDecodedOrRefusesIt) {
    const NameCase &k = GetParam();
    char out[NAME_MAX_BYTES + 1];
    // The fill must not be zero: in a zeroed buffer, a refusal that left out untouched would look
    // like the empty name and pass the check below.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(name_from_url(k.url.c_str(), out, sizeof out), k.want) << k.url;
    // A refusal has to leave an empty string, so a caller that reads out anyway finds no part of
    // the refused name.
    EXPECT_EQ(std::string(out), k.want == NAME_OK ? k.file : "") << k.url;
}

const std::string k255(255, 'a');

// n letters A, each sent as %41.
std::string escaped_a(int n)
{
    std::string s;
    // Each name byte costs three URL bytes: n = 255 gives 765 bytes that decode to a 255-byte
    // name, which the table accepts, while n = 256 is refused. The limit therefore counts decoded
    // bytes, not bytes sent.
    for (int i = 0; i < n; i++) s += "%41";
    return s;
}

// The query and fragment are cut off before the last slash is looked for: "/a/b?c/d" gives "b",
// not "d". Escapes are decoded after the split, so "a%2Fb" is refused for its slash instead of
// giving "b", and they are decoded once: "100%25" gives "100%". Row names become test names, so
// they must be unique and hold letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Urls, NameFromUrl,
    ::testing::Values(
        NameCase{"plain", "http://h/file.txt", NAME_OK, "file.txt"},
        NameCase{"in_a_folder", "https://h:8443/a/b/c.tar.gz", NAME_OK, "c.tar.gz"},
        NameCase{"query_and_fragment_ignored", "http://h/dir/file.bin?x=1&name=evil#top", NAME_OK,
                 "file.bin"},
        NameCase{"query_holding_a_path", "http://h/file?out=../../etc/passwd", NAME_OK, "file"},
        NameCase{"query_holding_a_slash_after", "http://h/a/b?c/d", NAME_OK, "b"},
        NameCase{"decoded_blank", "http://h/a%20b.txt", NAME_OK, "a b.txt"},
        NameCase{"decoded_utf8", "http://h/%E2%82%AC%c3%a9.txt", NAME_OK, "\xe2\x82\xac\xc3\xa9.txt"},
        NameCase{"decoded_percent", "http://h/100%25", NAME_OK, "100%"},
        NameCase{"user_information_skipped", "http://user:pass@h/x.iso", NAME_OK, "x.iso"},
        NameCase{"no_scheme", "h/x.txt", NAME_OK, "x.txt"},
        NameCase{"fake_scheme", "fake://drannel.test/demo.txt", NAME_OK, "demo.txt"},
        NameCase{"hidden_file_allowed", "http://h/.profile", NAME_OK, ".profile"},
        NameCase{"three_dots_allowed", "http://h/...", NAME_OK, "..."},
        NameCase{"dot_in_a_longer_name", "http://h/..x", NAME_OK, "..x"},
        NameCase{"semicolon_kept", "http://h/x;type=a", NAME_OK, "x;type=a"},
        NameCase{"longest", "http://h/" + k255, NAME_OK, k255},
        NameCase{"longest_from_escapes", "http://h/" + escaped_a(255), NAME_OK, std::string(255, 'A')},
        NameCase{"one_too_long_from_escapes", "http://h/" + escaped_a(256), NAME_TOO_LONG, ""},
        NameCase{"one_too_long", "http://h/" + k255 + "b", NAME_TOO_LONG, ""},
        NameCase{"no_path", "http://h", NAME_EMPTY, ""},
        NameCase{"root", "http://h/", NAME_EMPTY, ""},
        NameCase{"folder", "http://h/dir/", NAME_EMPTY, ""},
        NameCase{"query_only", "http://h?x=/etc/passwd", NAME_EMPTY, ""},
        NameCase{"fragment_only", "http://h#/etc/passwd", NAME_EMPTY, ""},
        NameCase{"path_ending_before_the_query", "http://h/dir/?f=x.txt", NAME_EMPTY, ""},
        NameCase{"empty_url", "", NAME_EMPTY, ""},
        NameCase{"dot", "http://h/.", NAME_DOT, ""},
        NameCase{"dot_encoded", "http://h/%2e", NAME_DOT, ""},
        NameCase{"dotdot", "http://h/a/..", NAME_DOTDOT, ""},
        NameCase{"dotdot_encoded", "http://h/%2e%2E", NAME_DOTDOT, ""},
        NameCase{"dotdot_half_encoded", "http://h/.%2e?x", NAME_DOTDOT, ""},
        NameCase{"encoded_slash", "http://h/a%2Fb", NAME_SLASH, ""},
        NameCase{"traversal_encoded", "http://h/..%2f..%2fhome%2fme%2f.bashrc", NAME_SLASH, ""},
        NameCase{"absolute_path_encoded", "http://h/%2fetc%2fpasswd", NAME_SLASH, ""},
        NameCase{"backslash_encoded", "http://h/..%5cwin.ini", NAME_BACKSLASH, ""},
        NameCase{"backslash_sent", "http://h/..\\win.ini", NAME_BACKSLASH, ""},
        NameCase{"nul_encoded", "http://h/a%00.txt", NAME_CONTROL, ""},
        NameCase{"newline_encoded", "http://h/a%0Ab", NAME_CONTROL, ""},
        NameCase{"carriage_return_encoded", "http://h/a%0d", NAME_CONTROL, ""},
        NameCase{"terminal_escape_encoded", "http://h/%1b%5b2J", NAME_CONTROL, ""},
        NameCase{"delete_encoded", "http://h/a%7F", NAME_CONTROL, ""},
        NameCase{"tab_sent", "http://h/a\tb", NAME_CONTROL, ""},
        NameCase{"escape_cut_short", "http://h/a%", NAME_BAD_ESCAPE, ""},
        NameCase{"escape_of_one_digit", "http://h/a%4", NAME_BAD_ESCAPE, ""},
        NameCase{"escape_of_one_digit_before_the_query", "http://h/a%4?x", NAME_BAD_ESCAPE, ""},
        NameCase{"escape_not_hex", "http://h/a%zz", NAME_BAD_ESCAPE, ""},
        NameCase{"escape_of_an_escape", "http://h/%%32%65", NAME_BAD_ESCAPE, ""}),
    [](const auto &row) { return std::string(row.param.name); });

// The caller's buffer is a limit of its own. Four bytes hold three characters and the terminator,
// so "abcd" is refused with out emptied, and "abc" fits exactly.
TEST(NameFromUrlBuffer, ANameLongerThanTheBufferIsRefusedNotCut) {
    char out[4];
    EXPECT_EQ(name_from_url("http://h/abcd", out, sizeof out), NAME_TOO_LONG);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(name_from_url("http://h/abc", out, sizeof out), NAME_OK);
    EXPECT_STREQ(out, "abc");
}

TEST(NameVerdictText, EveryRefusalHasItsOwnWords) {
    // The list is kept by hand, so a new verdict is compared only once it is added here. With j <
    // i each pair is checked once: nine verdicts make 36 pairs.
    const name_verdict all[] = {NAME_OK,        NAME_EMPTY,   NAME_DOT,        NAME_DOTDOT,
                                NAME_SLASH,     NAME_BACKSLASH, NAME_CONTROL, NAME_BAD_ESCAPE,
                                NAME_TOO_LONG};
    for (size_t i = 0; i < sizeof all / sizeof all[0]; i++)
        for (size_t j = 0; j < i; j++)
            EXPECT_STRNE(name_verdict_text(all[i]), name_verdict_text(all[j]));
}

} // namespace
