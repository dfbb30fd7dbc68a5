// SPDX-License-Identifier: MIT
// Module boundary of digest_request: the directives of a Digest
// Authorization header read in one pass (RFC 2617 section 3.2.2), for the
// server's verification. Private to the library.
//
// The verification asks for ten directives. Asked one by one, the header
// getters would scan the header once per directive; DigestFields scans it
// once, noting where each directive name first stands as a word outside
// quoted strings, and then reads each value at that place. Every reader
// gives exactly what the getter named beside it gives for the same text
// (result, target bytes, stored number, errno): where the value at that
// place cannot be read, or the text holds a CR (a fold, or a field that
// ends before the text does), the getter itself answers.
#ifndef HTTP_AUTH_DIGEST_REQUEST_H
#define HTTP_AUTH_DIGEST_REQUEST_H

#include <cstddef>
#include <cstdint>

#include "http_auth.h"

namespace http_auth {

enum class DigestField : unsigned char {
    username,
    realm,
    response,
    qop,
    nonce,
    nc,
    uri,
    cnonce,
    algorithm,
    opaque,
};
inline constexpr size_t kDigestFieldCount = 10;

// The directive's name as the header spells it (in any letter case).
const char *digest_field_name(DigestField field);

class DigestFields {
public:
    // digest: the header text from the scheme on; it must outlive this.
    explicit DigestFields(const char *digest);

    // As http_auth_get_string_value(digest, name, target, size).
    http_auth_result string_value(DigestField field, char *target, size_t size) const;
    // As get_hex_val_intern(digest, name, scratch, size, result).
    http_auth_result hex_value(DigestField field, char *scratch, size_t size,
                               uint32_t *result) const;
    // As http_auth_find_token(digest, name).
    const char *find(DigestField field) const { return first_[index(field)]; }

private:
    static constexpr size_t index(DigestField field) { return static_cast<size_t>(field); }
    // The field whose first word this is (now noted), or kDigestFieldCount.
    size_t note_word(const char *word, size_t length);
    const char *quote_after_equals(const char *word, size_t length) const;
    const char *after_quoted_string(const char *p);

    // The quotes around a field's value, as the scan passed them.
    struct ValueQuotes {
        const char *open = nullptr;
        const char *close = nullptr;
    };

    const char *digest_;
    // A CR lies in the text: the getters' field end and folds apply.
    bool has_cr_ = false;
    // Where each name first stands as a word outside quoted strings.
    const char *first_[kDigestFieldCount] = {};
    // Where the quoted value at that word opens and closes, when the scan
    // found it whole (open null otherwise: string_value asks the getter).
    ValueQuotes value_quotes_[kDigestFieldCount];
};

}  // namespace http_auth

#endif
