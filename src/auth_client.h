// Module boundary of auth_client.
#ifndef HTTP_AUTH_AUTH_CLIENT_H
#define HTTP_AUTH_AUTH_CLIENT_H

#include "http_auth_intern.h"

#endif
