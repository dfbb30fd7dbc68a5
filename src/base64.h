// Module boundary of base64.
#ifndef HTTP_AUTH_BASE64_H
#define HTTP_AUTH_BASE64_H

#include "http_auth_intern.h"

#endif
