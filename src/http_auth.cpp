#include "http_auth_server.h"
