// SPDX-License-Identifier: MIT
/* Compiled as C99: the public header must be plain C. */
#include <stdio.h>
#include <string.h>

#include "http_auth.h"
#include "http_auth_intern.h"

#if !defined(HTTP_AUTH_VERSION) || !defined(HTTP_AUTH_VERSION_MAJOR) || \
    !defined(HTTP_AUTH_VERSION_MINOR) || !defined(HTTP_AUTH_VERSION_PATCH)
#error "http_auth.h must give the version macros"
#endif
/* Usable by the preprocessor, as a consumer tests for a call. */
#if HTTP_AUTH_VERSION != \
    HTTP_AUTH_VERSION_MAJOR * 10000 + HTTP_AUTH_VERSION_MINOR * 100 + HTTP_AUTH_VERSION_PATCH
#error "HTTP_AUTH_VERSION is not major * 10000 + minor * 100 + patch"
#endif
#if HTTP_AUTH_VERSION < 10100
#error "http_auth_server_auth_request and http_auth_version came with 1.1.0"
#endif

/* Counts the fields and checks the first one's name. */
static int count_fields(void *context, const char *name, size_t name_length, const char *value,
                        size_t value_length) {
    int *count = (int *)context;
    (void)value;
    (void)value_length;
    // The count is still 0 only until the first field has been accepted, so only that name is
    // checked. The name comes with its length, so the 16 characters of "WWW-Authenticate" are
    // compared by length and bytes, without relying on a terminating NUL. A wrong first name
    // leaves the count behind, so main cannot reach the 2 it expects.
    if (*count == 0 && (name_length != 16 || strncmp(name, "WWW-Authenticate", 16) != 0)) {
        return 1;
    }
    ++*count;
    return 0;
}

static int check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what);
    }
    // Gives 1 for a failure so that main can add up the results; a failed check does not stop the
    // later ones.
    return ok ? 0 : 1;
}

int main(void) {
    int failures = 0;
    const char *text = "Digest realm=\"x\"";
    char value[16];
    failures += check(strcmp(http_auth_translated_error(http_auth_ok), "No error.") == 0,
                      "message of http_auth_ok");
    failures += check(strcmp(http_auth_translated_error(http_auth_bad_request),
                             "Bad request.") == 0,
                      "message of http_auth_bad_request");
    failures += check(strcmp(http_auth_translated_error(http_auth_retry_md5),
                             "Bad credentials; MD5 offered next.") == 0,
                      "message of http_auth_retry_md5");
    // A code below the lowest one with a message must still give a printable text, not null.
    failures += check(strcmp(http_auth_translated_error(-18),
                             "<missing explanatory text for this error>") == 0,
                      "message below -17");
    // Compares pointers, not text: the search must return the position inside text itself, and
    // "digest" must match "Digest" whatever the case.
    failures += check(http_auth_find_token(text, "digest") == text, "token search");
    // The value is read only after the call succeeded, since the array is not initialised before.
    // The quotes do not belong to the result: realm="x" gives x.
    failures += check(http_auth_get_string_value(text, "realm", value, sizeof value) ==
                          http_auth_ok && strcmp(value, "x") == 0,
                      "string value");
    // Zero is the special case of the rule: (0 + 1) * 3 / 2 would give 1, not 4.
    failures += check(calculate_increased_dim_intern(0) == 4, "growth rule");
    failures += check(set_digest_file_intern("") == -1, "empty digest file name refused");
    // The second call passes 0 as the slot, which is neither the proxy's 1 nor the server's 2, and
    // must be refused.
    failures += check(http_auth_client_digest_only(http_auth_client_server, 0) == http_auth_ok &&
                          http_auth_client_digest_only(0, 1) == http_auth_bad_input,
                      "client slot restriction");
    {
        /* The library that runs is the one the header describes. */
        char compiled[32];
        // The preprocessor tests above see only the header; this text is compared with what the
        // linked library returns at run time.
        snprintf(compiled, sizeof compiled, "%d.%d.%d", HTTP_AUTH_VERSION_MAJOR,
                 HTTP_AUTH_VERSION_MINOR, HTTP_AUTH_VERSION_PATCH);
        failures += check(http_auth_version() != NULL && strcmp(http_auth_version(), compiled) == 0,
                          "http_auth_version() is the header's version");
    }
    {
        http_auth_client_session *session = NULL;
        char line[2816 + 16];
        char field[64];
        // Both start at -1, which is no outcome or verdict. http_auth_client_answered is 0, so
        // starting at 0 would hide a call that succeeds without setting it.
        int outcome = -1;
        int verdict = -1;
        failures += check(http_auth_client_session_new("u", "pw", http_auth_session_digest_only,
                                                       &session) == http_auth_ok &&
                              session != NULL,
                          "session handle");
        failures += check(http_auth_client_session_answer(
                              session, "Digest realm=\"r\", nonce=\"n\"", "/", "GET", line,
                              sizeof line, &outcome) == http_auth_ok &&
                              outcome == http_auth_client_answered,
                          "session answer");
        // A missing header is reported through the verdict, while the call itself still succeeds.
        failures += check(http_auth_client_session_check(session, NULL, 0, &verdict) ==
                                  http_auth_ok &&
                              verdict == http_auth_info_absent,
                          "session check");
        http_auth_client_session_free(session);
        // The size passed is 2 although the array holds 64 bytes, so the expected code 5 belongs
        // to the smaller bound.
        failures += check(http_auth_header_field_h("X: 1\r\n", "X", field, 2) == 5,
                          "sized collector");
        failures += check(http_auth_proxy_authentication_info_h(
                              "Proxy-Authentication-Info: a=1\r\n", field, sizeof field) ==
                              http_auth_ok,
                          "Proxy-Authentication-Info collector");
        int fields = 0;
        // Assigning to the callback type lets the compiler compare the signature of count_fields
        // with the one the header declares.
        http_auth_header_field_fn fn = count_fields;
        // The second line has no CR LF, so the walk must also report a field that the end of the
        // text closes.
        failures += check(http_auth_walk_header_lines(
                              "WWW-Authenticate: Digest realm=\"x\"\r\n"
                              "WWW-Authenticate: Basic realm=\"x\"",
                              fn, &fields) == http_auth_ok && fields == 2,
                          "header line walk");
    }
    // The sum itself is not returned, because an exit status keeps only its low 8 bits and 256
    // failures would look like success.
    return failures == 0 ? 0 : 1;
}
