// drannel-get against the scripted wire server: servers that omit what RFC
// 9110 only recommends, servers that ignore ranges, answers that lie, and
// failures that retries must ride out. Each case runs the real binary, under a
// time limit, and compares the file it leaves with the resource by MD5.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
using testenv::WireRequest;
using testenv::WireServer;
using Clock = std::chrono::steady_clock;

// What one run of the binary left behind. status is the exit code when the process exited by
// itself, and -1 as well when a signal ended it; 127 can also mean that the child never got as far
// as running drannel-get.
struct GetRun {
    int status = -1; // exit status; -1 when killed for taking too long
    std::string out, err;
    double seconds = 0;
};

// Runs drannel-get with args, killed after limit_s seconds.
GetRun run_get(const std::vector<std::string> &args, const testenv::TempDir &dir, int limit_s = 20) {
    GetRun r;
    // Both capture files sit in the case's own directory, next to the downloads, so a test must
    // not pass "stdout" or "stderr" to -o. They are read back only after the child has been
    // reaped, when nothing more can be written to them.
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // execv wants mutable char pointers and a null pointer at the end. The pointers lead into
        // args, which stays valid because the child keeps its copy of the memory until the exec
        // replaces it.
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(DRANNEL_GET_PATH));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // The redirection must come before execv so that the new program inherits it. The child
        // leaves by _exit on failure, because exit would run the test process's handlers and flush
        // its copied stdio buffers a second time.
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        // Relative names such as "-o out" then land in dir, which is where the fixture's file()
        // and read() look for them.
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        execv(DRANNEL_GET_PATH, argv.data());
        _exit(127);
    }
    int ws = 0;
    for (;;) {
        // WNOHANG returns 0 while the child is still running, which lets the loop check the time
        // limit; a blocking wait would hang with a hung binary.
        pid_t w = waitpid(pid, &ws, WNOHANG);
        if (w == pid) break;
        if (Clock::now() - t0 > std::chrono::seconds(limit_s)) {
            // The second waitpid blocks until the killed child is reaped, so no zombie is left. ws
            // is then overwritten with -1 so that the status line below reports -1 without
            // decoding the wait status.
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
    return r;
}

// The digest as text, so that a mismatch prints two short strings instead of bodies of up to
// several megabytes. The copy into std::string is made before the temporary under view() is gone.
std::string md5_hex(const std::string &s) {
    return std::string(drannel::http::hex(drannel::http::md5(s)).view());
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Repeatable pseudo-random bytes: the same n and seed give the same string, and another seed
// starts from another state. Unsigned arithmetic wraps by definition. The top byte is taken
// because the low bits of such a generator repeat after short periods.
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
    // The quotes are part of the value: answer() compares it with the If-Range header character by
    // character.
    std::string etag = "\"v1\"";
    bool ranges = true;
    // When set, the 416 does not tell the client how long the resource is.
    bool range416_without_content_range = false;
};

// "bytes=A-B" or "bytes=A-": false for anything else.
bool parse_range(const std::string &v, long long *a, long long *b) {
    if (v.rfind("bytes=", 0) != 0) return false;
    char *end;
    *a = std::strtoll(v.c_str() + 6, &end, 10);
    // A suffix range is refused here: for "bytes=-5" strtoll consumes "-5" as a negative number
    // and stops at the end of the string, not at a dash. "bytes=20-30" gives 20 and 30, while
    // "bytes=20-" gives 20 and -1, which answer() takes as "to the end".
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
    // parse_range comes last, so a and b are set whenever honour is true and are not read
    // otherwise. An If-Range naming another ETag makes honour false, and the client gets the whole
    // current body as a 200: this is how it learns that the version changed.
    const bool honour = res.ranges && rq.has_header("Range") && (ifr.empty() || ifr == res.etag) &&
                        parse_range(rq.header("Range"), &a, &b);
    if (!honour) return WireServer::response("200 OK", h, res.body);
    // Positions count from zero, so for 5000 bytes the last valid start is 4999 and "bytes=5000-"
    // already gets the 416.
    if (a >= size) {
        if (!res.range416_without_content_range)
            h.push_back("Content-Range: bytes */" + std::to_string(size));
        return WireServer::response("416 Range Not Satisfiable", h, "");
    }
    // Clamps an open or overlong end. With 10 bytes, "bytes=8-20" becomes 8 to 9: the header says
    // "bytes 8-9/10" and substr takes 9 - 8 + 1 = 2 bytes.
    if (b < 0 || b >= size) b = size - 1;
    h.push_back("Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                std::to_string(size));
    return WireServer::response("206 Partial Content", h, res.body.substr(a, b - a + 1));
}

// GoogleTest builds a new fixture object for each test, so every case has its own directory and
// can reuse the name "out" without meeting another case's file.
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
    // The whole resource is already on disk, so a resume from byte 5000 meets a >= size in
    // answer() and gets a 416 that does not state the length. The client has to find the length
    // out before it can call the file complete.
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
    // The local file has 6000 bytes against 5000 on the server. Resuming from 6000 gets the same
    // bare 416 as the complete file above, so the status alone cannot tell the two cases apart.
    testenv::write_file(file("out"), pattern(6000, 3));
    GetRun r = run_get({"--resume", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
}

struct IgnoredRangeCase {
    const char *name;
    bool content_length;
};

class RangePastEnd : public DrannelGetWire, public ::testing::WithParamInterface<IgnoredRangeCase> {};

TEST_P(RangePastEnd, FromAServerThatIgnoresRangesFailsAsA416) {
    const std::string body = "0123456789";
    const bool with_length = GetParam().content_length;
    WireServer srv([&](WireConn &c, const WireRequest &) {
        if (with_length) {
            c.send(WireServer::response("200 OK", {}, body));
        } else {
            // With no Content-Length the end of the connection is the end of the body, so the
            // close that follows is part of the answer; without it the client would go on waiting
            // for data.
            c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
            c.close();
        }
    });
    // The body has ten bytes, so 20-30 lies wholly past its end although the server says 200. The
    // run must end like a real 416, with status 3, and leave no file holding the wrong bytes.
    GetRun r = run_get({"--retry", "0", "-r", "20-30", "-o", "piece", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_FALSE(exists(file("piece")));
}

// The row's name becomes part of the test name, so it must be unique in the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lengths, RangePastEnd,
                         ::testing::Values(IgnoredRangeCase{"with_content_length", true},
                                           IgnoredRangeCase{"close_delimited", false}),
                         [](const auto &row) { return std::string(row.param.name); });

struct LyingChunk {
    const char *name;
    const char *content_range;
};

class ChunkAnswer : public DrannelGetWire, public ::testing::WithParamInterface<LyingChunk> {};

TEST_P(ChunkAnswer, EmptyOrOpenEndedChunkIsAVerificationFailure) {
    const std::string cr = GetParam().content_range;
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("206 Partial Content", {"Content-Range: " + cr}, ""));
    });
    GetRun r = run_get({"--retry", "0", "--chunk", "4", "-o", "out", srv.url("/f")}, dir);
    // The status is 4 here, not the 3 expected for HTTP errors: a 206 is a success, and what fails
    // is the check of its contents.
    EXPECT_EQ(r.status, 4) << r.err;
}

// The first row gives no last position. The second promises the four bytes 0 to 3 while the body
// is empty.
INSTANTIATE_TEST_SUITE_P(Answers, ChunkAnswer,
                         ::testing::Values(LyingChunk{"unknown_last_position", "bytes 0-*/10"},
                                           LyingChunk{"empty_body_for_a_range", "bytes 0-3/10"}),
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
    // In 1K pieces, 100000 bytes would take 98 requests. A count of one shows that the body of the
    // first 200 was used and not asked for again.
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
    // The handler runs while this thread waits in run_get, so the counter is atomic. The
    // post-increment lets only the first request see 0.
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
    WireServer srv([&](WireConn &c, const WireRequest &rq) {
        if (n++ == 0)
            c.send(WireServer::response("429 Too Many Requests",
                                        {"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}, ""));
        else
            c.send(answer(res, rq));
    });
    GetRun r = run_get({"-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(srv.request_count(), 2u);
    EXPECT_LT(r.seconds, 0.45); // the back-off alone would wait at least 0.5 s
    EXPECT_EQ(md5_hex(read("out")), md5_hex(res.body));
}

TEST_F(DrannelGetWire, GivesUpWhenRetryAfterPassesRetryMaxTime) {
    WireServer srv([&](WireConn &c, const WireRequest &) {
        c.send(WireServer::response("503 Service Unavailable", {"Retry-After: 30"}, ""));
    });
    // The server asks for 30 seconds but only 2 are allowed, so the client must give up at once:
    // one request, and far less than 30 seconds spent.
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
    // --retry counts the repeats, not the first attempt: 1 + 2 = 3 requests. The Retry-After of 0
    // keeps waits out of the case.
    EXPECT_EQ(srv.request_count(), 3u);
}

// The first answer is cut after `cut` bytes; what the second request meets
// is the test's to choose.
struct CutCase {
    const char *name;
    bool changed;     // the resource changes before the retry
};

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
            // Takes 200000 bytes off the end of the response, so the headers and about the first
            // 100000 of the 300000 body bytes go out before the connection closes.
            c.send(whole.substr(0, whole.size() - 200000));
            c.close(true);
            return;
        }
        if (GetParam().changed) {
            // Both fields change before answer() runs. The retry still carries "v1" in If-Range,
            // which no longer matches "v2", so it gets a full 200 with the new body instead of a
            // tail that would be joined to old bytes.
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
    // Only a start above zero is required, since the exact offset depends on how much of the cut
    // body the client had written.
    EXPECT_GT(a, 0);
    if (GetParam().changed) {
        EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, CutTransfer,
                         ::testing::Values(CutCase{"same_version", false},
                                           CutCase{"changed_meanwhile", true}),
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
        // The poll gives up after 15 seconds. A bare accept would block for good if the client
        // never came back, and the join below with it.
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
    // The join must come before the checks: it makes the result in served final, and the thread
    // refers to locals of this test. Destroying a thread that is still joinable would also end the
    // whole process.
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
            // k is the number of earlier requests for this exact range. The retry repeats the same
            // Range value, finds k at 1 and gets the data.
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
    // Two requests for the failed range and one for each other range prove that segments already
    // fetched were not downloaded again.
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
            // The answer is built under the lock because another connection may be replacing body
            // and etag; otherwise it could mix two versions. Sending happens after the lock is
            // released, so a slow connection does not hold up the others.
            a = answer(res, rq);
        }
        c.send(a);
    });
    GetRun r = run_get({"-j", "3", "--chunk", "256K", "-o", "out", srv.url("/f")}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("changed"), std::string::npos) << r.err;
    // Compared with the new body alone: a file put together from old and new segments would have
    // the right length but another digest.
    EXPECT_EQ(md5_hex(read("out")), md5_hex(next));
}

} // namespace
