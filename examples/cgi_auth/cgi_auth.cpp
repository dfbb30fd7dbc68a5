// SPDX-License-Identifier: MIT
// cgi_auth: a CGI program (RFC 3875) that authenticates its request with
// http_auth, as the device's CGI programs do.
//
// Each request runs a new process: it starts the server side, checks the
// request's Authorization header and ends. Every nonce that it accepts was
// therefore issued by another process (the one that sent the challenge or
// an earlier nextnonce) and reaches it only through the library's nonce
// file, which also carries the nonce counts already used, so that a
// replayed request is refused by whichever process receives it.
//
// Environment read:
//   REQUEST_METHOD      the method (used in the Digest computation)
//   HTTP_AUTHORIZATION  the Authorization header; lighttpd passes it to
//                       CGI programs, Apache only with "CGIPassAuth On"
//   REQUEST_URI         the request target (else SCRIPT_NAME, PATH_INFO
//                       and QUERY_STRING), which the library compares
//                       with the Digest uri
//   realm               the library's realm; lighttpd's setenv gives CGI
//                       programs upper-case names, so REALM is taken when
//                       realm is not set
//   CONTENT_LENGTH      size of a request body (POST)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffer_sizes.h"
#include "http_auth.h"

namespace {

using example::kAuthInfoSize;
using example::kChallengeSize;
using example::kUserSize;

const char *env_or_empty(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

void take_realm_from_server() {
    const char *upper = std::getenv("REALM");
    if (std::getenv("realm") == nullptr && upper != nullptr) {
        setenv("realm", upper, 1);
    }
}

void reply_error(const char *status, const char *text) {
    std::printf("Status: %s\r\nContent-Type: text/plain\r\n\r\n%s\n", status, text);
}

// A 401 with the challenge(s) the policy allows; stale=TRUE after a stale
// nonce (last_res http_auth_stale_nonce).
void reply_unauthorized(http_auth_result last_res) {
    char challenge[kChallengeSize];
    http_auth_result res = http_auth_server_www_auth(challenge, sizeof challenge, last_res);
    if (res != http_auth_ok) {
        std::fprintf(stderr, "cgi_auth: no challenge: %s\n", http_auth_translated_error(res));
        reply_error("500 Internal Server Error", "authentication is not available");
        return;
    }
    // The challenge lines are already "WWW-Authenticate: ..." lines,
    // separated by CRLF, without the last CRLF.
    std::printf(
        "Status: 401 Unauthorized\r\n%s\r\nContent-Type: text/plain\r\n\r\n"
        "authentication required\n",
        challenge);
}

// The request target as the client sent it.
std::string request_target() {
    const char *uri = std::getenv("REQUEST_URI");
    if (uri != nullptr) {
        return uri;
    }
    std::string target = std::string(env_or_empty("SCRIPT_NAME")) + env_or_empty("PATH_INFO");
    const char *query = env_or_empty("QUERY_STRING");
    if (*query != '\0') {
        target += std::string("?") + query;
    }
    return target;
}

size_t discard_body() {
    long length = std::strtol(env_or_empty("CONTENT_LENGTH"), nullptr, 10);
    size_t total = 0;
    char chunk[4096];
    while (length > 0) {
        size_t want =
            length < static_cast<long>(sizeof chunk) ? static_cast<size_t>(length) : sizeof chunk;
        ssize_t n = read(STDIN_FILENO, chunk, want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        length -= n;
    }
    return total;
}

void reply_ok(int scheme, const char *user, const char *auth_info) {
    std::printf("Status: 200 OK\r\n");
    if (auth_info[0] != '\0') {
        std::printf("%s\r\n", auth_info);  // "Authentication-Info: ..."
    }
    std::printf(
        "Content-Type: text/plain\r\nCache-Control: no-store\r\n\r\n"
        "authenticated with %s\nprocess %ld\nuser %s\n",
        scheme == http_auth_scheme_digest ? "Digest" : "Basic", static_cast<long>(getpid()), user);
    if (std::strcmp(env_or_empty("REQUEST_METHOD"), "POST") == 0) {
        std::printf("received %zu bytes\n", discard_body());
    }
}

int serve() {
    const char *method = std::getenv("REQUEST_METHOD");
    if (method == nullptr || *method == '\0') {
        std::fprintf(stderr, "cgi_auth: REQUEST_METHOD is not set: not run as a CGI program\n");
        return 1;
    }
    // Bit 0: honour the QOP key of /etc/conf.d/http_auth. A failure to
    // load the digest password file still starts the server side (Basic
    // may work); one that leaves it unstarted makes every later call
    // return http_auth_not_initialized, answered with a 500 below.
    http_auth_result res = http_auth_init_server(1);
    if (res != http_auth_ok) {
        std::fprintf(stderr, "cgi_auth: start-up: %s The system log tells why.\n",
                     http_auth_translated_error(res));
    }
    const char *header = env_or_empty("HTTP_AUTHORIZATION");
    if (*header == '\0') {
        reply_unauthorized(http_auth_bad_credentials);
        return 0;
    }
    // The library compares the Digest uri with the request target (RFC 2617
    // section 3.2.2.5) and tells which user it verified.
    const std::string target = request_target();
    char user[kUserSize];
    int scheme = http_auth_scheme_none;
    char auth_info[kAuthInfoSize];
    res = http_auth_server_auth_request(header, method, target.c_str(), user, sizeof user, &scheme,
                                        auth_info, sizeof auth_info);
    if (res == http_auth_bad_request) {
        reply_error("400 Bad Request", "the Digest credentials do not fit this request");
        return 0;
    }
    if (res != http_auth_ok) {
        reply_unauthorized(res);
        return 0;
    }
    reply_ok(scheme, user, auth_info);
    return 0;
}

}  // namespace

int main() {
    take_realm_from_server();
    return serve();
}
