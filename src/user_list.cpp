#include "user_list.h"
