// SPDX-License-Identifier: MIT
// Keeping secrets out of a cassette: a host's calls for two users are
// recorded with their bearer tokens named by labels, an API key and a
// refreshed token replaced by placeholders, and a hook that drops what a
// test has no use for; then the cassette replays offline, each user's call
// answered with that user's exchange. The "server" is the kit's mock, so
// the program runs anywhere; a real test records through
// drannel_http_curl(). Exits 0 when every check holds, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drannel/cassette.hpp"
#include "drannel/testing.hpp"

namespace dt = drannel::testing;

namespace {

int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        failures++;
    }
}

// The host code under test: who am I, for one user's token.
std::string whoami(const drannel_http *t, const char *token, const char *api_key) {
    const std::string url = std::string("http://api.test/me?key=") + api_key;
    const char *lines[] = {"Accept: application/json", "X-Tenant: acme"};
    std::string body;
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = url.c_str();
    rq.headers = lines;
    rq.header_count = 2;
    rq.flags = DRANNEL_HTTP_F_BEARER;
    rq.password = token;
    rq.on_body = [](void *u, const void *d, size_t n) {
        static_cast<std::string *>(u)->append(static_cast<const char *>(d), n);
        return 0;
    };
    rq.user = &body;
    long status = 0;
    char *err = nullptr;
    const int r = t->request(t->ctx, &rq, &status, &err);
    std::string out = r == 0 ? body : std::string("error: ") + (err ? err : "");
    t->free_buf(t->ctx, err);
    return out;
}

std::string every_file(const std::filesystem::path &dir) {
    std::string all;
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(f.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/cassette-secrets-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string file = (dir / "whoami.json").string();
    const char *alice_token = "eyJ-alice-0123456789";
    const char *bob_token = "eyJ-bob-0123456789";
    const char *api_key = "K3Y-0123456789";

    // [doc:options]
    auto options = [&] {
        dt::cassette_options o;
        o.credential_labels = {{alice_token, "alice"}, {bob_token, "bob"}};
        o.secrets = {{api_key, "<api-key>"}, {"R3FRESHED-0123", "<refreshed>"}};
        o.match_headers = {"Accept", "X-Tenant"};
        o.before_record = [](dt::recorded_exchange &x) {
            // Drop what the test has no use for; rewrite what it needs less of.
            if (x.response.status == 503) return false;
            std::erase_if(x.response.headers,
                          [](const std::string &l) { return l.starts_with("Date:"); });
            return true;
        };
        return o;
    };
    // [/doc:options]

    {
        dt::mock server;  // stands for the real service
        server.sequence("GET", std::string("http://api.test/me?key=") + api_key)
            .then(200, "Date: today\n", R"({"user":"alice","token":"R3FRESHED-0123"})")
            .then(503)
            .then(200, "", R"({"user":"bob"})");
        // [doc:record]
        dt::cassette rec(file, server.transport(), options());
        whoami(rec.transport(), alice_token, api_key);
        whoami(rec.transport(), bob_token, api_key);  // 503: dropped by the hook
        whoami(rec.transport(), bob_token, api_key);
        // [/doc:record]
        check(rec.ok(), "recording succeeds");
        check(rec.recorded() == 2, "two exchanges recorded, the 503 dropped");
    }
    const std::string all = every_file(dir);
    for (const char *s : {alice_token, bob_token, api_key, "R3FRESHED"})
        check(all.find(s) == std::string::npos, "no secret in any written file");
    check(all.find(R"("bearer": "alice")") != std::string::npos, "alice's label is written");
    check(all.find("Date:") == std::string::npos, "the hook's rewrite is written");

    // [doc:replay]
    auto o = options();
    o.mode = dt::record_mode::none;  // offline: replay only
    dt::cassette replay(file, nullptr, o);
    const std::string bob = whoami(replay.transport(), bob_token, api_key);
    const std::string alice = whoami(replay.transport(), alice_token, api_key);
    // bob == R"({"user":"bob"})", alice == R"({"user":"alice","token":"<refreshed>"})"
    // [/doc:replay]
    check(bob == R"({"user":"bob"})", "bob's call replays bob's exchange");
    check(alice == R"({"user":"alice","token":"<refreshed>"})", "alice's call replays hers");
    check(replay.verify().ok(), "every entry used, nothing unmatched");

    // [doc:bearer]
    dt::mock m;
    m.reply("GET", std::string("http://api.test/me?key=") + api_key, 200, "", "{}");
    m.expect("GET", std::string("http://api.test/me?key=") + api_key).bearer(alice_token).times(1);
    whoami(m.transport(), bob_token, api_key);  // the wrong user's token
    // m.verify().text() lists "... (bearer token differs from the expected one)"
    // and shows neither token.
    // [/doc:bearer]
    const std::string report = m.verify().text();
    check(report.find("bearer token differs from the expected one") != std::string::npos,
          "the report says the token differs");
    check(report.find("eyJ") == std::string::npos, "the report shows no token");

    std::filesystem::remove_all(dir);
    if (failures == 0) std::printf("cassette secrets: all checks hold\n");
    return failures == 0 ? 0 : 1;
}
