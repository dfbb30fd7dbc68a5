// SPDX-License-Identifier: MIT
// The fixed pieces of the headers that the server builds (the challenge
// and Authentication-Info), appended with the bounded appenders.
#ifndef HTTP_AUTH_HEADER_PIECE_H
#define HTTP_AUTH_HEADER_PIECE_H

#include <cstddef>
#include <cstring>

#include "header_value.h"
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

// Appends pieces to one header, each where the last one ended, with the
// bounded append of target_add_intern (the header keeps its length, so it
// is not measured again for each piece); an append returns false and
// leaves the header as it was when the piece does not fit.
class HeaderWriter {
public:
    // Starts an empty header in target (size at least 1).
    HeaderWriter(char *target, size_t size) : target_(target), size_(size) { target[0] = '\0'; }

    bool add(const HeaderPiece &piece) { return append(piece.text, piece.count, false); }
    bool add_text(const char *value, size_t count) { return append(value, count, false); }
    bool add_quoted(const char *value, size_t count) { return append(value, count, true); }

private:
    bool append(const char *value, size_t count, bool quote) {
        return target_append(target_, size_, &length_, value, count, quote) == http_auth_ok;
    }

    char *target_;
    size_t size_;
    size_t length_ = 0;
};

}  // namespace http_auth

#endif
