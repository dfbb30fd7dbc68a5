// SPDX-License-Identifier: MIT
// Module boundary of md5_hash: the Digest computations of RFC 2617 and RFC
// 7616 (HA1, session keys, request digests, rspauth and userhash).
//
// The exported MD5 functions (calc_HA1_shared_secret_intern,
// digest_calc_HA1_intern, dig_calc_HA1_w_hashed_passw_intern,
// digest_calc_response_intern) are declared in http_auth_intern.h. What
// follows is internal to the library: the same computations for each
// algorithm of RFC 7616 section 3.3, where H is MD5, SHA-256 or SHA-512/256
// and its text form is lowercase hex (32 digits for MD5, 64 for the others).
//
// Texts are passed as views and hashed exactly as given (no trimming, no
// change of case, no quotes). Text targets receive digest_hex_length(a)
// digits and a NUL; kMaxDigestHexSize bytes always suffice. Pure
// computations: no shared state, no lock, no trace; safe in any thread.
#ifndef HTTP_AUTH_MD5_HASH_H
#define HTTP_AUTH_MD5_HASH_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_auth_intern.h"
#include "sha2.h"

namespace http_auth {

// The values of the "algorithm" directive (RFC 7616 section 3.3).
enum class DigestAlgorithm : uint8_t {
    md5,
    md5_sess,
    sha256,
    sha256_sess,
    sha512_256,
    sha512_256_sess,
};

inline constexpr size_t kMaxDigestSize = 32;
inline constexpr size_t kMaxDigestHexSize = 2 * kMaxDigestSize + 1;

// Bytes of H's raw output: 16 for MD5 and MD5-sess, 32 for the others.
constexpr size_t digest_size(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::md5 || algorithm == DigestAlgorithm::md5_sess
               ? HTTP_AUTH_MD5_LEN
               : 32;
}

// Hex digits of H's text form: 32 or 64.
constexpr size_t digest_hex_length(DigestAlgorithm algorithm) { return 2 * digest_size(algorithm); }

// True for the "-sess" forms, whose session key binds the nonces.
constexpr bool is_session_algorithm(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::md5_sess || algorithm == DigestAlgorithm::sha256_sess ||
           algorithm == DigestAlgorithm::sha512_256_sess;
}

// The directive value as RFC 7616 writes it: "MD5", "MD5-sess", "SHA-256",
// "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess".
const char *digest_algorithm_name(DigestAlgorithm algorithm);

// Matches name against those six values without regard to ASCII case.
// Returns false for any other text, the empty one included (a missing
// directive means MD5; that is the caller's decision).
bool parse_digest_algorithm(std::string_view name, DigestAlgorithm *algorithm);

// One running hash of the algorithm's H. finish() clears the context. A
// copy continues the same hash on its own (DigestPrefix).
class Hasher {
public:
    explicit Hasher(DigestAlgorithm algorithm);
    Hasher(const Hasher &) = default;
    Hasher &operator=(const Hasher &) = delete;

    Hasher &add(std::string_view text);
    Hasher &colon() { return add(":"); }
    // Writes digest_size(algorithm) raw bytes.
    void finish(unsigned char *digest);
    // Writes the hex text and a NUL.
    void finish_hex(char *text);
    // Clears the context without a digest.
    void wipe();
    DigestAlgorithm algorithm() const { return algorithm_; }

private:
    DigestAlgorithm algorithm_;
    union {
        MD5_CTX md5;
        Sha256Context sha256;
        Sha512Context sha512;
    } context_;
};

// The start that a request digest and its rspauth share (RFC 7616
// sections 3.4.1 and 3.5): KD's secret and the data before H(A2), that is
// session_key ":" nonce ":" nc ":" cnonce ":" qop ":" with a qop and
// session_key ":" nonce ":" without. Hashed once; each finish() continues
// from a copy, so a check and its rspauth hash their common first block
// once. Holds state derived from the session key: wiped with the object.
class DigestPrefix {
public:
    DigestPrefix(DigestAlgorithm algorithm, std::string_view session_key, std::string_view nonce,
                 std::string_view nc, std::string_view cnonce, std::string_view qop);
    DigestPrefix(const DigestPrefix &) = delete;
    DigestPrefix &operator=(const DigestPrefix &) = delete;
    ~DigestPrefix() { hasher_.wipe(); }
    // The digest text (digest_hex_length digits and a NUL) for A2 = method
    // ":" uri, followed by ":" entity_hash when qop is "auth-int" without
    // regard to case.
    void finish(std::string_view method, std::string_view uri, std::string_view entity_hash,
                char *digest) const;

private:
    Hasher hasher_;
    bool auth_int_;
};

// HA1 = H(user ":" realm ":" password), digest_size(algorithm) raw bytes:
// the secret that the password file stores. A "-sess" algorithm gives the
// same value as its base.
void digest_ha1(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                std::string_view password, unsigned char *ha1);

// The session key text from a raw HA1 of digest_size(algorithm) bytes:
// hex(HA1), or for a "-sess" algorithm hex(H(hex(HA1) ":" nonce ":"
// cnonce)) (RFC 7616 section 3.4.2). The nonces are not used otherwise.
void digest_session_key(DigestAlgorithm algorithm, const unsigned char *ha1, std::string_view nonce,
                        std::string_view cnonce, char *session_key);

// The request digest of RFC 7616 section 3.4.1 (RFC 2617 section 3.2.2.1):
//   response = H(session_key ":" nonce ":" nc ":" cnonce ":" qop ":" H(A2))
// when qop is not empty (any text, hashed as given), and
//   response = H(session_key ":" nonce ":" H(A2))    (RFC 2069)
// when it is; A2 = method ":" uri, followed by ":" entity_hash when qop is
// "auth-int" without regard to case (entity_hash is then the hex text of
// H(entity-body); it is not read otherwise).
void digest_response(DigestAlgorithm algorithm, std::string_view session_key,
                     std::string_view nonce, std::string_view nc, std::string_view cnonce,
                     std::string_view qop, std::string_view method, std::string_view uri,
                     std::string_view entity_hash, char *response);

// "rspauth" of Authentication-Info (RFC 7616 section 3.5): the request
// digest with an empty method, so A2 = ":" uri.
inline void digest_rspauth(DigestAlgorithm algorithm, std::string_view session_key,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop, std::string_view uri, std::string_view entity_hash,
                           char *rspauth) {
    digest_response(algorithm, session_key, nonce, nc, cnonce, qop, {}, uri, entity_hash, rspauth);
}

// The hashed user name of RFC 7616 section 3.4.4: hex(H(user ":" realm)).
void digest_userhash(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                     char *userhash);

}  // namespace http_auth

#endif
