// SPDX-License-Identifier: MIT
// Module boundary of nonce: server nonces, remembered in the nonce table
// that the processes of the device share (a table of this process alone
// when the shared one cannot be used).
//
// The exported functions (get_new_nonce_val_intern, validate_nonce_intern,
// get_nonce_max_time_intern) are declared in http_auth_intern.h; they
// take no lock once the service has started (starting takes the service's
// own mutex, never global_mutex_intern). What follows is for the module's
// tests and benchmarks.
#ifndef HTTP_AUTH_NONCE_H
#define HTTP_AUTH_NONCE_H

#include <cstdint>

#include "http_auth_intern.h"

namespace http_auth {

// Starts the service (maps the table; at most once until it is ended): 0,
// or -1 (logged) when not even a table of this process can be made.
int init_nonce_service();
// Whether the service has a table, and whether that is the device's.
bool nonce_service_started();
bool nonce_table_is_shared();
// Unmaps every table; the next call starts the service again. Only while
// no other thread uses the service.
void end_nonce_service();

// validate_nonce_intern and get_nonce_max_time_intern at the uptime now
// (get_uptime_intern) that the caller read, so that one check reads the
// clock once.
http_auth_result validate_nonce_at(const char *user_name, const char *nonce, int32_t nonce_count,
                                   uint32_t now);
uint32_t nonce_max_time_at(uint32_t now);

// The record of a nonce while it lives in the table, or null.
const nonce_item *find_nonce_record(const char *nonce);
// Nonces issued within the lifetime of unused nonces (the count that the
// lifetime of an unused nonce follows); 0 before the service starts.
uint32_t live_nonce_count();

// The same count, read as a number (the nonce queue's length, which it
// replaces).
struct LiveNonceCount {
    operator int32_t() const { return static_cast<int32_t>(live_nonce_count()); }
};
inline constexpr LiveNonceCount q_count{};

}  // namespace http_auth

#endif
