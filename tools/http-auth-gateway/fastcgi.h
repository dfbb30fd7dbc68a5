// SPDX-License-Identifier: MIT
// The FastCGI side of http-auth-gateway (--proxy lighttpd): authorizer
// requests (lighttpd's fastcgi.server with "mode" => "authorizer") through
// libfcgi. The proxy sends the original request as the FastCGI parameters
// REQUEST_METHOD, REQUEST_URI and HTTP_AUTHORIZATION; a 200 names the
// verified user in Variable- headers, which lighttpd puts into the
// environment of whatever then serves the request.
#ifndef HTTP_AUTH_GATEWAY_FASTCGI_H
#define HTTP_AUTH_GATEWAY_FASTCGI_H

#include <memory>
#include <string>
#include <vector>

#include "listeners.h"

namespace gateway {

// True when this build speaks FastCGI (libfcgi was found).
bool fastcgi_built();

// Worker threads that answer authorizer requests on each listener; all of
// them stop when this goes.
class Authorizers {
public:
    Authorizers();
    ~Authorizers();
    Authorizers(const Authorizers &) = delete;
    Authorizers &operator=(const Authorizers &) = delete;

    // Takes over the listeners' descriptors. On failure returns false with
    // a message in error and leaves none running.
    bool start(const std::vector<Listener> &listeners, unsigned threads, std::string &error);
    // Lets the requests in progress finish; returns within about two
    // seconds.
    void stop();

private:
    struct Workers;
    std::unique_ptr<Workers> workers_;
};

}  // namespace gateway

#endif
