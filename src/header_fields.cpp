// SPDX-License-Identifier: MIT
// Header field collection (RFC 2616 section 4.2): finding a field of a
// header block, collecting every field of one name, the exported getters,
// and the scheme that begins an Authorization value.
#include "header_fields.h"

#include <strings.h>

#include <cstring>

#include "char_classes.h"
#include "header_value.h"
#include "http_auth.h"
#include "precondition.h"
#include "trace.h"

// The conditional lines below show header text, which may carry Basic
// credentials; they must stay disabled by the built-in list.
static_assert(!http_auth::debug_list_contains("collect_header_data") &&
                  !http_auth::debug_list_contains("find_header_field_start"),
              "header collection must not trace header text");

namespace {

// RFC 2616 section 2.2: a byte of 0 to 127 that is neither a control
// character nor a separator.
constexpr bool is_header_token_char(unsigned char c) {
    constexpr char kSeparators[] = "()<>@,;:\\\"/[]?={} \t";
    if (c >= 128 || c < 32 || c == 127) {
        return false;
    }
    for (const char *sep = kSeparators; *sep != '\0'; ++sep) {
        if (static_cast<unsigned char>(*sep) == c) {
            return false;
        }
    }
    return true;
}

// The first whole-word occurrence of name (letter case ignored) in the
// field [field, end) that stands outside quoted strings and is directly
// followed by ":", or null. end null: the field runs to the NUL. Quotes
// are counted from the field's start; inside a quoted string a backslash
// escapes the next byte (RFC 2616 quoted-pair). field itself counts as a
// word boundary.
const char *find_name_in_field(const char *field, const char *end, const char *name,
                               size_t name_len) {
    bool quoted = false;
    for (const char *p = field; (end == nullptr || p < end) && *p != '\0'; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1] != '\0' && (end == nullptr || p + 1 < end)) {
                ++p;
            } else if (*p == '"') {
                quoted = false;
            }
            continue;
        }
        if (*p == '"') {
            quoted = true;
            continue;
        }
        if (strncasecmp(p, name, name_len) == 0 && p[name_len] == ':' &&
            (p == field || !is_header_token_char(static_cast<unsigned char>(p[-1])))) {
            return p;
        }
    }
    return nullptr;
}

}  // namespace

const char *http_auth::find_header_field_start(const char *header_start,
                                               const char *header_name_str) {
    HTTP_AUTH_ASSERT(header_start);
    HTTP_AUTH_ASSERT(header_name_str);
    HTTP_AUTH_TRACE_COND("Search for <%s> in <%s>", header_name_str, header_start);
    const size_t name_len = std::strlen(header_name_str);
    // Field by field: quote parity starts afresh at each field, so that a
    // stray quote in one field (a cookie value, say) cannot hide the
    // fields after it. Each byte of the block is looked at once.
    const char *field = header_start;
    for (;;) {
        const char *end = find_header_end_intern(field);
        const char *found = find_name_in_field(field, end, header_name_str, name_len);
        if (found != nullptr) {
            HTTP_AUTH_TRACE_COND("Found <%s>", found);
            return found;
        }
        if (end == nullptr) {
            return nullptr;
        }
        field = end + 2;
    }
}

namespace {

// True when some byte of [value, end) is not white space (RFC 2616 LWS).
// The walk goes by runs of LWS: skip_lws_intern takes a fold's CR LF SP as
// a whole, whereas a lone LF handed to is_lws_intern cannot be told apart
// from the first byte of a text.
bool has_content(const char *value, const char *end) {
    const char *pos = value;
    while (pos < end) {
        HTTP_AUTH_TRACE_COND_AS("collect_header_data", "Checking pos %d. %02x <%c>",
                                static_cast<int>(pos - value), static_cast<unsigned char>(*pos),
                                *pos);
        const char *next = skip_lws_intern(pos);
        if (next == pos) {
            return true;
        }
        pos = next;
    }
    return false;
}

// Appends at most count bytes of source, cut to the room left in target.
size_t append_cut(char *target, size_t target_size, size_t length, const char *source,
                  size_t count) {
    const size_t room = target_size - 1 - length;
    const size_t take = count < room ? count : room;
    std::memcpy(target + length, source, take);
    target[length + take] = '\0';
    return length + take;
}

// RFC 2616 section 4.2: each further field of the name joins the first as
// a comma and its value; a value that is empty or only white space adds
// nothing. Stops at the first field that has no end.
void append_further_fields(const char *header_name_str, const char *from, char *target,
                           size_t target_size, size_t length) {
    const size_t name_len = std::strlen(header_name_str);
    const char *field;
    while ((field = http_auth::find_header_field_start(from, header_name_str)) != nullptr) {
        const char *value = field + name_len + 1;
        from = find_header_end_intern(value);
        if (from == nullptr) {
            return;
        }
        if (!has_content(value, from)) {
            continue;
        }
        if (length < target_size - 1) {
            length = append_cut(target, target_size, length, ",", 1);
        }
        length = append_cut(target, target_size, length, value, static_cast<size_t>(from - value));
        HTTP_AUTH_TRACE_COND_AS("collect_header_data", "Found <%s>", target);
    }
}

}  // namespace

bool http_auth::collect_header_data(const char *header_name_str, const char *header, char *target,
                                    size_t target_size) {
    HTTP_AUTH_ASSERT(header_name_str);
    // A zero-size target has no room even for the NUL: nothing is found and
    // nothing is written.
    if (target == nullptr || target_size == 0) {
        return false;
    }
    target[0] = '\0';
    if (header == nullptr) {
        return false;
    }
    const char *field = find_header_field_start(header, header_name_str);
    if (field == nullptr) {
        return false;
    }
    // A field without a final CRLF is incomplete: it counts as found but
    // contributes nothing, and nothing after it is taken.
    const char *end = find_header_end_intern(field);
    if (end != nullptr) {
        const size_t length =
            append_cut(target, target_size, 0, field, static_cast<size_t>(end - field));
        HTTP_AUTH_TRACE_COND("Found header <%s>", target);
        append_further_fields(header_name_str, end, target, target_size, length);
    }
    return true;
}

namespace {

http_auth_result collect_as_result(const char *name, const char *header, char *target,
                                   size_t target_size) {
    return http_auth::collect_header_data(name, header, target, target_size)
               ? http_auth_ok
               : http_auth_other_error;
}

}  // namespace

extern "C" {

http_auth_result http_auth_www_authenticate_h(const char *header, char *target,
                                              size_t target_size) {
    return collect_as_result("WWW-Authenticate", header, target, target_size);
}

http_auth_result http_auth_proxy_authenticate_h(const char *header, char *target,
                                                size_t target_size) {
    return collect_as_result("Proxy-Authenticate", header, target, target_size);
}

http_auth_result http_auth_authentication_info_h(const char *header, char *target,
                                                 size_t target_size) {
    return collect_as_result("Authentication-Info", header, target, target_size);
}

http_auth_result http_auth_authorization_h(const char *header, char *target, size_t target_size) {
    return collect_as_result("Authorization", header, target, target_size);
}

}  // extern "C"

// ---- The scheme that begins an Authorization value ----------------------------

namespace {

constexpr const char kAuthorizationField[] = "Authorization";

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when text begins with word, ASCII letter case ignored.
bool begins_with_nocase(const char *text, const char *word) {
    for (; *word != '\0'; ++text, ++word) {
        if (ascii_lower(*text) != ascii_lower(*word)) {
            return false;
        }
    }
    return true;
}

// http_auth_find_token(p, word) == p, without its search through the rest
// of the text: at the text's start an occurrence (letter case ignored, as
// the search does) is outside every quoted string and has no byte before
// it, so it is the search's answer exactly when no token character follows.
bool token_at(const char *p, const char *word) {
    return begins_with_nocase(p, word) && !http_auth::is_token_char(p[std::strlen(word)]);
}

// Skips an optional "Authorization" field name and its colon.
const char *skip_field_name(const char *p) {
    if (!token_at(p, kAuthorizationField)) {
        return p;
    }
    p = skip_lws_intern(p + sizeof kAuthorizationField - 1);
    if (*p == ':') {
        p = skip_lws_intern(p + 1);
    }
    return p;
}

}  // namespace

// The position of scheme when it is the word that begins the header value
// (after white space and an optional "Authorization" field name with its
// colon) and white space follows it; else null. Credentials are read only
// from there: a scheme word further on (as in "X Digest ..." or after
// directives of no scheme) is not the value's scheme (RFC 2617 section
// 1.2).
const char *http_auth::scheme_at_start(const char *header, const char *scheme) {
    const char *p = skip_lws_intern(skip_field_name(skip_lws_intern(header)));
    if (!token_at(p, scheme) || !is_lws_intern(p + std::strlen(scheme))) {
        return nullptr;
    }
    return p;
}
