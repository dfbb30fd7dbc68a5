// SPDX-License-Identifier: MIT
// Crafted nonce items, shared by the nonce tests and the nonce benchmark
// (no test framework needed).
#ifndef HTTP_AUTH_NONCE_ITEMS_H
#define HTTP_AUTH_NONCE_ITEMS_H

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "http_auth_intern.h"

namespace nonce_test {

// A well-formed 46-character nonce text for issue time ts, unique by
// serial; nothing else is set.
inline nonce_item make_item(uint32_t ts, unsigned serial) {
    nonce_item item;
    std::memset(&item, 0, sizeof item);
    item.timestamp = ts;
    std::snprintf(item.nonce_val, sizeof item.nonce_val, "%08xY%06u%031u", ts, serial % 1000000,
                  serial);
    return item;
}

}  // namespace nonce_test

#endif
