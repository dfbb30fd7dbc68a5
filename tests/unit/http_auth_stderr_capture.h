// SPDX-License-Identifier: MIT
// Captures what the process writes to standard error (file descriptor 2)
// while the object lives, through a file in the sandbox's private /run.
#ifndef HTTP_AUTH_TEST_STDERR_CAPTURE_H
#define HTTP_AUTH_TEST_STDERR_CAPTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace testing_support {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_fd_ = dup(2);
        int fd = mkstemp(path_);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() {
        restore();
        unlink(path_);
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written so far.
    std::string text() {
        std::fflush(stderr);
        return read_file(path_);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    void restore() {
        if (saved_fd_ >= 0) {
            std::fflush(stderr);
            dup2(saved_fd_, 2);
            close(saved_fd_);
            saved_fd_ = -1;
        }
    }

private:
    char path_[32] = "/run/stderr-XXXXXX";
    int saved_fd_ = -1;
};

// The message part of each trace line that the named function wrote
// ("HTTP_Auth[<pid>] : <function>(), <source file>: line <n>: <message>",
// the source file being the one that holds the function).
inline std::vector<std::string> trace_messages(const std::vector<std::string> &lines,
                                               const std::string &function) {
    std::vector<std::string> result;
    const std::string marker = "] : " + function + "(), ";
    for (const auto &line : lines) {
        size_t at = line.find(marker);
        if (line.rfind("HTTP_Auth[", 0) != 0 || at == std::string::npos) {
            continue;
        }
        const size_t file = at + marker.size();
        const size_t line_word = line.find(".cpp: line ", file);
        if (line_word == std::string::npos || line.find_first_of(" :", file) != line_word + 4) {
            continue;
        }
        size_t colon = line.find(": ", line_word + 11);
        if (colon != std::string::npos) {
            result.push_back(line.substr(colon + 2));
        }
    }
    return result;
}

}  // namespace testing_support

#endif
