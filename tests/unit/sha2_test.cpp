// SPDX-License-Identifier: MIT
// SHA-256 and SHA-512/256 (FIPS 180-4).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "hash_reference.h"
#include "sha2.h"

namespace {

using hash_reference::hashlib_hex;
using http_auth::Sha256Context;
using http_auth::Sha512Context;

// Lowercase, two digits a byte, high half first and no separators, so the text compares directly
// with the literals below and with hashlib_hex. Byte 0xba gives "ba": 0xba >> 4 is 11 and 0xba &
// 15 is 10.
std::string hex(const unsigned char *bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// The pointer leads into text's own buffer, so it holds only while that string lives unchanged. A
// temporary made from a literal, as in bytes_of("abc", 0), lives to the end of the full
// expression, which covers the update call it is passed to. pos may equal text.size() when the
// length used with it is 0.
const unsigned char *bytes_of(const std::string &text, size_t pos) {
    return reinterpret_cast<const unsigned char *>(text.data()) + pos;
}

// Both hashes behind one shape, so that every case runs for each.
struct Sha256 {
    using Context = Sha256Context;
    // Serves three ends: the algorithm name given to hashlib_hex, the suffix of the typed tests'
    // names, and the key by which MillionAInUnevenPieces picks its digest.
    static constexpr const char *kName = "sha256";
    static void init(Context *c) { http_auth::sha256_init(c); }
    static void update(Context *c, const unsigned char *p, size_t n) {
        http_auth::sha256_update(c, p, n);
    }
    static void final(unsigned char *d, Context *c) { http_auth::sha256_final(d, c); }
};

struct Sha512_256 {
    using Context = Sha512Context;
    static constexpr const char *kName = "sha512_256";
    static void init(Context *c) { http_auth::sha512_256_init(c); }
    static void update(Context *c, const unsigned char *p, size_t n) {
        http_auth::sha512_256_update(c, p, n);
    }
    static void final(unsigned char *d, Context *c) { http_auth::sha512_256_final(d, c); }
};

// Hashes text in consecutive pieces of the given lengths (the rest last).
template <typename H>
std::string hash_in_pieces(const std::string &text, std::initializer_list<size_t> pieces = {}) {
    typename H::Context context;
    H::init(&context);
    size_t pos = 0;
    for (size_t length : pieces) {
        H::update(&context, bytes_of(text, pos), length);
        pos += length;
    }
    // The pieces may add up to text.size() at most, since the unsigned subtraction would wrap
    // otherwise. When they use up the text, or the text is empty, this is an update of length 0.
    H::update(&context, bytes_of(text, pos), text.size() - pos);
    unsigned char digest[32];
    H::final(digest, &context);
    return hex(digest, sizeof digest);
}

template <typename H>
class Sha2Test : public testing::Test {};
using Hashes = testing::Types<Sha256, Sha512_256>;
// GoogleTest calls GetName for each type of the list, so a failure names the hash instead of an
// index.
class HashNames {
public:
    template <typename T>
    static std::string GetName(int) {
        return T::kName;
    }
};
TYPED_TEST_SUITE(Sha2Test, Hashes, HashNames);

// 56 bytes, the shortest message whose padding (one byte 0x80 and an 8-byte length) no longer fits
// in its 64-byte block. k896Bits does the same for SHA-512/256: 112 bytes, where 0x80 and a
// 16-byte length overrun 128.
const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896Bits =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
    "lmnopqrsmnopqrstnopqrstu";

// The example messages of FIPS 180-4 (NIST's published example values).
TEST(Sha2, FipsExampleMessages) {
    struct Case {
        std::string message;
        const char *sha256;
        const char *sha512_256;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {k448Bits, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "bde8e1f9f19bb9fd3406c90ec6bc47bd36d8ada9f11880dbc8a22a7078b6a461"},
        {k896Bits, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "9a59a052930187a97038cae692f30708aa6491923ef5194394dc68d56c74fb21"},
    };
    for (const Case &c : cases) {
        // Only the first 16 characters are shown, because one message is a million bytes long.
        SCOPED_TRACE(c.message.substr(0, 16) + "... (" + std::to_string(c.message.size()) + ")");
        EXPECT_EQ(hash_in_pieces<Sha256>(c.message), c.sha256);
        EXPECT_EQ(hash_in_pieces<Sha512_256>(c.message), c.sha512_256);
        // Split updates that cross the block boundaries (64 and 128 bytes).
        if (c.message.size() > 130) {
            // 1 + 62 stops one byte short of a block, 2 fills it and spills one byte, and 64 then
            // fills the next block and spills one again. The list below does the same round 128.
            // The lists take 130 and 258 bytes, which the million-byte message covers.
            EXPECT_EQ(hash_in_pieces<Sha256>(c.message, {1, 62, 2, 64, 1}), c.sha256);
            EXPECT_EQ(hash_in_pieces<Sha512_256>(c.message, {1, 126, 2, 128, 1}), c.sha512_256);
        }
    }
}

TYPED_TEST(Sha2Test, MillionAInUnevenPieces) {
    const std::string text(1000000, 'a');
    // The std::string makes this a comparison of characters; two const char pointers would be
    // compared by address.
    const char *expected = std::string(TypeParam::kName) == "sha256"
                               ? "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"
                               : "9a59a052930187a97038cae692f30708aa6491923ef5194394dc68d56c74fb21";
    typename TypeParam::Context context;
    TypeParam::init(&context);
    // 997 is odd, so the pieces begin at shifting positions within a block. 1003 full pieces make
    // 999991 bytes, and std::min cuts the last one to 9.
    for (size_t pos = 0; pos < text.size(); pos += 997) {
        TypeParam::update(&context, bytes_of(text, pos), std::min<size_t>(997, text.size() - pos));
    }
    unsigned char digest[32];
    TypeParam::final(digest, &context);
    EXPECT_EQ(hex(digest, 32), expected);
}

// Lengths round the padding limits (55/56 bytes of a 64-byte block, 111/112
// of a 128-byte block) and the block sizes, whole and split, against hashlib.
TYPED_TEST(Sha2Test, PaddingAndBlockBoundaries) {
    for (size_t length : {1u,   55u,  56u,  57u,  63u,  64u,  65u,  111u, 112u, 113u,
                          119u, 120u, 127u, 128u, 129u, 191u, 192u, 255u, 256u, 257u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (size_t i = 0; i < length; ++i) {
            // Runs from 'A' to 'u' and repeats after 53 bytes, which does not divide the block
            // sizes, so neighbouring blocks differ and a block hashed twice or out of order
            // changes the digest.
            text += static_cast<char>('A' + i % 53);
        }
        const std::string expected = hashlib_hex(TypeParam::kName, text);
        EXPECT_EQ(hash_in_pieces<TypeParam>(text), expected);
        // For length 1 the half is 0, so the whole text comes in the second update.
        EXPECT_EQ(hash_in_pieces<TypeParam>(text, {length / 2}), expected);
        // An empty update between two others must leave the buffered byte alone. The lengths start
        // at 1, so length - 1 cannot wrap.
        EXPECT_EQ(hash_in_pieces<TypeParam>(text, {1, 0, length - 1}), expected);
    }
}

// Every byte value, read from addresses of each alignment, one byte at a
// time and in pieces.
TYPED_TEST(Sha2Test, AnyByteValueAtAnyAlignment) {
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(255 - value);
        }
    }
    const std::string expected = hashlib_hex(TypeParam::kName, bytes);
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        // The prefix only moves the start of the data and is never hashed, so the expected digest
        // is the same for all eight offsets.
        std::string shifted = std::string(offset, 'x') + bytes;
        typename TypeParam::Context context;
        TypeParam::init(&context);
        // Ten bytes leave a block partly filled, so the second update has to complete it (54 or
        // 118 bytes) before whole blocks follow in its input.
        TypeParam::update(&context, bytes_of(shifted, offset), 10);
        TypeParam::update(&context, bytes_of(shifted, offset + 10), bytes.size() - 10);
        unsigned char digest[32];
        TypeParam::final(digest, &context);
        EXPECT_EQ(hex(digest, 32), expected);
    }
    typename TypeParam::Context context;
    TypeParam::init(&context);
    for (size_t i = 0; i < bytes.size(); ++i) {
        TypeParam::update(&context, bytes_of(bytes, i), 1);
    }
    unsigned char digest[32];
    TypeParam::final(digest, &context);
    EXPECT_EQ(hex(digest, 32), expected);
}

TYPED_TEST(Sha2Test, FinalZeroesTheContextAndWritesExactly32Bytes) {
    typename TypeParam::Context context;
    TypeParam::init(&context);
    TypeParam::update(&context, bytes_of("abc", 0), 3);
    // Eight bytes longer than a digest and filled with a marker, so that a write past byte 31
    // shows up in the loop at the end.
    unsigned char digest[40];
    std::memset(digest, 0x5a, sizeof digest);
    TypeParam::final(digest, &context);
    typename TypeParam::Context zero;
    // memset clears padding bytes too, which memcmp compares along with the members.
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
    EXPECT_EQ(hex(digest, 32), hashlib_hex(TypeParam::kName, "abc"));
    for (size_t i = 32; i < sizeof digest; ++i) {
        EXPECT_EQ(digest[i], 0x5a) << "byte " << i;
    }
}

TYPED_TEST(Sha2Test, ZeroLengthUpdatesChangeNothing) {
    typename TypeParam::Context context;
    TypeParam::init(&context);
    // A null pointer is passed with length 0 both before any data and, below, with two bytes
    // pending; neither call may disturb the state, so the digest stays that of "abc".
    TypeParam::update(&context, nullptr, 0);
    TypeParam::update(&context, bytes_of("ab", 0), 2);
    TypeParam::update(&context, nullptr, 0);
    TypeParam::update(&context, bytes_of("c", 0), 1);
    unsigned char digest[32];
    TypeParam::final(digest, &context);
    EXPECT_EQ(hex(digest, 32), hashlib_hex(TypeParam::kName, "abc"));
}

}  // namespace
