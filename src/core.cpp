// SPDX-License-Identifier: MIT
// The library core: the mutex and its once-control, the result texts, the
// realm and serial number, the process id and the cache growth rule.
#include "core.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// ---- Mutex and once-control ---------------------------------------------------

extern "C" {

pthread_mutex_t global_mutex_intern = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_once_t once_ctrl_intern = PTHREAD_ONCE_INIT;

}  // extern "C"

namespace {

// The mutex is initialised statically; the once-routine has nothing left
// to do, but keeps the one-time hook that callers rely on.
void library_once() {}

}  // namespace

extern "C" void mutex_init_intern(void) { pthread_once(&once_ctrl_intern, library_once); }

// ---- Result texts ----------------------------------------------------------------

namespace {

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

}  // namespace

extern "C" const char *http_auth_translated_error(http_auth_result res) {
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

// ---- Realm and serial number -----------------------------------------------------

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
    http_auth::MutexLock lock(global_mutex_intern);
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

// ---- Process id ------------------------------------------------------------------

namespace {

// 0 until first asked, and again in the child of a fork, which then asks
// once.
std::atomic<int> process_id_cache{0};

void forget_process_id() { process_id_cache.store(0, std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread can ask; a
// dlclose unregisters it with the library's other fork handlers.
__attribute__((constructor)) void register_process_id_renewal() {
    pthread_atfork(nullptr, nullptr, forget_process_id);
}

}  // namespace

int http_auth::process_id() {
    int pid = process_id_cache.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<int>(getpid());
        process_id_cache.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// ---- Cache growth ----------------------------------------------------------------

extern "C" uint32_t calculate_increased_dim_intern(uint32_t n) {
    return n == 0 ? 4 : (n + 1) * 3 / 2;
}
