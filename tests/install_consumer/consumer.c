// SPDX-License-Identifier: MIT
#include <stdio.h>
#include <string.h>

#include <http_auth.h>

int main(void) {
    const char *msg = http_auth_translated_error(http_auth_stale_nonce);
    puts(msg);
    return strcmp(msg, "Stale nonce.") == 0 ? 0 : 1;
}
