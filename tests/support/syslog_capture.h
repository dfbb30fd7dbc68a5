// SPDX-License-Identifier: MIT
// Captures what the library sends to the system log inside the sandbox:
// binds a datagram socket at /dev/log (the sandbox's own /dev) for the
// lifetime of the object. Messages of forked children arrive too.
#ifndef HTTP_AUTH_TEST_SYSLOG_CAPTURE_H
#define HTTP_AUTH_TEST_SYSLOG_CAPTURE_H

#include <string>
#include <vector>

namespace testing_support {

struct LogMessage {
    int priority;  // 0 to 7: 3 error, 4 warning, 6 info
    std::string text;
};

class SyslogCapture {
public:
    SyslogCapture();
    ~SyslogCapture();
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;

    // All messages received so far (collects what is pending first).
    const std::vector<LogMessage> &messages();
    // Number of messages with exactly this text and priority.
    int count(int priority, const std::string &text);
    bool contains(int priority, const std::string &text) { return count(priority, text) > 0; }
    // True when some message at the priority begins with prefix.
    bool contains_prefix(int priority, const std::string &prefix);
    void clear();
    std::string dump();

private:
    void drain();
    int fd_ = -1;
    std::vector<LogMessage> messages_;
};

}  // namespace testing_support

#endif
