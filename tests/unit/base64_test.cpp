// SPDX-License-Identifier: MIT
// Base64 encoding and the lenient decoder of Basic credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"

namespace {

// On failure length is the function's negative return value and text is empty, so a test of what a
// failed call left in the target needs a buffer of its own.
struct Result {
    int length;
    std::string text;  // what the target holds, up to the returned length
};

// The '#' fill marks bytes that were not written, and target_size is passed on unchanged, so a
// test can set the exact room the encoder is told it has.
Result encode(const std::string &source, size_t target_size = 100) {
    std::string target(target_size, '#');
    int n =
        base64_encode_intern(target.data(), target_size,
                             reinterpret_cast<const unsigned char *>(source.data()), source.size());
    return {n, target.substr(0, n > 0 ? static_cast<size_t>(n) : 0)};
}

// Works as encode does; the decoded bytes go into a string, so they may include NUL.
Result decode(const std::string &source, size_t target_size = 100) {
    std::string target(target_size, '#');
    int n = base64_decode_intern(reinterpret_cast<unsigned char *>(target.data()), target_size,
                                 source.data(), source.size());
    return {n, target.substr(0, n > 0 ? static_cast<size_t>(n) : 0)};
}

// Each pair is checked in both directions with strlen lengths, so neither text may contain a NUL.
struct Vector {
    const char *plain;
    const char *encoded;
};

// RFC 4648 section 10, and the examples of RFC 2617 section 2.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},
    {"ab", "YWI="},
    {"a", "YQ=="},
    {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
};

TEST(Base64, EncodesTheStandardVectors) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.plain);
        Result r = encode(v.plain);
        EXPECT_EQ(r.length, static_cast<int>(std::strlen(v.encoded)));
        EXPECT_EQ(r.text, v.encoded);
    }
}

TEST(Base64, DecodesTheStandardVectors) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.encoded);
        Result r = decode(v.encoded);
        EXPECT_EQ(r.length, static_cast<int>(std::strlen(v.plain)));
        EXPECT_EQ(r.text, v.plain);
    }
}

TEST(Base64, EncodesEveryByteValueAndBothHighCharacters) {
    // The first three bytes split into the six-bit values 62, 63, 62, 63, which gives "+/+/"; the
    // last three split into 0, 1, 2, 3, which gives "ABCD".
    const unsigned char bytes[] = {0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
    char target[8];
    ASSERT_EQ(base64_encode_intern(target, sizeof target, bytes, sizeof bytes), 8);
    EXPECT_EQ(std::string(target, 8), "+/+/ABCD");
    unsigned char back[6];
    ASSERT_EQ(base64_decode_intern(back, sizeof back, target, 8), 6);
    // memcmp is needed because the fourth byte is zero, where a C string comparison would stop.
    EXPECT_EQ(std::memcmp(back, bytes, sizeof bytes), 0);
}

TEST(Base64, EncodeTargetSize) {
    Result exact = encode("abc", 4);  // no room for a NUL is needed
    EXPECT_EQ(exact.length, 4);
    EXPECT_EQ(exact.text, "YWJj");

    // The buffer is larger than the size of 3 passed below, so a write past that limit would show
    // up too.
    std::string target = "#####";
    EXPECT_EQ(
        base64_encode_intern(target.data(), 3, reinterpret_cast<const unsigned char *>("abc"), 3),
        -1);
    EXPECT_EQ(target, "#####");  // nothing written

    // The pad characters count: "a" needs four characters.
    EXPECT_EQ(encode("a", 3).length, -1);
    EXPECT_EQ(encode("", 0).length, 0);
}

TEST(Base64, EncodeWritesNoTerminator) {
    char target[6] = "#####";
    ASSERT_EQ(base64_encode_intern(target, sizeof target,
                                   reinterpret_cast<const unsigned char *>("ab"), 2),
              4);
    EXPECT_EQ(target[4], '#');
}

TEST(Base64, DecoderSkipsBytesOutsideTheAlphabet) {
    // '-' belongs to the URL-safe alphabet but is skipped here like any other foreign byte. The
    // hex escapes end where they should because W and J are not hex digits.
    const char *cases[] = {"YWJj", "YW Jj", "YWJj\r\n", "\tY-W.J*j", "Y\x80W\xffJj", "\r\nYWJj"};
    for (const char *source : cases) {
        SCOPED_TRACE(source);
        Result r = decode(source);
        EXPECT_EQ(r.length, 3);
        EXPECT_EQ(r.text, "abc");
    }
}

TEST(Base64, DecoderPaddingRules) {
    struct Case {
        const char *source;
        const char *plain;
    };
    // The first '=' ends the input, whatever follows it. Leftover bits are dropped unchecked: "YR"
    // holds 24 and 17, or 011000 010001, whose first eight bits are 0x61 ('a') and whose last four
    // are ignored.
    const Case cases[] = {
        {"YQ==", "a"},        {"YQ", "a"},   {"YQ=", "a"},  {"Y", ""},
        {"YQ==YWJj", "a"},    {"YWI", "ab"}, {"=YWJj", ""}, {"", ""},
        {"YWJj=YQ==", "abc"}, {"YR==", "a"}, {"!!!", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        Result r = decode(c.source);
        EXPECT_EQ(r.length, static_cast<int>(std::strlen(c.plain)));
        EXPECT_EQ(r.text, c.plain);
    }
}

TEST(Base64, DecoderReadsExactlyTheGivenLength) {
    unsigned char target[10];
    // The whole string would decode to four bytes, which fit the target, so a result of 3 shows
    // that the length ended the read.
    EXPECT_EQ(base64_decode_intern(target, sizeof target, "YWJjYQ==", 4), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(target), 3), "abc");
}

TEST(Base64, DecoderTargetSize) {
    std::string target(5, '#');
    auto *t = reinterpret_cast<unsigned char *>(target.data());
    // Four bytes are due and three fit, so the call fails only at the second group.
    EXPECT_EQ(base64_decode_intern(t, 3, "YWJjYQ==", 8), -1);
    EXPECT_EQ(target, "abc##");  // the complete first group stays

    EXPECT_EQ(decode("YWJj", 3).length, 3);
    EXPECT_EQ(decode("YWJj", 2).length, -1);
    // Room is needed for the bytes produced, not for a full group of three.
    EXPECT_EQ(decode("YQ", 1).length, 1);
    EXPECT_EQ(decode("YQ", 0).length, -1);
    EXPECT_EQ(decode("Y", 0).length, 0);  // a lone value yields no byte
}

}  // namespace
