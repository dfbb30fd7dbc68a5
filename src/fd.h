// RAII holders for descriptors, streams and flock locks. They release
// through the library's wrappers (close and fclose are made once).
#ifndef HTTP_AUTH_FD_H
#define HTTP_AUTH_FD_H

#include <sys/file.h>

#include <cstdio>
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

// An exclusive flock held until unlock() or destruction. unlock() reports
// the result of LOCK_UN so that callers can log a failure.
class FlockGuard {
public:
    FlockGuard() = default;
    explicit FlockGuard(int fd) {
        if (flock_intern(fd, LOCK_EX) == 0) {
            fd_ = fd;
        }
    }
    ~FlockGuard() { unlock(); }
    FlockGuard(const FlockGuard &) = delete;
    FlockGuard &operator=(const FlockGuard &) = delete;

    bool locked() const { return fd_ >= 0; }
    int unlock() {
        if (fd_ < 0) {
            return 0;
        }
        int res = flock_intern(std::exchange(fd_, -1), LOCK_UN);
        return res;
    }

private:
    int fd_ = -1;
};

}  // namespace http_auth

#endif
