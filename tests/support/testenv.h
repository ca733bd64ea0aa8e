/* SPDX-License-Identifier: MIT */
// Small helpers shared by the test programs: temporary folders, running a
// shell command, reading files, a watchdog that turns a hang into a failure,
// and environment variables set for one scope.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

// A fresh folder below the system's temporary folder, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// What a shell command starts with so that the tools it runs print the
// untranslated text the tests parse: the C locale, and no LANGUAGE (which
// gettext reads before the locale).
inline constexpr const char *tool_locale = "LC_ALL=C; export LC_ALL; unset LANGUAGE; ";

// Runs cmd with /bin/sh in the C locale (tool_locale); returns its exit
// status and appends its standard output to *out.
int run(const std::string &cmd, std::string *out = nullptr);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

// Aborts the process with a message if not destroyed within seconds: a
// deadlock or a hang then fails the test instead of stalling the suite.
class Watchdog {
public:
    explicit Watchdog(int seconds, const char *what = "test");
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    struct State;
    State *s_;
};

// Sets environment variables (null: unset) for one scope, then puts back
// what was there.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, const char *>> vars) {
        for (const auto &[name, value] : vars) {
            const char *old = getenv(name.c_str());
            saved_.push_back({name, old != nullptr, old ? old : ""});
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

} // namespace testenv
