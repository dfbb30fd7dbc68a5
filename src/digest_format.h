// SPDX-License-Identifier: MIT
// The line format of the digest password file and the rule for Digest user
// names, shared by the library's user_digests module and the
// http-auth-passwd tool (which compiles this source too), so that both
// read the file and judge names the same way.
//
// One line per user: "user:realm:HA1\n", HA1 being the 32 hex digits of
// MD5(user ":" realm ":" password) (RFC 2617 section 3.2.2.2), or
// "user:realm:HA1:SHA256-HA1\n" with the 64 hex digits of SHA-256(user ":"
// realm ":" password) (RFC 7616) as a fourth field. A reader that knows
// three fields ignores the text after the 32 MD5 digits, so the fourth
// field leaves a file readable by older readers. Text after the 32 digits
// that does not begin with ':' is ignored, and so is text after the 64
// digits from a further ':' on. A trailing CR (a line written on another
// system) belongs to no field.
//
// Other servers (lighttpd) give a user a second line "user:realm:SHA256-HA1"
// whose third field is the 64 hex digits; such a line is never read as an
// MD5 HA1. Lines that begin with '#' and blank lines are comments. A file
// whose every user was deleted holds the single line kNoUsersLine instead,
// so that it is never taken for a new, empty file.
#ifndef HTTP_AUTH_DIGEST_FORMAT_H
#define HTTP_AUTH_DIGEST_FORMAT_H

#include <cstddef>
#include <string_view>

#include "http_auth_intern.h"

namespace http_auth::digest_format {

inline constexpr size_t kMaxUserNameLen = HTTP_AUTH_USER_NAME_SIZE - 1;  // 128
inline constexpr size_t kMaxRealmLen = HTTP_AUTH_REALM_SIZE - 1;         // 39
inline constexpr size_t kHa1HexLen = 2 * HTTP_AUTH_MD5_LEN;              // 32
inline constexpr size_t kSha256Ha1Size = 32;
inline constexpr size_t kSha256Ha1HexLen = 2 * kSha256Ha1Size;           // 64
// "user:realm:HA1:SHA256-HA1\n" at its longest.
inline constexpr size_t kMaxLineLen =
    kMaxUserNameLen + 1 + kMaxRealmLen + 1 + kHa1HexLen + 1 + kSha256Ha1HexLen + 1;

inline constexpr std::string_view kNoUsersLine = "# every Digest user was deleted\n";

enum class LineKind {
    entry,         // a user line; entry holds it (name or realm may be empty)
    sha256_entry,  // "user:realm:SHA256-HA1": entry holds name and realm (its
                   // ha1 is zero), sha256 the HA1
    comment,       // a '#' line or a blank one
    no_users,      // the marker line of a file without users
    bad,           // anything else: the line does not parse
};

// The SHA-256 HA1 of a user, beside the entry: present or not, and whether
// it stands on a line of its own (the second-line form of other servers)
// rather than in the fourth field of the user's line.
struct Sha256Ha1 {
    unsigned char ha1[kSha256Ha1Size];
    bool present;
    bool own_line;
};

enum class Sha256Field {
    absent,   // three fields
    present,  // 64 hex digits
    damaged,  // a fourth field that is not 64 hex digits: read as absent
};

// Takes the next line off content (without its '\n'); false when content
// is empty.
bool next_line(std::string_view &content, std::string_view &line);

// Parses one line (without its '\n'). A user name of up to 128 and a realm
// of up to 39 characters other than ':', then 32 hex digits. entry is
// written only for LineKind::entry and LineKind::sha256_entry.
LineKind parse_line(std::string_view line, passw_dig_entry &entry);

// The same, and the SHA-256 HA1: for LineKind::entry, sha256 holds the
// fourth field when field is Sha256Field::present and is all zero
// otherwise; for LineKind::sha256_entry it holds the third field (field is
// Sha256Field::present, own_line set).
LineKind parse_line(std::string_view line, passw_dig_entry &entry, Sha256Ha1 &sha256,
                    Sha256Field &field);

// 1 to 128 characters, each an ASCII letter, a digit or '_'.
bool is_valid_user_name(std::string_view name);

// A realm that a line can hold and a reader can parse back: no ':' and no
// control character (CR and LF included).
bool is_valid_realm(std::string_view realm);

// Writes the line of entry, "user:realm:HA1\n" without a NUL, into target
// (at least kMaxLineLen bytes); returns its length. With a present sha256
// that has no line of its own the line is "user:realm:HA1:SHA256-HA1\n".
size_t format_line(const passw_dig_entry &entry, char *target);
size_t format_line(const passw_dig_entry &entry, const Sha256Ha1 *sha256, char *target);

// Writes the second line of a user, "user:realm:SHA256-HA1\n", into target
// (at least kMaxLineLen bytes); returns its length.
size_t format_sha256_line(const passw_dig_entry &entry, const Sha256Ha1 &sha256, char *target);

}  // namespace http_auth::digest_format

#endif
