// SPDX-License-Identifier: MIT
// The response collector fed random sequences of header and body calls under
// a random cap, checked against a model after every call: the body never
// grows past max when max != 0, the result is 1 exactly when a byte had to be
// refused, truncated goes to 1 only with a refused byte, and stopped (set only
// when the heap refuses, which cannot happen here) stays 0.
//
// Input: two bytes of cap (0 means none), then operations. An operation byte
// with the top bit clear is a body chunk of (byte * 3) bytes taken from the
// input (0 included); with the top bit set it is a header: the next bytes up
// to a NUL are the name and up to the following NUL the value; bit 6 makes it
// ":status", bit 5 passes a null value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drannel-http-util.h"
#include "fuzz_check.h"

namespace {

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t max = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1] & 0x0F) << 8);
    data += 2;
    size -= 2;

    drannel_collect c;
    std::memset(&c, 0xA5, sizeof c);  // init must overwrite everything
    drannel_collect_init(&c, max);
    if (c.body.p || c.body.n || c.hdrs.p || c.hdrs.n || c.code || c.max != max ||
        c.truncated || c.stopped)
        FUZZ_FAIL();

    std::string body;        // what the model says the body holds
    std::string block;       // the model's header block
    bool truncated = false;
    long code = 0;
    std::vector<std::pair<std::string, std::string>> seen;

    while (size > 0) {
        const unsigned op = *data++;
        size--;
        if ((op & 0x80) == 0) {
            size_t n = op * 3;
            if (n > size) n = size;
            // Exact-size chunk: reading past it is an ASan report.
            auto *chunk = static_cast<uint8_t *>(std::malloc(n ? n : 1));
            if (n) std::memcpy(chunk, data, n);
            data += n;
            size -= n;
            const size_t before = body.size();
            int want = 0;
            if (max && before + n > max) {
                body.append(reinterpret_cast<char *>(chunk), max > before ? max - before : 0);
                truncated = true;
                want = 1;
            } else {
                body.append(reinterpret_cast<char *>(chunk), n);
            }
            const int r = drannel_collect_body(&c, n ? chunk : nullptr, n);
            std::free(chunk);
            if (r != want) FUZZ_FAIL();
        } else {
            std::string name = take_text(data, size);
            std::string value = take_text(data, size);
            if (op & 0x40) name = ":status";
            const bool null_value = (op & 0x20) != 0 && name != ":status";
            char *nm = static_cast<char *>(std::malloc(name.size() + 1));
            std::memcpy(nm, name.c_str(), name.size() + 1);
            char *val = static_cast<char *>(std::malloc(value.size() + 1));
            std::memcpy(val, value.c_str(), value.size() + 1);
            const int r = drannel_collect_header(&c, nm, null_value ? nullptr : val);
            if (r != 0) FUZZ_FAIL();
            if (name == ":status") {
                code = std::strtol(val, nullptr, 10);
            } else {
                const std::string v = null_value ? std::string() : value;
                block += name;
                block.push_back('\0');
                block += v;
                block.push_back('\0');
                seen.emplace_back(name, v);
            }
            std::free(val);
            std::free(nm);
        }
        // The invariants, after every call.
        if (max && c.body.n > max) FUZZ_FAIL();
        if (c.body.n != body.size()) FUZZ_FAIL();
        if (c.body.n && std::memcmp(c.body.p, body.data(), body.size()) != 0) FUZZ_FAIL();
        if (c.body.p && c.body.p[c.body.n] != 0) FUZZ_FAIL();
        if ((c.truncated != 0) != truncated) FUZZ_FAIL();
        if (c.stopped != 0) FUZZ_FAIL();
        if (c.code != code) FUZZ_FAIL();
        if (c.hdrs.n != block.size()) FUZZ_FAIL();
        if (c.hdrs.n && std::memcmp(c.hdrs.p, block.data(), block.size()) != 0) FUZZ_FAIL();
    }

    // Every stored header can be found again in the block, first one winning.
    for (const auto &h : seen) {
        const char *v = drannel_hdrs_get(&c.hdrs, h.first.c_str());
        if (!v) FUZZ_FAIL();
        for (const auto &e : seen) {
            if (e.first.size() != h.first.size()) continue;
            bool eq = true;
            for (size_t i = 0; i < e.first.size() && eq; i++) {
                auto f = [](unsigned char x) { return x >= 'A' && x <= 'Z' ? x + 32 : x; };
                eq = f(static_cast<unsigned char>(e.first[i])) ==
                     f(static_cast<unsigned char>(h.first[i]));
            }
            if (eq) {
                if (e.second != v) FUZZ_FAIL();
                break;
            }
        }
    }

    drannel_collect_free(&c);
    if (c.body.p || c.body.n || c.hdrs.p || c.hdrs.n) FUZZ_FAIL();
    drannel_collect_free(&c);  // twice is harmless
    return 0;
}
