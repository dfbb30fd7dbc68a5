// Token and header-value parsing, bounded appending, and the system call
// wrappers of the library.
#include "util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Repeats call() while it fails with EINTR.
template <typename Call, typename Failed>
auto retry_eintr(Call call, Failed failed) {
    for (;;) {
        auto res = call();
        if (!failed(res) || errno != EINTR) {
            return res;
        }
    }
}

constexpr auto negative = [](auto res) { return res < 0; };

}  // namespace

extern "C" {

uint32_t calculate_increased_dim_intern(uint32_t n) {
    return n == 0 ? 4 : (n + 1) * 3 / 2;
}

int open_intern(const char *path, int flags) {
    return retry_eintr([&] { return open(path, flags); }, negative);
}

int open_intern_w_mode(const char *path, int flags, mode_t mode) {
    return retry_eintr([&] { return open(path, flags, mode); }, negative);
}

FILE *fopen_intern(const char *path, const char *mode) {
    return retry_eintr([&] { return std::fopen(path, mode); },
                       [](FILE *f) { return f == nullptr; });
}

int flock_intern(int fd, int operation) {
    return retry_eintr([&] { return flock(fd, operation); }, negative);
}

pid_t waitpid_intern(pid_t pid, int *status, int options) {
    return retry_eintr([&] { return waitpid(pid, status, options); }, negative);
}

int dup2_intern(int old_fd, int new_fd) {
    return retry_eintr([&] { return dup2(old_fd, new_fd); }, negative);
}

ssize_t read_intern(int fd, void *buffer, size_t length) {
    return retry_eintr([&] { return read(fd, buffer, length); }, negative);
}

// Never repeated: after an interrupted close the descriptor is gone anyway,
// and a retry could close a descriptor that another thread just opened.
int close_intern(int fd) { return close(fd); }

int fclose_intern(FILE *stream) { return std::fclose(stream); }

uint32_t get_random_seed_intern(void) {
    static constexpr const char *kRandomPath = "/dev/urandom";
    uint32_t seed = 0;
    FILE *f = fopen_intern(kRandomPath, "r");
    if (f != nullptr) {
        size_t got = std::fread(&seed, 4, 1, f);
        fclose_intern(f);
        if (got == 1) {
            return seed;
        }
    } else {
        syslog(LOG_ERR, "Could not open %s. %m", kRandomPath);
    }
    // Too few random bytes: the microseconds of the time of day will do.
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<uint32_t>(now.tv_usec);
}

unsigned long get_uptime_intern(void) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return 0;
    }
    return static_cast<unsigned long>(info.uptime);
}

}  // extern "C"

