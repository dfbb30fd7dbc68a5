// SPDX-License-Identifier: MIT
// At most one system-log line per message and interval: a failure that
// repeats at every request (a file that stays unreadable, a re-read that
// keeps failing) is told once per interval, not once per request, so
// that a device that logs to flash does not fill it.
#ifndef HTTP_AUTH_LOG_LIMIT_H
#define HTTP_AUTH_LOG_LIMIT_H

#include <atomic>
#include <cstdint>

#include "http_auth_intern.h"

namespace http_auth {

class LogLimit {
public:
    static constexpr int64_t kIntervalSeconds = 10;

    // True when the caller may log now: the first time, and then once the
    // interval has passed since the last line it was allowed.
    bool allow() {
        const int64_t now = now_seconds();
        int64_t next = next_.load(std::memory_order_relaxed);
        while (next == 0 || now >= next) {
            if (next_.compare_exchange_weak(next, now + kIntervalSeconds,
                                            std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }

    // Lets the next failure be logged at once (after a success).
    void reset() { next_.store(0, std::memory_order_relaxed); }

    // True once allow() said yes, until reset().
    bool used() const { return next_.load(std::memory_order_relaxed) != 0; }

private:
    // Seconds of uptime, the clock of the nonce file's messages; one more
    // so that 0 means unused.
    static int64_t now_seconds() { return static_cast<int64_t>(get_uptime_intern()) + 1; }

    std::atomic<int64_t> next_{0};
};

}  // namespace http_auth

#endif
