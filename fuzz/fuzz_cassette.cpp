// SPDX-License-Identifier: MIT
// The cassette loader on any text: it never crashes, and a cassette it
// accepts replays what the file says. Every accepted file is read a second
// time here, independently (nlohmann's DOM and a base64 decoder of this
// file's own), and each exchange is replayed in file order through the
// session's player: the result, the status, every header line (name and
// value as the fake reads a line), the body bytes and a failure's message
// must be those of the file. The entry count must be the file's.
//
// Input: the cassette text itself. Side files are looked up in a directory
// that does not exist, so a body naming one is always refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "drannel/cassette.hpp"
#include "fuzz_check.h"

namespace {

namespace cd = drannel::testing::cassette_detail;
using json = nlohmann::json;

// Plain base64, for a text the loader already found well-formed.
std::string unbase64(const std::string &s) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else break;  // padding
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 255);
        }
    }
    return out;
}

std::string line_of(const json &l) {
    return l.is_string() ? l.get<std::string>() : unbase64(l["base64"].get<std::string>());
}

std::string body_of(const json &o) {
    if (!o.contains("body")) return "";
    const json &b = o["body"];
    return b.contains("text") ? b["text"].get<std::string>() : unbase64(b["base64"].get<std::string>());
}

struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

int on_header(void *u, const char *name, const char *value) {
    static_cast<Seen *>(u)->headers.emplace_back(name, value);
    return 0;
}

int on_body(void *u, const void *d, size_t n) {
    static_cast<Seen *>(u)->body.append(static_cast<const char *>(d), n);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<cd::entry> entries;
    const std::string problem = cd::parse_cassette(text, "/nonexistent/fuzz", &entries);
    const json doc = json::parse(text, nullptr, false);
    if (!problem.empty()) {
        if (!entries.empty()) FUZZ_FAIL();  // a refusal leaves nothing
        return 0;
    }
    if (doc.is_discarded() || !doc.is_object()) FUZZ_FAIL();
    const json &xs = doc["exchanges"];
    if (entries.size() != xs.size()) FUZZ_FAIL();

    cd::player p(std::move(entries), {});
    for (const json &x : xs) {
        const json &rq = x["request"];
        const std::string method = rq["method"].get<std::string>();
        const std::string url = line_of(rq["url"]);
        drannel_http_request r{};
        r.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        r.method = method.c_str();
        r.url = url.c_str();
        Seen seen;
        r.on_header = on_header;
        r.on_body = on_body;
        r.user = &seen;
        const cd::entry *e = p.take(&r, true);
        if (!e) FUZZ_FAIL();  // every exchange is found, in file order
        long code = -1;
        char *err = nullptr;
        const int rc = cd::player::deliver(*e, &r, &code, &err);
        if (x.contains("error")) {
            if (rc != -1 || code != 0 || !err || line_of(x["error"]) != err) FUZZ_FAIL();
            if (!seen.headers.empty() || !seen.body.empty()) FUZZ_FAIL();
            std::free(err);
            continue;
        }
        if (rc != 0 || err) FUZZ_FAIL();
        const json &rs = x["response"];
        const long status = rs["status"].get<long>();
        if (code != status) FUZZ_FAIL();
        std::vector<std::pair<std::string, std::string>> want = {{":status", std::to_string(status)}};
        if (rs.contains("headers"))
            for (const json &l : rs["headers"]) {
                const std::string line = line_of(l);
                const size_t colon = line.find(':');
                size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') v++;
                want.emplace_back(line.substr(0, colon), line.substr(v));
            }
        if (seen.headers != want) FUZZ_FAIL();
        if (seen.body != body_of(rs)) FUZZ_FAIL();
    }
    for (size_t i = 0; i < p.size(); i++)
        if (!p.used(i)) FUZZ_FAIL();
    return 0;
}
