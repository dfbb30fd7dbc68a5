// SPDX-License-Identifier: MIT
// Walking the header lines the library writes ("Name: value" lines joined
// by CRLF: challenges, Authentication-Info, client Authorization lines) as
// name and value slices, for server libraries that set a field by its name
// and value.
//
// A pure function of the caller's text: no state, no lock, no allocation,
// no log. The whole text is checked before the first field is handed over,
// so that a text that is not a list of header lines never adds half of its
// fields to a response.
#include <array>
#include <cstddef>
#include <string_view>

#include "char_classes.h"
#include "http_auth.h"

namespace {

// field-name = token (RFC 7230 section 3.2).
using http_auth::is_token_char;

// field-content of RFC 7230 section 3.2: visible characters, obs-text, SP
// and HTAB. A CR or LF inside a value would start another field in the
// response that the caller builds from it.
bool is_value_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

struct Field {
    std::string_view name;
    std::string_view value;
};

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back()))
        text.remove_suffix(1);
    return text;
}

// One line "name: value" (no CRLF); false when it is not a header field.
bool parse_line(std::string_view line, Field &field) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;
    }
    // Slices by hand: substr would bring in the C++ runtime's throw.
    field.name = std::string_view(line.data(), colon);
    for (char c : field.name) {
        if (!is_token_char(c))
            return false;
    }
    std::string_view rest = line;
    rest.remove_prefix(colon + 1);
    for (char c : rest) {
        if (!is_value_char(c))
            return false;
    }
    field.value = trim_ows(rest);
    return true;
}

// Cuts the next line off text (lines end in CRLF; the last one may not).
std::string_view next_line(std::string_view &text) {
    const size_t end = text.find("\r\n");
    const std::string_view line(text.data(), end == std::string_view::npos ? text.size() : end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    return line;
}

bool is_header_text(std::string_view text) {
    Field field;
    while (!text.empty()) {
        if (!parse_line(next_line(text), field))
            return false;
    }
    return true;
}

http_auth_result walk(std::string_view text, http_auth_header_field_fn on_field, void *context) {
    if (!is_header_text(text)) {
        return http_auth_bad_input;
    }
    Field field;
    while (!text.empty()) {
        parse_line(next_line(text), field);
        if (on_field(context, field.name.data(), field.name.size(), field.value.data(),
                     field.value.size()) != 0) {
            return http_auth_other_error;
        }
    }
    return http_auth_ok;
}

}  // namespace

extern "C" HTTP_AUTH_EXPORT http_auth_result
http_auth_walk_header_lines(const char *text, http_auth_header_field_fn on_field, void *context) {
    if (text == nullptr || on_field == nullptr) {
        return http_auth_bad_input;
    }
    return walk(text, on_field, context);
}
