// SPDX-License-Identifier: MIT
#include "syslog_capture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testing_support {

SyslogCapture::SyslogCapture() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind /dev/log");
    }
    // The C library keeps its connection to the log socket; make it connect
    // again to this one.
    closelog();
}

SyslogCapture::~SyslogCapture() {
    closelog();
    if (fd_ >= 0) {
        close(fd_);
        unlink("/dev/log");
    }
}

void SyslogCapture::drain() {
    char buf[8192];
    for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
        if (n < 0) {
            return;
        }
        buf[n] = '\0';
        int pri = 0;
        std::string text = buf;
        if (std::sscanf(buf, "<%d>", &pri) == 1) {
            // "<PRI>Mmm dd hh:mm:ss ident: message" (the ident may carry [pid])
            const char *colon = std::strstr(buf + 1, ": ");
            text = colon != nullptr ? std::string(colon + 2) : text;
        }
        messages_.push_back({pri & 7, text});
    }
}

const std::vector<LogMessage> &SyslogCapture::messages() {
    drain();
    return messages_;
}

int SyslogCapture::count(int priority, const std::string &text) {
    int n = 0;
    for (const auto &m : messages()) {
        if (m.priority == priority && m.text == text) {
            ++n;
        }
    }
    return n;
}

bool SyslogCapture::contains_prefix(int priority, const std::string &prefix) {
    for (const auto &m : messages()) {
        if (m.priority == priority && m.text.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

void SyslogCapture::clear() {
    drain();
    messages_.clear();
}

std::string SyslogCapture::dump() {
    std::string out;
    for (const auto &m : messages()) {
        out += "<" + std::to_string(m.priority) + "> " + m.text + "\n";
    }
    return out;
}

}  // namespace testing_support
