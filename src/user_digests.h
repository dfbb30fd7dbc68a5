// SPDX-License-Identifier: MIT
// Module boundary of user_digests: the digest password file
// /etc/httpd/digest_auth_passwd, its cache of passw_dig_entry records, and
// the maintenance of Digest users.
//
// The exported functions are declared in http_auth_intern.h (cache and
// lookups) and http_auth.h (http_auth_server_update_passwd_digest,
// http_auth_check_digest_file). What follows is shared with the module's
// tests only. Every function takes global_mutex_intern itself (it is
// recursive); a returned pointer or index is meaningful only while the
// caller holds the mutex. The lookups of a check (find_digest_user_sha256,
// get_user_list_digest_intern) take no lock: they read a copy of the
// cache that each change publishes.
#ifndef HTTP_AUTH_USER_DIGESTS_H
#define HTTP_AUTH_USER_DIGESTS_H

#include <cstddef>
#include <cstdint>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// ---- The cache --------------------------------------------------------

// Capacity of the cache in entries (not the number of users).
uint32_t passw_dig_cache_capacity();
// The array of passw_dig_cache_capacity() entries, or null when the
// capacity is 0. Free entries are all zero bytes.
const passw_dig_entry *passw_dig_cache_entries();

// Adds a copy of entry in the lowest free position, growing the cache when
// none is free; the entry has no SHA-256 HA1.
// http_auth_bad_user_name for an empty user_name or realm,
// http_auth_duplicate_data for a user already cached, http_auth_other_error
// when the cache cannot grow (it then keeps its array and entries).
http_auth_result add_passw_dig_entry_to_cache(const passw_dig_entry &entry);

// ---- SHA-256 HA1 (RFC 7616) ---------------------------------------------

// A line of the file may carry the user's SHA-256 HA1, SHA-256(user ":"
// realm ":" password), as a fourth field; each add and change writes it.
constexpr size_t kSha256Ha1Size = 32;

enum class Sha256Lookup {
    found,         // ha1_target holds the user's SHA-256 HA1
    no_sha256,     // the user is known, with the MD5 HA1 only
    unknown_user,  // no such user (or a name longer than 128 characters)
};

// The SHA-256 HA1 of user_name (exact, case-sensitive name; the realm is
// not compared, as for the MD5 lookup). ha1_target is written only when
// the result is found.
Sha256Lookup find_digest_user_sha256(const char *user_name,
                                     unsigned char (&ha1_target)[kSha256Ha1Size]);

// The allocator of every entry array (calloc's contract). Tests install
// one that fails; null restores calloc. Returns the previous one.
using EntryAllocator = void *(*)(size_t count, size_t size);
EntryAllocator set_entry_allocator(EntryAllocator allocator);
// The allocator of the lookups' copy of the cache, likewise. Without
// memory for a copy none is in force and the lookups take the mutex.
EntryAllocator set_lookup_copy_allocator(EntryAllocator allocator);
// True while a lookup copy is in force.
bool lookup_copy_published();
// Withdraws the lookup copy and frees every copy that no reader holds (the
// process-exit and unload handler); the lookups read the cache under the
// mutex until its next change publishes a copy again.
void release_lookup_copy();

// Loads the cache if it has not been loaded yet: 0, or -1 when the load
// failed.
int ensure_user_digests_init();

// ---- Digest user maintenance ------------------------------------------

// Adds user_name with the HA1 of the current realm and password. Stops the
// process when user_name is null, empty or longer than 128 characters.
// The result of add_passw_dig_entry_to_cache.
http_auth_result add_user_to_cache(const char *user_name_ptr, const char *password);
// Frees the entry of user_name if there is one. Always 0.
int remove_user_from_cache(const char *user_name);
// remove_user_from_cache, then add_user_to_cache.
http_auth_result replace_user_in_cache(const char *user_name, const char *password);

// Logs, at error priority, a realm that no digest password line can hold
// (':' or a control character); updates of users then fail. Called at
// server start-up, which goes on (Basic does not need the realm).
void report_unusable_realm();

}  // namespace http_auth

#endif
