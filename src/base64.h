// SPDX-License-Identifier: MIT
// Module boundary of base64: Base64 (RFC 4648 section 4) for Basic
// credentials. Its whole interface is exported and declared in
// http_auth_intern.h (base64_encode_intern, base64_decode_intern); it uses
// no other module. No shared state: safe in any thread.
#ifndef HTTP_AUTH_BASE64_H
#define HTTP_AUTH_BASE64_H

#include "http_auth_intern.h"

#endif
