#include "md5_hash.h"
