// SPDX-License-Identifier: MIT
// The one-pass reader of a Digest header against the header getters: for
// every directive the verification reads, DigestFields must answer
// exactly as the getter does on the same text (result, the whole target
// buffer, the stored number, errno), and find as http_auth_find_token.
// Random texts from the pieces that decide the rules, a table of texts
// where a second reading would differ from a first, and the fuzz corpora.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "digest_request.h"
#include "fixtures.h"
#include "http_auth_intern.h"

namespace {

using http_auth::DigestField;
using http_auth::DigestFields;

constexpr DigestField kFields[] = {
    DigestField::username,  DigestField::realm,  DigestField::response, DigestField::qop,
    DigestField::nonce,     DigestField::nc,     DigestField::uri,      DigestField::cnonce,
    DigestField::algorithm, DigestField::opaque,
};

// Target sizes: the smallest the getters take, small ones that cut values,
// and the verification's own (9 for nc, 33 for an MD5 response).
constexpr size_t kSizes[] = {2, 3, 5, 9, 33, 300};
constexpr size_t kBuffer = 320;
constexpr int kErrnoBefore = 4711;

struct Answer {
    http_auth_result result = http_auth_ok;
    char target[kBuffer];
    uint32_t number = 0xdeadbeef;
    int error = 0;
};

enum class Reader { string, hex };

Answer ask_getter(const std::string &text, DigestField field, Reader reader, size_t size) {
    Answer a;
    std::memset(a.target, '#', sizeof a.target);
    errno = kErrnoBefore;
    const char *name = http_auth::digest_field_name(field);
    a.result = reader == Reader::string
                   ? http_auth_get_string_value(text.c_str(), name, a.target, size)
                   : get_hex_val_intern(text.c_str(), name, a.target, size, &a.number);
    a.error = errno;
    return a;
}

Answer ask_fields(const std::string &text, DigestField field, Reader reader, size_t size) {
    Answer a;
    std::memset(a.target, '#', sizeof a.target);
    const DigestFields fields(text.c_str());
    errno = kErrnoBefore;
    a.result = reader == Reader::string ? fields.string_value(field, a.target, size)
                                        : fields.hex_value(field, a.target, size, &a.number);
    a.error = errno;
    return a;
}

// Differences found for text (each reported); 0 when every answer agrees.
int compare_all(const std::string &text) {
    int differences = 0;
    const DigestFields fields(text.c_str());
    for (const DigestField field : kFields) {
        const char *name = http_auth::digest_field_name(field);
        if (fields.find(field) != http_auth_find_token(text.c_str(), name)) {
            ADD_FAILURE() << "find " << name << " in <" << text << ">";
            ++differences;
        }
        for (const Reader reader : {Reader::string, Reader::hex}) {
            for (const size_t size : kSizes) {
                const Answer want = ask_getter(text, field, reader, size);
                const Answer got = ask_fields(text, field, reader, size);
                const bool same = want.result == got.result && want.error == got.error &&
                                  want.number == got.number &&
                                  std::memcmp(want.target, got.target, kBuffer) == 0;
                if (!same) {
                    ADD_FAILURE() << (reader == Reader::string ? "string " : "hex ") << name
                                  << " size " << size << " in <" << text << ">: getter "
                                  << want.result << " errno " << want.error << ", one pass "
                                  << got.result << " errno " << got.error;
                    ++differences;
                }
            }
        }
    }
    return differences;
}

// Texts where the first word of a name is not its pair, where a pair
// hides inside another value, where a field ends or folds, and the
// numbers the hex reader refuses.
TEST(DigestFieldsEquivalence, TextsWhereTheFirstWordIsNotThePair) {
    const std::string texts[] = {
        "Digest username=\"alice\", realm=\"r\", nonce=\"n\", uri=\"/a\", response=\"0123\", "
        "qop=auth, nc=00000001, cnonce=\"c\", algorithm=MD5, opaque=\"o\"",
        // A value that names another directive.
        "Digest realm=nonce, nonce=\"real\"",
        "Digest username=\"nonce=\\\"evil\\\"\", nonce=\"real\"",
        "Digest realm=\"x\" nonce nonce=\"second\"",
        "Digest cnonce=\"c\", nonce=\"n\", NONCE=\"upper\"",
        "Digest Nonce = \"spaced\" , nc = \"0000000a\"",
        // Words inside quotes, escaped quotes, unclosed strings.
        "Digest opaque=\"a \\\" nonce=\\\"b\\\" \", nonce=\"c\"",
        "Digest uri=\"/a\\\\\", uri=\"/b\"",
        "Digest nonce=\"unclosed",
        "Digest nonce=\"escape at the end\\",
        "Digest nonce==\"twice\", nonce=\"after\"",
        "Digest nonce= x\"not the value\"",
        "Digest nonce\t=\t\"tabs\", uri=\"a\\\\\", cnonce=\"\"",
        "Digest nonce=, nonce=\"after an empty one\"",
        "Digest nonce=token, nonce=\"quoted\"",
        "Digest nc=, nc=1",
        "Digest nc=-1, nc=2",
        "Digest nc=0x1f, nc=+7, nc=fffffffff",
        "Digest nc=100000000, nc=1",
        "Digest nc=\"\"12\"\"",
        "Digest xnc=1, nc_=2, nc=3",
        "Digest qop=\"auth-int\", qop=auth",
        "Digest algorithm=, algorithm=MD5",
        // A field that ends, a fold, and a CR alone.
        "Digest realm=\"r\"\r\nnonce=\"next field\"",
        "Digest realm=\"r\",\r\n nonce=\"folded\"",
        "Digest realm=\"r\"\r nonce=\"cr\"",
        "Digest response=\"" + std::string(40, 'a') + "\"",
        "",
        "Digest",
        "nonce",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(compare_all(text), 0);
    }
}

// Texts from the pieces that decide the rules.
std::string random_text(std::mt19937 &rng) {
    static const char *const pieces[] = {
        "Digest ", "username",  "realm",     "response", "qop",  "nonce", "nc", "uri",
        "cnonce",  "algorithm", "opaque",    "NONCE",    "Nc",   "c",     "x",  "=",
        "=",       "\"",        "\"",        "\\",       "\\\"", ",",     ", ", " ",
        "\t",      "\r\n",      "\r\n ",     "\r",       "auth", "1",     "ff", "0x",
        "-",       "+",         "fffffffff", "00000001", "a b",  "/",     "MD5"};
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 24);
    std::string text;
    for (int n = length(rng); n > 0; --n) {
        text += pieces[pick(rng)];
    }
    return text;
}

// Well-formed headers with one piece changed: closer to what clients send.
std::string mutated_header(std::mt19937 &rng) {
    std::string text =
        "Digest username=\"alice\", realm=\"r@example\", nonce=\"0001e240Y123456abc\", "
        "uri=\"/dir/index.html?x=1\", response=\"6629fae49393a05397450978507c4ef1\", "
        "qop=auth, nc=00000001, cnonce=\"0a4f113b\", algorithm=MD5, opaque=\"5ccc\"";
    static const char *const inserts[] = {
        "\"", "\\", ",", " nonce=\"x\"", "\r\n", "=", "nc=2 ", "\"cnonce=\\\"", " "};
    std::uniform_int_distribution<size_t> at(0, text.size());
    std::uniform_int_distribution<size_t> pick(0, std::size(inserts) - 1);
    std::uniform_int_distribution<int> edits(1, 3);
    for (int n = edits(rng); n > 0; --n) {
        const size_t pos = at(rng) % (text.size() + 1);
        if (rng() % 2 == 0 && pos < text.size()) {
            text.erase(pos, 1 + rng() % 4);
        } else {
            text.insert(pos, inserts[pick(rng)]);
        }
    }
    return text;
}

TEST(DigestFieldsEquivalence, RandomTexts) {
    std::mt19937 rng(20240611);
    int differences = 0;
    for (int i = 0; i < 3000 && differences < 10; ++i) {
        differences += compare_all(random_text(rng));
    }
    for (int i = 0; i < 3000 && differences < 10; ++i) {
        differences += compare_all(mutated_header(rng));
    }
    EXPECT_EQ(differences, 0);
}

// Every text of the fuzz corpora.
TEST(DigestFieldsEquivalence, FuzzCorpus) {
    const size_t files =
        testing_support::for_each_corpus_text({"parser", "header_getters", "server_request"},
                                              [](const std::string &text) { compare_all(text); });
    if (files == 0) {
        GTEST_SKIP() << "no fuzz corpus in tests/fuzz/corpus";
    }
}

}  // namespace
