// SPDX-License-Identifier: MIT
// Memory of the cassette recorder and replay: a host fetches one large body
// through a transport that makes it up on the fly (no copy held anywhere),
// keeping the body as a host does, alone (the reference), through a
// recorder, and replayed from the cassette. Each runs in a child process of
// its own, and the child's peak RSS is read with wait4. The goal: recording
// and replay peak under twice the largest body. Then what an append costs
// (a synced copy of the whole file renamed over it), beside writing the
// same bytes in place; that row has no goal.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench_util.h"
#include "drannel/cassette.hpp"

namespace {

constexpr size_t body_size = 48u << 20;
constexpr size_t piece = 128u << 10;

// A transport that answers every request with body_size bytes in pieces of
// 128 KiB, generated from one buffer.
int generate(void *, const drannel_http_request *rq, long *code, char **out_err) {
    *code = 0;
    *out_err = nullptr;
    static char buf[piece];
    for (size_t i = 0; i < piece; i++) buf[i] = static_cast<char>((i * 131) >> 3);
    if (rq->on_header) {
        rq->on_header(rq->user, ":status", "200");
        rq->on_header(rq->user, "Content-Length", std::to_string(body_size).c_str());
    }
    for (size_t at = 0; at < body_size; at += piece) {
        buf[0] = static_cast<char>(at >> 17);
        if (rq->on_body && rq->on_body(rq->user, buf, piece) != 0) break;
    }
    *code = 200;
    return 0;
}
const drannel_http generator{DRANNEL_HTTP_SIZE, DRANNEL_HTTP_ABI, nullptr, generate,
                             drannel::testing::detail::kit_free};

// The host: keeps the body, sized from Content-Length as a careful host does.
struct host {
    std::string body;
    static int on_header(void *u, const char *name, const char *value) {
        if (std::strcmp(name, "Content-Length") == 0)
            static_cast<host *>(u)->body.reserve(std::strtoull(value, nullptr, 10));
        return 0;
    }
    static int on_body(void *u, const void *d, size_t n) {
        static_cast<host *>(u)->body.append(static_cast<const char *>(d), n);
        return 0;
    }
};

// Fetches once through t; exit status 0 when the whole body arrived.
int fetch(const drannel_http *t) {
    host h;
    drannel_http_request rq{};
    rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
    rq.method = "GET";
    rq.url = "http://127.0.0.1:8080/big.bin";
    rq.on_header = host::on_header;
    rq.on_body = host::on_body;
    rq.user = &h;
    long code = 0;
    char *err = nullptr;
    const int r = t->request(t->ctx, &rq, &code, &err);
    t->free_buf(t->ctx, err);
    return r == 0 && code == 200 && h.body.size() == body_size ? 0 : 1;
}

// Runs f in a child; its peak RSS in MiB, or -1 when it failed.
template <class F>
double peak_mib(F &&f) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    int st = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}


// Appends per second while a recorder writes n exchanges of a 1 KiB body
// each: every append puts a synced copy of the whole file in place. The
// reference is what an append cost when it wrote in place: the same bytes
// per exchange, written over the closing lines and fdatasync'ed.
double record_appends(const std::string &file, int n, size_t *entry_bytes) {
    namespace dt = drannel::testing;
    dt::mock server;
    server.reply("GET", "http://h/x", 200, "", std::string(1024, 'b'));
    const double t0 = bench::now();
    {
        dt::recorder rec(server.transport(), file);
        drannel_http_request rq{};
        rq.struct_size = DRANNEL_HTTP_REQUEST_SIZE;
        rq.method = "GET";
        rq.url = "http://h/x";
        for (int i = 0; i < n; i++) {
            long code = 0;
            char *err = nullptr;
            rec.transport()->request(rec.transport()->ctx, &rq, &code, &err);
            std::free(err);
        }
        if (!rec.error().empty()) return -1;
    }
    const double dt_s = bench::now() - t0;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return -1;
    *entry_bytes = static_cast<size_t>(st.st_size) / static_cast<size_t>(n);
    return n / dt_s;
}

double in_place_appends(const std::string &file, int n, size_t entry_bytes) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const std::string tail = "\n  ]\n}\n";
    const std::string text = std::string(entry_bytes, 'e') + tail;
    const double t0 = bench::now();
    off_t at = 0;
    for (int i = 0; i < n; i++) {
        if (pwrite(fd, text.data(), text.size(), at) != static_cast<ssize_t>(text.size()) ||
            fdatasync(fd) != 0) {
            close(fd);
            return -1;
        }
        at += static_cast<off_t>(entry_bytes);
    }
    const double dt_s = bench::now() - t0;
    close(fd);
    return n / dt_s;
}

}  // namespace

int main() {
    namespace dt = drannel::testing;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("bench_cassette." + std::to_string(getpid())))
            .string();
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/big.json";
    const double body = static_cast<double>(body_size) / (1 << 20);

    const double alone = peak_mib([] { return fetch(&generator); });
    const double rec = peak_mib([&] {
        dt::recorder r(&generator, file);
        return fetch(r.transport()) != 0 || !r.error().empty();
    });
    const double replay = peak_mib([&] {
        dt::cassette c(file, nullptr, {.mode = dt::record_mode::none});
        return fetch(c.transport()) != 0 || !c.verify().ok();
    });
    constexpr int appends = 1000;
    size_t entry_bytes = 0;
    const bench::Medians ap = bench::interleave(
        3, [&] { return record_appends(dir + "/appends.json", appends, &entry_bytes); },
        [&] { return in_place_appends(dir + "/in_place.json", appends, entry_bytes); });
    std::filesystem::remove_all(dir);
    if (alone < 0 || rec < 0 || replay < 0 || ap.lib < 0 || ap.ref < 0) {
        std::fprintf(stderr, "bench_cassette: a run failed\n");
        return 1;
    }
    std::printf("peak RSS for one %.0f MiB body (the host keeps it):\n", body);
    bench::report("bench_cassette", "recording, peak RSS", "MiB", "host alone", {rec, alone}, 0);
    bench::report("bench_cassette", "replay, peak RSS", "MiB", "host alone", {replay, alone}, 0);
    // Rows with a goal: twice the body over the peak, at least 1.
    bench::report("bench_cassette", "recording: 2x body / peak", "MiB", "peak", {2 * body, rec}, 1.0);
    bench::report("bench_cassette", "replay: 2x body / peak", "MiB", "peak", {2 * body, replay}, 1.0);
    std::printf("appending %d exchanges of a 1 KiB body (a %.1f MiB cassette at the end):\n", appends,
                static_cast<double>(entry_bytes) * appends / (1 << 20));
    bench::report("bench_cassette", "appends/s, copy and rename", "1/s", "in place", ap, 0);
    return 0;
}
