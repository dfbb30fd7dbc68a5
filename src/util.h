// SPDX-License-Identifier: MIT
// Module boundary of util: token and header-value parsing, bounded
// appending, system call wrappers, random seed and uptime. The exported
// functions are declared in http_auth_intern.h (and the exported parsers in
// http_auth.h); what follows is shared with the other modules only.
#ifndef HTTP_AUTH_UTIL_H
#define HTTP_AUTH_UTIL_H

#include <sys/types.h>

#include <cstddef>
#include <ctime>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// LWS tests that know where the caller's text begins. An LF is LWS only as
// the middle byte of a fold (CR LF SP or CR LF HT), which needs the byte
// before it; these never read before start, so an LF at start is not LWS.
// The exported is_lws_intern and skip_lws_intern take their position as the
// start of the text: a module that walks through a text byte by byte (for
// example to see whether a header value is only white space) must use
// is_lws_at with the text's start, or a fold's LF counts as content.
bool is_lws_at(const char *start, const char *pos);
const char *skip_lws_at(const char *start, const char *pos);

// The quote that closes a quoted string (RFC 2616 section 2.2) whose
// content begins at value, or null when the text ends first. A backslash
// takes the byte after it into the string (quoted-pair).
const char *closing_quote(const char *value);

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
