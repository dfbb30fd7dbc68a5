// SPDX-License-Identifier: MIT
// The one-pass reader of a Digest Authorization header (see
// digest_request.h).
//
// Why reading at the first word gives the getter's answer: the getter
// reads the pair at the first whole word of the name outside the header's
// quoted strings (http_auth_find_token's answer too) and stops there on a
// result of 0 or more; only after a pair it cannot read does it search on,
// from every later byte. So a pair read successfully at the first word is
// what the getter returns; when that read fails, the getter is asked. A
// text with a CR goes to the getters too: there a field may end before the
// text does, which the getters honour and the first word does not know.
#include "digest_request.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "char_classes.h"
#include "header_value.h"
#include "http_auth_intern.h"

namespace http_auth {

namespace {

constexpr std::string_view kNames[kDigestFieldCount] = {
    "username", "realm", "response", "qop", "nonce", "nc", "uri", "cnonce", "algorithm", "opaque",
};

using http_auth::is_token_char;

constexpr size_t kLongestName = 9;  // "algorithm"

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Each name has its place in a table of 32 by its length and first letter,
// so that a word is compared with one name at most: most words are values.
constexpr size_t name_slot(size_t length, char first) {
    return (length * 5 + static_cast<unsigned char>(ascii_lower(first))) & 31;
}

struct NameSlots {
    unsigned char field_plus_one[32] = {};  // 0: no name
    bool distinct = true;
};

constexpr NameSlots make_name_slots() {
    NameSlots slots;
    for (size_t i = 0; i < kDigestFieldCount; ++i) {
        unsigned char &entry = slots.field_plus_one[name_slot(kNames[i].size(), kNames[i][0])];
        slots.distinct = slots.distinct && entry == 0;
        entry = static_cast<unsigned char>(i + 1);
    }
    return slots;
}

constexpr NameSlots kNameSlots = make_name_slots();
static_assert(kNameSlots.distinct, "two names share a slot");

bool equal_nocase(const char *word, std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (ascii_lower(word[i]) != name[i]) {
            return false;
        }
    }
    return true;
}

// What lies after "name =" at a word of the name (LWS allowed before
// '='), or null when no '=' follows.
const char *after_equals(const char *start, const char *word, size_t length) {
    const char *p = skip_lws_at(start, word + length);
    return *p == '=' ? p + 1 : nullptr;
}

// The getters' result for a value of length bytes and a target of size.
http_auth_result copy_value(const char *value, size_t length, char *target, size_t size) {
    if (length >= size) {
        return length < static_cast<size_t>(INT_MAX) ? static_cast<http_auth_result>(length + 1)
                                                     : INT_MAX;
    }
    std::memcpy(target, value, length);
    target[length] = '\0';
    return http_auth_ok;
}

// The token after '=': any mix of LWS and quotes skipped, then the token
// characters (possibly none).
std::string_view token_after(const char *start, const char *value) {
    while (*value == '"' || is_lws_at(start, value)) {
        ++value;
    }
    const char *end = value;
    while (is_token_char(*end)) {
        ++end;
    }
    return {value, static_cast<size_t>(end - value)};
}

// The getters' hex conversion (strtoul base 16 of the token, no sign, at
// most 32 bits); false when it refuses, errno ERANGE for an overflow.
bool convert_hex(const char *text, uint32_t *result) {
    if (*text == '-') {
        return false;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0') {
        return false;
    }
    if ((value == ULONG_MAX && errno == ERANGE) || value > UINT32_MAX) {
        errno = ERANGE;
        return false;
    }
    *result = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

const char *digest_field_name(DigestField field) {
    return kNames[static_cast<size_t>(field)].data();
}

DigestFields::DigestFields(const char *digest) : digest_(digest) {
    // The quoting as the getters count it from the text's start: inside a
    // quoted string a backslash takes the next byte (quoted-pair). Most of
    // a header's bytes are inside strings: they are passed over up to the
    // next byte that matters there.
    // The quoted value that string_value will read for a field just noted
    // (name, LWS, '=', LWS, quote) is passed over here anyway: where it
    // closes is kept for it.
    const char *p = digest;
    const char *awaited_quote = nullptr;
    size_t awaited_field = kDigestFieldCount;
    for (;;) {
        while (is_token_char(*p)) {
            // A whole token: a word of its own, as the getters' search
            // takes words (not preceded nor followed by a token character).
            const char *word = p;
            do {
                ++p;
            } while (is_token_char(*p));
            const size_t length = static_cast<size_t>(p - word);
            const size_t noted = note_word(word, length);
            if (noted < kDigestFieldCount) {
                awaited_quote = quote_after_equals(word, length);
                awaited_field = noted;
            }
        }
        const char c = *p++;
        if (c == '\0') {
            return;
        }
        if (c == '\r') {
            has_cr_ = true;
        } else if (c == '"') {
            const char *open = p - 1;
            p = after_quoted_string(p);
            if (p == nullptr) {
                return;
            }
            if (open == awaited_quote) {
                value_quotes_[awaited_field] = {open, p - 1};
            }
        }
    }
}

// The quote that begins the value after "name =" at a word of the name
// (LWS allowed around '='), as string_value takes it, or null.
const char *DigestFields::quote_after_equals(const char *word, size_t length) const {
    const char *value = after_equals(digest_, word, length);
    if (value == nullptr) {
        return nullptr;
    }
    value = skip_lws_at(digest_, value);
    return *value == '"' ? value : nullptr;
}

// Just after the quote that closes a string whose content begins at p,
// noting a CR on the way; null when the text ends first.
const char *DigestFields::after_quoted_string(const char *p) {
    for (;;) {
        while (!http_auth::in_class(*p, http_auth::kQuotedStringStop)) {
            ++p;
        }
        const char c = *p++;
        if (c == '"') {
            return p;
        }
        if (c == '\0') {
            return nullptr;
        }
        if (c == '\r') {
            has_cr_ = true;
        } else if (c == '\\') {
            // The escaped byte belongs to the string, whatever it is.
            if (*p == '\0') {
                return nullptr;
            }
            has_cr_ = has_cr_ || *p == '\r';
            ++p;
        }
    }
}

size_t DigestFields::note_word(const char *word, size_t length) {
    if (length > kLongestName) {
        return kDigestFieldCount;
    }
    const size_t slot = kNameSlots.field_plus_one[name_slot(length, word[0])];
    if (slot == 0) {
        return kDigestFieldCount;
    }
    const size_t i = slot - 1;
    if (kNames[i].size() == length && first_[i] == nullptr && equal_nocase(word, kNames[i])) {
        first_[i] = word;
        return i;
    }
    return kDigestFieldCount;
}

http_auth_result DigestFields::string_value(DigestField field, char *target, size_t size) const {
    const char *word = first_[index(field)];
    if (!has_cr_ && target != nullptr && size >= 2) {
        if (word == nullptr) {
            return http_auth_not_found;
        }
        // Without a CR the scan saw every quoted value that the getter
        // would read at the first word whole; any other is the getter's.
        const ValueQuotes &quotes = value_quotes_[index(field)];
        if (quotes.open != nullptr) {
            return copy_value(quotes.open + 1, static_cast<size_t>(quotes.close - quotes.open - 1),
                              target, size);
        }
    }
    return http_auth_get_string_value(digest_, digest_field_name(field), target, size);
}

http_auth_result DigestFields::hex_value(DigestField field, char *scratch, size_t size,
                                         uint32_t *result) const {
    const char *word = first_[index(field)];
    if (!has_cr_ && scratch != nullptr && size >= 2 && result != nullptr) {
        if (word == nullptr) {
            return http_auth_not_found;
        }
        const char *value = after_equals(digest_, word, kNames[index(field)].size());
        if (value != nullptr) {
            const std::string_view token = token_after(digest_, value);
            const http_auth_result copied = copy_value(token.data(), token.size(), scratch, size);
            if (copied > 0) {
                return copied;  // the getter stops at a size it needs, too
            }
            const int saved_errno = errno;
            errno = 0;
            if (convert_hex(scratch, result)) {
                errno = saved_errno;
                return http_auth_ok;
            }
            // The getter searches on: its answer, from the caller's errno.
            errno = saved_errno;
        }
    }
    return get_hex_val_intern(digest_, digest_field_name(field), scratch, size, result);
}

}  // namespace http_auth
