// SPDX-License-Identifier: MIT
// Module boundary of user_list: the system user list read from /etc/passwd
// (and, for accounts whose password field is "x", /etc/shadow) for Basic
// authentication. Its whole interface is exported and declared in
// http_auth_intern.h (parse_passwd_intern, find_user_intern,
// dump_users_intern, free_user_list_intern); the seams below exist for the
// tests only.
#ifndef HTTP_AUTH_USER_LIST_H
#define HTTP_AUTH_USER_LIST_H

#include <ctime>

#include "http_auth_intern.h"

namespace http_auth {

// The wall clock by which shadow account expiry is judged (std::time).
extern time_t (*user_list_clock)(time_t *);
// Copies a hash taken from /etc/shadow into the list (strdup).
extern char *(*user_list_strdup)(const char *);

}  // namespace http_auth

#endif
