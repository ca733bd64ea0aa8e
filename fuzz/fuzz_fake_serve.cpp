// SPDX-License-Identifier: MIT
// The fake transport serving random requests: file routes under every range
// policy with random Range values, canned routes with random header texts,
// failing routes, unscripted URLs and random methods. Checked: no byte
// outside the file is delivered; Content-Range and Content-Length describe
// exactly the bytes delivered; a HEAD gets the status and header lines of the
// GET; the callback order of the contract; the counters; and the request
// summary is strict JSON (UTF-8 checked whenever the texts it holds are
// valid UTF-8) whose members are the request's own texts.
//
// Input: a control byte (route kind, method choice, flags), the range policy
// byte, the file length byte, that many file bytes, then NUL-separated
// sections: method, URL, Range value, canned header text, and any further
// request header lines (one that is exactly "\x02" is a null entry).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drannel-http-util.h"
#include "fuzz_check.h"
#include "drannel-http.h"
#include "json_check.h"

namespace {

struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;  // ":status" included
    std::string body;
    bool bad_order = false;
    size_t biggest_chunk = 0;
};

int on_header(void *u, const char *n, const char *v) {
    auto *s = static_cast<Seen *>(u);
    if (!n || !v) s->bad_order = true;
    // ":status" first, exactly once, and no header after a body piece.
    const bool status = n && std::strcmp(n, ":status") == 0;
    if (status != s->headers.empty() || !s->body.empty()) s->bad_order = true;
    s->headers.emplace_back(n ? n : "", v ? v : "");
    return 0;
}

int on_body(void *u, const void *d, size_t n) {
    auto *s = static_cast<Seen *>(u);
    if (s->headers.empty()) s->bad_order = true;
    s->body.append(static_cast<const char *>(d), n);
    if (n > s->biggest_chunk) s->biggest_chunk = n;
    return 0;
}

const std::string *find_header(const Seen &s, const char *name) {
    for (size_t i = 1; i < s.headers.size(); i++)
        if (s.headers[i].first == name) return &s.headers[i].second;
    return nullptr;
}

// A whole unsigned decimal number, nothing else.
bool whole_number(const std::string &t, unsigned long long &v) {
    if (t.empty() || t.size() > 19) return false;
    v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// The rule for a caller's header line, written out again as the model: a
// token name directly followed by its colon or semicolon (or nothing at
// all), and no control byte but tab anywhere. An empty line passes.
bool line_sendable(const char *l) {
    static const char extra[] = "!#$%&'*+-.^_`|~";
    const char *p = l;
    for (; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum && !std::strchr(extra, c)) break;
    }
    if (*p && *p != ':' && *p != ';') return false;
    if (p == l && *p) return false;
    for (; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    }
    return true;
}

bool is_write(const std::string &m) {
    static const char *const w[] = {"PUT",  "MKCOL", "DELETE", "MOVE", "COPY",
                                    "PROPPATCH", "LOCK", "UNLOCK", "POST"};
    for (const char *x : w)
        if (m == x) return true;
    return false;
}

// The Range value the fake reads: the first line named range (any case),
// the colon right after the name, leading blanks and tabs skipped.
const char *range_of(const std::vector<const char *> &lines) {
    for (const char *l : lines) {
        if (!l) continue;
        size_t i = 0;
        for (; i < 5; i++) {
            char c = l[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (c != "range"[i]) break;
        }
        if (i < 5 || l[5] != ':') continue;
        const char *v = l + 6;
        while (*v == ' ' || *v == '\t') v++;
        return v;
    }
    return nullptr;
}

// The canned header lines that deliver: split at newlines, name before the
// first colon, leading spaces off the value, one trailing CR off, names up to
// 127 and values up to 511 bytes.
std::vector<std::pair<std::string, std::string>> canned_lines(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t e = text.find('\n', i);
        if (e == std::string::npos) e = text.size();
        const std::string line = text.substr(i, e - i);
        i = e + 1;
        const size_t c = line.find(':');
        if (c == std::string::npos) continue;
        std::string name = line.substr(0, c);
        size_t v = c + 1;
        while (v < line.size() && line[v] == ' ') v++;
        std::string value = line.substr(v);
        if (!value.empty() && value.back() == '\r') value.pop_back();
        if (name.size() <= 127 && value.size() <= 511) out.emplace_back(name, value);
    }
    return out;
}

struct Exchange {
    int r = 0;
    long code = -7;
    char *err = nullptr;
    Seen seen;
};

void check_file_answer(const Exchange &x, const std::string &file, bool head, bool range_used,
                       int policy, const char *range) {
    const unsigned long long len = file.size();
    const std::string *cl = find_header(x.seen, "Content-Length");
    const std::string *cr = find_header(x.seen, "Content-Range");
    const std::string *ar = find_header(x.seen, "Accept-Ranges");
    unsigned long long v = 0;
    if (head && !x.seen.body.empty()) FUZZ_FAIL();

    // Where the delivered bytes come from, and how many a GET carries.
    unsigned long long off = 0, count = 0;
    bool described = false;
    if (x.code == 200) {
        if (!cl || !whole_number(*cl, v) || v != len || cr || !ar || *ar != "bytes" ||
            x.seen.headers.size() != 3)
            FUZZ_FAIL();
        off = 0;
        count = len;
        described = true;
    } else if (cr) {
        long long a, b, t;
        if (drannel_content_range(cr->c_str(), &a, &b, &t) != 0) FUZZ_FAIL();
        if (t < 0 || static_cast<unsigned long long>(t) != len) FUZZ_FAIL();
        if (a == -1) {
            // The unsatisfiable form: nothing delivered, no length line.
            if (b != -1 || cl || x.code == 206) FUZZ_FAIL();
            count = 0;
        } else {
            if (b < a || static_cast<unsigned long long>(b) >= len) FUZZ_FAIL();
            off = static_cast<unsigned long long>(a);
            count = static_cast<unsigned long long>(b - a + 1);
            if (!cl || !whole_number(*cl, v) || v != count) FUZZ_FAIL();
        }
        described = true;
    } else if (x.code == 206) {
        FUZZ_FAIL();  // a partial answer must say which part
    }
    if (!described) {
        // An answer of the implementer's own choosing: whatever it says
        // about lengths must hold, and it may not deliver file bytes.
        if (!x.seen.body.empty()) FUZZ_FAIL();
        if (cl && (!whole_number(*cl, v) || v != 0)) FUZZ_FAIL();
    }
    if (!head) {
        if (x.seen.body.size() != count) FUZZ_FAIL();
        if (count && file.compare(off, count, x.seen.body) != 0) FUZZ_FAIL();
    }
    if (x.code != 200 && x.code != 206 && x.code != 416 && described) FUZZ_FAIL();

    // Where the rules fix the answer, it must be that answer.
    const bool ranged = range_used && range && policy != 0 && std::strncmp(range, "bytes=", 6) == 0;
    if (!ranged) {
        if (x.code != 200) FUZZ_FAIL();
        return;
    }
    // The list after "bytes=": elements split at commas, blanks and tabs
    // trimmed, empty ones dropped; each must be digits, a minus sign and
    // maybe digits, or a minus sign and digits. Anything else is no range.
    std::vector<std::string> elems;
    {
        const std::string list(range + 6);
        size_t i = 0;
        while (i <= list.size()) {
            size_t e = list.find(',', i);
            if (e == std::string::npos) e = list.size();
            std::string el = list.substr(i, e - i);
            const size_t b = el.find_first_not_of(" \t");
            el = b == std::string::npos ? "" : el.substr(b, el.find_last_not_of(" \t") - b + 1);
            if (!el.empty()) elems.push_back(el);
            i = e + 1;
        }
    }
    bool valid = !elems.empty();
    for (const std::string &el : elems) {
        const size_t dash = el.find('-');
        const bool digits_before = el.find_first_not_of("0123456789") == dash;
        const std::string after = dash == std::string::npos ? "" : el.substr(dash + 1);
        const bool digits_after = after.find_first_not_of("0123456789") == std::string::npos;
        if (dash == std::string::npos || !digits_before || !digits_after ||
            (dash == 0 && after.empty()))
            valid = false;
    }
    if (!valid) {
        if (x.code != 200) FUZZ_FAIL();
        return;
    }
    // The suffix form of RFC 7233 ("bytes=-0" included) and a last position
    // below the first are open: for those only the rules above hold.
    const std::string &el = elems[0];
    if (el[0] == '-') return;
    const long long first = std::strtoll(el.c_str(), nullptr, 10);
    long long last = static_cast<long long>(len) - 1;
    const size_t dash = el.find('-');
    if (dash + 1 < el.size()) last = std::strtoll(el.c_str() + dash + 1, nullptr, 10);
    if (last < first) return;
    const auto slen = static_cast<long long>(len);
    if (first >= slen || (policy == 2 && last >= slen)) {
        if (x.code != 416 || !cr || *cr != "bytes */" + std::to_string(len)) FUZZ_FAIL();
        if (x.seen.headers.size() != 2) FUZZ_FAIL();
        return;
    }
    if (last > slen - 1) last = slen - 1;
    if (x.code != 206 || off != static_cast<unsigned long long>(first) ||
        count != static_cast<unsigned long long>(last - first + 1) || x.seen.headers.size() != 3)
        FUZZ_FAIL();
}

void check_summary(const drannel_http_request &rq, const std::vector<std::string> &texts) {
    const char *sum = drannel_fake_last_request();
    if (!sum) FUZZ_FAIL();
    bool utf8 = true;
    for (const auto &t : texts) utf8 = utf8 && jcheck::valid_utf8(t);
    jcheck::Value v;
    // With texts that are not UTF-8, the bytes pass through unchanged and
    // everything else must still be strict JSON.
    if (!jcheck::parse(sum, v, utf8)) FUZZ_FAIL();
    // One line: every control byte of the texts is escaped.
    if (std::strchr(sum, '\n')) FUZZ_FAIL();
    if (v.kind != jcheck::Value::Object || v.members.size() != 5) FUZZ_FAIL();
    const auto &k = v.keys;
    const auto &m = v.members;
    if (k[0] != "method" || m[0].kind != jcheck::Value::String ||
        m[0].text != rq.method)
        FUZZ_FAIL();
    if (k[1] != "url" || m[1].kind != jcheck::Value::String ||
        m[1].text != rq.url)
        FUZZ_FAIL();
    if (k[2] != "headers" || m[2].kind != jcheck::Value::Array ||
        m[2].items.size() != rq.header_count)
        FUZZ_FAIL();
    for (size_t i = 0; i < rq.header_count; i++) {
        const auto &e = m[2].items[i];
        const char *line = rq.headers[i] ? rq.headers[i] : "";
        if (e.kind != jcheck::Value::String || e.text != line) FUZZ_FAIL();
    }
    if (k[3] != "body_len" || m[3].kind != jcheck::Value::Number ||
        m[3].text != std::to_string(rq.body_len))
        FUZZ_FAIL();
    if (k[4] != "credentials" || m[4].kind != jcheck::Value::Bool ||
        m[4].b != (rq.username != nullptr))
        FUZZ_FAIL();
}

char *heap_copy(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const unsigned ctl = data[0];
    const unsigned pol = data[1];
    size_t flen = data[2];
    data += 3;
    size -= 3;
    if (flen > size) flen = size;
    const std::string file(reinterpret_cast<const char *>(data), flen);
    data += flen;
    size -= flen;
    std::string method = take_text(data, size);
    const std::string url = take_text(data, size);
    const std::string range = take_text(data, size);
    const std::string canned = take_text(data, size);
    std::vector<std::string> extra;
    std::vector<bool> extra_null;
    while (size > 0 && extra.size() < 12) {
        extra.push_back(take_text(data, size));
        extra_null.push_back(extra.back() == "\x02");
    }

    const int kind = ctl & 3;  // 0 file, 1 canned, 2 unscripted, 3 failing
    switch ((ctl >> 2) & 3) {
    case 0: method = "GET"; break;
    case 1: method = "HEAD"; break;
    case 2: break;  // the input's own method
    default: method = (ctl & 0x40) ? "POST" : "get"; break;
    }
    const int policy = (pol & 0x80) ? static_cast<int>(pol) - 200 : static_cast<int>(pol % 3);
    const bool with_range = (ctl & 0x10) != 0;
    const bool creds = (ctl & 0x20) != 0;

    drannel_fake_reset();
    if (drannel_fake_calls(nullptr, nullptr) != 0 || drannel_fake_last_request()) FUZZ_FAIL();
    char *u = heap_copy(url);
    const auto *fbytes = reinterpret_cast<const unsigned char *>(file.data());
    const long canned_code = 100 + static_cast<long>(pol);
    switch (kind) {
    case 0:
        if (drannel_fake_file(u, flen ? fbytes : nullptr, flen, policy) != 0) FUZZ_FAIL();
        break;
    case 1:
        if (drannel_fake_set("GET", u, canned_code, canned.c_str(), flen ? fbytes : nullptr,
                             flen) != 0)
            FUZZ_FAIL();
        break;
    case 3:
        if (drannel_fake_fail(method.c_str(), u, canned.empty() ? nullptr : canned.c_str()) != 0)
            FUZZ_FAIL();
        break;
    default: break;
    }

    // The request's texts, each an exact-size heap block.
    std::vector<std::string> line_texts;
    std::vector<char *> owned;
    std::vector<const char *> lines;
    if (with_range) {
        line_texts.push_back(((ctl & 0x40) ? "range: " : "Range: ") + range);
        owned.push_back(heap_copy(line_texts.back()));
        lines.push_back(owned.back());
    }
    for (size_t i = 0; i < extra.size(); i++) {
        if (extra_null[i]) {
            line_texts.push_back("");
            lines.push_back(nullptr);
            continue;
        }
        line_texts.push_back(extra[i]);
        owned.push_back(heap_copy(extra[i]));
        lines.push_back(owned.back());
    }
    char *m = heap_copy(method);
    std::string body_bytes(pol & 0x3F, 'b');

    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE + (ctl & 0x80 ? 8 : 0);
    rq.method = m;
    rq.url = u;
    rq.headers = lines.data();
    rq.header_count = lines.size();
    rq.body = body_bytes.data();
    rq.body_len = body_bytes.size();
    rq.username = creds ? "" : nullptr;
    rq.password = creds ? nullptr : "ignored";
    rq.on_header = on_header;
    rq.on_body = on_body;

    Exchange x;
    {
        Seen s;
        rq.user = &s;
        const drannel_http *h = drannel_http_fake();
        x.r = h->request(h->ctx, &rq, &x.code, &x.err);
        x.seen = s;
        if (s.bad_order || s.biggest_chunk > 65536) FUZZ_FAIL();
    }

    bool lines_ok = true;
    for (const char *l : lines) lines_ok = lines_ok && (!l || line_sendable(l));
    const char *refusal = !drannel_method_ok(m) ? "fake: bad method"
                        : !lines_ok             ? "fake: bad header"
                                                : nullptr;
    if (refusal) {
        if (x.r != -1 || !x.err || std::strcmp(x.err, refusal) != 0 || x.code != 0 ||
            !x.seen.headers.empty())
            FUZZ_FAIL();
        if (drannel_fake_calls(nullptr, nullptr) != 0 || drannel_fake_last_request())
            FUZZ_FAIL();
        drannel_http_fake()->free_buf(nullptr, x.err);
    } else {
        if (drannel_fake_calls(nullptr, nullptr) != 1) FUZZ_FAIL();
        if (drannel_fake_writes_sent() != (is_write(method) ? 1u : 0u)) FUZZ_FAIL();
        std::vector<std::string> texts{method, url};
        texts.insert(texts.end(), line_texts.begin(), line_texts.end());
        check_summary(rq, texts);

        const bool get_like = method == "GET" || method == "HEAD";
        if (kind == 3) {
            const std::string want = canned.empty() ? "fake: transport failure" : canned;
            if (x.r != -1 || !x.err || want != x.err || x.code != 0 || !x.seen.headers.empty())
                FUZZ_FAIL();
            drannel_http_fake()->free_buf(nullptr, x.err);
        } else if (kind == 2 || !get_like) {
            if (x.r != 0 || x.code != 404 || x.seen.headers.size() != 1 || !x.seen.body.empty())
                FUZZ_FAIL();
        } else if (kind == 1) {
            auto want = canned_lines(canned);
            want.insert(want.begin(), {":status", std::to_string(canned_code)});
            if (x.r != 0 || x.code != canned_code || x.seen.headers != want ||
                x.seen.body != file)
                FUZZ_FAIL();
        } else {
            if (x.r != 0) FUZZ_FAIL();
            const char *rv = range_of(lines);
            check_file_answer(x, file, method == "HEAD", rv != nullptr, policy, rv);
            if (method == "HEAD") {
                // The GET of the same request: same status, same lines.
                rq.method = "GET";
                Seen s;
                rq.user = &s;
                long code = -7;
                char *err = nullptr;
                const drannel_http *h = drannel_http_fake();
                if (h->request(h->ctx, &rq, &code, &err) != 0 || code != x.code ||
                    s.headers != x.seen.headers || s.bad_order)
                    FUZZ_FAIL();
                if (drannel_fake_calls("GET", u) != 2 || drannel_fake_calls("HEAD", u) != 0)
                    FUZZ_FAIL();
            }
        }
    }

    drannel_fake_reset();
    if (drannel_fake_last_request() || drannel_fake_calls(nullptr, nullptr)) FUZZ_FAIL();
    std::free(m);
    for (char *p : owned) std::free(p);
    std::free(u);
    return 0;
}
