// SPDX-License-Identifier: MIT
// Module boundary of md5: MD5 (RFC 1321) and the hex text form of digests.
//
// The MD5 functions and the 16-byte hex conversions are exported and
// declared in http_auth_intern.h. What follows is internal to the library:
// the same conversions for digests of any size (the SHA-2 digests of RFC
// 7616 have 32 bytes). No shared state: safe in any thread.
#ifndef HTTP_AUTH_MD5_H
#define HTTP_AUTH_MD5_H

#include <cstddef>
#include <string_view>

#include "http_auth_intern.h"

namespace http_auth {

// The value of a hex digit of either case, or -1.
int hex_value(char c);

// Writes the 2 * size lowercase hex digits of bytes (high nibble first)
// and a NUL: 2 * size + 1 bytes.
void bytes_to_hex(const unsigned char *bytes, size_t size, char *text);

// Reads the first 2 * size characters of text as hex digits (either case)
// into size bytes. Returns false, and leaves bytes unchanged, when text is
// shorter or any of those characters is not a hex digit (no sign, no
// white space: unlike hex_to_byte_vect_intern, which follows strtol).
bool hex_to_bytes(std::string_view text, unsigned char *bytes, size_t size);

}  // namespace http_auth

#endif
