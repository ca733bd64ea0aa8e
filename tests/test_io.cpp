// SPDX-License-Identifier: MIT
// The IO table over a transport: binding, the context lookups, what GET and
// POST hand to the transport, and what they hand back to the host.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "drannel-http-util.h"
#include "drannel-http.h"
#include "drannel-io.h"

namespace {

// A transport of the test's own: records what it was asked and answers from
// a script. Its record's ctx points at the Script, so several can coexist.
struct Script {
    // The answer.
    int result = 0;
    // Reported only when the request succeeds. A failing script leaves the 0 that script_request
    // writes on entry, which is why failure tests expect a code of 0.
    long code = 200;
    std::vector<std::string> pieces;
    const char *message = nullptr;  // heap-copied into *out_err on failure
    bool deliver_before_failing = false;

    // What arrived.
    std::atomic<int> calls{0};
    // A shallow copy. After the call only its numbers and the null-ness of its pointers may be
    // used, so the strings and body are copied into the fields below while they are still valid.
    drannel_http_request rq{};       // the record as received (pointers dangle afterwards)
    std::string method, url;
    bool url_null = false;
    std::vector<std::string> headers;
    bool body_null = true;
    std::string body;
    // Set when on_body returns non-zero. script_request never clears it, so a test that reuses one
    // Script across calls has to reset it itself.
    bool stopped = false;
};

// Clears both outputs, records the request, then plays the script. Failure comes either before any
// body piece or after the pieces, depending on deliver_before_failing. A sink that stops the
// transfer does not by itself make this function fail.
int script_request(void *ctx, const drannel_http_request *rq, long *http_code, char **out_err) {
    auto *s = static_cast<Script *>(ctx);
    s->calls++;
    *http_code = 0;
    *out_err = nullptr;
    s->rq = *rq;
    s->method = rq->method ? rq->method : "";
    // Kept apart from url because a null URL and an empty one would both be stored as "".
    s->url_null = rq->url == nullptr;
    s->url = rq->url ? rq->url : "";
    // Cleared on each call, so the record describes the latest request rather than piling up lines
    // from earlier ones.
    s->headers.clear();
    for (size_t i = 0; i < rq->header_count; i++) s->headers.emplace_back(rq->headers[i]);
    s->body_null = rq->body == nullptr;
    // Copies by length, not up to a terminator, so a body sent with the wrong length shows up in
    // the tests. A null body becomes an empty string, and body_null keeps the difference.
    s->body.assign(static_cast<const char *>(rq->body ? rq->body : ""), rq->body_len);
    // Failing here means on_body has not been called at all, so the adapter has gathered no body
    // yet.
    if (s->result != 0 && !s->deliver_before_failing) {
        if (s->message) *out_err = strdup(s->message);
        return s->result;
    }
    for (const auto &p : s->pieces) {
        // A non-zero return is the sink asking for no more data. Later pieces are then withheld.
        if (rq->on_body(rq->user, p.data(), p.size()) != 0) {
            s->stopped = true;
            break;
        }
    }
    // The late failure: the sink has already received the pieces, which the adapter must then
    // discard.
    if (s->result != 0) {
        if (s->message) *out_err = strdup(s->message);
        return s->result;
    }
    *http_code = s->code;
    // Also reached after the sink stopped the transfer, with the scripted code set. The adapter
    // therefore cannot rely on this result to learn that its own sink refused the body.
    return 0;
}

// Pairs with the strdup in script_request: error messages come from malloc and so go back through
// free. The context is not needed for that.
void script_free(void *, void *p) { free(p); }

// The record holds a pointer to the Script, and binding keeps a pointer to the record. Both must
// outlive every call made through the table while it is bound to them.
drannel_http transport_for(Script *s) {
    return drannel_http{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, s, script_request, script_free};
}

// One call's out-parameters, pre-set to values the call must not invent.
char sentinel_body[1];
// Only the addresses of the two sentinels matter. They are static storage and must never reach
// free_buf.
char sentinel_err[1];

// Starts with recognisable values so a test can tell "not written" from "written as null or zero".
// No script uses -77 as a status, so finding it afterwards means the call left the code alone.
struct Outs {
    char *body = sentinel_body;
    long code = -77;
    char *err = sentinel_err;
    // Compares addresses, so a null stored by the call counts as touched. Tests use this to
    // separate an early refusal from a failure reported after the transport ran.
    bool body_untouched() const { return body == sentinel_body; }
    bool err_untouched() const { return err == sentinel_err; }
};

// Passes the table's own ctx, so a copied table with a different ctx is exercised through the same
// helper.
int get(const drannel_io *io, const char *url, Outs &o) {
    return io->http_get(io->ctx, url, &o.body, &o.code, &o.err);
}

// Null body and null content type are passed on as they are, because the adapter gives each of
// them a meaning of its own.
int post(const drannel_io *io, const char *url, const char *body, const char *ctype, Outs &o) {
    return io->http_post(io->ctx, url, body, ctype, &o.body, &o.code, &o.err);
}

// Releases what a call handed out, through the table as a host would.
void release(const drannel_io *io, Outs &o) {
    // Skips the sentinel but passes null on, relying on free_buf accepting null.
    if (!o.body_untouched()) io->free_buf(io->ctx, o.body);
    if (!o.err_untouched()) io->free_buf(io->ctx, o.err);
    // Restores the sentinels, so a second release does nothing and the next call starts from known
    // values. TearDown depends on this when a test has already released its results.
    o = Outs{};
}

// Valid only when ctx really points at a drannel_io_http_ctx; the cast checks nothing. The tests
// use it on tables returned by drannel_io_over_http.
const drannel_io_http_ctx *ctx_of(const drannel_io *io) {
    return static_cast<const drannel_io_http_ctx *>(io->ctx);
}

// ---- Binding ----------------------------------------------------------------

TEST(IoBinding, FirstBindingSetsUpTheTableAndItsContext) {
    Script s;
    s.pieces = {"hi"};
    const drannel_http t = transport_for(&s);
    int user = 0;
    const drannel_io *io = drannel_io_over_http(&t, &user);
    ASSERT_NE(io, nullptr);
    ASSERT_NE(io->ctx, nullptr);
    EXPECT_NE(io->http_get, nullptr);
    EXPECT_NE(io->http_post, nullptr);
    EXPECT_NE(io->free_buf, nullptr);
    const drannel_io_http_ctx *c = ctx_of(io);
    // Written as a number rather than as DRANNEL_IO_HTTP_MAGIC, so the stored value is checked
    // independently of the macro.
    EXPECT_EQ(c->magic, 0x444E4854u);
    EXPECT_EQ(c->struct_size, DRANNEL_IO_HTTP_CTX_SIZE);
    // Compares addresses: the context refers to the caller's record and does not hold a copy of
    // it.
    EXPECT_EQ(c->http, &t);
    EXPECT_EQ(c->user, &user);
    EXPECT_EQ(drannel_http_of(io), &t);

    Outs o;
    EXPECT_EQ(get(io, "http://h/x", o), 0);
    EXPECT_STREQ(o.body, "hi");
    EXPECT_EQ(s.calls, 1);
    release(io, o);
}

// There is one table, so a second binding redirects pointers obtained earlier as well. A test must
// therefore bind its own transport before calling, whatever ran before it.
TEST(IoBinding, RebindingKeepsThePointerAndServesTheLastTransport) {
    Script a, b;
    a.pieces = {"from a"};
    b.pieces = {"from b"};
    const drannel_http ta = transport_for(&a), tb = transport_for(&b);
    int ua = 1, ub = 2;
    const drannel_io *ia = drannel_io_over_http(&ta, &ua);
    const drannel_io *ib = drannel_io_over_http(&tb, &ub);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia, ib);
    EXPECT_EQ(drannel_http_of(ia), &tb);
    EXPECT_EQ(ctx_of(ia)->user, &ub);

    Outs o;
    // Calls through the pointer from the first binding on purpose. It must reach the second
    // transport, with the first left at zero calls.
    ASSERT_EQ(get(ia, "http://h/x", o), 0);
    EXPECT_STREQ(o.body, "from b");
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(b.calls, 1);
    release(ia, o);
}

TEST(IoBinding, NullTransportReturnsNullAndKeepsTheBinding) {
    Script s;
    s.pieces = {"still here"};
    const drannel_http t = transport_for(&s);
    int user = 0;
    const drannel_io *io = drannel_io_over_http(&t, &user);
    ASSERT_NE(io, nullptr);

    EXPECT_EQ(drannel_io_over_http(nullptr, nullptr), nullptr);
    // This transport is null in the build under test, so the next line is another null binding,
    // this time with a non-null user.
    EXPECT_EQ(drannel_http_winhttp(), nullptr);
    EXPECT_EQ(drannel_io_over_http(drannel_http_winhttp(), &s), nullptr);

    EXPECT_EQ(drannel_http_of(io), &t);
    // The rejected bindings passed null and &s as user. Finding &user here shows that a refused
    // binding changes neither field.
    EXPECT_EQ(ctx_of(io)->user, &user);
    Outs o;
    ASSERT_EQ(get(io, "http://h/x", o), 0);
    EXPECT_STREQ(o.body, "still here");
    release(io, o);
}

// A record that the lookup rejects still gets the table; every call through it
// then fails before any transport is reached.
struct RejectedCase {
    const char *name;
    uint32_t struct_size;
    uint32_t abi;
    // When set, the test clears the request function after copying size and abi, so that row fails
    // on the missing function alone.
    bool null_request;
};
// Test names already say which row ran; print just that.
void PrintTo(const RejectedCase &c, std::ostream *os) { *os << c.name; }

class IoRejectedTransport : public ::testing::TestWithParam<RejectedCase> {};

// Binding and lookup disagree here by design: the context stores the pointer it was given, while
// drannel_http_of returns null because the record fails its checks. Calls use the lookup's
// verdict, so the script is never reached.
TEST_P(IoRejectedTransport, GetsTheTableButEveryCallFails) {
    const RejectedCase &c = GetParam();
    Script s;
    drannel_http t = transport_for(&s);
    t.struct_size = c.struct_size;
    t.abi = c.abi;
    if (c.null_request) t.request = nullptr;
    const drannel_io *io = drannel_io_over_http(&t, nullptr);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(ctx_of(io)->http, &t);
    EXPECT_EQ(drannel_http_of(io), nullptr);

    for (int method = 0; method < 3; method++) {
        SCOPED_TRACE(method);
        Outs o;
        // The third variant has both a rejected transport and a bad content type. It must still
        // report the missing transport, which fixes the order of the two checks.
        const int rc = method == 0   ? get(io, "http://h/x", o)
                       : method == 1 ? post(io, "http://h/x", "a=1", nullptr, o)
                                     : post(io, "http://h/x", "a=1", "bad\ttype", o);
        EXPECT_EQ(rc, -1);
        ASSERT_FALSE(o.err_untouched());
        EXPECT_STREQ(o.err, "io_over_http: no transport installed");
        EXPECT_TRUE(o.body_untouched());
        // An early refusal writes only the error. This differs from a failure inside the
        // transport, where the body becomes null and the code is whatever the transport left.
        EXPECT_EQ(o.code, -77);
        release(io, o);
    }
    EXPECT_EQ(s.calls, 0);
}

// Each row breaks one property and keeps the others valid: abi must be exactly 1, the size at
// least DRANNEL_HTTP_SIZE, and the request function non-null.
INSTANTIATE_TEST_SUITE_P(Records, IoRejectedTransport,
                         ::testing::Values(RejectedCase{"abi2", DRANNEL_HTTP_SIZE, 2, false},
                                           RejectedCase{"abi0", DRANNEL_HTTP_SIZE, 0, false},
                                           RejectedCase{"sizeOneShort", DRANNEL_HTTP_SIZE - 1, 1, false},
                                           RejectedCase{"size0", 0, 1, false},
                                           RejectedCase{"nullRequest", DRANNEL_HTTP_SIZE, 1, true}),
                         [](const auto &i) { return std::string(i.param.name); });

// A host may copy the table and supply its own context. The functions must find the transport
// through the ctx argument, not through the most recent binding.
TEST(IoBinding, CopyOfTheTableWithAHostContextIsServedByThatContextsTransport) {
    Script own, third;
    own.pieces = {"own"};
    third.pieces = {"third"};
    const drannel_http t_own = transport_for(&own), t_third = transport_for(&third);
    const drannel_io *io = drannel_io_over_http(&t_own, nullptr);
    ASSERT_NE(io, nullptr);

    // The size is given as the plain number 24, as a host built separately might store it, and
    // must satisfy the lookup's minimum.
    drannel_io_http_ctx host_ctx{DRANNEL_IO_HTTP_MAGIC, 24, &t_third, nullptr};
    drannel_io copy = *io;
    // Only ctx changes; the function pointers are still those of the single table. Any use of the
    // bound transport would show up in own.calls.
    copy.ctx = &host_ctx;
    EXPECT_EQ(drannel_http_of(&copy), &t_third);

    Outs o;
    ASSERT_EQ(get(&copy, "http://h/g", o), 0);
    EXPECT_STREQ(o.body, "third");
    release(&copy, o);
    ASSERT_EQ(post(&copy, "http://h/p", "x", nullptr, o), 0);
    EXPECT_STREQ(o.body, "third");
    release(&copy, o);
    EXPECT_EQ(third.calls, 2);
    EXPECT_EQ(own.calls, 0);

    // The single table is still bound to its own transport.
    EXPECT_EQ(drannel_http_of(io), &t_own);
    ASSERT_EQ(get(io, "http://h/g", o), 0);
    EXPECT_STREQ(o.body, "own");
    release(io, o);
    EXPECT_EQ(own.calls, 1);
}

// A null transport in the host's context is an error, not a request to fall back on the bound one.
// The zero count on own proves there is no fallback.
TEST(IoBinding, HostContextWithoutATransportFailsWithoutCallingAnyone) {
    Script own;
    const drannel_http t_own = transport_for(&own);
    const drannel_io *io = drannel_io_over_http(&t_own, nullptr);
    ASSERT_NE(io, nullptr);
    drannel_io_http_ctx host_ctx{DRANNEL_IO_HTTP_MAGIC, 24, nullptr, nullptr};
    drannel_io copy = *io;
    copy.ctx = &host_ctx;
    Outs o;
    EXPECT_EQ(get(&copy, "http://h/g", o), -1);
    EXPECT_STREQ(o.err, "io_over_http: no transport installed");
    release(&copy, o);
    EXPECT_EQ(own.calls, 0);
}

// ---- Context lookups ----------------------------------------------------------

int never_called(void *, const drannel_http_request *, long *, char **) { return -1; }

// Runs each context through both lookups. A context passes when its magic matches exactly and its
// size is at least the known one, and its transport must then pass the same kind of size check
// plus the abi and request checks.
TEST(IoContextLookup, ChecksTheRecordAndItsTransport) {
    constexpr uint32_t size = DRANNEL_HTTP_SIZE;
    drannel_http good{size, 1, nullptr, never_called, nullptr};  // free_buf is not checked
    // Twice the known size must be accepted, since a larger record still begins with the known
    // fields. The ctx of 0x1 is not a readable address, so the lookup has to treat it as opaque.
    drannel_http bigger{2 * size, 1, reinterpret_cast<void *>(0x1), never_called, nullptr};
    drannel_http one_short{size - 1, 1, nullptr, never_called, nullptr};
    drannel_http abi0{size, 0, nullptr, never_called, nullptr};
    drannel_http abi2{size, 2, nullptr, never_called, nullptr};
    drannel_http no_request{size, 1, nullptr, nullptr, nullptr};

    struct Row {
        const char *name;
        uint32_t magic;
        uint32_t size;
        const drannel_http *http;
        const drannel_http *want;
    };
    // The size rows fix a minimum rather than an equality: one byte short fails, while one more,
    // 4096 and UINT32_MAX pass. The magic rows show that neither a neighbouring value nor the
    // reversed byte order is tolerated.
    const Row rows[] = {
        {"sizeExact", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &good, &good},
        {"sizeOneMore", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE + 1, &good, &good},
        {"size4096", DRANNEL_IO_HTTP_MAGIC, 4096, &good, &good},
        {"sizeMax", DRANNEL_IO_HTTP_MAGIC, UINT32_MAX, &good, &good},
        {"sizeOneShort", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE - 1, &good, nullptr},
        {"size0", DRANNEL_IO_HTTP_MAGIC, 0, &good, nullptr},
        {"magicZero", 0, DRANNEL_IO_HTTP_CTX_SIZE, &good, nullptr},
        {"magicByteSwapped", 0x54484E44u, DRANNEL_IO_HTTP_CTX_SIZE, &good, nullptr},
        {"magicOffByOne", DRANNEL_IO_HTTP_MAGIC + 1, DRANNEL_IO_HTTP_CTX_SIZE, &good, nullptr},
        {"nullTransport", DRANNEL_IO_HTTP_MAGIC, 24, nullptr, nullptr},
        {"transportLarger", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &bigger, &bigger},
        {"transportOneShort", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &one_short, nullptr},
        {"transportAbi0", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &abi0, nullptr},
        {"transportAbi2", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &abi2, nullptr},
        {"transportNoRequest", DRANNEL_IO_HTTP_MAGIC, DRANNEL_IO_HTTP_CTX_SIZE, &no_request, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Declared const, so the lookups may only read it; the cast below merely fits it to the
        // table's ctx field.
        const drannel_io_http_ctx c{r.magic, r.size, r.http, nullptr};
        EXPECT_EQ(drannel_http_from_ctx(&c), r.want);
        const drannel_io io{const_cast<drannel_io_http_ctx *>(&c), nullptr, nullptr, nullptr};
        // Must agree with the direct lookup above, so going through a table adds no rule of its
        // own beyond handling a null table.
        EXPECT_EQ(drannel_http_of(&io), r.want);
    }
    EXPECT_EQ(drannel_http_from_ctx(nullptr), nullptr);
    EXPECT_EQ(drannel_http_of(nullptr), nullptr);
    // A real table with a null ctx, as opposed to the null table tested on the line before.
    const drannel_io no_ctx{nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(drannel_http_of(&no_ctx), nullptr);
}

TEST(IoContextLookup, ReadsNothingPastARejectedMagic) {
    // Four bytes of other data behind a table's ctx: the magic check alone
    // decides, so nothing beyond them is read (ASan would report it).
    auto *small = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    ASSERT_NE(small, nullptr);
    *small = 0x12345678u;
    // The block is only four bytes long, so even reading the size field would run past its end.
    // The magic has to be compared before any other field is touched.
    EXPECT_EQ(drannel_http_from_ctx(small), nullptr);
    free(small);
}

// ---- What the transport receives ---------------------------------------------

class IoRequests : public ::testing::Test {
protected:
    // Binds again for every test, because the table would otherwise still point at the record of a
    // fixture that no longer exists.
    void SetUp() override {
        t_ = transport_for(&s_);
        io_ = drannel_io_over_http(&t_, nullptr);
        ASSERT_NE(io_, nullptr);
    }
    // Releases whatever the last call left. A test that makes several calls must release between
    // them, or the earlier results are overwritten and lost.
    void TearDown() override { release(io_, o_); }

    // Everything the adapter leaves at zero in the record it sends.
    void expect_defaults() const {
        // This and the checks below read the copy taken during the call, so the pointer fields are
        // only compared with null and never followed.
        EXPECT_EQ(s_.rq.struct_size, DRANNEL_HTTP_REQUEST_SIZE);
        EXPECT_EQ(s_.rq.username, nullptr);
        EXPECT_EQ(s_.rq.password, nullptr);
        EXPECT_EQ(s_.rq.timeout_ms, 0);
        EXPECT_EQ(s_.rq.connect_timeout_ms, 0);
        EXPECT_EQ(s_.rq.flags, 0u);
        EXPECT_EQ(s_.rq.stall_ms, 0);
        // Response headers are not asked for: the IO table has no output through which to return
        // them.
        EXPECT_EQ(s_.rq.on_header, nullptr);
        EXPECT_NE(s_.rq.on_body, nullptr);
        // Must be set because on_body receives it on each call; it is how the sink finds the state
        // of the request in progress.
        EXPECT_NE(s_.rq.user, nullptr);
    }

    Script s_;
    drannel_http t_{};
    const drannel_io *io_ = nullptr;
    Outs o_;
};

TEST_F(IoRequests, GetSendsNoHeaderLinesAndNoBody) {
    s_.pieces = {"body"};
    ASSERT_EQ(get(io_, "http://h/some/path?q=1", o_), 0);
    EXPECT_EQ(s_.method, "GET");
    EXPECT_EQ(s_.url, "http://h/some/path?q=1");
    EXPECT_EQ(s_.rq.header_count, 0u);
    EXPECT_EQ(s_.rq.headers, nullptr);
    EXPECT_TRUE(s_.body_null);
    EXPECT_EQ(s_.rq.body_len, 0u);
    expect_defaults();
}

TEST_F(IoRequests, UrlIsPassedUnexamined) {
    EXPECT_EQ(get(io_, "not a url at all", o_), 0);
    EXPECT_EQ(s_.url, "not a url at all");
    release(io_, o_);
    // Even null is forwarded and succeeds here because the script accepts it. The adapter leaves
    // judging the URL to the transport.
    EXPECT_EQ(get(io_, nullptr, o_), 0);
    EXPECT_TRUE(s_.url_null);
}

// The null_ctype flag exists because a std::string cannot represent a null pointer, and null and
// empty behave differently.
struct CtypeCase {
    const char *name;
    std::string ctype;
    bool null_ctype;
    bool accepted;
};
// Test names already say which row ran; print just that.
void PrintTo(const CtypeCase &c, std::ostream *os) { *os << c.name; }

class IoContentType : public IoRequests, public ::testing::WithParamInterface<CtypeCase> {};

// Refused values must leave the call count at zero, so the check happens before the request is
// sent. Body and code keep their sentinels, as in the other early refusal.
TEST_P(IoContentType, OneHeaderLineOrRefusalBeforeTheTransport) {
    const CtypeCase &c = GetParam();
    const int rc = post(io_, "http://h/p", "k=v", c.null_ctype ? nullptr : c.ctype.c_str(), o_);
    if (c.accepted) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(s_.method, "POST");
        // Only null selects the form default. An empty string is sent as given, producing the line
        // "Content-Type: " with nothing after it.
        const std::string value = c.null_ctype ? "application/x-www-form-urlencoded" : c.ctype;
        // Comparing the whole vector also proves that exactly one header line was sent.
        EXPECT_EQ(s_.headers, std::vector<std::string>{"Content-Type: " + value});
        EXPECT_EQ(s_.body, "k=v");
        expect_defaults();
    } else {
        EXPECT_EQ(rc, -1);
        ASSERT_FALSE(o_.err_untouched());
        EXPECT_STREQ(o_.err, "bad content type");
        EXPECT_TRUE(o_.body_untouched());
        EXPECT_EQ(o_.code, -77);
        EXPECT_EQ(s_.calls, 0);
    }
}

// The length limit lies between 241 and 242: "Content-Type: " takes 14 characters, so the longest
// accepted line has 255, or 256 bytes with its terminator. The control characters tried here and
// 0x7f are refused, but 0x80 and 0xff pass, so bytes above 0x7f must not be taken for negative
// values below a space.
INSTANTIATE_TEST_SUITE_P(
    Values, IoContentType,
    ::testing::Values(CtypeCase{"null", "", true, true}, CtypeCase{"empty", "", false, true},
                      CtypeCase{"plain", "text/plain; charset=utf-8", false, true},
                      CtypeCase{"spacesAndHighBytes", " a b \x80\xff", false, true},
                      CtypeCase{"len241", std::string(241, 'x'), false, true},
                      CtypeCase{"len242", std::string(242, 'x'), false, false},
                      CtypeCase{"len1000", std::string(1000, 'x'), false, false},
                      CtypeCase{"tab", "text/plain;\tq=1", false, false},
                      CtypeCase{"cr", "text/plain\r", false, false},
                      CtypeCase{"lf", "text/plain\nX-Evil: 1", false, false},
                      CtypeCase{"crlf", "a\r\nb", false, false},
                      CtypeCase{"ctrlA", "a\x01", false, false},
                      CtypeCase{"del", "a\x7f", false, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(IoRequests, PostBodyIsSentUpToItsFirstNul) {
    const char body[] = "before\0after";
    ASSERT_EQ(post(io_, "http://h/p", body, "text/plain", o_), 0);
    EXPECT_FALSE(s_.body_null);
    // The array holds more data after the embedded zero, but the interface passes no length, so
    // the adapter can measure only the 6 bytes of "before".
    EXPECT_EQ(s_.rq.body_len, 6u);
    EXPECT_EQ(s_.body, "before");
}

TEST_F(IoRequests, NullPostBodyIsAnEmptyBodyWithItsContentType) {
    ASSERT_EQ(post(io_, "http://h/p", nullptr, nullptr, o_), 0);
    // The transport sees a non-null pointer with length 0. That keeps an empty POST distinct from
    // a GET, whose body pointer is null.
    EXPECT_FALSE(s_.body_null);
    EXPECT_EQ(s_.rq.body_len, 0u);
    EXPECT_EQ(s_.headers,
              std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"});
}

TEST_F(IoRequests, EmptyPostBodyIsStillABody) {
    ASSERT_EQ(post(io_, "http://h/p", "", "text/plain", o_), 0);
    EXPECT_FALSE(s_.body_null);
    EXPECT_EQ(s_.rq.body_len, 0u);
    EXPECT_EQ(s_.headers, std::vector<std::string>{"Content-Type: text/plain"});
}

// ---- What the host receives ----------------------------------------------------

TEST_F(IoRequests, BodyPiecesAreJoinedIntoOneNulTerminatedBlock) {
    std::string want;
    for (int i = 0; i < 300; i++) {
        // Lengths rise in steps of 37 and wrap at 5000: piece 135 has 4995 bytes and piece 136 has
        // 32. The uneven sizes make the joined block grow at irregular points, and the changing
        // letter exposes pieces that are lost or out of order.
        std::string piece(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
        want += piece;
        s_.pieces.push_back(piece);
        s_.pieces.emplace_back();  // empty pieces are harmless
    }
    // Differs from the script's default of 200, so the check below shows the code comes from the
    // transport.
    s_.code = 203;
    ASSERT_EQ(get(io_, "http://h/big", o_), 0);
    EXPECT_EQ(o_.code, 203);
    EXPECT_EQ(o_.err, nullptr);
    ASSERT_NE(o_.body, nullptr);
    // The length check places the terminator directly after the last piece; an early or missing
    // one would change the result.
    EXPECT_EQ(std::strlen(o_.body), want.size());
    EXPECT_EQ(std::string(o_.body), want);
}

// Covers both ways to get no data: on_body never called, and called once with zero bytes. In
// either case the host gets a string it can read and free, not null.
TEST_F(IoRequests, EmptyResponseGivesAnAllocatedEmptyString) {
    for (bool with_empty_piece : {false, true}) {
        SCOPED_TRACE(with_empty_piece);
        s_.pieces.clear();
        if (with_empty_piece) s_.pieces.emplace_back();
        for (int method = 0; method < 2; method++) {
            ASSERT_EQ(method ? post(io_, "http://h/e", "x", nullptr, o_)
                             : get(io_, "http://h/e", o_),
                      0);
            ASSERT_NE(o_.body, nullptr);
            EXPECT_FALSE(o_.body_untouched());
            EXPECT_STREQ(o_.body, "");
            release(io_, o_);
        }
    }
}

// The host's string ends at its first zero byte, so a body holding one
// cannot be handed out whole: it is a failure, never a string cut short.
constexpr const char kZeroByte[] = "body holds a zero byte: use the transport's request for binary bodies";

// Holds std::string pieces rather than C strings because the length has to survive the zero bytes.
struct ZeroCase {
    const char *name;
    std::vector<std::string> pieces;
};
// Test names already say which row ran; print just that.
void PrintTo(const ZeroCase &c, std::ostream *os) { *os << c.name; }

class IoZeroByte : public IoRequests, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(IoZeroByte, BodyHoldingAZeroByteIsAFailureWithNothingHandedOut) {
    const ZeroCase &c = GetParam();
    s_.pieces = c.pieces;
    s_.code = 200;
    for (int method = 0; method < 2; method++) {
        SCOPED_TRACE(method ? "POST" : "GET");
        // Needed because the first pass leaves it true; without the reset the POST pass could
        // succeed on the GET's result.
        s_.stopped = false;
        const int rc = method ? post(io_, "http://h/z", "x", nullptr, o_) : get(io_, "http://h/z", o_);
        // The script itself returns 0 after being stopped, so this -1 has to come from the adapter
        // noticing that its sink refused the data.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(o_.body, nullptr);
        EXPECT_EQ(o_.code, 200);  // as the transport left it
        ASSERT_FALSE(o_.err_untouched());
        ASSERT_NE(o_.err, nullptr);
        EXPECT_STREQ(o_.err, kZeroByte);
        EXPECT_TRUE(s_.stopped);  // nothing past the zero byte is asked for
        release(io_, o_);
    }
}

// The explicit lengths matter: std::string("ab\0cd") alone would stop at "ab" and the row would
// test nothing. A zero in the last position counts as a failure too, although no text follows it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, IoZeroByte,
    ::testing::Values(ZeroCase{"inTheMiddle", {std::string("ab\0cd", 5)}},
                      ZeroCase{"first", {std::string("\0abc", 4)}},
                      ZeroCase{"last", {std::string("abc\0", 4)}},
                      ZeroCase{"alone", {std::string(1, '\0')}},
                      ZeroCase{"inALaterPiece",
                               {std::string(5000, 't'), "more", std::string("x\0y", 3), "tail"}},
                      ZeroCase{"afterEmptyPieces", {"", "text", "", std::string(2, '\0')}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(IoRequests, TextBodyWithEveryOtherByteIsHandedOutWhole) {
    std::string all;
    // Counts in an int so the loop can end at 256. Leaving out 0 gives 255 distinct bytes, sent
    // twice so the join is covered as well.
    for (int c = 1; c < 256; c++) all += static_cast<char>(c);
    s_.pieces = {all, all};
    ASSERT_EQ(get(io_, "http://h/t", o_), 0);
    ASSERT_NE(o_.body, nullptr);
    EXPECT_EQ(std::string(o_.body), all + all);
    EXPECT_FALSE(s_.stopped);
}

// The result tells whether the transport completed the exchange, not whether the server was
// content. A host must look at the code to see a 404 or 500.
TEST_F(IoRequests, HttpErrorStatusIsASuccessWithItsBody) {
    for (long code : {404L, 500L}) {
        s_.code = code;
        s_.pieces = {"error page"};
        ASSERT_EQ(get(io_, "http://h/missing", o_), 0);
        EXPECT_EQ(o_.code, code);
        EXPECT_STREQ(o_.body, "error page");
        release(io_, o_);
    }
}

struct FailureCase {
    const char *name;
    int result;
    const char *message;
    bool partial_body;
};
// Test names already say which row ran; print just that.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class IoTransportFailure : public IoRequests,
                           public ::testing::WithParamInterface<FailureCase> {};

// Once the transport has been reached, body, code and err are all written, even on failure. A null
// message stays null, so a host cannot count on error text with every non-zero result.
TEST_P(IoTransportFailure, ResultAndMessagePassThroughUnchanged) {
    const FailureCase &c = GetParam();
    s_.result = c.result;
    s_.message = c.message;
    s_.deliver_before_failing = c.partial_body;
    // More than 5000 bytes reach the sink before the failure, yet the body must still come back
    // null: a partial body is dropped, not handed out.
    if (c.partial_body) s_.pieces = {std::string(5000, 'p'), "more"};
    for (int method = 0; method < 2; method++) {
        SCOPED_TRACE(method);
        const int rc = method ? post(io_, "http://h/f", "x", nullptr, o_) : get(io_, "http://h/f", o_);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(o_.body, nullptr);
        EXPECT_EQ(o_.code, 0);  // as the transport left it
        if (c.message) {
            ASSERT_NE(o_.err, nullptr);
            EXPECT_STREQ(o_.err, c.message);
        } else {
            EXPECT_EQ(o_.err, nullptr);
        }
        release(io_, o_);
    }
}

// The results 7 and -42 show that the transport's own value is returned rather than being folded
// into -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoTransportFailure,
    ::testing::Values(FailureCase{"minusOne", -1, "connection refused", false},
                      FailureCase{"seven", 7, "seven", false},
                      FailureCase{"negativeOther", -42, "odd", false},
                      FailureCase{"nullMessage", -1, nullptr, false},
                      FailureCase{"afterPartialBody", -1, "cut off", true}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(IoRequests, FreeBufAcceptsNull) {
    io_->free_buf(io_->ctx, nullptr);
    // With a null pointer there is nothing to free, so the missing context must not matter either.
    io_->free_buf(nullptr, nullptr);
}

// Counts and answers, touching nothing else: safe for several threads.
std::atomic<int> g_shared_calls{0};

// Ignores its context and keeps nothing between calls but the atomic count. Each body is gathered
// through rq->user, so threads would mix their data if the adapter shared that state between
// calls.
int shared_request(void *, const drannel_http_request *rq, long *http_code, char **out_err) {
    g_shared_calls++;
    *out_err = nullptr;
    rq->on_body(rq->user, "concurrent ", 11);
    rq->on_body(rq->user, "body", 4);
    *http_code = 200;
    return 0;
}

// Binds once before the threads start and never again while they run. The threads only make calls,
// so the test covers concurrent requests, not concurrent rebinding.
TEST(IoConcurrency, SeveralThreadsCallThroughTheTable) {
    // Static because the single table keeps this address after the test returns, until something
    // else is bound.
    static const drannel_http shared{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, shared_request,
                                     script_free};
    const drannel_io *io = drannel_io_over_http(&shared, nullptr);
    ASSERT_NE(io, nullptr);
    g_shared_calls = 0;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                char *body = nullptr, *err = nullptr;
                long code = 0;
                // Adding the thread number offsets the alternation, so in the same round some
                // threads run a GET while others run a POST.
                const int rc = (i + t) % 2
                                   ? io->http_get(io->ctx, "http://h/c", &body, &code, &err)
                                   : io->http_post(io->ctx, "http://h/c", "b", nullptr, &body,
                                                   &code, &err);
                // The result is tested first, so strcmp is not reached with the null body of a
                // failed call. Mismatches are counted atomically and asserted once, after the
                // threads end.
                if (rc != 0 || std::strcmp(body, "concurrent body") != 0 || code != 200) bad++;
                io->free_buf(io->ctx, body);
            }
        });
    }
    // The threads capture io and bad by reference, so they must finish before the checks below and
    // before these locals go away.
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad, 0);
    // 4 threads times 200 calls, each reaching the transport exactly once.
    EXPECT_EQ(g_shared_calls, 800);
}

// ---- Through the fake transport -------------------------------------------------

class IoOverFake : public ::testing::Test {
protected:
    // Resets before binding so that routes and counts from an earlier test cannot affect this one.
    // The last check shows that the fake's record passes the same lookup as any other transport.
    void SetUp() override {
        drannel_fake_reset();
        io_ = drannel_io_over_http(drannel_http_fake(), nullptr);
        ASSERT_NE(io_, nullptr);
        ASSERT_EQ(drannel_http_of(io_), drannel_http_fake());
    }
    // Hands the buffers back through the table before the fake's state is reset.
    void TearDown() override {
        release(io_, o_);
        drannel_fake_reset();
    }
    const drannel_io *io_ = nullptr;
    Outs o_;
};

TEST_F(IoOverFake, GetAndPostReachScriptedRoutes) {
    const std::string big(200000, 'q');  // several of the fake's pieces
    ASSERT_EQ(drannel_fake_set("GET", "http://fake/a", 200, "X-A: 1\n",
                               reinterpret_cast<const unsigned char *>(big.data()), big.size()),
              0);
    ASSERT_EQ(drannel_fake_set("POST", "http://fake/p", 201, nullptr,
                               reinterpret_cast<const unsigned char *>("made"), 4),
              0);
    ASSERT_EQ(get(io_, "http://fake/a", o_), 0);
    EXPECT_EQ(o_.code, 200);
    EXPECT_EQ(o_.err, nullptr);
    EXPECT_EQ(std::string(o_.body), big);
    ASSERT_NE(drannel_fake_last_request(), nullptr);
    // The empty header list and zero length confirm from the transport's side that a GET carries
    // neither header lines nor a body.
    EXPECT_STREQ(drannel_fake_last_request(),
                 R"({"method":"GET","url":"http://fake/a","headers":[],"body_len":0,"credentials":false})");
    release(io_, o_);

    ASSERT_EQ(post(io_, "http://fake/p", "a=1&b=2", nullptr, o_), 0);
    EXPECT_EQ(o_.code, 201);
    EXPECT_STREQ(o_.body, "made");
    // The 7 is the length of "a=1&b=2", and the header line is the default chosen for a null
    // content type.
    EXPECT_STREQ(drannel_fake_last_request(),
                 R"({"method":"POST","url":"http://fake/p","headers":["Content-Type: application/x-www-form-urlencoded"],"body_len":7,"credentials":false})");
    EXPECT_EQ(drannel_fake_calls("POST", "http://fake/p"), 1u);
    // One GET and one POST have been made, yet the count is 1: the GET is not counted as a write.
    EXPECT_EQ(drannel_fake_writes_sent(), 1u);
}

TEST_F(IoOverFake, UnscriptedUrlIsA404WithAnEmptyBody) {
    // A route that was never scripted is an answer, not a transport failure, so the call returns 0
    // and the body is an empty string.
    ASSERT_EQ(get(io_, "http://fake/nothing", o_), 0);
    EXPECT_EQ(o_.code, 404);
    EXPECT_STREQ(o_.body, "");
}

TEST_F(IoOverFake, BodyHoldingAZeroByteIsAFailure) {
    const std::string binary("ab\0cd", 5);
    for (const char *method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // The size is passed separately, so all 5 bytes, including the zero in the middle, reach
        // the route.
        ASSERT_EQ(drannel_fake_set(method, "http://fake/bin", 200, "Content-Type: x/y\n",
                                   reinterpret_cast<const unsigned char *>(binary.data()),
                                   binary.size()),
                  0);
        // Goes through std::string to compare the text; comparing the two pointers would depend on
        // how literals are stored.
        const int rc = std::string(method) == "GET" ? get(io_, "http://fake/bin", o_)
                                                    : post(io_, "http://fake/bin", "q", nullptr, o_);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(o_.body, nullptr);
        EXPECT_EQ(o_.code, 200);
        ASSERT_NE(o_.err, nullptr);
        EXPECT_STREQ(o_.err, kZeroByte);
        release(io_, o_);
    }
}

TEST_F(IoOverFake, InjectedFailureComesBackWithTheFakesMessage) {
    ASSERT_EQ(drannel_fake_fail("POST", "http://fake/f", "fake: down"), 0);
    // The content type is a valid one, so this -1 can only come from the injected failure and not
    // from the adapter's own check.
    ASSERT_EQ(post(io_, "http://fake/f", "x", "text/plain", o_), -1);
    EXPECT_EQ(o_.body, nullptr);
    EXPECT_EQ(o_.code, 0);
    EXPECT_STREQ(o_.err, "fake: down");
}

} // namespace
