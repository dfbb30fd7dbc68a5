// SPDX-License-Identifier: MIT
// The in-memory cache of the digest password file
// /etc/httpd/digest_auth_passwd, and the maintenance of Digest users.
//
// The line format is in digest_format.h. The file is shared by every
// process of the device (servers, workers, CGI programs, http-auth-passwd):
// each access holds an exclusive flock on it, always taken after
// global_mutex_intern.
//
// Every update is one read-modify-write under one hold of that lock: the
// file is read, the cache is loaded again when it no longer shows the
// file's content, the change is judged and applied against that content,
// and the result is written before the lock is let go. So no process ever
// writes back users from an older copy, and two processes that change
// different users both keep their change.
//
// The file's I/O (the locked file, reading, the crash-safe write) is in
// digest_file.cpp.
//
// The request path reads no live cache: every change of the cache, made
// under global_mutex_intern, publishes a read-only copy of the entries
// through an atomic pointer, and the lookups of a Digest check read that
// copy without a lock. A copy that a reader may still hold is freed only
// once no reader's slot names it (see ReaderSlot below).
#include "user_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core.h"
#include "digest_buffer.h"
#include "digest_file.h"
#include "digest_format.h"
#include "fd.h"
#include "http_auth_build_config.h"
#include "log_limit.h"
#include "md5_hash.h"
#include "precondition.h"
#include "sys_calls.h"
#include "user_index.h"

namespace {

namespace format = http_auth::digest_format;
using format::Sha256Ha1;
using http_auth::digest_file::Access;
using http_auth::digest_file::Buffer;
using http_auth::digest_file::digest_path;
using http_auth::digest_file::load_log_limits;
using http_auth::digest_file::LockedFile;
using http_auth::digest_file::read_content;
using http_auth::digest_file::write_passw_dig_content;

// The installed record stays as it is: the SHA-256 HA1 of each entry is
// kept in a private array beside it, entry idx of one array belonging to
// entry idx of the other.
static_assert(sizeof(passw_dig_entry) ==
                  HTTP_AUTH_MD5_LEN + HTTP_AUTH_USER_NAME_SIZE + HTTP_AUTH_REALM_SIZE,
              "passw_dig_entry is part of the installed interface");
static_assert(sizeof(Sha256Ha1::ha1) == http_auth::kSha256Ha1Size &&
                  sizeof(Sha256Ha1::ha1) ==
                      http_auth::digest_size(http_auth::DigestAlgorithm::sha256),
              "a SHA-256 HA1 has 32 bytes");

constexpr const char kDefaultUser[] = "root";

constexpr size_t kMaxUserNameLen = format::kMaxUserNameLen;  // 128
// Any length works for the stored HA1; 127 bytes leave room for a
// passphrase and still fit the 128-byte buffers of the tool and clients.
constexpr size_t kMaxPasswordLen = 127;

// What finds the entries of one pair of arrays without scanning them: an
// index of their names, and the lowest position that may be free (every
// entry below it is used).
struct CacheIndex {
    http_auth::UserIndex<uint32_t> names;  // array position + 1
    uint32_t free_from = 0;
};

// Every allocation of an entry array and of the kept lines; tests replace
// it to make growth fail.
http_auth::EntryAllocator entry_allocator = std::calloc;

// The cache; guarded by global_mutex_intern. passw_dig_sha256_ptr has the
// same capacity as passw_dig_list_ptr (both null while it is 0);
// passw_dig_index indexes the used entries of both.
passw_dig_entry *passw_dig_list_ptr = nullptr;
Sha256Ha1 *passw_dig_sha256_ptr = nullptr;
uint32_t passw_dig_list_size = 0;
CacheIndex passw_dig_index;
bool user_digests_initialized = false;

// ---- Lines beside the entries -------------------------------------------------

// What the file holds besides the user lines, and where, so that an update
// writes it back: comments and blank lines byte for byte, and the SHA-256
// lines of users in the second-line form of other servers, written from
// the user's entry (so that a new password reaches them). The records
// follow each other in file order, each a KeptLine and the line's text
// without its '\n'.
enum class KeptKind : uint8_t {
    verbatim,
    user_sha256,   // the second line of the user it names
    sha256_claim,  // while loading: a SHA-256 line not yet given to its user
    dropped,       // a second SHA-256 line of a user: not written back
};

struct KeptLine {
    uint32_t anchor;   // array position of the entry the line stood before
    uint32_t line_no;  // from 1
    uint32_t length;
    KeptKind kind;
};

// Walks the records in order.
class KeptCursor {
public:
    explicit KeptCursor(std::string_view records) : records_(records) {}

    // The next record, when its anchor is at most limit.
    bool next_before(uint32_t limit, KeptLine &line, std::string_view &text) {
        if (records_.size() - offset_ < sizeof line) {
            return false;
        }
        std::memcpy(&line, records_.data() + offset_, sizeof line);
        if (line.anchor > limit) {
            return false;
        }
        record_ = offset_;
        // Every record was written whole, so its text is in the buffer.
        text = std::string_view(records_.data() + offset_ + sizeof line, line.length);
        offset_ += sizeof line + line.length;
        return true;
    }
    // Where the record last returned starts.
    size_t record() const { return record_; }

private:
    std::string_view records_;
    size_t offset_ = 0;
    size_t record_ = 0;
};

constexpr uint32_t kAnyAnchor = UINT32_MAX;

bool keep_line(Buffer &kept, uint32_t anchor, unsigned line_no, std::string_view text,
               KeptKind kind) {
    const KeptLine line{anchor, line_no, static_cast<uint32_t>(text.size()), kind};
    return text.size() < UINT32_MAX && kept.append(&line, sizeof line) &&
           kept.append(text.data(), text.size());
}

// The kept lines of the cache; guarded by global_mutex_intern.
Buffer passw_dig_kept(&entry_allocator);

// ---- Entry arrays -------------------------------------------------------

bool is_used(const passw_dig_entry &entry) {
    return entry.user_name[0] != '\0' && entry.realm[0] != '\0';
}

// The HA1 values are wiped first, since free does not clear memory.
template <typename T>
void free_array(T *array, uint32_t size) {
    if (array != nullptr) {
        explicit_bzero(array, size * sizeof(T));
        std::free(array);
    }
}

void free_entries(passw_dig_entry *entries, Sha256Ha1 *sha256, uint32_t size) {
    free_array(entries, size);
    free_array(sha256, size);
}

// Set by every change of the live cache; the outermost CacheLock then
// publishes a new lookup copy. Guarded by global_mutex_intern.
bool lookup_dirty = false;

void release_cache() {
    lookup_dirty = true;
    free_entries(passw_dig_list_ptr, passw_dig_sha256_ptr, passw_dig_list_size);
    passw_dig_list_ptr = nullptr;
    passw_dig_sha256_ptr = nullptr;
    passw_dig_list_size = 0;
    passw_dig_index.names.release();
    passw_dig_index.free_from = 0;
    passw_dig_kept.release();
}

// ---- Lookups ----------------------------------------------------------------

// The name of an entry that goes into or leaves an array, so that every
// stored name passes the length check on its way in and out. Every stored
// name fits its field with its NUL: the line parser and add_user_to_cache
// take at most 128 characters.
std::string_view name_of(const passw_dig_entry &entry) {
    // Required as written: the failure message quotes the expression, and
    // logs and tests look for that exact text.
    HTTP_AUTH_ASSERT(strlen(entry.user_name) < (128 + 1));
    return std::string_view(entry.user_name, strnlen(entry.user_name, sizeof entry.user_name));
}

// Exact, case-sensitive; reads no byte of the field past the name's end.
bool has_name(const passw_dig_entry &entry, std::string_view name) {
    return name.size() < sizeof entry.user_name &&
           std::memcmp(entry.user_name, name.data(), name.size()) == 0 &&
           entry.user_name[name.size()] == '\0';
}

int find_in(const passw_dig_entry *entries, uint32_t size, const CacheIndex &index,
            std::string_view name) {
    if (index.names.usable()) {
        const uint32_t ref =
            index.names.find(name, [&](uint32_t ref) { return has_name(entries[ref - 1], name); });
        return static_cast<int>(ref) - 1;
    }
    // The index could not be had (no memory): every entry is compared.
    for (uint32_t idx = 0; idx < size; ++idx) {
        // A free entry has an empty name and never matches.
        if (entries[idx].user_name[0] != '\0' && has_name(entries[idx], name)) {
            return static_cast<int>(idx);
        }
    }
    return -1;
}

// ---- The lookup copy ------------------------------------------------------------

// A read-only copy of the cache's entries with a hash table of its own
// (linear probing, at most half full, slot = array position + 1): what a
// Digest check reads without global_mutex_intern. It is never changed once
// published; a change of the cache publishes a new one.
struct LookupCopy {
    passw_dig_entry *entries = nullptr;
    Sha256Ha1 *sha256 = nullptr;
    uint32_t size = 0;
    uint32_t *slots = nullptr;
    uint32_t mask = 0;                   // slot count - 1
    LookupCopy *next_retired = nullptr;  // writers' list, under the mutex
};

// The array position of name in copy, or -1.
int find_in_copy(const LookupCopy &copy, std::string_view name) {
    for (uint32_t s = http_auth::user_name_hash(name) & copy.mask; copy.slots[s] != 0;
         s = (s + 1) & copy.mask) {
        if (has_name(copy.entries[copy.slots[s] - 1], name)) {
            return static_cast<int>(copy.slots[s] - 1);
        }
    }
    return -1;
}

// The allocator of the copies (calloc's contract); tests make it fail.
http_auth::EntryAllocator lookup_allocator = std::calloc;

void free_copy(LookupCopy *copy) {
    free_entries(copy->entries, copy->sha256, copy->size);
    std::free(copy->slots);
    std::free(copy);
}

// Fills the copy's arrays and table from the live cache; false without
// memory (what was had stays for free_copy).
bool fill_copy(LookupCopy &copy) {
    uint32_t used = 0;
    for (uint32_t idx = 0; idx < passw_dig_list_size; ++idx) {
        used += passw_dig_list_ptr[idx].user_name[0] != '\0' ? 1 : 0;
    }
    uint64_t slot_count = 16;
    while (slot_count < 2 * uint64_t{used}) {
        slot_count *= 2;
    }
    if (slot_count > UINT32_MAX) {
        return false;
    }
    copy.slots = static_cast<uint32_t *>(
        lookup_allocator(static_cast<size_t>(slot_count), sizeof(uint32_t)));
    if (copy.slots == nullptr) {
        return false;
    }
    copy.mask = static_cast<uint32_t>(slot_count - 1);
    if (passw_dig_list_size == 0) {
        return true;
    }
    copy.entries = static_cast<passw_dig_entry *>(
        lookup_allocator(passw_dig_list_size, sizeof(passw_dig_entry)));
    copy.sha256 =
        copy.entries != nullptr
            ? static_cast<Sha256Ha1 *>(lookup_allocator(passw_dig_list_size, sizeof(Sha256Ha1)))
            : nullptr;
    if (copy.sha256 == nullptr) {
        std::free(copy.entries);
        copy.entries = nullptr;
        return false;
    }
    copy.size = passw_dig_list_size;
    std::memcpy(copy.entries, passw_dig_list_ptr, copy.size * sizeof(passw_dig_entry));
    std::memcpy(copy.sha256, passw_dig_sha256_ptr, copy.size * sizeof(Sha256Ha1));
    for (uint32_t idx = 0; idx < copy.size; ++idx) {
        if (copy.entries[idx].user_name[0] == '\0') {
            continue;
        }
        uint32_t s = http_auth::user_name_hash(name_of(copy.entries[idx])) & copy.mask;
        while (copy.slots[s] != 0) {
            s = (s + 1) & copy.mask;
        }
        copy.slots[s] = idx + 1;
    }
    return true;
}

// A copy of the live cache, or null without memory for it.
LookupCopy *make_copy() {
    auto *copy = static_cast<LookupCopy *>(lookup_allocator(1, sizeof(LookupCopy)));
    if (copy == nullptr) {
        return nullptr;
    }
    *copy = LookupCopy{};
    if (!fill_copy(*copy)) {
        free_copy(copy);
        return nullptr;
    }
    return copy;
}

// The copy in force; null while none could be made (the lookups then take
// the mutex and read the live cache).
std::atomic<LookupCopy *> published_copy{nullptr};

// Each reading thread owns one slot and names in it the copy it reads
// (a hazard pointer): a writer frees a replaced copy only when no slot
// names it. One cache line per slot, so readers never share a line.
struct alignas(64) ReaderSlot {
    std::atomic<const LookupCopy *> held{nullptr};
    std::atomic<bool> taken{false};
};

constexpr int kReaderSlots = 256;
ReaderSlot reader_slots[kReaderSlots];

// The calling thread's slot (its position + 1; 0 before its first lookup,
// -1 when every slot was taken: it then reads under the mutex). Given back
// by the key's destructor when the thread ends.
__thread int own_slot = 0;
pthread_key_t slot_key;
bool slot_key_made = false;

void give_back_slot(void *value) {
    const auto i = static_cast<int>(reinterpret_cast<intptr_t>(value)) - 1;
    reader_slots[i].held.store(nullptr, std::memory_order_release);
    reader_slots[i].taken.store(false, std::memory_order_release);
}

ReaderSlot *claim_slot() {
    for (int i = 0; slot_key_made && i < kReaderSlots; ++i) {
        bool expected = false;
        if (!reader_slots[i].taken.load(std::memory_order_relaxed) &&
            reader_slots[i].taken.compare_exchange_strong(expected, true,
                                                          std::memory_order_acquire)) {
            if (pthread_setspecific(slot_key, reinterpret_cast<void *>(intptr_t{i + 1})) != 0) {
                reader_slots[i].taken.store(false, std::memory_order_release);
                break;
            }
            own_slot = i + 1;
            return &reader_slots[i];
        }
    }
    own_slot = -1;
    return nullptr;
}

ReaderSlot *thread_slot() {
    const int slot = own_slot;
    if (slot > 0) {
        return &reader_slots[slot - 1];
    }
    return slot == 0 ? claim_slot() : nullptr;
}

// In the child of a fork only the forking thread lives on: the slots of the
// others are free again.
void free_slots_of_other_threads() {
    for (int i = 0; i < kReaderSlots; ++i) {
        if (i + 1 != own_slot) {
            reader_slots[i].held.store(nullptr, std::memory_order_relaxed);
            reader_slots[i].taken.store(false, std::memory_order_relaxed);
        }
    }
}

__attribute__((constructor)) void make_slot_key() {
    slot_key_made = pthread_key_create(&slot_key, give_back_slot) == 0;
    pthread_atfork(nullptr, nullptr, free_slots_of_other_threads);
}

// At unload no destructor of this library may run any more at thread end.
__attribute__((destructor)) void delete_slot_key() {
    if (slot_key_made) {
        pthread_key_delete(slot_key);
    }
}

bool named_by_a_reader(const LookupCopy *copy) {
    for (const ReaderSlot &slot : reader_slots) {
        if (slot.held.load(std::memory_order_seq_cst) == copy) {
            return true;
        }
    }
    return false;
}

// Replaced copies that a reader still named; freed by a later publication.
// Guarded by global_mutex_intern.
LookupCopy *retired_copies = nullptr;

void free_unread_copies() {
    LookupCopy **link = &retired_copies;
    while (*link != nullptr) {
        LookupCopy *copy = *link;
        if (named_by_a_reader(copy)) {
            link = &copy->next_retired;
        } else {
            *link = copy->next_retired;
            free_copy(copy);
        }
    }
}

void retire(LookupCopy *copy) {
    if (copy != nullptr) {
        copy->next_retired = retired_copies;
        retired_copies = copy;
    }
}

// Publishes a copy of the live cache (or none, without memory: the lookups
// then read the live cache under the mutex). The caller holds the mutex.
void publish_lookup_copy() {
    lookup_dirty = false;
    retire(published_copy.exchange(make_copy(), std::memory_order_seq_cst));
    free_unread_copies();
}

// global_mutex_intern for a reader or a change of the cache: the outermost
// hold publishes the changes made under it before the mutex is let go, so
// that the next lookup of any thread sees them.
unsigned cache_lock_depth = 0;  // guarded by global_mutex_intern

class CacheLock {
public:
    CacheLock() : lock_(global_mutex_intern) { ++cache_lock_depth; }
    ~CacheLock() {
        if (--cache_lock_depth == 0 && lookup_dirty) {
            publish_lookup_copy();
        }
    }
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    http_auth::MutexLock lock_;
};

// Runs read(copy) on the copy in force without a lock; false (and read not
// run) when there is no copy or no slot for this thread.
template <typename Read>
bool read_lookup_copy(const Read &read) {
    ReaderSlot *slot = thread_slot();
    if (slot == nullptr) {
        return false;
    }
    // Named first, then checked to be still in force: a writer that
    // replaced it after the check sees the name and keeps it.
    const LookupCopy *copy = published_copy.load(std::memory_order_seq_cst);
    while (copy != nullptr) {
        slot->held.store(copy, std::memory_order_seq_cst);
        const LookupCopy *again = published_copy.load(std::memory_order_seq_cst);
        if (again == copy) {
            break;
        }
        copy = again;
    }
    if (copy != nullptr) {
        read(*copy);
    }
    slot->held.store(nullptr, std::memory_order_release);
    return copy != nullptr;
}

// Puts entry and its SHA-256 HA1 at the free position pos of both arrays
// and indexes it. An index that cannot grow gives way to the scan.
void place_entry(passw_dig_entry *entries, Sha256Ha1 *sha256, CacheIndex &index, uint32_t pos,
                 const passw_dig_entry &entry, const Sha256Ha1 &sha256_ha1) {
    entries[pos] = entry;
    sha256[pos] = sha256_ha1;
    index.names.insert(name_of(entries[pos]), pos + 1);
}

// Frees the used entry at idx: zeroed in both arrays, out of the index.
void erase_entry(passw_dig_entry *entries, Sha256Ha1 *sha256, CacheIndex &index, uint32_t idx) {
    index.names.erase(name_of(entries[idx]), idx + 1);
    explicit_bzero(&entries[idx], sizeof(passw_dig_entry));
    explicit_bzero(&sha256[idx], sizeof(Sha256Ha1));
    if (idx < index.free_from) {
        index.free_from = idx;
    }
}

// ---- Entry positions ------------------------------------------------------------

// The lowest free position at or after from, below which every entry is
// used; -1 when there is none.
int find_empty_cache_pos(const passw_dig_entry *entries, uint32_t size, uint32_t from) {
    for (uint32_t idx = from; idx < size; ++idx) {
        if (entries[idx].user_name[0] == '\0') {
            return static_cast<int>(idx);
        }
    }
    return -1;
}

// Grows both arrays to the next capacity with zeroed new entries; without
// memory for them the arrays stay as they were and -1 is returned.
int grow_entry_arrays(passw_dig_entry *&entries, Sha256Ha1 *&sha256, uint32_t &size) {
    uint32_t new_dim = calculate_increased_dim_intern(size);
    HTTP_AUTH_ASSERT(new_dim > size);
    // New arrays rather than realloc, so that no copy of the HA1 values is
    // left behind in freed memory.
    auto *grown = static_cast<passw_dig_entry *>(entry_allocator(new_dim, sizeof(passw_dig_entry)));
    auto *grown_sha256 = grown != nullptr
                             ? static_cast<Sha256Ha1 *>(entry_allocator(new_dim, sizeof(Sha256Ha1)))
                             : nullptr;
    if (grown_sha256 == nullptr) {
        std::free(grown);
        return -1;
    }
    if (entries != nullptr) {
        std::memcpy(grown, entries, size * sizeof(passw_dig_entry));
        std::memcpy(grown_sha256, sha256, size * sizeof(Sha256Ha1));
    }
    free_entries(entries, sha256, size);
    entries = grown;
    sha256 = grown_sha256;
    size = new_dim;
    return 0;
}

constexpr Sha256Ha1 kNoSha256{};

http_auth_result add_entry(passw_dig_entry *&entries, Sha256Ha1 *&sha256, uint32_t &size,
                           CacheIndex &index, const passw_dig_entry &entry,
                           const Sha256Ha1 &sha256_ha1) {
    if (entry.user_name[0] == '\0' || entry.realm[0] == '\0') {
        return http_auth_bad_user_name;
    }
    if (find_in(entries, size, index, name_of(entry)) >= 0) {
        return http_auth_duplicate_data;
    }
    int pos = find_empty_cache_pos(entries, size, index.free_from);
    if (pos < 0) {
        // The first of the entries that growing adds.
        pos = static_cast<int>(size);
        if (grow_entry_arrays(entries, sha256, size) != 0) {
            return http_auth_other_error;
        }
    }
    place_entry(entries, sha256, index, static_cast<uint32_t>(pos), entry, sha256_ha1);
    index.free_from = static_cast<uint32_t>(pos) + 1;
    return http_auth_ok;
}

// Appends a kept line; false without memory. A user's SHA-256 line is
// written only while the user has that HA1 in the second-line form.
bool render_kept(const KeptLine &line, std::string_view text, Buffer &out) {
    if (line.kind == KeptKind::verbatim) {
        return out.append(text.data(), text.size()) && out.append("\n", 1);
    }
    if (line.kind != KeptKind::user_sha256) {
        return true;
    }
    const int idx = find_in(passw_dig_list_ptr, passw_dig_list_size, passw_dig_index,
                            text.substr(0, text.find(':')));
    if (idx < 0 || !passw_dig_sha256_ptr[idx].present || !passw_dig_sha256_ptr[idx].own_line) {
        return true;
    }
    if (!out.reserve(format::kMaxLineLen)) {
        return false;
    }
    out.grow_by(
        format::format_sha256_line(passw_dig_list_ptr[idx], passw_dig_sha256_ptr[idx], out.end()));
    return true;
}

// The file's content as the cache holds it: the lines of every used entry
// in array order with the kept lines where they stood, or the marker line
// when there is no user. False without memory.
bool render_cache(Buffer &out) {
    KeptCursor kept(passw_dig_kept.view());
    KeptLine line;
    std::string_view text;
    bool any = false;
    for (uint32_t idx = 0; idx < passw_dig_list_size; ++idx) {
        while (kept.next_before(idx, line, text)) {
            if (!render_kept(line, text, out)) {
                return false;
            }
        }
        if (!is_used(passw_dig_list_ptr[idx])) {
            continue;
        }
        if (!out.reserve(format::kMaxLineLen)) {
            return false;
        }
        out.grow_by(
            format::format_line(passw_dig_list_ptr[idx], &passw_dig_sha256_ptr[idx], out.end()));
        any = true;
    }
    while (kept.next_before(kAnyAnchor, line, text)) {
        if (!render_kept(line, text, out)) {
            return false;
        }
    }
    return any || out.append(format::kNoUsersLine.data(), format::kNoUsersLine.size());
}

// ---- Loading -----------------------------------------------------------------

// Gives each SHA-256 line of the second-line form to its user: the user's
// line in the same realm, when it has no SHA-256 HA1 yet. Such a line is
// never read as an MD5 HA1; one without its user is kept as it stands for
// the server that wrote it.
void settle_sha256_lines(passw_dig_entry *entries, Sha256Ha1 *sha256, uint32_t size,
                         const CacheIndex &index, Buffer &kept) {
    KeptCursor cursor(kept.view());
    KeptLine line;
    std::string_view text;
    passw_dig_entry claim;
    Sha256Ha1 claim_sha256;
    format::Sha256Field field;
    while (cursor.next_before(kAnyAnchor, line, text)) {
        if (line.kind != KeptKind::sha256_claim) {
            continue;
        }
        format::parse_line(text, claim, claim_sha256, field);
        const int idx = find_in(entries, size, index, name_of(claim));
        if (idx >= 0 && std::strcmp(entries[idx].realm, claim.realm) == 0) {
            if (!sha256[idx].present) {
                sha256[idx] = claim_sha256;
                line.kind = KeptKind::user_sha256;
            } else {
                syslog(LOG_ERR,
                       "Skipped line %u of %s: a second SHA-256 HA1 of the user; the first is "
                       "used.",
                       line.line_no, digest_path());
                line.kind = KeptKind::dropped;
            }
        } else {
            syslog(LOG_ERR,
                   "Skipped line %u of %s: a SHA-256 HA1 without an MD5 line of that user and "
                   "realm; it is not read as MD5.",
                   line.line_no, digest_path());
            line.kind = KeptKind::verbatim;
        }
        std::memcpy(kept.data() + cursor.record(), &line, sizeof line);
    }
    explicit_bzero(&claim, sizeof claim);
    explicit_bzero(&claim_sha256, sizeof claim_sha256);
}

// The entries of content in new arrays of at least the cache's capacity:
// the first line of a user wins, and a line that does not parse (or has an
// empty name or realm) is skipped with a message. A damaged SHA-256 HA1 is
// skipped with a message: the user keeps the MD5 HA1. Comments and blank
// lines go to kept, and so do SHA-256 lines of the second-line form. index
// is filled beside the arrays. False when the arrays cannot be made or
// grown.
bool parse_content(std::string_view content, passw_dig_entry *&entries, Sha256Ha1 *&sha256,
                   uint32_t &size, CacheIndex &index, Buffer &kept) {
    if (passw_dig_list_size > 0) {
        entries = static_cast<passw_dig_entry *>(
            entry_allocator(passw_dig_list_size, sizeof(passw_dig_entry)));
        sha256 =
            entries != nullptr
                ? static_cast<Sha256Ha1 *>(entry_allocator(passw_dig_list_size, sizeof(Sha256Ha1)))
                : nullptr;
        if (sha256 == nullptr) {
            std::free(entries);
            entries = nullptr;
            return false;
        }
        size = passw_dig_list_size;
    }
    passw_dig_entry entry;
    Sha256Ha1 sha256_ha1;
    format::Sha256Field field;
    std::string_view line;
    bool ok = true;
    for (unsigned line_no = 1; ok && format::next_line(content, line); ++line_no) {
        // While loading, entries take the positions from 0 on in turn.
        const uint32_t anchor = index.free_from;
        switch (format::parse_line(line, entry, sha256_ha1, field)) {
        case format::LineKind::entry:
            if (field == format::Sha256Field::damaged) {
                syslog(LOG_ERR,
                       "Skipped the SHA-256 HA1 on line %u of %s: not 64 hex digits; the "
                       "user keeps MD5.",
                       line_no, digest_path());
            }
            if (!is_used(entry)) {
                syslog(LOG_ERR, "Skipped line %u of %s: not a valid user entry.", line_no,
                       digest_path());
                break;
            }
            ok =
                add_entry(entries, sha256, size, index, entry, sha256_ha1) != http_auth_other_error;
            break;
        case format::LineKind::sha256_entry:
            if (!is_used(entry)) {
                syslog(LOG_ERR, "Skipped line %u of %s: not a valid user entry.", line_no,
                       digest_path());
                break;
            }
            ok = keep_line(kept, anchor, line_no, line, KeptKind::sha256_claim);
            break;
        case format::LineKind::comment:
            ok = keep_line(kept, anchor, line_no, line, KeptKind::verbatim);
            break;
        case format::LineKind::no_users:
            break;
        case format::LineKind::bad:
            syslog(LOG_ERR, "Skipped line %u of %s: not a valid user entry.", line_no,
                   digest_path());
            break;
        }
    }
    explicit_bzero(&entry, sizeof entry);
    explicit_bzero(&sha256_ha1, sizeof sha256_ha1);
    if (ok) {
        settle_sha256_lines(entries, sha256, size, index, kept);
    }
    return ok;
}

// Replaces the cache with the entries of content; false (and the cache as
// it was) when there is no memory for them.
bool load_content(std::string_view content) {
    passw_dig_entry *entries = nullptr;
    Sha256Ha1 *sha256 = nullptr;
    uint32_t size = 0;
    CacheIndex index;
    Buffer kept(&entry_allocator);
    if (!parse_content(content, entries, sha256, size, index, kept)) {
        free_entries(entries, sha256, size);
        return false;
    }
    release_cache();
    passw_dig_kept.swap(kept);
    passw_dig_list_ptr = entries;
    passw_dig_sha256_ptr = sha256;
    passw_dig_list_size = size;
    passw_dig_index.names.swap(index.names);
    passw_dig_index.free_from = index.free_from;
    return true;
}

// True when the cache holds exactly what content holds, so that it need
// not be loaded again.
bool cache_shows(std::string_view content) {
    Buffer rendered;
    return render_cache(rendered) && rendered.view() == content;
}

// Loads the file into the cache; a failure leaves the cache as it was.
int load_passw_dig_file() {
    CacheLock lock;
    LockedFile file;
    if (!file.open(Access::read)) {
        return -1;
    }
    int res = 0;
    {
        Buffer content;
        if (!read_content(file, content, &load_log_limits.read) || !load_content(content.view())) {
            res = -1;
        }
    }
    if (!file.unlock()) {
        res = -1;
    }
    if (!file.close()) {
        return -1;
    }
    if (res == 0) {
        load_log_limits.reset();
    }
    return res;
}

// Writes the cache to the locked file; 0 or -1 (logged).
int write_cache(const LockedFile &file, std::string_view old) {
    Buffer next;
    if (!render_cache(next)) {
        syslog(LOG_ERR, "Failed to write %s. %m", digest_path());
        return -1;
    }
    return write_passw_dig_content(file, next.view(), old);
}

// ---- Digest user maintenance ------------------------------------------------

bool is_valid_dig_user_name(const char *user_name) {
    size_t len = strnlen(user_name, kMaxUserNameLen + 1);
    return format::is_valid_user_name(std::string_view(user_name, len));
}

// 1 to 127 bytes.
bool is_valid_dig_password(const char *password) {
    size_t len = strnlen(password, kMaxPasswordLen + 1);
    return len >= 1 && len <= kMaxPasswordLen;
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

bool realm_is_writable() { return format::is_valid_realm(get_realm_string_intern()); }

// Whether user_name could be a name that the file holds although it breaks
// the rule for new names (htdigest allows '-', '.' and more): a change of
// such a user is allowed.
bool could_be_held_name(const char *user_name) {
    const size_t len = strnlen(user_name, kMaxUserNameLen + 1);
    return len >= 1 && len <= kMaxUserNameLen;
}

// Everything about a request that needs no file: the result, or
// http_auth_ok to go on. held_only is set for a change that is allowed only
// when the file already holds the user.
http_auth_result check_request(const char *user_name, const char *password, int action,
                               bool &held_only) {
    held_only = false;
    if (!has_required_arguments(user_name, password, action)) {
        return http_auth_bad_input;
    }
    switch (action) {
    case http_auth_passwd_add:
    case http_auth_passwd_change:
        if (!is_valid_dig_user_name(user_name)) {
            if (action == http_auth_passwd_add || !could_be_held_name(user_name)) {
                return http_auth_bad_user_name;
            }
            held_only = true;
        }
        if (!is_valid_dig_password(password)) {
            return http_auth_bad_password;
        }
        // A realm with ':' or a line break would write a line that no
        // reader parses back.
        return realm_is_writable() ? http_auth_ok : http_auth_bad_input;
    case http_auth_passwd_delete:
        return http_auth_ok;
    default:
        return http_auth_bad_action;
    }
}

// What an action changed in the cache, so that it can be taken back when
// the file cannot be written.
struct CacheUndo {
    int removed_idx = -1;
    passw_dig_entry removed{};
    Sha256Ha1 removed_sha256{};
    int added_idx = -1;

    ~CacheUndo() {
        explicit_bzero(&removed, sizeof removed);
        explicit_bzero(&removed_sha256, sizeof removed_sha256);
    }

    void revert() {
        lookup_dirty = true;
        if (added_idx >= 0) {
            erase_entry(passw_dig_list_ptr, passw_dig_sha256_ptr, passw_dig_index,
                        static_cast<uint32_t>(added_idx));
        }
        if (removed_idx >= 0) {
            place_entry(passw_dig_list_ptr, passw_dig_sha256_ptr, passw_dig_index,
                        static_cast<uint32_t>(removed_idx), removed, removed_sha256);
        }
    }
};

void remove_for_undo(const char *user_name, CacheUndo &undo) {
    if (strnlen(user_name, kMaxUserNameLen + 1) > kMaxUserNameLen) {
        return;
    }
    int idx = find_digest_user_intern(user_name);
    if (idx >= 0) {
        lookup_dirty = true;
        undo.removed_idx = idx;
        undo.removed = passw_dig_list_ptr[idx];
        undo.removed_sha256 = passw_dig_sha256_ptr[idx];
        erase_entry(passw_dig_list_ptr, passw_dig_sha256_ptr, passw_dig_index,
                    static_cast<uint32_t>(idx));
    }
}

// Applies a checked request to the cache; the caller holds the mutex.
http_auth_result apply_action(const char *user_name, const char *password, int action,
                              CacheUndo &undo) {
    if (action == http_auth_passwd_delete) {
        remove_for_undo(user_name, undo);
        return http_auth_ok;
    }
    if (action == http_auth_passwd_change) {
        remove_for_undo(user_name, undo);
    }
    http_auth_result res = http_auth::add_user_to_cache(user_name, password);
    if (res == http_auth_ok) {
        undo.added_idx = find_digest_user_intern(user_name);
        // A user kept in the second-line form stays in it.
        if (undo.removed_idx >= 0 && undo.removed_sha256.own_line) {
            passw_dig_sha256_ptr[undo.added_idx].own_line = true;
        }
    } else {
        undo.revert();
        undo.removed_idx = -1;
    }
    return res;
}

// Fills entry with user_name, the current realm and the MD5 HA1 of
// password, and sha256 with its SHA-256 HA1: every new line carries both.
void make_entry(const char *user_name, const char *password, passw_dig_entry &entry,
                Sha256Ha1 &sha256) {
    const char *realm = get_realm_string_intern();
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.user_name, user_name, sizeof entry.user_name - 1);
    std::strncpy(entry.realm, realm, sizeof entry.realm - 1);
    calc_HA1_shared_secret_intern(entry.user_name, entry.realm, password, entry.ha1);
    http_auth::digest_ha1(http_auth::DigestAlgorithm::sha256, entry.user_name, entry.realm,
                          password, sha256.ha1);
    sha256.present = true;
    sha256.own_line = false;
}

http_auth_result add_to_cache(const passw_dig_entry &entry, const Sha256Ha1 &sha256) {
    lookup_dirty = true;
    return add_entry(passw_dig_list_ptr, passw_dig_sha256_ptr, passw_dig_list_size, passw_dig_index,
                     entry, sha256);
}

// Makes the cache show the locked file's content, read into content.
http_auth_result sync_cache_with(const LockedFile &file, Buffer &content) {
    if (!read_content(file, content)) {
        return http_auth_fatal;
    }
    if (!user_digests_initialized || !cache_shows(content.view())) {
        if (!load_content(content.view())) {
            return http_auth_other_error;
        }
        user_digests_initialized = true;
    }
    return http_auth_ok;
}

// The read-modify-write of a checked request under the file's lock.
http_auth_result update_file(const char *user_name, const char *password, int action,
                             bool held_only) {
    LockedFile file;
    if (!file.open(Access::update)) {
        return http_auth_fatal;
    }
    Buffer content;
    http_auth_result res = sync_cache_with(file, content);
    if (res != http_auth_ok) {
        return res;
    }
    if (held_only && find_digest_user_intern(user_name) < 0) {
        return http_auth_bad_user_name;
    }
    CacheUndo undo;
    res = apply_action(user_name, password, action, undo);
    if (res != http_auth_ok) {
        return res;
    }
    if (write_cache(file, content.view()) != 0) {
        undo.revert();
        return http_auth_fatal;
    }
    // The change is on disk whatever the release of the lock reports.
    file.unlock();
    file.close();
    return http_auth_ok;
}

// Creates a missing or empty file with the cache's users and root.
int create_digest_file() {
    if (!realm_is_writable()) {
        syslog(LOG_ERR, "Failed to write %s: the realm holds ':' or a control character.",
               digest_path());
        return -1;
    }
    LockedFile file;
    if (!file.open(Access::create)) {
        return -1;
    }
    Buffer content;
    if (!read_content(file, content)) {
        return -1;
    }
    // Another process may have written the file since it was examined.
    if (!content.view().empty()) {
        return 0;
    }
    // A "root" already in the cache keeps its entry.
    passw_dig_entry entry;
    Sha256Ha1 sha256;
    make_entry(kDefaultUser, HTTP_AUTH_DEFAULT_ROOT_PASSWORD, entry, sha256);
    add_to_cache(entry, sha256);
    explicit_bzero(&entry, sizeof entry);
    explicit_bzero(&sha256, sizeof sha256);
    int res = write_cache(file, content.view());
    if (!file.unlock()) {
        res = -1;
    }
    return file.close() ? res : -1;
}

// Runs found(idx, entries, sha256) for name (idx -1: no such user) on the
// lookup copy, or else on the live cache under the mutex.
template <typename Found>
void find_user_entry(std::string_view name, const Found &found) {
    if (!read_lookup_copy([&](const LookupCopy &copy) {
            found(find_in_copy(copy, name), copy.entries, copy.sha256);
        })) {
        CacheLock lock;
        found(find_in(passw_dig_list_ptr, passw_dig_list_size, passw_dig_index, name),
              passw_dig_list_ptr, passw_dig_sha256_ptr);
    }
}

// The MD5 HA1 of user from the lookup copy, or else from the live cache
// under the mutex: 0, or -1 for no such user.
int find_md5_ha1(const char *user, unsigned char *ha1_target) {
    HTTP_AUTH_ASSERT(user);
    // Required as written: the failure message quotes the expression, and
    // logs and tests look for that exact text.
    HTTP_AUTH_ASSERT(strlen(user) < (128 + 1));
    const std::string_view name(user, strlen(user));
    int res = -1;
    find_user_entry(name, [&](int idx, const passw_dig_entry *entries, const Sha256Ha1 *) {
        if (idx >= 0) {
            std::memcpy(ha1_target, entries[idx].ha1, HTTP_AUTH_MD5_LEN);
            res = 0;
        }
    });
    return res;
}

}  // namespace

namespace http_auth {

uint32_t passw_dig_cache_capacity() {
    CacheLock lock;
    return passw_dig_list_size;
}

const passw_dig_entry *passw_dig_cache_entries() {
    CacheLock lock;
    return passw_dig_list_ptr;
}

EntryAllocator set_entry_allocator(EntryAllocator allocator) {
    CacheLock lock;
    EntryAllocator previous = entry_allocator;
    entry_allocator = allocator != nullptr ? allocator : std::calloc;
    return previous;
}

EntryAllocator set_lookup_copy_allocator(EntryAllocator allocator) {
    CacheLock lock;
    EntryAllocator previous = lookup_allocator;
    lookup_allocator = allocator != nullptr ? allocator : std::calloc;
    return previous;
}

void release_lookup_copy() {
    CacheLock lock;
    retire(published_copy.exchange(nullptr, std::memory_order_seq_cst));
    free_unread_copies();
    // The lookups read the cache under the mutex until its next change.
    lookup_dirty = false;
}

bool lookup_copy_published() { return published_copy.load(std::memory_order_acquire) != nullptr; }

http_auth_result add_passw_dig_entry_to_cache(const passw_dig_entry &entry) {
    CacheLock lock;
    return add_to_cache(entry, kNoSha256);
}

Sha256Lookup find_digest_user_sha256(const char *user_name,
                                     unsigned char (&ha1_target)[kSha256Ha1Size]) {
    HTTP_AUTH_ASSERT(user_name);
    const size_t len = strnlen(user_name, format::kMaxUserNameLen + 1);
    if (len > format::kMaxUserNameLen) {
        return Sha256Lookup::unknown_user;
    }
    const std::string_view name(user_name, len);
    Sha256Lookup res = Sha256Lookup::unknown_user;
    find_user_entry(name, [&](int idx, const passw_dig_entry *, const Sha256Ha1 *sha256) {
        if (idx < 0) {
            res = Sha256Lookup::unknown_user;
        } else if (!sha256[idx].present) {
            res = Sha256Lookup::no_sha256;
        } else {
            std::memcpy(ha1_target, sha256[idx].ha1, sizeof sha256[idx].ha1);
            res = Sha256Lookup::found;
        }
    });
    return res;
}

int ensure_user_digests_init() {
    CacheLock lock;
    return user_digests_initialized ? 0 : init_user_digests_intern();
}

void report_unusable_realm() {
    if (!realm_is_writable()) {
        syslog(LOG_ERR,
               "The realm (environment variable realm) holds ':' or a control character: Digest "
               "users cannot be added or changed.");
    }
}

http_auth_result add_user_to_cache(const char *user_name_ptr, const char *password) {
    HTTP_AUTH_ASSERT(user_name_ptr);
    HTTP_AUTH_ASSERT(strlen(user_name_ptr));
    // Required as written: the failure message quotes the expression, and
    // logs and tests look for that exact text.
    HTTP_AUTH_ASSERT(strlen(user_name_ptr) < (128 + 1));
    CacheLock lock;
    passw_dig_entry entry;
    Sha256Ha1 sha256;
    make_entry(user_name_ptr, password, entry, sha256);
    http_auth_result res = add_to_cache(entry, sha256);
    explicit_bzero(&entry, sizeof entry);
    explicit_bzero(&sha256, sizeof sha256);
    return res;
}

int remove_user_from_cache(const char *user_name) {
    CacheLock lock;
    CacheUndo undo;
    remove_for_undo(user_name, undo);
    return 0;
}

http_auth_result replace_user_in_cache(const char *user_name, const char *password) {
    CacheLock lock;
    remove_user_from_cache(user_name);
    return add_user_to_cache(user_name, password);
}

}  // namespace http_auth

extern "C" {

int init_user_digests_intern(void) {
    CacheLock lock;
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
    CacheLock lock;
    release_cache();
    user_digests_initialized = false;
    return 0;
}

// The cache showed the other file: the next use loads the new one.
int set_digest_file_intern(const char *path) {
    CacheLock lock;
    const size_t len = path != nullptr ? strnlen(path, PATH_MAX) : 0;
    if (path != nullptr && (len == 0 || len >= PATH_MAX)) {
        return -1;
    }
    release_cache();
    user_digests_initialized = false;
    http_auth::digest_file::choose_digest_path(path, len);
    return 0;
}

int read_passwd_dig_file_intern(void) {
    CacheLock lock;
    if (http_auth::ensure_user_digests_init() != 0) {
        return -1;
    }
    return load_passw_dig_file();
}

int find_digest_user_intern(const char *user) {
    HTTP_AUTH_ASSERT(user);
    // Required as written: the failure message quotes the expression, and
    // logs and tests look for that exact text.
    HTTP_AUTH_ASSERT(strlen(user) < (128 + 1));
    CacheLock lock;
    return find_in(passw_dig_list_ptr, passw_dig_list_size, passw_dig_index,
                   std::string_view(user, strlen(user)));
}

// The realm takes no part in the lookup: the HA1 of another realm simply
// yields another response.
int get_user_list_digest_intern(const char *user_name, const char *realm,
                                unsigned char *ha1_target) {
    (void)realm;
    return find_md5_ha1(user_name, ha1_target);
}

// A failure leaves the server side running and the cache as the file is.
http_auth_result http_auth_server_update_passwd_digest(const char *user_name, const char *password,
                                                       int action) {
    CacheLock lock;
    if (http_auth::ensure_user_digests_init() != 0) {
        return http_auth_fatal;
    }
    bool held_only = false;
    http_auth_result res = check_request(user_name, password, action, held_only);
    return res != http_auth_ok ? res : update_file(user_name, password, action, held_only);
}

http_auth_result http_auth_check_digest_file(void) {
    CacheLock lock;
    struct stat st;
    if (stat(digest_path(), &st) != 0) {
        if (errno != ENOENT) {
            syslog(LOG_ERR, "Failed to stat digest file (%s)", digest_path());
            return -1;
        }
    } else if (st.st_size != 0) {
        return 0;
    }
    return create_digest_file();
}

}  // extern "C"
