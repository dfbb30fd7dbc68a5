// SPDX-License-Identifier: MIT
// Module boundary of nonce: server nonces, the nonce queue (a ring of
// nonce_item records in order of issue) and the nonce file that the
// processes of the device share.
//
// The exported functions (get_new_nonce_val_intern, validate_nonce_intern,
// get_nonce_max_time_intern) are declared in http_auth_intern.h. What
// follows is shared with the module's tests only. The module's state is
// guarded by its own recursive mutex (in nonce.cpp): the functions that
// say so take it themselves, the others expect a caller that holds it or
// runs alone (a test). Lock order: global_mutex_intern (when a caller
// holds it), the nonce mutex, the nonce file's flock; the module never
// takes global_mutex_intern.
#ifndef HTTP_AUTH_NONCE_H
#define HTTP_AUTH_NONCE_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "http_auth.h"
#include "http_auth_intern.h"

namespace http_auth {

// Bounds under a flood of challenges (every 401 issues a nonce): the queue
// of a process and the nonce file hold at most kMaxNonces nonces (5.9 MB
// of records); when either is full the oldest unused nonces go first. A
// merge keeps at most kMergeKeep, so that a compacted file has room for
// kMaxNonces - kMergeKeep appends before it is compacted again. A rewrite
// cut short by a kill may leave up to kMaxNonces + kMergeKeep records
// until the next writer repairs it.
inline constexpr uint32_t kMaxNonces = 10000;
inline constexpr uint32_t kMergeKeep = 7500;

// ---- Process-wide state (guarded by the nonce mutex) --------------------

// The ring: nonce_arr_size entries, q_count items from q_oldest_idx on;
// q_put_idx is where the next item goes. Null before initialisation.
extern nonce_item *nonce_arr;
extern uint32_t nonce_arr_size;
extern uint32_t q_oldest_idx;
extern uint32_t q_put_idx;
extern int32_t q_count;
// q_count as of its last change, stored under the nonce mutex after each
// change and read without it (the lifetime of a nonce depends on it).
extern std::atomic<int32_t> q_count_published;
// Set by init_nonce_service, cleared when the queue is freed.
extern bool nonce_service_initialized;
// Nonces issued since the nonce file was last compacted.
extern int32_t issued_since_check;
// Called (when set) between the steps of a rewrite of the nonce file:
// 1 marked, 2 new content appended, 3 copied to the front, 4 cut. Tests
// end a process there.
extern void (*nonce_rewrite_step_hook)(int step);
// Allocates, grows and shrinks nonce_arr (std::realloc; tests replace it
// to make the allocation fail).
extern void *(*nonce_arr_realloc)(void *, size_t);

// ---- Nonce queue --------------------------------------------------------

uint32_t q_get_next_idx(uint32_t current_idx);
bool q_is_wrapped();
// Appends a copy; grows the ring first when the put would leave no free
// entry, and drops the oldest item when it cannot grow.
void q_put_last(const nonce_item *element_to_put);
void q_discard_first();
// Position of the item whose nonce_val is nonce (46 characters), or -1.
int q_find_nonce_in_q(const char *nonce);
// Drops the items older than the lifetime, then shrinks a sparse ring.
void q_purge_stale_items(unsigned long now_time);
// Creating the queue (capacity 3, then the nonce file is merged in),
// freeing it (clears the initialised flag) and resetting it (free and
// create, keeping the flag; the flag is cleared when the creation fails so
// that nobody reads a missing queue). All take the mutex. 0 or -1.
int create_nonce_queue();
void free_nonce_queue();
int reset_nonce_queue();

// Closes the nonce file's handle, which a process otherwise keeps open
// for its life (and renews after fork); the next use opens it by its path
// again. Takes the mutex; free_nonce_queue does it too.
void forget_nonce_file();

// Creates /var/run/httpd/ and the queue, and sets the initialised flag:
// 0, or -1 (logged). Takes the mutex.
int init_nonce_service();

// ---- Nonce file ---------------------------------------------------------

// One write or read call, repeated only while it is interrupted; 0
// without a call for a negative descriptor.
ssize_t nonce_file_write(int fd, const void *buffer, size_t length);
ssize_t nonce_file_read(int fd, void *buffer, size_t length);

// Exactly size bytes of fd read into a new malloc'd buffer (free() it),
// or null (logged) for size 0, no memory or a short read.
nonce_item *read_nonce_file_exactly(int fd, size_t size);
// All complete records of the nonce file in a new malloc'd buffer, or
// null when the file is missing, empty or unreadable; *count set to the
// number of records (a partial record at the end is ignored). Takes the
// mutex.
nonce_item *read_nonce_records(uint32_t *count);
// Number of complete records in the nonce file; 0 on any failure. Takes
// the mutex.
uint32_t count_nonce_records();
// Opens the nonce file with flags (O_CREAT, O_WRONLY and O_SYNC required)
// and mode and writes length bytes of data under its flock; 0, or -1
// (logged). Without truncate the data goes after the last complete record
// (a partial record left by a short write is cut off). With truncate the
// data becomes the whole content, written so that a kill at any moment
// leaves every old or new record in the file (see the rewrite in
// nonce.cpp). The file is never opened through a final symlink, never
// waited for (a FIFO), and used only when it is a regular file of this
// user. Initialises the nonce service when needed. Takes the mutex.
int write_nonce_file(const void *data, size_t length, int flags, mode_t mode,
                              bool truncate);
// Appends one record for a newly issued nonce: 0 or -1.
int append_nonce_record(const nonce_item &item);

// Reads the nonce file, merges it into the queue and, with update,
// rewrites the file with the merged list, all under one flock hold (a
// failed rewrite is logged). Requires the queue. Takes the mutex.
void merge_nonce_file(bool update);

}  // namespace http_auth

#endif
