// SPDX-License-Identifier: MIT
/* A program built against an installed http_auth, as an integrator's is:
 * it tests for the 1.1 interface at compile time, checks that the library
 * it runs with is not older than the headers, and prints both versions
 * ("header 1.1.0 (10100), library 1.1.0") for the calling script. */
#include <stdio.h>
#include <string.h>

#include <http_auth.h>

#if !defined(HTTP_AUTH_VERSION) || HTTP_AUTH_VERSION < 10100
#error "http_auth 1.1 or later is needed (http_auth_server_auth_request, http_auth_version)"
#endif

int main(void) {
    char compiled[32];
    const char *running = http_auth_version();
    const char *msg = http_auth_translated_error(http_auth_stale_nonce);
    int major = 0, minor = 0, patch = 0;

    snprintf(compiled, sizeof compiled, "%d.%d.%d", HTTP_AUTH_VERSION_MAJOR,
             HTTP_AUTH_VERSION_MINOR, HTTP_AUTH_VERSION_PATCH);
    printf("header %s (%d), library %s\n", compiled, HTTP_AUTH_VERSION, running);
    if (strcmp(msg, "Stale nonce.") != 0) {
        fprintf(stderr, "unexpected message: %s\n", msg);
        return 1;
    }
    if (sscanf(running, "%d.%d.%d", &major, &minor, &patch) != 3 ||
        major != HTTP_AUTH_VERSION_MAJOR ||
        major * 10000 + minor * 100 + patch < HTTP_AUTH_VERSION) {
        fprintf(stderr, "the library %s is not compatible with the headers %s\n", running,
                compiled);
        return 1;
    }
    /* A call that 1.1.0 added, resolved at link time. */
    return http_auth_client_digest_only(http_auth_client_server, 0) == http_auth_ok ? 0 : 1;
}
