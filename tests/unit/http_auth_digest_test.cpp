// SPDX-License-Identifier: MIT
// Digest verification of an Authorization header: the directives, the
// policy on qop, the response check with its retry and pause, and the
// nonce judgement that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;
using Directives = DigestClient::Directives;

namespace {

// Gives each test a digest-only server with qop in use and a client holding a nonce that the
// server has just issued. The default client header is right in every part, so a test changes one
// thing and knows what caused the result.
class DigestVerify : public ::testing::Test {
protected:
    // The client member is built before this runs, so its realm comes from the same call that
    // start_server then uses for the digest file. A failed start leaves SetUp at the assertion,
    // before a nonce is asked for.
    void SetUp() override {
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
        client.nonce = issue_nonce();
    }

    // Empties target first, so text found there afterwards comes from this call and not from an
    // earlier one. The method passed is the fixture client's, even when another client object
    // built the header. A smaller target_size simulates a short buffer.
    http_auth_result verify(const std::string &header, size_t target_size = sizeof target) {
        std::strcpy(target, "");
        return http_auth::auth_digest_user(header.c_str(), client.method.c_str(), target,
                                           target_size);
    }

    // Elapsed milliseconds of one verification.
    double timed_verify(const std::string &header, http_auth_result *res) {
        // A steady clock is not moved by changes of the system time, so the measured span can be
        // compared with the pause.
        const auto start = std::chrono::steady_clock::now();
        *res = verify(header);
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        return took.count();
    }

    DigestClient client;
    // Roomy for the default client: its Authentication-Info line has 105 characters plus the
    // terminator.
    char target[512];
};

// The same client against a server with qop switched off. SetUp replaces the base version without
// calling it, so the server is started once, with this configuration.
class DigestVerifyWithoutQop : public DigestVerify {
protected:
    void SetUp() override {
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=no\n"), http_auth_ok);
        // Makes sure the QOP key took effect before a test relies on it.
        ASSERT_EQ(http_auth::gl_qop_used.load(), 0);
        client.nonce = issue_nonce();
    }
};

}  // namespace

// RFC 2617 section 3.5 shape: qop=auth, nc, cnonce, algorithm=MD5.
TEST_F(DigestVerify, CorrectRequestGivesAuthenticationInfo) {
    ASSERT_EQ(verify(client.header()), http_auth_ok);
    // The expected digest comes from the client's own calculation, so the server's is checked
    // against a second source. qop and nc stand without quotes, rspauth and cnonce with them.
    EXPECT_EQ(std::string(target), "Authentication-Info: qop=auth, rspauth=\"" +
                                       client.rspauth() + "\", cnonce=\"" + client.cnonce +
                                       "\", nc=" + client.nc);
}

// The whole exchange through the exported calls: challenge, then the
// client's answer with the challenge's nonce.
TEST(DigestExchange, ChallengeThenAuthorization) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
    char challenge[400];
    ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
              http_auth_ok);
    DigestClient client;
    client.nonce = quoted_param(challenge, "nonce");
    // 8 digits of time, the "Y", 6 of microseconds and 31 more digits make 46. quoted_param gives
    // an empty string when the parameter is absent, so this also catches a challenge without a
    // nonce.
    ASSERT_EQ(client.nonce.size(), 46u) << challenge;
    // A cnonce with slashes and mixed case must come back unchanged in the info header.
    client.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string header = "Authorization: " + client.header();
    // The old content must be replaced as a whole by the header compared below.
    char info[400] = "keep";
    ASSERT_EQ(http_auth_server_auth_user(header.c_str(), "GET", info, sizeof info), http_auth_ok);
    EXPECT_EQ(std::string(info), "Authentication-Info: qop=auth, rspauth=\"" + client.rspauth() +
                                     "\", cnonce=\"" + client.cnonce + "\", nc=00000001");

    SCOPED_TRACE("the next request counts on");
    // The nonce stays the same; only the higher count makes it usable again. The method may change
    // between requests because it enters the response, not the nonce. This header is also sent
    // without the "Authorization: " prefix, which the exported call accepts too.
    client.nc = "00000002";
    client.method = "POST";
    ASSERT_EQ(http_auth_server_auth_user(client.header().c_str(), "POST", info, sizeof info),
              http_auth_ok);
    EXPECT_EQ(quoted_param(info, "rspauth"), client.rspauth());
}

TEST_F(DigestVerify, AcceptedVariants) {
    // change alters the client before the response is computed, so the digest matches the altered
    // fields. rewrite alters the finished directives and leaves the response as it was. A null
    // pointer means that the step is skipped.
    struct Case {
        const char *name;
        void (*change)(DigestClient &);
        Directives (*rewrite)(const DigestClient &);
    };
    const Case cases[] = {
        // Hashed with the qop text as written.
        {"qop in capitals", [](DigestClient &c) { c.qop = "AUTH"; }, nullptr},
        {"no algorithm", nullptr,
         [](const DigestClient &c) { return DigestClient::without(c.directives(), "algorithm"); }},
        {"algorithm in lower case", nullptr,
         [](const DigestClient &c) { return DigestClient::with(c.directives(), "algorithm", "md5"); }},
        // A uri longer than the first buffer of 1000 bytes.
        {"uri of 1500 characters", [](DigestClient &c) { c.uri = "/" + std::string(1499, 'u'); },
         nullptr},
        {"whole header line", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DigestClient variant = client;
        // All variants send the count 00000001, and a nonce accepts a count once, so each one
        // needs its own nonce.
        variant.nonce = issue_nonce();
        if (c.change != nullptr) c.change(variant);
        std::string header =
            c.rewrite != nullptr ? DigestClient::header(c.rewrite(variant)) : variant.header();
        // This case differs in the text around the directives, which neither callback can reach,
        // so it is picked out by its name.
        if (std::strcmp(c.name, "whole header line") == 0) header = "Authorization: " + header;
        EXPECT_EQ(verify(header), http_auth_ok);
    }
}

// Each case spoils the directives of a request that is otherwise right. The cases can share one
// nonce and count because they are refused before the nonce is judged: the expected code is
// bad_credentials, not bad_nonce.
TEST_F(DigestVerify, RejectedRequests) {
    struct Case {
        const char *name;
        Directives (*rewrite)(const DigestClient &);
    };
    using DC = DigestClient;
    const Case cases[] = {
        {"username missing", [](const DC &c) { return DC::without(c.directives(), "username"); }},
        {"username unquoted", [](const DC &c) { return DC::with(c.directives(), "username", "alice"); }},
        {"username empty", [](const DC &c) { return DC::with(c.directives(), "username", "\"\""); }},
        {"username of 128 characters",
         [](const DC &c) { return DC::with(c.directives(), "username", DC::quote(std::string(128, 'a'))); }},
        {"unknown user", [](const DC &c) { return DC::with(c.directives(), "username", "\"bob\""); }},
        {"user name in other case",
         [](const DC &c) { return DC::with(c.directives(), "username", "\"Alice\""); }},
        {"realm missing", [](const DC &c) { return DC::without(c.directives(), "realm"); }},
        {"realm of 40 characters",
         [](const DC &c) { return DC::with(c.directives(), "realm", DC::quote(std::string(40, 'r'))); }},
        {"response missing", [](const DC &c) { return DC::without(c.directives(), "response"); }},
        {"response of 33 characters",
         [](const DC &c) { return DC::with(c.directives(), "response", DC::quote(std::string(33, 'a'))); }},
        {"nonce missing", [](const DC &c) { return DC::without(c.directives(), "nonce"); }},
        {"nonce of 47 characters",
         [](const DC &c) { return DC::with(c.directives(), "nonce", DC::quote(c.nonce + "0")); }},
        {"nc missing", [](const DC &c) { return DC::without(c.directives(), "nc"); }},
        {"nc not hexadecimal", [](const DC &c) { return DC::with(c.directives(), "nc", "0000000g"); }},
        {"nc of 9 digits", [](const DC &c) { return DC::with(c.directives(), "nc", "000000001"); }},
        {"uri missing", [](const DC &c) { return DC::without(c.directives(), "uri"); }},
        {"uri unquoted", [](const DC &c) { return DC::with(c.directives(), "uri", "/dir/index.html"); }},
        {"cnonce missing with qop", [](const DC &c) { return DC::without(c.directives(), "cnonce"); }},
        {"cnonce of 1024 characters",
         [](const DC &c) { return DC::with(c.directives(), "cnonce", DC::quote(std::string(1024, 'c'))); }},
        {"qop auth-int", [](const DC &c) { return DC::with(c.directives(), "qop", "auth-int"); }},
        {"qop unknown", [](const DC &c) { return DC::with(c.directives(), "qop", "authx"); }},
        {"algorithm of 12 characters",
         [](const DC &c) { return DC::with(c.directives(), "algorithm", "MD5MD5MD5MD5"); }},
        {"algorithm unknown", [](const DC &c) { return DC::with(c.directives(), "algorithm", "SHA-256"); }},
        // While qop is in use an answer must carry it: without a count the
        // same answer could be replayed for the nonce's whole lifetime.
        {"RFC 2069 form while qop is in use",
         [](const DC &c) {
             DC plain = c;
             // Emptying qop before directives() runs gives a response that is correct in the older
             // form, so the refusal comes from the policy and not from a digest mismatch.
             plain.qop = "";
             return plain.directives();
         }},
        // A qop of 9 characters cannot be read and counts as no qop.
        {"unreadable qop",
         [](const DC &c) {
             DC plain = c;
             plain.qop = "";
             // with() appends a directive that is not there yet. The response stays in the form
             // without qop, which matches how the server reads this header; the refusal therefore
             // does not depend on a wrong digest.
             Directives d = DC::with(plain.directives(), "qop", "authxxxxx");
             return DC::with(d, "cnonce", "\"abc\"");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(DigestClient::header(c.rewrite(client))), http_auth_bad_credentials);
        EXPECT_STREQ(target, "");
    }
    SCOPED_TRACE("no Digest scheme");
    // Another scheme gives the same code as a bad directive.
    EXPECT_EQ(verify("Basic YWxpY2U6c2VjcmV0"), http_auth_bad_credentials);
}

// Here the header is complete and well formed, and only the digest disagrees with what the server
// computes. The changes go in before directives() runs, so they end up in the response.
TEST_F(DigestVerify, WrongResponsesAreRefused) {
    struct Case {
        const char *name;
        void (*change)(DigestClient &);
    };
    const Case cases[] = {
        {"wrong password", [](DigestClient &c) { c.password = "secreT"; }},
        // HA1 of another realm: the realm sent is not compared, the digest is.
        {"another realm", [](DigestClient &c) { c.realm = "other.realm"; }},
        {"another method", [](DigestClient &c) { c.method = "POST"; }},
        {"another uri hashed", [](DigestClient &c) { c.hashed_uri = "/dir/other.html"; }},
        {"another nc hashed", [](DigestClient &c) { c.nc = "00000002"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DigestClient variant = client;
        c.change(variant);
        Directives d = variant.directives();
        // The changed client hashed and wrote count 2. Putting 1 back in the header leaves a
        // response that covers a different count from the one sent.
        if (std::strcmp(c.name, "another nc hashed") == 0) d = DigestClient::with(d, "nc", "00000001");
        // The method is not part of the header: the "another method" case hashed POST, while
        // verify passes the fixture's GET.
        EXPECT_EQ(verify(DigestClient::header(d)), http_auth_bad_credentials);
    }
}

// The client must send lowercase hexadecimal digits; the refusal costs
// the 20 ms pause, like any wrong response.
TEST_F(DigestVerify, UppercaseResponseIsRefusedAfterPause) {
    std::string upper = client.response();
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (auto &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A response made of decimal digits alone would not change and would be accepted. That happens
    // in about 3 of 10 million digests, and it stops the test here instead of giving a puzzling
    // failure below.
    ASSERT_NE(upper, client.response());
    http_auth_result res;
    const double ms = timed_verify(
        DigestClient::header(DigestClient::with(client.directives(), "response", DigestClient::quote(upper))),
        &res);
    EXPECT_EQ(res, http_auth_bad_credentials);
    // Only a lower bound is checked, since a busy machine can make the call longer but not
    // shorter.
    EXPECT_GE(ms, 20.0);
}

// The pause belongs to a wrong digest alone. Requests refused for their directives, and those with
// a right digest, must return without it.
TEST_F(DigestVerify, PauseOnlyAfterWrongResponse) {
    DigestClient wrong = client;
    wrong.password = "wrong";
    http_auth_result res;
    EXPECT_GE(timed_verify(wrong.header(), &res), 20.0);
    EXPECT_EQ(res, http_auth_bad_credentials);

    const std::string no_pause[] = {
        DigestClient::header(DigestClient::without(client.directives(), "username")),
        DigestClient::header(DigestClient::with(client.directives(), "qop", "auth-int")),
        client.header(),  // right response; the nonce decides
    };
    for (const auto &header : no_pause) {
        SCOPED_TRACE(header);
        // The fastest of three runs, so a busy machine cannot fake a pause.
        double fastest = 1e9;
        // For the last header the first run is accepted and the later ones are refused for the
        // used count. Both outcomes must be quick, so the result is not checked here.
        for (int i = 0; i < 3; ++i) {
            fastest = std::min(fastest, timed_verify(header, &res));
        }
        EXPECT_LT(fastest, 20.0);
    }
}

// An expired nonce is only reported when the response was right.
TEST_F(DigestVerify, NonceIsJudgedAfterResponse) {
    DigestClient wrong = client;
    wrong.password = "wrong";
    const std::string good_header = client.header();
    const std::string wrong_header = wrong.header();
    // The headers are built beforehand, so their nonce is 121 seconds old inside the callback. The
    // checks come back as bits of one number: 1 for the stale nonce, 2 for the bad credentials, 4
    // for the empty target. A result of 6, for example, means that only the stale nonce was not
    // reported.
    const int res = run_in_future(121, [&] {
        const http_auth_result good = verify(good_header);
        const http_auth_result bad = verify(wrong_header);
        return (good == http_auth_stale_nonce ? 1 : 0) | (bad == http_auth_bad_credentials ? 2 : 0) |
               (target[0] == '\0' ? 4 : 0);
    });
    EXPECT_EQ(res, 7);
}

TEST_F(DigestVerify, RefusedNonces) {
    SCOPED_TRACE("never issued, recent issue time");
    DigestClient forged = client;
    // Index 20 lies in the last 31 digits (15 to 45), so the issue time and the form stay valid.
    // The choice between '0' and '1' makes sure the digit really changes. header() then hashes the
    // forged nonce, so the response is right and the nonce alone decides.
    forged.nonce[20] = forged.nonce[20] == '0' ? '1' : '0';
    EXPECT_EQ(verify(forged.header()), http_auth_bad_nonce);

    SCOPED_TRACE("empty nonce with a matching response");
    DigestClient empty = client;
    // An empty nonce is still a readable directive and gets as far as the nonce check, unlike a
    // missing one, which gives bad_credentials.
    empty.nonce = "";
    EXPECT_EQ(verify(empty.header()), http_auth_bad_nonce);

    SCOPED_TRACE("count used twice");
    EXPECT_EQ(verify(client.header()), http_auth_ok);
    EXPECT_EQ(verify(client.header()), http_auth_bad_nonce);
}

// The count window holds 1 to 2^31 - 1. nc=ffffffff would read as the
// count -1, "no count", which a nonce may be used with again and again:
// it is refused like every other count the window cannot hold, each time,
// and never counts as used.
TEST_F(DigestVerify, CountsBeyondTheWindowAreRefused) {
    // 80000000 is 2^31, the first count past the window; fffffffe would read as -2 in a signed
    // 32-bit number.
    for (const char *nc : {"ffffffff", "80000000", "fffffffe"}) {
        SCOPED_TRACE(nc);
        DigestClient beyond = client;
        beyond.nc = nc;
        // Repeating the request shows that the answer does not change after the first refusal.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(verify(beyond.header()), http_auth_bad_nonce);
            EXPECT_STREQ(target, "");
        }
    }
    SCOPED_TRACE("the largest count the window holds");
    // This uses the same nonce as the nine refusals above, so they must not have spoiled it for a
    // valid count.
    client.nc = "7fffffff";
    EXPECT_EQ(verify(client.header()), http_auth_ok);
    EXPECT_EQ(verify(client.header()), http_auth_bad_nonce);
}

// While qop is in use, an answer without qop is refused however often it
// is sent: it carries no count that could mark it as used.
TEST_F(DigestVerify, RequestWithoutQopIsRefusedWhileQopIsInUse) {
    // Drops qop, nc and cnonce from the header together and switches the response to the older
    // form, so the digest itself is right.
    client.qop = "";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(verify(client.header()), http_auth_bad_credentials);
    }
}

// Without cnonce and qop the algorithm is not looked at.
TEST_F(DigestVerifyWithoutQop, Md5SessWithoutCnonceIsNotLookedAt) {
    client.qop = "";
    // The response is still computed with plain MD5 and is accepted although the header names
    // another algorithm. With qop in use the same value is refused.
    EXPECT_EQ(verify(DigestClient::header(
                  DigestClient::with(client.directives(), "algorithm", "MD5-sess"))),
              http_auth_ok);
}

TEST_F(DigestVerifyWithoutQop, RequestWithoutQopMayRepeat) {
    client.qop = "";
    EXPECT_EQ(verify(client.header()), http_auth_ok);
    EXPECT_STREQ(target, "");  // young nonce, no qop: nothing to send
    // The same header passes twice because it carries no count; with qop the second one would be a
    // bad nonce.
    EXPECT_EQ(verify(client.header()), http_auth_ok);
}

TEST_F(DigestVerifyWithoutQop, QopAndCnonceAreRefused) {
    // The default client sends qop, nc and cnonce, with a response that is right for them.
    EXPECT_EQ(verify(client.header()), http_auth_bad_credentials);
    DigestClient plain = client;
    plain.qop = "";
    // The response does not cover this cnonce, so its mere presence is what gets the request
    // refused.
    Directives with_cnonce = DigestClient::with(plain.directives(), "cnonce", "\"abc\"");
    EXPECT_EQ(verify(DigestClient::header(with_cnonce)), http_auth_bad_credentials);
    // Same nonce as in the two refusals, which therefore did not use it up.
    EXPECT_EQ(verify(plain.header()), http_auth_ok);
}

TEST_F(DigestVerify, UnsupportedAlgorithmIsLogged) {
    SyslogCapture log;
    Directives d = DigestClient::with(client.directives(), "algorithm", "MD5-sess");
    EXPECT_EQ(verify(DigestClient::header(d)), http_auth_bad_credentials);
    EXPECT_EQ(log.count(3, "Unsupported value for 'algorithm': MD5-sess"), 1) << log.dump();
    // Together with the count above: the refusal logs this message once and nothing else.
    EXPECT_EQ(log.messages().size(), 1u) << log.dump();
}

// Anyone can send an unknown algorithm: a flood of them writes one line per
// 10 seconds, whatever names they carry.
TEST_F(DigestVerify, UnsupportedAlgorithmIsLoggedOncePerInterval) {
    SyslogCapture log;
    const Directives directives = client.directives();  // md5sum runs once
    const auto flood = [&] {
        for (int i = 0; i < 1000; ++i) {
            const std::string name = i % 2 == 0 ? "MD5-sess" : "X" + std::to_string(i);
            const Directives d = DigestClient::with(directives, "algorithm", name);
            EXPECT_EQ(verify(DigestClient::header(d)), http_auth_bad_credentials);
        }
    };
    flood();
    EXPECT_EQ(log.count(3, "Unsupported value for 'algorithm': MD5-sess"), 1) << log.dump();
    EXPECT_EQ(log.messages().size(), 1u) << log.dump();
    EXPECT_EQ(run_in_future(11,
                            [&] {
                                flood();
                                return testing::Test::HasFailure() ? 1 : 0;
                            }),
              0);
    EXPECT_EQ(log.count(3, "Unsupported value for 'algorithm': MD5-sess"), 2) << log.dump();
    EXPECT_EQ(log.messages().size(), 2u) << log.dump();
    // The requests used up nothing.
    EXPECT_EQ(verify(client.header()), http_auth_ok);
}

// A client that hashed the uri with single backslashes where the request
// carries doubled ones passes on the second try; rspauth still covers the
// uri as received.
TEST_F(DigestVerify, DoubledBackslashRetry) {
    // In a run of backslashes each pair becomes one and an odd one left over stays. The two after
    // "cgi" give one and the three after "bin" give two, which is the form hashed here.
    client.uri = "/cgi\\\\bin\\\\\\x";           // /cgi\\bin\\\x
    client.hashed_uri = "/cgi\\bin\\\\x";        // /cgi\bin\\x
    ASSERT_EQ(verify(client.header()), http_auth_ok);
    EXPECT_EQ(quoted_param(target, "rspauth"), client.rspauth());

    DigestClient as_sent = client;
    as_sent.nonce = issue_nonce();
    // With hashed_uri empty, response() hashes the uri as sent, so doubled backslashes alone do
    // not make a request fail.
    as_sent.hashed_uri = "";
    EXPECT_EQ(verify(as_sent.header()), http_auth_ok);

    DigestClient other = client;
    other.nonce = issue_nonce();
    // Three backslashes reduced to one match neither the uri as received nor its reduced form, so
    // both tries fail.
    other.hashed_uri = "/cgi\\bin\\x";
    EXPECT_EQ(verify(other.header()), http_auth_bad_credentials);
}

// Only the unconditional lines are written with the built-in debug list,
// and no line shows the HA1, which is also the MD5 session key.
TEST_F(DigestVerify, TraceLinesShowNoSecret) {
    client.uri = "/a\\\\b";      // /a\\b
    client.hashed_uri = "/a\\b";   // /a\b: passes on the second try
    // Copied after the uri was set, so this request goes through the second try as well. It gets
    // its own nonce, which is issued before the capture starts and leaves no lines in it.
    DigestClient wrong = client;
    wrong.nonce = issue_nonce();
    wrong.password = "wrong";
    StderrCapture capture;
    EXPECT_EQ(verify(client.header()), http_auth_ok);
    EXPECT_EQ(verify(wrong.header()), http_auth_bad_credentials);
    capture.restore();
    const std::string text = capture.text();
    EXPECT_EQ(text.find(client.ha1()), std::string::npos) << text;
    const auto lines = capture.lines();
    const std::vector<std::string> digest_lines = {"Enter. method <GET>", "Leave. res: No error.",
                                                   "Enter. method <GET>",
                                                   "Leave. res: Bad credentials."};
    EXPECT_EQ(trace_messages(lines, "auth_digest_user"), digest_lines) << text;
    // Two requests but one pair of lines: the info header is built only for the accepted one.
    EXPECT_EQ(trace_messages(lines, "server_auth_info"), (std::vector<std::string>{"Enter", "Leave"}))
        << text;
    EXPECT_TRUE(trace_messages(lines, "calc_response").empty()) << text;
    EXPECT_TRUE(trace_messages(lines, "ie7_alt_uri").empty()) << text;
}

TEST_F(DigestVerify, AuthenticationInfoThatDoesNotFit) {
    // The text up to and including the opening quote of rspauth already takes 40 characters, so
    // not even the first digit fits. Although the credentials are right, the caller gets an error
    // and an empty target instead of a cut header.
    EXPECT_EQ(verify(client.header(), 40), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "");
}

// EXPECT_DEATH runs each call in a child process and compares its standard error with a regular
// expression, hence the escaped parentheses. The patterns tie each death to the intended check,
// not to a crash elsewhere.
TEST(DigestVerifyDeath, PreconditionsStopTheProcess) {
    char target[64] = "";
    EXPECT_DEATH(http_auth::auth_digest_user("Digest username=\"a\"", "", target, sizeof target),
                 "method && strlen\\(method\\)");
    EXPECT_DEATH(http_auth::auth_digest_user(nullptr, "GET", target, sizeof target),
                 "authorization_header");
}

TEST(Ie7AltUri, DoubledBackslashesBecomeSingle) {
    // res is 1 when at least one pair was reduced and 0 when alt equals uri. A run of n
    // backslashes leaves n/2 rounded up, so a single one stays, also at the end of the text.
    const struct {
        const char *uri;
        const char *alt;
        int res;
    } cases[] = {
        {"/a/b", "/a/b", 0},
        {"", "", 0},
        {"/a\\b", "/a\\b", 0},
        {"/a\\\\b", "/a\\b", 1},
        {"\\\\\\", "\\\\", 1},           // three give two
        {"\\\\\\\\", "\\\\", 1},         // four give two
        {"\\\\\\\\\\", "\\\\\\", 1},     // five give three
        {"a\\\\b\\\\c\\", "a\\b\\c\\", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        char alt[32];
        // Without zero bytes left in the buffer, the comparison succeeds only if the function
        // writes the terminator itself.
        std::memset(alt, 'X', sizeof alt);
        EXPECT_EQ(http_auth::ie7_alt_uri(c.uri, alt), c.res);
        EXPECT_STREQ(alt, c.alt);
    }
}

// calc_response with a stored HA1: the RFC 2617 section 3.5 example.
TEST(CalcResponse, Rfc2617Example) {
    unsigned char ha1[16];
    // Turns the 32 hexadecimal digits into the 16 raw bytes in which calc_response takes the
    // stored HA1.
    hex_to_byte_vect_intern(md5_hex("Mufasa:testrealm@host.com:Circle Of Life").c_str(), ha1);
    char session_key[33];
    char response[33];
    http_auth::calc_response("MD5", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1,
                             "00000001", "auth", "GET", "/dir/index.html", session_key, response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
    // For plain MD5 the session key is the HA1 itself, written out again as hexadecimal text.
    EXPECT_EQ(std::string(session_key), md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
}
