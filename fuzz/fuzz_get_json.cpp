// SPDX-License-Identifier: MIT
// drannel-get's JSON lines, on arbitrary bytes: a line holding them as a key
// and as a value is one strict JSON object (well-formed UTF-8 included) on
// one line, and bytes that were valid UTF-8 read back unchanged.
#include <string>

#include "fuzz_check.h"
#include "json.h"
#include "json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) {
    const std::string s(reinterpret_cast<const char *>(d), n);
    const std::string key = s.substr(0, s.find('\0')); // json_str takes a C string
    struct json j;
    json_begin(&j);
    json_strn(&j, "v", s.data(), s.size());
    json_str(&j, key.c_str(), "k");
    json_int(&j, "n", static_cast<long long>(n));
    if (json_end(&j) != 0) FUZZ_FAIL();
    std::string line(reinterpret_cast<const char *>(j.b.p), j.b.n);
    json_free(&j);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) FUZZ_FAIL();
    line.pop_back();
    jcheck::Value v;
    if (!jcheck::parse(line, v)) FUZZ_FAIL();
    if (v.kind != jcheck::Value::Object || v.members.empty()) FUZZ_FAIL();
    if (v.keys[0] != "v" || v.members[0].kind != jcheck::Value::String) FUZZ_FAIL();
    if (jcheck::valid_utf8(s) && v.members[0].text != s) FUZZ_FAIL();
    return 0;
}
