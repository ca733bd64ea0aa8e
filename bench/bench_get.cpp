// SPDX-License-Identifier: MIT
// drannel-get against the downloaders people use, on a private loopback
// nginx: a 1 GiB download against `curl -o` and `wget -O`, and, from a
// location that limits each response's rate (limit_rate, as CDNs do),
// `drannel-get -j 8` against `curl -o` and `aria2c -x 8 -s 8`. Each tool runs
// as its own process, interleaved round by round; the figures are medians of
// wall-clock rates and of peak resident memory (from wait4).
//   bench_get [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "digest.h"
#include "nginx.h"

namespace {

// Per response in the limited location; the file is big enough that aria2's
// default --min-split-size (20 MiB) still lets it open all 8 connections.
constexpr const char *kLimit = "16m";
constexpr size_t kLimitedSize = size_t{192} << 20;

struct Sample {
    double mbps = 0;   // MB/s (10^6 bytes per second) over the wall-clock time
    double rss_mib = 0; // peak resident set of the process
};

// Runs argv with stdout and stderr on /dev/null; the wall-clock rate for n
// bytes and the peak RSS. Exits the benchmark when the tool fails.
Sample run(const std::vector<std::string> &argv, size_t n, const std::string &out) {
    const double t0 = bench::now();
    struct rusage ru{};
    const int ws = bench::run_quiet(argv, &ru);
    const double secs = bench::now() - t0;
    if (!bench::wrote(ws, out, n)) {
        std::fprintf(stderr, "bench_get: %s failed (status %d)\n", argv[0].c_str(),
                     WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
        std::exit(1);
    }
    unlink(out.c_str());
    return {static_cast<double>(n) / secs / 1e6, static_cast<double>(ru.ru_maxrss) / 1024.0};
}

// The sources are sparse, but every tool writes its copy in full.
size_t big_size() {
    struct statvfs fs{};
    const char *tmp = std::getenv("TMPDIR");
    if (statvfs(tmp && *tmp ? tmp : "/tmp", &fs) == 0 &&
        static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 2.0 * (1u << 30)) {
        std::printf("  (less than 2 GiB free in /tmp: the long download is 256 MiB)\n");
        return size_t{256} << 20;
    }
    return size_t{1} << 30;
}

bool make_file(const std::string &path, size_t n) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(n)) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

struct Series {
    std::vector<double> mbps, rss;
    void add(Sample s) {
        mbps.push_back(s.mbps);
        rss.push_back(s.rss_mib);
    }
};

// ---- Digests, memory, lists and the rate limit ------------------------------

double cpu_s(const struct rusage &ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// SHA-256 of the file at path as hex, through drannel-get's digest unit.
bool hex_of_file(const std::string &path, std::string *hex) {
    struct digest d{};
    unsigned char md[DIGEST_MAX];
    char text[DIGEST_HEX_MAX];
    const int fd = open(path.c_str(), O_RDONLY);
    const bool ok = fd >= 0 && digest_init(&d, DIGEST_SHA256) == 0 && digest_fd(fd, -1, &d, 1) >= 0 &&
                    digest_final(&d, md) == 0;
    digest_free(&d);
    if (fd >= 0) close(fd);
    if (ok) {
        digest_hex(md, digest_size(DIGEST_SHA256), text);
        *hex = text;
    }
    return ok;
}

// A verified download, `drannel-get --expect-sha256`, against
// `curl -o f && sha256sum f`: the wall-clock rate of the whole; and the
// hash's CPU (the download's CPU with the check less the same download's
// without it, neighbouring runs) against sha256sum's own.
void sha256_rows(const testenv::Nginx &ng, size_t big, const std::string &out, int rounds) {
    std::string hex;
    if (!bench::wrote(bench::run_quiet({DRANNEL_GET_PATH, "-q", "-o", out, ng.url("/big.bin")}), out, big) ||
        !hex_of_file(out, &hex)) {
        std::fprintf(stderr, "bench_get: the reference SHA-256 could not be made\n");
        std::exit(1);
    }
    unlink(out.c_str());
    Series g, c, gc, cc;
    for (int i = 0; i < rounds; i++) {
        struct rusage with{}, without{}, ru{};
        double t0 = bench::now();
        int ws = bench::run_quiet({DRANNEL_GET_PATH, "-q", "--expect-sha256", hex, "-o", out, ng.url("/big.bin")},
                                  &with);
        if (!bench::wrote(ws, out, big)) {
            std::fprintf(stderr, "bench_get: drannel-get --expect-sha256 failed\n");
            std::exit(1);
        }
        g.mbps.push_back(static_cast<double>(big) / (bench::now() - t0) / 1e6);
        unlink(out.c_str());
        ws = bench::run_quiet({DRANNEL_GET_PATH, "-q", "-o", out, ng.url("/big.bin")}, &without);
        if (!bench::wrote(ws, out, big)) {
            std::fprintf(stderr, "bench_get: drannel-get failed\n");
            std::exit(1);
        }
        const double hash_cpu = cpu_s(with) - cpu_s(without);
        gc.mbps.push_back(static_cast<double>(big) / (hash_cpu > 1e-3 ? hash_cpu : 1e-3) / 1e6);
        unlink(out.c_str());
        t0 = bench::now();
        ws = bench::run_quiet({"sh", "-c", "curl -s -o \"$0\" \"$1\" && sha256sum \"$0\"", out,
                               ng.url("/big.bin")});
        if (!bench::wrote(ws, out, big)) {
            std::fprintf(stderr, "bench_get: curl + sha256sum failed\n");
            std::exit(1);
        }
        c.mbps.push_back(static_cast<double>(big) / (bench::now() - t0) / 1e6);
        ws = bench::run_quiet({"sha256sum", out}, &ru);
        cc.mbps.push_back(static_cast<double>(big) / cpu_s(ru) / 1e6);
        unlink(out.c_str());
    }
    bench::report("bench_get", "1 GiB --expect-sha256, wall", "MB/s", "curl&&sha256sum",
                  {bench::median(g.mbps), bench::median(c.mbps)}, 1.0);
    // Within 1.1x of sha256sum's CPU: a rate ratio of at least 1 / 1.1.
    bench::report("bench_get", "--expect-sha256's hash of 1 GiB, CPU rate", "MB/s", "sha256sum",
                  {bench::median(gc.mbps), bench::median(cc.mbps)}, 1 / 1.1);
}

// Peak resident memory of a 1 GiB download, with and without -j 8, against
// a budget of 32 MiB (the ratio is the budget over the peak: >= 1 is within).
void memory_rows(const testenv::Nginx &ng, size_t big, const std::string &out, int rounds) {
    constexpr double kBudgetMiB = 32;
    for (const bool parallel : {false, true}) {
        Series s;
        for (int i = 0; i < rounds; i++) {
            std::vector<std::string> argv = {DRANNEL_GET_PATH, "-q", "-o", out, ng.url("/big.bin")};
            if (parallel) argv.insert(argv.begin() + 1, {"-j", "8"});
            s.add(run(argv, big, out));
        }
        const std::string name = std::string("1 GiB") + (parallel ? " -j 8" : "") + ", 32 MiB / peak RSS";
        bench::report("bench_get", name.c_str(), "MiB", "peak RSS", {kBudgetMiB, bench::median(s.rss)},
                      1.0);
    }
}

// 1,000 small files over 8 workers: --input-file -P 8 against `curl -Z
// --parallel-max 8` given the same URLs, in URLs a second, the files written
// under dest (a file that arrives whole before drannel-get's first write
// needs no validators file, so neither tool flushes anything to disk here;
// the row is run on /tmp and on a tmpfs, where a flush would cost nothing).
void list_rows(const testenv::Nginx &ng, const std::string &dest, const char *where, int rounds) {
    constexpr int kFiles = 1000;
    constexpr size_t kSize = 4096;
    const std::string srv = ng.root() + "/many", got = dest + "/many";
    mkdir(srv.c_str(), 0755);
    std::string list;
    std::vector<std::string> curl = {"curl", "-s", "-Z", "--parallel-max", "8"};
    for (int k = 0; k < kFiles; k++) {
        const std::string name = "/f" + std::to_string(k);
        if (!make_file(srv + name, kSize)) std::exit(1);
        list += ng.url("/many" + name) + " out=" + got + name + "\n";
        curl.insert(curl.end(), {"-o", got + name, ng.url("/many" + name)});
    }
    const std::string list_path = dest + "/list";
    if (FILE *f = std::fopen(list_path.c_str(), "w")) {
        std::fputs(list.c_str(), f);
        std::fclose(f);
    }
    auto one = [&](const std::vector<std::string> &argv) {
        mkdir(got.c_str(), 0755);
        const double t0 = bench::now();
        const int ws = bench::run_quiet(argv);
        const double secs = bench::now() - t0;
        for (int k = kFiles - 1; k >= 0; k--) {
            const std::string f = got + "/f" + std::to_string(k);
            if (k == kFiles - 1 && !bench::wrote(ws, f, kSize)) {
                std::fprintf(stderr, "bench_get: %s on the list failed\n", argv[0].c_str());
                std::exit(1);
            }
            unlink(f.c_str());
        }
        rmdir(got.c_str());
        return kFiles / secs;
    };
    const bench::Medians m =
        bench::interleave(rounds, [&] { return one({DRANNEL_GET_PATH, "-q", "-P", "8", "--input-file", list_path}); },
                          [&] { return one(curl); });
    unlink(list_path.c_str());
    const std::string name = std::string("1,000 x 4 KiB, 8 workers, ") + where;
    bench::report("bench_get", name.c_str(), "URL/s", "curl -Z", m, 0.9);
}

// --limit-rate over 10 s: the rate passed over the limit, one stream, -j 4
// segments and -P 4 workers (goal: within 5%, so >= 0.95 here and <= 1.05 as
// printed).
void rate_rows(const testenv::Nginx &ng, const testenv::TempDir &dir) {
    constexpr long long kRate = 4LL << 20;
    constexpr size_t kTotal = size_t{40} << 20;
    const std::string root = ng.root();
    if (!make_file(root + "/rate.bin", kTotal) || !make_file(root + "/rate4.bin", kTotal / 4)) std::exit(1);
    const std::string out = dir.file("rate.out");
    std::string list;
    for (int k = 0; k < 4; k++) list += ng.url("/rate4.bin") + " out=" + out + std::to_string(k) + "\n";
    const std::string list_path = dir.file("rate.list");
    if (FILE *f = std::fopen(list_path.c_str(), "w")) {
        std::fputs(list.c_str(), f);
        std::fclose(f);
    }
    struct Way {
        const char *name;
        std::vector<std::string> argv;
    };
    const std::vector<Way> ways = {
        {"--limit-rate 4M, 40 MiB, stream", {DRANNEL_GET_PATH, "-q", "--limit-rate", "4M", "-o", out, ng.url("/rate.bin")}},
        {"--limit-rate 4M, 40 MiB, -j 4",
         {DRANNEL_GET_PATH, "-q", "--limit-rate", "4M", "-j", "4", "-o", out, ng.url("/rate.bin")}},
        {"--limit-rate 4M, 4 x 10 MiB, -P 4",
         {DRANNEL_GET_PATH, "-q", "--limit-rate", "4M", "-P", "4", "--input-file", list_path}}};
    for (const Way &w : ways) {
        const double t0 = bench::now();
        const int ws = bench::run_quiet(w.argv);
        const double secs = bench::now() - t0;
        if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
            std::fprintf(stderr, "bench_get: %s failed\n", w.name);
            std::exit(1);
        }
        unlink(out.c_str());
        for (int k = 0; k < 4; k++) unlink((out + std::to_string(k)).c_str());
        const double passed = static_cast<double>(kTotal) / secs;
        const double ratio = passed / static_cast<double>(kRate);
        bench::report("bench_get", w.name, "MiB/s", "the limit", {passed / (1 << 20), 4.0}, 0.95);
        std::printf("  %-28s %.1f s; within 5%%: %s\n", w.name, secs,
                    ratio >= 0.95 && ratio <= 1.05 ? "met" : "MISSED");
    }
}

} // namespace

// bench_get [ROUNDS [lists]]: "lists" runs only the rows of --input-file.
int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const bool only_lists = argc > 2 && std::strcmp(argv[2], "lists") == 0;
    testenv::NginxOptions opt;
    opt.server_extra = std::string("access_log off;\n    location /limited/ { alias html/; limit_rate ") +
                       kLimit + "; }";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_get: nginx did not start: %s\n", ng.error().c_str());
        return 1;
    }
    if (only_lists) {
        testenv::TempDir dir;
        list_rows(ng, dir.path(), "/tmp", rounds);
        return 0;
    }
    const size_t big = big_size();
    if (!make_file(ng.root() + "/big.bin", big) || !make_file(ng.root() + "/cdn.bin", kLimitedSize)) {
        std::fprintf(stderr, "bench_get: cannot make the served files\n");
        return 1;
    }
    testenv::TempDir dir;
    const std::string out = dir.file("out.bin");
    const std::string get = DRANNEL_GET_PATH;
    const bool aria = bench::on_path("aria2c");
    const bool wget = bench::on_path("wget");

    std::printf("bench_get: loopback nginx, each tool its own process, %d interleaved rounds, medians\n",
                rounds);
    // The first read of a sparse file fills the page cache: a round of its own.
    run({"curl", "-s", "-o", out, ng.url("/big.bin")}, big, out);
    run({"curl", "-s", "-o", out, ng.url("/cdn.bin")}, kLimitedSize, out);
    Series g, c, w;
    for (int i = 0; i < rounds; i++) {
        g.add(run({get, "-q", "-o", out, ng.url("/big.bin")}, big, out));
        c.add(run({"curl", "-s", "-o", out, ng.url("/big.bin")}, big, out));
        if (wget) w.add(run({"wget", "-q", "-O", out, ng.url("/big.bin")}, big, out));
    }
    const std::string name = big == (size_t{1} << 30) ? "1 GiB download" : "256 MiB download";
    bench::report("bench_get", name.c_str(), "MB/s", "curl -o",
                  {bench::median(g.mbps), bench::median(c.mbps)}, 1.0);
    bench::report("bench_get", (name + ", peak RSS").c_str(), "MiB", "curl -o",
                  {bench::median(g.rss), bench::median(c.rss)}, 0);
    // wget links no libcurl (nor OpenSSL): most of the difference is the
    // libraries Debian's libcurl maps, which any program using it carries.
    if (wget) {
        bench::report("bench_get", name.c_str(), "MB/s", "wget -O",
                      {bench::median(g.mbps), bench::median(w.mbps)}, 0);
        bench::report("bench_get", (name + ", peak RSS").c_str(), "MiB", "wget -O",
                      {bench::median(g.rss), bench::median(w.rss)}, 0);
    } else {
        std::printf("  (wget not installed: its rows are skipped)\n");
    }

    const int slow_rounds = rounds < 3 ? rounds : 3;
    Series p, s, a;
    for (int i = 0; i < slow_rounds; i++) {
        p.add(run({get, "-q", "-j", "8", "-o", out, ng.url("/limited/cdn.bin")}, kLimitedSize, out));
        s.add(run({"curl", "-s", "-o", out, ng.url("/limited/cdn.bin")}, kLimitedSize, out));
        if (aria)
            a.add(run({"aria2c", "-q", "-x", "8", "-s", "8", "--allow-overwrite=true",
                       "--auto-file-renaming=false", "-d", dir.path(), "-o", "out.bin",
                       ng.url("/limited/cdn.bin")},
                      kLimitedSize, out));
    }
    const std::string what = std::string("192 MiB, limit_rate ") + kLimit + ", -j 8";
    bench::report("bench_get", what.c_str(), "MB/s", "curl -o",
                  {bench::median(p.mbps), bench::median(s.mbps)}, 6.0);
    bench::report("bench_get", (what + ", peak RSS").c_str(), "MiB", "curl -o",
                  {bench::median(p.rss), bench::median(s.rss)}, 0);
    if (aria) {
        bench::report("bench_get", what.c_str(), "MB/s", "aria2c -x 8 -s 8",
                      {bench::median(p.mbps), bench::median(a.mbps)}, 0.95);
        bench::report("bench_get", (what + ", peak RSS").c_str(), "MiB", "aria2c -x 8 -s 8",
                      {bench::median(p.rss), bench::median(a.rss)}, 0);
    } else {
        std::printf("  (aria2c not installed: its rows are skipped)\n");
    }
    sha256_rows(ng, big, out, slow_rounds);
    memory_rows(ng, big, out, slow_rounds);
    list_rows(ng, dir.path(), "/tmp", slow_rounds);
    struct stat shm{};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode)) {
        const std::string d = "/dev/shm/bench_get." + std::to_string(getpid());
        if (mkdir(d.c_str(), 0700) == 0) {
            list_rows(ng, d, "tmpfs", slow_rounds);
            rmdir(d.c_str());
        }
    }
    rate_rows(ng, dir);
    return 0;
}
