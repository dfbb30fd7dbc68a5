// SPDX-License-Identifier: MIT
// Hash function and seams of the user name index (user_index.h).
#include "user_index.h"

#include <cstdlib>

namespace http_auth {

uint32_t user_name_hash(std::string_view name) {
    uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

UserIndexAllocator user_index_allocator = std::calloc;
uint32_t (*user_index_hash)(std::string_view name) = user_name_hash;

}  // namespace http_auth
