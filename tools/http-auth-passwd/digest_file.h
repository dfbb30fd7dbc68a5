// SPDX-License-Identifier: MIT
// What http-auth-passwd reads of the digest password file itself: the
// user names, realms and which HA1 values each user has, for listing
// (never an HA1 itself) and for checking a password, read with the
// library's own line parser and the library's rules.
#ifndef HTTP_AUTH_PASSWD_DIGEST_FILE_H
#define HTTP_AUTH_PASSWD_DIGEST_FILE_H

#include <sys/types.h>

#include "http_auth_build_config.h"

#include <string>
#include <vector>

#include "digest_format.h"
#include "http_auth_intern.h"

namespace passwd_tool {

// The library's file, as the build sets it.
inline constexpr const char *kDigestPath = HTTP_AUTH_DIGEST_FILE;

// The file this run works on: kDigestPath, or the one of -f.
const std::string &digest_path();
void choose_digest_path(const std::string &path);

struct ListedUser {
    std::string name;
    std::string realm;
    unsigned char md5[HTTP_AUTH_MD5_LEN];
    // The SHA-256 HA1, in the user's line or on a line of its own.
    http_auth::digest_format::Sha256Ha1 sha256;
};

struct Listing {
    Listing() = default;
    ~Listing();
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    std::vector<ListedUser> users;
    // Line numbers (from 1) of the lines that do not parse or have an
    // empty name or realm. The library skips them (and says so in the
    // system log), and so does the list.
    std::vector<unsigned> bad_lines;
    // Line numbers of user lines whose SHA-256 HA1 is damaged: the library
    // keeps the user with MD5 only (and says so in the system log).
    std::vector<unsigned> bad_sha256_lines;
    // Line numbers of SHA-256 lines (user:realm:64 hex digits) that belong
    // to no user of that name and realm, or to one that has a SHA-256 HA1
    // already: the library does not use them.
    std::vector<unsigned> stray_sha256_lines;
};

enum class FileState { present, missing, unreadable };

// Whether the file exists (errno tells why when it is unreadable).
FileState digest_file_state();

// The users as the library loads them: lines in file order, the first line
// of a name wins, comments and blank lines are skipped, lines with an empty
// name or realm and lines that do not parse are skipped (and noted), a
// SHA-256 line goes to its user. False (errno set) when the file cannot be
// opened, is not a regular file (EINVAL), or cannot be locked or read.
bool list_digest_users(Listing &listing);

// The user of that name, or null.
const ListedUser *find_listed(const Listing &listing, const std::string &name);

}  // namespace passwd_tool

#endif
