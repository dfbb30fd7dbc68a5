// Library core and server authentication: result messages, trace lines,
// configuration and policy, realm and serial number, server lifecycle,
// header field collection, Basic and Digest verification, challenges and
// Authentication-Info.
#include "http_auth_server.h"

#include <crypt.h>
#include <pthread.h>
#include <syslog.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "lock.h"
#include "trace.h"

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
    {http_auth_no_value, "Value missing."},
};

constexpr const char kSerialNumber[] = "0a1b2c3d4e5f";
constexpr const char kDefaultRealm[] = "http-auth.local";

bool realm_ready = false;
char realm_buffer[HTTP_AUTH_REALM_SIZE];

}  // namespace

extern "C" {

void mutex_init_intern(void) { pthread_once(&once_ctrl_intern, library_once); }

const char *http_auth_translated_error(http_auth_result res) {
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

// ---------------------------------------------------------------------------
// Server state, configuration and policy
// ---------------------------------------------------------------------------

namespace http_auth {

std::atomic<uint8_t> gl_init_done{0};
std::atomic<uint8_t> gl_basic_allowed{0};
std::atomic<uint8_t> gl_digest_allowed{0};
std::atomic<uint8_t> gl_qop_used{1};

}  // namespace http_auth

namespace {

using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_init_done;
using http_auth::gl_qop_used;

constexpr const char kConfigPath[] = "/etc/conf.d/http_auth";
constexpr const char kPolicyKey[] = "AUTHENTICATION_POLICY";
constexpr const char kQopKey[] = "QOP";
// Values of up to 12 and 3 characters.
constexpr size_t kPolicyValueSize = 13;
constexpr size_t kQopValueSize = 4;
// Each read takes at most 39 characters; a longer line takes several reads.
constexpr int kConfigLineSize = 40;
constexpr int kConfigMaxReads = 10;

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
// Set by the re-read triggers (which may be called from any context, so
// they only store a byte), consumed by the next request or challenge.
std::atomic<uint8_t> policy_reread_flag{0};
std::atomic<uint8_t> password_reread_flag{0};

const char *flag_word(bool flag) { return flag ? "true" : "false"; }
const char *result_word(int res) { return res == 0 ? "NO_ERROR" : "ERROR_NEG: Fatal!"; }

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

}  // namespace

namespace http_auth {

FILE *open_config_file() {
    // "e": close-on-exec, so the stream never leaks into a CGI child.
    FILE *stream = fopen_intern(kConfigPath, "re");
    if (stream == nullptr) {
        syslog(LOG_ERR, "Could not open %s as stream. %m", kConfigPath);
    }
    return stream;
}

void close_config_file(FILE *stream) {
    if (fclose_intern(stream) != 0) {
        syslog(LOG_ERR, "Error closing %s. %m", kConfigPath);
    }
}

int read_config_value(const char *key, char *target, size_t target_size) {
    GlobalLock lock;
    FILE *stream = open_config_file();
    if (stream == nullptr) {
        return 0;
    }
    char line[kConfigLineSize];
    int found = 0;
    for (int reads = 0; reads < kConfigMaxReads && found == 0; ++reads) {
        if (std::fgets(line, sizeof line, stream) == nullptr) {
            break;
        }
        found = config_line_matches(line, key, target, target_size) ? 1 : 0;
    }
    close_config_file(stream);
    return found;
}

int server_read_policy() {
    HTTP_AUTH_TRACE_COND("Read policy parameters.");
    char value[kPolicyValueSize];
    if (read_config_value(kPolicyKey, value, sizeof value) != 0) {
        apply_policy_value(value);
    }
    const bool basic = gl_basic_allowed != 0;
    const bool digest = gl_digest_allowed != 0;
    const int res = (basic || digest) ? 0 : -1;
    HTTP_AUTH_TRACE("Leave with gl_basic_allowed %s & gl_digest_allowed %s Return %s",
                    flag_word(basic), flag_word(digest), result_word(res));
    return res;
}

void server_read_qop_policy() {
    char value[kQopValueSize];
    if (read_qop_setting == 0) {
        gl_qop_used = 1;
    } else if (read_config_value(kQopKey, value, sizeof value) != 0) {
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

int server_check_policy() {
    int res = 0;
    // The unlocked test keeps the common case (no re-read pending) free of
    // the lock; the exchange under the lock makes sure that one thread only
    // re-reads.
    if (policy_reread_flag != 0) {
        GlobalLock lock;
        if (policy_reread_flag.exchange(0) != 0) {
            res = server_read_policy();
            server_read_qop_policy();
        }
    }
    HTTP_AUTH_TRACE("Leave. Return %s", result_word(res));
    return res;
}

// ---------------------------------------------------------------------------
// Server lifecycle
// ---------------------------------------------------------------------------

int define_users() {
    GlobalLock lock;
    free_user_list_intern();
    const int res = parse_passwd_intern();
    dump_users_intern();
    HTTP_AUTH_TRACE("Leave. Return %s", result_word(res));
    return res;
}

int server_check_password_file() {
    int res = 0;
    if (password_reread_flag != 0) {
        GlobalLock lock;
        if (password_reread_flag.exchange(0) != 0) {
            res = define_users();
            if (res == 0 && read_passwd_dig_file_intern() < 0) {
                res = -1;
            }
        }
    }
    HTTP_AUTH_TRACE("Leave. Return %s", result_word(res));
    return res;
}

void close_server() {
    HTTP_AUTH_TRACE("Enter");
    http_auth_close_server();
    // http_auth_close_server keeps the user list for the next start-up to
    // replace; after exit or unload nothing can, so release it here, or
    // every dlopen/dlclose cycle of the library would lose it.
    free_user_list_intern();
    HTTP_AUTH_TRACE("Leave");
}

}  // namespace http_auth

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
    if (http_auth::define_users() != 0) {
        http_auth_close_server();
        syslog(LOG_ERR,
               "Fatal error while initializing http_auth lib. Could not initialize user "
               "list. Closing authentication server.");
        return http_auth_fatal;
    }
    read_qop_setting = static_cast<uint8_t>(flags & 1);
    http_auth::server_read_qop_policy();
    if (http_auth::server_read_policy() == -1) {
        http_auth_close_server();
        syslog(LOG_ERR, "Fatal error while initializing http_auth lib. Configuration error.");
        return http_auth_fatal;
    }
    http_auth_result res = init_user_digests_intern() == 0 ? http_auth_ok : http_auth_fatal;
    if (res == http_auth_ok) {
        HTTP_AUTH_TRACE_COND_AS("http_auth_init_server", "Initialized password digest cache OK.");
    } else {
        HTTP_AUTH_TRACE_COND_AS("http_auth_init_server", "Error initializing password digest cache!");
        http_auth_close_server();
        syslog(LOG_ERR, "Fatal error while initializing http_auth lib. Closing authentication server.");
    }
    // Started even when the digest cache failed: Basic can still work.
    gl_init_done = 1;
    return res;
}

}  // namespace

extern "C" {

http_auth_result http_auth_init_server(int flags) {
    HTTP_AUTH_TRACE("Enter");
    mutex_init_intern();
    http_auth_result res = http_auth_ok;
    {
        http_auth::GlobalLock lock;
        if (gl_init_done == 0) {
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

void http_auth_server_read_policy(void) {
    HTTP_AUTH_TRACE_COND("Time to re-read policy parameter!");
    policy_reread_flag = 1;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Header field collection
// ---------------------------------------------------------------------------

// The conditional lines below show header text, which may carry Basic
// credentials; they must stay disabled by the built-in list.
static_assert(!http_auth::debug_list_contains("collect_header_data") &&
                  !http_auth::debug_list_contains("find_header_field_start"),
              "header collection must not trace header text");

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

http_auth_result collect_as_result(const char *name, const char *header, char *target,
                                   size_t target_size) {
    return http_auth::collect_header_data(name, header, target, target_size)
               ? http_auth_ok
               : http_auth_other_error;
}

}  // namespace

namespace http_auth {

const char *find_header_field_start(const char *header_start, const char *header_name_str) {
    assert(header_start);
    assert(header_name_str);
    HTTP_AUTH_TRACE_COND("Search for <%s> in <%s>", header_name_str, header_start);
    const size_t name_len = std::strlen(header_name_str);
    const char *pos = header_start;
    while ((pos = http_auth_find_token(pos, header_name_str)) != nullptr) {
        if (pos[name_len] == ':') {
            HTTP_AUTH_TRACE_COND("Found <%s>", pos);
            return pos;
        }
        ++pos;
    }
    return nullptr;
}

bool collect_header_data(const char *header_name_str, const char *header, char *target,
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

}  // namespace http_auth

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

// ---------------------------------------------------------------------------
// Basic verification (RFC 2617 section 2)
// ---------------------------------------------------------------------------

namespace {

constexpr const char kBasicFieldName[] = "Authorization";
constexpr const char kBasicScheme[] = "Basic";
// Decoded credentials: at most 499 bytes and a NUL.
constexpr size_t kBasicDecodedSize = 500;

// crypt_r's work area (about 32 KiB), kept once instead of per call and
// guarded by global_mutex_intern. crypt() itself is avoided: its static
// buffer may be in use by the host program at the same time.
struct crypt_data crypt_work;

// Skips an optional "Authorization" field name and its colon.
const char *skip_field_name(const char *p) {
    if (http_auth_find_token(p, kBasicFieldName) != p) {
        return p;
    }
    p = skip_lws_intern(p + sizeof kBasicFieldName - 1);
    if (*p == ':') {
        p = skip_lws_intern(p + 1);
    }
    return p;
}

// The encoded credentials after "Basic" and exactly one white-space
// character, or null when the scheme does not stand at p.
const char *basic_credentials(const char *p) {
    constexpr size_t scheme_len = sizeof kBasicScheme - 1;
    if (http_auth_find_token(p, kBasicScheme) != p || !is_lws_intern(p + scheme_len)) {
        return nullptr;
    }
    return p + scheme_len + 1;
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

// Compares two texts without an early exit on the first differing byte,
// so the time taken does not tell how much of a guess was right. The
// lengths are not secret.
bool equal_constant_time(const char *a, const char *b) {
    const size_t length = std::strlen(a);
    if (length != std::strlen(b)) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < length; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// True when password hashes to the stored field. A field that crypt
// rejects ("x", "*", "!...", empty) gives a failure token starting with
// "*" or null and never matches; an empty field never matches at all.
bool password_matches(const char *password, const char *stored) {
    if (stored[0] == '\0') {
        return false;
    }
    const char *hash = crypt_r(password, stored, &crypt_work);
    const bool match = hash != nullptr && hash[0] != '*' && equal_constant_time(hash, stored);
    explicit_bzero(&crypt_work, sizeof crypt_work);
    return match;
}

}  // namespace

namespace http_auth {

int is_valid_basic(const char *basic_info, char **user_out, char **password_out) {
    assert(user_out);
    assert(password_out);
    HTTP_AUTH_TRACE("Enter");
    const char *leave = kLeaveNoCredentials;
    if (basic_info != nullptr) {
        const char *p = skip_field_name(skip_lws_intern(basic_info));
        const char *encoded = basic_credentials(skip_lws_intern(p));
        if (encoded != nullptr) {
            leave = decode_credentials(encoded, user_out, password_out);
        }
    }
    HTTP_AUTH_TRACE("%s", leave);
    return leave == kLeaveOk ? 0 : -1;
}

const user_entry *is_valid_basic_user(const char *user_name, const char *password) {
    assert(user_name);
    assert(password);
    HTTP_AUTH_TRACE("Enter. user_name <%s>", user_name);
    const user_entry *result = nullptr;
    {
        GlobalLock lock;
        const user_entry *entry = find_user_intern(user_name);
        if (entry == nullptr) {
            HTTP_AUTH_TRACE_COND("Unknown user %s.", user_name);
        } else if (password_matches(password, entry->password)) {
            result = entry;
            HTTP_AUTH_TRACE("Leave OK");
        } else {
            HTTP_AUTH_TRACE_COND("Bad password for user %s.", user_name);
        }
    }
    HTTP_AUTH_TRACE("Return %s", result != nullptr ? "Success" : "Failed");
    return result;
}

}  // namespace http_auth
