// SPDX-License-Identifier: MIT
// A digest password file that cannot be read again (gone, a FIFO or a
// directory in its place, a read error) is retried at every request while
// the users loaded before keep serving; its failure is logged once per
// 10 s, not once per request, and the first failure after a load that
// worked is logged at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

// Fewer than the system log socket queues, so that a line per request
// shows as a count, not as a sender blocked on a full queue.
constexpr int kRequests = 8;
const std::string kRereadLine =
    "Could not read the password files again; serving the users loaded before and retrying at "
    "the next request.";

http_auth_result digest_login() {
    DigestClient client;
    client.nonce = issue_nonce();
    char user[129];
    char info[600];
    int scheme = 0;
    return http_auth_server_auth_request(client.header().c_str(), "GET", "/dir/index.html", user,
                                         sizeof user, &scheme, info, sizeof info);
}

void write_users() { write_digest_file({digest_line(kUser, get_realm_string_intern(), kPassword)}); }

struct Fault {
    const char *name;
    std::function<void()> make;
    std::string line;
};

const Fault kFaults[] = {
    {"missing", [] { remove_file(kDigestPath); },
     std::string("Could not open ") + kDigestPath + " as stream. " + std::strerror(ENOENT)},
    {"fifo",
     [] {
         remove_file(kDigestPath);
         ASSERT_EQ(mkfifo(kDigestPath, 0600), 0);
     },
     std::string(kDigestPath) + " is not a regular file."},
    {"directory",
     [] {
         remove_file(kDigestPath);
         ASSERT_EQ(mkdir(kDigestPath, 0700), 0);
     },
     std::string(kDigestPath) + " is not a regular file."},
    // A regular file whose first page gives EIO.
    {"read error",
     [] {
         remove_file(kDigestPath);
         ASSERT_EQ(symlink("/proc/self/mem", kDigestPath), 0);
     },
     std::string("Failed to read ") + kDigestPath + ". " + std::strerror(EIO)},
};

void clear_digest_path() {
    if (rmdir(kDigestPath) != 0) {
        remove_file(kDigestPath);
    }
}

TEST(DigestFileReread, FailureIsLoggedOncePerIntervalWhileTheCacheServes) {
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(fault.name);
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
        fault.make();
        http_auth_server_read_password_file();
        SyslogCapture log;
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_EQ(digest_login(), http_auth_ok);
        }
        // The summary line has a limit of its own, which an earlier case
        // of this process may have used.
        const int summaries = log.count(3, kRereadLine);
        EXPECT_EQ(log.count(3, fault.line), 1) << log.dump();
        EXPECT_LE(summaries, 1) << log.dump();
        EXPECT_EQ(log.messages().size(), 1u + static_cast<size_t>(summaries)) << log.dump();

        // 11 s later, each once more however many requests come.
        log.clear();
        EXPECT_EQ(run_in_future(11,
                                [] {
                                    for (int i = 0; i < 5; ++i) {
                                        digest_login();
                                    }
                                    return 0;
                                }),
                  0);
        EXPECT_EQ(log.count(3, fault.line), 1) << log.dump();
        EXPECT_EQ(log.count(3, kRereadLine), 1) << log.dump();
        http_auth_close_server();
        clear_digest_path();
    }
}

// A load that works ends the quiet spell: the next failure, a second after
// the first one was logged, is logged at once.
TEST(DigestFileReread, FailureAfterAGoodLoadIsLoggedAtOnce) {
    const std::string missing =
        std::string("Could not open ") + kDigestPath + " as stream. " + std::strerror(ENOENT);
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
    SyslogCapture log;
    remove_file(kDigestPath);
    http_auth_server_read_password_file();
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_EQ(log.count(3, missing), 1) << log.dump();

    // The file is back: the retry of the next request loads it quietly.
    write_users();
    log.clear();
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();

    remove_file(kDigestPath);
    http_auth_server_read_password_file();
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_EQ(log.count(3, missing), 1) << log.dump();
    http_auth_close_server();
}

// Updates are an operator's requests: each failure of one is told.
TEST(DigestFileReread, EveryFailedUpdateIsLogged) {
    ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
    remove_file(kDigestPath);
    ASSERT_EQ(mkfifo(kDigestPath, 0600), 0);
    SyslogCapture log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(http_auth_server_update_passwd_digest("bob", "pw", http_auth_passwd_add),
                  http_auth_ok);
    }
    EXPECT_EQ(log.count(3, std::string(kDigestPath) + " is not a regular file."), 3)
        << log.dump();
    http_auth_close_server();
    remove_file(kDigestPath);
}

}  // namespace
