// Server nonces (RFC 2617 section 3.2.1): issuing and judging them, the
// nonce queue that remembers them, and the nonce file through which the
// processes of the device share them.
//
// The nonce file is a plain array of nonce_item records. Every access
// holds an exclusive flock on it, always taken after global_mutex_intern.
// A count or binding accepted by any process is written into the nonce's
// record before the lock is released, so the nonce-count window of a nonce
// holds for the whole device, not just for the process that issued it; a
// nonce whose record has left the file has expired for every process.
#include "nonce.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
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
#include "lock.h"

// The queue's records are the nonce file's records byte for byte.
static_assert(sizeof(nonce_item) == 588, "nonce_item is one 588-byte file record");
static_assert(offsetof(nonce_item, timestamp) == 0, "timestamp at 0");
static_assert(offsetof(nonce_item, last_nc) == 4, "last_nc at 4");
static_assert(offsetof(nonce_item, nc_slots) == 8, "nc_slots at 8");
static_assert(offsetof(nonce_item, nonce_val) == 408, "nonce_val at 408");
static_assert(offsetof(nonce_item, user_name) == 455, "user_name at 455");
static_assert(offsetof(nonce_item, reserved) == 584, "reserved at 584");

namespace http_auth {

nonce_item *nonce_arr = nullptr;
uint32_t nonce_arr_size = 0;
uint32_t q_oldest_idx = 0;
uint32_t q_put_idx = 0;
int32_t q_count = 0;
bool nonce_service_initialized = false;
int32_t issued_since_check = 0;
void *(*nonce_arr_realloc)(void *, size_t) = std::realloc;

}  // namespace http_auth

namespace {

using namespace http_auth;

constexpr size_t kRecordSize = sizeof(nonce_item);
constexpr size_t kNonceLen = HTTP_AUTH_NONCE_LEN;
constexpr size_t kSerialLen = 12;
constexpr size_t kMaxUserLen = HTTP_AUTH_USER_NAME_SIZE - 1;

// Lifetime by queue length: 120 s divided by 1, 2, 4, 8 and 16 as the
// queue fills, so that a busy server forgets its nonces sooner.
struct LifetimeStep {
    int32_t max_count;
    uint32_t seconds;
};
constexpr LifetimeStep kLifetimeSteps[] = {
    {100, 120}, {300, 60}, {600, 30}, {1200, 15}, {INT32_MAX, 7}};

// Serial number of the device, read once per process; empty until then,
// which also means that random() has not been seeded yet.
char serial_number[kSerialLen + 1] = {};

// Records read while looking for one nonce's record in the file. Guarded
// by global_mutex_intern (only find_user_nonce uses it).
constexpr size_t kScanChunkRecords = 32;
nonce_item scan_chunk[kScanChunkRecords];
// Records before a nonce's place in time where its record may still be.
constexpr size_t kDisorderMargin = 8;

// ---- System calls ------------------------------------------------------

// Read and write calls are repeated while they are interrupted.
using http_auth::retry_interrupted;

ssize_t pread_retrying(int fd, void *buffer, size_t length, off_t offset) {
    return retry_interrupted([&] { return pread(fd, buffer, length, offset); });
}

ssize_t pwrite_retrying(int fd, const void *buffer, size_t length, off_t offset) {
    return retry_interrupted([&] { return pwrite(fd, buffer, length, offset); });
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

bool unlock_nonce_fd(int fd, bool after_write) {
    if (flock_intern(fd, LOCK_UN) == 0) {
        return true;
    }
    if (after_write) {
        syslog(LOG_ERR, "Could not unlock file %s. %m", kNonceFilePath);
    } else {
        syslog(LOG_ERR, "Could not unlock %s. %m", kNonceFilePath);
    }
    return false;
}

// Opens the nonce file and takes its exclusive lock: the descriptor, or
// -1. A file that does not open (normally: it does not exist yet) reads
// as no records, without a message.
int open_locked_nonce_file(int flags) {
    const int fd = open_intern(kNonceFilePath, flags | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (flock_intern(fd, LOCK_EX) != 0) {
        syslog(LOG_ERR, "Could not lock %s. %m", kNonceFilePath);
        close_nonce_fd(fd);
        return -1;
    }
    return fd;
}

// A short write (a full file system, a writer killed in a rewrite) leaves
// a partial record at the end. Readers ignore it, but every later append
// would follow it and sit outside the 588-byte grid, unreadable: cut it
// off.
void cut_partial_record(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size % static_cast<off_t>(kRecordSize) != 0) {
        if (ftruncate(fd, st.st_size - st.st_size % static_cast<off_t>(kRecordSize)) != 0) {
            syslog(LOG_INFO, "Could not truncate %s. %m", kNonceFilePath);
        }
    }
}

// The steps of a write under the lock: truncate (then write from the
// start) or put an append back on the record grid, write, fsync. Only a
// negative write result is a failure.
bool write_locked(int fd, const void *data, size_t length, bool truncate) {
    if (truncate && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
        syslog(LOG_INFO, "Could not truncate %s. %m", kNonceFilePath);
        return false;
    }
    if (!truncate) {
        cut_partial_record(fd);
    }
    const ssize_t written = nonce_file_write(fd, data, length);
    if (written < 0) {
        syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        return false;
    }
    if (static_cast<size_t>(written) < length) {
        cut_partial_record(fd);
    }
    if (fsync(fd) != 0) {
        syslog(LOG_ERR, "Could not sync file %s. %m", kNonceFilePath);
        return false;
    }
    return true;
}

// All complete records of the open, locked file, or null.
nonce_item *read_locked_records(int fd, uint32_t *count) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "Could not fstat %s. %m", kNonceFilePath);
        return nullptr;
    }
    const uint64_t records = static_cast<uint64_t>(st.st_size) / kRecordSize;
    // The file is read with one read call, which returns at most SSIZE_MAX.
    if (records == 0 || records > UINT32_MAX ||
        static_cast<uint64_t>(st.st_size) > static_cast<uint64_t>(SSIZE_MAX)) {
        return nullptr;
    }
    nonce_item *buffer = ___read_nonce_file(fd, static_cast<size_t>(st.st_size));
    *count = static_cast<uint32_t>(records);
    return buffer;
}

int create_nonce_dir() {
    if (mkdir(kNonceDirPath, kNonceDirMode) == 0 || errno == EEXIST) {
        return 0;
    }
    syslog(LOG_ERR, "Could not create directory %s. %m", kNonceDirPath);
    return -1;
}

// ---- Queue helpers -----------------------------------------------------

nonce_item &queue_item(uint32_t ring_pos) {
    return nonce_arr[(static_cast<uint64_t>(q_oldest_idx) + ring_pos) % nonce_arr_size];
}

bool same_nonce(const char *a, const char *b) {
    return std::strncmp(a, b, HTTP_AUTH_NONCE_SIZE) == 0;
}

bool has_nonce_length(const char *text) {
    return strnlen(text, HTTP_AUTH_NONCE_SIZE) == kNonceLen;
}

void copy_user_name(char *target, const char *user_name) {
    std::strncpy(target, user_name, kMaxUserLen);
    target[kMaxUserLen] = '\0';
}

// ---- Merging the file with the queue -----------------------------------

struct MergeState {
    nonce_item *merged;  // room for the file's records and the queue
    uint32_t merged_count;
    bool rewrite;  // the file should be rewritten with the merged list
    bool replace;  // the queue should be replaced by the merged list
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

// A queue item of the current second meets its record in the merged list:
// both end up with the fresher state. An item that the file does not hold
// is not carried into the merged list.
void merge_queue_item(const nonce_item &item, nonce_item *second_start, uint32_t in_second,
                      MergeState &st) {
    for (uint32_t j = 0; j < in_second; ++j) {
        nonce_item &record = second_start[j];
        if (!same_nonce(record.nonce_val, item.nonce_val)) {
            continue;
        }
        nonce_item combined = item;
        merge_nonce_state(combined, record);
        st.rewrite |= std::memcmp(&combined, &record, kRecordSize) != 0;
        st.replace |= std::memcmp(&combined, &item, kRecordSize) != 0;
        record = combined;
        return;
    }
}

bool queue_second_holds(uint32_t first, uint32_t end, const char *nonce_val) {
    for (uint32_t p = first; p < end; ++p) {
        if (same_nonce(queue_item(p).nonce_val, nonce_val)) {
            return true;
        }
    }
    return false;
}

// Positions of the first fresh record (in order) and the first fresh
// queue item. Before a lifetime has passed since system start nothing can
// be stale. Stale records make the file worth rewriting.
void skip_stale(const nonce_item *records, const uint32_t *order, uint32_t valid,
                unsigned long now, uint32_t lifetime, uint32_t *i_f, uint32_t *i_q,
                MergeState &st) {
    *i_f = 0;
    *i_q = 0;
    if (now < lifetime) {
        return;
    }
    const unsigned long stale_up_to = now - lifetime;
    while (*i_f < valid && records[order[*i_f]].timestamp <= stale_up_to) {
        ++*i_f;
    }
    st.rewrite |= *i_f > 0;
    while (*i_q < static_cast<uint32_t>(q_count) && queue_item(*i_q).timestamp <= stale_up_to) {
        ++*i_q;
    }
}

// Walks the fresh records (in timestamp order) and the fresh queue items
// together, one second at a time, up to now: the records of a second are
// copied to the merged list, then the queue items of that second meet
// their records there.
void merge_fresh(const nonce_item *records, const uint32_t *order, uint32_t valid,
                 unsigned long now, uint32_t lifetime, MergeState &st) {
    uint32_t i_f;
    uint32_t i_q;
    skip_stale(records, order, valid, now, lifetime, &i_f, &i_q, st);
    const uint32_t queued = static_cast<uint32_t>(q_count);
    while (i_f < valid || i_q < queued) {
        const uint32_t t = std::min(i_f < valid ? records[order[i_f]].timestamp : UINT32_MAX,
                                    i_q < queued ? queue_item(i_q).timestamp : UINT32_MAX);
        if (t > now) {
            break;
        }
        uint32_t q_end = i_q;
        while (q_end < queued && queue_item(q_end).timestamp == t) {
            ++q_end;
        }
        const uint32_t second_start = st.merged_count;
        for (; i_f < valid && records[order[i_f]].timestamp == t; ++i_f) {
            const nonce_item &record = records[order[i_f]];
            st.merged[st.merged_count++] = record;
            st.replace |= !queue_second_holds(i_q, q_end, record.nonce_val);
        }
        for (; i_q < q_end; ++i_q) {
            merge_queue_item(queue_item(i_q), st.merged + second_start,
                             st.merged_count - second_start, st);
        }
    }
}

// The queue becomes the merged list; when the ring cannot grow to hold it,
// the queue keeps its items.
void replace_queue(const nonce_item *merged, uint32_t count) {
    while (nonce_arr_size <= count) {
        if (increase_cache_size() != 0) {
            return;
        }
    }
    std::memcpy(nonce_arr, merged, static_cast<size_t>(count) * kRecordSize);
    q_oldest_idx = 0;
    q_put_idx = count;
    q_count = static_cast<int32_t>(count);
}

// ---- Issuing -----------------------------------------------------------

void seed_once() {
    if (serial_number[0] == '\0') {
        get_serial_number_intern(serial_number, sizeof serial_number);
        srandom(get_random_seed_intern());
    }
}

// nonce = hex8(time) "Y" usec6 first31hex(MD5(time serial random)).
// The time is the uptime (not the wall clock), so a nonce's age can be
// read from the nonce itself.
void print_nonce(nonce_item &tmp_nonce, uint32_t now, long usec) {
    unsigned char input[4 + kSerialLen + 4];
    const int32_t r = static_cast<int32_t>(random());
    std::memcpy(input, &now, 4);
    std::memcpy(input + 4, serial_number, kSerialLen);
    std::memcpy(input + 4 + kSerialLen, &r, 4);
    MD5_CTX ctx;
    unsigned char digest[HTTP_AUTH_MD5_LEN];
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    MD5Init_intern(&ctx);
    MD5Update_intern(&ctx, input, sizeof input);
    MD5Final_intern(digest, &ctx);
    byte_vect_to_hex_intern(digest, hex);
    // 8 + 1 + 6 + 32 characters do not fit the 47-byte field: the nonce
    // keeps only the first 31 hash digits.
    char text[64];
    std::snprintf(text, sizeof text, "%08lxY%06ld%s", static_cast<unsigned long>(now), usec, hex);
    std::memcpy(tmp_nonce.nonce_val, text, kNonceLen);
    tmp_nonce.nonce_val[kNonceLen] = '\0';
    assert(strlen(tmp_nonce.nonce_val) == ((8 + (1 + 6) + 32) - 1));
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

// ---- Judging -----------------------------------------------------------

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

off_t offset_of(size_t record) {
    return static_cast<off_t>(record) * static_cast<off_t>(kRecordSize);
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

// First record whose timestamp is not below ts, taking the file as sorted
// by time (a rewrite sorts it, appends keep it nearly so); false when a
// timestamp cannot be read.
bool lower_bound_by_time(int fd, size_t records, uint32_t ts, size_t *pos) {
    size_t lo = 0;
    size_t hi = records;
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

// Every record, newest first.
off_t scan_all(int fd, size_t records, const nonce_item &item, nonce_item *record) {
    for (size_t end = records; end > 0;) {
        const size_t first = end > kScanChunkRecords ? end - kScanChunkRecords : 0;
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
// seconds may cross; only when that misses is the whole file read.
off_t find_record(int fd, const nonce_item &item, nonce_item *record) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "Could not fstat %s. %m", kNonceFilePath);
        return -1;
    }
    const size_t records = static_cast<size_t>(
        std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / kRecordSize, SIZE_MAX));
    size_t pos = 0;
    if (lower_bound_by_time(fd, records, item.timestamp, &pos)) {
        const size_t from = pos > kDisorderMargin ? pos - kDisorderMargin : 0;
        const off_t found = scan_forward(fd, from, records, item, record);
        if (found != -1) {
            return found < 0 ? -1 : found;
        }
    }
    return scan_all(fd, records, item, record);
}

bool write_record(int fd, off_t offset, const nonce_item &item) {
    if (pwrite_retrying(fd, &item, kRecordSize, offset) < 0) {
        syslog(LOG_ERR, "Failed to write %s. %m", kNonceFilePath);
        return false;
    }
    if (fsync(fd) != 0) {
        syslog(LOG_ERR, "Could not sync file %s. %m", kNonceFilePath);
        return false;
    }
    return true;
}

// Judges the queue item together with its record in the nonce file, under
// the file's lock: the state that any process accepted is seen, and what
// this judgement accepts is in the file before another process can look.
// A record that the file no longer holds was dropped as stale by the
// rewrite of a process with a shorter lifetime (a fuller queue), and the
// counts accepted for it went with it: the nonce has expired here too.
// Only when the file cannot be opened or locked does the queue alone
// decide.
NonceVerdict judge_with_record(nonce_item &item, const char *user_name, int32_t nonce_count) {
    const int fd = open_locked_nonce_file(O_RDWR | O_SYNC);
    if (fd < 0) {
        return judge_item(item, user_name, nonce_count);
    }
    NonceVerdict verdict = NonceVerdict::expired;
    bool wrote = false;
    nonce_item record;
    const off_t offset = find_record(fd, item, &record);
    if (offset >= 0) {
        merge_nonce_state(item, record);
        verdict = judge_item(item, user_name, nonce_count);
        wrote = std::memcmp(&item, &record, kRecordSize) != 0;
        if (wrote) {
            write_record(fd, offset, item);
        }
    }
    unlock_nonce_fd(fd, wrote);
    close_nonce_fd(fd);
    return verdict;
}

http_auth_result verdict_result(NonceVerdict verdict, long long age, unsigned long now) {
    switch (verdict) {
    case NonceVerdict::accepted:
        return http_auth_ok;
    case NonceVerdict::count_too_old:
    case NonceVerdict::expired:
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

struct RewriteOutcome {
    bool attempted;  // the merge asked for a rewrite and update was set
    bool ok;
};

// Reads the open, locked nonce file, merges it into the queue and, with
// update, rewrites it with the merged list.
RewriteOutcome merge_locked_file(int fd, bool update, bool writable, int open_errno) {
    uint32_t count = 0;
    nonce_item *records = read_locked_records(fd, &count);
    if (records == nullptr) {
        return {false, true};
    }
    nonce_item *merged = nullptr;
    uint32_t merged_count = 0;
    sync_cache(records, count, &merged, &merged_count);
    std::free(records);
    RewriteOutcome outcome{merged != nullptr && update, true};
    if (outcome.attempted && writable) {
        outcome.ok = write_locked(fd, merged, merged_count * kRecordSize, true);
    } else if (outcome.attempted) {
        errno = open_errno;
        syslog(LOG_ERR, "Could not open file %s. %m", kNonceFilePath);
        outcome.ok = false;
    }
    std::free(merged);
    return outcome;
}

}  // namespace

namespace http_auth {

// ---- Nonce queue -------------------------------------------------------

uint32_t q_get_next_idx(uint32_t current_idx) {
    assert(nonce_arr);
    assert(nonce_arr_size);
    assert((unsigned)current_idx < nonce_arr_size);
    return (current_idx + 1) % nonce_arr_size;
}

bool q_is_empty() {
    if (q_count == 0) {
        assert(q_oldest_idx == q_put_idx);
        return true;
    }
    assert(q_oldest_idx != q_put_idx);
    return false;
}

bool q_is_full() {
    GlobalLock lock;
    return static_cast<uint32_t>(q_count) == nonce_arr_size;
}

bool q_is_wrapped() { return q_oldest_idx > q_put_idx; }

void q_put_last(const nonce_item *element_to_put) {
    assert(element_to_put);
    assert(nonce_arr);
    assert(q_put_idx < nonce_arr_size);
    assert(!q_is_full());
    // Keep one entry free after the put: growing is cheaper than telling
    // a full ring from an empty one.
    if (static_cast<uint64_t>(q_count) + 1 >= nonce_arr_size && increase_cache_size() != 0) {
        q_discard_first();
    }
    const uint32_t idx = q_put_idx;
    nonce_arr[idx] = *element_to_put;
    assert(strlen(nonce_arr[idx].nonce_val) == ((8 + (1 + 6) + 32) - 1));
    q_put_idx = q_get_next_idx(q_put_idx);
    ++q_count;
}

void q_discard_first() {
    assert(nonce_arr);
    assert(q_oldest_idx < nonce_arr_size);
    if (q_count > 0) {
        q_oldest_idx = q_get_next_idx(q_oldest_idx);
        --q_count;
    }
}

int q_find_nonce_in_q(const char *nonce) {
    assert(nonce_arr);
    if (!has_nonce_length(nonce)) {
        return -1;
    }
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
    const uint32_t lifetime = get_nonce_max_time_intern();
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

int increase_cache_size() {
    GlobalLock lock;
    assert(nonce_arr);
    const uint32_t old_dim = nonce_arr_size;
    const uint32_t new_dim = calculate_increased_dim_intern(old_dim);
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
    std::memset(nonce_arr + old_dim, 0, static_cast<size_t>(added) * kRecordSize);
    if (q_is_wrapped()) {
        // The older part, up to the old end, moves to the new end so that
        // the ring stays contiguous in ring order.
        const uint32_t tail = old_dim - q_oldest_idx;
        std::memmove(nonce_arr + q_oldest_idx + added, nonce_arr + q_oldest_idx,
                     static_cast<size_t>(tail) * kRecordSize);
        q_oldest_idx += added;
    }
    nonce_arr_size = new_dim;
    return 0;
}

int decrease_cache_size() {
    assert(nonce_arr);
    if (q_is_wrapped()) {
        return 0;
    }
    if (q_is_empty()) {
        return reset_nonce_queue();
    }
    if (q_oldest_idx != 0) {
        std::memmove(nonce_arr, nonce_arr + q_oldest_idx,
                     static_cast<size_t>(q_count) * kRecordSize);
        q_oldest_idx = 0;
        q_put_idx = static_cast<uint32_t>(q_count);
    }
    const uint32_t new_dim = q_put_idx + 10;
    void *shrunk = nonce_arr_realloc(nonce_arr, static_cast<size_t>(new_dim) * kRecordSize);
    if (shrunk == nullptr) {
        syslog(LOG_ERR, "Failed to re-allocate nonce cache!");
        return -1;
    }
    nonce_arr = static_cast<nonce_item *>(shrunk);
    nonce_arr_size = new_dim;
    assert(!q_is_full());
    assert(!q_is_wrapped());
    assert(q_oldest_idx == 0);
    return 0;
}

// A process that serves one request (a CGI program) issues at most one
// nonce and never reaches the compaction check of the issuing path, so the
// file would only grow. Each process therefore also compacts at start when
// the file holds more than twice as many records as are fresh, with some
// slack so that a small file is not rewritten by every process.
namespace {
void compact_at_start() {
    constexpr uint64_t kStartCompactionSlack = 50;
    if (count_nonce_records() > 2 * static_cast<uint64_t>(q_count) + kStartCompactionSlack) {
        ___refresh_cache_update_file(true);
    }
}
}  // namespace

int create_nonce_queue() {
    GlobalLock lock;
    q_oldest_idx = 0;
    q_put_idx = 0;
    q_count = 0;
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

void free_nonce_queue() {
    GlobalLock lock;
    std::free(nonce_arr);
    nonce_arr = nullptr;
    nonce_arr_size = 0;
    q_oldest_idx = 0;
    q_put_idx = 0;
    q_count = 0;
    nonce_service_initialized = false;
}

int reset_nonce_queue() {
    GlobalLock lock;
    const bool was_initialized = nonce_service_initialized;
    free_nonce_queue();
    const int res = create_nonce_queue();
    nonce_service_initialized = res == 0 && was_initialized;
    return res;
}

int init_nonce_service() {
    GlobalLock lock;
    if (nonce_service_initialized) {
        return 0;
    }
    if (create_nonce_dir() != 0 || create_nonce_queue() != 0) {
        syslog(LOG_ERR, "Could not properly initialize HTTP Authentication internal data.");
        return -1;
    }
    nonce_service_initialized = true;
    compact_at_start();
    return 0;
}

// ---- Nonce file --------------------------------------------------------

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

nonce_item *read_nonce_records(uint32_t *count) {
    *count = 0;
    const int fd = open_locked_nonce_file(O_RDONLY);
    if (fd < 0) {
        return nullptr;
    }
    nonce_item *records = read_locked_records(fd, count);
    unlock_nonce_fd(fd, false);
    close_nonce_fd(fd);
    if (records == nullptr) {
        *count = 0;
    }
    return records;
}

uint32_t count_nonce_records() {
    GlobalLock lock;
    const int fd = open_locked_nonce_file(O_RDONLY);
    if (fd < 0) {
        return 0;
    }
    struct stat st;
    uint32_t records = 0;
    if (fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "Could not fstat %s. %m", kNonceFilePath);
    } else {
        records = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(st.st_size) / kRecordSize, UINT32_MAX));
    }
    if (!unlock_nonce_fd(fd, false)) {
        records = 0;
    }
    close_nonce_fd(fd);
    return records;
}

int ___write_op_on_nonce_file(const void *data, size_t length, int flags, mode_t mode,
                              bool truncate) {
    assert((flags & 0100));
    assert((flags & 01));
    assert((flags & 010000));
    GlobalLock lock;
    if (!nonce_service_initialized) {
        init_nonce_service();
    }
    const int fd = open_intern_w_mode(kNonceFilePath, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        syslog(LOG_ERR, "Could not open file %s. %m", kNonceFilePath);
        return -1;
    }
    bool ok = flock_intern(fd, LOCK_EX) == 0;
    if (!ok) {
        syslog(LOG_ERR, "Could not lock %s. %m", kNonceFilePath);
    }
    ok = ok && write_locked(fd, data, length, truncate);
    ok = ok && unlock_nonce_fd(fd, true);
    ok = close_nonce_fd(fd) && ok;
    return ok ? 0 : -1;
}

int append_nonce_record(const nonce_item &item) {
    return ___write_op_on_nonce_file(&item, kRecordSize, O_WRONLY | O_CREAT | O_APPEND | O_SYNC,
                                     kNonceFileMode, false);
}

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

void sync_cache(const nonce_item *records, uint32_t count, nonce_item **merged,
                uint32_t *merged_count) {
    assert(nonce_arr);
    *merged = nullptr;
    *merged_count = 0;
    const unsigned long now = get_uptime_intern();
    const uint32_t lifetime = get_nonce_max_time_intern();
    // One block: the merged list, then the file's order. The sizes are
    // checked: a 32-bit size_t cannot hold every file's.
    const size_t room = static_cast<size_t>(count) + nonce_arr_size;
    size_t block_size = 0;
    void *block = nullptr;
    if (room >= count &&
        !__builtin_mul_overflow(room, kRecordSize + sizeof(uint32_t), &block_size)) {
        block = std::malloc(block_size);
    } else {
        errno = ENOMEM;
    }
    if (block == nullptr) {
        syslog(LOG_ERR, "Allocation error: %m");
        return;
    }
    MergeState st{static_cast<nonce_item *>(block), 0, false, false};
    uint32_t *order = reinterpret_cast<uint32_t *>(st.merged + room);
    const uint32_t valid = order_records(records, count, order, st);
    merge_fresh(records, order, valid, now, lifetime, st);
    if (st.replace) {
        replace_queue(st.merged, st.merged_count);
    }
    if (!st.rewrite) {
        std::free(block);
        return;
    }
    *merged = st.merged;
    *merged_count = st.merged_count;
}

int ___refresh_cache_update_file(bool update) {
    assert(nonce_arr);
    // With update, the lock is held from the read to the end of the
    // rewrite: a record appended in between would be truncated away. A
    // file that cannot be written is still merged.
    int fd = update ? open_locked_nonce_file(O_RDWR | O_SYNC) : -1;
    const int open_errno = errno;
    const bool writable = fd >= 0;
    if (!writable) {
        fd = open_locked_nonce_file(O_RDONLY);
    }
    if (fd < 0) {
        return 0;
    }
    const RewriteOutcome outcome = merge_locked_file(fd, update, writable, open_errno);
    const bool released = unlock_nonce_fd(fd, outcome.attempted);
    const bool closed = close_nonce_fd(fd);
    if (outcome.attempted && !(outcome.ok && released && closed)) {
        syslog(LOG_WARNING, "Unable to write nonce cache file.");
    }
    return 0;
}

NonceVerdict find_user_nonce(const char *user_name, const char *nonce, int32_t nonce_count) {
    assert(nonce_arr);
    int idx = q_find_nonce_in_q(nonce);
    if (idx < 0) {
        // Issued by another process, or by this one before a merge
        // dropped it: the file knows.
        ___refresh_cache_update_file(false);
        idx = q_find_nonce_in_q(nonce);
        if (idx < 0) {
            return NonceVerdict::not_found;
        }
        syslog(LOG_INFO, "Found wanted data in nonce file. OK!");
    }
    return judge_with_record(nonce_arr[idx], user_name, nonce_count);
}

}  // namespace http_auth

extern "C" {

void get_new_nonce_val_intern(char *nonce_target) {
    assert(nonce_target);
    GlobalLock lock;
    if (!nonce_service_initialized) {
        init_nonce_service();
    }
    seed_once();
    nonce_item tmp_nonce;
    std::memset(&tmp_nonce, 0, sizeof tmp_nonce);
    const uint32_t now = static_cast<uint32_t>(get_uptime_intern());
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    if (nonce_service_initialized) {
        q_purge_stale_items(now);
    }
    print_nonce(tmp_nonce, now, static_cast<long>(tv.tv_usec));
    std::memcpy(nonce_target, tmp_nonce.nonce_val, HTTP_AUTH_NONCE_SIZE);
    // Without a queue (initialisation failed) the challenge still goes
    // out, but the nonce is not remembered and will be refused.
    if (!nonce_service_initialized) {
        return;
    }
    tmp_nonce.timestamp = now;
    q_put_last(&tmp_nonce);
    append_nonce_record(tmp_nonce);
    compaction_check();
}

http_auth_result validate_nonce_intern(const char *user_name, const char *nonce,
                                       int32_t nonce_count) {
    assert(user_name);
    assert(strlen(user_name));
    assert(nonce);
    assert(strlen(nonce));
    // All under the mutex, the initialisation included: two threads must
    // not both create the queue.
    GlobalLock lock;
    if (!nonce_service_initialized) {
        init_nonce_service();
        if (!nonce_service_initialized) {
            return http_auth_bad_nonce;
        }
    }
    uint32_t issued = 0;
    if (!read_issue_time(nonce, &issued)) {
        return http_auth_bad_nonce;
    }
    // Counts from 2^31 on (other than all ones, no count) lie outside the
    // window.
    if (nonce_count < -1) {
        return http_auth_bad_nonce;
    }
    const unsigned long now = get_uptime_intern();
    const long long age = static_cast<long long>(now) - static_cast<long long>(issued);
    if (age < 0 || age > static_cast<long long>(get_nonce_max_time_intern())) {
        return http_auth_stale_nonce;
    }
    return verdict_result(find_user_nonce(user_name, nonce, nonce_count), age, now);
}

uint32_t get_nonce_max_time_intern(void) {
    GlobalLock lock;
    for (const LifetimeStep &step : kLifetimeSteps) {
        if (q_count <= step.max_count) {
            return step.seconds;
        }
    }
    return kLifetimeSteps[std::size(kLifetimeSteps) - 1].seconds;
}

}  // extern "C"
