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

bool is_user_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Takes the text up to the next ':' (of at most max_len characters) off
// rest; false when there is no ':' within reach.
bool take_field(std::string_view &rest, size_t max_len, std::string_view &field) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon > max_len) {
        return false;
    }
    field = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    return true;
}

}  // namespace

bool next_line(std::string_view &content, std::string_view &line) {
    if (content.empty()) {
        return false;
    }
    size_t end = content.find('\n');
    line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    return true;
}

LineKind parse_line(std::string_view line, passw_dig_entry &entry) {
    if (line.size() + 1 == kNoUsersLine.size() &&
        line == kNoUsersLine.substr(0, kNoUsersLine.size() - 1)) {
        return LineKind::no_users;
    }
    std::string_view rest = line;
    std::string_view name;
    std::string_view realm;
    if (!take_field(rest, kMaxUserNameLen, name) || !take_field(rest, kMaxRealmLen, realm)) {
        return LineKind::bad;
    }
    // What follows the 32 digits is left for later fields.
    std::string_view ha1_hex = rest.substr(0, kHa1HexLen);
    if (ha1_hex.size() != kHa1HexLen || !is_hex(ha1_hex)) {
        return LineKind::bad;
    }
    std::memset(&entry, 0, sizeof entry);
    name.copy(entry.user_name, name.size());
    realm.copy(entry.realm, realm.size());
    hex_to_byte_vect_intern(ha1_hex.data(), entry.ha1);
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
        auto byte = static_cast<unsigned char>(c);
        if (c == ':' || byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

size_t format_line(const passw_dig_entry &entry, char *target) {
    size_t name_len = strnlen(entry.user_name, kMaxUserNameLen);
    size_t realm_len = strnlen(entry.realm, kMaxRealmLen);
    char *pos = target;
    std::memcpy(pos, entry.user_name, name_len);
    pos += name_len;
    *pos++ = ':';
    std::memcpy(pos, entry.realm, realm_len);
    pos += realm_len;
    *pos++ = ':';
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(entry.ha1, hex);
    std::memcpy(pos, hex, kHa1HexLen);
    explicit_bzero(hex, sizeof hex);
    pos += kHa1HexLen;
    *pos++ = '\n';
    return static_cast<size_t>(pos - target);
}

}  // namespace http_auth::digest_format
