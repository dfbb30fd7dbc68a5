// SPDX-License-Identifier: MIT
// Whether the uri directive of a Digest answer names the request's target
// (RFC 2617 section 3.2.2.5, RFC 3986, RFC 9110 section 4.2).
#include "digest_uri.h"

#include <strings.h>

#include "char_classes.h"

namespace {

using http_auth::in_class;
using http_auth::kUriAlpha;
using http_auth::kUriDigit;
using http_auth::kUriHex;
using http_auth::kUriSubDelim;
using http_auth::kUriUnreservedMark;

// Length of the character of an RFC 3986 reg-name, path or query at pos
// (a pct-encoded triplet counts three), or 0 when none begins there.
// extra: the further characters that the component allows.
size_t uri_char_at(std::string_view text, size_t pos, std::string_view extra) {
    const char c = text[pos];
    if (c == '%') {
        return pos + 2 < text.size() && in_class(text[pos + 1], kUriHex) &&
                       in_class(text[pos + 2], kUriHex)
                   ? 3
                   : 0;
    }
    return in_class(c, kUriAlpha | kUriDigit | kUriUnreservedMark | kUriSubDelim) ||
                   extra.find(c) != std::string_view::npos
               ? 1
               : 0;
}

// True when every character of text belongs to the component.
bool all_uri_chars(std::string_view text, std::string_view extra) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t n = uri_char_at(text, pos, extra);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

// An absolute http or https URI split into the parts that name a
// resource. Views into the parsed text.
struct HttpUri {
    std::string_view scheme;
    std::string_view host;
    std::string_view port;            // the digits, empty when none
    std::string_view path_and_query;  // path-abempty [ "?" query ], maybe empty
};

// Views built by hand: substr's range check would pull in the C++ runtime.
std::string_view view_between(std::string_view text, size_t from, size_t to) {
    return std::string_view(text.data() + from, to - from);
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 3986 section 3.2.2 host: an IP literal in brackets or a reg-name
// (which covers IPv4address); an http URI needs a non-empty one (RFC 9110
// section 4.2.1).
bool valid_host(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    if (host[0] == '[') {
        return host.size() > 2 && host.back() == ']' &&
               all_uri_chars(view_between(host, 1, host.size() - 1), ":");
    }
    return all_uri_chars(host, "");
}

// authority = host [ ":" port ]. Userinfo is refused: RFC 9110 section
// 4.2.4 has a recipient treat it as an error in an http or https URI.
bool parse_authority(std::string_view authority, HttpUri *out) {
    if (authority.find('@') != std::string_view::npos) {
        return false;
    }
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    const bool has_port =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    out->host = has_port ? view_between(authority, 0, colon) : authority;
    out->port =
        has_port ? view_between(authority, colon + 1, authority.size()) : std::string_view();
    for (const char c : out->port) {
        if (!in_class(c, kUriDigit)) {
            return false;
        }
    }
    return valid_host(out->host);
}

// absolute-URI = scheme ":" hier-part [ "?" query ] (RFC 3986 section
// 4.3) with the scheme http or https (any letter case) and the hier-part
// "//" authority path-abempty. A fragment is no part of it.
bool parse_http_uri(std::string_view text, HttpUri *out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    out->scheme = view_between(text, 0, colon);
    if (!equal_nocase(out->scheme, "http") && !equal_nocase(out->scheme, "https")) {
        return false;
    }
    if (text.size() < colon + 3 || text[colon + 1] != '/' || text[colon + 2] != '/') {
        return false;
    }
    const size_t authority_start = colon + 3;
    size_t path_start = text.find_first_of("/?", authority_start);
    if (path_start == std::string_view::npos) {
        path_start = text.size();
    }
    if (!parse_authority(view_between(text, authority_start, path_start), out)) {
        return false;
    }
    out->path_and_query = view_between(text, path_start, text.size());
    const size_t query = out->path_and_query.find('?');
    if (query == std::string_view::npos) {
        return all_uri_chars(out->path_and_query, ":@/");
    }
    return all_uri_chars(view_between(out->path_and_query, 0, query), ":@/") &&
           all_uri_chars(view_between(out->path_and_query, query + 1, out->path_and_query.size()),
                         ":@/?");
}

// The port, or the scheme's default one when none is given (RFC 3986
// section 6.2.3: an empty port and the default port name the same
// origin), without leading zeros.
std::string_view effective_port(const HttpUri &uri) {
    std::string_view port = uri.port;
    while (port.size() > 1 && port[0] == '0') {
        port = view_between(port, 1, port.size());
    }
    if (!port.empty()) {
        return port;
    }
    return equal_nocase(uri.scheme, "https") ? "443" : "80";
}

// Scheme and host compare without regard to letter case (RFC 3986
// section 6.2.2.1).
bool same_origin(const HttpUri &a, const HttpUri &b) {
    return equal_nocase(a.scheme, b.scheme) && equal_nocase(a.host, b.host) &&
           effective_port(a) == effective_port(b);
}

// Two paths with their queries, each an absolute URI's or an origin-form
// target's; an absolute URI's empty path stands for "/" (RFC 9110 section
// 4.2.3), so "http://h?q" names "/?q".
bool same_path_and_query(std::string_view a, std::string_view b) {
    const bool a_rooted = !a.empty() && a[0] == '/';
    const bool b_rooted = !b.empty() && b[0] == '/';
    if (a_rooted == b_rooted) {
        return a == b;
    }
    const std::string_view rooted = a_rooted ? a : b;
    return view_between(rooted, 1, rooted.size()) == (a_rooted ? b : a);
}

bool is_origin_form(std::string_view target) { return !target.empty() && target[0] == '/'; }

}  // namespace

bool http_auth::uri_names_target(std::string_view uri, std::string_view target) {
    if (uri == target) {
        return true;
    }
    HttpUri absolute_uri;
    HttpUri absolute_target;
    const bool uri_absolute = parse_http_uri(uri, &absolute_uri);
    const bool target_absolute = parse_http_uri(target, &absolute_target);
    if (uri_absolute && target_absolute) {
        return same_origin(absolute_uri, absolute_target) &&
               same_path_and_query(absolute_uri.path_and_query, absolute_target.path_and_query);
    }
    if (uri_absolute) {
        return is_origin_form(target) && same_path_and_query(absolute_uri.path_and_query, target);
    }
    // A request through a proxy carries an absolute target, and its client
    // may give the uri as path and query alone.
    return target_absolute && is_origin_form(uri) &&
           same_path_and_query(uri, absolute_target.path_and_query);
}
