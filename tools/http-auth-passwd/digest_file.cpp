// SPDX-License-Identifier: MIT
#include "digest_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>


namespace passwd_tool {

namespace {

namespace format = http_auth::digest_format;

// Closes the descriptor once, keeping errno of the failure being reported.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        // A failed open leaves a negative descriptor, and then there is nothing to close.
        if (fd_ >= 0) {
            int saved = errno;
            close_intern(fd_);
            errno = saved;
        }
    }
    // A copy would close the same descriptor a second time, perhaps after its number was given to
    // another file.
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Appends until read reports the end of the file. On false, errno is that of the read and content
// may hold the first part of the file.
bool read_all(int fd, std::string &content) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read_intern(fd, chunk, sizeof chunk);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        content.append(chunk, static_cast<size_t>(n));
    }
}

// Names are unique in users, so the search ends at the first match: if alice is listed with realm
// A, asking for alice in realm B gives null. An empty realm matches whatever realm the user has.
// The pointer is valid until the vector grows.
ListedUser *find_user(std::vector<ListedUser> &users, std::string_view name,
                      std::string_view realm) {
    for (ListedUser &user : users) {
        if (user.name == name) {
            return realm.empty() || user.realm == realm ? &user : nullptr;
        }
    }
    return nullptr;
}

// Keeps a SHA-256 line until the whole file is read, since it may stand before the line of its
// user.
struct Sha256Line {
    unsigned line_no;
    passw_dig_entry entry;
    format::Sha256Ha1 sha256;
};

// Gives each SHA-256 line to the user of its name and realm, as the
// library does, once all user lines are known.
void settle_sha256_lines(std::vector<Sha256Line> &lines, Listing &listing) {
    for (Sha256Line &line : lines) {
        ListedUser *user = find_user(listing.users, line.entry.user_name, line.entry.realm);
        // The first SHA-256 value wins: one in the user's own line, or on an earlier line, makes
        // this line a stray.
        if (user != nullptr && !user->sha256.present) {
            user->sha256 = line.sha256;
        } else {
            listing.stray_sha256_lines.push_back(line.line_no);
        }
        explicit_bzero(&line, sizeof line);
    }
}

// Sorts the lines into users and the lists of faulty line numbers. For alice:A with an MD5 HA1,
// alice:B with another and then a SHA-256 line for alice:A, the result is one user, alice in realm
// A with both values; the second line is dropped without a note.
void parse_content(std::string_view content, Listing &listing) {
    passw_dig_entry entry;
    format::Sha256Ha1 sha256;
    format::Sha256Field field;
    std::vector<Sha256Line> sha256_lines;
    std::string_view line;
    for (unsigned line_no = 1; format::next_line(content, line); ++line_no) {
        const format::LineKind kind = format::parse_line(line, entry, sha256, field);
        const bool named = entry.user_name[0] != '\0' && entry.realm[0] != '\0';
        switch (kind) {
        case format::LineKind::entry:
            // Noted apart from the tests below, so a line that also lacks a name or realm appears
            // in both lists.
            if (field == format::Sha256Field::damaged) {
                listing.bad_sha256_lines.push_back(line_no);
            }
            if (!named) {
                listing.bad_lines.push_back(line_no);
            } else if (find_user(listing.users, entry.user_name, {}) == nullptr) {
                // Reached only for a name not seen before in any realm, which keeps names unique
                // for find_user() and find_listed().
                ListedUser user{entry.user_name, entry.realm, {}, sha256};
                std::memcpy(user.md5, entry.ha1, sizeof user.md5);
                listing.users.push_back(std::move(user));
            }
            break;
        case format::LineKind::sha256_entry:
            if (named) {
                sha256_lines.push_back({line_no, entry, sha256});
            } else {
                listing.bad_lines.push_back(line_no);
            }
            break;
        case format::LineKind::comment:
        case format::LineKind::no_users:
            break;
        case format::LineKind::bad:
            listing.bad_lines.push_back(line_no);
            break;
        }
        // The entry holds an HA1, so it is wiped on each round, after the copies above were made.
        explicit_bzero(&entry, sizeof entry);
    }
    // Must follow the loop: settling earlier would call a SHA-256 line stray when its user comes
    // further down.
    settle_sha256_lines(sha256_lines, listing);
    explicit_bzero(&sha256, sizeof sha256);
}

// Shared by the whole process and not locked, so choose_digest_path() belongs before the first use
// of the file. digest_path() returns a reference to this string, and a later choice shows through
// it.
std::string chosen_path = kDigestPath;

}  // namespace

const std::string &digest_path() { return chosen_path; }

void choose_digest_path(const std::string &path) { chosen_path = path; }

// An HA1 is enough to answer a Digest challenge for its realm without the password, so the values
// are overwritten before the memory is released.
Listing::~Listing() {
    for (ListedUser &user : users) {
        explicit_bzero(user.md5, sizeof user.md5);
        explicit_bzero(&user.sha256, sizeof user.sha256);
    }
}

// The comparison is exact, including case. The pointer refers into listing and is valid only while
// that exists with its users unchanged.
const ListedUser *find_listed(const Listing &listing, const std::string &name) {
    for (const ListedUser &user : listing.users) {
        if (user.name == name) {
            return &user;
        }
    }
    return nullptr;
}

FileState digest_file_state() {
    struct stat st;
    if (stat(digest_path().c_str(), &st) == 0) {
        return FileState::present;
    }
    // ENOENT also covers a missing directory on the way. Other errors, such as EACCES, leave open
    // whether the file exists. Present says nothing about the type or about read permission, which
    // list_digest_users() finds out itself.
    return errno == ENOENT ? FileState::missing : FileState::unreadable;
}

bool list_digest_users(Listing &listing) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the tool.
    Descriptor fd(open_intern(digest_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    struct stat st;
    // Asks the open descriptor and not the path, so the type tested is that of the file that will
    // be read, even if the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // The type test sets no errno itself, and the caller is promised one.
        errno = EINVAL;
        return false;
    }
    // A shared lock is enough for a reader that changes nothing; it waits
    // for a writer that holds the exclusive lock.
    if (flock_intern(fd.get(), LOCK_SH) != 0) {
        return false;
    }
    std::string content;
    bool ok = read_all(fd.get(), content);
    // The unlock may change errno, which must still describe a failed read.
    int saved = errno;
    flock_intern(fd.get(), LOCK_UN);
    errno = saved;
    // Only a complete read is parsed; part of a file would look like a shorter list of users.
    if (ok) {
        parse_content(content, listing);
    }
    // Wiped whether or not the read succeeded, and only after parsing, because the parser works on
    // a view of this buffer.
    explicit_bzero(content.data(), content.size());
    return ok;
}

}  // namespace passwd_tool
