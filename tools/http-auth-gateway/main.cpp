// SPDX-License-Identifier: MIT
// http-auth-gateway: answers the authentication sub-requests of a reverse
// proxy (nginx auth_request, Caddy forward_auth, Traefik ForwardAuth) with
// the http_auth library's check of the original request; lighttpd's
// FastCGI authorizer requests with --proxy lighttpd.
//
//   http-auth-gateway --proxy nginx|caddy|traefik|lighttpd [--listen unix:PATH |
//                     --listen 127.0.0.1:PORT | --listen [::1]:PORT]...
//                     [--threads N] [--socket-mode MODE]
//
// Without --listen it serves the sockets systemd passes (socket activation).
// SIGHUP reads the user files and the policy again; SIGTERM and SIGINT stop.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <http_auth.h>
#include <map>
#include <string>
#include <vector>

#include "fastcgi.h"
#include "gateway.h"
#include "listeners.h"
#include "verdict.h"

#ifndef HTTP_AUTH_GATEWAY_VERSION
// Parses the command line, opens the listening sockets and runs one kind of server until a signal
// ends the process. main() turns the arguments into Options and picks the header names for the
// chosen proxy; run() then does the start in a fixed order: sockets, signal mask, library, serving
// threads. From there the main thread waits for signals while requests are answered elsewhere. On
// SIGTERM or SIGINT the servers are stopped first and the library is closed last.
#define HTTP_AUTH_GATEWAY_VERSION "unknown"
#endif

namespace gateway {
namespace {

constexpr const char kProgram[] = "http-auth-gateway";

// kExitUsage is for a command line that CLI11 rejects; a start that fails later, even over a bad
// --socket-mode, gives kExitFailure.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,
    kExitUsage = 2,
};

// An empty listen list is valid: the sockets then have to come from systemd. socket_mode stays
// text until open_listeners() parses it as octal.
struct Options {
    std::string proxy;
    std::vector<std::string> listen;
    unsigned threads = 4;
    std::string socket_mode = "0660";
};

// The text is passed as an argument to "%s", so a percent sign in an address or mode is printed
// and not taken as a format.
void complain(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    syslog(LOG_ERR, "%s", text.c_str());
}

// Accepts the text only when strtoul consumes all of it as octal and the value is at most 0777.
// "0660" gives 0660; "0668" stops at the 8 and "1777" is too large, so both are refused. mode is
// written only on success.
bool parse_mode(const std::string &text, mode_t &mode) {
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 8);
    if (text.empty() || *end != '\0' || value > 0777) {
        return false;
    }
    mode = static_cast<mode_t>(value);
    return true;
}

// Collects the sockets of --listen first and then adds the inherited ones, so both kinds can be
// served together. The mode is checked before any socket is opened, even when no Unix socket is
// asked for.
bool open_listeners(const Options &options, std::vector<Listener> &listeners) {
    std::string error;
    mode_t mode = 0;
    if (!parse_mode(options.socket_mode, mode)) {
        complain("--socket-mode " + options.socket_mode + ": not an octal mode");
        return false;
    }
    for (const std::string &address : options.listen) {
        Listener listener;
        if (!open_listener(address, mode, listener, error)) {
            complain(error);
            return false;
        }
        listeners.push_back(listener);
    }
    if (!inherited_listeners(listeners, error)) {
        complain(error);
        return false;
    }
    // Tested only after both sources were tried, since either one alone is enough.
    if (listeners.empty()) {
        complain("nothing to listen on: give --listen, or start it through a systemd socket unit");
        return false;
    }
    return true;
}

// Signals are taken by the main thread alone: blocked before libmicrohttpd
// starts its threads, which inherit the mask, and awaited with sigwait.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void serve_until_stopped(const sigset_t &signals) {
    for (;;) {
        int sig = 0;
        // sigwait returns an error number instead of setting errno; on an error sig holds nothing
        // usable, so the wait starts again.
        if (sigwait(&signals, &sig) != 0) {
            continue;
        }
        // The set holds three signals, so anything but SIGHUP here is SIGTERM or SIGINT.
        if (sig != SIGHUP) {
            return;
        }
        syslog(LOG_INFO, "SIGHUP: the user files and the policy are read again at the next request.");
        http_auth_server_read_password_file();
        http_auth_server_read_policy();
    }
}

int run(const Options &options, const ForwardedNames &names) {
    if (options.proxy == "lighttpd" && !fastcgi_built()) {
        complain("--proxy lighttpd: this build has no FastCGI side (it needs libfcgi, Debian: "
                 "libfcgi-dev)");
        return kExitFailure;
    }
    openlog(kProgram, LOG_PID, LOG_DAEMON);
    std::vector<Listener> listeners;
    if (!open_listeners(options, listeners)) {
        return kExitFailure;
    }
    // The mask must be in place before start_library() and the servers' start, because a thread
    // inherits the mask of its creator. A thread with these signals unblocked could take a
    // SIGTERM, whose default action ends the process without the orderly stop below.
    const sigset_t signals = control_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A proxy that hangs up early must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // The result is not checked on purpose of the flow: a failed start is logged there, and
    // decide() tries again when a request finds the library closed, so the gateway still comes up
    // and answers 503 meanwhile.
    start_library();

    // One side per process: HTTP sub-requests, or FastCGI authorizer
    // requests for lighttpd.
    Daemons daemons;
    Authorizers authorizers;
    std::string error;
    bool started = false;
    if (options.proxy == "lighttpd") {
        started = authorizers.start(listeners, options.threads, error);
    } else {
        Settings settings;
        settings.names = names;
        settings.threads = options.threads;
        started = daemons.start(listeners, settings, error);
    }
    if (!started) {
        complain(error);
        return kExitFailure;
    }
    for (const Listener &listener : listeners) {
        std::printf("%s: listening on %s\n", kProgram, listener.name.c_str());
        syslog(LOG_INFO, "Listening on %s (%s, %s).", listener.name.c_str(), names.uri,
               names.method);
    }
    // Standard output to a pipe or file is fully buffered, and the next call blocks for the life
    // of the service; without the flush the lines above would appear only at exit.
    std::fflush(stdout);
    serve_until_stopped(signals);
    // stop() is called on both objects although only one was started, so each must accept a stop
    // without a start. The library is closed after them because requests in progress still call
    // it.
    daemons.stop();
    authorizers.stop();
    http_auth_close_server();
    return kExitOk;
}

}  // namespace
}  // namespace gateway

int main(int argc, char **argv) {
    using namespace gateway;
    Options options;
    CLI::App app{"Answers the authentication sub-requests of a reverse proxy with the http_auth "
                 "library (Basic and Digest, RFC 2617 and RFC 7616)."};
    app.set_version_flag("--version", HTTP_AUTH_GATEWAY_VERSION);
    // The keys must stay the same as the IsMember list below: that check is what guarantees that
    // proxies.at() finds an entry.
    const std::map<std::string, ForwardedNames> proxies{
        {"nginx", kNginxNames},
        {"caddy", kForwardedNames},
        {"traefik", kForwardedNames},
        {"lighttpd", kLighttpdNames}};
    app.add_option("--proxy", options.proxy,
                   "the proxy in front, which says whose headers carry the original request: "
                   "nginx (X-Original-URI, X-Original-Method), caddy or traefik "
                   "(X-Forwarded-Uri, X-Forwarded-Method), lighttpd (FastCGI authorizer "
                   "requests instead of HTTP)")
        ->required()
        ->check(CLI::IsMember({"nginx", "caddy", "traefik", "lighttpd"}));
    app.add_option("--listen", options.listen,
                   "unix:PATH, 127.0.0.1:PORT or [::1]:PORT (loopback only); repeatable. "
                   "Without it: the sockets passed by systemd");
    app.add_option("--threads", options.threads, "threads per listener")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--socket-mode", options.socket_mode,
                   "mode of a Unix socket made for --listen unix:PATH (octal)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // exit() prints the help, the version or the error. It returns 0 for --help and --version;
        // CLI11's own codes for errors are folded into kExitUsage.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    return run(options, proxies.at(options.proxy));
}
