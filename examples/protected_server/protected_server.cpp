// SPDX-License-Identifier: MIT
// protected_server: a small HTTP/1.1 service on 127.0.0.1 whose pages are
// protected with http_auth the way a device's web server uses it.
//
//   protected_server [--port N]      N = 0 (the default) picks a free port
//
// Once it accepts connections it prints "listening on 127.0.0.1:PORT" on
// standard output, then one access line per request. The library writes its
// trace lines on standard error. SIGINT or SIGTERM stops the service.
//
// Everything the library needs comes from its own files: the policy from
// /etc/conf.d/http_auth, Basic users from /etc/passwd, Digest users from
// /etc/httpd/digest_auth_passwd and the realm from the environment.
#include <httplib.h>
#include <http_auth.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "buffer_sizes.h"

namespace {

using example::kAuthInfoSize;
using example::kChallengeSize;
using example::kUserSize;

constexpr std::string_view kChallengeField = "WWW-Authenticate:";
constexpr std::string_view kAuthInfoField = "Authentication-Info:";

struct Options {
    int port = 0;
};

bool parse_port(const char *text, int &port) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char **argv, Options &options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc &&
            parse_port(argv[i + 1], options.port)) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "usage: protected_server [--port N]\n");
        return false;
    }
    return true;
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

// The library writes whole header lines ("Name: value"); the HTTP library
// wants the value alone.
std::string_view field_value(std::string_view line, std::string_view name) {
    if (line.substr(0, name.size()) == name) {
        line.remove_prefix(name.size());
    }
    return skip_blanks(line);
}

// One WWW-Authenticate field per challenge: the library joins a Digest and
// a Basic challenge with CRLF, and clients parse separate fields more
// reliably than a single comma-joined one (RFC 2617, section 1.2).
void add_challenges(httplib::Response &res, std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        std::string_view value = field_value(line, kChallengeField);
        if (!value.empty()) {
            res.set_header("WWW-Authenticate", std::string(value));
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 2);
    }
}

void send_challenge(httplib::Response &res, http_auth_result last_res) {
    char text[kChallengeSize];
    http_auth_result built = http_auth_server_www_auth(text, sizeof text, last_res);
    if (built != http_auth_ok) {
        std::fprintf(stderr, "protected_server: no challenge: %s\n",
                     http_auth_translated_error(built));
        res.status = 500;
        res.set_content("Authentication is not available.\n", "text/plain");
        return;
    }
    add_challenges(res, text);
    res.status = 401;
    res.set_content(
        "<!DOCTYPE html>\n<html><head><title>401 Unauthorized</title></head>\n"
        "<body><h1>401 Unauthorized</h1><p>Please sign in.</p></body></html>\n",
        "text/html");
}

// Who the library verified for one request.
struct Identity {
    std::string user;
    int scheme = http_auth_scheme_none;
};

// The request says that a body follows its header.
bool announces_body(const httplib::Request &req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// cpp-httplib reads the body of these methods before it calls their
// handlers; the body of any other method stays unread on the connection,
// where the server would take it for the next request.
bool reads_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// False when the request is answered already (401, 400 or 500).
bool authenticate(const httplib::Request &req, httplib::Response &res, Identity &identity) {
    const std::string header = req.get_header_value("Authorization");
    char user[kUserSize];
    int scheme = http_auth_scheme_none;
    char info[kAuthInfoSize];
    // The library compares the Digest uri with the request target itself
    // (RFC 2617, section 3.2.2.5) and tells which user it verified.
    http_auth_result result = http_auth_server_auth_request(
        header.c_str(), req.method.c_str(), req.target.c_str(), user, sizeof user, &scheme, info,
        sizeof info);
    if (result == http_auth_bad_request) {
        res.status = 400;
        res.set_content("The Digest credentials do not fit this request.\n", "text/plain");
        return false;
    }
    if (result != http_auth_ok) {
        send_challenge(res, result);
        return false;
    }
    identity.user = user;
    identity.scheme = scheme;
    if (info[0] != '\0') {
        res.set_header("Authentication-Info", std::string(field_value(info, kAuthInfoField)));
    }
    return true;
}

// "Digest" or "Basic", the scheme the library verified.
std::string scheme_name(const Identity &identity) {
    return identity.scheme == http_auth_scheme_digest ? "Digest" : "Basic";
}

std::string html_escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string html_page(const std::string &title, const std::string &body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head>\n<body><h1>" + title + "</h1>\n" + body + "</body></html>\n";
}

void index_page(const httplib::Request &, httplib::Response &res, const Identity &identity) {
    res.set_content(html_page("Protected service",
                              "<p id=\"scheme\">You are signed in with " + scheme_name(identity) +
                                  " authentication.</p>\n<p id=\"user\">User: " +
                                  html_escaped(identity.user) +
                                  "</p>\n<ul><li><a href=\"/status\">status</a></li>"
                                  "<li><a href=\"/whoami\">who am I</a></li>"
                                  "<li><a href=\"/about\">about</a></li></ul>\n"),
                    "text/html");
}

void status_page(const httplib::Request &, httplib::Response &res, const Identity &identity) {
    res.set_content("authenticated with " + scheme_name(identity) + "\n", "text/plain");
}

void whoami_page(const httplib::Request &, httplib::Response &res, const Identity &identity) {
    res.set_content(identity.user + " (" + scheme_name(identity) + ")\n", "text/plain");
}

void about_page(const httplib::Request &, httplib::Response &res, const Identity &) {
    res.set_content(html_page("About",
                              "<p>Every page of this service is protected with RFC 2617 "
                              "Basic and Digest authentication.</p>\n"),
                    "text/html");
}

void submit_page(const httplib::Request &req, httplib::Response &res, const Identity &) {
    res.set_content("received " + std::to_string(req.body.size()) + " bytes\n", "text/plain");
}

using Page = void (*)(const httplib::Request &, httplib::Response &, const Identity &);

// The service's own routing: cpp-httplib hands every request to serve(),
// so that no route, method or body can be reached past the credential check.
struct Route {
    std::string_view path;
    bool takes_body;  // POST with a body; otherwise GET and HEAD without one
    Page page;
};

constexpr Route kRoutes[] = {
    {"/", false, index_page},         {"/status", false, status_page},
    {"/whoami", false, whoami_page},  {"/about", false, about_page},
    {"/submit", true, submit_page},
};

const Route *find_route(std::string_view path) {
    for (const Route &route : kRoutes) {
        if (route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

bool allows(const Route &route, std::string_view method) {
    return route.takes_body ? method == "POST" : method == "GET" || method == "HEAD";
}

void reply(httplib::Response &res, int status, const char *text) {
    res.status = status;
    res.set_content(text, "text/plain");
}

// Every request passes here, once cpp-httplib has read whatever body it
// reads: the credential check first, whatever the path, method or body,
// then the route.
void serve(const httplib::Request &req, httplib::Response &res) {
    if (announces_body(req) && !reads_body(req.method)) {
        // cpp-httplib 0.11 leaves this body unread and lets no handler end
        // the connection: the answer tells the client (and any proxy) to
        // close it, so that no request follows the unread bytes.
        res.set_header("Connection", "close");
    }
    Identity identity;
    if (!authenticate(req, res, identity)) {
        return;
    }
    const Route *route = find_route(req.path);
    if (route == nullptr) {
        reply(res, 404, "No such page.\n");
        return;
    }
    if (!allows(*route, req.method)) {
        res.set_header("Allow", route->takes_body ? "POST" : "GET, HEAD");
        reply(res, 405, "This page does not take that method.\n");
        return;
    }
    if (!route->takes_body && announces_body(req)) {
        reply(res, 400, "This page takes no request body.\n");
        return;
    }
    route->page(req, res, identity);
}

// cpp-httplib calls this before it reads a body. A request with a body
// that cpp-httplib reads goes on to the handlers below, which it calls with
// the body read; every other request is served at once (cpp-httplib would
// read a POST that announces no body until the client closes).
httplib::Server::HandlerResponse serve_before_body(const httplib::Request &req,
                                                   httplib::Response &res) {
    if (announces_body(req) && reads_body(req.method)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
}

void add_routes(httplib::Server &server) {
    server.set_pre_routing_handler(serve_before_body);
    const std::string any_path = ".*";
    server.Post(any_path, serve);
    server.Put(any_path, serve);
    server.Patch(any_path, serve);
    server.Delete(any_path, serve);
}

void configure(httplib::Server &server) {
    server.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        std::printf("%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
        std::fflush(stdout);
    });
    server.set_keep_alive_max_count(100);
    // Headers and body go out in separate writes; without TCP_NODELAY the
    // body waits for the client's delayed ACK (about 40 ms) on every reply.
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(64 * 1024);
    add_routes(server);
}

int bind_loopback(httplib::Server &server, int port) {
    if (port == 0) {
        return server.bind_to_any_port("127.0.0.1");
    }
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

bool start_authentication() {
    if (http_auth_check_digest_file() != http_auth_ok) {
        std::fprintf(stderr, "protected_server: no digest password file\n");
        return false;
    }
    // Bit 0: honour the QOP key of the configuration file.
    http_auth_result result = http_auth_init_server(1);
    if (result != http_auth_ok) {
        std::fprintf(stderr, "protected_server: cannot start authentication: %s\n",
                     http_auth_translated_error(result));
        return false;
    }
    return true;
}

// Signals are taken by one thread with sigwait, so stopping the server
// happens outside a signal handler.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

int serve(httplib::Server &server) {
    const sigset_t set = stop_signals();
    std::atomic<bool> signalled{false};
    std::thread waiter([&server, &signalled, set] {
        int sig = 0;
        sigwait(&set, &sig);
        signalled = true;
        server.stop();
    });
    server.listen_after_bind();
    if (!signalled) {
        // The listener ended on its own: wake the waiter.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return signalled ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        return 2;
    }
    // Block the stop signals before any thread starts, so that every thread
    // inherits the mask and only sigwait receives them.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!start_authentication()) {
        return 1;
    }
    httplib::Server server;
    configure(server);
    int port = bind_loopback(server, options.port);
    if (port < 0) {
        std::fprintf(stderr, "protected_server: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    std::fflush(stdout);
    int status = serve(server);
    http_auth_close_server();
    return status;
}
