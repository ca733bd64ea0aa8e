// SPDX-License-Identifier: MIT
// A private certificate authority made at test time, and a way to have the
// system store trust it inside this process only: a private mount namespace
// in which a copy of libcurl's default store (the bundle and the hashed
// directory, as libcurl reports them) that adds the authority is mounted over
// the real one. The real store is never written.
#pragma once

#include <string>
#include <vector>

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

    // Writes to `path` another certificate of this authority: the same name
    // and key, valid from `not_before` to `not_after` ("YYYYMMDDhhmmssZ"), as
    // a renewal or an expired copy is. "" on success, else openssl's message.
    std::string reissue(const std::string &path, const std::string &not_before,
                        const std::string &not_after) const;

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

// How a store copy differs from the machine's store, applied in this order:
// the bundle is emptied (bundle_empty); the PEM files of bundle_add are
// appended to it, then the text bundle_tail; the PEM files of dir_add are
// copied into the directory and linked by subject hash (openssl rehash);
// then the shell command dir_edit, if any, runs inside the directory.
struct StoreEdit {
    bool bundle_empty = false;
    std::vector<std::string> bundle_add;
    std::string bundle_tail;
    std::vector<std::string> dir_add;
    std::string dir_edit;
};

// Mounts, for as long as the object lives, a copy of `store` that adds the
// authority as `how` says, or that `edit` describes; the first one made in a
// process moves the process into a private mount namespace first (which must
// happen before any thread starts). ok() false with why() when that is not
// possible (not root, no namespaces, a store libcurl does not report); a
// test then skips with why().
class PrivateStore {
public:
    PrivateStore(const CurlStore &store, const TestAuthority &ca, Trust how = Trust::both);
    PrivateStore(const CurlStore &store, const StoreEdit &edit);
    ~PrivateStore();
    PrivateStore(const PrivateStore &) = delete;
    PrivateStore &operator=(const PrivateStore &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

private:
    void mount_copy(const StoreEdit &edit);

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
