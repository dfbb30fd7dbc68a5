// SPDX-License-Identifier: MIT
// The header value getters against a plain one-byte-step search.
//
// The getters must give exactly the results of this loop: from the header
// on, take the whole-word search from the search start; stop when it finds
// nothing or something at or after the end of the field; read the pair
// there with the reader of the value kind; stop on a result of 0 or more;
// else move the search start on by one byte. reference_get below is that
// loop, written here without the library's parser: a plain whole-word
// search that scans the quoting from its own start (inside a quoted string
// a backslash takes the next byte, RFC 2616 quoted-pair), and plain
// readers. Every input is compared byte for byte: result, whole target
// buffer, stored number and errno.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixtures.h"
#include "header_value.h"
#include "random_uptime.h"
#include "sys_calls.h"

namespace {

enum class Kind { string, token, hex };

const char *skip_lws(const char *start, const char *pos) {
    while (http_auth::is_lws_at(start, pos)) {
        ++pos;
    }
    return pos;
}

// RFC 2616 section 2.2: token characters are CHARs other than CTLs and
// separators.
bool reference_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 31 && u < 127 && std::strchr("()<>@,;:\\\"/[]?={} \t", c) == nullptr;
}

bool reference_match(const char *at, const char *name) {
    for (; *name != '\0'; ++at, ++name) {
        if (std::tolower(static_cast<unsigned char>(*at)) !=
            std::tolower(static_cast<unsigned char>(*name))) {
            return false;
        }
    }
    return true;
}

// The whole-word search from s: the first position p at or after s where
// name matches without regard to case, not preceded (after s) nor followed
// by a token character, and outside quoted strings as counted from s.
const char *reference_find(const char *s, const char *name) {
    const size_t len = std::strlen(name);
    if (*s == '\0' || len == 0) {
        return nullptr;
    }
    bool inside = false;
    for (const char *p = s; *p != '\0'; ++p) {
        if (!inside && reference_match(p, name) && (p == s || !reference_token_char(p[-1])) &&
            !reference_token_char(p[len])) {
            return p;
        }
        if (*p == '"') {
            inside = !inside;
        } else if (inside && *p == '\\' && p[1] != '\0') {
            ++p;  // the escaped byte is part of the string
        }
    }
    return nullptr;
}

// Position after "name =" at pos, or null.
const char *reference_after_equals(const char *header, const char *pos, const char *name) {
    pos = skip_lws(header, pos);
    if (reference_find(pos, name) != pos) {
        return nullptr;
    }
    pos = skip_lws(header, pos + std::strlen(name));
    return *pos == '=' ? pos + 1 : nullptr;
}

http_auth_result reference_copy(const char *value, size_t len, char *target, size_t size) {
    if (len >= size) {
        return static_cast<http_auth_result>(len + 1);
    }
    std::memcpy(target, value, len);
    target[len] = '\0';
    return http_auth_ok;
}

// name=value at pos: any blanks, folds and quotes after '=' are passed
// over, then the run of token characters.
http_auth_result reference_token(const char *header, const char *pos, const char *name,
                                 char *target, size_t size) {
    const char *value = reference_after_equals(header, pos, name);
    if (value == nullptr) {
        return http_auth_not_found;
    }
    while (*value == '"' || http_auth::is_lws_at(header, value)) {
        ++value;
    }
    const char *end = value;
    while (reference_token_char(*end)) {
        ++end;
    }
    return reference_copy(value, static_cast<size_t>(end - value), target, size);
}

// name="value" at pos: the bytes up to the quote that closes the string (a
// backslash takes the next byte in), kept as they stand.
http_auth_result reference_string(const char *header, const char *pos, const char *name,
                                  char *target, size_t size) {
    pos = reference_after_equals(header, pos, name);
    if (pos == nullptr) {
        return http_auth_not_found;
    }
    pos = skip_lws(header, pos);
    if (*pos != '"') {
        return http_auth_not_found;
    }
    const char *close = pos + 1;
    while (*close != '\0' && *close != '"') {
        close += (*close == '\\' && close[1] != '\0') ? 2 : 1;
    }
    if (*close == '\0') {
        return http_auth_not_found;
    }
    return reference_copy(pos + 1, static_cast<size_t>(close - pos - 1), target, size);
}

// The token value into the scratch buffer, then a 32-bit strtoul base 16.
http_auth_result reference_hex(const char *header, const char *pos, const char *name, char *scratch,
                               size_t size, uint32_t *result) {
    const http_auth_result res =
        reference_token(header, skip_lws(header, pos), name, scratch, size);
    if (res != http_auth_ok) {
        return res > 0 ? res : http_auth_not_found;
    }
    if (*skip_lws(scratch, scratch) == '-') {
        return http_auth_not_found;
    }
    const int saved = errno;
    errno = 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(scratch, &end, 16);
    http_auth_result out = http_auth_ok;
    if (end == scratch || *end != '\0') {
        out = http_auth_not_found;
    } else if ((value == ULONG_MAX && errno == ERANGE) || value > UINT32_MAX) {
        errno = ERANGE;
        out = http_auth_not_found;
    } else {
        *result = static_cast<uint32_t>(value);
    }
    if (errno == 0) {
        errno = saved;
    }
    return out;
}

http_auth_result reference_read(Kind kind, const char *header, const char *occ, const char *name,
                                char *target, size_t size, uint32_t *number) {
    switch (kind) {
    case Kind::string:
        return reference_string(header, occ, name, target, size);
    case Kind::token:
        return reference_token(header, occ, name, target, size);
    case Kind::hex:
        return reference_hex(header, occ, name, target, size, number);
    }
    return http_auth_bad_input;
}

http_auth_result reference_get(Kind kind, const char *header, const char *name, char *target,
                               size_t size, uint32_t *number) {
    if (header == nullptr || name == nullptr || target == nullptr || size < 2) {
        return http_auth_bad_input;
    }
    const char *field_end = find_header_end_intern(header);
    for (const char *from = header;; ++from) {
        const char *occ = reference_find(from, name);
        if (occ == nullptr || (field_end != nullptr && occ >= field_end)) {
            return http_auth_not_found;
        }
        const http_auth_result res = reference_read(kind, header, occ, name, target, size, number);
        if (res >= 0) {
            return res;
        }
    }
}

http_auth_result optimised_get(Kind kind, const char *header, const char *name, char *target,
                               size_t size, uint32_t *number) {
    switch (kind) {
    case Kind::string:
        return http_auth_get_string_value(header, name, target, size);
    case Kind::token:
        return http_auth_get_token_value(header, name, target, size);
    case Kind::hex:
        return get_hex_val_intern(header, name, target, size, number);
    }
    return http_auth_bad_input;
}

struct Outcome {
    http_auth_result res;
    std::string target;  // the whole buffer, NULs and leftovers included
    uint32_t number;
    int error;
};

constexpr size_t kBufferSize = 64;

Outcome run(bool reference, Kind kind, const std::string &header, const char *name, size_t size) {
    char target[kBufferSize];
    // A scratch buffer that already holds a value shows which read wrote
    // last.
    std::memset(target, '#', sizeof target);
    std::memcpy(target, "prior", 6);
    uint32_t number = 0x5a5a5a5a;
    errno = EBADF;
    const http_auth_result res = (reference ? reference_get : optimised_get)(
        kind, header.c_str(), name, target, size, &number);
    return {res, std::string(target, sizeof target), number, errno};
}

// Compares both for every kind, name and target size; returns the number of
// differences (each reported once with its input).
int compare_all(const std::string &header, const std::vector<const char *> &names,
                const std::vector<size_t> &sizes) {
    int differences = 0;
    for (Kind kind : {Kind::string, Kind::token, Kind::hex}) {
        for (const char *name : names) {
            for (size_t size : sizes) {
                const Outcome want = run(true, kind, header, name, size);
                const Outcome got = run(false, kind, header, name, size);
                if (want.res != got.res || want.target != got.target || want.number != got.number ||
                    want.error != got.error) {
                    ADD_FAILURE() << "kind " << static_cast<int>(kind) << " name " << name
                                  << " size " << size << " header "
                                  << testing::PrintToString(header) << ": res " << got.res
                                  << " want " << want.res << ", target "
                                  << testing::PrintToString(got.target) << " want "
                                  << testing::PrintToString(want.target) << ", errno " << got.error
                                  << " want " << want.error;
                    ++differences;
                }
            }
        }
    }
    return differences;
}

const std::vector<size_t> kSizes = {2, 3, 8, kBufferSize};

TEST(GetterEquivalence, ParserTables) {
    const char *const headers[] = {
        "realm=\"a b\"",
        "realm=abc",
        "realm=\"\"",
        "realm=\"abc",
        "Digest realm=\"abcd\"",
        "Digest nc=00000001",
        "realm=\"a\r\n b\"",
        "realm=\"a\\\"b\"",
        "REALM = \r\n \"x\"",
        "realm=abc, realm=\"def\"",
        "realm, realm=\"def\"",
        "nc=, nc=2",
        "xrealm=\"a\", realm=\"b\"",
        "opaque=\"realm=x\", realm=\"b\"",
        "realm, a=\"b realm=\"c\"",
        "a=\"realm=\\\"x\"",
        "realm=\"a\"\r\nnonce=\"b\"",
        "realm=\"a\"\r\n nonce=\"b\"",
        "realm=\"a\"\r\n\tnonce=\"b\"\r\nx",
        "a=1\r\nnc=2",
        "realm=\"a\r\nb\"",
        "nonce=\"a\"",
        "",
        "  qop = \"auth\", nc=1",
        "qop=, nc=1",
        "qop\r\n =\r\n \"auth\"",
        "\r\n qop=auth",
        "nc=00000001",
        "nc=ffffffff",
        "NC=0000000A",
        "nc=\"0000001f\"",
        "nc=0x1A",
        "nc=+5",
        "qop=auth, nc=00000002, cnonce=\"x\"",
        "nc=-1",
        "nc=12g",
        "nc=",
        "nc=0x",
        "nc=100000000",
        "nc=ffffffffffffffffffff",
        "cnonce=1",
        // Quoted-pairs: a backslash inside a quoted string takes the next
        // byte, outside one it is an ordinary byte.
        "realm=\"a\\\"b\", nonce=\"n1\"",
        "a=\"x\\\\\", nonce=\"n\"",
        "a=\"\\\" nonce=\"n\" \\\" \", nonce=\"m\"",
        "a=\\\"b, nonce=\"n\\\"\", nc=\"1\\\"2\", nc=3",
        "\"\\\"\" nc=\\\"\"\\\" nc=1 \\\" nc=2",
        "\\\"nonce=\"n\\\\\"\\\"\"",
        // Unreadable pairs before readable ones, across quotes.
        "nc=12g, nc=\"x, nc=5",
        "nc=1g \" nc=2g \" nc=100000000, nc=-3",
        "nc=zz, a=\"\" nc=\"nc=7",
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
        "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
    };
    const std::vector<const char *> names = {"realm",  "nonce", "nc",      "qop",
                                             "cnonce", "uri",   "username"};
    for (const char *header : headers) {
        compare_all(header, names, kSizes);
    }
}

// Texts from the pieces that decide the rules: letters of the names, '=',
// quotes, commas, blanks, folds, field ends and value characters.
std::string random_text(std::mt19937 &rng) {
    static const char *const pieces[] = {
        "n",  "c",  "o", "e",  "r",     "a",     "l",    "m",     "N",      "C",  "=",    "=",
        "\"", "\"", ",", " ",  " ",     "\t",    "\r\n", "\r\n ", "\r\n\t", "-",  "x",    "0",
        "1",  "f",  "9", "nc", "nonce", "realm", "a=",   "nc=1",  "\\",     "\\", "\\\"", "\\\\",
    };
    std::uniform_int_distribution<size_t> length(0, 40);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::string text;
    for (size_t n = length(rng); n > 0; --n) {
        text += pieces[pick(rng)];
    }
    return text;
}

TEST(GetterEquivalence, RandomTexts) {
    std::mt19937 rng(20240517);
    const std::vector<const char *> names = {"nc", "nonce", "cnonce", "realm", "a", "NC"};
    int differences = 0;
    for (int i = 0; i < 6000 && differences < 10; ++i) {
        differences += compare_all(random_text(rng), names, kSizes);
    }
    EXPECT_EQ(differences, 0);
}

// Every text of the fuzz corpora.
TEST(GetterEquivalence, FuzzCorpus) {
    const std::vector<const char *> names = {"realm", "nonce", "nc", "qop", "uri", "username"};
    const size_t files = testing_support::for_each_corpus_text(
        {"parser", "header_getters"},
        [&names](const std::string &text) { compare_all(text, names, kSizes); });
    if (files == 0) {
        GTEST_SKIP() << "no fuzz corpus in tests/fuzz/corpus";
    }
}

}  // namespace
