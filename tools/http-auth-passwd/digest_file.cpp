// SPDX-License-Identifier: MIT
#include "digest_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "digest_format.h"
#include "http_auth_intern.h"

namespace passwd_tool {

namespace {

// Closes the descriptor once, keeping errno of the failure being reported.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            int saved = errno;
            close_intern(fd_);
            errno = saved;
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

bool is_listed(const Listing &listing, const std::string &name) {
    for (const ListedUser &user : listing.users) {
        if (user.name == name) {
            return true;
        }
    }
    return false;
}

void parse_content(std::string_view content, Listing &listing) {
    namespace format = http_auth::digest_format;
    passw_dig_entry entry;
    format::Sha256Ha1 sha256;
    format::Sha256Field field;
    std::string_view line;
    for (unsigned line_no = 1; format::next_line(content, line); ++line_no) {
        switch (format::parse_line(line, entry, sha256, field)) {
        case format::LineKind::entry:
            if (field == format::Sha256Field::damaged) {
                listing.bad_sha256_lines.push_back(line_no);
            }
            if (entry.user_name[0] != '\0' && entry.realm[0] != '\0' &&
                !is_listed(listing, entry.user_name)) {
                listing.users.push_back({entry.user_name, entry.realm, sha256.present});
            }
            break;
        case format::LineKind::no_users:
            break;
        case format::LineKind::bad:
            listing.bad_lines.push_back(line_no);
            break;
        }
    }
    explicit_bzero(&entry, sizeof entry);
    explicit_bzero(&sha256, sizeof sha256);
}

}  // namespace

FileState digest_file_state() {
    struct stat st;
    if (stat(kDigestPath, &st) == 0) {
        return FileState::present;
    }
    return errno == ENOENT ? FileState::missing : FileState::unreadable;
}

bool list_digest_users(Listing &listing) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the tool.
    Descriptor fd(open_intern(kDigestPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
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
    int saved = errno;
    flock_intern(fd.get(), LOCK_UN);
    errno = saved;
    if (ok) {
        parse_content(content, listing);
    }
    explicit_bzero(content.data(), content.size());
    return ok;
}

}  // namespace passwd_tool
