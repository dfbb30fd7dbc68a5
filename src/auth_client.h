// SPDX-License-Identifier: MIT
// Module boundary of auth_client: the session records of the client side
// and the challenge steps that build on them. The exported entry points are
// declared in http_auth.h; what follows is shared with the tests only.
#ifndef HTTP_AUTH_AUTH_CLIENT_H
#define HTTP_AUTH_AUTH_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "http_auth.h"
#include "http_auth_intern.h"
#include "md5_hash.h"

namespace http_auth {

// Slots of the two session records.
constexpr int kProxySlot = http_auth_client_proxy;   // Proxy-Authenticate / Proxy-Authorization
constexpr int kServerSlot = http_auth_client_server;  // WWW-Authenticate / Authorization

// The limits of the server side: user names of up to 128 characters,
// passwords of 1 to 127 bytes.
constexpr size_t kClientUserFieldSize = 129;
constexpr size_t kClientPasswordFieldSize = 128;
// The raw HA1 of the longest digest (SHA-256 and SHA-512/256: 32 bytes).
constexpr size_t kClientCredentialsSize = kMaxDigestSize;
// 64 hex digits of a SHA-2 digest and a NUL.
constexpr size_t kClientHashHexSize = kMaxDigestHexSize;
// A server's nonce and opaque: up to 1023 characters each.
constexpr size_t kClientValueFieldSize = 1024;
// A server's realm: up to 255 characters.
constexpr size_t kClientRealmSize = 256;
// The client nonce: 128 random bits as 32 lowercase hex digits.
constexpr size_t kClientNonceBytes = 16;
constexpr size_t kClientNonceSize = 2 * kClientNonceBytes + 1;
constexpr size_t kClientQopSize = 9;
// "SHA-512-256-sess", the longest algorithm name of RFC 7616, and a NUL.
constexpr size_t kClientAlgorithmSize = 17;
// Base64 of the longest "user:password" (128 + 1 + 127 bytes) and a NUL.
constexpr size_t kClientBasicCredentialsSize =
    4 * (((kClientUserFieldSize - 1) + 1 + (kClientPasswordFieldSize - 1) + 2) / 3) + 1;

// One client session: the credentials of a slot or a session handle, its
// Digest session and the server nonce in use. The slot records are guarded
// by global_mutex_intern; a handle belongs to the thread that uses it.
struct client_data {
    uint32_t nc;     // requests sent with the current nonce, this one included
    int8_t scheme;   // last challenge: -1 none yet, 0 Digest, 1 Basic
    char username[kClientUserFieldSize];
    char passwd[kClientPasswordFieldSize];
    // Digest only: the raw HA1 = H(username ":" realm ":" passwd) of the
    // session's algorithm and realm (16 bytes for MD5, 32 for SHA-256 and
    // SHA-512/256, the rest zero). The session counts as set up while the
    // first byte is not 0.
    unsigned char credentials[kClientCredentialsSize];
    // Session key text (32 or 64 hex digits) for the nonce in use.
    char session_key[kClientHashHexSize];
    char cnonce[kClientNonceSize];
    char nonce[kClientValueFieldSize];
    char realm[kClientRealmSize];
    char qop[kClientQopSize];
    char algorithm[kClientAlgorithmSize];
    char opaque[kClientValueFieldSize];
    // The algorithm of the session (MD5 when the challenge named none).
    DigestAlgorithm digest_algorithm;
    // When the session's challenge asked for userhash=true (RFC 7616
    // section 3.4.4): the hex of H(username ":" realm), which the answer
    // sends as its username. Empty otherwise.
    char hashed_user[kClientHashHexSize];
    // Basic only: Base64 of username ":" passwd, NUL-terminated, made at the
    // first Basic answer. Kept apart from the Digest HA1 so that neither
    // scheme's value is ever sent under the other.
    char basic_credentials[kClientBasicCredentialsSize];
    // A nonce has been taken since initialisation. Kept apart from the nonce
    // text because a server may send an empty nonce, which must then count
    // as the nonce in use for the requests that follow.
    bool nonce_in_use;
    // The nonce of the last Digest challenge answered, as received. A
    // challenge with another nonce starts the session afresh; the nonce in
    // use may differ from it once a nextnonce was taken up.
    char challenge_nonce[kClientValueFieldSize];
    // A Digest line was built since initialisation: from then on no Basic
    // challenge is answered, so that an injected Basic-only 401 cannot
    // obtain the password.
    bool digest_answered;
    // http_auth_init_client gave this slot its credentials.
    bool initialised;
};

// The record of a slot (kProxySlot or kServerSlot).
client_data *client_record(int proxy_or_server);

// Fills data with the credentials and empties its session; false (logged)
// for a user name above 128 characters or holding a control character, or
// a password that is empty or above 127 bytes. Takes global_mutex_intern.
bool init_client_data(client_data *data, const char *username, const char *passwd);

// scheme 0 when one of the challenges of the text is Digest, else 1 when
// one is Basic; -1 (scheme unchanged) when none is either.
int set_auth_scheme(const char *authentication_challenge, client_data *data);

// Sets the Digest session up from the first Digest challenge of the text:
// realm, algorithm, qop, opaque and HA1. 0, or -1 (logged) on failure; the
// record is then unchanged.
int init_digest_session(const char *authentication_challenge, client_data *data);

// Takes the nonce to use from the first Digest challenge of the text (or
// its first challenge): a challenge with a nonce other than that of the
// last challenge answered starts afresh with its nonce (nc 1), whatever
// authentication_info holds. For the same challenge again, the nextnonce
// of authentication_info (when given, not empty and not the nonce in use)
// replaces the nonce (nc 1); otherwise the nonce in use stays and nc
// climbs. 0 a new nonce, 1 the nonce in use again, -1 unreadable or
// holding a control character (logged; the record is then unchanged).
int set_nonce(const char *authentication_info, const char *authentication_challenge,
              client_data *data);

// Writes a new client nonce: 128 bits from the kernel (getrandom, else
// /dev/urandom) as 32 lowercase hex digits. No lock, no shared state.
// False (logged, the cnonce emptied) when neither source gives bytes.
bool generate_cnonce(client_data *data);

// Where generate_cnonce gets its bytes; tests replace it to see the
// fallback and the failure. Same contract as getrandom(2) without flags.
using RandomSource = ssize_t (*)(void *buffer, size_t length, unsigned int flags);
extern RandomSource random_source;

// The allocator of session handles (malloc's contract); tests install one
// that fails.
using SessionAllocator = void *(*)(size_t size);
extern SessionAllocator session_allocator;
// Its counterpart (free's contract); tests install one that looks at the
// memory before it goes back.
using SessionDeallocator = void (*)(void *memory);
extern SessionDeallocator session_deallocator;

}  // namespace http_auth

#endif
