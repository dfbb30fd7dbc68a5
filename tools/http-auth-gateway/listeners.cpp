// SPDX-License-Identifier: MIT
#include "listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace gateway {
namespace {

// Turns an address string, or the descriptors announced in the environment, into listening stream
// sockets that only local peers can reach. A configured address is parsed, opened, bound and put
// into the listening state, while an inherited descriptor arrives that way; both then pass
// describe_listener, so one rule decides what is accepted and names come from the socket's actual
// address. Failures travel up as false with a message. Opening a Unix socket changes the
// process-wide umask for a moment, so it must happen before other threads create files.
constexpr int kBacklog = 128;
// systemd passes its sockets from descriptor 3 on (sd_listen_fds(3)).
constexpr int kFirstInheritedFd = 3;

// Uses errno as it stands at the call, so call it before a close or another system call can
// overwrite the failure being reported.
std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// Owns one descriptor, so every early return closes it. Copying is barred because a second close
// could hit a number already reused for another file.
class FdHolder {
public:
    explicit FdHolder(int fd) : fd_(fd) {}
    ~FdHolder() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FdHolder(const FdHolder &) = delete;
    FdHolder &operator=(const FdHolder &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        // -1 makes the destructor skip the close, since the caller owns the descriptor from here
        // on.
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// ---- Addresses ---------------------------------------------------------

bool is_loopback(const sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(addr);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            return in6.sin6_addr.s6_addr[12] == 127;
        }
        return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) != 0;
    }
    return false;
}

std::string address_text(const sockaddr_storage &addr, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_UNIX) {
        const auto &un = reinterpret_cast<const sockaddr_un &>(addr);
        // The path need not end in a NUL, so the search is bounded by the length given. An address
        // without a path yields just "unix:".
        size_t path_len = len > offsetof(sockaddr_un, sun_path)
                              ? strnlen(un.sun_path, len - offsetof(sockaddr_un, sun_path))
                              : 0;
        return "unix:" + std::string(un.sun_path, path_len);
    }
    if (addr.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(addr);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(addr);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

bool parse_port(std::string_view text, in_port_t &port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow; 65536 to 99999 fail
    // the later check. Port 0 passes: the kernel then picks one, and getsockname reports it for
    // the name.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    port = htons(static_cast<in_port_t>(value));
    return true;
}

// "127.0.0.1:PORT" or "[::1]:PORT" into addr; false when it is neither form.
bool parse_inet(const std::string &address, sockaddr_storage &addr, socklen_t &len) {
    std::memset(&addr, 0, sizeof addr);
    // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". A bare
    // "::1" becomes host ":" with port 1, which inet_pton rejects.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string host = address.substr(0, colon);
    in_port_t port = 0;
    if (!parse_port(std::string_view(address).substr(colon + 1), port)) {
        return false;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(addr);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = port;
        len = sizeof in6;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) == 1;
    }
    auto &in = reinterpret_cast<sockaddr_in &>(addr);
    in.sin_family = AF_INET;
    in.sin_port = port;
    len = sizeof in;
    // inet_pton takes numeric addresses only, so "localhost" is refused rather than looked up.
    return inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1;
}

// ---- Opening -----------------------------------------------------------

bool listen_on(FdHolder &sock, const sockaddr_storage &addr, socklen_t len, Listener &out,
               std::string &error) {
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
        error = errno_text("cannot bind " + address_text(addr, len));
        return false;
    }
    if (listen(sock.get(), kBacklog) != 0) {
        error = errno_text("cannot listen on " + address_text(addr, len));
        return false;
    }
    // Has to follow listen(), because describe_listener rejects a socket that is not yet accepting
    // connections.
    if (!describe_listener(sock.get(), out.name, error)) {
        return false;
    }
    // Ownership moves only after all steps succeeded; on the earlier returns the holder still
    // closes the socket.
    out.fd = sock.release();
    return true;
}

bool open_inet(const std::string &address, Listener &out, std::string &error) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!parse_inet(address, addr, len)) {
        error = "'" + address + "' is neither unix:PATH nor ADDRESS:PORT";
        return false;
    }
    // Checked before any socket exists, so a refused address is never bound, even briefly.
    if (!is_loopback(addr)) {
        error = "'" + address + "' is not a loopback address: the gateway believes the forwarded "
                "headers of whoever connects, so it listens only where the proxy alone can "
                "reach it (a Unix socket, 127.0.0.1 or [::1])";
        return false;
    }
    FdHolder sock(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = errno_text("cannot make a socket");
        return false;
    }
    int on = 1;
    // Lets a restart bind while connections of the previous run linger in TIME_WAIT. The result is
    // ignored, as a failure would at worst show up in bind.
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return listen_on(sock, addr, len, out, error);
}

// A socket file left by a run that ended without removing it refuses
// connections: that one may be replaced. A live socket belongs to another
// instance, and any other file is not the gateway's to remove.
bool clear_stale_socket(const sockaddr_un &addr, std::string &error) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link counts as a non-socket and is left alone,
    // even if it points to a socket.
    if (lstat(addr.sun_path, &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = errno_text(std::string("cannot inspect ") + addr.sun_path);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = std::string(addr.sun_path) + " exists and is not a socket; not replaced";
        return false;
    }
    FdHolder probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() >= 0 &&
        connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        error = std::string(addr.sun_path) + " is in use by another process";
        return false;
    }
    // ENOENT is fine here: the file vanished since the lstat, which is the state wanted.
    if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
        error = errno_text(std::string("cannot remove the stale socket ") + addr.sun_path);
        return false;
    }
    return true;
}

bool open_unix(const std::string &path, mode_t socket_mode, Listener &out, std::string &error) {
    sockaddr_storage storage{};
    auto &addr = reinterpret_cast<sockaddr_un &>(storage);
    addr.sun_family = AF_UNIX;
    // The strict size limit leaves at least one byte of the zeroed storage after the copied path,
    // which serves as its terminating NUL.
    if (path.empty() || path.front() != '/' || path.size() >= sizeof addr.sun_path) {
        error = "unix:" + path + ": the socket path must be absolute and shorter than " +
                std::to_string(sizeof addr.sun_path) + " bytes";
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Must precede bind, which fails with EADDRINUSE when the path already exists.
    if (!clear_stale_socket(addr, error)) {
        return false;
    }
    FdHolder sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        error = errno_text("cannot make a socket");
        return false;
    }
    // The mode is set by the umask at bind: a chmod afterwards would leave
    // a moment in which anyone may connect. Start-up is single-threaded.
    mode_t old_mask = umask(static_cast<mode_t>(~socket_mode & 0777));
    bool ok = listen_on(sock, storage, sizeof addr, out, error);
    // Restored on failure too, or files created later would get the wrong permissions.
    umask(old_mask);
    return ok;
}

}  // namespace

bool describe_listener(int fd, std::string &name, std::string &error) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    int accepting = 0;
    socklen_t opt_len = sizeof type;
    // getsockopt overwrites opt_len with the size it stored, so the comma expression resets it
    // before the second call.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &opt_len) != 0 ||
        (opt_len = sizeof accepting,
         getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &opt_len) != 0)) {
        error = errno_text("descriptor " + std::to_string(fd) + " is not a usable socket");
        return false;
    }
    // Set before the remaining checks so their messages can use it; name may therefore be filled
    // even when the result is false.
    name = address_text(addr, len);
    if (type != SOCK_STREAM || accepting == 0) {
        error = name + " is not a listening stream socket";
        return false;
    }
    if (addr.ss_family != AF_UNIX && !is_loopback(addr)) {
        error = name + " is not a Unix socket or a loopback address: the gateway believes the "
                "forwarded headers of whoever connects, so it listens only where the proxy "
                "alone can reach it";
        return false;
    }
    return true;
}

bool open_listener(const std::string &address, mode_t socket_mode, Listener &out,
                   std::string &error) {
    constexpr std::string_view kUnixPrefix = "unix:";
    if (address.compare(0, kUnixPrefix.size(), kUnixPrefix) == 0) {
        return open_unix(address.substr(kUnixPrefix.size()), socket_mode, out, error);
    }
    return open_inet(address, out, error);
}

bool inherited_listeners(std::vector<Listener> &out, std::string &error) {
    const char *pid_text = std::getenv("LISTEN_PID");
    const char *fds_text = std::getenv("LISTEN_FDS");
    // The variables may have been inherited from a process they were meant for. If the pid
    // differs, descriptors 3 and up could be anything, so none is touched.
    if (pid_text == nullptr || fds_text == nullptr ||
        std::strtol(pid_text, nullptr, 10) != static_cast<long>(getpid())) {
        return true;
    }
    long count = std::strtol(fds_text, nullptr, 10);
    if (count < 0 || count > 64) {
        error = "LISTEN_FDS=" + std::string(fds_text) + " is not a usable number of sockets";
        return false;
    }
    // With LISTEN_FDS=2 this visits descriptors 3 and 4. One unacceptable descriptor fails the
    // whole call.
    for (int fd = kFirstInheritedFd; fd < kFirstInheritedFd + count; ++fd) {
        Listener listener;
        if (!describe_listener(fd, listener.name, error)) {
            return false;
        }
        // Passed descriptors had to survive an exec to get here, so close-on-exec is set now to
        // keep them from programs this process starts.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        listener.fd = fd;
        out.push_back(listener);
    }
    // Children must not take the sockets for their own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return true;
}

}  // namespace gateway
