// SPDX-License-Identifier: MIT
// The mock's JSON matchers (drannel/testing/json.hpp): a body that includes
// a pattern, and a value at a JSON Pointer; a table of bodies per matcher,
// then how the report names them and how it refuses a malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drannel/http.hpp"
#include "drannel/testing.hpp"
#include "drannel/testing/json.hpp"

namespace {

namespace dt = drannel::testing;
namespace http = drannel::http;

// One line of a matcher table: `matches` says whether the expectation set for this body should be
// met, and `name` appears in the failure message.
struct body_row {
    const char *name;
    const char *body;
    bool matches;
};

// Posts each row's body once to its own URL, expecting the matcher there;
// the rows that should match are those whose expectation counted.
void check_rows(dt::body_matcher (*make)(), const std::vector<body_row> &rows) {
    // `make` is a plain function pointer, so the callers' lambdas must capture nothing; it builds
    // a new matcher for each row.
    dt::mock m;
    const http::transport t = m.transport();
    std::vector<dt::expectation> es;
    for (size_t i = 0; i < rows.size(); i++) {
        // The row's index keeps the URLs apart, so an expectation can only be met by its own row's
        // body.
        const std::string url = "http://api/" + std::to_string(i);
        m.reply("POST", url, 204);
        es.push_back(m.expect("POST", url).with(make()).times(1));
    }
    // A failed ASSERT returns from check_rows alone, so the calling test goes on to its next
    // table.
    for (size_t i = 0; i < rows.size(); i++)
        ASSERT_TRUE(t.post("http://api/" + std::to_string(i), rows[i].body, "application/json"));
    const std::string report = m.verify().text();
    for (size_t i = 0; i < rows.size(); i++) {
        // The text " with body" after the index stops one URL from being found inside a longer
        // one: row 1 must not be reported missing because row 10 is.
        const std::string miss = "expected POST http://api/" + std::to_string(i) + " with body";
        // An unmet expectation is named in the report, so finding its line must coincide with
        // `matches` being false.
        EXPECT_EQ(report.find(miss) == std::string::npos, rows[i].matches) << rows[i].name << "\n" << report;
    }
}

TEST(MockJson, IncludesMatchesTheMembersGivenRecursively) {
    // Objects match as subsets at both levels, and numbers compare by value, so 2.0 satisfies 2
    // while the number 1 does not satisfy the string "00001".
    check_rows([] { return dt::body_json_includes(R"({"item":"00001","order":{"qty":2}})"); },
               {
                   {"exactly the pattern", R"({"item":"00001","order":{"qty":2}})", true},
                   {"more members, at both levels", R"({"id":9,"item":"00001","order":{"qty":2,"note":"x"}})", true},
                   {"members in another order, with white space", "{ \"order\" : {\"qty\" : 2.0}, \"item\":\"00001\" }", true},
                   {"a member missing", R"({"item":"00001"})", false},
                   {"a nested member differs", R"({"item":"00001","order":{"qty":3}})", false},
                   {"a number where a string is asked", R"({"item":1,"order":{"qty":2}})", false},
                   {"not an object inside", R"({"item":"00001","order":[{"qty":2}]})", false},
                   {"not JSON", R"({"item":"00001",)", false},
                   {"no body", "", false},
               });
}

TEST(MockJson, IncludesComparesArraysWhole) {
    // The object around the array may still have extra members such as "x"; only the array itself
    // must agree in order and length.
    check_rows([] { return dt::body_json_includes(R"({"tags":["a","b"]})"); },
               {
                   {"the same array", R"({"tags":["a","b"],"x":1})", true},
                   {"another order", R"({"tags":["b","a"]})", false},
                   {"one more element", R"({"tags":["a","b","c"]})", false},
               });
}

TEST(MockJson, AtComparesTheValueAJsonPointerNames) {
    // The token "1" is an index in an array, here the second line, but a member name in an object,
    // which is why the fourth row matches too.
    check_rows([] { return dt::body_json_at("/order/lines/1/sku", "B-2"); },
               {
                   {"the element's member", R"({"order":{"lines":[{"sku":"A-1"},{"sku":"B-2"}]}})", true},
                   {"another value there", R"({"order":{"lines":[{"sku":"A-1"},{"sku":"B-3"}]}})", false},
                   {"past the array's end", R"({"order":{"lines":[{"sku":"B-2"}]}})", false},
                   {"an object where the array was", R"({"order":{"lines":{"1":{"sku":"B-2"}}}})", true},
                   {"not JSON", "sku=B-2", false},
               });
    // In a JSON Pointer "~1" stands for "/" and "~0" for "~", so this one names the member "a/b"
    // and, inside it, "m~n".
    check_rows([] { return dt::body_json_at("/a~1b/m~0n", 3); },
               {
                   {"escaped names, a number by value", R"({"a/b":{"m~n":3.0}})", true},
                   {"the names unescaped are others", R"({"a":{"b":{"m~n":3}}})", false},
               });
    // The empty pointer names the whole document. The expected array is parsed first, because a
    // bare string argument would be compared as a JSON string.
    check_rows([] { return dt::body_json_at("", nlohmann::json::parse(R"([1,2])")); },
               {
                   {"the whole body", "[1, 2]", true},
                   {"the whole body differs", "[2, 1]", false},
               });
    // The element at index 1 is 1, so reading "01" as 1 would wrongly match.
    check_rows([] { return dt::body_json_at("/items/01", 1); },
               {{"an index with a leading zero names nothing", R"({"items":[0,1]})", false}});
    // The index has 23 digits and does not fit in 64 bits; it must count as a plain mismatch and
    // not wrap round to a valid element.
    check_rows([] { return dt::body_json_at("/items/99999999999999999999999", 1); },
               {{"an index past any size names nothing", R"({"items":[0,1]})", false}});
}

TEST(MockJson, TheReportNamesTheMatcherAndRefusesMalformedOnes) {
    dt::mock m;
    m.reply("POST", "http://api/o", 204);
    // Five expectations share a single request: this one is well formed but unmet, the next is
    // met, and the last three are malformed.
    m.expect("POST", "http://api/o").with(dt::body_json_includes(R"({"item": "00001"})"));
    m.expect("POST", "http://api/o").with(dt::body_json_at("/qty", 2));
    m.expect("POST", "http://api/o").with(dt::body_json_includes(R"({"item":)"));
    m.expect("POST", "http://api/o").with(dt::body_json_at("qty", 2));
    // "~" may only be followed by 0 or 1 in a JSON Pointer, so "~2" is refused.
    m.expect("POST", "http://api/o").with(dt::body_json_at("/a~2", 2));
    ASSERT_TRUE(m.transport().post("http://api/o", R"({"item":"00002","qty":2})"));
    const std::string r = m.verify().text();
    // The pattern is reported in compact form, without the space it was written with, and "at
    // least 1 time" is the count when times() was not called.
    EXPECT_NE(r.find("expected POST http://api/o with body satisfying JSON including {\"item\":\"00001\"} at least 1 time, got 0"),
              std::string::npos) << r;
    EXPECT_EQ(r.find("JSON at \"/qty\""), std::string::npos) << r; // that one was met
    EXPECT_NE(r.find("expect POST http://api/o: body_json_includes: the pattern is not JSON"), std::string::npos) << r;
    EXPECT_NE(r.find("expect POST http://api/o: body_json_at: a JSON Pointer starts with \"/\""), std::string::npos) << r;
    EXPECT_NE(r.find("must be followed by \"0\" or \"1\""), std::string::npos) << r;
}

} // namespace
