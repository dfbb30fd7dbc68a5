// Helpers shared by the tests of the digest password file and its cache.
#ifndef HTTP_AUTH_DIGEST_FILE_TEST_SUPPORT_H
#define HTTP_AUTH_DIGEST_FILE_TEST_SUPPORT_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>

#include "http_auth_intern.h"

namespace digest_file_test {

using Ha1 = std::array<unsigned char, HTTP_AUTH_MD5_LEN>;

// Hex text to bytes, independently of the library.
inline Ha1 bytes_of_hex(const std::string &hex) {
    Ha1 out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

// A forked child that runs fn and exits with its result (0..254) while the
// parent goes on; wait_child collects the result (-1 when it did not exit
// normally).
inline pid_t start_child(const std::function<int()> &fn) {
    pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    return pid;
}

inline int wait_child(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace digest_file_test

#endif
