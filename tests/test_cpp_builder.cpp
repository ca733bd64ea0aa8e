// SPDX-License-Identifier: MIT
// What the C++ layer puts in the request record: lines the transport manages
// refused with the message that says what to use instead, replace_header and
// remove_header, bearer tokens beside user names and passwords, the kept
// connection on by default with its switches, and the options' limits. A host
// record in front of the fake keeps a copy of every record it is handed.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "drannel/http.hpp"

namespace {

namespace http = drannel::http;
using http::error_kind;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// What the last record handed to the host transport held.
struct Seen {
    // Requests seen since g_seen was last reset to Seen{}. seeing_request carries it over from
    // record to record, while the other fields hold the latest record only.
    int calls = 0;
    std::string method, url;
    std::vector<std::string> lines;
    // A std::string can't tell a null pointer from an empty text, so these note whether the
    // record's pointers were set at all.
    bool has_user = false, has_password = false;
    std::string user, password;
    std::uint32_t flags = 0;
    // Start at -1, a value no test expects, so a 0 here proves that a record with a limit of 0
    // arrived and not that nothing did.
    long timeout = -1, connect = -1, stall = -1;
};
// Shared by all tests through g_seeing, whose ctx is null. A test that counts calls has to reset
// it first.
Seen g_seen;

// Copies the record into strings of its own, so the checks made after the call don't depend on the
// caller's memory, then passes the same record, code and err on to the fake. The status and any
// error the caller gets are therefore the fake's.
int seeing_request(void *, const drannel_http_request *rq, long *code, char **err) {
    Seen s;
    s.calls = g_seen.calls + 1;
    s.method = rq->method;
    s.url = rq->url;
    // Null entries are skipped, because building a std::string from a null pointer is undefined;
    // the same goes for the user name and password below.
    for (size_t i = 0; i < rq->header_count; i++)
        if (rq->headers[i]) s.lines.emplace_back(rq->headers[i]);
    s.has_user = rq->username != nullptr;
    s.has_password = rq->password != nullptr;
    if (rq->username) s.user = rq->username;
    if (rq->password) s.password = rq->password;
    s.flags = rq->flags;
    s.timeout = rq->timeout_ms;
    s.connect = rq->connect_timeout_ms;
    s.stall = rq->stall_ms;
    // Stored before the fake is called, so the record is kept even when the fake answers with an
    // error.
    g_seen = s;
    const drannel_http *f = drannel_http_fake();
    return f->request(f->ctx, rq, code, err);
}
// Whatever is released through g_seeing goes to std::free, so that memory has to come from malloc
// or its kin.
void seeing_free(void *, void *p) { std::free(p); }
// Filled by position: size, ABI number, ctx, request, free_buf. The ctx can stay null because both
// functions ignore it and work through g_seen.
const drannel_http g_seeing = {DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, seeing_request, seeing_free};

class CppRecord : public ::testing::Test {
protected:
    // The fake's answers and g_seen outlive a single test, so both are cleared first and the
    // answers set afterwards; the other order would wipe them. A failed ASSERT here keeps the test
    // body from running.
    void SetUp() override {
        http::fake_reset();
        g_seen = Seen{};
        ASSERT_TRUE(http::fake_set("GET", "u", 200, "", "body"));
        ASSERT_TRUE(http::fake_set("HEAD", "u", 200));
        ASSERT_TRUE(http::fake_set("POST", "u", 201));
        ASSERT_TRUE(http::fake_file("f", "abcdefghij", http::range_support::strict));
    }
    void TearDown() override { http::fake_reset(); }
    // A call through t runs seeing_request first and is then answered by the fake, so its record
    // can be read from g_seen once the call returns.
    const http::transport t{&g_seeing};
};

// ---- lines the transport manages ------------------------------------------------

struct Managed {
    // Becomes the last part of the test's name, so it has to be unique within the list and made of
    // letters, digits or underscores.
    const char *name;
    const char *header; // the name as the caller spells it
    const char *managed; // the canonical name managed_header answers for
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Managed. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Managed &m, std::ostream *os) { *os << m.name; }

class CppManagedHeader : public ::testing::TestWithParam<Managed> {};
// One text has to come back from three places: managed_header for the canonical name,
// managed_header for the caller's spelling, and the error of each refused request.
TEST_P(CppManagedHeader, IsRefusedInEveryFormWithWhatToUseInstead) {
    http::fake_reset();
    // With an answer in place, a request that got past the check would succeed and trip
    // ASSERT_FALSE, instead of failing for want of an answer.
    ASSERT_TRUE(http::fake_set("GET", "u", 200));
    const std::string name = GetParam().header;
    const char *want = http::managed_header(GetParam().managed);
    // EXPECT_STREQ takes two null pointers as equal, so without this check a name managed_header
    // does not know in either spelling would pass the next line.
    ASSERT_NE(want, nullptr);
    EXPECT_STREQ(http::managed_header(name), want);
    // Each pair keeps its own copy of the builder, so the refusal has to survive copying to be
    // reported by request(). For the name "host" the second form passes the line "host: v".
    const std::vector<std::pair<const char *, http::request_builder>> forms = {
        {"header(name, value)", http::request_builder("GET", "u").header(name, "v")},
        {"header(line)", http::request_builder("GET", "u").header(name + ": v")},
        {"replace_header", http::request_builder("GET", "u").replace_header(name, "v")},
        {"after a good line", http::request_builder("GET", "u").header("X-Ok", "1").header(name, "v")},
    };
    for (const auto &[form, rq] : forms) {
        SCOPED_TRACE(form);
        auto r = http::fake().request(rq);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error_kind::refused);
        EXPECT_EQ(r.error().message(), want);
    }
    // Checked once after all the forms: zero means that none of them reached the fake, not even
    // the one that began with a good line.
    EXPECT_EQ(http::fake_calls(), 0u);
    http::fake_reset();
}
INSTANTIATE_TEST_SUITE_P(
    Names, CppManagedHeader,
    ::testing::Values(Managed{"Host", "Host", "Host"}, Managed{"hostLower", "host", "Host"},
                      Managed{"contentLength", "Content-Length", "Content-Length"},
                      Managed{"contentLengthUpper", "CONTENT-LENGTH", "Content-Length"},
                      Managed{"authorization", "Authorization", "Authorization"},
                      Managed{"authorizationMixed", "aUtHoRiZaTiOn", "Authorization"},
                      Managed{"acceptEncoding", "Accept-Encoding", "Accept-Encoding"},
                      Managed{"acceptEncodingLower", "accept-encoding", "Accept-Encoding"}),
    [](const auto &i) { return std::string(i.param.name); });

// Guards against matching by part of a name. "Hostname" begins with a managed name, "X-Host" ends
// with one and "Accept" is the beginning of one; a prefix or substring test would refuse some of
// these.
TEST_F(CppRecord, NamesNearManagedOnesGoThrough) {
    http::request_builder rq("GET", "u");
    for (const char *n : {"Hostname", "X-Host", "Content-Type", "Content-Length-X", "Authorization2",
                          "Proxy-Authorization", "Accept", "Accept-Encodings"})
        rq.header(n, "v");
    auto r = t.request(rq);
    ASSERT_TRUE(r) << r.error().message();
    // Comparing the whole list also proves that the lines keep the order they were added in and
    // that the C++ layer adds none of its own.
    EXPECT_EQ(g_seen.lines,
              (std::vector<std::string>{"Hostname: v", "X-Host: v", "Content-Type: v", "Content-Length-X: v",
                                        "Authorization2: v", "Proxy-Authorization: v", "Accept: v",
                                        "Accept-Encodings: v"}));
}

// ---- replace_header and remove_header ----------------------------------------------

struct LineEdit {
    const char *name;
    // Name and value pairs, added in this order with header() before edit runs.
    std::vector<std::pair<std::string, std::string>> start;
    std::function<void(http::request_builder &)> edit;
    std::vector<std::string> lines;
};
void PrintTo(const LineEdit &e, std::ostream *os) { *os << e.name; }

class CppLineEdit : public ::testing::TestWithParam<LineEdit> {};
// Reads the lines straight from the record that fill() builds, with no transport involved.
TEST_P(CppLineEdit, LeavesTheLinesExpected) {
    http::request_builder rq("GET", "u");
    for (const auto &[n, v] : GetParam().start) rq.header(n, v);
    GetParam().edit(rq);
    drannel_http_request r;
    // Keep this alive for as long as r is read, as the loop over r.headers does.
    http::detail::line_array arr;
    // The message is evaluated only when the assertion fails, which is when problem() has
    // something to return.
    ASSERT_FALSE(rq.fill(r, arr)) << rq.problem()->message();
    std::vector<std::string> got;
    for (size_t i = 0; i < r.header_count; i++) got.emplace_back(r.headers[i]);
    EXPECT_EQ(got, GetParam().lines);
}
// A replacement takes the place of the first match, in the new spelling, and the later matches go:
// x-try, A, X-TRY, B, X-Try becomes X-Try: 4, A: 1, B: 2. An empty value is written "X-Empty;"
// because libcurl reads "X-Empty:" as an order to drop that header.
INSTANTIATE_TEST_SUITE_P(
    Edits, CppLineEdit,
    ::testing::Values(
        LineEdit{"aSecondHeaderIsASecondLine", {{"X-Try", "1"}},
                 [](http::request_builder &b) { b.header("X-Try", "2"); }, {"X-Try: 1", "X-Try: 2"}},
        LineEdit{"replaceTakesTheFirstPlace", {{"A", "1"}, {"X-Try", "1"}, {"B", "2"}},
                 [](http::request_builder &b) { b.replace_header("X-Try", "2"); },
                 {"A: 1", "X-Try: 2", "B: 2"}},
        LineEdit{"replaceFoldsCaseAndDropsTheOthers",
                 {{"x-try", "1"}, {"A", "1"}, {"X-TRY", "2"}, {"B", "2"}, {"X-Try", "3"}},
                 [](http::request_builder &b) { b.replace_header("X-Try", "4"); },
                 {"X-Try: 4", "A: 1", "B: 2"}},
        LineEdit{"replaceWithoutOneAdds", {{"A", "1"}},
                 [](http::request_builder &b) { b.replace_header("X-Try", "1"); }, {"A: 1", "X-Try: 1"}},
        LineEdit{"replaceTwiceKeepsOne", {},
                 [](http::request_builder &b) { b.replace_header("X-Try", "1").replace_header("x-try", "2"); },
                 {"x-try: 2"}},
        LineEdit{"replaceDoesNotTouchLongerNames", {{"X-Try-Again", "1"}, {"X-Tr", "2"}},
                 [](http::request_builder &b) { b.replace_header("X-Try", "3"); },
                 {"X-Try-Again: 1", "X-Tr: 2", "X-Try: 3"}},
        LineEdit{"removeDropsEveryLineOfTheName", {{"A", "1"}, {"x-try", "1"}, {"B", "2"}, {"X-Try", "2"}},
                 [](http::request_builder &b) { b.remove_header("X-TRY"); }, {"A: 1", "B: 2"}},
        LineEdit{"removeOfAnAbsentNameChangesNothing", {{"A", "1"}},
                 [](http::request_builder &b) { b.remove_header("X-Try").remove_header(""); }, {"A: 1"}},
        LineEdit{"removeEverything", {{"A", "1"}, {"a", "2"}}, [](http::request_builder &b) { b.remove_header("a"); },
                 {}},
        LineEdit{"aLineLosesTheBlanksAfterItsColon", {},
                 [](http::request_builder &b) { b.header("X-Tab:\t \tv").header("X-None:v"); },
                 {"X-Tab: v", "X-None: v"}},
        LineEdit{"anEmptyValueTakesTheFormLibcurlSends", {{"X-Empty", ""}, {"X-Blanks", "  "}},
                 [](http::request_builder &b) { b.header("X-Line:").replace_header("x-empty", ""); },
                 {"x-empty;", "X-Blanks;", "X-Line;"}},
        LineEdit{"addAfterRemove", {{"A", "1"}},
                 [](http::request_builder &b) { b.remove_header("A").header("A", "2"); }, {"A: 2"}},
        LineEdit{"aReplaceWithAViewIntoTheBuilder", {{"A", "1"}},
                 [](http::request_builder &b) {
                     b.method("X-Method-Name-Long-Enough");
                     // Name and value are both views of the builder's own method text, so they
                     // must stay readable while the lines change. The first round adds the line
                     // and the other seven replace it, which leaves two lines in all.
                     for (int i = 0; i < 8; i++) b.replace_header(b.method_name(), b.method_name());
                 },
                 {"A: 1", "X-Method-Name-Long-Enough: X-Method-Name-Long-Enough"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CppLineEdit, ARefusedReplaceLeavesTheLinesAndSticks) {
    http::request_builder rq("GET", "u");
    // On the wire the CR LF would end this header and turn "value" into a line of its own, so the
    // value has to be refused.
    rq.header("X-Try", "1").replace_header("X-Try", "bad\r\nvalue");
    auto p = rq.problem();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message(), "bad header 1 \"X-Try\": the value holds a control byte");
    // The refusal sticks; the good line is still the only one.
    rq.replace_header("X-Try", "2");
    // A later valid call does not clear the first refusal, so a chain of calls can be checked once
    // at its end.
    EXPECT_EQ(rq.problem()->message(), "bad header 1 \"X-Try\": the value holds a control byte");
}

// ---- credentials ---------------------------------------------------------------------

struct Cred {
    const char *name;
    std::function<void(http::request_builder &)> set;
    // Whether DRANNEL_HTTP_F_BEARER is expected. A bearer token travels in the password field with
    // a null user name, so this flag is what tells it from a password.
    bool bearer;
    const char *user;     // null: none in the record
    const char *password; // null: none in the record
};
void PrintTo(const Cred &c, std::ostream *os) { *os << c.name; }

class CppCredentials : public ::testing::TestWithParam<Cred> {};
TEST_P(CppCredentials, ReachTheRecordAsOneFormOrTheOther) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 200));
    g_seen = Seen{};
    http::request_builder rq("GET", "u");
    GetParam().set(rq);
    auto r = http::transport(&g_seeing).request(rq);
    ASSERT_TRUE(r) << r.error().message();
    // Only this bit is compared, since the record also carries the keep-alive flag by default.
    EXPECT_EQ((g_seen.flags & DRANNEL_HTTP_F_BEARER) != 0, GetParam().bearer);
    EXPECT_EQ(g_seen.has_user, GetParam().user != nullptr);
    EXPECT_EQ(g_seen.has_password, GetParam().password != nullptr);
    // Guarded because a std::string must not be compared with a null pointer; that there is no
    // user name was checked through has_user.
    if (GetParam().user) {
        EXPECT_EQ(g_seen.user, GetParam().user);
    }
    if (GetParam().password) {
        EXPECT_EQ(g_seen.password, GetParam().password);
    }
    http::fake_reset();
}
// The two forms exclude each other and the last call wins: credentials followed by bearer leaves
// no user name, and bearer followed by credentials clears the flag.
INSTANTIATE_TEST_SUITE_P(
    Forms, CppCredentials,
    ::testing::Values(
        Cred{"none", [](http::request_builder &) {}, false, nullptr, nullptr},
        Cred{"userAndPassword", [](http::request_builder &b) { b.credentials("me", "pw"); }, false, "me", "pw"},
        Cred{"bearer", [](http::request_builder &b) { b.bearer("tok.en-1_~+/=="); }, true, nullptr,
             "tok.en-1_~+/=="},
        Cred{"bearerReplacesCredentials",
             [](http::request_builder &b) { b.credentials("me", "pw").bearer("abc"); }, true, nullptr, "abc"},
        Cred{"credentialsReplaceBearer",
             [](http::request_builder &b) { b.bearer("abc").credentials("me", "pw"); }, false, "me", "pw"},
        Cred{"noCredentialsClearsBearer", [](http::request_builder &b) { b.bearer("abc").no_credentials(); },
             false, nullptr, nullptr},
        Cred{"aCopyKeepsTheBearer",
             [](http::request_builder &b) {
                 http::request_builder other("GET", "u");
                 other.bearer("copied");
                 // other is destroyed when the lambda returns, before the request is made, so b
                 // needs its own copy of the token as well as the flag.
                 b = other;
             },
             true, nullptr, "copied"},
        Cred{"aTokenFromTheBuildersOwnBlock",
             [](http::request_builder &b) {
                 b.method("LONGTOKENLONGTOKENLONGTOKEN");
                 // Passes a view of the builder's own text as the token, again and again, so
                 // bearer() has to cope with an argument that lies in the memory it may be
                 // changing.
                 for (int i = 0; i < 8; i++) b.bearer(b.method_name());
                 // The fake has an answer for GET only. The change also shows that the token does
                 // not follow the method text it was taken from.
                 b.method("GET");
             },
             true, nullptr, "LONGTOKENLONGTOKENLONGTOKEN"}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CppCredentials, AMovedFromBuilderKeepsNoBearerFlag) {
    http::request_builder a("GET", "u");
    a.bearer("abc");
    http::request_builder b(std::move(a));
    // Method and URL are given again so that fill() has a whole request to work on; whatever else
    // the record holds is what the move left behind.
    a.method("GET").url("u"); // NOLINT: reusing the moved-from builder is the case
    drannel_http_request r;
    http::detail::line_array arr;
    ASSERT_FALSE(a.fill(r, arr));
    // Compares the whole flags word: the bearer bit must be gone and keep-alive must still be on.
    EXPECT_EQ(r.flags, DRANNEL_HTTP_F_KEEP_ALIVE);
    EXPECT_EQ(r.password, nullptr);
}

struct BadToken {
    const char *name;
    // A std::string and not a char pointer, so that it can hold a zero byte. Read as a C string,
    // "ab\0cd" would end after "ab" and pass as a good token.
    std::string token;
};
void PrintTo(const BadToken &b, std::ostream *os) { *os << b.name; }
class CppBadToken : public ::testing::TestWithParam<BadToken> {};
TEST_P(CppBadToken, IsRefusedBeforeAnythingIsSent) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 200));
    auto r = http::fake().request(http::request_builder("GET", "u").bearer(GetParam().token));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error_kind::refused);
    // The text is fixed and does not quote the token, so a secret given by mistake does not end up
    // in an error message.
    EXPECT_EQ(r.error().message(), "bad bearer token");
    EXPECT_EQ(http::fake_calls(), 0u);
    http::fake_reset();
}
// Equals signs may only close a token that has other characters before them, so "==" and "ab=cd"
// are refused while "tok.en-1_~+/==" in the credentials cases goes through. The newline case would
// otherwise add a header line of its own.
INSTANTIATE_TEST_SUITE_P(Tokens, CppBadToken,
                         ::testing::Values(BadToken{"empty", ""}, BadToken{"space", "ab cd"},
                                           BadToken{"newline", "abc\nAuthorization: x"},
                                           BadToken{"carriageReturn", "abc\r"},
                                           BadToken{"onlyPadding", "=="}, BadToken{"paddingInside", "ab=cd"},
                                           BadToken{"comma", "a,b"}, BadToken{"quote", "a\"b"},
                                           BadToken{"zeroByte", std::string("ab\0cd", 5)},
                                           BadToken{"notAscii", "tok\xc3\xa9"}, BadToken{"tab", "a\tb"}),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- the kept connection and the options' limits --------------------------------------

struct Call {
    const char *name;
    std::function<bool(const http::transport &)> run; // true when the call succeeded
    std::uint32_t flags;
    // In milliseconds as the record holds them; 0 where neither the builder nor the options set a
    // limit.
    long timeout, connect, stall;
};
void PrintTo(const Call &c, std::ostream *os) { *os << c.name; }

// Three different values, so a limit that lands in the wrong field shows up. The stall of 3s is
// 3000 in the record.
const http::options kLimits{.timeout = 1500ms, .connect_timeout = 700ms, .stall = 3s};
const http::options kNoKeep{.keep_alive = false};

class CppRecordOf : public ::testing::TestWithParam<Call> {};
TEST_P(CppRecordOf, CarriesTheFlagsAndLimits) {
    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 200, "", "body"));
    ASSERT_TRUE(http::fake_set("HEAD", "u", 200));
    ASSERT_TRUE(http::fake_set("POST", "u", 201));
    ASSERT_TRUE(http::fake_file("f", "abcdefghij", http::range_support::strict));
    g_seen = Seen{};
    ASSERT_TRUE(GetParam().run(http::transport(&g_seeing)));
    // Exactly one record per call, so the one in g_seen is the call's only request; a range, for
    // instance, sends no HEAD ahead of it.
    EXPECT_EQ(g_seen.calls, 1);
    // The whole word is compared, so an extra flag fails the case as surely as a missing one.
    EXPECT_EQ(g_seen.flags, GetParam().flags);
    EXPECT_EQ(g_seen.timeout, GetParam().timeout);
    EXPECT_EQ(g_seen.connect, GetParam().connect);
    EXPECT_EQ(g_seen.stall, GetParam().stall);
    http::fake_reset();
}
constexpr std::uint32_t kKeep = DRANNEL_HTTP_F_KEEP_ALIVE;
// Keep-alive goes out only when builder and options both leave it on. For each limit the options
// win if they set it, else the builder's stays: 9s against 1500ms gives 1500, while options with
// just a body_cap leave 9000, 8000 and 7000.
INSTANTIATE_TEST_SUITE_P(
    Calls, CppRecordOf,
    ::testing::Values(
        Call{"get", [](const http::transport &tr) { return bool(tr.get("u")); }, kKeep, 0, 0, 0},
        Call{"head", [](const http::transport &tr) { return bool(tr.head("u")); }, kKeep, 0, 0, 0},
        Call{"post", [](const http::transport &tr) { return bool(tr.post("u", "x", "text/plain")); }, kKeep, 0, 0, 0},
        Call{"range", [](const http::transport &tr) { return bool(tr.range("f", 1, 2)); }, kKeep, 0, 0, 0},
        Call{"request", [](const http::transport &tr) { return bool(tr.request(http::request_builder("GET", "u"))); },
             kKeep, 0, 0, 0},
        Call{"send",
             [](const http::transport &tr) { return bool(tr.send(http::request_builder("GET", "u"), nullptr, nullptr)); },
             kKeep, 0, 0, 0},
        Call{"getWithoutKeepAlive", [](const http::transport &tr) { return bool(tr.get("u", kNoKeep)); }, 0, 0, 0, 0},
        Call{"postWithoutKeepAlive", [](const http::transport &tr) { return bool(tr.post("u", "x", "", kNoKeep)); }, 0,
             0, 0, 0},
        Call{"rangeWithoutKeepAlive", [](const http::transport &tr) { return bool(tr.range("f", 1, 2, kNoKeep)); }, 0,
             0, 0, 0},
        Call{"builderWithoutKeepAlive",
             [](const http::transport &tr) {
                 return bool(tr.request(http::request_builder("GET", "u").keep_alive(false)));
             },
             0, 0, 0, 0},
        Call{"optionsTurnOffTheBuilders",
             [](const http::transport &tr) { return bool(tr.request(http::request_builder("GET", "u"), kNoKeep)); }, 0,
             0, 0, 0},
        Call{"optionsDoNotTurnOnWhatTheBuilderTurnedOff",
             [](const http::transport &tr) {
                 return bool(tr.request(http::request_builder("GET", "u").keep_alive(false), {.keep_alive = true}));
             },
             0, 0, 0, 0},
        Call{"sendWithoutKeepAlive",
             [](const http::transport &tr) {
                 return bool(tr.send(http::request_builder("GET", "u").keep_alive(false), nullptr, nullptr));
             },
             0, 0, 0, 0},
        Call{"getWithLimits", [](const http::transport &tr) { return bool(tr.get("u", kLimits)); }, kKeep, 1500, 700,
             3000},
        Call{"rangeWithLimits", [](const http::transport &tr) { return bool(tr.range("f", 0, 0, kLimits)); }, kKeep,
             1500, 700, 3000},
        Call{"optionsLimitsTakeTheBuildersPlace",
             [](const http::transport &tr) {
                 http::request_builder rq("GET", "u");
                 // compress() has no counterpart in kLimits, so its flag has to survive while the
                 // three limits are replaced.
                 rq.timeout(9s).connect_timeout(9s).stall(9s).compress();
                 return bool(tr.request(rq, kLimits));
             },
             kKeep | DRANNEL_HTTP_F_COMPRESS, 1500, 700, 3000},
        Call{"optionsWithoutLimitsKeepTheBuilders",
             [](const http::transport &tr) {
                 http::request_builder rq("GET", "u");
                 rq.timeout(9s).connect_timeout(8s).stall(7s);
                 return bool(tr.request(rq, {.body_cap = 100}));
             },
             kKeep, 9000, 8000, 7000}),
    [](const auto &i) { return std::string(i.param.name); });

// Every std::chrono limit at its extremes: zero and below are the transport's
// default, the largest value saturates at the largest the record holds.
struct LimitExtreme {
    const char *name;
    ms value;
    // A long, whose size depends on the platform: where it has 32 bits, ms::max() has to come out
    // as 2147483647 and not as its cut-off low bits.
    long in_record;
};
void PrintTo(const LimitExtreme &e, std::ostream *os) { *os << e.name; }
class CppLimitExtreme : public ::testing::TestWithParam<LimitExtreme> {};
// Sends the same value down both paths: first through the builder's setters and fill(), then
// through the options of get(), read back from g_seen.
TEST_P(CppLimitExtreme, SaturatesInTheBuilderAndTheOptions) {
    const LimitExtreme &e = GetParam();
    http::request_builder rq("GET", "u");
    rq.timeout(e.value).connect_timeout(e.value).stall(e.value);
    drannel_http_request r;
    http::detail::line_array arr;
    ASSERT_FALSE(rq.fill(r, arr));
    EXPECT_EQ(r.timeout_ms, e.in_record);
    EXPECT_EQ(r.connect_timeout_ms, e.in_record);
    EXPECT_EQ(r.stall_ms, e.in_record);

    http::fake_reset();
    ASSERT_TRUE(http::fake_set("GET", "u", 200));
    // Puts the limits back to -1, so the zeros expected below can only come from the record of
    // this call.
    g_seen = Seen{};
    ASSERT_TRUE(http::transport(&g_seeing).get("u", {.timeout = e.value, .connect_timeout = e.value, .stall = e.value}));
    EXPECT_EQ(g_seen.timeout, e.in_record);
    EXPECT_EQ(g_seen.connect, e.in_record);
    EXPECT_EQ(g_seen.stall, e.in_record);
    http::fake_reset();
}
INSTANTIATE_TEST_SUITE_P(
    Limits, CppLimitExtreme,
    ::testing::Values(LimitExtreme{"zero", 0ms, 0}, LimitExtreme{"negative", -5ms, 0},
                      LimitExtreme{"min", ms::min(), 0}, LimitExtreme{"one", 1ms, 1},
                      LimitExtreme{"max", ms::max(), std::numeric_limits<long>::max()}),
    [](const auto &i) { return std::string(i.param.name); });

} // namespace
