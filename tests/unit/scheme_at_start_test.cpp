// SPDX-License-Identifier: MIT
// The scheme word that begins an Authorization value (RFC 2617 section
// 1.2): where credentials are read from, and that it agrees with the
// whole-word search of the exported getter (http_auth_find_token) on
// random texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "http_auth_server.h"

namespace {

using http_auth::scheme_at_start;

// The rule as the getter states it: the word begins the value (after LWS
// and an optional "Authorization" field name and colon) when the getter's
// first whole-word occurrence from there is there itself, and LWS follows.
bool begins_nocase(const char *text, const char *word) {
    return strncasecmp(text, word, std::strlen(word)) == 0;
}

bool word_begins(const char *p, const char *word) {
    return begins_nocase(p, word) && http_auth_find_token(p, word) == p;
}

const char *reference(const char *header, const char *scheme) {
    const char *p = skip_lws_intern(header);
    if (word_begins(p, "Authorization")) {
        p = skip_lws_intern(p + std::strlen("Authorization"));
        if (*p == ':') {
            p = skip_lws_intern(p + 1);
        }
    }
    p = skip_lws_intern(p);
    if (!word_begins(p, scheme) || !is_lws_intern(p + std::strlen(scheme))) {
        return nullptr;
    }
    return p;
}

TEST(SchemeAtStart, WhereTheSchemeWordBeginsTheValue) {
    struct Case {
        const char *header;
        long offset;  // -1: no scheme there
    };
    const Case cases[] = {
        {"Digest username=\"a\"", 0},
        {"  digest\tusername=\"a\"", 2},
        {"Authorization: Digest x", 15},
        {"authorization:Digest x", 14},
        {"Authorization Digest x", 14},
        {"Digest\r\n x", 0},  // a fold is white space
        {"Digest", -1},       // nothing follows
        {"Digestx y", -1},    // a longer word
        {"Digest=x", -1},     // no white space after it
        {"X Digest y", -1},   // not the first word
        {"Basic Digest x", -1},
        {"\"Digest\" x", -1},  // inside a quoted string
        {"Authorizations: Digest x", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const char *found = scheme_at_start(c.header, "Digest");
        EXPECT_EQ(found == nullptr ? -1 : found - c.header, c.offset);
        EXPECT_EQ(found, reference(c.header, "Digest"));
    }
}

// Texts built from the pieces that matter (the words, their neighbours,
// quotes, white space and folds) agree with the getter's rule.
TEST(SchemeAtStart, AgreesWithTheGettersSearch) {
    const char *const pieces[] = {"Digest", "digest", "Basic", "Authorization", ":",
                                  " ",      "\t",     "\r\n ", "\r\n",          "\"",
                                  "x",      "=",      ",",     "Digestx",       "\\"};
    std::mt19937 random(20270102);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> count(0, 6);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (int n = count(random); n >= 0; --n) {
            text += pieces[piece(random)];
        }
        for (const char *scheme : {"Digest", "Basic"}) {
            ASSERT_EQ(scheme_at_start(text.c_str(), scheme), reference(text.c_str(), scheme))
                << '"' << text << "\" " << scheme;
        }
    }
}

}  // namespace
