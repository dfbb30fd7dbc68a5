// SPDX-License-Identifier: MIT
// Fuzz target: the four header field getters, which a server or client runs
// over a whole block of received header lines.
//
// For every getter and target size it checks that nothing is written to a
// zero-size target, that the result always ends inside the target, and that
// a smaller target gets the beginning of what a larger one gets (the text is
// cut, never garbled).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <strings.h>

#include "fuzz_input.h"
#include "http_auth.h"

namespace {

using fuzzing::HeapBuffer;
using fuzzing::HeapText;
using fuzzing::require;

using Getter = http_auth_result (*)(const char *, char *, size_t);

struct NamedGetter {
    Getter get;
    const char *name;
};

constexpr NamedGetter kGetters[] = {
    {http_auth_www_authenticate_h, "WWW-Authenticate"},
    {http_auth_proxy_authenticate_h, "Proxy-Authenticate"},
    {http_auth_authentication_info_h, "Authentication-Info"},
    {http_auth_authorization_h, "Authorization"},
};

constexpr size_t kLargest = 4096;

void check_zero_size(const HeapText &block, Getter get) {
    HeapBuffer target(0);
    const http_auth_result res = get(block.get(), target.get(), 0);
    require(res == http_auth_ok || res == http_auth_other_error, "getter result, size 0");
}

void check_getter(const HeapText &block, const NamedGetter &getter) {
    check_zero_size(block, getter.get);

    HeapBuffer large(kLargest);
    const http_auth_result large_res = getter.get(block.get(), large.get(), kLargest);
    require(large_res == http_auth_ok || large_res == http_auth_other_error, "getter result");
    require(std::memchr(large.get(), '\0', kLargest) != nullptr, "field ends inside the target");
    const size_t large_len = std::strlen(large.get());
    require(large_res == http_auth_ok || large_len == 0, "nothing found leaves an empty target");

    const size_t name_len = std::strlen(getter.name);
    if (large_len > 0) {
        require(
            strncasecmp(large.get(), getter.name, name_len < large_len ? name_len : large_len) == 0,
            "field begins with its name");
    }

    constexpr size_t kSmaller[] = {1, 10};
    for (size_t size : kSmaller) {
        HeapBuffer small(size);
        const http_auth_result res = getter.get(block.get(), small.get(), size);
        require(res == large_res, "the result does not depend on the target size");
        require(std::memchr(small.get(), '\0', size) != nullptr,
                "cut field ends inside the target");
        const size_t expected_len = large_len < size - 1 ? large_len : size - 1;
        require(std::strlen(small.get()) == expected_len, "field cut to the target");
        require(std::memcmp(small.get(), large.get(), expected_len) == 0, "cut field is a prefix");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const HeapText block(data, size);
    for (const NamedGetter &getter : kGetters) {
        check_getter(block, getter);
    }
    return 0;
}
