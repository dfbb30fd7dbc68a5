// SPDX-License-Identifier: MIT
// Accounts whose /etc/passwd password field is "x": the hash comes from
// /etc/shadow when the list is loaded; locked, empty and expired accounts
// never match, and a process that may not read the file keeps working.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"
#include "user_list.h"

using namespace testing_support;

namespace {

constexpr const char kShadowPath[] = "/etc/shadow";
constexpr long kDay = 24L * 60 * 60;

// Days since 1970-01-01 UTC, as shadow(5) counts them.
long today() { return static_cast<long>(std::time(nullptr) / kDay); }

// name:password:lastchg:min:max:warn:inactive:expire:reserved (shadow(5)).
std::string shadow_line(const std::string &user, const std::string &field,
                        const std::string &expire = "") {
    return user + ":" + field + ":19000:0:99999:7::" + expire + ":";
}

void write_shadow(const std::vector<std::string> &lines, mode_t mode = 0640) {
    std::string text;
    for (const auto &line : lines) {
        text += line + "\n";
    }
    remove_file(kShadowPath);
    write_file(kShadowPath, text, mode);
    chmod(kShadowPath, mode);
}

bool verifies(const char *user, const char *password) {
    return http_auth::is_valid_basic_user(user, password) != nullptr;
}

// Leaves the calling process without the capabilities that let root read
// any file, so that file modes apply to it as to an ordinary user.
bool drop_dac_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

const std::string kNotPermitted =
    std::string("Could not open /etc/shadow as stream. ") + std::strerror(EACCES);

class Shadow : public ::testing::Test {
protected:
    void TearDown() override {
        http_auth::user_list_clock = std::time;
        http_auth::user_list_strdup = strdup;
        http_auth::user_list_malloc = std::malloc;
    }
};

TEST_F(Shadow, HashesComeFromTheShadowRecordOfShadowedAccounts) {
    const std::string yes = crypt_hash("yes pass", "$y$");
    const std::string sha = crypt_hash("sha:pass", "$6$");
    const std::string own = crypt_hash("own pass", "$6$");
    write_passwd({passwd_line("yes_user", "x"), passwd_line("sha_user", "x"),
                  passwd_line("own_user", own), passwd_line("lost_user", "x")});
    // own_user's field in /etc/passwd is a hash: its shadow record is not
    // used. lost_user has no shadow record at all.
    write_shadow({shadow_line("sha_user", sha), shadow_line("yes_user", yes),
                  shadow_line("own_user", crypt_hash("other", "$6$"))});
    SyslogCapture log;
    StderrCapture err;
    ASSERT_EQ(http_auth::define_users(), 0);

    EXPECT_TRUE(verifies("yes_user", "yes pass"));
    EXPECT_TRUE(verifies("sha_user", "sha:pass"));
    EXPECT_TRUE(verifies("own_user", "own pass"));
    EXPECT_FALSE(verifies("own_user", "other"));
    EXPECT_FALSE(verifies("yes_user", "sha:pass"));
    EXPECT_FALSE(verifies("sha_user", "yes pass"));
    EXPECT_FALSE(verifies("lost_user", "x"));
    EXPECT_FALSE(verifies("lost_user", ""));
    EXPECT_STREQ(find_user_intern("yes_user")->password, yes.c_str());
    EXPECT_STREQ(find_user_intern("sha_user")->password, sha.c_str());
    EXPECT_STREQ(find_user_intern("lost_user")->password, "x");

    // Neither the trace nor the system log shows a hash.
    const std::string text = err.text();
    EXPECT_NE(text.find("[yes_user] "), std::string::npos) << text;
    for (const std::string *hash : {&yes, &sha, &own}) {
        EXPECT_EQ(text.find(hash->substr(hash->size() - 20)), std::string::npos) << text;
    }
    EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST_F(Shadow, LockedEmptyAndExpiredAccountsNeverMatch) {
    const long now = today();
    const struct {
        const char *user;
        std::string field;
        std::string expire;
        bool matches;
    } cases[] = {
        {"locked", "!" + crypt_hash("pw", "$6$"), "", false},
        {"locked_yes", "!" + crypt_hash("pw", "$y$"), "", false},
        {"bang", "!", "", false},
        {"bangs", "!!", "", false},
        {"star", "*", "", false},
        {"empty", "", "", false},
        {"x_again", "x", "", false},
        {"expired_yesterday", crypt_hash("pw", "$y$"), std::to_string(now - 1), false},
        {"expires_today", crypt_hash("pw", "$6$"), std::to_string(now), false},
        {"expired_day_zero", crypt_hash("pw", "$6$"), "0", false},
        {"expires_tomorrow", crypt_hash("pw", "$6$"), std::to_string(now + 1), true},
        {"never_expires", crypt_hash("pw", "$y$"), "", true},
    };
    std::vector<std::string> passwd, shadow;
    for (const auto &c : cases) {
        passwd.push_back(passwd_line(c.user, "x"));
        shadow.push_back(shadow_line(c.user, c.field, c.expire));
    }
    write_passwd(passwd);
    write_shadow(shadow);
    ASSERT_EQ(http_auth::define_users(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(verifies(c.user, "pw"), c.matches);
        for (const char *guess : {"", "!", "*", "x", "*0"}) {
            EXPECT_FALSE(verifies(c.user, guess)) << guess;
        }
        if (!c.matches) {
            // The hash of a locked account is not kept at all.
            EXPECT_STREQ(find_user_intern(c.user)->password, "!");
        }
    }
}

// A server that runs across an account's expiry day refuses the account
// from that day on, without a re-read.
TEST_F(Shadow, AnAccountExpiresWhileTheListIsInUse) {
    write_passwd({passwd_line("temp", "x"), passwd_line("staff", "x")});
    write_shadow({shadow_line("temp", crypt_hash("pw", "$6$"), std::to_string(today() + 2)),
                  shadow_line("staff", crypt_hash("pw", "$6$"))});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("temp", "pw"));
    http_auth::user_list_clock = [](time_t *) { return std::time(nullptr) + kDay; };
    EXPECT_TRUE(verifies("temp", "pw"));
    http_auth::user_list_clock = [](time_t *) { return std::time(nullptr) + 2 * kDay; };
    EXPECT_FALSE(verifies("temp", "pw"));
    EXPECT_TRUE(verifies("staff", "pw"));
    // Once expired, it stays refused even if the clock is set back.
    http_auth::user_list_clock = std::time;
    EXPECT_FALSE(verifies("temp", "pw"));
}

TEST_F(Shadow, RereadTakesUpChangedShadowRecords) {
    write_passwd({passwd_line("carol", "x")});
    write_shadow({shadow_line("carol", crypt_hash("old", "$y$"))});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("carol", "old"));
    write_shadow({shadow_line("carol", crypt_hash("new", "$y$"))});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_FALSE(verifies("carol", "old"));
    EXPECT_TRUE(verifies("carol", "new"));
    write_shadow({shadow_line("carol", "!" + crypt_hash("new", "$y$"))});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_FALSE(verifies("carol", "new"));
}

// Duplicate names: every passwd record of the name gets the first shadow
// record's hash. Malformed lines are skipped; a record longer than the
// reader's first buffer is read all the same.
TEST_F(Shadow, DuplicatesMalformedLinesAndLongRecords) {
    write_passwd({passwd_line("dave", "x"), passwd_line("erin", "x"), passwd_line("dave", "x")});
    write_shadow({"this line is no shadow record", shadow_line("long", std::string(5000, 'a')),
                  shadow_line("dave", crypt_hash("first", "$6$")),
                  shadow_line("dave", crypt_hash("second", "$6$")),
                  shadow_line("erin", crypt_hash("erin pw", "$y$"))});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("dave", "first"));
    EXPECT_FALSE(verifies("dave", "second"));
    EXPECT_TRUE(verifies("erin", "erin pw"));
    const user_entry *first = find_user_intern("dave");
    ASSERT_NE(first, nullptr);
    const user_entry *second = first->next->next;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->user_name, "dave");
    EXPECT_STREQ(second->password, first->password);
}

// Without shadowed accounts the file is not opened at all: a server whose
// accounts carry their hashes in /etc/passwd logs nothing.
TEST_F(Shadow, NotReadWithoutShadowedAccounts) {
    write_passwd({passwd_line("frank", crypt_hash("pw", "$6$"))});
    mkfifo(kShadowPath, 0600);
    SyslogCapture log;
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("frank", "pw"));
    EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST_F(Shadow, MissingShadowIsLoggedOnceAndOnlyShadowedAccountsFail) {
    const std::string hash = crypt_hash("pw", "$6$");
    write_passwd({passwd_line("root", "x"), passwd_line("grace", hash)});
    remove_file(kShadowPath);
    SyslogCapture log;
    ASSERT_EQ(http_auth::define_users(), 0);
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_FALSE(verifies("root", "pw"));
    EXPECT_TRUE(verifies("grace", "pw"));
    EXPECT_EQ(log.count(3, std::string("Could not open /etc/shadow as stream. ") + std::strerror(ENOENT)), 1)
        << log.dump();
    EXPECT_EQ(log.messages().size(), 1u) << log.dump();
}

// A process that may not read /etc/shadow (a web server running as its own
// user) logs that once; Basic fails for the shadowed accounts only. After a
// successful read a new failure is logged again.
TEST_F(Shadow, UnreadableShadowIsLoggedOnceAndEverythingElseWorks) {
    const std::string hash = crypt_hash("pw", "$y$");
    write_passwd({passwd_line("heidi", "x"), passwd_line("ivan", crypt_hash("ivan pw", "$6$"))});
    write_shadow({shadow_line("heidi", hash)}, 0);
    SyslogCapture log;
    const int failures = run_in_child([&] {
        if (!drop_dac_capabilities()) {
            return 100;
        }
        const int fd = open(kShadowPath, O_RDONLY);
        if (fd >= 0 || errno != EACCES) {
            return 101;  // the sandbox cannot make the file unreadable
        }
        int bad = 0;
        bad |= http_auth::define_users() != 0 ? 1 : 0;
        bad |= http_auth::define_users() != 0 ? 1 : 0;
        bad |= verifies("heidi", "pw") ? 2 : 0;
        bad |= verifies("ivan", "ivan pw") ? 0 : 4;
        // Readable again: the hash is taken, nothing is logged.
        if (chmod(kShadowPath, 0400) != 0 || http_auth::define_users() != 0) {
            return 102;
        }
        bad |= verifies("heidi", "pw") ? 0 : 8;
        // Unreadable once more: logged again.
        if (chmod(kShadowPath, 0) != 0 || http_auth::define_users() != 0) {
            return 103;
        }
        bad |= verifies("heidi", "pw") ? 16 : 0;
        return bad;
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(log.count(3, kNotPermitted), 2) << log.dump();
    EXPECT_EQ(log.messages().size(), 2u) << log.dump();
    EXPECT_EQ(log.dump().find(hash.substr(hash.size() - 20)), std::string::npos);
}

// A link at /etc/shadow is followed (a read-only root may point it into
// writable storage), but only to a file that root or this process's user
// owns and that group and others cannot write; a FIFO is never waited on.
TEST_F(Shadow, LinkIsFollowedToATrustedFileOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a file of another user needs root in the sandbox";
    }
    write_passwd({passwd_line("judy", "x")});
    const std::string record = shadow_line("judy", crypt_hash("pw", "$6$")) + "\n";
    const struct {
        const char *what;
        uid_t owner;
        mode_t mode;
        bool fifo;
        std::string message;  // empty: used
    } cases[] = {
        {"link to root's file", 0, 0600, false, ""},
        {"link to a file of another user", 1234, 0600, false,
         "Refusing /etc/shadow: it is owned by neither root nor this process's user."},
        {"link to a file others may write", 0, 0646, false,
         "Refusing /etc/shadow: group or others may write it."},
        {"link to a file the group may write", 0, 0660, false,
         "Refusing /etc/shadow: group or others may write it."},
        {"link to a fifo", 0, 0600, true, "/etc/shadow is not a regular file."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove_file(kShadowPath);
        remove_file("/etc/shadow.real");
        if (c.fifo) {
            ASSERT_EQ(mkfifo("/etc/shadow.real", c.mode), 0);
        } else {
            write_file("/etc/shadow.real", record, c.mode);
            ASSERT_EQ(chmod("/etc/shadow.real", c.mode), 0);
            ASSERT_EQ(chown("/etc/shadow.real", c.owner, 0), 0);
        }
        ASSERT_EQ(symlink("/etc/shadow.real", kShadowPath), 0);
        SyslogCapture log;
        const int res = run_in_child([] {
            alarm(20);  // a reader that waited on the FIFO would hang here
            if (http_auth::define_users() != 0) {
                return 1;
            }
            return verifies("judy", "pw") ? 2 : 0;
        });
        EXPECT_EQ(res, c.message.empty() ? 2 : 0);
        if (c.message.empty()) {
            EXPECT_TRUE(log.messages().empty()) << log.dump();
        } else {
            EXPECT_EQ(log.count(3, c.message), 1) << log.dump();
        }
    }
}

TEST_F(Shadow, PlantedFifoIsNotWaitedOn) {
    write_passwd({passwd_line("judy", "x")});
    remove_file(kShadowPath);
    ASSERT_EQ(mkfifo(kShadowPath, 0600), 0);
    SyslogCapture log;
    const int res = run_in_child([] {
        alarm(20);
        return http_auth::define_users() == 0 && !verifies("judy", "pw") ? 0 : 1;
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(log.count(3, "/etc/shadow is not a regular file."), 1) << log.dump();
}

// Another process holding the shadow file's lock makes the reader wait.
TEST_F(Shadow, ReadWaitsForTheFileLock) {
    write_passwd({passwd_line("kim", "x")});
    write_shadow({shadow_line("kim", crypt_hash("old", "$6$"))});
    EXPECT_TRUE(testing_support::reader_waits_for_lock(
        kShadowPath, [] { return http_auth::define_users() == 0 && verifies("kim", "new"); },
        [] {
            // Rewritten in place while the lock is held: a reader that did
            // not wait would see the old hash.
            const std::string text = shadow_line("kim", crypt_hash("new", "$6$")) + "\n";
            const int out = open(kShadowPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(out, 0);
            ASSERT_EQ(write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(out);
        }));
}

// Memory running out while a hash is copied leaves that account with "x",
// which never matches; the load itself succeeds.
TEST_F(Shadow, OutOfMemoryLeavesTheAccountUnusable) {
    write_passwd({passwd_line("leo", "x"), passwd_line("mia", crypt_hash("pw", "$6$"))});
    write_shadow({shadow_line("leo", crypt_hash("pw", "$6$"))});
    http_auth::user_list_strdup = [](const char *) -> char * { return nullptr; };
    SyslogCapture log;
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_FALSE(verifies("leo", "pw"));
    EXPECT_TRUE(verifies("mia", "pw"));
    EXPECT_EQ(log.count(3, "Out of memory."), 1) << log.dump();
    http_auth::user_list_strdup = strdup;
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("leo", "pw"));
}

// Password ageing as pam_unix's account check judges it (shadow(5)): a
// right password of an account that must change it, whose password is past
// its maximum age or that is inactive is refused, logged with the account
// and the reason; a wrong password is refused without a line.
TEST_F(Shadow, AgeingRefusesAsTheAccountCheckDoes) {
    const long t = today();
    const auto day = [t](long offset) { return std::to_string(t + offset); };
    const std::string kChange = "a password change is required";
    const std::string kMaxAge = "the password is past its maximum age";
    const std::string kInactive = "the account is inactive";
    const struct {
        const char *user;
        std::string lastchg, max, warn, inact, expire;
        std::string refusal;  // empty: the login succeeds
    } cases[] = {
        {"no_ageing", "", "", "", "", "", ""},
        {"debian_default", day(-400), "99999", "7", "", "", ""},
        {"must_change", "0", "99999", "7", "", "", kChange},
        {"must_change_no_max", "0", "", "", "", "", kChange},
        {"within_max", day(-10), "30", "7", "", "", ""},
        {"last_day_of_max", day(-30), "30", "7", "", "", ""},
        {"in_warning_period", day(-25), "30", "7", "", "", ""},
        {"past_max", day(-31), "30", "7", "", "", kMaxAge},
        {"past_max_no_max_field", day(-31), "", "7", "", "", ""},
        {"past_max_in_inactivity", day(-31), "30", "7", "5", "", kMaxAge},
        {"last_day_of_inactivity", day(-35), "30", "7", "5", "", kMaxAge},
        {"inactive", day(-36), "30", "7", "5", "", kInactive},
        {"inactive_zero_period", day(-31), "30", "7", "0", "", kInactive},
        {"changed_in_the_future", day(5), "1", "", "", "", ""},
        {"future_expiry", day(-10), "30", "7", "", day(3), ""},
    };
    std::vector<std::string> passwd, shadow;
    for (const auto &c : cases) {
        passwd.push_back(passwd_line(c.user, "x"));
        shadow.push_back(std::string(c.user) + ":" + crypt_hash("pw", "$6$") + ":" + c.lastchg +
                         ":0:" + c.max + ":" + c.warn + ":" + c.inact + ":" + c.expire + ":");
    }
    write_passwd(passwd);
    write_shadow(shadow);
    ASSERT_EQ(http_auth::define_users(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        SyslogCapture log;
        EXPECT_FALSE(verifies(c.user, "wrong"));
        EXPECT_TRUE(log.messages().empty()) << log.dump();
        EXPECT_EQ(verifies(c.user, "pw"), c.refusal.empty());
        if (c.refusal.empty()) {
            EXPECT_TRUE(log.messages().empty()) << log.dump();
        } else {
            EXPECT_EQ(log.count(3, std::string("Basic login of account ") + c.user + " refused: " +
                                       c.refusal + "."),
                      1)
                << log.dump();
            EXPECT_EQ(log.dump().find("$6$"), std::string::npos) << log.dump();
        }
    }
}

// Ageing is judged on the day of the login, not of the load.
TEST_F(Shadow, PasswordAgesWhileTheListIsInUse) {
    write_passwd({passwd_line("olga", "x")});
    write_shadow({"olga:" + crypt_hash("pw", "$y$") + ":" + std::to_string(today() - 29) +
                  ":0:30:7:2::"});
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("olga", "pw"));
    http_auth::user_list_clock = [](time_t *) { return std::time(nullptr) + 2 * kDay; };
    SyslogCapture log;
    EXPECT_FALSE(verifies("olga", "pw"));
    EXPECT_EQ(log.count(3, "Basic login of account olga refused: the password is past its maximum age."),
              1)
        << log.dump();
    http_auth::user_list_clock = [](time_t *) { return std::time(nullptr) + 4 * kDay; };
    EXPECT_FALSE(verifies("olga", "pw"));
    EXPECT_EQ(log.count(3, "Basic login of account olga refused: the account is inactive."), 1)
        << log.dump();
}

// A record over 1 MiB is skipped with its line number; the users after it
// load. One of exactly 1 MiB is still read.
TEST_F(Shadow, OverlongRecordIsSkippedAndLaterUsersLoad) {
    constexpr size_t kMiB = 1024 * 1024;
    const std::string head = "big:";
    const std::string tail = ":19000:0:99999:7:::";
    const std::string exact_field(kMiB - head.size() - tail.size(), 'a');
    write_passwd({passwd_line("first", "x"), passwd_line("huge", "x"), passwd_line("big", "x"),
                  passwd_line("last", "x")});
    write_shadow({shadow_line("first", crypt_hash("pw", "$6$")),
                  shadow_line("huge", std::string(kMiB, 'h')), head + exact_field + tail,
                  "# a comment", "", shadow_line("last", crypt_hash("last pw", "$6$"))});
    ASSERT_EQ((head + exact_field + tail).size(), kMiB);
    SyslogCapture log;
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("first", "pw"));
    EXPECT_TRUE(verifies("last", "last pw"));
    EXPECT_STREQ(find_user_intern("huge")->password, "x");
    EXPECT_EQ(std::strlen(find_user_intern("big")->password), exact_field.size());
    EXPECT_EQ(log.count(3, "Skipped line 2 of /etc/shadow: longer than 1 MiB."), 1) << log.dump();
    EXPECT_EQ(log.messages().size(), 1u) << log.dump();
}

namespace {

int allocations_left = 0;
void *failing_malloc(size_t size) { return allocations_left-- > 0 ? std::malloc(size) : nullptr; }

}  // namespace

// Memory for the reader's line runs out: at the first line, or when a long
// line makes it grow. The load succeeds; the accounts not yet given their
// hashes keep "x".
TEST_F(Shadow, OutOfMemoryForTheLineEndsTheShadowRead) {
    write_passwd({passwd_line("nina", "x"), passwd_line("long", "x"), passwd_line("omar", "x")});
    write_shadow({shadow_line("nina", crypt_hash("pw", "$6$")), shadow_line("long", std::string(5000, 'a')),
                  shadow_line("omar", crypt_hash("pw", "$6$"))});
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        allocations_left = allowed;
        http_auth::user_list_malloc = failing_malloc;
        SyslogCapture log;
        ASSERT_EQ(http_auth::define_users(), 0);
        http_auth::user_list_malloc = std::malloc;
        EXPECT_EQ(verifies("nina", "pw"), allowed == 1);
        EXPECT_FALSE(verifies("omar", "pw"));
        EXPECT_EQ(log.count(3, "Out of memory."), 1) << log.dump();
    }
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_TRUE(verifies("omar", "pw"));
}

// A file that fails while it is read (here the kernel's EIO of a process's
// memory at offset 0, a regular file of root) is logged once.
TEST_F(Shadow, ReadErrorIsLogged) {
    write_passwd({passwd_line("pia", "x")});
    remove_file(kShadowPath);
    ASSERT_EQ(symlink("/proc/self/mem", kShadowPath), 0);
    SyslogCapture log;
    ASSERT_EQ(http_auth::define_users(), 0);
    EXPECT_FALSE(verifies("pia", "pw"));
    EXPECT_EQ(log.count(3, std::string("Could not read /etc/shadow. ") + std::strerror(EIO)), 1)
        << log.dump();
}

}  // namespace
