// SPDX-License-Identifier: MIT
// Authentication-Info (RFC 2617 section 3.2.3, RFC 7616 section 3.5): the
// header of an accepted Digest answer, with rspauth and a nextnonce when
// one is due.
#include "server_auth_info.h"

#include <cstdlib>
#include <cstring>

#include "header_piece.h"
#include "header_value.h"
#include "md5_hash.h"
#include "nonce.h"
#include "random_uptime.h"
#include "server_config.h"
#include "trace.h"

using http_auth::AuthInfoRequest;

namespace {

using http_auth::gl_init_done;
using http_auth::HeaderPiece;
using http_auth::HeaderWriter;

constexpr const char kAuthInfoFunction[] = "server_auth_info";

// Each count reserves one byte beyond its text, as the challenge pieces do;
// required for the same reason (the target sizes that fit).
constexpr HeaderPiece kAuthInfoField{"Authentication-Info: ", 22};
constexpr HeaderPiece kNextNonce{"nextnonce=", 11};
constexpr HeaderPiece kQopAuth{"qop=auth", 9};
constexpr HeaderPiece kRspAuth{"rspauth=", 9};
constexpr HeaderPiece kCnonceParam{", cnonce=", 10};
constexpr HeaderPiece kNcParam{", nc=", 6};
constexpr HeaderPiece kListSeparator{", ", 3};

// rspauth: the request digest with an empty method (RFC 2617 section 3.2.3,
// RFC 7616 section 3.5), with the algorithm of the answer.
void compute_rspauth(const AuthInfoRequest &req, char (&rspauth)[http_auth::kMaxDigestHexSize]) {
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Compute response digest:");
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce: <%s>", req.nonce);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce count: <%s>", req.nc);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "qop: <%s>", req.qop);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "URI: <%s>", req.uri);
    if (req.prefix != nullptr) {
        req.prefix->finish("", req.uri, {}, rspauth);
    } else if (req.algorithm == http_auth::DigestAlgorithm::md5) {
        digest_calc_response_intern(req.session_key, req.nonce, req.nc, req.cnonce, req.qop, "",
                                    req.uri, nullptr, rspauth);
    } else {
        http_auth::digest_rspauth(req.algorithm, req.session_key, req.nonce, req.nc, req.cnonce,
                                  req.qop, req.uri, {}, rspauth);
    }
}

bool add_qop_echo(HeaderWriter &header, const char *cnonce, const char *nc) {
    return header.add(kCnonceParam) && header.add_quoted(cnonce, std::strlen(cnonce)) &&
           header.add(kNcParam) && header.add_text(nc, std::strlen(nc));
}

// Builds the header from its parts: next_nonce null when none is due.
// *worth_sending is set when a nextnonce or the qop fields were written,
// the only parts a client can use.
bool build_auth_info(const char *next_nonce, const char *qop, const char *rspauth,
                     const char *cnonce, const char *nc, char *target, size_t size,
                     bool *worth_sending) {
    bool written = false;
    HeaderWriter header(target, size);
    if (!header.add(kAuthInfoField)) {
        return false;
    }
    if (next_nonce != nullptr) {
        if (!header.add(kNextNonce) || !header.add_quoted(next_nonce, HTTP_AUTH_NONCE_SIZE)) {
            return false;
        }
        written = true;
    }
    const bool with_qop = qop[0] != '\0';
    if (with_qop) {
        if ((written && !header.add(kListSeparator)) || !header.add(kQopAuth)) {
            return false;
        }
        written = true;
    }
    *worth_sending = written;
    if ((written && !header.add(kListSeparator)) || !header.add(kRspAuth) ||
        !header.add_quoted(rspauth, std::strlen(rspauth))) {
        return false;
    }
    return !with_qop || add_qop_echo(header, cnonce, nc);
}

// The longest header: a nextnonce and the longest client nonce with
// SHA-256's rspauth (1213 bytes); every buffer this size or larger fits.
constexpr size_t kAuthInfoRoom = 1280;
// Of the header's parts only the client nonce (up to 1023 characters) is
// longer than a few dozen bytes; with a shorter one a buffer shorter by
// the difference fits too.
constexpr size_t kLongestClientNonce = 1023;

}  // namespace

bool http_auth::nonce_is_old(const char *nonce) {
    return nonce_is_old_at(nonce, get_uptime_intern());
}

bool http_auth::nonce_is_old_at(const char *nonce, unsigned long now) {
    const long now_time = static_cast<long>(now);
    const long then_time = std::strtol(nonce, nullptr, 16);
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "now_time: %ld then_time: %ld", now_time, then_time);
    const int32_t age = static_cast<int32_t>(now_time - then_time);
    const uint32_t lifetime = nonce_max_time_at(static_cast<uint32_t>(now));
    return static_cast<int64_t>(age) > static_cast<int64_t>((3 * lifetime) / 4);
}

bool http_auth::auth_info_fits(const AuthInfoRequest &req, size_t size) {
    if (size >= kAuthInfoRoom - kLongestClientNonce + std::strlen(req.cnonce)) {
        return true;
    }
    char next_nonce[HTTP_AUTH_NONCE_SIZE];
    std::memset(next_nonce, 'x', HTTP_AUTH_NONCE_LEN);
    next_nonce[HTTP_AUTH_NONCE_LEN] = '\0';
    char rspauth[http_auth::kMaxDigestHexSize];
    const size_t digits = req.algorithm == http_auth::DigestAlgorithm::md5 ? 32 : 64;
    std::memset(rspauth, '0', digits);
    rspauth[digits] = '\0';
    char scratch[kAuthInfoRoom];
    bool worth_sending = false;
    return build_auth_info(req.with_next_nonce ? next_nonce : nullptr, req.qop, rspauth, req.cnonce,
                           req.nc, scratch, size, &worth_sending);
}

http_auth_result http_auth::write_auth_info(const AuthInfoRequest &req, char *target,
                                            size_t target_max_len) {
    HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Enter");
    target[0] = '\0';
    // Another thread may close the server side while a request is checked:
    // that request is answered with a result, no new nonce is issued.
    if (gl_init_done == 0) {
        HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
        return http_auth_not_initialized;
    }
    char next_nonce[HTTP_AUTH_NONCE_SIZE];
    if (req.with_next_nonce) {
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "Nonce is old. Replace it.");
        get_new_nonce_val_intern(next_nonce);
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "nonce is <%s>", next_nonce);
    }
    char rspauth[http_auth::kMaxDigestHexSize];
    compute_rspauth(req, rspauth);
    bool worth_sending = false;
    if (!build_auth_info(req.with_next_nonce ? next_nonce : nullptr, req.qop, rspauth, req.cnonce,
                         req.nc, target, target_max_len, &worth_sending)) {
        HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
        HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction,
                                "Failed building Authentication-Info header: Error %d - %s",
                                http_auth_mem_target_too_small,
                                http_auth_translated_error(http_auth_mem_target_too_small));
        target[0] = '\0';
        return http_auth_mem_target_too_small;
    }
    HTTP_AUTH_TRACE_COND_AS(kAuthInfoFunction, "auth-info header: %s", target);
    HTTP_AUTH_TRACE_AS(kAuthInfoFunction, "Leave");
    // Without qop and with a young nonce the header tells the client
    // nothing it can use: none is sent.
    if (!worth_sending) {
        target[0] = '\0';
    }
    return http_auth_ok;
}

http_auth_result http_auth::server_auth_info(const char *nonce, const char *qop, const char *cnonce,
                                             const char *nc, const char *uri,
                                             const char *session_key, char *target,
                                             size_t target_max_len, DigestAlgorithm algorithm) {
    const AuthInfoRequest req{
        nonce, qop, cnonce, nc, uri, session_key, algorithm, nonce_is_old(nonce), nullptr};
    return write_auth_info(req, target, target_max_len);
}
