// SPDX-License-Identifier: MIT
// http-auth-sandbox: runs a command inside the private sandbox of
// sandbox.h (own /etc, /run, /dev and a shifted uptime clock).
//
//   http-auth-sandbox [--syslog FILE] -- COMMAND [ARG...]
//
// With --syslog, messages sent to /dev/log inside the sandbox are appended
// to FILE, one per line, as "<priority> message".
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: http-auth-sandbox [--syslog FILE] -- COMMAND [ARG...]\n");
    return 2;
}

// Receives system-log datagrams until the command ends.
void start_syslog_collector(const char *path) {
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("http-auth-sandbox: /dev/log");
        return;
    }
    pid_t pid = fork();
    if (pid != 0) {
        close(sock);
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FILE *out = std::fopen(path, "a");
    char buf[4096];
    for (;;) {
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        if (n <= 0 || out == nullptr) {
            continue;
        }
        buf[n] = '\0';
        // "<PRI>timestamp ident: message": keep the severity and the text.
        int pri = 0;
        const char *text = buf;
        if (std::sscanf(buf, "<%d>", &pri) == 1) {
            const char *colon = std::strstr(buf, ": ");
            text = colon != nullptr ? colon + 2 : buf;
        }
        std::fprintf(out, "<%d> %s\n", pri & 7, text);
        std::fflush(out);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *syslog_file = nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--syslog") == 0 && i + 1 < argc) {
            syslog_file = argv[++i];
        } else if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            return usage();
        }
    }
    if (i >= argc) {
        return usage();
    }
    if (!http_auth_sandbox::inside()) {
        std::string err = http_auth_sandbox::enter_and_fork();
        if (!err.empty()) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    if (syslog_file != nullptr) {
        start_syslog_collector(syslog_file);
    }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "http-auth-sandbox: cannot run %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
