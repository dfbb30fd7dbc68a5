// Module boundary of util: token and header-value parsing, bounded
// appending, system call wrappers, random seed and uptime. The exported
// functions are declared in http_auth_intern.h (and the exported parsers in
// http_auth.h); what follows is shared with the other modules only.
#ifndef HTTP_AUTH_UTIL_H
#define HTTP_AUTH_UTIL_H

#include <sys/types.h>

#include <cstddef>

#include "http_auth.h"
#include "http_auth_intern.h"


#endif
