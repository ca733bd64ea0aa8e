// SPDX-License-Identifier: MIT
// drannel-get's input unit: the lines of an -i list (URLs, digests, names,
// comments and bad lines with their numbers), read from a stream; and the
// origin of a URL, which decides where the command line's header lines and
// credentials go: a table of look-alike URLs.
#include "input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// These are the 64 lower-case hex digits of a 32-byte digest. The line cases splice them into
// their text, and the checks compare them with re-encoded bytes, so the case of the letters
// matters. The uppercase_digest row spells out the same digits in capitals and has to change along
// with them.
const std::string k256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The two literals join into 128 hex digits, which is 64 bytes.
const std::string k512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// Turns n raw digest bytes back into text so that a mismatch prints readably. The buffer has to
// hold two digits a byte and the closing NUL, which is 129 chars for the 64 bytes of a SHA-512,
// and the returned string ends at that NUL.
std::string hex_of(const unsigned char *md, size_t n)
{
    char s[DIGEST_HEX_MAX];
    digest_hex(md, n, s);
    return s;
}

// One input line and what the parser must make of it. An rc of 1 is an entry, 0 a line with
// nothing to fetch and -1 a bad line. The line is a std::string so that a row can hold a NUL byte
// and still have its full length.
struct LineCase {
    const char *name;
    std::string line;
    int rc;
    const char *url; // rc 1
    const char *out; // null: none
    bool sha256, sha512;
    const char *why; // rc -1: a word the reason holds
};

// GoogleTest finds this overload by argument type and prints the row's name in its messages
// instead of the bytes of the struct.
void PrintTo(const LineCase &l, std::ostream *os) { *os << l.name; }

class InputLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(InputLine, ReadsTheUrlAndItsFieldsOrSaysWhatIsWrong) {
    const LineCase &k = GetParam();
    // The parser gets a writable, NUL-terminated copy, which lives until the end of the test while
    // the entry's strings are compared. The length passed to it leaves out the added terminator
    // but counts a NUL within the row, as in nul_byte: 10 + 1 + 6 = 17.
    std::vector<char> line(k.line.begin(), k.line.end());
    line.push_back('\0');
    input_entry e;
    const char *why = nullptr;
    // A wrong result has to stop the test here, because the entry starts uninitialised and its
    // fields are read below only on the strength of an rc of 1.
    ASSERT_EQ(input_parse_line(line.data(), k.line.size(), &e, &why), k.rc) << k.line;
    if (k.rc == 1) {
        EXPECT_STREQ(e.url, k.url);
        if (k.out) {
            EXPECT_STREQ(e.out, k.out);
        } else {
            EXPECT_EQ(e.out, nullptr);
        }
        // The flags are checked when false too, so a digest the line did not give must be reported
        // as absent. The digest bytes are compared only where the row expects them.
        EXPECT_EQ(e.have[DIGEST_SHA256], k.sha256);
        EXPECT_EQ(e.have[DIGEST_SHA512], k.sha512);
        if (k.sha256) {
            EXPECT_EQ(hex_of(e.md[DIGEST_SHA256], 32), k256);
        }
        if (k.sha512) {
            EXPECT_EQ(hex_of(e.md[DIGEST_SHA512], 64), k512);
        }
    }
    if (k.rc == -1) {
        // This must be an ASSERT, since building a std::string from a null pointer on the next
        // line would be undefined. Only a fragment of the reason is searched for, so the rest of
        // the message may be reworded freely.
        ASSERT_NE(why, nullptr);
        EXPECT_NE(std::string(why).find(k.why), std::string::npos) << why;
    }
}

// A '#' starts a comment only as the first non-blank character; after a URL it is read as a field.
// One carriage return at the end is dropped, but inside the line it is a control byte. A field
// splits at its first '=', so out=a=b names the file "a=b". Digest lengths are exact:
// k256.substr(1) leaves 63 digits and is refused. The row names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, InputLine,
    ::testing::Values(
        LineCase{"url", "http://h/a", 1, "http://h/a", nullptr, false, false, nullptr},
        LineCase{"blanks_around", " \t http://h/a \t ", 1, "http://h/a", nullptr, false, false,
                 nullptr},
        LineCase{"crlf", "http://h/a\r", 1, "http://h/a", nullptr, false, false, nullptr},
        LineCase{"every_field", "http://h/a sha256=" + k256 + " out=a.bin\tsha512=" + k512, 1,
                 "http://h/a", "a.bin", true, true, nullptr},
        LineCase{"uppercase_digest", "https://h:8443/a?x=1#f sha256=" + std::string(
                     "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
                 1, "https://h:8443/a?x=1#f", nullptr, true, false, nullptr},
        LineCase{"out_with_a_folder", "http://h/a out=sub/a.bin", 1, "http://h/a", "sub/a.bin",
                 false, false, nullptr},
        LineCase{"out_holding_an_equals", "http://h/a out=a=b", 1, "http://h/a", "a=b", false,
                 false, nullptr},
        LineCase{"empty", "", 0, nullptr, nullptr, false, false, nullptr},
        LineCase{"blanks", " \t ", 0, nullptr, nullptr, false, false, nullptr},
        LineCase{"blank_crlf", "\r", 0, nullptr, nullptr, false, false, nullptr},
        LineCase{"comment", "# http://h/a", 0, nullptr, nullptr, false, false, nullptr},
        LineCase{"indented_comment", "  #x", 0, nullptr, nullptr, false, false, nullptr},
        LineCase{"comment_after_the_url", "http://h/a # mirror", -1, nullptr, nullptr, false,
                 false, "unknown field"},
        LineCase{"short_digest", "http://h/a sha256=" + k256.substr(1), -1, nullptr, nullptr,
                 false, false, "64 hex digits"},
        LineCase{"sha512_given_as_sha256", "http://h/a sha256=" + k512, -1, nullptr, nullptr,
                 false, false, "64 hex digits"},
        LineCase{"sha256_given_as_sha512", "http://h/a sha512=" + k256, -1, nullptr, nullptr,
                 false, false, "128 hex digits"},
        LineCase{"sha256_twice", "http://h/a sha256=" + k256 + " sha256=" + k256, -1, nullptr,
                 nullptr, false, false, "twice"},
        LineCase{"out_twice", "http://h/a out=x out=y", -1, nullptr, nullptr, false, false,
                 "twice"},
        LineCase{"out_empty", "http://h/a out=", -1, nullptr, nullptr, false, false, "file name"},
        LineCase{"unknown_field", "http://h/a md5=" + k256.substr(0, 32), -1, nullptr, nullptr,
                 false, false, "unknown field"},
        LineCase{"field_name_in_capitals", "http://h/a SHA256=" + k256, -1, nullptr, nullptr,
                 false, false, "unknown field"},
        LineCase{"no_scheme", "h/a", -1, nullptr, nullptr, false, false, "absolute URL"},
        LineCase{"field_first", "out=x http://h/a", -1, nullptr, nullptr, false, false,
                 "absolute URL"},
        LineCase{"nul_byte", std::string("http://h/a\0 out=x", 17), -1, nullptr, nullptr, false,
                 false, "NUL"},
        LineCase{"escape_byte", "http://h/\x1b[2J", -1, nullptr, nullptr, false, false,
                 "control byte"},
        LineCase{"carriage_return_inside", "http://h/a\rout=x", -1, nullptr, nullptr, false, false,
                 "control byte"}),
    [](const auto &row) { return std::string(row.param.name); });

// What one call of input_next gave. The strings are copies, since the entry and the reason they
// come from are local to one turn of the reading loop.
struct Seen {
    int rc;
    long lineno;
    std::string url, why;
};

// Runs the whole text through the reader and collects entries and bad lines in order. A bad line
// does not end the loop, while the end of input (0) does and leaves no record. A read failure (-2)
// also ends it but is recorded, so it shows up as an extra element in the tests' counts.
std::vector<Seen> read_all(const std::string &text)
{
    std::vector<Seen> seen;
    // The const_cast is needed only for fmemopen's signature; mode "r" does not write to the text.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!text.empty() && !f) return seen;
    // fmemopen may refuse a size of zero, so an empty text is read from an empty temporary file.
    if (text.empty()) f = std::tmpfile();
    // Being static, it still holds the state of the previous call, so input_start has to run
    // before the first input_next.
    static input_reader r; // large: kept off the stack
    input_start(&r, f);
    for (;;) {
        input_entry e;
        const char *why = nullptr;
        int rc = input_next(&r, &e, &why);
        if (rc == 0 || rc == -2) {
            if (rc == -2) seen.push_back({rc, r.lineno, "", ""});
            break;
        }
        // The URL is read only for rc 1 and the reason only for -1. On a good line the reason may
        // still be null, which must not reach a std::string.
        seen.push_back({rc, r.lineno, rc == 1 ? e.url : "", rc == -1 ? why : ""});
    }
    std::fclose(f);
    return seen;
}

TEST(InputReader, NumbersEveryLineAndGoesOnAfterABadOne) {
    auto seen = read_all("# list\n"
                         "\n"
                         "http://h/1\n"
                         "bad line\n"
                         "  \t\n"
                         "http://h/2 sha256=" + k256 + "\r\n"
                         "http://h/3 what=ever\n"
                         "http://h/4");
    // Stops the test on a wrong count, as the indexing below would run past the end of the vector.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].rc, 1);
    EXPECT_EQ(seen[0].lineno, 3);
    EXPECT_EQ(seen[0].url, "http://h/1");
    EXPECT_EQ(seen[1].rc, -1);
    EXPECT_EQ(seen[1].lineno, 4);
    EXPECT_EQ(seen[2].rc, 1);
    EXPECT_EQ(seen[2].lineno, 6);
    EXPECT_EQ(seen[2].url, "http://h/2");
    EXPECT_EQ(seen[3].rc, -1);
    EXPECT_EQ(seen[3].lineno, 7);
    EXPECT_EQ(seen[4].rc, 1);
    EXPECT_EQ(seen[4].lineno, 8) << "the last line needs no newline";
    EXPECT_EQ(seen[4].url, "http://h/4");
}

TEST(InputReader, ALineTooLongIsBadAndTheNextOneIsStillRead) {
    std::string huge = "http://h/" + std::string(INPUT_LINE_MAX, 'a');
    std::string exact = "http://h/" + std::string(INPUT_LINE_MAX - 9, 'b');
    auto seen = read_all(huge + "\n" + exact + "\nhttp://h/after\n");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].rc, -1);
    EXPECT_EQ(seen[0].lineno, 1);
    EXPECT_NE(seen[0].why.find("longer"), std::string::npos);
    EXPECT_EQ(seen[1].rc, 1) << "a line of exactly the limit is read";
    EXPECT_EQ(seen[1].url, exact);
    EXPECT_EQ(seen[2].rc, 1);
    EXPECT_EQ(seen[2].lineno, 3);
    EXPECT_EQ(seen[2].url, "http://h/after");
}

// An empty result also rules out a read failure, which read_all would have recorded.
TEST(InputReader, AnEmptyListOrOneOfCommentsHasNoEntries) {
    EXPECT_TRUE(read_all("").empty());
    EXPECT_TRUE(read_all("# a\n\n#b").empty());
}

TEST(InputReader, AStreamThatFailsIsAFailure) {
    FILE *f = std::fopen("/dev/null", "w"); // reading a stream opened for writing fails
    ASSERT_NE(f, nullptr);
    static input_reader r;
    input_start(&r, f);
    input_entry e;
    const char *why;
    // The reader has to tell a stream error from the end of the file: both stop the reading, but
    // the end would give 0 and pass for a complete list.
    EXPECT_EQ(input_next(&r, &e, &why), -2);
    std::fclose(f);
}

// Two URLs and whether they share an origin. The value false also covers URLs that have no valid
// origin at all, even when both are the same text.
struct OriginCase {
    const char *name;
    const char *first, *other;
    bool same;
};

void PrintTo(const OriginCase &o, std::ostream *os) { *os << o.name; }

class Origin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(Origin, SameOnlyForTheSameSchemeHostAndPort) {
    const OriginCase &k = GetParam();
    EXPECT_EQ(origin_same_url(k.first, k.other), k.same) << k.first << " / " << k.other;
    // The pair is also compared in reverse, so a rule applied to only one of the two arguments
    // would show.
    EXPECT_EQ(origin_same_url(k.other, k.first), k.same) << "either way round";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, Origin,
    ::testing::Values(
        OriginCase{"same_url", "http://a.test/x", "http://a.test/x", true},
        OriginCase{"other_path_query_fragment", "http://a.test/x", "http://a.test/y?q#f", true},
        OriginCase{"no_path", "http://a.test", "http://a.test/", true},
        OriginCase{"query_right_after_the_host", "http://a.test?x=1", "http://a.test/", true},
        OriginCase{"http_default_port", "http://a.test/", "http://a.test:80/", true},
        OriginCase{"https_default_port", "https://a.test/", "https://a.test:443/", true},
        OriginCase{"empty_port", "http://a.test:/", "http://a.test/", true},
        OriginCase{"port_with_leading_zero", "http://a.test:080/", "http://a.test/", true},
        OriginCase{"case_of_scheme_and_host", "HTTP://A.Test/", "http://a.test/", true},
        OriginCase{"credentials_left_out", "http://u:p@a.test/", "http://a.test/", true},
        OriginCase{"ipv6", "http://[::1]:8080/a", "http://[::1]:8080/b", true},
        OriginCase{"fake_scheme", "fake://drannel.test/a", "fake://drannel.test/b", true},
        OriginCase{"other_scheme", "http://a.test/", "https://a.test/", false},
        OriginCase{"https_on_port_80", "https://a.test:80/", "http://a.test/", false},
        OriginCase{"other_port", "http://a.test:8080/", "http://a.test/", false},
        OriginCase{"other_host", "http://a.test/", "http://b.test/", false},
        OriginCase{"suffix_host", "http://a.test/", "http://a.test.evil.test/", false},
        OriginCase{"prefix_host", "http://a.test/", "http://evila.test/", false},
        OriginCase{"trailing_dot", "http://a.test/", "http://a.test./", false},
        OriginCase{"host_as_user", "http://a.test/", "http://a.test@evil.test/", false},
        OriginCase{"host_as_user_with_port", "http://a.test:80/", "http://a.test:80@evil.test/", false},
        OriginCase{"two_ats", "http://a.test/", "http://x@a.test@a.test/", false},
        OriginCase{"backslash_before_an_at", "http://a.test/", "http://evil.test\\@a.test/", false},
        OriginCase{"fragment_before_an_at", "http://a.test/", "http://evil.test#@a.test/", false},
        OriginCase{"blank_in_the_host", "http://a.test/", "http://a.test /", false},
        OriginCase{"address_for_name", "http://127.0.0.1/", "http://localhost/", false},
        OriginCase{"other_ipv6", "http://[::1]/", "http://[::2]/", false},
        OriginCase{"ipv6_port_without_colon", "http://[::1]/", "http://[::1]80/", false},
        OriginCase{"ipv6_unclosed", "http://[::1/", "http://[::1/", false},
        OriginCase{"port_past_65535", "http://a.test:65536/", "http://a.test:65536/", false},
        OriginCase{"port_not_a_number", "http://a.test:8o/", "http://a.test:8o/", false},
        OriginCase{"no_scheme", "a.test/", "a.test/", false},
        OriginCase{"no_host", "http:///x", "http:///x", false},
        OriginCase{"host_only_credentials", "http://u@/x", "http://u@/x", false},
        OriginCase{"scheme_without_slashes", "http:a.test/", "http:a.test/", false}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(OriginOf, GivesTheSchemeHostAndPortWithTheDefaults) {
    origin o;
    // Scheme and host come out in lower case and the user name is dropped, which lets origins be
    // compared field by field.
    ASSERT_EQ(origin_of("HTTPS://User@Example.COM/x", &o), 0);
    EXPECT_STREQ(o.scheme, "https");
    EXPECT_STREQ(o.host, "example.com");
    EXPECT_EQ(o.port, 443);
    // The brackets stay part of the host, and 65535 is the highest port accepted.
    ASSERT_EQ(origin_of("http://[::1]:65535", &o), 0);
    EXPECT_STREQ(o.host, "[::1]");
    EXPECT_EQ(o.port, 65535);
    ASSERT_EQ(origin_of("fake://drannel.test/demo.txt", &o), 0);
    EXPECT_EQ(o.port, -1) << "a scheme without a default port";
    ASSERT_EQ(origin_of("ftp://h/", &o), 0);
    EXPECT_EQ(o.port, 21);
    // A host of 255 characters fits and one of 256 is refused. Cutting it short instead would make
    // two long hosts with the same first 255 characters look equal. The 23-letter scheme below is
    // refused as well.
    std::string host(255, 'h'), longer(256, 'h');
    EXPECT_EQ(origin_of(("http://" + host + "/").c_str(), &o), 0);
    EXPECT_EQ(origin_of(("http://" + longer + "/").c_str(), &o), -1);
    EXPECT_EQ(origin_of("averyveryverylongscheme://h/", &o), -1);
}

} // namespace
