// SPDX-License-Identifier: MIT
// A hash index of user names for the user stores (user_list, user_digests):
// a lookup, an insertion and a removal cost O(1) whatever the number of
// users, so that loading n users costs O(n).
//
// Open addressing with linear probing in a power-of-two table that is at
// most half full; removal shifts the following slots back, so no tombstones
// build up. A slot holds the name's hash and a reference to the owner's
// entry (an array position or a pointer), never the name: the owner's
// matches(ref) compares the names. The table grows by doubling; when the
// memory for it cannot be had the index becomes unusable (and empty) and
// the owner searches its entries itself until it releases the index, so an
// allocation failure costs speed, never a result.
//
// Not thread-safe: each owner guards its index with global_mutex_intern.
// Memory comes from user_index_allocator and goes back with free; no C++
// runtime is involved.
#ifndef HTTP_AUTH_USER_INDEX_H
#define HTTP_AUTH_USER_INDEX_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace http_auth {

// FNV-1a over the name's bytes, then MurmurHash3's finaliser, so that the
// low bits that pick a slot depend on every byte.
uint32_t user_name_hash(std::string_view name);

// Test seams, shared by every index. The allocator has calloc's contract;
// tests install one that fails. The hash function (user_name_hash) may be
// replaced by one that collides, while no index holds names.
using UserIndexAllocator = void *(*)(size_t count, size_t size);
extern UserIndexAllocator user_index_allocator;
extern uint32_t (*user_index_hash)(std::string_view name);

// Ref is the owner's reference to an entry; Ref{} (0, null) marks an empty
// slot and is never stored.
template <typename Ref>
class UserIndex {
public:
    UserIndex() = default;
    ~UserIndex() { release(); }
    UserIndex(const UserIndex &) = delete;
    UserIndex &operator=(const UserIndex &) = delete;

    void swap(UserIndex &other) {
        UserIndex tmp;
        tmp.take(*this);
        take(other);
        other.take(tmp);
    }

    // False once memory ran out: the index holds nothing then, and the
    // owner searches its entries, until release().
    bool usable() const { return !failed_; }

    // The reference of the name's slot for which matches(ref) is true, or
    // Ref{}.
    template <typename Matches>
    Ref find(std::string_view name, const Matches &matches) const {
        if (slots_ == nullptr) {
            return Ref{};
        }
        const uint32_t hash = user_index_hash(name);
        for (uint32_t s = hash & mask_; slots_[s].ref != Ref{}; s = (s + 1) & mask_) {
            if (slots_[s].hash == hash && matches(slots_[s].ref)) {
                return slots_[s].ref;
            }
        }
        return Ref{};
    }

    // Adds ref under name (ref not null, not in the index yet). False when
    // the table could not grow: the index is unusable then.
    bool insert(std::string_view name, Ref ref) {
        if (failed_ || !make_room()) {
            return false;
        }
        put(user_index_hash(name), ref);
        return true;
    }

    // Removes ref, indexed under name; nothing when it is not there.
    void erase(std::string_view name, Ref ref) {
        if (slots_ == nullptr) {
            return;
        }
        uint32_t s = user_index_hash(name) & mask_;
        while (slots_[s].ref != ref) {
            if (slots_[s].ref == Ref{}) {
                return;
            }
            s = (s + 1) & mask_;
        }
        // Each later slot of the run moves into the hole unless its home
        // lies after the hole (cyclically), where a lookup would miss it.
        uint32_t hole = s;
        for (uint32_t j = (hole + 1) & mask_; slots_[j].ref != Ref{}; j = (j + 1) & mask_) {
            const uint32_t home = slots_[j].hash & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --used_;
    }

    // Empty and usable again; the memory is freed.
    void release() {
        std::free(slots_);
        slots_ = nullptr;
        mask_ = 0;
        used_ = 0;
        failed_ = false;
    }

private:
    struct Slot {
        uint32_t hash;
        Ref ref;
    };
    static constexpr uint32_t kMinSlots = 16;

    void take(UserIndex &other) {
        slots_ = other.slots_;
        mask_ = other.mask_;
        used_ = other.used_;
        failed_ = other.failed_;
        other.slots_ = nullptr;
        other.mask_ = 0;
        other.used_ = 0;
        other.failed_ = false;
    }

    void put(uint32_t hash, Ref ref) {
        uint32_t s = hash & mask_;
        while (slots_[s].ref != Ref{}) {
            s = (s + 1) & mask_;
        }
        slots_[s] = Slot{hash, ref};
        ++used_;
    }

    // Room for one more name with the table at most half full.
    bool make_room() {
        const uint64_t slots = slots_ == nullptr ? 0 : uint64_t{mask_} + 1;
        if (2 * (uint64_t{used_} + 1) <= slots) {
            return true;
        }
        const uint64_t grown = slots == 0 ? kMinSlots : 2 * slots;
        auto *fresh = grown > UINT32_MAX ? nullptr
                                         : static_cast<Slot *>(user_index_allocator(
                                               static_cast<size_t>(grown), sizeof(Slot)));
        if (fresh == nullptr) {
            release();
            failed_ = true;
            return false;
        }
        Slot *old = slots_;
        slots_ = fresh;
        mask_ = static_cast<uint32_t>(grown - 1);
        used_ = 0;
        for (uint64_t s = 0; s < slots; ++s) {
            if (old[s].ref != Ref{}) {
                put(old[s].hash, old[s].ref);
            }
        }
        std::free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    uint32_t mask_ = 0;  // slot count - 1
    uint32_t used_ = 0;
    bool failed_ = false;
};

}  // namespace http_auth

#endif
