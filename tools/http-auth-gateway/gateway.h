// SPDX-License-Identifier: MIT
// The HTTP side of http-auth-gateway: libmicrohttpd daemons that answer a
// reverse proxy's authentication sub-requests with the library's verdict
// on the original request.
#ifndef HTTP_AUTH_GATEWAY_GATEWAY_H
#define HTTP_AUTH_GATEWAY_GATEWAY_H

#include <string>
#include <vector>

#include "listeners.h"

struct MHD_Daemon;

namespace gateway {

// The request headers that carry the original request's target and method.
// They are believed only because the proxy sets them (replacing whatever the
// client sent under these names) and only the proxy can connect.
struct ForwardedNames {
    const char *uri;
    const char *method;
};

// nginx: proxy_set_header X-Original-URI $request_uri; and
// X-Original-Method $request_method (auth_request sends neither by itself).
constexpr ForwardedNames kNginxNames{"X-Original-URI", "X-Original-Method"};
// Caddy's forward_auth and Traefik's ForwardAuth set these themselves.
constexpr ForwardedNames kForwardedNames{"X-Forwarded-Uri", "X-Forwarded-Method"};
// lighttpd's FastCGI authorizer requests: the parameters of the original
// request, which lighttpd builds itself (a client cannot name a parameter).
constexpr ForwardedNames kLighttpdNames{"REQUEST_URI", "REQUEST_METHOD"};

struct Settings {
    ForwardedNames names = kNginxNames;
    unsigned threads = 4;  // per listener
};

// One libmicrohttpd daemon per listener; all of them stop when this goes.
class Daemons {
public:
    Daemons() = default;
    ~Daemons() { stop(); }
    Daemons(const Daemons &) = delete;
    Daemons &operator=(const Daemons &) = delete;

    // Takes over the listeners' descriptors. On failure returns false with
    // a message in error and leaves none running.
    bool start(const std::vector<Listener> &listeners, const Settings &settings,
               std::string &error);
    void stop();

private:
    std::vector<MHD_Daemon *> daemons_;
    Settings settings_;
};

}  // namespace gateway

#endif
