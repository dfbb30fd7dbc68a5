// SPDX-License-Identifier: MIT
// Client side: answers the Basic and Digest challenges (RFC 2617) of an
// origin server or a proxy with a complete Authorization or
// Proxy-Authorization line.
//
// Everything a server sends is hostile until checked: a value that goes
// into the line is refused when it holds a control character, so a server
// cannot make the client send header lines of its choosing.
#include "auth_client.h"

#include <strings.h>
#include <syslog.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base64.h"
#include "http_auth_server.h"
#include "lock.h"
#include "md5_hash.h"
#include "util.h"

namespace http_auth {
namespace {

using std::string_view;

client_data server_record;
client_data proxy_record;

// Slots that answer Digest only, by proxy_or_server. A policy of the slot,
// not part of its session: a new http_auth_init_client keeps it.
bool digest_only_slot[kServerSlot + 1];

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
// The longest user name with every byte escaped, and its NUL.
constexpr size_t kEscapedUserSize = 2 * (kClientUserFieldSize - 1) + 1;

// Copies a NUL-terminated source into a fixed field, always terminating it.
template <size_t N>
void copy_field(char (&field)[N], const char *source) {
    size_t length = strnlen(source, N - 1);
    std::memcpy(field, source, length);
    field[length] = '\0';
}

// An empty view may have no data at all.
template <size_t N>
void copy_field(char (&field)[N], string_view source) {
    size_t length = source.size() < N - 1 ? source.size() : N - 1;
    if (length != 0) {
        std::memcpy(field, source.data(), length);
    }
    field[length] = '\0';
}

// The items of the "Can't read ... value. %s%s%.0d%s" messages: the result
// text and, for a too-small target, " Needs <size> bytes".
void log_unreadable(const char *format, http_auth_result res) {
    bool too_small = res > 1;
    syslog(LOG_ERR, format, http_auth_translated_error(res), too_small ? " Needs " : "",
           too_small ? res : 0, too_small ? " bytes" : "");
}

http_auth_result needed_size(size_t length) {
    return static_cast<http_auth_result>(length + 1);
}

bool equals_nocase(string_view text, const char *word) {
    return text.size() == std::strlen(word) && strncasecmp(text.data(), word, text.size()) == 0;
}

// CTL of RFC 2616 section 2.2 (bytes 0 to 31 and 127): CR and LF would end
// the header line, and none belongs in a line the client sends.
bool has_control(string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127) {
            return true;
        }
    }
    return false;
}

// ---- Reading challenges -----------------------------------------------------
//
// WWW-Authenticate and Proxy-Authenticate hold a comma-separated list of
// challenges (RFC 2617 section 1.2): challenge = auth-scheme 1*SP
// 1#auth-param, auth-param = token "=" ( token | quoted-string ). A list
// element "token token=..." begins a new challenge and "token=..." is a
// parameter of the challenge before it. A bare token begins a new challenge
// when it is a scheme that this client answers, and is otherwise a
// parameter without a value, which cannot be read. A quoted string ends at
// the quote that closes it (a backslash takes the next byte in, RFC 2616
// quoted-pair); values are kept as received. Anything else between the
// elements is passed over, a quoted string whole. Each challenge keeps the
// first occurrence of each parameter that the client uses.

// token = 1*<any CHAR except CTLs or separators> (RFC 2616 section 2.2).
bool is_token_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

enum class Scheme { digest, basic, other };

Scheme scheme_of(string_view name) {
    if (equals_nocase(name, "Digest")) {
        return Scheme::digest;
    }
    return equals_nocase(name, "Basic") ? Scheme::basic : Scheme::other;
}

struct Param {
    string_view value;      // as received; between the quotes when quoted
    bool present = false;
    bool quoted = false;
    bool readable = false;  // a value was given, and a quoted one is closed
};

struct Challenge {
    string_view scheme;
    Param realm;
    Param nonce;
    Param opaque;
    Param algorithm;
    Param qop;
    Param userhash;
};

Param *param_of(Challenge *challenge, string_view name) {
    struct Slot {
        const char *name;
        Param Challenge::*param;
    };
    static constexpr Slot kParams[] = {
        {"realm", &Challenge::realm},         {"nonce", &Challenge::nonce},
        {"opaque", &Challenge::opaque},       {"algorithm", &Challenge::algorithm},
        {"qop", &Challenge::qop},             {"userhash", &Challenge::userhash},
    };
    for (const Slot &slot : kParams) {
        if (equals_nocase(name, slot.name)) {
            return &(challenge->*slot.param);
        }
    }
    return nullptr;
}

class ChallengeReader {
public:
    // text: a header value, or a whole field with its name in front (as the
    // header field collectors give it).
    explicit ChallengeReader(const char *text) : start_(text), pos_(after_field_name(text)) {}

    // The next challenge of the text; false at its end.
    bool next(Challenge *out) {
        for (;;) {
            pos_ = skip_separators(pos_);
            if (*pos_ == '\0') {
                return false;
            }
            const string_view name = token_at(pos_);
            if (name.empty()) {
                pos_ = skip_junk(pos_);
                continue;
            }
            const char *after = skip_lws(pos_ + name.size());
            if (*after == '=') {
                // A parameter before any challenge.
                pos_ = read_value(after + 1, nullptr);
                continue;
            }
            *out = Challenge{};
            out->scheme = name;
            pos_ += name.size();
            read_params(out);
            return true;
        }
    }

private:
    const char *after_field_name(const char *text) const {
        const char *name = skip_lws(text);
        const string_view token = token_at(name);
        return !token.empty() && name[token.size()] == ':' ? name + token.size() + 1 : text;
    }

    const char *skip_lws(const char *pos) const { return skip_lws_at(start_, pos); }

    const char *skip_separators(const char *pos) const {
        for (pos = skip_lws(pos); *pos == ','; pos = skip_lws(pos + 1)) {
        }
        return pos;
    }

    static string_view token_at(const char *pos) {
        const char *end = pos;
        while (is_token_byte(*end)) {
            ++end;
        }
        return {pos, static_cast<size_t>(end - pos)};
    }

    // Passes over one byte that begins no element, or a whole quoted string.
    static const char *skip_junk(const char *pos) {
        if (*pos != '"') {
            return pos + 1;
        }
        const char *close = closing_quote(pos + 1);
        return close != nullptr ? close + 1 : pos + std::strlen(pos);
    }

    // Reads the value that follows '=' into param unless it already holds
    // one; returns the position after the value.
    const char *read_value(const char *pos, Param *param) const {
        pos = skip_lws(pos);
        Param value;
        value.present = true;
        const char *after;
        if (*pos == '"') {
            const char *close = closing_quote(pos + 1);
            value.quoted = true;
            value.readable = close != nullptr;
            after = close != nullptr ? close + 1 : pos + std::strlen(pos);
            value.value = {pos + 1, static_cast<size_t>((close != nullptr ? close : after) -
                                                        (pos + 1))};
        } else {
            value.value = token_at(pos);
            value.readable = true;
            after = pos + value.value.size();
        }
        if (param != nullptr && !param->present) {
            *param = value;
        }
        return after;
    }

    void read_params(Challenge *challenge) {
        for (;;) {
            const char *pos = skip_separators(pos_);
            if (*pos == '\0') {
                pos_ = pos;
                return;
            }
            const string_view name = token_at(pos);
            if (name.empty()) {
                pos_ = skip_junk(pos);
                continue;
            }
            const char *after = skip_lws(pos + name.size());
            if (*after == '=') {
                pos_ = read_value(after + 1, param_of(challenge, name));
                continue;
            }
            const bool blank_then_token = after != pos + name.size() && is_token_byte(*after);
            if (blank_then_token || scheme_of(name) != Scheme::other) {
                pos_ = pos;  // the next challenge begins here
                return;
            }
            Param *param = param_of(challenge, name);
            if (param != nullptr && !param->present) {
                param->present = true;  // without a value: cannot be read
            }
            pos_ = pos + name.size();
        }
    }

    const char *start_;
    const char *pos_;
};

// The first Digest challenge of a text, or its first challenge when none is
// Digest; false when the text holds no challenge.
bool first_digest_challenge(const char *text, Challenge *out) {
    ChallengeReader reader(text);
    Challenge challenge;
    bool found = false;
    while (reader.next(&challenge)) {
        if (scheme_of(challenge.scheme) == Scheme::digest) {
            *out = challenge;
            return true;
        }
        if (!found) {
            *out = challenge;
            found = true;
        }
    }
    return found;
}

// ---- Choosing a Digest challenge --------------------------------------------

// The Digest algorithms this client answers (RFC 7616 section 3.3), matched
// without regard to case: MD5, MD5-sess, SHA-256, SHA-256-sess, SHA-512-256
// and SHA-512-256-sess. A session variant ("-sess") derives the session key
// from HA1, the nonce and the client nonce (RFC 7616 section 3.4.2).
constexpr DigestAlgorithm kClientAlgorithms[] = {
    DigestAlgorithm::md5,    DigestAlgorithm::md5_sess,   DigestAlgorithm::sha256,
    DigestAlgorithm::sha256_sess, DigestAlgorithm::sha512_256, DigestAlgorithm::sha512_256_sess,
};

// RFC 2617 section 3.2.1: without an algorithm directive MD5 is assumed.
constexpr DigestAlgorithm kDefaultAlgorithm = DigestAlgorithm::md5;

bool find_algorithm(string_view name, DigestAlgorithm *found) {
    DigestAlgorithm algorithm;
    if (!parse_digest_algorithm(name, &algorithm)) {
        return false;
    }
    for (DigestAlgorithm answered : kClientAlgorithms) {
        if (answered == algorithm) {
            *found = algorithm;
            return true;
        }
    }
    return false;
}

// What an answerable Digest challenge gives the session: values as
// received.
struct DigestOffer {
    string_view realm;
    string_view nonce;
    string_view opaque;     // empty when absent
    string_view algorithm;  // empty when absent
    DigestAlgorithm digest_algorithm = kDefaultAlgorithm;
    bool with_qop = false;
    bool userhash = false;  // userhash=true (RFC 7616 section 3.4.4)
};

enum class Verdict { answerable, skipped, hostile };

// Whether a Digest challenge can be answered. A challenge that cannot is
// skipped; why is logged only when log is set (when no challenge of the
// header could be answered). A value the answer would carry that holds a
// control character is always logged and makes the challenge hostile.
class DigestCheck {
public:
    DigestCheck(const char *header_name, bool need_nonce, bool log)
        : header_name_(header_name), need_nonce_(need_nonce), log_(log) {}

    Verdict check(const Challenge &c, DigestOffer *offer) const {
        if (c.algorithm.present) {
            if (c.algorithm.readable && has_control(c.algorithm.value)) {
                return hostile("algorithm");
            }
            Verdict v = check_algorithm(c.algorithm, offer);
            if (v != Verdict::answerable) {
                return v;
            }
        }
        const struct {
            const char *name;
            const Param &param;
        } carried[] = {{"realm", c.realm}, {"nonce", c.nonce}, {"opaque", c.opaque},
                       {"qop", c.qop}};
        for (const auto &value : carried) {
            if (value.param.readable && has_control(value.param.value)) {
                return hostile(value.name);
            }
        }
        if (!c.realm.quoted || !c.realm.readable || c.realm.value.size() >= HTTP_AUTH_REALM_SIZE) {
            return skip("No realm");
        }
        offer->realm = c.realm.value;
        // userhash = "true" / "false", either case, quoted or not; anything
        // else leaves the user name in the clear.
        offer->userhash = c.userhash.readable && equals_nocase(c.userhash.value, "true");
        if (check_qop(c.qop, offer) != Verdict::answerable ||
            check_opaque(c.opaque, offer) != Verdict::answerable) {
            return Verdict::skipped;
        }
        return need_nonce_ ? check_nonce(c.nonce, offer) : Verdict::answerable;
    }

private:
    Verdict hostile(const char *name) const {
        syslog(LOG_ERR, "Control character in the '%s' value of the %s header", name,
               header_name_);
        return Verdict::hostile;
    }

    Verdict skip(const char *message) const {
        if (log_) {
            syslog(LOG_ERR, "%s", message);
        }
        return Verdict::skipped;
    }

    Verdict check_algorithm(const Param &algorithm, DigestOffer *offer) const {
        // The record holds the algorithm as written, up to 16 characters.
        if (!algorithm.readable || algorithm.value.size() >= kClientAlgorithmSize) {
            return skip("Can't read 'algorithm'-token");
        }
        if (!find_algorithm(algorithm.value, &offer->digest_algorithm)) {
            if (log_) {
                syslog(LOG_ERR, "Can't handle 'algorithm'-token: %.*s",
                       static_cast<int>(algorithm.value.size()), algorithm.value.data());
            }
            return Verdict::skipped;
        }
        offer->algorithm = algorithm.value;
        return Verdict::answerable;
    }

    // qop-options is a quoted list (RFC 2617 section 3.2.1); "auth" must be
    // one of its words ("auth-int" alone does not offer it). An unquoted or
    // overlong value is not read: the answer then carries no qop.
    Verdict check_qop(const Param &qop, DigestOffer *offer) const {
        if (!qop.quoted || !qop.readable || qop.value.size() >= kQopScratchSize) {
            return Verdict::answerable;
        }
        char offered[kQopScratchSize];
        copy_field(offered, qop.value);
        if (http_auth_find_token(offered, "auth") != nullptr) {
            offer->with_qop = true;
            return Verdict::answerable;
        }
        if (log_) {
            syslog(LOG_ERR, "qop \"%s\" not supported", offered);
        }
        return Verdict::skipped;
    }

    // RFC 2617 section 3.2.2: the client returns opaque unchanged.
    Verdict check_opaque(const Param &opaque, DigestOffer *offer) const {
        if (!opaque.present) {
            return Verdict::answerable;
        }
        if (!opaque.readable || opaque.value.size() >= kClientValueFieldSize) {
            return skip("Can't read 'opaque' value");
        }
        offer->opaque = opaque.value;
        return Verdict::answerable;
    }

    Verdict check_nonce(const Param &nonce, DigestOffer *offer) const {
        if (!nonce.quoted || !nonce.readable) {
            if (log_) {
                log_unreadable("Can't read nonce value. %s%s%.0d%s", http_auth_not_found);
            }
            return Verdict::skipped;
        }
        if (nonce.value.size() >= kClientValueFieldSize) {
            if (log_) {
                log_unreadable("Can't read nonce value. %s%s%.0d%s",
                               needed_size(nonce.value.size()));
            }
            return Verdict::skipped;
        }
        offer->nonce = nonce.value;
        return Verdict::answerable;
    }

    const char *header_name_;
    bool need_nonce_;
    bool log_;
};

// ---- The Digest session -----------------------------------------------------

// unq() of RFC 2617: a quoted value without its quotes, each quoted-pair
// standing for its character (RFC 2616 section 2.2). The result is never
// longer than the value.
template <size_t N>
void unquote(string_view value, char (&out)[N]) {
    size_t length = 0;
    for (size_t i = 0; i < value.size() && length < N - 1; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out[length++] = value[i];
    }
    out[length] = '\0';
}

void set_up_session(const DigestOffer &offer, client_data *data) {
    copy_field(data->realm, offer.realm);
    copy_field(data->algorithm, offer.algorithm);
    copy_field(data->qop, offer.with_qop ? "auth" : "");
    copy_field(data->opaque, offer.opaque);
    data->digest_algorithm = offer.digest_algorithm;
    char realm[HTTP_AUTH_REALM_SIZE];
    unquote(offer.realm, realm);
    // Only the HA1 of this algorithm and realm is kept; the password stays
    // in the record, as it must for a later realm or algorithm.
    explicit_bzero(data->credentials, sizeof data->credentials);
    digest_ha1(offer.digest_algorithm, data->username, realm, data->passwd, data->credentials);
    data->hashed_user[0] = '\0';
    if (offer.userhash) {
        digest_userhash(offer.digest_algorithm, data->username, realm, data->hashed_user);
    }
}

enum NonceState : int { kNewNonce = 0, kSameNonce = 1, kNonceFailed = -1, kNonceHostile = -2 };

// What the answer to a challenge with challenge_nonce does with the nonce.
// restart: a new challenge (another nonce, or new_session: the same nonce
// offered with another algorithm or userhash), which starts afresh with its
// nonce. Otherwise a nextnonce of authentication_info that differs from the
// nonce in use is taken up (into next), else the nonce in use goes on.
NonceState choose_nonce(const char *authentication_info, string_view challenge_nonce,
                        bool new_session, const client_data *data,
                        char (&next)[kClientValueFieldSize], bool *restart) {
    *restart = new_session || !data->nonce_in_use || challenge_nonce != data->challenge_nonce;
    if (*restart) {
        return kNewNonce;
    }
    if (authentication_info == nullptr || authentication_info[0] == '\0') {
        return kSameNonce;
    }
    http_auth_result res =
        http_auth_get_string_value(authentication_info, "nextnonce", next, sizeof next);
    if (res == http_auth_not_found) {
        return kSameNonce;
    }
    if (res != http_auth_ok) {
        log_unreadable("Can't read nextnonce value. %s%s%.0d%s", res);
        return kNonceFailed;
    }
    if (has_control(next)) {
        syslog(LOG_ERR,
               "Control character in the 'nextnonce' value of the Authentication-Info header");
        return kNonceHostile;
    }
    return std::strcmp(next, data->nonce) == 0 ? kSameNonce : kNewNonce;
}

void apply_nonce(NonceState state, bool restart, string_view challenge_nonce, const char *next,
                 client_data *data) {
    if (restart) {
        copy_field(data->nonce, challenge_nonce);
        copy_field(data->challenge_nonce, challenge_nonce);
        data->nonce_in_use = true;
        data->nc = 1;
    } else if (state == kNewNonce) {
        copy_field(data->nonce, next);
        data->nc = 1;
    } else {
        ++data->nc;
    }
}

// The session key for a new nonce (RFC 2617 section 3.2.2.2); for the same
// nonce the key of the earlier request stays.
void update_session_key(client_data *data) {
    char nonce[kClientValueFieldSize];
    unquote(data->nonce, nonce);
    digest_session_key(data->digest_algorithm, data->credentials, nonce, data->cnonce,
                       data->session_key);
}

// ---- The Digest line ----------------------------------------------------------

const char *line_prefix(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authorization: " : "Authorization: ";
}

const char *challenge_header(int proxy_or_server) {
    return proxy_or_server == kProxySlot ? "Proxy-Authenticate" : "WWW-Authenticate";
}

// The user name as the content of a quoted string (RFC 2616 section 2.2):
// '"' and '\' become quoted-pairs.
void escape_user(const char *user, char (&out)[kEscapedUserSize]) {
    size_t length = 0;
    for (; *user != '\0' && length + 2 < kEscapedUserSize; ++user) {
        if (*user == '"' || *user == '\\') {
            out[length++] = '\\';
        }
        out[length++] = *user;
    }
    out[length] = '\0';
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

// RFC 2617 section 3.2.2: realm, nonce and opaque go back as received;
// message-qop and nc-value are tokens.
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
    const bool hashed = data->hashed_user[0] != '\0';
    char user[kEscapedUserSize];
    // A hashed user name is hex digits: nothing to escape.
    escape_user(hashed ? data->hashed_user : data->username, user);
    const DigestPiece pieces[] = {
        {"Digest realm=", data->realm, true, true},
        {", username=", user, true, true},
        {", nonce=", data->nonce, true, true},
        {", uri=", uri, true, true},
        {", opaque=", data->opaque, true, data->opaque[0] != '\0'},
        {", algorithm=", data->algorithm, false, data->algorithm[0] != '\0'},
        {", qop=", data->qop, false, with_qop},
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
    res = append_piece(authorization_header_target, target_max_len, ", response=", response,
                       true, response_len);
    if (res != http_auth_ok || !hashed) {
        return res;
    }
    return target_add_intern(authorization_header_target, target_max_len, ", userhash=true",
                             std::strlen(", userhash=true"));
}

struct Request {
    const char *authentication_info;
    const char *uri;
    const char *method;
    char *target;
    size_t target_max_len;
    int proxy_or_server;
};

http_auth_result answer_digest(const DigestOffer &offer, const Request &request,
                               client_data *data) {
    char next[kClientValueFieldSize];
    bool restart = false;
    // A server that offers the same nonce with another algorithm (or now
    // asks for userhash) is answered as it asks.
    const bool new_session = offer.digest_algorithm != data->digest_algorithm ||
                             offer.userhash != (data->hashed_user[0] != '\0');
    NonceState state = choose_nonce(request.authentication_info, offer.nonce, new_session, data,
                                    next, &restart);
    if (state == kNonceHostile) {
        return http_auth_bad_input;
    }
    if (state == kNonceFailed) {
        return http_auth_other_error;
    }
    // An HA1 whose first byte is 0 counts as no session: set up again.
    if (restart || data->credentials[0] == 0) {
        set_up_session(offer, data);
    }
    apply_nonce(state, restart, offer.nonce, next, data);
    data->scheme = 0;
    char nc_str[kNcTextSize] = "";
    if (data->qop[0] != '\0') {
        generate_cnonce(data);
        std::snprintf(nc_str, sizeof nc_str, "%08x", static_cast<unsigned>(data->nc));
    }
    if (state == kNewNonce) {
        update_session_key(data);
    }
    if (request.uri == nullptr || request.method == nullptr) {
        return http_auth_bad_input;
    }
    char nonce[kClientValueFieldSize];
    unquote(data->nonce, nonce);
    char response[kClientHashHexSize];
    const size_t hex_length = digest_hex_length(data->digest_algorithm);
    digest_response(data->digest_algorithm, {data->session_key, hex_length}, nonce, nc_str,
                    data->cnonce, data->qop, request.method, request.uri, {}, response);
    // The room test of the response counts its NUL, as it always has.
    return build_digest_auth_header(request.target, request.target_max_len,
                                    line_prefix(request.proxy_or_server), data, request.uri,
                                    nc_str, response, hex_length + 1);
}

// ---- The Basic line ---------------------------------------------------------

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
    data->scheme = 1;
    return build_basic_auth_header(prefix, authorization_header_target, target_max_len, data);
}

// ---- Answering a header -----------------------------------------------------

// Logs why each Digest challenge of the header could not be answered.
void log_digest_refusals(const char *authentication_challenge, const char *header_name) {
    ChallengeReader reader(authentication_challenge);
    Challenge challenge;
    const DigestCheck check(header_name, true, true);
    while (reader.next(&challenge)) {
        DigestOffer offer;
        if (scheme_of(challenge.scheme) == Scheme::digest) {
            check.check(challenge, &offer);
        }
    }
}

// Digest before Basic; among the Digest challenges the first that can be
// answered; Basic when none can (and the slot allows it).
http_auth_result answer_challenges(const char *authentication_challenge, const Request &request,
                                   client_data *data) {
    const char *header_name = challenge_header(request.proxy_or_server);
    const DigestCheck check(header_name, true, false);
    ChallengeReader reader(authentication_challenge);
    Challenge challenge;
    bool saw_digest = false;
    bool saw_basic = false;
    while (reader.next(&challenge)) {
        switch (scheme_of(challenge.scheme)) {
        case Scheme::digest: {
            saw_digest = true;
            DigestOffer offer;
            Verdict verdict = check.check(challenge, &offer);
            if (verdict == Verdict::hostile) {
                return http_auth_bad_input;
            }
            if (verdict == Verdict::answerable) {
                return answer_digest(offer, request, data);
            }
            break;
        }
        case Scheme::basic:
            saw_basic = true;
            break;
        case Scheme::other:
            break;
        }
    }
    if (saw_basic && !digest_only_slot[request.proxy_or_server]) {
        return handle_basic_auth(request.target, request.target_max_len, data,
                                 request.proxy_or_server);
    }
    if (saw_basic) {
        syslog(LOG_ERR, "Basic challenge of the %s header not answered: Digest only",
               header_name);
    }
    if (saw_digest) {
        log_digest_refusals(authentication_challenge, header_name);
        return http_auth_other_error;
    }
    if (!saw_basic) {
        syslog(LOG_ERR, "No authentication scheme in the %s header", header_name);
    }
    return http_auth_unknown_scheme;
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
    authorization_header_target[0] = '\0';
    GlobalLock lock;
    if (!data->initialised) {
        syslog(LOG_ERR, "No client credentials to answer the %s header",
               challenge_header(proxy_or_server));
        return http_auth_not_initialized;
    }
    const Request request{authentication_info, uri, method, authorization_header_target,
                          target_max_len, proxy_or_server};
    return answer_challenges(authentication_challenge, request, data);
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
    data->initialised = true;
    return true;
}

int set_auth_scheme(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    ChallengeReader reader(authentication_challenge);
    Challenge challenge;
    bool basic = false;
    while (reader.next(&challenge)) {
        Scheme scheme = scheme_of(challenge.scheme);
        if (scheme == Scheme::digest) {
            data->scheme = 0;
            return 0;
        }
        basic = basic || scheme == Scheme::basic;
    }
    if (!basic) {
        return -1;
    }
    data->scheme = 1;
    return 0;
}

int init_digest_session(const char *authentication_challenge, client_data *data) {
    assert(authentication_challenge);
    assert(data);
    Challenge challenge;
    if (!first_digest_challenge(authentication_challenge, &challenge)) {
        syslog(LOG_ERR, "No realm");
        return -1;
    }
    DigestOffer offer;
    const DigestCheck check(challenge_header(kServerSlot), false, true);
    if (check.check(challenge, &offer) != Verdict::answerable) {
        return -1;
    }
    set_up_session(offer, data);
    return 0;
}

int set_nonce(const char *authentication_info, const char *authentication_challenge,
              client_data *data) {
    assert(data);
    assert(authentication_challenge);
    Challenge challenge;
    const Param *nonce = first_digest_challenge(authentication_challenge, &challenge)
                             ? &challenge.nonce
                             : nullptr;
    if (nonce == nullptr || !nonce->quoted || !nonce->readable) {
        log_unreadable("Can't read nonce value. %s%s%.0d%s", http_auth_not_found);
        return -1;
    }
    if (nonce->value.size() >= kClientValueFieldSize) {
        log_unreadable("Can't read nonce value. %s%s%.0d%s", needed_size(nonce->value.size()));
        return -1;
    }
    if (has_control(nonce->value)) {
        syslog(LOG_ERR, "Control character in the 'nonce' value of the %s header",
               challenge_header(kServerSlot));
        return -1;
    }
    char next[kClientValueFieldSize];
    bool restart = false;
    NonceState state =
        choose_nonce(authentication_info, nonce->value, false, data, next, &restart);
    if (state < 0) {
        return -1;
    }
    apply_nonce(state, restart, nonce->value, next, data);
    return state;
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

http_auth_result http_auth_client_digest_only(int slot, int digest_only) {
    if (slot != http_auth::kProxySlot && slot != http_auth::kServerSlot) {
        return http_auth_bad_input;
    }
    mutex_init_intern();
    http_auth::GlobalLock lock;
    http_auth::digest_only_slot[slot] = digest_only != 0;
    return http_auth_ok;
}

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
