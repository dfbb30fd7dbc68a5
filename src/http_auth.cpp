// Library core and server authentication: result messages, trace lines,
// configuration and policy, realm and serial number, server lifecycle,
// header field collection, Basic and Digest verification, challenges and
// Authentication-Info.
#include "http_auth_server.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "lock.h"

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
