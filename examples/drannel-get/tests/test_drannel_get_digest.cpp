// SPDX-License-Identifier: MIT
// drannel-get's digest unit: SHA-256 and SHA-512 against the published
// vectors, streamed in pieces and read back from a file; the hexadecimal an
// --expect option takes; a Repr-Digest field read as RFC 8941's Dictionary;
// and every libcrypto allocation failing in turn.
#include "digest.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// libcrypto's allocations, counted, and failed on demand: the hooks are in
// place before the first digest, as OpenSSL requires.
long g_live = 0;       // blocks libcrypto holds
long g_fail_in = -1;   // the allocation that fails: 0 the next one; -1 none

// Counts one allocation down. Armed with 2, it lets two calls through, fails the third and leaves
// -1, so one arming gives one failure. DigestMemory reads that -1 afterwards as proof that the
// failure was reached.
bool fail_now()
{
    if (g_fail_in < 0) return false;
    return g_fail_in-- == 0;
}

// The failure is decided before malloc runs, so a refused request never touches the live count.
// The file and line that libcrypto passes are not used.
void *hook_malloc(size_t n, const char *, int)
{
    if (fail_now()) return nullptr;
    void *p = std::malloc(n);
    if (p) g_live++;
    return p;
}

void *hook_realloc(void *p, size_t n, const char *, int)
{
    // A null block is a fresh allocation: it goes through hook_malloc so that it is counted and
    // uses up one step of the countdown.
    if (!p) return hook_malloc(n, nullptr, 0);
    // Size 0 is a release, so the block leaves the live count, and the countdown does not move
    // because nothing is allocated.
    if (n == 0) {
        std::free(p);
        g_live--;
        return nullptr;
    }
    // On a failed realloc the old block stays valid and still belongs to the caller, so it is
    // neither freed nor uncounted here.
    if (fail_now()) return nullptr;
    // One block replaces another, so the live count stays as it is.
    return std::realloc(p, n);
}

void hook_free(void *p, const char *, int)
{
    // Freeing null is legal and must not lower the count, or a leak elsewhere could be hidden by
    // it.
    if (p) g_live--;
    std::free(p);
}

// Runs during static initialisation, before main. libcrypto refuses new hooks, returning 0, once
// it has allocated anything; the result is kept so that DigestMemory can stop at once instead of
// counting nothing.
const bool g_hooked = CRYPTO_set_mem_functions(hook_malloc, hook_realloc, hook_free) == 1;

std::string hex_of(const unsigned char *md, size_t n)
{
    // Two digits for each byte and a terminating NUL: 65 characters for a SHA-256, 129 for a
    // SHA-512.
    std::vector<char> s(2 * n + 1);
    digest_hex(md, n, s.data());
    return s.data();
}

// The digest of text fed in pieces of the given size (0: in one call).
std::string digest_of(digest_alg a, const std::string &text, size_t piece = 0)
{
    digest d{};
    unsigned char md[DIGEST_MAX];
    // The error texts cannot be mistaken for a digest, so a comparison with the expected
    // hexadecimal fails and shows which step broke. DigestMemory searches for the word "failed" in
    // them; keep it in each.
    if (digest_init(&d, a) != 0) return "init failed";
    // Empty text never enters the loop, so its digest is init followed directly by final.
    for (size_t at = 0; at < text.size();) {
        // The last piece is whatever remains: 1000000 bytes in pieces of 4096 make 244 full ones
        // and a last one of 576.
        size_t n = piece ? std::min(piece, text.size() - at) : text.size();
        if (digest_update(&d, text.data() + at, n) != 0) {
            digest_free(&d);
            return "update failed";
        }
        at += n;
    }
    // There is no digest_free after a failed final: the helper counts on digest_final letting go
    // of the context either way. A context left behind would show in DigestMemory's live count.
    if (digest_final(&d, md) != 0) return "final failed";
    // A finished digest must have dropped its context, which is why no digest_free follows on the
    // good path.
    EXPECT_EQ(d.ctx, nullptr);
    return hex_of(md, digest_size(a));
}

// Long enough for many blocks: 15625 of SHA-256's 64 bytes, and 7812 and a half of SHA-512's 128,
// so the second also ends inside a block.
const std::string kMillionA(1000000, 'a');

struct VectorCase {
    const char *name;
    digest_alg alg;
    std::string text;
    const char *hex;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show a dump of the struct's bytes.
void PrintTo(const VectorCase &v, std::ostream *os) { *os << v.name; }

class DigestVectors : public ::testing::TestWithParam<VectorCase> {};

TEST_P(DigestVectors, MatchThePublishedDigestWhateverThePieces) {
    const VectorCase &k = GetParam();
    // The sizes sit just below, at and just above the block lengths, 64 bytes for SHA-256 and 128
    // for SHA-512, where buffering of a partial block goes wrong most easily. 0 feeds the text in
    // one call, and 4096 spans many blocks at a time.
    for (size_t piece : {0, 1, 3, 63, 64, 65, 127, 128, 129, 4096})
        EXPECT_EQ(digest_of(k.alg, k.text, piece), k.hex) << "pieces of " << piece;
}

// The lambda turns each row's name into the test's name, so names must be unique within the table
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fips180, DigestVectors,
    ::testing::Values(
        VectorCase{"sha256_empty", DIGEST_SHA256, "",
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        VectorCase{"sha256_abc", DIGEST_SHA256, "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        VectorCase{"sha256_two_blocks", DIGEST_SHA256,
                   "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        VectorCase{"sha256_million_a", DIGEST_SHA256, kMillionA,
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        VectorCase{"sha512_empty", DIGEST_SHA512, "",
                   "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                   "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        VectorCase{"sha512_abc", DIGEST_SHA512, "abc",
                   "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                   "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        VectorCase{"sha512_million_a", DIGEST_SHA512, kMillionA,
                   "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
                   "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(DigestNames, AreTheOptionsAndTheSizes) {
    EXPECT_STREQ(digest_name(DIGEST_SHA256), "sha256");
    EXPECT_STREQ(digest_name(DIGEST_SHA512), "sha512");
    EXPECT_EQ(digest_size(DIGEST_SHA256), 32u);
    EXPECT_EQ(digest_size(DIGEST_SHA512), 64u);
}

TEST(DigestLifetime, AFinishedOrZeroedDigestRefusesMoreAndFreesHarmlessly) {
    digest d{};
    unsigned char md[DIGEST_MAX];
    // A zeroed digest is a valid state that holds nothing. Callers may therefore free one that was
    // never started, without tracking how far they got.
    digest_free(&d);
    EXPECT_EQ(digest_update(&d, "x", 1), -1);
    EXPECT_EQ(digest_final(&d, md), -1);
    ASSERT_EQ(digest_init(&d, DIGEST_SHA256), 0);
    ASSERT_EQ(digest_final(&d, md), 0);
    // After final the digest behaves as the zeroed one above did: more data and a second final are
    // refused with -1, and the free below finds nothing to release.
    EXPECT_EQ(digest_update(&d, "x", 1), -1);
    EXPECT_EQ(digest_final(&d, md), -1);
    digest_free(&d);
}

// A file of n bytes that are not all the same, so a block read twice or
// skipped changes the digest.
struct TempFile {
    // -1 also stands for a setup that failed; a constructor cannot use ASSERT, so each test checks
    // fd before it goes on.
    int fd = -1;
    std::string bytes;
    explicit TempFile(size_t n) {
        char path[] = "/tmp/drannel-get-digest.XXXXXX";
        fd = mkstemp(path);
        // The open descriptor keeps the file alive without its name, so nothing stays in /tmp even
        // when a test aborts.
        if (fd >= 0) unlink(path);
        bytes.resize(n);
        unsigned x = 12345;
        // A linear congruential generator with a fixed seed, so each run gets the same bytes. The
        // unsigned product wraps by definition, and the shift takes higher bits because the lowest
        // ones of such a generator repeat after very few steps.
        for (auto &c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
        // A short write counts as a failure too: the tests compare against bytes, so the file must
        // hold all of them.
        if (fd >= 0 && write(fd, bytes.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            fd = -1;
        }
    }
    ~TempFile() {
        if (fd >= 0) close(fd);
    }
};

// digest_fd into both digests at once; the hexadecimal of each, or "".
std::vector<std::string> fd_digests(int fd, long long len, long long *added)
{
    digest d[2]{};
    unsigned char md[DIGEST_MAX];
    std::vector<std::string> out;
    // The || stops at the first failure, so only d[0] can hold a context here: the init of d[1]
    // either failed or never ran. The result is then empty and *added keeps the caller's value.
    if (digest_init(&d[0], DIGEST_SHA256) != 0 || digest_init(&d[1], DIGEST_SHA512) != 0) {
        digest_free(&d[0]);
        return out;
    }
    *added = digest_fd(fd, len, d, 2);
    for (auto &x : d) {
        // When the read failed no digest is finished, but each is still freed. A failed final
        // leaves its entry out, so callers check for two entries before they trust the order,
        // SHA-256 and then SHA-512.
        if (*added >= 0 && digest_final(&x, md) == 0) out.push_back(hex_of(md, digest_size(x.alg)));
        digest_free(&x);
    }
    return out;
}

TEST(DigestFd, ReadsTheFileAcrossBlocksIntoEveryDigestAndLeavesItsPosition) {
    const size_t n = 3 * 1024 * 1024 + 5; // three blocks and a few bytes
    TempFile f(n);
    ASSERT_GE(f.fd, 0);
    // Writing left the position at the end of the file. At 17, a reader that started from the
    // current position would miss the first 17 bytes, and one that moved it would be caught by the
    // last check.
    ASSERT_EQ(lseek(f.fd, 17, SEEK_SET), 17);
    // A value that is neither a length nor the -1 of a failure, so it shows when digest_fd was
    // never reached.
    long long added = -7;
    // Length -1 asks for everything up to the end of the file.
    auto all = fd_digests(f.fd, -1, &added);
    EXPECT_EQ(added, static_cast<long long>(n));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], digest_of(DIGEST_SHA256, f.bytes));
    EXPECT_EQ(all[1], digest_of(DIGEST_SHA512, f.bytes));
    EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 17);
}

TEST(DigestFd, StopsAtTheLengthAskedOrAtTheEndOfAShorterFile) {
    TempFile f(1024 * 1024 + 100);
    ASSERT_GE(f.fd, 0);
    long long added = -7;
    // One byte past the first MiB, 1048577 of the 1048676 in the file: the second block must be
    // cut to a single byte although 100 are there.
    auto prefix = fd_digests(f.fd, 1024 * 1024 + 1, &added);
    EXPECT_EQ(added, 1024 * 1024 + 1);
    ASSERT_EQ(prefix.size(), 2u);
    EXPECT_EQ(prefix[0], digest_of(DIGEST_SHA256, f.bytes.substr(0, 1024 * 1024 + 1)));
    // 0 is a real length, unlike -1: nothing is read, and both digests come out as those of empty
    // input.
    auto none = fd_digests(f.fd, 0, &added);
    EXPECT_EQ(added, 0);
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[0], digest_of(DIGEST_SHA256, ""));
    // Asks for 5242880 bytes of a file of 1048676. Meeting the end early is no error; the caller
    // learns of it only from the returned count.
    fd_digests(f.fd, 5LL * 1024 * 1024, &added);
    EXPECT_EQ(added, 1024 * 1024 + 100) << "a file shorter than asked gives its length";
}

TEST(DigestFd, ABadDescriptorIsAFailureWithErrno) {
    digest d{};
    ASSERT_EQ(digest_init(&d, DIGEST_SHA256), 0);
    // Cleared first, so that the EBADF below can only come from this call.
    errno = 0;
    EXPECT_EQ(digest_fd(-1, -1, &d, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // The failed read leaves the digest with its owner, who still has to free it.
    digest_free(&d);
}

struct HexCase {
    const char *name;
    digest_alg alg;
    std::string text;
    bool ok;
};

void PrintTo(const HexCase &h, std::ostream *os) { *os << h.name; }

const std::string kAbc256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbc512 =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

std::string upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class DigestHexParse : public ::testing::TestWithParam<HexCase> {};

TEST_P(DigestHexParse, TakesExactlyTheDigitsOfTheDigestInEitherCase) {
    const HexCase &k = GetParam();
    unsigned char md[DIGEST_MAX], want[DIGEST_MAX];
    // Both buffers start with the same filler, so after a refusal a single changed byte of md
    // shows, even past the 32 that a SHA-256 uses.
    std::memset(md, 0xee, sizeof md);
    std::memset(want, 0xee, sizeof want);
    int rc = digest_hex_parse(k.text.c_str(), k.alg, md);
    EXPECT_EQ(rc, k.ok ? 0 : -1);
    if (k.ok) {
        // "abc"'s digest, whatever case it was written in.
        EXPECT_EQ(hex_of(md, digest_size(k.alg)), k.alg == DIGEST_SHA256 ? kAbc256 : kAbc512);
    } else {
        EXPECT_EQ(std::memcmp(md, want, sizeof md), 0) << "a refusal leaves out untouched";
    }
}

// The rows with a wrong character keep the right length of 64, by dropping as many digits as they
// add, so it is the character that gets them refused and not the length. The mixed row changes
// case after 31 digits, in the middle of a byte. The last row is a whole line as sha256sum prints
// it, which must not pass for its leading digest.
INSTANTIATE_TEST_SUITE_P(
    Texts, DigestHexParse,
    ::testing::Values(
        HexCase{"sha256_lower", DIGEST_SHA256, kAbc256, true},
        HexCase{"sha256_upper", DIGEST_SHA256, upper(kAbc256), true},
        HexCase{"sha256_mixed", DIGEST_SHA256, upper(kAbc256.substr(0, 31)) + kAbc256.substr(31), true},
        HexCase{"sha512_lower", DIGEST_SHA512, kAbc512, true},
        HexCase{"sha512_upper", DIGEST_SHA512, upper(kAbc512), true},
        HexCase{"empty", DIGEST_SHA256, "", false},
        HexCase{"one_digit_short", DIGEST_SHA256, kAbc256.substr(1), false},
        HexCase{"one_digit_long", DIGEST_SHA256, kAbc256 + "0", false},
        HexCase{"sha512_given_for_sha256", DIGEST_SHA256, kAbc512, false},
        HexCase{"sha256_given_for_sha512", DIGEST_SHA512, kAbc256, false},
        // Built by appending: GCC 12 misreads "g" + std::string&& in an
        // optimised build as a memcpy onto itself (a false -Wrestrict).
        HexCase{"not_hex", DIGEST_SHA256, std::string("g").append(kAbc256, 1), false},
        HexCase{"last_digit_not_hex", DIGEST_SHA256, kAbc256.substr(0, 63) + "x", false},
        HexCase{"prefix_0x", DIGEST_SHA256, std::string("0x").append(kAbc256, 2), false},
        HexCase{"leading_blank", DIGEST_SHA256, std::string(" ").append(kAbc256, 1), false},
        HexCase{"trailing_newline", DIGEST_SHA256, kAbc256 + "\n", false},
        HexCase{"sha256sum_line", DIGEST_SHA256, kAbc256 + "  -", false}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(DigestSame, ComparesEveryByteOfTheDigestOnly) {
    unsigned char a[DIGEST_MAX] = {}, b[DIGEST_MAX] = {};
    // Index 40 lies outside the 32 bytes of a SHA-256 but inside the 64 of a SHA-512, so the same
    // buffers are equal for one and different for the other.
    b[40] = 1; // past a SHA-256
    EXPECT_TRUE(digest_same(DIGEST_SHA256, a, b));
    EXPECT_FALSE(digest_same(DIGEST_SHA512, a, b));
    // The last byte that counts for SHA-256; a comparison that stopped one short would miss it.
    b[31] = 1;
    EXPECT_FALSE(digest_same(DIGEST_SHA256, a, b));
}

// RFC 9530's own example: the digests of {"hello": "world"}.
const char *const kHello256 = "X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE=";
// 64 bytes make 88 base64 characters, the last two of them padding; the 32 bytes of a SHA-256 make
// 44 with one.
const char *const kHello512 =
    "WZDPaVn/7XgHaAy8pmojAkGWoRx2UFChF41A2svX+TaPm+AbwAgBWnrIiYllu7BNNyealdVLvRwEmTHWXvJwew==";
// Exactly 18 bytes, with no newline at the end; one more byte would give other digests.
const std::string kHelloBody = "{\"hello\": \"world\"}";

// Structured Fields write a byte sequence as base64 between colons. With padded false the trailing
// = signs are dropped, a form the parser has to accept as well.
std::string b64(const char *s, bool padded = true)
{
    std::string t = s;
    if (!padded)
        while (!t.empty() && t.back() == '=') t.pop_back();
    return ":" + t + ":";
}

// bad256 and bad512 mean that the key was there with a value that cannot be its digest; such a
// member does not make the field fail, so rc stays 0. unknown is the exact list of other keys, in
// order of appearance.
struct FieldCase {
    const char *name;
    std::string value;
    int rc;
    bool sha256, sha512; // the stated digest is {"hello": "world"}'s
    bool bad256, bad512;
    const char *unknown;
};

void PrintTo(const FieldCase &f, std::ostream *os) { *os << f.name; }

class DigestField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(DigestField, ReadsTheDictionaryAndKeepsOnlyDigestsOfTheRightLength) {
    const FieldCase &k = GetParam();
    digest_field f;
    // The filler makes every flag start as nonzero, so the checks below hold only if the parser
    // writes them all itself, also when it returns -1.
    std::memset(&f, 0x55, sizeof f);
    ASSERT_EQ(digest_field_parse(k.value.c_str(), &f), k.rc) << k.value;
    EXPECT_EQ(f.have[DIGEST_SHA256], k.sha256);
    EXPECT_EQ(f.have[DIGEST_SHA512], k.sha512);
    EXPECT_EQ(f.bad[DIGEST_SHA256], k.bad256);
    EXPECT_EQ(f.bad[DIGEST_SHA512], k.bad512);
    EXPECT_STREQ(f.unknown, k.unknown);
    // The digest bytes mean something only when have is set, so they are compared only then.
    if (k.sha256) {
        EXPECT_EQ(hex_of(f.md[DIGEST_SHA256], 32), digest_of(DIGEST_SHA256, kHelloBody));
    }
    if (k.sha512) {
        EXPECT_EQ(hex_of(f.md[DIGEST_SHA512], 64), digest_of(DIGEST_SHA512, kHelloBody));
    }
}

const std::string s256 = std::string("sha-256=") + b64(kHello256);
const std::string s512 = std::string("sha-512=") + b64(kHello512);

// A member can be well formed and still useless: sha-256=:AAAA: decodes to 3 bytes, so the field
// parses with 0 and only bad is set. A syntax error anywhere gives -1 and discards everything:
// :AAAAA: leaves one base64 digit over, 6 bits that make no byte. When a key repeats, the last
// value decides, even a bad one after a good one. After a semicolon, sha-512 is a parameter of the
// member before it and is not read as a digest.
INSTANTIATE_TEST_SUITE_P(
    Values, DigestField,
    ::testing::Values(
        FieldCase{"sha256", s256, 0, true, false, false, false, ""},
        FieldCase{"sha512", s512, 0, false, true, false, false, ""},
        FieldCase{"both", s256 + ", " + s512, 0, true, true, false, false, ""},
        FieldCase{"both_no_blank", s512 + "," + s256, 0, true, true, false, false, ""},
        FieldCase{"tabs_around_the_comma", s256 + "\t,\t" + s512, 0, true, true, false, false, ""},
        FieldCase{"leading_and_trailing_spaces", "  " + s256 + "  ", 0, true, false, false, false, ""},
        FieldCase{"padding_left_out", std::string("sha-512=") + b64(kHello512, false), 0, false, true,
                  false, false, ""},
        FieldCase{"with_parameters", s256 + ";q=1;note=\"x,y\";ok=?1;t=tok/en, " + s512 + ";a", 0,
                  true, true, false, false, ""},
        FieldCase{"empty_field", "", 0, false, false, false, false, ""},
        FieldCase{"unknown_only", "md5=:HUXZLQLMuI/KZ5KDcJPcOA==:", 0, false, false, false, false,
                  "md5"},
        FieldCase{"unknown_beside_known", "unixsum=30637, " + s256 + ", adler=:AAAA:", 0, true,
                  false, false, false, "unixsum, adler"},
        FieldCase{"unknown_listed_once", "crc32c=:AAAAAA==:, crc32c=:AAAAAA==:", 0, false, false,
                  false, false, "crc32c"},
        FieldCase{"unknown_members_of_every_kind",
                  "a=1, b=-2.5, c=\"str \\\" ing\", d=tok:en, e=?0, f=(1 \"two\" :AAAA: ?1);p=2, "
                  "g=(), h, i;x=y, " + s256,
                  0, true, false, false, false, "a, b, c, d, e, f, g, h, i"},
        FieldCase{"sha256_holding_a_sha512", std::string("sha-256=") + b64(kHello512), 0, false,
                  false, true, false, ""},
        FieldCase{"sha512_holding_a_sha256", std::string("sha-512=") + b64(kHello256), 0, false,
                  false, false, true, ""},
        FieldCase{"sha256_as_a_token", "sha-256=X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBPE", 0,
                  false, false, true, false, ""},
        FieldCase{"sha256_as_a_string", std::string("sha-256=\"") + kHello256 + "\"", 0, false,
                  false, true, false, ""},
        FieldCase{"sha256_as_a_list", std::string("sha-256=(") + b64(kHello256) + ")", 0, false,
                  false, true, false, ""},
        FieldCase{"sha256_bare_key", "sha-256, " + s512, 0, false, true, true, false, ""},
        FieldCase{"last_of_two_counts", "sha-256=:AAAA:, " + s256, 0, true, false, false, false, ""},
        FieldCase{"last_of_two_digests_counts",
                  "sha-256=:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=:, " + s256, 0, true, false,
                  false, false, ""},
        FieldCase{"last_of_two_counts_even_when_bad", s256 + ", sha-256=:AAAA:", 0, false, false,
                  true, false, ""},
        // Not a Dictionary: the whole field is ignored, the good member too.
        FieldCase{"trailing_comma", s256 + ",", -1, false, false, false, false, ""},
        FieldCase{"two_commas", s256 + ",," + s512, -1, false, false, false, false, ""},
        FieldCase{"uppercase_key", std::string("SHA-256=") + b64(kHello256), -1, false, false,
                  false, false, ""},
        FieldCase{"key_with_a_digit_first", "1sha=:AAAA:, " + s256, -1, false, false, false, false,
                  ""},
        FieldCase{"unclosed_bytes", std::string("sha-256=:") + kHello256, -1, false, false, false,
                  false, ""},
        FieldCase{"not_base64", "sha-256=:X48E9qOokqqrvdts8nOJRJN3OWDUoyWxBf7kbu9DBP*=:", -1,
                  false, false, false, false, ""},
        FieldCase{"padding_inside", "sha-256=:AA==AA==:", -1, false, false, false, false, ""},
        FieldCase{"too_much_padding", "sha-256=:AAAA=:", -1, false, false, false, false, ""},
        FieldCase{"lone_base64_digit", "sha-256=:AAAAA:", -1, false, false, false, false, ""},
        FieldCase{"junk_after_a_member", s256 + " junk", -1, false, false, false, false, ""},
        FieldCase{"a_parameter_named_like_an_algorithm", s256 + "; " + s512, 0, true, false, false,
                  false, ""},
        FieldCase{"leading_tab", "\t" + s256, -1, false, false, false, false, ""},
        FieldCase{"unclosed_string", "x=\"abc, " + s256, -1, false, false, false, false, ""},
        FieldCase{"bad_escape_in_string", "x=\"a\\nb\", " + s256, -1, false, false, false, false,
                  ""},
        FieldCase{"non_ascii_in_string", "x=\"caf\xc3\xa9\", " + s256, -1, false, false, false,
                  false, ""},
        FieldCase{"integer_of_16_digits", "x=1234567890123456, " + s256, -1, false, false, false,
                  false, ""},
        FieldCase{"decimal_of_4_fraction_digits", "x=1.2345, " + s256, -1, false, false, false,
                  false, ""},
        FieldCase{"decimal_ending_in_a_point", "x=1., " + s256, -1, false, false, false, false, ""},
        FieldCase{"boolean_of_2", "x=?2, " + s256, -1, false, false, false, false, ""},
        FieldCase{"unclosed_inner_list", "x=(1 2, " + s256, -1, false, false, false, false, ""},
        FieldCase{"inner_list_items_unseparated", "x=(1\"a\"), " + s256, -1, false, false, false,
                  false, ""},
        FieldCase{"nothing_after_the_equals", "sha-256=", -1, false, false, false, false, ""},
        FieldCase{"date_item_of_a_later_rfc", "x=@1659578233, " + s256, -1, false, false, false,
                  false, ""}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(DigestFieldUnknown, TheListOfIgnoredAlgorithmsEndsWithDotsWhenItIsFull) {
    std::string v;
    // Forty names with their separators come to 268 characters, more than the list can take.
    for (int i = 0; i < 40; i++) v += (i ? ", alg" : "alg") + std::to_string(i) + "=:AAAA:";
    digest_field f;
    // The known digest stands after all the ignored ones: a full list must not stop the parsing.
    ASSERT_EQ(digest_field_parse((v + ", " + s256).c_str(), &f), 0);
    EXPECT_TRUE(f.have[DIGEST_SHA256]);
    std::string u = f.unknown;
    // Strictly less, because the terminating NUL needs a place in the array too.
    EXPECT_LT(u.size(), sizeof f.unknown);
    EXPECT_EQ(u.substr(0, 12), "alg0, alg1, ");
    EXPECT_EQ(u.substr(u.size() - 5), ", ...");
}

TEST(DigestFieldUnknown, OneKeyTooLongForTheListIsOnlyDots) {
    std::string key(200, 'k');
    digest_field f;
    // md5 would fit by itself, but once a key has been left out the list is closed, so the dots
    // stay its only content.
    ASSERT_EQ(digest_field_parse((key + "=:AAAA:, md5=:AAAA:").c_str(), &f), 0);
    EXPECT_STREQ(f.unknown, "...");
}

// rc is 1 when the answer has no such field or only empty ones, apart from the -1 of a field that
// does not parse.
struct FromCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> lines; // the answer's header lines
    int rc;
    bool sha256, sha512;
};

void PrintTo(const FromCase &f, std::ostream *os) { *os << f.name; }

class DigestFieldFrom : public ::testing::TestWithParam<FromCase> {};

TEST_P(DigestFieldFrom, JoinsEveryLineOfTheFieldAndNoOther) {
    const FromCase &k = GetParam();
    drannel_collect c;
    drannel_collect_init(&c, 0);
    for (const auto &l : k.lines) ASSERT_EQ(drannel_collect_header(&c, l.first.c_str(), l.second.c_str()), 0);
    digest_field f;
    // As in DigestField, the filler proves that the flags are cleared even when the field is
    // absent and there is nothing to parse.
    std::memset(&f, 0x55, sizeof f);
    EXPECT_EQ(digest_field_from(&c.hdrs, "Repr-Digest", &f), k.rc);
    EXPECT_EQ(f.have[DIGEST_SHA256], k.sha256);
    EXPECT_EQ(f.have[DIGEST_SHA512], k.sha512);
    if (k.sha512) {
        EXPECT_EQ(hex_of(f.md[DIGEST_SHA512], 64), digest_of(DIGEST_SHA512, kHelloBody));
    }
    drannel_collect_free(&c);
}

// Field names match in any case but only as a whole, so Repr-Digests and Content-Digest do not
// count. Empty lines are left out of the joining, since an empty member would break the
// Dictionary. In the last row the first line already ends in a comma, so joining adds a second and
// the whole field is refused.
INSTANTIATE_TEST_SUITE_P(
    Answers, DigestFieldFrom,
    ::testing::Values(
        FromCase{"one_line", {{"Content-Type", "text/plain"}, {"Repr-Digest", s256}}, 0, true, false},
        FromCase{"two_lines_in_any_case",
                 {{"repr-digest", s256}, {"ETag", "\"x\""}, {"REPR-DIGEST", s512}}, 0, true, true},
        FromCase{"an_empty_line_passed_over", {{"Repr-Digest", ""}, {"Repr-Digest", s512}}, 0, false,
                 true},
        FromCase{"none", {{"Content-Digest", s256}, {"Repr-Digests", s256}}, 1, false, false},
        FromCase{"no_headers", {}, 1, false, false},
        FromCase{"only_empty_lines", {{"Repr-Digest", ""}}, 1, false, false},
        FromCase{"a_bad_line_spoils_the_field", {{"Repr-Digest", s256}, {"Repr-Digest", "SHA-512=:A:"}},
                 -1, false, false},
        FromCase{"lines_that_only_join_badly", {{"Repr-Digest", s256 + ","}, {"Repr-Digest", s512}}, -1,
                 false, false}),
    [](const auto &row) { return std::string(row.param.name); });

// Every allocation libcrypto makes for a digest fails in turn. A failure is
// a -1 from the call that met it (unless libcrypto works around it: then the
// digest is still right), never a wrong digest, and nothing is left
// allocated. The first pass lets libcrypto make what it keeps for the
// process and the thread (its method cache, the thread's error queue); the
// second counts.
TEST(DigestMemory, EveryLibcryptoAllocationFailingIsAFailureThatLeaksNothing) {
    ASSERT_TRUE(g_hooked) << "libcrypto allocated before the hooks were set";
    // libcrypto's one-time initialisation, which fails for good when an
    // allocation of its fails, is done first.
    ASSERT_EQ(digest_of(DIGEST_SHA256, "abc"), kAbc256);
    ASSERT_EQ(digest_of(DIGEST_SHA512, "abc"), kAbc512);
    for (int pass = 0; pass < 2; pass++)
        for (digest_alg a : {DIGEST_SHA256, DIGEST_SHA512}) {
            const std::string right = a == DIGEST_SHA256 ? kAbc256 : kAbc512;
            long failures = 0;
            // The loop has no bound of its own: it ends at the first k that the digest never
            // reaches. With three allocations, k of 0, 1 and 2 each fail one, and k of 3 is
            // counted down to 0 without failing anything, so injected is false.
            for (long k = 0;; k++) {
                long live = g_live;
                g_fail_in = k;
                std::string got = digest_of(a, "abc");
                // Has to be read before the reset on the next line, which would make it look
                // injected each time. The reset in turn keeps a leftover countdown from failing an
                // allocation outside the measured call.
                bool injected = g_fail_in < 0;
                g_fail_in = -1;
                // In the first pass blocks that libcrypto keeps for later would look like leaks,
                // so only the second compares the count.
                if (pass >= 1) {
                    EXPECT_EQ(g_live, live) << digest_name(a) << ": allocation " << k << " failing leaks, pass " << pass;
                }
                // With nothing failed the digest has to be right, which also shows that the
                // failures before it left no lasting damage.
                if (!injected) {
                    EXPECT_EQ(got, right);
                    break;
                }
                // A right digest despite the failure is accepted, as libcrypto may do without the
                // block. Anything else must be one of digest_of's error texts; a wrong hexadecimal
                // string holds no "failed" and is caught here.
                if (got != right) {
                    EXPECT_NE(got.find("failed"), std::string::npos)
                        << digest_name(a) << ": allocation " << k << " failed, and the digest is " << got;
                    failures++;
                }
            }
            // Guards against a test that passes without testing: if the hooks were never reached,
            // or each failure were swallowed, the count would stay 0. It starts anew for each
            // algorithm in each pass.
            EXPECT_GE(failures, 1) << digest_name(a) << ": no allocation failing made a failure";
        }
}

} // namespace
