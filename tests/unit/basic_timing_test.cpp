// SPDX-License-Identifier: MIT
// Basic answers do not tell by their time which accounts exist or are
// locked: every refused login costs one hash of the cost a wrong password
// costs, the account's own method where its field shows one, else the
// method most accounts of the list use. Times are compared as ratios of
// the fastest of several runs taken in one run, the cases interleaved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base64.h"
#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

constexpr long kDay = 24L * 60 * 60;
long today() { return static_cast<long>(std::time(nullptr) / kDay); }

std::string basic_header(const std::string &user, const std::string &password) {
    const std::string plain = user + ":" + password;
    char encoded[1024];
    const int n = base64_encode_intern(encoded, sizeof encoded,
                                       reinterpret_cast<const unsigned char *>(plain.data()),
                                       plain.size());
    return std::string("Basic ") + std::string(encoded, n > 0 ? static_cast<size_t>(n) : 0);
}

// name:password:lastchg:min:max:warn:inactive:expire:reserved (shadow(5)).
std::string shadow_record(const std::string &user, const std::string &field,
                          const std::string &lastchg = "19000", const std::string &expire = "") {
    return user + ":" + field + ":" + lastchg + ":0:99999:7::" + expire + ":";
}

http_auth_result login(const std::string &header) {
    char user[129];
    char info[64];
    int scheme = 0;
    return http_auth_server_auth_request(header.c_str(), "GET", "/", user, sizeof user, &scheme,
                                         info, sizeof info);
}

// The fastest of the runs: the hash's own cost, least disturbed by the
// other work of a loaded machine.
double fastest(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

class BasicTiming : public ::testing::Test {
protected:
    void SetUp() override {
        // Most accounts use yescrypt; one uses SHA-512, which costs less.
        const std::string yes = crypt_hash("pw", "$y$");
        const std::string sha = crypt_hash("pw", "$6$");
        write_passwd({passwd_line("yes1", "x"), passwd_line("yes2", "x"), passwd_line("yes3", "x"),
                      passwd_line("sha", "x"), passwd_line("locked_yes", "x"),
                      passwd_line("locked_sha", "x"), passwd_line("bang", "x"),
                      passwd_line("star", "x"), passwd_line("empty", "x"),
                      passwd_line("no_record", "x"), passwd_line("expired", "x"),
                      passwd_line("must_change", "x"), passwd_line("passwd_empty", ""),
                      passwd_line("passwd_locked", "!" + crypt_hash("pw", "$6$"))});
        std::string shadow;
        for (const std::string &line :
             {shadow_record("yes1", yes), shadow_record("yes2", crypt_hash("pw", "$y$")),
              shadow_record("yes3", crypt_hash("pw", "$y$")), shadow_record("sha", sha),
              shadow_record("locked_yes", "!" + crypt_hash("pw", "$y$")),
              shadow_record("locked_sha", "!" + crypt_hash("pw", "$6$")),
              shadow_record("bang", "!"), shadow_record("star", "*"), shadow_record("empty", ""),
              shadow_record("expired", crypt_hash("pw", "$y$"), "19000", std::to_string(today() - 1)),
              shadow_record("must_change", crypt_hash("pw", "$y$"), "0")}) {
            shadow += line + "\n";
        }
        write_file("/etc/shadow", shadow, 0640);
        write_config("AUTHENTICATION_POLICY=basic\nTRACE=no\n");
        ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    }
    void TearDown() override { http_auth_close_server(); }
};

TEST_F(BasicTiming, RefusedLoginsCostWhatAWrongPasswordCosts) {
    const struct {
        const char *name;
        std::string header;
        const char *reference;  // the case whose time this one must match
    } cases[] = {
        {"wrong password, yescrypt", basic_header("yes1", "wrong"), nullptr},
        {"wrong password, SHA-512", basic_header("sha", "wrong"), nullptr},
        {"unknown user", basic_header("nobody", "pw"), "wrong password, yescrypt"},
        {"locked yescrypt", basic_header("locked_yes", "pw"), "wrong password, yescrypt"},
        {"locked SHA-512", basic_header("locked_sha", "pw"), "wrong password, SHA-512"},
        {"locked in /etc/passwd, SHA-512", basic_header("passwd_locked", "pw"),
         "wrong password, SHA-512"},
        {"!", basic_header("bang", "pw"), "wrong password, yescrypt"},
        {"*", basic_header("star", "pw"), "wrong password, yescrypt"},
        {"empty shadow field", basic_header("empty", "pw"), "wrong password, yescrypt"},
        {"empty /etc/passwd field", basic_header("passwd_empty", ""), "wrong password, yescrypt"},
        {"missing shadow record", basic_header("no_record", "pw"), "wrong password, yescrypt"},
        {"expired account", basic_header("expired", "pw"), "wrong password, yescrypt"},
        {"password change required", basic_header("must_change", "pw"),
         "wrong password, yescrypt"},
    };
    std::map<std::string, std::vector<double>> times;
    constexpr int kRounds = 9;
    for (int round = 0; round < kRounds + 1; ++round) {
        for (const auto &c : cases) {
            const auto start = std::chrono::steady_clock::now();
            const http_auth_result res = login(c.header);
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            ASSERT_EQ(res, http_auth_bad_user_name) << c.name;
            if (round > 0) {  // the first round warms up
                times[c.name].push_back(took.count());
            }
        }
    }
    // The two methods differ enough for the table to tell them apart.
    const double yescrypt = fastest(times["wrong password, yescrypt"]);
    const double sha512 = fastest(times["wrong password, SHA-512"]);
    EXPECT_GT(yescrypt / sha512, 1.5) << yescrypt << " us vs " << sha512 << " us";
    for (const auto &c : cases) {
        if (c.reference == nullptr) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const double ratio = fastest(times[c.name]) / fastest(times[c.reference]);
        std::printf("%-32s %8.0f us  ratio %.3f\n", c.name, fastest(times[c.name]), ratio);
        // Generous for a shared machine; a refusal without a hash costs
        // about a hundredth.
        EXPECT_GT(ratio, 0.75) << fastest(times[c.name]) << " us";
        EXPECT_LT(ratio, 1.33) << fastest(times[c.name]) << " us";
    }
}

// Without any hash in the list the system's default method is the cost.
TEST(BasicTimingNoHashes, UnknownUserCostsAHashOfTheDefaultMethod) {
    write_passwd({passwd_line("star", "*"), passwd_line("empty", "")});
    write_config("AUTHENTICATION_POLICY=basic\nTRACE=no\n");
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    std::vector<double> unknown;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(login(basic_header("nobody", "pw")), http_auth_bad_user_name);
        unknown.push_back(std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - start)
                              .count());
    }
    // A hash of any method of the system default (yescrypt or SHA-512)
    // takes well over the 100 us of an answer without one.
    EXPECT_GT(fastest(unknown), 300.0);
    http_auth_close_server();
}

}  // namespace
