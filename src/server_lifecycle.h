// SPDX-License-Identifier: MIT
// Boundary of the server's lifecycle and re-reads: what the request and
// challenge code call to apply pending re-reads, and the steps the tests
// reach. The exported start, close and trigger calls are in http_auth.h.
#ifndef HTTP_AUTH_SERVER_LIFECYCLE_H
#define HTTP_AUTH_SERVER_LIFECYCLE_H

namespace http_auth {

// Applies a pending policy re-read: 0, or -1 when no scheme is allowed.
// The test and clearing of the flag and the re-read are one step under
// global_mutex_intern. The settings in force stay when the file cannot be
// read; the re-read is then pending again, for the next request or
// challenge.
int server_check_policy();
// Applies a pending password-file re-read: 0, or -1 when the user list or
// the digest password file could not be read again; what failed stays as
// it was loaded and is pending again for the next request. Likewise one
// step under global_mutex_intern, so a rebuild never frees a user entry
// that another thread is using.
int server_check_password_file();

// server_check_policy, logging (once per interval) a re-read that leaves
// no scheme allowed; the policy in force stays.
int check_policy_and_log();
// Applies pending re-reads of the policy and then the password files; a
// failure keeps what was loaded, is logged once per interval and is tried
// again at the next request.
void apply_pending_rereads();

// ---- Lifecycle ----
// Rebuilds the system user list; the result of parse_passwd_intern.
// /etc/shadow is read unless the policy in force excludes Basic, and the
// names are dumped to standard error while tracing is on.
int define_users();
// The process-exit (and library-unload) handler.
void close_server();

}  // namespace http_auth

#endif
