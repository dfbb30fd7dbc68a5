// SPDX-License-Identifier: MIT
// A private view of the library's fixed paths for tests and the demo.
//
// The library reads and writes /etc/passwd, /etc/conf.d/http_auth,
// /etc/httpd/digest_auth_passwd, /var/run/httpd/nonces and /dev/urandom at
// fixed paths. Tests must never touch the host's own copies, so a process
// enters a private mount namespace (inside a user namespace when it is not
// root) where /etc, /run (and /var/run) and /dev are fresh tmpfs mounts:
//  - /etc holds only what the test writes, plus read-only binds of the host
//    files that ordinary programs need to start (the dynamic loader cache,
//    name service and TLS settings, alternatives, ...). The library's own
//    files and /etc/passwd are never taken from the host.
//  - /dev holds binds of the standard device nodes and a /dev/log that the
//    test may bind to capture the system log.
// It also enters a time namespace whose boot-time clock runs ahead of the
// host's by a fixed offset, so that the uptime seen by the library is large
// (nonce lifetimes can elapse), and so that a forked child can be moved
// further ahead to age nonces without sleeping (run_in_future).
#ifndef HTTP_AUTH_SANDBOX_H
#define HTTP_AUTH_SANDBOX_H

#include <functional>
#include <string>

namespace http_auth_sandbox {

// Seconds the sandbox's uptime runs ahead of the host's.
constexpr long kBaseUptimeOffset = 100000;

// Name of the environment variable that marks a process inside the sandbox.
constexpr const char *kMarkerVariable = "HTTP_AUTH_SANDBOX";

bool inside();

// Enters the namespaces and prepares the mounts. The time namespace applies
// to children only, so the call forks: it returns in the child (the process
// that goes on to run the tests or the command), while the parent waits and
// exits with the child's status. On failure it returns a message and the
// caller must stop; it never falls back to the host's files.
std::string enter_and_fork();

// Runs fn in a child process whose uptime clock is `seconds` later than the
// caller's, with the caller's memory (its nonce queue, caches, ...) as it
// was at the call. Returns fn's result, or -1 when the child could not be
// made or did not exit normally.
int run_in_future(long seconds, const std::function<int()> &fn);

// Runs fn in a forked child (same clock). Returns fn's result or -1.
int run_in_child(const std::function<int()> &fn);

}  // namespace http_auth_sandbox

#endif
