// SPDX-License-Identifier: MIT
// Boundary of the server's configuration and policy: the state bytes that
// every part of the server reads, and the readers of the configuration
// file. For the server's sources and its tests.
#ifndef HTTP_AUTH_SERVER_CONFIG_H
#define HTTP_AUTH_SERVER_CONFIG_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http_auth_build_config.h"

namespace http_auth {

// ---- Server state and policy (one byte each; read without the lock) ----
extern std::atomic<uint8_t> gl_init_done;
extern std::atomic<uint8_t> gl_basic_allowed;
extern std::atomic<uint8_t> gl_digest_allowed;
extern std::atomic<uint8_t> gl_qop_used;
// DIGEST_ALGORITHMS=sha256_md5: Digest is offered and accepted with
// SHA-256 (RFC 7616) besides MD5 while qop is in use. 0 at load.
extern std::atomic<uint8_t> gl_digest_sha256;

// Bit 0 of the flags of the last start-up: honour the QOP key.
extern std::atomic<uint8_t> read_qop_setting;

inline constexpr char kConfigPath[] = HTTP_AUTH_CONFIG_FILE;

// ---- Configuration ----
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

// Words of the trace lines of the configuration and lifecycle.
inline const char *flag_word(bool flag) { return flag ? "true" : "false"; }
inline const char *result_word(int res) { return res == 0 ? "NO_ERROR" : "ERROR_NEG: Fatal!"; }
// A re-read that failed keeps what was loaded and is tried again: nothing
// about it is fatal.
inline const char *reread_word(int res) {
    return res == 0 ? "NO_ERROR" : "ERROR_NEG: kept serving, retrying";
}

}  // namespace http_auth

#endif
