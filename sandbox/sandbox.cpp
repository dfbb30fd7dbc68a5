// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "http_auth_build_config.h"

#ifndef CLONE_NEWTIME
// The kernel's own flag value, for C library headers that lack the name. The bit lies in the byte
// that clone() reads as the exit signal, so it works with unshare(), as used here, but not with
// clone().
#define CLONE_NEWTIME 0x00000080
#endif

namespace http_auth_sandbox {
namespace {

// Both views are mount points under /run, so they can be made only after setup_mounts has put the
// private tmpfs there; earlier, mkdir would touch the host's /run.
constexpr const char *kHostEtc = "/run/.sandbox-host-etc";
constexpr const char *kHostDev = "/run/.sandbox-host-dev";

// Host files that programs started inside the sandbox need in order to run.
// The library's own files are not among them.
constexpr const char *kEtcWhitelist[] = {
    "ld.so.cache", "ld.so.conf", "ld.so.conf.d", "nsswitch.conf", "hosts",
    "host.conf", "resolv.conf", "gai.conf", "localtime", "timezone", "ssl",
    "ca-certificates", "ca-certificates.conf", "alternatives", "mime.types",
    "protocols", "services", "fonts", "os-release", "debian_version",
    "chromium", "chromium.d", "python3", "python3.11", "machine-id",
    "login.defs", "magic", "apache2", "lighttpd", "squid", "bash.bashrc",
    "profile", "environment", "X11", "xdg", "dbus-1", "pki", "gnutls",
    "wgetrc", "inputrc", "terminfo",
};

constexpr const char *kDevNodes[] = {"null", "zero", "full", "random",
                                     "urandom", "tty"};

// Reads errno, so call it directly after the failing call, before anything else can change it. The
// text is never empty, which is how callers tell failure from the empty string of success.
std::string fail(const std::string &what) {
    return "sandbox: " + what + ": " + std::strerror(errno);
}

bool write_text(const std::string &path, const std::string &text) {
    // Without O_CREAT a missing file is a failure. The text goes out in a single write because the
    // kernel takes an id map whole and only once; a short write counts as failure.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as present and can still be copied
    // as a link.
    return lstat(path.c_str(), &st) == 0;
}

// Makes the directory and its missing parents (mode 0755), as the library's
// files of this build need them: the directories of the configuration and
// digest password files, which the build settings may place anywhere below
// the private /etc or /run.
void make_directories(const std::string &dir) {
    // The search starts at 1 to pass the leading slash: "/etc/a/b" makes "/etc" and "/etc/a" here,
    // then the full path after the loop. Results are ignored, since a directory that already
    // exists is the normal case.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
        mkdir(dir.substr(0, slash).c_str(), 0755);
    }
    mkdir(dir.c_str(), 0755);
}

std::string parent_directory(const std::string &path) {
    // The path must contain a slash; without one, rfind gives npos and the whole path comes back.
    return path.substr(0, path.rfind('/'));
}

std::string enter_namespaces() {
    // The ids are read before unshare: in a new user namespace without maps, geteuid and getegid
    // return the overflow id instead.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWTIME;
    // An ordinary user may create mount and time namespaces only together with a user namespace,
    // which grants the needed capabilities inside it.
    if (uid != 0) {
        flags |= CLONE_NEWUSER;
    }
    if (unshare(flags) != 0) {
        return fail(uid == 0 ? "unshare(mount, time namespaces)"
                             : "unshare(user, mount, time namespaces)");
    }
    // The order matters: the kernel refuses a gid map from an unprivileged process until setgroups
    // is denied. For uid 1000 the map reads "1000 1000 1", a single id that is the same inside and
    // outside.
    if (uid != 0) {
        // Keep the caller's own ids inside, so file ownership looks as on a
        // device whose web server runs as an ordinary user.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            return fail("writing the user namespace id maps");
        }
    }
    // Where the host's mounts are shared, the later mounts over /run, /dev and /etc would
    // otherwise spread back to the host. This must precede setup_mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail("making mounts private");
    }
    // Each line is clock, seconds, nanoseconds. Offsets can be set only while no process has
    // entered the new time namespace, so this comes before the fork in enter_and_fork.
    std::ostringstream offsets;
    offsets << "boottime " << kBaseUptimeOffset << " 0\nmonotonic 0 0\n";
    if (!write_text("/proc/self/timens_offsets", offsets.str())) {
        return fail("setting the time namespace offset");
    }
    return {};
}

std::string mount_tmpfs(const char *where, const char *mode) {
    std::string opts = std::string("mode=") + mode;
    if (mount("tmpfs", where, "tmpfs", MS_NOSUID, opts.c_str()) != 0) {
        return fail(std::string("mounting tmpfs on ") + where);
    }
    return {};
}

std::string bind_mount(const std::string &from, const std::string &to, bool read_only) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return fail("binding " + from + " to " + to);
    }
    // The kernel ignores MS_RDONLY when it creates a bind, so read-only takes a second call that
    // remounts it.
    if (read_only) {
        // A failed remount leaves a writable bind of a host file; refuse.
        if (mount(nullptr, to.c_str(), nullptr,
                  MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0) {
            return fail("making " + to + " read-only");
        }
    }
    return {};
}

// Creates an empty mount point of the same kind as `source`.
bool make_mount_point(const std::string &source, const std::string &target) {
    struct stat st;
    // stat follows links, so the mount point gets the kind of the final file: a directory can be
    // bound only on a directory, a file only on a file.
    if (stat(source.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        return mkdir(target.c_str(), 0755) == 0 || errno == EEXIST;
    }
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

std::string copy_symlink_or_bind(const std::string &host, const std::string &target) {
    char link[4096];
    // readlink adds no NUL, hence the spare byte. For an entry that is no symlink it fails, and
    // the code goes on to bind the entry. A link's text is copied unchanged, so a relative target
    // resolves from the private directory.
    ssize_t n = readlink(host.c_str(), link, sizeof link - 1);
    if (n >= 0) {
        link[n] = '\0';
        if (symlink(link, target.c_str()) != 0) {
            return fail("symlink " + target);
        }
        return {};
    }
    if (!make_mount_point(host, target)) {
        return {};  // a dangling or unreadable entry: leave it out
    }
    return bind_mount(host, target, true);
}

std::string setup_etc() {
    if (mkdir(kHostEtc, 0700) != 0) {
        return fail("mkdir host etc view");
    }
    // The host's /etc must be bound aside before the tmpfs covers it, as its entries can no longer
    // be reached by their own path afterwards.
    if (auto err = bind_mount("/etc", kHostEtc, false); !err.empty()) {
        return err;
    }
    if (auto err = mount_tmpfs("/etc", "0755"); !err.empty()) {
        return err;
    }
    for (const char *name : kEtcWhitelist) {
        std::string host = std::string(kHostEtc) + "/" + name;
        if (!path_exists(host)) {
            continue;
        }
        if (auto err = copy_symlink_or_bind(host, std::string("/etc/") + name);
            !err.empty()) {
            return err;
        }
    }
    // The entries bound from this view are mounts of their own and stay when it is detached.
    if (umount2(kHostEtc, MNT_DETACH) != 0 || rmdir(kHostEtc) != 0) {
        return fail("detaching the host etc view");
    }
    symlink("../proc/self/mounts", "/etc/mtab");
    // Made only now that /etc and /run are private; before that, these calls would create
    // directories on the host.
    make_directories(parent_directory(HTTP_AUTH_CONFIG_FILE));
    make_directories(HTTP_AUTH_DIGEST_DIR);
    // Accounts that programs started in the sandbox look up. Tests that
    // need other users write /etc/passwd themselves.
    std::ofstream passwd("/etc/passwd");
    passwd << "root:x:0:0:root:/root:/bin/sh\n"
           << "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
           << "proxy:x:13:13:proxy:/bin:/usr/sbin/nologin\n"
           << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    std::ofstream group("/etc/group");
    // The ids match the group fields of the passwd lines: 13, 33 and 65534.
    group << "root:x:0:\nproxy:x:13:\nwww-data:x:33:\nnogroup:x:65534:\n";
    return {};
}

std::string setup_dev() {
    if (mkdir(kHostDev, 0700) != 0) {
        return fail("mkdir host dev view");
    }
    if (auto err = bind_mount("/dev", kHostDev, false); !err.empty()) {
        return err;
    }
    if (auto err = mount_tmpfs("/dev", "0755"); !err.empty()) {
        return err;
    }
    // Nodes are bound rather than created, because mknod of a device is refused in a user
    // namespace. They stay writable, and one the host lacks is left out.
    for (const char *name : kDevNodes) {
        std::string host = std::string(kHostDev) + "/" + name;
        std::string target = std::string("/dev/") + name;
        if (!make_mount_point(host, target)) {
            continue;
        }
        if (mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return fail("binding " + target);
        }
    }
    // A devpts instance of its own, so that pseudo-terminals can be made
    // inside (the host's ptmx cannot make them for another instance).
    mkdir("/dev/pts", 0755);
    // ptmxmode is needed because a new instance otherwise gives its ptmx node no permissions, and
    // /dev/ptmx is a link to that node.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0) {
        return fail("mounting devpts on /dev/pts");
    }
    symlink("pts/ptmx", "/dev/ptmx");
    mkdir("/dev/shm", 01777);
    // The mode of the mounted tmpfs is what counts; the umask may trim the one given to mkdir.
    if (auto err = mount_tmpfs("/dev/shm", "1777"); !err.empty()) {
        return err;
    }
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    if (umount2(kHostDev, MNT_DETACH) != 0 || rmdir(kHostDev) != 0) {
        return fail("detaching the host dev view");
    }
    return {};
}

std::string setup_mounts() {
    if (auto err = mount_tmpfs("/run", "0755"); !err.empty()) {
        return err;
    }
    struct stat st;
    // When /var/run is a symlink, as to /run, it needs no mount of its own; only a real directory
    // gets a separate tmpfs.
    if (lstat("/var/run", &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (auto err = mount_tmpfs("/var/run", "0755"); !err.empty()) {
            return err;
        }
    }
    if (auto err = setup_dev(); !err.empty()) {
        return err;
    }
    return setup_etc();
}

[[noreturn]] void exit_like(int status) {
    // Ends by the same signal as the child, so the caller sees the true cause. The default action
    // is restored first because enter_and_fork ignores SIGTERM and SIGINT. If raise returns, the
    // shell convention applies: signal 15 gives 143.
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child killed by a signal gives -1, as does a failed wait.
    return (WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

std::string read_offset() {
    std::ifstream in("/proc/self/timens_offsets");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string clock;
        long secs = 0;
        // The clock may appear by name or as 7, the number of CLOCK_BOOTTIME. A line "boottime
        // 100000 0" yields "100000"; a file that cannot be read yields "0", as if unshifted.
        if (fields >> clock >> secs && (clock == "boottime" || clock == "7")) {
            return std::to_string(secs);
        }
    }
    return "0";
}

}  // namespace

// Only the presence of the variable counts, not its value. Programs started inside inherit it, so
// a nested call can skip entering again.
bool inside() { return std::getenv(kMarkerVariable) != nullptr; }

std::string enter_and_fork() {
    if (auto err = enter_namespaces(); !err.empty()) {
        return err + " (the tests need a private mount namespace: run as root, or"
                     " allow unprivileged user namespaces)";
    }
    if (auto err = setup_mounts(); !err.empty()) {
        return err;
    }
    setenv(kMarkerVariable, "1", 1);
    // Output still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return fail("fork");
    }
    if (pid == 0) {
        // If the waiting parent is killed, the kernel kills this child too, so no work is left
        // running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        return {};
    }
    // Forward the usual stop signals to the child so that a timeout that
    // stops this process also stops the work inside.
    signal(SIGTERM, SIG_IGN);
    // Set after the fork, so the child keeps its own handling of both signals.
    signal(SIGINT, SIG_IGN);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(1);
        }
    }
    exit_like(status);
}

int run_in_child(const std::function<int()> &fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // An exit status holds one byte: 256 comes back as 0 and -1 as 255. _exit skips the exit
        // handlers and stdio flushing inherited from the caller, so fn must flush what it prints.
        _exit(fn() & 0xff);
    }
    return wait_for(pid);
}

int run_in_future(long seconds, const std::function<int()> &fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // A namespace's offset counts from the host's clock, not from the caller's, so the current
        // one is added: 100000 plus 3600 seconds gives 103600.
        long current = std::stol(read_offset());
        if (unshare(CLONE_NEWTIME) != 0 ||
            !write_text("/proc/self/timens_offsets",
                        "boottime " + std::to_string(current + seconds) + " 0\n")) {
            std::perror("run_in_future: time namespace");
            _exit(255);
        }
        // Only processes created after the unshare live in the new clock.
        pid_t inner = fork();
        if (inner < 0) {
            _exit(255);
        }
        if (inner == 0) {
            _exit(fn() & 0xff);
        }
        // The middle process passes the result on, with 255 standing for failure.
        int res = wait_for(inner);
        _exit(res < 0 ? 255 : res);
    }
    int res = wait_for(pid);
    // Turns 255 back into -1, so a fn that itself returns 255 is also reported as -1 here, unlike
    // in run_in_child.
    return res == 255 ? -1 : res;
}

}  // namespace http_auth_sandbox
