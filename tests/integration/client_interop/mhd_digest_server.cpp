// SPDX-License-Identifier: MIT
// A libmicrohttpd server with libmicrohttpd's own Digest check, for the
// client interoperability tests: /md5/... asks for MD5, /sha256/... for
// SHA-256 (qop auth, nonce counts checked by libmicrohttpd, stale=true for
// a nonce it no longer knows). Every request is logged, one line each,
// "METHOD URL AUTHORIZATION" ("-" without the header), so that a test can
// count the answers a client sent.
//
//   mhd_digest_server PORT USERS LOG
//
// USERS holds one "user:password" line (the password never goes on the
// command line). Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kRealm = "client-interop";
constexpr const char *kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";
constexpr unsigned kNonceTimeout = 300;

struct Config {
    std::string user;
    std::string password;
    FILE *log = nullptr;
};

bool read_users(const char *path, Config *config) {
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        std::perror(path);
        return false;
    }
    char line[512] = "";
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char *colon = std::strchr(line, ':');
    if (!ok || colon == nullptr) {
        std::fprintf(stderr, "%s: no user:password line\n", path);
        return false;
    }
    config->user.assign(line, static_cast<size_t>(colon - line));
    config->password.assign(colon + 1, std::strcspn(colon + 1, "\r\n"));
    return true;
}

MHD_Result reply(MHD_Connection *connection, unsigned status, const char *body,
                 MHD_DigestAuthAlgorithm challenge, bool stale) {
    MHD_Response *response = MHD_create_response_from_buffer(
        std::strlen(body), const_cast<char *>(body), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_Result r;
    if (status == MHD_HTTP_UNAUTHORIZED) {
        r = MHD_queue_auth_fail_response2(connection, kRealm, kOpaque, response,
                                          stale ? MHD_YES : MHD_NO, challenge);
    } else {
        r = MHD_queue_response(connection, status, response);
    }
    MHD_destroy_response(response);
    return r;
}

MHD_Result handle(void *context, MHD_Connection *connection, const char *url,
                  const char *method, const char *, const char *, size_t *upload_size,
                  void **) {
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const Config &config = *static_cast<const Config *>(context);
    const char *header =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    std::fprintf(config.log, "%s %s %s\n", method, url, header != nullptr ? header : "-");
    std::fflush(config.log);

    MHD_DigestAuthAlgorithm algorithm;
    const char *body;
    if (std::strncmp(url, "/md5/", 5) == 0) {
        algorithm = MHD_DIGEST_ALG_MD5;
        body = "md5 page\n";
    } else if (std::strncmp(url, "/sha256/", 8) == 0) {
        algorithm = MHD_DIGEST_ALG_SHA256;
        body = "sha256 page\n";
    } else {
        return reply(connection, MHD_HTTP_NOT_FOUND, "no such page\n", MHD_DIGEST_ALG_MD5,
                     false);
    }
    int checked = MHD_NO;
    char *user = MHD_digest_auth_get_username(connection);
    if (user != nullptr) {
        if (config.user == user) {
            checked = MHD_digest_auth_check2(connection, kRealm, user, config.password.c_str(),
                                             kNonceTimeout, algorithm);
        }
        MHD_free(user);
    }
    if (checked == MHD_YES) {
        return reply(connection, MHD_HTTP_OK, body, algorithm, false);
    }
    return reply(connection, MHD_HTTP_UNAUTHORIZED, "login\n", algorithm,
                 checked == MHD_INVALID_NONCE);
}

// The secret of libmicrohttpd's nonces; must outlive the daemon.
unsigned char nonce_secret[32];

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mhd_digest_server PORT USERS LOG\n");
        return 2;
    }
    Config config;
    if (!read_users(argv[2], &config)) {
        return 1;
    }
    config.log = std::fopen(argv[3], "ae");
    if (config.log == nullptr) {
        std::perror(argv[3]);
        return 1;
    }
    if (getrandom(nonce_secret, sizeof nonce_secret, 0) !=
        static_cast<ssize_t>(sizeof nonce_secret)) {
        std::perror("getrandom");
        return 1;
    }
    // The signals are taken by sigwait below, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, port, nullptr, nullptr, handle,
        &config, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&loopback),
        MHD_OPTION_DIGEST_AUTH_RANDOM, sizeof nonce_secret, nonce_secret,
        MHD_OPTION_NONCE_NC_SIZE, 64, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "MHD_start_daemon failed on port %s\n", argv[1]);
        return 1;
    }
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    MHD_stop_daemon(daemon);
    std::fclose(config.log);
    return 0;
}
