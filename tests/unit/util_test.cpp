// SPDX-License-Identifier: MIT
// Token and header-value parsing, bounded appending, the EINTR-retrying
// system call wrappers, the random seed and the uptime clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fixtures.h"
#include "syslog_capture.h"
#include "util.h"

namespace {

// Cannot collide with a real offset: a match lies at or after the start of the text, so found
// offsets are 0 or more.
constexpr ptrdiff_t kNull = -1;

// Offset of a found position in text, or kNull.
ptrdiff_t offset_in(const char *text, const char *found) {
    return found == nullptr ? kNull : found - text;
}

// ---- Whole-word search ------------------------------------------------------

TEST(FindToken, WholeWordsOutsideQuotes) {
    struct Case {
        const char *text;
        const char *token;
        ptrdiff_t expected;
    };
    // Offsets count bytes of the text, not of the C++ literal. In "xrealm=1, realm=2" the word
    // inside xrealm at 1 is rejected for the x before it, and the next one starts at 10. In
    // "xa=a=a" the match at 1 is rejected and the search must go on at 2: skipping the whole token
    // length would land on 4 and miss the match at 3.
    const Case cases[] = {
        {"Digest realm=\"x\"", "digest", 0},
        {"digest realm", "DIGEST", 0},
        {"xrealm=1, realm=2", "realm", 10},
        {"realm-x", "realm", kNull},
        {"realm_x realm.y realm~", "realm", kNull},
        {"realm/x", "realm", 0},
        {"realm=", "realm", 0},
        {"realm", "realm", 0},
        {"a=\"realm\", realm=2", "realm", 11},
        {"a=\"realm\"", "realm", kNull},
        // Inside a quoted string a backslash takes the next byte (RFC 2616
        // quoted-pair): an escaped quote does not close the string, an
        // escaped backslash does not escape the quote after it, and outside
        // a quoted string a backslash is an ordinary byte.
        {"x=\"a\\\"realm", "realm", kNull},
        {"x=\"a\\\\\"realm", "realm", 7},
        {"x=\\\"realm", "realm", kNull},
        {"x=\\ realm", "realm", 4},
        {"realm=\"a\\\"b\", nonce=\"n1\"", "nonce", 14},
        {"realm=\"a\\\", nonce=\"n1\"", "nonce", kNull},
        // A rejected occurrence is followed by one that overlaps it.
        {"xa=a=a", "a=a", 3},
        {"realms realm", "realm", 7},
        {"", "realm", kNull},
        {"realm", "", kNull},
        {"rea", "realm", kNull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text <") + c.text + "> token <" + c.token + ">");
        EXPECT_EQ(offset_in(c.text, http_auth_find_token(c.text, c.token)), c.expected);
        // Both functions are held to the same table, so a change in one of them alone fails here.
        EXPECT_EQ(offset_in(c.text, http_auth_strwrd(c.text, c.token)), c.expected);
    }
    EXPECT_EQ(http_auth_find_token(nullptr, "realm"), nullptr);
    EXPECT_EQ(http_auth_find_token("realm", nullptr), nullptr);
    EXPECT_EQ(http_auth_strwrd(nullptr, nullptr), nullptr);
}

// Token characters are the bytes 0 to 127 other than controls and the 19
// separators of RFC 2616; a word is bounded by anything else.
TEST(FindToken, WordBoundariesFollowTheTokenCharacters) {
    const std::string separators = "()<>@,;:\\\"/[]?={} \t";
    // Starts at 1 because a zero byte would end the C string and put nothing after the word.
    for (int byte = 1; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // Ranges are tested on the int, as plain char may be signed and make the bytes from 128 up
        // negative.
        const bool token_char = byte > 31 && byte < 127 && separators.find(c) == std::string::npos;
        SCOPED_TRACE("byte " + std::to_string(byte));
        // The z keeps the tested byte away from the end of the text, so that this byte alone
        // decides the boundary. With '-' the text is "realm-z" and nothing is found; with ',' it
        // is "realm,z" and the word is found at 0.
        const std::string after = std::string("realm") + c + "z";
        const std::string before = std::string("z") + c + "realm";
        if (c == '"') {
            // A quote before the word opens a quoted string.
            EXPECT_EQ(http_auth_find_token(after.c_str(), "realm"), after.c_str());
            // Leaves out the check of the byte before the word: a quote is a boundary, yet the
            // word after it lies in an open string and is not found.
            continue;
        }
        EXPECT_EQ(http_auth_find_token(after.c_str(), "realm") != nullptr, !token_char);
        EXPECT_EQ(http_auth_find_token(before.c_str(), "realm") != nullptr, !token_char);
    }
}

// The pointer handed in is the beginning of the text: a match there passes
// the boundary test, and quotes are counted from there.
TEST(FindToken, TextBeginsAtThePointerHandedIn) {
    const char text[] = "xrealm=1";
    EXPECT_EQ(http_auth_find_token(text, "realm"), nullptr);
    // The x now lies before the text and does not count as a neighbour of the word.
    EXPECT_EQ(http_auth_find_token(text + 1, "realm"), text + 1);

    const char quoted[] = "a=\"b realm\"";
    EXPECT_EQ(http_auth_find_token(quoted, "realm"), nullptr);
    // From offset 3 the opening quote at 2 is not seen, so the word at 5 counts as unquoted. A
    // caller that resumes a search inside a string therefore gets other answers than one that
    // starts at the header.
    EXPECT_EQ(http_auth_find_token(quoted + 3, "realm"), quoted + 5);
}

// ---- LWS --------------------------------------------------------------------

TEST(Lws, PositionsAndSkipping) {
    struct Case {
        const char *text;
        bool lws;
        ptrdiff_t skipped_to;
    };
    // A CRLF is LWS when a blank or tab follows, and the skip passes any mix of blanks and such
    // folds. In " \r\n \r\n\tx" it takes one blank, then two folds of three bytes each, and stops
    // at 7. Where nothing can be skipped the position stays at 0.
    const Case cases[] = {
        {" x", true, 1},
        {"\tx", true, 1},
        {" \t \tx", true, 4},
        {"\r\n x", true, 3},
        {"\r\n\tx", true, 3},
        {" \r\n \r\n\tx", true, 7},
        {"\r\nx", false, 0},
        {" \r\nx", true, 1},  // a CRLF that ends the field stops the skip at its CR
        {"\r\n", false, 0},
        {"\r", false, 0},
        {"\r x", false, 0},
        {"x ", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_lws_intern(c.text) != 0, c.lws);
        EXPECT_EQ(skip_lws_intern(c.text) - c.text, c.skipped_to);
    }
}

// The LF of a fold is LWS only when its CR lies within the caller's text:
// the position handed in is taken as the start of the text, and the byte
// before it is never read.
TEST(Lws, LeadingLineFeedIsNotWhiteSpace) {
    const char fold[] = "\r\n x";
    EXPECT_TRUE(is_lws_intern(fold));
    // fold + 1 points at the LF, and with the text starting there no CR belongs to it.
    EXPECT_FALSE(is_lws_intern(fold + 1));
    EXPECT_EQ(skip_lws_intern(fold + 1), fold + 1);
    EXPECT_EQ(skip_lws_intern(fold), fold + 3);
    // Modules that know where the text began see the fold's LF as LWS.
    EXPECT_TRUE(http_auth::is_lws_at(fold, fold + 1));
    EXPECT_FALSE(http_auth::is_lws_at(fold + 1, fold + 1));
    EXPECT_EQ(http_auth::skip_lws_at(fold, fold + 1), fold + 3);

    // A text that begins with an LF in a heap block of its own: a read
    // before it is caught by AddressSanitizer in the sanitizer build.
    const std::string text = "\n qop=auth";
    std::unique_ptr<char[]> heap(new char[text.size() + 1]);
    std::memcpy(heap.get(), text.c_str(), text.size() + 1);
    EXPECT_FALSE(is_lws_intern(heap.get()));
    EXPECT_EQ(skip_lws_intern(heap.get()), heap.get());
    char target[16] = "unchanged";
    // The leading LF is not skipped as white space, so the name does not stand at the position and
    // the target keeps its text.
    EXPECT_EQ(http_auth_read_token_value(heap.get(), "qop", target, sizeof target),
              http_auth_not_found);
    EXPECT_STREQ(target, "unchanged");
}

TEST(HeaderEnd, FirstCrlfThatIsNotAFold) {
    struct Case {
        const char *text;
        ptrdiff_t expected;
    };
    // The result is the offset of the CR. In "a\r\n b\r\nc" the CRLF at 1 is followed by a blank
    // and continues the field, so the end is the one at 5. A CRLF at the very end of the text
    // counts as an end, since no blank follows it. A lone CR or LF ends nothing.
    const Case cases[] = {
        {"a\r\nb", 1},
        {"\r\n", 0},
        {"a\r\n b\r\nc", 5},
        {"a\r\n\tb\r\n", 5},
        {"a\r\n b", kNull},
        {"a\rb\nc", kNull},
        {"abc", kNull},
        {"", kNull},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(offset_in(c.text, find_header_end_intern(c.text)), c.expected);
    }
}

TEST(HeaderEndDeathTest, NullStartIsAProgrammingError) {
    // EXPECT_DEATH runs the call in a child process and matches the pattern against its stderr.
    // The pattern holds the parameter's name and the quoting style of glibc's assert, so renaming
    // the parameter breaks the test, as does a build with NDEBUG.
    EXPECT_DEATH(find_header_end_intern(nullptr), "Assertion `start' failed");
}

// ---- Reading a pair at a position --------------------------------------------

struct ReadResult {
    http_auth_result res;
    std::string target;
};

// Put into the target before each read. Finding it afterwards proves that a read which fails, or
// finds the target too small, has written nothing.
constexpr const char kUntouched[] = "untouched";

// size is the limit told to the reader, while the real array has 64 bytes. The table can thus
// claim small targets without changing the buffer, but must not claim more than 64.
ReadResult read_token_at(const char *text, const char *name, size_t size) {
    char target[64];
    std::strcpy(target, kUntouched);
    const http_auth_result res = http_auth_read_token_value(text, name, target, size);
    // The array becomes a std::string here, up to its first NUL, so the result outlives the local
    // buffer.
    return {res, target};
}

TEST(ReadTokenValue, NameEqualsToken) {
    struct Case {
        const char *text;
        const char *name;
        size_t size;
        http_auth_result res;
        const char *target;
    };
    // A positive result is the target size needed, NUL included: "auth" fits in 5 bytes, and with
    // 4 the result is 5. The value is the run of token characters after any blanks, folds and
    // quotes, so "two words" gives "two", and "/x" gives an empty value with success because the
    // slash is a separator. In "qop\r\n=auth" the CRLF has no blank after it, hence is no LWS, and
    // the '=' is not reached.
    const Case cases[] = {
        {"  qop = \"auth\", nc=1", "qop", 10, http_auth_ok, "auth"},
        {"  qop = \"auth\", nc=1", "qop", 5, http_auth_ok, "auth"},
        {"  qop = \"auth\", nc=1", "qop", 4, 5, kUntouched},
        {"QOP=auth", "qop", 10, http_auth_ok, "auth"},
        {"realm=\"two words\"", "realm", 10, http_auth_ok, "two"},
        {"qop=, nc=1", "qop", 10, http_auth_ok, ""},
        {"uri=/x", "uri", 10, http_auth_ok, ""},
        {"qop= \" \t\"auth", "qop", 10, http_auth_ok, "auth"},
        {"qop\r\n =\r\n \"auth\"", "qop", 10, http_auth_ok, "auth"},
        {"\r\n qop=auth", "qop", 10, http_auth_ok, "auth"},
        {"nc=00000001", "nc", 9, http_auth_ok, "00000001"},
        {"nc=00000001", "nc", 8, 9, kUntouched},
        // The pair must begin at the position, as a whole word, with '='.
        {"nc=1, qop=auth", "qop", 10, http_auth_not_found, kUntouched},
        {"qopx=auth", "qop", 10, http_auth_not_found, kUntouched},
        {"qop auth", "qop", 10, http_auth_not_found, kUntouched},
        {"qop", "qop", 10, http_auth_not_found, kUntouched},
        {"qop\r\n=auth", "qop", 10, http_auth_not_found, kUntouched},
        {"qop=auth", "", 10, http_auth_not_found, kUntouched},
        {"", "qop", 10, http_auth_not_found, kUntouched},
        {"qop=auth", "qop", 1, http_auth_bad_input, kUntouched},
        {"qop=auth", "qop", 0, http_auth_bad_input, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " size " +
                     std::to_string(c.size));
        const ReadResult r = read_token_at(c.text, c.name, c.size);
        EXPECT_EQ(r.res, c.res);
        EXPECT_EQ(r.target, c.target);
    }
    char target[8];
    // One null argument at a time, so each of the three pointers is shown to be checked by itself.
    EXPECT_EQ(http_auth_read_token_value(nullptr, "qop", target, sizeof target),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_read_token_value("qop=1", nullptr, target, sizeof target),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_read_token_value("qop=1", "qop", nullptr, sizeof target),
              http_auth_bad_input);
}

// ---- Getters ----------------------------------------------------------------

enum class Getter { string, token };

// Runs the chosen getter on a target that holds kUntouched, in the same way as read_token_at. Here
// the name may stand anywhere in the field, not just at the start of the text.
ReadResult get_value(Getter getter, const char *header, const char *name, size_t size) {
    char target[64];
    std::strcpy(target, kUntouched);
    const http_auth_result res =
        getter == Getter::string ? http_auth_get_string_value(header, name, target, size)
                                 : http_auth_get_token_value(header, name, target, size);
    return {res, target};
}

TEST(GetValue, StringAndTokenValuesOfAHeaderField) {
    struct Case {
        Getter getter;
        const char *header;
        const char *name;
        size_t size;
        http_auth_result res;
        const char *target;
    };
    constexpr Getter S = Getter::string;
    constexpr Getter T = Getter::token;
    // Sizes count the bytes as they stand in the header: the value a\"b has four, backslash
    // included, so a target of 4 gives the result 5. An empty token is readable, so "nc=, nc=2"
    // stops at the first pair. The field's end limits where a name may begin, not how far its
    // value runs: in the row with a bare CRLF inside the quotes, the name comes before that CRLF
    // and the whole string is returned.
    const Case cases[] = {
        {S, "realm=\"a b\"", "realm", 16, http_auth_ok, "a b"},
        {T, "realm=\"a b\"", "realm", 16, http_auth_ok, "a"},
        {S, "realm=abc", "realm", 16, http_auth_not_found, kUntouched},
        {T, "realm=abc", "realm", 16, http_auth_ok, "abc"},
        {S, "realm=\"\"", "realm", 16, http_auth_ok, ""},
        {S, "realm=\"abc", "realm", 16, http_auth_not_found, kUntouched},
        {S, "Digest realm=\"abcd\"", "realm", 5, http_auth_ok, "abcd"},
        {S, "Digest realm=\"abcd\"", "realm", 4, 5, kUntouched},
        {T, "Digest nc=00000001", "nc", 8, 9, kUntouched},
        // Values stand as they are: folds, blanks and backslashes are kept;
        // a quoted-pair is read whole, up to the quote that really closes
        // the string.
        {S, "realm=\"a\r\n b\"", "realm", 16, http_auth_ok, "a\r\n b"},
        {S, "realm=\"a\\\"b\"", "realm", 16, http_auth_ok, "a\\\"b"},
        {S, "realm=\"a\\\\\", nonce=\"n\"", "realm", 16, http_auth_ok, "a\\\\"},
        {S, "realm=\"a\\\\\", nonce=\"n\"", "nonce", 16, http_auth_ok, "n"},
        {S, "realm=\"a\\\"b\", nonce=\"n1\"", "nonce", 16, http_auth_ok, "n1"},
        {S, "realm=\"a\\\"b\", nonce=\"n1\"", "realm", 4, 5, kUntouched},
        {S, "realm=\"ab\\\"", "realm", 16, http_auth_not_found, kUntouched},
        {T, "realm=\"a\\\"b\", nc=7", "nc", 16, http_auth_ok, "7"},
        {S, "REALM = \r\n \"x\"", "realm", 16, http_auth_ok, "x"},
        // The first readable pair counts.
        {S, "realm=abc, realm=\"def\"", "realm", 16, http_auth_ok, "def"},
        {S, "realm, realm=\"def\"", "realm", 16, http_auth_ok, "def"},
        {T, "nc=, nc=2", "nc", 16, http_auth_ok, ""},
        {S, "xrealm=\"a\", realm=\"b\"", "realm", 16, http_auth_ok, "b"},
        {S, "opaque=\"realm=x\", realm=\"b\"", "realm", 16, http_auth_ok, "b"},
        // A word inside a quoted value is not a name, also after an
        // unreadable pair.
        {S, "realm, a=\"b realm=\"c\"", "realm", 16, http_auth_not_found, kUntouched},
        {S, "a=\"realm=\\\"x\"", "realm", 16, http_auth_not_found, kUntouched},
        // Only the first header field is searched; a fold continues it.
        {S, "realm=\"a\"\r\nnonce=\"b\"", "nonce", 16, http_auth_not_found, kUntouched},
        {S, "realm=\"a\"\r\n nonce=\"b\"", "nonce", 16, http_auth_ok, "b"},
        {S, "realm=\"a\"\r\n\tnonce=\"b\"\r\nx", "nonce", 16, http_auth_ok, "b"},
        {T, "a=1\r\nnc=2", "nc", 16, http_auth_not_found, kUntouched},
        {S, "realm=\"a\r\nb\"", "realm", 16, http_auth_ok, "a\r\nb"},
        {S, "nonce=\"a\"", "realm", 16, http_auth_not_found, kUntouched},
        {S, "", "realm", 16, http_auth_not_found, kUntouched},
        {S, "realm=\"a\"", "", 16, http_auth_not_found, kUntouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.getter == S ? "string " : "token ") +
                     testing::PrintToString(std::string(c.header)) + " size " +
                     std::to_string(c.size));
        const ReadResult r = get_value(c.getter, c.header, c.name, c.size);
        EXPECT_EQ(r.res, c.res);
        EXPECT_EQ(r.target, c.target);
    }
}

TEST(GetValue, BadInput) {
    char target[16];
    uint32_t number = 0;
    // A target needs at least 2 bytes, even where the value would be empty and its NUL would fit
    // in one.
    for (size_t size : {0u, 1u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(http_auth_get_string_value("realm=\"a\"", "realm", target, size),
                  http_auth_bad_input);
        EXPECT_EQ(http_auth_get_token_value("realm=a", "realm", target, size),
                  http_auth_bad_input);
        // The hexadecimal getter applies the same minimum to its scratch buffer, although the
        // caller receives the number through another pointer.
        EXPECT_EQ(get_hex_val_intern("nc=1", "nc", target, size, &number), http_auth_bad_input);
    }
    EXPECT_EQ(http_auth_get_string_value(nullptr, "realm", target, 16), http_auth_bad_input);
    EXPECT_EQ(http_auth_get_string_value("realm=\"a\"", nullptr, target, 16),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_get_token_value("realm=a", "realm", nullptr, 16), http_auth_bad_input);
    EXPECT_EQ(get_hex_val_intern(nullptr, "nc", target, 16, &number), http_auth_bad_input);
    EXPECT_EQ(get_hex_val_intern("nc=1", "nc", nullptr, 16, &number), http_auth_bad_input);
}

// ---- Hexadecimal values --------------------------------------------------

TEST(GetHexValue, ThirtyTwoBitNumbers) {
    struct Case {
        const char *header;
        size_t scratch_size;
        http_auth_result res;
        uint32_t number;  // expected when res is http_auth_ok
    };
    // The text has to be used up by the conversion: in "0x" strtoul reads the 0 and stops at the
    // x, so the pair is refused. "-1" is refused as well, though strtoul would turn it into a huge
    // number. ffffffff is the largest 32-bit value, and 100000000 is one above it. That one has
    // nine digits and needs a scratch buffer of 10, so with 9 the result is 10. "cnonce" contains
    // the letters nc, but not as a whole word.
    const Case cases[] = {
        {"nc=00000001", 16, http_auth_ok, 1},
        {"nc=ffffffff", 16, http_auth_ok, 4294967295u},
        {"NC=0000000A", 16, http_auth_ok, 10},
        {"nc=\"0000001f\"", 16, http_auth_ok, 31},
        {"nc=0x1A", 16, http_auth_ok, 26},
        {"nc=+5", 16, http_auth_ok, 5},
        {"qop=auth, nc=00000002, cnonce=\"x\"", 16, http_auth_ok, 2},
        {"nc=-1", 16, http_auth_not_found, 0},
        {"nc=12g", 16, http_auth_not_found, 0},
        {"nc=", 16, http_auth_not_found, 0},
        {"nc=0x", 16, http_auth_not_found, 0},
        {"nc=100000000", 16, http_auth_not_found, 0},
        {"nc=ffffffffffffffffffff", 32, http_auth_not_found, 0},
        {"nc=100000000", 9, 10, 0},
        {"cnonce=1", 16, http_auth_not_found, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.header) + " scratch " + std::to_string(c.scratch_size));
        char scratch[32] = "";
        // A start value that no row expects, so that a failing call which stored something would
        // show.
        uint32_t number = 77;
        EXPECT_EQ(get_hex_val_intern(c.header, "nc", scratch, c.scratch_size, &number), c.res);
        EXPECT_EQ(number, c.res == http_auth_ok ? c.number : 77u);
    }
}

TEST(GetHexValue, ScratchHoldsTheTextAndErrnoIsKept) {
    char scratch[32];
    uint32_t number = 0;
    // EBADF stands for an earlier error of the caller. The conversion has to clear errno to detect
    // an overflow, and must put the old value back afterwards.
    errno = EBADF;
    ASSERT_EQ(get_hex_val_intern("nc=0000002a", "nc", scratch, sizeof scratch, &number),
              http_auth_ok);
    EXPECT_EQ(number, 42u);
    EXPECT_STREQ(scratch, "0000002a");
    EXPECT_EQ(errno, EBADF);

    errno = EBADF;
    EXPECT_EQ(get_hex_val_intern("nc=12g", "nc", scratch, sizeof scratch, &number),
              http_auth_not_found);
    EXPECT_EQ(errno, EBADF);

    // Two ways to overflow: where unsigned long has 64 bits, the first text converts without error
    // but exceeds 32 bits, while the second is too long for strtoul itself. Both have to end with
    // the same result and the same errno.
    for (const char *overflow : {"nc=100000000", "nc=ffffffffffffffffffff"}) {
        SCOPED_TRACE(overflow);
        errno = 0;
        EXPECT_EQ(get_hex_val_intern(overflow, "nc", scratch, sizeof scratch, &number),
                  http_auth_not_found);
        EXPECT_EQ(errno, ERANGE);
    }
}

TEST(GetHexValueDeathTest, NullResultIsAProgrammingError) {
    char scratch[16];
    // The scratch buffer and the other arguments are valid, so the null result pointer is what
    // ends the process. This is an assertion, unlike the bad-input result for the other pointers.
    EXPECT_DEATH(get_hex_val_intern("nc=1", "nc", scratch, sizeof scratch, nullptr),
                 "Assertion `result' failed");
}

// ---- Appending ----------------------------------------------------------

TEST(TargetAdd, AppendsWhatFitsOrNothing) {
    struct Case {
        const char *initial;
        size_t size;
        const char *source;
        size_t count;
        bool quoted;
        http_auth_result res;
        const char *result;
    };
    const http_auth_result kTooSmall = http_auth_mem_target_too_small;
    // Room needed is the text held, the count, two more bytes if quoted, and the NUL: "ab" with a
    // quoted "cd" takes 2 + 2 + 2 + 1 = 7. The source is read up to the count or its NUL,
    // whichever comes first. In the last two rows a plain sum would wrap around: 2 + SIZE_MAX + 1
    // gives 2, which seems to fit in 8, so the check must not overflow.
    const Case cases[] = {
        {"ab", 5, "cd", 2, false, http_auth_ok, "abcd"},
        {"ab", 5, "cde", 3, false, kTooSmall, "ab"},
        {"ab", 7, "cd", 2, true, http_auth_ok, "ab\"cd\""},
        {"ab", 6, "cd", 2, true, kTooSmall, "ab"},
        // Room is reserved for the count, not for the source's length.
        {"ab", 5, "c", 2, false, http_auth_ok, "abc"},
        {"ab", 4, "c", 2, false, kTooSmall, "ab"},
        {"ab", 5, "cdef", 2, false, http_auth_ok, "abcd"},
        {"", 1, "", 0, false, http_auth_ok, ""},
        {"", 3, "", 0, true, http_auth_ok, "\"\""},
        {"", 2, "", 0, true, kTooSmall, ""},
        {"ab", 8, "x", SIZE_MAX, false, kTooSmall, "ab"},
        {"ab", 8, "x", SIZE_MAX - 1, true, kTooSmall, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.initial) + " + " + c.source + " count " +
                     std::to_string(c.count) + (c.quoted ? " quoted" : "") + " size " +
                     std::to_string(c.size));
        // Bytes past the NUL and past the target size must stay as they are.
        std::string buffer(c.size + 8, '#');
        // Copies the NUL too, since the append functions find the end of the held text by it.
        std::memcpy(buffer.data(), c.initial, std::strlen(c.initial) + 1);
        const std::string before = buffer;
        const http_auth_result res =
            c.quoted ? target_add_in_qt_intern(buffer.data(), c.size, c.source, c.count)
                     : target_add_intern(buffer.data(), c.size, c.source, c.count);
        EXPECT_EQ(res, c.res);
        EXPECT_STREQ(buffer.c_str(), c.result);
        if (res != http_auth_ok) {
            // Compares the whole buffer and not just the string, so an opening quote or half a
            // piece written before the refusal would be noticed.
            EXPECT_EQ(buffer, before);
        }
        // The buffer is 8 bytes longer than the size told to the function. Those '#' bytes reveal
        // a write past the end, such as a NUL placed at index size.
        EXPECT_EQ(buffer.substr(c.size), before.substr(c.size));
    }
}

TEST(TargetAdd, BuildsAHeaderPieceByPiece) {
    // An empty string, not an uninitialised array: each append starts at the NUL already in the
    // target.
    char line[40] = "";
    ASSERT_EQ(target_add_intern(line, sizeof line, "Digest realm=", 13), http_auth_ok);
    ASSERT_EQ(target_add_in_qt_intern(line, sizeof line, "r", 1), http_auth_ok);
    ASSERT_EQ(target_add_intern(line, sizeof line, ", nc=", 5), http_auth_ok);
    ASSERT_EQ(target_add_intern(line, sizeof line, "00000001", 8), http_auth_ok);
    EXPECT_STREQ(line, "Digest realm=\"r\", nc=00000001");
    // 29 characters held: a quoted piece of 9 needs 40 and the NUL, one
    // byte more than the target has; a piece of 8 fills it exactly.
    EXPECT_EQ(target_add_in_qt_intern(line, sizeof line, "123456789", 9),
              http_auth_mem_target_too_small);
    EXPECT_STREQ(line, "Digest realm=\"r\", nc=00000001");
    EXPECT_EQ(target_add_in_qt_intern(line, sizeof line, "12345678", 8), http_auth_ok);
    // 29 + 8 + 2 gives 39 characters, and the NUL takes the last byte of the array.
    EXPECT_EQ(std::strlen(line), sizeof line - 1);
}

// ---- Cache growth -------------------------------------------------------

TEST(IncreasedDim, GrowthSequences) {
    // The rows follow two chains, 0, 4, 7, 12, 19 and 3, 6, 10, 16, 25, each result being the next
    // input. From 3 up the result is one and a half times n plus one, rounded up: 7 gives 11.5 and
    // so 12. Zero has its own result of 4.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 4}, {3, 6}, {4, 7}, {7, 12}, {12, 19}, {6, 10}, {10, 16}, {16, 25},
    };
    for (const auto &[n, grown] : cases) {
        EXPECT_EQ(calculate_increased_dim_intern(n), grown) << n;
    }
}

// ---- System call wrappers -----------------------------------------------

volatile sig_atomic_t g_timer_signals = 0;

// Does no more than count, as a signal handler may do little besides setting a volatile
// sig_atomic_t. The tests read the count to prove that signals really arrived.
void count_signal(int) { g_timer_signals = g_timer_signals + 1; }

// A SIGALRM every few milliseconds, with a handler installed without
// SA_RESTART, so that blocking calls fail with EINTR instead of being
// restarted by the kernel.
class InterruptingTimer {
public:
    // The handler goes in before the timer starts, since an unhandled SIGALRM ends the process.
    // The old action is kept for the destructor, and the count restarts at 0 so that each timer's
    // signals are counted apart.
    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &previous_);
        g_timer_signals = 0;
        struct itimerval every {};
        every.it_interval.tv_usec = 5000;
        // The first signal comes after it_value and the next ones every it_interval. An it_value
        // of zero would leave the timer off, whatever the interval.
        every.it_value.tv_usec = 5000;
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    // Stops the timer before the old action returns; in the other order a late SIGALRM could meet
    // the default action and end the test process.
    ~InterruptingTimer() {
        struct itimerval off {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }
    // A copy would stop the timer and restore the signal action a second time, so copying is ruled
    // out.
    InterruptingTimer(const InterruptingTimer &) = delete;
    InterruptingTimer &operator=(const InterruptingTimer &) = delete;

private:
    struct sigaction previous_ {};
};

// Forks a child that runs fn and exits; the parent waits for it at the end
// of the scope (with the timer already stopped).
class Child {
public:
    template <typename Fn>
    explicit Child(Fn fn) {
        // Flushes stdio before the fork, so the child does not inherit pending output that could
        // then appear twice.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            fn();
            // _exit skips the exit handlers and static destructors, and keeps the child from
            // running on into the rest of the test.
            _exit(0);
        }
    }
    ~Child() {
        // After a failed fork pid_ is -1, and waitpid would take that as a request for any child.
        // The loop repeats the wait if a signal interrupts it.
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Two objects with the same pid would both wait for the child, so copying is ruled out.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// usleep may refuse a million microseconds or more, so this suits pauses below one second; the
// longest one here is 300 ms.
void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

constexpr const char kLockPath[] = "/run/util_test.lock";

TEST(Wrappers, FlockRetriesUntilTheHolderUnlocks) {
    // The file has to exist beforehand, as both processes open it without O_CREAT.
    testing_support::write_file(kLockPath, "");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child holder([&] {
        // The child opens the file itself. A flock belongs to the open file, so a descriptor
        // inherited from the parent would share the lock and nobody would wait.
        const int fd = open(kLockPath, O_RDWR);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "x", 1);
        // Held for 300 ms, some 60 timer periods, so that the parent is interrupted many times
        // while it waits.
        sleep_ms(300);
        flock(fd, LOCK_UN);
    });
    ASSERT_GT(holder.pid(), 0);
    char byte;
    // Waits until the child has the lock. This plain read comes before the timer exists, as it
    // would otherwise fail with EINTR.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    const int fd = open(kLockPath, O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        // The inner scope stops the timer before the later calls and before the child is waited
        // for.
        InterruptingTimer timer;
        // The set-up really interrupts: a bare flock gives up with EINTR.
        errno = 0;
        EXPECT_EQ(flock(fd, LOCK_EX), -1);
        EXPECT_EQ(errno, EINTR);
        EXPECT_EQ(flock_intern(fd, LOCK_EX), 0);
    }
    // One signal was enough to break off the bare flock, so a count above 1 shows that they kept
    // coming during the wrapper's call.
    EXPECT_GT(g_timer_signals, 1);
    // Locking again through the same open file succeeds at once, whereas LOCK_NB would fail if the
    // child still had the lock.
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // we hold it
    close(fd);
    close(ready[0]);
    close(ready[1]);
}

TEST(Wrappers, ReadAndOpenRetryWhenInterrupted) {
    int data[2];
    ASSERT_EQ(pipe(data), 0);
    constexpr const char kFifo[] = "/run/util_test.fifo";
    ASSERT_EQ(mkfifo(kFifo, 0600), 0);
    {
        // Declared before the timer, so it is destroyed after it: the child is waited for once the
        // signals have stopped. The child also starts without a timer of its own, so its pauses
        // run their full length.
        Child writer([&] {
            // Leaves the pipe empty for 150 ms, so that the parent's read blocks across many
            // signals.
            sleep_ms(150);
            (void)!write(data[1], "abc", 3);
            // Delays the writer's open in turn, so that the parent blocks in opening the FIFO.
            sleep_ms(150);
            // Opening a FIFO for reading blocks until a writer opens it.
            const int fifo = open(kFifo, O_WRONLY);
            // Keeps the writing end open a little longer, so that an open interrupted just as both
            // ends meet can still find a writer when it is repeated.
            sleep_ms(50);
            close(fifo);
        });
        ASSERT_GT(writer.pid(), 0);
        InterruptingTimer timer;
        char buffer[8];
        // Three bytes are a complete result although eight were asked for: the wrapper repeats
        // interrupted calls, not short ones.
        EXPECT_EQ(read_intern(data[0], buffer, sizeof buffer), 3);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        const int signals_during_read = g_timer_signals;
        EXPECT_GT(signals_during_read, 1);
        const int fifo = open_intern(kFifo, O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fifo, 0);
        // Measured against the count taken after the read, so the signals of the first wait cannot
        // pass for those of the second.
        EXPECT_GT(g_timer_signals, signals_during_read);
        close(fifo);
    }
    close(data[0]);
    close(data[1]);
}

TEST(Wrappers, WaitpidRetriesWhenInterrupted) {
    std::fflush(nullptr);
    // Forks directly instead of using Child, whose destructor would wait for a process that
    // waitpid_intern has already collected.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sleep_ms(200);
        // An exit code other than 0 shows that the status passed through the wrapper is really the
        // child's.
        _exit(7);
    }
    InterruptingTimer timer;
    int status = 0;
    EXPECT_EQ(waitpid_intern(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_GT(g_timer_signals, 1);
}

TEST(Wrappers, OtherFailuresReturnAtOnceWithErrno) {
    // errno is cleared before each call, so that the value checked afterwards comes from that call
    // and not from the one before. A wrapper that repeated on every failure would hang in this
    // test.
    errno = 0;
    EXPECT_EQ(open_intern("/run/no/such/file", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // O_CREAT creates the file but not the missing directory, so this fails with ENOENT too.
    EXPECT_EQ(open_intern_w_mode("/run/no/such/file", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(fopen_intern("/run/no/such/file", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(flock_intern(-1, LOCK_EX), -1);
    EXPECT_EQ(errno, EBADF);
    char byte;
    errno = 0;
    EXPECT_EQ(read_intern(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(dup2_intern(-1, 100), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // Relies on the test process having no children left: with one still running, WNOHANG would
    // give 0 instead of ECHILD.
    EXPECT_EQ(waitpid_intern(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Wrappers, DescriptorsAndStreams) {
    testing_support::write_file("/run/util_test.txt", "hello");
    const int fd = open_intern("/run/util_test.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Asks for a fixed number well above those in use, as dup2 closes whatever the target number
    // stood for.
    const int copy = dup2_intern(fd, 90);
    EXPECT_EQ(copy, 90);
    char buffer[8];
    EXPECT_EQ(read_intern(copy, buffer, sizeof buffer), 5);
    EXPECT_EQ(close_intern(copy), 0);
    EXPECT_EQ(close_intern(fd), 0);
    // The number is free again, so a second close has to report failure.
    EXPECT_EQ(close_intern(fd), -1);

    // O_EXCL makes the call fail if the file exists, so the mode checked below was set by this
    // very open.
    const int created = open_intern_w_mode("/run/util_test.new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(created, 0);
    struct stat st {};
    ASSERT_EQ(fstat(created, &st), 0);
    // The umask can be read only by setting it, so it is put back at once. It takes bits away from
    // the mode asked for: with a umask of 077, 0640 becomes 0600.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
    close_intern(created);

    FILE *stream = fopen_intern("/run/util_test.txt", "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(fclose_intern(stream), 0);
}

// ---- Random seed and uptime -------------------------------------------------

TEST(RandomSeed, FromUrandom) {
    // Set up before the calls, so that it would catch a message from either of them.
    testing_support::SyslogCapture log;
    const uint32_t first = get_random_seed_intern();
    const uint32_t second = get_random_seed_intern();
    // Two 32-bit random draws coincide with probability 2^-32.
    EXPECT_NE(first, second);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST(RandomSeed, WithoutUrandomFallsBackToMicroseconds) {
    // The sandbox's /dev is private: the device node may be a bind mount.
    umount2("/dev/urandom", MNT_DETACH);
    // The order matters: a mount point cannot be unlinked. The unmount may fail where the node is
    // not a mount, so its result is ignored and the check below decides.
    unlink("/dev/urandom");
    ASSERT_NE(access("/dev/urandom", F_OK), 0);

    testing_support::SyslogCapture log;
    const std::string message = std::string("Could not open /dev/urandom. ") + std::strerror(ENOENT);
    // Unlike random_bytes, the seed function logs at every failed open, so the count has to rise
    // with each call.
    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        // The fallback is the microsecond part of a time and therefore at most 999999.
        EXPECT_LT(get_random_seed_intern(), 1000000u);
        EXPECT_EQ(log.count(3, message), call) << log.dump();
    }
    EXPECT_EQ(log.messages().size(), 2u) << log.dump();
}

// ---- Random bytes ------------------------------------------------------------

ssize_t no_getrandom(void *, size_t, unsigned int) {
    // ENOSYS is what a kernel without this system call reports; it makes random_bytes turn to
    // /dev/urandom.
    errno = ENOSYS;
    return -1;
}

// getrandom(2) that hands out one byte per call, interrupted every other.
ssize_t trickling_getrandom(void *buffer, size_t length, unsigned int flags) {
    // The first call is interrupted, the next gives a byte, and so on: a draw of 16 bytes takes 32
    // calls. The caller has to repeat after EINTR and go on behind the bytes it already has;
    // starting over would not get it any further.
    static bool interrupt = false;
    interrupt = !interrupt;
    if (interrupt) {
        errno = EINTR;
        return -1;
    }
    return getrandom(buffer, length > 0 ? 1 : 0, flags);
}

// Returns the bytes whether or not random_bytes succeeded; callers that care about their origin
// pass from_kernel. The string starts as zeros, so a draw that wrote nothing can be recognised.
std::string draw(size_t length, bool *from_kernel = nullptr) {
    std::string bytes(length, '\0');
    const bool ok = http_auth::random_bytes(bytes.data(), bytes.size());
    if (from_kernel != nullptr) {
        *from_kernel = ok;
    }
    return bytes;
}

// Whichever way the kernel serves them, two draws of 128 bits differ (they
// coincide with probability 2^-128) and nothing is logged.
TEST(RandomBytes, FromTheKernel) {
    const struct {
        const char *name;
        ssize_t (*source)(void *, size_t, unsigned int);
    } cases[] = {
        {"getrandom", getrandom},
        {"getrandom in parts, interrupted", trickling_getrandom},
        {"no getrandom: /dev/urandom", no_getrandom},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::SyslogCapture log;
        // kernel_random is a global function pointer, so it is put back right after the two draws,
        // before any check runs.
        http_auth::kernel_random = c.source;
        bool first_ok = false;
        bool second_ok = false;
        const std::string first = draw(16, &first_ok);
        const std::string second = draw(16, &second_ok);
        http_auth::kernel_random = getrandom;
        EXPECT_TRUE(first_ok);
        EXPECT_TRUE(second_ok);
        EXPECT_NE(first, second);
        // All zeros would mean that the buffer was left as draw made it.
        EXPECT_NE(first, std::string(16, '\0'));
        EXPECT_TRUE(log.messages().empty()) << log.dump();
    }
}

// Without getrandom and /dev/urandom the caller still gets its bytes
// (false tells it that they are not random), and the system log hears of
// it once per 10 seconds.
TEST(RandomBytes, WithoutAnySourceLoggedOncePerInterval) {
    umount2("/dev/urandom", MNT_DETACH);
    unlink("/dev/urandom");
    ASSERT_NE(access("/dev/urandom", F_OK), 0);
    // With the device node gone as well, both sources fail and the fallback is reached.
    http_auth::kernel_random = no_getrandom;
    testing_support::SyslogCapture log;
    // The reason given is ENOENT from opening the device, the last source tried, and not the
    // ENOSYS of getrandom.
    const std::string message = "Could not read random bytes from the kernel (getrandom, "
                                "/dev/urandom). " + std::string(std::strerror(ENOENT));
    for (int call = 0; call < 3; ++call) {
        bool ok = true;
        draw(16, &ok);
        EXPECT_FALSE(ok);
    }
    EXPECT_EQ(log.count(3, message), 1) << log.dump();
    // 11 seconds ahead is just past the interval, so this draw may log once more. The callback
    // returns 0 and that value comes back as the result.
    EXPECT_EQ(testing_support::run_in_future(11,
                                             [] {
                                                 draw(16);
                                                 return 0;
                                             }),
              0);
    EXPECT_EQ(log.count(3, message), 2) << log.dump();
    // The total equals the count of this message, so nothing else was logged on the way.
    EXPECT_EQ(log.messages().size(), 2u) << log.dump();
    http_auth::kernel_random = getrandom;
}

TEST(Uptime, SecondsSinceSystemStart) {
    const unsigned long now = get_uptime_intern();
    // The sandbox's boot-time clock runs ahead of the host's.
    EXPECT_GE(now, static_cast<unsigned long>(http_auth_sandbox::kBaseUptimeOffset));
    // The callback runs with the clock 5000 seconds ahead and reports by its return value, 0 for
    // success. It takes now by copy.
    const int later = testing_support::run_in_future(5000, [now] {
        const unsigned long then = get_uptime_intern();
        // The upper limit leaves 100 seconds for a slow run: with now at 20000, values from 25000
        // to 25099 pass.
        return then >= now + 5000 && then < now + 5100 ? 0 : 1;
    });
    EXPECT_EQ(later, 0);
}

}  // namespace
