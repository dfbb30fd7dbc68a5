// SPDX-License-Identifier: MIT
// Buffer sizes of the examples: the sizes that always suffice for what
// the library writes (README.md, "Buffer sizes"). A smaller buffer works
// for common clients, but a hostile or unusual peer can then make a call
// fail with http_auth_mem_target_too_small.
#ifndef HTTP_AUTH_EXAMPLES_BUFFER_SIZES_H
#define HTTP_AUTH_EXAMPLES_BUFFER_SIZES_H

#include <cstddef>

namespace example {

// http_auth_server_www_auth: both challenges with the longest realm (39
// characters) take 227 bytes, 401 when DIGEST_ALGORITHMS=sha256_md5 adds
// the SHA-256 challenge.
constexpr size_t kChallengeSize = 512;

// Authentication-Info of http_auth_server_auth_request: a nextnonce and
// the longest client nonce the library reads (1023 characters) take 1181
// bytes.
constexpr size_t kAuthInfoSize = 1280;

// The user of http_auth_server_auth_request: a Digest user name has at
// most 128 characters (129 bytes); a Basic one comes from credentials
// that decode to at most 499 bytes (user, colon, password), so 499 bytes.
constexpr size_t kUserSize = 512;

// A client's Authorization or Proxy-Authorization line: at most 2808
// bytes besides the URI (a realm of 255 characters, a user name of 128
// all escaped, nonce and opaque of 1023 characters each, SHA-512-256-sess,
// qop); a Basic line at most 372.
constexpr size_t client_line_size(size_t uri_length) { return 2816 + uri_length; }

}  // namespace example

#endif
