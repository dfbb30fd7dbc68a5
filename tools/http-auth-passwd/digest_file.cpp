#include "digest_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "http_auth_intern.h"

namespace passwd_tool {

namespace {

constexpr size_t kMaxUserNameLen = HTTP_AUTH_USER_NAME_SIZE - 1;  // 128
constexpr size_t kMaxRealmLen = HTTP_AUTH_REALM_SIZE - 1;         // 39
constexpr size_t kHa1HexLen = 2 * HTTP_AUTH_MD5_LEN;              // 32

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

// "user:realm:HA1" with the library's limits: name up to 128 characters,
// realm up to 39, then at least 32 HA1 characters without a ':'. The HA1
// itself is not kept.
bool parse_line(std::string_view line, ListedUser &user) {
    size_t name_len = line.find(':');
    if (name_len == std::string_view::npos || name_len > kMaxUserNameLen) {
        return false;
    }
    std::string_view rest = line.substr(name_len + 1);
    size_t realm_len = rest.find(':');
    if (realm_len == std::string_view::npos || realm_len > kMaxRealmLen) {
        return false;
    }
    std::string_view ha1 = rest.substr(realm_len + 1, kHa1HexLen);
    if (ha1.size() < kHa1HexLen || ha1.find(':') != std::string_view::npos) {
        return false;
    }
    user.name.assign(line.substr(0, name_len));
    user.realm.assign(rest.substr(0, realm_len));
    return true;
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
    unsigned line_no = 0;
    while (!content.empty()) {
        ++line_no;
        size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        ListedUser user;
        if (!parse_line(line, user)) {
            listing.bad_line = line_no;
            return;
        }
        if (!user.name.empty() && !user.realm.empty() && !is_listed(listing, user.name)) {
            listing.users.push_back(std::move(user));
        }
    }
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
    Descriptor fd(open_intern(kDigestPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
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
    return ok;
}

Ownership digest_file_owner() {
    Ownership owner;
    struct stat st;
    if (stat(kDigestPath, &st) == 0) {
        owner.known = true;
        owner.uid = st.st_uid;
        owner.gid = st.st_gid;
    }
    return owner;
}

bool restore_digest_file_owner(const Ownership &owner) {
    if (!owner.known) {
        return true;
    }
    // O_NOFOLLOW: never change the owner of what a link points to.
    Descriptor fd(open_intern(kDigestPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        return false;
    }
    if (st.st_uid == owner.uid && st.st_gid == owner.gid) {
        return true;
    }
    return fchown(fd.get(), owner.uid, owner.gid) == 0;
}

}  // namespace passwd_tool
