// SPDX-License-Identifier: MIT
// Server start and stop, the exit handler, and the re-read of the password
// files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

const std::string kAlice = "alice";

// Writes the three files that a start reads but starts nothing, so a test can remove or replace
// one of them before it calls http_auth_init_server. Both password files give alice the password
// "secret", and the policy allows both schemes.
void write_server_files() {
    write_passwd({passwd_line(kAlice, crypt_hash("secret", "$1$"))});
    write_digest_file({digest_line(kAlice, get_realm_string_intern(), "secret")});
    write_config("AUTHENTICATION_POLICY=basic_digest\n");
}

// Compares whole lines, not parts of them: "[alice] " matches only with its trailing space and
// nothing after it.
int count_lines(const std::vector<std::string> &lines, const std::string &text) {
    int n = 0;
    for (const auto &line : lines) {
        n += line == text ? 1 : 0;
    }
    return n;
}

// The shared library of this build: it lies beside or above the test
// executable's directory.
std::string find_shared_library() {
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, so the string below is built from the returned length n.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "";
    }
    std::string dir(exe, static_cast<size_t>(n));
    // The first pass strips the executable's own name, so four passes try its directory and up to
    // three above it. For /b/tests/unit/t these are /b/tests/unit, /b/tests, /b and the root. The
    // test for '/' ends the walk once nothing is left to strip.
    for (int up = 0; up < 4 && dir.find('/') != std::string::npos; ++up) {
        dir = dir.substr(0, dir.rfind('/'));
        std::string candidate = dir + "/libhttp_auth.so.1";
        if (file_exists(candidate)) {
            return candidate;
        }
    }
    return "";
}

}  // namespace

TEST(InitServer, StartsAndTraces) {
    write_server_files();
    SyslogCapture log;
    StderrCapture err;
    EXPECT_EQ(http_auth_init_server(0), http_auth_ok);
    EXPECT_EQ(http_auth::gl_init_done, 1);
    auto lines = err.lines();
    EXPECT_EQ(trace_messages(lines, "http_auth_init_server"),
              (std::vector<std::string>{"Enter", "Leave. No error."}));
    EXPECT_EQ(trace_messages(lines, "define_users"),
              std::vector<std::string>{"Leave. Return NO_ERROR"});
    // Building the user list traces one such line for alice, so a count of 1 means that the start
    // built the list once.
    EXPECT_EQ(count_lines(lines, "[alice] "), 1) << err.text();
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    EXPECT_NE(find_user_intern("alice"), nullptr);
    EXPECT_GE(find_digest_user_intern("alice"), 0);
}

// With all three files gone, any attempt to read one would fail or leave a trace. The result ok
// and just two trace lines show that a call on a started server returns early, here even with
// another argument than the first call had.
TEST(InitServer, SecondCallReadsNothing) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    remove_file(kPasswdPath);
    remove_file(kConfigPath);
    remove_file(kDigestPath);
    SyslogCapture log;
    StderrCapture err;
    EXPECT_EQ(http_auth_init_server(1), http_auth_ok);
    auto lines = err.lines();
    EXPECT_EQ(lines.size(), 2u) << err.text();
    EXPECT_EQ(trace_messages(lines, "http_auth_init_server"),
              (std::vector<std::string>{"Enter", "Leave. No error."}));
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    EXPECT_NE(find_user_intern("alice"), nullptr);
}

// All three cases return http_auth_fatal, so the result alone does not tell whether the server
// side is up. Without the digest file it is: gl_init_done stays 1 and only Digest logins fail.
TEST(InitServer, FailurePaths) {
    const struct {
        const char *name;
        const char *missing;
        const char *message;
        int started;
    } cases[] = {
        {"user list", kPasswdPath,
         "Fatal error while initializing http_auth lib. Could not initialize user list. Closing "
         "authentication server.",
         0},
        {"configuration", kConfigPath,
         "Fatal error while initializing http_auth lib. Configuration error.", 0},
        {"digest cache", kDigestPath,
         "Could not read the digest password file at start-up: Digest logins fail until it is "
         "read again; Basic keeps working.",
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A server side still started would make http_auth_init_server return ok without reading
        // anything. The call stands before the StderrCapture so that its own traces are not
        // counted among the close traces expected below.
        http_auth_close_server();
        write_server_files();
        remove_file(c.missing);
        SyslogCapture log;
        StderrCapture err;
        EXPECT_EQ(http_auth_init_server(0), http_auth_fatal);
        EXPECT_EQ(http_auth::gl_init_done, c.started);
        // Level 3 is LOG_ERR of syslog.
        EXPECT_TRUE(log.contains(3, c.message)) << log.dump();
        auto lines = err.lines();
        EXPECT_EQ(trace_messages(lines, "http_auth_init_server").back(), "Leave. Fatal error.");
        // Each failure closes the server side.
        EXPECT_EQ(trace_messages(lines, "http_auth_close_server"),
                  (std::vector<std::string>{"Enter", "Leave"}));
        if (c.started == 0) {
            char info[64];
            // These are alice's valid credentials, so the refusal comes from the server side being
            // down and not from the password check.
            EXPECT_EQ(http_auth_server_auth_user("Basic YWxpY2U6c2VjcmV0", "GET", info, sizeof info),
                      http_auth_not_initialized);
        }
    }
}

// A failed start must leave gl_init_done at 0; otherwise the second call would return early and
// never see the new configuration. The two password files are still in place from the first
// attempt.
TEST(InitServer, RetryAfterAFailedStart) {
    write_server_files();
    remove_file(kConfigPath);
    ASSERT_EQ(http_auth_init_server(0), http_auth_fatal);
    write_config("AUTHENTICATION_POLICY=digest\n");
    EXPECT_EQ(http_auth_init_server(0), http_auth_ok);
    EXPECT_EQ(http_auth::gl_init_done, 1);
    EXPECT_EQ(http_auth::gl_digest_allowed, 1);
}

TEST(CloseServer, EndsAndAllowsAFreshStart) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    EXPECT_EQ(http_auth_close_server(), http_auth_ok);
    EXPECT_EQ(http_auth::gl_init_done, 0);
    // The digest cache is emptied by the close itself, unlike the user list, which the exit
    // handler test below still finds afterwards.
    EXPECT_EQ(find_digest_user_intern("alice"), -1);
    EXPECT_EQ(http_auth_close_server(), http_auth_ok);
    // bob is new in the file, so finding him after the restart proves that the kept user list was
    // replaced. The digest file is unchanged, which is why alice is expected back in the cache.
    write_passwd({passwd_line(kAlice, "x"), passwd_line("bob", "x")});
    EXPECT_EQ(http_auth_init_server(0), http_auth_ok);
    EXPECT_NE(find_user_intern("bob"), nullptr);
    EXPECT_GE(find_digest_user_intern("alice"), 0);
}

TEST(ExitHandler, ReleasesTheUserList) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    http_auth_close_server();
    // An explicit close keeps the list for the next start-up to replace.
    EXPECT_NE(find_user_intern("alice"), nullptr);
    StderrCapture err;
    // Called directly here, as at process exit. It also has to work after an explicit close, when
    // only the user list is left to free.
    http_auth::close_server();
    EXPECT_EQ(find_user_intern("alice"), nullptr);
    EXPECT_EQ(http_auth::gl_init_done, 0);
    EXPECT_EQ(trace_messages(err.lines(), "close_server"), (std::vector<std::string>{"Enter", "Leave"}));
}

TEST(ExitHandler, RunsAtProcessExit) {
    write_server_files();
    StderrCapture err;
    // std::exit runs the registered handlers in the child, and their traces reach the capture set
    // up before it. A failed start gives 1 instead of 0, so it is not mistaken for a missing
    // handler.
    int res = run_in_child([] {
        if (http_auth_init_server(0) != http_auth_ok) {
            return 1;
        }
        std::fflush(stderr);
        std::exit(0);
    });
    EXPECT_EQ(res, 0);
    auto lines = err.lines();
    EXPECT_EQ(trace_messages(lines, "close_server"), (std::vector<std::string>{"Enter", "Leave"}))
        << err.text();
    // Nothing in the child calls http_auth_close_server itself, so this pair shows that the
    // handler closes the server side through it.
    EXPECT_EQ(trace_messages(lines, "http_auth_close_server"),
              (std::vector<std::string>{"Enter", "Leave"}));
}

TEST(ExitHandler, RunsAfterAnExplicitCloseToo) {
    write_server_files();
    StderrCapture err;
    // The return type is spelled out because the body has no return statement to deduce int from;
    // std::exit does not come back.
    int res = run_in_child([]() -> int {
        http_auth_init_server(0);
        http_auth_close_server();
        std::exit(0);
    });
    EXPECT_EQ(res, 0);
    auto lines = err.lines();
    EXPECT_EQ(trace_messages(lines, "close_server"), (std::vector<std::string>{"Enter", "Leave"}));
    // Two messages from the explicit close and two from the handler, which calls it again on a
    // closed server side.
    EXPECT_EQ(trace_messages(lines, "http_auth_close_server").size(), 4u) << err.text();
}

// Both starts fail for lack of the configuration, yet each has registered the handler by then. It
// therefore runs twice at exit and must tolerate finding everything released already.
TEST(ExitHandler, RegisteredOncePerStartAttempt) {
    write_server_files();
    remove_file(kConfigPath);
    StderrCapture err;
    int res = run_in_child([]() -> int {
        http_auth_init_server(0);
        http_auth_init_server(0);
        std::exit(0);
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(trace_messages(err.lines(), "close_server"),
              (std::vector<std::string>{"Enter", "Leave", "Enter", "Leave"}))
        << err.text();
}

TEST(ExitHandler, RunsWhenTheLibraryIsUnloaded) {
    const std::string path = find_shared_library();
    ASSERT_FALSE(path.empty()) << "libhttp_auth.so.1 not found near the test executable";
    write_server_files();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using init_fn = http_auth_result (*)(int);
    auto init = reinterpret_cast<init_fn>(dlsym(handle, "http_auth_init_server"));
    ASSERT_NE(init, nullptr);
    // The loaded copy has state of its own, apart from the linked archive.
    ASSERT_NE(reinterpret_cast<void *>(init), reinterpret_cast<void *>(&http_auth_init_server));
    StderrCapture err;
    EXPECT_EQ(init(0), http_auth_ok);
    // No handler trace before the unload, so the pair found afterwards comes from dlclose. The
    // handler has to run then, because the library's code may be unmapped once dlclose returns.
    EXPECT_EQ(trace_messages(err.lines(), "close_server").size(), 0u);
    EXPECT_EQ(dlclose(handle), 0);
    auto lines = err.lines();
    EXPECT_EQ(trace_messages(lines, "close_server"), (std::vector<std::string>{"Enter", "Leave"}))
        << err.text();
}

// A re-read takes two steps: http_auth_server_read_password_file only notes the request, and the
// next server_check_password_file does the reading and clears it. Until then lookups answer from
// the old data, whatever the files hold.
TEST(PasswordReread, AppliedAtTheNextCheckOnly) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    write_passwd({passwd_line(kAlice, "x"), passwd_line("bob", "x")});
    write_digest_file({digest_line("bob", get_realm_string_intern(), "pw")});
    // Without a trigger nothing is read.
    EXPECT_EQ(http_auth::server_check_password_file(), 0);
    EXPECT_EQ(find_user_intern("bob"), nullptr);
    http_auth_server_read_password_file();
    EXPECT_EQ(find_user_intern("bob"), nullptr);
    EXPECT_EQ(find_digest_user_intern("bob"), -1);
    StderrCapture err;
    EXPECT_EQ(http_auth::server_check_password_file(), 0);
    EXPECT_NE(find_user_intern("bob"), nullptr);
    EXPECT_GE(find_digest_user_intern("bob"), 0);
    // The new digest file names bob alone, so alice's absence shows that the cache is replaced and
    // not merged.
    EXPECT_EQ(find_digest_user_intern("alice"), -1);
    EXPECT_EQ(trace_messages(err.lines(), "server_check_password_file"),
              std::vector<std::string>{"Leave. Return NO_ERROR"});
    // Consumed: the next check reads nothing.
    remove_file(kPasswdPath);
    // With the file gone, a request still pending would give -1 here.
    EXPECT_EQ(http_auth::server_check_password_file(), 0);
    EXPECT_NE(find_user_intern("bob"), nullptr);
}

TEST(PasswordReread, FailuresGiveMinusOne) {
    // A digest password file that cannot be read again is no failure of
    // the server side: the cache keeps serving (see the digest reread test).
    for (const char *missing : {kPasswdPath}) {
        SCOPED_TRACE(missing);
        write_server_files();
        ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
        remove_file(missing);
        http_auth_server_read_password_file();
        StderrCapture err;
        // The result is -1 although the server side stays up: it reports that the re-read failed
        // and remains due, not that serving has ended.
        EXPECT_EQ(http_auth::server_check_password_file(), -1);
        EXPECT_EQ(trace_messages(err.lines(), "server_check_password_file"),
                  std::vector<std::string>{"Leave. Return ERROR_NEG: kept serving, retrying"});
        http_auth_close_server();
    }
}

// One request meets eight checks at once. Whichever thread takes it rebuilds the list, and the
// others must return 0 without building it again.
TEST(PasswordReread, ConcurrentChecksRebuildOnce) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    http_auth_server_read_password_file();
    // Made after the start, whose own "[alice] " line would otherwise raise the count to 2.
    StderrCapture err;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        // The comparison gives 0 or 1, so failures counts the checks that did not return 0.
        threads.emplace_back([&] { failures += http_auth::server_check_password_file() != 0; });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(count_lines(err.lines(), "[alice] "), 1) << err.text();
}

// A rebuild holds the mutex from freeing the old list to the end of the
// new one, so a lookup never sees a user missing or a freed entry.
TEST(PasswordReread, RebuildNeverHidesAUserFromBasicChecks) {
    write_server_files();
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    {
        StderrCapture err;  // keeps the traces of the many rounds out of the log
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (!stop) {
                    // The credentials are valid throughout, so a nullptr can only mean that the
                    // lookup met a list without alice.
                    misses += http_auth::is_valid_basic_user("alice", "secret") == nullptr;
                }
            });
        }
        for (int round = 0; round < 100; ++round) {
            // Each round needs its own request; without it the check would return at once and no
            // rebuild would run against the readers.
            http_auth_server_read_password_file();
            // EXPECT and not ASSERT: an early return would destroy threads that are still
            // joinable, which ends the process through std::terminate.
            EXPECT_EQ(http_auth::server_check_password_file(), 0);
        }
        // Has to come before the joins, since the readers loop until they see it.
        stop = true;
        for (auto &t : readers) {
            t.join();
        }
    }
    EXPECT_EQ(misses, 0);
}
