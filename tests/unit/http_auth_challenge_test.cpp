// SPDX-License-Identifier: MIT
// WWW-Authenticate challenges: the texts per policy, stale=TRUE, the size
// checks of each piece, and the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

std::string realm() { return get_realm_string_intern(); }

// The Digest challenge with any new nonce, followed by rest.
bool is_digest_challenge(const std::string &text, const char *stale, bool qop,
                         const std::string &rest = "") {
    return is_text_around_nonce(
        text, "WWW-Authenticate: Digest realm=\"" + realm() + "\", nonce=\"",
        std::string("\", stale=") + stale + (qop ? ", qop=\"auth\"" : "") + rest);
}

std::string basic_text() { return "WWW-Authenticate: Basic realm=\"" + realm() + "\""; }

class Challenge : public ::testing::Test {
protected:
    void start(const std::string &config) { ASSERT_EQ(start_server(config), http_auth_ok); }
    http_auth_result challenge(http_auth_result last_res, size_t size = sizeof target) {
        std::strcpy(target, "");
        return http_auth_server_www_auth(target, size, last_res);
    }
    char target[400];
};

}  // namespace

TEST_F(Challenge, DigestWithQop) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    ASSERT_EQ(challenge(http_auth_bad_password), http_auth_ok);
    EXPECT_TRUE(is_digest_challenge(target, "FALSE", true)) << target;
    EXPECT_EQ(quoted_param(target, "nonce").size(), 46u);

    ASSERT_EQ(challenge(http_auth_stale_nonce), http_auth_ok);
    EXPECT_TRUE(is_digest_challenge(target, "TRUE", true)) << target;
}

TEST_F(Challenge, BasicOnlyIssuesNoNonce) {
    start("AUTHENTICATION_POLICY=basic\n");
    ASSERT_EQ(challenge(http_auth_stale_nonce), http_auth_ok);
    EXPECT_EQ(std::string(target), basic_text());
    EXPECT_EQ(read_file(kNoncePath), "");
}

TEST_F(Challenge, BothWithoutQop) {
    start("AUTHENTICATION_POLICY=basic_digest\nQOP=no\n");
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_TRUE(is_digest_challenge(target, "FALSE", false, "\r\n" + basic_text())) << target;
}

// Each challenge carries a new nonce, which the server then accepts.
TEST_F(Challenge, NonceIsIssued) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    ASSERT_EQ(challenge(http_auth_ok), http_auth_ok);
    DigestClient client;
    client.nonce = quoted_param(target, "nonce");
    ASSERT_EQ(challenge(http_auth_ok), http_auth_ok);
    EXPECT_NE(quoted_param(target, "nonce"), client.nonce);
    char info[400];
    EXPECT_EQ(http_auth::auth_digest_user(client.header().c_str(), "GET", info, sizeof info),
              http_auth_ok);
}

// Digest only, with qop, stale=FALSE: 114 + r characters; the qop piece
// (12 characters, 13 reserved) comes last.
TEST_F(Challenge, DigestSizeLimit) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    const size_t r = realm().size();
    ASSERT_EQ(challenge(http_auth_ok, 116 + r), http_auth_ok);
    EXPECT_EQ(std::strlen(target), 114 + r);

    ASSERT_EQ(challenge(http_auth_ok, 115 + r), http_auth_mem_target_too_small);
    const std::string left = target;
    EXPECT_EQ(left.size(), 102 + r);
    EXPECT_TRUE(is_digest_challenge(left, "FALSE", false)) << left;
}

// Basic only: 32 + r characters; the realm (r + 2 with its quotes) comes
// last.
TEST_F(Challenge, BasicSizeLimit) {
    start("AUTHENTICATION_POLICY=basic\n");
    const size_t r = realm().size();
    ASSERT_EQ(challenge(http_auth_ok, 33 + r), http_auth_ok);
    EXPECT_EQ(std::string(target), basic_text());
    EXPECT_EQ(challenge(http_auth_ok, 32 + r), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "WWW-Authenticate: Basic realm=");
    // The field name needs 19: size 19 fails at once and leaves nothing.
    EXPECT_EQ(challenge(http_auth_ok, 19), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "");
}

TEST_F(Challenge, LongRealmSizeLimit) {
    const std::string long_realm(39, 'r');
    setenv("realm", long_realm.c_str(), 1);
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    ASSERT_EQ(realm(), long_realm);
    ASSERT_EQ(challenge(http_auth_ok, 116 + 39), http_auth_ok);
    EXPECT_EQ(std::strlen(target), 114u + 39);
    EXPECT_EQ(challenge(http_auth_ok, 115 + 39), http_auth_mem_target_too_small);
}

// The largest challenge there is: both schemes, the longest realm (39
// characters), stale=FALSE and the qop take 153 + 73 = 226 characters, so
// 227 bytes always suffice (the README's table of buffer sizes).
TEST_F(Challenge, LargestChallengeFitsItsDocumentedSize) {
    setenv("realm", std::string(39, 'r').c_str(), 1);
    start("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n");
    ASSERT_EQ(challenge(http_auth_ok, 227), http_auth_ok);
    EXPECT_EQ(std::strlen(target), 226u) << target;
    EXPECT_EQ(challenge(http_auth_ok, 226), http_auth_mem_target_too_small);
}

TEST_F(Challenge, Refusals) {
    char untouched[8] = "keep";
    EXPECT_EQ(http_auth_server_www_auth(untouched, sizeof untouched, http_auth_ok),
              http_auth_not_initialized);
    EXPECT_STREQ(untouched, "keep");

    start("AUTHENTICATION_POLICY=digest\n");
    EXPECT_EQ(http_auth_server_www_auth(nullptr, 100, http_auth_ok), http_auth_bad_input);
    // A target of size 0 cannot hold even the empty text.
    EXPECT_EQ(http_auth_server_www_auth(untouched, 0, http_auth_ok), http_auth_bad_input);
    EXPECT_STREQ(untouched, "keep");
}

// A pending policy re-read is applied before the challenge is built.
TEST_F(Challenge, AppliesPolicyReread) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    write_config("AUTHENTICATION_POLICY=basic\n");
    http_auth_server_read_policy();
    ASSERT_EQ(challenge(http_auth_ok), http_auth_ok);
    EXPECT_EQ(std::string(target), basic_text());
}

TEST_F(Challenge, TraceLines) {
    start("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n");
    StderrCapture capture;
    ASSERT_EQ(challenge(http_auth_stale_nonce), http_auth_ok);
    EXPECT_EQ(challenge(http_auth_ok, 10), http_auth_mem_target_too_small);
    capture.restore();
    const auto lines = trace_messages(capture.lines(), "http_auth_server_www_auth");
    ASSERT_EQ(lines.size(), 10u) << capture.text();
    EXPECT_EQ(lines[0], "Enter. target_max_len 400, last_res Stale nonce.");
    EXPECT_EQ(lines[1], "Add Digest challenge.");
    EXPECT_TRUE(is_text_around_nonce(lines[2], "nonce is <", ">")) << lines[2];
    EXPECT_EQ(lines[3], "Preparing 401, stale=TRUE");
    EXPECT_EQ(lines[4], "Add Basic challenge.");
    // The header's own CR LF splits this line in two.
    EXPECT_EQ(lines[5].rfind("www-auth header: WWW-Authenticate: Digest realm=", 0), 0u)
        << lines[5];
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail[0], "Leave");
    EXPECT_EQ(tail[1], "Enter. target_max_len 10, last_res No error.");
    EXPECT_EQ(tail[2], "Leave");
    EXPECT_EQ(tail[3],
              "Failed building WWW-Authenticate header: Error -4 - Memory target too small.");
}
