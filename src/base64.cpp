// SPDX-License-Identifier: MIT
// Base64 (RFC 4648 section 4, standard alphabet) for Basic credentials.
#include "base64.h"

#include <array>
#include <climits>

#include "precondition.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr size_t kAsciiLimit = 128;

// 6-bit value of each ASCII byte, -1 where the byte is not in the alphabet
// (the pad character included).
constexpr std::array<signed char, kAsciiLimit> make_decode_table() {
    std::array<signed char, kAsciiLimit> table{};
    for (auto &entry : table) {
        entry = -1;
    }
    for (int value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<signed char>(value);
    }
    return table;
}

constexpr std::array<signed char, kAsciiLimit> kDecodeTable = make_decode_table();

static_assert(sizeof kAlphabet == 64 + 1, "64 characters and a NUL");
static_assert(kDecodeTable['A'] == 0 && kDecodeTable['/'] == 63 && kDecodeTable['='] == -1,
              "decode table follows the alphabet");

// Value of a source byte, or -1 for a byte outside the alphabet.
int decode_value(unsigned char byte) { return byte < kAsciiLimit ? kDecodeTable[byte] : -1; }

// Encodes one group of 1 to 3 bytes as four characters, padding with '='.
void encode_group(char *out, const unsigned char *in, size_t n) {
    unsigned b0 = in[0];
    unsigned b1 = n > 1 ? in[1] : 0;
    unsigned b2 = n > 2 ? in[2] : 0;
    out[0] = kAlphabet[b0 >> 2];
    out[1] = kAlphabet[(b0 & 3) << 4 | b1 >> 4];
    out[2] = n > 1 ? kAlphabet[(b1 & 15) << 2 | b2 >> 6] : kPad;
    out[3] = n > 2 ? kAlphabet[b2 & 63] : kPad;
}

// Collects 6-bit values and writes the bytes of each complete or final
// group to the target.
class GroupDecoder {
public:
    GroupDecoder(unsigned char *target, size_t target_size)
        : target_(target), target_size_(target_size) {}

    bool full() const { return count_ == 4; }
    bool empty() const { return count_ == 0; }
    int written() const { return static_cast<int>(written_); }

    void add(int value) {
        HTTP_AUTH_ASSERT(count_ < 4);
        group_[count_++] = static_cast<unsigned>(value);
    }

    // Writes the (3 * count) / 4 bytes of the group, missing values taken
    // as 0; false when they do not fit the target.
    bool flush() {
        size_t yield = (3 * count_) / 4;
        if (yield > target_size_ - written_ || yield > INT_MAX - written_) {
            return false;
        }
        for (unsigned i = count_; i < 4; ++i) {
            group_[i] = 0;
        }
        const unsigned char bytes[3] = {
            static_cast<unsigned char>(group_[0] << 2 | group_[1] >> 4),
            static_cast<unsigned char>((group_[1] & 15) << 4 | group_[2] >> 2),
            static_cast<unsigned char>((group_[2] & 3) << 6 | group_[3])};
        for (size_t i = 0; i < yield; ++i) {
            target_[written_++] = bytes[i];
        }
        count_ = 0;
        return true;
    }

private:
    unsigned char *target_;
    size_t target_size_;
    size_t written_ = 0;
    unsigned group_[4] = {};
    unsigned count_ = 0;
};

}  // namespace

extern "C" {

int base64_encode_intern(char *target, size_t target_size, const unsigned char *source,
                         size_t source_len) {
    // The length must be representable in the int result.
    if (source_len / 3 >= INT_MAX / 4) {
        return -1;
    }
    size_t out_len = 4 * ((source_len + 2) / 3);
    if (out_len > target_size) {
        return -1;
    }
    for (size_t in = 0, out = 0; in < source_len; in += 3, out += 4) {
        size_t n = source_len - in < 3 ? source_len - in : 3;
        encode_group(target + out, source + in, n);
    }
    return static_cast<int>(out_len);
}

// Lenient on purpose: bytes outside the alphabet are skipped, padding is
// optional and the first '=' ends the text. Callers check the decoded
// content themselves.
int base64_decode_intern(unsigned char *target, size_t target_size, const char *source,
                         size_t source_len) {
    GroupDecoder decoder(target, target_size);
    bool padded = false;
    for (size_t i = 0; i < source_len && !padded; ++i) {
        unsigned char byte = static_cast<unsigned char>(source[i]);
        int value = decode_value(byte);
        if (value >= 0) {
            decoder.add(value);
        } else if (byte == kPad) {
            padded = true;
        }
        bool exhausted = i + 1 == source_len;
        if (!decoder.full() && !padded && !exhausted) {
            continue;
        }
        if (decoder.empty()) {
            return decoder.written();
        }
        if (!decoder.flush()) {
            return -1;
        }
    }
    return decoder.written();
}

}  // extern "C"
