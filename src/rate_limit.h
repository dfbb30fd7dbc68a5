// SPDX-License-Identifier: MIT
// Log lines that outside input can repeat (a flood of requests, of
// challenges, of failing nonce-file uses) go to the system log at most
// once per interval of uptime each, so that nobody can fill a device's log
// by sending requests.
#ifndef HTTP_AUTH_RATE_LIMIT_H
#define HTTP_AUTH_RATE_LIMIT_H

#include <atomic>

#include "http_auth_intern.h"

namespace http_auth {

constexpr unsigned long kRateLimitSeconds = 10;

// One kind of message (or retried action). Lock-free, so that a limit may
// be consulted from any thread without the library's mutexes; of threads
// that ask at the same moment exactly one is let through.
class RateLimit {
public:
    constexpr RateLimit() = default;
    RateLimit(const RateLimit &) = delete;
    RateLimit &operator=(const RateLimit &) = delete;

    // True when the interval since the last true answer has passed (or
    // there was none); the caller then logs.
    bool allow() {
        const unsigned long now = get_uptime_intern();
        unsigned long due = next_.load(std::memory_order_relaxed);
        do {
            if (due != kUnused && now < due) {
                return false;
            }
        } while (!next_.compare_exchange_weak(due, now + kRateLimitSeconds,
                                              std::memory_order_relaxed));
        return true;
    }

    // True once allow() answered true and until reset().
    bool used() const { return next_.load(std::memory_order_relaxed) != kUnused; }
    void reset() { next_.store(kUnused, std::memory_order_relaxed); }

private:
    // now + kRateLimitSeconds is never 0.
    static constexpr unsigned long kUnused = 0;
    std::atomic<unsigned long> next_{kUnused};
};

inline bool once_per_interval(RateLimit &limit) { return limit.allow(); }

}  // namespace http_auth

#endif
