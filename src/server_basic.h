// SPDX-License-Identifier: MIT
// Boundary of the server's Basic check (RFC 2617 section 2), for request
// authentication and the tests.
#ifndef HTTP_AUTH_SERVER_BASIC_H
#define HTTP_AUTH_SERVER_BASIC_H

#include <cstddef>

#include "http_auth_intern.h"

namespace http_auth {

// ---- Basic verification ----
// 0 with two new malloc'ed texts (caller frees), or -1 with nothing
// allocated.
int is_valid_basic(const char *basic_info, char **user_out, char **password_out);
// The matching system user entry, or null. Holds global_mutex_intern for
// the lookup and a copy of the stored field only; the hash (crypt_r with a
// work area of its own) and the comparison run without it, so Basic checks
// run side by side and beside other requests. The entry may be freed by a
// rebuild as soon as the call returns: callers test it against null only
// (a test without other threads may read it).
const user_entry *is_valid_basic_user(const char *user_name, const char *password);
// The allocator of crypt_r's work area (calloc's contract), one per Basic
// check; without it the check fails. Tests install one that fails.
using CryptWorkAllocator = void *(*)(size_t count, size_t size);
extern CryptWorkAllocator crypt_work_allocator;

}  // namespace http_auth

#endif
