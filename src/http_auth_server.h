// SPDX-License-Identifier: MIT
// The server side's steps, for the server's tests: every boundary between
// the server's sources (configuration and policy, lifecycle, header field
// collection, Basic, Authentication-Info, Digest). The server entry points
// are declared in http_auth.h; no other module calls the server.
#ifndef HTTP_AUTH_HTTP_AUTH_SERVER_H
#define HTTP_AUTH_HTTP_AUTH_SERVER_H

#include "header_fields.h"
#include "http_auth.h"
#include "http_auth_intern.h"
#include "md5_hash.h"
#include "server_auth_info.h"
#include "server_basic.h"
#include "server_config.h"
#include "server_digest.h"
#include "server_lifecycle.h"

#endif
