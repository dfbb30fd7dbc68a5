// MD5 message digest (RFC 1321) and the hex text form of a digest.
#include "md5.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kLengthOffset = 56;  // where the 8-byte bit count starts

// RFC 1321 section 3.4: T[i] = floor(2^32 * abs(sin(i + 1))), i = 0..63.
constexpr uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts of the four steps of each round (RFC 1321 section 3.4).
constexpr unsigned kShifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Initial chaining values A, B, C, D (RFC 1321 section 3.3).
constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe,
                                       0x10325476};

// Message word used by step i (0..63): rounds 1 to 4 take the words in the
// orders k, 1 + 5k, 5 + 3k and 7k (mod 16).
constexpr unsigned message_index(unsigned i) {
    switch (i / 16) {
    case 0: return i;
    case 1: return (1 + 5 * i) % 16;
    case 2: return (5 + 3 * i) % 16;
    default: return (7 * i) % 16;
    }
}

// The auxiliary functions F, G, H and I of RFC 1321 section 3.4.
constexpr uint32_t round_function(unsigned i, uint32_t x, uint32_t y, uint32_t z) {
    switch (i / 16) {
    case 0: return (x & y) | (~x & z);
    case 1: return (x & z) | (y & ~z);
    case 2: return x ^ y ^ z;
    default: return y ^ (x | ~z);
    }
}

constexpr uint32_t rotate_left(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Little-endian loads and stores: RFC 1321 numbers bytes low order first.
uint32_t load_le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
           uint32_t{p[3]} << 24;
}

void store_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// One 64-byte block through the four rounds; each step is
// a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s).
void transform(uint32_t state[4], const unsigned char block[kBlockSize]) {
    uint32_t x[16];
    for (unsigned k = 0; k < 16; ++k) {
        x[k] = load_le32(block + 4 * k);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        uint32_t sum = a + round_function(i, b, c, d) + x[message_index(i)] +
                       kSineTable[i];
        uint32_t rotated = b + rotate_left(sum, kShifts[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    // The block may hold secret material (passwords, HA1).
    explicit_bzero(x, sizeof x);
}

// Number of bytes held in the context's buffer.
size_t buffered_bytes(const MD5_CTX *context) {
    return (context->count[0] >> 3) & (kBlockSize - 1);
}

// Adds length bytes to the bit count, modulo 2^64.
void add_to_bit_count(MD5_CTX *context, uint32_t length) {
    uint32_t low_bits = length << 3;
    context->count[0] += low_bits;
    if (context->count[0] < low_bits) {
        ++context->count[1];
    }
    context->count[1] += length >> 29;
}

int hex_digit(unsigned nibble) {
    return nibble < 10 ? '0' + static_cast<int>(nibble)
                       : 'a' + static_cast<int>(nibble - 10);
}

}  // namespace

extern "C" {

void MD5Init_intern(MD5_CTX *context) {
    context->count[0] = 0;
    context->count[1] = 0;
    std::memcpy(context->state, kInitialState, sizeof kInitialState);
}

void MD5Update_intern(MD5_CTX *context, const unsigned char *input, uint32_t length) {
    size_t held = buffered_bytes(context);
    add_to_bit_count(context, length);
    size_t room = kBlockSize - held;
    size_t taken = 0;
    if (length >= room) {
        std::memcpy(context->buffer + held, input, room);
        transform(context->state, context->buffer);
        for (taken = room; taken + kBlockSize <= length; taken += kBlockSize) {
            transform(context->state, input + taken);
        }
        held = 0;
    }
    if (length > taken) {
        std::memcpy(context->buffer + held, input + taken, length - taken);
    }
}

// RFC 1321 section 3.1 and 3.2: a 1 bit, zero bits up to 448 mod 512, then
// the 64-bit message length in bits, low-order word first.
void MD5Final_intern(unsigned char digest[16], MD5_CTX *context) {
    static constexpr unsigned char kPadding[kBlockSize] = {0x80};
    unsigned char bits[8];
    store_le32(bits, context->count[0]);
    store_le32(bits + 4, context->count[1]);
    size_t held = buffered_bytes(context);
    size_t pad_length = held < kLengthOffset ? kLengthOffset - held
                                             : kBlockSize + kLengthOffset - held;
    MD5Update_intern(context, kPadding, static_cast<uint32_t>(pad_length));
    MD5Update_intern(context, bits, sizeof bits);
    for (unsigned k = 0; k < 4; ++k) {
        store_le32(digest + 4 * k, context->state[k]);
    }
    explicit_bzero(bits, sizeof bits);
    std::memset(context, 0, sizeof *context);
}

void byte_vect_to_hex_intern(const unsigned char *digest, char *text) {
    for (unsigned i = 0; i < HTTP_AUTH_MD5_LEN; ++i) {
        text[2 * i] = static_cast<char>(hex_digit(digest[i] >> 4));
        text[2 * i + 1] = static_cast<char>(hex_digit(digest[i] & 0x0f));
    }
    text[2 * HTTP_AUTH_MD5_LEN] = '\0';
}

// Each pair goes through strtol in base 16 on its own, so a malformed pair
// gives what strtol makes of it; a negative value leaves the byte as it was.
void hex_to_byte_vect_intern(const char *text, unsigned char *digest) {
    for (unsigned i = 0; i < HTTP_AUTH_MD5_LEN; ++i) {
        const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        long value = std::strtol(pair, nullptr, 16);
        if (value >= 0 && value <= 255) {
            digest[i] = static_cast<unsigned char>(value);
        }
    }
}

}  // extern "C"
