// SPDX-License-Identifier: MIT
// MD5 message digest (RFC 1321) and the hex text form of a digest.
#include "md5.h"

#include <cstdlib>
#include <cstring>

// A build for size takes the compact form of the compression function.
#if defined(__OPTIMIZE_SIZE__) && !defined(HTTP_AUTH_MD5_COMPACT)
#define HTTP_AUTH_MD5_COMPACT 1
#endif

namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kLengthOffset = 56;  // where the 8-byte bit count starts

// Initial chaining values A, B, C, D (RFC 1321 section 3.3).
constexpr uint32_t kInitialState[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr uint32_t rotate_left(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Little-endian loads and stores: RFC 1321 numbers bytes low order first.
uint32_t load_le32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// T[i] = the integer part of 4294967296 * abs(sin(i + 1)), i in radians
// (RFC 1321 section 3.4).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

#ifdef HTTP_AUTH_MD5_COMPACT
// Built for size: the same 64 steps as one loop over the tables (some
// 1.7 KB less code at -Os; a hash takes about 1.5 times as long).
constexpr unsigned char kShift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t round_function(unsigned round, uint32_t b, uint32_t c, uint32_t d) {
    switch (round) {
    case 0:
        return d ^ (b & (c ^ d));
    case 1:
        return (c & ~d) + (b & d);
    case 2:
        return b ^ c ^ d;
    default:
        return c ^ (b | ~d);
    }
}

void transform(uint32_t state[4], const unsigned char *block, size_t blocks) {
    // The message word of step i (0 to 63) in the four rounds: i, 1 + 5i,
    // 5 + 3i, 7i (mod 16).
    constexpr unsigned char kWordStart[4] = {0, 1, 5, 0};
    constexpr unsigned char kWordStride[4] = {1, 5, 3, 7};
    for (; blocks > 0; --blocks, block += kBlockSize) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (unsigned i = 0; i < 64; ++i) {
            const unsigned round = i / 16;
            const unsigned k = (kWordStart[round] + kWordStride[round] * i) % 16;
            const uint32_t sum =
                a + round_function(round, b, c, d) + load_le32(block + 4 * k) + kSine[i];
            a = d;
            d = c;
            c = b;
            b += rotate_left(sum, kShift[round][i % 4]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}
#else
// a + X[k] + T[i] does not depend on the previous step's result, so it can
// be summed while that step runs; clang reassociates the sum and adds the
// constant after the round function, on the dependency chain (about 10%
// slower). An empty asm statement that claims to change the value keeps
// the sum in the order written.
inline uint32_t settled(uint32_t value) {
    asm("" : "+r"(value));
    return value;
}

// One step of RFC 1321 section 3.4, a = b + ((a + f(b, c, d) + X[k] + T[i]) <<< s),
// for each of the four auxiliary functions. They are written in forms
// that equal the RFC's and shorten the dependency on b, the word that the
// previous step has just produced:
//   F(x, y, z) = (x & y) | (~x & z) = z ^ (x & (y ^ z))
//   G(x, y, z) = (x & z) | (y & ~z) = (x & z) + (y & ~z)   (disjoint bits)
//   H(x, y, z) = x ^ y ^ z
//   I(x, y, z) = y ^ (x | ~z)
// The message word is read from the block in each step, so no copy of the
// block is left behind on the stack.
template <unsigned k, unsigned s>
inline void step_f(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   uint32_t t) {
    a = settled(a + load_le32(block + 4 * k) + t) + (d ^ (b & (c ^ d)));
    a = rotate_left(a, s) + b;
}

template <unsigned k, unsigned s>
inline void step_g(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   uint32_t t) {
    a = settled(a + load_le32(block + 4 * k) + t) + (c & ~d) + (b & d);
    a = rotate_left(a, s) + b;
}

template <unsigned k, unsigned s>
inline void step_h(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   uint32_t t) {
    a = settled(a + load_le32(block + 4 * k) + t) + (b ^ c ^ d);
    a = rotate_left(a, s) + b;
}

template <unsigned k, unsigned s>
inline void step_i(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const unsigned char *block,
                   uint32_t t) {
    a = settled(a + load_le32(block + 4 * k) + t) + (c ^ (b | ~d));
    a = rotate_left(a, s) + b;
}

// The 64 steps of RFC 1321 section 3.4 over `blocks` consecutive 64-byte
// blocks, with the message word orders k, 1 + 5k, 5 + 3k, 7k (mod 16) of
// the four rounds, the constants T[1..64] and the rotation amounts
// (7, 12, 17, 22), (5, 9, 14, 20), (4, 11, 16, 23), (6, 10, 15, 21).
void transform(uint32_t state[4], const unsigned char *block, size_t blocks) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; --blocks, block += kBlockSize) {
        const uint32_t aa = a, bb = b, cc = c, dd = d;
        const unsigned char *x = block;

        step_f<0, 7>(a, b, c, d, x, kSine[0]);
        step_f<1, 12>(d, a, b, c, x, kSine[1]);
        step_f<2, 17>(c, d, a, b, x, kSine[2]);
        step_f<3, 22>(b, c, d, a, x, kSine[3]);
        step_f<4, 7>(a, b, c, d, x, kSine[4]);
        step_f<5, 12>(d, a, b, c, x, kSine[5]);
        step_f<6, 17>(c, d, a, b, x, kSine[6]);
        step_f<7, 22>(b, c, d, a, x, kSine[7]);
        step_f<8, 7>(a, b, c, d, x, kSine[8]);
        step_f<9, 12>(d, a, b, c, x, kSine[9]);
        step_f<10, 17>(c, d, a, b, x, kSine[10]);
        step_f<11, 22>(b, c, d, a, x, kSine[11]);
        step_f<12, 7>(a, b, c, d, x, kSine[12]);
        step_f<13, 12>(d, a, b, c, x, kSine[13]);
        step_f<14, 17>(c, d, a, b, x, kSine[14]);
        step_f<15, 22>(b, c, d, a, x, kSine[15]);

        step_g<1, 5>(a, b, c, d, x, kSine[16]);
        step_g<6, 9>(d, a, b, c, x, kSine[17]);
        step_g<11, 14>(c, d, a, b, x, kSine[18]);
        step_g<0, 20>(b, c, d, a, x, kSine[19]);
        step_g<5, 5>(a, b, c, d, x, kSine[20]);
        step_g<10, 9>(d, a, b, c, x, kSine[21]);
        step_g<15, 14>(c, d, a, b, x, kSine[22]);
        step_g<4, 20>(b, c, d, a, x, kSine[23]);
        step_g<9, 5>(a, b, c, d, x, kSine[24]);
        step_g<14, 9>(d, a, b, c, x, kSine[25]);
        step_g<3, 14>(c, d, a, b, x, kSine[26]);
        step_g<8, 20>(b, c, d, a, x, kSine[27]);
        step_g<13, 5>(a, b, c, d, x, kSine[28]);
        step_g<2, 9>(d, a, b, c, x, kSine[29]);
        step_g<7, 14>(c, d, a, b, x, kSine[30]);
        step_g<12, 20>(b, c, d, a, x, kSine[31]);

        step_h<5, 4>(a, b, c, d, x, kSine[32]);
        step_h<8, 11>(d, a, b, c, x, kSine[33]);
        step_h<11, 16>(c, d, a, b, x, kSine[34]);
        step_h<14, 23>(b, c, d, a, x, kSine[35]);
        step_h<1, 4>(a, b, c, d, x, kSine[36]);
        step_h<4, 11>(d, a, b, c, x, kSine[37]);
        step_h<7, 16>(c, d, a, b, x, kSine[38]);
        step_h<10, 23>(b, c, d, a, x, kSine[39]);
        step_h<13, 4>(a, b, c, d, x, kSine[40]);
        step_h<0, 11>(d, a, b, c, x, kSine[41]);
        step_h<3, 16>(c, d, a, b, x, kSine[42]);
        step_h<6, 23>(b, c, d, a, x, kSine[43]);
        step_h<9, 4>(a, b, c, d, x, kSine[44]);
        step_h<12, 11>(d, a, b, c, x, kSine[45]);
        step_h<15, 16>(c, d, a, b, x, kSine[46]);
        step_h<2, 23>(b, c, d, a, x, kSine[47]);

        step_i<0, 6>(a, b, c, d, x, kSine[48]);
        step_i<7, 10>(d, a, b, c, x, kSine[49]);
        step_i<14, 15>(c, d, a, b, x, kSine[50]);
        step_i<5, 21>(b, c, d, a, x, kSine[51]);
        step_i<12, 6>(a, b, c, d, x, kSine[52]);
        step_i<3, 10>(d, a, b, c, x, kSine[53]);
        step_i<10, 15>(c, d, a, b, x, kSine[54]);
        step_i<1, 21>(b, c, d, a, x, kSine[55]);
        step_i<8, 6>(a, b, c, d, x, kSine[56]);
        step_i<15, 10>(d, a, b, c, x, kSine[57]);
        step_i<6, 15>(c, d, a, b, x, kSine[58]);
        step_i<13, 21>(b, c, d, a, x, kSine[59]);
        step_i<4, 6>(a, b, c, d, x, kSine[60]);
        step_i<11, 10>(d, a, b, c, x, kSine[61]);
        step_i<2, 15>(c, d, a, b, x, kSine[62]);
        step_i<9, 21>(b, c, d, a, x, kSine[63]);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}
#endif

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
    return nibble < 10 ? '0' + static_cast<int>(nibble) : 'a' + static_cast<int>(nibble - 10);
}

}  // namespace

namespace http_auth {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void bytes_to_hex(const unsigned char *bytes, size_t size, char *text) {
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = static_cast<char>(hex_digit(bytes[i] >> 4));
        text[2 * i + 1] = static_cast<char>(hex_digit(bytes[i] & 0x0f));
    }
    text[2 * size] = '\0';
}

bool hex_to_bytes(std::string_view text, unsigned char *bytes, size_t size) {
    if (text.size() < 2 * size) {
        return false;
    }
    for (size_t i = 0; i < 2 * size; ++i) {
        if (hex_value(text[i]) < 0) {
            return false;
        }
    }
    for (size_t i = 0; i < size; ++i) {
        bytes[i] =
            static_cast<unsigned char>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    }
    return true;
}

}  // namespace http_auth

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
        transform(context->state, context->buffer, 1);
        taken = room;
        size_t whole_blocks = (length - taken) / kBlockSize;
        transform(context->state, input + taken, whole_blocks);
        taken += whole_blocks * kBlockSize;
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
    size_t pad_length =
        held < kLengthOffset ? kLengthOffset - held : kBlockSize + kLengthOffset - held;
    MD5Update_intern(context, kPadding, static_cast<uint32_t>(pad_length));
    MD5Update_intern(context, bits, sizeof bits);
    for (unsigned k = 0; k < 4; ++k) {
        store_le32(digest + 4 * k, context->state[k]);
    }
    // The buffer may hold secret material (passwords, HA1); it is cleared
    // here once for the whole message rather than after every block.
    explicit_bzero(bits, sizeof bits);
    explicit_bzero(context, sizeof *context);
}

void byte_vect_to_hex_intern(const unsigned char *digest, char *text) {
    http_auth::bytes_to_hex(digest, HTTP_AUTH_MD5_LEN, text);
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
