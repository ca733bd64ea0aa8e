// The libcurl transport's header handling (its header callback and the
// release of the collected headers) through its test-only entry point, on
// arbitrary raw header sections: status lines, interim responses, lines
// without a colon, blanks, tabs, CR and LF anywhere, overlong lines. Checked
// against a model of the line rules: a new status line forgets the headers
// before it, the name is everything before the first colon, the value loses
// its leading blanks and tabs and its trailing blanks, tabs, CRs and LFs,
// ":status" comes first, and a stop from the receiver ends the delivery.
//
// Input: one byte, the call after which the receiver asks to stop (0: never),
// then the raw header bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "fuzz_check.h"
#include "drannel_http_curl_internal.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Sink {
    Pairs got;
    size_t stop_at = 0;  // 1-based call that returns non-zero; 0: never
};

int on_header(void *u, const char *name, const char *value) {
    auto *s = static_cast<Sink *>(u);
    if (!name || !value) FUZZ_FAIL();
    s->got.emplace_back(name, value);  // reads both strings to their NUL
    return s->stop_at && s->got.size() == s->stop_at ? 1 : 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// What a receiver should see. A header line holding a NUL byte ends the
// transfer before anything is delivered (*has_nul), since the transport keeps
// NUL-separated entries and such a line could not come out whole.
Pairs model(const std::string &raw, bool *has_nul) {
    long status = 0;
    Pairs hs;
    *has_nul = false;
    size_t at = 0;
    while (at < raw.size()) {
        size_t e = raw.find('\n', at);
        e = e == std::string::npos ? raw.size() : e + 1;
        const std::string line = raw.substr(at, e - at);
        at = e;
        if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) {
            hs.clear();
            const size_t sp = line.find(' ');
            if (sp == std::string::npos) {
                status = 0;
            } else {
                // The status digits are read from at most 63 bytes after the
                // blank; more white space or zeros than that is no status.
                std::string num = line.substr(sp + 1, 63);
                status = std::strtol(num.c_str(), nullptr, 10);
            }
            continue;
        }
        const size_t c = line.find(':');
        if (c == std::string::npos) continue;
        if (line.find('\0') != std::string::npos) {
            *has_nul = true;
            return {};
        }
        size_t v = c + 1, end = line.size();
        while (v < end && blank(line[v])) v++;
        while (end > v && (blank(line[end - 1]) || line[end - 1] == '\r' || line[end - 1] == '\n'))
            end--;
        hs.emplace_back(line.substr(0, c), line.substr(v, end - v));
    }
    hs.insert(hs.begin(), {":status", std::to_string(status)});
    return hs;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Sink s;
    s.stop_at = data[0] % 8;
    const std::string raw(reinterpret_cast<const char *>(data + 1), size - 1);
    // Exact-size copy of the section: reading past it is an ASan report.
    auto *buf = static_cast<unsigned char *>(std::malloc(raw.size() ? raw.size() : 1));
    if (!raw.empty()) std::memcpy(buf, raw.data(), raw.size());

    const int r = drannel_curl_fuzz_headers(buf, raw.size(), on_header, &s);
    bool has_nul = false;
    Pairs want = model(raw, &has_nul);
    if (has_nul) {
        if (r != -1 || !s.got.empty()) FUZZ_FAIL();
    } else {
        const bool stops = s.stop_at && s.stop_at <= want.size();
        if (r != (stops ? 1 : 0)) FUZZ_FAIL();
        if (stops) want.resize(s.stop_at);
        if (s.got != want) FUZZ_FAIL();
    }

    // Without a receiver the headers are collected and dropped.
    if (drannel_curl_fuzz_headers(buf, raw.size(), nullptr, nullptr) != (has_nul ? -1 : 0))
        FUZZ_FAIL();
    std::free(buf);
    return 0;
}
