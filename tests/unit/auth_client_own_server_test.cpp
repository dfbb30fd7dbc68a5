// SPDX-License-Identifier: MIT
// The client against the library's own server side: the credential limits
// of both sides are the same.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "http_auth.h"
#include "http_auth_digest_client.h"

namespace {

// A password of length bytes, every printable ASCII character in turn
// (quotes, backslash and colon included).
std::string password_of(size_t length) {
    std::string password;
    for (size_t i = 0; i < length; ++i) {
        password += static_cast<char>(33 + i % 94);
    }
    return password;
}

TEST(ClientOwnServer, PasswordsOfUpTo127Bytes) {
    for (const char *algorithms : {"md5", "sha256_md5"}) {
        ASSERT_EQ(testing_support::start_server(std::string("AUTHENTICATION_POLICY=digest\n"
                                                            "QOP=yes\nDIGEST_ALGORITHMS=") +
                                                algorithms + "\n"),
                  http_auth_ok);
        for (size_t length : {1u, 100u, 127u}) {
            SCOPED_TRACE(std::string(algorithms) + ", " + std::to_string(length));
            const std::string user = "carol" + std::to_string(length);
            const std::string password = password_of(length);
            ASSERT_EQ(http_auth_server_update_passwd_digest(user.c_str(), password.c_str(),
                                                            http_auth_passwd_change),
                      http_auth_ok);
            ASSERT_EQ(http_auth_init_client(user.c_str(), password.c_str(), nullptr, nullptr),
                      http_auth_ok);
            char challenge[512];
            ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge,
                                                http_auth_bad_credentials),
                      http_auth_ok);
            // The lines of the 401 as a client collects them.
            const std::string block = std::string(challenge) + "\r\n\r\n";
            char value[1024];
            ASSERT_EQ(http_auth_www_authenticate_h(block.c_str(), value, sizeof value),
                      http_auth_ok);
            char line[4096];
            ASSERT_EQ(http_auth_client_auth_req(value, nullptr, "/x", "GET", line, sizeof line),
                      http_auth_ok);
            char who[512];
            char info[1280];
            int scheme = 0;
            EXPECT_EQ(http_auth_server_auth_request(line, "GET", "/x", who, sizeof who, &scheme,
                                                    info, sizeof info),
                      http_auth_ok)
                << line;
            EXPECT_EQ(who, user);
            EXPECT_EQ(scheme, http_auth_scheme_digest);
        }
        ASSERT_EQ(http_auth_close_server(), http_auth_ok);
    }
}

}  // namespace
