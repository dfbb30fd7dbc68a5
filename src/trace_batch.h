// SPDX-License-Identifier: MIT
// Module boundary of trace_batch: the trace lines of one request written
// together. A server that traces writes some ten lines per request, and
// each write(2) costs more than the line's formatting; while a TraceBatch
// lives on a thread, that thread's finished lines are collected and go out
// with one write when it ends (or when the next line would not fit). The
// bytes and their order stay those of the lines written one by one.
// Private to the library.
#ifndef HTTP_AUTH_TRACE_BATCH_H
#define HTTP_AUTH_TRACE_BATCH_H

#include <cstddef>

namespace http_auth {

class TraceBatch {
public:
    // Becomes the thread's batch, unless one is active already (a call
    // made within another call): the outer one then collects.
    TraceBatch();
    // Writes what was collected; errno is kept.
    ~TraceBatch();
    TraceBatch(const TraceBatch &) = delete;
    TraceBatch &operator=(const TraceBatch &) = delete;

    // Room for the lines of a request; a longer line is written on its
    // own, after the lines before it.
    static constexpr size_t kSize = 4096;

private:
    friend bool batch_trace_line(int fd, const char *line, size_t length);
    friend void flush_trace_batch();
    void flush();

    TraceBatch *outer_;
    int fd_ = -1;
    size_t used_ = 0;
    char text_[kSize];
};

// Takes a finished line for descriptor fd into the thread's batch: true,
// or false when no batch is active or the line is longer than a batch
// (the caller writes it; what the batch held has been written first).
bool batch_trace_line(int fd, const char *line, size_t length);
// Writes what the thread's batch holds (before a line goes out another
// way, so that the order stays).
void flush_trace_batch();

}  // namespace http_auth

#endif
