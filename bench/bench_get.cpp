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
#include <string>
#include <vector>

#include "bench_util.h"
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

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    testenv::NginxOptions opt;
    opt.server_extra = std::string("access_log off;\n    location /limited/ { alias html/; limit_rate ") +
                       kLimit + "; }";
    testenv::Nginx ng(opt);
    if (!ng.ok()) {
        std::fprintf(stderr, "bench_get: nginx did not start: %s\n", ng.error().c_str());
        return 1;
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
    return 0;
}
