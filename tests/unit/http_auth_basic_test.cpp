// SPDX-License-Identifier: MIT
// Basic credentials: taking the Authorization header apart and checking the
// password against the system user list with crypt.
#include <crypt.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"

using namespace testing_support;

namespace {

// RFC 4648 Base64, independent of the library's encoder.
std::string b64(const std::string &in) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out +=
            std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

struct Decoded {
    int res;
    std::string user;
    std::string password;
    bool outputs_null;
};

Decoded decode(const char *header) {
    char *user = nullptr;
    char *password = nullptr;
    Decoded d;
    d.res = http_auth::is_valid_basic(header, &user, &password);
    d.outputs_null = user == nullptr && password == nullptr;
    if (user != nullptr)
        d.user = user;
    if (password != nullptr)
        d.password = password;
    std::free(user);
    std::free(password);
    return d;
}

}  // namespace

TEST(IsValidBasic, AcceptedForms) {
    const struct {
        std::string header;
        std::string user;
        std::string password;
    } cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"Authorization: Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"authorization : basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"  \tAuthorization:Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"Authorization Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"Basic\tYWxpY2U6c2VjcmV0", "alice", "secret"},
        {"Basic  YWxpY2U6c2VjcmV0\r\n", "alice", "secret"},
        {"Basic\r\n YWxpY2U6c2VjcmV0", "alice", "secret"},
        // RFC 2617 section 2.
        {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin", "open sesame"},
        {"Basic " + b64(":secret"), "", "secret"},
        {"Basic " + b64("alice:se:cret"), "alice", "se:cret"},
        {"Basic " + b64("alice:"), "alice", ""},
        // The decoder skips characters outside the alphabet.
        {"Basic YWxp*Y2U6c2V%jcmV0", "alice", "secret"},
        {"Basic " + b64("u:" + std::string(497, 'p')), "u", std::string(497, 'p')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header.substr(0, 60));
        Decoded d = decode(c.header.c_str());
        EXPECT_EQ(d.res, 0);
        EXPECT_EQ(d.user, c.user);
        EXPECT_EQ(d.password, c.password);
    }
}

TEST(IsValidBasic, RejectedForms) {
    const std::string cases[] = {
        "BasicYWxpY2U6c2VjcmV0",
        "Basic",
        "Basic:YWxpY2U6c2VjcmV0",
        "Digest username=\"alice\", realm=\"r\"",
        "Digest realm=\"Basic YWxpY2U6c2VjcmV0\"",
        "Proxy-Authorization: Basic YWxpY2U6c2VjcmV0",
        "Authorization: Authorization: Basic YWxpY2U6c2VjcmV0",
        "XBasic YWxpY2U6c2VjcmV0",
        "Basic " + b64("alice"),
        "Basic !!!!",
        "Basic ",
        "",
        "Basic " + b64("u:" + std::string(498, 'p')),
    };
    for (const auto &header : cases) {
        SCOPED_TRACE(header.substr(0, 60));
        Decoded d = decode(header.c_str());
        EXPECT_EQ(d.res, -1);
        EXPECT_TRUE(d.outputs_null);
    }
    EXPECT_EQ(decode(nullptr).res, -1);
}

TEST(IsValidBasic, TraceShowsNoCredentials) {
    StderrCapture err;
    decode("Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    decode("Basic QWxhZGRpbg==");
    const std::string text = err.text();
    EXPECT_EQ(text.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ"), std::string::npos) << text;
    EXPECT_EQ(text.find("open sesame"), std::string::npos) << text;
    EXPECT_EQ(trace_messages(err.lines(), "is_valid_basic"),
              (std::vector<std::string>{"Enter", "Leave OK", "Enter",
                                        "Leave error. No Basic credentials."}));
}

TEST(IsValidBasicDeathTest, OutputsMustNotBeNull) {
    char *text = nullptr;
    EXPECT_DEATH(http_auth::is_valid_basic("Basic YQ==", nullptr, &text),
                 "Assertion `user_out' failed");
    EXPECT_DEATH(http_auth::is_valid_basic("Basic YQ==", &text, nullptr),
                 "Assertion `password_out' failed");
}

class BasicUser : public ::testing::Test {
protected:
    struct Account {
        std::string name;
        std::string password;
        std::string method;
    };
    const std::vector<Account> accounts_ = {
        {"yes_user", "y-pass word", "$y$"}, {"sha512_user", "s512:pass", "$6$"},
        {"sha256_user", "s256", "$5$"},     {"md5_user", "m5pass", "$1$"},
        {"des_user", "despw", ""},
    };

    void SetUp() override {
        std::vector<std::string> lines;
        for (const auto &a : accounts_) {
            lines.push_back(passwd_line(a.name, crypt_hash(a.password, a.method)));
        }
        lines.push_back(passwd_line("empty", ""));
        lines.push_back(passwd_line("shadowed", "x"));
        lines.push_back(passwd_line("star", "*"));
        lines.push_back(passwd_line("bang", "!"));
        lines.push_back(passwd_line("locked", "!" + crypt_hash("locked", "$6$")));
        write_passwd(lines);
        ASSERT_EQ(http_auth::define_users(), 0);
    }
};

TEST_F(BasicUser, EveryHashMethodVerifies) {
    for (const auto &a : accounts_) {
        SCOPED_TRACE(a.name);
        const user_entry *entry =
            http_auth::is_valid_basic_user(a.name.c_str(), a.password.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(std::string(entry->user_name), a.name);
        EXPECT_EQ(http_auth::is_valid_basic_user(a.name.c_str(), (a.password + "x").c_str()),
                  nullptr);
        EXPECT_EQ(http_auth::is_valid_basic_user(a.name.c_str(), ""), nullptr);
    }
}

TEST_F(BasicUser, NameCaseCountsAndUnknownUsersFail) {
    EXPECT_EQ(http_auth::is_valid_basic_user("MD5_USER", "m5pass"), nullptr);
    EXPECT_EQ(http_auth::is_valid_basic_user("nobody", "m5pass"), nullptr);
    EXPECT_EQ(http_auth::is_valid_basic_user("", ""), nullptr);
}

TEST_F(BasicUser, FieldsThatCryptRejectsNeverMatch) {
    const struct {
        const char *user;
        const char *field;
    } cases[] = {
        {"empty", ""}, {"shadowed", "x"}, {"star", "*"}, {"bang", "!"}, {"locked", "!$6$"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        for (const char *password : {"", c.field, "locked", "*0", "*1", "x"}) {
            EXPECT_EQ(http_auth::is_valid_basic_user(c.user, password), nullptr) << password;
        }
    }
}

TEST_F(BasicUser, TraceShowsTheOutcomeButNoPassword) {
    StderrCapture err;
    EXPECT_NE(http_auth::is_valid_basic_user("md5_user", "m5pass"), nullptr);
    EXPECT_EQ(http_auth::is_valid_basic_user("md5_user", "wrong-m5pass"), nullptr);
    EXPECT_EQ(http_auth::is_valid_basic_user("nobody", "m5pass"), nullptr);
    const std::string text = err.text();
    EXPECT_EQ(text.find("m5pass"), std::string::npos) << text;
    auto messages = trace_messages(err.lines(), "is_valid_basic_user");
    ASSERT_EQ(messages.size(), 7u) << text;
    EXPECT_NE(messages[0].find("md5_user"), std::string::npos);
    EXPECT_EQ(messages[1], "Leave OK");
    EXPECT_EQ(messages[2], "Return Success");
    EXPECT_EQ(messages[4], "Return Failed");
    EXPECT_EQ(messages[6], "Return Failed");
}

// The host program may use crypt() (and its static result buffer) while
// the library verifies passwords in other threads.
TEST_F(BasicUser, LeavesTheProcessCryptBufferAlone) {
    const std::string setting = crypt_hash("host", "$1$");
    std::atomic<bool> stop{false};
    std::thread verifier([&] {
        while (!stop) {
            http_auth::is_valid_basic_user("md5_user", "m5pass");
        }
    });
    int corrupted = 0;
    for (int i = 0; i < 300; ++i) {
        const char *hash = crypt("host", setting.c_str());
        corrupted += hash == nullptr || setting != hash;
    }
    stop = true;
    verifier.join();
    EXPECT_EQ(corrupted, 0);
}

// A stored field longer than any crypt result (a valid hash with text
// after it) never matches, though its start hashes to that hash.
TEST_F(BasicUser, OverlongFieldNeverMatches) {
    const std::string hash = crypt_hash("long", "$6$");
    for (size_t extra : {1u, 200u, 400u}) {
        SCOPED_TRACE(extra);
        write_passwd({passwd_line("long_user", hash + std::string(extra, 'a')),
                      passwd_line("plain_user", hash)});
        ASSERT_EQ(http_auth::define_users(), 0);
        EXPECT_EQ(http_auth::is_valid_basic_user("long_user", "long"), nullptr);
        EXPECT_NE(http_auth::is_valid_basic_user("plain_user", "long"), nullptr);
    }
}

namespace {

// An allocator of crypt_r's work area that fails.
void *no_memory(size_t, size_t) { return nullptr; }

// Takes the library mutex from another thread while the allocation is made:
// it succeeds only when the checking thread does not hold the mutex.
std::atomic<int> mutex_free_at_hash{-1};
void *probing_allocator(size_t count, size_t size) {
    std::thread other([] {
        const int res = pthread_mutex_trylock(&global_mutex_intern);
        if (res == 0) {
            pthread_mutex_unlock(&global_mutex_intern);
        }
        mutex_free_at_hash = res == 0 ? 1 : 0;
    });
    other.join();
    return std::calloc(count, size);
}

}  // namespace

// Without a work area for crypt_r nothing matches, as when crypt runs out
// of memory; with one again the password matches.
TEST_F(BasicUser, NoWorkAreaNoMatch) {
    http_auth::crypt_work_allocator = no_memory;
    EXPECT_EQ(http_auth::is_valid_basic_user("md5_user", "m5pass"), nullptr);
    EXPECT_EQ(http_auth::is_valid_basic_user("nobody", "m5pass"), nullptr);
    http_auth::crypt_work_allocator = std::calloc;
    EXPECT_NE(http_auth::is_valid_basic_user("md5_user", "m5pass"), nullptr);
}

// The hash runs without the library mutex, for known and unknown users, so
// a slow hash does not hold up other requests.
TEST_F(BasicUser, HashRunsWithoutTheMutex) {
    http_auth::crypt_work_allocator = probing_allocator;
    for (const char *user : {"yes_user", "nobody"}) {
        SCOPED_TRACE(user);
        mutex_free_at_hash = -1;
        http_auth::is_valid_basic_user(user, "y-pass word");
        EXPECT_EQ(mutex_free_at_hash.load(), 1);
    }
    http_auth::crypt_work_allocator = std::calloc;
}

TEST(IsValidBasicUserDeathTest, ArgumentsMustNotBeNull) {
    EXPECT_DEATH(http_auth::is_valid_basic_user(nullptr, "pw"), "Assertion `user_name' failed");
    EXPECT_DEATH(http_auth::is_valid_basic_user("user", nullptr), "Assertion `password' failed");
}
