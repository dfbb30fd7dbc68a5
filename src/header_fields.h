// SPDX-License-Identifier: MIT
// Module boundary of header_fields: finding and collecting the fields of
// an HTTP header block (RFC 2616 section 4.2), for the server and the
// client, and the scheme that begins an Authorization value. The exported
// getters (http_auth_www_authenticate_h and its
// kind) are declared in http_auth.h.
#ifndef HTTP_AUTH_HEADER_FIELDS_H
#define HTTP_AUTH_HEADER_FIELDS_H

#include <cstddef>

namespace http_auth {

// Collects every field named header_name_str of the header block into
// target (cut to target_size - 1 bytes); true when one was found. A null
// block or target finds nothing (a target is then left empty); a
// target_size of 0 finds nothing and writes nothing.
bool collect_header_data(const char *header_name_str, const char *header, char *target,
                         size_t target_size);
// The first "<name>:" field at or after header_start, or null.
const char *find_header_field_start(const char *header_start, const char *header_name_str);

// The position of scheme when it is the word that begins the Authorization
// value header (after white space and an optional "Authorization" field
// name with its colon) and white space follows it; else null.
const char *scheme_at_start(const char *header, const char *scheme);

}  // namespace http_auth

#endif
