// SPDX-License-Identifier: MIT
// A private certificate authority made at test time, and a way to have the
// system store trust it inside this process only: a private mount namespace
// in which a copy of libcurl's default store (the bundle and the hashed
// directory, as libcurl reports them) that adds the authority is mounted over
// the real one. The real store is never written.
#pragma once

#include <string>

#include "testenv.h"

namespace testenv {

// A certificate authority with a fresh key, valid for two days, in its own
// temporary folder; it issues server certificates for the names given.
class TestAuthority {
public:
    explicit TestAuthority(const std::string &common_name);
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    // The authority's certificate (PEM).
    std::string cert_file() const { return dir_.file("ca.pem"); }

    // Writes <dir>/<stem>.pem (the server certificate) and <dir>/<stem>.key
    // for the subjectAltName list `san` ("IP:127.0.0.1", "DNS:a.test,...").
    // "" on success, else openssl's message.
    std::string issue(const std::string &dir, const std::string &stem, const std::string &san) const;

private:
    TempDir dir_;
    std::string error_;
};

// Where libcurl looks for trusted authorities by default, as it reports them
// (CURLINFO_CAINFO and CURLINFO_CAPATH of a fresh handle); "" for one it does
// not use.
struct CurlStore {
    std::string bundle;
    std::string dir;
};

// Which parts of the mounted store copy name the authority.
enum class Trust {
    both,        // appended to the bundle and linked by subject hash in the directory
    bundle_only, // appended to the bundle only
    dir_only,    // linked in the directory only
};

// Mounts, for as long as the object lives, a copy of `store` that adds the
// authority as `how` says; the first one made in a process moves the process
// into a private mount namespace first (which must happen before any thread
// starts). ok() false with why() when that is not possible (not root, no
// namespaces, a store libcurl does not report); a test then skips with why().
class PrivateStore {
public:
    PrivateStore(const CurlStore &store, const TestAuthority &ca, Trust how = Trust::both);
    ~PrivateStore();
    PrivateStore(const PrivateStore &) = delete;
    PrivateStore &operator=(const PrivateStore &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

private:
    TempDir dir_;
    CurlStore store_;
    int mounted_ = 0; // 1: the directory; 2: the bundle as well
    std::string why_;
};

// Enters a private mount namespace for this process (once; later calls
// answer the first result). "" on success, else the reason it is not
// possible. Must run before the process starts a thread.
std::string enter_private_mounts();

} // namespace testenv
