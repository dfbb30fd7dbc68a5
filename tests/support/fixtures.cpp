// SPDX-License-Identifier: MIT
#include "fixtures.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testing_support {

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty()) {
        std::string partial;
        std::istringstream parts(dir);
        std::string part;
        while (std::getline(parts, part, '/')) {
            if (part.empty()) {
                continue;
            }
            partial += "/" + part;
            mkdir(partial.c_str(), 0755);
        }
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
        out << content;
    }
    chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void remove_file(const std::string &path) { unlink(path.c_str()); }

void write_config(const std::string &content) { write_file(kConfigPath, content); }

std::string crypt_hash(const std::string &password, const std::string &prefix) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    const char *setting = crypt_gensalt_rn(prefix.empty() ? nullptr : prefix.c_str(), 0, nullptr, 0,
                                           salt, sizeof salt);
    if (prefix.empty()) {
        setting = "ab";  // traditional DES: two salt characters
    }
    if (setting == nullptr) {
        throw std::runtime_error("crypt_gensalt failed for " + prefix);
    }
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char *hash = crypt_r(password.c_str(), setting, &data);
    if (hash == nullptr || hash[0] == '*') {
        throw std::runtime_error("crypt failed for " + prefix);
    }
    return hash;
}

std::string passwd_line(const std::string &user, const std::string &password_field) {
    return user + ":" + password_field + ":1000:1000:" + user + ":/home/" + user + ":/bin/sh";
}

void write_passwd(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    write_file(kPasswdPath, text);
}

std::string md5_hex(const std::string &text) {
    char path[] = "/run/md5-input-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("mkstemp");
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        throw std::runtime_error("write");
    }
    close(fd);
    std::string cmd = std::string("md5sum < ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    char out[64] = {0};
    if (p == nullptr || std::fgets(out, sizeof out, p) == nullptr) {
        if (p != nullptr) {
            pclose(p);
        }
        unlink(path);
        throw std::runtime_error("md5sum");
    }
    pclose(p);
    unlink(path);
    return std::string(out, 32);
}

std::string digest_ha1(const std::string &user, const std::string &realm,
                       const std::string &password) {
    return md5_hex(user + ":" + realm + ":" + password);
}

std::string digest_session_key(const std::string &ha1, const std::string &nonce,
                               const std::string &cnonce) {
    return md5_hex(ha1 + ":" + nonce + ":" + cnonce);
}

std::string digest_kd(const std::string &ha1, const std::string &nonce, const std::string &nc,
                      const std::string &cnonce, const std::string &qop, const std::string &ha2) {
    if (qop.empty()) {
        return md5_hex(ha1 + ":" + nonce + ":" + ha2);
    }
    return md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

std::string request_digest(const std::string &ha1, const std::string &nonce, const std::string &nc,
                           const std::string &cnonce, const std::string &qop,
                           const std::string &method, const std::string &uri) {
    return digest_kd(ha1, nonce, nc, cnonce, qop, md5_hex(method + ":" + uri));
}

std::string digest_line(const std::string &user, const std::string &realm,
                        const std::string &password) {
    return user + ":" + realm + ":" + digest_ha1(user, realm, password);
}

void write_digest_file(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    write_file(kDigestPath, text, 0600);
}

bool reader_waits_for_lock(const std::string &path, const std::function<bool()> &reader,
                           const std::function<void()> &change) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        ADD_FAILURE() << "pipe";
        close(fd);
        return false;
    }
    const pid_t child = fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        const char found = reader() ? 'y' : 'n';
        _exit(write(pipe_fds[1], &found, 1) == 1 ? 0 : 1);
    }
    close(pipe_fds[1]);
    usleep(200 * 1000);
    change();
    flock(fd, LOCK_UN);
    close(fd);
    char found = 0;
    EXPECT_EQ(read(pipe_fds[0], &found, 1), 1);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return found == 'y';
}

size_t for_each_corpus_text(const std::vector<const char *> &targets,
                            const std::function<void(const std::string &)> &on_text) {
    std::string root = __FILE__;
    root.erase(root.find_last_of('/') + 1);
    size_t files = 0;
    for (const char *target : targets) {
        const std::string dir = root + "../fuzz/corpus/" + target;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            continue;
        }
        while (const dirent *entry = readdir(d)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            for (size_t at = 0; at <= bytes.size();) {
                const size_t end = std::min(bytes.find('\0', at), bytes.size());
                on_text(bytes.substr(at, end - at));
                at = end + 1;
            }
            ++files;
        }
        closedir(d);
    }
    return files;
}

}  // namespace testing_support
