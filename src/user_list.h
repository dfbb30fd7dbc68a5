// Module boundary of user_list: the system user list read from /etc/passwd
// for Basic authentication. Its whole interface is exported and declared in
// http_auth_intern.h (parse_passwd_intern, find_user_intern,
// dump_users_intern, free_user_list_intern); nothing else is shared.
#ifndef HTTP_AUTH_USER_LIST_H
#define HTTP_AUTH_USER_LIST_H

#include "http_auth_intern.h"

#endif
