// SPDX-License-Identifier: MIT
// drannel/cassette/detail/files.hpp: private files written whole, fsync'ed and
// renamed into place, and the cassette writer on them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "../../../drannel-http.h"
#include "../../../drannel-http-util.h"
#include "json.hpp"
#include "parse.hpp"
#include "../../http/config.hpp"

namespace drannel::testing {

namespace cassette_detail {

// Writes all of n bytes at p to fd at offset at; false on any failure, with
// errno saying why.
inline bool write_at(int fd, const char *p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Copies the first n bytes of from to the start of to; false on any
// failure, with errno saying why. copy_file_range copies inside the kernel
// (and shares the blocks on file systems that can); where it cannot serve
// the two files, plain reads and writes do.
inline bool copy_start(int from, int to, off_t n) {
    off_t in = 0;
    off_t out = 0;
    while (in < n) {
        // copy_file_range takes 64-bit offsets whatever off_t is (ILP32);
        // it advances them by what it copied.
        off64_t from_at = in;
        off64_t to_at = out;
        const ssize_t c =
            ::copy_file_range(from, &from_at, to, &to_at, static_cast<size_t>(n - in), 0);
        if (c > 0) {
            in += c;
            out += c;
            continue;
        }
        if (c < 0 && errno == EINTR) continue;
        if (c == 0) {
            errno = EIO;  // the file is shorter than what was written to it
            return false;
        }
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        constexpr size_t piece = 65536;
        const std::unique_ptr<char[]> buf(new (std::nothrow) char[piece]);
        if (!buf) {
            errno = ENOMEM;
            return false;
        }
        while (in < n) {
            const ssize_t r =
                ::pread(from, buf.get(), static_cast<size_t>(std::min<off_t>(piece, n - in)), in);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) errno = EIO;
            if (r <= 0 || !write_at(to, buf.get(), static_cast<size_t>(r), in)) return false;
            in += r;
        }
    }
    return true;
}

// Makes the rename of an entry in dir durable; a directory that cannot be
// opened or synced (some file systems) changes nothing about the file.
inline void sync_dir(const std::string &dir) {
    const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    (void)::fsync(d);
    ::close(d);
}

// A file written privately and then renamed into place: created with
// mkstemp beside its final path (O_CREAT | O_EXCL, mode 0600, so nothing
// planted at any name is followed or overwritten), fsync'ed before the
// rename. Until commit() succeeds, destroying it removes the temporary file
// it created, and nothing else. After a failure, problem() says which step
// failed and why.
class private_file {
public:
    private_file() = default;
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;
    ~private_file() {
        if (!tmp_.empty()) (void)::unlink(tmp_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }

    // Creates the temporary file for final (or for any file of its
    // directory); false when it cannot.
    bool open(const std::string &final_path) {
        std::string t = final_path + ".XXXXXX";
        dir_ = dir_of(final_path);
        const int fd = ::mkstemp(t.data());
        if (fd < 0) return failed("creating a temporary file beside it");
        fd_ = fd;
        tmp_ = std::move(t);
        return true;
    }
    bool write(std::string_view s) {
        if (!write_at(fd_, s.data(), s.size(), at_)) return failed("writing");
        at_ += static_cast<off_t>(s.size());
        return true;
    }
    // Starts the file with the first n bytes of the file open at fd.
    bool copy(int fd, off_t n) {
        if (!copy_start(fd, fd_, n)) return failed("copying what it holds");
        at_ = n;
        return true;
    }
    // fsyncs the file and renames it to final, in the directory open()
    // was given; false (the temporary file then removed) on failure.
    // Nothing after the rename allocates, so nothing can throw there.
    bool commit(const std::string &final_path) {
        if (::fsync(fd_) != 0) return failed("syncing");
        if (::rename(tmp_.c_str(), final_path.c_str()) != 0) return failed("renaming into place");
        tmp_.clear();
        sync_dir(dir_);
        return true;
    }
    // The descriptor, which stays with the caller after a commit.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    off_t size() const { return at_; }
    const char *problem() const { return problem_; }
    int error_number() const { return errno_; }

private:
    bool failed(const char *step) {
        if (!problem_) {
            problem_ = step;
            errno_ = errno;
        }
        return false;
    }

    int fd_ = -1;
    std::string tmp_;  // the temporary file's path until commit()
    std::string dir_;  // its directory
    off_t at_ = 0;
    const char *problem_ = nullptr;  // the first step that failed, or null
    int errno_ = 0;                  // its errno
};

// strerror_r's text, whichever of its two forms the C library declares.
inline const char *error_text(int r, const char *buf) { return r == 0 ? buf : "unknown error"; }
inline const char *error_text(const char *r, const char *) { return r; }

// "STEP: REASON" for a private_file that failed.
inline std::string file_problem(const private_file &f) {
    char buf[128] = "";
    const char *reason = error_text(::strerror_r(f.error_number(), buf, sizeof buf), buf);
    return std::string(f.problem() ? f.problem() : "writing") + ": " + reason;
}

// A cassette being written. Each write puts a whole new file in place: the
// file is created whole once; an exchange is appended by writing a private
// copy of the file with the exchange added before its closing lines
// (private_file: the bytes before them copied from the file this writer put
// in place, never read back through the path), then renaming the copy over
// the path. At every instant the path names a complete cassette, the one
// before the append or the one after it: a write that fails (a full disk, a
// file size limit) or a process killed mid-write leaves the last one.
class cassette_writer {
public:
    cassette_writer() = default;
    cassette_writer(const cassette_writer &) = delete;
    cassette_writer &operator=(const cassette_writer &) = delete;
    ~cassette_writer() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }

    // Creates path afresh holding the exchanges given (as entry_text made
    // them); "" when done, else what failed.
    std::string create(const std::string &path, const std::vector<std::string> &exchanges) {
        private_file f;
        if (!f.open(path)) return file_problem(f);
        std::string text = head;
        bool any = false;
        for (const auto &x : exchanges) {
            text += any ? ",\n    " : "\n    ";
            text += x;
            any = true;
        }
        if (!f.write(text) || !f.write(tail) || !f.commit(path)) return file_problem(f);
        path_ = path;
        any_ = any;
        tail_at_ = static_cast<off_t>(text.size());
        fd_ = f.release();
        return {};
    }

    // Appends one exchange (as json_text made it at depth 2); "" when the
    // new file is in place and synced, else what failed (the file in place
    // then unchanged).
    std::string append(std::string_view x) {
        const std::string text = (any_ ? ",\n    " : "\n    ") + std::string(x) + tail;
        private_file f;
        if (!f.open(path_) || !f.copy(fd_, tail_at_) || !f.write(text) || !f.commit(path_))
            return file_problem(f);
        ::close(fd_);
        fd_ = f.release();
        any_ = true;
        tail_at_ += static_cast<off_t>(text.size() - std::strlen(tail));
        return {};
    }

    // An exchange as it stands in a file, in the form append() takes.
    static std::string entry_text(const json &x) {
        const std::string d = x.dump(2, ' ', false, json::error_handler_t::replace);
        std::string out;
        for (char c : d) {
            out += c;
            if (c == '\n') out += "    ";
        }
        return out;
    }

private:
    static constexpr char head[] = "{\n  \"drannel_cassette\": 2,\n  \"exchanges\": [";
    static constexpr char tail[] = "\n  ]\n}\n";

    std::string path_;
    int fd_ = -1;       // the file this writer put in place last
    off_t tail_at_ = 0;  // where its closing lines start
    bool any_ = false;   // it holds an exchange
};

}  // namespace cassette_detail

}  // namespace drannel::testing
