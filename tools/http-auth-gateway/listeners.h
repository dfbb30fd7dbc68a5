// SPDX-License-Identifier: MIT
// The sockets http-auth-gateway listens on: a Unix socket it binds itself,
// a loopback TCP address, or the sockets systemd passes (socket
// activation). Whoever can connect may claim any request target and
// method through the forwarded headers, so only places that the proxy
// alone can reach are accepted: Unix sockets and loopback addresses.
#ifndef HTTP_AUTH_GATEWAY_LISTENERS_H
#define HTTP_AUTH_GATEWAY_LISTENERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace gateway {

// A listening socket and the text that names it in messages.
struct Listener {
    int fd = -1;
    std::string name;
};

// Opens the listener that address names: "unix:PATH" (the socket file is made
// with the given mode; a stale socket file of an earlier run is replaced,
// a live one or any other file is refused), "127.0.0.1:PORT" (any 127/8
// address) or "[::1]:PORT". On failure returns false with a message in
// error.
bool open_listener(const std::string &address, mode_t socket_mode, Listener &out,
                   std::string &error);

// The sockets systemd passed to this process (LISTEN_PID, LISTEN_FDS), each
// checked to be a listening stream socket on a Unix or loopback address.
// An empty list without error when none were passed.
bool inherited_listeners(std::vector<Listener> &out, std::string &error);

// The message text of a listener's address ("unix:/run/x.sock",
// "127.0.0.1:8080"); false when fd is not an acceptable listener.
bool describe_listener(int fd, std::string &name, std::string &error);

}  // namespace gateway

#endif
