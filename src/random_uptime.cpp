// SPDX-License-Identifier: MIT
// Random bytes from the kernel, the random seed and the uptime clock of
// the nonce times.
#include "random_uptime.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fd.h"
#include "log_limit.h"
#include "sys_calls.h"

int (*http_auth::uptime_clock)(clockid_t, struct timespec *) = clock_gettime;
ssize_t (*http_auth::kernel_random)(void *, size_t, unsigned int) = getrandom;

namespace {

constexpr const char *kRandomPath = "/dev/urandom";

// The kernel's pool through getrandom(2): no descriptor, no file, and the
// same for every process, a forked child included, with no state of ours.
// Requests of up to 256 bytes are served whole once the pool is ready;
// longer ones may come in parts.
bool random_from_getrandom(unsigned char *out, size_t length) {
    while (length > 0) {
        const ssize_t n = http_auth::kernel_random(out, length, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;  // ENOSYS on an old kernel, EPERM under a seccomp filter
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The same pool through the device, for kernels without getrandom.
bool random_from_urandom(unsigned char *out, size_t length) {
    const http_auth::UniqueFd fd(open_intern(kRandomPath, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return false;
    }
    while (length > 0) {
        const ssize_t n = read_intern(fd.get(), out, length);
        if (n <= 0) {
            return false;
        }
        out += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

http_auth::LogLimit no_random_limit;

}  // namespace

bool http_auth::random_bytes(void *buffer, size_t length) {
    auto *out = static_cast<unsigned char *>(buffer);
    if (random_from_getrandom(out, length) || random_from_urandom(out, length)) {
        return true;
    }
    if (no_random_limit.allow()) {
        syslog(LOG_ERR, "Could not read random bytes from the kernel (getrandom, %s). %m",
               kRandomPath);
    }
    // The caller goes on (a challenge is still answered) with what is at
    // hand: the clocks and the process id.
    struct {
        struct timespec monotonic;
        struct timespec realtime;
        pid_t pid;
    } at_hand;
    std::memset(&at_hand, 0, sizeof at_hand);
    clock_gettime(CLOCK_MONOTONIC, &at_hand.monotonic);
    clock_gettime(CLOCK_REALTIME, &at_hand.realtime);
    at_hand.pid = getpid();
    const auto *bytes = reinterpret_cast<const unsigned char *>(&at_hand);
    for (size_t i = 0; i < length; ++i) {
        out[i] = bytes[i % sizeof at_hand];
    }
    return false;
}

extern "C" {

uint32_t get_random_seed_intern(void) {
    uint32_t seed = 0;
    // "e": O_CLOEXEC, so a program that forks and executes does not pass the
    // descriptor on.
    http_auth::UniqueFile f(fopen_intern(kRandomPath, "re"));
    if (f.valid()) {
        const size_t got = std::fread(&seed, 4, 1, f.get());
        f.reset();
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

// CLOCK_BOOTTIME is the clock behind sysinfo's uptime (time namespaces
// shift both alike) and is read through the vDSO, without a system call.
// sysinfo counts a started second as a whole one; so does this. sysinfo
// cannot fail for a valid structure; 0 would only mean "just started".
unsigned long get_uptime_intern(void) {
    struct timespec now;
    if (http_auth::uptime_clock(CLOCK_BOOTTIME, &now) == 0) {
        return static_cast<unsigned long>(now.tv_sec) + (now.tv_nsec != 0 ? 1 : 0);
    }
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        return 0;
    }
    return static_cast<unsigned long>(info.uptime);
}

}  // extern "C"
