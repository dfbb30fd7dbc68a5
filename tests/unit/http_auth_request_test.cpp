// SPDX-License-Identifier: MIT
// Authentication of one request: the scheme chosen by the policy, the
// refusals, and the pending re-reads applied first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

// RFC 4648 Base64 of "alice:secret" and "alice:wrong".
const char kBasicGood[] = "Basic YWxpY2U6c2VjcmV0";
const char kBasicWrong[] = "Basic YWxpY2U6d3Jvbmc=";

// The order matters: case_name uses the enumerator's value as an index into kHeaderNames, so a new
// kind must go at the same position in both.
enum class Header { basic_good, basic_wrong, digest_good, digest_wrong };

struct PolicyCase {
    const char *policy;
    Header header;
    http_auth_result expected;
    // Whether the trace must show that the request got as far as the Digest check. Several rows
    // share one result code, and this flag tells apart the ways to reach it.
    bool digest_tried;
};

std::string make_header(Header kind) {
    switch (kind) {
    case Header::basic_good:
        return kBasicGood;
    case Header::basic_wrong:
        return kBasicWrong;
    case Header::digest_good:
    case Header::digest_wrong: {
        DigestClient client;
        client.nonce = issue_nonce();
        if (kind == Header::digest_wrong)
            client.password = "wrong";
        return client.header();
    }
    }
    return "";
}

// Compares whole lines, not substrings: a line with text before or after the one asked for does
// not count.
bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PolicyCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PolicyCase &c, std::ostream *os) {
    *os << c.policy << " header " << static_cast<int>(c.header);
}

// GoogleTest accepts only letters, digits and underscores here, and each name must be unique in
// the suite. "basic_digest" with digest_good gives "basic_digest_DigestGood"; a policy text with a
// space or a comma would be rejected.
std::string case_name(const ::testing::TestParamInfo<PolicyCase> &info) {
    static const char *const kHeaderNames[] = {"BasicGood", "BasicWrong", "DigestGood",
                                               "DigestWrong"};
    return std::string(info.param.policy) + "_" + kHeaderNames[static_cast<int>(info.param.header)];
}

class SchemeByPolicy : public ::testing::TestWithParam<PolicyCase> {};

}  // namespace

TEST_P(SchemeByPolicy, ResultAndSchemesTried) {
    const PolicyCase &c = GetParam();
    // QOP=yes is needed for the "qop=auth" that the accepted Digest rows expect in the reply
    // header.
    ASSERT_EQ(start_server(std::string("AUTHENTICATION_POLICY=") + c.policy + "\nQOP=yes\n"),
              http_auth_ok);
    // Built before the capture starts, so that nothing written while a nonce is issued can get
    // into the captured text.
    const std::string header = make_header(c.header);
    // Starts non-empty so that the check for an empty string below proves that the call cleared
    // the buffer.
    char target[400] = "keep";
    StderrCapture capture;
    const http_auth_result res =
        http_auth_server_auth_user(header.c_str(), "GET", target, sizeof target);
    capture.restore();
    EXPECT_EQ(res, c.expected);
    const auto lines = trace_messages(capture.lines(), "http_auth_server_auth_user");
    EXPECT_EQ(has_line(lines, "Check if Digest"), c.digest_tried) << capture.text();
    if (c.header == Header::digest_good && res == http_auth_ok) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The digits
        // after it depend on the nonce and cannot be a constant.
        EXPECT_EQ(std::string(target).rfind("Authentication-Info: qop=auth, rspauth=\"", 0), 0u)
            << target;
    } else {
        // An accepted Basic header has no reply header to send, and a refusal has none either:
        // both leave an empty string in place of "keep".
        EXPECT_STREQ(target, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, SchemeByPolicy,
    ::testing::Values(
        PolicyCase{"basic_digest", Header::basic_good, http_auth_ok, false},
        // A wrong Basic password ends the check: Digest is not tried.
        PolicyCase{"basic_digest", Header::basic_wrong, http_auth_bad_user_name, false},
        PolicyCase{"basic_digest", Header::digest_good, http_auth_ok, true},
        PolicyCase{"basic_digest", Header::digest_wrong, http_auth_bad_credentials, true},
        PolicyCase{"basic", Header::basic_good, http_auth_ok, false},
        PolicyCase{"basic", Header::basic_wrong, http_auth_bad_user_name, false},
        PolicyCase{"basic", Header::digest_good, http_auth_bad_credentials, false},
        // Basic is not tried: Digest finds no Digest credentials.
        PolicyCase{"digest", Header::basic_good, http_auth_bad_credentials, true},
        PolicyCase{"digest", Header::basic_wrong, http_auth_bad_credentials, true},
        PolicyCase{"digest", Header::digest_good, http_auth_ok, true}),
    case_name);

// The first call has to come before start_server, as it checks the result of a server side that is
// not started.
TEST(AuthUser, Refusals) {
    char target[64] = "keep";
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target),
              http_auth_not_initialized);
    EXPECT_STREQ(target, "keep");

    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\n"), http_auth_ok);
    const struct {
        const char *name;
        const char *header;
        const char *method;
        // False passes a null target while size stays that of the real buffer, so the row breaks
        // one argument only.
        bool with_target;
        size_t size;
    } cases[] = {
        {"no target", kBasicGood, "GET", false, sizeof target},
        {"target of size 0", kBasicGood, "GET", true, 0},
        {"no header", nullptr, "GET", true, sizeof target},
        {"empty header", "", "GET", true, sizeof target},
        {"no method", kBasicGood, nullptr, true, sizeof target},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http_auth_server_auth_user(c.header, c.method, c.with_target ? target : nullptr,
                                             c.size),
                  http_auth_bad_input);
        // Bad input leaves the target untouched, unlike a refused login, which empties it. That is
        // why one "keep" serves all rows without being set again.
        EXPECT_STREQ(target, "keep");
    }
}

TEST(AuthUser, RereadsPasswordFilesBeforeTheCheck) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
    const std::string realm = get_realm_string_intern();
    write_passwd(
        {passwd_line(kUser, crypt_hash(kPassword)), passwd_line("carol", crypt_hash("pw"))});
    write_digest_file({digest_line(kUser, realm, kPassword), digest_line("bob", realm, "pw")});
    DigestClient bob;
    bob.user = "bob";
    bob.password = "pw";
    bob.nonce = issue_nonce();
    const char kCarol[] = "Basic Y2Fyb2w6cHc=";  // carol:pw
    char target[400];

    EXPECT_EQ(http_auth_server_auth_user(kCarol, "GET", target, sizeof target),
              http_auth_bad_user_name);
    EXPECT_EQ(http_auth_server_auth_user(bob.header().c_str(), "GET", target, sizeof target),
              http_auth_bad_credentials);

    http_auth_server_read_password_file();
    EXPECT_EQ(http_auth_server_auth_user(kCarol, "GET", target, sizeof target), http_auth_ok);
    EXPECT_EQ(http_auth_server_auth_user(bob.header().c_str(), "GET", target, sizeof target),
              http_auth_ok);
}

// A re-read that fails keeps serving the users loaded before and is tried
// again at the next request; the server side stays started.
TEST(AuthUser, FailedRereadKeepsServingAndRetries) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic\n"), http_auth_ok);
    const std::string passwd = read_file(kPasswdPath);
    remove_file(kPasswdPath);
    http_auth_server_read_password_file();
    char target[64];
    // Created after the re-read was asked for, yet it must catch the open error: the file is
    // opened during the next request, not by http_auth_server_read_password_file.
    SyslogCapture log;
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target), http_auth_ok);
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_TRUE(log.contains(3, "Could not open /etc/passwd as stream. No such file or directory"))
        << log.dump();
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target), http_auth_ok);

    SCOPED_TRACE("the file is back, with another user: the retry reads it");
    // No second call asks for a re-read; the one still pending since the failure has to pick up
    // this file.
    write_passwd({passwd_line("carol", crypt_hash("pw"))});
    EXPECT_EQ(http_auth_server_auth_user("Basic Y2Fyb2w6cHc=", "GET", target, sizeof target),
              http_auth_ok);  // carol:pw
    // A successful re-read replaces the users and does not merge them: alice, served while the
    // file was missing, is now unknown.
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target),
              http_auth_bad_user_name);
}

TEST(AuthUser, RereadsPolicyBeforeTheCheck) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic\n"), http_auth_ok);
    char target[64];
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target), http_auth_ok);
    write_config("AUTHENTICATION_POLICY=digest\n");
    http_auth_server_read_policy();
    // The header accepted above is now refused with the result of a Digest check that finds no
    // Digest credentials, so the new policy applied to this very request.
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target),
              http_auth_bad_credentials);
}

// The header carries the credentials: no trace line may show them.
TEST(AuthUser, TraceShowsMethodNotCredentials) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\n"), http_auth_ok);
    char target[64];
    StderrCapture capture;
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "PUT", target, sizeof target), http_auth_ok);
    EXPECT_EQ(http_auth_server_auth_user(kBasicWrong, "PUT", target, sizeof target),
              http_auth_bad_user_name);
    capture.restore();
    const std::string text = capture.text();
    // Base64 turns each 3 bytes into 4 characters, so the 6 bytes of "alice:" give these 8 in both
    // headers, whatever password follows. One search thus covers both; the next two look for the
    // decoded passwords.
    EXPECT_EQ(text.find("YWxpY2U6"), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
    const auto lines = trace_messages(capture.lines(), "http_auth_server_auth_user");
    // The exact list also fixes that an accepted user is named in the trace, while a refused one
    // is not.
    const std::vector<std::string> expected = {
        "Enter. method <PUT>", "Valid Basic", "Valid user alice", "Leave. No error.",
        "Enter. method <PUT>", "Valid Basic", "No valid user",    "Leave. Bad user name.",
    };
    EXPECT_EQ(lines, expected) << text;
}
