// SPDX-License-Identifier: MIT
// SHA-256 and SHA-512/256 of FIPS 180-4 (sections 4.1.2, 4.1.3, 5.1, 5.3.3,
// 5.3.6.2 and 6.2 to 6.7). Both run the same Merkle-Damgard frame; they
// differ in word size, round count, constants and rotation amounts, which
// the two parameter sets below hold.
#include "sha2.h"

#include <cstring>

// A build for size takes the compact form of the compression function.
#if defined(__OPTIMIZE_SIZE__) && !defined(HTTP_AUTH_SHA2_COMPACT)
#define HTTP_AUTH_SHA2_COMPACT 1
#endif

namespace http_auth {
namespace {

// FIPS 180-4 section 4.2.2: the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes.
constexpr uint32_t kSha256Constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Section 4.2.3: the first 64 bits of the same for the first 80 primes.
constexpr uint64_t kSha512Constants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Section 5.3.3: the first 32 bits of the fractional parts of the square
// roots of the first 8 primes.
constexpr uint32_t kSha256Initial[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Section 5.3.6.2: the initial hash value of SHA-512/256.
constexpr uint64_t kSha512_256Initial[8] = {
    0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL, 0x963877195940eabdULL,
    0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL, 0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL,
};

// Section 4.1.2 (SHA-256) and 4.1.3 (SHA-512): the rotation and shift
// amounts of the functions Sigma0, Sigma1, sigma0 and sigma1.
struct Sha256Params {
    using Word = uint32_t;
    static constexpr unsigned kRounds = 64;
    static constexpr const Word *kConstants = kSha256Constants;
    static constexpr unsigned kBigSigma0[3] = {2, 13, 22};
    static constexpr unsigned kBigSigma1[3] = {6, 11, 25};
    static constexpr unsigned kSmallSigma0[3] = {7, 18, 3};
    static constexpr unsigned kSmallSigma1[3] = {17, 19, 10};
};

struct Sha512Params {
    using Word = uint64_t;
    static constexpr unsigned kRounds = 80;
    static constexpr const Word *kConstants = kSha512Constants;
    static constexpr unsigned kBigSigma0[3] = {28, 34, 39};
    static constexpr unsigned kBigSigma1[3] = {14, 18, 41};
    static constexpr unsigned kSmallSigma0[3] = {1, 8, 7};
    static constexpr unsigned kSmallSigma1[3] = {19, 61, 6};
};

template <typename Word>
constexpr Word rotate_right(Word x, unsigned n) {
    return (x >> n) | (x << (8 * sizeof(Word) - n));
}

// FIPS 180-4 numbers the bytes of a word most significant first.
template <typename Word>
Word load_be(const unsigned char *p) {
    Word value = 0;
    for (size_t i = 0; i < sizeof(Word); ++i) {
        value = static_cast<Word>(value << 8) | p[i];
    }
    return value;
}

template <typename Word>
void store_be(unsigned char *p, Word value) {
    for (size_t i = sizeof(Word); i > 0; --i) {
        p[i - 1] = static_cast<unsigned char>(value);
        value = static_cast<Word>(value >> 8);
    }
}

template <typename P>
constexpr typename P::Word big_sigma(typename P::Word x, const unsigned (&r)[3]) {
    return rotate_right(x, r[0]) ^ rotate_right(x, r[1]) ^ rotate_right(x, r[2]);
}

// sigma0 and sigma1 end with a shift, not a rotation.
template <typename P>
constexpr typename P::Word small_sigma(typename P::Word x, const unsigned (&r)[3]) {
    return rotate_right(x, r[0]) ^ rotate_right(x, r[1]) ^ (x >> r[2]);
}

// One round of section 6.2.2 / 6.4.2 step 3, with the working variables
// renamed instead of shifted: d becomes the new e and h the new a, and the
// next round passes the variables one position on.
//   T1 = h + Sigma1(e) + Ch(e, f, g) + K[t] + W[t],  T2 = Sigma0(a) + Maj(a, b, c)
// with Ch(e, f, g) = (e & f) ^ (~e & g) and Maj(a, b, c) = (a & b) ^ (a & c) ^ (b & c).
template <typename P, typename Word>
inline void round(Word a, Word b, Word c, Word &d, Word e, Word f, Word g, Word &h, Word k,
                  Word w) {
    const Word t1 = h + big_sigma<P>(e, P::kBigSigma1) + (g ^ (e & (f ^ g))) + k + w;
    d += t1;
    h = t1 + big_sigma<P>(a, P::kBigSigma0) + ((a & b) | (c & (a | b)));
}

template <typename P, typename Word>
inline void eight_rounds(Word &a, Word &b, Word &c, Word &d, Word &e, Word &f, Word &g, Word &h,
                         const Word *k, const Word *w) {
    round<P>(a, b, c, d, e, f, g, h, k[0], w[0]);
    round<P>(h, a, b, c, d, e, f, g, k[1], w[1]);
    round<P>(g, h, a, b, c, d, e, f, k[2], w[2]);
    round<P>(f, g, h, a, b, c, d, e, k[3], w[3]);
    round<P>(e, f, g, h, a, b, c, d, k[4], w[4]);
    round<P>(d, e, f, g, h, a, b, c, k[5], w[5]);
    round<P>(c, d, e, f, g, h, a, b, k[6], w[6]);
    round<P>(b, c, d, e, f, g, h, a, k[7], w[7]);
}

#ifdef HTTP_AUTH_SHA2_COMPACT
// Built for size: the same rounds as one loop, the working variables a to h
// in an array that moves one place on per round (some 1.5 KB less code for
// the two hashes at -Os). The message schedule is the same ring of 16 words.
template <typename P>
void compress(typename P::Word state[8], const unsigned char *block, size_t blocks) {
    using Word = typename P::Word;
    constexpr size_t kBlockBytes = 16 * sizeof(Word);
    Word w[16];
    for (; blocks > 0; --blocks, block += kBlockBytes) {
        Word v[8];  // a, b, c, d, e, f, g, h
        for (unsigned i = 0; i < 8; ++i) {
            v[i] = state[i];
        }
        for (unsigned t = 0; t < P::kRounds; ++t) {
            if (t < 16) {
                w[t] = load_be<Word>(block + t * sizeof(Word));
            } else {
                w[t & 15] += small_sigma<P>(w[(t - 2) & 15], P::kSmallSigma1) + w[(t - 7) & 15] +
                             small_sigma<P>(w[(t - 15) & 15], P::kSmallSigma0);
            }
            const Word a = v[0], b = v[1], c = v[2], e = v[4], f = v[5], g = v[6];
            const Word t1 = v[7] + big_sigma<P>(e, P::kBigSigma1) + (g ^ (e & (f ^ g))) +
                            P::kConstants[t] + w[t & 15];
            const Word t2 = big_sigma<P>(a, P::kBigSigma0) + ((a & b) | (c & (a | b)));
            for (unsigned i = 7; i > 0; --i) {
                v[i] = v[i - 1];
            }
            v[4] += t1;  // the new e: d + T1 (d has moved to v[4])
            v[0] = t1 + t2;
        }
        for (unsigned i = 0; i < 8; ++i) {
            state[i] += v[i];
        }
    }
    explicit_bzero(w, sizeof w);
}
#else
// Section 6.2.2 / 6.4.2 over `blocks` consecutive blocks. The message
// schedule is kept as a ring of 16 words, W[t] = sigma1(W[t-2]) + W[t-7] +
// sigma0(W[t-15]) + W[t-16]; it holds message material and is cleared once
// after the last block.
template <typename P>
void compress(typename P::Word state[8], const unsigned char *block, size_t blocks) {
    using Word = typename P::Word;
    constexpr size_t kBlockBytes = 16 * sizeof(Word);
    Word w[16];
    for (; blocks > 0; --blocks, block += kBlockBytes) {
        Word a = state[0], b = state[1], c = state[2], d = state[3];
        Word e = state[4], f = state[5], g = state[6], h = state[7];
        for (unsigned t = 0; t < 16; ++t) {
            w[t] = load_be<Word>(block + t * sizeof(Word));
        }
        eight_rounds<P>(a, b, c, d, e, f, g, h, P::kConstants, w);
        eight_rounds<P>(a, b, c, d, e, f, g, h, P::kConstants + 8, w + 8);
        for (unsigned t = 16; t < P::kRounds; t += 8) {
            for (unsigned j = t; j < t + 8; ++j) {
                w[j & 15] += small_sigma<P>(w[(j - 2) & 15], P::kSmallSigma1) + w[(j - 7) & 15] +
                             small_sigma<P>(w[(j - 15) & 15], P::kSmallSigma0);
            }
            eight_rounds<P>(a, b, c, d, e, f, g, h, P::kConstants + t, w + (t & 15));
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    explicit_bzero(w, sizeof w);
}
#endif

// Fills the partly filled buffer first, then takes whole blocks straight
// from the input and keeps the rest in the buffer.
template <typename P, typename Context>
void update(Context *context, const unsigned char *input, size_t length) {
    constexpr size_t kBlockBytes = sizeof context->buffer;
    size_t held = static_cast<size_t>(context->length % kBlockBytes);
    context->length += length;
    if (held != 0 && length > 0) {
        size_t room = kBlockBytes - held;
        if (length < room) {
            std::memcpy(context->buffer + held, input, length);
            return;
        }
        std::memcpy(context->buffer + held, input, room);
        compress<P>(context->state, context->buffer, 1);
        input += room;
        length -= room;
    }
    size_t whole_blocks = length / kBlockBytes;
    compress<P>(context->state, input, whole_blocks);
    input += whole_blocks * kBlockBytes;
    length -= whole_blocks * kBlockBytes;
    if (length > 0) {
        std::memcpy(context->buffer, input, length);
    }
}

// Section 5.1: a 1 bit, zero bits, then the message length in bits as a
// big-endian number of 64 (SHA-256) or 128 (SHA-512) bits at the end of
// the last block. Writes the first digest_size bytes of the state
// (section 6.7 truncates SHA-512/256 to its leftmost 256 bits), then
// clears the context.
template <typename P, typename Context>
void finish(unsigned char *digest, size_t digest_size, Context *context) {
    using Word = typename P::Word;
    constexpr size_t kBlockBytes = sizeof context->buffer;
    constexpr size_t kLengthBytes = 2 * sizeof(Word);
    const uint64_t length = context->length;
    size_t held = static_cast<size_t>(length % kBlockBytes);
    context->buffer[held++] = 0x80;
    if (held > kBlockBytes - kLengthBytes) {
        std::memset(context->buffer + held, 0, kBlockBytes - held);
        compress<P>(context->state, context->buffer, 1);
        held = 0;
    }
    std::memset(context->buffer + held, 0, kBlockBytes - held);
    store_be<uint64_t>(context->buffer + kBlockBytes - 8, length << 3);
    if constexpr (kLengthBytes == 16) {
        store_be<uint64_t>(context->buffer + kBlockBytes - 16, length >> 61);
    }
    compress<P>(context->state, context->buffer, 1);
    unsigned char full[8 * sizeof(Word)];
    for (size_t i = 0; i < 8; ++i) {
        store_be<Word>(full + i * sizeof(Word), context->state[i]);
    }
    std::memcpy(digest, full, digest_size);
    explicit_bzero(full, sizeof full);
    explicit_bzero(context, sizeof *context);
}

}  // namespace

void sha256_init(Sha256Context *context) {
    std::memcpy(context->state, kSha256Initial, sizeof kSha256Initial);
    context->length = 0;
}

void sha256_update(Sha256Context *context, const unsigned char *input, size_t length) {
    update<Sha256Params>(context, input, length);
}

void sha256_final(unsigned char digest[kSha256DigestSize], Sha256Context *context) {
    finish<Sha256Params>(digest, kSha256DigestSize, context);
}

void sha512_256_init(Sha512Context *context) {
    std::memcpy(context->state, kSha512_256Initial, sizeof kSha512_256Initial);
    context->length = 0;
}

void sha512_256_update(Sha512Context *context, const unsigned char *input, size_t length) {
    update<Sha512Params>(context, input, length);
}

void sha512_256_final(unsigned char digest[kSha512_256DigestSize], Sha512Context *context) {
    finish<Sha512Params>(digest, kSha512_256DigestSize, context);
}

}  // namespace http_auth
