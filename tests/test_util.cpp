// SPDX-License-Identifier: MIT
// Method and header-line checks, the two header lookups and the Content-Range
// parser. Inputs that could be over-read are placed right before a
// PROT_NONE page, so reading one byte too far crashes the test.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "drannel-http-util.h"

namespace {

// Two pages, the second inaccessible; place() copies bytes so that their last
// one is the last readable byte.
class GuardPage {
public:
    // Both pages come from one mapping, so they are adjacent and the guard begins exactly where
    // the first page ends. A failed setup aborts, since the tests would prove nothing without the
    // guard.
    GuardPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) abort();
        base_ = static_cast<unsigned char *>(m);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
    }
    ~GuardPage() { munmap(base_, 2 * page_); }
    // A copy would unmap the same pages a second time, so copying is disabled.
    GuardPage(const GuardPage &) = delete;
    GuardPage &operator=(const GuardPage &) = delete;

    // With 4096-byte pages, 6 bytes go to offset 4090. For n of 0 the result points at the guard
    // page itself, so even a single read through it crashes. A later call writes over the same
    // tail of the page, so an earlier pointer must no longer be relied on.
    unsigned char *place(const void *d, size_t n) {
        if (n > page_) abort();
        unsigned char *p = base_ + page_ - n;
        if (n) memcpy(p, d, n);
        return p;
    }
    // A C string whose NUL is the last readable byte.
    const char *place_str(const std::string &s) {
        // The extra byte is the string's own NUL, so "DELETE" takes 7 bytes.
        return reinterpret_cast<const char *>(place(s.c_str(), s.size() + 1));
    }

private:
    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

// RFC 7230 tchar written as VCHAR minus the delimiters, independently of the
// library's own letters-digits-extras formulation.
bool rfc_tchar(int c) {
    // The range check comes first because strchr also finds the terminator: without it, a c of 0
    // would count as a delimiter only by accident of the search.
    if (c < 0x21 || c > 0x7E) return false;
    return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// ---- drannel_method_ok --------------------------------------------------------

TEST(MethodOk, LengthLimit) {
    // The limit is 32 bytes without the NUL; one more is refused.
    EXPECT_EQ(drannel_method_ok(std::string(32, 'A').c_str()), 1);
    EXPECT_EQ(drannel_method_ok(std::string(33, 'A').c_str()), 0);
    EXPECT_EQ(drannel_method_ok("G"), 1);
    EXPECT_EQ(drannel_method_ok(""), 0);
    EXPECT_EQ(drannel_method_ok(nullptr), 0);
    // The fifteen extras and both letter cases make up a valid 32-byte method.
    EXPECT_EQ(drannel_method_ok("!#$%&'*+-.^_`|~09azAZgetPROPFIND"), 1);
    EXPECT_EQ(drannel_method_ok("get"), 1);
}

TEST(MethodOk, EveryByteAgainstTchar) {
    // The loop begins at 1 because a zero byte would end the C string and test a shorter method
    // instead.
    for (int c = 1; c < 256; c++) {
        SCOPED_TRACE(c);
        // Here the byte stands in the middle, so a check of only the first or last character would
        // be noticed.
        const std::string m = std::string("GE") + static_cast<char>(c) + "T";
        EXPECT_EQ(drannel_method_ok(m.c_str()), rfc_tchar(c) ? 1 : 0);
        // Alone, and as the 32nd byte.
        EXPECT_EQ(drannel_method_ok(std::string(1, static_cast<char>(c)).c_str()),
                  rfc_tchar(c) ? 1 : 0);
        // The 32nd byte is the last one allowed, where a loop that stops one short would let a bad
        // character through.
        EXPECT_EQ(drannel_method_ok((std::string(31, 'X') + static_cast<char>(c)).c_str()),
                  rfc_tchar(c) ? 1 : 0);
    }
}

TEST(MethodOk, ReadsNoFurtherThanTheTerminator) {
    GuardPage g;
    EXPECT_EQ(drannel_method_ok(g.place_str("DELETE")), 1);
    // This method is too long but properly terminated, so the refusal must come without a read
    // past its 41 bytes.
    EXPECT_EQ(drannel_method_ok(g.place_str(std::string(40, 'A'))), 0);
    EXPECT_EQ(drannel_method_ok(g.place_str("")), 0);
}

// ---- drannel_header_line -------------------------------------------------------

constexpr char kSentinel = '#';

// An output buffer filled with a known byte, so that a test can tell how far a call wrote and
// whether it wrote at all.
struct LineOut {
    char buf[64];
    LineOut() { memset(buf, kSentinel, sizeof buf); }
    // True only while all 64 bytes still hold the sentinel; one stray NUL is enough to make it
    // false.
    bool untouched() const {
        for (char c : buf)
            if (c != kSentinel) return false;
        return true;
    }
};

TEST(HeaderLine, SmallestSizes) {
    LineOut o;
    // A null value gives a line with an empty value. "A: " and its NUL need exactly 4 bytes, so
    // index 4 must stay as it was.
    EXPECT_EQ(drannel_header_line("A", nullptr, o.buf, 4), 0);
    EXPECT_STREQ(o.buf, "A: ");
    EXPECT_EQ(o.buf[4], kSentinel);

    LineOut o3;
    // Below the 4 bytes that the shortest line needs, nothing is written, not even a cut line. A
    // size of 0 must not lead to a NUL being stored either.
    EXPECT_EQ(drannel_header_line("A", nullptr, o3.buf, 3), -1);
    EXPECT_TRUE(o3.untouched());
    EXPECT_EQ(drannel_header_line("A", "", o3.buf, 0), -1);
    EXPECT_TRUE(o3.untouched());

    // Four bytes are not enough for a value: the line is cut to "A: ".
    LineOut o4;
    // "A: b" needs 5 bytes. The call fails, yet it leaves a terminated piece of the line, unlike a
    // refused argument.
    EXPECT_EQ(drannel_header_line("A", "b", o4.buf, 4), -1);
    EXPECT_STREQ(o4.buf, "A: ");
    EXPECT_EQ(o4.buf[4], kSentinel);
}

TEST(HeaderLine, ExactFitAndOneTooLong) {
    // "X-Id: abc" is 9 bytes.
    LineOut fit;
    // Nine characters and the NUL fill 10 bytes, so this is the smallest size that succeeds; index
    // 10 is the first byte past it.
    EXPECT_EQ(drannel_header_line("X-Id", "abc", fit.buf, 10), 0);
    EXPECT_STREQ(fit.buf, "X-Id: abc");
    EXPECT_EQ(fit.buf[10], kSentinel);

    LineOut cut;
    // With 9 bytes there is room for 8 characters and the NUL, so the last character of the value
    // is lost and the result is -1.
    EXPECT_EQ(drannel_header_line("X-Id", "abc", cut.buf, 9), -1);
    EXPECT_STREQ(cut.buf, "X-Id: ab");
    EXPECT_EQ(cut.buf[9], kSentinel);

    // Cut inside the name and right after the colon.
    LineOut in_name;
    // The cut may fall anywhere in the line: 5 bytes keep four characters of the name, and the NUL
    // is still written.
    EXPECT_EQ(drannel_header_line("Content-Type", "x", in_name.buf, 5), -1);
    EXPECT_STREQ(in_name.buf, "Cont");
    EXPECT_EQ(in_name.buf[5], kSentinel);
    LineOut at_colon;
    EXPECT_EQ(drannel_header_line("Ab", "x", at_colon.buf, 4), -1);
    EXPECT_STREQ(at_colon.buf, "Ab:");

    // Large n: nothing written beyond the line's NUL.
    LineOut big;
    EXPECT_EQ(drannel_header_line("Accept", "*/*", big.buf, sizeof big.buf), 0);
    EXPECT_STREQ(big.buf, "Accept: */*");
    EXPECT_EQ(big.buf[12], kSentinel);
}

TEST(HeaderLine, RefusedArgumentsWriteNothing) {
    LineOut o;
    // One buffer serves the first two calls, a null and an empty name; since neither may write, a
    // single check at the end covers both.
    EXPECT_EQ(drannel_header_line(nullptr, "v", o.buf, sizeof o.buf), -1);
    EXPECT_EQ(drannel_header_line("", "v", o.buf, sizeof o.buf), -1);
    EXPECT_EQ(drannel_header_line("A", "v", nullptr, 64), -1);
    EXPECT_TRUE(o.untouched());
}

TEST(HeaderLine, ValueBytes) {
    for (int c = 1; c < 256; c++) {
        SCOPED_TRACE(c);
        // The byte under test has an ordinary character on either side, so it is judged as part of
        // the value and not as its edge.
        const std::string v = std::string("a") + static_cast<char>(c) + "b";
        LineOut o;
        // Tab, CR and LF fall under the first condition. Bytes from 0x80 up are accepted, in
        // values only.
        const bool refused = c < 0x20 || c == 0x7F;
        EXPECT_EQ(drannel_header_line("X", v.c_str(), o.buf, sizeof o.buf), refused ? -1 : 0);
        if (refused) {
            EXPECT_TRUE(o.untouched());
        } else {
            EXPECT_EQ(std::string(o.buf), "X: " + v);
        }
    }
    // A zero byte ends the value: what follows it is never part of the line.
    LineOut z;
    // The CR and LF after the zero byte would be refused if they were looked at, so success shows
    // that reading stops at the zero.
    EXPECT_EQ(drannel_header_line("X", "ab\0\r\n", z.buf, sizeof z.buf), 0);
    EXPECT_STREQ(z.buf, "X: ab");
    // Space, 0xE9 and a value made only of spaces are fine.
    LineOut s;
    // The space also ends the hex escape; a hex digit straight after E9 would be taken into it.
    EXPECT_EQ(drannel_header_line("X", "caf\xE9 au lait", s.buf, sizeof s.buf), 0);
    EXPECT_STREQ(s.buf, "X: caf\xE9 au lait");
    LineOut sp;
    // The value is not trimmed: the separator's space and the value's two make three.
    EXPECT_EQ(drannel_header_line("X", "  ", sp.buf, sizeof sp.buf), 0);
    EXPECT_STREQ(sp.buf, "X:   ");
}

TEST(HeaderLine, NameBytes) {
    for (int c = 1; c < 256; c++) {
        SCOPED_TRACE(c);
        const std::string n = std::string("X-") + static_cast<char>(c) + "y";
        LineOut o;
        // A name follows the same character rule as a method, so rfc_tchar serves as the reference
        // for both.
        EXPECT_EQ(drannel_header_line(n.c_str(), "v", o.buf, sizeof o.buf), rfc_tchar(c) ? 0 : -1);
        if (!rfc_tchar(c)) {
            EXPECT_TRUE(o.untouched());
        }
    }
    LineOut o;
    EXPECT_EQ(drannel_header_line("Content Type", "v", o.buf, sizeof o.buf), -1);
    EXPECT_EQ(drannel_header_line("Host:", "v", o.buf, sizeof o.buf), -1);
    // These two bytes are a letter in UTF-8, but bytes above 0x7E are not allowed in a name.
    EXPECT_EQ(drannel_header_line("X-\xC3\xA9", "v", o.buf, sizeof o.buf), -1);
    EXPECT_TRUE(o.untouched());
}

TEST(HeaderLine, RefusalOrderDoesNotDependOnSize) {
    // A bad value is refused without writing even when the line would not fit.
    LineOut o;
    // A line that is too long also returns -1, so only the untouched buffer shows that the value
    // was checked before anything was written.
    EXPECT_EQ(drannel_header_line("Name", "a\nb", o.buf, 4), -1);
    EXPECT_TRUE(o.untouched());
}

// ---- drannel_header_get ----------------------------------------------------------

struct Lines {
    // Holds the pointer array that rq.headers refers to, so it must live as long as the request is
    // used. A copied Lines would still point into the original's array, and the strings themselves
    // stay the caller's.
    std::vector<const char *> v;
    drannel_http_request rq{};
    explicit Lines(std::vector<const char *> lines) : v(std::move(lines)) {
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.headers = v.data();
        rq.header_count = v.size();
    }
};

TEST(HeaderGet, NullArrayHoldsNoLinesWhateverTheCount) {
    drannel_http_request rq{};
    // The count claims two lines, but with a null array there is nothing to read and the lookup
    // must not try.
    rq.header_count = 2;
    EXPECT_EQ(drannel_header_get(&rq, "Range"), nullptr);
}

TEST(HeaderGet, CaseFoldingBothSides) {
    Lines l({"Content-Type: text/plain", "X-UPPER: 1"});
    EXPECT_STREQ(drannel_header_get(&l.rq, "content-type"), "text/plain");
    EXPECT_STREQ(drannel_header_get(&l.rq, "CONTENT-TYPE"), "text/plain");
    EXPECT_STREQ(drannel_header_get(&l.rq, "x-upper"), "1");
    // The pointer is into the caller's own line.
    EXPECT_EQ(drannel_header_get(&l.rq, "x-Upper"), l.v[1] + 9);
}

TEST(HeaderGet, FoldsAsciiLettersOnly) {
    // Bytes that differ by 0x20 but are not letters must not compare equal,
    // nor must Latin-1 letters.
    Lines l({"X@: at", "X[: bracket", "X\xC9: e-acute", "X^: caret"});
    // "@" is 0x40 and "`" is 0x60, so folding by simply setting the 0x20 bit would make them
    // equal. The three lookups below test other such pairs.
    EXPECT_EQ(drannel_header_get(&l.rq, "X`"), nullptr);
    EXPECT_EQ(drannel_header_get(&l.rq, "X{"), nullptr);
    EXPECT_EQ(drannel_header_get(&l.rq, "X\xE9"), nullptr);
    EXPECT_EQ(drannel_header_get(&l.rq, "X~"), nullptr);
    // The letter folds while "@" has to match exactly.
    EXPECT_STREQ(drannel_header_get(&l.rq, "x@"), "at");
    EXPECT_STREQ(drannel_header_get(&l.rq, "X\xC9"), "e-acute");
}

TEST(HeaderGet, FirstMatchWinsAndNullEntriesAreSkipped) {
    Lines l({nullptr, "Accept: one", nullptr, "accept: two"});
    // A null entry is passed over and does not end the search; of the two matching lines the
    // earlier one is returned.
    EXPECT_STREQ(drannel_header_get(&l.rq, "ACCEPT"), "one");
    Lines only_null({nullptr, nullptr});
    EXPECT_EQ(drannel_header_get(&only_null.rq, "Accept"), nullptr);
}

TEST(HeaderGet, ValueWhiteSpace) {
    // White space before a value is skipped, but what follows it stays, since the result points
    // into the caller's line and ends where that line ends.
    Lines l({"A:", "B: \t \tv \t", "C:x", "D:\t"});
    const char *a = drannel_header_get(&l.rq, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "");
    // An empty value is a pointer to the line's NUL, not null, so a caller can tell it from a
    // missing header.
    EXPECT_EQ(a, l.v[0] + 2);
    EXPECT_STREQ(drannel_header_get(&l.rq, "B"), "v \t");
    EXPECT_STREQ(drannel_header_get(&l.rq, "C"), "x");
    EXPECT_STREQ(drannel_header_get(&l.rq, "D"), "");
}

TEST(HeaderGet, NamesThatDoNotMatch) {
    // White space before the colon belongs to the name and spoils the match, a line without a
    // colon has no name, and ":x" is not found even when the empty name is sought.
    Lines l({"Host : a", "Hostname: b", "Hos", "Host\t: c", "", ":x"});
    EXPECT_EQ(drannel_header_get(&l.rq, "Host"), nullptr);
    EXPECT_EQ(drannel_header_get(&l.rq, "Hostn"), nullptr);
    EXPECT_STREQ(drannel_header_get(&l.rq, "Hostname"), "b");
    EXPECT_EQ(drannel_header_get(&l.rq, ""), nullptr);
    EXPECT_EQ(drannel_header_get(&l.rq, nullptr), nullptr);
    EXPECT_EQ(drannel_header_get(nullptr, "Host"), nullptr);
}

TEST(HeaderGet, EmptyLists) {
    Lines l({"A: 1"});
    // The array is still valid here, so only the count keeps its line from being found.
    l.rq.header_count = 0;
    EXPECT_EQ(drannel_header_get(&l.rq, "A"), nullptr);
    drannel_http_request none{};
    none.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    EXPECT_EQ(drannel_header_get(&none, "A"), nullptr);
}

TEST(HeaderGet, ShortLinesAreNotOverRead) {
    GuardPage g;
    // The line is a prefix of the name sought, so the comparison has to stop at the line's NUL,
    // the last readable byte.
    const char *short_line = g.place_str("X-");
    Lines l({short_line});
    EXPECT_EQ(drannel_header_get(&l.rq, "X-Much-Longer-Name"), nullptr);
    // This overwrites the bytes of the first line, so `l` must not be searched again after this
    // point. The value of the new line starts directly at its NUL.
    const char *ends_at_colon = g.place_str("X-Name:");
    Lines l2({ends_at_colon});
    EXPECT_STREQ(drannel_header_get(&l2.rq, "x-name"), "");
}

// ---- drannel_hdrs_get ------------------------------------------------------------

std::string block(const std::vector<std::pair<std::string, std::string>> &entries) {
    // Entries are stored as name, NUL, value, NUL, so {"A", "1"} takes 4 bytes.
    std::string s;
    for (const auto &e : entries) {
        s += e.first;
        s += '\0';
        s += e.second;
        s += '\0';
    }
    return s;
}

// A block whose content ends at the guard page: p[n], the buffer's own
// terminator, is deliberately unreadable.
drannel_buf guarded(GuardPage &g, const std::string &content) {
    // The bytes belong to the guard page, so this buffer must not be passed to drannel_buf_free,
    // and another call on the same page overwrites it.
    drannel_buf b{};
    b.p = g.place(content.data(), content.size());
    b.n = content.size();
    b.cap = content.size();
    return b;
}

TEST(HdrsGet, FoldingFirstMatchAndValuesAsStored) {
    GuardPage g;
    drannel_buf b = guarded(g, block({{"Content-Type", "text/html"},
                                      {"X-Dup", "first"},
                                      {"x-dup", "second"},
                                      {"X-Spaced", "  padded "},
                                      {"X-Empty", ""}}));
    EXPECT_STREQ(drannel_hdrs_get(&b, "content-TYPE"), "text/html");
    EXPECT_STREQ(drannel_hdrs_get(&b, "X-DUP"), "first");
    // Values come back with their padding, where drannel_header_get would have skipped the leading
    // spaces.
    EXPECT_STREQ(drannel_hdrs_get(&b, "x-spaced"), "  padded ");
    const char *e = drannel_hdrs_get(&b, "x-empty");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    EXPECT_EQ(drannel_hdrs_get(&b, "X-Missing"), nullptr);
    // Pointers are into the block.
    EXPECT_EQ(drannel_hdrs_get(&b, "Content-Type"), reinterpret_cast<const char *>(b.p) + 13);
}

TEST(HdrsGet, ExactLengthNames) {
    GuardPage g;
    // One name is a prefix of the other, so a match needs equal lengths as well as equal bytes.
    drannel_buf b = guarded(g, block({{"Content", "short"}, {"Content-Length", "12"}}));
    EXPECT_STREQ(drannel_hdrs_get(&b, "Content"), "short");
    EXPECT_STREQ(drannel_hdrs_get(&b, "content-length"), "12");
    EXPECT_EQ(drannel_hdrs_get(&b, "Cont"), nullptr);
    EXPECT_EQ(drannel_hdrs_get(&b, "Content-Length-X"), nullptr);
    // A value is never taken for a name.
    EXPECT_EQ(drannel_hdrs_get(&b, "short"), nullptr);
    EXPECT_EQ(drannel_hdrs_get(&b, "12"), nullptr);
}

TEST(HdrsGet, FoldsAsciiLettersOnly) {
    GuardPage g;
    drannel_buf b = guarded(g, block({{"X@", "at"}, {"X\xC9", "latin"}}));
    EXPECT_EQ(drannel_hdrs_get(&b, "X`"), nullptr);
    EXPECT_EQ(drannel_hdrs_get(&b, "x\xE9"), nullptr);
    EXPECT_STREQ(drannel_hdrs_get(&b, "x@"), "at");
}

TEST(HdrsGet, EmptyNames) {
    GuardPage g;
    drannel_buf without = guarded(g, block({{"A", "1"}, {"B", ""}}));
    EXPECT_EQ(drannel_hdrs_get(&without, ""), nullptr);
    // A second page is needed because placing another block on the first would overwrite the end
    // of `without`.
    GuardPage g2;
    drannel_buf with = guarded(g2, block({{"A", "1"}, {"", "anon"}, {"", "later"}}));
    // The empty string is a name like any other in a block, and the first of two such entries
    // wins. In drannel_header_get it matches nothing.
    EXPECT_STREQ(drannel_hdrs_get(&with, ""), "anon");
    EXPECT_STREQ(drannel_hdrs_get(&with, "a"), "1");
}

TEST(HdrsGet, NullAndEmptyBlocks) {
    drannel_buf zero{};
    EXPECT_EQ(drannel_hdrs_get(&zero, "A"), nullptr);
    EXPECT_EQ(drannel_hdrs_get(&zero, ""), nullptr);
    EXPECT_EQ(drannel_hdrs_get(nullptr, "A"), nullptr);
    // n of 0 with storage: a block emptied by lowering n.
    drannel_buf emptied{};
    // The literal is split because "\01" would be read as a single octal escape; the length is
    // given since the content has zero bytes inside.
    ASSERT_EQ(drannel_buf_add(&emptied, "A\0" "1\0", 4), 0);
    EXPECT_STREQ(drannel_hdrs_get(&emptied, "A"), "1");
    // The old bytes are still in storage, so the lookup must go by n and not by what the memory
    // holds.
    emptied.n = 0;
    EXPECT_EQ(drannel_hdrs_get(&emptied, "A"), nullptr);
    EXPECT_EQ(drannel_hdrs_get(&emptied, nullptr), nullptr);
    // This storage came from drannel_buf_add, so unlike the guarded blocks it has to be freed
    // here.
    drannel_buf_free(&emptied);
}

TEST(HdrsGet, BlocksCutInsideAnEntry) {
    struct Row {
        const char *name;
        std::string content;
        const char *want;
        const char *value;  // null: not found
    };
    const std::string whole = block({{"A", "1"}});
    // Rows with a zero byte inside pass an explicit length, because a std::string made from the
    // literal alone would stop at the first zero. An entry counts only if the NULs of both its
    // name and its value are present.
    const Row rows[] = {
        {"trailing name without NUL", whole + "Etag", "ETag", nullptr},
        {"trailing name, other sought", whole + "Etag", "Z", nullptr},
        {"earlier entry still found", whole + "Etag", "a", "1"},
        {"name NUL, value missing", whole + std::string("Etag\0", 5), "etag", nullptr},
        {"value without NUL", whole + std::string("Etag\0xyz", 8), "etag", nullptr},
        {"value without NUL, earlier entry", whole + std::string("Etag\0xyz", 8), "A", "1"},
        {"empty name without anything", whole + std::string("\0", 1), "", nullptr},
        {"lone name", "Etag", "Etag", nullptr},
        {"lone name, empty sought", "Etag", "", nullptr},
        {"lone NUL", std::string("\0", 1), "", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        GuardPage g;
        drannel_buf b = guarded(g, r.content);
        const char *got = drannel_hdrs_get(&b, r.want);
        // A null `value` means the entry must not be found, so it is compared as a pointer and not
        // as a string.
        if (r.value) {
            EXPECT_STREQ(got, r.value);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
}

TEST(HdrsGet, EveryPrefixOfABlock) {
    // Cutting a well-formed block anywhere finds exactly the entries that are
    // still whole, and never reads past the cut.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"Server", "nginx"}, {"", "anon"}, {"Content-Range", "bytes 0-9/10"}, {"X", ""}};
    const std::string whole = block(entries);
    // Both ends are included: a cut of 0 gives a block whose pointer is already at the guard page,
    // and the last cut leaves the block whole.
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        SCOPED_TRACE(cut);
        GuardPage g;
        drannel_buf b = guarded(g, whole.substr(0, cut));
        size_t end = 0;
        for (const auto &e : entries) {
            // The 2 stands for the two NULs. "Server" and "nginx" end at 6 + 5 + 2 = 13, so that
            // entry is found from a cut of 13 on, but not at 12, where the value's NUL is missing.
            end += e.first.size() + e.second.size() + 2;
            const char *got = drannel_hdrs_get(&b, e.first.c_str());
            if (end <= cut) {
                EXPECT_STREQ(got, e.second.c_str()) << e.first;
            } else {
                EXPECT_EQ(got, nullptr) << e.first;
            }
        }
        EXPECT_EQ(drannel_hdrs_get(&b, "Missing"), nullptr);
    }
}

// ---- drannel_content_range ----------------------------------------------------------

struct RangeRow {
    // One input for drannel_content_range with its return value and the three numbers it should
    // store; -1 in a number means that it was not given or not reached.
    const char *name;
    const char *v;  // may be null
    int result;
    long long a, b, total;
};

constexpr long long kMax = LLONG_MAX;

// A failed parse keeps the positions read so far but leaves the total at -1: "bytes 5-9/4" yields
// 5, 9 and -1, while "bytes 5-9x" keeps only the 5. A length is refused only when it is below the
// first position, so "bytes 5-9/7" is accepted.
const RangeRow kRangeRows[] = {
    {"full", "bytes 0-499/800", 0, 0, 499, 800},
    {"unknown length", "bytes 0-499/*", 0, 0, 499, -1},
    {"unsatisfied", "bytes */800", 0, -1, -1, 800},
    {"no complete length", "bytes 0-499", 0, 0, 499, -1},
    {"open last", "bytes 500-*", 0, 500, -1, -1},
    {"open last with length", "bytes 500-*/800", 0, 500, -1, 800},
    {"open last, length below first", "bytes 500-*/100", 0, 500, -1, 100},
    {"unit alone", "bytes", 0, -1, -1, -1},
    {"unit and spaces", "bytes   ", 0, -1, -1, -1},
    {"star", "bytes *", 0, -1, -1, -1},
    {"star star", "bytes */*", 0, -1, -1, -1},
    {"no space after unit", "bytes0-499/800", 0, 0, 499, 800},
    {"several spaces", "bytes   7-7/8", 0, 7, 7, 8},
    {"length equal to first", "bytes 5-5/5", 0, 5, 5, 5},
    {"length between first and last", "bytes 5-9/7", 0, 5, 9, 7},
    {"anything after length star", "bytes 0-499/*x", 0, 0, 499, -1},
    {"plus sign", "bytes +5-9/10", 0, 5, 9, 10},
    {"white space before numbers", "bytes 5- 9/ 10", 0, 5, 9, 10},
    {"tab after unit", "bytes\t5-9/10", 0, 5, 9, 10},
    {"minus zero", "bytes -0-0/1", 0, 0, 0, 1},
    {"null", nullptr, -1, -1, -1, -1},
    {"capital unit", "Bytes 0-1/2", -1, -1, -1, -1},
    {"equals sign", "bytes=0-1", -1, -1, -1, -1},
    {"first alone", "bytes 5", -1, -1, -1, -1},
    {"negative first", "bytes -5-9/10", -1, -1, -1, -1},
    {"slash without range", "bytes /10", -1, -1, -1, -1},
    {"star slash nothing", "bytes */", -1, -1, -1, -1},
    {"space after star", "bytes * /10", -1, -1, -1, -1},
    {"garbage", "bytes x", -1, -1, -1, -1},
    {"empty", "", -1, -1, -1, -1},
    {"unit cut short", "byte", -1, -1, -1, -1},
    {"dash then end", "bytes 5-", -1, 5, -1, -1},
    {"dash then slash", "bytes 5-/10", -1, 5, -1, -1},
    {"negative last", "bytes 5--9/10", -1, 5, -1, -1},
    {"junk after last", "bytes 5-9x", -1, 5, -1, -1},
    {"space before slash", "bytes 5-9 /10", -1, 5, -1, -1},
    {"junk after open last", "bytes 500-*x", -1, 500, -1, -1},
    {"space after open last", "bytes 500-* /10", -1, 500, -1, -1},
    {"last before first", "bytes 9-5/10", -1, 9, 5, -1},
    {"length below first", "bytes 5-9/4", -1, 5, 9, -1},
    {"slash then end", "bytes 5-9/", -1, 5, 9, -1},
    {"negative length", "bytes 5-9/-1", -1, 5, 9, -1},
    {"junk after length", "bytes 5-9/10x", -1, 5, 9, -1},
    {"space after length", "bytes 5-9/10 ", -1, 5, 9, -1},
    // Numbers too large for 64 bits read as LLONG_MAX and are accepted.
    {"overflowing last and length", "bytes 0-99999999999999999999/123456789012345678901234", 0,
     0, kMax, kMax},
    {"overflowing first, open last", "bytes 99999999999999999999-*", 0, kMax, -1, -1},
    {"overflowing both positions", "bytes 99999999999999999999-99999999999999999999/1", -1,
     kMax, kMax, -1},
    {"largest exact", "bytes 9223372036854775806-9223372036854775807/9223372036854775807", 0,
     kMax - 1, kMax, kMax},
    {"overflowing negative", "bytes -99999999999999999999-1/2", -1, -1, -1, -1},
};

TEST(ContentRange, Table) {
    GuardPage g;
    for (const RangeRow &r : kRangeRows) {
        SCOPED_TRACE(r.name);
        // The starting values occur in no row, so a number that the parser fails to set shows up,
        // also for the null input.
        long long a = 111, b = 222, total = 333;
        const char *v = r.v ? g.place_str(r.v) : nullptr;
        EXPECT_EQ(drannel_content_range(v, &a, &b, &total), r.result);
        EXPECT_EQ(a, r.a);
        EXPECT_EQ(b, r.b);
        EXPECT_EQ(total, r.total);
    }
}

TEST(ContentRange, DoesNotModifyItsInput) {
    // The input is a writable array, so a parser that changed it would be caught by the comparison
    // below.
    char v[] = "bytes 1-2/3";
    long long a, b, t;
    EXPECT_EQ(drannel_content_range(v, &a, &b, &t), 0);
    EXPECT_STREQ(v, "bytes 1-2/3");
}

TEST(ContentRange, RandomInputsStayInBoundsAndKeepTheirPromises) {
    // Strings built mostly from the bytes the parser cares about, so that the
    // deeper steps are reached often.
    static const char alphabet[] = "0123456789-/* +\t\nxbytes";
    // A fixed seed gives the same strings on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    GuardPage g;
    std::string s;
    int accepted = 0;
    for (int i = 0; i < 300000; i++) {
        s.clear();
        // About three strings in four start with the unit, and one in eight of those has the
        // capital letter that must be refused.
        if (rng() % 4 != 0) s = (rng() % 8 == 0) ? "Bytes" : "bytes";
        const auto len = static_cast<size_t>(rng() % 24);
        for (size_t j = 0; j < len; j++) {
            const uint64_t r = rng();
            // One byte in 16 may be anything from 1 to 255; zero is left out as it would cut the
            // string short. The others come from the alphabet without its own NUL. The choice uses
            // the low bits of r and the byte the higher ones.
            s += (r % 16 == 0) ? static_cast<char>(1 + (r >> 8) % 255)
                               : alphabet[(r >> 8) % (sizeof alphabet - 1)];
        }
        long long a = 7, b = 7, total = 7;
        const int res = drannel_content_range(g.place_str(s), &a, &b, &total);
        // The positions may hold partial results after a failure, but the total must not.
        if (res != 0) {
            ASSERT_EQ(res, -1) << s;
            ASSERT_EQ(total, -1) << s;
        } else {
            accepted++;
            ASSERT_GE(total, -1) << s;
            // The total is compared with the first position and not with the last, in line with
            // the accepted table row "bytes 5-9/7".
            if (a >= 0 && b >= 0 && total >= 0) {
                ASSERT_GE(total, a) << s;
            }
            // Either position can be -1 in an accepted input, as in "bytes 500-*", so the order is
            // checked only when both are known.
            if (a >= 0 && b >= 0) {
                ASSERT_GE(b, a) << s;
            }
        }
        ASSERT_GE(a, -1) << s;
        ASSERT_GE(b, -1) << s;
        // This holds for failures as well: the last position is never reported without the first.
        if (a == -1) {
            ASSERT_EQ(b, -1) << s;
        }
    }
    // The generator must reach the accepting paths, or the check says little.
    EXPECT_GT(accepted, 1000);
}

} // namespace
