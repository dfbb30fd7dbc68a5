// SPDX-License-Identifier: MIT
// The byte buffer of the digest password file's content, shared by the
// file's I/O (digest_file) and the cache (user_digests).
#ifndef HTTP_AUTH_DIGEST_BUFFER_H
#define HTTP_AUTH_DIGEST_BUFFER_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace http_auth::digest_file {

using BufferAllocator = void *(*)(size_t count, size_t size);

// A growing byte buffer for the file's content, wiped when it goes away
// (the content holds HA1 values).
class Buffer {
public:
    Buffer() = default;
    // A buffer of the cache itself takes its memory like the entry arrays,
    // through the allocator that *allocator holds at the time (tests
    // replace it); others through malloc.
    explicit constexpr Buffer(const BufferAllocator *allocator) : allocator_(allocator) {}
    ~Buffer() {
        if (data_ != nullptr) {
            explicit_bzero(data_, capacity_);
            std::free(data_);
            data_ = nullptr;
            size_ = capacity_ = 0;
        }
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;

    std::string_view view() const { return std::string_view(data_, size_); }
    char *data() { return data_; }

    // Room for at least `more` further bytes; false without memory.
    bool reserve(size_t more) {
        if (capacity_ - size_ >= more) {
            return true;
        }
        size_t wanted = capacity_ * 2 > size_ + more ? capacity_ * 2 : size_ + more;
        auto *grown = static_cast<char *>(allocator_ != nullptr ? (*allocator_)(wanted, 1)
                                                                : std::malloc(wanted));
        if (grown == nullptr) {
            return false;
        }
        if (data_ != nullptr) {
            std::memcpy(grown, data_, size_);
            explicit_bzero(data_, capacity_);
            std::free(data_);
        }
        data_ = grown;
        capacity_ = wanted;
        return true;
    }
    char *end() { return data_ + size_; }
    size_t room() const { return capacity_ - size_; }
    void grow_by(size_t count) { size_ += count; }

    // Appends the bytes; false without memory.
    bool append(const void *bytes, size_t count) {
        if (!reserve(count)) {
            return false;
        }
        if (count > 0) {
            std::memcpy(end(), bytes, count);
        }
        grow_by(count);
        return true;
    }
    void swap(Buffer &other) {
        std::swap(allocator_, other.allocator_);
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    // Wiped and freed; empty again.
    void release() {
        Buffer gone(allocator_);
        swap(gone);
    }

private:
    const BufferAllocator *allocator_ = nullptr;
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace http_auth::digest_file

#endif
