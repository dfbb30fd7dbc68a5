// Module boundary of nonce.
#ifndef HTTP_AUTH_NONCE_H
#define HTTP_AUTH_NONCE_H

#include "http_auth_intern.h"

#endif
