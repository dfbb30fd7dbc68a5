// SPDX-License-Identifier: MIT
// The system call kit of the library: the EINTR retry, RAII holders for
// descriptors and streams (released through the library's wrappers; close
// and fclose are made once), a holder of a locked file, and the
// constant-time compare of secrets, and the opening of the files whose
// content the library trusts.
#ifndef HTTP_AUTH_FD_H
#define HTTP_AUTH_FD_H

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <utility>

#include "http_auth_intern.h"

namespace http_auth {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor; returns the result of close (0 when none).
    int reset(int fd = -1) {
        int res = 0;
        if (fd_ >= 0) {
            res = close_intern(fd_);
        }
        fd_ = fd;
        return res;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *f) : f_(f) {}
    ~UniqueFile() { reset(); }
    UniqueFile(UniqueFile &&other) noexcept : f_(other.release()) {}
    UniqueFile &operator=(UniqueFile &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;

    FILE *get() const { return f_; }
    bool valid() const { return f_ != nullptr; }
    FILE *release() { return std::exchange(f_, nullptr); }
    int reset(FILE *f = nullptr) {
        int res = 0;
        if (f_ != nullptr) {
            res = fclose_intern(f_);
        }
        f_ = f;
        return res;
    }

private:
    FILE *f_ = nullptr;
};

// Repeats call() while it fails with EINTR; failed(result) tells a
// failure. Not for close, which is made once: after an interrupted close
// the descriptor is gone anyway.
template <typename Call, typename Failed>
auto retry_interrupted(Call call, Failed failed) {
    for (;;) {
        auto res = call();
        if (!failed(res) || errno != EINTR) {
            return res;
        }
    }
}

// The same for calls that report a failure with a negative result.
template <typename Call>
auto retry_interrupted(Call call) {
    return retry_interrupted(call, [](auto res) { return res < 0; });
}

// Compares two texts without an early exit on the first differing byte, so
// the time taken does not tell how much of a guessed secret was right. The
// lengths are not secret.
inline bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// A file opened and held under an exclusive flock, released and closed on
// scope exit. The lock is taken on the file that the path names once the
// lock is held: a writer that renamed a new file over the path meanwhile
// (as a crash-safe rewrite does) leaves the old one locked in vain, so the
// new one is opened and locked instead. unlock() and close() report their
// results, so that callers can log a failure; the destructor does both
// silently.
class LockedFd {
public:
    enum class Step {
        locked,
        open_failed,  // open_file gave no descriptor (errno as it left it)
        lock_failed,  // flock failed (errno tells why); the file is closed
    };

    LockedFd() = default;
    ~LockedFd() {
        unlock();
        close();
    }
    LockedFd(const LockedFd &) = delete;
    LockedFd &operator=(const LockedFd &) = delete;

    // Opens through open_file (a callable returning a new descriptor, or a
    // negative value with errno set; it may log and check what it opened),
    // then locks. A file held before is closed first.
    template <typename Open>
    Step lock(const char *path, Open open_file) {
        for (;;) {
            close();
            fd_.reset(open_file());
            if (!fd_.valid()) {
                return Step::open_failed;
            }
            if (flock_intern(fd_.get(), LOCK_EX) != 0) {
                const int err = errno;
                close();
                errno = err;
                return Step::lock_failed;
            }
            locked_ = true;
            if (names_held_file(path)) {
                return Step::locked;
            }
        }
    }

    // Locks fd, a descriptor that stays open after the holder (one that a
    // process keeps for its life): the holder releases the lock but never
    // closes it. A file held before is closed first.
    Step lock_borrowed(int fd) {
        close();
        if (flock_intern(fd, LOCK_EX) != 0) {
            return Step::lock_failed;
        }
        borrowed_ = fd;
        locked_ = true;
        return Step::locked;
    }

    // Hands the held descriptor to the caller, who keeps it open beyond the
    // holder; the lock is still released by unlock() or on scope exit.
    int keep_open() {
        if (fd_.valid()) {
            borrowed_ = fd_.release();
        }
        return borrowed_;
    }

    int fd() const {
        if (borrowed_ >= 0) {
            return borrowed_;
        }
        return stream_.valid() ? fileno(stream_.get()) : fd_.get();
    }

    // The held file as a stdio stream (mode as for fdopen), which then owns
    // the descriptor; null (errno set) when none can be made. The lock is
    // still released by unlock() or on scope exit.
    FILE *stream(const char *mode) {
        if (!stream_.valid()) {
            stream_.reset(fdopen(fd_.get(), mode));
            if (stream_.valid()) {
                fd_.release();
            }
        }
        return stream_.get();
    }

    // Releases the lock: the result of LOCK_UN (0 when none is held).
    int unlock() {
        if (!locked_) {
            return 0;
        }
        locked_ = false;
        return flock_intern(fd(), LOCK_UN);
    }

    // Closes the file (which also drops a lock still held): the result of
    // close or fclose (0 when none is open). A borrowed descriptor is only
    // unlocked and forgotten.
    int close() {
        if (borrowed_ >= 0) {
            unlock();
            borrowed_ = -1;
            return 0;
        }
        locked_ = false;
        return stream_.valid() ? stream_.reset() : fd_.reset();
    }

private:
    // True when path still names the held file. A descriptor that cannot
    // be examined counts as current, so that the lock is never retried
    // forever; a path that names nothing does not.
    bool names_held_file(const char *path) const {
        struct stat held;
        struct stat named;
        if (fstat(fd(), &held) != 0) {
            return true;
        }
        if (stat(path, &named) != 0) {
            return false;
        }
        return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    UniqueFd fd_;
    UniqueFile stream_;
    int borrowed_ = -1;
    bool locked_ = false;
};

// ---- Files whose content decides who gets in --------------------------------
//
// The configuration file, /etc/passwd, /etc/shadow and the digest password
// file are opened following symbolic links: a link in a directory that only
// root can write is root's choice (a read-only root whose /etc points into
// writable storage), and whoever could plant it could replace the file
// itself. What is trusted is the file that was opened: a regular file (a
// FIFO would block the reader, a device or directory is no such file)
// and, where the owner matters, one that only root or this process's user
// can change.

// Why an opened path is not used.
enum class FileRefusal {
    none,
    open_failed,         // the open itself failed; errno tells why
    not_regular,         // a FIFO, directory, device or socket
    foreign_owner,       // owned by neither root nor this process's user
    writable_by_others,  // group or others may write it
};

enum class FileOwnerRule {
    checked,  // owner root or this process's user, not writable by group or others
    any,      // any owner and mode (the digest password file: it is ours to rewrite)
};

// Checks the file open at fd against the rule; none when it may be used.
// A descriptor that cannot be examined is refused as not regular.
inline FileRefusal check_opened_file(int fd, FileOwnerRule rule, struct stat *st_out = nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return FileRefusal::not_regular;
    }
    if (st_out != nullptr) {
        *st_out = st;
    }
    if (rule == FileOwnerRule::any) {
        return FileRefusal::none;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        return FileRefusal::foreign_owner;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FileRefusal::writable_by_others;
    }
    return FileRefusal::none;
}

// Opens path with flags (O_RDONLY, or O_RDWR with O_CREAT and mode),
// following symbolic links, never blocking on a FIFO, never becoming the
// controlling terminal, closed on exec; then checks what was opened. The
// descriptor, or an invalid one with *why set (errno kept for open_failed).
inline UniqueFd open_trusted_file(const char *path, int flags, FileOwnerRule rule,
                                  FileRefusal *why, mode_t mode = 0) {
    UniqueFd fd(open_intern_w_mode(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        *why = FileRefusal::open_failed;
        return fd;
    }
    *why = check_opened_file(fd.get(), rule);
    if (*why != FileRefusal::none) {
        fd.reset();
    }
    return fd;
}

// Logs a refusal for a reason that has no text of the caller's own: the
// owner and the mode rules. Returns false when it has nothing to say
// (none, open_failed and not_regular are the caller's to word).
inline bool log_untrusted_file(const char *path, FileRefusal why) {
    switch (why) {
        case FileRefusal::foreign_owner:
            syslog(LOG_ERR, "Refusing %s: it is owned by neither root nor this process's user.",
                   path);
            return true;
        case FileRefusal::writable_by_others:
            syslog(LOG_ERR, "Refusing %s: group or others may write it.", path);
            return true;
        default:
            return false;
    }
}

}  // namespace http_auth

#endif
