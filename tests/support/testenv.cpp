// SPDX-License-Identifier: MIT
#include "testenv.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace testenv {

// mkdtemp fills in the six X characters in place, so it needs the string's own writable buffer,
// and tmpl holds the real folder name only after the call. An unset or empty TMPDIR falls back to
// /tmp.
TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/drannel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir() { run("rm -rf '" + path_ + "'"); }

int run(const std::string &cmd, std::string *out) {
    FILE *f = popen((std::string(tool_locale) + cmd).c_str(), "r");
    if (!f) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        if (out) out->append(buf, n);
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Watchdog::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t;
};

Watchdog::Watchdog(int seconds, const char *what) : s_(new State) {
    State *s = s_;
    s->t = std::thread([s, seconds, what] {
        std::unique_lock<std::mutex> lk(s->m);
        // The predicate covers both a spurious wakeup and a destructor that set done before this
        // wait began.
        if (!s->cv.wait_for(lk, std::chrono::seconds(seconds), [s] { return s->done; })) {
            fprintf(stderr, "watchdog: %s still running after %d s, aborting\n", what, seconds);
            fflush(stderr);
            // _exit skips static destructors and exit handlers, which could block on the very
            // threads that hang.
            _exit(99);
        }
    });
}

// done is set under the mutex so the wakeup can't fall between the thread's check and its sleep.
// The join must precede the delete because the thread still uses the State.
Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lk(s_->m);
        s_->done = true;
    }
    s_->cv.notify_all();
    s_->t.join();
    delete s_;
}

} // namespace testenv
