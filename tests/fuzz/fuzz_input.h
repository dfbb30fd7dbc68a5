// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: the input as an exactly sized, NUL-terminated
// heap text, so that AddressSanitizer reports a read one byte past its end.
#ifndef HTTP_AUTH_FUZZ_INPUT_H
#define HTTP_AUTH_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzzing {

// An owned heap copy of bytes with a NUL after them, nothing more. The text
// ends at the first NUL of the input, as a C caller's string would.
class HeapText {
public:
    HeapText(const void *bytes, size_t size)
        : text_(static_cast<char *>(std::malloc(size + 1))), size_(size) {
        if (text_ == nullptr) {
            std::abort();
        }
        if (size > 0) {
            std::memcpy(text_, bytes, size);
        }
        text_[size] = '\0';
    }
    ~HeapText() { std::free(text_); }
    HeapText(const HeapText &) = delete;
    HeapText &operator=(const HeapText &) = delete;

    char *get() const { return text_; }
    // Bytes held before the final NUL (the input's size, NULs included).
    size_t size() const { return size_; }
    size_t length() const { return std::strlen(text_); }

private:
    char *text_;
    size_t size_;
};

// An uninitialised heap buffer of exactly size bytes. Size 0 still gets an
// address (malloc(0) is unique here), and ASan flags any access to it.
class HeapBuffer {
public:
    explicit HeapBuffer(size_t size)
        : buffer_(static_cast<char *>(std::malloc(size))), size_(size) {
        if (buffer_ == nullptr) {
            std::abort();
        }
    }
    ~HeapBuffer() { std::free(buffer_); }
    HeapBuffer(const HeapBuffer &) = delete;
    HeapBuffer &operator=(const HeapBuffer &) = delete;

    char *get() const { return buffer_; }
    unsigned char *bytes() const { return reinterpret_cast<unsigned char *>(buffer_); }
    size_t size() const { return size_; }

private:
    char *buffer_;
    size_t size_;
};

// Stops the process with a message when a property that must always hold
// does not: the fuzzer then reports the input like a crash.
inline void require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzzing

#endif
