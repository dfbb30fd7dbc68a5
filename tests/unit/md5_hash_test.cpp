// Digest computations of RFC 2617: HA1, session keys and request digests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "md5.h"
#include "md5_hash.h"

namespace {

using testing_support::md5_hex;

// RFC 2617 section 3.5.
constexpr const char *kUser = "Mufasa";
constexpr const char *kRealm = "testrealm@host.com";
constexpr const char *kPassword = "Circle Of Life";
constexpr const char *kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char *kCNonce = "0a4f113b";
constexpr const char *kNc = "00000001";
constexpr const char *kUri = "/dir/index.html";

std::string session_key_clear(const char *alg, const char *nonce, const char *cnonce) {
    char key[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_HA1_intern(alg, kUser, kRealm, kPassword, nonce, cnonce, key);
    return key;
}

std::string session_key_hashed(const char *alg, const char *nonce, const char *cnonce) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    calc_HA1_shared_secret_intern(kUser, kRealm, kPassword, ha1);
    char key[HTTP_AUTH_HASHHEX_SIZE];
    dig_calc_HA1_w_hashed_passw_intern(alg, nonce, cnonce, ha1, key);
    return key;
}

std::string response(const std::string &ha1, const char *qop, const char *entity = nullptr,
                     const char *method = "GET") {
    char out[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(ha1.c_str(), kNonce, kNc, kCNonce, qop, method, kUri,
                                entity, out);
    return out;
}

std::string ha1_hex() {
    return md5_hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
}

bool is_lower_hex32(const std::string &s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DigestCalc, Rfc2617WorkedExample) {
    std::string key = session_key_clear("MD5", kNonce, kCNonce);
    EXPECT_EQ(response(key, "auth"), "6629fae49393a05397450978507c4ef1");
}

TEST(DigestCalc, SharedSecretIsMd5OfUserRealmPassword) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    calc_HA1_shared_secret_intern(kUser, kRealm, kPassword, ha1);
    char text[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(ha1, text);
    EXPECT_EQ(text, ha1_hex());
    EXPECT_EQ(session_key_clear("MD5", kNonce, kCNonce), ha1_hex());
}

TEST(DigestCalc, HashedPasswordGivesTheSameSessionKey) {
    for (const char *alg : {"MD5", "MD5-sess", "md5-SESS", ""}) {
        SCOPED_TRACE(alg);
        std::string clear = session_key_clear(alg, kNonce, kCNonce);
        EXPECT_EQ(session_key_hashed(alg, kNonce, kCNonce), clear);
        EXPECT_TRUE(is_lower_hex32(clear));
    }
}

// RFC 2617 section 3.2.2.2: A1 = H(user:realm:passwd) ":" nonce ":" cnonce.
TEST(DigestCalc, Md5SessSessionKey) {
    std::string expected = md5_hex(ha1_hex() + ":" + kNonce + ":" + kCNonce);
    EXPECT_EQ(session_key_clear("MD5-sess", kNonce, kCNonce), expected);
    EXPECT_EQ(session_key_clear("MD5-SESS", kNonce, kCNonce), expected);
    EXPECT_EQ(session_key_hashed("md5-sess", kNonce, kCNonce), expected);
}

TEST(DigestCalc, SessionKeyDependsOnNoncesOnlyForMd5Sess) {
    std::string md5 = session_key_clear("MD5", kNonce, kCNonce);
    EXPECT_EQ(session_key_clear("MD5", "other", kCNonce), md5);
    EXPECT_EQ(session_key_clear("MD5", kNonce, "other"), md5);
    EXPECT_EQ(session_key_clear("unknown", "x", "y"), md5);

    std::string sess = session_key_clear("MD5-SESS", kNonce, kCNonce);
    EXPECT_NE(session_key_clear("MD5-SESS", "other", kCNonce), sess);
    EXPECT_NE(session_key_clear("MD5-SESS", kNonce, "other"), sess);
}

TEST(DigestCalc, ResponseWithoutQopIsTheRfc2069Form) {
    std::string ha1 = ha1_hex();
    std::string ha2 = md5_hex(std::string("GET:") + kUri);
    std::string expected = md5_hex(ha1 + ":" + kNonce + ":" + ha2);
    EXPECT_EQ(response(ha1, ""), expected);
    char out[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(ha1.c_str(), kNonce, "", "", "", "GET", kUri, nullptr, out);
    EXPECT_EQ(std::string(out), expected);
}

TEST(DigestCalc, AnyQopTextIsHashedAsGiven) {
    std::string ha1 = ha1_hex();
    std::string ha2 = md5_hex(std::string("POST:") + kUri);
    for (const char *qop : {"auth", "AUTH", "token"}) {
        SCOPED_TRACE(qop);
        std::string expected = md5_hex(ha1 + ":" + kNonce + ":" + kNc + ":" + kCNonce + ":" +
                                       qop + ":" + ha2);
        EXPECT_EQ(response(ha1, qop, nullptr, "POST"), expected);
    }
}

TEST(DigestCalc, AuthIntAppendsTheEntityHash) {
    std::string ha1 = ha1_hex();
    std::string entity = md5_hex("body");
    std::string ha2 = md5_hex(std::string("GET:") + kUri + ":" + entity);
    for (const char *qop : {"auth-int", "AUTH-INT", "Auth-Int"}) {
        SCOPED_TRACE(qop);
        std::string expected = md5_hex(ha1 + ":" + kNonce + ":" + kNc + ":" + kCNonce + ":" +
                                       qop + ":" + ha2);
        EXPECT_EQ(response(ha1, qop, entity.c_str()), expected);
    }
}

TEST(DigestCalc, ReadsExactly32CharactersOfHa1AndEntity) {
    std::string ha1 = ha1_hex();
    std::string entity = md5_hex("body");
    EXPECT_EQ(response(ha1 + "trailing", "auth-int", (entity + "junk").c_str()),
              response(ha1, "auth-int", entity.c_str()));
}

TEST(DigestCalc, RspauthFormWithEmptyMethod) {
    std::string ha1 = ha1_hex();
    std::string ha2 = md5_hex(std::string(":") + kUri);
    std::string expected =
        md5_hex(ha1 + ":" + kNonce + ":" + kNc + ":" + kCNonce + ":auth:" + ha2);
    EXPECT_EQ(response(ha1, "auth", nullptr, ""), expected);
}

TEST(DigestCalcDeathTest, Preconditions) {
    const char *kEitherCredential =
        "Assertion `\\(pszUserName && pszRealm && pszPassword\\) \\|\\| hashed_passw' failed";
    char out[HTTP_AUTH_HASHHEX_SIZE];
    unsigned char ha1[HTTP_AUTH_MD5_LEN] = {};
    const char *h = "0123456789abcdef0123456789abcdef";
    EXPECT_DEATH(digest_calc_HA1_intern(nullptr, kUser, kRealm, kPassword, kNonce, kCNonce,
                                        out),
                 "Assertion `pszAlg' failed");
    EXPECT_DEATH(digest_calc_HA1_intern("MD5", kUser, nullptr, kPassword, kNonce, kCNonce,
                                        out),
                 kEitherCredential);
    EXPECT_DEATH(digest_calc_HA1_intern("MD5", kUser, kRealm, kPassword, nullptr, kCNonce,
                                        out),
                 "Assertion `pszNonce' failed");
    EXPECT_DEATH(dig_calc_HA1_w_hashed_passw_intern("MD5", kNonce, nullptr, ha1, out),
                 "Assertion `pszCNonce' failed");
    EXPECT_DEATH(dig_calc_HA1_w_hashed_passw_intern("MD5", kNonce, kCNonce, nullptr, out),
                 kEitherCredential);
    EXPECT_DEATH(calc_HA1_shared_secret_intern(kUser, kRealm, nullptr, ha1),
                 "Assertion `pszPassword' failed");
    EXPECT_DEATH(digest_calc_response_intern(h, kNonce, nullptr, kCNonce, "auth", "GET", kUri,
                                             nullptr, out),
                 "Assertion `pszNonceCount' failed");
    EXPECT_DEATH(digest_calc_response_intern(h, kNonce, kNc, kCNonce, "auth", "GET", nullptr,
                                             nullptr, out),
                 "Assertion `pszDigestUri' failed");
    EXPECT_DEATH(digest_calc_response_intern(h, kNonce, kNc, kCNonce, "auth-int", "GET", kUri,
                                             nullptr, out),
                 "Assertion `HEntity' failed");
}

}  // namespace
