// SPDX-License-Identifier: MIT
// Trace lines: formatted on the stack and written with one write(2), so
// that lines of several threads or processes interleave only line by line.
#include "trace.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core.h"
#include "fd.h"
#include "trace_batch.h"

namespace {

// Lines up to the size of the stream's own buffer for an unbuffered
// stderr, which fprintf also formats on the stack; a longer line goes
// through the stream.
constexpr size_t kTraceLineSize = 8192;
// "HTTP_Auth[" and "] : ", the fixed text around the process id.
constexpr char kTraceStart[] = "HTTP_Auth[";
constexpr char kTraceAfterPid[] = "] : ";

// Appends text of length bytes when it fits with room for a NUL.
bool put_text(char *line, size_t &used, const char *text, size_t length) {
    if (length >= kTraceLineSize - used) {
        return false;
    }
    std::memcpy(line + used, text, length);
    used += length;
    return true;
}

// "HTTP_Auth[<pid>] : <function>", as "%d" and "%s" write them.
bool put_trace_start(char *line, size_t &used, int pid, const char *function) {
    char digits[12];
    size_t count = 0;
    auto value = static_cast<unsigned>(pid);  // a process id is positive
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return put_text(line, used, kTraceStart, sizeof kTraceStart - 1) &&
           put_text(line, used, digits + sizeof digits - count, count) &&
           put_text(line, used, kTraceAfterPid, sizeof kTraceAfterPid - 1) &&
           put_text(line, used, function, std::strlen(function));
}

}  // namespace

std::atomic<uint8_t> http_auth::trace_output{1};

void http_auth::trace_line(const char *function, const char *tail, ...) {
    const int saved_errno = errno;
    const int pid = process_id();
    char line[kTraceLineSize];
    size_t used = 0;
    va_list args;
    va_start(args, tail);
    va_list again;
    va_copy(again, args);
    bool formatted = put_trace_start(line, used, pid, function);
    if (formatted && std::strchr(tail, '%') == nullptr) {
        formatted = put_text(line, used, tail, std::strlen(tail));
    } else if (formatted) {
        const int n = std::vsnprintf(line + used, sizeof line - used, tail, args);
        formatted = n >= 0 && static_cast<size_t>(n) < sizeof line - used;
        used += formatted ? static_cast<size_t>(n) : 0;
    }
    va_end(args);
    // Text that the host left in a buffered standard error comes first, so
    // such a stream gets the line too; so does one without a descriptor.
    const int fd = fileno(stderr);
    if (formatted && fd >= 0 && __fpending(stderr) == 0) {
        // The whole line, resumed after a signal as the stream's own writes
        // are; a failure drops the rest.
        if (!http_auth::batch_trace_line(fd, line, used)) {
            http_auth::write_all(fd, std::string_view(line, used));
        }
    } else {
        http_auth::flush_trace_batch();
        flockfile(stderr);
        std::fprintf(stderr, "HTTP_Auth[%d] : %s", pid, function);
        std::vfprintf(stderr, tail, again);
        funlockfile(stderr);
    }
    va_end(again);
    errno = saved_errno;
}
