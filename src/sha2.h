// SPDX-License-Identifier: MIT
// Module boundary of sha2: SHA-256 and SHA-512/256 (FIPS 180-4), the
// hashes of the Digest algorithms "SHA-256" and "SHA-512-256" of RFC 7616.
//
// Internal to the library (nothing here is exported). The interface follows
// the MD5 one: a context owned by the caller, init, any number of updates
// (length 0 allowed), then final, which writes the digest (target first)
// and overwrites the whole context with zero bytes; the context must be
// initialised again before further use. No shared state and no lock: any
// number of threads may use separate contexts at once.
#ifndef HTTP_AUTH_SHA2_H
#define HTTP_AUTH_SHA2_H

#include <cstddef>
#include <cstdint>

namespace http_auth {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha512_256DigestSize = 32;

struct Sha256Context {
    uint32_t state[8];
    uint64_t length;  // bytes taken so far (the message is below 2^61 bytes)
    unsigned char buffer[64];
};

// SHA-512/256 runs the SHA-512 compression from its own initial values and
// keeps the first 256 bits; it is neither SHA-512 cut short nor SHA-256.
struct Sha512Context {
    uint64_t state[8];
    uint64_t length;  // bytes taken so far
    unsigned char buffer[128];
};

void sha256_init(Sha256Context *context);
void sha256_update(Sha256Context *context, const unsigned char *input, size_t length);
void sha256_final(unsigned char digest[kSha256DigestSize], Sha256Context *context);

void sha512_256_init(Sha512Context *context);
void sha512_256_update(Sha512Context *context, const unsigned char *input, size_t length);
void sha512_256_final(unsigned char digest[kSha512_256DigestSize], Sha512Context *context);

}  // namespace http_auth

#endif
