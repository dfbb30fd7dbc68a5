// SPDX-License-Identifier: MIT
// Boundary of digest_uri: whether a Digest uri directive names the
// request's target.
#ifndef HTTP_AUTH_DIGEST_URI_H
#define HTTP_AUTH_DIGEST_URI_H

#include <string_view>

namespace http_auth {

// True when uri names the resource of the request line, request_target
// (RFC 2617 section 3.2.2.5). Accepted forms: the target exactly; the same text once
// doubled backslashes are taken as one (the form the response check also
// tries); and an absolute http or https URI (RFC 3986 section 4.3, RFC 9110
// section 4.2) whose path and query are the target's and, when the target
// is absolute too, whose origin is the target's. The query-less form and
// every other text are refused: a header made for one resource must not
// open another.

bool uri_names_target(std::string_view uri, std::string_view request_target);

}  // namespace http_auth

#endif
