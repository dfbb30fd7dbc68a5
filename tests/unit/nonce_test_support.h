// SPDX-License-Identifier: MIT
// Helpers shared by the nonce service's tests: crafted nonce items, the
// nonce file's raw records, the ring in order, memory shared with forked
// children, and children with mounts of their own.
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
#include "nonce_items.h"

namespace nonce_test {

using testing_support::kNoncePath;

// The size of one record of the nonce file.
constexpr size_t kRecord = sizeof(nonce_item);

inline void init_service() { ASSERT_EQ(http_auth::init_nonce_service(), 0); }

inline uint32_t uptime() { return static_cast<uint32_t>(get_uptime_intern()); }

inline std::string text_of(const nonce_item &item) { return item.nonce_val; }

inline std::string bytes_of(const std::vector<nonce_item> &items) {
    return std::string(reinterpret_cast<const char *>(items.data()),
                       items.size() * sizeof(nonce_item));
}

// Writes the nonce file from records, then any extra bytes.
inline void write_records(const std::vector<nonce_item> &items, const std::string &extra = "") {
    testing_support::write_file(kNoncePath, bytes_of(items) + extra, 0600);
}

// The complete records of the nonce file.
inline std::vector<nonce_item> file_records() {
    const std::string raw = testing_support::read_file(kNoncePath);
    std::vector<nonce_item> items(raw.size() / sizeof(nonce_item));
    std::memcpy(items.data(), raw.data(), items.size() * sizeof(nonce_item));
    return items;
}

inline std::vector<std::string> file_nonces() {
    std::vector<std::string> out;
    for (const auto &item : file_records()) {
        out.push_back(item.nonce_val);
    }
    return out;
}

// The queue's items from the oldest on.
inline std::vector<nonce_item> ring() {
    std::vector<nonce_item> out;
    uint32_t idx = http_auth::q_oldest_idx;
    for (int32_t i = 0; i < http_auth::q_count; ++i) {
        out.push_back(http_auth::nonce_arr[idx]);
        idx = (idx + 1) % http_auth::nonce_arr_size;
    }
    return out;
}

inline std::vector<std::string> ring_nonces() {
    std::vector<std::string> out;
    for (const auto &item : ring()) {
        out.push_back(item.nonce_val);
    }
    return out;
}

inline std::vector<uint32_t> ring_timestamps() {
    std::vector<uint32_t> out;
    for (const auto &item : ring()) {
        out.push_back(item.timestamp);
    }
    return out;
}

inline const nonce_item *queued(const std::string &nonce) {
    const int idx = http_auth::q_find_nonce_in_q(nonce.c_str());
    return idx < 0 ? nullptr : &http_auth::nonce_arr[idx];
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
