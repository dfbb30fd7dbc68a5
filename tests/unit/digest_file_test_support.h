// SPDX-License-Identifier: MIT
// Helpers shared by the tests of the digest password file and its cache.
#ifndef HTTP_AUTH_DIGEST_FILE_TEST_SUPPORT_H
#define HTTP_AUTH_DIGEST_FILE_TEST_SUPPORT_H

#include <dirent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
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

// SHA-256 in hex by coreutils' sha256sum, independently of the library;
// each text is hashed once per test process.
inline std::string sha256_hex(const std::string &text) {
    static std::map<std::string, std::string> known;
    auto found = known.find(text);
    if (found != known.end()) {
        return found->second;
    }
    char path[] = "/run/sha256-input-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("mkstemp");
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string hex;
    if (written) {
        if (FILE *p = popen((std::string("sha256sum < ") + path).c_str(), "r")) {
            char out[128] = {0};
            if (std::fgets(out, sizeof out, p) != nullptr) {
                hex.assign(out, 64);
            }
            pclose(p);
        }
    }
    unlink(path);
    if (hex.size() != 64) {
        throw std::runtime_error("sha256sum");
    }
    return known.emplace(text, hex).first->second;
}

// The line that an add or a change writes: user:realm:MD5-HA1:SHA256-HA1.
inline std::string new_line(const std::string &user, const std::string &realm,
                            const std::string &md5_ha1_hex, const std::string &password) {
    return user + ":" + realm + ":" + md5_ha1_hex + ":" +
           sha256_hex(user + ":" + realm + ":" + password) + "\n";
}

// The directory of the digest password file.
constexpr const char *kDigestDir = "/etc/httpd";

inline std::string realm() { return get_realm_string_intern(); }

// The line that an add or a change writes for user with password: both
// HA1 values, from md5sum and sha256sum.
inline std::string line_of(const std::string &user, const std::string &password,
                           const std::string &in_realm) {
    return new_line(user, in_realm,
                    testing_support::md5_hex(user + ":" + in_realm + ":" + password), password);
}

inline std::string line_of(const std::string &user, const std::string &password) {
    return line_of(user, password, realm());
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

// The names in a directory, without "." and "..".
inline std::vector<std::string> directory_entries(const char *path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        return names;
    }
    while (const struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// Whether the digest cache holds user name.
inline bool has_user(const std::string &name) { return find_digest_user_intern(name.c_str()) >= 0; }

inline http_auth_result update(const char *user, const char *password, int action) {
    return http_auth_server_update_passwd_digest(user, password, action);
}

}  // namespace digest_file_test

#endif
