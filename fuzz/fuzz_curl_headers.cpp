// SPDX-License-Identifier: MIT
// The libcurl transport's header handling (its header callback and the
// release of the collected headers) through its test-only entry point, on
// arbitrary raw header sections: status lines, interim responses, trailers,
// folds, lines without a colon, blanks, tabs, CR and LF anywhere, overlong
// lines. Checked against a model written from the rules, not from the code:
// a response is a run of header sections, each ending at an empty line;
// only the first line of a section is its status line (whatever it looks
// like: a line beginning "HTTP/" further down is an ordinary header line);
// a 1xx section is followed by another section, any other section is final
// and nothing after it (trailers) is delivered; a head that never reaches
// the empty line of a final section is a failure that delivers nothing; the
// name is everything before the first colon, the value loses its leading
// blanks and tabs and its trailing blanks, tabs, CRs and LFs; a line that
// begins with a blank or a tab continues the previous header's value,
// joined with one space; ":status" comes first, and a stop from the receiver
// ends the delivery.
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
#include "curl/fuzz.h"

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

bool trailing(char c) { return blank(c) || c == '\r' || c == '\n'; }

enum class End { delivered, zero_byte, cut };

struct Model {
    End end = End::delivered;
    Pairs headers;  // ":status" first
};

// The code of a status line: the number after its first blank, read from at
// most 63 bytes (more white space or zeros than that is no code); 0 for a
// first line that is not "HTTP/..." or has no blank.
long status_of(const std::string &line) {
    if (line.compare(0, 5, "HTTP/") != 0) return 0;
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) return 0;
    return std::strtol(line.substr(sp + 1, 63).c_str(), nullptr, 10);
}

// What a receiver should see.
Model model(const std::string &raw) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < raw.size();) {
        size_t e = raw.find('\n', at);
        e = e == std::string::npos ? raw.size() : e + 1;
        lines.push_back(raw.substr(at, e - at));
        at = e;
    }
    Model m;
    long status = 0;
    Pairs hs;
    bool in_section = false, final_seen = false, can_fold = false;
    for (const std::string &line : lines) {
        const bool empty = line == "\n" || line == "\r\n";
        if (!in_section) {
            if (empty) continue;  // no section opens on an empty line
            in_section = true;
            status = status_of(line);
            hs.clear();
            can_fold = false;
            continue;
        }
        if (empty) {
            if (status >= 100 && status <= 199) {
                in_section = false;  // an interim response: another section follows
                continue;
            }
            final_seen = true;
            break;  // what follows is trailers
        }
        size_t end = line.size();
        while (end > 0 && trailing(line[end - 1])) end--;
        if (blank(line[0])) {
            if (!can_fold) continue;
            size_t v = 0;
            while (v < end && blank(line[v])) v++;
            const std::string more = line.substr(v, end - v);
            if (more.find('\0') != std::string::npos) {
                m.end = End::zero_byte;
                return m;
            }
            std::string &value = hs.back().second;
            if (!more.empty()) value = value.empty() ? more : value + " " + more;
            continue;
        }
        const size_t c = line.find(':');
        if (c == std::string::npos) {
            can_fold = false;
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            m.end = End::zero_byte;
            return m;
        }
        size_t v = c + 1;
        while (v < end && blank(line[v])) v++;
        hs.emplace_back(line.substr(0, c), line.substr(v, end - v));
        can_fold = true;
    }
    if (!final_seen) {
        m.end = End::cut;
        return m;
    }
    m.headers = std::move(hs);
    m.headers.insert(m.headers.begin(), {":status", std::to_string(status)});
    return m;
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
    Model want = model(raw);
    int quiet = 0;  // the result without a receiver
    switch (want.end) {
    case End::zero_byte:
    case End::cut:
        quiet = want.end == End::cut ? -2 : -1;
        if (r != quiet || !s.got.empty()) FUZZ_FAIL();
        break;
    case End::delivered: {
        const bool stops = s.stop_at && s.stop_at <= want.headers.size();
        if (r != (stops ? 1 : 0)) FUZZ_FAIL();
        if (stops) want.headers.resize(s.stop_at);
        if (s.got != want.headers) FUZZ_FAIL();
        break;
    }
    }

    // Without a receiver the headers are collected and dropped.
    if (drannel_curl_fuzz_headers(buf, raw.size(), nullptr, nullptr) != quiet) FUZZ_FAIL();
    std::free(buf);
    return 0;
}
