// SPDX-License-Identifier: MIT
// Scripting and inspecting the fake transport's route table.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "drannel-http.h"
#include "fake_client.h"

namespace {

using fakeclient::Header;
using fakeclient::get;
using fakeclient::lines;
using fakeclient::send;

// Only a cast; the length is always passed separately, so a literal's terminating zero is sent
// only if the caller counts it.
const unsigned char *bytes(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// Clears the global route table around each test. The parameterised FakeMethods fixture inherits
// this, so every method case starts on an empty table.
class FakeScripting : public ::testing::Test {
protected:
    void SetUp() override { drannel_fake_reset(); }
    void TearDown() override { drannel_fake_reset(); }
};

// A route is identified by its method and URL. Scripting the pair again replaces the whole answer,
// whatever its kind, while the call count carries on.
TEST_F(FakeScripting, RescriptingKeepsOneRouteAndItsCount) {
    const char *u = "http://h/r";
    ASSERT_EQ(drannel_fake_set("GET", u, 200, "A: 1\n", bytes("one"), 3), 0);
    EXPECT_EQ(get(u).body(), "one");
    EXPECT_EQ(get(u).body(), "one");
    ASSERT_EQ(drannel_fake_set("GET", u, 201, "B: 2\n", bytes("second"), 6), 0);
    auto x = get(u);
    EXPECT_EQ(x.code, 201);
    EXPECT_EQ(lines(x), (std::vector<Header>{{"B", "2"}}));
    EXPECT_EQ(x.body(), "second");
    // Two requests before the re-script and one after it.
    EXPECT_EQ(drannel_fake_calls("GET", u), 3u);

    // A change of kind keeps the route and its count too.
    const unsigned char data[] = "0123456789";
    // The array has eleven bytes with its terminator, and only ten are passed. A file route takes
    // no method and is stored under GET, so this replaces the canned route above instead of adding
    // a second one.
    ASSERT_EQ(drannel_fake_file(u, data, 10, 1), 0);
    EXPECT_EQ(get(u).code, 200);
    ASSERT_EQ(drannel_fake_fail("GET", u, "down"), 0);
    EXPECT_EQ(get(u).err, "down");
    ASSERT_EQ(drannel_fake_drip(u, 202, bytes("d"), 1, 0), 0);
    EXPECT_EQ(get(u).code, 202);
    ASSERT_EQ(drannel_fake_set("GET", u, 203, nullptr, nullptr, 0), 0);
    x = get(u);
    EXPECT_EQ(x.code, 203);
    // The single byte of the paced answer before it must not survive into a canned answer scripted
    // without data.
    EXPECT_TRUE(x.pieces.empty());
    // Three requests from the first part, then one each for the file, failing, paced and canned
    // answers. The failed request counts like the others.
    EXPECT_EQ(drannel_fake_calls("GET", u), 7u);
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 7u);
}

// Returns by value, so a c_str() taken straight from the result is valid only within the same full
// expression; callers that need the text for longer keep the string in a variable.
std::string url_of(const char *prefix, int i) { return std::string(prefix) + std::to_string(i); }

// Fills the table, checks that new pairs are refused and old ones stay scriptable, then resets.
// The second round uses another prefix, so if the reset left any slot occupied, one of its 256
// insertions would fail.
TEST_F(FakeScripting, TableHoldsExactly256Routes) {
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const char *prefix = round ? "http://b/" : "http://a/";
        for (int i = 0; i < 256; i++) {
            // Mixed kinds: every scripting function creates routes the same way.
            const std::string u = url_of(prefix, i);
            int rc;
            // Gives 64 routes of each kind. The index decides what later lines may expect: 0 and
            // 252 are canned, 1 is a file, 2 and 254 are paced, and 3 is a failing POST.
            switch (i % 4) {
            case 0: rc = drannel_fake_set("GET", u.c_str(), 200, nullptr, nullptr, 0); break;
            case 1: rc = drannel_fake_file(u.c_str(), bytes("x"), 1, 1); break;
            case 2: rc = drannel_fake_drip(u.c_str(), 200, nullptr, 0, 0); break;
            default: rc = drannel_fake_fail("POST", u.c_str(), nullptr); break;
            }
            ASSERT_EQ(rc, 0) << i;
        }
        // Index 256 would be the 257th route. All four scripting functions must refuse it with -1,
        // which shows they share one limit.
        const std::string extra = url_of(prefix, 256);
        EXPECT_EQ(drannel_fake_set("GET", extra.c_str(), 200, nullptr, nullptr, 0), -1);
        EXPECT_EQ(drannel_fake_file(extra.c_str(), nullptr, 0, 1), -1);
        EXPECT_EQ(drannel_fake_drip(extra.c_str(), 200, nullptr, 0, 0), -1);
        EXPECT_EQ(drannel_fake_fail("GET", extra.c_str(), nullptr), -1);
        // The same URL under another method is another pair, so it is refused too.
        EXPECT_EQ(drannel_fake_set("PUT", url_of(prefix, 0).c_str(), 200, nullptr, nullptr, 0), -1);
        // The four refused calls must not have left a partly created route behind, so the URL is
        // still unscripted.
        EXPECT_EQ(get(extra.c_str()).code, 404);

        // Re-scripting existing pairs still works when the table is full.
        EXPECT_EQ(drannel_fake_set("GET", url_of(prefix, 0).c_str(), 299, nullptr, nullptr, 0), 0);
        EXPECT_EQ(drannel_fake_file(url_of(prefix, 1).c_str(), bytes("yz"), 2, 0), 0);
        EXPECT_EQ(drannel_fake_drip(url_of(prefix, 2).c_str(), 298, nullptr, 0, 0), 0);
        // The method has to be POST here, the one this index was created with; under GET it would
        // be a new pair and refused.
        EXPECT_EQ(drannel_fake_fail("POST", url_of(prefix, 3).c_str(), "x"), 0);
        EXPECT_EQ(drannel_fake_set("GET", url_of(prefix, 252).c_str(), 297, nullptr, nullptr, 0), 0);
        EXPECT_EQ(get(url_of(prefix, 0).c_str()).code, 299);
        EXPECT_EQ(get(url_of(prefix, 1).c_str()).body(), "yz");
        EXPECT_EQ(get(url_of(prefix, 252).c_str()).code, 297);
        EXPECT_EQ(get(url_of(prefix, 254).c_str()).code, 200);  // drip, untouched

        drannel_fake_reset();
        EXPECT_EQ(drannel_fake_calls("GET", url_of(prefix, 0).c_str()), 0u);
        EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u);
        EXPECT_EQ(drannel_fake_writes_sent(), 0u);
        EXPECT_EQ(drannel_fake_last_request(), nullptr);
        EXPECT_EQ(get(url_of(prefix, 0).c_str()).code, 404);
        // The 404 just requested counted towards the total, so the table is cleared once more to
        // start the next round from zero.
        drannel_fake_reset();
    }
}

// Builds up a route, counts, a write and a summary, and checks that they are really there before
// the reset, so the zeros afterwards mean something.
TEST_F(FakeScripting, ResetReturnsToLoadState) {
    ASSERT_EQ(drannel_fake_set("PUT", "u", 200, nullptr, nullptr, 0), 0);
    send("PUT", "u");
    send("GET", "v");
    ASSERT_EQ(drannel_fake_calls("PUT", "u"), 1u);
    ASSERT_EQ(drannel_fake_writes_sent(), 1u);
    ASSERT_NE(drannel_fake_last_request(), nullptr);
    drannel_fake_reset();
    EXPECT_EQ(drannel_fake_calls("PUT", "u"), 0u);
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 0u);
    EXPECT_EQ(drannel_fake_writes_sent(), 0u);
    EXPECT_EQ(drannel_fake_last_request(), nullptr);
    // The 404 shows that the route itself is gone and not merely its count.
    EXPECT_EQ(send("PUT", "u").code, 404);
    drannel_fake_reset();
    drannel_fake_reset();  // twice in a row, and on an empty table
}

// One method string with the results expected from the two scripting functions. A request is sent
// only where set_rc is 0.
struct MethodCase {
    const char *name;
    const char *method;
    int set_rc;   // drannel_fake_set
    int fail_rc;  // drannel_fake_fail, which does not validate the method
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const MethodCase &c, std::ostream *os) { *os << c.name; }

class FakeMethods : public FakeScripting, public ::testing::WithParamInterface<MethodCase> {};

// The two calls use different URLs. On the same one the failing script would replace the canned
// route, and the request below could not return 200.
TEST_P(FakeMethods, SetValidatesFailDoesNot) {
    const MethodCase &c = GetParam();
    EXPECT_EQ(drannel_fake_set(c.method, "u", 200, nullptr, nullptr, 0), c.set_rc);
    EXPECT_EQ(drannel_fake_fail(c.method, "v", nullptr), c.fail_rc);
    if (c.set_rc == 0) {
        EXPECT_EQ(send(c.method, "u").code, 200);
    }
}

// The cases keep c_str() pointers into these strings, so they live at namespace scope, where they
// outlast every test. 32 characters is the longest method accepted and 33 the first refused.
const std::string m32(32, 'M');
const std::string m33(33, 'M');

// Letters of either case and the token punctuation pass; a space, a colon, a newline, a byte above
// 127 and the empty string do not. Every row expects 0 from the failing script, even for methods
// the canned script refuses.
INSTANTIATE_TEST_SUITE_P(
    , FakeMethods,
    ::testing::Values(MethodCase{"Upper", "GET", 0, 0}, MethodCase{"Lower", "get", 0, 0},
                      MethodCase{"TokenPunctuation", "X-!#$%&'*+.^_`|~", 0, 0},
                      MethodCase{"ThirtyTwo", m32.c_str(), 0, 0},
                      MethodCase{"ThirtyThree", m33.c_str(), -1, 0},
                      MethodCase{"Space", "BAD METHOD", -1, 0}, MethodCase{"Empty", "", -1, 0},
                      MethodCase{"Colon", "GE:T", -1, 0}, MethodCase{"NonAscii", "G\xc3\x89T", -1, 0},
                      MethodCase{"Newline", "GET\n", -1, 0}),
    fakeclient::row_name);

// Methods are compared case by case like URLs, so these are two routes with separate answers and
// counts.
TEST_F(FakeScripting, LowerCaseMethodIsItsOwnRoute) {
    ASSERT_EQ(drannel_fake_set("get", "u", 201, nullptr, nullptr, 0), 0);
    ASSERT_EQ(drannel_fake_set("GET", "u", 202, nullptr, nullptr, 0), 0);
    EXPECT_EQ(send("get", "u").code, 201);
    EXPECT_EQ(send("GET", "u").code, 202);
    EXPECT_EQ(drannel_fake_calls("get", "u"), 1u);
    EXPECT_EQ(drannel_fake_calls("GET", "u"), 1u);
    // URLs are compared byte for byte, never normalised.
    EXPECT_EQ(send("GET", "U").code, 404);
    EXPECT_EQ(send("GET", "u ").code, 404);
}

// Each call leaves out one required argument and gets -1. The request at the end checks that none
// of them left a route behind for the valid half it was given.
TEST_F(FakeScripting, NullArgumentsRefusedWithoutEffect) {
    EXPECT_EQ(drannel_fake_set(nullptr, "u", 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(drannel_fake_set("GET", nullptr, 200, nullptr, nullptr, 0), -1);
    EXPECT_EQ(drannel_fake_file(nullptr, nullptr, 0, 1), -1);
    EXPECT_EQ(drannel_fake_drip(nullptr, 200, nullptr, 0, 0), -1);
    EXPECT_EQ(drannel_fake_fail(nullptr, "u", nullptr), -1);
    EXPECT_EQ(drannel_fake_fail("GET", nullptr, nullptr), -1);
    EXPECT_EQ(send("GET", "u").code, 404);
}

TEST_F(FakeScripting, NullHeadersGiveStatusAndBodyOnly) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, bytes("abc"), 3), 0);
    auto x = get("u");
    // The status entry is made by the transport and comes first; it is present even when no header
    // text was scripted.
    EXPECT_EQ(x.headers, (std::vector<Header>{{":status", "200"}}));
    EXPECT_EQ(x.body(), "abc");
    // An empty header text is the same.
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, "", nullptr, 0), 0);
    x = get("u");
    EXPECT_EQ(x.headers, (std::vector<Header>{{":status", "200"}}));
    EXPECT_TRUE(x.pieces.empty());
}

// A null pointer is accepted here because the length is 0. The answer is still a full 200 with its
// two header lines.
TEST_F(FakeScripting, EmptyFileIsAcceptedWithNullData) {
    EXPECT_EQ(drannel_fake_file("u", nullptr, 0, 1), 0);
    auto x = get("u");
    EXPECT_EQ(x.code, 200);
    EXPECT_EQ(lines(x), (std::vector<Header>{{"Content-Length", "0"}, {"Accept-Ranges", "bytes"}}));
}

// Changes every buffer after scripting it. A stored pointer instead of a copy would show up as a
// changed header or body, or as a 404 because the URL no longer matches.
TEST_F(FakeScripting, ScriptingCopiesItsArguments) {
    char method[] = "GET";
    char url[] = "http://h/x";
    char hdr[] = "A: 1\n";
    unsigned char body[] = {'b', 'o', 'd', 'y'};
    ASSERT_EQ(drannel_fake_set(method, url, 200, hdr, body, sizeof body), 0);
    method[0] = 'P';
    url[7] = 'Q';
    hdr[0] = 'Z';
    body[0] = 'X';
    auto x = get("http://h/x");
    EXPECT_EQ(lines(x), (std::vector<Header>{{"A", "1"}}));
    EXPECT_EQ(x.body(), "body");
}

// The total includes the 404 for "nothing", which has no counter of its own because it has no
// route: 2 + 1 = 3.
TEST_F(FakeScripting, CallsWithEitherArgumentNullIsTheTotal) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, nullptr, 0), 0);
    get("u");
    get("u");
    get("nothing");
    send("BAD METHOD", "u");  // refused, not counted
    EXPECT_EQ(drannel_fake_calls(nullptr, "u"), 3u);
    EXPECT_EQ(drannel_fake_calls("GET", nullptr), 3u);
    EXPECT_EQ(drannel_fake_calls(nullptr, nullptr), 3u);
    EXPECT_EQ(drannel_fake_calls("GET", "u"), 2u);
    EXPECT_EQ(drannel_fake_calls("GET", "nothing"), 0u);
}

// A HEAD with no route of its own is answered by the GET route of the same URL, and the call is
// booked there, so the HEAD counter stays 0 until such a route is scripted.
TEST_F(FakeScripting, HeadFallbackCountsOnTheGetRoute) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, "A: 1\n", bytes("xyz"), 3), 0);
    auto x = send("HEAD", "u");
    EXPECT_EQ(x.code, 200);
    EXPECT_EQ(x.body(), "xyz");  // a canned route answers a HEAD in full
    EXPECT_EQ(drannel_fake_calls("HEAD", "u"), 0u);
    EXPECT_EQ(drannel_fake_calls("GET", "u"), 1u);
    // Only the exact method "HEAD" falls back.
    EXPECT_EQ(send("head", "u").code, 404);
    // A route of its own wins over the fallback.
    ASSERT_EQ(drannel_fake_set("HEAD", "u", 204, nullptr, nullptr, 0), 0);
    EXPECT_EQ(send("HEAD", "u").code, 204);
    EXPECT_EQ(drannel_fake_calls("HEAD", "u"), 1u);
    // Still 1: the last HEAD was taken by its own route and the lower-case one matched nothing.
    EXPECT_EQ(drannel_fake_calls("GET", "u"), 1u);
}

// A null message selects the default text. Both failed requests count as calls, and since the
// method is POST, also as writes.
TEST_F(FakeScripting, FailingRouteCountsWhatItFails) {
    ASSERT_EQ(drannel_fake_fail("POST", "u", nullptr), 0);
    auto x = send("POST", "u");
    EXPECT_EQ(x.rc, -1);
    EXPECT_EQ(x.err, "fake: transport failure");
    send("POST", "u");
    EXPECT_EQ(drannel_fake_calls("POST", "u"), 2u);
    EXPECT_EQ(drannel_fake_writes_sent(), 2u);
}

// Inside the first callback the request is already summarised and counted, so the numbers are 1
// and not 0. The summary is copied because the callback gets only a pointer.
TEST_F(FakeScripting, CallbackSeesItsOwnSummaryAndCount) {
    ASSERT_EQ(drannel_fake_set("GET", "u", 200, nullptr, nullptr, 0), 0);
    std::string seen;
    unsigned long calls = 0, total = 0;
    fakeclient::Options o;
    o.on_first_header = [&] {
        const char *s = drannel_fake_last_request();
        seen = s ? s : "<null>";
        calls = drannel_fake_calls("GET", "u");
        total = drannel_fake_calls(nullptr, nullptr);
    };
    send("GET", "u", o);
    EXPECT_EQ(seen,
              "{\"method\":\"GET\",\"url\":\"u\",\"headers\":[],\"body_len\":0,\"credentials\":false}");
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(total, 1u);
}

}  // namespace
