// SPDX-License-Identifier: MIT
// http_auth_walk_header_lines through the shared library: every header text
// the library writes (challenges with one or both schemes and with the
// SHA-256 and MD5 Digest lines, stale ones, Authentication-Info with and
// without a nextnonce, the client's Authorization and Proxy-Authorization
// lines for Digest and Basic) comes apart into the fields the README and
// RFC 2617 / RFC 7616 describe; then the grammar the walker accepts and
// refuses, and a callback that stops it.
//
// The expected Digest values are computed with the test support's own MD5
// (md5sum) and hashlib SHA-256, never with the library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "hash_reference.h"
#include "http_auth.h"
#include "http_auth_intern.h"

using namespace testing_support;

namespace {

const std::string kRealm = "lines.example";
const std::string kUser = "alice";
const std::string kPassword = "secret";
const std::string kUri = "/dir/index.html?x=1";
const std::string kCnonce = "0a4f113b";

using Fields = std::vector<std::pair<std::string, std::string>>;

int collect(void *context, const char *name, size_t name_length, const char *value,
            size_t value_length) {
    static_cast<Fields *>(context)->emplace_back(std::string(name, name_length),
                                                 std::string(value, value_length));
    return 0;
}

Fields walk(const std::string &text) {
    Fields fields;
    EXPECT_EQ(http_auth_walk_header_lines(text.c_str(), collect, &fields), http_auth_ok) << text;
    return fields;
}

// The value of name="..." (or name=token) in text.
std::string param(const std::string &text, const std::string &name) {
    std::smatch m;
    const std::regex re("(?:^|[ ,])" + name + "=(?:\"([^\"]*)\"|([^ ,\"]*))");
    if (!std::regex_search(text, m, re)) {
        return "";
    }
    return m[1].matched ? m[1].str() : m[2].str();
}

std::string sha256_hex(const std::string &text) {
    return hash_reference::hashlib_hex("sha256", text);
}

class ServerLines : public ::testing::Test {
protected:
    void SetUp() override { setenv("realm", kRealm.c_str(), 1); }
    void TearDown() override { http_auth_close_server(); }

    // alice as a Basic and a Digest user (with both HA1s), then start.
    void start(const std::string &config) {
        const std::string a1 = kUser + ":" + kRealm + ":" + kPassword;
        write_passwd({passwd_line(kUser, crypt_hash(kPassword, "$5$"))});
        write_digest_file({digest_line(kUser, kRealm, kPassword) + ":" + sha256_hex(a1)});
        write_config(config);
        ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    }

    static std::string challenge(http_auth_result last_res) {
        char text[512];
        EXPECT_EQ(http_auth_server_www_auth(text, sizeof text, last_res), http_auth_ok);
        return text;
    }
};

// The challenge forms of the README ("SHA-256 Digest", "Server calling
// order"): one field per line, Digest before Basic, SHA-256 before MD5,
// one nonce for both Digest lines.
TEST_F(ServerLines, EveryChallengeForm) {
    struct Case {
        const char *config;
        http_auth_result last_res;
        std::vector<std::string> values;  // N stands for the nonce
    };
    const std::string digest = "Digest realm=\"" + kRealm + "\", nonce=\"N\"";
    const std::string basic = "Basic realm=\"" + kRealm + "\"";
    const std::string qop = ", qop=\"auth\"";
    const std::vector<Case> cases = {
        {"AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n", http_auth_bad_credentials,
         {digest + ", stale=FALSE" + qop, basic}},
        {"AUTHENTICATION_POLICY=basic_digest\nQOP=no\n", http_auth_stale_nonce,
         {digest + ", stale=TRUE", basic}},
        {"AUTHENTICATION_POLICY=digest\nQOP=yes\n", http_auth_bad_credentials,
         {digest + ", stale=FALSE" + qop}},
        {"AUTHENTICATION_POLICY=basic\n", http_auth_bad_credentials, {basic}},
        {"AUTHENTICATION_POLICY=basic_digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n",
         http_auth_bad_credentials,
         {digest + ", algorithm=SHA-256, stale=FALSE" + qop, digest + ", stale=FALSE" + qop,
          basic}},
        {"AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n",
         http_auth_stale_nonce,
         {digest + ", algorithm=SHA-256, stale=TRUE" + qop, digest + ", stale=TRUE" + qop}},
        {"AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n",
         http_auth_retry_md5, {digest + ", stale=TRUE" + qop}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        start(c.config);
        const std::string text = challenge(c.last_res);
        const std::string nonce = param(text, "nonce");
        Fields expected;
        for (std::string value : c.values) {
            const size_t n = value.find("nonce=\"N\"");
            if (n != std::string::npos) {
                EXPECT_EQ(nonce.size(), 46u) << text;
                value.replace(n + 7, 1, nonce);
            }
            expected.emplace_back("WWW-Authenticate", value);
        }
        EXPECT_EQ(walk(text), expected) << text;
        http_auth_close_server();
    }
}

// A Digest answer of RFC 2617 section 3.2.2 (or RFC 7616 with SHA-256) to
// a challenge.
std::string digest_answer(const std::string &nonce, const std::string &nc, bool sha256) {
    const std::string a1 = kUser + ":" + kRealm + ":" + kPassword;
    std::string response;
    if (sha256) {
        const std::string ha2 = sha256_hex("GET:" + kUri);
        response = sha256_hex(sha256_hex(a1) + ":" + nonce + ":" + nc + ":" + kCnonce +
                              ":auth:" + ha2);
    } else {
        response = request_digest(md5_hex(a1), nonce, nc, kCnonce, "auth", "GET", kUri);
    }
    return "Digest username=\"" + kUser + "\", realm=\"" + kRealm + "\", nonce=\"" + nonce +
           "\", uri=\"" + kUri + "\", response=\"" + response + "\", qop=auth, nc=" + nc +
           ", cnonce=\"" + kCnonce + "\", algorithm=" + (sha256 ? "SHA-256" : "MD5");
}

// rspauth of RFC 2617 section 3.2.3 / RFC 7616 section 3.5: the response
// with an empty method.
std::string rspauth(const std::string &nonce, const std::string &nc, bool sha256) {
    const std::string a1 = kUser + ":" + kRealm + ":" + kPassword;
    if (sha256) {
        return sha256_hex(sha256_hex(a1) + ":" + nonce + ":" + nc + ":" + kCnonce + ":auth:" +
                          sha256_hex(":" + kUri));
    }
    return request_digest(md5_hex(a1), nonce, nc, kCnonce, "auth", "", kUri);
}

// The Authentication-Info forms with qop (the header holds qop, rspauth,
// cnonce, nc; a nextnonce first once the nonce has lived more than three
// quarters of its lifetime), MD5 and SHA-256.
TEST_F(ServerLines, AuthenticationInfo) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    for (bool sha256 : {false, true}) {
        SCOPED_TRACE(sha256 ? "SHA-256" : "MD5");
        const std::string nonce = param(challenge(http_auth_bad_credentials), "nonce");
        const std::string nc = "00000001";
        char user[256];
        char info[1280];
        int scheme = 0;
        ASSERT_EQ(http_auth_server_auth_request(digest_answer(nonce, nc, sha256).c_str(), "GET",
                                                kUri.c_str(), user, sizeof user, &scheme, info,
                                                sizeof info),
                  http_auth_ok);
        const Fields expected = {
            {"Authentication-Info", "qop=auth, rspauth=\"" + rspauth(nonce, nc, sha256) +
                                        "\", cnonce=\"" + kCnonce + "\", nc=" + nc}};
        EXPECT_EQ(walk(info), expected) << info;
    }
    // A nonce that has lived more than three quarters of its lifetime: a
    // nextnonce comes first.
    const std::string nonce = param(challenge(http_auth_bad_credentials), "nonce");
    const std::string answer = digest_answer(nonce, "00000002", false);
    const long lifetime = get_nonce_max_time_intern();
    ASSERT_GT(lifetime, 8);
    const int seen = run_in_future(lifetime * 3 / 4 + 2, [&] {
        char user[256];
        char info[1280];
        int scheme = 0;
        if (http_auth_server_auth_request(answer.c_str(), "GET", kUri.c_str(), user, sizeof user,
                                          &scheme, info, sizeof info) != http_auth_ok) {
            return 1;
        }
        const Fields fields = walk(info);
        if (fields.size() != 1 || fields[0].first != "Authentication-Info") {
            return 2;
        }
        const std::string next = param(fields[0].second, "nextnonce");
        const std::string expected = "nextnonce=\"" + next + "\", qop=auth, rspauth=\"" +
                                     rspauth(nonce, "00000002", false) + "\", cnonce=\"" +
                                     kCnonce + "\", nc=00000002";
        return next.size() == 46 && fields[0].second == expected ? 0 : 3;
    });
    EXPECT_EQ(seen, 0);
}

// The client's lines (RFC 2617 section 3.2.2, RFC 7617 Basic): the field
// name of the slot, the credentials as the value.
TEST(ClientLines, DigestAndBasicForBothSlots) {
    ASSERT_EQ(http_auth_init_client(kUser.c_str(), kPassword.c_str(), "proxyuser", "proxypw"),
              http_auth_ok);
    const std::string digest = "Digest realm=\"" + kRealm + "\", nonce=\"dcd98b7102dd2f0e\", "
                               "qop=\"auth\"";
    struct Case {
        const char *what;
        bool proxy;
        std::string challenge;
        std::string name;
        std::string value_start;
    };
    const std::vector<Case> cases = {
        {"Digest MD5", false, digest, "Authorization", "Digest realm=\"lines.example\", "
                                                       "username=\"alice\", "},
        {"Digest SHA-256", false, digest + ", algorithm=SHA-256", "Authorization",
         "Digest realm=\"lines.example\", username=\"alice\", "},
        {"Digest to a proxy", true, digest, "Proxy-Authorization",
         "Digest realm=\"lines.example\", username=\"proxyuser\", "},
        // base64("alice:secret"), base64("proxyuser:proxypw")
        {"Basic", false, "Basic realm=\"x\"", "Authorization", "Basic YWxpY2U6c2VjcmV0"},
        {"Basic to a proxy", true, "Basic realm=\"x\"", "Proxy-Authorization",
         "Basic cHJveHl1c2VyOnByb3h5cHc="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(http_auth_init_client(kUser.c_str(), kPassword.c_str(), "proxyuser", "proxypw"),
                  http_auth_ok);
        char line[2560];
        ASSERT_EQ((c.proxy ? http_auth_client_proxy_auth_req : http_auth_client_auth_req)(
                      c.challenge.c_str(), nullptr, kUri.c_str(), "GET", line, sizeof line),
                  http_auth_ok);
        const Fields fields = walk(line);
        ASSERT_EQ(fields.size(), 1u) << line;
        EXPECT_EQ(fields[0].first, c.name);
        EXPECT_EQ(fields[0].second.rfind(c.value_start, 0), 0u) << line;
        EXPECT_EQ(c.name + ": " + fields[0].second, std::string(line));
        if (c.value_start.rfind("Digest", 0) == 0) {
            EXPECT_EQ(param(fields[0].second, "uri"), kUri);
        }
    }
    http_auth_close_client();
}

// The grammar of header lines the walker takes apart (RFC 7230 section 3.2:
// field-name ":" OWS field-value OWS, lines joined by CRLF).
TEST(WalkHeaderLines, AcceptedTexts) {
    const std::vector<std::pair<std::string, Fields>> cases = {
        {"", {}},
        {"A: b", {{"A", "b"}}},
        {"A: b\r\n", {{"A", "b"}}},
        {"A:b", {{"A", "b"}}},
        {"A:", {{"A", ""}}},
        {"A: \t b c \t", {{"A", "b c"}}},
        {"X-y.z~1: v\r\nB: \"q:uoted\", w=1\r\nC: \x80\xff", {{"X-y.z~1", "v"},
                                                          {"B", "\"q:uoted\", w=1"},
                                                          {"C", "\x80\xff"}}},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(walk(text), expected);
    }
}

// What is not a list of header lines is refused whole: no field is handed
// over, not even those of the good lines before the bad one.
TEST(WalkHeaderLines, RefusedTextsGiveNoField) {
    const std::vector<std::string> texts = {
        "\r\n",                    // an empty line
        "A: b\r\n\r\n",            // an empty line after the last
        "A: b\r\n\r\nC: d",        // an empty line between
        ": b",                     // no name
        "A b",                     // no colon
        "A : b",                   // a blank in the name
        "A\"x: b",                 // a separator in the name
        "A: b\nC: d",              // a bare LF
        "A: b\rC: d",              // a bare CR
        "A: b\r\n c",              // a folded continuation
        "A: b\x01",                // a control character
        "A: b\x7f",                // DEL
        std::string("A: b\0c", 6)  // cut at the NUL: "A: b" is fine, so see below
    };
    for (size_t i = 0; i + 1 < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        Fields fields;
        EXPECT_EQ(http_auth_walk_header_lines(texts[i].c_str(), collect, &fields),
                  http_auth_bad_input);
        EXPECT_TRUE(fields.empty());
    }
    // The text ends at its NUL, as every text of the interface.
    EXPECT_EQ(walk(texts.back()), (Fields{{"A", "b"}}));
    Fields fields;
    EXPECT_EQ(http_auth_walk_header_lines(nullptr, collect, &fields), http_auth_bad_input);
    EXPECT_EQ(http_auth_walk_header_lines("A: b", nullptr, &fields), http_auth_bad_input);
    EXPECT_TRUE(fields.empty());
}

// The slices point into the caller's text; a callback may stop the walk.
TEST(WalkHeaderLines, SlicesOfTheTextAndAStoppingCallback) {
    const char *text = "WWW-Authenticate: Digest realm=\"a\"\r\nWWW-Authenticate: Basic realm=\"a\"";
    struct Seen {
        const char *text;
        int calls = 0;
        bool inside = true;
    } seen{text};
    auto first_only = [](void *context, const char *name, size_t name_length, const char *value,
                         size_t value_length) {
        auto *s = static_cast<Seen *>(context);
        const size_t length = std::strlen(s->text);
        s->inside = s->inside && name >= s->text && name + name_length <= s->text + length &&
                    value >= s->text && value + value_length <= s->text + length;
        ++s->calls;
        return 7;
    };
    EXPECT_EQ(http_auth_walk_header_lines(text, first_only, &seen), http_auth_other_error);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.inside);
}

}  // namespace
