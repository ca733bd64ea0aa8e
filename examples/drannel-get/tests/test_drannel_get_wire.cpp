// SPDX-License-Identifier: MIT
// drannel-get against the scripted wire server: servers that omit what RFC
// 9110 only recommends, servers that ignore ranges, answers that lie, and
// failures that retries must ride out. Each case runs the real binary, under a
// time limit, and compares the file it leaves with the resource by MD5.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drannel/http.hpp"
#include "nginx.h"
#include "testenv.h"
#include "wire_server.h"

namespace {

using testenv::WireConn;
using testenv::WireHandler;
using testenv::WireRequest;
using testenv::WireServer;
using Clock = std::chrono::steady_clock;

struct GetRun {
    int status = -1; // exit status; -1 when killed for taking too long
    std::string out, err;
    double seconds = 0;
    nlohmann::json result; // the run's --json line, read back (of a list: its last line)
    std::vector<nlohmann::json> results; // every line, in the order written
};

// Of two exit statuses the worse, as a run of many URLs ranks them: 1 to 5
// over 6 (not modified) over 0.
int worse_status(int a, int b) {
    auto rank = [](int s) { return s == 0 ? 0 : s == 6 ? 1 : s + 1; };
    return rank(b) > rank(a) ? b : a;
}

// The numbers of the lines of an --input-file list that name a URL or are
// bad: every line but blank ones and # comments.
std::vector<long> list_lines(const std::string &text) {
    std::vector<long> lines;
    long n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        n++;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#') lines.push_back(n);
    }
    return lines;
}

// Every run writes its JSON result (--json=FILE) outside the test's folder;
// each line is read back by a JSON parser (strict about UTF-8) and must be
// the one object of the run, with the run's exit status. Bad arguments
// (status 2) and a run killed for its time write none. A run of an
// --input-file list (list_text, its text) writes one line per URL or bad
// line, each with its line number, and its exit status is the worst of
// theirs.
void read_result(const std::string &path, GetRun *r, const std::string *list_text) {
    const std::string text = testenv::read_file(path);
    unlink(path.c_str());
    if (r->status == -1 || (r->status == 2 && !list_text)) return;
    for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << "a JSON line without its newline: " << text;
        try {
            r->results.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "not JSON (" << e.what() << "): " << text.substr(at, nl - at);
            return;
        }
    }
    if (!list_text) {
        ASSERT_EQ(r->results.size(), 1u) << text;
    }
    for (const nlohmann::json &one : r->results) {
        for (const char *key : {"url", "file", "http_status", "bytes", "written", "resumed", "segments",
                                "digests", "checks", "validators", "conditional", "rejected",
                                "elapsed", "exit", "reason"})
            EXPECT_TRUE(one.contains(key)) << key << " missing in " << text;
        EXPECT_FALSE(one.value("reason", std::string()).empty()) << text;
    }
    if (!r->results.empty()) r->result = r->results.back();
    if (!list_text) {
        EXPECT_EQ(r->result.value("exit", -1), r->status) << text;
        return;
    }
    std::vector<long> seen;
    int worst = 0;
    for (const nlohmann::json &one : r->results) {
        worst = worse_status(worst, one.value("exit", -1));
        // A null line stands for the list itself, which could not be read.
        if (one.contains("line") && one["line"].is_null()) {
            EXPECT_TRUE(one["url"].is_null()) << one;
            EXPECT_EQ(one["exit"], 5) << one;
            continue;
        }
        seen.push_back(one.value("line", -1L));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, list_lines(*list_text)) << text;
    if (!r->results.empty()) {
        EXPECT_EQ(worst, r->status) << text;
    }
}

// Runs drannel-get with args, killed after limit_s seconds.
// (input, when given, is its standard input.)
GetRun run_get(std::vector<std::string> args, const testenv::TempDir &dir, int limit_s = 20,
               const std::string &input = "") {
    static testenv::TempDir results;
    static int runs = 0;
    GetRun r;
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const std::string json = results.file("result" + std::to_string(++runs) + ".json");
    args.insert(args.begin(), "--json=" + json);
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(DRANNEL_GET_PATH));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        if (!input.empty() && !freopen(input.c_str(), "r", stdin)) _exit(127);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        execv(DRANNEL_GET_PATH, argv.data());
        _exit(127);
    }
    int ws = 0;
    for (;;) {
        pid_t w = waitpid(pid, &ws, WNOHANG);
        if (w == pid) break;
        if (Clock::now() - t0 > std::chrono::seconds(limit_s)) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            ws = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.status = ws >= 0 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = testenv::read_file(out);
    r.err = testenv::read_file(err);
    std::string list_text;
    const auto list = std::find(args.begin(), args.end(), "--input-file");
    if (list != args.end() && list + 1 != args.end())
        list_text = testenv::read_file(*(list + 1) == "-"    ? input
                                       : (*(list + 1))[0] == '/' ? *(list + 1)
                                                                 : dir.file(*(list + 1)));
    read_result(json, &r, list != args.end() ? &list_text : nullptr);
    return r;
}

std::string md5_hex(const std::string &s) {
    return std::string(drannel::http::hex(drannel::http::md5(s)).view());
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The names in a directory, sorted.
std::vector<std::string> entries(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (const dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// A file-like resource served by hand: ranges honoured (or not), with the
// given validators, and whatever a test wants to change on the way.
struct Resource {
    std::string body;
    std::string etag = "\"v1\"";
    bool ranges = true;
    bool range416_without_content_range = false;
};

// "bytes=A-B" or "bytes=A-": false for anything else.
bool parse_range(const std::string &v, long long *a, long long *b) {
    if (v.rfind("bytes=", 0) != 0) return false;
    char *end;
    *a = std::strtoll(v.c_str() + 6, &end, 10);
    if (*end != '-') return false;
    *b = end[1] ? std::strtoll(end + 1, &end, 10) : -1;
    return true;
}

// The answer a sound server gives for r (If-Range compared with the ETag).
std::string answer(const Resource &res, const WireRequest &rq) {
    const long long size = static_cast<long long>(res.body.size());
    std::vector<std::string> h = {"ETag: " + res.etag};
    long long a, b;
    const std::string ifr = rq.header("If-Range");
    const bool honour = res.ranges && rq.has_header("Range") && (ifr.empty() || ifr == res.etag) &&
                        parse_range(rq.header("Range"), &a, &b);
    if (!honour) return WireServer::response("200 OK", h, res.body);
    if (a >= size) {
        if (!res.range416_without_content_range)
            h.push_back("Content-Range: bytes */" + std::to_string(size));
        return WireServer::response("416 Range Not Satisfiable", h, "");
    }
    if (b < 0 || b >= size) b = size - 1;
    h.push_back("Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                std::to_string(size));
    return WireServer::response("206 Partial Content", h, res.body.substr(a, b - a + 1));
}

class DrannelGetWire : public ::testing::Test {
protected:
    testenv::TempDir dir;
    testenv::Watchdog dog{120, "drannel-get wire test"};
    std::string file(const char *name) const { return dir.file(name); }
    std::string read(const char *name) const { return testenv::read_file(file(name)); }
};

// ---- Faults ----------------------------------------------------------------

TEST_F(DrannelGetWire, CompleteFileResumedAgainst416WithoutContentRange) {
    Resource res;
    res.body = pattern(5000, 1);
    res.range416_without_content_range = true; // as Apache 2.4 and lighttpd 1.4 answer
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    testenv::write_file(file("out"), res.body);
    GetRun r = run_get({"--resume", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("already complete"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    // The probe that learnt the length asked for one byte.
    bool probed = false;
    for (const WireRequest &q : srv.requests()) probed |= q.header("Range") == "bytes=0-0";
    EXPECT_TRUE(probed);
}

TEST_F(DrannelGetWire, ShorterPartResumedAgainst416WithoutContentRangeStillFails) {
    // A part longer than the resource is no complete file, however the 416 reads.
    Resource res;
    res.body = pattern(5000, 2);
    res.range416_without_content_range = true;
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    testenv::write_file(file("out"), pattern(6000, 3));
    GetRun r = run_get({"--resume", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
}

// A part the size of the resource, but of an older version; the 416 states
// neither a length nor a validator, and the one-byte GET that learns the
// length meets the new ETag: not complete, downloaded again.
TEST_F(DrannelGetWire, CompleteSizedPartOfAnotherVersionBehindA416WithoutContentRange) {
    const std::string old = pattern(5000, 67), now = pattern(5000, 68);
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        long long a, b;
        if (rq.has_header("Range") && parse_range(rq.header("Range"), &a, &b) && a >= 5000) {
            c.send(WireServer::response("416 Range Not Satisfiable", {}, ""));
            return;
        }
        Resource res;
        res.body = now;
        res.etag = "\"v2\"";
        c.send(answer(res, rq));
    });
    const std::string url = srv.url("/f");
    testenv::write_file(file("out"), old);
    testenv::write_file(file("out.drannel-get"),
                        "drannel-get validators 1\nurl " + url + "\netag \"v1\"\ntotal 5000\n");
    GetRun r = run_get({"--resume", "-o", "out", url}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("already complete"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(now));
}

// A resumed stream answered with a 206 that announces bytes and carries none
// is a verification failure, not a loop.
TEST_F(DrannelGetWire, ResumedStreamAnsweredWithAnEmptyPartFails) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("206 Partial Content",
                                    {"ETag: \"v1\"", "Content-Range: bytes 1000-1999/2000"}, ""));
    });
    const std::string url = srv.url("/f");
    testenv::write_file(file("out"), pattern(1000, 69));
    testenv::write_file(file("out.drannel-get"),
                        "drannel-get validators 1\nurl " + url + "\netag \"v1\"\ntotal 2000\n");
    GetRun r = run_get({"--resume", "-o", "out", url}, dir, 10);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("none of the 1000 bytes"), std::string::npos) << r.err;
}

struct IgnoredRangeCase {
    const char *name;
    bool content_length;
};

void PrintTo(const IgnoredRangeCase &i, std::ostream *os) { *os << i.name; }

const IgnoredRangeCase kIgnoredRangeCases[] = {
    {"with_content_length", true},
    {"close_delimited", false},
};

// A server that ignores Range: every request gets the whole body in a 200,
// with a Content-Length or delimited by closing the connection.
WireServer whole_every_time(const std::string &body, bool content_length) {
    return WireServer([body, content_length](WireConn &c, const WireRequest &) {
        if (content_length) {
            c.send(WireServer::response("200 OK", {}, body));
        } else {
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
            c.close();
        }
    });
}

class RangePastEnd : public DrannelGetWire, public ::testing::WithParamInterface<IgnoredRangeCase> {};

TEST_P(RangePastEnd, FromAServerThatIgnoresRangesFailsAsA416) {
    const std::string body = "0123456789";
    WireServer srv = whole_every_time(body, GetParam().content_length);
    GetRun r = run_get({"--retry", "0", "-r", "20-30", "-o", "piece", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(exists(file("piece")));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RangePastEnd, ::testing::ValuesIn(kIgnoredRangeCases),
                         [](const auto &row) { return std::string(row.param.name); });

class RangeIgnored : public DrannelGetWire, public ::testing::WithParamInterface<IgnoredRangeCase> {};

// The whole resource came: the piece is cut out of it, neither more nor less.
TEST_P(RangeIgnored, PieceIsCutOutOfTheWhole) {
    const std::string body = pattern(100000, 51);
    WireServer srv = whole_every_time(body, GetParam().content_length);
    GetRun r = run_get({"--retry", "0", "-r", "20-30", "-o", "piece", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("piece"), body.substr(20, 11));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RangeIgnored, ::testing::ValuesIn(kIgnoredRangeCases),
                         [](const auto &row) { return std::string(row.param.name); });

struct LyingChunk {
    const char *name;
    const char *content_range;
};

void PrintTo(const LyingChunk &l, std::ostream *os) { *os << l.name; }

class ChunkAnswer : public DrannelGetWire, public ::testing::WithParamInterface<LyingChunk> {};

TEST_P(ChunkAnswer, EmptyOrOpenEndedChunkIsAVerificationFailure) {
    const std::string cr = GetParam().content_range;
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("206 Partial Content", {"Content-Range: " + cr}, ""));
    });
    GetRun r = run_get({"--retry", "0", "--chunk", "4", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 4) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Answers, ChunkAnswer,
                         ::testing::Values(LyingChunk{"unknown_last_position", "bytes 0-*/10"},
                                           LyingChunk{"empty_body_for_a_range", "bytes 0-3/10"},
                                           LyingChunk{"range_past_its_length", "bytes 0-3/2"}),
                         [](const auto &row) { return std::string(row.param.name); });

// A server that claims the largest length there is: the segments are cut
// from it without overflow, the first of them is asked for, and its refusal
// ends the run.
TEST_F(DrannelGetWire, LargestTotalIsSplitWithoutOverflow) {
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (rq.header("Range") == "bytes=0-0")
            c.send(WireServer::response("206 Partial Content",
                                        {"ETag: \"a\"", "Content-Range: bytes 0-0/9223372036854775807"}, "x"));
        else
            c.send(WireServer::response("404 Not Found", {}, ""));
    });
    GetRun r = run_get({"--retry", "0", "-j", "32", "--chunk", "1", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("HTTP 404"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(read("out"), "x");
}

// A server whose every answer claims the largest total there is, 2^63-1
// bytes, while it has 64 KiB (or one byte) to give: in a Content-Range over
// honest ranges, in a Content-Length that the body never reaches, or in
// both. Whatever the number of threads, the run ends in a failure, with no
// overflow or out-of-bounds access for a sanitizer to report.
struct LyingTotal {
    const char *name;
    int shape;                      // 0: Content-Range, 1: Content-Length, 2: both
    size_t size;                    // bytes the server has
    std::vector<std::string> args;  // before "-o out URL"
    size_t part;                    // bytes of the resource in "out" before the run
    int status;                     // drannel-get's exit status
};

void PrintTo(const LyingTotal &l, std::ostream *os) { *os << l.name; }

constexpr const char *kLargest = "9223372036854775807";

// The answer of a server that has body but claims kLargest bytes.
void lie(WireConn &c, const WireRequest &rq, const std::string &body, int shape) {
    const long long size = static_cast<long long>(body.size());
    const std::string etag = "ETag: \"v\"";
    long long a = 0, b = -1;
    const bool ranged = parse_range(rq.header("Range"), &a, &b);
    if (shape == 1 || (shape == 2 && !ranged)) {
        c.send(std::string("HTTP/1.1 200 OK\r\n") + etag + "\r\nContent-Length: " + kLargest + "\r\n\r\n" +
               body);
        c.close();
        return;
    }
    if (a >= size) {
        c.send(WireServer::response("416 Range Not Satisfiable",
                                    {etag, std::string("Content-Range: bytes */") + kLargest}, ""));
        return;
    }
    if (shape == 2) {
        // The range runs to the claimed end, and so does its length.
        c.send("HTTP/1.1 206 Partial Content\r\n" + etag + "\r\nContent-Range: bytes " + std::to_string(a) +
               "-9223372036854775806/" + kLargest + "\r\nContent-Length: " + std::to_string(LLONG_MAX - a) +
               "\r\n\r\n" + body.substr(static_cast<size_t>(a)));
        c.close();
        return;
    }
    // Honest ranges of body (a part of it, unasked, for a request of the whole).
    if (b < 0 || b >= size) b = size - 1;
    c.send(WireServer::response(
        "206 Partial Content",
        {etag, "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + kLargest},
        body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1))));
}

class LargestTotal : public DrannelGetWire, public ::testing::WithParamInterface<LyingTotal> {};

TEST_P(LargestTotal, ALyingTotalEndsInAFailure) {
    const LyingTotal &row = GetParam();
    const std::string body = pattern(row.size, 8);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { lie(c, rq, body, row.shape); });
    if (row.part) testenv::write_file(file("out"), body.substr(0, row.part));
    std::vector<std::string> args = {"--retry", "0"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), {"-o", "out", srv.url("/f")});
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LargestTotal,
    ::testing::Values(LyingTotal{"content_range_one_thread", 0, 65536, {"-j", "1"}, 0, 4},
                      LyingTotal{"content_range_one_thread_resumed", 0, 65536, {"-j", "1", "-C"}, 1000, 3},
                      LyingTotal{"content_range_four_threads", 0, 65536, {"-j", "4"}, 0, 4},
                      // One byte: the rest to split is the largest there is, less one.
                      LyingTotal{"content_range_of_one_byte_four_threads", 0, 1, {"-j", "4"}, 0, 4},
                      LyingTotal{"content_length_one_thread", 1, 65536, {"-j", "1"}, 0, 1},
                      LyingTotal{"content_length_four_threads", 1, 65536, {"-j", "4"}, 0, 1},
                      LyingTotal{"both_one_thread", 2, 65536, {"-j", "1"}, 0, 1},
                      LyingTotal{"both_one_thread_resumed", 2, 65536, {"-j", "1", "-C"}, 1000, 1},
                      LyingTotal{"both_four_threads", 2, 65536, {"-j", "4"}, 0, 4}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, ChunkFallsBackToOneStreamWhenRangesAreIgnored) {
    Resource res;
    res.body = pattern(100000, 4);
    res.ranges = false;
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    GetRun r = run_get({"--chunk", "1K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("one stream"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_EQ(srv.request_count(), 1u);
}

// Without a length either (delimited by the close): the one stream that took
// the whole is the download; nothing is asked again.
TEST_F(DrannelGetWire, ChunkFallsBackToOneStreamOfUnknownLength) {
    const std::string body = pattern(100000, 70);
    WireServer srv = whole_every_time(body, false);
    GetRun r = run_get({"--chunk", "1K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
    EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(DrannelGetWire, ParallelFallsBackToOneStreamWhenRangesAreIgnored) {
    Resource res;
    res.body = pattern(3 << 20, 5);
    res.ranges = false;
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    GetRun r = run_get({"-j", "4", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_FALSE(exists(file("out.drannel-get")));
}

// ---- Retries ---------------------------------------------------------------

TEST_F(DrannelGetWire, RetriesA503AfterItsRetryAfter) {
    Resource res;
    res.body = pattern(20000, 6);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (n++ == 0)
            c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 1"}, "busy"));
        else
            c.send(answer(res, rq));
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_EQ(srv.request_count(), 2u);
    EXPECT_GE(r.seconds, 0.9); // Retry-After, not the back-off, set the wait
    EXPECT_LT(r.seconds, 10.0);
}

TEST_F(DrannelGetWire, RetryAfterAsAPastDateMeansAtOnce) {
    Resource res;
    res.body = pattern(1000, 13);
    std::atomic<int> n{0};
    // The wait is timed between the two requests' arrivals, so that the
    // tool's own start-up under a loaded machine does not count.
    std::atomic<Clock::rep> first{0}, second{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (n++ == 0) {
            first = Clock::now().time_since_epoch().count();
            c.send(WireServer::response("429 Too Many Requests",
                                        {"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}, ""));
        } else {
            second = Clock::now().time_since_epoch().count();
            c.send(answer(res, rq));
        }
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(srv.request_count(), 2u);
    EXPECT_LT(Clock::duration(second - first), std::chrono::milliseconds(400)); // a back-off waits 0.5 s
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
}

TEST_F(DrannelGetWire, GivesUpWhenRetryAfterPassesRetryMaxTime) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 30"}, ""));
    });
    GetRun r = run_get({"--retry-max-time", "2", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_FALSE(exists(file("out")));
}

TEST_F(DrannelGetWire, DoesNotRetryA404) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("404 Not Found", {}, "no"));
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(srv.request_count(), 1u);
}

TEST_F(DrannelGetWire, RetryCountIsHonoured) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("500 Internal Server Error", {"Retry-After: 0"}, ""));
    });
    GetRun r = run_get({"--retry", "2", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(srv.request_count(), 3u);
}

// The first answer is cut after `cut` bytes; what the second request meets
// is the test's to choose.
struct CutCase {
    const char *name;
    bool changed;     // the resource changes before the retry
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutTransfer : public DrannelGetWire, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTransfer, ContinuesFromTheBytesWrittenUnderIfRange) {
    Resource res;
    res.body = pattern(300000, 7);
    const std::string next = pattern(300000, 8);
    std::mutex m;
    int n = 0;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::lock_guard<std::mutex> lk(m);
        if (n++ == 0) {
            std::string whole = answer(res, rq);
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        if (GetParam().changed) {
            res.body = next;
            res.etag = "\"v2\"";
        }
        c.send(answer(res, rq));
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_FALSE(exists(file("out.drannel-get")));
    std::vector<WireRequest> rqs = srv.requests();
    ASSERT_EQ(rqs.size(), 2u);
    EXPECT_EQ(rqs[1].header("If-Range"), "\"v1\"");
    long long a, b;
    ASSERT_TRUE(parse_range(rqs[1].header("Range"), &a, &b)) << rqs[1].raw;
    EXPECT_GT(a, 0);
    if (GetParam().changed) {
        EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CutTransfer,
                         ::testing::Values(CutCase{"same_version", false},
                                           CutCase{"changed_meanwhile", true}),
                         [](const auto &row) { return std::string(row.param.name); });

// The version changes and the 200 that brings it breaks off too: the next
// request continues the new version, proven by its own ETag.
TEST_F(DrannelGetWire, StreamStartedOverContinuesUnderTheNewVersion) {
    Resource res;
    res.body = pattern(300000, 72);
    std::mutex m;
    int n = 0;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::lock_guard<std::mutex> lk(m);
        if (n == 1) {
            res.body = pattern(300000, 73);
            res.etag = "\"v2\"";
        }
        const std::string whole = answer(res, rq);
        if (n++ < 2) {
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(whole);
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    std::vector<WireRequest> rqs = srv.requests();
    ASSERT_EQ(rqs.size(), 3u);
    EXPECT_EQ(rqs[1].header("If-Range"), "\"v1\"") << rqs[1].raw;
    EXPECT_EQ(rqs[2].header("If-Range"), "\"v2\"") << rqs[2].raw;
    EXPECT_TRUE(rqs[2].has_header("Range")) << rqs[2].raw;
}

// A stream to stdout breaks off; the retry meets a server that ignores the
// range. The same version: the bytes already written are skipped. Another:
// stdout cannot be taken back, so the run fails.
struct StdoutCase {
    const char *name;
    bool changed;
    int want_status;
};

void PrintTo(const StdoutCase &s, std::ostream *os) { *os << s.name; }

class CutStreamToStdout : public DrannelGetWire, public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(CutStreamToStdout, NeverWritesAByteTwice) {
    const std::string va = pattern(300000, 74), vb = pattern(300000, 75);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &) {
        if (n++ == 0) {
            const std::string whole = WireServer::response("200 OK", {"ETag: \"v1\""}, va);
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(GetParam().changed ? WireServer::response("200 OK", {"ETag: \"v2\""}, vb)
                                  : WireServer::response("200 OK", {"ETag: \"v1\""}, va));
    });
    GetRun r = run_get({srv.url("/f")}, dir);
    EXPECT_EQ(r.status, GetParam().want_status) << r.err;
    if (!GetParam().changed) {
        EXPECT_EQ(md5_hex(r.out), md5_hex(va));
        EXPECT_NE(r.err.find("skipping"), std::string::npos) << r.err;
    } else {
        EXPECT_NE(r.err.find("two versions"), std::string::npos) << r.err;
        EXPECT_LT(r.out.size(), va.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CutStreamToStdout,
                         ::testing::Values(StdoutCase{"same_version", false, 0},
                                           StdoutCase{"changed_meanwhile", true, 4}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, RefusedConnectionThatComesBack) {
    const int port = testenv::free_port();
    const std::string body = pattern(10000, 9);
    std::atomic<bool> served{false};
    // Nothing listens for a second; then a listener answers once.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
            close(s);
            return;
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 15000) == 1) {
            int c = accept(s, nullptr, nullptr);
            char buf[4096];
            (void)recv(c, buf, sizeof buf, 0);
            std::string resp = WireServer::response("200 OK", {"Connection: close"}, body);
            (void)send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
            served = true;
            close(c);
        }
        close(s);
    });
    GetRun r = run_get({"--retry", "6", "-o", "out", "http://127.0.0.1:" + std::to_string(port) + "/f"},
                    dir);
    late.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(served.load());
    EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
}

// ---- Parallel --------------------------------------------------------------

TEST_F(DrannelGetWire, FailedSegmentIsRetriedAlone) {
    Resource res;
    res.body = pattern(4 << 20, 10);
    std::mutex m;
    std::map<std::string, int> seen; // Range value -> requests
    std::string failing;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        const std::string range = rq.header("Range");
        bool fail = false;
        {
            std::lock_guard<std::mutex> lk(m);
            int k = seen[range]++;
            // The first request of the second parallel segment (after the probe's
            // 256 KiB and a first segment of 1 MiB) fails once.
            if (failing.empty() && range.rfind("bytes=1310720-", 0) == 0) failing = range;
            fail = range == failing && k == 0;
        }
        if (fail)
            c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 0"}, ""));
        else
            c.send(answer(res, rq));
    });
    GetRun r = run_get({"-j", "4", "--chunk", "512K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    std::lock_guard<std::mutex> lk(m);
    ASSERT_FALSE(failing.empty());
    for (const auto &[range, count] : seen) EXPECT_EQ(count, range == failing ? 2 : 1) << range;
}

TEST_F(DrannelGetWire, ParallelSegmentThatChangesVersionRestartsFromByteZero) {
    Resource res;
    res.body = pattern(3 << 20, 11);
    const std::string next = pattern(3 << 20, 12);
    std::mutex m;
    int n = 0;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::string a;
        {
            std::lock_guard<std::mutex> lk(m);
            if (++n == 3) { // a new version, while the segments are under way
                res.body = next;
                res.etag = "\"v2\"";
            }
            a = answer(res, rq);
        }
        c.send(a);
    });
    GetRun r = run_get({"-j", "3", "--chunk", "256K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(next));
}

// ---- Many URLs --------------------------------------------------------------
// --input-file: each line on one of -P workers, the -H lines only to the
// first URL's origin, a bad line or a failed URL never stopping the others.

// Two origins (two ports of 127.0.0.1) serving /fN, recording what each
// request carried and how many were in flight at once.
struct TwoOrigins {
    std::mutex m;
    int in_flight = 0, most_in_flight = 0;
    std::map<std::string, std::string> bodies; // path -> body
    // Every member is read and written under m: the servers' threads learn
    // nothing from the test's thread otherwise.
    void serve(const std::string &path, const std::string &body) {
        std::lock_guard<std::mutex> lk(m);
        bodies[path] = body;
    }
    std::string body(const std::string &path) {
        std::lock_guard<std::mutex> lk(m);
        return bodies[path];
    }
    int most() {
        std::lock_guard<std::mutex> lk(m);
        return most_in_flight;
    }
    WireHandler handler() {
        return [this](WireConn &c, const WireRequest &rq) {
            Resource res;
            {
                std::lock_guard<std::mutex> lk(m);
                most_in_flight = std::max(most_in_flight, ++in_flight);
                auto it = bodies.find(rq.target);
                if (it == bodies.end()) {
                    --in_flight;
                    c.send(WireServer::response("404 Not Found", {}, ""));
                    return;
                }
                res.body = it->second;
            }
            c.sleep_ms(20); // long enough for the workers to overlap
            {
                std::lock_guard<std::mutex> lk(m);
                --in_flight;
            }
            c.send(answer(res, rq));
        };
    }
};

// n lines alternating between a and b, each to out=fK, the bodies recorded in o.
std::string alternating_list(TwoOrigins &o, const WireServer &a, const WireServer &b, int n) {
    std::string list;
    for (int k = 0; k < n; k++) {
        const std::string path = "/f" + std::to_string(k);
        o.serve(path, pattern(1000 + static_cast<size_t>(k) * 37, 100 + static_cast<unsigned>(k)));
        list += (k % 2 ? b : a).url(path) + " out=f" + std::to_string(k) + "\n";
    }
    return list;
}

TEST_F(DrannelGetWire, FiftyUrlsOverFourWorkersFromTwoOrigins) {
    TwoOrigins o;
    WireServer a(o.handler()), b(o.handler());
    testenv::write_file(file("list"), alternating_list(o, a, b, 50));
    GetRun r = run_get({"--input-file", "list", "-P", "4", "--oauth2-bearer", "s3cret", "-H", "X-Team: blue"},
                       dir, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < 50; k++) {
        const std::string name = "f" + std::to_string(k);
        EXPECT_EQ(md5_hex(read(name.c_str())), md5_hex(o.body("/" + name))) << name;
        EXPECT_FALSE(exists(file((name + ".drannel-get").c_str()))) << name;
    }
    EXPECT_EQ(a.request_count() + b.request_count(), 50u);
    EXPECT_LE(o.most(), 4);
    EXPECT_GE(o.most(), 2);
    // Kept connections serve several URLs of their origin.
    EXPECT_LT(a.connections() + b.connections(), 50);
    // The command line's lines went to the first URL's origin only.
    for (const WireRequest &rq : a.requests()) {
        EXPECT_EQ(rq.header("Authorization"), "Bearer s3cret") << rq.target;
        EXPECT_EQ(rq.header("X-Team"), "blue") << rq.target;
    }
    for (const WireRequest &rq : b.requests()) {
        EXPECT_FALSE(rq.has_header("Authorization")) << rq.raw;
        EXPECT_FALSE(rq.has_header("X-Team")) << rq.raw;
        EXPECT_EQ(rq.raw.find("s3cret"), std::string::npos) << rq.raw;
    }
}

struct OriginCase {
    const char *name;
    std::vector<std::string> args; // what the command line sends
    const char *header;            // the request header that carries it
    const char *value;
    bool to_all; // --headers-to-all: the second origin gets it too
};

void PrintTo(const OriginCase &o, std::ostream *os) { *os << o.name; }

class HeaderOrigins : public DrannelGetWire, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(HeaderOrigins, CredentialGoesOnlyToTheFirstUrlsOrigin) {
    const OriginCase &c = GetParam();
    // Both origins ask for credentials (a user and password go out only when asked).
    auto handler = [](WireConn &conn, const WireRequest &rq) {
        if (rq.header("Authorization").empty() && rq.header("X-Api-Key").empty())
            conn.send(WireServer::response("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, ""));
        else
            conn.send(WireServer::response("200 OK", {}, rq.target.substr(1)));
    };
    WireServer first(handler), second(handler);
    // The second origin is the same host on another port; the first comes
    // back on the third line.
    testenv::write_file(file("list"), first.url("/x") + " out=x\n" + second.url("/y") + " out=y\n" +
                                          first.url("/z") + " out=z\n");
    std::vector<std::string> args = {"--retry", "0", "--input-file", "list"};
    for (const std::string &a : c.args) args.push_back(a);
    GetRun r = run_get(args, dir);
    // Without the credential the second origin answers 401.
    EXPECT_EQ(r.status, c.to_all ? 0 : 3) << r.err;
    EXPECT_EQ(read("x") + read("z"), "xz");
    EXPECT_EQ(exists(file("y")), c.to_all);
    auto carrying = [&](const WireServer &s) {
        size_t n = 0;
        for (const WireRequest &rq : s.requests()) {
            n += rq.header(c.header) == c.value;
            EXPECT_TRUE(rq.header(c.header).empty() || rq.header(c.header) == c.value) << rq.raw;
        }
        return n;
    };
    EXPECT_EQ(carrying(first), 2u);
    EXPECT_EQ(carrying(second), c.to_all ? 1u : 0u);
    EXPECT_GE(second.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, HeaderOrigins,
    ::testing::Values(
        OriginCase{"header_line", {"-H", "X-Api-Key: k1"}, "X-Api-Key", "k1", false},
        OriginCase{"user", {"-u", "u:p"}, "Authorization", "Basic dTpw", false},
        OriginCase{"bearer", {"--oauth2-bearer", "t0k"}, "Authorization", "Bearer t0k", false},
        OriginCase{"bearer_on_workers", {"-P", "3", "--oauth2-bearer", "t0k"}, "Authorization",
                   "Bearer t0k", false},
        OriginCase{"bearer_to_all", {"--headers-to-all", "--oauth2-bearer", "t0k"}, "Authorization",
                   "Bearer t0k", true},
        OriginCase{"user_to_all", {"--headers-to-all", "-u", "u:p"}, "Authorization", "Basic dTpw", true}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, BadLinesAndFailedUrlsAreReportedAndTheRestIsDownloaded) {
    TwoOrigins o;
    WireServer srv(o.handler());
    o.serve("/a", pattern(5000, 1));
    o.serve("/c", pattern(7000, 3));
    testenv::write_file(file("list"), "# mirror\n" + srv.url("/a") + " out=a\n" +
                                          "ftp-less-line\n\n" + srv.url("/missing") + " out=m\n" +
                                          srv.url("/c") + " out=c sha256=abc\n" + srv.url("/c") +
                                          " out=c\n");
    GetRun r = run_get({"--input-file", "list", "-P", "2"}, dir);
    // The worst status: the 404's, above the bad lines'.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("list:3: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("list:6: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("list:2:"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("a")), md5_hex(o.body("/a")));
    EXPECT_EQ(md5_hex(read("c")), md5_hex(o.body("/c")));
    EXPECT_FALSE(exists(file("m")));
    EXPECT_EQ(srv.request_count(), 3u);
}

TEST_F(DrannelGetWire, ListDigestsAreChecked) {
    TwoOrigins o;
    WireServer srv(o.handler());
    o.serve("/abc", "abc");
    const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string bad = "ca7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    testenv::write_file(file("list"), srv.url("/abc") + " out=good sha256=" + good + "\n" +
                                          srv.url("/abc") + " sha256=" + bad + " out=bad\n");
    GetRun r = run_get({"--input-file", "list"}, dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(read("good"), "abc");
    // The mismatch rule of --expect-sha256: nothing under the name, the bytes
    // moved aside, no validators left to resume from.
    EXPECT_FALSE(exists(file("bad")));
    EXPECT_FALSE(exists(file("bad.drannel-get")));
    std::string moved;
    for (const std::string &n : entries(dir.path()))
        if (n.rfind("bad.rejected-", 0) == 0) moved = n;
    ASSERT_FALSE(moved.empty()) << r.err;
    EXPECT_EQ(read(moved.c_str()), "abc");
    EXPECT_NE(r.err.find("SHA-256 mismatch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(sha256= of list line 2)"), std::string::npos) << r.err;
    ASSERT_EQ(r.results.size(), 2u);
    for (const nlohmann::json &one : r.results) {
        const bool second = one["line"] == 2;
        EXPECT_EQ(one["exit"], second ? 4 : 0) << one;
        EXPECT_EQ(one["checks"][0]["from"], "sha256=") << one;
        EXPECT_EQ(one["checks"][0]["ok"], !second) << one;
        EXPECT_EQ(one["rejected"].is_null(), !second) << one;
    }
}

TEST_F(DrannelGetWire, ListFromStandardInputNamesFilesFromTheUrl) {
    TwoOrigins o;
    WireServer srv(o.handler());
    o.serve("/dir/one.txt", "one");
    o.serve("/two%20words.txt?x=1", "two");
    testenv::write_file(file("list"), srv.url("/dir/one.txt") + "\n" + srv.url("/two%20words.txt?x=1") + "\n");
    GetRun r = run_get({"--input-file", "-", "-P", "2"}, dir, 20, file("list"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("one.txt"), "one");
    EXPECT_EQ(read("two words.txt"), "two");
}

// A list that cannot be read still ends the run with a JSON line: the
// reason, exit status 5, and a null line, since it is the list that failed.
struct UnreadableListCase {
    const char *name;
    const char *list;  // --input-file's argument
    const char *input; // a file for standard input (in the test's folder), or null
    const char *reason;
};

void PrintTo(const UnreadableListCase &u, std::ostream *os) { *os << u.name; }

class UnreadableList : public DrannelGetWire, public ::testing::WithParamInterface<UnreadableListCase> {};

TEST_P(UnreadableList, EndsWithAJsonLineForTheFailure) {
    const UnreadableListCase &k = GetParam();
    ASSERT_EQ(mkdir(file("folder").c_str(), 0700), 0);
    GetRun r = run_get({"--input-file", k.list}, dir, 20, k.input ? file(k.input) : "");
    EXPECT_EQ(r.status, 5) << r.err;
    ASSERT_EQ(r.results.size(), 1u) << r.err;
    EXPECT_EQ(r.result["reason"], k.reason) << r.result;
    EXPECT_NE(r.err.find(k.reason), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UnreadableList,
    ::testing::Values(UnreadableListCase{"a_folder", "folder", nullptr, "folder:1: Is a directory"},
                      UnreadableListCase{"missing", "missing", nullptr, "missing: No such file or directory"},
                      UnreadableListCase{"stdin_a_folder", "-", "folder", "stdin:1: Is a directory"}),
    [](const auto &row) { return std::string(row.param.name); });

// Reading the list fails part-way (standard input is a connection, reset
// after the first line): the URL read before is downloaded and reported,
// and the run ends with the failure's line.
TEST_F(DrannelGetWire, ListThatFailsPartWayEndsWithAJsonLineForTheFailure) {
    WireServer srv([](WireConn &c, const WireRequest &) { c.send(WireServer::response("200 OK", {}, "one")); });
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), feed = -1, list = -1;
    ASSERT_GE(lst, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lst, 1), 0);
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    list = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(list, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    feed = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(feed, 0);
    close(lst);

    const std::string json = file("result.json"), err = file("stderr");
    pid_t pid = fork();
    if (pid == 0) {
        if (dup2(list, STDIN_FILENO) < 0 || !freopen(err.c_str(), "w", stderr) ||
            chdir(dir.path().c_str()) != 0)
            _exit(127);
        execl(DRANNEL_GET_PATH, DRANNEL_GET_PATH, "--json=result.json", "--input-file", "-", nullptr);
        _exit(127);
    }
    close(list);
    const std::string line1 = srv.url("/one") + " out=one\n";
    ASSERT_EQ(write(feed, line1.data(), line1.size()), static_cast<ssize_t>(line1.size()));
    // The first line was read once its request came; then the reset.
    EXPECT_TRUE(srv.wait_requests(1, 10000));
    const linger reset{1, 0};
    setsockopt(feed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(feed);
    int ws = 0;
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 5) << testenv::read_file(err);
    EXPECT_EQ(read("one"), "one");
    std::vector<nlohmann::json> lines;
    const std::string text = testenv::read_file(json);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(nlohmann::json::parse(text.substr(at, nl - at)));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0]["line"], 1) << text;
    EXPECT_EQ(lines[0]["exit"], 0) << text;
    EXPECT_TRUE(lines[1]["line"].is_null()) << text;
    EXPECT_TRUE(lines[1]["url"].is_null()) << text;
    EXPECT_EQ(lines[1]["exit"], 5) << text;
    EXPECT_EQ(lines[1]["reason"], "stdin:2: Connection reset by peer") << text;
}

// ---- Names from the URL (-O) -------------------------------------------------

struct HostileName {
    const char *name;
    const char *path; // the URL's path (and query) on the server
};

void PrintTo(const HostileName &h, std::ostream *os) { *os << h.name; }

const std::string kLongName = "/a/" + std::string(256, 'n'); // one byte past a file name's limit

class RemoteName : public DrannelGetWire, public ::testing::WithParamInterface<HostileName> {};

TEST_P(RemoteName, HostileNameIsRefusedBeforeAnyRequest) {
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "payload"));
    });
    const std::vector<std::string> before = entries(dir.path());
    GetRun r = run_get({"-O", srv.url(GetParam().path)}, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot take a file name from"), std::string::npos) << r.err;
    EXPECT_EQ(srv.request_count(), 0u);
    std::vector<std::string> after = entries(dir.path());
    std::erase_if(after, [](const std::string &n) { return n == "stdout" || n == "stderr"; });
    EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, RemoteName,
    ::testing::Values(HostileName{"no_path", ""}, HostileName{"trailing_slash", "/dir/"},
                      HostileName{"dot", "/a/."}, HostileName{"dotdot", "/a/.."},
                      HostileName{"encoded_dotdot", "/a/%2e%2E"},
                      HostileName{"encoded_slash", "/a/..%2Fetc%2Fpasswd"},
                      HostileName{"backslash", "/a/..%5Cevil"}, HostileName{"nul", "/a/x%00.txt"},
                      HostileName{"newline", "/a/x%0A.txt"}, HostileName{"escape", "/a/%1B%5B2J"},
                      HostileName{"del", "/a/x%7F"}, HostileName{"bad_escape", "/a/x%zz"},
                      HostileName{"too_long", kLongName.c_str()}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, RemoteNameIgnoresContentDispositionAndQuery) {
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {"Content-Disposition: attachment; filename=\"../evil.sh\""},
                                    "payload"));
    });
    GetRun r = run_get({"-O", srv.url("/files/report%202026.pdf?download=1#top")}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("report 2026.pdf"), "payload");
    EXPECT_FALSE(exists(file("evil.sh")));
    EXPECT_FALSE(exists(dir.path() + "/../evil.sh"));
}

struct ExistingCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *left; // the file's content afterwards
};

void PrintTo(const ExistingCase &e, std::ostream *os) { *os << e.name; }

class RemoteNameExisting : public DrannelGetWire, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(RemoteNameExisting, ReplacesAFileOnlyWhenAsked) {
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "new body"));
    });
    testenv::write_file(file("f.txt"), "old");
    std::vector<std::string> args = GetParam().args;
    args.push_back("-O");
    args.push_back(srv.url("/f.txt"));
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_EQ(read("f.txt"), GetParam().left);
    if (GetParam().status == 2) {
        EXPECT_NE(r.err.find("f.txt exists"), std::string::npos) << r.err;
        EXPECT_EQ(srv.request_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RemoteNameExisting,
    ::testing::Values(ExistingCase{"refused", {}, 2, "old"},
                      ExistingCase{"forced", {"--force"}, 0, "new body"},
                      // No validators: a resume has nothing to prove the part by and starts over.
                      ExistingCase{"resumed", {"--resume"}, 0, "new body"}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, RemoteNameNeverFollowsADanglingLink) {
    WireServer srv([](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("200 OK", {}, "payload"));
    });
    ASSERT_EQ(symlink("elsewhere", file("f.txt").c_str()), 0);
    GetRun r = run_get({"-O", srv.url("/f.txt")}, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(exists(file("elsewhere")));
}

// ---- Rate limit --------------------------------------------------------------
// A bound that holds however slow the machine is: never faster than the rate
// (the bucket lets a tenth of a second's worth through at once). Whether it
// comes close to the rate is bench/run.sh's row.

struct RateCase {
    const char *name;
    std::vector<std::string> args;
    int files; // files of the list (0: one -o out)
};

void PrintTo(const RateCase &r, std::ostream *os) { *os << r.name; }

class RateLimit : public DrannelGetWire, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLimit, WholeRunNeverPassesTheRate) {
    const long long rate = 512 * 1024;
    const size_t total = 3 * 512 * 1024; // three seconds' worth
    Resource res;
    const int files = GetParam().files;
    res.body = pattern(files ? total / static_cast<size_t>(files) : total, 60);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    std::vector<std::string> args = GetParam().args;
    args.push_back("--limit-rate");
    args.push_back("512K");
    if (files) {
        std::string list;
        for (int k = 0; k < files; k++) list += srv.url("/f") + " out=f" + std::to_string(k) + "\n";
        testenv::write_file(file("list"), list);
        args.push_back("--input-file");
        args.push_back("list");
    } else {
        args.push_back("-o");
        args.push_back("f0");
        args.push_back(srv.url("/f"));
    }
    GetRun r = run_get(args, dir, 60);
    ASSERT_EQ(r.status, 0) << r.err;
    for (int k = 0; k < std::max(files, 1); k++)
        EXPECT_EQ(md5_hex(read(("f" + std::to_string(k)).c_str())), md5_hex(res.body));
    const double floor_s = (static_cast<double>(total) - 0.1 * static_cast<double>(rate)) /
                           static_cast<double>(rate);
    EXPECT_GE(r.seconds, floor_s) << "passed " << static_cast<double>(total) / r.seconds << " B/s";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RateLimit,
    ::testing::Values(RateCase{"one_stream", {}, 0},
                      RateCase{"segments", {"-j", "4", "--chunk", "128K"}, 0},
                      RateCase{"workers", {"-P", "3"}, 3},
                      RateCase{"workers_and_segments", {"-P", "2", "-j", "2", "--chunk", "128K"}, 2}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- Lying servers -----------------------------------------------------------
// Version A answers the first request (the probe of -j); every later request
// meets version B, or the same version answered in a lying shape. Whatever
// the server does, the file is one whole version or the run fails.

struct Version {
    std::string body;
    std::vector<std::string> validators; // header lines
    std::string token;                   // what If-Range must carry to match; "" never matches
};

enum class Shape { kPlain, kStartBeforeAsked, kPastAskedEnd, kOne200AmongParts, kShortParts };

// The answer of a server holding v, in the given shape.
std::string serve(const Version &v, const WireRequest &rq, Shape shape) {
    const long long size = static_cast<long long>(v.body.size());
    std::vector<std::string> h = v.validators;
    long long a, b;
    const std::string ifr = rq.header("If-Range");
    const bool honour = rq.has_header("Range") && parse_range(rq.header("Range"), &a, &b) &&
                        (ifr.empty() || (!v.token.empty() && ifr == v.token));
    if (!honour) return WireServer::response("200 OK", h, v.body);
    if (a >= size) {
        h.push_back("Content-Range: bytes */" + std::to_string(size));
        return WireServer::response("416 Range Not Satisfiable", h, "");
    }
    if (b < 0 || b >= size) b = size - 1;
    if (shape == Shape::kShortParts) b = std::min(b, a + 99999);
    if (shape == Shape::kStartBeforeAsked && a > 0) a -= 1;
    if (shape == Shape::kPastAskedEnd && a > 0) b = std::min(size - 1, b + 1000);
    h.push_back("Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                std::to_string(size));
    return WireServer::response("206 Partial Content", h, v.body.substr(a, b - a + 1));
}

const char kDate[] = "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT";
const char kDateValue[] = "Tue, 01 Dec 2026 10:00:00 GMT";
// The Date of an answer a day after kDate: the date proves the version.
const char kServed[] = "Date: Wed, 02 Dec 2026 10:00:00 GMT";

struct LyingCase {
    const char *name;
    std::vector<std::string> a_validators, b_validators;
    const char *a_token, *b_token;
    int b_extra;       // B's length minus A's
    bool b_same_bytes; // B is A's body (a lying shape, not a new version)
    Shape shape;
    bool expect_md5_of_a;
    int want_status;
    char want_body;    // 'A', 'B', or '-' (not checked)
    const char *want_text;
};

void PrintTo(const LyingCase &l, std::ostream *os) { *os << l.name; }

class LyingServer : public DrannelGetWire, public ::testing::WithParamInterface<LyingCase> {};

TEST_P(LyingServer, NeverSplicesTwoVersions) {
    const LyingCase &k = GetParam();
    const Version va{pattern(3 << 20, 40), k.a_validators, k.a_token};
    const Version vb{k.b_same_bytes ? va.body : pattern((3 << 20) + k.b_extra, 41), k.b_validators,
                     k.b_token};
    std::mutex m;
    int n = 0;
    bool spent = false;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::string out;
        {
            std::lock_guard<std::mutex> lk(m);
            const bool later = ++n > 1;
            if (later && k.shape == Shape::kOne200AmongParts && !spent) {
                spent = true;
                out = WireServer::response("200 OK", va.validators, va.body);
            } else {
                out = serve(later ? vb : va, rq, k.shape);
            }
        }
        c.send(out);
    });
    std::vector<std::string> args = {"-j", "3", "--chunk", "256K", "-o", "out", srv.url("/f")};
    if (k.expect_md5_of_a) args.insert(args.begin(), {"--expect-md5", md5_hex(va.body)});
    GetRun r = run_get(args, dir, 60);
    EXPECT_EQ(r.status, k.want_status) << r.err;
    if (k.want_body == 'A') {
        EXPECT_EQ(md5_hex(read("out")), md5_hex(va.body));
    }
    if (k.want_body == 'B') {
        EXPECT_EQ(md5_hex(read("out")), md5_hex(vb.body));
    }
    EXPECT_NE(r.err.find(k.want_text), std::string::npos) << r.err;
    if (k.want_status == 0) {
        EXPECT_FALSE(exists(file("out.drannel-get")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LyingServer,
    ::testing::Values(
        LyingCase{"different_strong_etags", {"ETag: \"a\""}, {"ETag: \"b\""}, "\"a\"", "\"b\"", 0,
                  false, Shape::kPlain, false, 0, 'B', "changed"},
        LyingCase{"different_total_same_etag", {"ETag: \"a\""}, {"ETag: \"a\""}, "\"a\"", "\"a\"",
                  1000, false, Shape::kPlain, false, 0, 'B', "changed"},
        LyingCase{"strong_etag_dropped", {"ETag: \"a\""}, {}, "\"a\"", "", 0, false, Shape::kPlain,
                  false, 0, 'B', "one stream"},
        LyingCase{"weak_etag_then_none", {"ETag: W/\"a\""}, {}, "", "", 0, false, Shape::kPlain,
                  false, 0, 'B', "one stream"},
        LyingCase{"same_weak_etag_other_bytes", {"ETag: W/\"a\""}, {"ETag: W/\"a\""}, "", "", 0,
                  false, Shape::kPlain, false, 0, 'B', "one stream"},
        LyingCase{"weak_etag_and_date_then_date_alone", {"ETag: W/\"a\"", kDate, kServed}, {kDate, kServed},
                  kDateValue, kDateValue, 0, false, Shape::kPlain, false, 0, 'B', "changed"},
        LyingCase{"no_validators", {}, {}, "", "", 0, false, Shape::kPlain, false, 0, 'B',
                  "one stream"},
        LyingCase{"no_validators_with_expect_md5", {}, {}, "", "", 0, false, Shape::kPlain, true,
                  4, '-', "MD5 mismatch"},
        LyingCase{"part_starting_before_the_asked_byte", {"ETag: \"a\""}, {"ETag: \"a\""}, "\"a\"",
                  "\"a\"", 0, true, Shape::kStartBeforeAsked, false, 4, '-', "wrong range"},
        LyingCase{"part_running_past_the_asked_end", {"ETag: \"a\""}, {"ETag: \"a\""}, "\"a\"",
                  "\"a\"", 0, true, Shape::kPastAskedEnd, false, 4, '-', "wrong range"},
        LyingCase{"a_200_among_206s", {"ETag: \"a\""}, {"ETag: \"a\""}, "\"a\"", "\"a\"", 0, true,
                  Shape::kOne200AmongParts, false, 0, 'A', "changed"},
        LyingCase{"short_parts", {"ETag: \"a\""}, {"ETag: \"a\""}, "\"a\"", "\"a\"", 0, true,
                  Shape::kShortParts, false, 0, 'A', ""}),
    [](const auto &row) { return std::string(row.param.name); });

std::string hex_digest(const std::string &s, const EVP_MD *md);

// %md5, %sha256 and %sha512 in s replaced by those digests of body.
std::string with_digests(std::string s, const std::string &body) {
    const std::pair<const char *, std::string> subst[] = {{"%md5", md5_hex(body)},
                                                          {"%sha256", hex_digest(body, EVP_sha256())},
                                                          {"%sha512", hex_digest(body, EVP_sha512())}};
    for (const auto &[key, value] : subst)
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), value);
    return s;
}

// Without validators a digest given in advance is the proof, whichever it
// is: the ranges are fetched. Without one the download is one stream, and
// the notice names what would have allowed ranges.
struct ProofCase {
    const char *name;
    std::vector<std::string> args; // %md5, %sha256, %sha512: the resource's digests
    const char *list_fields;       // with --input-file: the fields of its one line; null: no list
    const char *notice;            // null: the ranges are fetched
};

void PrintTo(const ProofCase &p, std::ostream *os) { *os << p.name; }

class ChunksWithoutValidators : public DrannelGetWire, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(ChunksWithoutValidators, UseRangesOnlyUnderADigestGivenInAdvance) {
    const ProofCase &k = GetParam();
    const Version v{pattern(300000, 71), {}, ""};
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, Shape::kPlain)); });
    std::vector<std::string> args = {"--chunk", "64K"};
    for (const std::string &a : k.args) args.push_back(with_digests(a, v.body));
    if (k.list_fields) {
        testenv::write_file(file("list"), srv.url("/f") + " out=out" + with_digests(k.list_fields, v.body) + "\n");
        args.insert(args.end(), {"--input-file", "list"});
    } else {
        args.insert(args.end(), {"-o", "out", srv.url("/f")});
    }
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(v.body));
    size_t ranged = 0;
    for (const WireRequest &q : srv.requests()) ranged += q.has_header("Range");
    if (!k.notice) {
        EXPECT_GT(srv.request_count(), 2u);
        EXPECT_EQ(ranged, srv.request_count()) << r.err;
        EXPECT_EQ(r.err.find("allows ranges"), std::string::npos) << r.err;
    } else {
        // The probe, then one stream.
        EXPECT_EQ(srv.request_count(), 2u);
        EXPECT_EQ(ranged, 1u);
        EXPECT_NE(r.err.find(k.notice), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Digests, ChunksWithoutValidators,
    ::testing::Values(
        ProofCase{"none", {}, nullptr,
                  "downloading in one stream (--expect-md5, --expect-sha256 or --expect-sha512 allows ranges)"},
        ProofCase{"expect_md5", {"--expect-md5", "%md5"}, nullptr, nullptr},
        ProofCase{"expect_sha256", {"--expect-sha256", "%sha256"}, nullptr, nullptr},
        ProofCase{"expect_sha512", {"--expect-sha512", "%sha512"}, nullptr, nullptr},
        ProofCase{"list_line_without_a_digest", {}, "",
                  "downloading in one stream (a sha256= or sha512= on the URL's line allows ranges)"},
        ProofCase{"list_line_sha256", {}, " sha256=%sha256", nullptr},
        ProofCase{"list_line_sha512", {}, " sha512=%sha512", nullptr}),
    [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, ResumedStreamRefusesAPartStartingBeforeTheAskedByte) {
    Resource res;
    res.body = pattern(300000, 42);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (n++ == 0) {
            std::string whole = answer(res, rq);
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(serve(Version{res.body, {"ETag: " + res.etag}, res.etag}, rq,
                     Shape::kStartBeforeAsked));
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("wrong range"), std::string::npos) << r.err;
}

// A part other than the one -r asked for is no part of the result, even
// where the bytes it holds are right: the file is never made.
struct WrongPartCase {
    const char *name;
    Shape shape;
};

void PrintTo(const WrongPartCase &w, std::ostream *os) { *os << w.name; }

class RangeAnswer : public DrannelGetWire, public ::testing::WithParamInterface<WrongPartCase> {};

TEST_P(RangeAnswer, OtherThanTheAskedPartIsRefused) {
    const Version v{pattern(5000, 49), {"ETag: \"a\""}, "\"a\""};
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, GetParam().shape)); });
    GetRun r = run_get({"--retry", "0", "-r", "20-30", "-o", "piece", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("wrong range"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("piece")));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RangeAnswer,
                         ::testing::Values(WrongPartCase{"starting_before_the_first_byte", Shape::kStartBeforeAsked},
                                           WrongPartCase{"running_past_the_last_byte", Shape::kPastAskedEnd}),
                         [](const auto &row) { return std::string(row.param.name); });

// Without any Range asked, a 206 is not the resource: the file is never made.
TEST_F(DrannelGetWire, PartForTheWholeIsRefused) {
    const std::string body = pattern(100, 53);
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("206 Partial Content",
                                    {"ETag: \"a\"", "Content-Range: bytes 0-9/100"}, body.substr(0, 10)));
    });
    GetRun r = run_get({"--retry", "0", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("for a request of the whole"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("out")));
}

// A Range line of the caller's own (-H) asks for the part it gets: the 206
// is the answer asked for, written as it came.
TEST_F(DrannelGetWire, PartAskedWithARangeHeaderIsTheResult) {
    Resource res;
    res.body = pattern(5000, 52);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    GetRun r = run_get({"-H", "Range: bytes=10-19", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out"), res.body.substr(10, 10));
}

// What If-Range carries on a resumed stream: never a weak ETag. With a weak
// ETag alone nothing proves the version: no range is asked at all.
struct IfRangeCase {
    const char *name;
    std::vector<std::string> validators;
    const char *want; // "" : no If-Range at all
    bool ranged;      // the second request asks for the rest
};

void PrintTo(const IfRangeCase &i, std::ostream *os) { *os << i.name; }

class IfRangeValue : public DrannelGetWire, public ::testing::WithParamInterface<IfRangeCase> {};

TEST_P(IfRangeValue, IsAStrongETagOrTheDate) {
    const std::string body = pattern(300000, 43);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::string whole = serve(Version{body, GetParam().validators, GetParam().want}, rq,
                                  Shape::kPlain);
        if (n++ == 0) {
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(whole);
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
    std::vector<WireRequest> rqs = srv.requests();
    ASSERT_EQ(rqs.size(), 2u);
    EXPECT_EQ(rqs[1].has_header("Range"), GetParam().ranged) << rqs[1].raw;
    EXPECT_EQ(rqs[1].header("If-Range"), GetParam().want) << rqs[1].raw;
    EXPECT_EQ(rqs[1].has_header("If-Range"), GetParam().want[0] != '\0') << rqs[1].raw;
}

INSTANTIATE_TEST_SUITE_P(
    Validators, IfRangeValue,
    ::testing::Values(IfRangeCase{"strong_etag", {"ETag: \"s\"", kDate, kServed}, "\"s\"", true},
                      IfRangeCase{"weak_etag_and_date", {"ETag: W/\"w\"", kDate, kServed}, kDateValue,
                                  true},
                      IfRangeCase{"weak_etag_alone", {"ETag: W/\"w\""}, "", false},
                      // A date that proves nothing: the answer's own second, or no Date at all.
                      IfRangeCase{"date_of_the_answers_second",
                                  {kDate, std::string("Date: ") + kDateValue}, "", false},
                      IfRangeCase{"date_without_a_date_line", {kDate}, "", false}),
    [](const auto &row) { return std::string(row.param.name); });

// A Last-Modified in the same second as the answer's Date (a file just
// written) proves nothing: the second may hold another write. Every answer
// here carries such a date and no ETag, and the answers alternate between
// two versions of one length. Ranges would splice them; one stream cannot.
struct SameSecondCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const SameSecondCase &s, std::ostream *os) { *os << s.name; }

class DateOfTheSameSecond : public DrannelGetWire, public ::testing::WithParamInterface<SameSecondCase> {};

const char kNow[] = "Tue, 01 Dec 2026 10:00:00 GMT";

// The answer of a server whose every version was written in the second of
// its Date; If-Range, when sent, is compared with that date.
std::string serve_same_second(const std::string &body, const WireRequest &rq) {
    return serve(Version{body, {std::string("Last-Modified: ") + kNow, std::string("Date: ") + kNow}, kNow},
                 rq, Shape::kPlain);
}

TEST_P(DateOfTheSameSecond, ProvesNoVersionForRanges) {
    const std::string va = pattern(3 << 20, 64), vb = pattern(3 << 20, 65);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        c.send(serve_same_second(n++ % 2 == 0 ? va : vb, rq));
    });
    std::vector<std::string> args = GetParam().args;
    for (const char *a : {"-o", "out"}) args.push_back(a);
    args.push_back(srv.url("/f"));
    GetRun r = run_get(args, dir, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = md5_hex(read("out"));
    EXPECT_TRUE(got == md5_hex(va) || got == md5_hex(vb)) << "neither version";
    EXPECT_NE(r.err.find("one stream"), std::string::npos) << r.err;
    for (const WireRequest &q : srv.requests()) EXPECT_FALSE(q.has_header("If-Range")) << q.raw;
}

INSTANTIATE_TEST_SUITE_P(Ways, DateOfTheSameSecond,
                         ::testing::Values(SameSecondCase{"parallel", {"-j", "3"}},
                                           SameSecondCase{"chunks", {"--chunk", "1048576"}}),
                         [](const auto &row) { return std::string(row.param.name); });

// Run 1 is cut after 1 MiB; run 2 resumes it: the date is never sent as
// If-Range, and the notice says the result cannot be proven one version.
TEST_F(DrannelGetWire, DateOfTheSameSecondIsNeverSentInIfRange) {
    const std::string body = pattern(3 << 20, 66);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        const std::string whole = serve_same_second(body, rq);
        if (n++ == 0) {
            c.send(whole.substr(0, whole.find("\r\n\r\n") + 4 + (1 << 20)));
            c.close();
            return;
        }
        c.send(whole);
    });
    const std::string url = srv.url("/f");
    GetRun r1 = run_get({"--retry", "0", "-o", "out", url}, dir);
    ASSERT_EQ(r1.status, 1) << r1.err;
    GetRun r2 = run_get({"-C", "-o", "out", url}, dir);
    EXPECT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
    EXPECT_NE(r2.err.find("cannot be proven"), std::string::npos) << r2.err;
    std::vector<WireRequest> rqs = srv.requests();
    ASSERT_EQ(rqs.size(), 2u);
    EXPECT_EQ(rqs[1].header("Range"), "bytes=1048576-") << rqs[1].raw;
    EXPECT_FALSE(rqs[1].has_header("If-Range")) << rqs[1].raw;
}

// ---- Digests -----------------------------------------------------------------
// What the server states in Repr-Digest (or Content-Digest, for a whole
// unencoded 200) is checked like --expect-sha256: a mismatch exits 4 and
// leaves nothing under the name; what cannot be read is ignored.

// The digest of s as RFC 9530 writes it: base64 between colons.
std::string sf_digest(const std::string &s, const EVP_MD *md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&b64[0]), d,
                                                   static_cast<int>(n))));
    return ":" + b64 + ":";
}

std::string hex_digest(const std::string &s, const EVP_MD *md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, md, nullptr);
    std::string h;
    for (unsigned i = 0; i < n; i++) h += "0123456789abcdef"[d[i] >> 4], h += "0123456789abcdef"[d[i] & 15];
    return h;
}

// The one file left beside "out" whose name starts with out.rejected-; "" when none.
std::string rejected_in(const testenv::TempDir &dir) {
    for (const std::string &n : entries(dir.path()))
        if (n.rfind("out.rejected-", 0) == 0) return n;
    return "";
}

const std::string kDigestBody = pattern(300000, 90);
const std::string kOtherBody = pattern(300000, 91);

struct ServerDigestCase {
    const char *name;
    std::vector<std::string> lines; // %256 / %512: the body's digest, %X256: another body's
    int want_status;
    const char *want_text; // in stderr, under -v
};

void PrintTo(const ServerDigestCase &s, std::ostream *os) { *os << s.name; }

std::string expand_digests(std::string s) {
    const std::pair<const char *, std::string> subst[] = {
        {"%X256", sf_digest(kOtherBody, EVP_sha256())},
        {"%256", sf_digest(kDigestBody, EVP_sha256())},
        {"%512", sf_digest(kDigestBody, EVP_sha512())}};
    for (const auto &[key, value] : subst)
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::strlen(key), value);
    return s;
}

class ServerDigest : public DrannelGetWire, public ::testing::WithParamInterface<ServerDigestCase> {};

TEST_P(ServerDigest, IsCheckedOrIgnoredAsItDeserves) {
    const ServerDigestCase &k = GetParam();
    Version v{kDigestBody, {"ETag: \"d\""}, "\"d\""};
    for (const std::string &l : k.lines) v.validators.push_back(expand_digests(l));
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, Shape::kPlain)); });
    GetRun r = run_get({"-v", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, k.want_status) << r.err;
    EXPECT_NE(r.err.find(k.want_text), std::string::npos) << r.err;
    if (k.want_status == 0) {
        EXPECT_EQ(read("out"), kDigestBody);
    } else {
        EXPECT_FALSE(exists(file("out")));
        EXPECT_FALSE(exists(file("out.drannel-get")));
        const std::string moved = rejected_in(dir);
        ASSERT_FALSE(moved.empty()) << r.err;
        EXPECT_EQ(testenv::read_file(file(moved.c_str())), kDigestBody);
        EXPECT_NE(r.err.find("its bytes are in out." + moved.substr(4)), std::string::npos) << r.err;
        EXPECT_EQ(r.result["rejected"], "out." + moved.substr(4));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ServerDigest,
    ::testing::Values(
        ServerDigestCase{"repr_sha256_matching", {"Repr-Digest: sha-256=%256"}, 0,
                         "SHA-256 verified against the server's Repr-Digest"},
        ServerDigestCase{"repr_sha512_matching", {"Repr-Digest: sha-512=%512"}, 0,
                         "SHA-512 verified against the server's Repr-Digest"},
        ServerDigestCase{"repr_both_one_line_each", {"Repr-Digest: sha-256=%256", "Repr-Digest: sha-512=%512"},
                         0, "SHA-512 verified against the server's Repr-Digest"},
        ServerDigestCase{"repr_sha256_not_matching", {"Repr-Digest: sha-256=%X256"}, 4,
                         "the server's Repr-Digest states"},
        ServerDigestCase{"repr_sha512_right_sha256_wrong", {"Repr-Digest: sha-512=%512, sha-256=%X256"}, 4,
                         "SHA-256 mismatch"},
        ServerDigestCase{"content_digest_matching", {"Content-Digest: sha-256=%256"}, 0,
                         "SHA-256 verified against the server's Content-Digest"},
        ServerDigestCase{"content_digest_not_matching", {"Content-Digest: sha-256=%X256"}, 4,
                         "the server's Content-Digest states"},
        // Encoded content is no representation: its Content-Digest says nothing of the file.
        ServerDigestCase{"content_digest_of_encoded_content",
                         {"Content-Encoding: identity", "Content-Digest: sha-256=%X256"}, 0, ""},
        // Repr-Digest counts over Content-Digest.
        ServerDigestCase{"repr_over_content", {"Repr-Digest: sha-256=%256", "Content-Digest: sha-256=%X256"},
                         0, "verified against the server's Repr-Digest"},
        ServerDigestCase{"unknown_algorithms_only", {"Repr-Digest: md5=:AAAA:, unixsum=:AAAA:"}, 0,
                         "ignoring the server's digests of unknown algorithms: md5, unixsum"},
        ServerDigestCase{"unknown_algorithm_beside_a_wrong_sha256", {"Repr-Digest: crc32c=:AAAA:, sha-256=%X256"},
                         4, "SHA-256 mismatch"},
        ServerDigestCase{"malformed_trailing_comma", {"Repr-Digest: sha-256=%X256,"}, 0,
                         "ignoring the server's Repr-Digest: it is no structured-field Dictionary"},
        ServerDigestCase{"malformed_not_base64", {"Repr-Digest: sha-256=:not*base64:"}, 0,
                         "no structured-field Dictionary"},
        ServerDigestCase{"sha256_of_the_wrong_length", {"Repr-Digest: sha-256=:AAAA:"}, 0,
                         "its sha-256 member is no 32-byte sequence"}),
    [](const auto &row) { return std::string(row.param.name); });

// A digest stated in advance or by the server covers the whole resource
// however it was fetched: resumed from a kept part, on threads, or resumed
// segments, which are read back from disk.
struct WholeDigestCase {
    const char *name;
    const char *how; // "stream", "threads", "segments"
    bool expect_option; // --expect-sha256 (else the server's Repr-Digest)
    bool right;
};

void PrintTo(const WholeDigestCase &w, std::ostream *os) { *os << w.name; }

class WholeDigest : public DrannelGetWire, public ::testing::WithParamInterface<WholeDigestCase> {};

TEST_P(WholeDigest, CoversTheWholeRepresentation) {
    const WholeDigestCase &k = GetParam();
    const std::string body = pattern(3000000, 92), other = pattern(3000000, 93);
    const std::string &stated = k.right ? body : other;
    Version v{body, {"ETag: \"w\""}, "\"w\""};
    if (!k.expect_option) v.validators.push_back("Repr-Digest: sha-256=" + sf_digest(stated, EVP_sha256()));
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, Shape::kPlain)); });
    const std::string url = srv.url("/f");
    std::vector<std::string> args = {"-o", "out", url};
    if (k.expect_option) args.insert(args.begin(), {"--expect-sha256", hex_digest(stated, EVP_sha256())});
    const std::string how = k.how;
    if (how == "stream") {
        testenv::write_file(file("out"), body.substr(0, 1000000));
        testenv::write_file(file("out.drannel-get"),
                            "drannel-get validators 1\nurl " + url + "\netag \"w\"\ntotal 3000000\n");
        args.insert(args.begin(), "--resume");
    } else if (how == "threads") {
        args.insert(args.begin(), {"-j", "3", "--chunk", "256K"});
    } else {
        // Segments an earlier run left: the first half done, the second a third done.
        std::string part = body;
        std::fill(part.begin() + 1000000, part.begin() + 1500000, '\0');
        std::fill(part.begin() + 2000000, part.end(), '\0');
        testenv::write_file(file("out"), part);
        testenv::write_file(file("out.drannel-get"),
                            "drannel-get validators 1\nurl " + url + "\netag \"w\"\ntotal 3000000\n"
                            "segment 0 1499999 1000000\nsegment 1500000 2999999 500000\n");
        args.insert(args.begin(), {"--resume", "-j", "2", "--chunk", "256K"});
    }
    GetRun r = run_get(args, dir, 60);
    EXPECT_EQ(r.status, k.right ? 0 : 4) << r.err;
    if (k.right) {
        EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
        EXPECT_EQ(r.result["digests"]["sha256"], hex_digest(body, EVP_sha256()));
        ASSERT_EQ(r.result["checks"].size(), 1u);
        EXPECT_EQ(r.result["checks"][0]["ok"], true);
        EXPECT_EQ(r.result["resumed"], how != "threads");
    } else {
        EXPECT_FALSE(exists(file("out")));
        EXPECT_FALSE(exists(file("out.drannel-get")));
        EXPECT_EQ(md5_hex(testenv::read_file(file(rejected_in(dir).c_str()))), md5_hex(body));
        EXPECT_EQ(r.result["checks"][0]["ok"], false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WholeDigest,
    ::testing::Values(WholeDigestCase{"resumed_stream_expected", "stream", true, true},
                      WholeDigestCase{"resumed_stream_expected_wrong", "stream", true, false},
                      WholeDigestCase{"resumed_stream_stated", "stream", false, true},
                      WholeDigestCase{"resumed_stream_stated_wrong", "stream", false, false},
                      WholeDigestCase{"threads_expected", "threads", true, true},
                      WholeDigestCase{"threads_expected_wrong", "threads", true, false},
                      WholeDigestCase{"threads_stated", "threads", false, true},
                      WholeDigestCase{"threads_stated_wrong", "threads", false, false},
                      WholeDigestCase{"resumed_segments_expected", "segments", true, true},
                      WholeDigestCase{"resumed_segments_stated_wrong", "segments", false, false}),
    [](const auto &row) { return std::string(row.param.name); });

// A piece (-r) is no representation: the server's digest of the whole is not held against it.
TEST_F(DrannelGetWire, PieceIsNotHeldToTheServersDigest) {
    Version v{kDigestBody, {"ETag: \"d\"", "Repr-Digest: sha-256=" + sf_digest(kDigestBody, EVP_sha256())}, "\"d\""};
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, Shape::kPlain)); });
    GetRun r = run_get({"-r", "10-19", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("out"), kDigestBody.substr(10, 10));
}

// The JSON line stays valid JSON whatever the bytes of the name: one that is
// no UTF-8 shows as U+FFFD, and a quote or a control byte is escaped.
TEST_F(DrannelGetWire, JsonResultOfAHostileNameIsValidJson) {
    Resource res;
    res.body = "x";
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    GetRun r = run_get({"-o", "caf\xe9 \"\x01", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.result["file"], "caf\xef\xbf\xbd \"\x01");
    EXPECT_EQ(r.result["bytes"], 1);
}

// ---- Only if changed ------------------------------------------------------------
// --if-changed sends the validator of a complete earlier download; a 304
// leaves the file alone (status 6), a 200 replaces it only once complete.

struct IfChangedCase {
    const char *name;
    std::vector<std::string> validators;
    const char *condition;   // the header the second run sends
    bool honour;             // the server answers 304 when it matches
    bool cut;                // the second answer breaks off half-way
};

void PrintTo(const IfChangedCase &i, std::ostream *os) { *os << i.name; }

class IfChanged : public DrannelGetWire, public ::testing::WithParamInterface<IfChangedCase> {};

TEST_P(IfChanged, LeavesTheFileOrReplacesItWhole) {
    const IfChangedCase &k = GetParam();
    const std::string body = pattern(400000, 94);
    std::atomic<int> n{0};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        const bool second = n++ > 0;
        const bool matches = rq.header("If-None-Match") == "\"c\"" ||
                             rq.header("If-Modified-Since") == kDateValue;
        if (second && k.honour && matches) {
            c.send(WireServer::response("304 Not Modified", k.validators, ""));
            return;
        }
        std::string whole = WireServer::response("200 OK", k.validators, body);
        if (second && k.cut) {
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(whole);
    });
    GetRun first = run_get({"-N", "-o", "out", srv.url("/f")}, dir);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(exists(file("out.drannel-get")));
    struct stat before, after;
    ASSERT_EQ(stat(file("out").c_str(), &before), 0);
    GetRun r = run_get({"-N", "--retry", "0", "-o", "out", srv.url("/f")}, dir);
    ASSERT_EQ(srv.request_count(), 2u);
    const WireRequest second = srv.requests()[1];
    const std::string cond = k.condition;
    EXPECT_EQ(second.header("If-None-Match"), cond == "If-None-Match" ? "\"c\"" : "") << second.raw;
    EXPECT_EQ(second.header("If-Modified-Since"), cond == "If-Modified-Since" ? kDateValue : "")
        << second.raw;
    ASSERT_EQ(stat(file("out").c_str(), &after), 0);
    EXPECT_EQ(read("out"), body);
    if (k.cut) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(after.st_ino, before.st_ino); // the old file, as it was
    } else if (k.honour && k.condition[0]) {
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find("out: not modified"), std::string::npos) << r.err;
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(r.result["http_status"], 304);
        EXPECT_EQ(r.result["conditional"], true);
    } else {
        // Condition ignored (or none to send): the same bytes, replaced whole.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(r.result["http_status"], 200);
    }
    // No temporary file is left, and the validators stay for the next run.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out", "out.drannel-get", "stderr", "stdout"}));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, IfChanged,
    ::testing::Values(
        IfChangedCase{"strong_etag_not_modified", {"ETag: \"c\""}, "If-None-Match", true, false},
        IfChangedCase{"date_not_modified", {kDate, kServed}, "If-Modified-Since", true, false},
        IfChangedCase{"etag_over_date", {"ETag: \"c\"", kDate, kServed}, "If-None-Match", true, false},
        IfChangedCase{"condition_ignored_same_body", {"ETag: \"c\""}, "If-None-Match", false, false},
        IfChangedCase{"weak_etag_sends_nothing", {"ETag: W/\"c\""}, "", true, false},
        IfChangedCase{"new_version_cut_half_way", {"ETag: \"c\""}, "If-None-Match", false, true}),
    [](const auto &row) { return std::string(row.param.name); });

// Resources by path, each with its ETag; a request that carries the ETag
// (If-None-Match) gets a 304, an unknown path a 404.
struct Versions {
    std::mutex m;
    std::map<std::string, std::pair<std::string, std::string>> at; // path -> body, ETag
    void put(const std::string &path, const std::string &body, const std::string &etag) {
        std::lock_guard<std::mutex> lk(m);
        at[path] = {body, etag};
    }
    WireHandler handler() {
        return [this](WireConn &c, const WireRequest &rq) {
            std::lock_guard<std::mutex> lk(m);
            auto it = at.find(rq.target);
            if (it == at.end()) {
                c.send(WireServer::response("404 Not Found", {}, ""));
            } else if (rq.header("If-None-Match") == it->second.second) {
                c.send(WireServer::response("304 Not Modified", {"ETag: " + it->second.second}, ""));
            } else {
                c.send(WireServer::response("200 OK", {"ETag: " + it->second.second}, it->second.first));
            }
        };
    }
};

// -O gives --if-changed its file: the name from the URL may exist, since
// the new version only replaces it whole.
TEST_F(DrannelGetWire, IfChangedTakesItsFileFromTheUrlsName) {
    Versions v;
    v.put("/data.csv", "a,b\n", "\"1\"");
    WireServer srv(v.handler());
    GetRun first = run_get({"-N", "-O", srv.url("/data.csv")}, dir);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(read("data.csv"), "a,b\n");
    struct stat before, after;
    ASSERT_EQ(stat(file("data.csv").c_str(), &before), 0);
    GetRun r = run_get({"-N", "-O", srv.url("/data.csv")}, dir);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.result["file"], "data.csv");
    EXPECT_EQ(r.result["conditional"], true);
    ASSERT_EQ(stat(file("data.csv").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    v.put("/data.csv", "a,b,c\n", "\"2\"");
    r = run_get({"-N", "-O", srv.url("/data.csv")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("data.csv"), "a,b,c\n");
    EXPECT_EQ(srv.requests().back().header("If-None-Match"), "\"1\"");
}

// Each URL of a list is conditional on its own earlier download, and the
// list's status is the worst of theirs: 6 (not modified) over 0, any
// failure over 6.
TEST_F(DrannelGetWire, IfChangedWorksPerUrlOfAListAndTheWorstStatusWins) {
    Versions v;
    v.put("/a", "first a", "\"a1\"");
    v.put("/b", "first b", "\"b1\"");
    WireServer srv(v.handler());
    const std::string two = srv.url("/a") + "\n" + srv.url("/b") + " out=bee\n";
    testenv::write_file(file("list"), two);
    GetRun r = run_get({"--input-file", "list", "-P", "2", "-N"}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("a"), "first a");
    EXPECT_EQ(read("bee"), "first b");
    r = run_get({"--input-file", "list", "-P", "2", "-N"}, dir);
    EXPECT_EQ(r.status, 6) << r.err;
    for (const nlohmann::json &one : r.results) EXPECT_EQ(one["exit"], 6) << one;
    v.put("/b", "second b", "\"b2\"");
    r = run_get({"--input-file", "list", "-P", "2", "-N"}, dir);
    EXPECT_EQ(r.status, 6) << r.err; // a: 6, b: 0
    EXPECT_EQ(read("bee"), "second b");
    EXPECT_EQ(read("a"), "first a");
    testenv::write_file(file("list"), two + srv.url("/gone") + "\n");
    r = run_get({"--input-file", "list", "-P", "2", "-N"}, dir);
    EXPECT_EQ(r.status, 3) << r.err; // a and b: 6, gone: 3
    EXPECT_EQ(r.results.size(), 3u);
}

// ---- The validators file ------------------------------------------------------
// A part and the validators file beside it, as an earlier run (or a crash, or
// a careless hand) left them; --resume must end with the resource, whole.

constexpr long long kPart = 600000;

struct StoredCase {
    const char *name;
    const char *text;  // the validators file; %U the URL, %T the total
    long long part;    // bytes already in the file
    bool zeros;        // they are zeros, not the resource's bytes
    const char *notice;
    long long first_asked; // the lowest byte any request may ask for
    size_t tail = 0;       // bytes of junk after the part
};

void PrintTo(const StoredCase &s, std::ostream *os) { *os << s.name; }

std::string expand(std::string s, const std::string &url, long long total) {
    for (size_t at; (at = s.find("%U")) != std::string::npos;) s.replace(at, 2, url);
    for (size_t at; (at = s.find("%T")) != std::string::npos;) s.replace(at, 2, std::to_string(total));
    return s;
}

class StoredValidators : public DrannelGetWire, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredValidators, ResumeEndsWithTheWholeResource) {
    const StoredCase &k = GetParam();
    Resource res;
    res.body = pattern(kPart * 2, 44);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    const std::string url = srv.url("/f");
    std::string part = k.zeros ? std::string(static_cast<size_t>(k.part), '\0')
                               : res.body.substr(0, static_cast<size_t>(k.part));
    part += std::string(k.tail, 'x');
    testenv::write_file(file("out"), part);
    testenv::write_file(file("out.drannel-get"),
                        expand(k.text, url, static_cast<long long>(res.body.size())));
    GetRun r = run_get({"--resume", "-o", "out", url}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_NE(r.err.find(k.notice), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("out.drannel-get")));
    long long lowest = -1;
    for (const WireRequest &q : srv.requests()) {
        long long a = 0, b;
        if (q.has_header("Range")) {
            ASSERT_TRUE(parse_range(q.header("Range"), &a, &b)) << q.raw;
        }
        if (lowest < 0 || a < lowest) lowest = a;
    }
    EXPECT_EQ(lowest, k.first_asked);
}

#define VHEAD "drannel-get validators 1\nurl %U\netag \"v1\"\ntotal %T\n"

INSTANTIATE_TEST_SUITE_P(
    Files, StoredValidators,
    ::testing::Values(
        // As the downloader wrote them before this change: still resumed, from where they got.
        StoredCase{"written_by_the_previous_format", VHEAD "segment 0 599999 600000\nsegment 600000 1199999 0\n",
                   kPart, false, "resuming out: 600000 of 1200000 bytes", kPart},
        // Longer than the resource (a careless hand, or another tool): cut to its length.
        StoredCase{"file_longer_than_the_resource", VHEAD "segment 0 599999 600000\nsegment 600000 1199999 0\n",
                   kPart, false, "resuming out: 600000 of 1200000 bytes", kPart, 700000},
        StoredCase{"stream_part_of_the_previous_format", "drannel-get validators 1\nurl %U\netag \"v1\"\ntotal %T\n",
                   kPart, false, "resuming out at byte 600000", kPart},
        StoredCase{"segments_with_a_gap", VHEAD "segment 0 599999 600000\nsegment 700000 1199999 0\n",
                   kPart, false, "not using", 0},
        StoredCase{"segments_short_of_the_total", VHEAD "segment 0 599999 600000\nsegment 600000 1000000 0\n",
                   kPart, false, "do not cover", 0},
        StoredCase{"another_url", "drannel-get validators 1\nurl http://127.0.0.1:1/other\netag \"v1\"\ntotal %T\nsegment 0 599999 600000\nsegment 600000 1199999 0\n",
                   kPart, true, "another URL", 0},
        StoredCase{"segment_ending_at_the_largest_position", VHEAD "segment 0 9223372036854775807 0\n",
                   kPart, false, "not using", 0},
        StoredCase{"all_done_beside_an_empty_file", VHEAD "segment 0 599999 600000\nsegment 600000 1199999 600000\n",
                   0, false, "past the end", 0},
        StoredCase{"done_past_the_end_of_the_part", VHEAD "segment 0 599999 600000\nsegment 600000 1199999 600000\n",
                   kPart, false, "past the end", kPart},
        StoredCase{"segments_with_a_weak_etag_alone", "drannel-get validators 1\nurl %U\netag W/\"v1\"\ntotal %T\nsegment 0 599999 600000\nsegment 600000 1199999 0\n",
                   kPart, true, "nothing proves", 0},
        StoredCase{"segments_without_validators", "drannel-get validators 1\nurl %U\ntotal %T\nsegment 0 599999 600000\nsegment 600000 1199999 0\n",
                   kPart, true, "nothing proves", 0}),
    [](const auto &row) { return std::string(row.param.name); });

#undef VHEAD

// A resume that nothing proves one version says so, naming what would; a
// digest given in advance is that proof, and the notice is not given.
struct ResumeProofCase {
    const char *name;
    const char *text; // the validators file (%U the URL, %T the total); null: none
    std::vector<std::string> args; // %sha256, %sha512: the resource's digests
    const char *notice;            // said; null: "cannot be proven" is not said
    const char *resumed;           // said too
};

void PrintTo(const ResumeProofCase &r, std::ostream *os) { *os << r.name; }

class ResumeWithoutProof : public DrannelGetWire, public ::testing::WithParamInterface<ResumeProofCase> {};

TEST_P(ResumeWithoutProof, NamesWhatWouldProveIt) {
    const ResumeProofCase &k = GetParam();
    const Version v{pattern(kPart * 2, 45), {}, ""};
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(serve(v, rq, Shape::kPlain)); });
    const std::string url = srv.url("/f");
    testenv::write_file(file("out"), v.body.substr(0, kPart));
    if (k.text) testenv::write_file(file("out.drannel-get"), expand(k.text, url, kPart * 2));
    std::vector<std::string> args = {"--resume", "-o", "out", url};
    for (const std::string &a : k.args) args.insert(args.end() - 4, with_digests(a, v.body));
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(v.body));
    if (k.notice) {
        EXPECT_NE(r.err.find(k.notice), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err.find("cannot be proven"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("nothing proves"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(k.resumed), std::string::npos) << r.err;
}

#define WAYS "--expect-md5, --expect-sha256 or --expect-sha512"
#define SEGMENTS "segment 0 599999 600000\nsegment 600000 1199999 0\n"

INSTANTIATE_TEST_SUITE_P(
    Files, ResumeWithoutProof,
    ::testing::Values(
        ResumeProofCase{"no_validators_file", nullptr, {},
                        "out has no validators file (out.drannel-get): the result cannot be proven to be "
                        "one version of the resource unless " WAYS " is given",
                        "resuming out at byte 600000"},
        ResumeProofCase{"no_validators_file_under_sha256", nullptr, {"--expect-sha256", "%sha256"}, nullptr,
                        "resuming out at byte 600000"},
        ResumeProofCase{"length_alone", "drannel-get validators 1\nurl %U\ntotal %T\n", {},
                        "only a change of length shows; the result cannot be proven to be one version of "
                        "the resource unless " WAYS " is given",
                        "resuming out at byte 600000"},
        ResumeProofCase{"length_alone_under_sha512", "drannel-get validators 1\nurl %U\ntotal %T\n",
                        {"--expect-sha512", "%sha512"}, nullptr, "resuming out at byte 600000"},
        ResumeProofCase{"segments_without_a_validator", "drannel-get validators 1\nurl %U\ntotal %T\n" SEGMENTS, {},
                        "nothing proves they are one version (" WAYS " would); downloading from byte 0",
                        "not resuming the segments of out"},
        ResumeProofCase{"segments_without_a_validator_under_sha256",
                        "drannel-get validators 1\nurl %U\ntotal %T\n" SEGMENTS, {"--expect-sha256", "%sha256"},
                        nullptr, "resuming out: 600000 of 1200000 bytes in 2 segments"}),
    [](const auto &row) { return std::string(row.param.name); });

#undef SEGMENTS
#undef WAYS

// A validators file that is no regular file (a FIFO, planted or left by
// accident) is not waited on: it is not used, and the download starts over.
TEST_F(DrannelGetWire, ValidatorsFileThatIsAFifoIsNotWaitedOn) {
    Resource res;
    res.body = pattern(200000, 55);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    testenv::write_file(file("out"), res.body.substr(0, 1000));
    ASSERT_EQ(mkfifo(file("out.drannel-get").c_str(), 0600), 0);
    GetRun r = run_get({"--resume", "-o", "out", srv.url("/f")}, dir, 10);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not using out.drannel-get: it is not a regular file"), std::string::npos)
        << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
}

// A long URL (a signed one runs to kilobytes) is resumed as any other: the
// validators file drannel-get writes for it is one it reads back.
TEST_F(DrannelGetWire, ValidatorsFileOfALongUrlIsResumed) {
    Resource res;
    res.body = pattern(kPart * 2, 54);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    const std::string url = srv.url("/f?sig=" + std::string(6000, 'a'));
    testenv::write_file(file("out"), res.body.substr(0, kPart));
    testenv::write_file(file("out.drannel-get"),
                        "drannel-get validators 1\nurl " + url + "\netag \"v1\"\ntotal 1200000\n"
                        "segment 0 599999 600000\nsegment 600000 1199999 0\n");
    GetRun r = run_get({"--resume", "-o", "out", url}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("resuming out: 600000 of 1200000 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    for (const WireRequest &q : srv.requests()) EXPECT_TRUE(q.has_header("Range")) << q.raw;
}

// A piece (-r) has no validators to keep: those an earlier run left beside
// the file describe bytes the piece has just replaced, and a later --resume
// must not trust them, even when the piece fails (here: cut off, no retry).
TEST_F(DrannelGetWire, PieceRemovesTheValidatorsOfAnEarlierRun) {
    Resource res;
    res.body = pattern(200000, 50);
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        const std::string whole = answer(res, rq);
        c.send(whole.substr(0, whole.size() - 50000));
        c.close(true);
    });
    const std::string url = srv.url("/f");
    testenv::write_file(file("out.drannel-get"),
                        "drannel-get validators 1\nurl " + url + "\netag \"old\"\ntotal 200000\n"
                        "segment 0 99999 100000\nsegment 100000 199999 0\n");
    GetRun r = run_get({"--retry", "0", "-r", "0-99999", "-o", "out", url}, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read("out"), res.body.substr(0, 50000));
    EXPECT_FALSE(exists(file("out.drannel-get")));
}

TEST_F(DrannelGetWire, PlantedSymlinkBesideTheFileIsNeverFollowed) {
    Resource res;
    res.body = pattern(200000, 45);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    testenv::write_file(file("victim"), "precious");
    ASSERT_EQ(symlink(file("victim").c_str(), file("out.drannel-get.tmp").c_str()), 0);
    GetRun r = run_get({"--chunk", "64K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_EQ(read("victim"), "precious");
    struct stat st;
    ASSERT_EQ(lstat(file("out.drannel-get.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(DrannelGetWire, KeptValidatorsFileIsPrivateAndAlone) {
    // The second chunk fails for good: the validators file stays for --resume.
    Resource res;
    res.body = pattern(200000, 46);
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (rq.header("Range").rfind("bytes=0-", 0) == 0) c.send(answer(res, rq));
        else c.send(WireServer::response("404 Not Found", {}, ""));
    });
    GetRun r = run_get({"--retry", "0", "--chunk", "64K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    struct stat st;
    ASSERT_EQ(stat(file("out.drannel-get").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // stdout, stderr, out, out.drannel-get: no temporary file is left.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out", "out.drannel-get", "stderr", "stdout"}));
}

// When a fresh download writes its validators file, as the directory sees
// it (inotify keeps the order): before the bytes of the file when they do
// not complete it, so a kill never leaves bytes a resume cannot prove; never
// when one write completes it, and then an earlier run's validators file is
// gone before those bytes land.
struct FirstWriteCase {
    const char *name;
    size_t size;
    bool cut;   // the answer breaks off half-way
    bool saved; // a validators file is written
};

void PrintTo(const FirstWriteCase &f, std::ostream *os) { *os << f.name; }

class FirstWrite : public DrannelGetWire, public ::testing::WithParamInterface<FirstWriteCase> {};

TEST_P(FirstWrite, NoByteReachesTheFileWithoutItsValidatorsUnlessItCompletesIt) {
    const FirstWriteCase &k = GetParam();
    const std::string body = pattern(k.size, 71);
    WireServer srv([&](WireConn &c, const WireRequest &) {
        const std::string whole = WireServer::response("200 OK", {"ETag: \"n\""}, body);
        if (k.cut) {
            c.send(whole.substr(0, whole.size() - body.size() / 2));
            c.close(true);
            return;
        }
        c.send(whole);
    });
    // What an earlier run of another version left.
    testenv::write_file(file("out"), "old part");
    testenv::write_file(file("out.drannel-get"), "drannel-get validators 1\nurl " + srv.url("/f") +
                                                     "\netag \"o\"\ntotal 99\n");
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, dir.path().c_str(), IN_MODIFY | IN_MOVED_TO | IN_DELETE), 0);
    GetRun r = run_get({"--retry", "0", "-o", "out", srv.url("/f")}, dir);
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        for (char *p = buf; p < buf + n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(p);
            const std::string name = e->len ? e->name : "";
            if (name == "out" || name == "out.drannel-get") events.emplace_back(e->mask, name);
            p += sizeof *e + e->len;
        }
    close(fd);
    auto at = [&](uint32_t mask, const std::string &name, bool last) {
        long found = -1;
        for (size_t i = 0; i < events.size(); i++)
            if ((events[i].first & mask) && events[i].second == name && (found < 0 || last))
                found = static_cast<long>(i);
        return found;
    };
    const long saved = at(IN_MOVED_TO, "out.drannel-get", false);
    const long gone = at(IN_DELETE, "out.drannel-get", false);
    const long bytes = at(IN_MODIFY, "out", true);
    ASSERT_GE(bytes, 0);
    EXPECT_EQ(saved >= 0, k.saved);
    if (k.saved) {
        EXPECT_LT(saved, bytes);
    } else {
        EXPECT_GE(gone, 0);
        EXPECT_LT(gone, bytes);
    }
    if (k.cut) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(read("out.drannel-get").find("etag \"n\""), std::string::npos);
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(md5_hex(read("out")), md5_hex(body));
        EXPECT_FALSE(exists(file("out.drannel-get")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FirstWrite,
    ::testing::Values(FirstWriteCase{"small_and_whole", 4096, false, false},
                      FirstWriteCase{"small_and_cut", 4096, true, true},
                      FirstWriteCase{"over_one_buffer", 300000, false, true},
                      FirstWriteCase{"over_one_buffer_and_cut", 300000, true, true}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- 416 -------------------------------------------------------------------

struct EmptyCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const EmptyCase &e, std::ostream *os) { *os << e.name; }

class EmptyResource : public DrannelGetWire, public ::testing::WithParamInterface<EmptyCase> {};

TEST_P(EmptyResource, IsAnEmptyFileHoweverItIsFetched) {
    Resource res; // no bytes: a range at 0 is answered 416
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    std::vector<std::string> args = GetParam().args;
    for (const char *a : {"-o", "out"}) args.push_back(a);
    args.push_back(srv.url("/f"));
    testenv::write_file(file("out"), "old");
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(exists(file("out")));
    EXPECT_EQ(read("out"), "");
    EXPECT_FALSE(exists(file("out.drannel-get")));
}

INSTANTIATE_TEST_SUITE_P(Ways, EmptyResource,
                         ::testing::Values(EmptyCase{"one_stream", {}},
                                           EmptyCase{"chunked", {"--chunk", "1K"}},
                                           EmptyCase{"parallel", {"-j", "2"}}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST_F(DrannelGetWire, A416StatingMoreBytesThanThePartIsNoCompleteFile) {
    const std::string body = pattern(6000, 47);
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("416 Range Not Satisfiable",
                                    {"ETag: \"v1\"", "Content-Range: bytes */6000"}, ""));
    });
    testenv::write_file(file("out"), body.substr(0, 5000));
    GetRun r = run_get({"--resume", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("6000 bytes, more than the 5000"), std::string::npos) << r.err;
    EXPECT_EQ(read("out"), body.substr(0, 5000));
}

TEST_F(DrannelGetWire, A416ToOneParallelSegmentRestartsTheDownload) {
    Resource res;
    res.body = pattern(3 << 20, 48);
    std::mutex m;
    bool spent = false;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        bool refuse = false;
        {
            std::lock_guard<std::mutex> lk(m);
            // The first request of the second segment (past the probe and 1 MiB).
            if (!spent && rq.header("Range").rfind("bytes=1310720-", 0) == 0) refuse = spent = true;
        }
        if (refuse)
            c.send(WireServer::response("416 Range Not Satisfiable",
                                        {"ETag: \"v1\"", "Content-Range: bytes */1000"}, ""));
        else
            c.send(answer(res, rq));
    });
    GetRun r = run_get({"-j", "3", "--chunk", "256K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    std::lock_guard<std::mutex> lk(m);
    EXPECT_TRUE(spent);
}

// Run 1 gets the first MiB of version A (3 MiB, ETag "a") and is cut; before
// run 2 resumes it, the resource becomes version B of exactly 1 MiB, and the
// server evaluates Range without If-Range: the rest of A is "not
// satisfiable". The part is a third of A, not a complete file.
struct Resumed416Case {
    const char *name;
    bool etag;          // the 416 carries B's ETag
    bool content_range; // and states B's length
};

void PrintTo(const Resumed416Case &r, std::ostream *os) { *os << r.name; }

class ResumedAgainst416OfAnotherVersion : public DrannelGetWire,
                                          public ::testing::WithParamInterface<Resumed416Case> {};

TEST_P(ResumedAgainst416OfAnotherVersion, StartsOverWithTheNewVersion) {
    const Resumed416Case &k = GetParam();
    const std::string va = pattern(3 << 20, 62), vb = pattern(1 << 20, 63);
    std::atomic<bool> changed{false};
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (!changed) {
            const std::string whole =
                WireServer::response("200 OK", {"ETag: \"a\"", "Accept-Ranges: bytes"}, va);
            c.send(whole.substr(0, whole.find("\r\n\r\n") + 4 + (1 << 20)));
            c.close(); // a FIN: every byte sent arrives, then the body is short
            return;
        }
        std::vector<std::string> h;
        if (k.etag) h.push_back("ETag: \"b\"");
        long long a, b;
        if (!rq.has_header("Range") || !parse_range(rq.header("Range"), &a, &b)) {
            c.send(WireServer::response("200 OK", {"ETag: \"b\""}, vb));
        } else if (a >= static_cast<long long>(vb.size())) {
            if (k.content_range) h.push_back("Content-Range: bytes */" + std::to_string(vb.size()));
            c.send(WireServer::response("416 Range Not Satisfiable", h, ""));
        } else {
            if (b < 0 || b >= static_cast<long long>(vb.size())) b = static_cast<long long>(vb.size()) - 1;
            c.send(WireServer::response("206 Partial Content",
                                        {"ETag: \"b\"", "Content-Range: bytes " + std::to_string(a) + "-" +
                                                            std::to_string(b) + "/" + std::to_string(vb.size())},
                                        vb.substr(a, b - a + 1)));
        }
    });
    const std::string url = srv.url("/f");
    GetRun r1 = run_get({"--retry", "0", "-o", "out", url}, dir);
    ASSERT_EQ(r1.status, 1) << r1.err;
    ASSERT_EQ(md5_hex(read("out")), md5_hex(va.substr(0, 1 << 20))) << read("out").size();
    ASSERT_EQ(read("out.drannel-get"), "drannel-get validators 1\nurl " + url + "\netag \"a\"\ntotal 3145728\n");
    changed = true;
    GetRun r2 = run_get({"-C", "-o", "out", url}, dir);
    EXPECT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err.find("already complete"), std::string::npos) << r2.err;
    EXPECT_NE(r2.err.find("changed"), std::string::npos) << r2.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(vb));
    EXPECT_FALSE(exists(file("out.drannel-get")));
    std::vector<WireRequest> rqs = srv.requests();
    ASSERT_GE(rqs.size(), 3u);
    EXPECT_EQ(rqs[1].header("Range"), "bytes=1048576-") << rqs[1].raw;
    EXPECT_EQ(rqs[1].header("If-Range"), "\"a\"") << rqs[1].raw;
    EXPECT_FALSE(rqs.back().has_header("Range")) << rqs.back().raw;
}

INSTANTIATE_TEST_SUITE_P(Answers, ResumedAgainst416OfAnotherVersion,
                         ::testing::Values(Resumed416Case{"its_etag_and_its_length", true, true},
                                           Resumed416Case{"its_length_alone", false, true},
                                           Resumed416Case{"its_etag_alone", true, false}),
                         [](const auto &row) { return std::string(row.param.name); });

// ---- Retry timing ----------------------------------------------------------

struct LongWaitCase {
    const char *name;
    const char *retry_after;
};

void PrintTo(const LongWaitCase &l, std::ostream *os) { *os << l.name; }

class LongRetryAfter : public DrannelGetWire, public ::testing::WithParamInterface<LongWaitCase> {};

TEST_P(LongRetryAfter, EndsTheRetriesAtOnceAndSaysWhy) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("503 Service Unavailable",
                                    {std::string("Retry-After: ") + GetParam().retry_after}, ""));
    });
    GetRun r = run_get({"-q", "--retry", "3", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_LT(r.seconds, 5.0);
    EXPECT_EQ(srv.request_count(), 1u);
    EXPECT_NE(r.err.find("more than the 3600 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("HTTP 503"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file("out")));
}

INSTANTIATE_TEST_SUITE_P(Waits, LongRetryAfter,
                         ::testing::Values(LongWaitCase{"one_second_past_the_cap", "3601"},
                                           LongWaitCase{"a_thousand_hours", "3600000"},
                                           LongWaitCase{"past_any_number", "99999999999999999999999"},
                                           LongWaitCase{"a_date_in_9999", "Fri, 31 Dec 9999 23:59:59 GMT"}),
                         [](const auto &row) { return std::string(row.param.name); });

struct FlakyCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const FlakyCase &f, std::ostream *os) { *os << f.name; }

class EveryRequestFailsOnce : public DrannelGetWire,
                              public ::testing::WithParamInterface<FlakyCase> {};

// With one retry, a download whose every piece fails once still completes:
// the count of retries starts over after each piece that arrived.
TEST_P(EveryRequestFailsOnce, CompletesWithOneRetry) {
    Resource res;
    res.body = pattern(200000, 49);
    std::mutex m;
    std::map<std::string, int> seen;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        const std::string range = rq.header("Range");
        int k;
        {
            std::lock_guard<std::mutex> lk(m);
            k = seen[range]++;
        }
        const std::string whole = answer(res, rq);
        const size_t head = whole.find("\r\n\r\n") + 4;
        const bool open_ended = range.empty() || range.back() == '-';
        if (k == 0 && open_ended && whole.size() - head > 50000) {
            // A stream is cut after 50000 bytes of its body.
            c.send(whole.substr(0, head + 50000));
            c.close(true);
        } else if (k == 0 && !open_ended) {
            c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 0"}, ""));
        } else {
            c.send(whole);
        }
    });
    std::vector<std::string> args = GetParam().args;
    for (const char *a : {"--retry", "1", "-o", "out"}) args.push_back(a);
    args.push_back(srv.url("/f"));
    GetRun r = run_get(args, dir, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    std::lock_guard<std::mutex> lk(m);
    EXPECT_GE(seen.size(), 4u); // several pieces, each of which failed once
}

INSTANTIATE_TEST_SUITE_P(Ways, EveryRequestFailsOnce,
                         ::testing::Values(FlakyCase{"stream", {}},
                                           FlakyCase{"chunks", {"--chunk", "64K"}}),
                         [](const auto &row) { return std::string(row.param.name); });

// ---- Kept connections -------------------------------------------------------

struct KeepCase {
    const char *name;
    std::vector<std::string> args;
    bool kept; // every request asks the transport to keep its connection
};

void PrintTo(const KeepCase &k, std::ostream *os) { *os << k.name; }

class KeepAlive : public DrannelGetWire, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepAlive, RangedDownloadsAskToKeepTheConnection) {
    Resource res;
    res.body = pattern(3 << 20, 50);
    WireServer srv([&](WireConn &c, const WireRequest &rq) { c.send(answer(res, rq)); });
    std::vector<std::string> args = GetParam().args;
    for (const char *a : {"-v", "-o", "out"}) args.push_back(a);
    args.push_back(srv.url("/f"));
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    // -v shows each request handed to the transport, marked when it carries the bit.
    size_t lines = 0, marked = 0;
    for (size_t at = 0; (at = r.err.find("> GET ", at)) != std::string::npos; at++) {
        const size_t end = r.err.find('\n', at);
        lines++;
        marked += r.err.substr(at, end - at).ends_with(" (keep-alive)");
    }
    EXPECT_EQ(lines, srv.request_count()) << r.err;
    EXPECT_EQ(marked, GetParam().kept ? lines : 0u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Ways, KeepAlive,
                         ::testing::Values(KeepCase{"one_stream", {}, false},
                                           KeepCase{"chunks", {"--chunk", "512K"}, true},
                                           KeepCase{"parallel", {"-j", "3"}, true}),
                         [](const auto &row) { return std::string(row.param.name); });

// ---- What -v lists --------------------------------------------------------------
// -v lists what goes out: each line it shows arrived (a secret value masked),
// each line of ours that arrived is shown, and a line the transport drops is
// named as not sent, its value never shown. Every value that must never reach
// the listing holds "zq9".

struct Listing {
    std::vector<std::vector<std::string>> requests; // the "> " lines after each "> GET "
    std::vector<std::string> unsent;                // the names of "  not sent: NAME (why)"
    size_t user_notes = 0;                          // "  -u: ..." notes
};

Listing listing_of(const std::string &err) {
    Listing l;
    for (size_t at = 0; at < err.size();) {
        const size_t nl = err.find('\n', at);
        const std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? err.size() : nl + 1;
        if (line.rfind("> GET ", 0) == 0) l.requests.emplace_back();
        else if (line.rfind("> ", 0) == 0 && !l.requests.empty()) l.requests.back().push_back(line.substr(2));
        else if (line.rfind("  not sent: ", 0) == 0) l.unsent.push_back(line.substr(12, line.find(' ', 12) - 12));
        else if (line.rfind("  -u: ", 0) == 0) l.user_notes++;
    }
    return l;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct ListingCase {
    const char *name;
    std::vector<std::string> args;
    // Each line of ours that arrives, beside the line -v shows for it.
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::string> unsent; // names -v says are not sent, in each request
    bool challenge = false;          // the server asks for credentials with a 401
};

void PrintTo(const ListingCase &l, std::ostream *os) { *os << l.name; }

class VerboseListing : public DrannelGetWire, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(VerboseListing, ListsExactlyWhatArrives) {
    const ListingCase &k = GetParam();
    Resource res;
    res.body = pattern(150000, 80);
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (k.challenge && !rq.has_header("Authorization"))
            c.send(WireServer::response("401 Unauthorized", {"WWW-Authenticate: Basic realm=\"r\""}, ""));
        else
            c.send(answer(res, rq));
    });
    std::vector<std::string> args = k.args;
    for (const char *a : {"-v", "-o", "out"}) args.push_back(a);
    args.push_back(srv.url("/f"));
    GetRun r = run_get(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
    EXPECT_EQ(r.err.find("zq9"), std::string::npos) << r.err;

    const Listing l = listing_of(r.err);
    const std::vector<WireRequest> got = srv.requests();
    // -u's credentials go out in a repeat of each request that libcurl makes
    // on the server's 401, which -v says once per request.
    const size_t per = k.challenge ? 2 : 1;
    ASSERT_EQ(got.size(), l.requests.size() * per) << r.err;
    EXPECT_EQ(l.user_notes, k.challenge ? l.requests.size() : 0u) << r.err;
    const std::vector<std::string> own = {"Host: 127.0.0.1:" + std::to_string(srv.port()), "Accept: */*",
                                          "Accept-Encoding: identity"};
    for (size_t i = 0; i < got.size(); i++) {
        std::vector<std::string> arrived, want_arrived, want_shown;
        for (const std::string &h : got[i].headers)
            if (std::find(own.begin(), own.end(), h) == own.end()) arrived.push_back(h);
        for (const auto &[arrives, shown] : k.sent) {
            want_arrived.push_back(arrives);
            want_shown.push_back(shown);
        }
        // Our own range lines are shown as they go.
        for (const std::string &h : arrived)
            if (h.rfind("Range: ", 0) == 0 || h.rfind("If-Range: ", 0) == 0) {
                want_arrived.push_back(h);
                want_shown.push_back(h);
            }
        if (k.challenge && i % per == 1) {
            const auto basic = std::find(arrived.begin(), arrived.end(),
                                         "Authorization: Basic YWxpY2U6enE5cHc="); // alice:zq9pw
            ASSERT_NE(basic, arrived.end()) << got[i].raw;
            arrived.erase(basic);
        }
        EXPECT_EQ(sorted(arrived), sorted(want_arrived)) << got[i].raw;
        EXPECT_EQ(sorted(l.requests[i / per]), sorted(want_shown)) << r.err;
    }
    std::vector<std::string> unsent;
    for (size_t i = 0; i < l.requests.size(); i++) unsent.insert(unsent.end(), k.unsent.begin(), k.unsent.end());
    EXPECT_EQ(sorted(l.unsent), sorted(unsent)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, VerboseListing,
    ::testing::Values(
        ListingCase{"plain_line", {"-H", "X-Ok: 1"}, {{"X-Ok: 1", "X-Ok: 1"}}, {}},
        ListingCase{"authorization_line_alone",
                    {"-H", "Authorization: Basic zq9line", "-H", "X-Ok: 1"},
                    {{"X-Ok: 1", "X-Ok: 1"}},
                    {"Authorization"}},
        ListingCase{"authorization_line_beside_a_bearer_token",
                    {"-H", "Authorization: Basic zq9line", "--oauth2-bearer", "zq9token"},
                    {{"Authorization: Bearer zq9token", "Authorization: Bearer [redacted]"}},
                    {"Authorization"}},
        ListingCase{"authorization_line_beside_a_user",
                    {"-H", "Authorization: Basic zq9line", "-u", "alice:zq9pw"},
                    {},
                    {"Authorization"},
                    true},
        ListingCase{"secret_lines_that_go_out",
                    {"-H", "Cookie: s=zq9c", "-H", "Proxy-Authorization: Basic zq9p"},
                    {{"Cookie: s=zq9c", "Cookie: [redacted]"},
                     {"Proxy-Authorization: Basic zq9p", "Proxy-Authorization: Basic [redacted]"}},
                    {}},
        ListingCase{"managed_and_empty_lines",
                    {"-H", "Host: zq9.example", "-H", "Accept-Encoding: zq9", "-H", "Content-Length: 9",
                     "-H", "X-Empty:", "-H", "X-Ok: 1"},
                    {{"X-Ok: 1", "X-Ok: 1"}},
                    {"Host", "Accept-Encoding", "Content-Length", "X-Empty"}},
        ListingCase{"ranged_requests",
                    {"--chunk", "64K", "-H", "Authorization: Bearer zq9line", "--oauth2-bearer", "zq9token",
                     "-H", "X-Ok: 1"},
                    {{"Authorization: Bearer zq9token", "Authorization: Bearer [redacted]"},
                     {"X-Ok: 1", "X-Ok: 1"}},
                    {"Authorization"}}),
    [](const auto &row) { return std::string(row.param.name); });

// The fake's summary, which -v prints with --fake, holds the lines the fake
// was handed: only those that go out, their secrets masked as the listing
// masks them.
TEST_F(DrannelGetWire, FakeSummaryUnderVerboseHoldsOnlyWhatGoesOutAndNoSecret) {
    GetRun r = run_get({"--fake", "-v", "-H", "Authorization: Basic zq9line", "-H", "Cookie: s=\"zq9\"", "-H",
                        "X-Empty:", "-H", "X-Ok: 1", "-o", "out"},
                       dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("zq9"), std::string::npos) << r.err;
    const size_t at = r.err.find("fake transport: 1 request(s), last ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const nlohmann::json summary = nlohmann::json::parse(r.err.substr(at + 35, r.err.find('\n', at) - at - 35));
    EXPECT_EQ(summary["headers"], nlohmann::json::array({"Cookie: [redacted]", "X-Ok: 1"})) << r.err;
}

} // namespace

// ---- Cut streams -----------------------------------------------------------
// The first answer (version A) breaks off; the retry meets version B of the
// same length, which no validator tells from A. Continuing would splice them.

struct UnprovenCase {
    const char *name;
    std::vector<std::string> validators;
    bool to_stdout;
    bool expect_md5_of_a;
    int want_status;
    char want_body; // 'B', or '-' (not checked)
    bool want_continued; // the retry asked for the rest rather than all
    const char *want_text;
    bool always_cut = false; // every answer breaks off (with --retry 1)
    const char *digest_option = nullptr; // --expect-sha256 or --expect-sha512, with A's digest
};

void PrintTo(const UnprovenCase &u, std::ostream *os) { *os << u.name; }

class CutWithoutProof : public DrannelGetWire, public ::testing::WithParamInterface<UnprovenCase> {};

TEST_P(CutWithoutProof, NeverSplicesTwoVersions) {
    const UnprovenCase &k = GetParam();
    const Version va{pattern(300000, 60), k.validators, ""};
    const Version vb{pattern(300000, 61), k.validators, ""};
    std::mutex m;
    int n = 0;
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        std::lock_guard<std::mutex> lk(m);
        if (n++ == 0 || k.always_cut) {
            std::string whole = serve(va, rq, Shape::kPlain);
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        c.send(serve(vb, rq, Shape::kPlain));
    });
    std::vector<std::string> args = {srv.url("/f")};
    if (!k.to_stdout) args.insert(args.begin(), {"-o", "out"});
    if (k.expect_md5_of_a) args.insert(args.begin(), {"--expect-md5", md5_hex(va.body)});
    if (k.always_cut) args.insert(args.begin(), {"--retry", "1"});
    if (k.digest_option)
        args.insert(args.begin(), {k.digest_option, hex_digest(va.body, std::strcmp(k.digest_option, "--expect-sha256")
                                                                           ? EVP_sha512() : EVP_sha256())});
    GetRun r = run_get(args, dir);
    EXPECT_EQ(r.status, k.want_status) << r.err;
    if (k.want_body == 'B') {
        EXPECT_EQ(md5_hex(read("out")), md5_hex(vb.body));
    }
    EXPECT_NE(r.err.find(k.want_text), std::string::npos) << r.err;
    std::vector<WireRequest> rqs = srv.requests();
    if (k.always_cut) return;
    ASSERT_EQ(rqs.size(), 2u);
    EXPECT_EQ(rqs[1].has_header("Range"), k.want_continued) << rqs[1].raw;
}

INSTANTIATE_TEST_SUITE_P(
    Validators, CutWithoutProof,
    ::testing::Values(
        UnprovenCase{"no_validators", {}, false, false, 0, 'B', false,
                     "from byte 0 (--expect-md5, --expect-sha256 or --expect-sha512 allows continuing)"},
        UnprovenCase{"weak_etag_alone", {"ETag: W/\"w\""}, false, false, 0, 'B', false, "from byte 0"},
        UnprovenCase{"no_validators_with_expect_md5", {}, false, true, 4, '-', true, "MD5 mismatch"},
        UnprovenCase{"no_validators_with_expect_sha256", {}, false, false, 4, '-', true, "SHA-256 mismatch",
                     false, "--expect-sha256"},
        UnprovenCase{"no_validators_with_expect_sha512", {}, false, false, 4, '-', true, "SHA-512 mismatch",
                     false, "--expect-sha512"},
        UnprovenCase{"no_validators_to_stdout", {}, true, false, 0, '-', true, "cannot be proven"},
        // Starting over must end too: the retries bound it.
        UnprovenCase{"no_validators_always_broken_off", {}, false, false, 1, '-', false,
                     "keeps breaking off", true}),
    [](const auto &row) { return std::string(row.param.name); });
