// SPDX-License-Identifier: MIT
// System user list: the name and encrypted password field of every record
// of /etc/passwd, in file order, for Basic authentication. A password field
// of "x" means that the hash lives in the user's /etc/shadow record, which
// replaces it when the list is loaded.
#include "user_list.h"

#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <type_traits>

#include "fd.h"
#include "http_auth_server.h"
#include "lock.h"
#include "user_index.h"
#include "util.h"

namespace {

constexpr const char kPasswdPath[] = "/etc/passwd";
constexpr const char kShadowPath[] = "/etc/shadow";
// The password field of an account whose hash is in /etc/shadow.
constexpr const char kShadowedField[] = "x";
// Stored for a locked, empty or expired shadow account: crypt rejects it
// as a setting, so no password matches it.
constexpr const char kNeverMatches[] = "!";
constexpr long kSecondsPerDay = 24L * 60 * 60;

// Every entry of the list is allocated as a stored_user, so the list can
// keep the account's expiry beside the exported record without changing
// the record's layout. Only this module makes entries.
struct stored_user {
    user_entry entry;  // first: a user_entry * of the list is a stored_user *
    long expire_day;   // account expiry, days since 1970-01-01 UTC; -1 none
    // Links the later entries of a name to its first one, the one that the
    // index holds: first, then the others in no particular order.
    stored_user *same_name;
};
static_assert(std::is_standard_layout_v<stored_user> && offsetof(stored_user, entry) == 0,
              "user entries must convert to stored_user");

stored_user *stored(user_entry *entry) { return reinterpret_cast<stored_user *>(entry); }

// First entry of the list, the link to fill by the next append, and an
// index that maps each name to its first entry; guarded by
// global_mutex_intern.
user_entry *user_list_head = nullptr;
user_entry **user_list_end = &user_list_head;
http_auth::UserIndex<stored_user *> user_index;
// A failure to read /etc/shadow has been logged and no read has succeeded
// since; guarded by global_mutex_intern.
bool shadow_failure_logged = false;

// Overwrites a password field before it is freed: shadow hashes are
// secret, and freed heap memory is reused by anything.
void wipe(char *text) {
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
    }
}

void free_user_entry(user_entry *entry) {
    std::free(entry->user_name);
    wipe(entry->password);
    std::free(entry->password);
    std::free(stored(entry));
}

// A new entry with private copies of the record's name and password
// fields, or null when memory runs out (nothing is left allocated).
user_entry *create_user_entry(const struct passwd *record) {
    auto *user = static_cast<stored_user *>(std::calloc(1, sizeof(stored_user)));
    if (user == nullptr) {
        return nullptr;
    }
    user->expire_day = -1;
    user_entry *entry = &user->entry;
    entry->user_name = strdup(record->pw_name != nullptr ? record->pw_name : "");
    entry->password = strdup(record->pw_passwd != nullptr ? record->pw_passwd : "");
    if (entry->user_name == nullptr || entry->password == nullptr) {
        free_user_entry(entry);
        return nullptr;
    }
    return entry;
}

// ---- Lookups ------------------------------------------------------------

// The first entry named name: through the index, or by walking the list
// when memory for the index ran out.
stored_user *first_named(const char *name) {
    if (user_index.usable()) {
        return user_index.find(name, [name](const stored_user *user) {
            return std::strcmp(user->entry.user_name, name) == 0;
        });
    }
    for (user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->user_name, name) == 0) {
            return stored(entry);
        }
    }
    return nullptr;
}

// Indexes a new last entry under its name, behind the earlier entries of
// the name; an index that cannot grow gives way to the walk.
void index_user(stored_user *user) {
    if (!user_index.usable()) {
        return;
    }
    const char *name = user->entry.user_name;
    if (stored_user *first = first_named(name)) {
        user->same_name = first->same_name;
        first->same_name = user;
        return;
    }
    user_index.insert(name, user);
}

void append_user_entry(user_entry *entry) {
    http_auth::GlobalLock lock;
    *user_list_end = entry;
    user_list_end = &entry->next;
    index_user(stored(entry));
}

// Appends one entry per record; false when memory ran out (the entries
// read so far stay in the list).
bool read_user_records(FILE *stream) {
    // fgetpwent keeps its record in static storage: each record is copied
    // before the next is read, all under the one hold of the mutex.
    while (const struct passwd *record = fgetpwent(stream)) {
        user_entry *entry = create_user_entry(record);
        if (entry == nullptr) {
            syslog(LOG_ERR, "Out of memory.");
            return false;
        }
        append_user_entry(entry);
    }
    return true;
}

// Reads the records of /etc/passwd under its exclusive flock; false
// (logged) on any failure. *opened tells whether the file could be opened.
bool read_passwd(bool *opened) {
    http_auth::LockedFd file;
    const auto step =
        file.lock(kPasswdPath, [] { return open_intern(kPasswdPath, O_RDONLY | O_CLOEXEC); });
    *opened = step != http_auth::LockedFd::Step::open_failed;
    if (step == http_auth::LockedFd::Step::lock_failed) {
        syslog(LOG_ERR, "Failed flock(). %m\n");
        return false;
    }
    FILE *stream = step == http_auth::LockedFd::Step::locked ? file.stream("r") : nullptr;
    if (stream == nullptr) {
        syslog(LOG_ERR, "Could not open %s as stream. %m", kPasswdPath);
        return false;
    }
    bool ok = read_user_records(stream);
    if (file.unlock() != 0) {
        ok = false;
    }
    if (file.close() != 0) {
        syslog(LOG_ERR, "failed to close %s. %m", kPasswdPath);
        ok = false;
    }
    return ok;
}

// ---- /etc/shadow ------------------------------------------------------------

long today() { return static_cast<long>(http_auth::user_list_clock(nullptr) / kSecondsPerDay); }

// As login does (pam_unix): an account is expired from its expiry day on;
// day 0 counts as a date too.
bool expired(long expire_day, long day) { return expire_day >= 0 && day >= expire_day; }

bool is_shadowed(const user_entry *entry) { return std::strcmp(entry->password, kShadowedField) == 0; }

// Replaces an entry's password field with a new copy of text; false (and
// the field left as it was) when memory runs out.
bool set_password(user_entry *entry, const char *text) {
    char *copy = http_auth::user_list_strdup(text);
    if (copy == nullptr) {
        return false;
    }
    wipe(entry->password);
    std::free(entry->password);
    entry->password = copy;
    return true;
}

// A locked ("!..."), disabled ("*") or empty shadow field, and the "x" of
// a shadow file that points nowhere, never match.
const char *usable_hash(const struct spwd *record, long day) {
    const char *hash = record->sp_pwdp != nullptr ? record->sp_pwdp : "";
    if (hash[0] == '\0' || hash[0] == '!' || hash[0] == '*' || std::strcmp(hash, kShadowedField) == 0 ||
        expired(record->sp_expire, day)) {
        return kNeverMatches;
    }
    return hash;
}

// The next entry after user that may have its name: the next of the name
// through the index, else the next of the list.
stored_user *next_candidate(const stored_user *user) {
    if (user_index.usable()) {
        return user->same_name;
    }
    return user->entry.next != nullptr ? stored(user->entry.next) : nullptr;
}

// Gives every still shadowed entry of the record's user the record's hash
// and expiry. Returns the number of entries resolved, or -1 when memory ran
// out (those entries keep "x" and never match).
int apply_shadow_record(const struct spwd *record, long day) {
    const char *hash = usable_hash(record, day);
    int resolved = 0;
    for (stored_user *user = first_named(record->sp_namp); user != nullptr;
         user = next_candidate(user)) {
        user_entry *entry = &user->entry;
        if (!is_shadowed(entry) || std::strcmp(entry->user_name, record->sp_namp) != 0) {
            continue;
        }
        if (!set_password(entry, hash)) {
            return -1;
        }
        user->expire_day = hash == kNeverMatches ? -1 : record->sp_expire;
        ++resolved;
    }
    return resolved;
}

int count_shadowed() {
    int n = 0;
    for (const user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        n += is_shadowed(entry) ? 1 : 0;
    }
    return n;
}

// The work area of fgetspent_r; it grows when a record does not fit. Its
// bytes, which held hashes, are wiped before they are freed.
class RecordBuffer {
public:
    RecordBuffer() = default;
    ~RecordBuffer() { release(); }
    RecordBuffer(const RecordBuffer &) = delete;
    RecordBuffer &operator=(const RecordBuffer &) = delete;

    char *data() const { return data_; }
    size_t size() const { return size_; }
    bool grow() {
        if (size_ >= kMaxSize) {
            return false;
        }
        const size_t size = size_ == 0 ? kInitialSize : size_ * 2;
        auto *data = static_cast<char *>(std::malloc(size));
        if (data == nullptr) {
            return false;
        }
        release();
        data_ = data;
        size_ = size;
        return true;
    }

private:
    static constexpr size_t kInitialSize = 1024;
    static constexpr size_t kMaxSize = 1024 * 1024;
    void release() {
        if (data_ != nullptr) {
            explicit_bzero(data_, size_);
            std::free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }
    char *data_ = nullptr;
    size_t size_ = 0;
};

// Logs a failure to read /etc/shadow once, until a read succeeds again:
// a server that may not read it would otherwise log at every re-read.
void shadow_failure(const char *what) {
    const int err = errno;
    if (!shadow_failure_logged) {
        shadow_failure_logged = true;
        errno = err;
        syslog(LOG_ERR, what, kShadowPath);
    }
}

// Reads shadow records with the system's reader until every shadowed entry
// has its hash or the file ends. fgetspent_r rather than fgetspent: its
// record lives in our buffer, which is wiped, and not in static storage
// that the host program may use too.
void read_shadow_records(FILE *stream, int pending) {
    RecordBuffer buffer;
    if (!buffer.grow()) {
        syslog(LOG_ERR, "Out of memory.");
        return;
    }
    const long day = today();
    while (pending > 0) {
        struct spwd record;
        struct spwd *result = nullptr;
        const int res = fgetspent_r(stream, &record, buffer.data(), buffer.size(), &result);
        if (res == ERANGE) {
            // The stream is set back to the record's start: try again with
            // more room.
            if (!buffer.grow()) {
                syslog(LOG_ERR, "Out of memory.");
                return;
            }
            continue;
        }
        if (result == nullptr) {
            if (res != ENOENT) {
                errno = res;
                shadow_failure("Could not read %s. %m");
            } else {
                shadow_failure_logged = false;
            }
            return;
        }
        const int resolved = apply_shadow_record(result, day);
        if (resolved < 0) {
            syslog(LOG_ERR, "Out of memory.");
            return;
        }
        pending -= resolved;
    }
    shadow_failure_logged = false;
}

// Opens /etc/shadow without following a planted link and without blocking
// on a planted FIFO. -1 when it cannot be opened (errno tells why) or is
// not a regular file (errno 0).
int open_shadow() {
    http_auth::UniqueFd fd(open_intern(kShadowPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return -1;
    }
    return fd.release();
}

struct StreamBuffer {
    char data[4096];
    ~StreamBuffer() { explicit_bzero(data, sizeof data); }
};

// Gives the shadowed entries their hashes from /etc/shadow. Accounts whose
// hash cannot be had keep "x", which never matches; everything else in the
// list works as before, so nothing here fails the load.
void read_shadow() {
    const int pending = count_shadowed();
    if (pending == 0) {
        return;
    }
    // The stream's buffer holds the file's bytes: ours, so that it is
    // wiped after the stream is closed (it is declared first and so goes
    // last).
    StreamBuffer buffer;
    http_auth::LockedFd file;
    const auto step = file.lock(kShadowPath, open_shadow);
    if (step == http_auth::LockedFd::Step::lock_failed) {
        shadow_failure("Failed flock() on %s. %m");
        return;
    }
    FILE *stream = step == http_auth::LockedFd::Step::locked ? file.stream("r") : nullptr;
    if (stream == nullptr) {
        shadow_failure(errno != 0 ? "Could not open %s as stream. %m" : "%s is not a regular file.");
        return;
    }
    setvbuf(stream, buffer.data, _IOFBF, sizeof buffer.data);
    read_shadow_records(stream, pending);
    // Read only: a failure to unlock or close loses nothing.
}

}  // namespace

namespace http_auth {

time_t (*user_list_clock)(time_t *) = std::time;
char *(*user_list_strdup)(const char *) = strdup;

}  // namespace http_auth

extern "C" {

int parse_passwd_intern(void) {
    http_auth::GlobalLock lock;
    bool opened = false;
    const bool ok = read_passwd(&opened);
    if (opened) {
        read_shadow();
    }
    return ok ? 0 : -1;
}

// An account that expires while the list is in use stops matching on its
// expiry day, without waiting for the next re-read.
user_entry *find_user_intern(const char *name) {
    http_auth::GlobalLock lock;
    stored_user *user = first_named(name);
    if (user == nullptr) {
        return nullptr;
    }
    user_entry *entry = &user->entry;
    if (user->expire_day >= 0 && expired(user->expire_day, today())) {
        // In place, so that it cannot fail: the hash was not empty.
        wipe(entry->password);
        entry->password[0] = kNeverMatches[0];
        user->expire_day = -1;
    }
    return entry;
}

// Names only: the password field never leaves the list.
void dump_users_intern(void) {
    http_auth::GlobalLock lock;
    for (const user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        std::fprintf(stderr, "[%s] \n", entry->user_name);
    }
}

void free_user_list_intern(void) {
    http_auth::GlobalLock lock;
    user_entry *entry = user_list_head;
    user_list_head = nullptr;
    user_list_end = &user_list_head;
    // A new list gets a new index, even after memory for the old one ran
    // out.
    user_index.release();
    while (entry != nullptr) {
        user_entry *next = entry->next;
        free_user_entry(entry);
        entry = next;
    }
}

}  // extern "C"
