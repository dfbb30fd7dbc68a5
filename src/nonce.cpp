// SPDX-License-Identifier: MIT
// Server nonces (RFC 2617 section 3.2.1): issuing and judging them, the
// nonce queue that remembers them, and the nonce file through which the
// processes of the device share them. One section per concern, each
// section's exported C functions at its end: values and process-wide
// state; the nonce queue and its index; the nonce file (opening, locking,
// records); merging the file with the queue; rewriting the file and the
// module's file operations; issuing; judging; starting and ending the
// service.
//
// The nonce file is a plain array of nonce_item records. Every access
// holds an exclusive flock on it, always taken after the module's mutex.
// A count or binding accepted by any process is written into the nonce's
// record before the lock is released, so the nonce-count window of a nonce
// holds for the whole device, not just for the process that issued it; a
// nonce whose record has left the file has expired for every process.
//
// A nonce whose record never reached the file (a full /run, a short
// write, no descriptor left, a nonce directory that is refused) is known
// to its issuing process alone, which judges it by its queue: the device
// degrades to per-process nonces instead of refusing them all. A nonce
// that did reach the file is never judged without it: while the file
// cannot be consulted its uses are refused as stale, since another
// process may have accepted the same count.
//
// Under a flood of challenges the queue and the file hold at most
// kMaxNonces records (the oldest unused nonces go first), and nobody reads
// more than kMaxReadRecords.
#include "nonce.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include "fd.h"
#include "http_auth_build_config.h"
#include "http_auth_server.h"
#include "md5.h"
#include "log_limit.h"
#include "trace.h"
#include "util.h"

// The queue's records are the nonce file's records byte for byte.
static_assert(sizeof(nonce_item) == 588, "nonce_item is one 588-byte file record");
static_assert(offsetof(nonce_item, timestamp) == 0, "timestamp at 0");
static_assert(offsetof(nonce_item, last_nc) == 4, "last_nc at 4");
static_assert(offsetof(nonce_item, nc_slots) == 8, "nc_slots at 8");
static_assert(offsetof(nonce_item, nonce_val) == 408, "nonce_val at 408");
static_assert(offsetof(nonce_item, user_name) == 455, "user_name at 455");
static_assert(offsetof(nonce_item, reserved) == 584, "reserved at 584");

namespace http_auth {

// ===========================================================================
// Values and process-wide state
// ===========================================================================

nonce_item *nonce_arr = nullptr;
uint32_t nonce_arr_size = 0;
uint32_t q_oldest_idx = 0;
uint32_t q_put_idx = 0;
int32_t q_count = 0;
std::atomic<int32_t> q_count_published{0};
bool nonce_service_initialized = false;
int32_t issued_since_check = 0;
void *(*nonce_arr_realloc)(void *, size_t) = std::realloc;
void (*nonce_rewrite_step_hook)(int step) = nullptr;

namespace {

// The nonce directory and file, and the modes they are created with.
constexpr const char *kNonceDirPath = HTTP_AUTH_NONCE_DIR "/";
constexpr const char *kNonceDirNoSlash = HTTP_AUTH_NONCE_DIR;
constexpr const char *kNonceFilePath = HTTP_AUTH_NONCE_DIR "/nonces";
// The directory is 0700, not 0600: without its search bit not even its
// owner could reach the file in it. The file is 0600: data, never run,
// that only this user may read or change (it holds every live nonce's
// counts and binding).
constexpr mode_t kNonceDirMode = 0700;
constexpr mode_t kNonceFileMode = 0600;
// The capacity of a new ring.
constexpr uint32_t kNonceQueueInitialSize = 3;
// Nobody reads more than the newest kMaxReadRecords records of the file: a
// rewrite cut short by a kill may leave up to kMaxNonces + kMergeKeep.
constexpr uint32_t kMaxReadRecords = kMaxNonces + kMergeKeep;

constexpr size_t kRecordSize = sizeof(nonce_item);
constexpr size_t kNonceLen = HTTP_AUTH_NONCE_LEN;
// The serial number's 12 characters go into every nonce's hash: the
// nonces of two devices differ even at the same uptime and random value.
constexpr size_t kSerialLen = 12;
constexpr size_t kMaxUserLen = HTTP_AUTH_USER_NAME_SIZE - 1;

// Set by init_nonce_service when /var/run/httpd/ is not a directory of
// this user that only it can write: the nonce file is then never opened.
bool nonce_dir_refused = false;

// The nonce service's own mutex, recursive. It guards the queue, its
// index, the items' state and the nonce file's kept handle, and it is held
// over each use of the nonce file: the file's flock does not keep apart
// the threads of one process, which share the kept descriptor. Lock order:
// global_mutex_intern (when a caller holds it), then this mutex, then the
// file's flock. The service never takes global_mutex_intern, so a check of
// one request never waits for another module's work (a slow password
// hash) and theirs never wait for the nonce file.
pthread_mutex_t nonce_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

class NonceLock {
public:
    NonceLock() { pthread_mutex_lock(&nonce_mutex); }
    ~NonceLock() { pthread_mutex_unlock(&nonce_mutex); }
    NonceLock(const NonceLock &) = delete;
    NonceLock &operator=(const NonceLock &) = delete;
};

// Lifetime by queue length: 120 s divided by 1, 2, 4, 8 and 16 as the
// queue fills, so that a busy server forgets its nonces sooner.
struct LifetimeStep {
    int32_t max_count;
    uint32_t seconds;
};
constexpr LifetimeStep kLifetimeSteps[] = {
    {100, 120}, {300, 60}, {600, 30}, {1200, 15}, {INT32_MAX, 7}};

uint32_t lifetime_for_count(int32_t count) {
    for (const LifetimeStep &step : kLifetimeSteps) {
        if (count <= step.max_count) {
            return step.seconds;
        }
    }
    return kLifetimeSteps[std::size(kLifetimeSteps) - 1].seconds;
}

// Called after each change of q_count, under the nonce mutex.
void publish_q_count() { q_count_published.store(q_count, std::memory_order_relaxed); }

bool same_nonce(const char *a, const char *b) {
    return std::strncmp(a, b, HTTP_AUTH_NONCE_SIZE) == 0;
}

// The same for two texts known to hold 46 characters and their NUL.
bool same_checked_nonce(const char *a, const char *b) {
    return std::memcmp(a, b, HTTP_AUTH_NONCE_SIZE) == 0;
}

bool has_nonce_length(const char *text) {
    return strnlen(text, HTTP_AUTH_NONCE_SIZE) == kNonceLen;
}

void copy_user_name(char *target, const char *user_name) {
    std::strncpy(target, user_name, kMaxUserLen);
    target[kMaxUserLen] = '\0';
}

// Never used: no count accepted and no user bound. Such nonces are the
// first to go when the queue or the file is full.
bool is_unused(const nonce_item &item) {
    return item.last_nc == 0 && item.user_name[0] == '\0';
}

// ---- Records that never reached the file --------------------------------

// In the queue (never in the file, where the reserved bytes stay zero) the
// first reserved byte marks an item whose record did not reach the file.
bool is_unfiled(const nonce_item &item) { return item.reserved[0] != 0; }

void set_unfiled(nonce_item &item, bool unfiled) { item.reserved[0] = unfiled ? 1 : 0; }

// A multiply-mix over the 46 characters of a nonce text, read as six
// overlapping 8-byte words.
uint32_t nonce_hash(const char *text) {
    static_assert(kNonceLen == 46, "the words cover 46 characters");
    constexpr size_t kWordAt[] = {0, 8, 16, 24, 32, 38};
    uint64_t h = 0;
    for (size_t at : kWordAt) {
        uint64_t word;
        std::memcpy(&word, text + at, sizeof word);
        h = (h ^ word) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

}  // namespace

// ===========================================================================
// The nonce queue and its index
// ===========================================================================
namespace {

nonce_item &queue_item(uint32_t ring_pos) {
    return nonce_arr[(static_cast<uint64_t>(q_oldest_idx) + ring_pos) % nonce_arr_size];
}

// ---- Queue index -------------------------------------------------------

// The queued items by nonce text (linear probing over array positions),
// each with the number of its record in the nonce file when known, so that
// a known nonce is found without searching the queue or the file. Puts and
// discards keep it current; any other rearrangement of the ring makes it
// stale, and the next lookup rebuilds it. Guarded by the nonce mutex.
constexpr uint32_t kNoRecord = UINT32_MAX;

struct QueueSlot {
    uint32_t pos1;      // array position + 1; 0 for an empty slot
    uint32_t hash;      // nonce_hash of the item's text
    uint32_t file_rec;  // its record's number in the nonce file, or kNoRecord
};

QueueSlot *queue_index = nullptr;
uint32_t queue_index_size = 0;  // a power of two, at least twice the ring's
bool queue_index_stale = true;

void invalidate_queue_index() { queue_index_stale = true; }

bool ring_holds(uint32_t pos) {
    return pos < nonce_arr_size && (static_cast<uint64_t>(pos) + nonce_arr_size - q_oldest_idx) %
                                           nonce_arr_size <
                                       static_cast<uint32_t>(q_count);
}

void index_put(uint32_t pos, uint32_t file_rec) {
    const uint32_t mask = queue_index_size - 1;
    const uint32_t h = nonce_hash(nonce_arr[pos].nonce_val);
    uint32_t s = h & mask;
    while (queue_index[s].pos1 != 0) {
        s = (s + 1) & mask;
    }
    queue_index[s] = {pos + 1, h, file_rec};
}

bool rebuild_queue_index() {
    uint64_t size = 16;
    while (size < 2 * static_cast<uint64_t>(nonce_arr_size) + 2) {
        size *= 2;
    }
    if (size != queue_index_size) {
        std::free(queue_index);
        queue_index = static_cast<QueueSlot *>(std::malloc(size * sizeof(QueueSlot)));
        queue_index_size = queue_index == nullptr ? 0 : static_cast<uint32_t>(size);
        if (queue_index == nullptr) {
            return false;
        }
    }
    std::memset(queue_index, 0, size * sizeof(QueueSlot));
    for (uint32_t p = 0; p < static_cast<uint32_t>(q_count); ++p) {
        index_put(static_cast<uint32_t>((static_cast<uint64_t>(q_oldest_idx) + p) % nonce_arr_size),
                  kNoRecord);
    }
    queue_index_stale = false;
    return true;
}

// Moves the index to the items' new array positions after the ring was
// rearranged (new_pos maps an old position to its new one), keeping what
// it knows of the records' places; sized for the ring's capacity.
template <typename Move>
void reindex_queue(Move new_pos) {
    if (queue_index_stale || queue_index == nullptr) {
        return;  // rebuilt at the next lookup
    }
    uint64_t size = 16;
    while (size < 2 * static_cast<uint64_t>(nonce_arr_size) + 2) {
        size *= 2;
    }
    QueueSlot *fresh = static_cast<QueueSlot *>(std::malloc(size * sizeof(QueueSlot)));
    if (fresh == nullptr) {
        queue_index_stale = true;
        return;
    }
    std::memset(fresh, 0, size * sizeof(QueueSlot));
    const uint32_t mask = static_cast<uint32_t>(size - 1);
    for (uint32_t s = 0; s < queue_index_size; ++s) {
        QueueSlot slot = queue_index[s];
        if (slot.pos1 == 0) {
            continue;
        }
        slot.pos1 = new_pos(slot.pos1 - 1) + 1;
        uint32_t t = slot.hash & mask;
        while (fresh[t].pos1 != 0) {
            t = (t + 1) & mask;
        }
        fresh[t] = slot;
    }
    std::free(queue_index);
    queue_index = fresh;
    queue_index_size = static_cast<uint32_t>(size);
}

// The slot of the queued item whose text is text (46 characters and a
// NUL), or null. An entry that no longer names a queued item (which no
// path should leave) makes the index stale.
QueueSlot *find_slot(const char *text) {
    if (queue_index_stale && !rebuild_queue_index()) {
        return nullptr;
    }
    const uint32_t mask = queue_index_size - 1;
    const uint32_t h = nonce_hash(text);
    for (uint32_t s = h & mask; queue_index[s].pos1 != 0; s = (s + 1) & mask) {
        const QueueSlot &slot = queue_index[s];
        if (slot.hash != h) {
            continue;
        }
        const uint32_t pos = slot.pos1 - 1;
        if (!ring_holds(pos)) {
            queue_index_stale = true;
        } else if (same_checked_nonce(nonce_arr[pos].nonce_val, text)) {
            return &queue_index[s];
        }
    }
    return nullptr;
}

// The slot that names array position pos (whose item is still there).
QueueSlot *slot_of_pos(uint32_t pos) {
    const uint32_t mask = queue_index_size - 1;
    for (uint32_t s = nonce_hash(nonce_arr[pos].nonce_val) & mask; queue_index[s].pos1 != 0;
         s = (s + 1) & mask) {
        if (queue_index[s].pos1 == pos + 1) {
            return &queue_index[s];
        }
    }
    return nullptr;
}

// Empties a slot and moves later entries of its cluster back, so that no
// probe meets a hole before its entry.
void erase_slot(QueueSlot *slot) {
    const uint32_t mask = queue_index_size - 1;
    uint32_t hole = static_cast<uint32_t>(slot - queue_index);
    for (uint32_t j = (hole + 1) & mask; queue_index[j].pos1 != 0; j = (j + 1) & mask) {
        const uint32_t home = queue_index[j].hash & mask;
        // The entry at j may fill the hole unless its home lies cyclically
        // in (hole, j].
        const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
            queue_index[hole] = queue_index[j];
            hole = j;
        }
    }
    queue_index[hole] = {0, 0, 0};
}

void index_forget(uint32_t pos) {
    if (queue_index_stale) {
        return;
    }
    QueueSlot *slot = slot_of_pos(pos);
    if (slot != nullptr) {
        erase_slot(slot);
    }
}

// Where the nonce's record was last seen in the file.
void note_record(const char *text, uint32_t file_rec) {
    QueueSlot *slot = find_slot(text);
    if (slot != nullptr) {
        slot->file_rec = file_rec;
    }
}

uint32_t known_record(const char *text) {
    const QueueSlot *slot = find_slot(text);
    return slot == nullptr ? kNoRecord : slot->file_rec;
}

// Makes room for one more item in a full queue: the oldest unused item
// leaves (the items before it move up one place), or the oldest item
// when all are in use.
void drop_one_queued() {
    uint32_t victim = 0;
    for (uint32_t p = 0; p < static_cast<uint32_t>(q_count); ++p) {
        if (is_unused(queue_item(p))) {
            victim = p;
            break;
        }
    }
    auto array_pos = [](uint32_t ring_pos) {
        return static_cast<uint32_t>((static_cast<uint64_t>(q_oldest_idx) + ring_pos) %
                                     nonce_arr_size);
    };
    if (victim > 0) {
        index_forget(array_pos(victim));
    }
    for (uint32_t p = victim; p > 0; --p) {
        if (!queue_index_stale) {
            QueueSlot *slot = slot_of_pos(array_pos(p - 1));
            if (slot != nullptr) {
                slot->pos1 = array_pos(p) + 1;
            }
        }
        queue_item(p) = queue_item(p - 1);
    }
    q_discard_first();
}

bool q_is_empty() {
    if (q_count == 0) {
        assert(q_oldest_idx == q_put_idx);
        return true;
    }
    assert(q_oldest_idx != q_put_idx);
    return false;
}

// Takes the mutex.
bool q_is_full() {
    NonceLock lock;
    return static_cast<uint32_t>(q_count) == nonce_arr_size;
}

// Grows the ring (takes the mutex): 0, or -1 (logged) with the queue's
// items intact.
int increase_cache_size() {
    NonceLock lock;
    assert(nonce_arr);
    const uint32_t old_dim = nonce_arr_size;
    // The ring never needs more than kMaxNonces items and one free entry.
    const uint32_t new_dim = std::min(calculate_increased_dim_intern(old_dim), kMaxNonces + 1);
    assert(new_dim > nonce_arr_size);
    size_t bytes = 0;
    void *grown = nullptr;
    if (!__builtin_mul_overflow(static_cast<size_t>(new_dim), kRecordSize, &bytes)) {
        grown = nonce_arr_realloc(nonce_arr, bytes);
    }
    if (grown == nullptr) {
        syslog(LOG_ERR, "Failed to re-allocate nonce cache!");
        return -1;
    }
    nonce_arr = static_cast<nonce_item *>(grown);
    const uint32_t added = new_dim - old_dim;
    // The added entries are not zeroed: entries outside the queue are never
    // read, and touching megabytes of fresh pages here would stall one
    // request; they are written as items are put.
    const bool wrapped = q_is_wrapped();
    const uint32_t old_oldest = q_oldest_idx;
    if (wrapped) {
        // The older part, up to the old end, moves to the new end so that
        // the ring stays contiguous in ring order.
        const uint32_t tail = old_dim - q_oldest_idx;
        std::memmove(nonce_arr + q_oldest_idx + added, nonce_arr + q_oldest_idx,
                     static_cast<size_t>(tail) * kRecordSize);
        q_oldest_idx += added;
    }
    nonce_arr_size = new_dim;
    reindex_queue([wrapped, old_oldest, added](uint32_t pos) {
        return wrapped && pos >= old_oldest ? pos + added : pos;
    });
    return 0;
}

// Shrinks a sparse ring, an empty one back to a new queue: 0, or -1
// (logged) with the queue's items intact.
int decrease_cache_size() {
    assert(nonce_arr);
    if (q_is_wrapped()) {
        return 0;
    }
    if (q_is_empty()) {
        return reset_nonce_queue();
    }
    if (q_oldest_idx != 0) {
        const uint32_t old_oldest = q_oldest_idx;
        std::memmove(nonce_arr, nonce_arr + q_oldest_idx,
                     static_cast<size_t>(q_count) * kRecordSize);
        q_oldest_idx = 0;
        q_put_idx = static_cast<uint32_t>(q_count);
        reindex_queue([old_oldest](uint32_t pos) { return pos - old_oldest; });
    }
    const uint32_t new_dim = q_put_idx + 10;
    void *shrunk = nonce_arr_realloc(nonce_arr, static_cast<size_t>(new_dim) * kRecordSize);
    if (shrunk == nullptr) {
        syslog(LOG_ERR, "Failed to re-allocate nonce cache!");
        return -1;
    }
    nonce_arr = static_cast<nonce_item *>(shrunk);
    nonce_arr_size = new_dim;
    reindex_queue([](uint32_t pos) { return pos; });
    assert(!q_is_full());
    assert(!q_is_wrapped());
    assert(q_oldest_idx == 0);
    return 0;
}

}  // namespace

uint32_t q_get_next_idx(uint32_t current_idx) {
    assert(nonce_arr);
    assert(nonce_arr_size);
    // Required as written, cast and all: the failure message quotes the
    // expression, and logs look for that exact text.
    assert((unsigned)current_idx < nonce_arr_size);
    return (current_idx + 1) % nonce_arr_size;
}

bool q_is_wrapped() { return q_oldest_idx > q_put_idx; }

void q_put_last(const nonce_item *element_to_put) {
    assert(element_to_put);
    assert(nonce_arr);
    assert(q_put_idx < nonce_arr_size);
    assert(!q_is_full());
    // Keep one entry free after the put: growing is cheaper than telling
    // a full ring from an empty one. A queue of kMaxNonces items does not
    // grow: its oldest unused item makes room.
    if (static_cast<uint64_t>(q_count) >= kMaxNonces) {
        drop_one_queued();
    } else if (static_cast<uint64_t>(q_count) + 1 >= nonce_arr_size &&
               increase_cache_size() != 0) {
        q_discard_first();
    }
    const uint32_t idx = q_put_idx;
    nonce_arr[idx] = *element_to_put;
    // Required as written (46 characters: the time, "Y", the microseconds
    // and 32 hash digits less the one cut off): the failure message quotes
    // the expression, and logs look for that exact text.
    assert(strlen(nonce_arr[idx].nonce_val) == ((8 + (1 + 6) + 32) - 1));
    q_put_idx = q_get_next_idx(q_put_idx);
    ++q_count;
    publish_q_count();
    if (!queue_index_stale) {
        index_put(idx, kNoRecord);
    }
}

void q_discard_first() {
    assert(nonce_arr);
    assert(q_oldest_idx < nonce_arr_size);
    if (q_count > 0) {
        index_forget(q_oldest_idx);
        q_oldest_idx = q_get_next_idx(q_oldest_idx);
        --q_count;
        publish_q_count();
    }
}

int q_find_nonce_in_q(const char *nonce) {
    assert(nonce_arr);
    if (!has_nonce_length(nonce)) {
        return -1;
    }
    if (!queue_index_stale || rebuild_queue_index()) {
        const QueueSlot *slot = find_slot(nonce);
        return slot == nullptr ? -1 : static_cast<int>(slot->pos1 - 1);
    }
    // No memory for the index: walk from the oldest item.
    uint32_t idx = q_oldest_idx;
    for (int32_t walked = 0; walked < q_count; ++walked) {
        if (same_nonce(nonce_arr[idx].nonce_val, nonce)) {
            return static_cast<int>(idx);
        }
        idx = q_get_next_idx(idx);
    }
    return -1;
}

void q_purge_stale_items(unsigned long now_time) {
    assert(nonce_arr);
    const uint32_t lifetime = lifetime_for_count(q_count);
    if (now_time < lifetime) {
        return;
    }
    while (!q_is_empty()) {
        assert(q_oldest_idx < nonce_arr_size);
        assert(now_time >= nonce_arr[q_oldest_idx].timestamp);
        if (now_time - nonce_arr[q_oldest_idx].timestamp <= lifetime) {
            break;
        }
        q_discard_first();
    }
    if (nonce_arr_size > 50 && 4 * static_cast<uint64_t>(q_count) < nonce_arr_size) {
        decrease_cache_size();
    }
}

}  // namespace http_auth

extern "C" {

// Read without the nonce mutex: the count is published after each change
// made under it, and every read sees one of the counts the queue had.
uint32_t get_nonce_max_time_intern(void) {
    return http_auth::lifetime_for_count(
        http_auth::q_count_published.load(std::memory_order_relaxed));
}

}  // extern "C"

namespace http_auth {

// ===========================================================================
// The nonce file: opening, locking, records
// ===========================================================================
namespace {

// ---- Messages that a flood could repeat --------------------------------

// Messages of one kind go to the log at most once per interval (see
// log_limit.h): an out-of-descriptors flood must not become a log flood.
// A compaction of a full file that failed (a full /run) is not tried again
// within the interval either: each try reads the whole file.
LogLimit open_failure_limit;
LogLimit refusal_limit;
LogLimit unusable_file_limit;
LogLimit full_file_compaction;

bool once_per_interval(LogLimit &limit) { return limit.allow(); }

void log_open_failure(int err) {
    if (once_per_interval(open_failure_limit)) {
        errno = err;
        syslog(LOG_ERR, "Could not open file %s. %m", kNonceFilePath);
    }
}

// ---- System calls ------------------------------------------------------

ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) {
    return retry_interrupted([&] { return pread(fd, buffer, length, offset); });
}

ssize_t pwrite_retrying(int fd, const void *buffer, size_t length, off_t offset) {
    return retry_interrupted([&] { return pwrite(fd, buffer, length, offset); });
}

// Writes all of data at offset: true, or false with errno set (a full file
// system reports ENOSPC on the call after a short one).
bool pwrite_all(int fd, const void *data, size_t length, off_t offset) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = pwrite_retrying(fd, p, length, offset);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// A negative descriptor counts as closed. close is made once: after an
// interrupted close the descriptor is gone anyway.
bool close_nonce_fd(int fd) {
    if (fd < 0 || close_intern(fd) == 0 || errno == EINTR) {
        return true;
    }
    syslog(LOG_ERR, "Could not close file %s. %m", kNonceFilePath);
    return false;
}

// ---- Opening the file --------------------------------------------------

int open_intern_any(const char *path, int flags, mode_t mode) {
    return (flags & O_CREAT) ? open_intern_w_mode(path, flags, mode) : open_intern(path, flags);
}

// The nonce file is used only when it is a regular file of this process's
// user with a single name: a planted FIFO, device, symlink target or hard
// link to another file is never read, written or truncated.
bool usable_nonce_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "Could not fstat %s. %m", kNonceFilePath);
        return false;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
        return true;
    }
    if (once_per_interval(unusable_file_limit)) {
        syslog(LOG_ERR, "Refusing %s: it is not a regular file owned by this user.",
               kNonceFilePath);
    }
    errno = EPERM;
    return false;
}

// The nonce file stays open for the life of the process (it is rewritten
// in place, never replaced). A forked child opens its own: a descriptor
// shared with the parent would share its flock too. The handle is checked
// before each use: a descriptor that the program closed (and whose number
// may now name another file) is forgotten without a call on it, and a
// file that was removed is reopened by its path.
struct KeptFile {
    int fd;
    pid_t pid;
    dev_t dev;
    ino_t ino;
};
KeptFile kept{-1, 0, 0, 0};

bool is_kept_file(int fd, const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_dev == kept.dev && st.st_ino == kept.ino && fd == kept.fd;
}

// Forgets the handle; closes it only while it still names the file.
void forget_kept_file() {
    if (kept.fd < 0) {
        return;
    }
    struct stat st;
    if (fstat(kept.fd, &st) == 0 && is_kept_file(kept.fd, st)) {
        close_nonce_fd(kept.fd);
    }
    kept.fd = -1;
}

// The nonce file held under its exclusive flock for one use. finish() (or
// the end of the scope) releases the lock and closes the descriptor unless
// it is the kept handle, logging a failure with the text of a read or a
// write use. lock() takes the kept handle when a read or read-write use
// can, else it opens the file by its path: the open neither follows a
// final symlink nor waits for a FIFO's other end, so no lock is held over
// a blocking open, and the lock is taken only on a file that passed
// usable_nonce_file. A read-write descriptor opened so becomes the kept
// handle. A file that does not open (normally: it does not exist yet)
// gives false without a message here.
class NonceFileUse {
public:
    NonceFileUse() = default;
    ~NonceFileUse() { finish(false); }
    NonceFileUse(const NonceFileUse &) = delete;
    NonceFileUse &operator=(const NonceFileUse &) = delete;

    bool lock(int flags, mode_t mode) {
        if (nonce_dir_refused) {
            errno = EACCES;
            return false;
        }
        return ((flags & O_ACCMODE) != O_WRONLY && lock_kept_file()) || open_and_lock(flags, mode);
    }

    int fd() const { return file_.fd(); }
    // The locked file as it was when the lock was taken (or restat()).
    const struct stat &st() const { return st_; }
    bool is_kept() const { return held_ && file_.fd() == kept.fd; }

    // Describes the file again after this use changed it; on failure the
    // file is released (as after a write) and errno tells why.
    bool restat() {
        if (fstat(file_.fd(), &st_) == 0) {
            return true;
        }
        const int err = errno;
        finish(true);
        errno = err;
        return false;
    }

    // Releases the lock: false (logged) when that fails.
    bool unlock(bool after_write) {
        if (!held_ || file_.unlock() == 0) {
            return true;
        }
        if (after_write) {
            syslog(LOG_ERR, "Could not unlock file %s. %m", kNonceFilePath);
        } else {
            syslog(LOG_ERR, "Could not unlock %s. %m", kNonceFilePath);
        }
        return false;
    }

    // Unlocks and closes: false when either failed (both are tried).
    bool finish(bool after_write) {
        const bool unlocked = unlock(after_write);
        held_ = false;
        // close is made once: after an interrupted close the descriptor is
        // gone anyway.
        if (file_.close() == 0 || errno == EINTR) {
            return unlocked;
        }
        syslog(LOG_ERR, "Could not close file %s. %m", kNonceFilePath);
        return false;
    }

private:
    bool note_lock_failure() {
        const int err = errno;
        syslog(LOG_ERR, "Could not lock %s. %m", kNonceFilePath);
        errno = err;
        return false;
    }

    // Describes the file just locked; on failure (logged) it is released.
    bool stat_locked() {
        held_ = true;
        if (fstat(file_.fd(), &st_) == 0) {
            return true;
        }
        const int err = errno;
        syslog(LOG_ERR, "Could not fstat %s. %m", kNonceFilePath);
        finish(false);
        errno = err;
        return false;
    }

    // The kept handle, locked; false when there is none or it no longer
    // names the file (or it cannot be locked: the file is then opened).
    bool lock_kept_file() {
        if (kept.fd < 0) {
            return false;
        }
        if (kept.pid != trace_pid()) {
            forget_kept_file();
            return false;
        }
        struct stat before;
        if (fstat(kept.fd, &before) != 0 || !is_kept_file(kept.fd, before)) {
            kept.fd = -1;  // not the file any more: no call on it
            return false;
        }
        if (before.st_nlink != 1 || before.st_uid != geteuid()) {
            forget_kept_file();  // removed, or no longer fit to use
            return false;
        }
        if (file_.lock_borrowed(kept.fd) != LockedFd::Step::locked) {
            return note_lock_failure();
        }
        if (!stat_locked()) {
            return false;
        }
        if (st_.st_nlink == 0) {  // removed while this process waited
            finish(false);
            forget_kept_file();
            return false;
        }
        return true;
    }

    bool open_and_lock(int flags, mode_t mode) {
        const int open_flags = (flags & ~O_APPEND) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
        const LockedFd::Step step = file_.lock(kNonceFilePath, [open_flags, mode] {
            const int fd = open_intern_any(kNonceFilePath, open_flags, mode);
            if (fd >= 0 && !usable_nonce_file(fd)) {
                close_nonce_fd(fd);
                errno = EPERM;
                return -1;
            }
            return fd;
        });
        if (step == LockedFd::Step::open_failed) {
            return false;
        }
        if (step == LockedFd::Step::lock_failed) {
            return note_lock_failure();
        }
        if (!stat_locked()) {
            return false;
        }
        if ((flags & O_ACCMODE) == O_RDWR) {
            forget_kept_file();
            kept = {file_.keep_open(), trace_pid(), st_.st_dev, st_.st_ino};
        }
        return true;
    }

    LockedFd file_;
    struct stat st_ {};
    bool held_ = false;
};

// ---- Record geometry ---------------------------------------------------

off_t offset_of(size_t record) {
    return static_cast<off_t>(record) * static_cast<off_t>(kRecordSize);
}

// The records of a file that may be read: the newest kMaxReadRecords of
// its complete records (more exist only in a file not written by this
// library).
struct FileWindow {
    size_t base;
    size_t end;
};

FileWindow window_of(const struct stat &st) {
    const uint64_t total = static_cast<uint64_t>(st.st_size) / kRecordSize;
    const uint64_t base = total > kMaxReadRecords ? total - kMaxReadRecords : 0;
    return {static_cast<size_t>(base), static_cast<size_t>(total)};
}

// Where the next record goes: after the last complete one, over a partial
// record left by a short write.
off_t grid_end(const struct stat &st) {
    return offset_of(static_cast<size_t>(static_cast<uint64_t>(st.st_size) / kRecordSize));
}

// A short write (a full file system, a writer killed in a write) leaves a
// partial record at the end. Readers ignore it; cut it off so that later
// appends stay on the 588-byte grid.
void cut_to(int fd, off_t length) {
    if (ftruncate(fd, length) != 0) {
        syslog(LOG_INFO, "Could not truncate %s. %m", kNonceFilePath);
    }
}

bool sync_or_log(int fd) {
    if (fsync(fd) != 0) {
        syslog(LOG_ERR, "Could not sync file %s. %m", kNonceFilePath);
        return false;
    }
    return true;
}

// Appends one record (its reserved bytes zero) to the open, locked file.
// True when all of it is in the file; a partial record is cut off.
bool append_locked(int fd, const struct stat &st, const nonce_item &item) {
    if (static_cast<uint64_t>(st.st_size) / kRecordSize >= kMaxNonces) {
        return false;  // full: the issuing path compacts first
    }
    nonce_item record = item;
    set_unfiled(record, false);
    const off_t at = grid_end(st);
    if (!pwrite_all(fd, &record, kRecordSize, at)) {
        const int err = errno;
        cut_to(fd, at);
        errno = err;
        if (once_per_interval(open_failure_limit)) {
            syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        }
        return false;
    }
    sync_or_log(fd);
    note_record(item.nonce_val, static_cast<uint32_t>(at / static_cast<off_t>(kRecordSize)));
    return true;
}

// ---- Reading the file --------------------------------------------------

// The complete records of the open, locked file's window, or null.
nonce_item *read_locked_records(int fd, const struct stat &st, uint32_t *count) {
    const FileWindow w = window_of(st);
    if (w.end == w.base) {
        return nullptr;
    }
    if (lseek(fd, offset_of(w.base), SEEK_SET) < 0) {
        syslog(LOG_ERR, "Could not read %s. %m", kNonceFilePath);
        return nullptr;
    }
    nonce_item *buffer = ___read_nonce_file(fd, (w.end - w.base) * kRecordSize);
    *count = static_cast<uint32_t>(w.end - w.base);
    return buffer;
}

}  // namespace

ssize_t nonce_file_write(int fd, const void *buffer, size_t length) {
    if (fd < 0) {
        return 0;
    }
    return retry_interrupted([&] { return write(fd, buffer, length); });
}

ssize_t nonce_file_read(int fd, void *buffer, size_t length) {
    if (fd < 0) {
        return 0;
    }
    return retry_interrupted([&] { return read(fd, buffer, length); });
}

nonce_item *___read_nonce_file(int fd, size_t size) {
    assert(fd >= 0);
    if (size == 0) {
        return nullptr;
    }
    void *buffer = std::malloc(size);
    if (buffer == nullptr) {
        syslog(LOG_ERR, "Could not read nonce file. Allocation error: %m");
        return nullptr;
    }
    const ssize_t got = nonce_file_read(fd, buffer, size);
    if (got < 0) {
        syslog(LOG_ERR, "Could not read %s. %m", kNonceFilePath);
    } else if (static_cast<size_t>(got) < size) {
        syslog(LOG_ERR, "Could not read all data from %s. Requested %d bytes. Got %d bytes",
               kNonceFilePath, static_cast<int>(size), static_cast<int>(got));
    } else {
        return static_cast<nonce_item *>(buffer);
    }
    std::free(buffer);
    return nullptr;
}

// ===========================================================================
// Merging the file with the queue
// ===========================================================================
namespace {

// Combines the count state and user binding of two copies of one nonce:
// each nc slot takes the higher count, last_nc the higher value as an
// unsigned number (-1, a use without count, is the highest), and from's
// binding, when it has one, replaces into's. Returns true when into
// changed.
bool merge_nonce_state(nonce_item &into, const nonce_item &from) {
    bool changed = false;
    for (int i = 0; i < HTTP_AUTH_NC_SLOTS; ++i) {
        if (from.nc_slots[i] > into.nc_slots[i]) {
            into.nc_slots[i] = from.nc_slots[i];
            changed = true;
        }
    }
    // As unsigned numbers, so -1 (a use without count) counts as the
    // highest: last_nc decides nothing on its own, the slots do.
    if (static_cast<uint32_t>(from.last_nc) > static_cast<uint32_t>(into.last_nc)) {
        into.last_nc = from.last_nc;
        changed = true;
    }
    if (from.user_name[0] != '\0' &&
        std::strncmp(into.user_name, from.user_name, HTTP_AUTH_USER_NAME_SIZE) != 0) {
        std::memcpy(into.user_name, from.user_name, HTTP_AUTH_USER_NAME_SIZE);
        into.user_name[kMaxUserLen] = '\0';
        changed = true;
    }
    return changed;
}

// Open addressing over positions in the merged list, keyed by the nonce
// text (FNV-1a): a merge finds each nonce's record in one probe or a few.
struct NonceIndex {
    uint32_t *slots;  // position + 1; 0 empty
    uint32_t mask;
};

// Position of text in list, or -1.
int64_t index_find(const NonceIndex &ix, const nonce_item *list, const char *text) {
    for (uint32_t s = nonce_hash(text) & ix.mask;; s = (s + 1) & ix.mask) {
        if (ix.slots[s] == 0) {
            return -1;
        }
        if (same_checked_nonce(list[ix.slots[s] - 1].nonce_val, text)) {
            return ix.slots[s] - 1;
        }
    }
}

void index_insert(NonceIndex &ix, const char *text, uint32_t pos) {
    uint32_t s = nonce_hash(text) & ix.mask;
    while (ix.slots[s] != 0) {
        s = (s + 1) & ix.mask;
    }
    ix.slots[s] = pos + 1;
}

struct MergeState {
    nonce_item *merged;  // room for the file's records and the queue
    uint32_t *rec_of;    // each merged item's record number in the file
    uint32_t merged_count;
    uint32_t base;  // record number of records[0]
    bool rewrite;   // the file should be rewritten with the merged list
    bool replace;   // the queue should be replaced by the merged list
};

// Indices of the well-formed records in order of timestamp, equal
// timestamps in file order. Processes take a nonce's time before they
// append its record, so appends of one second can land out of order.
// Returns their number; sets the rewrite flag when the file needs
// cleaning (damaged records) or reordering.
uint32_t order_records(const nonce_item *records, uint32_t count, uint32_t *order,
                       MergeState &st) {
    uint32_t valid = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (has_nonce_length(records[i].nonce_val)) {
            order[valid++] = i;
        }
    }
    auto earlier = [records](uint32_t a, uint32_t b) {
        return records[a].timestamp != records[b].timestamp
                   ? records[a].timestamp < records[b].timestamp
                   : a < b;
    };
    if (valid != count || !std::is_sorted(order, order + valid, earlier)) {
        st.rewrite = true;
        std::sort(order, order + valid, earlier);
    }
    return valid;
}

struct MergeWindow {
    unsigned long now;
    unsigned long stale_up_to;  // timestamps up to this one are stale
    bool any_stale;             // before a lifetime has passed nothing is
};

bool is_fresh(const MergeWindow &w, uint32_t ts) {
    return ts <= w.now && !(w.any_stale && ts <= w.stale_up_to);
}

// The fresh records, in time order, into the merged list; a nonce's second
// record (a rewrite was cut short) is folded into its first, and counts
// only grow, so nothing accepted is forgotten.
void take_records(const nonce_item *records, const uint32_t *order, uint32_t valid,
                  const MergeWindow &w, NonceIndex &ix, MergeState &st) {
    for (uint32_t i = 0; i < valid; ++i) {
        const nonce_item &record = records[order[i]];
        if (!is_fresh(w, record.timestamp)) {
            st.rewrite |= record.timestamp <= w.now;  // stale: the file sheds it
            continue;
        }
        const int64_t dup = index_find(ix, st.merged, record.nonce_val);
        if (dup >= 0) {
            merge_nonce_state(st.merged[dup], record);
            st.rewrite = true;
            continue;
        }
        nonce_item &into = st.merged[st.merged_count];
        into = record;
        if (into.reserved[0] | into.reserved[1] | into.reserved[2] | into.reserved[3]) {
            std::memset(into.reserved, 0, sizeof into.reserved);
            st.rewrite = true;
        }
        st.rec_of[st.merged_count] = st.base + order[i];
        index_insert(ix, into.nonce_val, st.merged_count++);
    }
}

// Queue items whose records never reached the file, carried into the
// merged list (a few, normally none).
struct Carried {
    nonce_item *items;
    uint32_t count;
    uint32_t capacity;
    bool failed;  // no memory: the queue must not be replaced
};

void carry(Carried &c, const nonce_item &item) {
    if (c.count == c.capacity) {
        const uint32_t capacity = c.capacity == 0 ? 8 : 2 * c.capacity;
        void *grown = std::realloc(c.items, static_cast<size_t>(capacity) * kRecordSize);
        if (grown == nullptr) {
            c.failed = true;
            return;
        }
        c.items = static_cast<nonce_item *>(grown);
        c.capacity = capacity;
    }
    c.items[c.count++] = item;
}

// Each fresh queue item meets its record: both end up with the fresher
// state. An item that the file does not hold is not carried into the
// merged list, unless its record never reached the file: then the item
// stays (and reaches the file with the next rewrite).
void take_queue(const MergeWindow &w, const NonceIndex &ix, bool *matched, MergeState &st,
                Carried &carried) {
    for (uint32_t p = 0; p < static_cast<uint32_t>(q_count); ++p) {
        const nonce_item &item = queue_item(p);
        if (!is_fresh(w, item.timestamp)) {
            continue;
        }
        const int64_t j = index_find(ix, st.merged, item.nonce_val);
        if (j < 0) {
            if (is_unfiled(item)) {
                carry(carried, item);
            }
            continue;
        }
        nonce_item &record = st.merged[j];
        matched[j] = true;
        if (std::memcmp(&item, &record, kRecordSize) == 0) {
            continue;  // the usual case: nothing changed on either side
        }
        nonce_item combined = item;
        set_unfiled(combined, false);
        merge_nonce_state(combined, record);
        st.rewrite |= std::memcmp(&combined, &record, kRecordSize) != 0;
        st.replace |= std::memcmp(&combined, &item, kRecordSize) != 0;
        record = combined;
    }
    for (uint32_t j = 0; j < st.merged_count; ++j) {
        st.replace |= !matched[j];
    }
}

// The merged list and the carried items (both in time order) into one new
// list; false without memory.
bool add_carried(MergeState &st, const Carried &carried, nonce_item **list, uint32_t **rec_of) {
    const size_t total = static_cast<size_t>(st.merged_count) + carried.count;
    nonce_item *out = static_cast<nonce_item *>(std::malloc(total * kRecordSize));
    uint32_t *out_rec = static_cast<uint32_t *>(std::malloc(total * sizeof(uint32_t)));
    if (out == nullptr || out_rec == nullptr) {
        std::free(out);
        std::free(out_rec);
        return false;
    }
    uint32_t i = 0;
    uint32_t j = 0;
    for (size_t k = 0; k < total; ++k) {
        const bool from_list = j == carried.count ||
                               (i < st.merged_count &&
                                st.merged[i].timestamp <= carried.items[j].timestamp);
        out[k] = from_list ? st.merged[i] : carried.items[j];
        out_rec[k] = from_list ? st.rec_of[i] : kNoRecord;
        from_list ? ++i : ++j;
    }
    *list = out;
    *rec_of = out_rec;
    st.merged = out;
    st.rec_of = out_rec;
    st.merged_count = static_cast<uint32_t>(total);
    return true;
}

// The queue becomes the merged list, indexed with the places of its
// records; when the ring cannot grow to hold it, the queue keeps its
// items. True when replaced.
bool replace_queue(const nonce_item *merged, const uint32_t *rec_of, uint32_t count) {
    while (nonce_arr_size <= count) {
        if (increase_cache_size() != 0) {
            return false;
        }
    }
    std::memcpy(nonce_arr, merged, static_cast<size_t>(count) * kRecordSize);
    q_oldest_idx = 0;
    q_put_idx = count;
    q_count = static_cast<int32_t>(count);
    publish_q_count();
    invalidate_queue_index();
    if (rebuild_queue_index()) {
        for (uint32_t i = 0; i < count; ++i) {
            slot_of_pos(i)->file_rec = rec_of[i];
        }
    }
    return true;
}

// The nonce that a merge is looking for (a request presents it), which a
// trim must keep; and whether the last merge trimmed the list. Guarded by the
// nonce mutex.
const char *merge_wanted = nullptr;
bool merge_trimmed = false;

// Unused, so among the first to go when a list must shrink: not a nonce
// whose record is just being filed (this process issued it a moment ago)
// nor the one that a request presents.
bool first_to_go(const nonce_item &item) {
    return is_unused(item) && !is_unfiled(item) &&
           (merge_wanted == nullptr || !same_nonce(item.nonce_val, merge_wanted));
}

// Removes drop items from the sorted list, the oldest unused ones first,
// then the oldest used ones; keeps the order. Returns the new count.
uint32_t drop_oldest_unused(nonce_item *items, uint32_t *rec_of, uint32_t count, uint32_t drop) {
    uint32_t unused = 0;
    for (uint32_t i = 0; i < count; ++i) {
        unused += first_to_go(items[i]);
    }
    uint32_t drop_unused = std::min(drop, unused);
    uint32_t drop_used = drop - drop_unused;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t &budget = first_to_go(items[i]) ? drop_unused : drop_used;
        if (budget > 0) {
            --budget;
            continue;
        }
        rec_of[kept] = rec_of[i];
        items[kept++] = items[i];
    }
    return kept;
}

// Shortens the list to kMergeKeep, the oldest unused nonces first.
void trim_merged(MergeState &st) {
    const uint32_t drop = st.merged_count - kMergeKeep;
    // Usually the oldest records are the unused ones to drop: then the
    // list just starts later.
    uint32_t leading_unused = 0;
    while (leading_unused < drop && first_to_go(st.merged[leading_unused])) {
        ++leading_unused;
    }
    if (leading_unused == drop) {
        st.merged += drop;
        st.rec_of += drop;
        st.merged_count -= drop;
    } else {
        st.merged_count = drop_oldest_unused(st.merged, st.rec_of, st.merged_count, drop);
    }
    st.rewrite = true;
    st.replace = true;
    merge_trimmed = true;
}

// sync_cache with a rewrite forced (a repair, a compaction of a full
// file): the merged list is handed out whatever the merge found (unless
// merged is null: nobody will write it). base is the record number of
// records[0]. With owned, records is a malloc'd buffer that the merge
// takes over (a file in order is merged in place). *replaced tells whether
// the queue is now the merged list.
void merge_records(nonce_item *records, bool owned, uint32_t count, uint32_t base,
                   bool force_rewrite, nonce_item **merged, uint32_t *merged_count,
                   bool *replaced) {
    assert(nonce_arr);
    if (merged != nullptr) {
        *merged = nullptr;
        *merged_count = 0;
    }
    *replaced = false;
    const unsigned long now = get_uptime_intern();
    const uint32_t lifetime = lifetime_for_count(q_count);
    const MergeWindow w{now, now >= lifetime ? now - lifetime : 0, now >= lifetime};
    // The file's order, the index, the places and the matched flags in one
    // block; the list in the records' own buffer when they are in order,
    // else in a block of its own. Sizes are bounded by kMaxReadRecords.
    size_t slots = 16;
    while (slots < 2 * static_cast<size_t>(count)) {
        slots *= 2;
    }
    void *aux = std::malloc(count * (2 * sizeof(uint32_t) + sizeof(bool)) +
                            slots * sizeof(uint32_t));
    nonce_item *list = nullptr;
    Carried carried{nullptr, 0, 0, false};
    uint32_t *carried_rec = nullptr;
    if (aux != nullptr) {
        uint32_t *rec_of = static_cast<uint32_t *>(aux);
        uint32_t *order = rec_of + count;
        NonceIndex ix{order + count, static_cast<uint32_t>(slots - 1)};
        bool *matched = reinterpret_cast<bool *>(ix.slots + slots);
        std::memset(ix.slots, 0, slots * sizeof(uint32_t));
        std::memset(matched, 0, count * sizeof(bool));
        MergeState st{nullptr, rec_of, 0, base, force_rewrite, false};
        const uint32_t valid = order_records(records, count, order, st);
        bool in_order = owned && valid == count;
        for (uint32_t i = 0; in_order && i < valid; ++i) {
            in_order = order[i] == i;
        }
        const bool in_place = in_order;
        list = in_place ? records
                        : static_cast<nonce_item *>(std::malloc(count * kRecordSize + 1));
        if (list != nullptr) {
            st.merged = list;
            take_records(records, order, valid, w, ix, st);
            take_queue(w, ix, matched, st, carried);
            bool ok = !carried.failed;
            if (ok && carried.count > 0) {
                nonce_item *with_carried = nullptr;
                ok = add_carried(st, carried, &with_carried, &carried_rec);
                if (ok) {
                    if (list != records) {
                        std::free(list);
                    }
                    list = with_carried;
                }
            }
            if (ok) {
                if (st.merged_count > kMergeKeep) {
                    trim_merged(st);
                }
                if (st.replace) {
                    *replaced = replace_queue(st.merged, st.rec_of, st.merged_count);
                }
                if (st.rewrite && merged != nullptr) {
                    std::memmove(list, st.merged,
                                 static_cast<size_t>(st.merged_count) * kRecordSize);
                    for (uint32_t i = 0; i < st.merged_count; ++i) {
                        set_unfiled(list[i], false);
                    }
                    *merged = list;
                    *merged_count = st.merged_count;
                }
            }
        }
    }
    if (aux == nullptr || list == nullptr) {
        syslog(LOG_ERR, "Allocation error: %m");
    }
    if (list != nullptr && (merged == nullptr || *merged != list) && list != records) {
        std::free(list);
    }
    if (owned && (merged == nullptr || *merged != records)) {
        std::free(records);
    }
    std::free(aux);
    std::free(carried.items);
    std::free(carried_rec);
}

}  // namespace

// ===========================================================================
// Rewriting the file; the file operations of the module
// ===========================================================================
namespace {

void rewrite_step(int step) {
    if (nonce_rewrite_step_hook != nullptr) {
        nonce_rewrite_step_hook(step);
    }
}

bool set_rewrite_mark(int fd, const struct stat &st, bool marked) {
    const mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISVTX)) |
                        (marked ? static_cast<mode_t>(S_ISVTX) : 0);
    if (fchmod(fd, mode) != 0) {
        syslog(LOG_ERR, "Could not mark %s. %m", kNonceFilePath);
        return false;
    }
    return true;
}

// Makes records the whole content of the open, locked file so that a
// process killed at any instruction leaves every live record in the file
// at least once: the file is marked (the sticky mode bit), the new content
// is appended after the old and synced, then copied to the front and
// synced, then the file is cut to it and unmarked. A kill leaves the mark
// and some records twice, never a hole; the next process that locks the
// file for writing sees the mark and rewrites it (repair_marked_file).
// When the appended copy does not fit (a full file system) the file is
// cut back to its old content and unmarked.
bool rewrite_locked(int fd, const struct stat &st, const nonce_item *records, size_t count) {
    const size_t length = count * kRecordSize;
    const off_t old_end = grid_end(st);
    if (!set_rewrite_mark(fd, st, true)) {
        return false;
    }
    rewrite_step(1);
    if (!pwrite_all(fd, records, length, old_end) || !sync_or_log(fd)) {
        syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        cut_to(fd, old_end);
        set_rewrite_mark(fd, st, false);
        return false;
    }
    rewrite_step(2);
    if (!pwrite_all(fd, records, length, 0) || !sync_or_log(fd)) {
        syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        return false;
    }
    rewrite_step(3);
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        syslog(LOG_INFO, "Could not truncate %s. %m", kNonceFilePath);
        return false;
    }
    rewrite_step(4);
    return sync_or_log(fd) && set_rewrite_mark(fd, st, false);
}

struct RewriteOutcome {
    bool attempted;  // the merge asked for a rewrite and update was set
    bool ok;
};

void clear_unfiled_marks() {
    for (uint32_t p = 0; p < static_cast<uint32_t>(q_count); ++p) {
        set_unfiled(queue_item(p), false);
    }
}

// Reads the open, locked nonce file, merges it into the queue and, with
// update, rewrites it with the merged list. After a rewrite every queued
// nonce that the merge carried is in the file.
RewriteOutcome merge_locked_file(int fd, const struct stat &st, bool update, bool writable,
                                 int open_errno, bool force_rewrite) {
    uint32_t count = 0;
    nonce_item *records = read_locked_records(fd, st, &count);
    if (records == nullptr && !force_rewrite) {
        return {false, true};
    }
    nonce_item *merged = nullptr;
    uint32_t merged_count = 0;
    bool replaced = false;
    merge_records(records, true, count, static_cast<uint32_t>(window_of(st).base), force_rewrite,
                  update ? &merged : nullptr, &merged_count, &replaced);
    RewriteOutcome outcome{merged != nullptr, true};
    if (outcome.attempted && writable) {
        outcome.ok = rewrite_locked(fd, st, merged, merged_count);
        if (outcome.ok) {
            clear_unfiled_marks();
        }
    } else if (outcome.attempted) {
        log_open_failure(open_errno);
        outcome.ok = false;
    }
    // After a rewrite every merged record lies at its place in the list.
    if (outcome.attempted && outcome.ok) {
        for (uint32_t i = 0; i < merged_count; ++i) {
            QueueSlot *slot = nullptr;
            if (!replaced) {
                slot = find_slot(merged[i].nonce_val);
            } else if (!queue_index_stale) {
                slot = slot_of_pos(i);  // the queue is the list
            }
            if (slot != nullptr) {
                slot->file_rec = i;
            }
        }
    }
    std::free(merged);
    return outcome;
}

// A file marked by a rewrite that was cut short: merged (its duplicates
// folded) and rewritten whole.
bool repair_marked_file(int fd, const struct stat &st) {
    const RewriteOutcome outcome = merge_locked_file(fd, st, true, true, 0, true);
    if (outcome.attempted && !outcome.ok) {
        syslog(LOG_WARNING, "Unable to write nonce cache file.");
    }
    return outcome.attempted;
}

// Locks the nonce file for use (NonceFileUse::lock). A file left marked
// by a rewrite that did not finish is repaired first when the descriptor
// can write. False with errno set when the file cannot be used.
bool open_nonce_file(NonceFileUse &use, int flags, mode_t mode = 0) {
    if (!use.lock(flags, mode)) {
        return false;
    }
    const bool writable = use.is_kept() || (flags & O_ACCMODE) == O_RDWR;
    return !((use.st().st_mode & S_ISVTX) && writable && nonce_arr != nullptr &&
             repair_marked_file(use.fd(), use.st()) && !use.restat());
}

// Merges the file into the queue (and with update rewrites it). False
// when the file exists but cannot be consulted; a missing file is no
// failure.
bool refresh_from_file(bool update, bool force_rewrite) {
    assert(nonce_arr);
    // With update, the lock is held from the read to the end of the
    // rewrite: a record appended in between would be lost. A file that
    // cannot be written is still merged.
    NonceFileUse use;
    const bool writable = update && open_nonce_file(use, O_RDWR | O_SYNC);
    const int open_errno = errno;
    if (!writable && !open_nonce_file(use, O_RDONLY)) {
        return errno == ENOENT;
    }
    const RewriteOutcome outcome =
        merge_locked_file(use.fd(), use.st(), update, writable, open_errno, force_rewrite);
    const bool released = use.finish(outcome.attempted);
    if (outcome.attempted && !(outcome.ok && released)) {
        syslog(LOG_WARNING, "Unable to write nonce cache file.");
    }
    return true;
}

}  // namespace

int ___refresh_cache_update_file(bool update) {
    NonceLock lock;
    refresh_from_file(update, false);
    return 0;
}

nonce_item *read_nonce_records(uint32_t *count) {
    NonceLock lock;
    *count = 0;
    NonceFileUse use;
    if (!open_nonce_file(use, O_RDONLY)) {
        return nullptr;
    }
    nonce_item *records = read_locked_records(use.fd(), use.st(), count);
    if (records == nullptr) {
        *count = 0;
    }
    return records;
}

uint32_t count_nonce_records() {
    NonceLock lock;
    NonceFileUse use;
    if (!open_nonce_file(use, O_RDONLY)) {
        return 0;
    }
    const uint32_t records = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(use.st().st_size) / kRecordSize, UINT32_MAX));
    return use.unlock(false) ? records : 0;
}

int ___write_op_on_nonce_file(const void *data, size_t length, int flags, mode_t mode,
                              bool truncate) {
    // Required as written (octal O_CREAT, O_WRONLY, O_SYNC in the doubled
    // parentheses): the failure message quotes the expression, and logs
    // and tests look for that exact text.
    assert((flags & 0100));
    assert((flags & 01));
    assert((flags & 010000));
    NonceLock lock;
    if (!nonce_service_initialized) {
        init_nonce_service();
    }
    // Writers position their records themselves under the lock (an
    // O_APPEND descriptor would put a rewrite's copy at the end).
    NonceFileUse use;
    if (!open_nonce_file(use, flags & ~O_APPEND, mode)) {
        log_open_failure(errno);
        return -1;
    }
    const int fd = use.fd();
    bool ok;
    if (truncate) {
        ok = rewrite_locked(fd, use.st(), static_cast<const nonce_item *>(data),
                            length / kRecordSize);
    } else {
        const off_t at = grid_end(use.st());
        ok = pwrite_all(fd, data, length, at);
        if (!ok) {
            syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
            cut_to(fd, at + static_cast<off_t>(length / kRecordSize * kRecordSize));
        }
        ok = ok && sync_or_log(fd);
    }
    return use.finish(true) && ok ? 0 : -1;
}

int append_nonce_record(const nonce_item &item) {
    return ___write_op_on_nonce_file(&item, kRecordSize, O_WRONLY | O_CREAT | O_APPEND | O_SYNC,
                                     kNonceFileMode, false);
}

// ===========================================================================
// Issuing nonces
// ===========================================================================
namespace {

// Serial number of the device, read once per process; empty until then.
char serial_number[kSerialLen + 1] = {};

// The random part of a nonce's hash input: 128 bits from the kernel, so
// that nonces cannot be foretold from earlier ones, and forked workers
// (which share every byte of their parent's memory) never draw the same.
constexpr size_t kRandomLen = 16;

// What a new nonce is made of: its issue time (the uptime, not the wall
// clock, so that a nonce's age can be read from the nonce itself), the
// microseconds of the time of day, and the hash input: the time, the
// serial number and the random part.
struct NonceSeed {
    uint32_t now;
    long usec;
    unsigned char input[4 + kSerialLen + kRandomLen];
};

// Draws a new nonce's times; the caller holds the mutex. The random part
// comes from the caller, drawn without the mutex.
NonceSeed draw_nonce_seed(const unsigned char (&random_part)[kRandomLen]) {
    if (serial_number[0] == '\0') {
        get_serial_number_intern(serial_number, sizeof serial_number);
    }
    NonceSeed seed;
    seed.now = static_cast<uint32_t>(get_uptime_intern());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    seed.usec = static_cast<long>(tv.tv_usec);
    std::memcpy(seed.input, &seed.now, 4);
    std::memcpy(seed.input + 4, serial_number, kSerialLen);
    std::memcpy(seed.input + 4 + kSerialLen, random_part, kRandomLen);
    return seed;
}

// nonce = hex8(time) "Y" usec6 first31hex(MD5(time serial random)). Needs
// no lock.
void print_nonce(nonce_item &tmp_nonce, const NonceSeed &seed) {
    const uint32_t now = seed.now;
    const long usec = seed.usec;
    MD5_CTX ctx;
    unsigned char digest[HTTP_AUTH_MD5_LEN];
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    MD5Init_intern(&ctx);
    MD5Update_intern(&ctx, seed.input, sizeof seed.input);
    MD5Final_intern(digest, &ctx);
    byte_vect_to_hex_intern(digest, hex);
    // 8 + 1 + 6 + 32 characters do not fit the 47-byte field: the nonce
    // keeps only the first 31 hash digits.
    char text[64];
    std::snprintf(text, sizeof text, "%08lxY%06ld%s", static_cast<unsigned long>(now), usec, hex);
    std::memcpy(tmp_nonce.nonce_val, text, kNonceLen);
    tmp_nonce.nonce_val[kNonceLen] = '\0';
    // Required as written, as in q_put_last: logs look for the quoted
    // expression.
    assert(strlen(tmp_nonce.nonce_val) == ((8 + (1 + 6) + 32) - 1));
}

// A compaction of a full file is tried again only an interval after a
// failure.
bool compaction_allowed() {
    return !full_file_compaction.used() || once_per_interval(full_file_compaction);
}

void note_compaction(bool ok) {
    full_file_compaction.reset();
    if (!ok) {
        once_per_interval(full_file_compaction);
    }
}

// Once more than 50 nonces were issued since the last compaction, the file
// is compacted when it holds more than twice as many records as the queue.
void compaction_check() {
    const int32_t before = issued_since_check;
    if (issued_since_check < INT32_MAX) {
        ++issued_since_check;
    }
    if (before > 50 &&
        count_nonce_records() > 2 * static_cast<uint64_t>(q_count)) {
        ___refresh_cache_update_file(true);
        issued_since_check = 0;
    }
}

// The queue position of a nonce just put (normally the newest), or -1.
int find_queued(const char *nonce) {
    if (q_count > 0) {
        const uint32_t newest = (q_put_idx + nonce_arr_size - 1) % nonce_arr_size;
        if (same_nonce(nonce_arr[newest].nonce_val, nonce)) {
            return static_cast<int>(newest);
        }
    }
    return q_find_nonce_in_q(nonce);
}

// A full file takes a new record in the place of the oldest unused one
// (a record whose nonce this process queued, knows the place of, and finds
// there still unused), so that a steady stream of challenges never waits
// for a compaction. Only the few oldest queued nonces are looked at; false
// when none fits. The nonce whose record gave way has expired.
constexpr uint32_t kReuseCandidates = 16;

bool reuse_oldest_unused_record(int fd, const struct stat &st, const nonce_item &item) {
    const FileWindow w = window_of(st);
    const uint32_t candidates = std::min<uint32_t>(static_cast<uint32_t>(q_count), kReuseCandidates);
    for (uint32_t p = 0; p < candidates; ++p) {
        const nonce_item &old = queue_item(p);
        if (&old == &item || !is_unused(old) || is_unfiled(old)) {
            continue;
        }
        const uint32_t rec = known_record(old.nonce_val);
        nonce_item on_file;
        if (rec == kNoRecord || rec < w.base || rec >= w.end ||
            pread_retrying(fd, &on_file, kRecordSize, offset_of(rec)) !=
                static_cast<ssize_t>(kRecordSize) ||
            !same_nonce(on_file.nonce_val, old.nonce_val) || !is_unused(on_file)) {
            continue;
        }
        nonce_item record = item;
        set_unfiled(record, false);
        if (pwrite_retrying(fd, &record, kRecordSize, offset_of(rec)) !=
            static_cast<ssize_t>(kRecordSize)) {
            syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
            return false;
        }
        sync_or_log(fd);
        note_record(old.nonce_val, kNoRecord);
        note_record(item.nonce_val, rec);
        return true;
    }
    return false;
}

// Puts the record of a nonce just issued (queued, marked unfiled) into the
// file. When the file already holds kMaxNonces records the record takes
// the place of the oldest unused one, or else the file is first compacted
// under the same lock, the oldest unused nonces going first. A rewrite (a
// compaction, a repair) files the queued nonce with the rest. Clears the
// item's mark when its record is in the file.
void file_issued_nonce(const char *nonce) {
    NonceFileUse use;
    if (!open_nonce_file(use, O_RDWR | O_CREAT | O_SYNC, kNonceFileMode)) {
        log_open_failure(errno);
        return;
    }
    const int fd = use.fd();
    struct stat st = use.st();
    int idx = find_queued(nonce);
    const bool full = static_cast<uint64_t>(st.st_size) / kRecordSize >= kMaxNonces;
    if (idx >= 0 && is_unfiled(nonce_arr[idx]) && full &&
        reuse_oldest_unused_record(fd, st, nonce_arr[idx])) {
        set_unfiled(nonce_arr[idx], false);
    }
    if (idx >= 0 && is_unfiled(nonce_arr[idx]) && full && compaction_allowed()) {
        const RewriteOutcome outcome = merge_locked_file(fd, st, true, true, 0, true);
        note_compaction(outcome.ok);
        if (!outcome.ok) {
            syslog(LOG_WARNING, "Unable to write nonce cache file.");
        }
        struct stat now_st;
        if (fstat(fd, &now_st) == 0) {
            st = now_st;  // else the old size, at the bound, refuses the append
        }
        idx = find_queued(nonce);
    }
    if (idx >= 0 && is_unfiled(nonce_arr[idx]) && append_locked(fd, st, nonce_arr[idx])) {
        set_unfiled(nonce_arr[idx], false);
    }
    use.finish(true);
}

// The issue time of the newest queued nonce, or 0.
uint32_t newest_issue_time() {
    return q_count > 0 ? nonce_arr[(q_put_idx + nonce_arr_size - 1) % nonce_arr_size].timestamp
                       : 0;
}

// The seed is drawn under the mutex, the hash is made without it, and the
// nonce is queued and filed under it again. Should another thread have
// queued a nonce of a later second meanwhile, the nonce is made anew, so
// that the queue stays in order of issue.
void issue_nonce(char *nonce_target) {
    assert(nonce_target);
    for (;;) {
        unsigned char random_part[kRandomLen];
        random_bytes(random_part, sizeof random_part);  // a system call: outside the lock
        NonceSeed seed;
        {
            NonceLock lock;
            if (!nonce_service_initialized) {
                init_nonce_service();
            }
            seed = draw_nonce_seed(random_part);
        }
        nonce_item tmp_nonce;
        std::memset(&tmp_nonce, 0, sizeof tmp_nonce);
        print_nonce(tmp_nonce, seed);
        NonceLock lock;
        if (nonce_service_initialized && newest_issue_time() > seed.now) {
            continue;
        }
        std::memcpy(nonce_target, tmp_nonce.nonce_val, HTTP_AUTH_NONCE_SIZE);
        // Without a queue (initialisation failed) the challenge still goes
        // out, but the nonce is not remembered and will be refused.
        if (!nonce_service_initialized) {
            return;
        }
        q_purge_stale_items(seed.now);
        tmp_nonce.timestamp = seed.now;
        set_unfiled(tmp_nonce, true);
        q_put_last(&tmp_nonce);
        file_issued_nonce(tmp_nonce.nonce_val);
        compaction_check();
        return;
    }
}

}  // namespace

}  // namespace http_auth

extern "C" {

void get_new_nonce_val_intern(char *nonce_target) { http_auth::issue_nonce(nonce_target); }

}  // extern "C"

namespace http_auth {

// ===========================================================================
// Judging nonces
// ===========================================================================
namespace {

// expired: the queue holds the nonce but the nonce file no longer does.
// unavailable: the nonce file, which holds (or may hold) the nonce's
// counts, cannot be consulted.
enum class NonceVerdict { accepted, not_found, rejected, count_too_old, expired, unavailable };

void log_refusal(int err) {
    if (once_per_interval(refusal_limit)) {
        errno = err;
        syslog(LOG_ERR, "Nonce file %s cannot be consulted: refusing the nonce counts it may hold. %m",
               kNonceFilePath);
    }
}

// Records read while looking for one nonce's record in the file. Guarded
// by the nonce mutex (only find_user_nonce uses it).
constexpr size_t kScanChunkRecords = 32;
nonce_item scan_chunk[kScanChunkRecords];
// Records before a nonce's place in time where its record may still be.
constexpr size_t kDisorderMargin = 8;

// The issue time: exactly 8 hexadecimal digits at the start.
bool read_issue_time(const char *nonce, uint32_t *issued) {
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = nonce[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (std::isxdigit(static_cast<unsigned char>(nonce[8]))) {
        return false;
    }
    *issued = value;
    return true;
}

// The nonce-count window (RFC 2617 section 3.2.2: the server detects
// replays by the nc value): slot nc mod 100 holds the last count accepted
// there, so a count is new when its slot holds a smaller one. The binding
// is checked first, whatever the count, and a refused request changes
// nothing.
NonceVerdict judge_item(nonce_item &item, const char *user_name, int32_t nonce_count) {
    if (item.user_name[0] != '\0' &&
        std::strncmp(item.user_name, user_name, kMaxUserLen) != 0) {
        return NonceVerdict::rejected;
    }
    if (nonce_count < -1) {
        return NonceVerdict::rejected;
    }
    if (nonce_count == -1) {
        item.last_nc = -1;
    } else {
        int32_t &slot = item.nc_slots[nonce_count % HTTP_AUTH_NC_SLOTS];
        if (slot == nonce_count) {
            return NonceVerdict::rejected;
        }
        if (slot > nonce_count) {
            return NonceVerdict::count_too_old;
        }
        slot = nonce_count;
        item.last_nc = std::max(item.last_nc, nonce_count);
    }
    if (item.user_name[0] == '\0') {
        copy_user_name(item.user_name, user_name);
    }
    return NonceVerdict::accepted;
}

// Reads records [first, end) of the open file into scan_chunk; the number
// of complete records read, or -1 (logged).
ssize_t read_chunk(int fd, size_t first, size_t end) {
    const ssize_t got =
        pread_retrying(fd, scan_chunk, (end - first) * kRecordSize, offset_of(first));
    if (got < 0) {
        syslog(LOG_ERR, "Could not read %s. %m", kNonceFilePath);
        return -1;
    }
    return got / static_cast<ssize_t>(kRecordSize);
}

// First record of the window whose timestamp is not below ts, taking the
// file as sorted by time (a rewrite sorts it, appends keep it nearly so);
// false when a timestamp cannot be read.
bool lower_bound_by_time(int fd, const FileWindow &w, uint32_t ts, size_t *pos) {
    size_t lo = w.base;
    size_t hi = w.end;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        uint32_t mid_ts;
        if (pread_retrying(fd, &mid_ts, sizeof mid_ts, offset_of(mid)) != sizeof mid_ts) {
            return false;
        }
        if (mid_ts < ts) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *pos = lo;
    return true;
}

// Looks for the record of item from record `from` on, chunk by chunk,
// until a chunk holds only later seconds. Its offset, -1 when not seen,
// -2 on a read failure.
off_t scan_forward(int fd, size_t from, size_t records, const nonce_item &item,
                   nonce_item *record) {
    for (size_t first = from; first < records; first += kScanChunkRecords) {
        const ssize_t got = read_chunk(fd, first, std::min(records, first + kScanChunkRecords));
        if (got < 0) {
            return -2;
        }
        bool earlier_seen = false;
        for (ssize_t i = 0; i < got; ++i) {
            if (same_nonce(scan_chunk[i].nonce_val, item.nonce_val)) {
                *record = scan_chunk[i];
                return offset_of(first + static_cast<size_t>(i));
            }
            earlier_seen |= scan_chunk[i].timestamp <= item.timestamp;
        }
        if (!earlier_seen) {
            break;
        }
    }
    return -1;
}

// Every record of the window, newest first.
off_t scan_all(int fd, const FileWindow &w, const nonce_item &item, nonce_item *record) {
    for (size_t end = w.end; end > w.base;) {
        const size_t first = end - w.base > kScanChunkRecords ? end - kScanChunkRecords : w.base;
        const ssize_t got = read_chunk(fd, first, end);
        if (got < 0) {
            return -1;
        }
        for (ssize_t i = got; i-- > 0;) {
            if (same_nonce(scan_chunk[i].nonce_val, item.nonce_val)) {
                *record = scan_chunk[i];
                return offset_of(first + static_cast<size_t>(i));
            }
        }
        end = first;
    }
    return -1;
}

// Offset of the record of item's nonce in the open, locked file (read
// into *record), or -1. The records are searched near the nonce's issue
// time first, a few records before it too since appends of neighbouring
// seconds may cross; only when that misses is the whole window read.
off_t search_record(int fd, const FileWindow &w, const nonce_item &item, nonce_item *record) {
    size_t pos = 0;
    if (lower_bound_by_time(fd, w, item.timestamp, &pos)) {
        const size_t from = pos > w.base + kDisorderMargin ? pos - kDisorderMargin : w.base;
        const off_t found = scan_forward(fd, from, w.end, item, record);
        if (found != -1) {
            return found < 0 ? -1 : found;
        }
    }
    return scan_all(fd, w, item, record);
}

// The record is first looked for where it was last seen (by an append, a
// merge or an earlier search of this process); only when it has moved
// (another process rewrote the file) is the file searched.
off_t find_record(int fd, const struct stat &st, const nonce_item &item, nonce_item *record) {
    const FileWindow w = window_of(st);
    const uint32_t hint = known_record(item.nonce_val);
    if (hint != kNoRecord && hint >= w.base && hint < w.end &&
        pread_retrying(fd, record, kRecordSize, offset_of(hint)) ==
            static_cast<ssize_t>(kRecordSize) &&
        same_nonce(record->nonce_val, item.nonce_val)) {
        return offset_of(hint);
    }
    const off_t found = search_record(fd, w, item, record);
    if (found >= 0) {
        note_record(item.nonce_val, static_cast<uint32_t>(found / static_cast<off_t>(kRecordSize)));
    }
    return found;
}

bool write_record(int fd, off_t offset, const nonce_item &item) {
    if (pwrite_retrying(fd, &item, kRecordSize, offset) < 0) {
        syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        return false;
    }
    return sync_or_log(fd);
}

// A nonce whose record never reached the file is judged by the queue
// alone, and its record is appended when the use is accepted, so that from
// then on the whole device shares it.
NonceVerdict judge_unfiled(int fd, const struct stat *st, nonce_item &item, const char *user_name,
                           int32_t nonce_count) {
    const NonceVerdict verdict = judge_item(item, user_name, nonce_count);
    if (verdict == NonceVerdict::accepted && fd >= 0 && append_locked(fd, *st, item)) {
        set_unfiled(item, false);
    }
    return verdict;
}

// Judges the queue item together with its record in the nonce file, under
// the file's lock: the state that any process accepted is seen, and what
// this judgement accepts is in the file before another process can look.
// A record that the file no longer holds was dropped as stale by the
// rewrite of a process with a shorter lifetime (a fuller queue), and the
// counts accepted for it went with it: the nonce has expired here too.
// When the file cannot be consulted (removed, no descriptor left, refused)
// only a nonce known never to have reached it is judged by the queue.
NonceVerdict judge_with_record(int idx, const char *user_name, int32_t nonce_count) {
    char text[HTTP_AUTH_NONCE_SIZE];
    std::memcpy(text, nonce_arr[idx].nonce_val, sizeof text);
    NonceFileUse use;
    if (!open_nonce_file(use, O_RDWR | O_SYNC)) {
        if (is_unfiled(nonce_arr[idx])) {
            return judge_unfiled(-1, nullptr, nonce_arr[idx], user_name, nonce_count);
        }
        log_refusal(errno);
        return NonceVerdict::unavailable;
    }
    // Opening may have repaired the file, and with it replaced the queue.
    idx = q_find_nonce_in_q(text);
    if (idx < 0) {
        return NonceVerdict::expired;
    }
    const int fd = use.fd();
    const struct stat &st = use.st();
    nonce_item &item = nonce_arr[idx];
    NonceVerdict verdict = NonceVerdict::expired;
    bool wrote = false;
    nonce_item record;
    const off_t offset = find_record(fd, st, item, &record);
    if (offset >= 0) {
        set_unfiled(item, false);
        merge_nonce_state(item, record);
        verdict = judge_item(item, user_name, nonce_count);
        wrote = std::memcmp(&item, &record, kRecordSize) != 0;
        if (wrote) {
            write_record(fd, offset, item);
        }
    } else if (is_unfiled(item)) {
        verdict = judge_unfiled(fd, &st, item, user_name, nonce_count);
        wrote = true;
    }
    use.finish(wrote);
    return verdict;
}

// Judges a nonce for user_name with nonce_count (-1: no count). Looks in
// the queue, then (logging "Found wanted data in nonce file. OK!" at
// informational priority when it is found there) in the nonce file. The
// queue item and the nonce's record in the file are brought together
// under the file's lock; an accepted count and a new binding are written
// back to the record before the lock is released; a nonce whose record
// has left the file has expired. Only a nonce whose record never reached
// the file is judged by the queue alone (and filed once accepted); while
// the file cannot be consulted every other nonce is unavailable (logged,
// at most once per 10 s). A nonce bound to another user is rejected
// whatever the count; a refused request changes nothing.
NonceVerdict find_user_nonce(const char *user_name, const char *nonce, int32_t nonce_count) {
    assert(nonce_arr);
    int idx = q_find_nonce_in_q(nonce);
    if (idx < 0) {
        // Issued by another process, or by this one before a merge
        // dropped it: the file knows.
        merge_wanted = nonce;
        merge_trimmed = false;
        const bool consulted = refresh_from_file(false, false);
        merge_wanted = nullptr;
        idx = q_find_nonce_in_q(nonce);
        if (idx < 0) {
            if (!consulted) {
                log_refusal(errno);
                return NonceVerdict::unavailable;
            }
            // Under a flood the merge keeps only the newest nonces: one
            // that was not kept has expired, it was not forged.
            return merge_trimmed ? NonceVerdict::expired : NonceVerdict::not_found;
        }
        syslog(LOG_INFO, "Found wanted data in nonce file. OK!");
    }
    return judge_with_record(idx, user_name, nonce_count);
}

http_auth_result verdict_result(NonceVerdict verdict, long long age, unsigned long now) {
    switch (verdict) {
    case NonceVerdict::accepted:
        return http_auth_ok;
    case NonceVerdict::count_too_old:
    case NonceVerdict::expired:
    case NonceVerdict::unavailable:
        return http_auth_stale_nonce;
    case NonceVerdict::rejected:
        return http_auth_bad_nonce;
    case NonceVerdict::not_found:
        break;
    }
    // Unknown: older than everything queued means it was purged.
    if (q_is_empty()) {
        return http_auth_bad_nonce;
    }
    assert(q_oldest_idx < nonce_arr_size);
    const long long oldest_age =
        static_cast<long long>(now) - static_cast<long long>(nonce_arr[q_oldest_idx].timestamp);
    return age <= oldest_age ? http_auth_bad_nonce : http_auth_stale_nonce;
}


http_auth_result validate_nonce(const char *user_name, const char *nonce, int32_t nonce_count) {
    // Required as written (strlen, not a first-byte test): the failure
    // messages quote the expressions, and logs look for those texts.
    assert(user_name);
    assert(strlen(user_name));
    assert(nonce);
    assert(strlen(nonce));
    // The text alone is judged without the mutex; a refusal here gives
    // the result that a service that cannot start gives too.
    uint32_t issued = 0;
    if (!read_issue_time(nonce, &issued)) {
        return http_auth_bad_nonce;
    }
    // Counts from 2^31 on (other than all ones, no count) lie outside the
    // window.
    if (nonce_count < -1) {
        return http_auth_bad_nonce;
    }
    // The rest under the mutex, the initialisation included: two threads
    // must not both create the queue.
    NonceLock lock;
    if (!nonce_service_initialized) {
        init_nonce_service();
        if (!nonce_service_initialized) {
            return http_auth_bad_nonce;
        }
    }
    const unsigned long now = get_uptime_intern();
    const long long age = static_cast<long long>(now) - static_cast<long long>(issued);
    if (age < 0 || age > static_cast<long long>(lifetime_for_count(q_count))) {
        return http_auth_stale_nonce;
    }
    return verdict_result(find_user_nonce(user_name, nonce, nonce_count), age, now);
}

}  // namespace

}  // namespace http_auth

extern "C" {

http_auth_result validate_nonce_intern(const char *user_name, const char *nonce,
                                       int32_t nonce_count) {
    return http_auth::validate_nonce(user_name, nonce, nonce_count);
}

}  // extern "C"

namespace http_auth {

// ===========================================================================
// Starting and ending the nonce service
// ===========================================================================
namespace {

// Logged once per process and interval: the service is set up again after
// a failure, at each challenge.
LogLimit nonce_dir_limit;
LogLimit init_failure_limit;

// A directory that cannot be made (a server that is not root, a /run it
// may not write) is treated like a refused one: nonces are per process,
// and Digest keeps working.
void create_nonce_dir() {
    if (mkdir(kNonceDirPath, kNonceDirMode) != 0 && errno != EEXIST) {
        nonce_dir_refused = true;
        if (once_per_interval(nonce_dir_limit)) {
            syslog(LOG_ERR, "Could not create directory %s. %m", kNonceDirPath);
        }
        return;
    }
    // Whoever else can write the directory could replace the nonce file
    // and so reopen used nonce counts: such a directory (or anything that
    // is not a directory of this user) is refused, and the nonce file is
    // not used.
    const int fd =
        open_intern(kNonceDirNoSlash, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    close_nonce_fd(fd);
    nonce_dir_refused = !ok;
    if (!ok && once_per_interval(nonce_dir_limit)) {
        syslog(LOG_ERR,
               "Refusing directory %s: it must be a directory of this user that no one else can "
               "write. Nonces are not shared between processes.",
               kNonceDirPath);
    }
}

// A process that serves one request (a CGI program) issues at most one
// nonce and never reaches the compaction check of the issuing path, so the
// file would only grow. Each process therefore also compacts at start when
// the file holds more than twice as many records as are fresh, with some
// slack so that a small file is not rewritten by every process.

void compact_at_start() {
    constexpr uint64_t kStartCompactionSlack = 50;
    if (count_nonce_records() > 2 * static_cast<uint64_t>(q_count) + kStartCompactionSlack) {
        ___refresh_cache_update_file(true);
    }
}

}  // namespace

int create_nonce_queue() {
    NonceLock lock;
    invalidate_queue_index();
    q_oldest_idx = 0;
    q_put_idx = 0;
    q_count = 0;
    publish_q_count();
    std::free(nonce_arr);
    nonce_arr = static_cast<nonce_item *>(
        nonce_arr_realloc(nullptr, kNonceQueueInitialSize * kRecordSize));
    if (nonce_arr == nullptr) {
        nonce_arr_size = 0;
        syslog(LOG_ERR, "Could not initialize HTTP Authentication lib. Allocation error: %m");
        return -1;
    }
    std::memset(nonce_arr, 0, kNonceQueueInitialSize * kRecordSize);
    nonce_arr_size = kNonceQueueInitialSize;
    ___refresh_cache_update_file(false);
    return 0;
}

void forget_nonce_file() {
    NonceLock lock;
    forget_kept_file();
}

void free_nonce_queue() {
    NonceLock lock;
    forget_kept_file();
    invalidate_queue_index();
    std::free(nonce_arr);
    nonce_arr = nullptr;
    nonce_arr_size = 0;
    q_oldest_idx = 0;
    q_put_idx = 0;
    q_count = 0;
    publish_q_count();
    nonce_service_initialized = false;
}

int reset_nonce_queue() {
    NonceLock lock;
    const bool was_initialized = nonce_service_initialized;
    free_nonce_queue();
    const int res = create_nonce_queue();
    nonce_service_initialized = res == 0 && was_initialized;
    return res;
}

int init_nonce_service() {
    NonceLock lock;
    if (nonce_service_initialized) {
        return 0;
    }
    create_nonce_dir();
    if (create_nonce_queue() != 0) {
        if (once_per_interval(init_failure_limit)) {
            syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
        }
        return -1;
    }
    nonce_service_initialized = true;
    compact_at_start();
    return 0;
}

}  // namespace http_auth
