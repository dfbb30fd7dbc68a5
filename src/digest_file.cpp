// SPDX-License-Identifier: MIT
// The digest password file's I/O: the path, the locked file, reading it
// whole, and the crash-safe write.
//
// The writer puts the new content in a temporary file beside the file's
// real location (the target of a symbolic link), syncs it and renames it
// over the file, so that a crash or a power cut leaves the old or the new
// file, never a partial one. Where no temporary file can be made there (a
// read-only or foreign directory) it rewrites the locked file in place,
// synced, and puts the old content back when that fails. The lock is taken
// on the file at the path; since a writer may replace that file, whoever
// got the lock on a file that is no longer at the path lets it go and
// locks the current one.
#include "digest_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "http_auth_build_config.h"
#include "random_uptime.h"
#include "sys_calls.h"

using http_auth::digest_file::Access;
using http_auth::digest_file::digest_path;
using http_auth::digest_file::load_log_limits;
using http_auth::digest_file::LoadLogLimits;
using http_auth::digest_file::LockedFile;

LoadLogLimits http_auth::digest_file::load_log_limits;

namespace {

constexpr const char kDigestPath[] = HTTP_AUTH_DIGEST_FILE;
constexpr const char kTempSuffix[] = ".tmp";
constexpr mode_t kDigestFileMode = 0600;

// The path chosen instead of kDigestPath; guarded by global_mutex_intern.
char digest_path_choice[PATH_MAX];

bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

}  // namespace

// ---- The path ------------------------------------------------------------------

const char *http_auth::digest_file::digest_path() {
    return digest_path_choice[0] != '\0' ? digest_path_choice : kDigestPath;
}

void http_auth::digest_file::choose_digest_path(const char *path, size_t len) {
    std::memset(digest_path_choice, 0, sizeof digest_path_choice);
    if (path != nullptr) {
        std::memcpy(digest_path_choice, path, len);
    }
}

// ---- The locked file -------------------------------------------------------------

bool LockedFile::open(Access access) {
    const auto step = file_.lock(digest_path(), [&] { return open_once(access); });
    if (step == http_auth::LockedFd::Step::lock_failed && access != Access::read) {
        syslog(LOG_ERR, "Failed to lock %s. %m", digest_path());
    }
    return step == http_auth::LockedFd::Step::locked;
}

bool LockedFile::unlock() {
    if (file_.unlock() != 0) {
        syslog(LOG_ERR, "Failed to unlock %s. %m", digest_path());
        return false;
    }
    return true;
}

bool LockedFile::close() {
    if (file_.close() != 0) {
        syslog(LOG_ERR, "Failed to close %s. %m", digest_path());
        return false;
    }
    return true;
}

int LockedFile::open_once(Access access) {
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    http_auth::UniqueFd fd;
    int err = 0;
    writable_ = access != Access::read;
    if (writable_) {
        const int flags = O_RDWR | (access == Access::create ? O_CREAT : 0);
        fd = http_auth::open_trusted_file(digest_path(), flags, http_auth::FileOwnerRule::any, &why,
                                          kDigestFileMode);
        err = errno;
        // A file this process may not write can still be replaced
        // through its directory.
        writable_ = fd.valid();
    }
    if (!fd.valid() && why != http_auth::FileRefusal::not_regular &&
        (access == Access::read || is_permission_error(err))) {
        fd = http_auth::open_trusted_file(digest_path(), O_RDONLY, http_auth::FileOwnerRule::any,
                                          &why);
        if (!fd.valid() && err == 0) {
            err = errno;
        }
    }
    if (why == http_auth::FileRefusal::not_regular) {
        if (access != Access::read || LoadLogLimits::allow(load_log_limits.not_regular)) {
            syslog(LOG_ERR, "%s is not a regular file.", digest_path());
        }
        return -1;
    }
    if (!fd.valid()) {
        errno = err;
        if (access == Access::read) {
            if (LoadLogLimits::allow(load_log_limits.open)) {
                syslog(LOG_ERR, "Could not open %s as stream. %m", digest_path());
            }
        } else {
            syslog(LOG_ERR, "Failed to open %s. %m", digest_path());
        }
        return -1;
    }
    return fd.release();
}

// ---- Reading -----------------------------------------------------------------------

bool http_auth::digest_file::read_content(const LockedFile &file, Buffer &content,
                                          LogLimit *limit) {
    struct stat st;
    size_t chunk = 4096;
    if (fstat(file.fd(), &st) == 0 && st.st_size > 0) {
        chunk = static_cast<size_t>(st.st_size) + 1;
    }
    for (;;) {
        if (!content.reserve(chunk)) {
            errno = ENOMEM;
            break;
        }
        ssize_t n = read_intern(file.fd(), content.end(), content.room());
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            break;
        }
        content.grow_by(static_cast<size_t>(n));
    }
    if (limit == nullptr || LoadLogLimits::allow(*limit)) {
        syslog(LOG_ERR, "Failed to read %s. %m", digest_path());
    }
    return false;
}

// ---- Writing -----------------------------------------------------------------------

namespace {

bool replace_in_place(int fd, std::string_view content) {
    return http_auth::write_all(fd, content, 0) &&
           ftruncate(fd, static_cast<off_t>(content.size())) == 0 && fsync(fd) == 0;
}

// Rewrites the locked file itself; the old content is put back when that
// fails (it fits where it was).
int rewrite_in_place(const LockedFile &file, std::string_view next, std::string_view old) {
    if (replace_in_place(file.fd(), next)) {
        return 0;
    }
    syslog(LOG_ERR, "Failed to write %s. %m", digest_path());
    if (!replace_in_place(file.fd(), old)) {
        syslog(LOG_ERR, "Failed to restore %s. %m", digest_path());
    }
    return -1;
}

// Paths of the file's real location, its temporary file and directory.
struct WritePaths {
    char target[PATH_MAX];
    char temp[PATH_MAX + sizeof kTempSuffix];
    char dir[PATH_MAX];
};

bool resolve_paths(WritePaths &paths) {
    if (realpath(digest_path(), paths.target) == nullptr) {
        return false;
    }
    std::snprintf(paths.temp, sizeof paths.temp, "%s%s", paths.target, kTempSuffix);
    std::strcpy(paths.dir, paths.target);
    char *slash = std::strrchr(paths.dir, '/');
    if (slash == paths.dir) {
        slash[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    }
    return true;
}

// Gives the temporary file the old file's owner, group and mode where this
// process may. False when the owner cannot be given: the caller then
// prefers an in-place rewrite, which keeps them.
bool copy_owner_and_mode(int temp_fd, const struct stat &old) {
    if (fchown(temp_fd, old.st_uid, old.st_gid) == 0) {
        return fchmod(temp_fd, old.st_mode & 0777) == 0;
    }
    return false;
}

// Writes content to the new temporary file, synced and closed; false
// (logged, file removed) on failure.
bool fill_temp_file(http_auth::UniqueFd fd, const char *path, std::string_view content) {
    bool ok = http_auth::write_all(fd.get(), content, 0) && fsync(fd.get()) == 0;
    int err = errno;
    if (fd.reset() != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        errno = err;
        syslog(LOG_ERR, "Failed to write %s. %m", path);
        unlink(path);
    }
    return ok;
}

// Makes the rename durable. A failure is logged only: the new file is in
// place already.
void sync_directory(const char *dir_path) {
    http_auth::UniqueFd dir(open_intern(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0) {
        syslog(LOG_ERR, "Failed to sync %s. %m", dir_path);
    }
}

enum class TempResult { made, unavailable, failed };

// A new, empty temporary file beside the target with the old file's owner
// and mode (else mode 0600). A temporary file left by a writer that died
// is removed first: only the holder of the lock uses the name.
TempResult create_temp_file(const LockedFile &file, const WritePaths &paths,
                            http_auth::UniqueFd &temp) {
    if (unlink(paths.temp) != 0 && errno != ENOENT) {
        if (is_permission_error(errno)) {
            return TempResult::unavailable;
        }
        syslog(LOG_ERR, "Failed to remove temporary file %s. %m", paths.temp);
        return TempResult::failed;
    }
    temp.reset(open_intern_w_mode(paths.temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  kDigestFileMode));
    if (!temp.valid()) {
        if (is_permission_error(errno)) {
            return TempResult::unavailable;
        }
        syslog(LOG_ERR, "Failed to create temporary file %s. %m", paths.temp);
        return TempResult::failed;
    }
    struct stat old;
    if (fstat(file.fd(), &old) == 0 && copy_owner_and_mode(temp.get(), old)) {
        return TempResult::made;
    }
    if (file.writable()) {
        temp.reset();
        unlink(paths.temp);
        return TempResult::unavailable;
    }
    if (fchmod(temp.get(), kDigestFileMode) != 0) {
        syslog(LOG_ERR, "Failed to create temporary file %s. %m", paths.temp);
        temp.reset();
        unlink(paths.temp);
        return TempResult::failed;
    }
    return TempResult::made;
}

}  // namespace

int http_auth::digest_file::write_passw_dig_content(const LockedFile &file, std::string_view next,
                                                    std::string_view old) {
    WritePaths paths;
    http_auth::UniqueFd temp;
    TempResult made =
        resolve_paths(paths) ? create_temp_file(file, paths, temp) : TempResult::unavailable;
    if (made == TempResult::failed) {
        return -1;
    }
    if (made == TempResult::unavailable) {
        if (!file.writable()) {
            syslog(LOG_ERR, "Failed to open %s. %m", digest_path());
            return -1;
        }
        return rewrite_in_place(file, next, old);
    }
    if (!fill_temp_file(std::move(temp), paths.temp, next)) {
        return -1;
    }
    if (rename(paths.temp, paths.target) != 0) {
        int err = errno;
        unlink(paths.temp);
        // A file that is a mount point of its own (a bound-in file) cannot
        // be replaced, only rewritten.
        if (err == EBUSY && file.writable()) {
            return rewrite_in_place(file, next, old);
        }
        errno = err;
        syslog(LOG_ERR, "Failed to rename %s to %s. %m", paths.temp, paths.target);
        return -1;
    }
    sync_directory(paths.dir);
    return 0;
}
