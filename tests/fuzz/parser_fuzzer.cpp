// SPDX-License-Identifier: MIT
// Fuzz target: the header-value parser and the bounded appenders, on text
// that comes straight from the network (Authorization headers, challenges).
//
// Besides "no crash, no overread", it checks the contracts that callers
// build on: positions stay inside the text, a value reader either fills the
// target with a NUL-terminated value that fits or leaves it untouched and
// returns the size it needs, and an appender either appends exactly what it
// was asked to or changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <strings.h>

#include "fuzz_input.h"
#include "http_auth.h"
#include "http_auth_intern.h"

namespace {

using fuzzing::HeapBuffer;
using fuzzing::HeapText;
using fuzzing::require;

constexpr const char *kNames[] = {"realm", "nonce", "nc", "uri", "qop"};
constexpr size_t kTargetSizes[] = {0, 1, 2, 3, 9, 47, 1024};
constexpr unsigned char kFill = 0xa5;

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 31 && u < 127 && std::strchr("()<>@,;:\\\"/[]?={} \t", c) == nullptr;
}

bool untouched(const HeapBuffer &target) {
    for (size_t i = 0; i < target.size(); ++i) {
        if (target.bytes()[i] != kFill) {
            return false;
        }
    }
    return true;
}

// The contract shared by the three getters and http_auth_read_token_value.
// A value that does not fit leaves a value target as it was; a scratch
// buffer (get_hex_val_intern) may still hold the text of an earlier pair of
// the same name that was read but was no number.
void check_read_result(http_auth_result res, const HeapBuffer &target, bool scratch = false) {
    if (target.size() < 2) {
        require(res == http_auth_bad_input, "target below 2 bytes gives bad input");
        require(untouched(target), "bad input leaves the target alone");
        return;
    }
    if (res == http_auth_ok) {
        require(std::memchr(target.get(), '\0', target.size()) != nullptr,
                "a value read is NUL-terminated inside the target");
        return;
    }
    require(res == http_auth_not_found || res > 2, "reader result is ok, not found or a size");
    if (res > 2) {
        require(static_cast<size_t>(res) > target.size(), "size needed exceeds the target");
        require(scratch || untouched(target), "a value that does not fit leaves the target alone");
    }
}

void check_find_token(const HeapText &text, const char *token) {
    const char *found = http_auth_find_token(text.get(), token);
    if (found == nullptr) {
        return;
    }
    const size_t m = std::strlen(token);
    require(found >= text.get() && found + m <= text.get() + text.length(),
            "token found inside the text");
    require(strncasecmp(found, token, m) == 0, "token found is the token");
    require(!is_token_char(found[m]), "token found ends at a word boundary");
    require(found == text.get() || !is_token_char(found[-1]),
            "token found starts at a word boundary");
    // Inside a quoted string a backslash takes the next byte (RFC 2616
    // quoted-pair).
    bool inside = false;
    for (const char *p = text.get(); p < found; ++p) {
        if (*p == '"') {
            inside = !inside;
        } else if (inside && *p == '\\' && p + 1 < found) {
            ++p;
        } else if (inside && *p == '\\') {
            require(false, "token found is not an escaped byte");
        }
    }
    require(!inside, "token found lies outside quotes");
}

void read_values(const HeapText &text, const char *name, size_t size) {
    HeapBuffer target(size);
    std::memset(target.get(), kFill, size);
    check_read_result(http_auth_get_string_value(text.get(), name, target.get(), size), target);

    std::memset(target.get(), kFill, size);
    check_read_result(http_auth_get_token_value(text.get(), name, target.get(), size), target);

    std::memset(target.get(), kFill, size);
    uint32_t number = 0;
    check_read_result(get_hex_val_intern(text.get(), name, target.get(), size, &number), target,
                      true);

    std::memset(target.get(), kFill, size);
    check_read_result(http_auth_read_token_value(text.get(), name, target.get(), size), target);

    // Where the library itself reads a token value: at the word found.
    const char *at = http_auth_find_token(text.get(), name);
    if (at != nullptr) {
        std::memset(target.get(), kFill, size);
        check_read_result(http_auth_read_token_value(at, name, target.get(), size), target);
    }
}

void walk_lws(const HeapText &text) {
    const size_t n = text.length();
    for (size_t i = 0; i <= n; ++i) {
        const char *after = skip_lws_intern(text.get() + i);
        require(after >= text.get() + i && after <= text.get() + n, "LWS skip stays in the text");
        (void)is_lws_intern(text.get() + i);
    }
}

void walk_header_ends(const HeapText &text) {
    const char *pos = text.get();
    while (const char *end = find_header_end_intern(pos)) {
        require(end >= pos && end[0] == '\r' && end[1] == '\n', "field end is a CRLF");
        require(end[2] != ' ' && end[2] != '\t', "field end is not a fold");
        pos = end + 2;
    }
}

// One append onto a target that already holds `prefix_len` bytes of the text.
void append_once(const HeapText &text, size_t size, size_t prefix_len, size_t count, bool quoted) {
    HeapBuffer target(size);
    std::memset(target.get(), kFill, size);
    std::memcpy(target.get(), text.get(), prefix_len);
    target.get()[prefix_len] = '\0';
    HeapBuffer before(size);
    std::memcpy(before.get(), target.get(), size);

    const char *source = text.get() + text.length() / 2;
    const http_auth_result res = quoted ? target_add_in_qt_intern(target.get(), size, source, count)
                                        : target_add_intern(target.get(), size, source, count);
    const size_t q = quoted ? 2 : 0;
    if (prefix_len + count + q >= size) {
        require(res == http_auth_mem_target_too_small, "an append that does not fit fails");
        require(std::memcmp(before.get(), target.get(), size) == 0,
                "a failed append changes nothing");
        return;
    }
    require(res == http_auth_ok, "an append that fits succeeds");
    const size_t taken = strnlen(source, count);
    const char *appended = target.get() + prefix_len;
    require(std::strlen(target.get()) == prefix_len + taken + q, "append length");
    require(std::memcmp(target.get(), text.get(), prefix_len) == 0, "append keeps the target");
    require(std::memcmp(appended + (quoted ? 1 : 0), source, taken) == 0, "append copies");
    require(!quoted || (appended[0] == '"' && appended[taken + 1] == '"'), "append quotes");
}

void append_all(const HeapText &text) {
    constexpr size_t kSizes[] = {1, 2, 3, 5, 16, 64};
    const size_t n = text.length();
    const size_t counts[] = {0, 1, n / 2, n - n / 2, n + 3};
    for (size_t size : kSizes) {
        const size_t prefixes[] = {0, (n < size - 1 ? n : size - 1) / 2,
                                   n < size - 1 ? n : size - 1};
        for (size_t prefix_len : prefixes) {
            for (size_t count : counts) {
                append_once(text, size, prefix_len, count, false);
                append_once(text, size, prefix_len, count, true);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const HeapText text(data, size);
    for (const char *name : kNames) {
        check_find_token(text, name);
        for (size_t target_size : kTargetSizes) {
            read_values(text, name, target_size);
        }
    }
    check_find_token(text, "Digest");
    // A word taken from the input itself, searched in the whole input.
    const HeapText tail(text.get() + text.length() / 2, text.length() - text.length() / 2);
    check_find_token(text, tail.get());
    walk_lws(text);
    walk_header_ends(text);
    append_all(text);
    return 0;
}
