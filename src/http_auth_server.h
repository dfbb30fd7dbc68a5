// Module boundary of http_auth.
#ifndef HTTP_AUTH_HTTP_AUTH_SERVER_H
#define HTTP_AUTH_HTTP_AUTH_SERVER_H

#include "http_auth_intern.h"

#endif
