// SPDX-License-Identifier: MIT
// Module boundary of core, the bottom of the library: every other module
// may use it, and it uses none of them.
//
// Declared in the installed headers (they are part of the ABI): the library
// mutex global_mutex_intern with once_ctrl_intern and mutex_init_intern,
// the realm (get_realm_string_intern), the serial number
// (get_serial_number_intern), the cache growth rule
// (calculate_increased_dim_intern) and the result texts
// (http_auth_translated_error). What follows is shared with the other
// modules only.
#ifndef HTTP_AUTH_CORE_H
#define HTTP_AUTH_CORE_H

#include <pthread.h>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// The process id, cached: asked of the kernel once, and once again in the
// child of a fork. Any thread.
int process_id();

// Holds a mutex for its lifetime: global_mutex_intern, which is recursive,
// so a thread that holds it may take it again, or a module's own mutex.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t &mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexLock() { pthread_mutex_unlock(&mutex_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    pthread_mutex_t &mutex_;
};

}  // namespace http_auth

#endif
