/* SPDX-License-Identifier: MIT */
// Small helpers shared by the test programs: temporary folders, running a
// shell command, reading files, and a watchdog that turns a hang into a failure.
#pragma once

#include <string>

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

} // namespace testenv
