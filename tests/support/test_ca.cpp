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

std::string TestAuthority::reissue(const std::string &path, const std::string &not_before,
                                   const std::string &not_after) const {
    // openssl ca is the tool that takes a validity window in the past.
    write_file(dir_.file("reissue.cnf"),
               "[ca]\ndefault_ca = d\n"
               "[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
               "default_md = sha256\npolicy = p\nunique_subject = no\n"
               "[p]\ncommonName = supplied\n"
               "[v3]\nbasicConstraints = critical,CA:TRUE\n"
               "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n");
    return sh("cd " + quote(dir_.path()) + " && : > index.txt && echo 01 > serial" +
              " && openssl x509 -x509toreq -in ca.pem -signkey ca.key -out reissue.csr" +
              " && openssl ca -batch -notext -config reissue.cnf -selfsign -keyfile ca.key" +
              " -in reissue.csr -extensions v3 -startdate " + quote(not_before) + " -enddate " +
              quote(not_after) + " -out " + quote(path));
}

namespace {

StoreEdit edit_for(const TestAuthority &ca, Trust how) {
    StoreEdit e;
    if (how != Trust::dir_only) e.bundle_add.push_back(ca.cert_file());
    if (how != Trust::bundle_only) e.dir_add.push_back(ca.cert_file());
    return e;
}

} // namespace

PrivateStore::PrivateStore(const CurlStore &store, const TestAuthority &ca, Trust how)
    : store_(store) {
    if (!ca.ok())
        why_ = "no test authority: " + ca.error();
    else
        mount_copy(edit_for(ca, how));
}

PrivateStore::PrivateStore(const CurlStore &store, const StoreEdit &edit) : store_(store) {
    mount_copy(edit);
}

void PrivateStore::mount_copy(const StoreEdit &edit) {
    const CurlStore &store = store_;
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
    if (err.empty() && edit.bundle_empty) err = sh(": > " + quote(bundle));
    for (const std::string &pem : edit.bundle_add)
        if (err.empty()) err = sh("cat " + quote(pem) + " >> " + quote(bundle));
    if (err.empty() && !edit.bundle_tail.empty()) {
        const std::string old = read_file(bundle);
        write_file(bundle, old + edit.bundle_tail);
    }
    for (size_t i = 0; err.empty() && i < edit.dir_add.size(); i++)
        err = sh("cp " + quote(edit.dir_add[i]) + " " +
                 quote(copy + "/drannel-test-" + std::to_string(i) + ".pem"));
    if (err.empty() && !edit.dir_add.empty()) err = sh("openssl rehash " + quote(copy));
    if (err.empty() && !edit.dir_edit.empty()) err = sh("cd " + quote(copy) + " && " + edit.dir_edit);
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
