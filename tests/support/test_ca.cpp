// SPDX-License-Identifier: MIT
#include "test_ca.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testenv {

namespace {

std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs cmd; "" when it exits 0, else what it printed.
std::string sh(const std::string &cmd) {
    std::string out;
    const int rc = run("(" + cmd + ") 2>&1", &out);
    return rc == 0 ? "" : (out.empty() ? "exit status " + std::to_string(rc) : out);
}

} // namespace

TestAuthority::TestAuthority(const std::string &common_name) {
    error_ = sh("cd " + quote(dir_.path()) +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                " -keyout ca.key -out ca.pem -days 2 -subj " + quote("/CN=" + common_name) +
                " -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign");
}

std::string TestAuthority::issue(const std::string &dir, const std::string &stem,
                                 const std::string &san) const {
    const std::string key = quote(dir + "/" + stem + ".key");
    const std::string csr = quote(dir + "/" + stem + ".csr");
    const std::string crt = quote(dir + "/" + stem + ".pem");
    const std::string ext = quote(dir + "/" + stem + ".ext");
    write_file(dir + "/" + stem + ".ext",
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
    return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
              key + " -out " + csr + " -subj /CN=drannel-test-server && openssl x509 -req -in " +
              csr + " -CA " + quote(cert_file()) + " -CAkey " + quote(dir_.file("ca.key")) +
              " -CAcreateserial -days 2 -extfile " + ext + " -out " + crt);
}

std::string enter_private_mounts() {
    static const std::string why = [] {
        if (geteuid() != 0) return std::string("not root: a private mount namespace needs root");
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        // Nothing mounted here may reach the machine's namespace. The file
        // system type is ignored by these calls; "none" rather than null keeps
        // memory checkers quiet.
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("making / private: ") + strerror(errno);
        return std::string();
    }();
    return why;
}

PrivateStore::PrivateStore(const CurlStore &store, const TestAuthority &ca, Trust how)
    : store_(store) {
    if (!ca.ok()) {
        why_ = "no test authority: " + ca.error();
        return;
    }
    if (store.dir.empty() || store.bundle.empty()) {
        why_ = "libcurl reports no CA bundle and directory (CAINFO \"" + store.bundle +
               "\", CAPATH \"" + store.dir + "\") to add the test authority to";
        return;
    }
    // Every copy starts from the machine's store as it was before the first
    // one was mounted (copies may be mounted over one another).
    static TempDir pristine;
    static const std::string saved = sh("cp -a " + quote(store.dir) + " " + quote(pristine.file("certs")) +
                                        " && cp " + quote(store.bundle) + " " + quote(pristine.file("bundle.crt")));
    if (!saved.empty()) {
        why_ = "copying the store: " + saved;
        return;
    }
    why_ = enter_private_mounts();
    if (!why_.empty()) return;
    // A copy of the directory (its links and files as they are, so the
    // relative hash links still resolve) and of the bundle.
    const std::string copy = dir_.file("certs"), bundle = dir_.file("bundle.crt");
    std::string err = sh("cp -a " + quote(pristine.file("certs")) + " " + quote(copy) + " && cp " +
                         quote(pristine.file("bundle.crt")) + " " + quote(bundle));
    if (err.empty() && how != Trust::dir_only)
        err = sh("cat " + quote(ca.cert_file()) + " >> " + quote(bundle));
    if (err.empty() && how != Trust::bundle_only)
        err = sh("cp " + quote(ca.cert_file()) + " " + quote(copy + "/drannel-test-ca.pem") +
                 " && openssl rehash " + quote(copy));
    if (!err.empty()) {
        why_ = "building the store copy: " + err;
        return;
    }
    if (mount(copy.c_str(), store.dir.c_str(), "none", MS_BIND, nullptr) != 0) {
        why_ = "bind-mounting " + store.dir + ": " + strerror(errno);
        return;
    }
    mounted_ = 1;
    // Mounted after the directory, so a bundle inside it is found in the copy.
    if (mount(bundle.c_str(), store.bundle.c_str(), "none", MS_BIND, nullptr) != 0) {
        why_ = "bind-mounting " + store.bundle + ": " + strerror(errno);
        return;
    }
    mounted_ = 2;
}

PrivateStore::~PrivateStore() {
    if (mounted_ == 2) umount2(store_.bundle.c_str(), MNT_DETACH);
    if (mounted_ >= 1) umount2(store_.dir.c_str(), MNT_DETACH);
}

} // namespace testenv
