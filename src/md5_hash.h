// Module boundary of md5_hash.
#ifndef HTTP_AUTH_MD5_HASH_H
#define HTTP_AUTH_MD5_HASH_H

#include "http_auth_intern.h"

#endif
