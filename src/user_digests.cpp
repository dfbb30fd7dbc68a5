// Digest password file /etc/httpd/digest_auth_passwd, its in-memory cache,
// and the maintenance of Digest users.
//
// File format, one line per user: "user:realm:HA1\n", where HA1 is the 32
// lowercase hex digits of MD5(user ":" realm ":" password) (RFC 2617
// section 3.2.2.2). The file is shared by every process of the device:
// each access holds an exclusive flock on it, always taken after
// global_mutex_intern.
//
// The writer never changes the file in place. It writes the new content to
// a temporary file in the same directory, syncs it and renames it over the
// old file, so that a crash or a power cut leaves either the old or the new
// file, never an empty or partial one (which would lose every user, and
// make http_auth_check_digest_file restore the default root password at
// the next start). The lock is taken on the file at the path; since a
// writer replaces that file, whoever got the lock on a file that is no
// longer at the path (it waited while a writer replaced it) lets it go and
// locks the current one.
#include "user_digests.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fd.h"
#include "http_auth_build_config.h"
#include "lock.h"

namespace {

constexpr const char kDigestPath[] = "/etc/httpd/digest_auth_passwd";
constexpr const char kDigestDir[] = "/etc/httpd";
constexpr const char kDigestTempPath[] = "/etc/httpd/digest_auth_passwd.tmp";
constexpr mode_t kDigestFileMode = 0600;

constexpr const char kDefaultUser[] = "root";

constexpr size_t kMaxUserNameLen = HTTP_AUTH_USER_NAME_SIZE - 1;  // 128
constexpr size_t kMaxRealmLen = HTTP_AUTH_REALM_SIZE - 1;         // 39
constexpr size_t kHa1HexLen = 2 * HTTP_AUTH_MD5_LEN;              // 32
constexpr size_t kMaxPasswordLen = 8;
// The longest line is 128 + 1 + 39 + 1 + 32 + 1 = 202 characters.
constexpr size_t kLineBufferSize = 204;

// The cache; guarded by global_mutex_intern.
passw_dig_entry *passw_dig_list_ptr = nullptr;
uint32_t passw_dig_list_size = 0;
bool user_digests_initialized = false;

// ---- Cache ------------------------------------------------------------

bool is_used(const passw_dig_entry &entry) {
    return entry.user_name[0] != '\0' && entry.realm[0] != '\0';
}

// Frees the array; the HA1 values are wiped first, since free does not
// clear memory.
void release_cache() {
    if (passw_dig_list_ptr != nullptr) {
        explicit_bzero(passw_dig_list_ptr, passw_dig_list_size * sizeof(passw_dig_entry));
        std::free(passw_dig_list_ptr);
    }
    passw_dig_list_ptr = nullptr;
    passw_dig_list_size = 0;
}

void clear_passw_dig_cache() {
    http_auth::GlobalLock lock;
    if (passw_dig_list_ptr != nullptr) {
        explicit_bzero(passw_dig_list_ptr, passw_dig_list_size * sizeof(passw_dig_entry));
    }
}

int find_empty_cache_pos() {
    http_auth::GlobalLock lock;
    for (uint32_t idx = 0; idx < passw_dig_list_size; ++idx) {
        if (passw_dig_list_ptr[idx].user_name[0] == '\0') {
            return static_cast<int>(idx);
        }
    }
    return -1;
}

// Grows the array to the next capacity with zeroed new entries. Without
// memory for it the cache is left empty with capacity 0.
int increase_cache_size() {
    http_auth::GlobalLock lock;
    uint32_t new_dim = calculate_increased_dim_intern(passw_dig_list_size);
    assert(new_dim > passw_dig_list_size);
    // A new array rather than realloc, so that no copy of the HA1 values
    // is left behind in freed memory.
    auto *grown = static_cast<passw_dig_entry *>(std::calloc(new_dim, sizeof(passw_dig_entry)));
    if (grown == nullptr) {
        release_cache();
        return -1;
    }
    if (passw_dig_list_ptr != nullptr) {
        std::memcpy(grown, passw_dig_list_ptr, passw_dig_list_size * sizeof(passw_dig_entry));
    }
    release_cache();
    passw_dig_list_ptr = grown;
    passw_dig_list_size = new_dim;
    return 0;
}

// ---- Reading the file -------------------------------------------------

// True when fd is still the file at path. A descriptor that cannot be
// examined counts as current, so that a load or write is never retried
// forever.
bool is_current_file(int fd, const char *path) {
    struct stat held;
    struct stat named;
    if (fstat(fd, &held) != 0) {
        return true;
    }
    if (stat(path, &named) != 0) {
        return false;
    }
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Parses "user:realm:HA1". A line that ends before its second ':', a user
// name of more than 128 or a realm of more than 39 characters, or an HA1
// field of fewer than 32 characters does not parse. What follows the 32
// HA1 digits is ignored.
bool parse_passw_dig_line(std::string_view line, passw_dig_entry &entry) {
    line = line.substr(0, line.find('\n'));
    size_t name_len = line.find(':');
    if (name_len == std::string_view::npos || name_len > kMaxUserNameLen) {
        return false;
    }
    // Views made by hand: substr's range check would need libstdc++ at run time.
    std::string_view rest(line.data() + name_len + 1, line.size() - name_len - 1);
    size_t realm_len = rest.find(':');
    if (realm_len == std::string_view::npos || realm_len > kMaxRealmLen) {
        return false;
    }
    std::string_view ha1_hex(rest.data() + realm_len + 1,
                             std::min(rest.size() - realm_len - 1, kHa1HexLen));
    if (ha1_hex.size() < kHa1HexLen || ha1_hex.find(':') != std::string_view::npos) {
        return false;
    }
    std::memset(&entry, 0, sizeof entry);
    line.copy(entry.user_name, name_len);
    rest.copy(entry.realm, realm_len);
    hex_to_byte_vect_intern(ha1_hex.data(), entry.ha1);
    return true;
}

// Discards the rest of a line longer than the line buffer, so that its
// tail is ignored rather than read as a line of its own.
void skip_rest_of_line(FILE *stream) {
    int c;
    do {
        c = std::getc(stream);
    } while (c != '\n' && c != EOF);
}

// One entry from the next line; false at end of file or for a line that
// does not parse.
bool read_passw_dig_line(FILE *stream, passw_dig_entry &entry) {
    char line[kLineBufferSize];
    if (std::fgets(line, sizeof line, stream) == nullptr) {
        return false;
    }
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] != '\n') {
        skip_rest_of_line(stream);
    }
    bool parsed = parse_passw_dig_line(std::string_view(line, len), entry);
    explicit_bzero(line, sizeof line);
    return parsed;
}

// Replaces the cache content with the lines of the locked stream. The
// first line of a user wins; lines with an empty name or realm are
// skipped; a line that does not parse ends the load.
void load_lines(FILE *stream) {
    clear_passw_dig_cache();
    passw_dig_entry entry;
    while (read_passw_dig_line(stream, entry)) {
        http_auth::add_passw_dig_entry_to_cache(entry);
    }
    explicit_bzero(&entry, sizeof entry);
}

// Closes a stream of a load; false (logged) when that fails.
bool close_loaded_stream(FILE *stream) {
    if (fclose_intern(stream) != 0) {
        syslog(LOG_ERR, "Failed to close %s. %m", kDigestPath);
        return false;
    }
    return true;
}

// The file opened for reading under its exclusive lock, or null when it
// cannot be opened (logged) or locked.
FILE *open_locked_for_reading() {
    for (;;) {
        FILE *stream = fopen_intern(kDigestPath, "re");
        if (stream == nullptr) {
            syslog(LOG_ERR, "Could not open %s as stream. %m", kDigestPath);
            return nullptr;
        }
        int fd = fileno(stream);
        if (flock_intern(fd, LOCK_EX) != 0) {
            close_loaded_stream(stream);
            return nullptr;
        }
        if (is_current_file(fd, kDigestPath)) {
            return stream;
        }
        flock_intern(fd, LOCK_UN);
        fclose_intern(stream);
    }
}

int load_passw_dig_file() {
    http_auth::GlobalLock lock;
    FILE *stream = open_locked_for_reading();
    if (stream == nullptr) {
        return -1;
    }
    load_lines(stream);
    int res = 0;
    if (flock_intern(fileno(stream), LOCK_UN) != 0) {
        syslog(LOG_ERR, "Failed to unlock %s. %m", kDigestPath);
        res = -1;
    }
    return close_loaded_stream(stream) ? res : -1;
}

// ---- Writing the file -------------------------------------------------

// The file at the path opened for writing (created 0600 when missing,
// never emptied) under its exclusive lock; invalid on failure (logged).
http_auth::UniqueFd open_locked_for_writing() {
    for (;;) {
        http_auth::UniqueFd fd(
            open_intern_w_mode(kDigestPath, O_WRONLY | O_CREAT | O_CLOEXEC, kDigestFileMode));
        if (!fd.valid()) {
            syslog(LOG_ERR, "Failed to open %s. %m", kDigestPath);
            return fd;
        }
        if (flock_intern(fd.get(), LOCK_EX) != 0) {
            syslog(LOG_ERR, "Failed to lock %s. %m", kDigestPath);
            return http_auth::UniqueFd();
        }
        if (is_current_file(fd.get(), kDigestPath)) {
            return fd;
        }
        flock_intern(fd.get(), LOCK_UN);
    }
}

// A new, empty temporary file of mode 0600 (whatever the umask) as a
// stream, or null (logged; nothing left behind). A temporary file left by
// a writer that died is removed first: only the holder of the lock uses
// the name.
FILE *create_temp_file() {
    if (unlink(kDigestTempPath) != 0 && errno != ENOENT) {
        syslog(LOG_ERR, "Failed to create temporary file %s. %m", kDigestTempPath);
        return nullptr;
    }
    http_auth::UniqueFd fd(open_intern_w_mode(
        kDigestTempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDigestFileMode));
    if (!fd.valid() || fchmod(fd.get(), kDigestFileMode) != 0) {
        syslog(LOG_ERR, "Failed to create temporary file %s. %m", kDigestTempPath);
        if (fd.valid()) {
            unlink(kDigestTempPath);
        }
        return nullptr;
    }
    FILE *stream = fdopen(fd.get(), "w");
    if (stream == nullptr) {
        syslog(LOG_ERR, "Failed to open %s as stream. %m", kDigestTempPath);
        unlink(kDigestTempPath);
        return nullptr;
    }
    fd.release();
    return stream;
}

// Prints every used entry in array order: "%s:%s:%s\n" with the HA1 as
// 32 lowercase hex digits.
bool print_cache(FILE *stream) {
    char ha1_hex[HTTP_AUTH_HASHHEX_SIZE];
    bool ok = true;
    for (uint32_t idx = 0; ok && idx < passw_dig_list_size; ++idx) {
        const passw_dig_entry &entry = passw_dig_list_ptr[idx];
        if (!is_used(entry)) {
            continue;
        }
        byte_vect_to_hex_intern(entry.ha1, ha1_hex);
        ok = std::fprintf(stream, "%s:%s:%s\n", entry.user_name, entry.realm, ha1_hex) >= 0;
    }
    explicit_bzero(ha1_hex, sizeof ha1_hex);
    return ok;
}

// Writes the cache to the stream and makes it durable; false (logged) on
// failure.
bool write_and_sync(FILE *stream) {
    if (!print_cache(stream)) {
        syslog(LOG_ERR, "Failed to write %s. %m", kDigestTempPath);
        return false;
    }
    if (std::fflush(stream) != 0) {
        syslog(LOG_ERR, "Failed to flush %s. %m", kDigestTempPath);
        return false;
    }
    if (fsync(fileno(stream)) != 0) {
        syslog(LOG_ERR, "Failed to sync %s. %m", kDigestTempPath);
        return false;
    }
    return true;
}

// Makes the rename durable.
int sync_directory() {
    http_auth::UniqueFd dir(open_intern(kDigestDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0) {
        syslog(LOG_ERR, "Failed to sync %s. %m", kDigestDir);
        return -1;
    }
    return 0;
}

// Puts the cache content in place of the file: temporary file, sync,
// rename, sync of the directory. The caller holds the file's lock.
int replace_file_content() {
    FILE *temp = create_temp_file();
    if (temp == nullptr) {
        return -1;
    }
    bool ok = write_and_sync(temp);
    if (fclose_intern(temp) != 0) {
        syslog(LOG_ERR, "Failed call to fclose(). %m");
        ok = false;
    }
    if (ok && rename(kDigestTempPath, kDigestPath) != 0) {
        syslog(LOG_ERR, "Failed to rename %s to %s. %m", kDigestTempPath, kDigestPath);
        ok = false;
    }
    if (!ok) {
        unlink(kDigestTempPath);
        return -1;
    }
    return sync_directory();
}

// ---- Digest user maintenance ------------------------------------------

bool is_dig_user_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// 1 to 128 characters of [A-Za-z0-9_].
bool is_valid_dig_user_name(const char *user_name) {
    size_t len = 0;
    for (; user_name[len] != '\0'; ++len) {
        if (len == kMaxUserNameLen || !is_dig_user_name_char(user_name[len])) {
            return false;
        }
    }
    return len > 0;
}

// 1 to 8 bytes.
bool is_valid_dig_password(const char *password) {
    size_t len = strnlen(password, kMaxPasswordLen + 1);
    return len >= 1 && len <= kMaxPasswordLen;
}

http_auth_result check_name_and_password(const char *user_name, const char *password) {
    if (!is_valid_dig_user_name(user_name)) {
        return http_auth_bad_user_name;
    }
    if (!is_valid_dig_password(password)) {
        return http_auth_bad_password;
    }
    return http_auth_ok;
}

bool has_required_arguments(const char *user_name, const char *password, int action) {
    switch (action) {
    case http_auth_passwd_add:
    case http_auth_passwd_change:
        return user_name != nullptr && password != nullptr;
    case http_auth_passwd_delete:
        return user_name != nullptr;
    default:
        return true;
    }
}

// Applies the action to the cache; the caller holds the mutex.
http_auth_result apply_action(const char *user_name, const char *password, int action) {
    http_auth_result res = http_auth_ok;
    switch (action) {
    case http_auth_passwd_add:
        res = check_name_and_password(user_name, password);
        return res != http_auth_ok ? res : http_auth::add_user_to_cache(user_name, password);
    case http_auth_passwd_change:
        res = check_name_and_password(user_name, password);
        return res != http_auth_ok ? res : http_auth::replace_user_in_cache(user_name, password);
    case http_auth_passwd_delete:
        http_auth::remove_user_from_cache(user_name);
        return http_auth_ok;
    default:
        return http_auth_bad_action;
    }
}

// Fills entry with user_name, the current realm and the HA1 of password.
void make_entry(const char *user_name, const char *password, passw_dig_entry &entry) {
    const char *realm = get_realm_string_intern();
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.user_name, user_name, sizeof entry.user_name - 1);
    std::strncpy(entry.realm, realm, sizeof entry.realm - 1);
    calc_HA1_shared_secret_intern(entry.user_name, entry.realm, password, entry.ha1);
}

}  // namespace

namespace http_auth {

uint32_t passw_dig_cache_capacity() {
    GlobalLock lock;
    return passw_dig_list_size;
}

const passw_dig_entry *passw_dig_cache_entries() {
    GlobalLock lock;
    return passw_dig_list_ptr;
}

http_auth_result add_passw_dig_entry_to_cache(const passw_dig_entry &entry) {
    GlobalLock lock;
    if (entry.user_name[0] == '\0' || entry.realm[0] == '\0') {
        return http_auth_bad_user_name;
    }
    if (find_digest_user_intern(entry.user_name) >= 0) {
        return http_auth_duplicate_data;
    }
    int pos = find_empty_cache_pos();
    if (pos < 0) {
        // The first of the entries that growing adds.
        pos = static_cast<int>(passw_dig_list_size);
        if (increase_cache_size() != 0) {
            return http_auth_other_error;
        }
    }
    passw_dig_list_ptr[pos] = entry;
    return http_auth_ok;
}

int ensure_user_digests_init() {
    GlobalLock lock;
    return user_digests_initialized ? 0 : init_user_digests_intern();
}

http_auth_result add_user_to_cache(const char *user_name_ptr, const char *password) {
    assert(user_name_ptr);
    assert(strlen(user_name_ptr));
    assert(strlen(user_name_ptr) < (128 + 1));
    GlobalLock lock;
    passw_dig_entry entry;
    make_entry(user_name_ptr, password, entry);
    http_auth_result res = add_passw_dig_entry_to_cache(entry);
    explicit_bzero(&entry, sizeof entry);
    return res;
}

int remove_user_from_cache(const char *user_name) {
    GlobalLock lock;
    if (strnlen(user_name, kMaxUserNameLen + 1) > kMaxUserNameLen) {
        return 0;
    }
    int idx = find_digest_user_intern(user_name);
    if (idx >= 0) {
        explicit_bzero(&passw_dig_list_ptr[idx], sizeof(passw_dig_entry));
    }
    return 0;
}

http_auth_result replace_user_in_cache(const char *user_name, const char *password) {
    GlobalLock lock;
    remove_user_from_cache(user_name);
    return add_user_to_cache(user_name, password);
}

int write_passw_dig_file() {
    GlobalLock lock;
    UniqueFd target = open_locked_for_writing();
    if (!target.valid()) {
        return -1;
    }
    int res = replace_file_content();
    if (flock_intern(target.get(), LOCK_UN) != 0) {
        syslog(LOG_ERR, "Failed to unlock %s. %m", kDigestPath);
        res = -1;
    }
    return res;
}

}  // namespace http_auth

extern "C" {

int init_user_digests_intern(void) {
    http_auth::GlobalLock lock;
    if (user_digests_initialized) {
        return 0;
    }
    if (load_passw_dig_file() != 0) {
        return -1;
    }
    user_digests_initialized = true;
    return 0;
}

// The flag is cleared even when there is no array (a load of an empty
// file allocates none), so that the next start-up loads the file again.
int de_init_user_digests_intern(void) {
    http_auth::GlobalLock lock;
    release_cache();
    user_digests_initialized = false;
    return 0;
}

int read_passwd_dig_file_intern(void) {
    http_auth::GlobalLock lock;
    if (http_auth::ensure_user_digests_init() != 0) {
        return -1;
    }
    return load_passw_dig_file();
}

int find_digest_user_intern(const char *user) {
    assert(user);
    assert(strlen(user) < (128 + 1));
    http_auth::GlobalLock lock;
    for (uint32_t idx = 0; idx < passw_dig_list_size; ++idx) {
        assert(strlen(passw_dig_list_ptr[idx].user_name) < (128 + 1));
        // A free entry has an empty name and never matches.
        if (passw_dig_list_ptr[idx].user_name[0] != '\0' &&
            std::strcmp(passw_dig_list_ptr[idx].user_name, user) == 0) {
            return static_cast<int>(idx);
        }
    }
    return -1;
}

// The realm takes no part in the lookup: the HA1 of another realm simply
// yields another response.
int get_user_list_digest_intern(const char *user_name, const char *realm,
                                unsigned char *ha1_target) {
    (void)realm;
    http_auth::GlobalLock lock;
    int idx = find_digest_user_intern(user_name);
    if (idx < 0) {
        return -1;
    }
    std::memcpy(ha1_target, passw_dig_list_ptr[idx].ha1, HTTP_AUTH_MD5_LEN);
    return 0;
}

http_auth_result http_auth_server_update_passwd_digest(const char *user_name,
                                                       const char *password,
                                                       int action) {
    // Held from the check that the cache is loaded to the end of the write:
    // a server close in another thread between the two would leave an empty
    // cache, and the file written from it would lose every other user. The
    // file then always shows a state of the cache that some thread saw whole.
    http_auth::GlobalLock lock;
    if (http_auth::ensure_user_digests_init() != 0) {
        http_auth_close_server();
        return http_auth_fatal;
    }
    if (!has_required_arguments(user_name, password, action)) {
        return http_auth_bad_input;
    }
    http_auth_result res = apply_action(user_name, password, action);
    if (res == http_auth_ok && http_auth::write_passw_dig_file() != 0) {
        http_auth_close_server();
        res = http_auth_fatal;
    }
    return res;
}

http_auth_result http_auth_check_digest_file(void) {
    http_auth::GlobalLock lock;
    struct stat st;
    if (stat(kDigestPath, &st) != 0) {
        if (errno != ENOENT) {
            syslog(LOG_ERR, "Failed to stat digest file (%s)", kDigestPath);
            return -1;
        }
    } else if (st.st_size != 0) {
        return 0;
    }
    // A "root" already in the cache keeps its entry.
    passw_dig_entry entry;
    make_entry(kDefaultUser, HTTP_AUTH_DEFAULT_ROOT_PASSWORD, entry);
    http_auth::add_passw_dig_entry_to_cache(entry);
    explicit_bzero(&entry, sizeof entry);
    return http_auth::write_passw_dig_file() == 0 ? 0 : -1;
}

}  // extern "C"
