// Module boundary of http_auth (library core and server authentication).
// The exported functions are declared in http_auth.h and http_auth_intern.h;
// this header lists what the module's own parts and its tests share.
#ifndef HTTP_AUTH_HTTP_AUTH_SERVER_H
#define HTTP_AUTH_HTTP_AUTH_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// ---- Server state and policy (one byte each; read without the lock) ----
extern std::atomic<uint8_t> gl_init_done;
extern std::atomic<uint8_t> gl_basic_allowed;
extern std::atomic<uint8_t> gl_digest_allowed;
extern std::atomic<uint8_t> gl_qop_used;

// Applies a pending policy re-read: 0, or -1 when no scheme is allowed.
int server_check_policy();
// Applies a pending password-file re-read: 0 or -1.
int server_check_password_file();

// ---- Basic verification ----
// 0 with two new malloc'ed texts (caller frees), or -1 with nothing
// allocated.
int is_valid_basic(const char *basic_info, char **user_out, char **password_out);
// The matching system user entry, or null.
const user_entry *is_valid_basic_user(const char *user_name, const char *password);

// ---- Digest verification, Authentication-Info ----
http_auth_result auth_digest_user(const char *authorization_header, const char *method,
                                  char *target, size_t target_max_len);
void calc_response(const char *algorithm, const char *nonce, const char *cnonce,
                   const unsigned char *stored_ha1, const char *nc, const char *qop,
                   const char *method, const char *uri, char *session_key,
                   char *response);
int ie7_alt_uri(const char *uri, char *target);
http_auth_result server_auth_info(const char *nonce, const char *qop, const char *cnonce,
                                  const char *nc, const char *uri, const char *session_key,
                                  char *target, size_t target_max_len);

}  // namespace http_auth

#endif
