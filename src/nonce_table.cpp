// SPDX-License-Identifier: MIT
// The nonce table's records: issuing a nonce into a slot, judging a
// nonce's count and binding with atomic operations, and the lifetimes
// that the table's counters give. Nothing here takes a lock or makes a
// system call but the bounded wait for a binding in progress.
//
// A process may be killed at any instruction: a claim it leaves is taken
// over after kAbandonedClaimSeconds, a binding it leaves makes that one
// nonce stale until it expires, and a count is taken by one compare and
// swap, so no record blocks another nonce or accepts a replay.
#include <sched.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "nonce_state.h"

// The table's records are the 588-byte records of the nonce file.
static_assert(sizeof(nonce_item) == 588, "nonce_item is one 588-byte record");
static_assert(offsetof(nonce_item, timestamp) == 0, "timestamp at 0");
static_assert(offsetof(nonce_item, last_nc) == 4, "last_nc at 4");
static_assert(offsetof(nonce_item, nc_slots) == 8, "nc_slots at 8");
static_assert(offsetof(nonce_item, nonce_val) == 408, "nonce_val at 408");
static_assert(offsetof(nonce_item, user_name) == 455, "user_name at 455");
static_assert(offsetof(nonce_item, reserved) == 584, "reserved at 584");

namespace http_auth {

void *(*nonce_mmap)(void *, size_t, int, int, int, off_t) = ::mmap;

namespace {

// ---- Atomic words of a record -------------------------------------------

// nonce_val and user_name: 44 words of 32 bits from offset 408 (records
// are 4-byte aligned: 588 is no multiple of 8): words 0 to 11 the text,
// 11 to 43 the name. Word 11 holds the last
// three bytes of the text and, in its byte 3, the first of the name.
constexpr size_t kTextOffset = offsetof(nonce_item, nonce_val);
constexpr size_t kNameWord = 11;
constexpr size_t kWords = 44;
static_assert(kTextOffset + 4 * kWords == offsetof(nonce_item, reserved), "44 words");

uint32_t *word(nonce_item &r, size_t k) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(&r) + kTextOffset + 4 * k);
}

uint32_t load(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
uint32_t relaxed(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void store(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
void put(uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
bool swap(uint32_t *p, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

uint32_t *state(nonce_item &r) { return &r.timestamp; }
int32_t *last_nc(nonce_item &r) { return &r.last_nc; }

// The 44 words a record of text bound to user (or unbound: null) holds.
struct Words {
    uint32_t w[kWords];
};

Words words_of(const char *text, const char *user) {
    unsigned char bytes[4 * kWords] = {};
    std::memcpy(bytes, text, HTTP_AUTH_NONCE_SIZE);
    if (user != nullptr) {
        std::strncpy(reinterpret_cast<char *>(bytes) + HTTP_AUTH_NONCE_SIZE, user,
                     HTTP_AUTH_USER_NAME_SIZE - 1);
    }
    Words out;
    std::memcpy(out.w, bytes, sizeof out.w);
    return out;
}

// Byte 3 of word 11 (user_name[0]) in either byte order.
uint32_t name_byte_mask() {
    const unsigned char m[4] = {0, 0, 0, 0xff};
    uint32_t v;
    std::memcpy(&v, m, 4);
    return v;
}

bool is_record(uint32_t st) { return st != 0 && (st & kClaimBit) == 0; }
uint32_t issue_time(uint32_t st) { return st & kTimeMask; }

bool is_bound(nonce_item &r) { return (load(word(r, kNameWord)) & name_byte_mask()) != 0; }

bool holds_text(nonce_item &r, const Words &want) {
    // A hash word first: most slots differ there.
    if (relaxed(word(r, 4)) != want.w[4]) {
        return false;
    }
    for (size_t k = 0; k < kNameWord; ++k) {
        if (relaxed(word(r, k)) != want.w[k]) {
            return false;
        }
    }
    return ((relaxed(word(r, kNameWord)) ^ want.w[kNameWord]) & ~name_byte_mask()) == 0;
}

// After the name's first byte was seen (acquire), its other bytes are
// complete: the binder stores that byte last.
bool holds_user(nonce_item &r, const Words &want) {
    if (((load(word(r, kNameWord)) ^ want.w[kNameWord]) & name_byte_mask()) != 0) {
        return false;
    }
    for (size_t k = kNameWord + 1; k < kWords; ++k) {
        if (relaxed(word(r, k)) != want.w[k]) {
            return false;
        }
    }
    return true;
}

// ---- Lifetime counters ----------------------------------------------------

uint64_t *bucket(uint64_t *buckets, uint32_t second) { return &buckets[second % kBuckets]; }

void bucket_add(uint64_t *buckets, uint32_t second) {
    uint64_t *b = bucket(buckets, second);
    uint64_t old = __atomic_load_n(b, __ATOMIC_RELAXED);
    for (;;) {
        const uint32_t at = static_cast<uint32_t>(old >> 32);
        uint64_t next;
        if (at == second) {
            next = old + 1;
        } else if (at < second) {
            next = static_cast<uint64_t>(second) << 32 | 1;
        } else {
            return;  // the bucket serves a later second: this one is long gone
        }
        if (__atomic_compare_exchange_n(b, &old, next, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED)) {
            return;
        }
    }
}

void raise_to(uint32_t *p, uint32_t value) {
    uint32_t old = relaxed(p);
    while (old < value &&
           !__atomic_compare_exchange_n(p, &old, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The lifetime steps: 120 s divided by 1, 2, 4, 8 and 16 as the nonces
// grow in number, so that a busy server forgets its nonces sooner.
constexpr uint32_t kSteps[] = {120, 60, 30, 15, 7};
constexpr uint32_t kStepMax[] = {100, 300, 600, 1200, UINT32_MAX};
constexpr size_t kStepCount = 5;

uint32_t lifetime_for(uint64_t count) {
    for (size_t i = 0; i < kStepCount; ++i) {
        if (count <= kStepMax[i]) {
            return kSteps[i];
        }
    }
    return kSteps[kStepCount - 1];
}

// The longest lifetime L whose nonces (those issued within L) keep L.
uint32_t settle(const uint64_t (&within)[kStepCount]) {
    for (size_t i = 0; i < kStepCount; ++i) {
        if (lifetime_for(within[i]) >= kSteps[i]) {
            return kSteps[i];
        }
    }
    return kSteps[kStepCount - 1];
}

// Adds each bucket's count to the steps whose lifetime covers its age.
void count_by_step(const uint64_t *buckets, uint32_t now, uint64_t (&within)[kStepCount]) {
    for (uint32_t b = 0; b < kBuckets; ++b) {
        const uint64_t w = __atomic_load_n(&buckets[b], __ATOMIC_RELAXED);
        const uint32_t at = static_cast<uint32_t>(w >> 32);
        const uint32_t n = static_cast<uint32_t>(w);
        if (n == 0 || at > now || now - at > kLongestLifetime) {
            continue;
        }
        for (size_t i = 0; i < kStepCount && now - at <= kSteps[i]; ++i) {
            within[i] += n;
        }
    }
}

long long oldest_within(const uint64_t *buckets, uint32_t now, uint32_t lifetime) {
    long long oldest = -1;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        const uint64_t w = __atomic_load_n(&buckets[b], __ATOMIC_RELAXED);
        const uint32_t at = static_cast<uint32_t>(w >> 32);
        if (static_cast<uint32_t>(w) != 0 && at <= now && now - at <= lifetime &&
            now - at > oldest) {
            oldest = now - at;
        }
    }
    return oldest;
}

Lifetimes compute_lifetimes(const TableControl &c, uint32_t now) {
    uint64_t all[kStepCount] = {};
    uint64_t bound[kStepCount] = {};
    count_by_step(c.issued, now, all);
    count_by_step(c.bound, now, bound);
    Lifetimes lt{settle(all), settle(bound), -1};
    const long long a = oldest_within(c.issued, now, lt.unused);
    const long long b = oldest_within(c.bound, now, lt.bound);
    lt.oldest_age = a > b ? a : b;
    return lt;
}

// The lifetimes change at most once a second for a judge's purposes; each
// thread keeps those of its last second.
struct LifetimeCache {
    const TableControl *control;
    uint32_t now;
    Lifetimes lifetimes;
};
thread_local LifetimeCache lifetime_cache{nullptr, 0, {0, 0, -1}};

// ---- Slots ------------------------------------------------------------------

nonce_item &slot(NonceTable &t, uint32_t home, uint32_t i) { return t.records[(home + i) % t.slots]; }

// Whether the slot may take a new nonce: free, abandoned by a killed
// issuer, or holding a nonce past its lifetime (or from the future).
bool reusable(nonce_item &r, uint32_t st, uint32_t now, const Lifetimes &lt) {
    if (st == 0) {
        return true;
    }
    const uint32_t at = issue_time(st);
    if (at > now) {
        return true;
    }
    if (st & kClaimBit) {
        return now - at > kAbandonedClaimSeconds;
    }
    const bool bound = (st & kBindBit) != 0 || is_bound(r);
    return now - at > (bound ? lt.bound : lt.unused);
}

bool is_unused(nonce_item &r, uint32_t st) {
    return is_record(st) && (st & kBindBit) == 0 && !is_bound(r);
}

// The claimant writes the record: every byte zero but the text, then the
// state word, released, makes it a record.
void write_record(nonce_item &r, const char *text, uint32_t now) {
    put(reinterpret_cast<uint32_t *>(last_nc(r)), 0);
    for (int32_t &nc : r.nc_slots) {
        put(reinterpret_cast<uint32_t *>(&nc), 0);
    }
    const Words w = words_of(text, nullptr);
    for (size_t k = 0; k < kWords; ++k) {
        put(word(r, k), w.w[k]);
    }
    put(reinterpret_cast<uint32_t *>(r.reserved), 0);
    store(state(r), now);
}

// ---- Judging ------------------------------------------------------------------

enum class Bind { ours, same_user, other_user, busy, gone };

// Spins while another judge binds the record; a binder that was killed
// leaves the bit, and the nonce is then busy until it expires.
constexpr int kBindSpins = 2000;
constexpr int kBindYields = 200;

void back_off(int round) {
    if (round < kBindSpins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield");
#endif
    } else {
        sched_yield();
    }
}

// Binds the record (state st0 when found) to the user of want, or tells
// who holds it.
Bind bind_or_check(NonceTable &t, nonce_item &r, uint32_t st0, const Words &want) {
    const uint32_t plain = st0 & ~kBindBit;
    for (int round = 0; round < kBindSpins + kBindYields; ++round) {
        const uint32_t st = load(state(r));
        if ((st & ~kBindBit) != plain) {
            return Bind::gone;
        }
        if (st & kBindBit) {
            back_off(round);
            continue;
        }
        if (is_bound(r)) {
            return holds_user(r, want) ? Bind::same_user : Bind::other_user;
        }
        if (!swap(state(r), st, st | kBindBit)) {
            continue;
        }
        if (is_bound(r)) {  // bound and released between the look and the swap
            store(state(r), st);
            return holds_user(r, want) ? Bind::same_user : Bind::other_user;
        }
        for (size_t k = kNameWord + 1; k < kWords; ++k) {
            put(word(r, k), want.w[k]);
        }
        store(word(r, kNameWord), want.w[kNameWord]);
        store(state(r), st);
        bucket_add(t.control->bound, issue_time(st));
        return Bind::ours;
    }
    return Bind::busy;
}

// The nonce-count window (RFC 2617 section 3.2.2: the server detects
// replays by the nc value): slot nc mod 100 holds the last count accepted
// there, so a count is new when its slot holds a smaller one. One compare
// and swap takes it: exactly one judge, device-wide, accepts a count.
NonceVerdict take_count(nonce_item &r, int32_t nonce_count) {
    uint32_t *last = reinterpret_cast<uint32_t *>(last_nc(r));
    if (nonce_count == -1) {
        put(last, static_cast<uint32_t>(-1));
        return NonceVerdict::accepted;
    }
    uint32_t *slot_word = reinterpret_cast<uint32_t *>(&r.nc_slots[nonce_count % HTTP_AUTH_NC_SLOTS]);
    uint32_t seen = relaxed(slot_word);
    for (;;) {
        const int32_t held = static_cast<int32_t>(seen);
        if (held == nonce_count) {
            return NonceVerdict::rejected;
        }
        if (held > nonce_count) {
            return NonceVerdict::count_too_old;
        }
        if (__atomic_compare_exchange_n(slot_word, &seen, static_cast<uint32_t>(nonce_count), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            break;
        }
    }
    uint32_t old = relaxed(last);
    while (static_cast<int32_t>(old) < nonce_count &&
           !__atomic_compare_exchange_n(last, &old, static_cast<uint32_t>(nonce_count), true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return NonceVerdict::accepted;
}

// The binding is checked first, whatever the count: a nonce bound to
// another user is refused and nothing changes. A count of 0 is never
// accepted (and binds nothing).
NonceVerdict judge_record(NonceTable &t, nonce_item &r, uint32_t st, const Words &want,
                          int32_t nonce_count, uint32_t age, const Lifetimes &lt) {
    const bool bound = (st & kBindBit) != 0 || is_bound(r);
    if (age > (bound ? lt.bound : lt.unused)) {
        return NonceVerdict::expired;
    }
    if (nonce_count == 0) {
        return NonceVerdict::rejected;
    }
    switch (bind_or_check(t, r, st, want)) {
    case Bind::other_user:
        return NonceVerdict::rejected;
    case Bind::busy:
        return NonceVerdict::busy;
    case Bind::gone:
        return NonceVerdict::expired;
    case Bind::ours:
    case Bind::same_user:
        break;
    }
    const NonceVerdict verdict = take_count(r, nonce_count);
    // A slot given to another nonce meanwhile: the count went to nobody.
    if ((load(state(r)) & ~kBindBit) != (st & ~kBindBit)) {
        return NonceVerdict::expired;
    }
    return verdict;
}

// The slot whose record holds text issued at `issued`, or null.
nonce_item *find_slot(NonceTable &t, const Words &want, const char *text, uint32_t issued,
                      uint32_t *st_out) {
    const uint32_t home = home_slot(text, t.slots);
    for (uint32_t i = 0; i < kWindow; ++i) {
        nonce_item &r = slot(t, home, i);
        const uint32_t st = load(state(r));
        if (is_record(st) && issue_time(st) == issued && holds_text(r, want)) {
            *st_out = st;
            return &r;
        }
    }
    return nullptr;
}

}  // namespace

Lifetimes table_lifetimes(const NonceTable &table, uint32_t now) {
    LifetimeCache &c = lifetime_cache;
    if (c.control != table.control || c.now != now) {
        c = {table.control, now, compute_lifetimes(*table.control, now)};
    }
    return c.lifetimes;
}

uint32_t table_live_count(const NonceTable &table, uint32_t now) {
    const uint32_t lifetime = compute_lifetimes(*table.control, now).unused;
    uint64_t total = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        const uint64_t w = __atomic_load_n(&table.control->issued[b], __ATOMIC_RELAXED);
        const uint32_t at = static_cast<uint32_t>(w >> 32);
        if (at <= now && now - at <= lifetime) {
            total += static_cast<uint32_t>(w);
        }
    }
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

bool table_issue(NonceTable &t, const char *text, uint32_t now) {
    const Lifetimes lt = compute_lifetimes(*t.control, now);
    const uint32_t home = home_slot(text, t.slots);
    nonce_item *oldest_unused = nullptr;
    uint32_t oldest_state = 0;
    for (uint32_t i = 0; i < kWindow; ++i) {
        nonce_item &r = slot(t, home, i);
        const uint32_t st = load(state(r));
        if (reusable(r, st, now, lt)) {
            if (swap(state(r), st, kClaimBit | now)) {
                write_record(r, text, now);
                bucket_add(t.control->issued, now);
                return true;
            }
        } else if (is_unused(r, st) &&
                   (oldest_unused == nullptr || issue_time(st) < issue_time(oldest_state))) {
            oldest_unused = &r;
            oldest_state = st;
        }
    }
    // A full window: its oldest unused nonce gives way, never one in use.
    if (oldest_unused != nullptr && swap(state(*oldest_unused), oldest_state, kClaimBit | now)) {
        raise_to(&t.control->evicted_up_to, issue_time(oldest_state) + 1);
        write_record(*oldest_unused, text, now);
        bucket_add(t.control->issued, now);
        return true;
    }
    // Not remembered: judged stale when it comes back.
    raise_to(&t.control->evicted_up_to, now + 1);
    return false;
}

void table_adopt(NonceTable &t, const nonce_item &record, uint32_t now) {
    const uint32_t at = record.timestamp;
    if (at == 0 || at > now || now - at > kLongestLifetime || (at & ~kTimeMask) != 0 ||
        strnlen(record.nonce_val, HTTP_AUTH_NONCE_SIZE) != HTTP_AUTH_NONCE_LEN) {
        return;  // stale, from the future or damaged
    }
    const uint32_t home = home_slot(record.nonce_val, t.slots);
    for (uint32_t i = 0; i < kWindow; ++i) {
        nonce_item &r = slot(t, home, i);
        if (r.timestamp == 0) {
            r = record;
            r.user_name[HTTP_AUTH_USER_NAME_SIZE - 1] = '\0';
            std::memset(r.reserved, 0, sizeof r.reserved);
            bucket_add(t.control->issued, at);
            if (r.user_name[0] != '\0') {
                bucket_add(t.control->bound, at);
            }
            return;
        }
    }
}

NonceVerdict table_judge(NonceTable &t, const char *user_name, const char *text, uint32_t issued,
                         int32_t nonce_count, uint32_t now) {
    if (strnlen(text, HTTP_AUTH_NONCE_SIZE) != HTTP_AUTH_NONCE_LEN) {
        return NonceVerdict::not_found;
    }
    const Words want = words_of(text, user_name);
    uint32_t st = 0;
    nonce_item *r = find_slot(t, want, text, issued, &st);
    if (r == nullptr) {
        return NonceVerdict::not_found;
    }
    return judge_record(t, *r, st, want, nonce_count, now - issued, table_lifetimes(t, now));
}

const nonce_item *table_find(const NonceTable &table, const char *text, uint32_t now) {
    uint32_t issued = 0;
    if (strnlen(text, HTTP_AUTH_NONCE_SIZE) != HTTP_AUTH_NONCE_LEN ||
        !read_issue_time(text, &issued) || issued > now) {
        return nullptr;
    }
    NonceTable &t = const_cast<NonceTable &>(table);
    const Words want = words_of(text, nullptr);
    uint32_t st = 0;
    nonce_item *r = find_slot(t, want, text, issued, &st);
    if (r == nullptr) {
        return nullptr;
    }
    const Lifetimes lt = compute_lifetimes(*t.control, now);
    const bool bound = (st & kBindBit) != 0 || is_bound(*r);
    return now - issued > (bound ? lt.bound : lt.unused) ? nullptr : r;
}

void table_mark_created(NonceTable &table, uint32_t now) {
    uint32_t expected = 0;
    __atomic_compare_exchange_n(&table.control->created, &expected, now + 1, false,
                                __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

void table_unmap(NonceTable &t) {
    if (t.map != nullptr) {
        munmap(t.map, t.map_size);
    }
    t = NonceTable{};
}

}  // namespace http_auth
