// SPDX-License-Identifier: MIT
// Basic (RFC 2617 section 2): the credentials of an Authorization value
// and their check against the system user list with crypt_r.
#include "server_basic.h"

#include <crypt.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "core.h"
#include "fd.h"
#include "header_fields.h"
#include "precondition.h"
#include "trace.h"
#include "user_list.h"

using http_auth::scheme_at_start;
using http_auth::TraceText;

namespace {

constexpr const char kBasicScheme[] = "Basic";
// Decoded credentials: at most 499 bytes and a NUL.
constexpr size_t kBasicDecodedSize = 500;

// The encoded credentials after "Basic" and exactly one white-space
// character, or null when the scheme does not begin the value.
const char *basic_credentials(const char *header) {
    const char *p = scheme_at_start(header, kBasicScheme);
    return p != nullptr ? p + sizeof kBasicScheme : nullptr;
}

constexpr const char kLeaveOk[] = "Leave OK";
constexpr const char kLeaveNoCredentials[] = "Leave error. No Basic credentials.";

// Splits "user:password" into two new copies. Returns the text of the exit
// trace line: kLeaveOk, or an error with nothing allocated.
const char *save_credentials(const char *decoded, char **user_out, char **password_out) {
    const char *colon = std::strchr(decoded, ':');
    if (colon == nullptr) {
        return kLeaveNoCredentials;
    }
    char *user = strndup(decoded, static_cast<size_t>(colon - decoded));
    if (user == nullptr) {
        return "Leave error. Could not save user name.";
    }
    char *password = strdup(colon + 1);
    if (password == nullptr) {
        std::free(user);
        *user_out = nullptr;
        return "Leave error. Could not save password.";
    }
    *user_out = user;
    *password_out = password;
    return kLeaveOk;
}

// Decodes the Base64 credentials (RFC 2617 section 2) into two new copies.
const char *decode_credentials(const char *encoded, char **user_out, char **password_out) {
    unsigned char decoded[kBasicDecodedSize];
    const int n = base64_decode_intern(decoded, sizeof decoded - 1, encoded, std::strlen(encoded));
    const char *leave = kLeaveNoCredentials;
    if (n >= 0) {
        decoded[n] = '\0';
        leave = save_credentials(reinterpret_cast<const char *>(decoded), user_out, password_out);
    }
    // The buffer held the clear password.
    explicit_bzero(decoded, sizeof decoded);
    return leave;
}

}  // namespace

int http_auth::is_valid_basic(const char *basic_info, char **user_out, char **password_out) {
    HTTP_AUTH_ASSERT(user_out);
    HTTP_AUTH_ASSERT(password_out);
    HTTP_AUTH_TRACE("Enter");
    const char *leave = kLeaveNoCredentials;
    if (basic_info != nullptr) {
        const char *encoded = basic_credentials(basic_info);
        if (encoded != nullptr) {
            leave = decode_credentials(encoded, user_out, password_out);
        }
    }
    HTTP_AUTH_TRACE("%s", leave);
    return leave == kLeaveOk ? 0 : -1;
}

namespace {

// The setting (method and salt, no hash) of the system's default hashing
// method, made once: what a refused login is hashed with when the user
// list has no hash to take the method from. The salt is fixed: the result
// is never compared with anything. Guarded by global_mutex_intern.
const char *default_method_setting() {
    static char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    static bool made = false;
    if (!made) {
        static constexpr char kSaltBytes[] = "http_auth unknown user salt";
        if (crypt_gensalt_rn(nullptr, 0, kSaltBytes, sizeof kSaltBytes - 1, setting,
                             sizeof setting) == nullptr) {
            setting[0] = '\0';
        }
        made = true;
    }
    return setting;
}

// A stored field that holds a hash to compare with: not empty, not locked
// ("!"), not disabled ("*"), not the "x" of an unresolved shadow account.
bool holds_hash(const char *field) {
    return field[0] != '\0' && field[0] != '!' && field[0] != '*' && std::strcmp(field, "x") != 0;
}

// What a password is hashed with, copied under global_mutex_intern so that
// the hash runs without it: the user's stored field, or for an unknown user
// the refusal setting. Wiped when the check is over.
struct CryptSetting {
    char text[CRYPT_OUTPUT_SIZE] = {};
    // A stored field to compare with: not empty, and no longer than a
    // crypt result can be (a longer one never matches).
    bool comparable = false;

    CryptSetting() = default;
    CryptSetting(const CryptSetting &) = delete;
    CryptSetting &operator=(const CryptSetting &) = delete;
    ~CryptSetting() { explicit_bzero(text, sizeof text); }

    // stored_field: source is a user's field, not the unknown-user setting.
    void copy(const char *source, bool stored_field) {
        const size_t length = strnlen(source, sizeof text);
        const size_t taken = length < sizeof text ? length : sizeof text - 1;
        std::memcpy(text, source, taken);
        text[taken] = '\0';
        comparable = stored_field && length > 0 && length < sizeof text;
    }
};

// True when password hashes to a comparable stored field; costs one hash
// whenever there is a setting. crypt_r's work area (32 KiB) is this call's
// own, so checks run side by side; without one nothing matches, as when
// crypt itself runs out of memory. crypt() is avoided: its static buffer
// may be in use by the host program at the same time. A field that crypt
// rejects ("x", "*", "!...") gives a failure token starting with "*" or
// null and never matches.
bool hash_matches(const char *password, const CryptSetting &setting) {
    if (setting.text[0] == '\0') {
        return false;
    }
    auto *work = static_cast<struct crypt_data *>(
        http_auth::crypt_work_allocator(1, sizeof(struct crypt_data)));
    if (work == nullptr) {
        return false;
    }
    const char *hash = crypt_r(password, setting.text, work);
    const bool match = setting.comparable && hash != nullptr && hash[0] != '*' &&
                       http_auth::equal_constant_time(hash, setting.text);
    explicit_bzero(work, sizeof *work);
    std::free(work);
    return match;
}

}  // namespace

http_auth::CryptWorkAllocator http_auth::crypt_work_allocator = std::calloc;

const user_entry *http_auth::is_valid_basic_user(const char *user_name, const char *password) {
    HTTP_AUTH_ASSERT(user_name);
    HTTP_AUTH_ASSERT(password);
    // The name comes from the request: shown with control characters
    // escaped, so that it cannot end the trace line.
    const TraceText shown_name(user_name);
    HTTP_AUTH_TRACE("Enter. user_name <%s>", shown_name.c_str());
    const user_entry *entry = nullptr;
    const char *refusal = nullptr;
    CryptSetting setting;
    {
        // Only the lookup and the copy need the list to stay as it is.
        // Every refused login costs one hash of the cost a wrong password
        // of the account (or of a typical account) costs, so that the
        // answer time does not tell which accounts exist or are locked.
        http_auth::MutexLock lock(global_mutex_intern);
        entry = find_user_intern(user_name);
        if (entry != nullptr && holds_hash(entry->password)) {
            setting.copy(entry->password, true);
            refusal = account_refusal(entry);
        } else {
            const char *cost = refused_login_setting(entry);
            setting.copy(cost != nullptr ? cost : default_method_setting(), false);
        }
    }
    const bool match = hash_matches(password, setting);
    const user_entry *result = nullptr;
    if (entry == nullptr) {
        HTTP_AUTH_TRACE_COND("Unknown user %s.", shown_name.c_str());
    } else if (match && refusal != nullptr) {
        // As pam_unix's account check after a right password: only someone
        // who knows the password can cause this line.
        syslog(LOG_ERR, "Basic login of account %s refused: %s.", shown_name.c_str(), refusal);
    } else if (match) {
        result = entry;
        HTTP_AUTH_TRACE("Leave OK");
    } else {
        HTTP_AUTH_TRACE_COND("Bad password for user %s.", shown_name.c_str());
    }
    HTTP_AUTH_TRACE("Return %s", result != nullptr ? "Success" : "Failed");
    return result;
}
