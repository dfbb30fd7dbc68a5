// SPDX-License-Identifier: MIT
// Module boundary of digest_file: the I/O of the digest password file
// /etc/httpd/digest_auth_passwd (or the path a program chose), for its
// cache and maintenance (user_digests). Every access holds an exclusive
// flock on the file, taken after global_mutex_intern, which the callers
// hold.
#ifndef HTTP_AUTH_DIGEST_FILE_H
#define HTTP_AUTH_DIGEST_FILE_H

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "digest_buffer.h"
#include "fd.h"
#include "log_limit.h"

namespace http_auth::digest_file {

// The file of this process: the fixed path unless a program (http-auth-passwd
// writing into a staging tree) chose another one.
const char *digest_path();
// Chooses path (len bytes, less than PATH_MAX), or the fixed path again for
// a null path.
void choose_digest_path(const char *path, size_t len);

enum class Access {
    read,    // a load
    update,  // read-modify-write of an existing file
    create,  // the same, creating a missing file
};

// The digest password file opened and locked. Opening never blocks (a FIFO
// planted at the path is refused, not waited on) and only a regular file
// is taken; a symbolic link to one is followed.
class LockedFile {
public:
    // False (logged) when the file cannot be opened, is not a regular file
    // or cannot be locked.
    bool open(Access access);
    // False (logged) when the lock cannot be released.
    bool unlock();
    // False (logged) when the descriptor cannot be closed.
    bool close();

    int fd() const { return file_.fd(); }
    // The file was opened for writing (a file this process may not write
    // can still be replaced through its directory).
    bool writable() const { return writable_; }

private:
    // The new descriptor, or -1 (logged).
    int open_once(Access access);

    LockedFd file_;
    bool writable_ = false;
};

// A load that keeps failing (a re-read is retried at every request) tells
// each of its failures once per interval; a load that succeeds lets the
// next failure be told at once (reset). Updates are asked for by an
// operator and always tell theirs.
struct LoadLogLimits {
    LogLimit open;
    LogLimit not_regular;
    LogLimit read;

    // limit.allow() with errno kept for the %m of the line it allows.
    static bool allow(LogLimit &limit) {
        const int err = errno;
        const bool allowed = limit.allow();
        errno = err;
        return allowed;
    }

    void reset() {
        open.reset();
        not_regular.reset();
        read.reset();
    }
};
// Those of the loads of this process (global_mutex_intern held).
extern LoadLogLimits load_log_limits;

// The whole content of the locked file; false (logged, under limit when
// one is given) when it cannot be read whole.
bool read_content(const LockedFile &file, Buffer &content, LogLimit *limit = nullptr);

// Puts next in place of the locked file, whose content is old: through a
// temporary file and rename where one can be made beside the file, else
// in place. 0, or -1 (logged) with the file as it was.
int write_passw_dig_content(const LockedFile &file, std::string_view next, std::string_view old);

}  // namespace http_auth::digest_file

#endif
