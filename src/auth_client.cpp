// Client side: answers the Basic and Digest challenges (RFC 2617) of an
// origin server or a proxy with a complete Authorization or
// Proxy-Authorization line.
#include "auth_client.h"

#include <strings.h>
#include <syslog.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lock.h"

namespace http_auth {
namespace {

client_data server_record;
client_data proxy_record;

// Serial number used in every client nonce, and whether the random
// generator has been seeded; both are set at the first client nonce.
constexpr size_t kSerialCopySize = 13;
char serial_copy[kSerialCopySize];
bool cnonce_seeded = false;

// Scratch size for the offered qop list.
constexpr size_t kQopScratchSize = 99;
// "user:password" at the longest, and its NUL.
constexpr size_t kBasicPlainSize = 2 * (kClientUserFieldSize - 1) + 1 + 1;
constexpr size_t kNcTextSize = 9;

// Copies a NUL-terminated source into a fixed field, always terminating it.
template <size_t N>
void copy_field(char (&field)[N], const char *source) {
    size_t length = strnlen(source, N - 1);
    std::memcpy(field, source, length);
    field[length] = '\0';
}

// The items of the "Can't read ... value. %s%s%.0d%s" messages: the result
// text and, for a too-small target, " Needs <size> bytes".
void log_unreadable(const char *format, http_auth_result res) {
    bool too_small = res > 1;
    syslog(LOG_ERR, format, http_auth_translated_error(res), too_small ? " Needs " : "",
           too_small ? res : 0, too_small ? " bytes" : "");
}

int define_algorithm(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    const char *pos = http_auth_find_token(authentication_challenge, "algorithm");
    if (pos == nullptr) {
        return 0;
    }
    if (http_auth_read_token_value(pos, "algorithm", data->algorithm,
                                   sizeof data->algorithm) != http_auth_ok) {
        syslog(LOG_ERR, "Can't read 'algorithm'-token");
        return -1;
    }
    if (strcasecmp(data->algorithm, "MD5") != 0 &&
        strcasecmp(data->algorithm, "MD5-sess") != 0) {
        syslog(LOG_ERR, "Can't handle 'algorithm'-token: %s", data->algorithm);
        data->algorithm[0] = '\0';
        return -1;
    }
    return 0;
}

int define_qop(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    char offered[kQopScratchSize];
    if (http_auth_get_string_value(authentication_challenge, "qop", offered,
                                   sizeof offered) != http_auth_ok) {
        return 0;
    }
    // "auth" as a whole word: "auth-int" alone does not offer it.
    if (http_auth_find_token(offered, "auth") != nullptr) {
        copy_field(data->qop, "auth");
        return 0;
    }
    syslog(LOG_ERR, "qop \"%s\" not supported", offered);
    data->qop[0] = '\0';
    return -1;
}

// True when the name=value pair at pos has a quoted value.
bool has_quoted_value(const char *pos, const char *name) {
    const char *after = skip_lws_intern(pos + std::strlen(name));
    return *after == '=' && *skip_lws_intern(after + 1) == '"';
}

// RFC 2617 section 3.2.2: the client returns opaque unchanged, so a quoted
// value is taken whole (it may hold '/', '=' and other separators).
int define_opaque(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    const char *pos = http_auth_find_token(authentication_challenge, "opaque");
    if (pos == nullptr) {
        return 0;
    }
    http_auth_result res =
        has_quoted_value(pos, "opaque")
            ? http_auth_get_string_value(pos, "opaque", data->opaque, sizeof data->opaque)
            : http_auth_read_token_value(pos, "opaque", data->opaque, sizeof data->opaque);
    if (res != http_auth_ok) {
        syslog(LOG_ERR, "Can't read 'opaque' value");
        return -1;
    }
    return 0;
}

// The nonce of the challenge, compared with the one in use.
int take_challenge_nonce(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    char fresh[kClientValueFieldSize];
    http_auth_result res =
        http_auth_get_string_value(authentication_challenge, "nonce", fresh, sizeof fresh);
    if (res != http_auth_ok) {
        log_unreadable("Can't read nonce value. %s%s%.0d%s", res);
        return -1;
    }
    if (data->nonce_in_use && std::strcmp(data->nonce, fresh) == 0) {
        ++data->nc;
        return 1;
    }
    copy_field(data->nonce, fresh);
    data->nc = 1;
    data->nonce_in_use = true;
    return 0;
}

const char *line_prefix(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authorization: " : "Authorization: ";
}

// Appends label as it stands, then value (quoted or plain, count bytes).
http_auth_result append_piece(char *target, size_t target_max_len, const char *label,
                              const char *value, bool quoted, size_t count) {
    http_auth_result res = target_add_intern(target, target_max_len, label, std::strlen(label));
    if (res != http_auth_ok) {
        return res;
    }
    return quoted ? target_add_in_qt_intern(target, target_max_len, value, count)
                  : target_add_intern(target, target_max_len, value, count);
}

struct DigestPiece {
    const char *label;
    const char *value;
    bool quoted;
    bool present;
};

http_auth_result build_digest_auth_header(char *authorization_header_target,
                                          size_t target_max_len, const char *header_str,
                                          const client_data *data, const char *uri,
                                          const char *nc_str, const char *response,
                                          size_t response_len) {
    assert(authorization_header_target);
    assert(data);
    assert(header_str);
    assert(uri);
    assert(nc_str);
    assert(response);
    bool with_qop = data->qop[0] != '\0';
    const DigestPiece pieces[] = {
        {"Digest realm=", data->realm, true, true},
        {", username=", data->username, true, true},
        {", nonce=", data->nonce, true, true},
        {", uri=", uri, true, true},
        {", opaque=", data->opaque, true, data->opaque[0] != '\0'},
        {", algorithm=", data->algorithm, false, data->algorithm[0] != '\0'},
        {", qop=", data->qop, true, with_qop},
        {", nc=", nc_str, false, with_qop},
        {", cnonce=", data->cnonce, true, with_qop},
    };
    authorization_header_target[0] = '\0';
    http_auth_result res = target_add_intern(authorization_header_target, target_max_len,
                                             header_str, std::strlen(header_str));
    for (const DigestPiece &piece : pieces) {
        if (res == http_auth_ok && piece.present) {
            res = append_piece(authorization_header_target, target_max_len, piece.label,
                               piece.value, piece.quoted, std::strlen(piece.value));
        }
    }
    if (res != http_auth_ok) {
        return res;
    }
    return append_piece(authorization_header_target, target_max_len, ", response=", response,
                        true, response_len);
}

// The session key for a new nonce (RFC 2617 section 3.2.2.2); for the same
// nonce the key of the earlier request stays.
void update_session_key(client_data *data) {
    const char *alg = data->algorithm[0] != '\0' ? data->algorithm : "MD5";
    dig_calc_HA1_w_hashed_passw_intern(alg, data->nonce, data->cnonce, data->credentials,
                                       data->session_key);
}

http_auth_result handle_digest_auth(const char *authentication_challenge,
                                    const char *authentication_info,
                                    char *authorization_header_target, size_t target_max_len,
                                    client_data *data, const char *uri, const char *method,
                                    int proxy_or_server) {
    char nc_str[kNcTextSize] = "";
    // A challenge text may join several challenges (Basic realm="a",
    // Digest realm="b", ...): read the Digest parameters from the Digest
    // challenge on, so that another challenge's realm or nonce is not taken.
    const char *digest_challenge = http_auth_find_token(authentication_challenge, "Digest");
    if (digest_challenge == nullptr) {
        digest_challenge = authentication_challenge;
    }
    if (data->credentials[0] == 0 && init_digest_session(digest_challenge, data) < 0) {
        return http_auth_other_error;
    }
    int nonce_state = set_nonce(authentication_info, digest_challenge, data);
    if (nonce_state < 0) {
        return http_auth_other_error;
    }
    if (data->qop[0] != '\0') {
        generate_cnonce(data);
        std::snprintf(nc_str, sizeof nc_str, "%08x", static_cast<unsigned>(data->nc));
    }
    if (nonce_state == 0) {
        update_session_key(data);
    }
    if (uri == nullptr || method == nullptr) {
        return http_auth_bad_input;
    }
    char response[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(data->session_key, data->nonce, nc_str, data->cnonce,
                                data->qop, method, uri, nullptr, response);
    return build_digest_auth_header(authorization_header_target, target_max_len,
                                    line_prefix(proxy_or_server), data, uri, nc_str, response,
                                    sizeof response);
}

http_auth_result build_basic_auth_header(const char *header_str,
                                         char *authorization_header_target,
                                         size_t target_max_len, const client_data *data) {
    assert(header_str);
    assert(authorization_header_target);
    assert(data);
    authorization_header_target[0] = '\0';
    http_auth_result res = target_add_intern(authorization_header_target, target_max_len,
                                             header_str, std::strlen(header_str));
    if (res != http_auth_ok) {
        return res;
    }
    return target_add_intern(authorization_header_target, target_max_len,
                             data->basic_credentials, std::strlen(data->basic_credentials));
}

// RFC 2617 section 2: basic-credentials = base64(userid ":" password).
void make_basic_credentials(client_data *data) {
    char plain[kBasicPlainSize];
    int length = std::snprintf(plain, sizeof plain, "%s:%s", data->username, data->passwd);
    int encoded = base64_encode_intern(data->basic_credentials,
                                       sizeof data->basic_credentials - 1,
                                       reinterpret_cast<const unsigned char *>(plain),
                                       static_cast<size_t>(length));
    // The field is sized for the longest credentials that init accepts.
    assert(encoded >= 0);
    data->basic_credentials[encoded] = '\0';
    explicit_bzero(plain, sizeof plain);
}

http_auth_result handle_basic_auth(char *authorization_header_target, size_t target_max_len,
                                   client_data *data, int proxy_or_server) {
    assert(authorization_header_target);
    assert(target_max_len != 0);
    assert(data);
    const char *prefix = proxy_or_server == kProxySlot ? "Proxy-Authorization: Basic "
                                                       : "Authorization: Basic ";
    if (data->basic_credentials[0] == '\0') {
        make_basic_credentials(data);
    }
    return build_basic_auth_header(prefix, authorization_header_target, target_max_len, data);
}

http_auth_result client_auth_req(const char *authentication_challenge,
                                 const char *authentication_info, const char *uri,
                                 const char *method, char *authorization_header_target,
                                 size_t target_max_len, int proxy_or_server) {
    assert(proxy_or_server == kProxySlot || proxy_or_server == kServerSlot);
    if (authentication_challenge == nullptr || authorization_header_target == nullptr ||
        target_max_len == 0) {
        return http_auth_bad_input;
    }
    client_data *data = client_record(proxy_or_server);
    const char *no_scheme = proxy_or_server == kProxySlot
                                ? "No authentication scheme in the Proxy-Authenticate header"
                                : "No authentication scheme in the WWW-Authenticate header";
    authorization_header_target[0] = '\0';
    GlobalLock lock;
    if (set_auth_scheme(authentication_challenge, data) < 0) {
        syslog(LOG_ERR, "%s", no_scheme);
        return http_auth_unknown_scheme;
    }
    if (data->scheme == 1) {
        return handle_basic_auth(authorization_header_target, target_max_len, data,
                                 proxy_or_server);
    }
    return handle_digest_auth(authentication_challenge, authentication_info,
                              authorization_header_target, target_max_len, data, uri, method,
                              proxy_or_server);
}

}  // namespace

client_data *client_record(int proxy_or_server) {
    assert(proxy_or_server == kProxySlot || proxy_or_server == kServerSlot);
    return proxy_or_server == kProxySlot ? &proxy_record : &server_record;
}

bool init_client_data(client_data *data, const char *username, const char *passwd) {
    assert(data);
    assert(username);
    assert(passwd);
    if (std::strlen(username) >= kClientUserFieldSize) {
        syslog(LOG_ERR, "Attempt to initialize client with too long username.");
        return false;
    }
    if (std::strlen(passwd) >= kClientUserFieldSize) {
        syslog(LOG_ERR, "Attempt to initialize client with too long password.");
        return false;
    }
    GlobalLock lock;
    // Cached secrets of the earlier credentials go with them.
    explicit_bzero(data, sizeof *data);
    copy_field(data->username, username);
    copy_field(data->passwd, passwd);
    data->nc = 1;
    data->scheme = -1;
    return true;
}

int set_auth_scheme(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    if (http_auth_find_token(authentication_challenge, "Digest") != nullptr) {
        data->scheme = 0;
    } else if (http_auth_find_token(authentication_challenge, "Basic") != nullptr) {
        data->scheme = 1;
    } else {
        return -1;
    }
    return 0;
}

int init_digest_session(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    if (http_auth_get_string_value(authentication_challenge, "realm", data->realm,
                                   sizeof data->realm) != http_auth_ok) {
        syslog(LOG_ERR, "No realm");
        return -1;
    }
    if (define_algorithm(authentication_challenge, data) < 0 ||
        define_qop(authentication_challenge, data) < 0 ||
        define_opaque(authentication_challenge, data) < 0) {
        return -1;
    }
    calc_HA1_shared_secret_intern(data->username, data->realm, data->passwd,
                                  data->credentials);
    return 0;
}

int set_nonce(const char *authentication_info, const char *authentication_challenge,
              client_data *data) {
    assert(data);
    if (authentication_info == nullptr || authentication_info[0] == '\0') {
        return take_challenge_nonce(authentication_challenge, data);
    }
    http_auth_result res = http_auth_get_string_value(authentication_info, "nextnonce",
                                                      data->nonce, sizeof data->nonce);
    if (res == http_auth_ok) {
        data->nc = 1;
        data->nonce_in_use = true;
        return 0;
    }
    if (res == http_auth_not_found) {
        // Without a nonce in use there is nothing to continue: take the
        // challenge's nonce instead.
        if (!data->nonce_in_use) {
            return take_challenge_nonce(authentication_challenge, data);
        }
        ++data->nc;
        return 1;
    }
    log_unreadable("Can't read nextnonce value. %s%s%.0d%s", res);
    return -1;
}

void generate_cnonce(client_data *data) {
    assert(data);
    GlobalLock lock;
    if (!cnonce_seeded) {
        get_serial_number_intern(serial_copy, sizeof serial_copy);
        srandom(get_random_seed_intern());
        cnonce_seeded = true;
    }
    long r = random();
    std::snprintf(data->cnonce, sizeof data->cnonce, "%lu%s%ld", get_uptime_intern(),
                  serial_copy, r);
}

}  // namespace http_auth

extern "C" {

http_auth_result http_auth_init_client(const char *user_name, const char *password,
                                       const char *proxy_user_name,
                                       const char *proxy_password) {
    mutex_init_intern();
    if ((user_name != nullptr && password == nullptr) ||
        (proxy_user_name != nullptr && proxy_password == nullptr)) {
        return http_auth_bad_input;
    }
    if (user_name != nullptr) {
        http_auth::GlobalLock lock;
        if (!http_auth::init_client_data(&http_auth::server_record, user_name, password)) {
            return http_auth_other_error;
        }
    }
    if (proxy_user_name != nullptr) {
        http_auth::GlobalLock lock;
        if (!http_auth::init_client_data(&http_auth::proxy_record, proxy_user_name,
                                         proxy_password)) {
            return http_auth_other_error;
        }
    }
    return http_auth_ok;
}

// The records keep their contents: a later request may still use them.
http_auth_result http_auth_close_client(void) { return http_auth_ok; }

http_auth_result http_auth_client_auth_req(const char *authentication_challenge,
                                           const char *authentication_info, const char *uri,
                                           const char *method,
                                           char *authorization_header_target,
                                           size_t target_max_len) {
    return http_auth::client_auth_req(authentication_challenge, authentication_info, uri,
                                      method, authorization_header_target, target_max_len,
                                      http_auth::kServerSlot);
}

http_auth_result http_auth_client_proxy_auth_req(const char *authentication_challenge,
                                                 const char *authentication_info,
                                                 const char *uri, const char *method,
                                                 char *authorization_header_target,
                                                 size_t target_max_len) {
    return http_auth::client_auth_req(authentication_challenge, authentication_info, uri,
                                      method, authorization_header_target, target_max_len,
                                      http_auth::kProxySlot);
}

}  // extern "C"
