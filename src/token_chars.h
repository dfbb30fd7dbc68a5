// SPDX-License-Identifier: MIT
// The token characters of HTTP: token = 1*<any CHAR except CTLs or
// separators> (RFC 2616 section 2.2), the same set as tchar of RFC 7230
// section 3.2.6. One table, one byte per byte value, shared by every reader
// of header texts: the NUL, the CTLs, DEL and bytes 128 to 255 are not
// token characters.
#ifndef HTTP_AUTH_TOKEN_CHARS_H
#define HTTP_AUTH_TOKEN_CHARS_H

#include <string_view>

namespace http_auth {

struct TokenTable {
    bool is_token[256] = {};
};

constexpr TokenTable make_token_table() {
    // The 19 separators of RFC 2616 section 2.2.
    constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
    TokenTable table;
    for (int u = 33; u < 127; ++u) {
        table.is_token[u] = kSeparators.find(static_cast<char>(u)) == std::string_view::npos;
    }
    return table;
}

inline constexpr TokenTable kTokenTable = make_token_table();

constexpr bool is_token_char(char c) { return kTokenTable.is_token[static_cast<unsigned char>(c)]; }

static_assert(is_token_char('a') && is_token_char('Z') && is_token_char('0') &&
              is_token_char('-') && is_token_char('~') && is_token_char('!'));
static_assert(!is_token_char('=') && !is_token_char('"') && !is_token_char('\\') &&
              !is_token_char(':') && !is_token_char(' ') && !is_token_char('\t') &&
              !is_token_char('\r') && !is_token_char('\0') && !is_token_char('\x7f') &&
              !is_token_char('\x80'));

}  // namespace http_auth

#endif
