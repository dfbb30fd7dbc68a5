// SPDX-License-Identifier: MIT
// Digest verification (RFC 2617 section 3.2.2, RFC 7616 for SHA-256): the
// directives of an Authorization value, the response check against the
// digest password cache, the nonce judgement, and the Authentication-Info
// header of an accepted answer.
#include "server_digest.h"

#include <strings.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "core.h"
#include "digest_request.h"
#include "digest_uri.h"
#include "fd.h"
#include "header_fields.h"
#include "header_value.h"
#include "log_limit.h"
#include "md5_hash.h"
#include "nonce.h"
#include "precondition.h"
#include "random_uptime.h"
#include "server_auth_info.h"
#include "server_config.h"
#include "trace.h"
#include "user_digests.h"

using http_auth::auth_info_fits;
using http_auth::AuthInfoRequest;
using http_auth::gl_digest_sha256;
using http_auth::gl_qop_used;
using http_auth::nonce_is_old_at;
using http_auth::write_auth_info;

// auth_digest_user's conditional lines show the user name, the client's
// response, nonces and the uri, never an HA1 or a session key; calc_response
// and server_auth_info never trace the session key at all.

#define DIGEST_TRACE_COND(fmt, ...) HTTP_AUTH_TRACE_COND_AS("auth_digest_user", fmt, ##__VA_ARGS__)

void http_auth::calc_response(const char *algorithm, const char *nonce, const char *cnonce,
                              const unsigned char *stored_ha1, const char *nc, const char *qop,
                              const char *method, const char *uri, char *session_key,
                              char *response, std::optional<DigestPrefix> *prefix) {
    HTTP_AUTH_TRACE_COND("Algorithm: <%s>", algorithm);
    HTTP_AUTH_TRACE_COND("Nonce: <%s>", nonce);
    HTTP_AUTH_TRACE_COND("CNonce: <%s>", cnonce);
    HTTP_AUTH_TRACE_COND("Nonce count: <%s>", nc);
    HTTP_AUTH_TRACE_COND("qop: <%s>", qop);
    HTTP_AUTH_TRACE_COND("Method: <%s>", method);
    HTTP_AUTH_TRACE_COND("URI: <%s>", uri);
    http_auth::DigestAlgorithm parsed = http_auth::DigestAlgorithm::md5;
    if (http_auth::parse_digest_algorithm(algorithm, &parsed) &&
        parsed == http_auth::DigestAlgorithm::sha256) {
        // RFC 7616 sections 3.4.1 and 3.4.2, from the 32-byte HA1.
        http_auth::digest_session_key(parsed, stored_ha1, nonce, cnonce, session_key);
    } else {
        // RFC 2617 section 3.2.2.2: the session key is HA1 for MD5.
        dig_calc_HA1_w_hashed_passw_intern(algorithm, nonce, cnonce, stored_ha1, session_key);
        parsed = http_auth::DigestAlgorithm::md5;
    }
    // RFC 2617 section 3.2.2.1: qop "auth" needs no entity hash.
    std::optional<DigestPrefix> local;
    std::optional<DigestPrefix> &start = prefix != nullptr ? *prefix : local;
    start.emplace(parsed, std::string_view(session_key, digest_hex_length(parsed)), nonce, nc,
                  cnonce, qop);
    start->finish(method, uri, {}, response);
}

int http_auth::ie7_alt_uri(const char *uri, char *target) {
    // Pairs are taken from the left without overlap: "\\\\" gives "\\",
    // three backslashes give two, four give two.
    bool removed = false;
    char *out = target;
    for (const char *in = uri; *in != '\0'; ++in) {
        if (in[0] == '\\' && in[1] == '\\') {
            removed = true;
            ++in;
        }
        *out++ = *in;
    }
    *out = '\0';
    if (!removed) {
        return 0;
    }
    HTTP_AUTH_TRACE_COND("URI string:     <%s>", uri);
    HTTP_AUTH_TRACE_COND("Alt URI string: <%s>", target);
    return 1;
}

void *(*http_auth::digest_value_realloc)(void *, size_t) = std::realloc;

namespace {

// The longest digest text: SHA-256's 64 hex digits (MD5 has 32).
constexpr size_t kDigestHexSize = http_auth::kMaxDigestHexSize;
// The response limit of an MD5-only server: 32 digits.
constexpr size_t kMd5ResponseSize = HTTP_AUTH_HASHHEX_SIZE;
constexpr size_t kUriInitialSize = 1000;

// The directives of one Digest Authorization header; each buffer holds the
// longest value accepted and its NUL.
// The long ones (name, realm, cnonce, uri) start as empty strings only:
// each is read as a string, and filling them with zeros would cost a
// check more than their reading does.
struct DigestRequest {
    char user_name[HTTP_AUTH_USER_NAME_SIZE];
    char realm[HTTP_AUTH_REALM_SIZE];
    char response[kDigestHexSize] = {};
    char qop[9] = {};
    // Zero to its end: the nonce is compared with the table's records as
    // its whole 47 bytes.
    char nonce[HTTP_AUTH_NONCE_SIZE] = {};
    char nc[9] = {};
    uint32_t nc_value = 0;
    char cnonce[1024];
    char algorithm[12] = "MD5";
    http_auth::DigestAlgorithm digest_algorithm = http_auth::DigestAlgorithm::md5;
    // SHA-256 answers are served (taken once, so that a policy re-read
    // during the check does not change the rules half-way).
    bool sha256_allowed = gl_digest_sha256 != 0;
    bool qop_in_use = false;
    // The user is in the digest password cache (known only once the
    // stored HA1 has been fetched).
    bool user_known = false;
    // The uri in the buffer of the request while it fits, so that the
    // common request allocates nothing; a longer one on the heap.
    char uri_buffer[kUriInitialSize];
    char *uri = uri_buffer;
    size_t uri_size = sizeof uri_buffer;
    char *alt_uri = nullptr;

    DigestRequest() { user_name[0] = realm[0] = cnonce[0] = uri_buffer[0] = '\0'; }
    DigestRequest(const DigestRequest &) = delete;
    DigestRequest &operator=(const DigestRequest &) = delete;
    ~DigestRequest() {
        if (uri != uri_buffer) {
            std::free(uri);
        }
        std::free(alt_uri);
    }
};

// Secrets of one verification, wiped when the check is over. prefix: the
// hashed start of the request digest, which rspauth continues.
struct DigestSecrets {
    unsigned char stored_ha1[http_auth::kSha256Ha1Size] = {};  // MD5 uses the first 16
    char session_key[kDigestHexSize] = {};
    char expected[kDigestHexSize] = {};
    std::optional<http_auth::DigestPrefix> prefix;

    DigestSecrets() = default;
    DigestSecrets(const DigestSecrets &) = delete;
    DigestSecrets &operator=(const DigestSecrets &) = delete;
    ~DigestSecrets() {
        explicit_bzero(stored_ha1, sizeof stored_ha1);
        explicit_bzero(session_key, sizeof session_key);
        explicit_bzero(expected, sizeof expected);
    }
};

using http_auth::DigestField;
using http_auth::DigestFields;

bool read_string(const DigestFields &digest, DigestField field, char *target, size_t size) {
    return digest.string_value(field, target, size) == http_auth_ok;
}

// The user is looked up only with the response check (verify_response),
// so that an unknown user takes the same steps as a known one.
http_auth_result read_identity(const DigestFields &digest, DigestRequest &req) {
    if (!read_string(digest, DigestField::username, req.user_name, sizeof req.user_name) ||
        !read_string(digest, DigestField::realm, req.realm, sizeof req.realm) ||
        !read_string(digest, DigestField::response, req.response,
                     req.sha256_allowed ? sizeof req.response : kMd5ResponseSize)) {
        DIGEST_TRACE_COND("No user name or otherwise bad credentials.");
        return http_auth_bad_credentials;
    }
    if (req.user_name[0] == '\0') {
        DIGEST_TRACE_COND("Could not validate user.");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// Only qop "auth" (any letter case) is served. RFC 2069 requests carry
// none and are served only while qop is not in use: an answer without qop
// has no count, so it could be replayed for the nonce's whole lifetime.
http_auth_result read_qop(const DigestFields &digest, DigestRequest &req) {
    const char *pos = digest.find(DigestField::qop);
    if (pos == nullptr) {
        DIGEST_TRACE_COND("No qop.");
        if (gl_qop_used != 0) {
            return http_auth_bad_credentials;
        }
        return http_auth_ok;
    }
    if (gl_qop_used == 0) {
        DIGEST_TRACE_COND("Unexpected 'qop'-token.");
        return http_auth_bad_credentials;
    }
    if (http_auth_read_token_value(pos, "qop", req.qop, sizeof req.qop) != http_auth_ok) {
        // qop is in use (tested above): an unreadable qop is no qop, which
        // is not served.
        DIGEST_TRACE_COND("Can't read 'message-qop'-token.");
        req.qop[0] = '\0';
        return http_auth_bad_credentials;
    }
    if (strcasecmp(req.qop, "auth") != 0) {
        DIGEST_TRACE_COND("Can't handle 'qop'-token.");
        return http_auth_bad_credentials;
    }
    req.qop_in_use = true;
    return http_auth_ok;
}

http_auth_result read_nonce_and_count(const DigestFields &digest, DigestRequest &req) {
    if (!read_string(digest, DigestField::nonce, req.nonce, sizeof req.nonce)) {
        DIGEST_TRACE_COND("Nonce missing");
        return http_auth_bad_credentials;
    }
    if (req.qop_in_use &&
        digest.hex_value(DigestField::nc, req.nc, sizeof req.nc, &req.nc_value) != http_auth_ok) {
        DIGEST_TRACE_COND("Nonce missing");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// The uri has no length limit: the buffer grows to the size that the
// reader asks for. The value is kept exactly as sent, backslashes included.
http_auth_result read_uri(const DigestFields &digest, DigestRequest &req) {
    for (;;) {
        const http_auth_result res = digest.string_value(DigestField::uri, req.uri, req.uri_size);
        if (res == http_auth_ok) {
            return http_auth_ok;
        }
        if (res <= http_auth_no_value) {
            DIGEST_TRACE_COND("No request-uri.");
            return http_auth_bad_credentials;
        }
        const size_t needed = static_cast<size_t>(res);
        // The value is read again whole, so nothing is copied over.
        char *heap = req.uri != req.uri_buffer ? req.uri : nullptr;
        char *grown = static_cast<char *>(http_auth::digest_value_realloc(heap, needed));
        if (grown == nullptr) {
            return http_auth_other_error;
        }
        req.uri = grown;
        req.uri_size = needed;
    }
}

// Any client can send an unknown algorithm: the line goes to the log at
// most once per 10 s, so that requests cannot fill the log.
http_auth::LogLimit unsupported_algorithm_limit;

// The algorithm MD5 is served, and SHA-256 with qop while the
// configuration offers it; MD5-sess and unknown names are refused.
http_auth_result read_algorithm(const DigestFields &digest, DigestRequest &req) {
    const char *pos = digest.find(DigestField::algorithm);
    if (pos == nullptr) {
        DIGEST_TRACE_COND("No algorithm.");
        return http_auth_ok;
    }
    if (http_auth_read_token_value(pos, "algorithm", req.algorithm, sizeof req.algorithm) !=
        http_auth_ok) {
        DIGEST_TRACE_COND("Can't read 'algorithm'-token.");
        return http_auth_bad_credentials;
    }
    if (req.sha256_allowed && req.qop_in_use && strcasecmp(req.algorithm, "SHA-256") == 0) {
        req.digest_algorithm = http_auth::DigestAlgorithm::sha256;
        return http_auth_ok;
    }
    if (strcasecmp(req.algorithm, "MD5") != 0) {
        DIGEST_TRACE_COND("Can't handle 'algorithm'-token.");
        if (unsupported_algorithm_limit.allow()) {
            syslog(LOG_ERR, "Unsupported value for 'algorithm': %s", req.algorithm);
        }
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

http_auth_result read_cnonce(const DigestFields &digest, DigestRequest &req) {
    if (read_string(digest, DigestField::cnonce, req.cnonce, sizeof req.cnonce)) {
        if (gl_qop_used == 0) {
            DIGEST_TRACE_COND("Unexpected cnonce.");
            return http_auth_bad_credentials;
        }
        return read_algorithm(digest, req);
    }
    req.cnonce[0] = '\0';
    if (req.qop_in_use) {
        DIGEST_TRACE_COND("No cnonce.");
        return http_auth_bad_credentials;
    }
    return http_auth_ok;
}

// True when text holds a control character (0 to 31, 127). RFC 2616
// allows them in a quoted string only as a fold; no Digest directive
// needs one, and one would reach trace lines and the cnonce echo of
// Authentication-Info.
bool has_control_character(const char *text) {
    for (; *text != '\0'; ++text) {
        const auto c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool directives_hold_control_character(const DigestRequest &req) {
    return has_control_character(req.user_name) || has_control_character(req.realm) ||
           has_control_character(req.response) || has_control_character(req.nonce) ||
           has_control_character(req.uri) || has_control_character(req.cnonce);
}

// The opaque directive is not used (this server sends none), but callers
// may read it from the header: one with a control character is refused
// like the directives above. Read on the stack when it is short, as every
// echo of a server's opaque is; a longer one once into the heap.
// http_auth_other_error when memory for it runs out.
http_auth_result check_opaque(const DigestFields &digest, bool *holds_control_character) {
    char local[256];
    *holds_control_character = false;
    const http_auth_result res = digest.string_value(DigestField::opaque, local, sizeof local);
    if (res == http_auth_ok) {
        *holds_control_character = has_control_character(local);
        return http_auth_ok;
    }
    if (res <= http_auth_no_value) {
        return http_auth_ok;  // none, or no quoted string
    }
    const size_t needed = static_cast<size_t>(res);
    char *value = static_cast<char *>(http_auth::digest_value_realloc(nullptr, needed));
    if (value == nullptr) {
        return http_auth_other_error;
    }
    *holds_control_character =
        digest.string_value(DigestField::opaque, value, needed) == http_auth_ok &&
        has_control_character(value);
    std::free(value);
    return http_auth_ok;
}

// Reads and checks every directive that the verification needs.
http_auth_result read_directives(const DigestFields &digest, DigestRequest &req) {
    http_auth_result res = read_identity(digest, req);
    if (res == http_auth_ok) {
        res = read_qop(digest, req);
    }
    if (res != http_auth_ok) {
        return res;
    }
    res = read_nonce_and_count(digest, req);
    if (res == http_auth_ok) {
        res = read_uri(digest, req);
    }
    if (res == http_auth_ok) {
        res = read_cnonce(digest, req);
    }
    return res;
}

// An unknown user is computed with an HA1 of zeros and never matches.
bool response_matches(const DigestRequest &req, const char *method, const char *uri,
                      DigestSecrets &secrets) {
    http_auth::calc_response(req.algorithm, req.nonce, req.cnonce, secrets.stored_ha1, req.nc,
                             req.qop, method, uri, secrets.session_key, secrets.expected,
                             &secrets.prefix);
    return http_auth::equal_constant_time(secrets.expected, req.response) && req.user_known;
}

// Some clients (Internet Explorer 7 among them) hash the uri with each
// doubled backslash taken as one; a second try with that form accepts them.
http_auth_result retry_alternative_uri(DigestRequest &req, const char *method,
                                       DigestSecrets &secrets) {
    DIGEST_TRACE_COND("Client failed authentication!");
    DIGEST_TRACE_COND("Response sent by remote client: <%s>", req.response);
    if (req.alt_uri == nullptr) {
        req.alt_uri = static_cast<char *>(std::malloc(req.uri_size));
        if (req.alt_uri == nullptr) {
            return http_auth_other_error;
        }
    }
    if (http_auth::ie7_alt_uri(req.uri, req.alt_uri) != 1) {
        return http_auth_bad_credentials;
    }
    if (response_matches(req, method, req.alt_uri, secrets)) {
        DIGEST_TRACE_COND("Passed re-try.");
        return http_auth_ok;
    }
    DIGEST_TRACE_COND("Failed re-try.");
    DIGEST_TRACE_COND("Response sent by remote client: <%s>", req.response);
    return http_auth_bad_credentials;
}

// Slows down guessing: 20 ms, resumed when a signal interrupts the pause.
void pause_after_wrong_response() {
    struct timespec rest = {0, 20000000};
    http_auth::retry_interrupted([&] { return nanosleep(&rest, &rest); });
}

// An unknown user takes the same steps as a known one with a wrong
// password, pause included, so the time taken does not tell whether a user
// exists. A SHA-256 answer needs the user's SHA-256 HA1: a user with the
// MD5 HA1 only counts as unknown, and every refused SHA-256 answer gives
// http_auth_retry_md5, so that the reply does not tell which it was.
http_auth_result verify_response(DigestRequest &req, const char *method, DigestSecrets &secrets) {
    const bool sha256 = req.digest_algorithm == http_auth::DigestAlgorithm::sha256;
    if (sha256) {
        req.user_known = http_auth::find_digest_user_sha256(req.user_name, secrets.stored_ha1) ==
                         http_auth::Sha256Lookup::found;
    } else {
        req.user_known =
            get_user_list_digest_intern(req.user_name, req.realm, secrets.stored_ha1) == 0;
    }
    if (!req.user_known) {
        DIGEST_TRACE_COND("Could not validate user.");
        std::memset(secrets.stored_ha1, 0, sizeof secrets.stored_ha1);
    }
    DIGEST_TRACE_COND("Response sent by remote client:       <%s>", req.response);
    if (response_matches(req, method, req.uri, secrets)) {
        DIGEST_TRACE_COND("Client authentication OK - so far.");
        return http_auth_ok;
    }
    const http_auth_result res = retry_alternative_uri(req, method, secrets);
    if (res == http_auth_bad_credentials) {
        pause_after_wrong_response();
        return sha256 ? http_auth_retry_md5 : res;
    }
    if (res == http_auth_ok) {
        DIGEST_TRACE_COND("Client authentication OK - so far.");
    }
    return res;
}

// The nonce is judged only after the response matched. Without qop there
// is no count: -1 (all 32 bits set) tells the nonce service so.
http_auth_result check_nonce(const DigestRequest &req, unsigned long now) {
    if (req.nonce[0] == '\0') {
        return http_auth_bad_nonce;
    }
    // The window holds counts from 1 to 2^31 - 1; a larger one (all ones
    // among them, which would read as "no count") is refused like a count
    // used before.
    if (req.qop_in_use && req.nc_value > static_cast<uint32_t>(INT32_MAX)) {
        DIGEST_TRACE_COND("Bad nonce: %s", http_auth_translated_error(http_auth_bad_nonce));
        return http_auth_bad_nonce;
    }
    const int32_t count = req.qop_in_use ? static_cast<int32_t>(req.nc_value) : -1;
    const http_auth_result res =
        http_auth::validate_nonce_at(req.user_name, req.nonce, count, static_cast<uint32_t>(now));
    if (res != http_auth_ok) {
        DIGEST_TRACE_COND("Bad nonce: %s", http_auth_translated_error(res));
    }
    return res;
}

// The alternative form is made only when the uri as sent does not name
// the target: http_auth_other_error when memory runs out.
http_auth_result check_resource(DigestRequest &req, const char *request_target) {
    if (http_auth::uri_names_target(req.uri, request_target)) {
        return http_auth_ok;
    }
    req.alt_uri = static_cast<char *>(std::malloc(req.uri_size));
    if (req.alt_uri == nullptr) {
        return http_auth_other_error;
    }
    if (http_auth::ie7_alt_uri(req.uri, req.alt_uri) == 1 &&
        http_auth::uri_names_target(req.alt_uri, request_target)) {
        return http_auth_ok;
    }
    DIGEST_TRACE_COND("The uri does not name the requested resource.");
    return http_auth_bad_request;
}

// request_target null: the uri is not compared (http_auth_server_auth_user),
// and a faulty request is refused as bad credentials. user, when given,
// receives the verified user name.
http_auth_result verify_digest(const char *digest, const char *method, const char *request_target,
                               char *user, size_t user_size, char *target, size_t target_max_len) {
    DigestRequest req;
    // The header is read once; the directives are taken from that reading.
    const DigestFields fields(digest);
    http_auth_result res = read_directives(fields, req);
    if (res != http_auth_ok) {
        return res;
    }
    const http_auth_result faulty_request =
        request_target != nullptr ? http_auth_bad_request : http_auth_bad_credentials;
    bool opaque_faulty = false;
    res = check_opaque(fields, &opaque_faulty);
    if (res != http_auth_ok) {
        return res;
    }
    if (opaque_faulty || directives_hold_control_character(req)) {
        DIGEST_TRACE_COND("Control character in a directive.");
        return faulty_request;
    }
    if (request_target != nullptr) {
        res = check_resource(req, request_target);
        if (res != http_auth_ok) {
            return res;
        }
    }
    // Refused before the check: a name that cannot be reported must not
    // count as authenticated, nor use up a nonce count.
    if (user != nullptr && std::strlen(req.user_name) >= user_size) {
        return http_auth_mem_target_too_small;
    }
    DigestSecrets secrets;
    res = verify_response(req, method, secrets);
    if (res != http_auth_ok) {
        return res;
    }
    // One reading of the clock for the nonce's age and its judgement.
    const unsigned long now = get_uptime_intern();
    // The uri as received, also when only its alternative form matched.
    const AuthInfoRequest info{req.nonce,
                               req.qop,
                               req.cnonce,
                               req.nc,
                               req.uri,
                               secrets.session_key,
                               req.digest_algorithm,
                               nonce_is_old_at(req.nonce, now),
                               &*secrets.prefix};
    // Found before the nonce is judged: an answer whose header cannot be
    // written must not use up its count, so that the same request with a
    // larger buffer is accepted.
    if (!auth_info_fits(info, target_max_len)) {
        DIGEST_TRACE_COND("The Authentication-Info header does not fit.");
        return http_auth_mem_target_too_small;
    }
    res = check_nonce(req, now);
    if (res == http_auth_ok) {
        res = write_auth_info(info, target, target_max_len);
    }
    if (res == http_auth_ok && user != nullptr) {
        std::strcpy(user, req.user_name);
    }
    return res;
}

}  // namespace

http_auth_result http_auth::auth_digest_request(const char *authorization_header,
                                                const char *method, const char *request_target,
                                                char *user, size_t user_size, char *target,
                                                size_t target_max_len) {
    // The header is not traced: it may carry Basic credentials.
    HTTP_AUTH_TRACE_AS("auth_digest_user", "Enter. method <%s>",
                       http_auth::TraceText(method).c_str());
    // The request entry points refuse an empty method before they get here.
    // Written as strlen, not method[0]: the failure message quotes the
    // expression, and tests look for that text.
    HTTP_AUTH_ASSERT(method && strlen(method));
    HTTP_AUTH_ASSERT(authorization_header);
    http_auth_result res = http_auth_bad_credentials;
    // The scheme must begin the value; every directive is searched from it
    // onwards.
    const char *digest = http_auth::scheme_at_start(authorization_header, "Digest");
    if (digest == nullptr) {
        DIGEST_TRACE_COND("No Digest authenticaton part.");
    } else {
        res =
            verify_digest(digest, method, request_target, user, user_size, target, target_max_len);
    }
    HTTP_AUTH_TRACE_AS("auth_digest_user", "Leave. res: %s", http_auth_translated_error(res));
    return res;
}

http_auth_result http_auth::auth_digest_user(const char *authorization_header, const char *method,
                                             char *target, size_t target_max_len) {
    return auth_digest_request(authorization_header, method, nullptr, nullptr, 0, target,
                               target_max_len);
}
