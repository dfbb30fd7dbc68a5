// SPDX-License-Identifier: MIT
// Boundary of the server's Authentication-Info construction (RFC 2617
// section 3.2.3), for the Digest check and the tests.
#ifndef HTTP_AUTH_SERVER_AUTH_INFO_H
#define HTTP_AUTH_SERVER_AUTH_INFO_H

#include <cstddef>

#include "http_auth.h"
#include "md5_hash.h"

namespace http_auth {

// What the header of one answer is made of; texts of the request, with
// with_next_nonce decided once (nonce_is_old), so that the size checked
// before the nonce is judged is the size written after.
struct AuthInfoRequest {
    const char *nonce;
    const char *qop;
    const char *cnonce;
    const char *nc;
    const char *uri;
    const char *session_key;
    DigestAlgorithm algorithm;
    bool with_next_nonce;
    // The hashed start of the accepted request digest, which rspauth
    // shares; null: rspauth is hashed whole.
    const DigestPrefix *prefix;
};

// True when the nonce has lived more than three quarters of the nonce
// lifetime, so the client should switch to a new one before it expires.
bool nonce_is_old(const char *nonce);
// The same at the uptime now (get_uptime_intern) that the caller read.
bool nonce_is_old_at(const char *nonce, unsigned long now);

// True when the header of req fits a target of size bytes, judged by
// building it with stand-ins of the same lengths for the nextnonce and
// rspauth: nothing is issued, hashed or counted.
bool auth_info_fits(const AuthInfoRequest &req, size_t size);

// The header of req into target, with a new nonce as nextnonce when one is
// due. Its size was checked before (auth_info_fits), or this is the older
// entry point, which checks it by building.
http_auth_result write_auth_info(const AuthInfoRequest &req, char *target, size_t target_max_len);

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

}  // namespace http_auth

#endif
