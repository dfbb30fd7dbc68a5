// SPDX-License-Identifier: MIT
// Fuzz target: Base64 (RFC 4648 section 4), which decodes the credentials of
// every Basic Authorization header a server receives.
//
// The input is decoded as a hostile text and compared with a plain reference
// decoder of the same rules (alphabet values only, other bytes skipped, the
// first '=' ends the text, groups of 2 to 4 values give 1 to 3 bytes); then
// the input is encoded as bytes and decoded back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "http_auth_intern.h"

namespace {

using fuzzing::HeapBuffer;
using fuzzing::HeapText;
using fuzzing::require;

int alphabet_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    return c == '/' ? 63 : -1;
}

// All the bytes that the text decodes to, whatever the target size.
std::vector<unsigned char> reference_decode(const char *text, size_t length) {
    std::vector<unsigned char> out;
    unsigned group[4] = {0, 0, 0, 0};
    size_t count = 0;
    auto flush = [&] {
        const unsigned char bytes[3] = {
            static_cast<unsigned char>(group[0] << 2 | group[1] >> 4),
            static_cast<unsigned char>((group[1] & 15) << 4 | group[2] >> 2),
            static_cast<unsigned char>((group[2] & 3) << 6 | group[3])};
        out.insert(out.end(), bytes, bytes + (3 * count) / 4);
        count = 0;
        group[0] = group[1] = group[2] = group[3] = 0;
    };
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            break;
        }
        const int value = alphabet_value(c);
        if (value >= 0) {
            group[count++] = static_cast<unsigned>(value);
            if (count == 4) {
                flush();
            }
        }
    }
    flush();
    return out;
}

void decode_with_size(const HeapText &text, size_t size, const std::vector<unsigned char> &all) {
    HeapBuffer target(size);
    const int res = base64_decode_intern(target.bytes(), size, text.get(), text.size());
    if (all.size() > size) {
        require(res == -1, "decoding into a target too small fails");
        return;
    }
    require(res == static_cast<int>(all.size()), "decoded length");
    require(all.empty() || std::memcmp(target.get(), all.data(), all.size()) == 0, "decoded bytes");
}

void check_decode(const HeapText &text) {
    const std::vector<unsigned char> all = reference_decode(text.get(), text.size());
    const size_t sizes[] = {0,
                            1,
                            2,
                            3,
                            4,
                            all.size() > 0 ? all.size() - 1 : 0,
                            all.size(),
                            all.size() + 1,
                            3 * text.size() / 4 + 3};
    for (size_t size : sizes) {
        decode_with_size(text, size, all);
    }
}

void check_round_trip(const HeapText &bytes) {
    const size_t n = bytes.size();
    const size_t encoded_len = 4 * ((n + 2) / 3);
    const size_t sizes[] = {
        0, 3, 4, encoded_len > 0 ? encoded_len - 1 : 0, encoded_len, encoded_len + 5};
    for (size_t size : sizes) {
        HeapBuffer encoded(size);
        const auto *source = reinterpret_cast<const unsigned char *>(bytes.get());
        const int res = base64_encode_intern(encoded.get(), size, source, n);
        if (encoded_len > size) {
            require(res == -1, "encoding into a target too small fails");
            continue;
        }
        require(res == static_cast<int>(encoded_len), "encoded length");
        HeapBuffer decoded(n);
        const int back = base64_decode_intern(decoded.bytes(), n, encoded.get(), encoded_len);
        require(back == static_cast<int>(n), "round trip length");
        require(n == 0 || std::memcmp(decoded.get(), bytes.get(), n) == 0, "round trip bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const HeapText text(data, size);
    check_decode(text);
    check_round_trip(text);
    return 0;
}
