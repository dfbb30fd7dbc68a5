// SPDX-License-Identifier: MIT
// Library core and server authentication, one section per concern, each
// section's exported C functions at its end: the mutex, result texts and
// trace support; realm and serial number; configuration and policy;
// lifecycle and re-reads; header field collection; Basic; challenges;
// Authentication-Info; Digest verification; request authentication.
#include "http_auth_server.h"

#include <crypt.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base64.h"
#include "digest_request.h"
#include "fd.h"
#include "http_auth_build_config.h"
#include "lock.h"
#include "log_limit.h"
#include "md5_hash.h"
#include "trace.h"
#include "trace_batch.h"
#include "user_digests.h"
#include "user_list.h"
#include "util.h"

// ===========================================================================
// Library core: the mutex, result texts and trace support
// ===========================================================================

extern "C" {

pthread_mutex_t global_mutex_intern = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_once_t once_ctrl_intern = PTHREAD_ONCE_INIT;

}  // extern "C"

namespace {

// The mutex is initialised statically; the once-routine has nothing left
// to do, but keeps the one-time hook that callers rely on.
void library_once() {}

struct ResultText {
    http_auth_result code;
    const char *text;
};

constexpr ResultText kResultTexts[] = {
    {http_auth_ok, "No error."},
    {http_auth_fatal, "Fatal error."},
    {http_auth_not_initialized, "Not initialized."},
    {http_auth_bad_input, "Bad input."},
    {http_auth_mem_target_too_small, "Memory target too small."},
    {http_auth_bad_action, "Bad action."},
    {http_auth_duplicate_data, "Duplicate data."},
    {http_auth_bad_nonce, "Bad nonce."},
    {http_auth_stale_nonce, "Stale nonce."},
    {http_auth_bad_credentials, "Bad credentials."},
    {http_auth_bad_user_name, "Bad user name."},
    {http_auth_no_such_user, "No such user in list."},
    {http_auth_bad_password, "Bad password."},
    {http_auth_unknown_scheme, "Unknown or missing auth scheme."},
    {http_auth_not_found, "Search string not found."},
    {http_auth_other_error, "Other error."},
    {http_auth_bad_request, "Bad request."},
    {http_auth_retry_md5, "Bad credentials; MD5 offered next."},
    {http_auth_no_value, "Value missing."},
};

// Words of the trace lines of the configuration and lifecycle sections.
const char *flag_word(bool flag) { return flag ? "true" : "false"; }
const char *result_word(int res) { return res == 0 ? "NO_ERROR" : "ERROR_NEG: Fatal!"; }
// A re-read that failed keeps what was loaded and is tried again: nothing
// about it is fatal.
const char *reread_word(int res) { return res == 0 ? "NO_ERROR" : "ERROR_NEG: kept serving, retrying"; }

// The process id of the trace lines; 0 until the first line, and again in
// the child of a fork, which then asks once.
std::atomic<int> trace_pid_cache{0};

void forget_trace_pid() { trace_pid_cache.store(0, std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread can trace; a
// dlclose unregisters it with the library's other fork handlers.
__attribute__((constructor)) void register_trace_pid_renewal() {
    pthread_atfork(nullptr, nullptr, forget_trace_pid);
}

// Lines up to the size of the stream's own buffer for an unbuffered
// stderr, which fprintf also formats on the stack; a longer line goes
// through the stream.
constexpr size_t kTraceLineSize = 8192;
// "HTTP_Auth[" and "] : ", the fixed text around the process id.
constexpr char kTraceStart[] = "HTTP_Auth[";
constexpr char kTraceAfterPid[] = "] : ";

// write(2) until the whole line is out, resumed after a signal, as the
// stream's own writes do; a failure drops the rest.
void write_whole(int fd, const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Appends text of length bytes when it fits with room for a NUL.
bool put_text(char *line, size_t &used, const char *text, size_t length) {
    if (length >= kTraceLineSize - used) {
        return false;
    }
    std::memcpy(line + used, text, length);
    used += length;
    return true;
}

// "HTTP_Auth[<pid>] : <function>", as "%d" and "%s" write them.
bool put_trace_start(char *line, size_t &used, int pid, const char *function) {
    char digits[12];
    size_t count = 0;
    auto value = static_cast<unsigned>(pid);  // a process id is positive
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return put_text(line, used, kTraceStart, sizeof kTraceStart - 1) &&
           put_text(line, used, digits + sizeof digits - count, count) &&
           put_text(line, used, kTraceAfterPid, sizeof kTraceAfterPid - 1) &&
           put_text(line, used, function, std::strlen(function));
}

}  // namespace

std::atomic<uint8_t> http_auth::trace_output{1};

int http_auth::trace_pid() {
    int pid = trace_pid_cache.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        trace_pid_cache.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void http_auth::trace_line(const char *function, const char *tail, ...) {
    const int saved_errno = errno;
    const int pid = trace_pid();
    char line[kTraceLineSize];
    size_t used = 0;
    va_list args;
    va_start(args, tail);
    va_list again;
    va_copy(again, args);
    bool formatted = put_trace_start(line, used, pid, function);
    if (formatted && std::strchr(tail, '%') == nullptr) {
        formatted = put_text(line, used, tail, std::strlen(tail));
    } else if (formatted) {
        const int n = std::vsnprintf(line + used, sizeof line - used, tail, args);
        formatted = n >= 0 && static_cast<size_t>(n) < sizeof line - used;
        used += formatted ? static_cast<size_t>(n) : 0;
    }
    va_end(args);
    // Text that the host left in a buffered standard error comes first, so
    // such a stream gets the line too; so does one without a descriptor.
    const int fd = fileno(stderr);
    if (formatted && fd >= 0 && __fpending(stderr) == 0) {
        if (!http_auth::batch_trace_line(fd, line, used)) {
            write_whole(fd, line, used);
        }
    } else {
        http_auth::flush_trace_batch();
        flockfile(stderr);
        std::fprintf(stderr, "HTTP_Auth[%d] : %s", pid, function);
        std::vfprintf(stderr, tail, again);
        funlockfile(stderr);
    }
    va_end(again);
    errno = saved_errno;
}

extern "C" {

void mutex_init_intern(void) { pthread_once(&once_ctrl_intern, library_once); }

const char *http_auth_translated_error(http_auth_result res) {
    // Required as written: results above 1 are the buffer sizes that a
    // reader needed; 1 is no size a reader reports and gets the missing-text
    // answer below, which existing callers may show.
    if (res > 1) {
        return "Target buffer too small.";
    }
    for (const auto &entry : kResultTexts) {
        if (entry.code == res) {
            return entry.text;
        }
    }
    return "<missing explanatory text for this error>";
}

}  // extern "C"

// ===========================================================================
// Realm and serial number
// ===========================================================================

namespace {

constexpr const char kSerialNumber[] = "0a1b2c3d4e5f";
constexpr const char kDefaultRealm[] = "http-auth.local";

bool realm_ready = false;
char realm_buffer[HTTP_AUTH_REALM_SIZE];

}  // namespace

extern "C" {

const char *get_realm_string_intern(void) {
    if (__atomic_load_n(&realm_ready, __ATOMIC_ACQUIRE)) {
        return realm_buffer;
    }
    http_auth::GlobalLock lock;
    if (!realm_ready) {
        const char *env = std::getenv("realm");
        const char *source = env != nullptr ? env : kDefaultRealm;
        std::strncpy(realm_buffer, source, sizeof realm_buffer - 1);
        realm_buffer[sizeof realm_buffer - 1] = '\0';
        __atomic_store_n(&realm_ready, true, __ATOMIC_RELEASE);
    }
    return realm_buffer;
}

void get_serial_number_intern(char *target, size_t target_size) {
    if (target == nullptr || target_size == 0) {
        return;
    }
    target[0] = '\0';
    std::strncpy(target, kSerialNumber, target_size);
    target[target_size - 1] = '\0';
}

}  // extern "C"

// ===========================================================================
// Configuration and policy (/etc/conf.d/http_auth)
// ===========================================================================

std::atomic<uint8_t> http_auth::gl_init_done{0};
std::atomic<uint8_t> http_auth::gl_basic_allowed{0};
std::atomic<uint8_t> http_auth::gl_digest_allowed{0};
std::atomic<uint8_t> http_auth::gl_qop_used{1};
std::atomic<uint8_t> http_auth::gl_digest_sha256{0};

namespace {

using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_digest_sha256;
using http_auth::gl_init_done;
using http_auth::gl_qop_used;
using http_auth::UniqueFd;

constexpr const char kConfigPath[] = HTTP_AUTH_CONFIG_FILE;
constexpr const char kPolicyKey[] = "AUTHENTICATION_POLICY";
constexpr const char kQopKey[] = "QOP";
constexpr const char kAlgorithmsKey[] = "DIGEST_ALGORITHMS";
constexpr const char kTraceKey[] = "TRACE";
// Values of up to 12 and 3 characters.
constexpr size_t kPolicyValueSize = 13;
constexpr size_t kQopValueSize = 4;
constexpr size_t kTraceValueSize = 4;
constexpr size_t kAlgorithmsValueSize = 13;
// Each read takes at most 39 characters; a longer line takes several reads.
constexpr int kConfigLineSize = 40;
constexpr int kConfigMaxReads = 10;  // required: a key further down is not read

struct PolicyValue {
    const char *word;
    uint8_t basic;
    uint8_t digest;
};

constexpr PolicyValue kPolicyValues[] = {
    {"basic", 1, 0},
    {"digest", 0, 1},
    {"basic_digest", 1, 1},
};

// Bit 0 of the flags of the last start-up: honour the QOP key.
std::atomic<uint8_t> read_qop_setting{0};
// Set by http_auth_server_read_policy (which may be called from any
// context, so it only stores a byte), consumed by the next request or
// challenge.
std::atomic<uint8_t> policy_reread_flag{0};

// One line read of the configuration file: true when it holds key with a
// value that fits target (copied there).
bool config_line_matches(const char *line, const char *key, char *target,
                         size_t target_size) {
    return http_auth_read_token_value(line, key, target, target_size) == http_auth_ok;
}

void apply_policy_value(const char *value) {
    for (const auto &policy : kPolicyValues) {
        if (std::strcmp(value, policy.word) == 0) {
            gl_basic_allowed = policy.basic;
            gl_digest_allowed = policy.digest;
            return;
        }
    }
}

// Failures to open the configuration file: a re-read that keeps failing
// (each reads the file once per key) is logged once per interval.
http_auth::LogLimit config_open_limit;

void log_config_refusal(http_auth::FileRefusal why, int err) {
    if (!config_open_limit.allow()) {
        return;
    }
    if (why == http_auth::FileRefusal::not_regular) {
        syslog(LOG_ERR, "%s is not a regular file; not read.", kConfigPath);
    } else if (!http_auth::log_untrusted_file(kConfigPath, why)) {
        errno = err;
        syslog(LOG_ERR, "Could not open %s as stream. %m", kConfigPath);
    }
}

// The configuration file opened for reading, or null (logged). A link at
// the path is followed; what is read must be a regular file that only root
// or this process's user can change (it decides who gets in), and a FIFO
// is never waited on. Close-on-exec, so the stream never leaks into a CGI
// child.
FILE *open_config_file() {
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    UniqueFd fd = http_auth::open_trusted_file(kConfigPath, O_RDONLY,
                                               http_auth::FileOwnerRule::checked, &why);
    FILE *stream = fd.valid() ? fdopen(fd.get(), "r") : nullptr;
    if (stream == nullptr) {
        log_config_refusal(why, errno);
        return nullptr;
    }
    fd.release();
    config_open_limit.reset();
    return stream;
}

// Closes the stream; a failure is logged.
void close_config_file(FILE *stream) {
    if (fclose_intern(stream) != 0) {
        syslog(LOG_ERR, "Error closing %s. %m", kConfigPath);
    }
}

}  // namespace

int http_auth::read_config_value(const char *key, char *target, size_t target_size,
                                 bool *unreadable) {
    GlobalLock lock;
    FILE *stream = open_config_file();
    if (unreadable != nullptr) {
        *unreadable = stream == nullptr;
    }
    if (stream == nullptr) {
        return 0;
    }
    char line[kConfigLineSize];
    int found = 0;
    // A line longer than the buffer comes in several pieces; only the piece
    // that begins a line may hold a key, or the tail of a long comment
    // would be read as a setting.
    bool at_line_start = true;
    for (int reads = 0; reads < kConfigMaxReads && found == 0; ++reads) {
        if (std::fgets(line, sizeof line, stream) == nullptr) {
            break;
        }
        if (at_line_start) {
            found = config_line_matches(line, key, target, target_size) ? 1 : 0;
        }
        at_line_start = std::strchr(line, '\n') != nullptr;
    }
    close_config_file(stream);
    return found;
}

int http_auth::server_read_policy(bool *unreadable) {
    HTTP_AUTH_TRACE_COND("Read policy parameters.");
    char value[kPolicyValueSize];
    if (read_config_value(kPolicyKey, value, sizeof value, unreadable) != 0) {
        apply_policy_value(value);
    }
    const bool basic = gl_basic_allowed != 0;
    const bool digest = gl_digest_allowed != 0;
    const int res = (basic || digest) ? 0 : -1;
    HTTP_AUTH_TRACE("Leave with gl_basic_allowed %s & gl_digest_allowed %s Return %s",
                    flag_word(basic), flag_word(digest), result_word(res));
    return res;
}

void http_auth::server_read_qop_policy(bool *unreadable) {
    char value[kQopValueSize];
    if (unreadable != nullptr) {
        *unreadable = false;
    }
    if (read_qop_setting == 0) {
        gl_qop_used = 1;
    } else if (read_config_value(kQopKey, value, sizeof value, unreadable) != 0) {
        if (std::strcmp(value, "yes") == 0) {
            gl_qop_used = 1;
        } else if (std::strcmp(value, "no") == 0) {
            gl_qop_used = 0;
        } else {
            syslog(LOG_ERR, "Invalid value \"%s\" for QOP in %s; expected yes or no.", value,
                   kConfigPath);
        }
    }
    HTTP_AUTH_TRACE("Leave with gl_qop_used %s", flag_word(gl_qop_used != 0));
}

void http_auth::server_read_digest_algorithms(bool *unreadable) {
    char value[kAlgorithmsValueSize];
    bool file_unreadable = false;
    if (read_config_value(kAlgorithmsKey, value, sizeof value, &file_unreadable) == 0) {
        // A file without the key offers MD5 only; one that cannot be read
        // leaves the setting in force.
        if (!file_unreadable) {
            gl_digest_sha256 = 0;
        }
    } else if (std::strcmp(value, "md5") == 0) {
        gl_digest_sha256 = 0;
    } else if (std::strcmp(value, "sha256_md5") == 0) {
        gl_digest_sha256 = 1;
    } else {
        syslog(LOG_ERR,
               "Invalid value \"%s\" for DIGEST_ALGORITHMS in %s; expected md5 or sha256_md5.",
               value, kConfigPath);
    }
    if (unreadable != nullptr) {
        *unreadable = file_unreadable;
    }
    HTTP_AUTH_TRACE_COND("Leave with gl_digest_sha256 %s", flag_word(gl_digest_sha256 != 0));
}

void http_auth::server_read_trace_setting(bool *unreadable) {
    char value[kTraceValueSize];
    bool file_unreadable = false;
    if (read_config_value(kTraceKey, value, sizeof value, &file_unreadable) == 0) {
        // A file without the key traces, as before the key existed; one
        // that cannot be read leaves the setting in force.
        if (!file_unreadable) {
            trace_output = 1;
        }
    } else if (std::strcmp(value, "yes") == 0) {
        trace_output = 1;
    } else if (std::strcmp(value, "no") == 0) {
        trace_output = 0;
    } else {
        syslog(LOG_ERR, "Invalid value \"%s\" for TRACE in %s; expected yes or no.", value,
               kConfigPath);
    }
    if (unreadable != nullptr) {
        *unreadable = file_unreadable;
    }
}

namespace {

// Defined with the lifecycle: has the files that a changed policy needs
// and that were left unread read at the next request.
void take_up_policy_files();

}  // namespace

int http_auth::server_check_policy() {
    int res = 0;
    // The unlocked test keeps the common case (no re-read pending) free of
    // the lock; the exchange under the lock makes sure that one thread only
    // re-reads.
    if (policy_reread_flag != 0) {
        GlobalLock lock;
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

extern "C" {

void http_auth_server_read_policy(void) {
    HTTP_AUTH_TRACE_COND("Time to re-read policy parameter!");
    policy_reread_flag = 1;
}

}  // extern "C"

// ===========================================================================
// Lifecycle and re-reads of the password files
// ===========================================================================

namespace {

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

// Applies a pending policy re-read. One that leaves no scheme allowed keeps
// the policy in force (nothing is closed), is retried and is logged once
// per interval.
int check_policy_and_log() {
    const int res = http_auth::server_check_policy();
    if (res != 0 && policy_reread_limit.allow()) {
        syslog(LOG_ERR,
               "Configuration error: %s allows no scheme; keeping the policy in force and "
               "reading it again at the next request.",
               kConfigPath);
    }
    return res;
}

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

int http_auth::define_users() {
    GlobalLock lock;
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
        GlobalLock lock;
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
    // every dlopen/dlclose cycle of the library would lose it.
    free_user_list_intern();
    HTTP_AUTH_TRACE("Leave");
}

// Registered with __cxa_atexit and this object's __dso_handle, so that the
// handler runs at process exit and also when dlclose unloads the library.
extern "C" void *__dso_handle;
extern "C" int __cxa_atexit(void (*)(void *), void *, void *);

namespace {

void close_server_trampoline(void *) {
    http_auth::close_server();
}

void register_exit_handler() {
    __cxa_atexit(close_server_trampoline, nullptr, &__dso_handle);
}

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
        HTTP_AUTH_TRACE_COND_AS("http_auth_init_server", "Error initializing password digest cache!");
        http_auth_close_server();
        syslog(LOG_ERR,
               "Could not read the digest password file at start-up: Digest logins fail until it is read again; Basic keeps working.");
    }
    // Started even when the digest cache failed: Basic can still work.
    gl_init_done = 1;
    return res;
}

}  // namespace

extern "C" {

http_auth_result http_auth_init_server(int flags) {
    mutex_init_intern();
    http_auth_result res = http_auth_ok;
    {
        http_auth::GlobalLock lock;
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

void http_auth_server_read_password_file(void) {
    HTTP_AUTH_TRACE_COND("Time to re-read cache!");
    password_reread_flag = 1;
}

}  // extern "C"

// ===========================================================================
// Header field collection (RFC 2616 section 4.2)
// ===========================================================================

// The conditional lines below show header text, which may carry Basic
// credentials; they must stay disabled by the built-in list.
static_assert(!http_auth::debug_list_contains("collect_header_data") &&
                  !http_auth::debug_list_contains("find_header_field_start"),
              "header collection must not trace header text");

namespace {

// RFC 2616 section 2.2: a byte of 0 to 127 that is neither a control
// character nor a separator.
constexpr bool is_header_token_char(unsigned char c) {
    constexpr char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
    if (c >= 128 || c < 32 || c == 127) {
        return false;
    }
    for (const char *sep = kSeparators; *sep != '\0'; ++sep) {
        if (static_cast<unsigned char>(*sep) == c) {
            return false;
        }
    }
    return true;
}

// The first whole-word occurrence of name (letter case ignored) in the
// field [field, end) that stands outside quoted strings and is directly
// followed by ":", or null. end null: the field runs to the NUL. Quotes
// are counted from the field's start; inside a quoted string a backslash
// escapes the next byte (RFC 2616 quoted-pair). field itself counts as a
// word boundary.
const char *find_name_in_field(const char *field, const char *end, const char *name,
                               size_t name_len) {
    bool quoted = false;
    for (const char *p = field; (end == nullptr || p < end) && *p != '\0'; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1] != '\0' && (end == nullptr || p + 1 < end)) {
                ++p;
            } else if (*p == '"') {
                quoted = false;
            }
            continue;
        }
        if (*p == '"') {
            quoted = true;
            continue;
        }
        if (strncasecmp(p, name, name_len) == 0 && p[name_len] == ':' &&
            (p == field || !is_header_token_char(static_cast<unsigned char>(p[-1])))) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

const char *http_auth::find_header_field_start(const char *header_start,
                                               const char *header_name_str) {
    assert(header_start);
    assert(header_name_str);
    HTTP_AUTH_TRACE_COND("Search for <%s> in <%s>", header_name_str, header_start);
    const size_t name_len = std::strlen(header_name_str);
    // Field by field: quote parity starts afresh at each field, so that a
    // stray quote in one field (a cookie value, say) cannot hide the
    // fields after it. Each byte of the block is looked at once.
    const char *field = header_start;
    for (;;) {
        const char *end = find_header_end_intern(field);
        const char *found = find_name_in_field(field, end, header_name_str, name_len);
        if (found != nullptr) {
            HTTP_AUTH_TRACE_COND("Found <%s>", found);
            return found;
        }
        if (end == nullptr) {
            return nullptr;
        }
        field = end + 2;
    }
}

namespace {

// True when some byte of [value, end) is not white space (RFC 2616 LWS).
// The walk goes by runs of LWS: skip_lws_intern takes a fold's CR LF SP as
// a whole, whereas a lone LF handed to is_lws_intern cannot be told apart
// from the first byte of a text.
bool has_content(const char *value, const char *end) {
    const char *pos = value;
    while (pos < end) {
        HTTP_AUTH_TRACE_COND_AS("collect_header_data", "Checking pos %d. %02x <%c>",
                                static_cast<int>(pos - value),
                                static_cast<unsigned char>(*pos), *pos);
        const char *next = skip_lws_intern(pos);
        if (next == pos) {
            return true;
        }
        pos = next;
    }
    return false;
}

// Appends at most count bytes of source, cut to the room left in target.
size_t append_cut(char *target, size_t target_size, size_t length, const char *source,
                  size_t count) {
    const size_t room = target_size - 1 - length;
    const size_t take = count < room ? count : room;
    std::memcpy(target + length, source, take);
    target[length + take] = '\0';
    return length + take;
}

// RFC 2616 section 4.2: each further field of the name joins the first as
// a comma and its value; a value that is empty or only white space adds
// nothing. Stops at the first field that has no end.
void append_further_fields(const char *header_name_str, const char *from, char *target,
                           size_t target_size, size_t length) {
    const size_t name_len = std::strlen(header_name_str);
    const char *field;
    while ((field = http_auth::find_header_field_start(from, header_name_str)) != nullptr) {
        const char *value = field + name_len + 1;
        from = find_header_end_intern(value);
        if (from == nullptr) {
            return;
        }
        if (!has_content(value, from)) {
            continue;
        }
        if (length < target_size - 1) {
            length = append_cut(target, target_size, length, ",", 1);
        }
        length = append_cut(target, target_size, length, value, static_cast<size_t>(from - value));
        HTTP_AUTH_TRACE_COND_AS("collect_header_data", "Found <%s>", target);
    }
}

}  // namespace

bool http_auth::collect_header_data(const char *header_name_str, const char *header, char *target,
                                    size_t target_size) {
    assert(header_name_str);
    // A zero-size target has no room even for the NUL: nothing is found and
    // nothing is written.
    if (target == nullptr || target_size == 0) {
        return false;
    }
    target[0] = '\0';
    if (header == nullptr) {
        return false;
    }
    const char *field = find_header_field_start(header, header_name_str);
    if (field == nullptr) {
        return false;
    }
    // A field without a final CRLF is incomplete: it counts as found but
    // contributes nothing, and nothing after it is taken.
    const char *end = find_header_end_intern(field);
    if (end != nullptr) {
        const size_t length =
            append_cut(target, target_size, 0, field, static_cast<size_t>(end - field));
        HTTP_AUTH_TRACE_COND("Found header <%s>", target);
        append_further_fields(header_name_str, end, target, target_size, length);
    }
    return true;
}

namespace {

http_auth_result collect_as_result(const char *name, const char *header, char *target,
                                   size_t target_size) {
    return http_auth::collect_header_data(name, header, target, target_size)
               ? http_auth_ok
               : http_auth_other_error;
}

}  // namespace

extern "C" {

http_auth_result http_auth_www_authenticate_h(const char *header, char *target,
                                              size_t target_size) {
    return collect_as_result("WWW-Authenticate", header, target, target_size);
}

http_auth_result http_auth_proxy_authenticate_h(const char *header, char *target,
                                                size_t target_size) {
    return collect_as_result("Proxy-Authenticate", header, target, target_size);
}

http_auth_result http_auth_authentication_info_h(const char *header, char *target,
                                                 size_t target_size) {
    return collect_as_result("Authentication-Info", header, target, target_size);
}

http_auth_result http_auth_authorization_h(const char *header, char *target,
                                           size_t target_size) {
    return collect_as_result("Authorization", header, target, target_size);
}

}  // extern "C"

// ===========================================================================
// Basic (RFC 2617 section 2)
// ===========================================================================

namespace {

constexpr const char kBasicFieldName[] = "Authorization";
constexpr const char kBasicScheme[] = "Basic";
// Decoded credentials: at most 499 bytes and a NUL.
constexpr size_t kBasicDecodedSize = 500;

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text begins with word, ASCII letter case ignored.
bool begins_with_nocase(const char *text, const char *word) {
    for (; *word != '\0'; ++text, ++word) {
        if (ascii_lower(*text) != ascii_lower(*word)) {
            return false;
        }
    }
    return true;
}

// http_auth_find_token(p, word) == p. Its search through the rest of the
// text is made only when word begins there (letter case ignored, as the
// search does), not for every header that lacks the word.
bool token_at(const char *p, const char *word) {
    return begins_with_nocase(p, word) && http_auth_find_token(p, word) == p;
}

// Skips an optional "Authorization" field name and its colon.
const char *skip_field_name(const char *p) {
    if (!token_at(p, kBasicFieldName)) {
        return p;
    }
    p = skip_lws_intern(p + sizeof kBasicFieldName - 1);
    if (*p == ':') {
        p = skip_lws_intern(p + 1);
    }
    return p;
}

// The position of scheme when it is the word that begins the header value
// (after white space and an optional "Authorization" field name with its
// colon) and white space follows it; else null. Credentials are read only
// from there: a scheme word further on (as in "X Digest ..." or after
// directives of no scheme) is not the value's scheme (RFC 2617 section
// 1.2).
const char *scheme_at_start(const char *header, const char *scheme) {
    const char *p = skip_lws_intern(skip_field_name(skip_lws_intern(header)));
    if (!token_at(p, scheme) || !is_lws_intern(p + std::strlen(scheme))) {
        return nullptr;
    }
    return p;
}

// The encoded credentials after "Basic" and exactly one white-space
// character, or null when the scheme does not begin the value.
const char *basic_credentials(const char *header) {
    const char *p = scheme_at_start(header, kBasicScheme);
    return p != nullptr ? p + sizeof kBasicScheme : nullptr;
}

constexpr const char kLeaveOk[] = "Leave OK";
constexpr const char kLeaveNoCredentials[] = "Leave error. No Basic credentials.";

// Splits "user:password" into two new copies. Returns the text of the exit
// trace line: kLeaveOk, or an error with nothing allocated.
const char *save_credentials(const char *decoded, char **user_out, char **password_out) {
    const char *colon = std::strchr(decoded, ':');
    if (colon == nullptr) {
        return kLeaveNoCredentials;
    }
    char *user = strndup(decoded, static_cast<size_t>(colon - decoded));
    if (user == nullptr) {
        return "Leave error. Could not save user name.";
    }
    char *password = strdup(colon + 1);
    if (password == nullptr) {
        std::free(user);
        *user_out = nullptr;
        return "Leave error. Could not save password.";
    }
    *user_out = user;
    *password_out = password;
    return kLeaveOk;
}

// Decodes the Base64 credentials (RFC 2617 section 2) into two new copies.
const char *decode_credentials(const char *encoded, char **user_out, char **password_out) {
    unsigned char decoded[kBasicDecodedSize];
    const int n = base64_decode_intern(decoded, sizeof decoded - 1, encoded, std::strlen(encoded));
    const char *leave = kLeaveNoCredentials;
    if (n >= 0) {
        decoded[n] = '\0';
        leave = save_credentials(reinterpret_cast<const char *>(decoded), user_out, password_out);
    }
    // The buffer held the clear password.
    explicit_bzero(decoded, sizeof decoded);
    return leave;
}

}  // namespace

int http_auth::is_valid_basic(const char *basic_info, char **user_out, char **password_out) {
    assert(user_out);
    assert(password_out);
    HTTP_AUTH_TRACE("Enter");
    const char *leave = kLeaveNoCredentials;
    if (basic_info != nullptr) {
        const char *encoded = basic_credentials(basic_info);
        if (encoded != nullptr) {
            leave = decode_credentials(encoded, user_out, password_out);
        }
    }
    HTTP_AUTH_TRACE("%s", leave);
    return leave == kLeaveOk ? 0 : -1;
}

namespace {

// The setting (method and salt, no hash) of the system's default hashing
// method, made once: what a refused login is hashed with when the user
// list has no hash to take the method from. The salt is fixed: the result
// is never compared with anything. Guarded by global_mutex_intern.
const char *default_method_setting() {
    static char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    static bool made = false;
    if (!made) {
        static constexpr char kSaltBytes[] = "http_auth unknown user salt";
        if (crypt_gensalt_rn(nullptr, 0, kSaltBytes, sizeof kSaltBytes - 1, setting,
                             sizeof setting) == nullptr) {
            setting[0] = '\0';
        }
        made = true;
    }
    return setting;
}

// A stored field that holds a hash to compare with: not empty, not locked
// ("!"), not disabled ("*"), not the "x" of an unresolved shadow account.
bool holds_hash(const char *field) {
    return field[0] != '\0' && field[0] != '!' && field[0] != '*' && std::strcmp(field, "x") != 0;
}

// What a password is hashed with, copied under global_mutex_intern so that
// the hash runs without it: the user's stored field, or for an unknown user
// the refusal setting. Wiped when the check is over.
struct CryptSetting {
    char text[CRYPT_OUTPUT_SIZE] = {};
    // A stored field to compare with: not empty, and no longer than a
    // crypt result can be (a longer one never matches).
    bool comparable = false;

    CryptSetting() = default;
    CryptSetting(const CryptSetting &) = delete;
    CryptSetting &operator=(const CryptSetting &) = delete;
    ~CryptSetting() { explicit_bzero(text, sizeof text); }

    // stored_field: source is a user's field, not the unknown-user setting.
    void copy(const char *source, bool stored_field) {
        const size_t length = strnlen(source, sizeof text);
        const size_t taken = length < sizeof text ? length : sizeof text - 1;
        std::memcpy(text, source, taken);
        text[taken] = '\0';
        comparable = stored_field && length > 0 && length < sizeof text;
    }
};

// True when password hashes to a comparable stored field; costs one hash
// whenever there is a setting. crypt_r's work area (32 KiB) is this call's
// own, so checks run side by side; without one nothing matches, as when
// crypt itself runs out of memory. crypt() is avoided: its static buffer
// may be in use by the host program at the same time. A field that crypt
// rejects ("x", "*", "!...") gives a failure token starting with "*" or
// null and never matches.
bool hash_matches(const char *password, const CryptSetting &setting) {
    if (setting.text[0] == '\0') {
        return false;
    }
    auto *work = static_cast<struct crypt_data *>(
        http_auth::crypt_work_allocator(1, sizeof(struct crypt_data)));
    if (work == nullptr) {
        return false;
    }
    const char *hash = crypt_r(password, setting.text, work);
    const bool match = setting.comparable && hash != nullptr && hash[0] != '*' &&
                       http_auth::equal_constant_time(hash, setting.text);
    explicit_bzero(work, sizeof *work);
    std::free(work);
    return match;
}

}  // namespace

http_auth::CryptWorkAllocator http_auth::crypt_work_allocator = std::calloc;

const user_entry *http_auth::is_valid_basic_user(const char *user_name, const char *password) {
    assert(user_name);
    assert(password);
    // The name comes from the request: shown with control characters
    // escaped, so that it cannot end the trace line.
    const TraceText shown_name(user_name);
    HTTP_AUTH_TRACE("Enter. user_name <%s>", shown_name.c_str());
    const user_entry *entry = nullptr;
    const char *refusal = nullptr;
    CryptSetting setting;
    {
        // Only the lookup and the copy need the list to stay as it is.
        // Every refused login costs one hash of the cost a wrong password
        // of the account (or of a typical account) costs, so that the
        // answer time does not tell which accounts exist or are locked.
        GlobalLock lock;
        entry = find_user_intern(user_name);
        if (entry != nullptr && holds_hash(entry->password)) {
            setting.copy(entry->password, true);
            refusal = account_refusal(entry);
        } else {
            const char *cost = refused_login_setting(entry);
            setting.copy(cost != nullptr ? cost : default_method_setting(), false);
        }
    }
    const bool match = hash_matches(password, setting);
    const user_entry *result = nullptr;
    if (entry == nullptr) {
        HTTP_AUTH_TRACE_COND("Unknown user %s.", shown_name.c_str());
    } else if (match && refusal != nullptr) {
        // As pam_unix's account check after a right password: only someone
        // who knows the password can cause this line.
        syslog(LOG_ERR, "Basic login of account %s refused: %s.", shown_name.c_str(), refusal);
    } else if (match) {
        result = entry;
        HTTP_AUTH_TRACE("Leave OK");
    } else {
        HTTP_AUTH_TRACE_COND("Bad password for user %s.", shown_name.c_str());
    }
    HTTP_AUTH_TRACE("Return %s", result != nullptr ? "Success" : "Failed");
    return result;
}

// ===========================================================================
// Challenges (RFC 2617 sections 2 and 3.2.1)
// ===========================================================================

namespace {

// One fixed piece of a header and the count that the bounded append checks
// against the room left. Required as they are: most counts reserve one byte
// beyond the text, the two stale pieces reserve none. Which target sizes
// give http_auth_mem_target_too_small depends on them, and callers size
// their buffers by it; do not make them regular. The nonce likewise
// reserves HTTP_AUTH_NONCE_SIZE (its 46 characters and one more).
struct HeaderPiece {
    const char *text;
    size_t count;
};

// Appends one fixed piece; false when it does not fit.
bool add_piece(char *target, size_t size, const HeaderPiece &piece) {
    return target_add_intern(target, size, piece.text, piece.count) == http_auth_ok;
}

bool add_quoted(char *target, size_t size, const char *value, size_t count) {
    return target_add_in_qt_intern(target, size, value, count) == http_auth_ok;
}

bool add_realm(char *target, size_t size) {
    const char *realm = get_realm_string_intern();
    return add_quoted(target, size, realm, std::strlen(realm));
}

constexpr const char kChallengeFunction[] = "http_auth_server_www_auth";

constexpr HeaderPiece kWwwAuthField{"WWW-Authenticate: ", 19};
constexpr HeaderPiece kDigestRealm{"Digest realm=", 14};
constexpr HeaderPiece kNonceParam{", nonce=", 9};
constexpr HeaderPiece kStaleTrue{", stale=TRUE", 12};  // 12: no spare byte, required (see above)
constexpr HeaderPiece kStaleFalse{", stale=FALSE", 13};  // likewise
constexpr HeaderPiece kQopParam{", qop=\"auth\"", 13};
constexpr HeaderPiece kChallengeBreak{"\r\n", 3};
constexpr HeaderPiece kBasicRealm{"Basic realm=", 13};
// RFC 7616 section 3.3; the MD5 challenge names no algorithm.
constexpr HeaderPiece kAlgorithmSha256{", algorithm=SHA-256", 20};

// One Digest challenge. The nonce is made when the first challenge
// reaches it (nonce[0] is NUL until then) and shared by the next one, so
// that a client's counts run in one window whichever it answers; it stays
// issued even when a later piece does not fit. algorithm: null for MD5.
bool add_digest_challenge(char *target, size_t size, bool stale, const HeaderPiece *algorithm,
                          char (&nonce)[HTTP_AUTH_NONCE_SIZE]) {
    if (!add_piece(target, size, kWwwAuthField)) {
        return false;
    }
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Add Digest challenge.");
    if (!add_piece(target, size, kDigestRealm) || !add_realm(target, size) ||
        !add_piece(target, size, kNonceParam)) {
        return false;
    }
    if (nonce[0] == '\0') {
        get_new_nonce_val_intern(nonce);
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "nonce is <%s>", nonce);
    }
    if (!add_quoted(target, size, nonce, HTTP_AUTH_NONCE_SIZE)) {
        return false;
    }
    if (algorithm != nullptr && !add_piece(target, size, *algorithm)) {
        return false;
    }
    if (stale) {
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Preparing 401, stale=TRUE");
    } else {
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Preparing 401, stale=FALSE");
    }
    if (!add_piece(target, size, stale ? kStaleTrue : kStaleFalse)) {
        return false;
    }
    return gl_qop_used == 0 || add_piece(target, size, kQopParam);
}

// The Digest challenges: SHA-256 first when it is offered (it needs qop),
// then MD5. After a refused SHA-256 answer MD5 alone, marked stale so that
// the client answers it without asking its user again.
bool add_digest_challenges(char *target, size_t size, http_auth_result last_res) {
    const bool md5_only = last_res == http_auth_retry_md5;
    const bool stale = last_res == http_auth_stale_nonce || md5_only;
    char nonce[HTTP_AUTH_NONCE_SIZE] = "";
    if (!md5_only && gl_digest_sha256 != 0 && gl_qop_used != 0 &&
        (!add_digest_challenge(target, size, stale, &kAlgorithmSha256, nonce) ||
         !add_piece(target, size, kChallengeBreak))) {
        return false;
    }
    return add_digest_challenge(target, size, stale, nullptr, nonce);
}

// after_digest: a Digest challenge stands before it.
bool add_basic_challenge(char *target, size_t size, bool after_digest) {
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Add Basic challenge.");
    if (after_digest && !add_piece(target, size, kChallengeBreak)) {
        return false;
    }
    return add_piece(target, size, kWwwAuthField) && add_piece(target, size, kBasicRealm) &&
           add_realm(target, size);
}

// Runs without global_mutex_intern: the policy re-read and the nonce issue
// take it for themselves. The policy is read once, so that a re-read by
// another thread meanwhile cannot give a header of two policies.
http_auth_result build_challenge(char *target, size_t size, http_auth_result last_res) {
    // A policy that allows no scheme has nothing to offer; the server side
    // stays started and the re-read is tried again next time.
    if (check_policy_and_log() != 0) {
        return http_auth_fatal;
    }
    // A target of size 0 cannot even hold the empty text.
    if (target == nullptr || size == 0) {
        return http_auth_bad_input;
    }
    target[0] = '\0';
    const bool digest = gl_digest_allowed != 0;
    const bool basic = gl_basic_allowed != 0;
    if (digest && !add_digest_challenges(target, size, last_res)) {
        return http_auth_mem_target_too_small;
    }
    if (basic && !add_basic_challenge(target, size, digest)) {
        return http_auth_mem_target_too_small;
    }
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "www-auth header: %s", target);
    return http_auth_ok;
}

}  // namespace

extern "C" {

http_auth_result http_auth_server_www_auth(char *target, size_t target_max_len,
                                           http_auth_result last_res) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    if constexpr (http_auth::debug_list_contains(__func__)) {
        HTTP_AUTH_TRACE("Enter. target_max_len %zu, last_res %s", target_max_len,
                        http_auth_translated_error(last_res));
    } else {
        HTTP_AUTH_TRACE("Enter. target_max_len %zu", target_max_len);
    }
    http_auth_result res = http_auth_not_initialized;
    if (gl_init_done != 0) {
        res = build_challenge(target, target_max_len, last_res);
        HTTP_AUTH_TRACE("Leave");
    }
    if (res != http_auth_ok) {
        HTTP_AUTH_TRACE_COND("Failed building WWW-Authenticate header: Error %d - %s", res,
                             http_auth_translated_error(res));
    }
    return res;
}

}  // extern "C"

// ===========================================================================
// Authentication-Info (RFC 2617 section 3.2.3)
// ===========================================================================

namespace {

constexpr const char kAuthInfoFunction[] = "server_auth_info";

// Each count reserves one byte beyond its text, as the challenge pieces do;
// required for the same reason (the target sizes that fit).
constexpr HeaderPiece kAuthInfoField{"Authentication-Info: ", 22};
constexpr HeaderPiece kNextNonce{"nextnonce=", 11};
constexpr HeaderPiece kQopAuth{"qop=auth", 9};
constexpr HeaderPiece kRspAuth{"rspauth=", 9};
constexpr HeaderPiece kCnonceParam{", cnonce=", 10};
constexpr HeaderPiece kNcParam{", nc=", 6};
constexpr HeaderPiece kListSeparator{", ", 3};

// What the header of one answer is made of; texts of the request, with
// with_next_nonce decided once (nonce_is_old), so that the size checked
// before the nonce is judged is the size written after.
struct AuthInfoRequest {
    const char *nonce;
    const char *qop;
    const char *cnonce;
    const char *nc;
    const char *uri;
    const char *session_key;
    http_auth::DigestAlgorithm algorithm;
    bool with_next_nonce;
};

// True when the nonce has lived more than three quarters of the nonce
// lifetime, so the client should switch to a new one before it expires.
bool nonce_is_old(const char *nonce) {
    const long now_time = static_cast<long>(get_uptime_intern());
    const long then_time = std::strtol(nonce, nullptr, 16);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "now_time: %ld then_time: %ld", now_time,
                            then_time);
    const int32_t age = static_cast<int32_t>(now_time - then_time);
    const uint32_t lifetime = get_nonce_max_time_intern();
    return static_cast<int64_t>(age) > static_cast<int64_t>((3 * lifetime) / 4);
}

// rspauth: the request digest with an empty method (RFC 2617 section 3.2.3,
// RFC 7616 section 3.5), with the algorithm of the answer.
void compute_rspauth(const AuthInfoRequest &req, char (&rspauth)[http_auth::kMaxDigestHexSize]) {
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Compute response digest:");
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce: <%s>", req.nonce);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce count: <%s>", req.nc);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "qop: <%s>", req.qop);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "URI: <%s>", req.uri);
    if (req.algorithm == http_auth::DigestAlgorithm::md5) {
        digest_calc_response_intern(req.session_key, req.nonce, req.nc, req.cnonce, req.qop, "",
                                    req.uri, nullptr, rspauth);
    } else {
        http_auth::digest_rspauth(req.algorithm, req.session_key, req.nonce, req.nc, req.cnonce,
                                  req.qop, req.uri, {}, rspauth);
    }
}

bool add_qop_echo(char *target, size_t size, const char *cnonce, const char *nc) {
    return add_piece(target, size, kCnonceParam) &&
           add_quoted(target, size, cnonce, std::strlen(cnonce)) &&
           add_piece(target, size, kNcParam) &&
           target_add_intern(target, size, nc, std::strlen(nc)) == http_auth_ok;
}

// Builds the header from its parts: next_nonce null when none is due.
// *worth_sending is set when a nextnonce or the qop fields were written,
// the only parts a client can use.
bool build_auth_info(const char *next_nonce, const char *qop, const char *rspauth,
                     const char *cnonce, const char *nc, char *target, size_t size,
                     bool *worth_sending) {
    bool written = false;
    target[0] = '\0';
    if (!add_piece(target, size, kAuthInfoField)) {
        return false;
    }
    if (next_nonce != nullptr) {
        if (!add_piece(target, size, kNextNonce) ||
            !add_quoted(target, size, next_nonce, HTTP_AUTH_NONCE_SIZE)) {
            return false;
        }
        written = true;
    }
    const bool with_qop = qop[0] != '\0';
    if (with_qop) {
        if ((written && !add_piece(target, size, kListSeparator)) ||
            !add_piece(target, size, kQopAuth)) {
            return false;
        }
        written = true;
    }
    *worth_sending = written;
    if ((written && !add_piece(target, size, kListSeparator)) ||
        !add_piece(target, size, kRspAuth) ||
        !add_quoted(target, size, rspauth, std::strlen(rspauth))) {
        return false;
    }
    return !with_qop || add_qop_echo(target, size, cnonce, nc);
}

// The longest header: a nextnonce and the longest client nonce with
// SHA-256's rspauth (1213 bytes); every buffer this size or larger fits.
constexpr size_t kAuthInfoRoom = 1280;

// True when the header of req fits a target of size bytes, judged by
// building it with stand-ins of the same lengths for the nextnonce and
// rspauth: nothing is issued, hashed or counted.
bool auth_info_fits(const AuthInfoRequest &req, size_t size) {
    if (size >= kAuthInfoRoom) {
        return true;
    }
    char next_nonce[HTTP_AUTH_NONCE_SIZE];
    std::memset(next_nonce, 'x', HTTP_AUTH_NONCE_LEN);
    next_nonce[HTTP_AUTH_NONCE_LEN] = '\0';
    char rspauth[http_auth::kMaxDigestHexSize];
    const size_t digits = req.algorithm == http_auth::DigestAlgorithm::md5 ? 32 : 64;
    std::memset(rspauth, '0', digits);
    rspauth[digits] = '\0';
    char scratch[kAuthInfoRoom];
    bool worth_sending = false;
    return build_auth_info(req.with_next_nonce ? next_nonce : nullptr, req.qop, rspauth,
                           req.cnonce, req.nc, scratch, size, &worth_sending);
}

// The header of req into target, with a new nonce as nextnonce when one is
// due. Its size was checked before (auth_info_fits), or this is the older
// entry point, which checks it by building.
http_auth_result write_auth_info(const AuthInfoRequest &req, char *target, size_t target_max_len) {
    HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Enter");
    target[0] = '\0';
    // Another thread may close the server side while a request is checked:
    // that request is answered with a result, no new nonce is issued.
    if (gl_init_done == 0) {
        HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
        return http_auth_not_initialized;
    }
    char next_nonce[HTTP_AUTH_NONCE_SIZE];
    if (req.with_next_nonce) {
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce is old. Replace it.");
        get_new_nonce_val_intern(next_nonce);
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "nonce is <%s>", next_nonce);
    }
    char rspauth[http_auth::kMaxDigestHexSize];
    compute_rspauth(req, rspauth);
    bool worth_sending = false;
    if (!build_auth_info(req.with_next_nonce ? next_nonce : nullptr, req.qop, rspauth, req.cnonce,
                         req.nc, target, target_max_len, &worth_sending)) {
        HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction,
                                "Failed building Authentication-Info header: Error %d - %s",
                                http_auth_mem_target_too_small,
                                http_auth_translated_error(http_auth_mem_target_too_small));
        target[0] = '\0';
        return http_auth_mem_target_too_small;
    }
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "auth-info header: %s", target);
    HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
    // Without qop and with a young nonce the header tells the client
    // nothing it can use: none is sent.
    if (!worth_sending) {
        target[0] = '\0';
    }
    return http_auth_ok;
}

}  // namespace

http_auth_result http_auth::server_auth_info(const char *nonce, const char *qop, const char *cnonce,
                                             const char *nc, const char *uri,
                                             const char *session_key, char *target,
                                             size_t target_max_len, DigestAlgorithm algorithm) {
    const AuthInfoRequest req{nonce, qop, cnonce, nc, uri, session_key, algorithm,
                              nonce_is_old(nonce)};
    return write_auth_info(req, target, target_max_len);
}

// ===========================================================================
// Digest verification (RFC 2617 section 3.2.2)
// ===========================================================================

// auth_digest_user's conditional lines show the user name, the client's
// response, nonces and the uri, never an HA1 or a session key; calc_response
// and server_auth_info never trace the session key at all.

#define DIGEST_TRACE_COND(fmt, ...) HTTP_AUTH_TRACE_COND_AS("auth_digest_user", fmt, ##__VA_ARGS__)

void http_auth::calc_response(const char *algorithm, const char *nonce, const char *cnonce,
                              const unsigned char *stored_ha1, const char *nc, const char *qop,
                              const char *method, const char *uri, char *session_key,
                              char *response) {
    HTTP_AUTH_TRACE_COND("Algorithm: <%s>", algorithm);
    HTTP_AUTH_TRACE_COND("Nonce: <%s>", nonce);
    HTTP_AUTH_TRACE_COND("CNonce: <%s>", cnonce);
    HTTP_AUTH_TRACE_COND("Nonce count: <%s>", nc);
    HTTP_AUTH_TRACE_COND("qop: <%s>", qop);
    HTTP_AUTH_TRACE_COND("Method: <%s>", method);
    HTTP_AUTH_TRACE_COND("URI: <%s>", uri);
    http_auth::DigestAlgorithm parsed = http_auth::DigestAlgorithm::md5;
    if (http_auth::parse_digest_algorithm(algorithm, &parsed) &&
        parsed == http_auth::DigestAlgorithm::sha256) {
        // RFC 7616 sections 3.4.1 and 3.4.2, from the 32-byte HA1.
        http_auth::digest_session_key(parsed, stored_ha1, nonce, cnonce, session_key);
        http_auth::digest_response(parsed, session_key, nonce, nc, cnonce, qop, method, uri, {},
                                   response);
        return;
    }
    // RFC 2617 section 3.2.2.2: the session key is HA1 for MD5.
    dig_calc_HA1_w_hashed_passw_intern(algorithm, nonce, cnonce, stored_ha1, session_key);
    // RFC 2617 section 3.2.2.1: qop "auth" needs no entity hash.
    digest_calc_response_intern(session_key, nonce, nc, cnonce, qop, method, uri, nullptr,
                                response);
}

int http_auth::ie7_alt_uri(const char *uri, char *target) {
    // Pairs are taken from the left without overlap: "\\\\" gives "\\",
    // three backslashes give two, four give two.
    bool removed = false;
    char *out = target;
    for (const char *in = uri; *in != '\0'; ++in) {
        if (in[0] == '\\' && in[1] == '\\') {
            removed = true;
            ++in;
        }
        *out++ = *in;
    }
    *out = '\0';
    if (!removed) {
        return 0;
    }
    HTTP_AUTH_TRACE_COND("URI string:     <%s>", uri);
    HTTP_AUTH_TRACE_COND("Alt URI string: <%s>", target);
    return 1;
}

void *(*http_auth::digest_value_realloc)(void *, size_t) = std::realloc;

namespace {

// The longest digest text: SHA-256's 64 hex digits (MD5 has 32).
constexpr size_t kDigestHexSize = http_auth::kMaxDigestHexSize;
// The response limit of an MD5-only server: 32 digits.
constexpr size_t kMd5ResponseSize = HTTP_AUTH_HASHHEX_SIZE;
constexpr size_t kUriInitialSize = 1000;

// The directives of one Digest Authorization header; each buffer holds the
// longest value accepted and its NUL.
struct DigestRequest {
    char user_name[HTTP_AUTH_USER_NAME_SIZE] = {};
    char realm[HTTP_AUTH_REALM_SIZE] = {};
    char response[kDigestHexSize] = {};
    char qop[9] = {};
    char nonce[HTTP_AUTH_NONCE_SIZE] = {};
    char nc[9] = {};
    uint32_t nc_value = 0;
    char cnonce[1024] = {};
    char algorithm[12] = "MD5";
    http_auth::DigestAlgorithm digest_algorithm = http_auth::DigestAlgorithm::md5;
    // SHA-256 answers are served (taken once, so that a policy re-read
    // during the check does not change the rules half-way).
    bool sha256_allowed = gl_digest_sha256 != 0;
    bool qop_in_use = false;
    // The user is in the digest password cache (known only once the
    // stored HA1 has been fetched).
    bool user_known = false;
    char *uri = nullptr;
    size_t uri_size = 0;
    char *alt_uri = nullptr;

    DigestRequest() = default;
    DigestRequest(const DigestRequest &) = delete;
    DigestRequest &operator=(const DigestRequest &) = delete;
    ~DigestRequest() {
        std::free(uri);
        std::free(alt_uri);
    }
};

// Secrets of one verification, wiped when the check is over.
struct DigestSecrets {
    unsigned char stored_ha1[http_auth::kSha256Ha1Size] = {};  // MD5 uses the first 16
    char session_key[kDigestHexSize] = {};
    char expected[kDigestHexSize] = {};

    DigestSecrets() = default;
    DigestSecrets(const DigestSecrets &) = delete;
    DigestSecrets &operator=(const DigestSecrets &) = delete;
    ~DigestSecrets() { explicit_bzero(this, sizeof *this); }
};

using http_auth::DigestField;
using http_auth::DigestFields;

bool read_string(const DigestFields &digest, DigestField field, char *target, size_t size) {
    return digest.string_value(field, target, size) == http_auth_ok;
}

// The user is looked up only with the response check (verify_response),
// so that an unknown user takes the same steps as a known one.
http_auth_result read_identity(const DigestFields &digest, DigestRequest &req) {
    if (!read_string(digest, DigestField::username, req.user_name, sizeof req.user_name) ||
        !read_string(digest, DigestField::realm, req.realm, sizeof req.realm) ||
        !read_string(digest, DigestField::response, req.response,
                     req.sha256_allowed ? sizeof req.response : kMd5ResponseSize)) {
        DIGEST_TRACE_COND("No user name or otherwise bad credentials.");
        return http_auth_bad_credentials;
    }
    if (req.user_name[0] == '\0') {
        DIGEST_TRACE_COND("Could not validate user.");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// Only qop "auth" (any letter case) is served. RFC 2069 requests carry
// none and are served only while qop is not in use: an answer without qop
// has no count, so it could be replayed for the nonce's whole lifetime.
http_auth_result read_qop(const DigestFields &digest, DigestRequest &req) {
    const char *pos = digest.find(DigestField::qop);
    if (pos == nullptr) {
        DIGEST_TRACE_COND("No qop.");
        if (gl_qop_used != 0) {
            return http_auth_bad_credentials;
        }
        return http_auth_ok;
    }
    if (gl_qop_used == 0) {
        DIGEST_TRACE_COND("Unexpected 'qop'-token.");
        return http_auth_bad_credentials;
    }
    if (http_auth_read_token_value(pos, "qop", req.qop, sizeof req.qop) != http_auth_ok) {
        // qop is in use (tested above): an unreadable qop is no qop, which
        // is not served.
        DIGEST_TRACE_COND("Can't read 'message-qop'-token.");
        req.qop[0] = '\0';
        return http_auth_bad_credentials;
    }
    if (strcasecmp(req.qop, "auth") != 0) {
        DIGEST_TRACE_COND("Can't handle 'qop'-token.");
        return http_auth_bad_credentials;
    }
    req.qop_in_use = true;
    return http_auth_ok;
}

http_auth_result read_nonce_and_count(const DigestFields &digest, DigestRequest &req) {
    if (!read_string(digest, DigestField::nonce, req.nonce, sizeof req.nonce)) {
        DIGEST_TRACE_COND("Nonce missing");
        return http_auth_bad_credentials;
    }
    if (req.qop_in_use &&
        digest.hex_value(DigestField::nc, req.nc, sizeof req.nc, &req.nc_value) != http_auth_ok) {
        DIGEST_TRACE_COND("Nonce missing");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// The uri has no length limit: the buffer grows to the size that the
// reader asks for. The value is kept exactly as sent, backslashes included.
http_auth_result read_uri(const DigestFields &digest, DigestRequest &req) {
    for (;;) {
        const http_auth_result res = digest.string_value(DigestField::uri, req.uri, req.uri_size);
        if (res == http_auth_ok) {
            return http_auth_ok;
        }
        if (res <= http_auth_no_value) {
            DIGEST_TRACE_COND("No request-uri.");
            return http_auth_bad_credentials;
        }
        const size_t needed = static_cast<size_t>(res);
        char *grown = static_cast<char *>(http_auth::digest_value_realloc(req.uri, needed));
        if (grown == nullptr) {
            return http_auth_other_error;
        }
        req.uri = grown;
        req.uri_size = needed;
    }
}

// Any client can send an unknown algorithm: the line goes to the log at
// most once per 10 s, so that requests cannot fill the log.
http_auth::LogLimit unsupported_algorithm_limit;

// The algorithm MD5 is served, and SHA-256 with qop while the
// configuration offers it; MD5-sess and unknown names are refused.
http_auth_result read_algorithm(const DigestFields &digest, DigestRequest &req) {
    const char *pos = digest.find(DigestField::algorithm);
    if (pos == nullptr) {
        DIGEST_TRACE_COND("No algorithm.");
        return http_auth_ok;
    }
    if (http_auth_read_token_value(pos, "algorithm", req.algorithm, sizeof req.algorithm) !=
        http_auth_ok) {
        DIGEST_TRACE_COND("Can't read 'algorithm'-token.");
        return http_auth_bad_credentials;
    }
    if (req.sha256_allowed && req.qop_in_use && strcasecmp(req.algorithm, "SHA-256") == 0) {
        req.digest_algorithm = http_auth::DigestAlgorithm::sha256;
        return http_auth_ok;
    }
    if (strcasecmp(req.algorithm, "MD5") != 0) {
        DIGEST_TRACE_COND("Can't handle 'algorithm'-token.");
        if (unsupported_algorithm_limit.allow()) {
            syslog(LOG_ERR, "Unsupported value for 'algorithm': %s", req.algorithm);
        }
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

http_auth_result read_cnonce(const DigestFields &digest, DigestRequest &req) {
    if (read_string(digest, DigestField::cnonce, req.cnonce, sizeof req.cnonce)) {
        if (gl_qop_used == 0) {
            DIGEST_TRACE_COND("Unexpected cnonce.");
            return http_auth_bad_credentials;
        }
        return read_algorithm(digest, req);
    }
    req.cnonce[0] = '\0';
    if (req.qop_in_use) {
        DIGEST_TRACE_COND("No cnonce.");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// True when text holds a control character (0 to 31, 127). RFC 2616
// allows them in a quoted string only as a fold; no Digest directive
// needs one, and one would reach trace lines and the cnonce echo of
// Authentication-Info.
bool has_control_character(const char *text) {
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool directives_hold_control_character(const DigestRequest &req) {
    return has_control_character(req.user_name) || has_control_character(req.realm) ||
           has_control_character(req.response) || has_control_character(req.nonce) ||
           has_control_character(req.uri) || has_control_character(req.cnonce);
}

// The opaque directive is not used (this server sends none), but callers
// may read it from the header: one with a control character is refused
// like the directives above. Read on the stack when it is short, as every
// echo of a server's opaque is; a longer one once into the heap.
// http_auth_other_error when memory for it runs out.
http_auth_result check_opaque(const DigestFields &digest, bool *holds_control_character) {
    char local[256];
    *holds_control_character = false;
    const http_auth_result res = digest.string_value(DigestField::opaque, local, sizeof local);
    if (res == http_auth_ok) {
        *holds_control_character = has_control_character(local);
        return http_auth_ok;
    }
    if (res <= http_auth_no_value) {
        return http_auth_ok;  // none, or no quoted string
    }
    const size_t needed = static_cast<size_t>(res);
    char *value = static_cast<char *>(http_auth::digest_value_realloc(nullptr, needed));
    if (value == nullptr) {
        return http_auth_other_error;
    }
    *holds_control_character =
        digest.string_value(DigestField::opaque, value, needed) == http_auth_ok &&
        has_control_character(value);
    std::free(value);
    return http_auth_ok;
}

// Reads and checks every directive that the verification needs.
http_auth_result read_directives(const DigestFields &digest, DigestRequest &req) {
    http_auth_result res = read_identity(digest, req);
    if (res == http_auth_ok) {
        res = read_qop(digest, req);
    }
    if (res != http_auth_ok) {
        return res;
    }
    req.uri = static_cast<char *>(std::malloc(kUriInitialSize));
    if (req.uri == nullptr) {
        return http_auth_other_error;
    }
    req.uri[0] = '\0';
    req.uri_size = kUriInitialSize;
    res = read_nonce_and_count(digest, req);
    if (res == http_auth_ok) {
        res = read_uri(digest, req);
    }
    if (res == http_auth_ok) {
        res = read_cnonce(digest, req);
    }
    return res;
}

// An unknown user is computed with an HA1 of zeros and never matches.
bool response_matches(const DigestRequest &req, const char *method, const char *uri,
                      DigestSecrets &secrets) {
    http_auth::calc_response(req.algorithm, req.nonce, req.cnonce, secrets.stored_ha1, req.nc,
                             req.qop, method, uri, secrets.session_key, secrets.expected);
    return http_auth::equal_constant_time(secrets.expected, req.response) && req.user_known;
}

// Some clients (Internet Explorer 7 among them) hash the uri with each
// doubled backslash taken as one; a second try with that form accepts them.
http_auth_result retry_alternative_uri(DigestRequest &req, const char *method,
                                       DigestSecrets &secrets) {
    DIGEST_TRACE_COND("Client failed authentication!");
    DIGEST_TRACE_COND("Response sent by remote client: <%s>", req.response);
    if (req.alt_uri == nullptr) {
        req.alt_uri = static_cast<char *>(std::malloc(req.uri_size));
        if (req.alt_uri == nullptr) {
            return http_auth_other_error;
        }
    }
    if (http_auth::ie7_alt_uri(req.uri, req.alt_uri) != 1) {
        return http_auth_bad_credentials;
    }
    if (response_matches(req, method, req.alt_uri, secrets)) {
        DIGEST_TRACE_COND("Passed re-try.");
        return http_auth_ok;
    }
    DIGEST_TRACE_COND("Failed re-try.");
    DIGEST_TRACE_COND("Response sent by remote client: <%s>", req.response);
    return http_auth_bad_credentials;
}

// Slows down guessing: 20 ms, resumed when a signal interrupts the pause.
void pause_after_wrong_response() {
    struct timespec rest = {0, 20000000};
    http_auth::retry_interrupted([&] { return nanosleep(&rest, &rest); });
}

// An unknown user takes the same steps as a known one with a wrong
// password, pause included, so the time taken does not tell whether a user
// exists. A SHA-256 answer needs the user's SHA-256 HA1: a user with the
// MD5 HA1 only counts as unknown, and every refused SHA-256 answer gives
// http_auth_retry_md5, so that the reply does not tell which it was.
http_auth_result verify_response(DigestRequest &req, const char *method, DigestSecrets &secrets) {
    const bool sha256 = req.digest_algorithm == http_auth::DigestAlgorithm::sha256;
    if (sha256) {
        req.user_known = http_auth::find_digest_user_sha256(req.user_name, secrets.stored_ha1) ==
                         http_auth::Sha256Lookup::found;
    } else {
        req.user_known =
            get_user_list_digest_intern(req.user_name, req.realm, secrets.stored_ha1) == 0;
    }
    if (!req.user_known) {
        DIGEST_TRACE_COND("Could not validate user.");
        std::memset(secrets.stored_ha1, 0, sizeof secrets.stored_ha1);
    }
    DIGEST_TRACE_COND("Response sent by remote client:       <%s>", req.response);
    if (response_matches(req, method, req.uri, secrets)) {
        DIGEST_TRACE_COND("Client authentication OK - so far.");
        return http_auth_ok;
    }
    const http_auth_result res = retry_alternative_uri(req, method, secrets);
    if (res == http_auth_bad_credentials) {
        pause_after_wrong_response();
        return sha256 ? http_auth_retry_md5 : res;
    }
    if (res == http_auth_ok) {
        DIGEST_TRACE_COND("Client authentication OK - so far.");
    }
    return res;
}

// The nonce is judged only after the response matched. Without qop there
// is no count: -1 (all 32 bits set) tells the nonce service so.
http_auth_result check_nonce(const DigestRequest &req) {
    if (req.nonce[0] == '\0') {
        return http_auth_bad_nonce;
    }
    // The window holds counts from 1 to 2^31 - 1; a larger one (all ones
    // among them, which would read as "no count") is refused like a count
    // used before.
    if (req.qop_in_use && req.nc_value > static_cast<uint32_t>(INT32_MAX)) {
        DIGEST_TRACE_COND("Bad nonce: %s", http_auth_translated_error(http_auth_bad_nonce));
        return http_auth_bad_nonce;
    }
    const int32_t count = req.qop_in_use ? static_cast<int32_t>(req.nc_value) : -1;
    const http_auth_result res = validate_nonce_intern(req.user_name, req.nonce, count);
    if (res != http_auth_ok) {
        DIGEST_TRACE_COND("Bad nonce: %s", http_auth_translated_error(res));
    }
    return res;
}

// RFC 2617 section 3.2.2.5: the uri directive must name the resource of
// the request line. Accepted forms: the target exactly; the same text once
// doubled backslashes are taken as one (the form the response check also
// tries); and an absolute http or https URI (RFC 3986 section 4.3, RFC 9110
// section 4.2) whose path and query are the target's and, when the target
// is absolute too, whose origin is the target's. The query-less form and
// every other text are refused: a header made for one resource must not
// open another.

// RFC 3986 section 2 character classes, one bit each.
constexpr unsigned char kAlpha = 1;
constexpr unsigned char kDigit = 2;
constexpr unsigned char kHex = 4;
constexpr unsigned char kUnreservedMark = 8;  // "-" "." "_" "~"
constexpr unsigned char kSubDelim = 16;       // "!" "$" "&" "'" "(" ")" "*" "+" "," ";" "="

struct UriClassTable {
    unsigned char bits[256];
};

constexpr UriClassTable make_uri_class_table() {
    UriClassTable t{};
    for (int c = 'a'; c <= 'z'; ++c) {
        t.bits[c] |= kAlpha;
        t.bits[c - 'a' + 'A'] |= kAlpha;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t.bits[c] |= kDigit | kHex;
    }
    for (int c = 'a'; c <= 'f'; ++c) {
        t.bits[c] |= kHex;
        t.bits[c - 'a' + 'A'] |= kHex;
    }
    for (const char c : std::string_view("-._~")) {
        t.bits[static_cast<unsigned char>(c)] |= kUnreservedMark;
    }
    for (const char c : std::string_view("!$&'()*+,;=")) {
        t.bits[static_cast<unsigned char>(c)] |= kSubDelim;
    }
    return t;
}

constexpr UriClassTable kUriClasses = make_uri_class_table();

constexpr bool uri_class(char c, unsigned char bits) {
    return (kUriClasses.bits[static_cast<unsigned char>(c)] & bits) != 0;
}

// Length of the character of an RFC 3986 reg-name, path or query at pos
// (a pct-encoded triplet counts three), or 0 when none begins there.
// extra: the further characters that the component allows.
size_t uri_char_at(std::string_view text, size_t pos, std::string_view extra) {
    const char c = text[pos];
    if (c == '%') {
        return pos + 2 < text.size() && uri_class(text[pos + 1], kHex) &&
                       uri_class(text[pos + 2], kHex)
                   ? 3
                   : 0;
    }
    return uri_class(c, kAlpha | kDigit | kUnreservedMark | kSubDelim) ||
                   extra.find(c) != std::string_view::npos
               ? 1
               : 0;
}

// True when every character of text belongs to the component.
bool all_uri_chars(std::string_view text, std::string_view extra) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t n = uri_char_at(text, pos, extra);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

// An absolute http or https URI split into the parts that name a
// resource. Views into the parsed text.
struct HttpUri {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;            // the digits, empty when none
    std::string_view path_and_query;  // path-abempty [ "?" query ], maybe empty
};

// Views built by hand: substr's range check would pull in the C++ runtime.
std::string_view view_between(std::string_view text, size_t from, size_t to) {
    return std::string_view(text.data() + from, to - from);
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 3986 section 3.2.2 host: an IP literal in brackets or a reg-name
// (which covers IPv4address); an http URI needs a non-empty one (RFC 9110
// section 4.2.1).
bool valid_host(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    if (host[0] == '[') {
        return host.size() > 2 && host.back() == ']' &&
               all_uri_chars(view_between(host, 1, host.size() - 1), ":");
    }
    return all_uri_chars(host, "");
}

// authority = host [ ":" port ]. Userinfo is refused: RFC 9110 section
// 4.2.4 has a recipient treat it as an error in an http or https URI.
bool parse_authority(std::string_view authority, HttpUri *out) {
    if (authority.find('@') != std::string_view::npos) {
        return false;
    }
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool has_port =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    out->host = has_port ? view_between(authority, 0, colon) : authority;
    out->port = has_port ? view_between(authority, colon + 1, authority.size())
                         : std::string_view();
    for (const char c : out->port) {
        if (!uri_class(c, kDigit)) {
            return false;
        }
    }
    return valid_host(out->host);
}

// absolute-URI = scheme ":" hier-part [ "?" query ] (RFC 3986 section
// 4.3) with the scheme http or https (any letter case) and the hier-part
// "//" authority path-abempty. A fragment is no part of it.
bool parse_http_uri(std::string_view text, HttpUri *out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    out->scheme = view_between(text, 0, colon);
    if (!equal_nocase(out->scheme, "http") && !equal_nocase(out->scheme, "https")) {
        return false;
    }
    if (text.size() < colon + 3 || text[colon + 1] != '/' || text[colon + 2] != '/') {
        return false;
    }
    const size_t authority_start = colon + 3;
    size_t path_start = text.find_first_of("/?", authority_start);
    if (path_start == std::string_view::npos) {
        path_start = text.size();
    }
    if (!parse_authority(view_between(text, authority_start, path_start), out)) {
        return false;
    }
    out->path_and_query = view_between(text, path_start, text.size());
    const size_t query = out->path_and_query.find('?');
    if (query == std::string_view::npos) {
        return all_uri_chars(out->path_and_query, ":@/");
    }
    return all_uri_chars(view_between(out->path_and_query, 0, query), ":@/") &&
           all_uri_chars(view_between(out->path_and_query, query + 1, out->path_and_query.size()),
                         ":@/?");
}

// The port, or the scheme's default one when none is given (RFC 3986
// section 6.2.3: an empty port and the default port name the same
// origin), without leading zeros.
std::string_view effective_port(const HttpUri &uri) {
    std::string_view port = uri.port;
    while (port.size() > 1 && port[0] == '0') {
        port = view_between(port, 1, port.size());
    }
    if (!port.empty()) {
        return port;
    }
    return equal_nocase(uri.scheme, "https") ? "443" : "80";
}

// Scheme and host compare without regard to letter case (RFC 3986
// section 6.2.2.1).
bool same_origin(const HttpUri &a, const HttpUri &b) {
    return equal_nocase(a.scheme, b.scheme) && equal_nocase(a.host, b.host) &&
           effective_port(a) == effective_port(b);
}

// Two paths with their queries, each an absolute URI's or an origin-form
// target's; an absolute URI's empty path stands for "/" (RFC 9110 section
// 4.2.3), so "http://h?q" names "/?q".
bool same_path_and_query(std::string_view a, std::string_view b) {
    const bool a_rooted = !a.empty() && a[0] == '/';
    const bool b_rooted = !b.empty() && b[0] == '/';
    if (a_rooted == b_rooted) {
        return a == b;
    }
    const std::string_view rooted = a_rooted ? a : b;
    return view_between(rooted, 1, rooted.size()) == (a_rooted ? b : a);
}

bool is_origin_form(std::string_view target) { return !target.empty() && target[0] == '/'; }

bool names_target(std::string_view uri, std::string_view target) {
    if (uri == target) {
        return true;
    }
    HttpUri absolute_uri;
    HttpUri absolute_target;
    const bool uri_absolute = parse_http_uri(uri, &absolute_uri);
    const bool target_absolute = parse_http_uri(target, &absolute_target);
    if (uri_absolute && target_absolute) {
        return same_origin(absolute_uri, absolute_target) &&
               same_path_and_query(absolute_uri.path_and_query, absolute_target.path_and_query);
    }
    if (uri_absolute) {
        return is_origin_form(target) && same_path_and_query(absolute_uri.path_and_query, target);
    }
    // A request through a proxy carries an absolute target, and its client
    // may give the uri as path and query alone.
    return target_absolute && is_origin_form(uri) &&
           same_path_and_query(uri, absolute_target.path_and_query);
}

// The alternative form is made only when the uri as sent does not name
// the target: http_auth_other_error when memory runs out.
http_auth_result check_resource(DigestRequest &req, const char *request_target) {
    if (names_target(req.uri, request_target)) {
        return http_auth_ok;
    }
    req.alt_uri = static_cast<char *>(std::malloc(req.uri_size));
    if (req.alt_uri == nullptr) {
        return http_auth_other_error;
    }
    if (http_auth::ie7_alt_uri(req.uri, req.alt_uri) == 1 &&
        names_target(req.alt_uri, request_target)) {
        return http_auth_ok;
    }
    DIGEST_TRACE_COND("The uri does not name the requested resource.");
    return http_auth_bad_request;
}

// request_target null: the uri is not compared (http_auth_server_auth_user),
// and a faulty request is refused as bad credentials. user, when given,
// receives the verified user name.
http_auth_result verify_digest(const char *digest, const char *method, const char *request_target,
                               char *user, size_t user_size, char *target,
                               size_t target_max_len) {
    DigestRequest req;
    // The header is read once; the directives are taken from that reading.
    const DigestFields fields(digest);
    http_auth_result res = read_directives(fields, req);
    if (res != http_auth_ok) {
        return res;
    }
    const http_auth_result faulty_request =
        request_target != nullptr ? http_auth_bad_request : http_auth_bad_credentials;
    bool opaque_faulty = false;
    res = check_opaque(fields, &opaque_faulty);
    if (res != http_auth_ok) {
        return res;
    }
    if (opaque_faulty || directives_hold_control_character(req)) {
        DIGEST_TRACE_COND("Control character in a directive.");
        return faulty_request;
    }
    if (request_target != nullptr) {
        res = check_resource(req, request_target);
        if (res != http_auth_ok) {
            return res;
        }
    }
    // Refused before the check: a name that cannot be reported must not
    // count as authenticated, nor use up a nonce count.
    if (user != nullptr && std::strlen(req.user_name) >= user_size) {
        return http_auth_mem_target_too_small;
    }
    DigestSecrets secrets;
    res = verify_response(req, method, secrets);
    if (res != http_auth_ok) {
        return res;
    }
    // The uri as received, also when only its alternative form matched.
    const AuthInfoRequest info{req.nonce,           req.qop, req.cnonce,
                               req.nc,              req.uri, secrets.session_key,
                               req.digest_algorithm, nonce_is_old(req.nonce)};
    // Found before the nonce is judged: an answer whose header cannot be
    // written must not use up its count, so that the same request with a
    // larger buffer is accepted.
    if (!auth_info_fits(info, target_max_len)) {
        DIGEST_TRACE_COND("The Authentication-Info header does not fit.");
        return http_auth_mem_target_too_small;
    }
    res = check_nonce(req);
    if (res == http_auth_ok) {
        res = write_auth_info(info, target, target_max_len);
    }
    if (res == http_auth_ok && user != nullptr) {
        std::strcpy(user, req.user_name);
    }
    return res;
}

// auth_digest_user with the checks of http_auth_server_auth_request:
// request_target, when not null, is the request's target, which the uri
// directive must name (RFC 2617 section 3.2.2.5), and a faulty request (a
// uri for another resource, a control character in a directive value)
// gives http_auth_bad_request instead of http_auth_bad_credentials; user,
// when not null, receives the verified user name on success (a name that
// does not fit user_size gives http_auth_mem_target_too_small before any
// check). With both null it is auth_digest_user. Trace lines are written
// under the name auth_digest_user.
http_auth_result auth_digest_request(const char *authorization_header, const char *method,
                                     const char *request_target, char *user, size_t user_size,
                                     char *target, size_t target_max_len) {
    // The header is not traced: it may carry Basic credentials.
    HTTP_AUTH_TRACE_AS("auth_digest_user", "Enter. method <%s>",
                       http_auth::TraceText(method).c_str());
    // The request entry points refuse an empty method before they get here.
    // Written as strlen, not method[0]: the failure message quotes the
    // expression, and tests look for that text.
    assert(method && strlen(method));
    assert(authorization_header);
    http_auth_result res = http_auth_bad_credentials;
    // The scheme must begin the value; every directive is searched from it
    // onwards.
    const char *digest = scheme_at_start(authorization_header, "Digest");
    if (digest == nullptr) {
        DIGEST_TRACE_COND("No Digest authenticaton part.");
    } else {
        res = verify_digest(digest, method, request_target, user, user_size, target,
                            target_max_len);
    }
    HTTP_AUTH_TRACE_AS("auth_digest_user", "Leave. res: %s", http_auth_translated_error(res));
    return res;
}

}  // namespace

http_auth_result http_auth::auth_digest_user(const char *authorization_header, const char *method,
                                             char *target, size_t target_max_len) {
    return auth_digest_request(authorization_header, method, nullptr, nullptr, 0, target,
                               target_max_len);
}

// ===========================================================================
// Request authentication
// ===========================================================================

namespace {

// Frees a decoded Basic password after wiping it: the clear text must not
// linger in freed heap memory.
void free_password(char *password) {
    if (password != nullptr) {
        explicit_bzero(password, std::strlen(password));
        std::free(password);
    }
}

constexpr bool kAuthUserTraceCond = http_auth::debug_list_contains("http_auth_server_auth_user");

// What the caller of one request authentication wants besides the result:
// the name under which trace lines are written and, for
// http_auth_server_auth_request, the request target that the Digest uri
// must name and the place for the verified user name.
struct RequestCheck {
    const char *trace_name = "http_auth_server_auth_user";
    bool trace_cond = kAuthUserTraceCond;  // trace_name's conditional lines are printed
    const char *request_target = nullptr;  // null: the uri is not compared
    char *user = nullptr;                  // null: the user is not reported
    size_t user_size = 0;
    int scheme = http_auth_scheme_none;
};

// True when name and its NUL fit the caller's user target (or none is
// wanted).
bool user_fits(const RequestCheck &check, const char *name) {
    return check.user == nullptr || std::strlen(name) < check.user_size;
}

// Basic (RFC 2617 section 2). Sets try_digest when the header carries no
// Basic credentials, so that Digest may decide instead.
http_auth_result try_basic(const char *header, bool *try_digest, RequestCheck &check) {
    char *user = nullptr;
    char *password = nullptr;
    http_auth_result res = http_auth_bad_credentials;
    *try_digest = false;
    if (http_auth::is_valid_basic(header, &user, &password) == 0) {
        HTTP_AUTH_TRACE_AS(check.trace_name, "Valid Basic");
        if (!user_fits(check, user)) {
            // Refused before the check: a name that cannot be reported
            // must not count as authenticated.
            res = http_auth_mem_target_too_small;
        } else if (http_auth::is_valid_basic_user(user, password) != nullptr) {
            HTTP_AUTH_TRACE_AS(check.trace_name, "Valid user %s",
                               http_auth::TraceText(user).c_str());
            res = http_auth_ok;
            if (check.user != nullptr) {
                std::strcpy(check.user, user);
                check.scheme = http_auth_scheme_basic;
            }
        } else {
            HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No valid user");
            res = http_auth_bad_user_name;
        }
    } else {
        HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No credentials for Basic.");
        *try_digest = true;
    }
    std::free(user);
    free_password(password);
    return res;
}

// Applies pending re-reads of the password files and the policy. A re-read
// that fails keeps what was loaded and is tried again at the next request:
// a passing failure (no descriptor left, a file being replaced) must not
// stop the server side.
// The policy goes first: it decides which password files are read.
void apply_pending_rereads() {
    check_policy_and_log();
    if (http_auth::server_check_password_file() != 0 && password_reread_limit.allow()) {
        syslog(LOG_ERR,
               "Could not read the password files again; serving the users loaded before "
               "and retrying at the next request.");
    }
}

http_auth_result authenticate_request(const char *header, const char *method, char *target,
                                      size_t target_max_len, RequestCheck &check) {
    if (gl_init_done == 0) {
        return http_auth_not_initialized;
    }
    // A target of size 0 cannot even hold the empty text.
    if (target == nullptr || target_max_len == 0 || header == nullptr || header[0] == '\0' ||
        method == nullptr) {
        return http_auth_bad_input;
    }
    apply_pending_rereads();
    target[0] = '\0';
    bool try_digest = true;
    http_auth_result res = http_auth_bad_credentials;
    if (gl_basic_allowed != 0) {
        res = try_basic(header, &try_digest, check);
    }
    if (try_digest && gl_digest_allowed != 0) {
        if (method[0] == '\0') {
            // Digest hashes the method: a request without one is faulty
            // input, not a reason to stop the process.
            HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No method for Digest.");
            res = http_auth_bad_input;
        } else {
            HTTP_AUTH_TRACE_AS(check.trace_name, "Check if Digest");
            res = auth_digest_request(header, method, check.request_target, check.user,
                                      check.user_size, target, target_max_len);
            if (res == http_auth_ok && check.user != nullptr) {
                check.scheme = http_auth_scheme_digest;
            }
        }
    }
    // Another thread closed the server side while this request was being
    // checked: the refusal is not the client's doing.
    if (res != http_auth_ok && gl_init_done == 0) {
        res = http_auth_not_initialized;
    }
    return res;
}

}  // namespace

extern "C" {

http_auth_result http_auth_server_auth_user(const char *header, const char *method, char *target,
                                            size_t target_max_len) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    // The header is not traced: it may carry Basic credentials. The method
    // comes from the request: control characters are shown escaped.
    HTTP_AUTH_TRACE("Enter. method <%s>", http_auth::TraceText(method).c_str());
    RequestCheck check;
    const http_auth_result res = authenticate_request(header, method, target, target_max_len, check);
    // Positive results are for readers that report a needed buffer size;
    // none may come out of here.
    assert(res <= 0);
    HTTP_AUTH_TRACE("Leave. %s", http_auth_translated_error(res));
    return res;
}

http_auth_result http_auth_server_auth_request(const char *authorization, const char *method,
                                               const char *request_target, char *user_target,
                                               size_t user_target_size, int *scheme,
                                               char *info_target, size_t info_target_size) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    // The header is not traced: it may carry Basic credentials.
    HTTP_AUTH_TRACE("Enter. method <%s>", http_auth::TraceText(method).c_str());
    if (user_target != nullptr && user_target_size > 0) {
        user_target[0] = '\0';
    }
    if (info_target != nullptr && info_target_size > 0) {
        info_target[0] = '\0';
    }
    if (scheme != nullptr) {
        *scheme = http_auth_scheme_none;
    }
    const bool arguments_usable = method != nullptr && method[0] != '\0' &&
                                  request_target != nullptr && request_target[0] != '\0' &&
                                  user_target != nullptr && user_target_size > 0 &&
                                  scheme != nullptr;
    http_auth_result res = http_auth_not_initialized;
    if (gl_init_done != 0 && !arguments_usable) {
        res = http_auth_bad_input;
    } else if (gl_init_done != 0) {
        RequestCheck check;
        check.trace_name = __func__;
        static constexpr bool kTraceCond = http_auth::debug_list_contains(__func__);
        check.trace_cond = kTraceCond;
        check.request_target = request_target;
        check.user = user_target;
        check.user_size = user_target_size;
        res = authenticate_request(authorization, method, info_target, info_target_size, check);
        if (res == http_auth_ok) {
            *scheme = check.scheme;
        } else {
            user_target[0] = '\0';
        }
    }
    assert(res <= 0);
    HTTP_AUTH_TRACE("Leave. %s", http_auth_translated_error(res));
    return res;
}

}  // extern "C"
