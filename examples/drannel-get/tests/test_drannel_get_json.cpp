// SPDX-License-Identifier: MIT
// drannel-get's json unit: every line it writes is read back with a real
// parser (nlohmann-json, strict about UTF-8): hostile strings, bytes that are
// not UTF-8, numbers at their limits, nesting, and misuse that must lose the
// line rather than write a broken one.
#include "json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

namespace {

using Json = nlohmann::json;

// The line's text; "" when json_end failed.
std::string end_line(struct json *j)
{
    std::string s;
    // The buffer is counted, not NUL-terminated, so the length goes with the pointer. The text is
    // copied before json_free releases it, and the free runs on failure too, so a caller can begin
    // a new line in the same struct.
    if (json_end(j) == 0) s.assign(reinterpret_cast<const char *>(j->b.p), j->b.n);
    json_free(j);
    return s;
}

// The line parsed, after checking it is one line ending in one newline.
Json parse_line(const std::string &line)
{
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    // The first newline must be the last byte, so a newline within a key or a string has to have
    // been escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one object, one line: " << line;
    // The last argument turns exceptions off: a syntax error gives a discarded value, which the
    // callers have to test for before they use the result.
    return Json::parse(line, nullptr, false);
}

// What a string becomes once written and read back.
std::string round_trip(const std::string &s)
{
    struct json j;
    json_begin(&j);
    // Passing the size lets a NUL inside the string through instead of ending it there.
    json_strn(&j, "s", s.data(), s.size());
    Json v = parse_line(end_line(&j));
    // The order matters: a discarded value is ruled out first, and contains() comes before v["s"],
    // which would add a null member if the key were missing. The text returned here is the marker
    // that the random test compares with.
    if (v.is_discarded() || !v.contains("s") || !v["s"].is_string()) return "<not valid JSON>";
    return v["s"].get<std::string>();
}

const std::string kRep = "\xef\xbf\xbd"; // U+FFFD as UTF-8

struct StringCase {
    const char *name;
    std::string in;
    std::string out; // as the parser reads it back
};

void PrintTo(const StringCase &s, std::ostream *os) { *os << s.name; }

class JsonString : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonString, ReadsBackAsTheBytesOrTheirReplacement) {
    EXPECT_EQ(round_trip(GetParam().in), GetParam().out);
}

std::string all_controls()
{
    std::string s;
    // Starts at 1 because NUL has a row of its own. With DEL added, the string is 32 bytes long.
    for (int c = 1; c < 0x20; c++) s += static_cast<char>(c);
    return s + "\x7f";
}

// Each byte that is not part of a valid sequence becomes one U+FFFD, so the overlong e0 80 af
// gives three and a sequence cut after two bytes gives two. A broken sequence must not swallow
// what follows: in cut_before_a_quote the quote survives and still needs its escape. Literals such
// as "a\xff" "b" are split because a hex escape would otherwise take the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonString,
    ::testing::Values(
        StringCase{"empty", "", ""},
        StringCase{"quote_and_backslash", "a\"b\\c\\\"", "a\"b\\c\\\""},
        StringCase{"a_member_smuggled_in", "\",\"exit\":0,\"x\":\"", "\",\"exit\":0,\"x\":\""},
        StringCase{"every_control_byte", all_controls(), all_controls()},
        StringCase{"nul_inside", std::string("a\0b", 3), std::string("a\0b", 3)},
        StringCase{"slash_and_html", "</script><!--", "</script><!--"},
        StringCase{"two_byte", "caf\xc3\xa9", "caf\xc3\xa9"},
        StringCase{"three_byte", "\xe2\x82\xac", "\xe2\x82\xac"},
        StringCase{"four_byte", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},
        StringCase{"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", "\xe2\x80\xa8\xe2\x80\xa9"},
        StringCase{"largest_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        StringCase{"lone_ff", "a\xff" "b", "a" + kRep + "b"},
        StringCase{"latin1_e_acute", "caf\xe9", "caf" + kRep},
        StringCase{"lone_continuation", "\x80", kRep},
        StringCase{"overlong_slash", "\xc0\xaf", kRep + kRep},
        StringCase{"overlong_three_byte", "\xe0\x80\xaf", kRep + kRep + kRep},
        StringCase{"overlong_four_byte", "\xf0\x8f\xbf\xbf", kRep + kRep + kRep + kRep},
        StringCase{"surrogate", "\xed\xa0\x80", kRep + kRep + kRep},
        StringCase{"past_the_largest", "\xf4\x90\x80\x80", kRep + kRep + kRep + kRep},
        StringCase{"lead_f5", "\xf5\x80\x80\x80", kRep + kRep + kRep + kRep},
        StringCase{"cut_at_the_end", "ok\xe2\x82", "ok" + kRep + kRep},
        StringCase{"cut_before_ascii", "\xf0\x9f\x98" "A", kRep + kRep + kRep + "A"},
        StringCase{"cut_before_a_quote", "\xc3\"", kRep + "\""},
        StringCase{"valid_after_invalid", "\xff\xc3\xa9", kRep + "\xc3\xa9"}),
    [](const auto &row) { return std::string(row.param.name); });

// Every byte string of a deterministic stream of random ones (all 256 byte
// values, lengths 0 to 40) writes a line the strict parser accepts.
TEST(JsonStringRandom, EveryByteStringMakesValidJson) {
    // The state of this xorshift generator must not be zero, since shifts and xors of zero stay
    // zero. The fixed start gives string number i the same bytes on each run, so a reported
    // failure can be repeated.
    unsigned long long x = 88172645463325252ULL;
    for (int i = 0; i < 5000; i++) {
        std::string s;
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The remainder of 41 gives lengths from 0 to 40.
        size_t n = x % 41;
        for (size_t k = 0; k < n; k++) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s += static_cast<char>(x & 0xff);
        }
        ASSERT_NE(round_trip(s), "<not valid JSON>") << "string " << i;
    }
}

TEST(JsonLine, HoldsEveryKindOfValueAndReadsBackTheSame) {
    struct json j;
    json_begin(&j);
    json_str(&j, "url", "http://h/a b?\"x\"");
    // A null string is written as the value null, not as an empty string.
    json_str(&j, "file", nullptr);
    json_int(&j, "status", 200);
    json_int(&j, "min", LLONG_MIN);
    json_int(&j, "max", LLONG_MAX);
    json_double(&j, "elapsed", 0.1);
    json_double(&j, "third", 1.0 / 3);
    json_double(&j, "huge", 1e300);
    // The smallest magnitude a double can hold, so rounding on the way out or back would turn it
    // into zero or another value.
    json_double(&j, "tiny", -5e-324);
    // JSON has no form for NaN or infinity, so both must come out as null and leave the line
    // valid.
    json_double(&j, "nan", std::nan(""));
    json_double(&j, "inf", std::numeric_limits<double>::infinity());
    json_bool(&j, "resumed", 1);
    json_bool(&j, "ok", 0);
    json_null(&j, "why");
    json_object(&j, "digests");
    json_object(&j, "sha256");
    json_str(&j, "computed", "ab");
    json_bool(&j, "matched", 1);
    // The first close ends "sha256" and the second "digests"; each close ends the innermost
    // container that is open.
    json_close(&j);
    json_close(&j);
    json_array(&j, "segments");
    // Elements of an array take a null key, and so do the containers opened inside it.
    json_int(&j, nullptr, 1);
    json_str(&j, nullptr, "two");
    json_array(&j, nullptr);
    json_close(&j);
    json_object(&j, nullptr);
    json_close(&j);
    json_close(&j);
    // Keys are escaped and repaired like values: the quote and newline read back unchanged, and
    // the byte ff is looked up below as U+FFFD.
    json_str(&j, "k\"ey\n\xff", "v");
    std::string line = end_line(&j);
    Json v = parse_line(line);
    ASSERT_FALSE(v.is_discarded()) << line;
    EXPECT_EQ(v["url"], "http://h/a b?\"x\"");
    EXPECT_TRUE(v["file"].is_null());
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["min"].get<long long>(), LLONG_MIN);
    EXPECT_EQ(v["max"].get<long long>(), LLONG_MAX);
    EXPECT_EQ(v["elapsed"].get<double>(), 0.1);
    // Exact equality is meant: enough digits must be written for the parser to arrive at the very
    // same double.
    EXPECT_EQ(v["third"].get<double>(), 1.0 / 3);
    EXPECT_EQ(v["huge"].get<double>(), 1e300);
    EXPECT_EQ(v["tiny"].get<double>(), -5e-324);
    EXPECT_TRUE(v["nan"].is_null());
    EXPECT_TRUE(v["inf"].is_null());
    EXPECT_EQ(v["resumed"], true);
    EXPECT_EQ(v["ok"], false);
    EXPECT_TRUE(v["why"].is_null());
    EXPECT_EQ(v["digests"]["sha256"]["computed"], "ab");
    EXPECT_EQ(v["digests"]["sha256"]["matched"], true);
    EXPECT_EQ(v["segments"], Json::parse(R"([1, "two", [], {}])"));
    EXPECT_EQ(v["k\"ey\n" + kRep], "v");
    // The comma in the pattern pins the end of the number, so 0.10000000000000001 would fail
    // although it reads back as the same value.
    EXPECT_NE(line.find("\"elapsed\":0.1,"), std::string::npos) << "the shortest form: " << line;
}

TEST(JsonLine, AnEmptyObjectAndWhatIsLeftOpenAreClosedByTheEnd) {
    struct json j;
    json_begin(&j);
    EXPECT_EQ(end_line(&j), "{}\n");
    // The struct is used again after end_line has freed it, which needs a fresh json_begin. The
    // array and the object "a" are left open, and json_end closes them from the inside out.
    json_begin(&j);
    json_object(&j, "a");
    json_array(&j, "b");
    json_int(&j, nullptr, 1);
    EXPECT_EQ(end_line(&j), "{\"a\":{\"b\":[1]}}\n");
}

TEST(JsonLine, ADoubleIsWrittenWithAPointWhateverTheLocale) {
    struct json j;
    json_begin(&j);
    json_double(&j, "x", 2.5);
    EXPECT_EQ(end_line(&j), "{\"x\":2.5}\n");
}

// One wrong use of the writer, called on a line that is already begun. The pointer is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct MisuseCase {
    const char *name;
    void (*use)(struct json *j);
};

void PrintTo(const MisuseCase &m, std::ostream *os) { *os << m.name; }

class JsonMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(JsonMisuse, LosesTheLineRatherThanWriteABrokenOne) {
    struct json j;
    json_begin(&j);
    json_int(&j, "before", 1);
    GetParam().use(&j);
    // A correct call after the misuse must not clear the error, which has to last until json_end
    // reports it.
    json_int(&j, "after", 2);
    EXPECT_EQ(json_end(&j), -1);
    json_free(&j);
    // Freeing has to reset the pointer on a failed line as well.
    EXPECT_EQ(j.b.p, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Uses, JsonMisuse,
    ::testing::Values(
        MisuseCase{"value_without_a_key", [](struct json *j) { json_int(j, nullptr, 1); }},
        MisuseCase{"key_inside_an_array",
                   [](struct json *j) {
                       json_array(j, "a");
                       json_int(j, "k", 1);
                   }},
        MisuseCase{"closing_the_line_object", [](struct json *j) { json_close(j); }},
        MisuseCase{"too_deep",
                   [](struct json *j) {
                       // The line's own object already takes one level, so JSON_DEPTH more is one
                       // too many.
                       for (int i = 0; i < JSON_DEPTH; i++) json_object(j, "o");
                   }},
        MisuseCase{"value_after_the_end",
                   [](struct json *j) {
                       // This first end is part of the misuse; the test's own json_end then has to
                       // report the late value.
                       json_end(j);
                       json_int(j, "late", 1);
                   }}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(JsonLine, TheDeepestNestingAllowedIsWritten) {
    struct json j;
    json_begin(&j);
    // Counting from 1 opens JSON_DEPTH - 1 objects, which together with the line's own object
    // reaches the limit exactly.
    for (int i = 1; i < JSON_DEPTH; i++) json_object(&j, "o");
    std::string line = end_line(&j);
    Json v = parse_line(line);
    ASSERT_FALSE(v.is_discarded()) << line;
    // Seven levels below the line's own object are looked up, so this needs a JSON_DEPTH of at
    // least 8.
    EXPECT_TRUE(v["o"]["o"]["o"]["o"]["o"]["o"]["o"].is_object());
}

TEST(JsonEscape, AppendsTheQuotedStringAndNothingElse) {
    drannel_buf b{};
    ASSERT_EQ(drannel_buf_adds(&b, "x="), 0);
    ASSERT_EQ(json_escape(&b, "a\x01\xff\"", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.p), b.n), "x=\"a\\u0001\\ufffd\\\"\"");
    drannel_buf_free(&b);
}

} // namespace
