// SPDX-License-Identifier: MIT
// http_auth_server_auth_request: the verified user and scheme, the Digest
// uri against the request target (RFC 2617 section 3.2.2.5), credentials
// only from the scheme word that begins the value, control characters,
// the empty method, the cost of an unknown user and a close of the server
// side while other threads serve.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;
using Directives = DigestClient::Directives;

namespace {

// RFC 4648 Base64 of "alice:secret" and "alice:wrong".
const char kBasicGood[] = "Basic YWxpY2U6c2VjcmV0";
const char kBasicWrong[] = "Basic YWxpY2U6d3Jvbmc=";

struct Outcome {
    http_auth_result res;
    std::string user;
    int scheme;
    std::string info;
};

Outcome check(const std::string &header, const std::string &target,
              const std::string &method = "GET", size_t user_size = 129) {
    char user[200];
    char info[600];
    std::memset(user, 'U', sizeof user);
    std::memset(info, 'I', sizeof info);
    int scheme = -1;
    const http_auth_result res =
        http_auth_server_auth_request(header.c_str(), method.c_str(), target.c_str(), user,
                                      std::min(user_size, sizeof user), &scheme, info, sizeof info);
    return {res, user_size > 0 ? user : "", scheme, info};
}

class AuthRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
        client.nonce = issue_nonce();
    }

    // A client of its own with a fresh nonce.
    DigestClient fresh() const {
        DigestClient c = client;
        c.nonce = issue_nonce();
        return c;
    }

    DigestClient client;
};

}  // namespace

TEST_F(AuthRequest, DigestGivesUserSchemeAndAuthenticationInfo) {
    const Outcome o = check(client.header(), client.uri);
    ASSERT_EQ(o.res, http_auth_ok);
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.scheme, http_auth_scheme_digest);
    EXPECT_EQ(o.info, "Authentication-Info: qop=auth, rspauth=\"" + client.rspauth() +
                          "\", cnonce=\"" + client.cnonce + "\", nc=" + client.nc);
}

TEST_F(AuthRequest, BasicGivesUserAndScheme) {
    const Outcome o = check(kBasicGood, "/any");
    ASSERT_EQ(o.res, http_auth_ok);
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.scheme, http_auth_scheme_basic);
    EXPECT_EQ(o.info, "");
    const Outcome wrong = check(kBasicWrong, "/any");
    EXPECT_EQ(wrong.res, http_auth_bad_user_name);
    EXPECT_EQ(wrong.user, "");
    EXPECT_EQ(wrong.scheme, http_auth_scheme_none);
}

TEST(AuthRequestInput, RefusedArguments) {
    char user[64] = "keep";
    char info[64] = "keep";
    int scheme = -1;
    const std::string header = kBasicGood;
    EXPECT_EQ(http_auth_server_auth_request(header.c_str(), "GET", "/", user, sizeof user, &scheme,
                                            info, sizeof info),
              http_auth_not_initialized);
    EXPECT_STREQ(user, "");
    EXPECT_STREQ(info, "");
    EXPECT_EQ(scheme, http_auth_scheme_none);

    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\n"), http_auth_ok);
    const struct {
        const char *name;
        const char *header;
        const char *method;
        const char *target;
        bool with_user;
        size_t user_size;
        bool with_scheme;
        bool with_info;
        size_t info_size;
    } cases[] = {
        {"no header", nullptr, "GET", "/", true, sizeof user, true, true, sizeof info},
        {"empty header", "", "GET", "/", true, sizeof user, true, true, sizeof info},
        {"no method", kBasicGood, nullptr, "/", true, sizeof user, true, true, sizeof info},
        {"empty method", kBasicGood, "", "/", true, sizeof user, true, true, sizeof info},
        {"no request target", kBasicGood, "GET", nullptr, true, sizeof user, true, true, sizeof info},
        {"empty request target", kBasicGood, "GET", "", true, sizeof user, true, true, sizeof info},
        {"no user target", kBasicGood, "GET", "/", false, sizeof user, true, true, sizeof info},
        {"user target of size 0", kBasicGood, "GET", "/", true, 0, true, true, sizeof info},
        {"no scheme", kBasicGood, "GET", "/", true, sizeof user, false, true, sizeof info},
        {"no info target", kBasicGood, "GET", "/", true, sizeof user, true, false, sizeof info},
        {"info target of size 0", kBasicGood, "GET", "/", true, sizeof user, true, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(user, "keep");
        scheme = -1;
        EXPECT_EQ(http_auth_server_auth_request(c.header, c.method, c.target,
                                                c.with_user ? user : nullptr, c.user_size,
                                                c.with_scheme ? &scheme : nullptr,
                                                c.with_info ? info : nullptr, c.info_size),
                  http_auth_bad_input);
        if (c.with_user && c.user_size > 0) {
            EXPECT_STREQ(user, "");
        }
    }
}

// A user name that does not fit is refused before the check, so the nonce
// count is not used up.
TEST_F(AuthRequest, UserNameThatDoesNotFit) {
    EXPECT_EQ(check(client.header(), client.uri, "GET", 5).res, http_auth_mem_target_too_small);
    EXPECT_EQ(check(client.header(), client.uri, "GET", 6).res, http_auth_ok);
    EXPECT_EQ(check(kBasicGood, "/", "GET", 5).res, http_auth_mem_target_too_small);
    EXPECT_EQ(check(kBasicGood, "/", "GET", 6).user, "alice");
}

// RFC 4648 Base64 (the credentials a Basic client sends).
std::string base64(const std::string &in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        const size_t n = std::min<size_t>(3, in.size() - i);
        unsigned v = 0;
        for (size_t k = 0; k < 3; ++k) {
            v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

// Basic credentials decode to at most 499 bytes, so a Basic user name can
// be far longer than a Digest one: 499 bytes of user target always
// suffice, 129 do not (the README's table of buffer sizes).
TEST(AuthRequestUserSize, LongestBasicUserName) {
    const std::string name(497, 'b');
    write_passwd({passwd_line(name, crypt_hash("p", "$5$"))});
    write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)});
    write_config("AUTHENTICATION_POLICY=basic\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    const std::string header = "Basic " + base64(name + ":p");
    std::string user(600, 'U');
    int scheme = -1;
    char info[8];
    ASSERT_EQ(http_auth_server_auth_request(header.c_str(), "GET", "/", user.data(), 499,
                                            &scheme, info, sizeof info),
              http_auth_ok);
    EXPECT_EQ(std::string(user.c_str()), name);
    EXPECT_EQ(http_auth_server_auth_request(header.c_str(), "GET", "/", user.data(), 497,
                                            &scheme, info, sizeof info),
              http_auth_mem_target_too_small);
    // One byte more than the decoded limit is no credentials at all.
    const std::string longer = "Basic " + base64(name + "b:p");
    EXPECT_NE(http_auth_server_auth_request(longer.c_str(), "GET", "/", user.data(), 600,
                                            &scheme, info, sizeof info),
              http_auth_ok);
}

// RFC 2617 section 3.2.2.5: the uri directive must name the resource of
// the request line; a mismatch is a bad request (400).
TEST_F(AuthRequest, UriAgainstRequestTarget) {
    const struct {
        const char *uri;
        const char *target;
        http_auth_result res;
    } cases[] = {
        {"/dir/index.html", "/dir/index.html", http_auth_ok},
        {"/dir/index.html?a=1&b=2", "/dir/index.html?a=1&b=2", http_auth_ok},
        // A request through a proxy: one side an absolute URI.
        {"http://device.example:8080/dir/index.html", "/dir/index.html", http_auth_ok},
        {"/dir/index.html?a=1", "http://device.example/dir/index.html?a=1", http_auth_ok},
        {"http://device.example", "/", http_auth_ok},
        {"http://device.example/x", "http://device.example/x", http_auth_ok},
        // Doubled backslashes taken as one, as the response check does.
        {"/cgi\\\\bin", "/cgi\\bin", http_auth_ok},
        {"*", "*", http_auth_ok},
        // Another resource.
        {"/public", "/admin", http_auth_bad_request},
        {"/dir/index.html?a=1", "/dir/index.html", http_auth_bad_request},
        {"/dir/index.html?a=1", "/dir/index.html?a=2", http_auth_bad_request},
        {"/dir/index.html", "/dir/index.htmlx", http_auth_bad_request},
        {"/dir/index.htmlx", "/dir/index.html", http_auth_bad_request},
        {"/dir/", "/dir/index.html", http_auth_bad_request},
        {"http://other.example/x", "http://device.example/x", http_auth_bad_request},
        {"http://device.example/y", "/x", http_auth_bad_request},
        {"/DIR/index.html", "/dir/index.html", http_auth_bad_request},
        // The query-less form names another resource: a header made for
        // the page alone must not run its actions.
        {"/dir/index.html", "/dir/index.html?a=1", http_auth_bad_request},
        {"/cgi-bin/auth", "/cgi-bin/auth?action=factory_reset", http_auth_bad_request},
        {"http://h", "/?del=1", http_auth_bad_request},
        {"http://h/", "/?del=1", http_auth_bad_request},
        {"http://device.example/dir/index.html", "/dir/index.html?a=1", http_auth_bad_request},
        {"/dir/index.html", "http://device.example/dir/index.html?a=1", http_auth_bad_request},
        // Texts holding "://" that are no http or https URI (RFC 3986
        // section 4.3: no fragment in an absolute URI).
        {"x://evil#/a", "/a", http_auth_bad_request},
        {"javascript://x/a", "/a", http_auth_bad_request},
        {"http://h#/a", "/a", http_auth_bad_request},
        {"http://h/b#/a", "/b", http_auth_bad_request},
        {"ftp://device.example/a", "/a", http_auth_bad_request},
        {"://device.example/a", "/a", http_auth_bad_request},
        {"http:/device.example/a", "/a", http_auth_bad_request},
        {"http:///a", "/a", http_auth_bad_request},
        {"http://user@device.example/a", "/a", http_auth_bad_request},
        {"http://device.example:8o/a", "/a", http_auth_bad_request},
        {"http://device example/a", "/a", http_auth_bad_request},
        {"http://device.example/a b", "/a b", http_auth_bad_request},
        {"http://device.example/%zz", "/%zz", http_auth_bad_request},
        {"http://[::1/a", "/a", http_auth_bad_request},
        // Absolute URIs that are: scheme and host in any letter case.
        {"HTTP://device.example/a?x=1", "/a?x=1", http_auth_ok},
        {"https://device.example/a", "/a", http_auth_ok},
        {"http://device.example?x=1", "/?x=1", http_auth_ok},
        {"http://[::1]:8080/a", "/a", http_auth_ok},
        {"http://192.0.2.1/a%20b;p=1:@!$&'()*+,", "/a%20b;p=1:@!$&'()*+,", http_auth_ok},
        {"http://device.example/a?x=/?:@", "/a?x=/?:@", http_auth_ok},
        // Both absolute: the origins must be the same, the host in any
        // letter case, the default port the same as none.
        {"http://Device.Example/x", "http://device.example/x", http_auth_ok},
        {"http://device.example:80/x", "http://device.example/x", http_auth_ok},
        {"http://device.example/x", "http://device.example:80/x", http_auth_ok},
        {"http://device.example:/x", "http://device.example/x", http_auth_ok},
        {"https://device.example:443/x", "https://device.example/x", http_auth_ok},
        {"http://device.example", "http://device.example/", http_auth_ok},
        {"http://device.example:8080/x", "http://device.example/x", http_auth_bad_request},
        {"http://device.example:443/x", "http://device.example/x", http_auth_bad_request},
        {"https://device.example/x", "http://device.example/x", http_auth_bad_request},
        {"http://device.example.evil/x", "http://device.example/x", http_auth_bad_request},
        {"http://device.example/x", "http://device.example/x?y", http_auth_bad_request},
        // The exact target, whatever it is.
        {"x://evil#/a", "x://evil#/a", http_auth_ok},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.uri) + " for " + c.target);
        DigestClient d = fresh();
        d.uri = c.uri;
        const Outcome o = check(d.header(), c.target);
        EXPECT_EQ(o.res, c.res);
        if (c.res != http_auth_ok) {
            EXPECT_EQ(o.user, "");
            EXPECT_EQ(o.info, "");
            EXPECT_EQ(o.scheme, http_auth_scheme_none);
        }
    }
}

// Credentials made for one page do not open another; the refusal uses up
// nothing, so the same answer still opens its own page.
TEST_F(AuthRequest, UriMismatchUsesNoCount) {
    client.uri = "/public";
    EXPECT_EQ(check(client.header(), "/admin").res, http_auth_bad_request);
    EXPECT_EQ(check(client.header(), "/public").res, http_auth_ok);
    EXPECT_EQ(check(client.header(), "/public").res, http_auth_bad_nonce);
}

// Credentials are read only from the scheme word that begins the value.
// A value with directives before "Digest" carries two user names: the one
// a caller would read with a getter from the start (root) and the one
// after the scheme (alice).
TEST_F(AuthRequest, SchemeMustBeginTheValue) {
    const std::string digest = client.header();
    const struct {
        const char *name;
        std::string header;
        http_auth_result res;
    } cases[] = {
        {"prefix word", "X " + digest, http_auth_bad_credentials},
        {"prefix word after the field name", "Authorization: X " + digest,
         http_auth_bad_credentials},
        {"impersonation", "username=\"root\", uri=\"/admin\", " + digest,
         http_auth_bad_credentials},
        {"impersonation after the field name",
         "Authorization: username=\"root\", uri=\"/admin\", " + digest,
         http_auth_bad_credentials},
        {"another scheme first", "Bearer abc, " + digest, http_auth_bad_credentials},
        {"scheme glued to the field name", "Authorization:X" + digest, http_auth_bad_credentials},
        {"Basic after a prefix", std::string("X ") + kBasicGood, http_auth_bad_credentials},
        {"Basic after directives", std::string("realm=\"x\", ") + kBasicGood,
         http_auth_bad_credentials},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = check(c.header, client.uri);
        EXPECT_EQ(o.res, c.res);
        EXPECT_EQ(o.user, "");
        char target[400] = "keep";
        EXPECT_EQ(http_auth_server_auth_user(c.header.c_str(), "GET", target, sizeof target),
                  c.res);
        EXPECT_STREQ(target, "");
    }
    SCOPED_TRACE("the forms that stay accepted");
    for (const std::string prefix : {"", "  ", "Authorization: ", "authorization:", "Authorization:\t"}) {
        SCOPED_TRACE("<" + prefix + ">");
        DigestClient d = fresh();
        EXPECT_EQ(check(prefix + d.header(), d.uri).user, "alice");
        EXPECT_EQ(check(prefix + kBasicGood, "/").user, "alice");
    }
}

// Both calls: an empty method is bad input, never an assertion. Basic
// does not hash the method, so the old call still accepts it there.
TEST(AuthEmptyMethod, IsBadInput) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
    DigestClient client;
    client.nonce = issue_nonce();
    char target[400] = "keep";
    const std::string headers[] = {client.header(), "Digest", "Basic !!!", "Bearer x"};
    for (const auto &header : headers) {
        SCOPED_TRACE(header);
        EXPECT_EQ(http_auth_server_auth_user(header.c_str(), "", target, sizeof target),
                  http_auth_bad_input);
        EXPECT_STREQ(target, "");
        EXPECT_EQ(check(header, "/", "").res, http_auth_bad_input);
    }
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "", target, sizeof target), http_auth_ok);

    SCOPED_TRACE("Digest only");
    ASSERT_EQ(http_auth_close_server(), http_auth_ok);
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
    EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "", target, sizeof target),
              http_auth_bad_input);
}

// A control character in a directive value: refused as a bad request by
// the new call, as bad credentials by the old one; nothing is echoed.
TEST_F(AuthRequest, ControlCharactersInDirectives) {
    const struct {
        const char *name;
        void (*change)(DigestClient &);
    } cases[] = {
        {"line break in the user name", [](DigestClient &c) { c.user = "ali\nce"; }},
        {"line break in the cnonce",
         [](DigestClient &c) { c.cnonce = "abc\r\nX-Injected: 1"; }},
        {"tab in the cnonce", [](DigestClient &c) { c.cnonce = "a\tb"; }},
        {"escape in the realm", [](DigestClient &c) { c.realm += "\x1b"; }},
        {"DEL in the uri", [](DigestClient &c) { c.uri += "\x7f"; }},
        {"fold in the uri", [](DigestClient &c) { c.uri += "\r\n x"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DigestClient d = fresh();
        c.change(d);
        const Outcome o = check(d.header(), d.uri);
        EXPECT_EQ(o.res, http_auth_bad_request);
        EXPECT_EQ(o.info, "");
        EXPECT_EQ(o.user, "");
        char target[600] = "keep";
        EXPECT_EQ(http_auth_server_auth_user(d.header().c_str(), "GET", target, sizeof target),
                  http_auth_bad_credentials);
        EXPECT_STREQ(target, "");
    }
}

// The opaque directive is not used, but a caller may read it: one with a
// control character is refused like the others, short or long. A clean
// one of any length changes nothing.
TEST_F(AuthRequest, ControlCharactersInOpaque) {
    const struct {
        const char *name;
        std::string opaque;
        http_auth_result res;
    } cases[] = {
        {"clean", "\"5ccc069c403ebaf9f0171e9517f40e41\"", http_auth_ok},
        {"clean and long", "\"" + std::string(3000, 'o') + "\"", http_auth_ok},
        {"empty", "\"\"", http_auth_ok},
        {"line break", "\"5ccc\r\nX-Injected: 1\"", http_auth_bad_request},
        {"SOH", "\"5ccc\x01" "069c\"", http_auth_bad_request},
        {"DEL after 3000 bytes", "\"" + std::string(3000, 'o') + "\x7f\"", http_auth_bad_request},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DigestClient d = fresh();
        const std::string header = DigestClient::header(DigestClient::with(d.directives(), "opaque", c.opaque));
        char target[600] = "keep";
        EXPECT_EQ(http_auth_server_auth_user(header.c_str(), "GET", target, sizeof target),
                  c.res == http_auth_ok ? http_auth_ok : http_auth_bad_credentials);
        if (c.res != http_auth_ok) {
            EXPECT_STREQ(target, "");
        }
        d.nc = "00000002";
        const std::string again = DigestClient::header(DigestClient::with(d.directives(), "opaque", c.opaque));
        const Outcome o = check(again, d.uri);
        EXPECT_EQ(o.res, c.res);
        EXPECT_EQ(o.user, c.res == http_auth_ok ? "alice" : "");
    }
}

void *failing_realloc(void *, size_t) { return nullptr; }

// The directives without a length limit (a long uri, a long opaque) need
// memory: without it the request gets http_auth_other_error and uses up
// nothing, so the same request is accepted once memory is back.
TEST_F(AuthRequest, LongDirectivesWithoutMemory) {
    const std::string long_uri = "/" + std::string(1500, 'u');
    const struct {
        const char *name;
        std::string uri;
        std::string opaque;
    } cases[] = {
        {"uri of 1501 characters", long_uri, ""},
        {"opaque of 300 characters", "/dir/index.html", "\"" + std::string(300, 'o') + "\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DigestClient d = fresh();
        d.uri = c.uri;
        Directives directives = d.directives();
        if (!c.opaque.empty()) {
            directives = DigestClient::with(directives, "opaque", c.opaque);
        }
        const std::string header = DigestClient::header(directives);
        http_auth::digest_value_realloc = failing_realloc;
        const Outcome refused = check(header, d.uri);
        http_auth::digest_value_realloc = std::realloc;
        EXPECT_EQ(refused.res, http_auth_other_error);
        EXPECT_EQ(refused.user, "");
        EXPECT_EQ(check(header, d.uri).user, "alice");
    }
}

// An Authentication-Info header that does not fit is found before the
// nonce is judged: the answer uses up no count, and the same request with
// a buffer that has room succeeds. Both entry points; a nonce old enough
// for a nextnonce needs its room too.
TEST_F(AuthRequest, AuthenticationInfoThatDoesNotFitUsesNoCount) {
    const auto expected_info = [](const DigestClient &d) {
        return "Authentication-Info: qop=auth, rspauth=\"" + d.rspauth() + "\", cnonce=\"" +
               d.cnonce + "\", nc=" + d.nc;
    };
    const auto request = [](const DigestClient &d, size_t info_size, std::string *info) {
        std::vector<char> buffer(info_size + 1, 'I');
        char user[129];
        int scheme = -1;
        const http_auth_result res = http_auth_server_auth_request(
            d.header().c_str(), "GET", d.uri.c_str(), user, sizeof user, &scheme, buffer.data(),
            info_size);
        *info = std::string(buffer.data());
        return res;
    };
    {
        SCOPED_TRACE("http_auth_server_auth_request");
        const DigestClient d = fresh();
        // The nc text, the last piece, is checked with its own length: the
        // header needs one byte beyond its NUL.
        const size_t room = expected_info(d).size() + 1;
        std::string info;
        EXPECT_EQ(request(d, room - 1, &info), http_auth_mem_target_too_small);
        EXPECT_EQ(info, "");
        EXPECT_EQ(request(d, room, &info), http_auth_ok);
        EXPECT_EQ(info, expected_info(d));
        EXPECT_EQ(request(d, room, &info), http_auth_bad_nonce);
    }
    {
        SCOPED_TRACE("http_auth_server_auth_user");
        const DigestClient d = fresh();
        const size_t room = expected_info(d).size() + 1;
        std::vector<char> target(room, 'T');
        EXPECT_EQ(http_auth_server_auth_user(d.header().c_str(), "GET", target.data(), room - 1),
                  http_auth_mem_target_too_small);
        EXPECT_STREQ(target.data(), "");
        EXPECT_EQ(http_auth_server_auth_user(d.header().c_str(), "GET", target.data(), room),
                  http_auth_ok);
        EXPECT_EQ(std::string(target.data()), expected_info(d));
    }
    {
        SCOPED_TRACE("a nonce due for a nextnonce");
        const DigestClient d = fresh();
        // 100 s: more than three quarters of the 120 s lifetime.
        EXPECT_EQ(run_in_future(100,
                                [&] {
                                    const size_t room = expected_info(d).size() + 1;
                                    std::string info;
                                    EXPECT_EQ(request(d, room, &info),
                                              http_auth_mem_target_too_small);
                                    EXPECT_EQ(info, "");
                                    EXPECT_EQ(request(d, 1280, &info), http_auth_ok);
                                    EXPECT_TRUE(is_text_around_nonce(
                                        info, "Authentication-Info: nextnonce=\"",
                                        "\", " + expected_info(d).substr(21)))
                                        << info;
                                    return testing::Test::HasFailure() ? 1 : 0;
                                }),
                  0);
    }
}

// A line break in a decoded Basic user name, or in the method, cannot
// forge a trace line: control characters are shown as \xNN.
TEST_F(AuthRequest, TraceEscapesControlCharacters) {
    // Base64 of "ali\nce:x" and of "bob\r\nHTTP_Auth[1] forged:x".
    const char kBrokenName[] = "Basic YWxpCmNlOng=";
    const char kForgedLine[] = "Basic Ym9iDQpIVFRQX0F1dGhbMV0gZm9yZ2VkOng=";
    char target[64];
    StderrCapture capture;
    EXPECT_EQ(http_auth_server_auth_user(kBrokenName, "GET", target, sizeof target),
              http_auth_bad_user_name);
    EXPECT_EQ(check(kForgedLine, "/", "GET\nX").res, http_auth_bad_user_name);
    capture.restore();
    const std::string text = capture.text();
    EXPECT_NE(text.find("Enter. user_name <ali\\x0ace>"), std::string::npos) << text;
    EXPECT_NE(text.find("Enter. user_name <bob\\x0d\\x0aHTTP_Auth[1] forged>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Enter. method <GET\\x0aX>"), std::string::npos) << text;
    for (const auto &line : capture.lines()) {
        EXPECT_EQ(line.rfind("HTTP_Auth[", 0), 0u) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
}

// The header of a request as http_auth_authorization_h collects it from a
// block of header lines, where a cookie holds a stray quote.
TEST_F(AuthRequest, StrayQuoteInAnEarlierField) {
    const std::string block = "Host: device\r\nCookie: a=\"x\r\nAuthorization: " +
                              client.header() + "\r\nAccept: */*\r\n\r\n";
    char header[1024];
    ASSERT_EQ(http_auth_authorization_h(block.c_str(), header, sizeof header), http_auth_ok);
    EXPECT_EQ(std::string(header), "Authorization: " + client.header());
    EXPECT_EQ(check(header, client.uri).user, "alice");
}

namespace {

template <typename F>
double took_ms(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The fastest of `runs` calls of each, the two taken in turn: a loaded
// machine slows single calls, rarely every one, and never one of the two
// alone for long.
template <typename F, typename G>
std::pair<double, double> fastest_ms(int runs, F &&f, G &&g) {
    double best_f = 1e300;
    double best_g = 1e300;
    for (int i = 0; i < runs; ++i) {
        best_f = std::min(best_f, took_ms(f));
        best_g = std::min(best_g, took_ms(g));
    }
    return {best_f, best_g};
}

// A hash of the system's default method (the one crypt_gensalt picks
// without a prefix), made by libcrypt.
std::string default_method_hash(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    EXPECT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting), nullptr);
    struct crypt_data data = {};
    const char *hash = crypt_r(password.c_str(), setting, &data);
    EXPECT_NE(hash, nullptr);
    return hash != nullptr ? hash : "";
}

}  // namespace

// An unknown Digest user costs what a wrong password costs: the same
// pause, so one request does not tell whether a user exists.
TEST_F(AuthRequest, UnknownDigestUserCostsAWrongPassword) {
    const auto [wrong, unknown] = fastest_ms(
        9,
        [&] {
            DigestClient d = fresh();
            d.password = "wrong";
            EXPECT_EQ(check(d.header(), d.uri).res, http_auth_bad_credentials);
        },
        [&] {
            DigestClient d = fresh();
            d.user = "mallory";
            EXPECT_EQ(check(d.header(), d.uri).res, http_auth_bad_credentials);
        });
    RecordProperty("wrong_password_fastest_ms", std::to_string(wrong));
    RecordProperty("unknown_user_fastest_ms", std::to_string(unknown));
    EXPECT_GE(wrong, 20.0);
    EXPECT_GE(unknown, 20.0);
    EXPECT_GT(unknown, wrong * 0.75) << "unknown " << unknown << " ms, wrong " << wrong << " ms";
    EXPECT_LT(unknown, wrong * 1.5 + 5) << "unknown " << unknown << " ms, wrong " << wrong << " ms";
}

// An unknown Basic user costs a crypt of the system's default method, as a
// known user (whose hash has that method) with a wrong password does.
TEST(AuthBasicTiming, UnknownUserCostsAWrongPassword) {
    write_passwd({passwd_line(kUser, default_method_hash(kPassword))});
    write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)});
    write_config("AUTHENTICATION_POLICY=basic\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    const char kUnknown[] = "Basic bWFsbG9yeTp3cm9uZw==";  // mallory:wrong
    // The first unknown user makes the setting once.
    EXPECT_EQ(check(kUnknown, "/").res, http_auth_bad_user_name);
    const auto [wrong, unknown] =
        fastest_ms(9, [&] { EXPECT_EQ(check(kBasicWrong, "/").res, http_auth_bad_user_name); },
                   [&] { EXPECT_EQ(check(kUnknown, "/").res, http_auth_bad_user_name); });
    const double fast = fastest_ms(
                            3, [&] { EXPECT_EQ(check("Basic !", "/").res, http_auth_bad_credentials); },
                            [] {})
                            .first;
    RecordProperty("wrong_password_fastest_ms", std::to_string(wrong));
    RecordProperty("unknown_user_fastest_ms", std::to_string(unknown));
    RecordProperty("no_credentials_fastest_ms", std::to_string(fast));
    // The check without a crypt is much faster: the comparison below
    // measures the crypt.
    EXPECT_LT(fast * 5, wrong) << "fast " << fast << " ms, wrong " << wrong << " ms";
    EXPECT_GT(unknown, wrong * 0.5) << "unknown " << unknown << " ms, wrong " << wrong << " ms";
    EXPECT_LT(unknown, wrong * 2.0) << "unknown " << unknown << " ms, wrong " << wrong << " ms";
}

// Other threads serve while one closes and restarts the server side: each
// request gets a result code, none stops the process.
TEST(AuthCloseWhileServing, RequestsGetResultCodes) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
    std::atomic<bool> stop{false};
    std::atomic<int> not_initialized{0};
    std::atomic<int> accepted{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                http_auth_result res;
                if (t % 3 == 0) {
                    res = check(kBasicGood, "/").res;
                } else {
                    DigestClient d;
                    d.nonce = issue_nonce();
                    if (t % 3 == 1) {
                        res = check(d.header(), d.uri).res;
                    } else {
                        char info[400];
                        res = http_auth_server_auth_user(d.header().c_str(), "GET", info,
                                                         sizeof info);
                    }
                }
                if (res == http_auth_ok) {
                    ++accepted;
                } else if (res == http_auth_not_initialized) {
                    ++not_initialized;
                } else if (res != http_auth_bad_credentials) {
                    // A user looked up while the cache was released, with
                    // the server side started again by the end: refused as
                    // unknown. Anything else is wrong.
                    ++unexpected;
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < deadline) {
        http_auth_close_server();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        http_auth_init_server(1);
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(not_initialized.load(), 0);
}

namespace {

// While the object lives, the process cannot open another descriptor.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = dup(0);
        close(lowest_free);
        struct rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoDescriptorsLeft() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorsLeft(const NoDescriptorsLeft &) = delete;
    NoDescriptorsLeft &operator=(const NoDescriptorsLeft &) = delete;

private:
    struct rlimit saved_ = {};
};

}  // namespace

// A re-read that meets a passing lack of descriptors keeps serving what
// was loaded and is tried again at the next request.
TEST(AuthRereadWithoutDescriptors, KeepsServingAndRetries) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n"), http_auth_ok);
    const char kCarol[] = "Basic Y2Fyb2w6cHc=";  // carol:pw
    write_passwd({passwd_line(kUser, crypt_hash(kPassword)), passwd_line("carol", crypt_hash("pw"))});
    write_config("AUTHENTICATION_POLICY=digest\nQOP=yes\n");
    http_auth_server_read_password_file();
    http_auth_server_read_policy();
    char target[400];
    {
        NoDescriptorsLeft limit;
        EXPECT_EQ(http_auth_server_auth_user(kBasicGood, "GET", target, sizeof target),
                  http_auth_ok);
        EXPECT_EQ(http_auth_server_auth_user(kCarol, "GET", target, sizeof target),
                  http_auth_bad_user_name);
    }
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_EQ(http_auth::gl_basic_allowed.load(), 1);
    SCOPED_TRACE("descriptors again: the next request reads both files");
    EXPECT_EQ(http_auth_server_auth_user(kCarol, "GET", target, sizeof target),
              http_auth_bad_credentials);
    EXPECT_EQ(http_auth::gl_basic_allowed.load(), 0);
    EXPECT_EQ(http_auth::gl_digest_allowed.load(), 1);
    http_auth_server_read_policy();
    write_config("AUTHENTICATION_POLICY=basic\n");
    EXPECT_EQ(http_auth_server_auth_user(kCarol, "GET", target, sizeof target), http_auth_ok);
}

// A digest password file that cannot be read again keeps the users loaded
// before; the re-read is tried again at each request until it succeeds.
TEST(AuthRereadDigestFile, KeepsServingAndRetries) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
    remove_file(kDigestPath);
    http_auth_server_read_password_file();
    DigestClient alice;
    alice.nonce = issue_nonce();
    SyslogCapture log;
    EXPECT_EQ(check(alice.header(), alice.uri).user, "alice");
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_TRUE(log.contains(3, "Could not read the password files again; serving the users "
                                "loaded before and retrying at the next request."))
        << log.dump();

    SCOPED_TRACE("the file is back with another user: the next request reads it");
    write_digest_file({digest_line("bob", get_realm_string_intern(), "pw")});
    DigestClient bob;
    bob.user = "bob";
    bob.password = "pw";
    bob.nonce = issue_nonce();
    EXPECT_EQ(check(bob.header(), bob.uri).user, "bob");
    log.clear();
    alice.nonce = issue_nonce();
    EXPECT_EQ(check(alice.header(), alice.uri).res, http_auth_bad_credentials);
    EXPECT_FALSE(log.contains(3, "Could not read the password files again; serving the users "
                                 "loaded before and retrying at the next request."))
        << log.dump();
}

// A challenge whose policy re-read leaves no scheme allowed fails, but the
// server side stays started, and the log does not call that fatal.
TEST(ChallengeReread, FailureKeepsTheServerStarted) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\n"), http_auth_ok);
    http_auth::gl_digest_allowed = 0;  // as if no scheme had been allowed
    write_config("AUTHENTICATION_POLICY=none\n");
    http_auth_server_read_policy();
    char challenge[256];
    SyslogCapture log;
    EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
              http_auth_fatal);
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_TRUE(log.contains(3, "Configuration error: /etc/conf.d/http_auth allows no scheme; "
                                "keeping the policy in force and reading it again at the next "
                                "request."))
        << log.dump();
    EXPECT_EQ(log.dump().find("Fatal"), std::string::npos) << log.dump();
    SCOPED_TRACE("a valid file: the retry reads it");
    write_config("AUTHENTICATION_POLICY=basic\n");
    EXPECT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
              http_auth_ok);
    EXPECT_STREQ(challenge, (std::string("WWW-Authenticate: Basic realm=\"") +
                             get_realm_string_intern() + "\"")
                                .c_str());
}
