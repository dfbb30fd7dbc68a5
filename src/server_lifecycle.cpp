// SPDX-License-Identifier: MIT
// Server lifecycle and re-reads: start-up and close, the exit handler, and
// the re-reads of the policy and the password files that the triggers ask
// for and the next request or challenge applies.
#include "server_lifecycle.h"

#include <fcntl.h>
#include <syslog.h>

#include "core.h"
#include "fd.h"
#include "log_limit.h"
#include "random_uptime.h"
#include "server_config.h"
#include "sys_calls.h"
#include "trace.h"
#include "user_digests.h"
#include "user_list.h"

namespace {

using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_init_done;
using http_auth::kConfigPath;
using http_auth::read_qop_setting;
using http_auth::UniqueFd;

// Set by http_auth_server_read_policy (which may be called from any
// context, so it only stores a byte), consumed by the next request or
// challenge.
std::atomic<uint8_t> policy_reread_flag{0};

// Set by http_auth_server_read_password_file (which may be called from
// any context, so it only stores a byte), consumed by the next request.
std::atomic<uint8_t> password_reread_flag{0};
// A re-read of the user list or of the digest password file that failed,
// to be tried again at the next request.
std::atomic<uint8_t> users_retry_flag{0};
std::atomic<uint8_t> digests_retry_flag{0};

// Files that the policy in force had no use for and that were not read: a
// policy without Basic reads no /etc/shadow, one without Digest no digest
// password file. A policy re-read that allows the scheme again has them
// read. Guarded by global_mutex_intern.
bool shadow_left_unread = false;
bool digests_left_unread = false;
// A re-read of the password files that keeps failing is logged once per
// interval.
http_auth::LogLimit password_reread_limit;
// Likewise a policy re-read that leaves no scheme allowed.
http_auth::LogLimit policy_reread_limit;

}  // namespace

int http_auth::check_policy_and_log() {
    const int res = http_auth::server_check_policy();
    if (res != 0 && policy_reread_limit.allow()) {
        syslog(LOG_ERR,
               "Configuration error: %s allows no scheme; keeping the policy in force and "
               "reading it again at the next request.",
               kConfigPath);
    }
    return res;
}

namespace {

constexpr const char kPasswdPath[] = "/etc/passwd";
http_auth::LogLimit passwd_open_limit;

// True when /etc/passwd can be opened and used now (logged when not, once
// per interval while it stays so).
bool passwd_can_be_opened() {
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    UniqueFd fd = http_auth::open_trusted_file(kPasswdPath, O_RDONLY,
                                               http_auth::FileOwnerRule::checked, &why);
    if (fd.valid()) {
        passwd_open_limit.reset();
        return true;
    }
    if (!passwd_open_limit.allow()) {
        return false;
    }
    if (why == http_auth::FileRefusal::open_failed) {
        syslog(LOG_ERR, "Could not open %s as stream. %m", kPasswdPath);
    } else if (why == http_auth::FileRefusal::not_regular) {
        syslog(LOG_ERR, "%s is not a regular file.", kPasswdPath);
    } else {
        http_auth::log_untrusted_file(kPasswdPath, why);
    }
    return false;
}

// Basic needs the hashes of /etc/shadow; until a policy has been read,
// both schemes count as possible.
bool basic_possible() { return gl_basic_allowed != 0 || gl_digest_allowed == 0; }

void take_up_policy_files() {
    if (gl_basic_allowed != 0 && shadow_left_unread) {
        users_retry_flag = 1;
    }
    if (gl_digest_allowed != 0 && digests_left_unread) {
        digests_retry_flag = 1;
    }
}

// Loads the digest password file when the policy offers Digest: 0, or the
// negative result of the load.
int read_digests_for_policy(int (*load)()) {
    digests_left_unread = gl_digest_allowed == 0;
    return digests_left_unread ? 0 : load();
}

}  // namespace

int http_auth::server_check_policy() {
    int res = 0;
    // The unlocked test keeps the common case (no re-read pending) free of
    // the lock; the exchange under the lock makes sure that one thread only
    // re-reads.
    if (policy_reread_flag != 0) {
        http_auth::MutexLock lock(global_mutex_intern);
        if (policy_reread_flag.exchange(0) != 0) {
            bool policy_unreadable = false;
            bool qop_unreadable = false;
            bool algorithms_unreadable = false;
            bool trace_unreadable = false;
            server_read_trace_setting(&trace_unreadable);
            res = server_read_policy(&policy_unreadable);
            server_read_qop_policy(&qop_unreadable);
            server_read_digest_algorithms(&algorithms_unreadable);
            take_up_policy_files();
            // The settings read before stay in force; a file that could not
            // be opened (a passing lack of descriptors, a file being
            // replaced) is tried again at the next request or challenge.
            if (res != 0 || policy_unreadable || qop_unreadable || algorithms_unreadable ||
                trace_unreadable) {
                policy_reread_flag = 1;
            }
        }
    }
    HTTP_AUTH_TRACE("Leave. Return %s", reread_word(res));
    return res;
}

int http_auth::define_users() {
    http_auth::MutexLock lock(global_mutex_intern);
    free_user_list_intern();
    const bool with_shadow = basic_possible();
    const int res = load_users(with_shadow);
    shadow_left_unread = !with_shadow;
    if (trace_output != 0) {
        dump_users_intern();
    }
    HTTP_AUTH_TRACE("Leave. Return %s", result_word(res));
    return res;
}

int http_auth::server_check_password_file() {
    int res = 0;
    if (password_reread_flag != 0 || users_retry_flag != 0 || digests_retry_flag != 0) {
        http_auth::MutexLock lock(global_mutex_intern);
        bool users = users_retry_flag.exchange(0) != 0;
        bool digests = digests_retry_flag.exchange(0) != 0;
        if (password_reread_flag.exchange(0) != 0) {
            users = true;
            digests = true;
        }
        // A rebuild frees the list before it reads the file: it starts only
        // when the file can be opened now, so that a passing failure (no
        // descriptor left, the file being replaced) keeps the users loaded
        // before. Either part that fails is tried again at the next request.
        if (users && (!passwd_can_be_opened() || define_users() != 0)) {
            users_retry_flag = 1;
            res = -1;
        }
        if (digests && read_digests_for_policy(read_passwd_dig_file_intern) < 0) {
            digests_retry_flag = 1;
            res = -1;
        }
    }
    HTTP_AUTH_TRACE("Leave. Return %s", reread_word(res));
    return res;
}

void http_auth::close_server() {
    HTTP_AUTH_TRACE("Enter");
    http_auth_close_server();
    // http_auth_close_server keeps the user list for the next start-up to
    // replace; after exit or unload nothing can, so release it here, or
    // every dlopen/dlclose cycle of the library would lose it; so with the
    // digest lookups' copy of the cache.
    free_user_list_intern();
    http_auth::release_lookup_copy();
    HTTP_AUTH_TRACE("Leave");
}

// Registered with __cxa_atexit and this object's __dso_handle, so that the
// handler runs at process exit and also when dlclose unloads the library.
extern "C" void *__dso_handle;
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);

namespace {

void close_server_trampoline(void *) { http_auth::close_server(); }

void register_exit_handler() { __cxa_atexit(close_server_trampoline, nullptr, &__dso_handle); }

// Steps of start-up that follow the exit handler's registration; the
// caller holds global_mutex_intern.
http_auth_result start_server(int flags) {
    // Start-up reads every file: no earlier failed re-read is due.
    users_retry_flag = 0;
    digests_retry_flag = 0;
    // The policy first: it decides which credential files are read.
    read_qop_setting = static_cast<uint8_t>(flags & 1);
    http_auth::server_read_qop_policy();
    if (http_auth::server_read_policy() == -1) {
        http_auth_close_server();
        syslog(LOG_ERR, "Fatal error while initializing http_auth lib. Configuration error.");
        return http_auth_fatal;
    }
    http_auth::server_read_digest_algorithms();
    if (http_auth::define_users() != 0) {
        // Unstarted as before the policy was read.
        gl_basic_allowed = 0;
        gl_digest_allowed = 0;
        http_auth_close_server();
        syslog(LOG_ERR,
               "Fatal error while initializing http_auth lib. Could not initialize user "
               "list. Closing authentication server.");
        return http_auth_fatal;
    }
    http_auth::report_unusable_realm();
    http_auth_result res =
        read_digests_for_policy(init_user_digests_intern) == 0 ? http_auth_ok : http_auth_fatal;
    if (res == http_auth_ok) {
        HTTP_AUTH_TRACE_COND_AS("http_auth_init_server", "Initialized password digest cache OK.");
    } else {
        HTTP_AUTH_TRACE_COND_AS("http_auth_init_server",
                                "Error initializing password digest cache!");
        http_auth_close_server();
        syslog(LOG_ERR,
               "Could not read the digest password file at start-up: Digest logins fail until it "
               "is read again; Basic keeps working.");
    }
    // Started even when the digest cache failed: Basic can still work.
    gl_init_done = 1;
    return res;
}

}  // namespace

// Applies pending re-reads of the password files and the policy. A re-read
// that fails keeps what was loaded and is tried again at the next request:
// a passing failure (no descriptor left, a file being replaced) must not
// stop the server side.
// The policy goes first: it decides which password files are read.
void http_auth::apply_pending_rereads() {
    check_policy_and_log();
    if (http_auth::server_check_password_file() != 0 && password_reread_limit.allow()) {
        syslog(LOG_ERR,
               "Could not read the password files again; serving the users loaded before "
               "and retrying at the next request.");
    }
}

extern "C" {

http_auth_result http_auth_init_server(int flags) {
    mutex_init_intern();
    http_auth_result res = http_auth_ok;
    {
        http_auth::MutexLock lock(global_mutex_intern);
        // Before the first trace line, so that TRACE=no silences them all.
        const bool starting = gl_init_done == 0;
        if (starting) {
            http_auth::server_read_trace_setting();
        }
        HTTP_AUTH_TRACE("Enter");
        if (starting) {
            register_exit_handler();
            res = start_server(flags);
        }
    }
    HTTP_AUTH_TRACE("Leave. %s", http_auth_translated_error(res));
    return res;
}

http_auth_result http_auth_close_server(void) {
    HTTP_AUTH_TRACE("Enter");
    gl_init_done = 0;
    de_init_user_digests_intern();
    HTTP_AUTH_TRACE("Leave");
    return http_auth_ok;
}

void http_auth_server_read_policy(void) {
    HTTP_AUTH_TRACE_COND("Time to re-read policy parameter!");
    policy_reread_flag = 1;
}

void http_auth_server_read_password_file(void) {
    HTTP_AUTH_TRACE_COND("Time to re-read cache!");
    password_reread_flag = 1;
}

}  // extern "C"
