// SPDX-License-Identifier: MIT
// drannel_header_get over arbitrary request header arrays and drannel_hdrs_get
// over arbitrary collected header blocks, including blocks cut inside an entry
// and blocks without the buffer's terminating NUL. Every line and block is an
// exact-size heap copy, so any read past its end is an ASan report.
//
// Input: a control byte, the wanted name up to the first 0x01 byte, then the
// rest. For the request the rest is split into lines at NUL bytes (a line that
// is exactly "\x02" stands for a null entry); for the block the rest is the
// block content as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drannel-http-util.h"
#include "fuzz_check.h"

namespace {

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool same(const unsigned char *x, const unsigned char *y, size_t k) {
    for (size_t i = 0; i < k; i++)
        if (fold(x[i]) != fold(y[i])) return false;
    return true;
}

const char *model_header_get(const std::vector<char *> &lines, const std::string &name) {
    if (name.empty()) return nullptr;
    const size_t k = name.size();
    for (char *l : lines) {
        if (!l) continue;
        const size_t ll = std::strlen(l);
        if (ll < k + 1) continue;
        if (!same(reinterpret_cast<unsigned char *>(l),
                  reinterpret_cast<const unsigned char *>(name.data()), k))
            continue;
        if (l[k] != ':') continue;
        size_t i = k + 1;
        while (l[i] == ' ' || l[i] == '\t') i++;
        return l + i;
    }
    return nullptr;
}

// Walks only the complete entries (both NULs within n). Sets *complete to
// whether the content consists of complete entries only.
const unsigned char *model_hdrs_get(const unsigned char *p, size_t n, const std::string &name,
                                    bool *complete) {
    size_t at = 0;
    *complete = true;
    while (at < n) {
        const void *z1 = std::memchr(p + at, 0, n - at);
        if (!z1) break;
        const size_t v = static_cast<size_t>(static_cast<const unsigned char *>(z1) - p) + 1;
        if (v >= n) break;
        const void *z2 = std::memchr(p + v, 0, n - v);
        if (!z2) break;
        const size_t nn = v - 1 - at;
        if (nn == name.size() &&
            same(p + at, reinterpret_cast<const unsigned char *>(name.data()), nn))
            return p + v;
        at = static_cast<size_t>(static_cast<const unsigned char *>(z2) - p) + 1;
    }
    if (at < n) *complete = false;
    return nullptr;
}

void check_request(const std::string &name, const uint8_t *rest, size_t size) {
    std::vector<char *> lines;
    size_t i = 0;
    while (i <= size && lines.size() < 64) {
        const void *z = std::memchr(rest + i, 0, size - i);
        const size_t e = z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - rest) : size;
        if (e - i == 1 && rest[i] == 2) {
            lines.push_back(nullptr);
        } else {
            char *l = static_cast<char *>(std::malloc(e - i + 1));
            std::memcpy(l, rest + i, e - i);
            l[e - i] = 0;
            lines.push_back(l);
        }
        if (!z) break;
        i = e + 1;
    }
    char *nm = static_cast<char *>(std::malloc(name.size() + 1));
    std::memcpy(nm, name.c_str(), name.size() + 1);

    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.headers = lines.data();
    rq.header_count = lines.size();
    const char *got = drannel_header_get(&rq, nm);
    if (got != model_header_get(lines, name)) FUZZ_FAIL();
    if (drannel_header_get(nullptr, nm) != nullptr) FUZZ_FAIL();
    if (drannel_header_get(&rq, nullptr) != nullptr) FUZZ_FAIL();
    rq.header_count = 0;
    if (drannel_header_get(&rq, nm) != nullptr) FUZZ_FAIL();

    std::free(nm);
    for (char *l : lines) std::free(l);
}

void check_block(const std::string &name, const uint8_t *rest, size_t size, bool final_nul) {
    // With final_nul the block keeps the buffer invariant (a NUL after the
    // content); without it the allocation ends with the content itself.
    const size_t alloc = size + (final_nul ? 1 : 0);
    auto *p = static_cast<unsigned char *>(std::malloc(alloc ? alloc : 1));
    if (size) std::memcpy(p, rest, size);
    if (final_nul) p[size] = 0;
    drannel_buf b{p, size, alloc};
    char *nm = static_cast<char *>(std::malloc(name.size() + 1));
    std::memcpy(nm, name.c_str(), name.size() + 1);

    const auto *got = reinterpret_cast<const unsigned char *>(drannel_hdrs_get(&b, nm));
    bool complete = true;
    const unsigned char *want = model_hdrs_get(p, size, name, &complete);
    if (want) {
        if (got != want) FUZZ_FAIL();
    } else if (got) {
        // Only a trailing, incomplete entry may have matched, and what the
        // caller gets must still be a string that ends inside the block.
        if (complete) FUZZ_FAIL();
        if (got < p || got >= p + alloc) FUZZ_FAIL();
        if (!std::memchr(got, 0, static_cast<size_t>(p + alloc - got))) FUZZ_FAIL();
    }
    if (drannel_hdrs_get(nullptr, nm) != nullptr) FUZZ_FAIL();
    if (drannel_hdrs_get(&b, nullptr) != nullptr) FUZZ_FAIL();
    drannel_buf empty{p, 0, alloc};
    if (drannel_hdrs_get(&empty, nm) != nullptr) FUZZ_FAIL();
    drannel_buf none{};
    if (drannel_hdrs_get(&none, nm) != nullptr) FUZZ_FAIL();

    std::free(nm);
    std::free(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned ctl = data[0];
    data++;
    size--;
    const void *sep = std::memchr(data, 1, size);
    const size_t k = sep ? static_cast<size_t>(static_cast<const uint8_t *>(sep) - data) : size;
    // A name is a C string: it ends at its first NUL.
    const std::string name(reinterpret_cast<const char *>(data),
                           strnlen(reinterpret_cast<const char *>(data), k));
    const uint8_t *rest = sep ? data + k + 1 : data + size;
    const size_t rsize = sep ? size - k - 1 : 0;

    check_request(name, rest, rsize);
    check_block(name, rest, rsize, (ctl & 1) == 0);
    return 0;
}
