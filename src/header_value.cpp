// SPDX-License-Identifier: MIT
// Token and header-value parsing and bounded appending.
//
// The parser reads the HTTP/1.1 list grammar of RFC 2616 section 2.2:
// tokens, name=value pairs whose value is a token or a quoted-string,
// separated by commas and linear white space (LWS), possibly folded.
// Every parsing and appending function is a pure function of the caller's
// text: no state, no lock, no allocation, no log.
#include "header_value.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "char_classes.h"
#include "precondition.h"

namespace {

bool is_sp_or_ht(char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace http_auth {

// LWS = [CRLF] 1*( SP | HT ): a blank, or either byte of a CRLF that is
// followed by a blank (a fold). A CRLF followed by anything else ends a
// header field.
//
// The LF test must look at the byte before pos. The exported functions are
// handed bare positions and cannot know what lies before them, and texts may
// begin with an LF (an empty configuration line is a lone LF), so the test
// takes the start of the caller's text and never reads before it: an LF at
// the start is not LWS.
bool is_lws_at(const char *start, const char *pos) {
    switch (*pos) {
    case ' ':
    case '\t':
        return true;
    case '\r':
        return pos[1] == '\n' && is_sp_or_ht(pos[2]);
    case '\n':
        return pos > start && pos[-1] == '\r' && is_sp_or_ht(pos[1]);
    default:
        return false;
    }
}

const char *skip_lws_at(const char *start, const char *pos) {
    while (is_lws_at(start, pos)) {
        ++pos;
    }
    return pos;
}

// A backslash takes the byte after it into the string (quoted-pair), so
// "a\"b" is one string.
const char *closing_quote(const char *value) {
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p == '"') {
            return p;
        }
        if (*p == '\\' && p[1] != '\0') {
            ++p;
        }
    }
    return nullptr;
}

}  // namespace http_auth

namespace {

using http_auth::closing_quote;
using http_auth::is_lws_at;
using http_auth::skip_lws_at;

// ---- Character classes ------------------------------------------------------

using http_auth::is_token_char;

bool is_lws_or_quote(const char *start, const char *pos) {
    return *pos == '"' || is_lws_at(start, pos);
}

// Where a scan of a text stands with respect to quoted strings (RFC 2616
// section 2.2): outside, inside, or inside right after a backslash, where
// the next byte is the CHAR of a quoted-pair and a quote does not close the
// string. A backslash outside a quoted string is an ordinary byte.
enum class Quoting : unsigned char { outside, inside, escaped };

Quoting quoting_after(Quoting state, char c) {
    switch (state) {
    case Quoting::outside:
        return c == '"' ? Quoting::inside : Quoting::outside;
    case Quoting::inside:
        return c == '"' ? Quoting::outside : c == '\\' ? Quoting::escaped : Quoting::inside;
    case Quoting::escaped:
        break;
    }
    return Quoting::inside;
}

// The quoting state of a text, scanned from its start up to (not
// including) a position that only moves forward, so a search through the
// text looks at each byte once.
class QuoteTracker {
public:
    explicit QuoteTracker(const char *start) : counted_to_(start) {}
    Quoting at(const char *pos) {
        for (; counted_to_ < pos; ++counted_to_) {
            state_ = quoting_after(state_, *counted_to_);
        }
        return state_;
    }
    bool is_in_quotes(const char *pos) { return at(pos) != Quoting::outside; }

private:
    const char *counted_to_;
    Quoting state_ = Quoting::outside;
};

// ---- Words ------------------------------------------------------------------

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when text begins with word, ignoring ASCII case.
bool starts_with_nocase(const char *text, const char *word) {
    for (; *word != '\0'; ++text, ++word) {
        if (ascii_lower(*text) != ascii_lower(*word)) {
            return false;
        }
    }
    return true;
}

// The next case-insensitive occurrence of word (not empty) at or after from,
// or null.
const char *find_nocase(const char *from, const char *word) {
    for (; *from != '\0'; ++from) {
        if (starts_with_nocase(from, word)) {
            return from;
        }
    }
    return nullptr;
}

// Length of name when it stands at pos as a whole word, else 0. This is
// the whole-word search from pos returning pos itself: pos counts as a word
// start, so only the end of the word needs checking.
size_t word_at(const char *pos, const char *name) {
    if (*name == '\0' || !starts_with_nocase(pos, name)) {
        return 0;
    }
    const size_t len = std::strlen(name);
    return is_token_char(pos[len]) ? 0 : len;
}

// A whole word: not preceded (within the text) nor followed by a token
// character, and outside quotes.
bool accepted_occurrence(const char *text, const char *occ, size_t len, QuoteTracker &quotes) {
    if (occ != text && is_token_char(occ[-1])) {
        return false;
    }
    return !is_token_char(occ[len]) && !quotes.is_in_quotes(occ);
}

// ---- Value readers ------------------------------------------------------

enum class ValueKind { string, token, hex };

// The size a target would need for a value of len bytes.
http_auth_result needed_size(size_t len) {
    return len < static_cast<size_t>(INT_MAX) ? static_cast<http_auth_result>(len + 1) : INT_MAX;
}

http_auth_result copy_value(const char *value, size_t len, char *target, size_t target_size) {
    if (len >= target_size) {
        return needed_size(len);
    }
    std::memcpy(target, value, len);
    target[len] = '\0';
    return http_auth_ok;
}

// Position just after "name =" at pos (LWS allowed around the name and
// before '='), or null.
const char *after_name_and_equals(const char *start, const char *pos, const char *name) {
    pos = skip_lws_at(start, pos);
    const size_t len = word_at(pos, name);
    if (len == 0) {
        return nullptr;
    }
    pos = skip_lws_at(start, pos + len);
    return *pos == '=' ? pos + 1 : nullptr;
}

// A value as a piece of the caller's text.
struct Span {
    const char *value = nullptr;
    size_t len = 0;
};

// The token value of name=value at pos. Any mix of LWS and quotes after '='
// is skipped, so qop="auth" reads as auth; the value ends at the first byte
// that is not a token character and may be empty. value is null when pos
// holds no name=value pair.
Span token_value_at(const char *start, const char *pos, const char *name) {
    const char *value = after_name_and_equals(start, pos, name);
    if (value == nullptr) {
        return {};
    }
    while (is_lws_or_quote(start, value)) {
        ++value;
    }
    const char *end = value;
    while (is_token_char(*end)) {
        ++end;
    }
    return {value, static_cast<size_t>(end - value)};
}

http_auth_result read_token_val(const char *start, const char *pos, const char *name, char *target,
                                size_t target_size) {
    const Span span = token_value_at(start, pos, name);
    if (span.value == nullptr) {
        return http_auth_not_found;
    }
    return copy_value(span.value, span.len, target, target_size);
}

// name="value" at pos: every byte between the opening quote and the one
// that closes the string, taken as it stands (a quoted-pair keeps its
// backslash; nothing is unescaped).
http_auth_result read_string_val(const char *start, const char *pos, const char *name, char *target,
                                 size_t target_size) {
    HTTP_AUTH_ASSERT(pos);
    HTTP_AUTH_ASSERT(name);
    HTTP_AUTH_ASSERT(target);
    HTTP_AUTH_ASSERT(*name != '\0');
    const char *value = after_name_and_equals(start, pos, name);
    if (value == nullptr) {
        return http_auth_not_found;
    }
    value = skip_lws_at(start, value);
    if (*value != '"') {
        return http_auth_not_found;
    }
    ++value;
    const char *close = closing_quote(value);
    if (close == nullptr) {
        return http_auth_not_found;
    }
    return copy_value(value, static_cast<size_t>(close - value), target, target_size);
}

// Converts a token of hex digits (strtoul base 16: an optional sign and 0x
// prefix) to 32 bits. Rejects a negative, empty, partly converted or
// overlong value; an overflow leaves ERANGE in errno.
http_auth_result convert_hex(const char *text, uint32_t *result) {
    if (*skip_lws_intern(text) == '-') {
        return http_auth_not_found;
    }
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0') {
        return http_auth_not_found;
    }
    if ((value == ULONG_MAX && errno == ERANGE) || value > UINT32_MAX) {
        // unsigned long may be wider than 32 bits: report what a 32-bit
        // conversion would.
        errno = ERANGE;
        return http_auth_not_found;
    }
    *result = static_cast<uint32_t>(value);
    return http_auth_ok;
}

// copied tells whether the scratch buffer was written: a pair whose token
// was copied but is no number still leaves its text there.
http_auth_result read_hex_val(const char *start, const char *pos, const char *name, char *scratch,
                              size_t scratch_size, uint32_t *result, bool *copied) {
    HTTP_AUTH_ASSERT(pos);
    HTTP_AUTH_ASSERT(name);
    HTTP_AUTH_ASSERT(scratch);
    HTTP_AUTH_ASSERT(result);
    const http_auth_result res =
        read_token_val(start, skip_lws_at(start, pos), name, scratch, scratch_size);
    *copied = res == http_auth_ok;
    if (res != http_auth_ok) {
        return res > 0 ? res : http_auth_not_found;
    }
    const int saved_errno = errno;
    errno = 0;
    const http_auth_result converted = convert_hex(scratch, result);
    if (errno == 0) {
        errno = saved_errno;
    }
    return converted;
}

// The string and token readers write the target only when they succeed.
http_auth_result read_val(ValueKind kind, const char *start, const char *pos, const char *name,
                          char *target, size_t target_size, uint32_t *hex_result, bool *copied) {
    *copied = false;
    http_auth_result res = http_auth_not_found;
    switch (kind) {
    case ValueKind::string:
        res = read_string_val(start, pos, name, target, target_size);
        break;
    case ValueKind::token:
        res = read_token_val(start, pos, name, target, target_size);
        break;
    case ValueKind::hex:
        return read_hex_val(start, pos, name, target, target_size, hex_result, copied);
    }
    *copied = res == http_auth_ok;
    return res;
}

// ---- The getters' search ----------------------------------------------------
//
// _get_val gives the result of this loop: from search start s = header on,
// take the whole-word search from s; stop when it finds nothing or only
// something beyond the end of the field; read the pair there; stop on a
// result of 0 or more; else s + 1. Done literally, an unreadable pair far
// from s is searched for again from every byte before it: quadratic time
// for a header of blanks or quotes followed by such a pair.
//
// What the whole-word search from s returns: s itself when name stands
// there as a word (s counts as a word boundary outside quotes); otherwise
// the first later word of name (a match not preceded nor followed by a
// token character) that lies outside quotes for a scan begun at s. Call H
// the quoting of the scan begun at the header. Where H is outside at s, the
// scan from s is H from there on. Where H is inside at s, the scan from s
// starts outside and differs from H until the two reach the same state
// (an escaped quote: H takes it into the string, the other scan opens one);
// from then on it is H again. While they differ, every scan begun inside
// is in the same state as every other (outside wherever H is inside), so
// all of them follow one complement trajectory C. Hence three forward-only
// cursors answer the search for every s, each byte of the header being
// scanned once per cursor: the words outside H (for starts outside), the
// words outside C and the points where C meets H (for starts inside), and
// the words outside H after such a point. The readers look only at the
// header, the occurrence and the name, so a read that failed fails again in
// the same way: it is done once, and what it left in the target is
// remembered.

// True when a whole word of name (len bytes) stands at pos, a position
// after the start of the search.
bool is_later_word(const char *header, const char *pos, const char *name, size_t len) {
    if (pos != header && is_token_char(pos[-1])) {
        return false;
    }
    return starts_with_nocase(pos, name) && !is_token_char(pos[len]);
}

// The next whole word of name outside the quotes of the header's own scan,
// at or after a position.
class WordCursor {
public:
    WordCursor(const char *header, const char *name, size_t len)
        : header_(header), name_(name), len_(len), quotes_(header), next_(header) {}

    // from must not decrease from one call to the next.
    const char *at_or_after(const char *from) {
        if (found_ == nullptr || found_ < from) {
            found_ = scan(from > next_ ? from : next_);
        }
        return found_;
    }

private:
    const char *scan(const char *pos) {
        for (; *pos != '\0'; ++pos) {
            if (!quotes_.is_in_quotes(pos) && is_later_word(header_, pos, name_, len_)) {
                next_ = pos + 1;
                return pos;
            }
        }
        next_ = pos;  // at the NUL: every later scan ends at once
        return nullptr;
    }

    const char *header_;
    const char *name_;
    size_t len_;
    QuoteTracker quotes_;
    const char *next_;             // where the next scan begins
    const char *found_ = nullptr;  // the last word found, or null
};

// What a search begun inside the header's quotes meets first: a word
// outside the complement's quotes, or the point where the complement
// rejoins the header's scan (merge), after which the header's words count.
struct Meeting {
    const char *pos = nullptr;
    bool merge = false;
};

class ComplementCursor {
public:
    ComplementCursor(const char *header, const char *name, size_t len)
        : header_(header), name_(name), len_(len), next_(header) {}

    // The first meeting after from (strictly). from must not decrease from
    // one call to the next and must lie inside the header's quotes.
    Meeting after(const char *from) {
        if (found_.pos == nullptr || found_.pos <= from) {
            found_ = scan(from);
        }
        return found_;
    }

private:
    Meeting scan(const char *from) {
        while (*next_ != '\0') {
            const char *pos = next_;
            const bool merge_here = merged_at_ == pos;
            if (!has_complement_ && header_state_ != Quoting::outside) {
                // A search begun here starts outside: a new complement.
                has_complement_ = true;
                complement_ = Quoting::outside;
            }
            Meeting met;
            if (pos > from) {
                if (merge_here) {
                    met = {pos, true};
                } else if (has_complement_ && complement_ == Quoting::outside &&
                           is_later_word(header_, pos, name_, len_)) {
                    met = {pos, false};
                }
            }
            step(*pos);
            ++next_;
            if (met.pos != nullptr) {
                return met;
            }
        }
        return {};
    }

    void step(char c) {
        const Quoting header_next = quoting_after(header_state_, c);
        if (has_complement_) {
            const Quoting complement_next = quoting_after(complement_, c);
            if (complement_next == header_next) {
                has_complement_ = false;
                merged_at_ = next_ + 1;
            }
            complement_ = complement_next;
        }
        header_state_ = header_next;
    }

    const char *header_;
    const char *name_;
    size_t len_;
    const char *next_;  // the next position to look at
    Quoting header_state_ = Quoting::outside;
    Quoting complement_ = Quoting::outside;
    bool has_complement_ = false;      // C differs from H at next_
    const char *merged_at_ = nullptr;  // where C last rejoined H
    Meeting found_;
};

// A pair that could not be read, and what its read wrote into the target
// (hex kind: the token, which is no number), if anything.
struct FailedRead {
    const char *pos = nullptr;
    Span written;
};

class ValueSearch {
public:
    ValueSearch(const char *header, const char *name, char *target, size_t target_size,
                ValueKind kind, uint32_t *hex_result)
        : header_(header),
          name_(name),
          target_(target),
          target_size_(target_size),
          kind_(kind),
          hex_result_(hex_result),
          quotes_(header),
          outside_words_(header, name, std::strlen(name)),
          complement_(header, name, std::strlen(name)),
          rejoined_words_(header, name, std::strlen(name)) {}

    http_auth_result run() {
        const char *field_end = find_header_end_intern(header_);
        http_auth_result res = http_auth_not_found;
        for (const char *from = header_;; ++from) {
            FailedRead *failed = nullptr;
            const char *later = later_word(from, &failed);
            const char *occ = later;
            if (word_at(from, name_) != 0) {
                occ = from;
                failed = later == from ? failed : nullptr;
            }
            if (occ == nullptr || (field_end != nullptr && occ >= field_end) ||
                read_once(occ, failed, &res)) {
                break;
            }
        }
        write_pending();
        return res;
    }

private:
    // The first later word that the whole-word search from `from` accepts,
    // and the failure record of the cursor that found it.
    const char *later_word(const char *from, FailedRead **failed) {
        if (!quotes_.is_in_quotes(from)) {
            *failed = &failed_[0];
            return outside_words_.at_or_after(from);
        }
        const Meeting met = complement_.after(from);
        if (met.pos == nullptr || !met.merge) {
            *failed = &failed_[1];
            return met.pos;
        }
        *failed = &failed_[2];
        return rejoined_words_.at_or_after(met.pos);
    }

    // Reads the pair at occ unless known to fail; true when the search
    // ends with *res. failed remembers the failure of a word that later
    // searches may find again (one that is not a word from a byte before
    // it is never met again). A failure skipped as known would have written
    // its token into the target again: those writes are kept pending and
    // made before the next read that is done, or at the end, so the target
    // ends as the literal loop leaves it.
    bool read_once(const char *occ, FailedRead *failed, http_auth_result *res) {
        if (failed != nullptr && failed->pos == occ) {
            if (failed->written.value != nullptr) {
                add_pending(failed->written);
            }
            return false;
        }
        write_pending();
        bool copied = false;
        *res = read_val(kind_, header_, occ, name_, target_, target_size_, hex_result_, &copied);
        if (*res >= 0) {
            return true;
        }
        if (failed != nullptr) {
            *failed = {occ,
                       copied ? token_value_at(header_, skip_lws_at(header_, occ), name_) : Span{}};
        }
        return false;
    }

    // Each write covers the start of the target up to its NUL, so a write
    // hides every earlier one that is no longer: what stays pending is a
    // few writes of falling length, in their order. Between two reads that
    // are done only the three failure records are skipped, so at most three
    // writes are pending.
    void add_pending(Span write) {
        while (pending_count_ > 0 && pending_[pending_count_ - 1].len <= write.len) {
            --pending_count_;
        }
        HTTP_AUTH_ASSERT(pending_count_ < kMaxPending);
        pending_[pending_count_++] = write;
    }

    void write_pending() {
        for (size_t i = 0; i < pending_count_; ++i) {
            std::memcpy(target_, pending_[i].value, pending_[i].len);
            target_[pending_[i].len] = '\0';
        }
        pending_count_ = 0;
    }

    const char *header_;
    const char *name_;
    char *target_;
    size_t target_size_;
    ValueKind kind_;
    uint32_t *hex_result_;
    QuoteTracker quotes_;          // the header's quoting at the search start
    WordCursor outside_words_;     // words for starts outside quotes
    ComplementCursor complement_;  // words and merges for starts inside
    WordCursor rejoined_words_;    // words after a merge
    static constexpr size_t kSources = 3;
    static constexpr size_t kMaxPending = kSources;
    FailedRead failed_[kSources];  // the last failed read of each source
    Span pending_[kMaxPending];    // writes of skipped failures not yet made
    size_t pending_count_ = 0;
};

// The search shared by the getters (see above): the first occurrence of
// name within the header field whose pair can be read, retrying after an
// unreadable pair from each byte up to it, exactly as a one-byte step of the
// search start would.
http_auth_result _get_val(const char *header, const char *name, char *target, size_t target_size,
                          ValueKind kind, uint32_t *hex_result) {
    HTTP_AUTH_ASSERT(kind == ValueKind::string || kind == ValueKind::token ||
                     kind == ValueKind::hex);
    if (header == nullptr || name == nullptr || target == nullptr || target_size < 2) {
        return http_auth_bad_input;
    }
    if (*name == '\0') {
        return http_auth_not_found;  // the whole-word search finds no empty name
    }
    return ValueSearch(header, name, target, target_size, kind, hex_result).run();
}

// ---- Appending ----------------------------------------------------------

// Appends up to count bytes of source (stopping at its NUL, as strncat
// does), optionally in double quotes. Room is reserved for count bytes, not
// for the source's length, so a header under construction either takes the
// whole piece or stays as it was.
http_auth_result target_add_common(char *target, size_t target_size, const char *source,
                                   size_t count, bool quote) {
    size_t length = std::strlen(target);
    return http_auth::target_append(target, target_size, &length, source, count, quote);
}

}  // namespace

extern "C" {

// ---- Parsing ----------------------------------------------------------------

const char *http_auth_find_token(const char *text, const char *token) {
    if (text == nullptr || token == nullptr || *text == '\0' || *token == '\0') {
        return nullptr;
    }
    const size_t text_len = std::strlen(text);
    const size_t token_len = std::strlen(token);
    if (token_len > text_len) {
        return nullptr;
    }
    const char *last_start = text + (text_len - token_len);
    QuoteTracker quotes(text);
    for (const char *from = text; from <= last_start;) {
        const char *occ = find_nocase(from, token);
        if (occ == nullptr) {
            return nullptr;
        }
        if (accepted_occurrence(text, occ, token_len, quotes)) {
            return occ;
        }
        // Overlapping occurrences are tried too.
        from = occ + 1;
    }
    return nullptr;
}

const char *http_auth_strwrd(const char *text, const char *word) {
    return http_auth_find_token(text, word);
}

http_auth_result http_auth_get_string_value(const char *header, const char *name, char *target,
                                            size_t target_size) {
    return _get_val(header, name, target, target_size, ValueKind::string, nullptr);
}

http_auth_result http_auth_get_token_value(const char *header, const char *name, char *target,
                                           size_t target_size) {
    return _get_val(header, name, target, target_size, ValueKind::token, nullptr);
}

http_auth_result get_hex_val_intern(const char *header, const char *name, char *scratch,
                                    size_t scratch_size, uint32_t *result) {
    return _get_val(header, name, scratch, scratch_size, ValueKind::hex, result);
}

// start is the beginning of the caller's text, so an LF there is not LWS.
http_auth_result http_auth_read_token_value(const char *start, const char *name, char *target,
                                            size_t target_size) {
    if (start == nullptr || name == nullptr || target == nullptr || target_size < 2) {
        return http_auth_bad_input;
    }
    return read_token_val(start, start, name, target, target_size);
}

const char *find_header_end_intern(const char *start) {
    HTTP_AUTH_ASSERT(start);
    for (const char *crlf = std::strstr(start, "\r\n"); crlf != nullptr;
         crlf = std::strstr(crlf + 1, "\r\n")) {
        if (!is_lws_at(start, crlf)) {
            return crlf;
        }
    }
    return nullptr;
}

// pos is taken as the beginning of the caller's text: an LF there is not LWS
// (the byte before it is never read).
int is_lws_intern(const char *pos) { return is_lws_at(pos, pos) ? 1 : 0; }

const char *skip_lws_intern(const char *pos) { return skip_lws_at(pos, pos); }

http_auth_result target_add_intern(char *target, size_t target_size, const char *source,
                                   size_t count) {
    return target_add_common(target, target_size, source, count, false);
}

http_auth_result target_add_in_qt_intern(char *target, size_t target_size, const char *source,
                                         size_t count) {
    return target_add_common(target, target_size, source, count, true);
}

}  // extern "C"

http_auth_result http_auth::target_append(char *target, size_t target_size, size_t *length,
                                          const char *source, size_t count, bool quote) {
    const size_t quotes = quote ? 2 : 0;
    const size_t len = *length;
    // len + count + quotes < target_size, written so that no sum can wrap.
    if (len >= target_size || count >= target_size - len || quotes >= target_size - len - count) {
        return http_auth_mem_target_too_small;
    }
    char *out = target + len;
    if (quote) {
        *out++ = '"';
    }
    const size_t taken = strnlen(source, count);
    std::memcpy(out, source, taken);
    out += taken;
    if (quote) {
        *out++ = '"';
    }
    *out = '\0';
    *length = static_cast<size_t>(out - target);
    return http_auth_ok;
}
