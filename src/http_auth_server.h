// SPDX-License-Identifier: MIT
// Module boundary of http_auth (library core and server authentication).
//
// For the other modules, declared in the installed headers (they are part
// of the ABI): the library mutex global_mutex_intern with once_ctrl_intern
// and mutex_init_intern (taken through lock.h's GlobalLock), the realm
// (get_realm_string_intern), the serial number (get_serial_number_intern)
// and the result texts (http_auth_translated_error). The server entry
// points of http_auth.h are this module's too.
//
// What follows is for this module's tests only: the server state, the
// configuration readers and the steps of request authentication.
#ifndef HTTP_AUTH_HTTP_AUTH_SERVER_H
#define HTTP_AUTH_HTTP_AUTH_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "http_auth.h"
#include "http_auth_intern.h"
#include "md5_hash.h"

namespace http_auth {

// ---- Server state and policy (one byte each; read without the lock) ----
extern std::atomic<uint8_t> gl_init_done;
extern std::atomic<uint8_t> gl_basic_allowed;
extern std::atomic<uint8_t> gl_digest_allowed;
extern std::atomic<uint8_t> gl_qop_used;
// DIGEST_ALGORITHMS=sha256_md5: Digest is offered and accepted with
// SHA-256 (RFC 7616) besides MD5 while qop is in use. 0 at load.
extern std::atomic<uint8_t> gl_digest_sha256;

// ---- Configuration (/etc/conf.d/http_auth) ----
// Copies the value of key into target (NUL-terminated) and returns 1, or
// returns 0 when the key is not among the first 10 line reads with a value
// that fits. Only a read that begins a line can match. Takes
// global_mutex_intern for the whole search. *unreadable, when given, tells
// whether the file could not be opened (as against the key not found).
int read_config_value(const char *key, char *target, size_t target_size,
                      bool *unreadable = nullptr);
// Sets gl_basic_allowed and gl_digest_allowed from AUTHENTICATION_POLICY;
// 0, or -1 when afterwards neither scheme is allowed.
// *unreadable, when given, tells whether the file could not be opened.
int server_read_policy(bool *unreadable = nullptr);
// Sets gl_qop_used from QOP when the read-qop setting is on, else to 1.
void server_read_qop_policy(bool *unreadable = nullptr);
// Sets gl_digest_sha256 from DIGEST_ALGORITHMS: "sha256_md5" 1, "md5" 0;
// 0 also when a readable file lacks the key; an unreadable file or an
// unknown value (logged) leaves it as it is.
void server_read_digest_algorithms(bool *unreadable = nullptr);

// Sets trace_output (trace.h) from TRACE: "no" 0, "yes" 1; 1 also when a
// readable file lacks the key; an unreadable file or an unknown value
// (logged) leaves it as it is.
void server_read_trace_setting(bool *unreadable = nullptr);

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

// ---- Lifecycle ----
// Rebuilds the system user list; the result of parse_passwd_intern.
// /etc/shadow is read unless the policy in force excludes Basic, and the
// names are dumped to standard error while tracing is on.
int define_users();
// The process-exit (and library-unload) handler.
void close_server();

// ---- Header field collection ----
// Collects every field named header_name_str of the header block into
// target (cut to target_size - 1 bytes); true when one was found. A null
// block or target finds nothing (a target is then left empty); a
// target_size of 0 finds nothing and writes nothing.
bool collect_header_data(const char *header_name_str, const char *header, char *target,
                         size_t target_size);
// The first "<name>:" field at or after header_start, or null.
const char *find_header_field_start(const char *header_start, const char *header_name_str);

// ---- Basic verification ----
// 0 with two new malloc'ed texts (caller frees), or -1 with nothing
// allocated.
int is_valid_basic(const char *basic_info, char **user_out, char **password_out);
// The matching system user entry, or null. Holds global_mutex_intern for
// the lookup and a copy of the stored field only; the hash (crypt_r with a
// work area of its own) and the comparison run without it, so Basic checks
// run side by side and beside other requests. The entry may be freed by a
// rebuild as soon as the call returns: callers test it against null only
// (a test without other threads may read it).
const user_entry *is_valid_basic_user(const char *user_name, const char *password);
// The allocator of crypt_r's work area (calloc's contract), one per Basic
// check; without it the check fails. Tests install one that fails.
using CryptWorkAllocator = void *(*)(size_t count, size_t size);
extern CryptWorkAllocator crypt_work_allocator;

// ---- Digest verification, Authentication-Info ----

// Checks the Digest credentials of one request (RFC 2617 section 3.2.2).
// authorization_header: the Authorization value or whole line (not null),
// whose value must begin with the scheme "Digest"; method: the request
// method, hashed as given (not empty); both asserted (the request entry
// points refuse an empty method first).
// target/target_max_len: the caller's buffer, already emptied, which
// receives the Authentication-Info header on success when one is due.
// Returns http_auth_ok; http_auth_bad_credentials for any fault in the
// credentials (an answer without qop while qop is in use among them), an
// unknown user or a wrong response (the last two after the same 20 ms
// pause); http_auth_bad_nonce or http_auth_stale_nonce when the response
// matched but the nonce was refused (a count above 2^31 - 1 is refused as
// a bad nonce); http_auth_mem_target_too_small when the
// Authentication-Info header did not fit (target empty);
// http_auth_not_initialized when the server side was closed meanwhile;
// http_auth_other_error when memory ran out; http_auth_retry_md5 in place
// of http_auth_bad_credentials for an unknown user, a user without the
// SHA-256 HA1 or a wrong response in an answer with algorithm=SHA-256
// (served only with gl_digest_sha256 and qop). Never positive. Takes no lock
// of its own; the cache and nonce calls take global_mutex_intern.
http_auth_result auth_digest_user(const char *authorization_header, const char *method,
                                  char *target, size_t target_max_len);

// Session key from the stored 16-byte HA1 (MD5, or MD5-sess by algorithm)
// and the expected request digest over the given directive texts, without
// an entity hash. session_key and response each receive 33 bytes (32
// lowercase hex digits and a NUL). For the algorithm "SHA-256" (any case)
// the same from the 32-byte SHA-256 HA1 (RFC 7616), 65 bytes each.
// Conditional trace lines show the hashed texts, never the session key.
void calc_response(const char *algorithm, const char *nonce, const char *cnonce,
                   const unsigned char *stored_ha1, const char *nc, const char *qop,
                   const char *method, const char *uri, char *session_key,
                   char *response);

// Writes into target (at least strlen(uri) + 1 bytes) the uri with each
// pair of consecutive backslashes, taken from the left without overlap,
// made one. Returns 1 when a backslash was removed, else 0.
int ie7_alt_uri(const char *uri, char *target);

// Builds the Authentication-Info header (RFC 2617 section 3.2.3) of an
// accepted request into target: rspauth over uri with an empty method, the
// cnonce and nc echo when qop is not empty, and a nextnonce when the nonce
// has lived more than 3/4 of the nonce lifetime. qop, cnonce and nc are
// empty without qop. Leaves target empty when neither qop nor a nextnonce
// was written. Returns http_auth_ok, or http_auth_mem_target_too_small with
// target empty, or http_auth_not_initialized (target empty, no nonce
// issued) when the server side was closed meanwhile. The session key is
// never traced. algorithm: the answer's (MD5 or SHA-256), which rspauth
// uses; session_key has its hex length.
http_auth_result server_auth_info(const char *nonce, const char *qop, const char *cnonce,
                                  const char *nc, const char *uri, const char *session_key,
                                  char *target, size_t target_max_len,
                                  DigestAlgorithm algorithm = DigestAlgorithm::md5);

// Grows the buffers of the Digest directives that have no length limit
// (uri, opaque); tests install one that fails.
extern void *(*digest_value_realloc)(void *, size_t);

}  // namespace http_auth

#endif
