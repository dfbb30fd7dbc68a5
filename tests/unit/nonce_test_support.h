// SPDX-License-Identifier: MIT
// Helpers shared by the nonce service's tests: crafted nonce items, the
// nonce file's raw records, a nonce's record in the table, memory shared
// with forked children, and children with mounts of their own.
#ifndef HTTP_AUTH_NONCE_TEST_SUPPORT_H
#define HTTP_AUTH_NONCE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"
#include "nonce.h"
#include "nonce_state.h"
#include "nonce_items.h"

namespace nonce_test {

using testing_support::kNoncePath;

// The size of one record of the nonce table.
constexpr size_t kRecord = sizeof(nonce_item);
// The nonce file: the table's records, then its control block.
constexpr size_t kTableRecords = 10000;

inline void init_service() { ASSERT_EQ(http_auth::init_nonce_service(), 0); }

inline uint32_t uptime() { return static_cast<uint32_t>(get_uptime_intern()); }

inline std::string bytes_of(const std::vector<nonce_item> &items) {
    return std::string(reinterpret_cast<const char *>(items.data()),
                       items.size() * sizeof(nonce_item));
}

// Writes a nonce file of the older layout: records one after another,
// then any extra bytes.
inline void write_records(const std::vector<nonce_item> &items, const std::string &extra = "") {
    testing_support::write_file(kNoncePath, bytes_of(items) + extra, 0600);
}

// The records of the nonce file that hold a nonce.
inline std::vector<nonce_item> file_records() {
    const std::string raw = testing_support::read_file(kNoncePath);
    std::vector<nonce_item> items;
    for (size_t at = 0; at + sizeof(nonce_item) <= raw.size() && items.size() < kTableRecords;
         at += sizeof(nonce_item)) {
        nonce_item item;
        std::memcpy(&item, raw.data() + at, sizeof item);
        if (item.timestamp != 0) {
            items.push_back(item);
        }
    }
    return items;
}

inline std::vector<std::string> file_nonces() {
    std::vector<std::string> out;
    for (const auto &item : file_records()) {
        out.push_back(item.nonce_val);
    }
    return out;
}

// The nonce's record in the table while it lives, or null.
inline const nonce_item *queued(const std::string &nonce) {
    return http_auth::find_nonce_record(nonce.c_str());
}

inline std::string issue() {
    char nonce[HTTP_AUTH_NONCE_SIZE];
    get_new_nonce_val_intern(nonce);
    return nonce;
}

inline http_auth_result validate(const std::string &user, const std::string &nonce, int32_t nc) {
    return validate_nonce_intern(user.c_str(), nonce.c_str(), nc);
}

// Memory that forked children share with the test process (T must be
// trivially constructible: the pages start zeroed).
template <typename T>
class Shared {
public:
    Shared() {
        void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("mmap");
        }
        value_ = static_cast<T *>(p);  // zero-filled by mmap
    }
    ~Shared() { munmap(value_, sizeof(T)); }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;
    T &operator*() { return *value_; }
    T *operator->() { return value_; }

private:
    T *value_;
};

// Runs fn in a forked child with a private copy of the mounts, so that
// what it unmounts or remounts stays its own.
inline int run_with_own_mounts(const std::function<int()> &fn) {
    return testing_support::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::perror("unshare mounts");
            return 250;
        }
        return fn();
    });
}

// Remounts /run read-only (in a child of run_with_own_mounts).
inline bool make_run_read_only() {
    return mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

}  // namespace nonce_test

#endif
