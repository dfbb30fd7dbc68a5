// SPDX-License-Identifier: MIT
// The system call wrappers: each call that can be interrupted by a signal
// is repeated while it fails with EINTR; close and fclose are made once.
#include "sys_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fd.h"

using http_auth::retry_interrupted;

extern "C" {

int open_intern(const char *path, int flags) {
    return retry_interrupted([&] { return open(path, flags); });
}

int open_intern_w_mode(const char *path, int flags, mode_t mode) {
    return retry_interrupted([&] { return open(path, flags, mode); });
}

FILE *fopen_intern(const char *path, const char *mode) {
    return retry_interrupted([&] { return std::fopen(path, mode); },
                             [](FILE *f) { return f == nullptr; });
}

int flock_intern(int fd, int operation) {
    return retry_interrupted([&] { return flock(fd, operation); });
}

pid_t waitpid_intern(pid_t pid, int *status, int options) {
    return retry_interrupted([&] { return waitpid(pid, status, options); });
}

int dup2_intern(int old_fd, int new_fd) {
    return retry_interrupted([&] { return dup2(old_fd, new_fd); });
}

ssize_t read_intern(int fd, void *buffer, size_t length) {
    return retry_interrupted([&] { return read(fd, buffer, length); });
}

// Never repeated: after an interrupted close the descriptor is gone anyway,
// and a retry could close a descriptor that another thread just opened.
int close_intern(int fd) { return close(fd); }

int fclose_intern(FILE *stream) { return std::fclose(stream); }

}  // extern "C"
