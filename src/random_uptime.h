// SPDX-License-Identifier: MIT
// Module boundary of random_uptime: random bytes from the kernel, the
// random seed (get_random_seed_intern) and the uptime
// (get_uptime_intern), the last two declared in http_auth_intern.h.
#ifndef HTTP_AUTH_RANDOM_UPTIME_H
#define HTTP_AUTH_RANDOM_UPTIME_H

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "http_auth_intern.h"

namespace http_auth {

// The clock that get_uptime_intern reads (clock_gettime); tests install one
// that fails to see the sysinfo fallback.
extern int (*uptime_clock)(clockid_t clock, struct timespec *now);

// Fills buffer with length bytes from the kernel's random source
// (getrandom, else /dev/urandom), never from random(): the host program's
// generator stays untouched, and forked processes draw different bytes.
// Without either source it logs (once per 10 s), fills the buffer from the
// clocks and the process id, and returns false. Any thread.
bool random_bytes(void *buffer, size_t length);

// The getrandom(2) that random_bytes calls; tests install one that fails.
extern ssize_t (*kernel_random)(void *buffer, size_t length, unsigned int flags);

}  // namespace http_auth

#endif
