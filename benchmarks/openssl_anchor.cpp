// SPDX-License-Identifier: MIT
// The low-level interface is deprecated in OpenSSL 3 but is still the
// fastest way in: EVP's per-call fetch would add its own overhead at small
// sizes and flatter the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_anchor.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

namespace bench_anchor {

void openssl_md5(const unsigned char *data, size_t size, unsigned char *digest) {
    MD5(data, size, digest);
}

// SHA256() of OpenSSL 3 goes through EVP with a fetch on every call; the
// context functions do not.
void openssl_sha256(const unsigned char *data, size_t size, unsigned char *digest) {
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data, size);
    SHA256_Final(digest, &context);
}

// SHA-512/256 has no one-shot function of its own; SHA512_CTX with the
// FIPS 180-4 initial values goes through the SHA-512 compression.
void openssl_sha512_256(const unsigned char *data, size_t size, unsigned char *digest) {
    static constexpr SHA_LONG64 kInitial[8] = {
        0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL, 0x963877195940eabdULL,
        0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL, 0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL};
    SHA512_CTX context;
    SHA512_Init(&context);
    std::memcpy(context.h, kInitial, sizeof kInitial);
    context.md_len = 32;
    SHA512_Update(&context, data, size);
    unsigned char full[64];
    SHA512_Final(full, &context);
    std::memcpy(digest, full, 32);
}

}  // namespace bench_anchor
