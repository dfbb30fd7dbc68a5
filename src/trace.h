// SPDX-License-Identifier: MIT
// Trace lines of the server module, written to standard error with one
// write each:
//   HTTP_Auth[<pid>] : <function>(), http_auth.cpp: line <n>: <message>
// HTTP_AUTH_TRACE lines are written while tracing is on (the TRACE key);
// HTTP_AUTH_TRACE_COND lines only when, besides, the writing function's
// name occurs in the built-in debug function list, which is decided at
// compile time. Never pass a password, Basic
// credentials, a stored password field, an HA1 or a session key to either.
#ifndef HTTP_AUTH_TRACE_H
#define HTTP_AUTH_TRACE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace http_auth {

// The process id, cached; a fork renews it in the child.
int trace_pid();

// 1 while trace lines are written: the TRACE key of the configuration file
// ("no" sets 0), read at start-up and with the policy. 1 at load.
extern std::atomic<uint8_t> trace_output;

inline bool trace_output_on() { return trace_output.load(std::memory_order_relaxed) != 0; }

// Writes "HTTP_Auth[<pid>] : <function>" and the formatted tail as one
// line: formatted on the stack, then one write(2); errno is kept. A line
// too long for the buffer (8 KiB), or a standard error stream that holds
// buffered text or has no descriptor, goes through the stream (fprintf)
// instead, with the same bytes.
void trace_line(const char *function, const char *tail, ...) __attribute__((format(printf, 2, 3)));

// Functions whose conditional trace lines are printed: a plain substring
// search of the function's name in this text decides.
inline constexpr const char kDebugFunctionList[] =
    "  ,http_auth_server_auth_user http_auth_server_www_auth";

inline bool trace_enabled(const char *function_name) {
    return std::strstr(kDebugFunctionList, function_name) != nullptr;
}

// The same test at compile time, so that code whose conditional lines show
// sensitive text can prove they are never written.
constexpr bool debug_list_contains(const char *name) {
    for (const char *start = kDebugFunctionList; *start != '\0'; ++start) {
        size_t i = 0;
        while (name[i] != '\0' && start[i] == name[i]) {
            ++i;
        }
        if (name[i] == '\0') {
            return true;
        }
    }
    return name[0] == '\0';
}

// A text from a request (a user name, a method) as a trace line may show
// it: each control character (0 to 31 and 127) written as \xNN, so that no
// request can end a trace line or start a forged one. Texts longer than
// the buffer allows are cut and end in "...".
class TraceText {
public:
    explicit TraceText(const char *text) {
        constexpr char kHex[] = "0123456789abcdef";
        size_t out = 0;
        for (const char *in = text != nullptr ? text : ""; *in != '\0'; ++in) {
            const auto c = static_cast<unsigned char>(*in);
            const bool control = c < 0x20 || c == 0x7f;
            if (out + (control ? 4 : 1) > kRoom) {
                std::memcpy(text_ + out, "...", 3);
                out += 3;
                break;
            }
            if (control) {
                text_[out++] = '\\';
                text_[out++] = 'x';
                text_[out++] = kHex[c >> 4];
                text_[out++] = kHex[c & 0xf];
            } else {
                text_[out++] = static_cast<char>(c);
            }
        }
        text_[out] = '\0';
    }
    TraceText(const TraceText &) = delete;
    TraceText &operator=(const TraceText &) = delete;

    const char *c_str() const { return text_; }

private:
    // Room for a decoded Basic user name (at most 499 bytes) written in
    // full even when every byte must be escaped.
    static constexpr size_t kRoom = 4 * 499;
    char text_[kRoom + 3 + 1];
};

}  // namespace http_auth

#define HTTP_AUTH_TRACE_STR2(x) #x
#define HTTP_AUTH_TRACE_STR(x) HTTP_AUTH_TRACE_STR2(x)

// The file name and line are part of the format, not arguments. With
// tracing off the arguments are not even evaluated.
#define HTTP_AUTH_TRACE_AS(function_name, fmt, ...)                                       \
    do {                                                                                 \
        if (http_auth::trace_output_on()) {                                              \
            http_auth::trace_line(function_name,                                         \
                                  "(), http_auth.cpp: line " HTTP_AUTH_TRACE_STR(__LINE__) \
                                  ": " fmt "\n",                                         \
                                  ##__VA_ARGS__);                                        \
        }                                                                                \
    } while (0)

#define HTTP_AUTH_TRACE(fmt, ...) HTTP_AUTH_TRACE_AS(__func__, fmt, ##__VA_ARGS__)

// A conditional line on behalf of the named function, whose name must be a
// constant expression; a line that is off costs nothing.
#define HTTP_AUTH_TRACE_COND_AS(function_name, fmt, ...)                   \
    do {                                                                 \
        if constexpr (http_auth::debug_list_contains(function_name)) {   \
            HTTP_AUTH_TRACE_AS(function_name, fmt, ##__VA_ARGS__);       \
        }                                                                \
    } while (0)

#define HTTP_AUTH_TRACE_COND(fmt, ...) HTTP_AUTH_TRACE_COND_AS(__func__, fmt, ##__VA_ARGS__)

// A conditional line of a function whose name is known at run time only:
// enabled is debug_list_contains of that name, decided beforehand.
#define HTTP_AUTH_TRACE_COND_IF(enabled, function_name, fmt, ...)          \
    do {                                                                 \
        if (enabled) {                                                   \
            HTTP_AUTH_TRACE_AS(function_name, fmt, ##__VA_ARGS__);       \
        }                                                                \
    } while (0)

#endif
