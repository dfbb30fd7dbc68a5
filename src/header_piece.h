// SPDX-License-Identifier: MIT
// The fixed pieces of the headers that the server builds (the challenge
// and Authentication-Info), appended with the bounded appenders.
#ifndef HTTP_AUTH_HEADER_PIECE_H
#define HTTP_AUTH_HEADER_PIECE_H

#include <cstddef>
#include <cstring>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// One fixed piece of a header and the count that the bounded append checks
// against the room left. Required as they are: most counts reserve one byte
// beyond the text, the two stale pieces reserve none. Which target sizes
// give http_auth_mem_target_too_small depends on them, and callers size
// their buffers by it; do not make them regular. The nonce likewise
// reserves HTTP_AUTH_NONCE_SIZE (its 46 characters and one more).
struct HeaderPiece {
    const char *text;
    size_t count;
};

// Appends one fixed piece; false when it does not fit.
inline bool add_piece(char *target, size_t size, const HeaderPiece &piece) {
    return target_add_intern(target, size, piece.text, piece.count) == http_auth_ok;
}

inline bool add_quoted(char *target, size_t size, const char *value, size_t count) {
    return target_add_in_qt_intern(target, size, value, count) == http_auth_ok;
}

inline bool add_realm(char *target, size_t size) {
    const char *realm = get_realm_string_intern();
    return add_quoted(target, size, realm, std::strlen(realm));
}

}  // namespace http_auth

#endif
