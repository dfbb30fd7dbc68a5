// Module boundary of user_digests.
#ifndef HTTP_AUTH_USER_DIGESTS_H
#define HTTP_AUTH_USER_DIGESTS_H

#include "http_auth_intern.h"

#endif
