// SPDX-License-Identifier: MIT
// Module boundary of sys_calls: the wrappers round the system calls
// (open_intern, read_intern, flock_intern, close_intern, ...), declared in
// http_auth_intern.h because device programs use them too.
#ifndef HTTP_AUTH_SYS_CALLS_H
#define HTTP_AUTH_SYS_CALLS_H

#include "http_auth_intern.h"

#endif
