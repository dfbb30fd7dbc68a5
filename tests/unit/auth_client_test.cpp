// SPDX-License-Identifier: MIT
// Client side: session records, challenge parsing and the Authorization and
// Proxy-Authorization lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "auth_client.h"
#include "fixtures.h"
#include "syslog_capture.h"

namespace {

using http_auth::client_data;
using http_auth::client_record;
using http_auth::kProxySlot;
using http_auth::kServerSlot;
using testing_support::md5_hex;
using testing_support::SyslogCapture;

constexpr int kErr = 3;

struct Answer {
    http_auth_result res;
    std::string line;
};

Answer answer(const char *challenge, const char *info = nullptr, const char *uri = "/x",
              const char *method = "GET", size_t size = 4096, bool proxy = false) {
    std::string target(size + 1, '#');
    http_auth_result res =
        proxy ? http_auth_client_proxy_auth_req(challenge, info, uri, method, target.data(),
                                                size)
              : http_auth_client_auth_req(challenge, info, uri, method, target.data(), size);
    return {res, target.c_str()};
}

// The quoted value of name in a built line ("" when absent).
std::string quoted(const std::string &line, const std::string &name) {
    std::string key = " " + name + "=\"";
    size_t start = line.find(key);
    if (start == std::string::npos) {
        return "";
    }
    start += key.size();
    return line.substr(start, line.find('"', start) - start);
}

// Base64 by the system's base64 tool, independently of the library.
std::string base64_cli(const std::string &text) {
    std::string path = "/run/b64-input";
    testing_support::write_file(path, text);
    FILE *p = popen(("base64 -w0 < " + path).c_str(), "r");
    char out[1024] = {};
    size_t n = p != nullptr ? std::fread(out, 1, sizeof out - 1, p) : 0;
    if (p != nullptr) {
        pclose(p);
    }
    testing_support::remove_file(path);
    return std::string(out, n);
}

std::string ha1_of(const std::string &user, const std::string &realm, const std::string &pw) {
    return testing_support::digest_ha1(user, realm, pw);
}

// RFC 2617 section 3.2.2.1, with qop.
std::string expected_response(const std::string &key, const std::string &nonce,
                              const std::string &nc, const std::string &cnonce,
                              const std::string &method, const std::string &uri) {
    return testing_support::request_digest(key, nonce, nc, cnonce, "auth", method, uri);
}

// ---- Initialisation ------------------------------------------------------

// As on the server side: user names of up to 128 characters, passwords of
// 1 to 127 bytes.
TEST(ClientInit, NameAndPasswordLimits) {
    SyslogCapture log;
    const std::string name128(128, 'u');
    const std::string password127(127, 'p');
    EXPECT_EQ(http_auth_init_client(name128.c_str(), password127.c_str(), nullptr, nullptr),
              http_auth_ok);
    EXPECT_EQ(std::string(client_record(kServerSlot)->username), name128);
    EXPECT_EQ(std::string(client_record(kServerSlot)->passwd), password127);
    EXPECT_EQ(http_auth_init_client("u", "p", nullptr, nullptr), http_auth_ok);

    struct Case {
        std::string user;
        std::string password;
        const char *message;
    };
    const Case cases[] = {
        {std::string(129, 'u'), "pw", "Attempt to initialize client with too long username."},
        {"u", std::string(128, 'p'), "Attempt to initialize client with too long password."},
        {"u", "", "Attempt to initialize client with an empty password."},
        {"a\r\nX-Injected: 1", "pw",
         "Attempt to initialize client with a control character in the username."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        EXPECT_EQ(http_auth_init_client(c.user.c_str(), c.password.c_str(), nullptr, nullptr),
                  http_auth_other_error);
        EXPECT_EQ(http_auth_init_client(nullptr, nullptr, c.user.c_str(), c.password.c_str()),
                  http_auth_other_error);
        EXPECT_EQ(log.count(kErr, c.message), 2) << log.dump();
    }
    // The failed calls left the record as it was.
    EXPECT_STREQ(client_record(kServerSlot)->username, "u");
}

TEST(ClientInit, MissingArguments) {
    EXPECT_EQ(http_auth_init_client(nullptr, nullptr, nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(http_auth_init_client(nullptr, "ignored", nullptr, "ignored"), http_auth_ok);
    EXPECT_EQ(client_record(kServerSlot)->username[0], '\0');

    ASSERT_EQ(http_auth_init_client("first", "pw", nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(http_auth_init_client("second", nullptr, nullptr, nullptr), http_auth_bad_input);
    // The proxy check comes before the origin-server record is touched.
    EXPECT_EQ(http_auth_init_client("second", "pw", "proxy", nullptr), http_auth_bad_input);
    EXPECT_STREQ(client_record(kServerSlot)->username, "first");
    EXPECT_EQ(client_record(kProxySlot)->username[0], '\0');

    EXPECT_EQ(http_auth_init_client(nullptr, nullptr, "proxy", "ppw"), http_auth_ok);
    EXPECT_STREQ(client_record(kProxySlot)->username, "proxy");
    EXPECT_STREQ(client_record(kServerSlot)->username, "first");
}

// Closing wipes both records, every secret included, and leaves them
// without credentials.
TEST(ClientInit, CloseWipesBothRecords) {
    ASSERT_EQ(http_auth_init_client("user", "secret", "proxy", "proxy-secret"), http_auth_ok);
    ASSERT_EQ(answer("Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"").res, http_auth_ok);
    ASSERT_EQ(answer("Basic realm=\"p\"", nullptr, "/x", "GET", 4096, true).res, http_auth_ok);
    ASSERT_NE(client_record(kProxySlot)->basic_credentials[0], '\0');
    EXPECT_EQ(http_auth_close_client(), http_auth_ok);
    for (int slot : {kServerSlot, kProxySlot}) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(client_record(slot));
        size_t nonzero = 0;
        for (size_t i = 0; i < sizeof(client_data); ++i) {
            nonzero += bytes[i] != 0;
        }
        EXPECT_EQ(nonzero, 0u) << "slot " << slot;
    }
    EXPECT_EQ(answer("Basic realm=\"r\"").res, http_auth_not_initialized);
    EXPECT_EQ(answer("Basic realm=\"p\"", nullptr, "/x", "GET", 4096, true).res,
              http_auth_not_initialized);
}

TEST(ClientInit, FailedOriginRecordLeavesTheProxyRecordAlone) {
    std::string name129(129, 'u');
    EXPECT_EQ(http_auth_init_client(name129.c_str(), "pw", "proxy", "ppw"),
              http_auth_other_error);
    EXPECT_EQ(client_record(kProxySlot)->username[0], '\0');
}

TEST(ClientInit, InitialisedRecordIsEmpty) {
    ASSERT_EQ(http_auth_init_client("u", "p", nullptr, nullptr), http_auth_ok);
    ASSERT_EQ(answer("Digest realm=\"r\", nonce=\"abc\", qop=\"auth\", opaque=\"o\"").res,
              http_auth_ok);
    ASSERT_EQ(http_auth_init_client("u", "p", nullptr, nullptr), http_auth_ok);
    const client_data *data = client_record(kServerSlot);
    EXPECT_EQ(data->nc, 1u);
    EXPECT_EQ(data->scheme, -1);
    EXPECT_EQ(data->credentials[0], 0);
    EXPECT_FALSE(data->nonce_in_use);
    for (const char *field : {data->nonce, data->cnonce, data->realm, data->qop,
                              data->algorithm, data->opaque}) {
        EXPECT_STREQ(field, "");
    }
}

// The longest Proxy-Authorization line: realm of 255 characters, a user
// name of 128 characters that all need escaping, nonce and opaque of 1023
// characters each, SHA-512-256-sess and qop, the client nonce of 32
// digits: 2806 characters besides the URI. The response is appended with
// a room test that counts its NUL, so the target needs 2808 bytes plus the
// URI's length (the README's table of buffer sizes: 2816 always suffice).
TEST(ClientInit, LongestLineFitsItsDocumentedSize) {
    const std::string user(128, '"');
    ASSERT_EQ(http_auth_init_client(nullptr, nullptr, user.c_str(), "pw"), http_auth_ok);
    const std::string challenge = "Digest realm=\"" + std::string(255, 'r') + "\", nonce=\"" +
                                  std::string(1023, 'n') + "\", opaque=\"" +
                                  std::string(1023, 'o') +
                                  "\", algorithm=SHA-512-256-sess, qop=\"auth\"";
    const std::string uri = "/x";
    Answer a = answer(challenge.c_str(), nullptr, uri.c_str(), "GET", 4096, true);
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(quoted(a.line, "cnonce").size(), 32u);
    EXPECT_EQ(a.line.size(), 2806 + uri.size()) << a.line;
    EXPECT_EQ(answer(challenge.c_str(), nullptr, uri.c_str(), "GET", 2808 + uri.size(), true).res,
              http_auth_ok);
    Answer short_by_one =
        answer(challenge.c_str(), nullptr, uri.c_str(), "GET", 2807 + uri.size(), true);
    EXPECT_EQ(short_by_one.res, http_auth_mem_target_too_small);
    EXPECT_EQ(short_by_one.line, "");
}

// ---- Scheme and session set-up --------------------------------------------

TEST(ClientChallenge, SchemeChoice) {
    struct Case {
        const char *challenge;
        int result;
        int scheme;
    };
    const Case cases[] = {
        {"Basic realm=\"a\", Digest realm=\"b\", nonce=\"n\"", 0, 0},
        {"digest realm=\"b\"", 0, 0},
        {"Basic realm=\"a\"", 0, 1},
        {"BASIC", 0, 1},
        {"NTLM", -1, 7},
        {"Negotiate realm=\"Digest Basic\"", -1, 7},
        {"Digestive realm=\"x\", XBasic", -1, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.challenge);
        client_data data{};
        data.scheme = 7;
        EXPECT_EQ(http_auth::set_auth_scheme(c.challenge, &data), c.result);
        EXPECT_EQ(data.scheme, c.scheme);
    }
}

class ClientSession : public ::testing::Test {
protected:
    void SetUp() override {
        data = client_record(kServerSlot);
        ASSERT_TRUE(http_auth::init_client_data(data, "Mufasa", "Circle Of Life"));
    }
    client_data *data = nullptr;
    SyslogCapture log;
};

TEST_F(ClientSession, RealmAndHa1) {
    std::string realm39(39, 'r');
    std::string challenge = "Digest realm=\"" + realm39 + "\", nonce=\"n\"";
    ASSERT_EQ(http_auth::init_digest_session(challenge.c_str(), data), 0);
    EXPECT_EQ(std::string(data->realm), realm39);
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(data->credentials, hex);
    EXPECT_EQ(hex, ha1_of("Mufasa", realm39, "Circle Of Life"));
    EXPECT_STREQ(data->qop, "");
    EXPECT_STREQ(data->algorithm, "");
    EXPECT_STREQ(data->opaque, "");
}

// Realms of up to 255 characters are answered; each refusal names its
// cause.
TEST_F(ClientSession, RealmLimits) {
    for (size_t length : {40u, 49u, 255u}) {
        const std::string realm(length, 'r');
        const std::string challenge = "Digest realm=\"" + realm + "\", nonce=\"n\"";
        ASSERT_EQ(http_auth::init_digest_session(challenge.c_str(), data), 0) << length;
        EXPECT_EQ(std::string(data->realm), realm);
        char hex[HTTP_AUTH_HASHHEX_SIZE];
        byte_vect_to_hex_intern(data->credentials, hex);
        EXPECT_EQ(hex, ha1_of("Mufasa", realm, "Circle Of Life"));
    }
    data->credentials[0] = 0;
    struct Case {
        std::string challenge;
        const char *message;
    };
    const Case cases[] = {
        {"Digest realm=\"" + std::string(256, 'r') + "\"",
         "Realm of 256 characters; at most 255 are answered"},
        {"Digest realm=r", "Can't read 'realm' value"},
        {"Digest nonce=\"n\"", "No realm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        EXPECT_EQ(http_auth::init_digest_session(c.challenge.c_str(), data), -1);
        EXPECT_TRUE(log.contains(kErr, c.message)) << log.dump();
        EXPECT_EQ(data->credentials[0], 0);
    }
}

TEST_F(ClientSession, Algorithm) {
    struct Case {
        const char *param;
        int result;
        const char *kept;
        const char *message;
    };
    const Case cases[] = {
        {"algorithm=MD5", 0, "MD5", nullptr},
        {"algorithm=\"md5-SESS\"", 0, "md5-SESS", nullptr},
        {"algorithm=MD5-sess", 0, "MD5-sess", nullptr},
        {"algorithm=SHA", -1, "", "Can't handle 'algorithm'-token: SHA"},
        {"algorithm=SHA-256", 0, "SHA-256", nullptr},
        {"algorithm=sha-512-256-SESS", 0, "sha-512-256-SESS", nullptr},
        {"algorithm=SHA-512-256-sessX", -1, "", "Can't read 'algorithm'-token"},
        {"algorithm", -1, "", "Can't read 'algorithm'-token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        log.clear();
        data->algorithm[0] = '\0';
        std::string challenge = std::string("Digest realm=\"r\", ") + c.param;
        EXPECT_EQ(http_auth::init_digest_session(challenge.c_str(), data), c.result);
        EXPECT_STREQ(data->algorithm, c.kept);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(kErr, c.message)) << log.dump();
        }
    }
}

TEST_F(ClientSession, Qop) {
    struct Case {
        const char *param;
        int result;
        const char *qop;
    };
    const Case cases[] = {
        {"qop=\"auth\"", 0, "auth"},
        {"qop=\"auth,auth-int\"", 0, "auth"},
        {"qop=\"auth-int, auth\"", 0, "auth"},
        {"qop=\"auth-int\"", -1, ""},
        {"qop=auth", 0, ""},  // unquoted: not read, qop stays empty
        {"stale=FALSE", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        data->qop[0] = '\0';
        std::string challenge = std::string("Digest realm=\"r\", ") + c.param;
        EXPECT_EQ(http_auth::init_digest_session(challenge.c_str(), data), c.result);
        EXPECT_STREQ(data->qop, c.qop);
    }
    EXPECT_TRUE(log.contains(kErr, "qop \"auth-int\" not supported"));
}

// RFC 2617 section 3.2.2: opaque goes back exactly as the server sent it.
TEST_F(ClientSession, OpaqueIsKeptWhole) {
    struct Case {
        const char *param;
        const char *opaque;
    };
    const Case cases[] = {
        {"opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"", "5ccc069c403ebaf9f0171e9517f40e41"},
        {"opaque=\"a/b+c==\"", "a/b+c=="},
        {"opaque = \"two words, and more\"", "two words, and more"},
        {"opaque=\"\"", ""},
        {"opaque=tok/en", "tok"},  // unquoted: a token
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.param);
        data->opaque[0] = '\0';
        std::string challenge = std::string("Digest realm=\"r\", ") + c.param + ", nonce=\"n\"";
        EXPECT_EQ(http_auth::init_digest_session(challenge.c_str(), data), 0);
        EXPECT_STREQ(data->opaque, c.opaque);
    }
}

TEST_F(ClientSession, UnreadableOpaque) {
    for (std::string param : {"opaque=\"" + std::string(1024, 'o') + "\"",
                              std::string("opaque=\"unterminated"), std::string("opaque")}) {
        SCOPED_TRACE(param.substr(0, 20));
        log.clear();
        std::string challenge = "Digest realm=\"r\", " + param;
        EXPECT_EQ(http_auth::init_digest_session(challenge.c_str(), data), -1);
        EXPECT_TRUE(log.contains_prefix(kErr, "Can't read 'opaque' value")) << log.dump();
    }
    EXPECT_TRUE(log.contains(kErr, "Can't read 'opaque' value"));
    log.clear();
    std::string too_long = "Digest realm=\"r\", opaque=\"" + std::string(1024, 'o') + "\"";
    EXPECT_EQ(http_auth::init_digest_session(too_long.c_str(), data), -1);
    EXPECT_TRUE(log.contains(
        kErr, "Can't read 'opaque' value: 1024 characters, at most 1023 are answered"))
        << log.dump();
    std::string longest = "Digest realm=\"r\", opaque=\"" + std::string(1023, 'o') + "\"";
    EXPECT_EQ(http_auth::init_digest_session(longest.c_str(), data), 0);
    EXPECT_EQ(std::strlen(data->opaque), 1023u);
}

// ---- Nonce tracking ------------------------------------------------------

TEST_F(ClientSession, NonceCountFollowsTheNonce) {
    const char *first = "Digest realm=\"r\", nonce=\"abcdef\"";
    EXPECT_EQ(http_auth::set_nonce(nullptr, first, data), 0);
    EXPECT_EQ(data->nc, 1u);
    EXPECT_STREQ(data->nonce, "abcdef");
    EXPECT_EQ(http_auth::set_nonce("", first, data), 1);
    EXPECT_EQ(data->nc, 2u);
    EXPECT_EQ(http_auth::set_nonce(nullptr, first, data), 1);
    EXPECT_EQ(data->nc, 3u);

    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"other\"", data), 0);
    EXPECT_EQ(data->nc, 1u);
    EXPECT_STREQ(data->nonce, "other");

    // Authentication-Info with the same challenge: nextnonce replaces the
    // nonce; without it the nonce stays and the count goes on.
    const char *other = "Digest nonce=\"other\"";
    EXPECT_EQ(http_auth::set_nonce("qop=auth, rspauth=\"x\", nc=00000001", other, data), 1);
    EXPECT_EQ(data->nc, 2u);
    EXPECT_STREQ(data->nonce, "other");
    EXPECT_EQ(http_auth::set_nonce("nextnonce=\"fresh\", rspauth=\"x\"", other, data), 0);
    EXPECT_EQ(data->nc, 1u);
    EXPECT_STREQ(data->nonce, "fresh");
}

// A nonce that is only the beginning of the one in use is another nonce.
TEST_F(ClientSession, SameNonceMeansEqual) {
    ASSERT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"abcdef\"", data), 0);
    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"abc\"", data), 0);
    EXPECT_STREQ(data->nonce, "abc");
    EXPECT_EQ(data->nc, 1u);
    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"\"", data), 0);
    EXPECT_STREQ(data->nonce, "");
    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"abcdefg\"", data), 0);
    EXPECT_EQ(data->nc, 1u);
}

// RFC 2617 section 3.2.2: nc counts the requests sent with one nonce, also
// when the server's nonce is the empty quoted string.
TEST_F(ClientSession, EmptyNonceIsTheNonceInUse) {
    const char *empty = "Digest realm=\"r\", nonce=\"\"";
    EXPECT_EQ(http_auth::set_nonce(nullptr, empty, data), 0);
    EXPECT_EQ(data->nc, 1u);
    EXPECT_EQ(http_auth::set_nonce(nullptr, empty, data), 1);
    EXPECT_EQ(data->nc, 2u);
    // Authentication-Info without nextnonce goes on with the empty nonce.
    EXPECT_EQ(http_auth::set_nonce("qop=auth", empty, data), 1);
    EXPECT_EQ(data->nc, 3u);
    EXPECT_STREQ(data->nonce, "");
    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"other\"", data), 0);
    EXPECT_EQ(data->nc, 1u);
}

TEST_F(ClientSession, UnreadableNonceMessages) {
    std::string nonce1500 = "Digest nonce=\"" + std::string(1500, 'n') + "\"";
    EXPECT_EQ(http_auth::set_nonce(nullptr, nonce1500.c_str(), data), -1);
    EXPECT_TRUE(
        log.contains(kErr, "Can't read nonce value. Target buffer too small. Needs 1501 bytes"))
        << log.dump();
    EXPECT_EQ(http_auth::set_nonce(nullptr, "Digest realm=\"r\"", data), -1);
    EXPECT_TRUE(log.contains(kErr, "Can't read nonce value. Search string not found."))
        << log.dump();

    // A nextnonce is read only for the challenge answered before.
    ASSERT_EQ(http_auth::set_nonce(nullptr, "Digest nonce=\"n\"", data), 0);
    std::string info = "nextnonce=\"" + std::string(2000, 'n') + "\"";
    EXPECT_EQ(http_auth::set_nonce(info.c_str(), "Digest nonce=\"n\"", data), -1);
    EXPECT_TRUE(log.contains(
        kErr, "Can't read nextnonce value. Target buffer too small. Needs 2001 bytes"))
        << log.dump();
    EXPECT_STREQ(data->nonce, "n");
}

// RFC 7616 section 5.12: 128 random bits, and nothing about the device.
TEST_F(ClientSession, ClientNonceShape) {
    ASSERT_TRUE(http_auth::generate_cnonce(data));
    const std::string first = data->cnonce;
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    char serial[13];
    get_serial_number_intern(serial, sizeof serial);
    EXPECT_EQ(first.find(serial), std::string::npos);
    ASSERT_TRUE(http_auth::generate_cnonce(data));
    EXPECT_NE(std::string(data->cnonce), first);
}

// ---- Digest lines ---------------------------------------------------------

TEST(ClientDigest, LineWithQop) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const char *challenge = "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"";
    Answer first = answer(challenge);
    ASSERT_EQ(first.res, http_auth_ok);
    std::string cnonce = quoted(first.line, "cnonce");
    ASSERT_FALSE(cnonce.empty());
    std::string key = ha1_of("u", "r", "pw");
    EXPECT_EQ(first.line,
              "Authorization: Digest realm=\"r\", username=\"u\", nonce=\"abc\", uri=\"/x\", "
              "qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" +
                  expected_response(key, "abc", "00000001", cnonce, "GET", "/x") + "\"");

    Answer second = answer(challenge, nullptr, "/y", "POST");
    ASSERT_EQ(second.res, http_auth_ok);
    std::string cnonce2 = quoted(second.line, "cnonce");
    EXPECT_NE(cnonce2, cnonce);
    EXPECT_EQ(second.line,
              "Authorization: Digest realm=\"r\", username=\"u\", nonce=\"abc\", uri=\"/y\", "
              "qop=auth, nc=00000002, cnonce=\"" + cnonce2 + "\", response=\"" +
                  expected_response(key, "abc", "00000002", cnonce2, "POST", "/y") + "\"");
}

TEST(ClientDigest, EmptyNonceAnsweredTwice) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const char *challenge = "Digest realm=\"r\", nonce=\"\", qop=\"auth\"";
    std::string key = ha1_of("u", "r", "pw");
    for (const char *nc : {"00000001", "00000002"}) {
        SCOPED_TRACE(nc);
        Answer a = answer(challenge);
        ASSERT_EQ(a.res, http_auth_ok);
        EXPECT_NE(a.line.find(std::string("nc=") + nc), std::string::npos) << a.line;
        EXPECT_EQ(quoted(a.line, "response"),
                  expected_response(key, "", nc, quoted(a.line, "cnonce"), "GET", "/x"));
    }
}

// Without qop the line carries no qop, nc or cnonce (RFC 2069 response).
TEST(ClientDigest, LineWithoutQop) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    Answer a = answer("Digest realm=\"r\", nonce=\"abc\"");
    ASSERT_EQ(a.res, http_auth_ok);
    std::string response =
        testing_support::request_digest(ha1_of("u", "r", "pw"), "abc", "", "", "", "GET", "/x");
    EXPECT_EQ(a.line, "Authorization: Digest realm=\"r\", username=\"u\", nonce=\"abc\", "
                      "uri=\"/x\", response=\"" + response + "\"");
}

TEST(ClientDigest, OpaqueAndAlgorithmPieces) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    Answer a = answer("Digest realm=\"r\", nonce=\"abc\", opaque=\"q/v==\", algorithm=MD5");
    ASSERT_EQ(a.res, http_auth_ok);
    std::string response =
        testing_support::request_digest(ha1_of("u", "r", "pw"), "abc", "", "", "", "GET", "/x");
    EXPECT_EQ(a.line, "Authorization: Digest realm=\"r\", username=\"u\", nonce=\"abc\", "
                      "uri=\"/x\", opaque=\"q/v==\", algorithm=MD5, response=\"" +
                          response + "\"");
}

// RFC 2617 section 3.2.2.2: for MD5-sess the session key is
// H(H(user:realm:pw) ":" nonce ":" cnonce), made with the cnonce of the
// first request for a nonce.
TEST(ClientDigest, Md5Sess) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const char *challenge =
        "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\", algorithm=MD5-sess";
    Answer first = answer(challenge);
    ASSERT_EQ(first.res, http_auth_ok);
    EXPECT_NE(first.line.find("\", algorithm=MD5-sess, qop=auth, nc=00000001, cnonce="),
              std::string::npos)
        << first.line;
    std::string cnonce1 = quoted(first.line, "cnonce");
    std::string key =
        testing_support::digest_session_key(ha1_of("u", "r", "pw"), "abc", cnonce1);
    EXPECT_EQ(quoted(first.line, "response"),
              expected_response(key, "abc", "00000001", cnonce1, "GET", "/x"));

    Answer second = answer(challenge);
    ASSERT_EQ(second.res, http_auth_ok);
    std::string cnonce2 = quoted(second.line, "cnonce");
    EXPECT_EQ(quoted(second.line, "response"),
              expected_response(key, "abc", "00000002", cnonce2, "GET", "/x"));

    // A new nonce derives a new session key from the cnonce of that request.
    Answer third = answer("Digest realm=\"r\", nonce=\"def\", qop=\"auth\", algorithm=MD5-sess");
    std::string cnonce3 = quoted(third.line, "cnonce");
    std::string key3 =
        testing_support::digest_session_key(ha1_of("u", "r", "pw"), "def", cnonce3);
    EXPECT_EQ(quoted(third.line, "response"),
              expected_response(key3, "def", "00000001", cnonce3, "GET", "/x"));
}

TEST(ClientDigest, SessionKeepsItsFirstChallenge) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    ASSERT_EQ(answer("Digest realm=\"r\", nonce=\"abc\", opaque=\"o1\"").res, http_auth_ok);
    Answer later = answer("Digest realm=\"other\", nonce=\"abc\", opaque=\"o2\", qop=\"auth\"");
    ASSERT_EQ(later.res, http_auth_ok);
    EXPECT_EQ(quoted(later.line, "realm"), "r");
    EXPECT_EQ(quoted(later.line, "opaque"), "o1");
    EXPECT_EQ(later.line.find("qop="), std::string::npos);
    EXPECT_EQ(client_record(kServerSlot)->nc, 2u);

    // A new init starts afresh.
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    Answer fresh = answer("Digest realm=\"other\", nonce=\"abc\", opaque=\"o2\"");
    EXPECT_EQ(quoted(fresh.line, "realm"), "other");
    EXPECT_EQ(quoted(fresh.line, "opaque"), "o2");
}

// With an HA1 whose first byte is 0 the session counts as not set up, so
// every challenge sets it up again.
TEST(ClientDigest, Ha1StartingWithZeroIsSetUpAgain) {
    std::string password;
    for (int i = 0; password.empty(); ++i) {
        std::string candidate = "pw" + std::to_string(i);
        unsigned char ha1[HTTP_AUTH_MD5_LEN];
        calc_HA1_shared_secret_intern("u", "r", candidate.c_str(), ha1);
        if (ha1[0] == 0) {
            password = candidate;
        }
    }
    ASSERT_EQ(ha1_of("u", "r", password).compare(0, 2, "00"), 0);
    ASSERT_EQ(http_auth_init_client("u", password.c_str(), nullptr, nullptr), http_auth_ok);
    ASSERT_EQ(answer("Digest realm=\"r\", nonce=\"abc\", opaque=\"o1\"").res, http_auth_ok);
    Answer later = answer("Digest realm=\"r\", nonce=\"abc\", opaque=\"o2\"");
    EXPECT_EQ(quoted(later.line, "opaque"), "o2");
}

TEST(ClientDigest, Proxy) {
    ASSERT_EQ(http_auth_init_client("u", "pw", "pu", "ppw"), http_auth_ok);
    const char *challenge = "Digest realm=\"pr\", nonce=\"pn\", qop=\"auth\"";
    Answer a = answer(challenge, nullptr, "/x", "GET", 4096, true);
    ASSERT_EQ(a.res, http_auth_ok);
    std::string cnonce = quoted(a.line, "cnonce");
    EXPECT_EQ(a.line,
              "Proxy-Authorization: Digest realm=\"pr\", username=\"pu\", nonce=\"pn\", "
              "uri=\"/x\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\", response=\"" +
                  expected_response(ha1_of("pu", "pr", "ppw"), "pn", "00000001", cnonce, "GET",
                                    "/x") + "\"");
    EXPECT_EQ(answer(challenge, nullptr, "/x", "GET", 4096, true).res, http_auth_ok);
    EXPECT_EQ(client_record(kProxySlot)->nc, 2u);
    EXPECT_EQ(client_record(kServerSlot)->nc, 1u);
    EXPECT_EQ(client_record(kServerSlot)->credentials[0], 0);
}

TEST(ClientDigest, NextnonceFromAuthenticationInfo) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const char *challenge = "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"";
    ASSERT_EQ(answer(challenge).res, http_auth_ok);
    Answer a = answer(challenge, "nextnonce=\"xyz\", qop=auth");
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(quoted(a.line, "nonce"), "xyz");
    EXPECT_NE(a.line.find("nc=00000001"), std::string::npos);
    EXPECT_EQ(quoted(a.line, "response"),
              expected_response(ha1_of("u", "r", "pw"), "xyz", "00000001",
                                quoted(a.line, "cnonce"), "GET", "/x"));
}

// Joined challenges (Basic first): the Digest answer takes the Digest
// challenge's realm and nonce, not the Basic challenge's realm.
TEST(ClientDigest, JoinedChallengesUseTheDigestParameters) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    Answer a = answer("Basic realm=\"a\", Digest realm=\"b\", nonce=\"n1\", qop=\"auth\"");
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(quoted(a.line, "realm"), "b");
    EXPECT_EQ(quoted(a.line, "nonce"), "n1");
    EXPECT_EQ(quoted(a.line, "response"),
              expected_response(ha1_of("u", "b", "pw"), "n1", "00000001",
                                quoted(a.line, "cnonce"), "GET", "/x"));
}

// An Authentication-Info without nextnonce before any nonce is in use: the
// challenge's nonce is taken (there is no nonce to continue).
TEST(ClientDigest, AuthenticationInfoWithoutNonceInUse) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    Answer a = answer("Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"", "qop=auth");
    ASSERT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(quoted(a.line, "nonce"), "abc");
    EXPECT_NE(a.line.find("nc=00000001"), std::string::npos);
    EXPECT_EQ(quoted(a.line, "response"),
              expected_response(ha1_of("u", "r", "pw"), "abc", "00000001",
                                quoted(a.line, "cnonce"), "GET", "/x"));
}

TEST(ClientDigest, FailuresOfTheDigestAnswer) {
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(answer("Digest nonce=\"abc\"").res, http_auth_other_error);
    EXPECT_TRUE(log.contains(
        kErr, "No Digest challenge of the WWW-Authenticate header answered (1 skipped): No realm"))
        << log.dump();
    // No nonce to answer: the challenge leaves the record as it was.
    EXPECT_EQ(answer("Digest realm=\"r\", qop=\"auth\"").res, http_auth_other_error);
    EXPECT_STREQ(client_record(kServerSlot)->qop, "");

    // Without uri or method the record still advances.
    const char *challenge = "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"";
    Answer no_uri = answer(challenge, nullptr, nullptr);
    EXPECT_EQ(no_uri.res, http_auth_bad_input);
    EXPECT_EQ(no_uri.line, "");
    EXPECT_EQ(answer(challenge, nullptr, "/x", nullptr).res, http_auth_bad_input);
    EXPECT_EQ(client_record(kServerSlot)->nc, 2u);
    EXPECT_NE(answer(challenge).line.find("nc=00000003"), std::string::npos);
}

// The response is appended with a reserved count of 33 for its 32 digits,
// so a target must be two bytes longer than the line.
TEST(ClientDigest, TargetTooSmall) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const char *challenge = "Digest realm=\"r\", nonce=\"abc\"";
    std::string line = answer(challenge).line;
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(answer(challenge, nullptr, "/x", "GET", line.size() + 2).res, http_auth_ok);
    Answer cut = answer(challenge, nullptr, "/x", "GET", line.size() + 1);
    EXPECT_EQ(cut.res, http_auth_mem_target_too_small);
    // No part of a line that does not fit is left to be sent.
    EXPECT_EQ(cut.line, "");
    Answer tiny = answer(challenge, nullptr, "/x", "GET", 10);
    EXPECT_EQ(tiny.res, http_auth_mem_target_too_small);
    EXPECT_EQ(tiny.line, "");
}

// ---- Basic lines ----------------------------------------------------------

TEST(ClientBasic, Rfc2617Example) {
    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), http_auth_ok);
    Answer a = answer("Basic realm=\"WallyWorld\"", nullptr, nullptr, nullptr);
    EXPECT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(a.line, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(answer("Basic realm=\"WallyWorld\"").line, a.line);
}

// Credentials of any accepted length give a complete Basic line.
TEST(ClientBasic, LongCredentials) {
    for (size_t length : {12u, 13u, 60u, 99u}) {
        SCOPED_TRACE(length);
        std::string user(length, 'U');
        std::string password(length, 'p');
        password[0] = ':';
        ASSERT_EQ(http_auth_init_client(user.c_str(), password.c_str(), nullptr, nullptr),
                  http_auth_ok);
        std::string expected = base64_cli(user + ":" + password);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(answer("Basic realm=\"r\"").line, "Authorization: Basic " + expected);
    }
}

TEST(ClientBasic, ProxyUsesItsOwnRecord) {
    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", "proxy", "secret"),
              http_auth_ok);
    Answer a = answer("Basic realm=\"p\"", nullptr, nullptr, nullptr, 4096, true);
    EXPECT_EQ(a.res, http_auth_ok);
    EXPECT_EQ(a.line, "Proxy-Authorization: Basic " + base64_cli("proxy:secret"));
    EXPECT_EQ(answer("Basic realm=\"s\"").line,
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ClientBasic, TargetOneByteTooSmall) {
    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), http_auth_ok);
    std::string line = "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==";
    EXPECT_EQ(answer("Basic", nullptr, nullptr, nullptr, line.size() + 1).line, line);
    Answer cut = answer("Basic", nullptr, nullptr, nullptr, line.size());
    EXPECT_EQ(cut.res, http_auth_mem_target_too_small);
    EXPECT_EQ(cut.line, "");
}

// One scheme's cached value is never sent under the other.
TEST(ClientSchemes, SwitchingSchemesOnOneRecord) {
    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), http_auth_ok);
    ASSERT_EQ(answer("Basic realm=\"r\"").line,
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    Answer digest = answer("Digest realm=\"r\", nonce=\"abc\"");
    ASSERT_EQ(digest.res, http_auth_ok);
    EXPECT_EQ(quoted(digest.line, "response"),
              testing_support::request_digest(ha1_of("Aladdin", "r", "open sesame"), "abc", "",
                                              "", "", "GET", "/x"));
    // Once Digest was answered, Basic is refused until the next init.
    EXPECT_EQ(answer("Basic realm=\"r\"").res, http_auth_unknown_scheme);

    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(answer("Basic realm=\"r\"").line,
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(ClientSchemes, ReinitDiscardsCachedBasicCredentials) {
    ASSERT_EQ(http_auth_init_client("Aladdin", "open sesame", nullptr, nullptr), http_auth_ok);
    ASSERT_EQ(answer("Basic").res, http_auth_ok);
    ASSERT_EQ(http_auth_init_client("Aladdin", "other", nullptr, nullptr), http_auth_ok);
    EXPECT_EQ(answer("Basic").line, "Authorization: Basic " + base64_cli("Aladdin:other"));
}

// ---- Entry point checks ----------------------------------------------------

TEST(ClientRequest, NeitherScheme) {
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_client("u", "pw", "pu", "ppw"), http_auth_ok);
    Answer a = answer("NTLM realm=\"r\"");
    EXPECT_EQ(a.res, http_auth_unknown_scheme);
    EXPECT_EQ(a.line, "");
    EXPECT_TRUE(log.contains(kErr, "No authentication scheme in the WWW-Authenticate header"));
    Answer p = answer("Negotiate", nullptr, "/x", "GET", 4096, true);
    EXPECT_EQ(p.res, http_auth_unknown_scheme);
    EXPECT_EQ(p.line, "");
    EXPECT_TRUE(
        log.contains(kErr, "No authentication scheme in the Proxy-Authenticate header"));
    EXPECT_EQ(client_record(kServerSlot)->scheme, -1);
}

TEST(ClientRequest, BadArgumentsLeaveTheTargetAlone) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    char target[8] = "keep";
    EXPECT_EQ(http_auth_client_auth_req(nullptr, nullptr, "/", "GET", target, sizeof target),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_client_auth_req("Basic", nullptr, "/", "GET", target, 0),
              http_auth_bad_input);
    EXPECT_EQ(http_auth_client_proxy_auth_req("Basic", nullptr, "/", "GET", nullptr, 8),
              http_auth_bad_input);
    EXPECT_STREQ(target, "keep");
}

TEST(ClientDeathTest, Preconditions) {
    client_data data{};
    EXPECT_DEATH(http_auth::set_auth_scheme(nullptr, &data),
                 "Assertion `authentication_challenge' failed");
    EXPECT_DEATH(http_auth::init_client_data(&data, nullptr, "pw"),
                 "Assertion `username' failed");
    EXPECT_DEATH(http_auth::set_nonce(nullptr, nullptr, &data),
                 "Assertion `authentication_challenge' failed");
    EXPECT_DEATH(http_auth::generate_cnonce(nullptr), "Assertion `data' failed");
}

}  // namespace
