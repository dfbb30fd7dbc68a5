// SPDX-License-Identifier: MIT
// Basic answers do not tell by their time which accounts exist or are
// locked: every refused login costs one hash of the cost a wrong password
// costs, the account's own method where its field shows one, else the
// method most accounts of the list use. Times are compared as ratios of
// the fastest of several runs taken in one run, the cases interleaved;
// a table that does not hold is measured again (more runs only bring each
// case nearer its own cost), so that a loaded machine does not fail it
// while a refusal without a hash (a hundredth of the time) always does.
// Under a sanitizer the wall time says little: the method and cost each
// refusal is hashed with are compared instead.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"
#include "user_list.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BASIC_TIMING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BASIC_TIMING_SANITIZED 1
#endif
#endif
#ifndef BASIC_TIMING_SANITIZED
#define BASIC_TIMING_SANITIZED 0
#endif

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

// The part of a crypt setting that decides its cost: the method and, where
// the method has one, its cost field ("$y$j9T$", "$6$rounds=9000$", "$6$").
std::string method_and_cost(std::string_view setting) {
    if (setting.size() < 3 || setting[0] != '$') {
        return std::string(setting.substr(0, 2));  // DES: no method field
    }
    const size_t id_end = setting.find('$', 1);
    if (id_end == std::string_view::npos) {
        return std::string(setting);
    }
    const std::string_view id = setting.substr(1, id_end - 1);
    const size_t field_end = setting.find('$', id_end + 1);
    const std::string_view field = setting.substr(id_end + 1, field_end - id_end - 1);
    const bool has_cost = id == "y" || id == "gy" || id == "7" || id == "2a" || id == "2b" ||
                          id == "2y" || field.rfind("rounds=", 0) == 0;
    return std::string(setting.substr(0, has_cost ? field_end + 1 : id_end + 1));
}

// The setting a refused login of user is hashed with: the account's own
// hash where its field holds one, else what the library chose for it.
std::string refusal_setting(const std::string &user) {
    pthread_mutex_lock(&global_mutex_intern);
    const user_entry *entry = find_user_intern(user.c_str());
    const char *setting = entry != nullptr && entry->password[0] == '$'
                              ? entry->password
                              : http_auth::refused_login_setting(entry);
    std::string result = method_and_cost(setting != nullptr ? setting : "");
    pthread_mutex_unlock(&global_mutex_intern);
    return result;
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

struct TimingCase {
    const char *name;
    const char *user;
    std::string header;
    const char *reference;  // the case whose time this one must match
};

const std::vector<TimingCase> &timing_cases() {
    static const std::vector<TimingCase> cases = {
        {"wrong password, yescrypt", "yes1", basic_header("yes1", "wrong"), nullptr},
        {"wrong password, SHA-512", "sha", basic_header("sha", "wrong"), nullptr},
        {"unknown user", "nobody", basic_header("nobody", "pw"), "wrong password, yescrypt"},
        {"locked yescrypt", "locked_yes", basic_header("locked_yes", "pw"),
         "wrong password, yescrypt"},
        {"locked SHA-512", "locked_sha", basic_header("locked_sha", "pw"),
         "wrong password, SHA-512"},
        {"locked in /etc/passwd, SHA-512", "passwd_locked", basic_header("passwd_locked", "pw"),
         "wrong password, SHA-512"},
        {"!", "bang", basic_header("bang", "pw"), "wrong password, yescrypt"},
        {"*", "star", basic_header("star", "pw"), "wrong password, yescrypt"},
        {"empty shadow field", "empty", basic_header("empty", "pw"), "wrong password, yescrypt"},
        {"empty /etc/passwd field", "passwd_empty", basic_header("passwd_empty", ""),
         "wrong password, yescrypt"},
        {"missing shadow record", "no_record", basic_header("no_record", "pw"),
         "wrong password, yescrypt"},
        {"expired account", "expired", basic_header("expired", "pw"), "wrong password, yescrypt"},
        {"password change required", "must_change", basic_header("must_change", "pw"),
         "wrong password, yescrypt"},
    };
    return cases;
}

const TimingCase &case_named(const char *name) {
    for (const auto &c : timing_cases()) {
        if (std::string(c.name) == name) {
            return c;
        }
    }
    ADD_FAILURE() << "no case " << name;
    return timing_cases().front();
}

using Times = std::map<std::string, std::vector<double>>;

// Adds rounds runs of every case, interleaved, to times (microseconds).
void measure(Times &times, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        for (const auto &c : timing_cases()) {
            const auto start = std::chrono::steady_clock::now();
            const http_auth_result res = login(c.header);
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            ASSERT_EQ(res, http_auth_bad_user_name) << c.name;
            times[c.name].push_back(took.count());
        }
    }
}

// Generous for a shared machine; a refusal without a hash costs about a
// hundredth, a hash of the wrong method a tenth or ten times as much.
constexpr double kLowest = 0.75;
constexpr double kHighest = 1.33;
// The two methods differ enough for the table to tell them apart.
constexpr double kMethodsApart = 1.5;

double ratio_to_reference(const Times &times, const TimingCase &c) {
    return fastest(times.at(c.name)) / fastest(times.at(c.reference));
}

bool table_holds(const Times &times) {
    if (fastest(times.at("wrong password, yescrypt")) /
            fastest(times.at("wrong password, SHA-512")) <=
        kMethodsApart) {
        return false;
    }
    for (const auto &c : timing_cases()) {
        if (c.reference != nullptr) {
            const double ratio = ratio_to_reference(times, c);
            if (ratio <= kLowest || ratio >= kHighest) {
                return false;
            }
        }
    }
    return true;
}

TEST_F(BasicTiming, RefusedLoginsCostWhatAWrongPasswordCosts) {
    if (BASIC_TIMING_SANITIZED) {
        // Each refusal must be hashed with the method and cost of its
        // reference; the times are not compared.
        EXPECT_EQ(refusal_setting("yes1").rfind("$y$", 0), 0u) << refusal_setting("yes1");
        EXPECT_EQ(refusal_setting("sha"), "$6$");
        for (const auto &c : timing_cases()) {
            if (c.reference != nullptr) {
                EXPECT_EQ(refusal_setting(c.user), refusal_setting(case_named(c.reference).user))
                    << c.name;
            }
        }
        for (const auto &c : timing_cases()) {
            EXPECT_EQ(login(c.header), http_auth_bad_user_name) << c.name;
        }
        std::printf("sanitizer build: the methods chosen were compared, not the times\n");
        return;
    }
    Times times;
    measure(times, 1);  // warms up
    times.clear();
    constexpr int kRounds = 9;
    constexpr int kTries = 4;
    int tries = 0;
    do {
        measure(times, kRounds);
        ++tries;
    } while (!table_holds(times) && tries < kTries);
    std::printf("%d x %d runs of each case\n", tries, kRounds);
    const double yescrypt = fastest(times["wrong password, yescrypt"]);
    const double sha512 = fastest(times["wrong password, SHA-512"]);
    EXPECT_GT(yescrypt / sha512, kMethodsApart) << yescrypt << " us vs " << sha512 << " us";
    for (const auto &c : timing_cases()) {
        if (c.reference == nullptr) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const double ratio = ratio_to_reference(times, c);
        std::printf("%-32s %8.0f us  ratio %.3f\n", c.name, fastest(times[c.name]), ratio);
        EXPECT_GT(ratio, kLowest) << fastest(times[c.name]) << " us";
        EXPECT_LT(ratio, kHighest) << fastest(times[c.name]) << " us";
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
