// SPDX-License-Identifier: MIT
// Request authentication: the exported entry points that check a request's
// Authorization header with Basic, then Digest, as the policy allows.
#include "http_auth.h"

#include <cstdlib>
#include <cstring>

#include "core.h"
#include "precondition.h"
#include "server_basic.h"
#include "server_config.h"
#include "server_digest.h"
#include "server_lifecycle.h"
#include "trace.h"
#include "trace_batch.h"

using http_auth::gl_basic_allowed;
using http_auth::gl_digest_allowed;
using http_auth::gl_init_done;

namespace {

// Frees a decoded Basic password after wiping it: the clear text must not
// linger in freed heap memory.
void free_password(char *password) {
    if (password != nullptr) {
        explicit_bzero(password, std::strlen(password));
        std::free(password);
    }
}

constexpr bool kAuthUserTraceCond = http_auth::debug_list_contains("http_auth_server_auth_user");

// What the caller of one request authentication wants besides the result:
// the name under which trace lines are written and, for
// http_auth_server_auth_request, the request target that the Digest uri
// must name and the place for the verified user name.
struct RequestCheck {
    const char *trace_name = "http_auth_server_auth_user";
    bool trace_cond = kAuthUserTraceCond;  // trace_name's conditional lines are printed
    const char *request_target = nullptr;  // null: the uri is not compared
    char *user = nullptr;                  // null: the user is not reported
    size_t user_size = 0;
    int scheme = http_auth_scheme_none;
};

// True when name and its NUL fit the caller's user target (or none is
// wanted).
bool user_fits(const RequestCheck &check, const char *name) {
    return check.user == nullptr || std::strlen(name) < check.user_size;
}

// Basic (RFC 2617 section 2). Sets try_digest when the header carries no
// Basic credentials, so that Digest may decide instead.
http_auth_result try_basic(const char *header, bool *try_digest, RequestCheck &check) {
    char *user = nullptr;
    char *password = nullptr;
    http_auth_result res = http_auth_bad_credentials;
    *try_digest = false;
    if (http_auth::is_valid_basic(header, &user, &password) == 0) {
        HTTP_AUTH_TRACE_AS(check.trace_name, "Valid Basic");
        if (!user_fits(check, user)) {
            // Refused before the check: a name that cannot be reported
            // must not count as authenticated.
            res = http_auth_mem_target_too_small;
        } else if (http_auth::is_valid_basic_user(user, password) != nullptr) {
            HTTP_AUTH_TRACE_AS(check.trace_name, "Valid user %s",
                               http_auth::TraceText(user).c_str());
            res = http_auth_ok;
            if (check.user != nullptr) {
                std::strcpy(check.user, user);
                check.scheme = http_auth_scheme_basic;
            }
        } else {
            HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No valid user");
            res = http_auth_bad_user_name;
        }
    } else {
        HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No credentials for Basic.");
        *try_digest = true;
    }
    std::free(user);
    free_password(password);
    return res;
}

http_auth_result authenticate_request(const char *header, const char *method, char *target,
                                      size_t target_max_len, RequestCheck &check) {
    if (gl_init_done == 0) {
        return http_auth_not_initialized;
    }
    // A target of size 0 cannot even hold the empty text.
    if (target == nullptr || target_max_len == 0 || header == nullptr || header[0] == '\0' ||
        method == nullptr) {
        return http_auth_bad_input;
    }
    http_auth::apply_pending_rereads();
    target[0] = '\0';
    bool try_digest = true;
    http_auth_result res = http_auth_bad_credentials;
    if (gl_basic_allowed != 0) {
        res = try_basic(header, &try_digest, check);
    }
    if (try_digest && gl_digest_allowed != 0) {
        if (method[0] == '\0') {
            // Digest hashes the method: a request without one is faulty
            // input, not a reason to stop the process.
            HTTP_AUTH_TRACE_COND_IF(check.trace_cond, check.trace_name, "No method for Digest.");
            res = http_auth_bad_input;
        } else {
            HTTP_AUTH_TRACE_AS(check.trace_name, "Check if Digest");
            res = http_auth::auth_digest_request(header, method, check.request_target, check.user,
                                                 check.user_size, target, target_max_len);
            if (res == http_auth_ok && check.user != nullptr) {
                check.scheme = http_auth_scheme_digest;
            }
        }
    }
    // Another thread closed the server side while this request was being
    // checked: the refusal is not the client's doing.
    if (res != http_auth_ok && gl_init_done == 0) {
        res = http_auth_not_initialized;
    }
    return res;
}

}  // namespace

extern "C" {

http_auth_result http_auth_server_auth_user(const char *header, const char *method, char *target,
                                            size_t target_max_len) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    // The header is not traced: it may carry Basic credentials. The method
    // comes from the request: control characters are shown escaped.
    HTTP_AUTH_TRACE("Enter. method <%s>", http_auth::TraceText(method).c_str());
    RequestCheck check;
    const http_auth_result res =
        authenticate_request(header, method, target, target_max_len, check);
    // Positive results are for readers that report a needed buffer size;
    // none may come out of here.
    HTTP_AUTH_ASSERT(res <= 0);
    HTTP_AUTH_TRACE("Leave. %s", http_auth_translated_error(res));
    return res;
}

http_auth_result http_auth_server_auth_request(const char *authorization, const char *method,
                                               const char *request_target, char *user_target,
                                               size_t user_target_size, int *scheme,
                                               char *info_target, size_t info_target_size) {
    const http_auth::TraceBatch trace_batch;  // this call's lines in one write
    // The header is not traced: it may carry Basic credentials.
    HTTP_AUTH_TRACE("Enter. method <%s>", http_auth::TraceText(method).c_str());
    if (user_target != nullptr && user_target_size > 0) {
        user_target[0] = '\0';
    }
    if (info_target != nullptr && info_target_size > 0) {
        info_target[0] = '\0';
    }
    if (scheme != nullptr) {
        *scheme = http_auth_scheme_none;
    }
    const bool arguments_usable = method != nullptr && method[0] != '\0' &&
                                  request_target != nullptr && request_target[0] != '\0' &&
                                  user_target != nullptr && user_target_size > 0 &&
                                  scheme != nullptr;
    http_auth_result res = http_auth_not_initialized;
    if (gl_init_done != 0 && !arguments_usable) {
        res = http_auth_bad_input;
    } else if (gl_init_done != 0) {
        RequestCheck check;
        check.trace_name = __func__;
        static constexpr bool kTraceCond = http_auth::debug_list_contains(__func__);
        check.trace_cond = kTraceCond;
        check.request_target = request_target;
        check.user = user_target;
        check.user_size = user_target_size;
        res = authenticate_request(authorization, method, info_target, info_target_size, check);
        if (res == http_auth_ok) {
            *scheme = check.scheme;
        } else {
            user_target[0] = '\0';
        }
    }
    HTTP_AUTH_ASSERT(res <= 0);
    HTTP_AUTH_TRACE("Leave. %s", http_auth_translated_error(res));
    return res;
}

}  // extern "C"
