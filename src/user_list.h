// SPDX-License-Identifier: MIT
// Module boundary of user_list: the system user list read from /etc/passwd
// (and, for accounts whose password field is "x", /etc/shadow) for Basic
// authentication. Its whole interface is exported and declared in
// http_auth_intern.h (parse_passwd_intern, find_user_intern,
// dump_users_intern, free_user_list_intern). Below: what the server module
// needs beyond it, and the seams of the tests.
#ifndef HTTP_AUTH_USER_LIST_H
#define HTTP_AUTH_USER_LIST_H

#include <cstddef>
#include <ctime>

#include "http_auth_intern.h"

namespace http_auth {

// parse_passwd_intern, with or without /etc/shadow: a server whose policy
// excludes Basic has no use for the hashes and must not open the file.
int load_users(bool with_shadow);

// The crypt setting (method, cost and salt; never a hash) that a refused
// Basic login of entry is hashed with, so that it costs what a wrong
// password costs: for an entry without a hash to compare with (locked,
// disabled, empty, shadowed without a record) and for an unknown user
// (entry null). The entry's own method where its locked or expired hash
// showed one, else the method and cost that most hashes of the list use;
// null when the list has no hash. The caller holds global_mutex_intern
// while it uses the text.
const char *refused_login_setting(const user_entry *entry);

// Why the account of entry may not log in today although its password
// matched (shadow password ageing, as pam_unix's account check judges it):
// "a password change is required", "the password is past its maximum
// age", "the account is inactive"; null when it may. Caller holds
// global_mutex_intern.
const char *account_refusal(const user_entry *entry);

// The wall clock by which shadow account expiry and ageing are judged
// (std::time).
extern time_t (*user_list_clock)(time_t *);
// Copies a hash taken from /etc/shadow into the list (strdup).
extern char *(*user_list_strdup)(const char *);
// Allocates the shadow reader's line buffer and the refusal settings
// (malloc).
extern void *(*user_list_malloc)(size_t);

}  // namespace http_auth

#endif
