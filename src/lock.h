// SPDX-License-Identifier: MIT
// RAII guard for the library's one recursive mutex.
#ifndef HTTP_AUTH_LOCK_H
#define HTTP_AUTH_LOCK_H

#include <pthread.h>

#include "http_auth_intern.h"

namespace http_auth {

// Holds global_mutex_intern for its lifetime. The mutex is recursive, so a
// guard may be taken by a thread that already holds it.
class GlobalLock {
public:
    GlobalLock() { pthread_mutex_lock(&global_mutex_intern); }
    ~GlobalLock() { pthread_mutex_unlock(&global_mutex_intern); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;
};

}  // namespace http_auth

#endif
