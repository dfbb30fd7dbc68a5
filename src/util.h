// Module boundary of util.
#ifndef HTTP_AUTH_UTIL_H
#define HTTP_AUTH_UTIL_H

#include "http_auth_intern.h"

#endif
