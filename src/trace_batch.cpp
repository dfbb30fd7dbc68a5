// SPDX-License-Identifier: MIT
// The trace lines of one request written together (see trace_batch.h).
#include "trace_batch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace http_auth {

namespace {

// The thread's active batch: one pointer of thread-local storage, the
// batch itself lives on the stack of the call that made it.
thread_local TraceBatch *active_batch = nullptr;

// write(2) until all is out, resumed after a signal; a failure drops the
// rest, as for a single line.
void write_all(int fd, const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

TraceBatch::TraceBatch() : outer_(active_batch) {
    if (outer_ == nullptr) {
        active_batch = this;
    }
}

TraceBatch::~TraceBatch() {
    if (outer_ == nullptr) {
        flush();
        active_batch = nullptr;
    }
}

void TraceBatch::flush() {
    if (used_ > 0) {
        const int saved_errno = errno;
        write_all(fd_, text_, used_);
        errno = saved_errno;
        used_ = 0;
    }
}

bool batch_trace_line(int fd, const char *line, size_t length) {
    TraceBatch *batch = active_batch;
    if (batch == nullptr) {
        return false;
    }
    if (batch->used_ > 0 && (batch->fd_ != fd || length > TraceBatch::kSize - batch->used_)) {
        batch->flush();
    }
    if (length > TraceBatch::kSize) {
        return false;
    }
    batch->fd_ = fd;
    std::memcpy(batch->text_ + batch->used_, line, length);
    batch->used_ += length;
    return true;
}

void flush_trace_batch() {
    if (active_batch != nullptr) {
        active_batch->flush();
    }
}

}  // namespace http_auth
