// SPDX-License-Identifier: MIT
// The Authentication-Info header after a successful Digest exchange: its
// four forms, the nextnonce threshold and the size checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "nonce.h"

using namespace testing_support;

namespace {

// Any 32-digit session key serves: rspauth is computed from it as given.
const std::string kSessionKey = "939e7578ed9e3c518a452acee763bce9";

// A nonce whose issue time lies `age` seconds before now (only its leading
// hexadecimal digits are read here).
std::string nonce_of_age(long age) {
    char text[HTTP_AUTH_NONCE_SIZE];
    std::snprintf(text, sizeof text, "%08lxY%06d%031d",
                  static_cast<long>(get_uptime_intern()) - age, 123456, 0);
    return text;
}

struct Request {
    std::string nonce;
    std::string qop = "auth";
    std::string cnonce = "0a4f113b";
    std::string nc = "00000001";
    std::string uri = "/dir/index.html";

    // RFC 2617 section 3.2.3: the request digest with an empty method.
    std::string rspauth() const {
        return testing_support::request_digest(kSessionKey, nonce, nc, cnonce, qop, "", uri);
    }
};

class AuthInfo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
        std::memset(target, 'X', sizeof target);
        target[sizeof target - 1] = '\0';
    }

    http_auth_result build(const Request &r, size_t size = sizeof target) {
        return http_auth::server_auth_info(r.nonce.c_str(), r.qop.c_str(), r.cnonce.c_str(),
                                           r.nc.c_str(), r.uri.c_str(), kSessionKey.c_str(), target,
                                           size);
    }

    char target[1400];
};

}  // namespace

// What the header holds by the nonce's age (a nextnonce once it has lived
// more than three quarters of its lifetime) and the request's qop. The
// header always says qop=auth; rspauth hashes the qop text the client sent.
// Without qop and without a nextnonce there is nothing to send.
TEST_F(AuthInfo, HeaderByNonceAgeAndQop) {
    struct Case {
        const char *name;
        int age;
        const char *qop;
        bool nextnonce;
    };
    const Case cases[] = {
        {"qop with a young nonce", 0, "auth", false},
        {"qop with an old nonce", 100, "auth", true},
        {"no qop with an old nonce", 100, "", true},
        {"no qop with a young nonce sends nothing", 0, "", false},
        {"qop in capitals", 0, "AUTH", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.nonce = nonce_of_age(c.age);
        r.qop = c.qop;
        if (r.qop.empty()) {
            r.cnonce = r.nc = "";
        }
        ASSERT_EQ(build(r), http_auth_ok);
        const std::string text = target;
        const std::string fields = (r.qop.empty() ? "" : "qop=auth, ") + std::string("rspauth=\"") +
                                   r.rspauth() + "\"" +
                                   (r.qop.empty() ? "" : ", cnonce=\"0a4f113b\", nc=00000001");
        if (c.nextnonce) {
            EXPECT_TRUE(
                is_text_around_nonce(text, "Authentication-Info: nextnonce=\"", "\", " + fields))
                << text;
        } else if (r.qop.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text, "Authentication-Info: " + fields);
        }
    }
}

// The next nonce is a real one: the server accepts it afterwards.
TEST_F(AuthInfo, NextNonceIsIssued) {
    Request r;
    r.nonce = nonce_of_age(100);
    ASSERT_EQ(build(r), http_auth_ok);
    DigestClient client;
    client.nonce = quoted_param(target, "nextnonce");
    ASSERT_EQ(client.nonce.size(), 46u);
    char info[400];
    EXPECT_EQ(http_auth::auth_digest_user(client.header().c_str(), "GET", info, sizeof info),
              http_auth_ok);
}

// Lifetime 120 s while few nonces are queued: more than 90 s asks for a new
// one. The nonce is aged in a child whose clock runs ahead by what the age
// still lacks; a run in which the second turned over during the call is
// repeated.
TEST_F(AuthInfo, NextNonceThreshold) {
    Request r;
    r.nonce = issue_nonce();
    const long issued = std::strtol(r.nonce.c_str(), nullptr, 16);
    ASSERT_EQ(get_nonce_max_time_intern(), 120u);
    for (long age : {90L, 91L}) {
        SCOPED_TRACE(age);
        int res = 2;
        for (int attempt = 0; attempt < 5 && res == 2; ++attempt) {
            // Seconds that really passed since the issue count towards the age.
            const long elapsed = static_cast<long>(get_uptime_intern()) - issued;
            res = run_in_future(age - elapsed, [&] {
                const long before = static_cast<long>(get_uptime_intern()) - issued;
                const http_auth_result built = build(r);
                const long after = static_cast<long>(get_uptime_intern()) - issued;
                if (before != age || after != age)
                    return 2;
                if (built != http_auth_ok)
                    return 3;
                return std::strstr(target, "nextnonce=\"") != nullptr ? 1 : 0;
            });
        }
        EXPECT_EQ(res, age == 91 ? 1 : 0);
    }
}

TEST_F(AuthInfo, NonceFromTheFutureGetsNoNextNonce) {
    Request r;
    r.nonce = nonce_of_age(-1000);
    ASSERT_EQ(build(r), http_auth_ok);
    EXPECT_EQ(std::string(target).find("nextnonce"), std::string::npos) << target;
}

TEST_F(AuthInfo, TargetTooSmall) {
    Request r;
    r.nonce = nonce_of_age(0);
    ASSERT_EQ(build(r), http_auth_ok);
    const size_t length = std::strlen(target);

    // The first append checks 0 + 22 against the size.
    EXPECT_EQ(build(r, 22), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "");
    // The last append (the nc text, checked with its length) needs one byte
    // more than the finished header.
    EXPECT_EQ(build(r, length + 1), http_auth_ok);
    EXPECT_EQ(std::strlen(target), length);
    EXPECT_EQ(build(r, length), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "");
    // Also without a header to send, a failing append is reported.
    r.qop = r.cnonce = r.nc = "";
    EXPECT_EQ(build(r, 40), http_auth_mem_target_too_small);
    EXPECT_STREQ(target, "");
}

// The largest Authentication-Info of a request the library accepts: a
// nextnonce and the longest client nonce it reads (1023 characters) take
// 21 + 58 + 2 + 8 + 2 + 42 + 9 + 1025 + 5 + 8 = 1180 characters, so 1181
// bytes always suffice (the README's table of buffer sizes).
TEST_F(AuthInfo, LargestHeaderFitsItsDocumentedSize) {
    Request r;
    r.nonce = nonce_of_age(100);
    r.cnonce = std::string(1023, 'c');
    ASSERT_EQ(build(r, 1181), http_auth_ok);
    const std::string text = target;
    EXPECT_EQ(text.size(), 1180u);
    EXPECT_TRUE(is_text_around_nonce(
        text, "Authentication-Info: nextnonce=\"",
        "\", qop=auth, rspauth=\"" + r.rspauth() + "\", cnonce=\"" + r.cnonce + "\", nc=00000001"))
        << text;
    EXPECT_EQ(build(r, 1180), http_auth_mem_target_too_small);
}

// Another thread may close the server side while a request is checked:
// the request gets a result, never an abort, and no nonce is issued.
TEST_F(AuthInfo, ClosedServerSideGivesNotInitialized) {
    Request r;
    r.nonce = nonce_of_age(100);  // old enough for a nextnonce
    ASSERT_EQ(http_auth_close_server(), http_auth_ok);
    const int32_t queued = http_auth::q_count;
    EXPECT_EQ(build(r), http_auth_not_initialized);
    EXPECT_STREQ(target, "");
    EXPECT_EQ(http_auth::q_count, queued);
}
