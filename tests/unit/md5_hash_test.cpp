// SPDX-License-Identifier: MIT
// Digest computations of RFC 2617 and RFC 7616: HA1, session keys, request
// digests, rspauth and userhash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "fixtures.h"
#include "hash_reference.h"
#include "md5.h"
#include "md5_hash.h"

namespace {

using testing_support::digest_kd;
using testing_support::md5_hex;
using testing_support::request_digest;

// RFC 2617 section 3.5.
constexpr const char *kUser = "Mufasa";
constexpr const char *kRealm = "testrealm@host.com";
constexpr const char *kPassword = "Circle Of Life";
// The response() helper feeds this nonce, together with kNc, kCNonce and kUri, into each digest it
// builds, so changing one of them breaks the literal checked in Rfc2617WorkedExample.
constexpr const char *kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char *kCNonce = "0a4f113b";
constexpr const char *kNc = "00000001";
constexpr const char *kUri = "/dir/index.html";

// Clear-text route: user, realm and password go in, and the key comes back as NUL-terminated hex,
// which the return statement copies into a string before the buffer goes away. Both nonces are
// passed for plain MD5 too, because the function asserts that they are not null.
std::string session_key_clear(const char *alg, const char *nonce, const char *cnonce) {
    char key[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_HA1_intern(alg, kUser, kRealm, kPassword, nonce, cnonce, key);
    return key;
}

// Stored-secret route to the same key: the binary HA1 is computed first, and the second call sees
// only those bytes, never the password. It uses the same credentials as session_key_clear, so the
// two results can be compared directly.
std::string session_key_hashed(const char *alg, const char *nonce, const char *cnonce) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    calc_HA1_shared_secret_intern(kUser, kRealm, kPassword, ha1);
    char key[HTTP_AUTH_HASHHEX_SIZE];
    dig_calc_HA1_w_hashed_passw_intern(alg, nonce, cnonce, ha1, key);
    return key;
}

// A null entity is accepted as long as qop is not a spelling of "auth-int"; with that qop the
// called function asserts on HEntity. Only the key, qop, entity and method vary between tests.
std::string response(const std::string &ha1, const char *qop, const char *entity = nullptr,
                     const char *method = "GET") {
    char out[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(ha1.c_str(), kNonce, kNc, kCNonce, qop, method, kUri, entity, out);
    return out;
}

// Gives the expected side of the comparisons, taken from the test support helper instead of the
// HA1 functions being tested.
std::string ha1_hex() { return testing_support::digest_ha1(kUser, kRealm, kPassword); }

// The length test is needed as well as the character search, since find_first_not_of also returns
// npos for an empty or shortened string.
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
    // The 16 raw bytes become 32 digits plus a NUL, which is why the text buffer has the HASHHEX
    // size and not the MD5 length.
    byte_vect_to_hex_intern(ha1, text);
    EXPECT_EQ(text, ha1_hex());
    // For plain MD5 the session key is HA1 itself in hex, with neither nonce mixed in.
    EXPECT_EQ(session_key_clear("MD5", kNonce, kCNonce), ha1_hex());
}

TEST(DigestCalc, HashedPasswordGivesTheSameSessionKey) {
    // Only agreement between the two routes and the shape of the key are checked in this loop;
    // which names select the session form is settled by the tests that follow.
    for (const char *alg : {"MD5", "MD5-sess", "md5-SESS", ""}) {
        SCOPED_TRACE(alg);
        std::string clear = session_key_clear(alg, kNonce, kCNonce);
        EXPECT_EQ(session_key_hashed(alg, kNonce, kCNonce), clear);
        EXPECT_TRUE(is_lower_hex32(clear));
    }
}

// RFC 2617 section 3.2.2.2: A1 = H(user:realm:passwd) ":" nonce ":" cnonce.
TEST(DigestCalc, Md5SessSessionKey) {
    // The helper starts from HA1 as hex text, not from its raw bytes, and adds the nonce and
    // cnonce to it.
    std::string expected = testing_support::digest_session_key(ha1_hex(), kNonce, kCNonce);
    EXPECT_EQ(session_key_clear("MD5-sess", kNonce, kCNonce), expected);
    EXPECT_EQ(session_key_clear("MD5-SESS", kNonce, kCNonce), expected);
    // A third spelling goes through the stored-secret route, so this line covers both the
    // case-insensitive name match and the second entry point.
    EXPECT_EQ(session_key_hashed("md5-sess", kNonce, kCNonce), expected);
}

TEST(DigestCalc, SessionKeyDependsOnNoncesOnlyForMd5Sess) {
    std::string md5 = session_key_clear("MD5", kNonce, kCNonce);
    EXPECT_EQ(session_key_clear("MD5", "other", kCNonce), md5);
    EXPECT_EQ(session_key_clear("MD5", kNonce, "other"), md5);
    // An unrecognised name is not refused: it yields the plain MD5 key and leaves the nonces out.
    // Callers that must reject unknown algorithms have to do so before this call.
    EXPECT_EQ(session_key_clear("unknown", "x", "y"), md5);

    std::string sess = session_key_clear("MD5-SESS", kNonce, kCNonce);
    // One input changes at a time, so each inequality shows that this particular nonce takes part
    // in the hash.
    EXPECT_NE(session_key_clear("MD5-SESS", "other", kCNonce), sess);
    EXPECT_NE(session_key_clear("MD5-SESS", kNonce, "other"), sess);
}

TEST(DigestCalc, ResponseWithoutQopIsTheRfc2069Form) {
    std::string ha1 = ha1_hex();
    // With an empty qop the digest covers only HA1, nonce and HA2. The call below still passes a
    // real count and cnonce through response(), and they must have no effect on the result.
    std::string expected = request_digest(ha1, kNonce, "", "", "", "GET", kUri);
    EXPECT_EQ(response(ha1, ""), expected);
    char out[HTTP_AUTH_HASHHEX_SIZE];
    // The unused fields are empty strings and not null pointers, because a null nonce count stops
    // the process even when no qop is in use.
    digest_calc_response_intern(ha1.c_str(), kNonce, "", "", "", "GET", kUri, nullptr, out);
    EXPECT_EQ(std::string(out), expected);
}

TEST(DigestCalc, AnyQopTextIsHashedAsGiven) {
    std::string ha1 = ha1_hex();
    // Qop is not checked against a list. "auth" and "AUTH" give different digests because the text
    // itself is hashed, and "token" is handled like "auth", with no entity hash needed.
    for (const char *qop : {"auth", "AUTH", "token"}) {
        SCOPED_TRACE(qop);
        std::string expected = request_digest(ha1, kNonce, kNc, kCNonce, qop, "POST", kUri);
        EXPECT_EQ(response(ha1, qop, nullptr, "POST"), expected);
    }
}

TEST(DigestCalc, AuthIntAppendsTheEntityHash) {
    std::string ha1 = ha1_hex();
    std::string entity = md5_hex("body");
    // HA2 is spelled out by hand here: the MD5 of "GET:/dir/index.html:" followed by the 32 digits
    // of the hash of "body".
    std::string ha2 = md5_hex(std::string("GET:") + kUri + ":" + entity);
    for (const char *qop : {"auth-int", "AUTH-INT", "Auth-Int"}) {
        SCOPED_TRACE(qop);
        // The case of qop is ignored when deciding whether the entity hash belongs in HA2, but the
        // final hash takes the spelling as given. The three rounds therefore share ha2 and still
        // expect three different digests.
        std::string expected = digest_kd(ha1, kNonce, kNc, kCNonce, qop, ha2);
        EXPECT_EQ(response(ha1, qop, entity.c_str()), expected);
    }
}

TEST(DigestCalc, ReadsExactly32CharactersOfHa1AndEntity) {
    std::string ha1 = ha1_hex();
    std::string entity = md5_hex("body");
    // Both arguments are fixed-width fields of 32 characters: whatever follows is ignored, and no
    // NUL is needed right after them. A caller must supply at least that many characters.
    EXPECT_EQ(response(ha1 + "trailing", "auth-int", (entity + "junk").c_str()),
              response(ha1, "auth-int", entity.c_str()));
}

TEST(DigestCalc, RspauthFormWithEmptyMethod) {
    std::string ha1 = ha1_hex();
    // With an empty method the text hashed for HA2 begins with the colon, ":/dir/index.html". This
    // is what separates a server's rspauth from the request digest over the same values.
    std::string expected = request_digest(ha1, kNonce, kNc, kCNonce, "auth", "", kUri);
    EXPECT_EQ(response(ha1, "auth", nullptr, ""), expected);
}

// ---- The computations over the algorithms of RFC 7616 ---------------------

using hash_reference::hashlib_hex;
using http_auth::DigestAlgorithm;

// RFC 7616 section 3.9.1.
namespace rfc7616 {
constexpr const char *kUser = "Mufasa";
constexpr const char *kRealm = "http-auth@example.org";
// Differs from the RFC 2617 password above in the lower-case "of". The nested namespace lets both
// sets use the same names, so tests must qualify these or they silently hash the other set.
constexpr const char *kPassword = "Circle of Life";
constexpr const char *kNonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char *kCNonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
constexpr const char *kNc = "00000001";
constexpr const char *kUri = "/dir/index.html";
}  // namespace rfc7616

// Expected values for the inputs of RFC 7616 section 3.9.1. The two
// responses of that section (MD5 8ca523f5..., SHA-256 753927fa...) are
// printed there; all other values were computed with Python's hashlib from
// the formulas of RFC 7616 section 3.4 (H = md5, sha256, sha512_256):
//   ha1        H(user ":" realm ":" password)
//   sess_key   H(ha1 ":" nonce ":" cnonce)
//   auth       H(ha1 ":" nonce ":" nc ":" cnonce ":auth:" H("GET:" uri))
//   auth_sess  the same with sess_key in place of ha1
//   no_qop     H(ha1 ":" nonce ":" H("GET:" uri))
//   entity     H("")
//   auth_int   H(ha1 ":" nonce ":" nc ":" cnonce ":auth-int:" H("GET:" uri ":" entity))
//   rspauth    H(ha1 ":" nonce ":" nc ":" cnonce ":auth:" H(":" uri))
//   userhash   H(user ":" realm)
struct AlgorithmCase {
    // The two enumerators in a row share one hash function. They also share ha1, as the session
    // form changes only the key derived from it.
    DigestAlgorithm algorithm;
    DigestAlgorithm session_form;
    const char *ha1;
    const char *sess_key;
    const char *auth;
    const char *auth_sess;
    const char *no_qop;
    // Digest of an empty body, passed as the entity hash where auth_int is expected.
    const char *entity;
    const char *auth_int;
    const char *rspauth;
    const char *userhash;
};

// The MD5 row must stay first, because ExportedMd5FunctionsAgree reads it by index 0. The strings
// are positional and all of one type, so two swapped values would compile and show up only as
// failing comparisons.
const AlgorithmCase kAlgorithmCases[] = {
    {DigestAlgorithm::md5, DigestAlgorithm::md5_sess, "3d78807defe7de2157e2b0b6573a855f",
     "2b3d906f52651c3136e1502b3d6f38ee", "8ca523f5e9506fed4657c9700eebdbec",
     "e783283f46242139c486a698fec7211d", "7b2cc3b30e75b4777ea31027084363fd",
     "d41d8cd98f00b204e9800998ecf8427e", "8804a53d3640a40a4f73cea12c5ba451",
     "9b712497bc9f91499fbcca1dfc5f09a5", "4238f3a16167373febb9bc4d43db9cc4"},
    {DigestAlgorithm::sha256, DigestAlgorithm::sha256_sess,
     "7987c64c30e25f1b74be53f966b49b90f2808aa92faf9a00262392d7b4794232",
     "bca21f4c7d7e8bf70d96361085370c7d219947abc1b8cd628f710917b89bed5b",
     "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
     "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7",
     "a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "8bdf6f15638e260831e905028de5450562816d093c9bfc5c13d3a46adcdde940",
     "86d3b25618d41854ca5039a5d7e53ff6355d5134a9b1fb088a78ac3c462195a0",
     "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6"},
    {DigestAlgorithm::sha512_256, DigestAlgorithm::sha512_256_sess,
     "fb174f5c3c7802721517cae13b98e2b8dae2e0118cb705d94ee29946319204ce",
     "7bda9d6d426c30b563dd560a3fcddd2be830ed2f46019752dcf95ea629c4e570",
     "430d05014cecc49cab6fbe03176d41a1da86cbfe24a16580e22aaad928d960d0",
     "3f2a34f923c38b0fb26dce2fdfc2ce326c23cecf86fbb1444f3e51fbbc2cb92e",
     "93e9122020ea0624d2ca801426d5bfbeb93d10ff4cc24cb410af3920fa4730e7",
     "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a",
     "38244c4d345d09bb0000b355be27d2a55003ee188df9821c54df70a63aa0c1ca",
     "c8f9593a4f49b95ce2c483cc3222ecd360a5c6ec52ca24a530b0aac18478de8c",
     "e2dfabd1a96ddf867710b653b6e6857d1f147086de7d7ef79dcd249859872570"},
};

// Text outputs: exactly digest_hex_length digits, then a NUL, nothing more.
class HexTarget {
public:
    // The filler makes a write beyond the terminator visible; zeroed memory would hide both a
    // surplus NUL and a missing one.
    HexTarget() { std::memset(bytes_, 'X', sizeof bytes_); }
    char *data() { return bytes_; }
    // For MD5 the length is 32, so byte 32 must be the NUL and byte 33 must still be 'X'; for the
    // SHA-2 variants the same holds at 64 and 65. Taking the string by strlen and not by length
    // means that an early NUL yields a short text, which then fails the caller's comparison.
    std::string text(DigestAlgorithm algorithm) const {
        const size_t length = http_auth::digest_hex_length(algorithm);
        EXPECT_EQ(bytes_[length], '\0');
        EXPECT_EQ(bytes_[length + 1], 'X');
        return std::string(bytes_, std::strlen(bytes_));
    }

private:
    // The extra bytes keep the index length + 1 inside the array even for the longest digest.
    char bytes_[http_auth::kMaxDigestHexSize + 8];
};

std::string ha1_hex_of(DigestAlgorithm algorithm) {
    // One byte more than the largest digest leaves room for a guard value directly behind the
    // result. For MD5 it sits at index 16, and it must survive the call, which proves that exactly
    // digest_size bytes are written.
    unsigned char ha1[http_auth::kMaxDigestSize + 1];
    ha1[http_auth::digest_size(algorithm)] = 0x5a;
    http_auth::digest_ha1(algorithm, rfc7616::kUser, rfc7616::kRealm, rfc7616::kPassword, ha1);
    EXPECT_EQ(ha1[http_auth::digest_size(algorithm)], 0x5a);
    char text[http_auth::kMaxDigestHexSize];
    http_auth::bytes_to_hex(ha1, http_auth::digest_size(algorithm), text);
    return text;
}

// Goes through the binary HA1, as a caller with a stored secret would. The default arguments let a
// test replace a single nonce and keep the rest of the RFC example.
std::string session_key_of(DigestAlgorithm algorithm, const char *nonce = rfc7616::kNonce,
                           const char *cnonce = rfc7616::kCNonce) {
    unsigned char ha1[http_auth::kMaxDigestSize];
    http_auth::digest_ha1(algorithm, rfc7616::kUser, rfc7616::kRealm, rfc7616::kPassword, ha1);
    HexTarget key;
    http_auth::digest_session_key(algorithm, ha1, nonce, cnonce, key.data());
    return key.text(algorithm);
}

// The key is the hex text from session_key_of or the table. The empty default entity suits each
// qop that does not call for an entity hash.
std::string response_of(DigestAlgorithm algorithm, const std::string &key, const char *qop,
                        const char *method = "GET", std::string_view entity = {}) {
    HexTarget out;
    http_auth::digest_response(algorithm, key, rfc7616::kNonce, rfc7616::kNc, rfc7616::kCNonce, qop,
                               method, rfc7616::kUri, entity, out.data());
    return out.text(algorithm);
}

TEST(DigestAlgorithms, Rfc7616ExamplesAndTheirVariants) {
    for (const AlgorithmCase &c : kAlgorithmCases) {
        const DigestAlgorithm alg = c.algorithm;
        SCOPED_TRACE(http_auth::digest_algorithm_name(alg));
        // Ties the reported length to the table: 32 digits for MD5 and 64 for both SHA-256 and
        // SHA-512-256, whose output is cut to 256 bits.
        EXPECT_EQ(http_auth::digest_hex_length(alg), std::strlen(c.ha1));
        EXPECT_EQ(ha1_hex_of(alg), c.ha1);
        EXPECT_EQ(ha1_hex_of(c.session_form), c.ha1);  // the stored secret is the same

        const std::string key = session_key_of(alg);
        EXPECT_EQ(key, c.ha1);
        // Both nonces are replaced at once, which is enough here because neither may influence the
        // key of a plain algorithm.
        EXPECT_EQ(session_key_of(alg, "other", "other"), c.ha1);
        const std::string sess_key = session_key_of(c.session_form);
        EXPECT_EQ(sess_key, c.sess_key);
        EXPECT_NE(session_key_of(c.session_form, "other", rfc7616::kCNonce), c.sess_key);
        EXPECT_NE(session_key_of(c.session_form, rfc7616::kNonce, "other"), c.sess_key);

        EXPECT_EQ(response_of(alg, key, "auth"), c.auth);
        // The session key is used as it stands: passing the session form must not make
        // digest_response derive the key a second time.
        EXPECT_EQ(response_of(c.session_form, sess_key, "auth"), c.auth_sess);
        EXPECT_EQ(response_of(alg, key, ""), c.no_qop);
        EXPECT_EQ(response_of(alg, key, "auth-int", "GET", c.entity), c.auth_int);
        EXPECT_EQ(response_of(alg, key, "auth", ""), c.rspauth);

        HexTarget rspauth;
        // The dedicated function must give the same digest as the general one with an empty
        // method, checked just above.
        http_auth::digest_rspauth(alg, key, rfc7616::kNonce, rfc7616::kNc, rfc7616::kCNonce, "auth",
                                  rfc7616::kUri, {}, rspauth.data());
        EXPECT_EQ(rspauth.text(alg), c.rspauth);

        HexTarget userhash;
        // Covers only user and realm, so it depends on neither the password nor the nonces.
        http_auth::digest_userhash(alg, rfc7616::kUser, rfc7616::kRealm, userhash.data());
        EXPECT_EQ(userhash.text(alg), c.userhash);
    }
}

// qop "auth" never reads the entity hash; "auth-int" in any case does (the
// qop text itself is hashed as given; expected values from hashlib).
TEST(DigestAlgorithms, EntityHashOnlyForAuthInt) {
    for (const AlgorithmCase &c : kAlgorithmCases) {
        SCOPED_TRACE(http_auth::digest_algorithm_name(c.algorithm));
        EXPECT_EQ(response_of(c.algorithm, c.ha1, "auth", "GET", c.entity), c.auth);
        // The last branch takes in whatever is neither MD5 nor SHA-256, so a new algorithm in the
        // table needs its own name here and in the prefix test below.
        const std::string name = c.algorithm == DigestAlgorithm::md5      ? "md5"
                                 : c.algorithm == DigestAlgorithm::sha256 ? "sha256"
                                                                          : "sha512_256";
        const std::string ha2 =
            hashlib_hex(name, std::string("GET:") + rfc7616::kUri + ":" + c.entity);
        // The reference hashes the mixed-case "Auth-Int" literally, so the test fails if the code
        // normalises qop before hashing it.
        const std::string expected =
            hashlib_hex(name, std::string(c.ha1) + ":" + rfc7616::kNonce + ":" + rfc7616::kNc +
                                  ":" + rfc7616::kCNonce + ":Auth-Int:" + ha2);
        EXPECT_EQ(response_of(c.algorithm, c.ha1, "Auth-Int", "GET", c.entity), expected);
    }
}

// One hashed start serves a check and its rspauth: each finish continues
// from it without using it up, in any order, also when the start spans
// several blocks (a long cnonce; expected values from hashlib).
TEST(DigestAlgorithms, OnePrefixGivesTheResponseAndRspauth) {
    for (const AlgorithmCase &c : kAlgorithmCases) {
        SCOPED_TRACE(http_auth::digest_algorithm_name(c.algorithm));
        // Holds the part that does not depend on method or URI, from the key through qop; finish()
        // then supplies what goes into HA2. Being const, it can serve several finishes.
        const http_auth::DigestPrefix start(c.algorithm, c.ha1, rfc7616::kNonce, rfc7616::kNc,
                                            rfc7616::kCNonce, "auth");
        HexTarget first, rspauth, again;
        start.finish("GET", rfc7616::kUri, {}, first.data());
        start.finish("", rfc7616::kUri, {}, rspauth.data());
        // Repeats the first finish after the rspauth one: a prefix altered by either earlier call
        // would give a different digest here.
        start.finish("GET", rfc7616::kUri, {}, again.data());
        EXPECT_EQ(first.text(c.algorithm), c.auth);
        EXPECT_EQ(rspauth.text(c.algorithm), c.rspauth);
        EXPECT_EQ(again.text(c.algorithm), c.auth);

        HexTarget no_qop, auth_int;
        // Empty count, cnonce and qop select the short form, matching the expected no_qop value.
        http_auth::DigestPrefix(c.algorithm, c.ha1, rfc7616::kNonce, "", "", "")
            .finish("GET", rfc7616::kUri, {}, no_qop.data());
        EXPECT_EQ(no_qop.text(c.algorithm), c.no_qop);
        http_auth::DigestPrefix(c.algorithm, c.ha1, rfc7616::kNonce, rfc7616::kNc, rfc7616::kCNonce,
                                "auth-int")
            .finish("GET", rfc7616::kUri, c.entity, auth_int.data());
        EXPECT_EQ(auth_int.text(c.algorithm), c.auth_int);

        const std::string name = c.algorithm == DigestAlgorithm::md5      ? "md5"
                                 : c.algorithm == DigestAlgorithm::sha256 ? "sha256"
                                                                          : "sha512_256";
        // The cnonce alone exceeds two of the 128-byte blocks of SHA-512/256 (256 bytes) and four
        // of the 64-byte blocks of MD5 and SHA-256. The saved state thus holds completed blocks as
        // well as a partly filled one.
        const std::string cnonce(300, 'c');
        const http_auth::DigestPrefix long_start(c.algorithm, c.ha1, rfc7616::kNonce, rfc7616::kNc,
                                                 cnonce, "auth");
        for (const std::string method : {"", "GET"}) {
            HexTarget out;
            long_start.finish(method, rfc7616::kUri, {}, out.data());
            const std::string ha2 = hashlib_hex(name, method + ":" + rfc7616::kUri);
            EXPECT_EQ(out.text(c.algorithm),
                      hashlib_hex(name, std::string(c.ha1) + ":" + rfc7616::kNonce + ":" +
                                            rfc7616::kNc + ":" + cnonce + ":auth:" + ha2));
        }
    }
}

// The MD5 example of RFC 7616 through the exported RFC 2617 functions.
TEST(DigestAlgorithms, ExportedMd5FunctionsAgree) {
    // The buffer is used twice: the plain key must be consumed by the response call before the
    // MD5-sess call overwrites it.
    char key[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_HA1_intern("MD5", rfc7616::kUser, rfc7616::kRealm, rfc7616::kPassword,
                           rfc7616::kNonce, rfc7616::kCNonce, key);
    char out[HTTP_AUTH_HASHHEX_SIZE];
    digest_calc_response_intern(key, rfc7616::kNonce, rfc7616::kNc, rfc7616::kCNonce, "auth", "GET",
                                rfc7616::kUri, nullptr, out);
    EXPECT_STREQ(out, "8ca523f5e9506fed4657c9700eebdbec");
    digest_calc_HA1_intern("MD5-sess", rfc7616::kUser, rfc7616::kRealm, rfc7616::kPassword,
                           rfc7616::kNonce, rfc7616::kCNonce, key);
    EXPECT_STREQ(key, kAlgorithmCases[0].sess_key);
}

TEST(DigestAlgorithms, NamesParseWithoutRegardToCase) {
    struct Case {
        const char *text;
        bool known;
        // Read only when known is true; the md5 in the rejected rows is just a filler.
        DigestAlgorithm algorithm;
    };
    // The whole name has to match. Blanks are not trimmed and quotes are not removed, so a caller
    // must unquote a header value first, and a missing hyphen, a slash or a surplus letter is
    // refused.
    const Case cases[] = {
        {"MD5", true, DigestAlgorithm::md5},
        {"md5", true, DigestAlgorithm::md5},
        {"MD5-sess", true, DigestAlgorithm::md5_sess},
        {"MD5-SESS", true, DigestAlgorithm::md5_sess},
        {"SHA-256", true, DigestAlgorithm::sha256},
        {"sha-256-Sess", true, DigestAlgorithm::sha256_sess},
        {"SHA-512-256", true, DigestAlgorithm::sha512_256},
        {"sha-512-256-sess", true, DigestAlgorithm::sha512_256_sess},
        {"", false, DigestAlgorithm::md5},
        {"SHA256", false, DigestAlgorithm::md5},
        {"SHA-512", false, DigestAlgorithm::md5},
        {"SHA-512/256", false, DigestAlgorithm::md5},
        {"SHA-256 ", false, DigestAlgorithm::md5},
        {"\"MD5\"", false, DigestAlgorithm::md5},
        {"MD5-sessX", false, DigestAlgorithm::md5},
        {"MD", false, DigestAlgorithm::md5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a value other than the md5 in the rejected rows, so a failed parse that
        // still wrote md5 would be noticed.
        DigestAlgorithm parsed = DigestAlgorithm::sha512_256_sess;
        EXPECT_EQ(http_auth::parse_digest_algorithm(c.text, &parsed), c.known);
        if (c.known) {
            EXPECT_EQ(parsed, c.algorithm);
        } else {
            EXPECT_EQ(parsed, DigestAlgorithm::sha512_256_sess);  // untouched
        }
    }
    // A view that is not NUL-terminated is compared for its own length.
    DigestAlgorithm parsed = DigestAlgorithm::md5;
    // The view covers only the 7 characters "SHA-256" of the longer literal; reading on to the NUL
    // would find the session form instead.
    EXPECT_TRUE(http_auth::parse_digest_algorithm(std::string_view("SHA-256-sess", 7), &parsed));
    EXPECT_EQ(parsed, DigestAlgorithm::sha256);
}

TEST(DigestAlgorithms, NamesAsRfc7616WritesThem) {
    const std::pair<DigestAlgorithm, const char *> names[] = {
        {DigestAlgorithm::md5, "MD5"},
        {DigestAlgorithm::md5_sess, "MD5-sess"},
        {DigestAlgorithm::sha256, "SHA-256"},
        {DigestAlgorithm::sha256_sess, "SHA-256-sess"},
        {DigestAlgorithm::sha512_256, "SHA-512-256"},
        {DigestAlgorithm::sha512_256_sess, "SHA-512-256-sess"},
    };
    for (const auto &[algorithm, name] : names) {
        EXPECT_STREQ(http_auth::digest_algorithm_name(algorithm), name);
        // The predicate is checked against the "-sess" suffix of the name, so the enumerators and
        // their names cannot drift apart.
        EXPECT_EQ(http_auth::is_session_algorithm(algorithm),
                  std::string_view(name).find("-sess") != std::string_view::npos);
        DigestAlgorithm parsed;
        // A fatal assertion is used because parsed is uninitialised and must not be read after a
        // failed parse.
        ASSERT_TRUE(http_auth::parse_digest_algorithm(name, &parsed));
        EXPECT_EQ(parsed, algorithm);
    }
}

// Each statement runs in a child process, and its error output must match the pattern. The
// patterns quote the asserted expression, so renaming one of these parameters means changing the
// text here too. GoogleTest runs suites whose names end in DeathTest before the others.
TEST(DigestAlgorithmsDeathTest, NullTargetsStopTheProcess) {
    const unsigned char ha1[http_auth::kMaxDigestSize] = {};
    char out[http_auth::kMaxDigestHexSize];
    EXPECT_DEATH(http_auth::parse_digest_algorithm("MD5", nullptr), "Assertion `algorithm' failed");
    EXPECT_DEATH(http_auth::digest_ha1(DigestAlgorithm::sha256, "u", "r", "p", nullptr),
                 "Assertion `ha1' failed");
    EXPECT_DEATH(
        http_auth::digest_session_key(DigestAlgorithm::sha256_sess, nullptr, "n", "c", out),
        "Assertion `ha1' failed");
    EXPECT_DEATH(http_auth::digest_session_key(DigestAlgorithm::sha256, ha1, "n", "c", nullptr),
                 "Assertion `session_key' failed");
    EXPECT_DEATH(http_auth::digest_response(DigestAlgorithm::sha512_256, "k", "n", "1", "c", "auth",
                                            "GET", "/", {}, nullptr),
                 "Assertion `response' failed");
    EXPECT_DEATH(http_auth::digest_userhash(DigestAlgorithm::md5, "u", "r", nullptr),
                 "Assertion `userhash' failed");
}

TEST(DigestCalcDeathTest, Preconditions) {
    // The pattern is a regular expression, hence the escaped parentheses and bars. The condition
    // accepts either all three clear-text values or a hashed password, and both HA1 entry points
    // report it, as a missing realm and a null ha1 show below.
    const char *kEitherCredential =
        "Assertion `\\(pszUserName && pszRealm && pszPassword\\) \\|\\| hashed_passw' failed";
    char out[HTTP_AUTH_HASHHEX_SIZE];
    unsigned char ha1[HTTP_AUTH_MD5_LEN] = {};
    // Has the full 32 characters that the response function reads from its key.
    const char *h = "0123456789abcdef0123456789abcdef";
    EXPECT_DEATH(digest_calc_HA1_intern(nullptr, kUser, kRealm, kPassword, kNonce, kCNonce, out),
                 "Assertion `pszAlg' failed");
    EXPECT_DEATH(digest_calc_HA1_intern("MD5", kUser, nullptr, kPassword, kNonce, kCNonce, out),
                 kEitherCredential);
    // The nonce must not be null even for plain MD5, although that form does not hash it; the
    // cnonce check below follows the same rule.
    EXPECT_DEATH(digest_calc_HA1_intern("MD5", kUser, kRealm, kPassword, nullptr, kCNonce, out),
                 "Assertion `pszNonce' failed");
    EXPECT_DEATH(dig_calc_HA1_w_hashed_passw_intern("MD5", kNonce, nullptr, ha1, out),
                 "Assertion `pszCNonce' failed");
    EXPECT_DEATH(dig_calc_HA1_w_hashed_passw_intern("MD5", kNonce, kCNonce, nullptr, out),
                 kEitherCredential);
    EXPECT_DEATH(calc_HA1_shared_secret_intern(kUser, kRealm, nullptr, ha1),
                 "Assertion `pszPassword' failed");
    EXPECT_DEATH(
        digest_calc_response_intern(h, kNonce, nullptr, kCNonce, "auth", "GET", kUri, nullptr, out),
        "Assertion `pszNonceCount' failed");
    EXPECT_DEATH(
        digest_calc_response_intern(h, kNonce, kNc, kCNonce, "auth", "GET", nullptr, nullptr, out),
        "Assertion `pszDigestUri' failed");
    // The entity may be null for "auth", as other tests do, but "auth-int" has to read it and so
    // requires it.
    EXPECT_DEATH(
        digest_calc_response_intern(h, kNonce, kNc, kCNonce, "auth-int", "GET", kUri, nullptr, out),
        "Assertion `HEntity' failed");
}

}  // namespace
