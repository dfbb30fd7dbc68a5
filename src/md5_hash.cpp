// Digest computations of RFC 2617 section 3.2.2: HA1, the MD5-sess session
// key and the request digest, all on MD5 of RFC 1321.
#include "md5_hash.h"

#include <strings.h>

#include <cassert>
#include <cstring>

namespace {

constexpr size_t kHexDigits = 2 * HTTP_AUTH_MD5_LEN;

void hash_bytes(MD5_CTX *context, const char *text, size_t length) {
    MD5Update_intern(context, reinterpret_cast<const unsigned char *>(text),
                     static_cast<uint32_t>(length));
}

// Texts are hashed without their terminating NUL.
void hash_text(MD5_CTX *context, const char *text) {
    hash_bytes(context, text, std::strlen(text));
}

void hash_colon(MD5_CTX *context) { hash_bytes(context, ":", 1); }

// Finishes the context and writes the 32 hex digits and a NUL to text.
void final_to_hex(MD5_CTX *context, char *text) {
    unsigned char digest[HTTP_AUTH_MD5_LEN];
    MD5Final_intern(digest, context);
    byte_vect_to_hex_intern(digest, text);
}

// RFC 2617 section 3.2.2.2, algorithm "MD5-sess":
// A1 = H(user ":" realm ":" passwd) ":" nonce ":" cnonce, where the inner
// H() enters as its 32-digit hex text.
void derive_session_ha1(unsigned char ha1[HTTP_AUTH_MD5_LEN], const char *pszNonce,
                        const char *pszCNonce) {
    char ha1_hex[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(ha1, ha1_hex);
    MD5_CTX context;
    MD5Init_intern(&context);
    hash_bytes(&context, ha1_hex, kHexDigits);
    hash_colon(&context);
    hash_text(&context, pszNonce);
    hash_colon(&context);
    hash_text(&context, pszCNonce);
    MD5Final_intern(ha1, &context);
    explicit_bzero(ha1_hex, sizeof ha1_hex);
}

// The session key from either the clear password or a stored HA1. Any
// algorithm other than MD5-sess leaves HA1 as it is; whether the algorithm
// is supported is the caller's decision.
void _digest_calc_HA1(const char *pszAlg, const char *pszUserName, const char *pszRealm,
                      const char *pszPassword, const char *pszNonce,
                      const char *pszCNonce, const unsigned char *hashed_passw,
                      char *SessionKey) {
    assert(pszAlg);
    assert((pszUserName && pszRealm && pszPassword) || hashed_passw);
    assert(pszNonce);
    assert(pszCNonce);
    assert(!hashed_passw || (!pszUserName && !pszRealm && !pszPassword));
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    if (hashed_passw == nullptr) {
        calc_HA1_shared_secret_intern(pszUserName, pszRealm, pszPassword, ha1);
    } else {
        std::memcpy(ha1, hashed_passw, sizeof ha1);
    }
    if (strcasecmp(pszAlg, "md5-sess") == 0) {
        derive_session_ha1(ha1, pszNonce, pszCNonce);
    }
    byte_vect_to_hex_intern(ha1, SessionKey);
    explicit_bzero(ha1, sizeof ha1);
}

// H(A2) as hex text; the entity hash enters only for qop "auth-int".
void calc_ha2(const char *pszMethod, const char *pszDigestUri, const char *pszQop,
              const char *HEntity, char *ha2_hex) {
    MD5_CTX context;
    MD5Init_intern(&context);
    hash_text(&context, pszMethod);
    hash_colon(&context);
    hash_text(&context, pszDigestUri);
    if (strcasecmp(pszQop, "auth-int") == 0) {
        assert(HEntity);
        hash_colon(&context);
        hash_bytes(&context, HEntity, kHexDigits);
    }
    final_to_hex(&context, ha2_hex);
}

}  // namespace

extern "C" {

// HA1 = MD5(user ":" realm ":" password), RFC 2617 section 3.2.2.2.
void calc_HA1_shared_secret_intern(const char *pszUserName, const char *pszRealm,
                                   const char *pszPassword, unsigned char *target) {
    assert(pszUserName);
    assert(pszRealm);
    assert(pszPassword);
    MD5_CTX context;
    MD5Init_intern(&context);
    hash_text(&context, pszUserName);
    hash_colon(&context);
    hash_text(&context, pszRealm);
    hash_colon(&context);
    hash_text(&context, pszPassword);
    MD5Final_intern(target, &context);
}

void digest_calc_HA1_intern(const char *pszAlg, const char *pszUserName,
                            const char *pszRealm, const char *pszPassword,
                            const char *pszNonce, const char *pszCNonce,
                            char *SessionKey) {
    assert(SessionKey);
    _digest_calc_HA1(pszAlg, pszUserName, pszRealm, pszPassword, pszNonce, pszCNonce,
                     nullptr, SessionKey);
}

void dig_calc_HA1_w_hashed_passw_intern(const char *pszAlg, const char *pszNonce,
                                        const char *pszCNonce,
                                        const unsigned char *hashed_passw,
                                        char *SessionKey) {
    assert(SessionKey);
    _digest_calc_HA1(pszAlg, nullptr, nullptr, nullptr, pszNonce, pszCNonce,
                     hashed_passw, SessionKey);
}

// RFC 2617 section 3.2.2.1 and 3.2.2.3:
//   A2 = method ":" digest-uri [":" H(entity-body)]   (the latter for auth-int)
//   response = KD(HA1, nonce ":" nc ":" cnonce ":" qop ":" H(A2))   with qop
//   response = KD(HA1, nonce ":" H(A2))                RFC 2069, without qop
// where KD(secret, data) = H(secret ":" data).
void digest_calc_response_intern(const char *HA1, const char *pszNonce,
                                 const char *pszNonceCount, const char *pszCNonce,
                                 const char *pszQop, const char *pszMethod,
                                 const char *pszDigestUri, const char *HEntity,
                                 char *Response) {
    assert(pszNonce);
    assert(pszNonceCount);
    assert(pszCNonce);
    assert(pszQop);
    assert(pszMethod);
    assert(pszDigestUri);
    assert(Response);
    char ha2_hex[HTTP_AUTH_HASHHEX_SIZE];
    calc_ha2(pszMethod, pszDigestUri, pszQop, HEntity, ha2_hex);

    MD5_CTX context;
    MD5Init_intern(&context);
    hash_bytes(&context, HA1, kHexDigits);
    hash_colon(&context);
    hash_text(&context, pszNonce);
    hash_colon(&context);
    if (*pszQop != '\0') {
        hash_text(&context, pszNonceCount);
        hash_colon(&context);
        hash_text(&context, pszCNonce);
        hash_colon(&context);
        hash_text(&context, pszQop);
        hash_colon(&context);
    }
    hash_bytes(&context, ha2_hex, kHexDigits);
    final_to_hex(&context, Response);
}

}  // extern "C"
