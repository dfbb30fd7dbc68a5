// SPDX-License-Identifier: MIT
// The nonce service: issuing nonces, judging them, their lifetime, and
// starting and ending the service. Once a table is mapped, issuing and
// judging take no lock; the service's mutex guards only the start and the
// switch to a new table after the nonce file was removed.
//
// A nonce that the table does not hold is stale, not bad, whenever it may
// have been there: issued before the table was made, no later than a
// live nonce that lost its slot, or before the oldest live nonce. Only a
// nonce younger than all of that was never issued.
#include "nonce.h"

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core.h"
#include "http_auth_build_config.h"
#include "log_limit.h"
#include "nonce_state.h"
#include "precondition.h"
#include "random_uptime.h"

namespace http_auth {

namespace {

constexpr const char *kNonceFilePath = HTTP_AUTH_NONCE_DIR "/nonces";
// Tries at new nonce texts (each has a window of its own) before a nonce
// goes out unremembered: only when every slot of each window is in use.
constexpr int kIssueAttempts = 4;
// Tables mapped by this process: the one in use and those it replaced,
// which a judge may still be reading; the oldest replaced one is unmapped
// when a seventh is needed (replacements are at least a second apart).
constexpr int kTables = 6;

pthread_mutex_t service_mutex = PTHREAD_MUTEX_INITIALIZER;
NonceTable tables[kTables];  // guarded by service_mutex
int next_entry = 0;
std::atomic<NonceTable *> active{nullptr};
// When the issuing path next checks that the nonce file is still the
// mapped table (at most once a second).
std::atomic<uint32_t> next_file_check{0};

uint32_t uptime_now() { return static_cast<uint32_t>(get_uptime_intern()); }

// The message that a table cannot be made or mapped comes at most once
// per interval: a process starts once, but each start after the file was
// removed tries again.
LogLimit degraded_limit;
LogLimit init_failure_limit;

void log_degraded(int err) {
    if (degraded_limit.allow()) {
        errno = err;
        syslog(LOG_ERR,
               "Could not make or map the nonce table %s. %m Nonces are not shared between "
               "processes.",
               kNonceFilePath);
    }
}

// A table entry to map into (with the mutex held).
NonceTable &spare_entry() {
    for (int i = 0; i < kTables; ++i) {
        NonceTable &t = tables[(next_entry + i) % kTables];
        if (t.map == nullptr) {
            return t;
        }
    }
    NonceTable *current = active.load(std::memory_order_relaxed);
    NonceTable *t = &tables[next_entry];
    if (t == current) {
        next_entry = (next_entry + 1) % kTables;
        t = &tables[next_entry];
    }
    next_entry = (next_entry + 1) % kTables;
    table_unmap(*t);
    return *t;
}

// The device's table, else one of this process; null (logged) when not
// even that can be had. With the mutex held.
NonceTable *map_table(uint32_t now, bool local_allowed) {
    NonceTable &t = spare_entry();
    switch (open_shared_table(t, now)) {
    case SharedOutcome::mapped:
        return &t;
    case SharedOutcome::failed:
        log_degraded(errno);
        break;
    // A directory that cannot be made (a server that is not root, a /run
    // it may not write) is treated like a refused one: Digest keeps
    // working with nonces of this process.
    case SharedOutcome::no_directory:
    case SharedOutcome::refused:
        break;
    }
    if (!local_allowed) {
        return nullptr;
    }
    if (open_local_table(t, now) != 0) {
        if (init_failure_limit.allow()) {
            syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
            syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
        }
        return nullptr;
    }
    return &t;
}

NonceTable *start() {
    NonceTable *t = active.load(std::memory_order_acquire);
    if (t != nullptr) {
        return t;
    }
    MutexLock lock(service_mutex);
    t = active.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = map_table(uptime_now(), true);
        active.store(t, std::memory_order_release);
    }
    return t;
}

// A nonce file that was removed (or replaced) is made again, and this
// process moves to the new table; nonces of the old one are then stale.
// Checked on the issuing path at most once a second.
NonceTable *current_for_issue(NonceTable *t, uint32_t now) {
    if (!t->shared || now < next_file_check.load(std::memory_order_relaxed)) {
        return t;
    }
    next_file_check.store(now + 1, std::memory_order_relaxed);
    if (shared_table_current(*t)) {
        return t;
    }
    MutexLock lock(service_mutex);
    if (active.load(std::memory_order_relaxed) != t) {
        return active.load(std::memory_order_relaxed);
    }
    NonceTable *fresh = map_table(now, false);
    if (fresh == nullptr) {
        return t;  // the old table still serves the processes that map it
    }
    active.store(fresh, std::memory_order_release);
    return fresh;
}

void issue_nonce(char *nonce_target) {
    HTTP_AUTH_ASSERT(nonce_target);
    NonceTable *t = start();
    const uint32_t now = uptime_now();
    if (t != nullptr) {
        t = current_for_issue(t, now);
    }
    char text[HTTP_AUTH_NONCE_SIZE];
    // Without a table the challenge still goes out, but the nonce is not
    // remembered and will be refused.
    for (int attempt = 0; attempt < kIssueAttempts; ++attempt) {
        make_nonce_text(now, text);
        if (t == nullptr || table_issue(*t, text, now)) {
            break;
        }
    }
    std::memcpy(nonce_target, text, HTTP_AUTH_NONCE_SIZE);
}

// Not in the table: stale when it may have been there (see the top).
http_auth_result judge_unknown(const NonceTable &t, uint32_t issued, uint32_t now) {
    const uint32_t created = __atomic_load_n(&t.control->created, __ATOMIC_RELAXED);
    const uint32_t evicted = __atomic_load_n(&t.control->evicted_up_to, __ATOMIC_RELAXED);
    if ((created != 0 && issued + 1 < created) || (evicted != 0 && issued < evicted)) {
        return http_auth_stale_nonce;
    }
    const long long oldest = table_lifetimes(t, now).oldest_age;
    return oldest >= 0 && static_cast<long long>(now - issued) > oldest ? http_auth_stale_nonce
                                                                        : http_auth_bad_nonce;
}

}  // namespace

http_auth_result validate_nonce_at(const char *user_name, const char *nonce, int32_t nonce_count,
                                   uint32_t now) {
    // Required as written (strlen, not a first-byte test): the failure
    // messages quote the expressions, and logs look for those texts.
    HTTP_AUTH_ASSERT(user_name);
    HTTP_AUTH_ASSERT(strlen(user_name));
    HTTP_AUTH_ASSERT(nonce);
    HTTP_AUTH_ASSERT(strlen(nonce));
    uint32_t issued = 0;
    if (!read_issue_time(nonce, &issued)) {
        return http_auth_bad_nonce;
    }
    // Counts from 2^31 on (other than all ones, no count) lie outside the
    // window.
    if (nonce_count < -1) {
        return http_auth_bad_nonce;
    }
    NonceTable *t = start();
    if (t == nullptr) {
        return http_auth_bad_nonce;
    }
    if (issued > now || now - issued > kLongestLifetime) {
        return http_auth_stale_nonce;
    }
    switch (table_judge(*t, user_name, nonce, issued, nonce_count, now)) {
    case NonceVerdict::accepted:
        return http_auth_ok;
    case NonceVerdict::rejected:
        return http_auth_bad_nonce;
    case NonceVerdict::count_too_old:
    case NonceVerdict::busy:
    case NonceVerdict::expired:
        return http_auth_stale_nonce;
    case NonceVerdict::not_found:
        break;
    }
    return judge_unknown(*t, issued, now);
}

int init_nonce_service() { return start() != nullptr ? 0 : -1; }

bool nonce_service_started() { return active.load(std::memory_order_acquire) != nullptr; }

bool nonce_table_is_shared() {
    const NonceTable *t = active.load(std::memory_order_acquire);
    return t != nullptr && t->shared;
}

void end_nonce_service() {
    MutexLock lock(service_mutex);
    active.store(nullptr, std::memory_order_release);
    for (NonceTable &t : tables) {
        table_unmap(t);
    }
    next_entry = 0;
    next_file_check.store(0, std::memory_order_relaxed);
}

const nonce_item *find_nonce_record(const char *nonce) {
    const NonceTable *t = active.load(std::memory_order_acquire);
    return t == nullptr ? nullptr : table_find(*t, nonce, uptime_now());
}

uint32_t live_nonce_count() {
    const NonceTable *t = active.load(std::memory_order_acquire);
    return t == nullptr ? 0 : table_live_count(*t, uptime_now());
}

uint32_t nonce_max_time_at(uint32_t now) {
    const NonceTable *t = active.load(std::memory_order_acquire);
    return t == nullptr ? kLongestLifetime : table_lifetimes(*t, now).bound;
}

}  // namespace http_auth

extern "C" {

void get_new_nonce_val_intern(char *nonce_target) { http_auth::issue_nonce(nonce_target); }

http_auth_result validate_nonce_intern(const char *user_name, const char *nonce,
                                       int32_t nonce_count) {
    return http_auth::validate_nonce_at(user_name, nonce, nonce_count, http_auth::uptime_now());
}

// The lifetime of a nonce in use (bound to its user), which decides when
// a nextnonce is due: it follows the number of nonces in use, so a flood
// of challenges does not shorten it. Unused nonces live by the number of
// all nonces.
uint32_t get_nonce_max_time_intern(void) {
    return http_auth::nonce_max_time_at(http_auth::uptime_now());
}

}  // extern "C"
