// SPDX-License-Identifier: MIT
// SHA-256 Digest (RFC 7616) on the server side: the DIGEST_ALGORITHMS key,
// the challenge texts with it on and off, SHA-256 answers checked against
// the password file's fourth field, the user that has the MD5 HA1 only,
// and rspauth of a SHA-256 answer.
//
// Every expected digest comes from Python's hashlib (SHA-256) or md5sum
// (MD5), never from the library; the helper is checked against the
// SHA-256 example of RFC 7616 section 3.9.1 first.
#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "hash_reference.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "nonce.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

const std::string kRfcRealm = "http-auth@example.org";
const std::string kRfcUser = "Mufasa";
const std::string kRfcPassword = "Circle of Life";
const std::string kMd5OnlyUser = "carol";
const std::string kMd5OnlyPassword = "md5 only";

std::string sha256_hex(const std::string &text) {
    return hash_reference::hashlib_hex("sha256", text);
}

// The answer of a SHA-256 client (RFC 7616 section 3.4.1), built from a
// DigestClient's fields; the MD5 answer of the same fields is the
// DigestClient's own.
struct Sha256Answer {
    DigestClient fields;
    std::string algorithm = "SHA-256";

    std::string ha1() const {
        return sha256_hex(fields.user + ":" + fields.realm + ":" + fields.password);
    }
    std::string digest(const std::string &method) const {
        const std::string ha2 = sha256_hex(method + ":" + fields.uri);
        if (fields.qop.empty()) {
            return sha256_hex(ha1() + ":" + fields.nonce + ":" + ha2);
        }
        return sha256_hex(ha1() + ":" + fields.nonce + ":" + fields.nc + ":" + fields.cnonce + ":" +
                          fields.qop + ":" + ha2);
    }
    std::string response() const { return digest(fields.method); }
    // RFC 7616 section 3.5: A2 = ":" uri.
    std::string rspauth() const { return digest(""); }

    DigestClient::Directives directives() const {
        auto d =
            DigestClient::with(fields.directives(), "response", DigestClient::quote(response()));
        return DigestClient::with(d, "algorithm", algorithm);
    }
    std::string header() const { return DigestClient::header(directives()); }
};

// One line of the password file with both HA1s, or with the MD5 HA1 only.
std::string line_with_sha256(const std::string &user, const std::string &password) {
    const std::string a1 = user + ":" + kRfcRealm + ":" + password;
    return user + ":" + kRfcRealm + ":" + md5_hex(a1) + ":" + sha256_hex(a1);
}

class Sha256Server : public ::testing::Test {
protected:
    void SetUp() override { setenv("realm", kRfcRealm.c_str(), 1); }

    // Mufasa has both HA1s, carol the MD5 HA1 only.
    void start(const std::string &config) {
        write_passwd({passwd_line("bob", crypt_hash("builder", "$5$"))});
        write_digest_file({line_with_sha256(kRfcUser, kRfcPassword),
                           digest_line(kMd5OnlyUser, kRfcRealm, kMd5OnlyPassword)});
        write_config(config);
        ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
        ASSERT_EQ(std::string(get_realm_string_intern()), kRfcRealm);
    }
    void start_on() {
        start("AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    }

    http_auth_result challenge(http_auth_result last_res, size_t size = sizeof target) {
        target[0] = '\0';
        return http_auth_server_www_auth(target, size, last_res);
    }

    static DigestClient client(const std::string &user, const std::string &password) {
        DigestClient c;
        c.user = user;
        c.password = password;
        c.realm = kRfcRealm;
        c.nonce = issue_nonce();
        return c;
    }

    http_auth_result check(const std::string &header) {
        info[0] = '\0';
        return http_auth::auth_digest_user(header.c_str(), "GET", info, sizeof info);
    }

    char target[600];
    char info[1400];
};

std::string md5_field(const std::string &nonce, const char *stale, bool qop = true,
                      const std::string &realm = kRfcRealm) {
    return "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", stale=" + stale + (qop ? ", qop=\"auth\"" : "");
}

std::string sha256_field(const std::string &nonce, const char *stale,
                         const std::string &realm = kRfcRealm) {
    return "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", algorithm=SHA-256, stale=" + stale + ", qop=\"auth\"";
}

const std::string kBasicField = "WWW-Authenticate: Basic realm=\"" + kRfcRealm + "\"";

// Milliseconds that fn takes.
template <typename Fn>
long elapsed_ms(Fn fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

}  // namespace

// The helper reproduces RFC 7616 section 3.9.1 (SHA-256 and MD5).
TEST_F(Sha256Server, HelperReproducesTheRfcExample) {
    Sha256Answer rfc;
    rfc.fields.user = kRfcUser;
    rfc.fields.password = kRfcPassword;
    rfc.fields.realm = kRfcRealm;
    rfc.fields.nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    rfc.fields.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    EXPECT_EQ(rfc.response(), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
    EXPECT_EQ(rfc.fields.response(), "8ca523f5e9506fed4657c9700eebdbec");
}

// ---- The configuration key ----------------------------------------------

TEST_F(Sha256Server, KeyValues) {
    const struct {
        const char *line;
        uint8_t on;
        bool logged;
    } cases[] = {
        {"", 0, false},
        {"DIGEST_ALGORITHMS=sha256_md5\n", 1, false},
        {"digest_algorithms = \"sha256_md5\"\n", 1, false},
        {"DIGEST_ALGORITHMS=md5\n", 0, false},
        {"DIGEST_ALGORITHMS=SHA256_MD5\n", 0, true},  // values are compared exactly
        {"DIGEST_ALGORITHMS=sha256\n", 0, true},
        {"#DIGEST_ALGORITHMS=sha256_md5\n", 0, false},
        // Longer than 12 characters: passed over, as if missing.
        {"DIGEST_ALGORITHMS=sha256_md5_sha512\n", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        SyslogCapture log;
        http_auth_close_server();
        http_auth::gl_digest_sha256 = 0;
        start(std::string("AUTHENTICATION_POLICY=digest\nQOP=yes\n") + c.line);
        EXPECT_EQ(http_auth::gl_digest_sha256.load(), c.on);
        EXPECT_EQ(log.contains_prefix(LOG_ERR, "Invalid value"), c.logged) << log.dump();
    }
}

// Read again with the policy: a file without the key turns it off; one
// that cannot be read keeps it (and the re-read stays pending).
TEST_F(Sha256Server, RereadWithThePolicy) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_EQ(std::string(target).find("SHA-256"), std::string::npos) << target;

    write_config("AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    http_auth_server_read_policy();
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_NE(std::string(target).find("algorithm=SHA-256"), std::string::npos) << target;

    remove_file(kConfigPath);
    http_auth_server_read_policy();
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_NE(std::string(target).find("algorithm=SHA-256"), std::string::npos) << target;

    write_config("AUTHENTICATION_POLICY=digest\nQOP=yes\n");  // the pending re-read applies it
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_EQ(std::string(target).find("SHA-256"), std::string::npos) << target;
}

// ---- Challenges -----------------------------------------------------------

// SHA-256 first, MD5 last exactly as without the key, one nonce for both
// (one nonce issued per challenge, as without the key).
TEST_F(Sha256Server, ChallengeTexts) {
    start_on();
    const int32_t queued = http_auth::q_count;
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    EXPECT_EQ(http_auth::q_count, queued + 1);
    std::string text = target;
    const std::string nonce = quoted_param(text, "nonce");
    ASSERT_TRUE(is_nonce_text(nonce)) << text;
    EXPECT_EQ(text, sha256_field(nonce, "FALSE") + "\r\n" + md5_field(nonce, "FALSE"));

    ASSERT_EQ(challenge(http_auth_stale_nonce), http_auth_ok);
    text = target;
    const std::string stale_nonce = quoted_param(text, "nonce");
    EXPECT_NE(stale_nonce, nonce);
    EXPECT_EQ(text, sha256_field(stale_nonce, "TRUE") + "\r\n" + md5_field(stale_nonce, "TRUE"));

    // After a refused SHA-256 answer: MD5 alone, stale.
    ASSERT_EQ(challenge(http_auth_retry_md5), http_auth_ok);
    text = target;
    EXPECT_EQ(text, md5_field(quoted_param(text, "nonce"), "TRUE"));
}

TEST_F(Sha256Server, ChallengeTextsWithBasic) {
    start("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    ASSERT_EQ(challenge(http_auth_bad_user_name), http_auth_ok);
    std::string text = target;
    std::string nonce = quoted_param(text, "nonce");
    EXPECT_EQ(text, sha256_field(nonce, "FALSE") + "\r\n" + md5_field(nonce, "FALSE") + "\r\n" +
                        kBasicField);
    ASSERT_EQ(challenge(http_auth_retry_md5), http_auth_ok);
    text = target;
    nonce = quoted_param(text, "nonce");
    EXPECT_EQ(text, md5_field(nonce, "TRUE") + "\r\n" + kBasicField);
}

// SHA-256 needs qop (RFC 7616 has no answer without it): with QOP=no the
// challenge is the MD5 one alone.
TEST_F(Sha256Server, NoSha256WithoutQop) {
    start("AUTHENTICATION_POLICY=digest\nQOP=no\nDIGEST_ALGORITHMS=sha256_md5\n");
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    const std::string text = target;
    EXPECT_EQ(text, md5_field(quoted_param(text, "nonce"), "FALSE", false));
}

// Key off: the text as ever, one field; a caller passing
// http_auth_retry_md5 gets the stale form.
TEST_F(Sha256Server, ChallengeWithTheKeyOff) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    ASSERT_EQ(challenge(http_auth_bad_credentials), http_auth_ok);
    std::string text = target;
    EXPECT_EQ(text, md5_field(quoted_param(text, "nonce"), "FALSE"));
    ASSERT_EQ(challenge(http_auth_retry_md5), http_auth_ok);
    text = target;
    EXPECT_EQ(text, md5_field(quoted_param(text, "nonce"), "TRUE"));
}

// Both Digest challenges and Basic with the longest realm: 400 characters,
// so 401 bytes; the Basic realm is the last piece (length + 2 checked).
TEST_F(Sha256Server, SizeLimits) {
    const std::string long_realm(39, 'r');
    setenv("realm", long_realm.c_str(), 1);
    write_passwd({passwd_line("bob", crypt_hash("builder", "$5$"))});
    write_digest_file({digest_line("alice", long_realm, "secret")});
    write_config("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    ASSERT_EQ(challenge(http_auth_ok, 401), http_auth_ok);
    EXPECT_EQ(std::strlen(target), 400u);
    EXPECT_EQ(challenge(http_auth_ok, 400), http_auth_mem_target_too_small);

    // Digest only: 133 + r for SHA-256, 2, 114 + r for MD5; the MD5 qop
    // piece (13 reserved) comes last.
    write_config("AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    http_auth_server_read_policy();
    ASSERT_EQ(challenge(http_auth_ok, 251 + 78), http_auth_ok);
    EXPECT_EQ(std::strlen(target), 249u + 78);
    ASSERT_EQ(challenge(http_auth_ok, 250 + 78), http_auth_mem_target_too_small);
    const std::string left = target;
    const std::string nonce = quoted_param(left, "nonce");
    EXPECT_EQ(left, sha256_field(nonce, "FALSE", long_realm) + "\r\n" +
                        md5_field(nonce, "FALSE", false, long_realm));
    // The text up to the SHA-256 field's nonce takes 89 + r; its algorithm
    // piece reserves 20, so a target of 109 + r keeps the text up to the
    // nonce.
    ASSERT_EQ(challenge(http_auth_ok, 89 + 39 + 20), http_auth_mem_target_too_small);
    EXPECT_TRUE(is_text_around_nonce(
        target, "WWW-Authenticate: Digest realm=\"" + long_realm + "\", nonce=\"", "\""))
        << target;
}

// ---- Verification ------------------------------------------------------

TEST_F(Sha256Server, Sha256AnswerWithAuthenticationInfo) {
    start_on();
    Sha256Answer answer{client(kRfcUser, kRfcPassword)};
    ASSERT_EQ(check(answer.header()), http_auth_ok);
    EXPECT_EQ(std::string(info), "Authentication-Info: qop=auth, rspauth=\"" + answer.rspauth() +
                                     "\", cnonce=\"0a4f113b\", nc=00000001");

    // The next count on the same nonce, algorithm written in lower case.
    answer.fields.nc = "00000002";
    answer.algorithm = "sha-256";
    ASSERT_EQ(check(answer.header()), http_auth_ok);
    EXPECT_NE(std::string(info).find(answer.rspauth()), std::string::npos) << info;
    // The nc rule holds: a count used before is refused.
    EXPECT_EQ(check(answer.header()), http_auth_bad_nonce);
}

// The same user answers MD5 too; its rspauth is the MD5 one.
TEST_F(Sha256Server, Md5AnswerBesideSha256) {
    start_on();
    DigestClient md5 = client(kRfcUser, kRfcPassword);
    ASSERT_EQ(check(md5.header()), http_auth_ok);
    EXPECT_EQ(std::string(info), "Authentication-Info: qop=auth, rspauth=\"" + md5.rspauth() +
                                     "\", cnonce=\"0a4f113b\", nc=00000001");
    DigestClient without_algorithm = client(kMd5OnlyUser, kMd5OnlyPassword);
    EXPECT_EQ(check(DigestClient::header(
                  DigestClient::without(without_algorithm.directives(), "algorithm"))),
              http_auth_ok);
}

// A user with the MD5 HA1 only cannot answer SHA-256: refused as an
// unknown user and a wrong password are, each after the pause, with the
// result that makes the next challenge MD5 only. That user then gets in
// with MD5 on the nonce of that challenge.
TEST_F(Sha256Server, RefusedSha256AnswersLeadToMd5) {
    start_on();
    const struct {
        std::string user;
        std::string password;
    } cases[] = {
        {kMd5OnlyUser, kMd5OnlyPassword},
        {"nobody", kRfcPassword},
        {kRfcUser, "wrong"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        Sha256Answer answer{client(c.user, c.password)};
        const std::string header = answer.header();
        http_auth_result res = http_auth_ok;
        const long ms = elapsed_ms([&] { res = check(header); });
        EXPECT_EQ(res, http_auth_retry_md5);
        EXPECT_GE(ms, 20);
        EXPECT_STREQ(info, "");
    }
    ASSERT_EQ(challenge(http_auth_retry_md5), http_auth_ok);
    DigestClient md5 = client(kMd5OnlyUser, kMd5OnlyPassword);
    md5.nonce = quoted_param(target, "nonce");
    EXPECT_EQ(check(md5.header()), http_auth_ok);
}

// Faults of the request stay bad credentials, as for MD5.
TEST_F(Sha256Server, FaultySha256Answers) {
    start_on();
    SyslogCapture log;
    Sha256Answer answer{client(kRfcUser, kRfcPassword)};
    const auto d = answer.directives();
    const struct {
        const char *what;
        std::string header;
    } cases[] = {
        {"no qop", DigestClient::header(DigestClient::without(d, "qop"))},
        {"qop auth-int", DigestClient::header(DigestClient::with(d, "qop", "auth-int"))},
        {"no cnonce", DigestClient::header(DigestClient::without(d, "cnonce"))},
        {"no nc", DigestClient::header(DigestClient::without(d, "nc"))},
        {"control character", DigestClient::header(DigestClient::with(d, "cnonce",
                                                                      "\"0a4f\x01"
                                                                      "113b\""))},
        {"SHA-256-sess", DigestClient::header(DigestClient::with(d, "algorithm", "SHA-256-sess"))},
        {"SHA-512-256", DigestClient::header(DigestClient::with(d, "algorithm", "SHA-512-256"))},
        {"response of 65 digits",
         DigestClient::header(
             DigestClient::with(d, "response", DigestClient::quote(answer.response() + "0")))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.header), http_auth_bad_credentials);
    }
    // "SHA-256-sess" is longer than the 11 characters read: unreadable,
    // not logged.
    EXPECT_TRUE(log.contains(LOG_ERR, "Unsupported value for 'algorithm': SHA-512-256"))
        << log.dump();
    EXPECT_FALSE(log.contains_prefix(LOG_ERR, "Unsupported value for 'algorithm': SHA-256"));
    // None of them used up the count.
    EXPECT_EQ(check(answer.header()), http_auth_ok);
}

// Key off: a response of 64 digits is longer than the 32 read, refused at
// once (no pause); a SHA-256 answer with a short response is an
// unsupported algorithm, as ever.
TEST_F(Sha256Server, Sha256AnswerWithTheKeyOff) {
    start("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    SyslogCapture log;
    Sha256Answer answer{client(kRfcUser, kRfcPassword)};
    const std::string header = answer.header();
    http_auth_result res = http_auth_ok;
    EXPECT_LT(elapsed_ms([&] { res = check(header); }), 20);
    EXPECT_EQ(res, http_auth_bad_credentials);
    EXPECT_FALSE(log.contains_prefix(LOG_ERR, "Unsupported")) << log.dump();
    const auto shortened = DigestClient::with(answer.directives(), "response",
                                              DigestClient::quote(answer.response().substr(0, 32)));
    EXPECT_EQ(check(DigestClient::header(shortened)), http_auth_bad_credentials);
    EXPECT_TRUE(log.contains(LOG_ERR, "Unsupported value for 'algorithm': SHA-256")) << log.dump();
    DigestClient md5 = client(kRfcUser, kRfcPassword);
    EXPECT_EQ(check(md5.header()), http_auth_ok);
}

// Without qop in use no SHA-256 answer can pass: its RFC 2069 form (no
// cnonce) is read as MD5 and fails as a wrong MD5 response would.
TEST_F(Sha256Server, Sha256WithoutQopIsNotServed) {
    start("AUTHENTICATION_POLICY=digest\nQOP=no\nDIGEST_ALGORITHMS=sha256_md5\n");
    Sha256Answer answer{client(kRfcUser, kRfcPassword)};
    answer.fields.qop = "";
    EXPECT_EQ(check(answer.header()), http_auth_bad_credentials);
    DigestClient md5 = client(kRfcUser, kRfcPassword);
    md5.qop = "";
    EXPECT_EQ(check(md5.header()), http_auth_ok);
}

// The request entry point reports the user of a SHA-256 answer.
TEST_F(Sha256Server, AuthRequestReportsTheUser) {
    start_on();
    Sha256Answer answer{client(kRfcUser, kRfcPassword)};
    char user[129];
    int scheme = -1;
    ASSERT_EQ(http_auth_server_auth_request(answer.header().c_str(), "GET", "/dir/index.html", user,
                                            sizeof user, &scheme, info, sizeof info),
              http_auth_ok);
    EXPECT_STREQ(user, kRfcUser.c_str());
    EXPECT_EQ(scheme, http_auth_scheme_digest);
    Sha256Answer md5_only{client(kMd5OnlyUser, kMd5OnlyPassword)};
    EXPECT_EQ(http_auth_server_auth_request(md5_only.header().c_str(), "GET", "/dir/index.html",
                                            user, sizeof user, &scheme, info, sizeof info),
              http_auth_retry_md5);
    EXPECT_STREQ(user, "");
}

// ---- Authentication-Info of a SHA-256 answer --------------------------------

// rspauth has 64 digits: with a nextnonce and the longest client nonce
// (1023 characters) the header takes 1212 characters, 1213 bytes.
TEST_F(Sha256Server, AuthenticationInfoSize) {
    start_on();
    const std::string session_key(64, 'a');
    char old_nonce[HTTP_AUTH_NONCE_SIZE];
    std::snprintf(old_nonce, sizeof old_nonce, "%08lxY%06d%031d",
                  static_cast<long>(get_uptime_intern()) - 100, 123456, 0);
    const std::string cnonce(1023, 'c');
    const std::string rspauth = sha256_hex(session_key + ":" + old_nonce + ":00000001:" + cnonce +
                                           ":auth:" + sha256_hex(":/x"));
    auto build = [&](size_t size) {
        return http_auth::server_auth_info(old_nonce, "auth", cnonce.c_str(), "00000001", "/x",
                                           session_key.c_str(), info, size,
                                           http_auth::DigestAlgorithm::sha256);
    };
    ASSERT_EQ(build(1213), http_auth_ok);
    const std::string text = info;
    EXPECT_EQ(text.size(), 1212u);
    EXPECT_TRUE(is_text_around_nonce(
        text, "Authentication-Info: nextnonce=\"",
        "\", qop=auth, rspauth=\"" + rspauth + "\", cnonce=\"" + cnonce + "\", nc=00000001"))
        << text;
    EXPECT_EQ(build(1212), http_auth_mem_target_too_small);
    EXPECT_STREQ(info, "");
}

// Trace lines of SHA-256 answers show no HA1 (the SHA-256 session key is
// its hex text) and name the result.
TEST_F(Sha256Server, TraceLinesShowNoSecret) {
    start_on();
    Sha256Answer good{client(kRfcUser, kRfcPassword)};
    Sha256Answer md5_only{client(kMd5OnlyUser, kMd5OnlyPassword)};
    const std::string good_header = good.header();
    const std::string md5_only_header = md5_only.header();
    StderrCapture capture;
    EXPECT_EQ(check(good_header), http_auth_ok);
    EXPECT_EQ(check(md5_only_header), http_auth_retry_md5);
    capture.restore();
    const std::string text = capture.text();
    EXPECT_EQ(text.find(good.ha1()), std::string::npos) << text;
    EXPECT_EQ(text.find(md5_only.ha1()), std::string::npos) << text;
    EXPECT_EQ(text.find(md5_only.fields.ha1()), std::string::npos) << text;
    EXPECT_EQ(trace_messages(capture.lines(), "auth_digest_user"),
              (std::vector<std::string>{"Enter. method <GET>", "Leave. res: No error.",
                                        "Enter. method <GET>",
                                        "Leave. res: Bad credentials; MD5 offered next."}))
        << text;
}
