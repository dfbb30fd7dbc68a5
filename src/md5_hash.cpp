// SPDX-License-Identifier: MIT
// Digest computations of RFC 2617 section 3.2.2 and RFC 7616 section 3.4:
// HA1, the "-sess" session key, the request digest, rspauth and the hashed
// user name, over MD5 (RFC 1321), SHA-256 and SHA-512/256 (FIPS 180-4).
#include "md5_hash.h"

#include <strings.h>

#include <cstring>

#include "md5.h"
#include "precondition.h"
#include "sha2.h"

namespace http_auth {

// ---- H over the algorithm -------------------------------------------------

Hasher::Hasher(DigestAlgorithm algorithm) : algorithm_(algorithm) {
    switch (algorithm_) {
    case DigestAlgorithm::md5:
    case DigestAlgorithm::md5_sess:
        MD5Init_intern(&context_.md5);
        break;
    case DigestAlgorithm::sha256:
    case DigestAlgorithm::sha256_sess:
        sha256_init(&context_.sha256);
        break;
    case DigestAlgorithm::sha512_256:
    case DigestAlgorithm::sha512_256_sess:
        sha512_256_init(&context_.sha512);
        break;
    }
}

Hasher &Hasher::add(std::string_view text) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    size_t length = text.size();
    switch (algorithm_) {
    case DigestAlgorithm::md5:
    case DigestAlgorithm::md5_sess:
        // MD5Update_intern counts in 32 bits.
        while (length > UINT32_MAX) {
            MD5Update_intern(&context_.md5, bytes, UINT32_MAX);
            bytes += UINT32_MAX;
            length -= UINT32_MAX;
        }
        MD5Update_intern(&context_.md5, bytes, static_cast<uint32_t>(length));
        break;
    case DigestAlgorithm::sha256:
    case DigestAlgorithm::sha256_sess:
        sha256_update(&context_.sha256, bytes, length);
        break;
    case DigestAlgorithm::sha512_256:
    case DigestAlgorithm::sha512_256_sess:
        sha512_256_update(&context_.sha512, bytes, length);
        break;
    }
    return *this;
}

void Hasher::finish(unsigned char *digest) {
    switch (algorithm_) {
    case DigestAlgorithm::md5:
    case DigestAlgorithm::md5_sess:
        MD5Final_intern(digest, &context_.md5);
        break;
    case DigestAlgorithm::sha256:
    case DigestAlgorithm::sha256_sess:
        sha256_final(digest, &context_.sha256);
        break;
    case DigestAlgorithm::sha512_256:
    case DigestAlgorithm::sha512_256_sess:
        sha512_256_final(digest, &context_.sha512);
        break;
    }
}

void Hasher::finish_hex(char *text) {
    unsigned char digest[kMaxDigestSize];
    finish(digest);
    bytes_to_hex(digest, digest_size(algorithm_), text);
    explicit_bzero(digest, sizeof digest);
}

void Hasher::wipe() { explicit_bzero(&context_, sizeof context_); }

namespace {

struct AlgorithmName {
    DigestAlgorithm algorithm;
    std::string_view name;
};

// Names must be string literals: digest_algorithm_name hands out data() as a C string and so
// relies on the NUL behind each one.
constexpr AlgorithmName kAlgorithmNames[] = {
    {DigestAlgorithm::md5, "MD5"},
    {DigestAlgorithm::md5_sess, "MD5-sess"},
    {DigestAlgorithm::sha256, "SHA-256"},
    {DigestAlgorithm::sha256_sess, "SHA-256-sess"},
    {DigestAlgorithm::sha512_256, "SHA-512-256"},
    {DigestAlgorithm::sha512_256_sess, "SHA-512-256-sess"},
};

// The sizes are compared first because views need not end in a NUL: equal sizes bound what
// strncasecmp reads. They also keep a prefix from matching, as "MD5" (3) against "MD5-sess" (8).
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- Digest computations over the algorithm -------------------------------

const char *digest_algorithm_name(DigestAlgorithm algorithm) {
    for (const AlgorithmName &entry : kAlgorithmNames) {
        if (entry.algorithm == algorithm) {
            return entry.name.data();
        }
    }
    // Reached only with a value outside the enumerators, since the table has an entry for each of
    // them.
    return "MD5";
}

bool parse_digest_algorithm(std::string_view name, DigestAlgorithm *algorithm) {
    HTTP_AUTH_ASSERT(algorithm);
    for (const AlgorithmName &entry : kAlgorithmNames) {
        if (equals_ignoring_case(name, entry.name)) {
            *algorithm = entry.algorithm;
            return true;
        }
    }
    return false;
}

// RFC 7616 section 3.4.2: A1 = username ":" realm ":" passwd.
void digest_ha1(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                std::string_view password, unsigned char *ha1) {
    HTTP_AUTH_ASSERT(ha1);
    Hasher(algorithm).add(user).colon().add(realm).colon().add(password).finish(ha1);
}

// For "-sess": A1 = H(username ":" realm ":" passwd) ":" nonce ":" cnonce,
// where the inner H enters as its hex text (RFC 7616 section 3.4.2).
void digest_session_key(DigestAlgorithm algorithm, const unsigned char *ha1, std::string_view nonce,
                        std::string_view cnonce, char *session_key) {
    HTTP_AUTH_ASSERT(ha1);
    HTTP_AUTH_ASSERT(session_key);
    const size_t size = digest_size(algorithm);
    if (!is_session_algorithm(algorithm)) {
        bytes_to_hex(ha1, size, session_key);
        return;
    }
    char ha1_hex[kMaxDigestHexSize];
    bytes_to_hex(ha1, size, ha1_hex);
    Hasher(algorithm)
        .add({ha1_hex, 2 * size})
        .colon()
        .add(nonce)
        .colon()
        .add(cnonce)
        .finish_hex(session_key);
    explicit_bzero(ha1_hex, sizeof ha1_hex);
}

// RFC 7616 section 3.4.1 and 3.4.3:
//   A2 = method ":" request-uri [":" H(entity-body)]   (the latter for auth-int)
//   response = KD(H(A1), nonce ":" nc ":" cnonce ":" qop ":" H(A2))   with qop
//   response = KD(H(A1), nonce ":" H(A2))              RFC 2069, without qop
// where KD(secret, data) = H(secret ":" data).
DigestPrefix::DigestPrefix(DigestAlgorithm algorithm, std::string_view session_key,
                           std::string_view nonce, std::string_view nc, std::string_view cnonce,
                           std::string_view qop)
    : hasher_(algorithm), auth_int_(equals_ignoring_case(qop, "auth-int")) {
    hasher_.add(session_key).colon().add(nonce).colon();
    if (!qop.empty()) {
        hasher_.add(nc).colon().add(cnonce).colon().add(qop).colon();
    }
}

void DigestPrefix::finish(std::string_view method, std::string_view uri,
                          std::string_view entity_hash, char *digest) const {
    HTTP_AUTH_ASSERT(digest);
    const DigestAlgorithm algorithm = hasher_.algorithm();
    char ha2_hex[kMaxDigestHexSize];
    {
        Hasher ha2(algorithm);
        ha2.add(method).colon().add(uri);
        if (auth_int_) {
            ha2.colon().add(entity_hash);
        }
        ha2.finish_hex(ha2_hex);
    }
    Hasher rest(hasher_);
    rest.add({ha2_hex, digest_hex_length(algorithm)}).finish_hex(digest);
}

void digest_response(DigestAlgorithm algorithm, std::string_view session_key,
                     std::string_view nonce, std::string_view nc, std::string_view cnonce,
                     std::string_view qop, std::string_view method, std::string_view uri,
                     std::string_view entity_hash, char *response) {
    HTTP_AUTH_ASSERT(response);
    DigestPrefix(algorithm, session_key, nonce, nc, cnonce, qop)
        .finish(method, uri, entity_hash, response);
}

// RFC 7616 section 3.4.4: username = H(unq(username) ":" unq(realm)).
void digest_userhash(DigestAlgorithm algorithm, std::string_view user, std::string_view realm,
                     char *userhash) {
    HTTP_AUTH_ASSERT(userhash);
    Hasher(algorithm).add(user).colon().add(realm).finish_hex(userhash);
}

}  // namespace http_auth

// ---- The exported MD5 forms (RFC 2617) --------------------------------------

namespace {

constexpr size_t kMd5HexDigits = 2 * HTTP_AUTH_MD5_LEN;

// The session key from either the clear password or a stored HA1. Any
// algorithm other than MD5-sess leaves HA1 as it is; whether the algorithm
// is supported is the caller's decision.
void _digest_calc_HA1(const char *pszAlg, const char *pszUserName, const char *pszRealm,
                      const char *pszPassword, const char *pszNonce, const char *pszCNonce,
                      const unsigned char *hashed_passw, char *SessionKey) {
    HTTP_AUTH_ASSERT(pszAlg);
    HTTP_AUTH_ASSERT((pszUserName && pszRealm && pszPassword) || hashed_passw);
    HTTP_AUTH_ASSERT(pszNonce);
    HTTP_AUTH_ASSERT(pszCNonce);
    HTTP_AUTH_ASSERT(!hashed_passw || (!pszUserName && !pszRealm && !pszPassword));
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    if (hashed_passw == nullptr) {
        calc_HA1_shared_secret_intern(pszUserName, pszRealm, pszPassword, ha1);
    } else {
        std::memcpy(ha1, hashed_passw, sizeof ha1);
    }
    const http_auth::DigestAlgorithm algorithm = strcasecmp(pszAlg, "md5-sess") == 0
                                                     ? http_auth::DigestAlgorithm::md5_sess
                                                     : http_auth::DigestAlgorithm::md5;
    http_auth::digest_session_key(algorithm, ha1, pszNonce, pszCNonce, SessionKey);
    explicit_bzero(ha1, sizeof ha1);
}

}  // namespace

extern "C" {

// HA1 = MD5(user ":" realm ":" password), RFC 2617 section 3.2.2.2.
void calc_HA1_shared_secret_intern(const char *pszUserName, const char *pszRealm,
                                   const char *pszPassword, unsigned char *target) {
    HTTP_AUTH_ASSERT(pszUserName);
    HTTP_AUTH_ASSERT(pszRealm);
    HTTP_AUTH_ASSERT(pszPassword);
    http_auth::digest_ha1(http_auth::DigestAlgorithm::md5, pszUserName, pszRealm, pszPassword,
                          target);
}

void digest_calc_HA1_intern(const char *pszAlg, const char *pszUserName, const char *pszRealm,
                            const char *pszPassword, const char *pszNonce, const char *pszCNonce,
                            char *SessionKey) {
    HTTP_AUTH_ASSERT(SessionKey);
    _digest_calc_HA1(pszAlg, pszUserName, pszRealm, pszPassword, pszNonce, pszCNonce, nullptr,
                     SessionKey);
}

void dig_calc_HA1_w_hashed_passw_intern(const char *pszAlg, const char *pszNonce,
                                        const char *pszCNonce, const unsigned char *hashed_passw,
                                        char *SessionKey) {
    HTTP_AUTH_ASSERT(SessionKey);
    _digest_calc_HA1(pszAlg, nullptr, nullptr, nullptr, pszNonce, pszCNonce, hashed_passw,
                     SessionKey);
}

// The MD5 request digest; HA1 and, for qop "auth-int", HEntity are read for
// exactly 32 characters.
void digest_calc_response_intern(const char *HA1, const char *pszNonce, const char *pszNonceCount,
                                 const char *pszCNonce, const char *pszQop, const char *pszMethod,
                                 const char *pszDigestUri, const char *HEntity, char *Response) {
    HTTP_AUTH_ASSERT(pszNonce);
    HTTP_AUTH_ASSERT(pszNonceCount);
    HTTP_AUTH_ASSERT(pszCNonce);
    HTTP_AUTH_ASSERT(pszQop);
    HTTP_AUTH_ASSERT(pszMethod);
    HTTP_AUTH_ASSERT(pszDigestUri);
    HTTP_AUTH_ASSERT(Response);
    std::string_view entity_hash;
    if (strcasecmp(pszQop, "auth-int") == 0) {
        HTTP_AUTH_ASSERT(HEntity);
        entity_hash = std::string_view(HEntity, kMd5HexDigits);
    }
    http_auth::digest_response(http_auth::DigestAlgorithm::md5, {HA1, kMd5HexDigits}, pszNonce,
                               pszNonceCount, pszCNonce, pszQop, pszMethod, pszDigestUri,
                               entity_hash, Response);
}

}  // extern "C"
