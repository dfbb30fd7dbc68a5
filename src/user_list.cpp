// System user list: the name and encrypted password field of every record
// of /etc/passwd, in file order, for Basic authentication.
#include "user_list.h"

#include <pwd.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "lock.h"

namespace {

constexpr const char kPasswdPath[] = "/etc/passwd";

// First entry of the list; guarded by global_mutex_intern.
user_entry *user_list_head = nullptr;

void free_user_entry(user_entry *entry) {
    std::free(entry->user_name);
    std::free(entry->password);
    std::free(entry);
}

// A new entry with private copies of the record's name and password
// fields, or null when memory runs out (nothing is left allocated).
user_entry *create_user_entry(const struct passwd *record) {
    auto *entry = static_cast<user_entry *>(std::calloc(1, sizeof(user_entry)));
    if (entry == nullptr) {
        return nullptr;
    }
    entry->user_name = strdup(record->pw_name != nullptr ? record->pw_name : "");
    entry->password = strdup(record->pw_passwd != nullptr ? record->pw_passwd : "");
    if (entry->user_name == nullptr || entry->password == nullptr) {
        free_user_entry(entry);
        return nullptr;
    }
    return entry;
}

void append_user_entry(user_entry *entry) {
    http_auth::GlobalLock lock;
    user_entry **link = &user_list_head;
    while (*link != nullptr) {
        link = &(*link)->next;
    }
    *link = entry;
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

// Reads the records under an exclusive flock; false on any failure.
bool read_locked(FILE *stream) {
    http_auth::FlockGuard file_lock(fileno(stream));
    if (!file_lock.locked()) {
        syslog(LOG_ERR, "Failed flock(). %m\n");
        return false;
    }
    bool ok = read_user_records(stream);
    if (file_lock.unlock() != 0) {
        ok = false;
    }
    return ok;
}

}  // namespace

extern "C" {

int parse_passwd_intern(void) {
    http_auth::GlobalLock lock;
    FILE *stream = fopen_intern(kPasswdPath, "re");
    if (stream == nullptr) {
        syslog(LOG_ERR, "Could not open %s as stream. %m", kPasswdPath);
        return -1;
    }
    bool ok = read_locked(stream);
    if (fclose_intern(stream) != 0) {
        syslog(LOG_ERR, "failed to close %s. %m", kPasswdPath);
        ok = false;
    }
    return ok ? 0 : -1;
}

user_entry *find_user_intern(const char *name) {
    http_auth::GlobalLock lock;
    for (user_entry *entry = user_list_head; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->user_name, name) == 0) {
            return entry;
        }
    }
    return nullptr;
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
    while (entry != nullptr) {
        user_entry *next = entry->next;
        free_user_entry(entry);
        entry = next;
    }
}

}  // extern "C"
