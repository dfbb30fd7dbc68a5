// SPDX-License-Identifier: MIT
// mhd_server: a small HTTP/1.1 service on 127.0.0.1 built on libmicrohttpd
// whose every request is authenticated with http_auth.
//
//   mhd_server [--port N]      N = 0 (the default) picks a free port
//
// Once it accepts connections it prints "listening on 127.0.0.1:PORT" on
// standard output, then one access line per request. The library writes its
// trace lines on standard error. SIGINT or SIGTERM stops the service.
//
// Pages: POST /submit counts the bytes of the body; GET and HEAD of any
// other path answer who signed in. Everything the library needs comes from
// its own files and the environment variable realm.
//
// Two things every libmicrohttpd integration needs:
// - The request target as received. libmicrohttpd hands the access handler
//   the path without the query, unescaped; the Digest uri directive holds
//   the target as the client sent it, and the library compares the two
//   (RFC 2617, section 3.2.2.5). The URI log callback sees the raw target
//   before libmicrohttpd takes it apart.
// - Header fields by name and value: http_auth_walk_header_lines takes the
//   library's "Name: value" lines apart for MHD_add_response_header.
#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "buffer_sizes.h"
#include "http_auth.h"

namespace {

using example::kAuthInfoSize;
using example::kChallengeSize;
using example::kUserSize;

constexpr unsigned kThreads = 4;
constexpr unsigned kConnectionTimeoutSeconds = 30;

// What the service keeps of one request, from the URI log callback to the
// completion callback.
struct Request {
    std::string target;  // as the client sent it, query included
    std::string method;
    size_t body_bytes = 0;
    bool headers_seen = false;
    unsigned status = 0;  // for the access line
};

// libmicrohttpd's callbacks are C: no exception may leave them.
void *remember_target(void *, const char *uri, MHD_Connection *) {
    try {
        auto request = std::make_unique<Request>();
        request->target = uri != nullptr ? uri : "";
        return request.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void request_done(void *, MHD_Connection *, void **req_cls, MHD_RequestTerminationCode) {
    auto *request = static_cast<Request *>(*req_cls);
    if (request != nullptr) {
        std::printf("%s %s -> %u\n", request->method.c_str(), request->target.c_str(),
                    request->status);
        std::fflush(stdout);
    }
    delete request;
    *req_cls = nullptr;
}

// Adds one field of a header text of the library to the response
// (http_auth_header_field_fn). libmicrohttpd wants NUL-terminated texts;
// no exception may go back through the library.
int add_field(void *context, const char *name, size_t name_length, const char *value,
              size_t value_length) {
    try {
        const std::string field_name(name, name_length);
        const std::string field_value(value, value_length);
        return MHD_add_response_header(static_cast<MHD_Response *>(context),
                                       field_name.c_str(), field_value.c_str()) == MHD_YES
                   ? 0
                   : 1;
    } catch (const std::bad_alloc &) {
        return 1;
    }
}

MHD_Response *text_response(const std::string &text) {
    MHD_Response *response = MHD_create_response_from_buffer(
        text.size(), const_cast<char *>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    }
    return response;
}

// Queues the response (headers_text: library header lines to add, may be
// empty) and records the status.
MHD_Result reply(MHD_Connection *connection, Request &request, unsigned status,
                 const std::string &body, const char *headers_text = "") {
    MHD_Response *response = text_response(body);
    if (response == nullptr) {
        return MHD_NO;
    }
    if (http_auth_walk_header_lines(headers_text, add_field, response) != http_auth_ok) {
        MHD_destroy_response(response);
        std::fprintf(stderr, "mhd_server: cannot add the library's header lines\n");
        response = text_response("Authentication is not available.\n");
        if (response == nullptr) {
            return MHD_NO;
        }
        status = MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    request.status = status;
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result reply_challenge(MHD_Connection *connection, Request &request,
                           http_auth_result last_res) {
    char challenge[kChallengeSize];
    const http_auth_result built = http_auth_server_www_auth(challenge, sizeof challenge, last_res);
    if (built != http_auth_ok) {
        std::fprintf(stderr, "mhd_server: no challenge: %s\n", http_auth_translated_error(built));
        return reply(connection, request, MHD_HTTP_INTERNAL_SERVER_ERROR,
                     "Authentication is not available.\n");
    }
    // One WWW-Authenticate field per challenge line.
    return reply(connection, request, MHD_HTTP_UNAUTHORIZED, "Please sign in.\n", challenge);
}

struct Identity {
    char user[kUserSize];
    int scheme = http_auth_scheme_none;
    char info[kAuthInfoSize];  // the Authentication-Info line, or empty
};

// The page of a signed-in request.
MHD_Result serve_page(MHD_Connection *connection, Request &request, const char *path,
                      const char *method, const Identity &identity) {
    const bool submit = std::strcmp(path, "/submit") == 0;
    const bool allowed = submit ? std::strcmp(method, MHD_HTTP_METHOD_POST) == 0
                                : std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                                      std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!allowed) {
        return reply(connection, request, MHD_HTTP_METHOD_NOT_ALLOWED,
                     "This page does not take that method.\n", identity.info);
    }
    if (submit) {
        return reply(connection, request, MHD_HTTP_OK,
                     "received " + std::to_string(request.body_bytes) + " bytes\n",
                     identity.info);
    }
    const char *scheme = identity.scheme == http_auth_scheme_digest ? "Digest" : "Basic";
    return reply(connection, request, MHD_HTTP_OK,
                 std::string("authenticated with ") + scheme + "\nuser " + identity.user + "\n",
                 identity.info);
}

// Every request ends here once its body has been read: the credentials are
// checked whatever the path, method or body.
MHD_Result serve(MHD_Connection *connection, Request &request, const char *path,
                 const char *method) {
    const char *authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    Identity identity;
    const http_auth_result result = http_auth_server_auth_request(
        authorization != nullptr ? authorization : "", method, request.target.c_str(),
        identity.user, sizeof identity.user, &identity.scheme, identity.info,
        sizeof identity.info);
    if (result == http_auth_bad_request) {
        return reply(connection, request, MHD_HTTP_BAD_REQUEST,
                     "The Digest credentials do not fit this request.\n");
    }
    if (result != http_auth_ok) {
        return reply_challenge(connection, request, result);
    }
    return serve_page(connection, request, path, method, identity);
}

MHD_Result next_step(MHD_Connection *connection, Request &request, const char *path,
                     const char *method, size_t *upload_size) {
    // The first call has the header only; the body (if any) comes in the
    // calls after it and is counted and dropped. The last call, with nothing
    // more to upload, answers.
    if (!request.headers_seen) {
        request.headers_seen = true;
        request.method = method;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        request.body_bytes += *upload_size;
        *upload_size = 0;
        return MHD_YES;
    }
    return serve(connection, request, path, method);
}

MHD_Result handle(void *, MHD_Connection *connection, const char *path, const char *method,
                  const char *, const char *, size_t *upload_size, void **req_cls) {
    auto *request = static_cast<Request *>(*req_cls);
    if (request == nullptr) {
        return MHD_NO;  // out of memory in remember_target: drop the connection
    }
    try {
        return next_step(connection, *request, path, method, upload_size);
    } catch (const std::bad_alloc &) {
        return MHD_NO;
    }
}

struct Options {
    uint16_t port = 0;
};

bool parse_options(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            const long value = std::strtol(argv[++i], &end, 10);
            if (errno == 0 && end != argv[i] && *end == '\0' && value >= 0 && value <= 65535) {
                options.port = static_cast<uint16_t>(value);
                continue;
            }
        }
        std::fprintf(stderr, "usage: mhd_server [--port N]\n");
        return false;
    }
    return true;
}

bool start_authentication() {
    if (http_auth_check_digest_file() != http_auth_ok) {
        std::fprintf(stderr, "mhd_server: no digest password file\n");
        return false;
    }
    // Bit 0: honour the QOP key of the configuration file.
    const http_auth_result result = http_auth_init_server(1);
    if (result != http_auth_ok) {
        std::fprintf(stderr, "mhd_server: cannot start authentication: %s\n",
                     http_auth_translated_error(result));
        return false;
    }
    return true;
}

MHD_Daemon *start_daemon(uint16_t &port) {
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, port, nullptr, nullptr, &handle,
        nullptr, MHD_OPTION_SOCK_ADDR, &addr, MHD_OPTION_THREAD_POOL_SIZE, kThreads,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_URI_LOG_CALLBACK,
        &remember_target, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &request_done, nullptr,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        return nullptr;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    port = info != nullptr ? info->port : 0;
    if (port == 0) {
        MHD_stop_daemon(daemon);
        return nullptr;
    }
    return daemon;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    // Block the stop signals before libmicrohttpd starts its threads, so
    // that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!start_authentication()) {
        return 1;
    }
    uint16_t port = options.port;
    MHD_Daemon *daemon = start_daemon(port);
    if (daemon == nullptr) {
        std::fprintf(stderr, "mhd_server: cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", port);
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    MHD_stop_daemon(daemon);
    http_auth_close_server();
    return 0;
}
