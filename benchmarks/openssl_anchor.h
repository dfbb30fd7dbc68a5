// SPDX-License-Identifier: MIT
// OpenSSL's hashes as the anchor that the library's own are measured
// against in the same run. Kept in a translation unit of its own: OpenSSL's
// MD5_CTX and the library's have the same name.
#ifndef HTTP_AUTH_BENCH_OPENSSL_ANCHOR_H
#define HTTP_AUTH_BENCH_OPENSSL_ANCHOR_H

#include <cstddef>

namespace bench_anchor {

// MD5 of size bytes at data into 16 bytes at digest (OpenSSL's MD5(), which
// is MD5_Init, MD5_Update and MD5_Final).
void openssl_md5(const unsigned char *data, size_t size, unsigned char *digest);

// SHA-256 and SHA-512/256 through OpenSSL's low-level functions
// (32 bytes at digest).
void openssl_sha256(const unsigned char *data, size_t size, unsigned char *digest);
void openssl_sha512_256(const unsigned char *data, size_t size, unsigned char *digest);

}  // namespace bench_anchor

#endif
