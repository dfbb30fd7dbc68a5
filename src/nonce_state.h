// SPDX-License-Identifier: MIT
// Private state of the nonce module, shared by its sources only: the
// nonce table (the records, the control block after them, and the mapping
// that holds both), the verdicts of a judgement, and the calls between
// the sources. Calls run one way: nonce_service -> nonce_table /
// nonce_local -> nonce_value.
//
// The table is one fixed array of nonce_item records, found by the hash
// of a nonce's text: a nonce lives in one of the kWindow slots from its
// home slot on. Every access to a record in the table goes through the
// atomic word helpers below, so that processes sharing the table (and the
// threads of each) never race on plain memory:
// - timestamp is the record's state word: 0 free, the issue time for a
//   record, with kClaimBit while an issuer writes the record, or with
//   kBindBit while a judge binds it to its first user;
// - nonce_val and user_name together are the 22 aligned 64-bit words from
//   offset 408 to 583; the word at 448 holds the last 7 bytes of the nonce
//   text and the first byte of the user name, which is stored last when a
//   user is bound, so that a reader who sees it sees the whole name;
// - last_nc and each nc slot are 32-bit atomic words.
#ifndef HTTP_AUTH_NONCE_STATE_H
#define HTTP_AUTH_NONCE_STATE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "http_auth_intern.h"

namespace http_auth {

// The bound of the table: 10,000 records (5.9 MB) for the whole device.
inline constexpr uint32_t kMaxNonces = 10000;
inline constexpr size_t kRecordSize = sizeof(nonce_item);
// Slots of a table that a process keeps for itself when the shared one
// cannot be used.
inline constexpr uint32_t kLocalSlots = 2048;
// Slots a nonce may live in, from its home slot on.
inline constexpr uint32_t kWindow = 16;
// Seconds of issue that the lifetime counters remember (more than the
// longest lifetime, 120 s).
inline constexpr uint32_t kBuckets = 128;
inline constexpr uint32_t kLongestLifetime = 120;

// Bits of the state word above any uptime (2^30 s is 34 years).
inline constexpr uint32_t kClaimBit = 0x80000000u;
inline constexpr uint32_t kBindBit = 0x40000000u;
inline constexpr uint32_t kTimeMask = 0x3fffffffu;
// An issuer that holds a claim longer than this was killed.
inline constexpr uint32_t kAbandonedClaimSeconds = 2;

// After the records: what the table's users share besides them. Every
// field starts zero (a new file is zero-filled) and is used atomically.
struct TableControl {
    // Per second of issue (second << 32 | count): nonces issued, and nonces
    // bound to a user. The lifetimes come from them.
    uint64_t issued[kBuckets];
    uint64_t bound[kBuckets];
    // Uptime + 1 when the table was made: a nonce issued before it was
    // held by a table that is gone.
    uint32_t created;
    // The latest issue time of a live nonce that lost its slot (or never
    // got one): such nonces are stale, not bad.
    uint32_t evicted_up_to;
    uint32_t reserved[14];
};

// A table in use: records and control block, mapped shared from the
// nonce file or private to this process.
struct NonceTable {
    nonce_item *records = nullptr;
    TableControl *control = nullptr;
    uint32_t slots = 0;
    void *map = nullptr;
    size_t map_size = 0;
    bool shared = false;
    dev_t dev = 0;  // the file's identity, for a shared table
    ino_t ino = 0;
};

// The bytes of a shared table's file.
inline constexpr size_t table_file_size(uint32_t slots) {
    return static_cast<size_t>(slots) * kRecordSize + sizeof(TableControl);
}

// ---- nonce_value: the text of a nonce --------------------------------------

// The issue time: exactly 8 hexadecimal digits at the start.
bool read_issue_time(const char *nonce, uint32_t *issued);
// A new nonce text (46 characters and a NUL) issued at now.
void make_nonce_text(uint32_t now, char (&text)[HTTP_AUTH_NONCE_SIZE]);
// Home slot of a nonce text (46 characters) in a table of `slots`.
uint32_t home_slot(const char *text, uint32_t slots);

// ---- nonce_table: records in a table ----------------------------------------

// busy: a binding left by a killed process; expired: found, but past its
// lifetime (or its slot was given to another nonce meanwhile).
enum class NonceVerdict { accepted, not_found, rejected, count_too_old, busy, expired };

// Lifetimes as the table's counters give them at now: of an unused
// nonce (by the number of all nonces), of a bound one (by the number of
// bound nonces), and the age of the oldest live nonce (-1 none).
struct Lifetimes {
    uint32_t unused;
    uint32_t bound;
    long long oldest_age;
};
Lifetimes table_lifetimes(const NonceTable &table, uint32_t now);
// Nonces issued within the lifetime of unused ones.
uint32_t table_live_count(const NonceTable &table, uint32_t now);

// Writes a new record (every byte zero but timestamp and nonce_val) for
// text into a free or expired slot of its window, else in the place of
// its oldest unused nonce. False when every slot of the window holds a
// nonce in use (nothing changed but the eviction mark).
bool table_issue(NonceTable &table, const char *text, uint32_t now);
// Copies a record of an older process into the table (start only).
void table_adopt(NonceTable &table, const nonce_item &record, uint32_t now);
// Judges text (issued at `issued`, not after now) for user_name with
// nonce_count (-1 none). No lock, no system call.
NonceVerdict table_judge(NonceTable &table, const char *user_name, const char *text,
                         uint32_t issued, int32_t nonce_count, uint32_t now);
// The record of text while it is live, or null (for tests).
const nonce_item *table_find(const NonceTable &table, const char *text, uint32_t now);
// Marks a table as made now.
void table_mark_created(NonceTable &table, uint32_t now);

// ---- nonce_file: the shared table's file ---------------------------------------

enum class SharedOutcome { mapped, no_directory, refused, failed };
// Maps /var/run/httpd/nonces (making it when missing, adopting the
// records of an older layout), after checking the directory and the file.
// no_directory: /var/run/httpd/ cannot be made (logged); refused: the
// directory or file is not this user's alone (logged); failed: the table
// could not be made or mapped (errno tells why, not logged).
SharedOutcome open_shared_table(NonceTable &table, uint32_t now);
// Whether the nonce file still names the mapped table (a stat).
bool shared_table_current(const NonceTable &table);

// Unmaps the table (shared or local).
void table_unmap(NonceTable &table);

// ---- nonce_local: a table of this process only --------------------------------

// 0, or -1 when no memory can be mapped.
int open_local_table(NonceTable &table, uint32_t now);

// Makes every mapping of the module (tests make it fail).
extern void *(*nonce_mmap)(void *, size_t, int, int, int, off_t);

}  // namespace http_auth

#endif
