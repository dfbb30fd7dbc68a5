// SPDX-License-Identifier: MIT
// Module boundary of header_value: token and header-value parsing and
// bounded appending (RFC 2616 section 2.2). The exported functions are
// declared in http_auth_intern.h (and the exported parsers in
// http_auth.h); what follows is shared with the other modules only.
#ifndef HTTP_AUTH_HEADER_VALUE_H
#define HTTP_AUTH_HEADER_VALUE_H

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// LWS tests that know where the caller's text begins. An LF is LWS only as
// the middle byte of a fold (CR LF SP or CR LF HT), which needs the byte
// before it; these never read before start, so an LF at start is not LWS.
// The exported is_lws_intern and skip_lws_intern take their position as the
// start of the text: a module that walks through a text byte by byte (for
// example to see whether a header value is only white space) must use
// is_lws_at with the text's start, or a fold's LF counts as content.
bool is_lws_at(const char *start, const char *pos);
const char *skip_lws_at(const char *start, const char *pos);

// The bounded append of target_add_intern (quote false) and
// target_add_in_qt_intern (quote true) onto a target whose text is known to
// be *length bytes long, so that a header built piece by piece is not
// measured again for each piece; *length follows the text.
http_auth_result target_append(char *target, size_t target_size, size_t *length, const char *source,
                               size_t count, bool quote);

// The quote that closes a quoted string (RFC 2616 section 2.2) whose
// content begins at value, or null when the text ends first. A backslash
// takes the byte after it into the string (quoted-pair).
const char *closing_quote(const char *value);

}  // namespace http_auth

#endif
