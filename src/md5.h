// Module boundary of md5.
#ifndef HTTP_AUTH_MD5_H
#define HTTP_AUTH_MD5_H

#include "http_auth_intern.h"

#endif
