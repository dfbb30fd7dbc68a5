#include "auth_client.h"
