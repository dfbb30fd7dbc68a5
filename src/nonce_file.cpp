// SPDX-License-Identifier: MIT
// The nonce file /var/run/httpd/nonces: the device's nonce table, mapped
// MAP_SHARED by every process that serves requests. It is made at its
// full size with its pages reserved (posix_fallocate), so that a full
// /run fails here, at start, and never raises SIGBUS in a later write.
// Nothing is ever synced: the table means something only until the next
// boot, and the uptime that dates its nonces starts again at boot anyway.
//
// The directory and the file are used only when they belong to this
// user alone: anyone else who could write the directory could replace the
// table and so reopen used nonce counts. The table is made, or a file of
// the older layout (records appended one after another) adopted, under an
// exclusive flock on the directory, so that processes starting together
// make one table; after that nobody locks anything.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fd.h"
#include "http_auth_build_config.h"
#include "log_limit.h"
#include "nonce_state.h"

namespace http_auth {

namespace {

constexpr const char *kNonceDirPath = HTTP_AUTH_NONCE_DIR "/";
constexpr const char *kNonceDirNoSlash = HTTP_AUTH_NONCE_DIR;
constexpr const char *kNonceFilePath = HTTP_AUTH_NONCE_DIR "/nonces";
constexpr const char *kFileName = "nonces";
// An adopted file's table is made beside it and renamed over it.
constexpr const char *kNewFileName = "nonces.new";
// The directory is 0700: without its search bit not even its owner could
// reach the file. The file is 0600: data that only this user may read or
// change (it holds every live nonce's counts and binding).
constexpr mode_t kNonceDirMode = 0700;
constexpr mode_t kNonceFileMode = 0600;
// Records an older process may have left (a rewrite cut short doubled up
// to 7,500 of them).
constexpr size_t kMaxOldRecords = kMaxNonces + 7500;

int openat_retrying(int dir, const char *name, int flags, mode_t mode = 0) {
    return retry_interrupted([&] { return openat(dir, name, flags, mode); });
}

// A directory of this user that no one else can write.
bool usable_dir(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A regular file of this user with a single name: a planted FIFO,
// device, or hard link to another file is never read or written.
bool usable_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
           st.st_nlink == 1;
}

bool map_file(int fd, NonceTable &t) {
    const size_t size = table_file_size(kMaxNonces);
    void *map = nonce_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct stat st;
    if (map == MAP_FAILED) {
        return false;
    }
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        munmap(map, size);
        errno = err;
        return false;
    }
    t.map = map;
    t.map_size = size;
    t.records = static_cast<nonce_item *>(map);
    t.control = reinterpret_cast<TableControl *>(static_cast<char *>(map) +
                                                 static_cast<size_t>(kMaxNonces) * kRecordSize);
    t.slots = kMaxNonces;
    t.shared = true;
    t.dev = st.st_dev;
    t.ino = st.st_ino;
    return true;
}

// The complete records of an older file (its newest kMaxOldRecords) in a
// new malloc'd buffer, or null (nothing worth adopting).
nonce_item *read_old_records(int fd, size_t *count) {
    struct stat st;
    *count = 0;
    if (fstat(fd, &st) != 0) {
        return nullptr;
    }
    const size_t total = static_cast<size_t>(st.st_size) / kRecordSize;
    const size_t n = total > kMaxOldRecords ? kMaxOldRecords : total;
    if (n == 0) {
        return nullptr;
    }
    void *buffer = std::malloc(n * kRecordSize);
    if (buffer == nullptr) {
        return nullptr;
    }
    const off_t from = static_cast<off_t>((total - n) * kRecordSize);
    const ssize_t got =
        retry_interrupted([&] { return pread(fd, buffer, n * kRecordSize, from); });
    if (got < 0) {
        std::free(buffer);
        return nullptr;
    }
    *count = static_cast<size_t>(got) / kRecordSize;
    return static_cast<nonce_item *>(buffer);
}

// Makes a new table as `name` in dir, with the records of an older file
// (when given) in it. On failure nothing is left behind.
bool make_table(int dir, const char *name, NonceTable &t, uint32_t now, const nonce_item *old,
                size_t old_count) {
    UniqueFd fd(openat_retrying(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                kNonceFileMode));
    if (!fd.valid()) {
        return false;
    }
    const int err = posix_fallocate(fd.get(), 0, static_cast<off_t>(table_file_size(kMaxNonces)));
    if (err != 0 || !map_file(fd.get(), t)) {
        const int why = err != 0 ? err : errno;
        unlinkat(dir, name, 0);
        errno = why;
        return false;
    }
    for (size_t i = 0; i < old_count; ++i) {
        table_adopt(t, old[i], now);
    }
    table_mark_created(t, now);
    return true;
}

// A file of the older layout becomes the table: its fresh records are
// adopted into a new table that then takes its name.
bool adopt_old_file(int dir, int old_fd, NonceTable &t, uint32_t now) {
    size_t count = 0;
    nonce_item *old = read_old_records(old_fd, &count);
    unlinkat(dir, kNewFileName, 0);  // left by a process killed here
    bool ok = make_table(dir, kNewFileName, t, now, old, count);
    std::free(old);
    if (ok && renameat(dir, kNewFileName, dir, kFileName) != 0) {
        const int err = errno;
        table_unmap(t);
        unlinkat(dir, kNewFileName, 0);
        errno = err;
        ok = false;
    }
    return ok;
}

// The messages about the directory and the file come at most once per
// interval (see log_limit.h): a process whose table could not be had
// tries again at each start of its server side.
LogLimit nonce_dir_limit;
LogLimit open_failure_limit;
LogLimit unusable_file_limit;

// The directory made when missing and checked; -1 with the reason logged.
int open_nonce_dir(SharedOutcome *outcome) {
    if (mkdir(kNonceDirPath, kNonceDirMode) != 0 && errno != EEXIST) {
        if (nonce_dir_limit.allow()) {
            syslog(LOG_ERR, "Could not create directory %s. %m", kNonceDirPath);
        }
        *outcome = SharedOutcome::no_directory;
        return -1;
    }
    const int fd =
        open_intern(kNonceDirNoSlash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!usable_dir(fd)) {
        if (fd >= 0) {
            close_intern(fd);
        }
        *outcome = SharedOutcome::refused;
        if (!nonce_dir_limit.allow()) {
            return -1;
        }
        syslog(LOG_ERR,
               "Refusing directory %s: it must be a directory of this user that no one else can "
               "write. Nonces are not shared between processes.",
               kNonceDirPath);
        return -1;
    }
    return fd;
}

}  // namespace

SharedOutcome open_shared_table(NonceTable &t, uint32_t now) {
    SharedOutcome outcome = SharedOutcome::failed;
    UniqueFd dir(open_nonce_dir(&outcome));
    if (!dir.valid()) {
        return outcome;
    }
    if (flock_intern(dir.get(), LOCK_EX) != 0) {
        return SharedOutcome::failed;  // the lock goes with the descriptor
    }
    // Neither a final symlink is followed nor a FIFO waited for.
    UniqueFd fd(openat_retrying(dir.get(), kFileName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        return make_table(dir.get(), kFileName, t, now, nullptr, 0) ? SharedOutcome::mapped
                                                                    : SharedOutcome::failed;
    }
    if (!fd.valid()) {
        if (open_failure_limit.allow()) {
            syslog(LOG_ERR, "Could not open file %s. %m", kNonceFilePath);
        }
        return SharedOutcome::refused;
    }
    if (!usable_file(fd.get())) {
        if (unusable_file_limit.allow()) {
            syslog(LOG_ERR, "Refusing %s: it is not a regular file owned by this user.",
                   kNonceFilePath);
        }
        return SharedOutcome::refused;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return SharedOutcome::failed;
    }
    const bool ok = static_cast<size_t>(st.st_size) == table_file_size(kMaxNonces)
                        ? map_file(fd.get(), t)
                        : adopt_old_file(dir.get(), fd.get(), t, now);
    if (ok) {
        table_mark_created(t, now);
    }
    return ok ? SharedOutcome::mapped : SharedOutcome::failed;
}

bool shared_table_current(const NonceTable &t) {
    struct stat st;
    return stat(kNonceFilePath, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == t.dev &&
           st.st_ino == t.ino;
}

}  // namespace http_auth
