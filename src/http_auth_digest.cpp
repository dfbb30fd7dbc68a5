// Digest verification, challenges and Authentication-Info (joined into
// http_auth.cpp once complete).
#include "http_auth_server.h"
