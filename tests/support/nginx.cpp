// SPDX-License-Identifier: MIT
#include "nginx.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testenv {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void mkdirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// The shell scripts' nginx (_nginx_conf in tests/support/loopback-nginx.sh)
// runs on the same configuration, less the TLS and logging options: change
// both together.
std::string conf_text(const NginxOptions &opt, int port, int tls_port) {
    std::string c;
    // In the foreground and as a single process: the PID we spawn is the whole
    // server, so stopping it leaves nothing behind, and there is no worker
    // switching to "nobody" that could not read a root-owned temporary folder.
    c += "daemon off;\n";
    c += "master_process off;\n";
    // Everything nginx writes stays inside the prefix (the built-in paths
    // point at /run, /var/lock and /var/lib/nginx).
    c += "pid nginx.pid;\n";
    c += "lock_file nginx.lock;\n";
    c += "error_log error.log info;\n";
    c += "events { worker_connections 256; }\n";
    c += "http {\n";
    c += "  access_log access.log;\n";
    c += "  client_body_temp_path tmp/body;\n";
    c += "  proxy_temp_path tmp/proxy;\n";
    c += "  fastcgi_temp_path tmp/fastcgi;\n";
    c += "  uwsgi_temp_path tmp/uwsgi;\n";
    c += "  scgi_temp_path tmp/scgi;\n";
    // A small fixed type map instead of /etc/nginx/mime.types, so answers do
    // not depend on the machine's configuration.
    c += "  types { text/html html; text/plain txt; application/json json; }\n";
    c += "  default_type application/octet-stream;\n";
    // Short keep-alive so a client that keeps a connection open does not
    // delay the stop.
    c += "  keepalive_timeout 5s;\n";
    c += opt.http_extra + "\n";
    std::string body = "    root html;\n" + opt.server_extra + "\n";
    c += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" + body + "  }\n";
    if (tls_port > 0) {
        c += "  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) +
             (opt.http2 ? " ssl http2;\n" : " ssl;\n");
        c += "    ssl_certificate " + (opt.tls_cert.empty() ? std::string("cert.pem") : opt.tls_cert) +
             ";\n    ssl_certificate_key " +
             (opt.tls_key.empty() ? std::string("key.pem") : opt.tls_key) + ";\n";
        c += body + "  }\n";
    }
    c += "}\n";
    return c;
}

// The inodes of the sockets listening on 127.0.0.1:port or *:port; false
// when the kernel's table cannot be read.
bool listening_inodes(int port, std::vector<unsigned long> *out) {
    FILE *f = fopen("/proc/net/tcp", "re");
    if (!f) return false;
    // The kernel prints each address as the number its four bytes (network
    // order) make in the kernel's own byte order, which is not this
    // program's under an emulator (s390x on an x86 kernel): 127.0.0.1 reads
    // as 0100007F or 7F000001, and 1.0.0.127 is no address a test uses.
    const unsigned loop_le = 0x0100007FU, loop_be = 0x7F000001U;
    const unsigned listen_state = 0x0A;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned addr = 0, lport = 0, state = 0;
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (sscanf(line, " %*u: %8X:%4X %*X:%*X %X %*X:%*X %*X:%*X %*X %*u %*u %lu", &addr, &lport,
                   &state, &inode) == 4 &&
            state == listen_state && static_cast<int>(lport) == port && (addr == loop_le || addr == loop_be || addr == 0))
            out->push_back(inode);
    }
    fclose(f);
    return true;
}

// True when process pid holds the socket whose inode is given.
bool holds(pid_t pid, unsigned long inode) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR *d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (const dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0 && want == std::string(target, static_cast<size_t>(n))) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

Listener listener_on(int port, pid_t pid) {
    std::vector<unsigned long> inodes;
    // Without the kernel's table (no /proc), only a connection can tell.
    if (!listening_inodes(port, &inodes)) return port_accepts(port) ? Listener::process : Listener::nobody;
    if (inodes.empty()) return Listener::nobody;
    for (unsigned long inode : inodes)
        if (holds(pid, inode)) return Listener::process;
    return Listener::another;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

ClosedPort::ClosedPort() {
    // Without SO_REUSEADDR: no other socket may bind the port while this one
    // holds it, whatever its own options.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) close(fd_);
}

bool port_accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

const char *Nginx::binary() {
    const char *env = getenv("NGINX_BIN");
    return env && *env ? env : "/usr/sbin/nginx";
}

bool Nginx::available() { return access(binary(), X_OK) == 0; }

Nginx::Nginx(NginxOptions opt) {
    if (!available()) {
        error_ = std::string(binary()) + " not found";
        return;
    }
    // Readable by anyone, in case nginx ever runs its workers as another user.
    chmod(dir_.path().c_str(), 0755);
    mkdirs(root());
    mkdirs(dir_.file("tmp"));
    if (opt.tls && opt.tls_cert.empty()) {
        std::string out;
        std::string cmd = "cd '" + dir_.path() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                          " -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 2>&1";
        if (run(cmd, &out) != 0) {
            error_ = "openssl req failed: " + out;
            return;
        }
    }
    // The port is free when we look and taken by nginx a moment later; if
    // another process slips in between (nginx then retries its bind for
    // seconds), try again with new ports.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt)
        if (!start(opt)) stop();
}

Nginx::~Nginx() { stop(); }

bool Nginx::start(const NginxOptions &opt) {
    port_ = opt.port > 0 ? opt.port : free_port();
    tls_port_ = opt.tls ? free_port() : 0;
    if (port_ <= 0 || (opt.tls && (tls_port_ <= 0 || tls_port_ == port_))) {
        error_ = "no free port";
        return false;
    }
    write_file(dir_.file("nginx.conf"), conf_text(opt, port_, tls_port_));

    std::string prefix = dir_.path() + "/";
    std::string conf = dir_.file("nginx.conf");
    std::string elog = error_log();
    std::string out = dir_.file("stderr.log");
    const char *argv[] = {binary(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e", elog.c_str(),
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        error_ = std::string("posix_spawn: ") + strerror(rc);
        return false;
    }
    pid_ = pid;

    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "nginx exited at start: " + read_file(out) + read_file(elog);
            return false;
        }
        // Ready when nginx itself holds every port it was given: a connection
        // queued on them is served once it runs its loop. Waiting for the
        // ports to accept would take another server for nginx.
        const Listener plain = listener_on(port_, pid_);
        const Listener tls = tls_port_ ? listener_on(tls_port_, pid_) : Listener::process;
        if (plain == Listener::process && tls == Listener::process) return true;
        if (plain == Listener::another || tls == Listener::another) {
            error_ = "another process listens on 127.0.0.1:" +
                     std::to_string(plain == Listener::another ? port_ : tls_port_);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nginx did not listen on its ports within 10 s: " + read_file(elog);
    return false;
}

void Nginx::stop() {
    if (pid_ <= 0) return;
    // SIGTERM is nginx's fast shutdown; SIGKILL only if it does not go.
    kill(pid_, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) break;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
}

std::string Nginx::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::tls_url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
}

void Nginx::put(const std::string &rel, const std::string &data) const {
    std::string path = root() + "/" + rel;
    size_t slash = path.rfind('/');
    mkdirs(path.substr(0, slash));
    write_file(path, data);
}

} // namespace testenv
