// SPDX-License-Identifier: MIT
#include "digest_format.h"

#include <cstring>

#include "md5.h"

namespace http_auth::digest_format {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex(std::string_view text) {
    for (char c : text) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    return true;
}

// The tool compiles this file too and sees only the library's exports, so
// the 32-byte conversions are done here.
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    // Setting bit 0x20 folds upper case to lower: 'B' (0x42) becomes 'b' (0x62) and gives 11. Only
    // meaningful for characters that passed is_hex_digit.
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Reads 64 digits without checking, so the caller tests length and digits first. "4f" gives 4 << 4
// | 15 = 79.
void hex_to_sha256(std::string_view hex, unsigned char *bytes) {
    for (size_t i = 0; i < kSha256Ha1Size; ++i) {
        bytes[i] =
            static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    }
}

void sha256_to_hex(const unsigned char *bytes, char *hex) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kSha256Ha1Size; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
}

bool is_user_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The first n bytes of text, all of it when it is shorter: substr(0, n)
// without its bounds check, which a build for size does not inline and
// whose throw would make the library need the C++ runtime.
constexpr std::string_view head(std::string_view text, size_t n) {
    return {text.data(), n < text.size() ? n : text.size()};
}

// Takes the text up to the next ':' (of at most max_len characters) off
// rest; false when there is no ':' within reach.
bool take_field(std::string_view &rest, size_t max_len, std::string_view &field) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon > max_len) {
        return false;
    }
    field = head(rest, colon);
    rest.remove_prefix(colon + 1);
    return true;
}

// A '#' line, or one of blanks only: Apache and lighttpd skip both.
bool is_comment(std::string_view line) {
    if (!line.empty() && line.front() == '#') {
        return true;
    }
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

char *put_prefix(const passw_dig_entry &entry, char *pos) {
    size_t name_len = strnlen(entry.user_name, kMaxUserNameLen);
    size_t realm_len = strnlen(entry.realm, kMaxRealmLen);
    std::memcpy(pos, entry.user_name, name_len);
    pos += name_len;
    *pos++ = ':';
    std::memcpy(pos, entry.realm, realm_len);
    pos += realm_len;
    *pos++ = ':';
    return pos;
}

char *put_sha256(const Sha256Ha1 &sha256, char *pos) {
    char sha_hex[kSha256Ha1HexLen];
    sha256_to_hex(sha256.ha1, sha_hex);
    std::memcpy(pos, sha_hex, kSha256Ha1HexLen);
    explicit_bzero(sha_hex, sizeof sha_hex);
    return pos + kSha256Ha1HexLen;
}

}  // namespace

bool next_line(std::string_view &content, std::string_view &line) {
    if (content.empty()) {
        return false;
    }
    size_t end = content.find('\n');
    line = head(content, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    return true;
}

LineKind parse_line(std::string_view line, passw_dig_entry &entry) {
    Sha256Ha1 sha256;
    Sha256Field field;
    LineKind kind = parse_line(line, entry, sha256, field);
    explicit_bzero(&sha256, sizeof sha256);
    return kind;
}

LineKind parse_line(std::string_view line, passw_dig_entry &entry, Sha256Ha1 &sha256,
                    Sha256Field &field) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    if (line == head(kNoUsersLine, kNoUsersLine.size() - 1)) {
        return LineKind::no_users;
    }
    if (is_comment(line)) {
        return LineKind::comment;
    }
    std::string_view rest = line;
    std::string_view name;
    std::string_view realm;
    if (!take_field(rest, kMaxUserNameLen, name) || !take_field(rest, kMaxRealmLen, realm)) {
        return LineKind::bad;
    }
    // A third field of 64 digits is a SHA-256 HA1 whose first 32 digits
    // must not pass for an MD5 one.
    std::string_view third = head(rest, rest.find(':'));
    const bool sha256_line = third.size() == kSha256Ha1HexLen && is_hex(third);
    // What follows the 32 digits is left for later fields.
    std::string_view ha1_hex = head(rest, kHa1HexLen);
    if (!sha256_line && (ha1_hex.size() != kHa1HexLen || !is_hex(ha1_hex))) {
        return LineKind::bad;
    }
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.user_name, name.data(), name.size());
    std::memcpy(entry.realm, realm.data(), realm.size());
    std::memset(&sha256, 0, sizeof sha256);
    if (sha256_line) {
        hex_to_sha256(third, sha256.ha1);
        sha256.present = true;
        sha256.own_line = true;
        field = Sha256Field::present;
        return LineKind::sha256_entry;
    }
    hex_to_byte_vect_intern(ha1_hex.data(), entry.ha1);
    rest.remove_prefix(kHa1HexLen);
    field = Sha256Field::absent;
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        std::string_view sha_hex = head(rest, rest.find(':'));
        if (sha_hex.size() == kSha256Ha1HexLen && is_hex(sha_hex)) {
            hex_to_sha256(sha_hex, sha256.ha1);
            sha256.present = true;
            field = Sha256Field::present;
        } else {
            field = Sha256Field::damaged;
        }
    }
    return LineKind::entry;
}

bool is_valid_user_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxUserNameLen) {
        return false;
    }
    for (char c : name) {
        if (!is_user_name_char(c)) {
            return false;
        }
    }
    return true;
}

bool is_valid_realm(std::string_view realm) {
    for (char c : realm) {
        // Where char is signed, bytes from 0x80 up would be negative and be refused as control
        // characters. Length is not checked here, and an empty realm passes.
        auto byte = static_cast<unsigned char>(c);
        if (c == ':' || byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

size_t format_line(const passw_dig_entry &entry, char *target) {
    return format_line(entry, nullptr, target);
}

size_t format_line(const passw_dig_entry &entry, const Sha256Ha1 *sha256, char *target) {
    char *pos = put_prefix(entry, target);
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(entry.ha1, hex);
    std::memcpy(pos, hex, kHa1HexLen);
    explicit_bzero(hex, sizeof hex);
    pos += kHa1HexLen;
    if (sha256 != nullptr && sha256->present && !sha256->own_line) {
        *pos++ = ':';
        pos = put_sha256(*sha256, pos);
    }
    *pos++ = '\n';
    return static_cast<size_t>(pos - target);
}

size_t format_sha256_line(const passw_dig_entry &entry, const Sha256Ha1 &sha256, char *target) {
    char *pos = put_sha256(sha256, put_prefix(entry, target));
    *pos++ = '\n';
    return static_cast<size_t>(pos - target);
}

}  // namespace http_auth::digest_format
