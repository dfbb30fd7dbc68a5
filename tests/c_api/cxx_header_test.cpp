// SPDX-License-Identifier: MIT
// The public headers compile as C++ and give C linkage.
#include <cstring>

#include "http_auth.h"
#include "http_auth_intern.h"

// Stops the build if a changed member or different padding alters the record's size.
static_assert(sizeof(nonce_item) == 588, "nonce record size");
// The sum is 185, an odd number, so the type must have an alignment of 1; a stricter one would add
// padding and break the equality.
static_assert(sizeof(passw_dig_entry) == 16 + 129 + 40, "digest entry size");

static_assert(HTTP_AUTH_VERSION == HTTP_AUTH_VERSION_MAJOR * 10000 + HTTP_AUTH_VERSION_MINOR * 100 +
                                       HTTP_AUTH_VERSION_PATCH,
              "one comparable version number");

int main() {
    // Each pointer type here spells out a full signature, so a changed parameter or return type in
    // the header fails to compile. The functions taken this way are not called through these
    // pointers.
    const char *(*version)(void) = &http_auth_version;
    (void)version;
    http_auth_result (*init)(int) = &http_auth_init_server;
    (void)init;
    http_auth_result (*digest_only)(int, int) = &http_auth_client_digest_only;
    // Callers compile these numbers in, so a changed value would break programs already built.
    // Neither slot is 0.
    static_assert(http_auth_client_proxy == 1 && http_auth_client_server == 2, "client slots");
    (void)digest_only;
    http_auth_result (*session_new)(const char *, const char *, int,
                                    http_auth_client_session **) = &http_auth_client_session_new;
    void (*session_free)(http_auth_client_session *) = &http_auth_client_session_free;
    http_auth_result (*session_answer)(http_auth_client_session *, const char *, const char *,
                                       const char *, char *, size_t, int *) =
        &http_auth_client_session_answer;
    http_auth_result (*session_check)(http_auth_client_session *, const char *, int, int *) =
        &http_auth_client_session_check;
    http_auth_result (*field)(const char *, const char *, char *, size_t) =
        &http_auth_header_field_h;
    http_auth_result (*proxy_info)(const char *, char *, size_t) =
        &http_auth_proxy_authentication_info_h;
    static_assert(http_auth_client_answered == 0 && http_auth_client_answered_stale == 1 &&
                      http_auth_client_refused == 2 && http_auth_client_failed == 3,
                  "outcomes");
    // Absent and unchecked share the value 1, so a caller cannot tell them apart by the number.
    static_assert(http_auth_info_verified == 0 && http_auth_info_absent == 1 &&
                      http_auth_info_wrong == 2 && http_auth_info_unchecked == 1,
                  "verdicts");
    // The flags are separate bits, so both fit in one int argument: 1 | 2 is 3.
    static_assert(http_auth_session_digest_only == 1 && http_auth_session_proxy == 2, "flags");
    (void)session_new;
    (void)session_free;
    (void)session_answer;
    (void)session_check;
    (void)field;
    (void)proxy_info;
    int (*choose_digest_file)(const char *) = &set_digest_file_intern;
    (void)choose_digest_file;
    http_auth_result (*walk)(const char *, http_auth_header_field_fn, void *) =
        &http_auth_walk_header_lines;
    (void)walk;
    int fields = 0;
    // The lambda captures nothing, since only then does it convert to a plain function pointer;
    // the counter therefore travels through context.
    auto count = [](void *context, const char *, size_t, const char *, size_t) {
        ++*static_cast<int *>(context);
        return 0;
    };
    // The fields are compared only after the walk has returned http_auth_ok, as || evaluates from
    // left to right.
    if (http_auth_walk_header_lines("Authentication-Info: qop=auth", count, &fields) !=
            http_auth_ok ||
        fields != 1) {
        return 1;
    }
    return std::strcmp(http_auth_translated_error(1), "Value missing.") == 0 ? 0 : 1;
}
