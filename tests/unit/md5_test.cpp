// SPDX-License-Identifier: MIT
// MD5 (RFC 1321) and the hex conversions of a digest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "md5.h"

namespace {

using testing_support::md5_hex;

// The array becomes a string up to its first NUL, so this depends on byte_vect_to_hex_intern
// ending the text after the 32 digits.
std::string digest_hex(const unsigned char digest[16]) {
    char text[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(digest, text);
    return text;
}

// Passes a slice of text without copying it. The caller must keep pos + length within text.size(),
// as nothing here checks it, and the length must fit in 32 bits.
void update(MD5_CTX *context, const std::string &text, size_t pos, size_t length) {
    MD5Update_intern(context, reinterpret_cast<const unsigned char *>(text.data()) + pos,
                     static_cast<uint32_t>(length));
}

std::string md5_of(const std::string &text) {
    MD5_CTX context;
    MD5Init_intern(&context);
    update(&context, text, 0, text.size());
    unsigned char digest[16];
    MD5Final_intern(digest, &context);
    return digest_hex(digest);
}

// Hashes text in consecutive pieces of the given lengths (the rest last).
std::string md5_in_pieces(const std::string &text, std::initializer_list<size_t> pieces) {
    MD5_CTX context;
    MD5Init_intern(&context);
    size_t pos = 0;
    for (size_t length : pieces) {
        update(&context, text, pos, length);
        pos += length;
    }
    // The subtraction is unsigned, so pieces that add up to more than text.size() would wrap to a
    // huge length. Pieces that add up to exactly the size end with an update of zero bytes.
    update(&context, text, pos, text.size() - pos);
    unsigned char digest[16];
    MD5Final_intern(digest, &context);
    return digest_hex(digest);
}

// Repeats 53 characters, 'A' (65) to 'u' (117). As 53 does not divide 64, neighbouring 64-byte
// blocks differ, and a block that is skipped, repeated or swapped shows in the digest.
std::string pattern(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += static_cast<char>('A' + i % 53);
    }
    return text;
}

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char *input;
        const char *digest;
    };
    // RFC 1321 appendix A.5.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(md5_of(c.input), c.digest);
    }
}

// Differs from md5_of(""), which still makes one update of zero bytes: here the final step must
// work on the state exactly as the initialisation left it.
TEST(Md5, EmptyInputWithoutAnyUpdate) {
    MD5_CTX context;
    MD5Init_intern(&context);
    unsigned char digest[16];
    MD5Final_intern(digest, &context);
    EXPECT_EQ(digest_hex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

// Lengths round the 56-byte padding limit and the 64-byte block, hashed
// whole and in pieces that cross the boundaries, against md5sum.
TEST(Md5, PaddingAndBlockBoundaries) {
    // Padding takes at least 9 bytes: one marker byte and the 8-byte bit count. 55 + 9 = 64 still
    // fits one block, while 56 needs a second; 119 + 9 = 128 and 120 repeat this one block later.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        SCOPED_TRACE(length);
        std::string text = pattern(length);
        std::string expected = md5_hex(text);
        EXPECT_EQ(md5_of(text), expected);
        EXPECT_EQ(md5_in_pieces(text, {length / 2}), expected);
        // For length 55 the pieces are 1, 0, 53 and a last 1. The empty piece in the middle must
        // leave the buffered byte and the bit count alone.
        EXPECT_EQ(md5_in_pieces(text, {1, 0, length - 2}), expected);
    }
}

TEST(Md5, AnySplitGivesTheSameDigest) {
    std::string text = pattern(200);
    std::string expected = md5_hex(text);
    // 1 + 55 + 8 completes the first block exactly; the 100 bytes then cover one block and 36
    // bytes more, and the remaining 36 cross another boundary.
    EXPECT_EQ(md5_in_pieces(text, {1, 55, 8, 100}), expected);
    // One byte completes the block that 63 began, 64 is a whole block on an empty buffer, 65
    // leaves one byte over, and the last 7 join it.
    EXPECT_EQ(md5_in_pieces(text, {63, 1, 64, 65}), expected);
    EXPECT_EQ(md5_in_pieces(text, {64, 64, 64}), expected);
    MD5_CTX context;
    MD5Init_intern(&context);
    for (char c : text) {
        MD5Update_intern(&context, reinterpret_cast<const unsigned char *>(&c), 1);
    }
    unsigned char digest[16];
    MD5Final_intern(digest, &context);
    EXPECT_EQ(digest_hex(digest), expected);
}

TEST(Md5, LongInputSpanningManyBlocks) {
    // 100000 bytes are 1562 whole blocks and 32 bytes.
    std::string text = pattern(100000);
    EXPECT_EQ(md5_of(text), md5_hex(text));
}

// Every byte value, read from addresses of each alignment, and whole blocks
// taken straight from the input after a partly filled buffer.
TEST(Md5, AnyByteValueAtAnyAlignment) {
    std::string bytes;
    for (int round = 0; round < 3; ++round) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(255 - value);
        }
    }
    const std::string expected = md5_hex(bytes);
    for (size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(offset);
        // The prefix only moves the data to another address. It is not hashed, because both
        // updates start at offset or later, so one expected digest serves all four rounds.
        std::string shifted = std::string(offset, 'x') + bytes;
        MD5_CTX context;
        MD5Init_intern(&context);
        // These 10 bytes leave 54 to complete the first block, so the second block begins at
        // offset + 64 in shifted and has the same alignment modulo 4 as the data's start.
        update(&context, shifted, offset, 10);
        update(&context, shifted, offset + 10, bytes.size() - 10);
        unsigned char digest[16];
        MD5Final_intern(digest, &context);
        EXPECT_EQ(digest_hex(digest), expected);
    }
}

TEST(Md5, FinalZeroesTheContext) {
    MD5_CTX context;
    MD5Init_intern(&context);
    update(&context, "abc", 0, 3);
    unsigned char digest[16];
    MD5Final_intern(digest, &context);
    MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
    // Checked as well as the wipe, since clearing the state before the digest is written out would
    // also leave a zeroed context.
    EXPECT_EQ(digest_hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, BitCountIsKeptLowWordFirst) {
    MD5_CTX context;
    MD5Init_intern(&context);
    std::string text = pattern(1000);
    update(&context, text, 0, text.size());
    // 1000 bytes are 8000 bits, which fit in the low word. The counts are read before any final
    // step, which would zero them.
    EXPECT_EQ(context.count[0], 8000u);
    EXPECT_EQ(context.count[1], 0u);
}

TEST(HexConversion, DigestToLowercaseHex) {
    unsigned char digest[16];
    for (unsigned i = 0; i < 16; ++i) {
        digest[i] = static_cast<unsigned char>(i);
    }
    char text[40];
    std::memset(text, 'X', sizeof text);
    byte_vect_to_hex_intern(digest, text);
    EXPECT_STREQ(text, "000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ(text[32], '\0');
    EXPECT_EQ(text[33], 'X');  // exactly 33 bytes written

    std::memset(digest, 0xab, sizeof digest);
    byte_vect_to_hex_intern(digest, text);
    EXPECT_STREQ(text, "abababababababababababababababab");
}

TEST(HexConversion, HexToDigestPairs) {
    struct Case {
        const char *pair;
        int expected;  // -1: the byte keeps its old value
    };
    // Odd pairs follow lenient number parsing: leading white space and a plus sign are skipped,
    // reading stops at the first character that is no hex digit, and no digits at all give 0. A
    // minus sign instead leaves the byte unwritten. hex_to_bytes, tested below, refuses such
    // texts.
    const Case cases[] = {
        {"FF", 255}, {"ff", 255}, {"00", 0},  {"0a", 10}, {"A0", 160}, {"5z", 5},  {"z5", 0},
        {" 7", 7},   {"+7", 7},   {"-1", -1}, {"-f", -1}, {"zz", 0},   {"\t9", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pair);
        // The pair at byte 3; the other bytes are plain digits.
        std::string text = "00112233445566778899aabbccddeeff";
        // Two characters make a byte, so byte 3 is at positions 6 and 7.
        text.replace(6, 2, c.pair);
        unsigned char digest[16];
        // 0x5a (90) is not an expected value of any byte, so finding it means that the byte was
        // not written.
        std::memset(digest, 0x5a, sizeof digest);
        hex_to_byte_vect_intern(text.c_str(), digest);
        EXPECT_EQ(digest[3], c.expected < 0 ? 0x5a : c.expected);
        for (unsigned i = 0; i < 16; ++i) {
            if (i != 3) {
                EXPECT_EQ(digest[i], (i % 16) * 0x11) << "byte " << i;
            }
        }
    }
}

TEST(HexConversion, ReadsOnlyTheFirst32Characters) {
    unsigned char digest[17];
    std::memset(digest, 0x77, sizeof digest);
    // The trailing "55" would land in digest[16], which must keep its 0x77.
    hex_to_byte_vect_intern("0123456789abcdef0123456789ABCDEF55", digest);
    EXPECT_EQ(digest[15], 0xef);
    EXPECT_EQ(digest[16], 0x77);
}

// The conversions for digests of any size (32-byte SHA-2 digests).
TEST(HexConversion, BytesToHexOfAnySize) {
    unsigned char bytes[32];
    for (unsigned i = 0; i < 32; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 8 + 7);
    }
    char text[70];
    std::memset(text, 'X', sizeof text);
    http_auth::bytes_to_hex(bytes, 32, text);
    EXPECT_STREQ(text, "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
    // 32 bytes give 64 digits and a terminator at text[64], so this is the first byte past the
    // output.
    EXPECT_EQ(text[65], 'X');
    http_auth::bytes_to_hex(bytes, 0, text);
    EXPECT_STREQ(text, "");
}

TEST(HexConversion, HexToBytesAcceptsOnlyHexDigits) {
    const std::string digits = "070F171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
    unsigned char bytes[33];
    std::memset(bytes, 0x5a, sizeof bytes);
    // 32 bytes need 64 digits; what follows them is not examined, so the colon does no harm here.
    ASSERT_TRUE(http_auth::hex_to_bytes(digits + ":trailing text", bytes, 32));
    for (unsigned i = 0; i < 32; ++i) {
        EXPECT_EQ(bytes[i], i * 8 + 7) << "byte " << i;
    }
    EXPECT_EQ(bytes[32], 0x5a);

    // Refused texts leave the target as it was.
    for (const std::string &bad :
         {digits.substr(0, 63), std::string(), "-" + digits.substr(1), " " + digits.substr(1),
          "+" + digits.substr(1), digits.substr(0, 40) + "g" + digits.substr(41),
          digits.substr(0, 63) + "\n"}) {
        SCOPED_TRACE(bad);
        unsigned char untouched[32];
        // The last bad text has 63 good digits before its newline, so a conversion that stored
        // bytes as it went would have changed 31 of them before refusing.
        std::memset(untouched, 0x5a, sizeof untouched);
        EXPECT_FALSE(http_auth::hex_to_bytes(bad, untouched, 32));
        for (unsigned char b : untouched) {
            EXPECT_EQ(b, 0x5a);
        }
    }
}

TEST(HexConversion, RoundTrip) {
    unsigned char digest[16];
    for (unsigned i = 0; i < 16; ++i) {
        // The cast keeps the value modulo 256: 250, then 287 becomes 31. As 37 is odd, the 16
        // bytes all differ, so misplaced bytes would be noticed.
        digest[i] = static_cast<unsigned char>(i * 37 + 250);
    }
    char text[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(digest, text);
    unsigned char back[16] = {};
    hex_to_byte_vect_intern(text, back);
    EXPECT_EQ(std::memcmp(digest, back, 16), 0);
}

}  // namespace
