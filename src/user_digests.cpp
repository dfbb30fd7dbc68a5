#include "user_digests.h"
