// Module boundary of user_list.
#ifndef HTTP_AUTH_USER_LIST_H
#define HTTP_AUTH_USER_LIST_H

#include "http_auth_intern.h"

#endif
