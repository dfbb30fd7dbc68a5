// SPDX-License-Identifier: MIT
// What http-auth-passwd reads of the digest password file itself: the
// user names, realms and which HA1 values each line carries, for listing
// (never an HA1 itself), read with the library's own line parser.
#ifndef HTTP_AUTH_PASSWD_DIGEST_FILE_H
#define HTTP_AUTH_PASSWD_DIGEST_FILE_H

#include <sys/types.h>

#include "http_auth_build_config.h"

#include <string>
#include <vector>

namespace passwd_tool {

inline constexpr const char *kDigestDir = HTTP_AUTH_DIGEST_DIR;
inline constexpr const char *kDigestPath = HTTP_AUTH_DIGEST_FILE;

struct ListedUser {
    std::string name;
    std::string realm;
    bool sha256 = false;  // the line carries a SHA-256 HA1 as well as the MD5 one
};

struct Listing {
    std::vector<ListedUser> users;
    // Line numbers (from 1) of the lines that do not parse. The library
    // skips them (and says so in the system log), and so does the list.
    std::vector<unsigned> bad_lines;
    // Line numbers of user lines whose SHA-256 HA1 is damaged: the library
    // keeps the user with MD5 only (and says so in the system log).
    std::vector<unsigned> bad_sha256_lines;
};

enum class FileState { present, missing, unreadable };

// Whether the file exists (errno tells why when it is unreadable).
FileState digest_file_state();

// The users as the library loads them: lines in file order, the first line
// of a name wins, lines with an empty name or realm and lines that do not
// parse are skipped. False (errno set) when the file cannot be opened, is
// not a regular file (EINVAL), or cannot be locked or read.
bool list_digest_users(Listing &listing);

}  // namespace passwd_tool

#endif
