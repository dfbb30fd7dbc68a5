// SPDX-License-Identifier: MIT
// Boundary of the server's Digest check (RFC 2617 section 3.2.2), for
// request authentication and the tests.
#ifndef HTTP_AUTH_SERVER_DIGEST_H
#define HTTP_AUTH_SERVER_DIGEST_H

#include <cstddef>
#include <optional>

#include "http_auth.h"
#include "md5_hash.h"

namespace http_auth {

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
// (served only with gl_digest_sha256 and qop). Never positive. Takes no lock:
// the user lookups read the published copy of the digest cache and the
// nonce judgement works on the table's atomics.
http_auth_result auth_digest_user(const char *authorization_header, const char *method,
                                  char *target, size_t target_max_len);

// Session key from the stored 16-byte HA1 (MD5, or MD5-sess by algorithm)
// and the expected request digest over the given directive texts, without
// an entity hash. session_key and response each receive 33 bytes (32
// lowercase hex digits and a NUL). For the algorithm "SHA-256" (any case)
// the same from the 32-byte SHA-256 HA1 (RFC 7616), 65 bytes each.
// Conditional trace lines show the hashed texts, never the session key.
// prefix, when given, receives the hashed start of the request digest,
// from which rspauth continues (DigestPrefix).
void calc_response(const char *algorithm, const char *nonce, const char *cnonce,
                   const unsigned char *stored_ha1, const char *nc, const char *qop,
                   const char *method, const char *uri, char *session_key, char *response,
                   std::optional<DigestPrefix> *prefix = nullptr);

// Writes into target (at least strlen(uri) + 1 bytes) the uri with each
// pair of consecutive backslashes, taken from the left without overlap,
// made one. Returns 1 when a backslash was removed, else 0.
int ie7_alt_uri(const char *uri, char *target);

// Grows the buffers of the Digest directives that have no length limit
// (uri, opaque); tests install one that fails.
extern void *(*digest_value_realloc)(void *, size_t);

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
                                     char *target, size_t target_max_len);

}  // namespace http_auth

#endif
