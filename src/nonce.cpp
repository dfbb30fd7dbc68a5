#include "nonce.h"
