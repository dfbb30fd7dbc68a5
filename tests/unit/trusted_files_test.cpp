// SPDX-License-Identifier: MIT
// The files that decide who gets in (the configuration file, /etc/passwd,
// /etc/shadow, the digest password file) on a read-only root whose fixed
// paths are symbolic links into writable storage: the links are followed,
// and what they lead to is used only when it is a regular file that only
// root or this process's user can change (the digest password file: any
// regular file). Everything else is refused with a log line naming the
// path and the reason, without blocking on a FIFO.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

constexpr const char kShadowPath[] = "/etc/shadow";
// The writable storage the links of the read-only root point into.
constexpr const char kStore[] = "/run/rw";

// RFC 4648 Base64 of "alice:secret".
const char kBasicGood[] = "Basic YWxpY2U6c2VjcmV0";

std::string stored_path(const char *fixed) {
    const std::string path = fixed;
    return std::string(kStore) + "/" + path.substr(path.rfind('/') + 1);
}

// Writes content into the store and links the fixed path to it.
void write_linked(const char *fixed, const std::string &content, mode_t mode = 0644) {
    const std::string target = stored_path(fixed);
    remove_file(fixed);
    write_file(fixed, "");  // makes the fixed path's directory
    remove_file(fixed);
    remove_file(target);
    write_file(target, content, mode);
    ASSERT_EQ(symlink(target.c_str(), fixed), 0) << fixed;
}

// alice: Basic through her /etc/shadow record, Digest through the digest
// password file; every file a link into the store.
void write_linked_layout() {
    write_linked(kConfigPath, "AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n");
    write_linked(kPasswdPath, passwd_line(kUser, "x") + "\n");
    write_linked(kShadowPath, kUser + ":" + crypt_hash(kPassword, "$6$") + ":19000:0:99999:7:::\n",
                 0640);
    write_linked(kDigestPath, digest_line(kUser, get_realm_string_intern(), kPassword) + "\n",
                 0600);
}

http_auth_result check(const std::string &header) {
    char user[129];
    char info[600];
    int scheme = 0;
    return http_auth_server_auth_request(header.c_str(), "GET", "/dir/index.html", user,
                                         sizeof user, &scheme, info, sizeof info);
}

http_auth_result digest_login() {
    DigestClient client;
    client.nonce = issue_nonce();
    return check(client.header());
}

TEST(TrustedFiles, ReadOnlyRootWithLinkedFilesServesBothSchemes) {
    write_linked_layout();
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_EQ(digest_login(), http_auth_ok);
    // Re-reads go through the links too.
    http_auth_server_read_password_file();
    http_auth_server_read_policy();
    EXPECT_EQ(check(kBasicGood), http_auth_ok);
    EXPECT_EQ(digest_login(), http_auth_ok);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    http_auth_close_server();
}

enum class Plant { foreign_owner, writable_by_others, writable_by_group, fifo, directory };

// Replaces the store's file behind the fixed path's link.
void plant(const char *fixed, Plant what) {
    const std::string target = stored_path(fixed);
    const std::string content = read_file(target);
    remove_file(target);
    switch (what) {
        case Plant::foreign_owner:
            write_file(target, content, 0644);
            ASSERT_EQ(chown(target.c_str(), 1234, 1234), 0);
            break;
        case Plant::writable_by_others:
            write_file(target, content, 0646);
            break;
        case Plant::writable_by_group:
            write_file(target, content, 0664);
            break;
        case Plant::fifo:
            ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
            break;
        case Plant::directory:
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
            break;
    }
}

struct Outcome {
    http_auth_result start;
    http_auth_result basic;
    http_auth_result digest;
};

// Start-up and one login of each scheme in a child (with an alarm: a
// reader that waited on a FIFO is killed, not waited for).
Outcome start_and_log_in() {
    Outcome outcome{};
    const int code = run_in_child([] {
        alarm(20);
        const http_auth_result start = http_auth_init_server(1);
        const bool basic = check(kBasicGood) == http_auth_ok;
        const bool digest = digest_login() == http_auth_ok;
        return (start == http_auth_ok ? 0 : 1) | (basic ? 0 : 2) | (digest ? 0 : 4);
    });
    outcome.start = (code & 1) != 0 || code < 0 ? http_auth_fatal : http_auth_ok;
    outcome.basic = (code & 2) != 0 || code < 0 ? http_auth_bad_user_name : http_auth_ok;
    outcome.digest = (code & 4) != 0 || code < 0 ? http_auth_bad_credentials : http_auth_ok;
    return outcome;
}

const std::string kOwner = ": it is owned by neither root nor this process's user.";
const std::string kWritable = ": group or others may write it.";

TEST(TrustedFiles, UntrustedTargetsAreRefusedWithTheirReasons) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root in the sandbox";
    }
    const bool fails = false;
    const bool works = true;
    const struct {
        const char *fixed;
        Plant what;
        const char *name;
        std::string message;
        bool starts;
        bool basic;
        bool digest;
    } cases[] = {
        {kConfigPath, Plant::foreign_owner, "config of another user",
         std::string("Refusing ") + kConfigPath + kOwner, fails, fails, fails},
        {kConfigPath, Plant::writable_by_others, "config others may write",
         std::string("Refusing ") + kConfigPath + kWritable, fails, fails, fails},
        {kConfigPath, Plant::writable_by_group, "config the group may write",
         std::string("Refusing ") + kConfigPath + kWritable, fails, fails, fails},
        {kConfigPath, Plant::fifo, "config fifo",
         std::string(kConfigPath) + " is not a regular file; not read.", fails, fails, fails},
        {kConfigPath, Plant::directory, "config directory",
         std::string(kConfigPath) + " is not a regular file; not read.", fails, fails, fails},
        {kPasswdPath, Plant::foreign_owner, "passwd of another user",
         std::string("Refusing ") + kPasswdPath + kOwner, fails, fails, fails},
        {kPasswdPath, Plant::writable_by_others, "passwd others may write",
         std::string("Refusing ") + kPasswdPath + kWritable, fails, fails, fails},
        {kPasswdPath, Plant::fifo, "passwd fifo",
         std::string(kPasswdPath) + " is not a regular file.", fails, fails, fails},
        {kPasswdPath, Plant::directory, "passwd directory",
         std::string(kPasswdPath) + " is not a regular file.", fails, fails, fails},
        // Only the shadowed account loses Basic; the server starts.
        {kShadowPath, Plant::foreign_owner, "shadow of another user",
         std::string("Refusing ") + kShadowPath + kOwner, works, fails, works},
        {kShadowPath, Plant::writable_by_others, "shadow others may write",
         std::string("Refusing ") + kShadowPath + kWritable, works, fails, works},
        {kShadowPath, Plant::fifo, "shadow fifo",
         std::string(kShadowPath) + " is not a regular file.", works, fails, works},
        {kShadowPath, Plant::directory, "shadow directory",
         std::string(kShadowPath) + " is not a regular file.", works, fails, works},
        // The digest password file keeps its own rules: any regular file.
        {kDigestPath, Plant::foreign_owner, "digest file of another user", "", works, works,
         works},
        {kDigestPath, Plant::writable_by_others, "digest file others may write", "", works, works,
         works},
        {kDigestPath, Plant::fifo, "digest fifo",
         std::string(kDigestPath) + " is not a regular file.", fails, works, fails},
        {kDigestPath, Plant::directory, "digest directory",
         std::string(kDigestPath) + " is not a regular file.", fails, works, fails},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_linked_layout();
        plant(c.fixed, c.what);
        SyslogCapture log;
        const Outcome outcome = start_and_log_in();
        EXPECT_EQ(outcome.start == http_auth_ok, c.starts);
        if (c.starts || std::string(c.fixed) == kDigestPath) {
            EXPECT_EQ(outcome.basic == http_auth_ok, c.basic);
            EXPECT_EQ(outcome.digest == http_auth_ok, c.digest);
        }
        if (c.message.empty()) {
            EXPECT_TRUE(log.messages().empty()) << log.dump();
        } else {
            EXPECT_TRUE(log.contains(3, c.message)) << log.dump();
        }
        rmdir(stored_path(c.fixed).c_str());
    }
}

// A link straight to a FIFO or a directory (no store in between) is refused
// the same way, at once.
TEST(TrustedFiles, PlantedFifoAtTheFixedPathIsNotWaitedOn) {
    for (const char *fixed : {kConfigPath, kPasswdPath}) {
        SCOPED_TRACE(fixed);
        write_linked_layout();
        remove_file(fixed);
        ASSERT_EQ(mkfifo(fixed, 0644), 0);
        SyslogCapture log;
        EXPECT_EQ(start_and_log_in().start, http_auth_fatal);
        EXPECT_TRUE(log.contains_prefix(3, fixed)) << log.dump();
        remove_file(fixed);
    }
}

// A process of another user (a web server's own account) trusts files of
// its own user as well as root's.
TEST(TrustedFiles, FilesOfTheProcessUserAreTrusted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the user needs root in the sandbox";
    }
    write_linked_layout();
    for (const char *fixed : {kConfigPath, kPasswdPath, kShadowPath, kDigestPath}) {
        ASSERT_EQ(chown(stored_path(fixed).c_str(), 4321, 4321), 0);
    }
    // The nonce directory as boot would make it for the server's user.
    mkdir(kNonceDir, 0700);
    ASSERT_EQ(chown(kNonceDir, 4321, 4321), 0);
    // The test client's MD5 (md5sum) works through temporary files in /run.
    ASSERT_EQ(chmod("/run", 01777), 0);
    SyslogCapture log;
    const int res = run_in_child([] {
        if (setgroups(0, nullptr) != 0 || setresgid(4321, 4321, 4321) != 0 || setresuid(4321, 4321, 4321) != 0) {
            return 100;
        }
        alarm(20);
        if (http_auth_init_server(1) != http_auth_ok) {
            return 1;
        }
        return (check(kBasicGood) == http_auth_ok ? 0 : 2) | (digest_login() == http_auth_ok ? 0 : 4);
    });
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
}

}  // namespace
