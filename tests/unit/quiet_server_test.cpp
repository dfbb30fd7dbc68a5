// SPDX-License-Identifier: MIT
// What a server writes when there is nothing to tell: the TRACE key
// silences the trace lines and the user-list dump (the system log stays
// as it is); a policy without a scheme reads none of that scheme's files
// and logs nothing about them; a re-read that keeps failing is logged once
// per 10 s and never called fatal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

constexpr const char kShadowPath[] = "/etc/shadow";
// RFC 4648 Base64 of "alice:secret".
const char kBasicGood[] = "Basic YWxpY2U6c2VjcmV0";

http_auth_result check(const std::string &header) {
    char user[129];
    char info[600];
    int scheme = 0;
    return http_auth_server_auth_request(header.c_str(), "GET", "/dir/index.html", user,
                                         sizeof user, &scheme, info, sizeof info);
}

http_auth_result digest_login() {
    DigestClient client;
    client.nonce = issue_nonce();
    return check(client.header());
}

// alice with a Basic hash in /etc/shadow and a Digest line.
void write_files(const std::string &config) {
    write_passwd({passwd_line(kUser, "x"), passwd_line("bob", crypt_hash("pw", "$5$"))});
    write_file(kShadowPath, kUser + ":" + crypt_hash(kPassword, "$5$") + ":19000:0:99999:7:::\n",
               0640);
    write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)});
    write_config(config);
}

// One server lifetime's worth of work: start-up (with an unknown QOP value,
// which is logged), logins of both schemes, a wrong one, a challenge,
// re-reads. Returns what standard error received; the log goes to log.
std::string serve(const std::string &config, SyslogCapture &log) {
    write_files(config);
    StderrCapture err;
    EXPECT_EQ(http_auth_init_server(1), http_auth_ok);
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_EQ(check("Basic YWxpY2U6d3Jvbmc="), http_auth_bad_user_name);
    EXPECT_EQ(digest_login(), http_auth_ok);
    char challenge[512];
    EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
              http_auth_ok);
    http_auth_server_read_password_file();
    http_auth_server_read_policy();
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    http_auth_close_server();
    log.messages();
    return err.text();
}

std::vector<std::string> texts(SyslogCapture &log) {
    std::vector<std::string> result;
    for (const auto &m : log.messages()) {
        result.push_back(std::to_string(m.priority) + " " + m.text);
    }
    return result;
}

TEST(TraceKey, NoSilencesTraceAndUserListButNotTheSystemLog) {
    const std::string base = "AUTHENTICATION_POLICY=basic_digest\nQOP=on\n";
    SyslogCapture traced_log;
    const std::string traced = serve(base, traced_log);
    const std::vector<std::string> traced_messages = texts(traced_log);
    // Without the key and with "yes": today's output.
    EXPECT_NE(traced.find("HTTP_Auth["), std::string::npos);
    EXPECT_NE(traced.find("[alice] \n[bob] \n"), std::string::npos) << traced;
    SyslogCapture yes_log;
    const std::string yes = serve(base + "TRACE=yes\n", yes_log);
    EXPECT_NE(yes.find("[alice] \n[bob] \n"), std::string::npos) << yes;
    EXPECT_EQ(texts(yes_log), traced_messages);

    SyslogCapture quiet_log;
    const std::string quiet = serve(base + "TRACE=no\n", quiet_log);
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(texts(quiet_log), traced_messages);
    EXPECT_FALSE(traced_messages.empty());  // the QOP line: the log was compared
}

// Read with the policy: turned off and on again by a re-read.
TEST(TraceKey, ReadAgainWithThePolicy) {
    write_files("AUTHENTICATION_POLICY=basic\n");
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    write_config("AUTHENTICATION_POLICY=basic\nTRACE=no\n");
    http_auth_server_read_policy();
    {
        StderrCapture err;
        EXPECT_EQ(check(kBasicGood), http_auth_ok);
        EXPECT_EQ(check(kBasicGood), http_auth_ok);
        // The line of the re-read's own check may come before the key was
        // read; none after it.
        EXPECT_EQ(err.text().find("is_valid_basic"), std::string::npos) << err.text();
    }
    write_config("AUTHENTICATION_POLICY=basic\n");
    http_auth_server_read_policy();
    StderrCapture err;
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_NE(err.text().find("is_valid_basic"), std::string::npos) << err.text();
    http_auth_close_server();
}

TEST(TraceKey, UnknownValueIsLoggedAndKeepsTheSetting) {
    write_files("AUTHENTICATION_POLICY=basic\nTRACE=off\n");
    SyslogCapture log;
    StderrCapture err;
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    EXPECT_TRUE(log.contains(3, "Invalid value \"off\" for TRACE in /etc/conf.d/http_auth; "
                                "expected yes or no."))
        << log.dump();
    EXPECT_NE(err.text().find("HTTP_Auth["), std::string::npos);
    http_auth_close_server();
}

// A policy without Basic opens no /etc/shadow: one that would be refused
// (others may write it) gives no line. Allowing Basic again reads it before
// the next request is checked.
TEST(QuietPolicy, WithoutBasicNoShadowIsRead) {
    write_files("AUTHENTICATION_POLICY=digest\n");
    chmod(kShadowPath, 0666);
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    EXPECT_EQ(digest_login(), http_auth_ok);
    http_auth_server_read_password_file();
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();

    chmod(kShadowPath, 0640);
    write_config("AUTHENTICATION_POLICY=basic_digest\n");
    http_auth_server_read_policy();
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    http_auth_close_server();
}

// A policy without Digest reads no digest password file (a missing one is
// not logged, at start-up or at a re-read); allowing Digest again loads it
// for the next request.
TEST(QuietPolicy, WithoutDigestNoDigestFileIsRead) {
    write_files("AUTHENTICATION_POLICY=basic\n");
    remove_file(kDigestPath);
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    http_auth_server_read_password_file();
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();

    write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)});
    write_config("AUTHENTICATION_POLICY=basic_digest\n");
    http_auth_server_read_policy();
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    http_auth_close_server();
}

// A configuration that cannot be opened at re-read: one line per 10 s, not
// three per request and challenge, and never "Fatal". Likewise a user list
// that cannot be read again.
TEST(QuietPolicy, FailingRereadsAreLoggedOncePerInterval) {
    write_files("AUTHENTICATION_POLICY=basic\n");
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    remove_file(kConfigPath);
    remove_file(kPasswdPath);
    http_auth_server_read_policy();
    http_auth_server_read_password_file();
    const std::string config_line =
        std::string("Could not open /etc/conf.d/http_auth as stream. ") + std::strerror(ENOENT);
    const std::string passwd_line_text =
        std::string("Could not open /etc/passwd as stream. ") + std::strerror(ENOENT);
    const std::string reread_line =
        "Could not read the password files again; serving the users loaded before and retrying "
        "at the next request.";
    SyslogCapture log;
    char challenge[512];
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(check(kBasicGood), http_auth_ok);
        EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
                  http_auth_ok);
    }
    EXPECT_EQ(log.count(3, config_line), 1) << log.dump();
    EXPECT_EQ(log.count(3, passwd_line_text), 1) << log.dump();
    EXPECT_EQ(log.count(3, reread_line), 1) << log.dump();
    EXPECT_EQ(log.messages().size(), 3u) << log.dump();
    EXPECT_EQ(log.dump().find("Fatal"), std::string::npos) << log.dump();
    // 11 s later: each once more.
    log.clear();
    EXPECT_EQ(run_in_future(11,
                            [] {
                                for (int i = 0; i < 5; ++i) {
                                    check(kBasicGood);
                                }
                                return 0;
                            }),
              0);
    EXPECT_EQ(log.count(3, config_line), 1) << log.dump();
    EXPECT_EQ(log.count(3, passwd_line_text), 1) << log.dump();
    EXPECT_EQ(log.count(3, reread_line), 1) << log.dump();
    http_auth_close_server();
}

}  // namespace
