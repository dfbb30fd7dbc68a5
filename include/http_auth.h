// SPDX-License-Identifier: MIT
/*
 * http_auth: HTTP Basic and Digest authentication (RFC 2617) for the HTTP
 * programs of an embedded Linux device.
 *
 * Conventions
 * - Every function returns an http_auth_result unless its comment says
 *   otherwise: 0 success, -1 to -17 errors, 1 a missing value, and any value
 *   greater than 1 a target buffer that was too small (the value is then the
 *   size that would have been needed, terminating NUL included).
 * - Texts are NUL-terminated byte strings. A target buffer always comes with
 *   its size in bytes, terminating NUL included. The caller owns every buffer
 *   it passes and every text written into one. Texts returned by pointer
 *   (http_auth_translated_error) belong to the library and live as long as
 *   the process.
 * - Header lines built by the library carry no final CRLF.
 * - Every function may be called from any thread. All state is
 *   process-wide: the server's users, policy and client sessions behind one
 *   recursive mutex (global_mutex_intern), the nonces behind a mutex of
 *   their own; a Basic password is hashed and a challenge built without
 *   holding the first.
 * - Files (paths of the default build; an image build may set others, see
 *   the README): /etc/conf.d/http_auth (policy), /etc/passwd and
 *   /etc/shadow (Basic users, read only), /etc/httpd/digest_auth_passwd
 *   (Digest users), and /var/run/httpd/nonces (server nonces shared by
 *   all processes). The realm comes from the environment variable "realm".
 * - Version: HTTP_AUTH_VERSION (major * 10000 + minor * 100 + patch) and
 *   HTTP_AUTH_VERSION_MAJOR, _MINOR and _PATCH give the version of this
 *   header (http_auth_version.h); http_auth_version() that of the library
 *   at run time.
 * - A null pointer where the documentation forbids one is a programming
 *   error and stops the process through an assertion.
 */
#ifndef HTTP_AUTH_H
#define HTTP_AUTH_H

#include <stddef.h>

#include "http_auth_version.h"

#if defined(HTTP_AUTH_BUILDING)
#define HTTP_AUTH_EXPORT __attribute__((visibility("default")))
#else
#define HTTP_AUTH_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int http_auth_result;

enum {
    http_auth_ok = 0,
    http_auth_fatal = -1,
    http_auth_not_initialized = -2,
    http_auth_bad_input = -3,
    http_auth_mem_target_too_small = -4,
    http_auth_bad_action = -5,
    http_auth_duplicate_data = -6,
    http_auth_bad_nonce = -7,
    http_auth_stale_nonce = -8,
    http_auth_bad_credentials = -9,
    http_auth_bad_user_name = -10,
    http_auth_no_such_user = -11,
    http_auth_bad_password = -12,
    http_auth_unknown_scheme = -13,
    http_auth_not_found = -14,
    http_auth_other_error = -15,
    /* The request itself is faulty (answer 400): a Digest uri directive
     * that names another resource than the request target, or a directive
     * value holding a control character. Only http_auth_server_auth_request
     * returns it. */
    http_auth_bad_request = -16,
    /* A Digest answer with algorithm=SHA-256 that was not accepted (an
     * unknown user, a user without a SHA-256 HA1, a wrong response): answer
     * 401 as for http_auth_bad_credentials. Given to
     * http_auth_server_www_auth it makes the Digest challenge MD5 only, with
     * stale=TRUE, so that the client tries again with MD5. Returned only
     * while the configuration key DIGEST_ALGORITHMS offers SHA-256. */
    http_auth_retry_md5 = -17,
    http_auth_no_value = 1,
    /* Smallest of the "target too small" results: any value > 1 is one. */
    http_auth_target_too_small = 2
};

/* Actions of http_auth_server_update_passwd_digest. */
enum {
    http_auth_passwd_add = 1,
    http_auth_passwd_change = 2,
    http_auth_passwd_delete = 3
};

/* Message text of a result code; never null, owned by the library. */
HTTP_AUTH_EXPORT const char *http_auth_translated_error(http_auth_result res);

/* Version of the library that runs, as "MAJOR.MINOR.PATCH" ("1.1.0"); never
 * null, owned by the library. It may be newer than HTTP_AUTH_VERSION, the
 * version the program was compiled against. Since 1.1.0. */
HTTP_AUTH_EXPORT const char *http_auth_version(void);

/* ---- Server side ------------------------------------------------------ */

/* Starts the server side. Bit 0 of flags: honour the "QOP" key of the
 * configuration file. A second call while started returns 0 and reads
 * nothing. */
HTTP_AUTH_EXPORT http_auth_result http_auth_init_server(int flags);

/* Ends the server side; also runs at process exit and library unload. */
HTTP_AUTH_EXPORT http_auth_result http_auth_close_server(void);

/* Ask for /etc/passwd and the digest password file to be read again at the
 * next request. Takes no lock, does no file work. */
HTTP_AUTH_EXPORT void http_auth_server_read_password_file(void);

/* Ask for the configuration file to be read again at the next request or
 * challenge. Takes no lock, does no file work. */
HTTP_AUTH_EXPORT void http_auth_server_read_policy(void);

/* Authenticates one request. header: the Authorization header (its value,
 * or the whole line); credentials are read only from the scheme word that
 * begins the value. method: the request method (not empty when Digest is
 * tried: http_auth_bad_input otherwise); target: receives the
 * Authentication-Info header line after a successful Digest exchange when
 * one is due (empty otherwise). Returns 0 when authenticated. It neither
 * compares the Digest uri with the request target nor tells which user was
 * authenticated: http_auth_server_auth_request does both. */
HTTP_AUTH_EXPORT http_auth_result http_auth_server_auth_user(
    const char *header, const char *method, char *target,
    size_t target_max_len);

/* Schemes reported by http_auth_server_auth_request. */
enum {
    http_auth_scheme_none = 0,
    http_auth_scheme_basic = 1,
    http_auth_scheme_digest = 2
};

/* Authenticates one request and tells who was authenticated.
 *
 * authorization: the Authorization header, its value alone or the whole
 *   line ("Authorization: Digest ..."); credentials are read only from the
 *   scheme word that begins the value (after the optional field name).
 * method: the request method (not empty).
 * request_target: the request target of the request line, as received
 *   (for example "/index.html?x=1"). A Digest uri directive must name the
 *   same resource (RFC 2617 section 3.2.2.5): the same text, the same text
 *   without the query, the same path and query when one of them is an
 *   absolute URI, or the same text once doubled backslashes are taken as
 *   one. Anything else gives http_auth_bad_request.
 * user_target, user_target_size: receives the verified user name (at most
 *   128 characters for Digest; the system user name for Basic).
 * scheme: receives http_auth_scheme_basic or http_auth_scheme_digest on
 *   success, http_auth_scheme_none otherwise.
 * info_target, info_target_size: receives the Authentication-Info header
 *   line after a successful Digest exchange when one is due (empty
 *   otherwise), as with http_auth_server_auth_user.
 *
 * Returns 0 when authenticated. Otherwise: http_auth_bad_request (answer
 * 400: the uri directive names another resource, or a directive value
 * holds a control character); http_auth_stale_nonce (answer 401 with
 * stale=TRUE); http_auth_bad_nonce, http_auth_bad_credentials,
 * http_auth_bad_user_name, http_auth_retry_md5 (answer 401);
 * http_auth_mem_target_too_small
 * (the user name or the Authentication-Info line does not fit: nothing
 * is counted as authenticated); http_auth_not_initialized (the server side
 * is not started, or was closed while the request was checked);
 * http_auth_bad_input (a null or zero-size argument, an empty header or
 * method); http_auth_other_error (out of memory). On any result but 0 the
 * user and info targets are empty. */
HTTP_AUTH_EXPORT http_auth_result http_auth_server_auth_request(
    const char *authorization, const char *method, const char *request_target,
    char *user_target, size_t user_target_size, int *scheme,
    char *info_target, size_t info_target_size);

/* Writes the WWW-Authenticate header line(s) of a 401 reply (challenges
 * are separated by CRLF; with DIGEST_ALGORITHMS=sha256_md5 the Digest
 * challenge is two lines, SHA-256 first, MD5 last, with one nonce).
 * last_res: the result of the failed http_auth_server_auth_user;
 * http_auth_stale_nonce gives stale=TRUE; http_auth_retry_md5 gives the MD5
 * challenge alone, with stale=TRUE. */
HTTP_AUTH_EXPORT http_auth_result http_auth_server_www_auth(
    char *target, size_t target_max_len, http_auth_result last_res);

/* Adds, changes or deletes a Digest user (action: http_auth_passwd_*) and
 * rewrites the digest password file, judged against the file's content
 * under its lock (another process's changes are kept). Names: 1 to 128 of
 * [A-Za-z0-9_]; passwords: 1 to 127 bytes. http_auth_bad_input also when
 * adding or changing with a realm that holds ':' or a control character.
 * A failure leaves the file, the cache and the server side as they were. */
HTTP_AUTH_EXPORT http_auth_result http_auth_server_update_passwd_digest(
    const char *user_name, const char *password, int action);

/* Creates the digest password file with its default user "root" when it is
 * missing or empty (a file whose every user was deleted is not empty).
 * Returns 0 or -1. */
HTTP_AUTH_EXPORT http_auth_result http_auth_check_digest_file(void);

/* ---- Client side ------------------------------------------------------ */

/* Credentials for the origin server and for a proxy; each may be null, but
 * a user name needs its password. A user name has at most 128 characters
 * and no control character, a password 1 to 127 bytes. */
HTTP_AUTH_EXPORT http_auth_result http_auth_init_client(
    const char *user_name, const char *password,
    const char *proxy_user_name, const char *proxy_password);

HTTP_AUTH_EXPORT http_auth_result http_auth_close_client(void);

/* Answers a 401 challenge (WWW-Authenticate value) with a complete
 * "Authorization: ..." line. authentication_info: the Authentication-Info
 * value of the previous response, or null. uri and method are needed for
 * Digest.
 * Every challenge of the value is read, each with its own parameters:
 * the first Digest challenge whose algorithm is supported (MD5, MD5-sess,
 * SHA-256, SHA-256-sess, SHA-512-256, SHA-512-256-sess; userhash=true is
 * honoured) is answered; Basic only when no Digest challenge can be answered and the
 * slot is not restricted to Digest (http_auth_client_digest_only). A
 * Digest challenge whose nonce differs from that of the last challenge
 * answered starts the session afresh (realm, opaque, algorithm, qop, nonce,
 * nc 1), whatever authentication_info holds; for the same challenge again
 * a nextnonce in authentication_info is taken up, else the count climbs.
 * Results: http_auth_ok; http_auth_not_initialized when the slot has no
 * credentials (http_auth_init_client); http_auth_bad_input when a value
 * the line would carry (realm, nonce, opaque, algorithm, qop, nextnonce)
 * holds a control character such as CR or LF (logged); http_auth_other_error
 * when no Digest challenge can be answered; http_auth_unknown_scheme when
 * the value offers neither scheme (or only Basic to a Digest-only slot).
 * No line is written on failure. */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_auth_req(
    const char *authentication_challenge, const char *authentication_info,
    const char *uri, const char *method, char *authorization_header_target,
    size_t target_max_len);

/* The same for a 407 challenge (Proxy-Authenticate value): a complete
 * "Proxy-Authorization: ..." line. */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_proxy_auth_req(
    const char *authentication_challenge, const char *authentication_info,
    const char *uri, const char *method, char *authorization_header_target,
    size_t target_max_len);

/* Slots of the client side: the proxy and the origin server. */
enum {
    http_auth_client_proxy = 1,
    http_auth_client_server = 2
};

/* Restricts a slot (http_auth_client_proxy or http_auth_client_server) to
 * Digest when digest_only is non-zero, so that a Basic challenge (a man in
 * the middle can offer one) never obtains the password; 0 lets the slot
 * answer Basic again, which is the default. The setting holds for the
 * process and survives http_auth_init_client. Returns http_auth_ok, or
 * http_auth_bad_input for another slot value. */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_digest_only(int slot,
                                                               int digest_only);

/* ---- Client sessions -------------------------------------------------- */

/* A session handle: the credentials of one user for one origin server or
 * one proxy, with its own Digest state (challenge, nonce, nonce count,
 * client nonce, session key, nextnonce). Any number of handles may live in
 * a process. Threads: a handle is used by one thread at a time (the
 * library takes no lock for it); different handles may be used by
 * different threads at the same time. Give each host its own handle: the
 * handle answers whatever challenge it is handed, so a caller that follows
 * a redirect to another host must not hand that host's challenge to it. */
typedef struct http_auth_client_session http_auth_client_session;

/* Flags of http_auth_client_session_new. */
enum {
    /* Never answer Basic (a man in the middle can offer it to obtain the
     * password). */
    http_auth_session_digest_only = 1,
    /* The handle is for a proxy: it answers Proxy-Authenticate with
     * "Proxy-Authorization: ..." lines and checks Proxy-Authentication-Info;
     * without it, WWW-Authenticate, "Authorization: ..." and
     * Authentication-Info. */
    http_auth_session_proxy = 2
};

/* Makes a handle into *session (null on failure). user_name: at most 128
 * characters, no control character (else http_auth_bad_user_name);
 * password: 1 to 127 bytes (else http_auth_bad_password); both are
 * copied. http_auth_bad_input for a null argument or an unknown flag,
 * http_auth_other_error when memory runs out. */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_session_new(
    const char *user_name, const char *password, int flags,
    http_auth_client_session **session);

/* Wipes every secret of the handle (password, HA1, session key, Basic
 * credentials) and frees it. Null is allowed. */
HTTP_AUTH_EXPORT void http_auth_client_session_free(http_auth_client_session *session);

/* Outcomes of http_auth_client_session_answer. */
enum {
    /* A line to send with the request. */
    http_auth_client_answered = 0,
    /* A line to send: the server found the nonce stale (stale=true), not
     * the credentials wrong. Send the request once more with it. */
    http_auth_client_answered_stale = 1,
    /* The server refused the credentials (a challenge that is not stale in
     * reply to an answer, a second stale one in a row, or a challenge the
     * handle may not answer, such as Basic to a Digest-only handle or after
     * Digest): stop, do not send the request again with this handle. */
    http_auth_client_refused = 2,
    /* Nothing to send; the result tells why. */
    http_auth_client_failed = 3
};

/* Answers a 401 (407 for a proxy handle) reply, or makes the line of the
 * next request of the session.
 * challenge: the header block of the reply (CRLF-terminated lines as
 *   received; every WWW-Authenticate or Proxy-Authenticate field that
 *   begins a line is read where it stands, never cut; the name inside
 *   another field's value is no field), or a collected header value; a text
 *   that ends inside a challenge (cut short to fit a buffer) is not
 *   answered.
 *   Null: the line of the next request without a new challenge (the nonce
 *   in use with the next count, or a nextnonce taken up by
 *   http_auth_client_session_check; Basic credentials again after Basic).
 * uri: the request target exactly as sent in the request line; method:
 *   the request method.
 * target, target_size: receives the whole line ("Authorization: ..." or
 *   "Proxy-Authorization: ..."), the same line and sizes as
 *   http_auth_client_auth_req; empty on any failure.
 * outcome: receives one of http_auth_client_answered, _answered_stale,
 *   _refused, _failed (may be null).
 * Returns http_auth_ok (answered, answered_stale); http_auth_bad_credentials
 * or http_auth_unknown_scheme with refused; with failed:
 * http_auth_not_found (null challenge and no session yet),
 * http_auth_bad_input (null argument, or a value holding a control
 * character), http_auth_other_error (no challenge can be answered, the
 * text is cut short, no random bytes), http_auth_unknown_scheme (neither
 * scheme offered), http_auth_mem_target_too_small. */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_session_answer(
    http_auth_client_session *session, const char *challenge, const char *uri,
    const char *method, char *target, size_t target_size, int *outcome);

/* Verdicts of http_auth_client_session_check. */
enum {
    /* rspauth proves that the server knows the password (RFC 7616 section
     * 3.5) for the request answered last. */
    http_auth_info_verified = 0,
    /* No Authentication-Info (Proxy-Authentication-Info), or none with
     * rspauth. */
    http_auth_info_absent = 1,
    /* rspauth, cnonce, nc or qop do not match the request answered last, or
     * no Digest request was waiting for its check. */
    http_auth_info_wrong = 2
};

/* Flag of http_auth_client_session_check: take the nextnonce up whatever
 * the verdict (for servers whose rspauth cannot be checked). */
enum { http_auth_info_unchecked = 1 };

/* Checks the response to the request answered last, for every response
 * that is not a challenge (2xx, 3xx, 404, ...). response_header: the
 * header block of the response (the first Authentication-Info, or
 * Proxy-Authentication-Info for a proxy handle, is read where it stands),
 * or the field's value; null when it has none. verdict receives
 * http_auth_info_verified, _absent or _wrong (may be null). A nextnonce is
 * taken up for the next request only from a verified field, or with
 * http_auth_info_unchecked. Returns http_auth_ok; http_auth_bad_input for a
 * null session, an unknown flag, or a nextnonce that cannot be sent back
 * (a control character, over 1023 characters; not taken). */
HTTP_AUTH_EXPORT http_auth_result http_auth_client_session_check(
    http_auth_client_session *session, const char *response_header, int flags,
    int *verdict);

/* ---- Header field collection ------------------------------------------ */

/* Each collects every field of its name from a block of CRLF-terminated
 * header lines into one text: the first field with its name, then ","
 * and the value of each further non-empty field. The text is cut to fit
 * the target. http_auth_ok when a field was found, else
 * http_auth_other_error. */
HTTP_AUTH_EXPORT http_auth_result http_auth_www_authenticate_h(
    const char *header, char *target, size_t target_size);
HTTP_AUTH_EXPORT http_auth_result http_auth_proxy_authenticate_h(
    const char *header, char *target, size_t target_size);
HTTP_AUTH_EXPORT http_auth_result http_auth_authentication_info_h(
    const char *header, char *target, size_t target_size);
HTTP_AUTH_EXPORT http_auth_result http_auth_authorization_h(
    const char *header, char *target, size_t target_size);
HTTP_AUTH_EXPORT http_auth_result http_auth_proxy_authentication_info_h(
    const char *header, char *target, size_t target_size);

/* The same for any field name, never cut: when the text does not fit, the
 * result is the size it needs (a value greater than 1) and the target is
 * left unchanged, as with the value readers. http_auth_other_error when no
 * field of the name is found, http_auth_bad_input for a null argument, an
 * empty name or a zero size. */
HTTP_AUTH_EXPORT http_auth_result http_auth_header_field_h(
    const char *header, const char *name, char *target, size_t target_size);

/* ---- Header lines for a server library -------------------------------- */

/* Receives one field of a header text: name and value are slices of the
 * text (not NUL-terminated) of name_length and value_length bytes; value
 * has no leading or trailing blanks and may be empty. context is the
 * pointer given to http_auth_walk_header_lines. Return 0 to go on, any
 * other value to stop the walk. A C++ callback must not let an exception
 * out. */
typedef int (*http_auth_header_field_fn)(void *context, const char *name,
                                         size_t name_length, const char *value,
                                         size_t value_length);

/* Hands each field of a header text that the library wrote (the
 * WWW-Authenticate line(s) of http_auth_server_www_auth, the
 * Authentication-Info line of http_auth_server_auth_request, the
 * Authorization or Proxy-Authorization line of the client) to on_field, in
 * order, as name and value apart: what server libraries take to set a
 * field. text: "Name: value" lines separated by CRLF, with or without a
 * final CRLF; the empty text has no field. Allocates nothing, keeps no
 * state; the slices live as long as text.
 * Returns http_auth_ok when every field was handed over (none for the
 * empty text); http_auth_bad_input when text or on_field is null or text
 * is not such a list of lines (a name that is not an RFC 7230 token, a
 * line without ':', an empty line, a control character other than HTAB
 * in a value): on_field is then never called; http_auth_other_error when
 * on_field stopped the walk. */
HTTP_AUTH_EXPORT http_auth_result http_auth_walk_header_lines(
    const char *text, http_auth_header_field_fn on_field, void *context);

/* ---- Header value parsing --------------------------------------------- */

/* Position of the first whole-word, case-insensitive occurrence of token
 * in text outside double quotes, or null. Inside a quoted string a
 * backslash takes the next byte in (RFC 2616 quoted-pair): an escaped quote
 * does not close the string. */
HTTP_AUTH_EXPORT const char *http_auth_find_token(const char *text,
                                                  const char *token);
/* The same operation under a second name. */
HTTP_AUTH_EXPORT const char *http_auth_strwrd(const char *text,
                                              const char *word);

/* Quoted-string value of the first readable name="value" pair of the
 * header field: the bytes up to the quote that closes the string, as they
 * stand (a quoted-pair keeps its backslash). */
HTTP_AUTH_EXPORT http_auth_result http_auth_get_string_value(
    const char *header, const char *name, char *target, size_t target_size);

/* Token value of the first readable name=value pair of the header field. */
HTTP_AUTH_EXPORT http_auth_result http_auth_get_token_value(
    const char *header, const char *name, char *target, size_t target_size);

/* Token value of a name=value pair that begins at start (after LWS). */
HTTP_AUTH_EXPORT http_auth_result http_auth_read_token_value(
    const char *start, const char *name, char *target, size_t target_size);

#ifdef __cplusplus
}
#endif

#endif /* HTTP_AUTH_H */
