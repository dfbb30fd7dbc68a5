// SPDX-License-Identifier: MIT
// Reference digests from Python's hashlib, computed independently of the
// library (the input goes through a temporary file in the sandbox's /run).
#ifndef HTTP_AUTH_TEST_HASH_REFERENCE_H
#define HTTP_AUTH_TEST_HASH_REFERENCE_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace hash_reference {

// name: a hashlib algorithm name ("md5", "sha256", "sha512_256").
// Returns the lowercase hex digest of text.
inline std::string hashlib_hex(const std::string &name, const std::string &text) {
    char path[] = "/run/hash-input-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("mkstemp");
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    std::string output;
    if (written) {
        std::string cmd =
            "python3 -c 'import hashlib,sys; print(hashlib.new(sys.argv[1], "
            "open(sys.argv[2], \"rb\").read()).hexdigest())' " +
            name + " " + path;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char out[160] = {0};
            if (std::fgets(out, sizeof out, p) != nullptr) {
                output = out;
            }
            pclose(p);
        }
    }
    unlink(path);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    if (output.size() != 32 && output.size() != 64) {
        throw std::runtime_error("python3 hashlib " + name + " gave '" + output + "'");
    }
    return output;
}

}  // namespace hash_reference

#endif
