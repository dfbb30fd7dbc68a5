// SPDX-License-Identifier: MIT
// Challenges (RFC 2617 sections 2 and 3.2.1, RFC 7616 section 3.3): the
// WWW-Authenticate header of a 401 reply.
#include "http_auth.h"

#include <cstring>

#include "core.h"
#include "header_piece.h"
#include "header_value.h"
#include "nonce.h"
#include "server_config.h"
#include "server_lifecycle.h"
#include "trace.h"
#include "trace_batch.h"

namespace {

using http_auth::check_policy_and_log;
using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_digest_sha256;
using http_auth::gl_init_done;
using http_auth::gl_qop_used;
using http_auth::HeaderPiece;
using http_auth::HeaderWriter;

constexpr const char kChallengeFunction[] = "http_auth_server_www_auth";

constexpr HeaderPiece kWwwAuthField{"WWW-Authenticate: ", 19};
constexpr HeaderPiece kDigestRealm{"Digest realm=", 14};
constexpr HeaderPiece kNonceParam{", nonce=", 9};
constexpr HeaderPiece kStaleTrue{", stale=TRUE",
                                 12};  // 12: no spare byte, required (see HeaderPiece)
constexpr HeaderPiece kStaleFalse{", stale=FALSE", 13};  // likewise
constexpr HeaderPiece kQopParam{", qop=\"auth\"", 13};
constexpr HeaderPiece kChallengeBreak{"\r\n", 3};
constexpr HeaderPiece kBasicRealm{"Basic realm=", 13};
// RFC 7616 section 3.3; the MD5 challenge names no algorithm.
constexpr HeaderPiece kAlgorithmSha256{", algorithm=SHA-256", 20};

bool add_realm(HeaderWriter &header) {
    const char *realm = get_realm_string_intern();
    return header.add_quoted(realm, std::strlen(realm));
}

// One Digest challenge. The nonce is made when the first challenge
// reaches it (nonce[0] is NUL until then) and shared by the next one, so
// that a client's counts run in one window whichever it answers; it stays
// issued even when a later piece does not fit. algorithm: null for MD5.
bool add_digest_challenge(HeaderWriter &header, bool stale, const HeaderPiece *algorithm,
                          char (&nonce)[HTTP_AUTH_NONCE_SIZE]) {
    if (!header.add(kWwwAuthField)) {
        return false;
    }
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Add Digest challenge.");
    if (!header.add(kDigestRealm) || !add_realm(header) || !header.add(kNonceParam)) {
        return false;
    }
    if (nonce[0] == '\0') {
        get_new_nonce_val_intern(nonce);
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "nonce is <%s>", nonce);
    }
    if (!header.add_quoted(nonce, HTTP_AUTH_NONCE_SIZE)) {
        return false;
    }
    if (algorithm != nullptr && !header.add(*algorithm)) {
        return false;
    }
    if (stale) {
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Preparing 401, stale=TRUE");
    } else {
        HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Preparing 401, stale=FALSE");
    }
    if (!header.add(stale ? kStaleTrue : kStaleFalse)) {
        return false;
    }
    return gl_qop_used == 0 || header.add(kQopParam);
}

// The Digest challenges: SHA-256 first when it is offered (it needs qop),
// then MD5. After a refused SHA-256 answer MD5 alone, marked stale so that
// the client answers it without asking its user again.
bool add_digest_challenges(HeaderWriter &header, http_auth_result last_res) {
    const bool md5_only = last_res == http_auth_retry_md5;
    const bool stale = last_res == http_auth_stale_nonce || md5_only;
    char nonce[HTTP_AUTH_NONCE_SIZE] = "";
    if (!md5_only && gl_digest_sha256 != 0 && gl_qop_used != 0 &&
        (!add_digest_challenge(header, stale, &kAlgorithmSha256, nonce) ||
         !header.add(kChallengeBreak))) {
        return false;
    }
    return add_digest_challenge(header, stale, nullptr, nonce);
}

// after_digest: a Digest challenge stands before it.
bool add_basic_challenge(HeaderWriter &header, bool after_digest) {
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "Add Basic challenge.");
    if (after_digest && !header.add(kChallengeBreak)) {
        return false;
    }
    return header.add(kWwwAuthField) && header.add(kBasicRealm) && add_realm(header);
}

// Runs without global_mutex_intern: the policy re-read and the nonce issue
// take it for themselves. The policy is read once, so that a re-read by
// another thread meanwhile cannot give a header of two policies.
http_auth_result build_challenge(char *target, size_t size, http_auth_result last_res) {
    // A policy that allows no scheme has nothing to offer; the server side
    // stays started and the re-read is tried again next time.
    if (check_policy_and_log() != 0) {
        return http_auth_fatal;
    }
    // A target of size 0 cannot even hold the empty text.
    if (target == nullptr || size == 0) {
        return http_auth_bad_input;
    }
    HeaderWriter header(target, size);
    const bool digest = gl_digest_allowed != 0;
    const bool basic = gl_basic_allowed != 0;
    if (digest && !add_digest_challenges(header, last_res)) {
        return http_auth_mem_target_too_small;
    }
    if (basic && !add_basic_challenge(header, digest)) {
        return http_auth_mem_target_too_small;
    }
    HTTP_AUTH_TRACE_COND_AS(kChallengeFunction, "www-auth header: %s", target);
    return http_auth_ok;
}

}  // namespace

extern "C" {

http_auth_result http_auth_server_www_auth(char *target, size_t target_max_len,
                                           http_auth_result last_res) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    if constexpr (http_auth::debug_list_contains(__func__)) {
        HTTP_AUTH_TRACE("Enter. target_max_len %zu, last_res %s", target_max_len,
                        http_auth_translated_error(last_res));
    } else {
        HTTP_AUTH_TRACE("Enter. target_max_len %zu", target_max_len);
    }
    http_auth_result res = http_auth_not_initialized;
    if (gl_init_done != 0) {
        res = build_challenge(target, target_max_len, last_res);
        HTTP_AUTH_TRACE("Leave");
    }
    if (res != http_auth_ok) {
        HTTP_AUTH_TRACE_COND("Failed building WWW-Authenticate header: Error %d - %s", res,
                             http_auth_translated_error(res));
    }
    return res;
}

}  // extern "C"
