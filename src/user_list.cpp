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

#include "core.h"
#include "fd.h"
#include "sys_calls.h"
#include "user_index.h"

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
    // Password ageing of the shadow record (shadow(5)), in days since
    // 1970-01-01 UTC: last change (0: a change is required), maximum age
    // and inactivity period; -1 where the field is empty.
    long last_change_day;
    long max_age_days;
    long inactive_days;
    // The method, cost and salt of the hash of a locked or expiring
    // account (never the hash itself), so that a refused login costs what
    // its hash would; null when the account has none.
    char *cost_setting;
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
// The method, cost and salt that most hashes of the list use, for refused
// logins of accounts without a hash of their own (and unknown users); null
// when the list has no hash. Guarded by global_mutex_intern.
char *typical_setting = nullptr;

// Overwrites a password field before it is freed: shadow hashes are
// secret, and freed heap memory is reused by anything.
void wipe(char *text) {
    if (text != nullptr) {
        explicit_bzero(text, std::strlen(text));
    }
}

void free_setting(char *setting) {
    wipe(setting);
    std::free(setting);
}

void free_user_entry(user_entry *entry) {
    std::free(entry->user_name);
    wipe(entry->password);
    std::free(entry->password);
    free_setting(stored(entry)->cost_setting);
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
    user->last_change_day = -1;
    user->max_age_days = -1;
    user->inactive_days = -1;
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
    http_auth::MutexLock lock(global_mutex_intern);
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

// Opens /etc/passwd as /etc/shadow is opened (following a link, never
// waiting on a FIFO, only a regular file that only root or this process's
// user can change); -1 with *why set when it cannot be used.
int open_passwd(http_auth::FileRefusal *why) {
    return http_auth::open_trusted_file(kPasswdPath, O_RDONLY, http_auth::FileOwnerRule::checked,
                                        why)
        .release();
}

// Reads the records of /etc/passwd under its exclusive flock; false
// (logged) on any failure. *opened tells whether the file could be opened.
bool read_passwd(bool *opened) {
    http_auth::LockedFd file;
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    const auto step = file.lock(kPasswdPath, [&why] { return open_passwd(&why); });
    *opened = step != http_auth::LockedFd::Step::open_failed;
    if (step == http_auth::LockedFd::Step::lock_failed) {
        syslog(LOG_ERR, "Failed flock(). %m\n");
        return false;
    }
    FILE *stream = step == http_auth::LockedFd::Step::locked ? file.stream("r") : nullptr;
    if (stream == nullptr) {
        if (step == http_auth::LockedFd::Step::locked ||
            why == http_auth::FileRefusal::open_failed) {
            syslog(LOG_ERR, "Could not open %s as stream. %m", kPasswdPath);
        } else if (why == http_auth::FileRefusal::not_regular) {
            syslog(LOG_ERR, "%s is not a regular file.", kPasswdPath);
        } else {
            http_auth::log_untrusted_file(kPasswdPath, why);
        }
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

// ---- What a refused login is hashed with ------------------------------------
//
// Every refused Basic login costs one hash, so that its answer time does
// not tell an unknown or locked account from a wrong password: the hash of
// the account's own method and cost where it has one (a locked or expired
// account keeps the setting of its hash for this, never the hash), else the
// method and cost that most accounts of the list use.

// A field that holds a hash to compare with: not empty, not locked ("!"),
// not disabled ("*"), not the "x" of a shadowed account.
bool holds_hash(const char *field) {
    return field[0] != '\0' && field[0] != '!' && field[0] != '*' &&
           std::strcmp(field, kShadowedField) != 0;
}

// The length of the setting that begins a crypt hash (crypt(5)): its
// method, cost and salt without the hash. bcrypt ("$2b$NN$") has 22 salt
// characters and no "$" before its hash; the other "$id$" methods end
// their setting at the last "$"; DES has two salt characters, extended
// DES ("_") a count and a salt of eight.
size_t setting_length(std::string_view hash) {
    constexpr size_t kBcryptSetting = 7 + 22;
    if (hash.size() >= kBcryptSetting && hash[0] == '$' && hash[1] == '2') {
        return kBcryptSetting;
    }
    if (!hash.empty() && hash[0] == '$') {
        const size_t last = hash.rfind('$');
        return last > 0 ? last : hash.size();
    }
    const size_t des = !hash.empty() && hash[0] == '_' ? 9 : 2;
    return hash.size() < des ? hash.size() : des;
}

// The part of a setting that decides the cost: the method and its
// parameters without the salt ("$y$j9T$", "$6$rounds=10000$", "$6$").
std::string_view cost_key(std::string_view setting) {
    const size_t last = setting.rfind('$');
    return last == std::string_view::npos ? std::string_view{}
                                          : std::string_view(setting.data(), last + 1);
}

// A new copy of the setting of hash, or null when memory runs out.
char *setting_copy(const char *hash) {
    const size_t length = setting_length(hash);
    auto *copy = static_cast<char *>(http_auth::user_list_malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, hash, length);
        copy[length] = '\0';
    }
    return copy;
}

// The setting of a field that is, or will be, refused although it holds a
// hash: a locked one ("!" before the hash, as passwd -l and usermod -L
// write it) or one of an account that expires. Null when there is none.
char *refused_field_setting(const char *field) {
    while (*field == '!') {
        ++field;
    }
    return holds_hash(field) ? setting_copy(field) : nullptr;
}

// Chooses the setting that most hashes of the list share in method and
// cost, and gives the locked fields of /etc/passwd their own settings. A
// handful of methods is usual: others beyond the first few are not
// counted.
void choose_refusal_settings() {
    free_setting(typical_setting);
    typical_setting = nullptr;
    struct Tally {
        std::string_view key;
        const char *hash;
        int count;
    };
    constexpr size_t kMethods = 8;
    Tally tallies[kMethods];
    size_t used = 0;
    const Tally *best = nullptr;
    for (user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        const char *field = entry->password;
        if (field[0] == '!' && stored(entry)->cost_setting == nullptr) {
            stored(entry)->cost_setting = refused_field_setting(field);
        }
        if (!holds_hash(field)) {
            continue;
        }
        const std::string_view key = cost_key(std::string_view(field, setting_length(field)));
        Tally *tally = nullptr;
        for (size_t i = 0; i < used && tally == nullptr; ++i) {
            tally = tallies[i].key == key ? &tallies[i] : nullptr;
        }
        if (tally == nullptr && used < kMethods) {
            tally = &tallies[used++];
            *tally = Tally{key, field, 0};
        }
        if (tally != nullptr) {
            ++tally->count;
            best = best == nullptr || tally->count > best->count ? tally : best;
        }
    }
    if (best != nullptr) {
        typical_setting = setting_copy(best->hash);
    }
}

// ---- /etc/shadow ------------------------------------------------------------

long today() { return static_cast<long>(http_auth::user_list_clock(nullptr) / kSecondsPerDay); }

// As login does (pam_unix): an account is expired from its expiry day on;
// day 0 counts as a date too.
bool expired(long expire_day, long day) { return expire_day >= 0 && day >= expire_day; }

// Why pam_unix's account check refuses an account whose password matched,
// by the ageing fields of shadow(5); null when it does not. A last change
// of 0 asks for a change at the next login; past the maximum age the
// password must be changed first (also during the inactivity period,
// which only lets the user change it); after the inactivity period the
// account is inactive. An empty last change or maximum age disables
// ageing, a last change in the future is taken as recent, and the warning
// period only warns.
const char *ageing_refusal(const stored_user *user, long day) {
    const long last = user->last_change_day;
    if (last == 0) {
        return "a password change is required";
    }
    if (last < 0 || day < last || user->max_age_days < 0) {
        return nullptr;
    }
    const long password_expires = last + user->max_age_days;
    if (user->inactive_days >= 0 && day > password_expires + user->inactive_days) {
        return "the account is inactive";
    }
    if (day > password_expires) {
        return "the password is past its maximum age";
    }
    return nullptr;
}

bool is_shadowed(const user_entry *entry) {
    return std::strcmp(entry->password, kShadowedField) == 0;
}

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
    if (!holds_hash(hash) || expired(record->sp_expire, day)) {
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

// Takes the record's ageing fields and, for a field that is or will be
// refused, the setting of its hash.
void apply_record_state(stored_user *user, const struct spwd *record, bool never_matches) {
    user->expire_day = never_matches ? -1 : record->sp_expire;
    user->last_change_day = record->sp_lstchg;
    user->max_age_days = record->sp_max;
    user->inactive_days = record->sp_inact;
    if (user->cost_setting == nullptr && (never_matches || record->sp_expire >= 0)) {
        user->cost_setting =
            refused_field_setting(record->sp_pwdp != nullptr ? record->sp_pwdp : "");
    }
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
        apply_record_state(user, record, hash == kNeverMatches);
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

// One line of /etc/shadow at a time, of up to 1 MiB; the buffer grows as a
// line needs it. Its bytes, which held hashes, are wiped before they are
// freed.
class LineBuffer {
public:
    static constexpr size_t kMaxLine = 1024 * 1024;

    LineBuffer() = default;
    ~LineBuffer() { release(); }
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;

    char *data() const { return data_; }
    size_t size() const { return size_; }
    bool full() const { return size_ >= kMaxSize; }
    // Doubles the room, keeping the first used bytes; false when memory
    // runs out.
    bool grow(size_t used) {
        size_t size = size_ == 0 ? kInitialSize : size_ * 2;
        size = size < kMaxSize ? size : kMaxSize;
        auto *data = static_cast<char *>(http_auth::user_list_malloc(size));
        if (data == nullptr) {
            return false;
        }
        if (used > 0) {
            std::memcpy(data, data_, used);
        }
        release();
        data_ = data;
        size_ = size;
        return true;
    }

private:
    static constexpr size_t kInitialSize = 1024;
    // The longest line, its newline and a NUL.
    static constexpr size_t kMaxSize = kMaxLine + 2;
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

enum class LineRead { line, too_long, end, failed, no_memory };

// Reads past the rest of a line.
void skip_line(FILE *stream) {
    int c;
    while ((c = getc_unlocked(stream)) != EOF && c != '\n') {
    }
}

// Reads the next line, without its newline, into buffer: line, or
// too_long for a line of more than 1 MiB (read past), end, failed (errno
// set) or no_memory.
LineRead read_line(FILE *stream, LineBuffer &buffer) {
    size_t used = 0;
    for (;;) {
        if (buffer.size() - used < 2) {
            if (buffer.full()) {
                skip_line(stream);
                return ferror(stream) ? LineRead::failed : LineRead::too_long;
            }
            if (!buffer.grow(used)) {
                return LineRead::no_memory;
            }
        }
        char *piece = buffer.data() + used;
        if (std::fgets(piece, static_cast<int>(buffer.size() - used), stream) == nullptr) {
            if (ferror(stream)) {
                return LineRead::failed;
            }
            buffer.data()[used] = '\0';
            return used > 0 ? LineRead::line : LineRead::end;
        }
        used += std::strlen(piece);
        if (used > 0 && buffer.data()[used - 1] == '\n') {
            buffer.data()[used - 1] = '\0';
            return LineRead::line;
        }
        if (feof(stream)) {
            return LineRead::line;
        }
    }
}

// Parses one line as the system's reader does: blank and comment lines
// and lines that are no record are passed over (null).
struct spwd *parse_shadow_line(LineBuffer &buffer, struct spwd *record) {
    char *p = buffer.data();
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p == '\0' || *p == '#') {
        return nullptr;
    }
    // The line lies inside the buffer, so it is parsed in place.
    struct spwd *result = nullptr;
    if (sgetspent_r(p, record, buffer.data(), buffer.size(), &result) != 0) {
        return nullptr;
    }
    return result;
}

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

// Reads shadow records line by line until every shadowed entry has its
// hash or the file ends. The records live in our buffer, which is wiped,
// and not in static storage that the host program may use too. A line too
// long to be a record is skipped; the users after it still load.
void read_shadow_records(FILE *stream, int pending) {
    LineBuffer buffer;
    const long day = today();
    unsigned long line_number = 0;
    while (pending > 0) {
        const LineRead read = read_line(stream, buffer);
        ++line_number;
        if (read == LineRead::end) {
            break;
        }
        if (read == LineRead::failed) {
            shadow_failure("Could not read %s. %m");
            return;
        }
        if (read == LineRead::no_memory) {
            syslog(LOG_ERR, "Out of memory.");
            return;
        }
        if (read == LineRead::too_long) {
            syslog(LOG_ERR, "Skipped line %lu of %s: longer than 1 MiB.", line_number, kShadowPath);
            continue;
        }
        struct spwd record;
        const struct spwd *result = parse_shadow_line(buffer, &record);
        if (result == nullptr) {
            continue;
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

// Opens /etc/shadow following a link (a read-only root may point it into
// writable storage) and without blocking on a planted FIFO. -1 when it
// cannot be opened (errno tells why) or is refused (*why tells why).
int open_shadow(http_auth::FileRefusal *why) {
    return http_auth::open_trusted_file(kShadowPath, O_RDONLY, http_auth::FileOwnerRule::checked,
                                        why)
        .release();
}

struct StreamBuffer {
    char data[4096];
    ~StreamBuffer() { explicit_bzero(data, sizeof data); }
};

void log_shadow_open_failure(http_auth::FileRefusal why) {
    if (why == http_auth::FileRefusal::not_regular) {
        shadow_failure("%s is not a regular file.");
    } else if (why == http_auth::FileRefusal::open_failed || why == http_auth::FileRefusal::none) {
        shadow_failure("Could not open %s as stream. %m");
    } else if (!shadow_failure_logged) {
        shadow_failure_logged = true;
        http_auth::log_untrusted_file(kShadowPath, why);
    }
}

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
    http_auth::FileRefusal why = http_auth::FileRefusal::none;
    const auto step = file.lock(kShadowPath, [&why] { return open_shadow(&why); });
    if (step == http_auth::LockedFd::Step::lock_failed) {
        shadow_failure("Failed flock() on %s. %m");
        return;
    }
    FILE *stream = step == http_auth::LockedFd::Step::locked ? file.stream("r") : nullptr;
    if (stream == nullptr) {
        log_shadow_open_failure(
            step == http_auth::LockedFd::Step::locked ? http_auth::FileRefusal::none : why);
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
void *(*user_list_malloc)(size_t) = std::malloc;

int load_users(bool with_shadow) {
    http_auth::MutexLock lock(global_mutex_intern);
    bool opened = false;
    const bool ok = read_passwd(&opened);
    if (opened && with_shadow) {
        read_shadow();
    }
    choose_refusal_settings();
    return ok ? 0 : -1;
}

const char *refused_login_setting(const user_entry *entry) {
    if (entry != nullptr) {
        const char *own = stored(const_cast<user_entry *>(entry))->cost_setting;
        if (own != nullptr) {
            return own;
        }
    }
    return typical_setting;
}

const char *account_refusal(const user_entry *entry) {
    return ageing_refusal(stored(const_cast<user_entry *>(entry)), today());
}

}  // namespace http_auth

extern "C" {

int parse_passwd_intern(void) { return http_auth::load_users(true); }

// An account that expires while the list is in use stops matching on its
// expiry day, without waiting for the next re-read.
user_entry *find_user_intern(const char *name) {
    http_auth::MutexLock lock(global_mutex_intern);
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
    http_auth::MutexLock lock(global_mutex_intern);
    for (const user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        std::fprintf(stderr, "[%s] \n", entry->user_name);
    }
}

void free_user_list_intern(void) {
    http_auth::MutexLock lock(global_mutex_intern);
    user_entry *entry = user_list_head;
    user_list_head = nullptr;
    user_list_end = &user_list_head;
    // A new list gets a new index, even after memory for the old one ran
    // out.
    user_index.release();
    free_setting(typical_setting);
    typical_setting = nullptr;
    while (entry != nullptr) {
        user_entry *next = entry->next;
        free_user_entry(entry);
        entry = next;
    }
}

}  // extern "C"
