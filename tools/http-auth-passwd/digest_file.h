// What http-auth-passwd reads of the digest password file itself: the
// user names and realms for listing (never an HA1), and the file's owner,
// which a rewrite by the library would otherwise hand to the user who runs
// the tool.
#ifndef HTTP_AUTH_PASSWD_DIGEST_FILE_H
#define HTTP_AUTH_PASSWD_DIGEST_FILE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace passwd_tool {

inline constexpr const char *kDigestDir = "/etc/httpd";
inline constexpr const char *kDigestPath = "/etc/httpd/digest_auth_passwd";

struct ListedUser {
    std::string name;
    std::string realm;
};

struct Listing {
    std::vector<ListedUser> users;
    // Line number (from 1) of the first line that does not parse, 0 when
    // every line parses. The library stops loading at that line, so it
    // and the lines after it are not listed either.
    unsigned bad_line = 0;
};

enum class FileState { present, missing, unreadable };

// Whether the file exists (errno tells why when it is unreadable).
FileState digest_file_state();

// The users as the library loads them: lines in file order, the first line
// of a name wins, lines with an empty name or realm are skipped, and the
// load ends at a line that does not parse. False (errno set) when the file
// cannot be opened, locked or read.
bool list_digest_users(Listing &listing);

// Owner and group of the file, to be given back after a rewrite.
struct Ownership {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Ownership digest_file_owner();

// Gives the file back to owner when a rewrite changed its owner or group.
// False (errno set) when that fails.
bool restore_digest_file_owner(const Ownership &owner);

}  // namespace passwd_tool

#endif
