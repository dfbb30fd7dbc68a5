// SPDX-License-Identifier: MIT
// Character classes of the texts the library reads, in one table of one
// byte per byte value, shared by every reader of header texts and uris:
// - token characters of HTTP: token = 1*<any CHAR except CTLs or
//   separators> (RFC 2616 section 2.2), the same set as tchar of RFC 7230
//   section 3.2.6; the NUL, the CTLs, DEL and bytes 128 to 255 are none;
// - the bytes a scan inside a quoted string stops at: the quote, the
//   backslash, CR and the NUL;
// - the character classes of RFC 3986 section 2 that a uri is read with.
// One table rather than one per reader: each would be another 256 bytes
// of the library's read-only data.
#ifndef HTTP_AUTH_CHAR_CLASSES_H
#define HTTP_AUTH_CHAR_CLASSES_H

#include <string_view>

namespace http_auth {

inline constexpr unsigned char kTokenChar = 1;
inline constexpr unsigned char kQuotedStringStop = 2;
inline constexpr unsigned char kUriAlpha = 4;
inline constexpr unsigned char kUriDigit = 8;
inline constexpr unsigned char kUriHex = 16;
inline constexpr unsigned char kUriUnreservedMark = 32;  // "-" "." "_" "~"
inline constexpr unsigned char kUriSubDelim = 64;  // "!" "$" "&" "'" "(" ")" "*" "+" "," ";" "="

struct CharClassTable {
    unsigned char bits[256] = {};
};

constexpr void add_class(CharClassTable &table, std::string_view chars, unsigned char bit) {
    for (const char c : chars) {
        table.bits[static_cast<unsigned char>(c)] |= bit;
    }
}

constexpr CharClassTable make_char_class_table() {
    // The 19 separators of RFC 2616 section 2.2.
    constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    CharClassTable table;
    for (int u = 33; u < 127; ++u) {
        if (kSeparators.find(static_cast<char>(u)) == std::string_view::npos) {
            table.bits[u] |= kTokenChar;
        }
    }
    add_class(table, std::string_view("\"\\\r\0", 4), kQuotedStringStop);
    for (int c = 'a'; c <= 'z'; ++c) {
        table.bits[c] |= kUriAlpha;
        table.bits[c - 'a' + 'A'] |= kUriAlpha;
    }
    for (int c = '0'; c <= '9'; ++c) {
        table.bits[c] |= kUriDigit | kUriHex;
    }
    add_class(table, "abcdefABCDEF", kUriHex);
    add_class(table, "-._~", kUriUnreservedMark);
    add_class(table, "!$&'()*+,;=", kUriSubDelim);
    return table;
}

inline constexpr CharClassTable kCharClasses = make_char_class_table();

// True when c is in any of the classes of bits.
constexpr bool in_class(char c, unsigned char bits) {
    return (kCharClasses.bits[static_cast<unsigned char>(c)] & bits) != 0;
}

constexpr bool is_token_char(char c) { return in_class(c, kTokenChar); }

static_assert(is_token_char('a') && is_token_char('Z') && is_token_char('0') &&
              is_token_char('-') && is_token_char('~') && is_token_char('!'));
static_assert(!is_token_char('=') && !is_token_char('"') && !is_token_char('\\') &&
              !is_token_char(':') && !is_token_char(' ') && !is_token_char('\t') &&
              !is_token_char('\r') && !is_token_char('\0') && !is_token_char('\x7f') &&
              !is_token_char('\x80'));
static_assert(in_class('"', kQuotedStringStop) && in_class('\\', kQuotedStringStop) &&
              in_class('\r', kQuotedStringStop) && in_class('\0', kQuotedStringStop) &&
              !in_class('\n', kQuotedStringStop) && !in_class('a', kQuotedStringStop));
static_assert(in_class('F', kUriHex) && !in_class('g', kUriHex) &&
              in_class('~', kUriUnreservedMark) && in_class('=', kUriSubDelim) &&
              !in_class('/', kUriSubDelim | kUriAlpha));

}  // namespace http_auth

#endif
