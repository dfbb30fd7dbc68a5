// SPDX-License-Identifier: MIT
// Digest user maintenance: adding, changing and deleting users, writing the
// digest password file crash-safely, and creating it with its default user.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "http_auth_build_config.h"
#include "syslog_capture.h"
#include "user_digests.h"

namespace {

using digest_file_test::bytes_of_hex;
using digest_file_test::directory_entries;
using digest_file_test::has_user;
using digest_file_test::kDigestDir;
using digest_file_test::line_of;
using digest_file_test::realm;
using digest_file_test::update;
using testing_support::kDigestPath;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::write_digest_file;

// Masking with 07777 drops the file type bits and keeps the permission, set-id and sticky bits, so
// a result compares directly with a value such as 0600.
mode_t file_mode(const char *path) {
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0) << path;
    return st.st_mode & 07777;
}

class DigestUpdate : public testing::Test {
protected:
    // An update does not create the password file: with none in place it fails as fatal (see
    // MissingFileIsFatal). Each test of this fixture therefore starts from an existing file
    // without users.
    void SetUp() override { write_digest_file({}); }
};

TEST_F(DigestUpdate, AddWritesOneLineOfMode0600) {
    // With a cleared umask the mode on disk is the one the library asks for. A umask of 077 would
    // turn even a requested 0666 into 0600 and hide a wrong mode.
    umask(0);
    ASSERT_EQ(update("alice_1", "12345678", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("alice_1", "12345678"));
    EXPECT_EQ(file_mode(kDigestPath), 0600u);
    // Nothing else is left in the directory.
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
    EXPECT_TRUE(has_user("alice_1"));
}

TEST_F(DigestUpdate, LongestNameShortestPasswordAndAnyPasswordBytes) {
    // 127 letters and one digit make 128 characters, the longest name accepted; the 129-character
    // names below are refused.
    const std::string name = std::string(127, 'Z') + "9";
    ASSERT_EQ(update(name.c_str(), "x", http_auth_passwd_add), http_auth_ok);
    // The ':' and the newline are separators in the file, but the password only enters the HA1
    // values, which are written as hex digits, so these bytes cannot break the line.
    const char odd_password[] = "p:\xff \n\t";
    ASSERT_EQ(update("odd", odd_password, http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of(name, "x") + line_of("odd", odd_password));
}

TEST_F(DigestUpdate, RejectedRequestsChangeNothing) {
    ASSERT_EQ(update("existing", "password", http_auth_passwd_add), http_auth_ok);
    const std::string before = read_file(kDigestPath);
    // One character above the longest name, which LongestNameShortestPasswordAndAnyPasswordBytes
    // adds with success.
    const std::string name129(129, 'a');
    // One byte above the longest password.
    const std::string password128(128, 'p');
    struct Case {
        const char *user;
        const char *password;
        int action;
        http_auth_result expected;
    };
    // Some rows break two rules at once and so pin the order of the checks. "bad-name" with a
    // 128-byte password gives the name error, so the name is judged before the password; two null
    // pointers with action 0 give the action error, so the action is judged before the pointers.
    const Case cases[] = {
        {"al-ice", "12345678", http_auth_passwd_add, http_auth_bad_user_name},
        {"al ice", "12345678", http_auth_passwd_add, http_auth_bad_user_name},
        {"\xc3\xa4lice", "12345678", http_auth_passwd_add, http_auth_bad_user_name},
        {"alice.", "12345678", http_auth_passwd_change, http_auth_bad_user_name},
        {name129.c_str(), "12345678", http_auth_passwd_add, http_auth_bad_user_name},
        {name129.c_str(), "12345678", http_auth_passwd_change, http_auth_bad_user_name},
        {"", "12345678", http_auth_passwd_add, http_auth_bad_user_name},
        {"bad-name", password128.c_str(), http_auth_passwd_add, http_auth_bad_user_name},
        {"bob", password128.c_str(), http_auth_passwd_add, http_auth_bad_password},
        {"bob", "", http_auth_passwd_add, http_auth_bad_password},
        {"existing", password128.c_str(), http_auth_passwd_change, http_auth_bad_password},
        {"existing", "", http_auth_passwd_change, http_auth_bad_password},
        {nullptr, "12345678", http_auth_passwd_add, http_auth_bad_input},
        {"bob", nullptr, http_auth_passwd_add, http_auth_bad_input},
        {nullptr, "12345678", http_auth_passwd_change, http_auth_bad_input},
        {"bob", nullptr, http_auth_passwd_change, http_auth_bad_input},
        {nullptr, nullptr, http_auth_passwd_delete, http_auth_bad_input},
        {"bob", "12345678", 0, http_auth_bad_action},
        {"bob", "12345678", 4, http_auth_bad_action},
        {"bob", "12345678", -1, http_auth_bad_action},
        {nullptr, nullptr, 0, http_auth_bad_action},
        {"existing", "other", http_auth_passwd_add, http_auth_duplicate_data},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "(null)") + " action " +
                     std::to_string(c.action));
        EXPECT_EQ(update(c.user, c.password, c.action), c.expected);
        // Compared after every row, so a request that wrongly writes is reported under its own
        // trace and not only at the end.
        EXPECT_EQ(read_file(kDigestPath), before);
    }
    EXPECT_FALSE(has_user("bob"));
    // The cache still has its first size. FifthUserGrowsTheCache shows that a fifth user is what
    // makes it grow, so the refused rows have not used up entries.
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
}

TEST_F(DigestUpdate, ChangeAddsAMissingUserAndReplacesInPlace) {
    ASSERT_EQ(update("first", "pw", http_auth_passwd_add), http_auth_ok);
    // A change for a name that is not there works as an add, and the new line goes after the
    // existing one.
    ASSERT_EQ(update("carl", "one", http_auth_passwd_change), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("first", "pw") + line_of("carl", "one"));
    // The new password must not move the user: "first" stays ahead of "carl", where a delete
    // followed by an append would swap the two lines.
    ASSERT_EQ(update("first", "newpw", http_auth_passwd_change), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("first", "newpw") + line_of("carl", "one"));
    EXPECT_EQ(find_digest_user_intern("first"), 0);
}

TEST_F(DigestUpdate, DeleteOfAMissingUserSucceedsAndKeepsTheFile) {
    ASSERT_EQ(update("dan", "pw", http_auth_passwd_add), http_auth_ok);
    const std::string before = read_file(kDigestPath);
    EXPECT_EQ(update("nobody", nullptr, http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), before);
    // No rule applies to a name that is deleted, not even its length.
    const std::string long_name(300, 'n');
    EXPECT_EQ(update(long_name.c_str(), nullptr, http_auth_passwd_delete), http_auth_ok);
    // The '-' and the blank would make an add or change fail with http_auth_bad_user_name, and the
    // password given here plays no part in a delete.
    EXPECT_EQ(update("d-a n", "ignored", http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), before);

    EXPECT_EQ(update("dan", nullptr, http_auth_passwd_delete), http_auth_ok);
    // Without users the file holds the line that tells it from a new file.
    EXPECT_EQ(read_file(kDigestPath), "# every Digest user was deleted\n");
    EXPECT_FALSE(has_user("dan"));
}

TEST_F(DigestUpdate, FreedEntryIsReusedAndTheFileFollowsCacheOrder) {
    for (const char *user : {"a", "b", "c"}) {
        ASSERT_EQ(update(user, "pw", http_auth_passwd_add), http_auth_ok);
    }
    // Deleting the middle user leaves a free entry between a and c. The file skips it, and the
    // next add fills it, which is why d is written before c and not at the end.
    ASSERT_EQ(update("b", nullptr, http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("a", "pw") + line_of("c", "pw"));
    ASSERT_EQ(update("d", "pw", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("a", "pw") + line_of("d", "pw") + line_of("c", "pw"));
}

TEST_F(DigestUpdate, FifthUserGrowsTheCache) {
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        std::string user = "user" + std::to_string(i);
        ASSERT_EQ(update(user.c_str(), "pw", http_auth_passwd_add), http_auth_ok);
        expected += line_of(user, "pw");
        // The first four users fit into 4 entries. The fifth, at i == 4, raises the capacity by
        // three to 7, so two entries are then free; code that walks the cache has to expect such
        // unused entries.
        EXPECT_EQ(http_auth::passw_dig_cache_capacity(), i < 4 ? 4u : 7u);
    }
    EXPECT_EQ(read_file(kDigestPath), expected);
}

TEST_F(DigestUpdate, AnotherProcessSeesTheUpdateAtItsNextLoad) {
    // The cache is loaded before the child starts, so the parent holds a state from before the
    // child's add. The child changes the shared file and its own memory only.
    ASSERT_EQ(init_user_digests_intern(), 0);
    int res = testing_support::run_in_child(
        [] { return update("from_child", "pw", http_auth_passwd_add) == http_auth_ok ? 0 : 1; });
    ASSERT_EQ(res, 0);
    // Looking up a user does not read the file again; the parent learns of the new user only
    // through the explicit load that follows.
    EXPECT_FALSE(has_user("from_child"));
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_TRUE(has_user("from_child"));
}

// This suite does not use the DigestUpdate fixture, so no file is written first. The last check
// makes sure that a failed add has not created one either; creating it is left to
// http_auth_check_digest_file.
TEST(DigestUpdateFailure, MissingFileIsFatal) {
    testing_support::SyslogCapture log;
    EXPECT_EQ(update("eve", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_TRUE(log.contains_prefix(3, std::string("Could not open ") + kDigestPath));
    EXPECT_FALSE(testing_support::file_exists(kDigestPath));
}

TEST(DigestUpdateFailure, FailedWriteIsFatalAndKeepsTheCache) {
    write_digest_file({});
    ASSERT_EQ(update("kept", "pw", http_auth_passwd_add), http_auth_ok);
    testing_support::remove_file(kDigestPath);
    // rmdir succeeds only on an empty directory, so the file has to go first. The assertion also
    // shows that the add before it left no other file behind.
    ASSERT_EQ(rmdir(kDigestDir), 0);

    testing_support::SyslogCapture log;
    EXPECT_EQ(update("lost", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_TRUE(log.contains(
        3, std::string("Failed to open ") + kDigestPath + ". " + std::strerror(ENOENT)))
        << log.dump();
    // The server side is not closed: the cache keeps its users.
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
    EXPECT_TRUE(has_user("kept"));
    // The add fails as a whole: a user who could not be written to the file must not stay in the
    // cache, where it would be accepted until the next load.
    EXPECT_FALSE(has_user("lost"));
}

// update() answers such names with http_auth_bad_user_name, while add_user_to_cache treats them as
// a caller's mistake and aborts. The expected text is a regular expression, hence the escaped
// parentheses.
TEST(DigestUpdateDeathTest, AddUserToCacheChecksTheName) {
    EXPECT_DEATH(http_auth::add_user_to_cache(nullptr, "pw"), "Assertion `user_name_ptr' failed");
    EXPECT_DEATH(http_auth::add_user_to_cache("", "pw"),
                 "Assertion `strlen\\(user_name_ptr\\)' failed");
    const std::string name129(129, 'a');
    // The limit is strlen < 129: 128 characters pass, and the 129 used here are the first length
    // to fail.
    EXPECT_DEATH(http_auth::add_user_to_cache(name129.c_str(), "pw"),
                 "Assertion `strlen\\(user_name_ptr\\) < \\(128 \\+ 1\\)' failed");
}

// ---- http_auth_check_digest_file ----------------------------------------

std::string root_line() { return line_of("root", HTTP_AUTH_DEFAULT_ROOT_PASSWORD); }

TEST(CheckDigestFile, MissingFileIsCreatedWithRoot) {
    ASSERT_FALSE(testing_support::file_exists(kDigestPath));
    umask(0);
    EXPECT_EQ(http_auth_check_digest_file(), 0);
    EXPECT_EQ(read_file(kDigestPath), root_line());
    EXPECT_EQ(file_mode(kDigestPath), 0600u);
}

// A file of zero length is handled like a missing one. After the last user is deleted the file
// holds a comment line instead, so it has content and root does not come back with the default
// password.
TEST(CheckDigestFile, EmptyFileGetsRoot) {
    write_digest_file({});
    EXPECT_EQ(http_auth_check_digest_file(), 0);
    EXPECT_EQ(read_file(kDigestPath), root_line());
    // The start-up load finds root.
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("root"));
}

TEST(CheckDigestFile, FileWithContentIsLeftAlone) {
    // The line is invalid and the mode differs from the 0600 that a write gives, so any rewrite of
    // the file would show in the text or in the mode.
    testing_support::write_file(kDigestPath, "not even a valid line\n", 0644);
    EXPECT_EQ(http_auth_check_digest_file(), 0);
    EXPECT_EQ(read_file(kDigestPath), "not even a valid line\n");
    EXPECT_EQ(file_mode(kDigestPath), 0644u);
}

TEST(CheckDigestFile, RootAlreadyCachedKeepsItsEntry) {
    write_digest_file({testing_support::digest_line("root", realm(), "changed1")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    // The file is emptied while root stays in the cache. The check must then write the cached
    // entry; using the default password would undo the change to "changed1".
    write_digest_file({});
    EXPECT_EQ(http_auth_check_digest_file(), 0);
    // The cached line goes back as it was loaded: three fields.
    EXPECT_EQ(read_file(kDigestPath),
              testing_support::digest_line("root", realm(), "changed1") + "\n");
}

TEST(CheckDigestFile, StatFailureIsLogged) {
    // /etc/httpd as a plain file: stat of a path below it fails with ENOTDIR.
    ASSERT_EQ(rmdir(kDigestDir), 0);
    testing_support::write_file(kDigestDir, "");
    testing_support::SyslogCapture log;
    EXPECT_EQ(http_auth_check_digest_file(), -1);
    EXPECT_TRUE(log.contains(3, std::string("Failed to stat digest file (") + kDigestPath + ")"))
        << log.dump();
}

// Without the directory, stat fails with ENOENT, the same as for a missing file, so the check goes
// on to create the file and fails only when writing. In StatFailureIsLogged the error is ENOTDIR
// and the check stops at stat.
TEST(CheckDigestFile, WriteFailureGivesMinusOne) {
    // No directory for the file.
    ASSERT_EQ(rmdir(kDigestDir), 0);
    testing_support::SyslogCapture log;
    EXPECT_EQ(http_auth_check_digest_file(), -1);
    EXPECT_TRUE(log.contains(
        3, std::string("Failed to open ") + kDigestPath + ". " + std::strerror(ENOENT)))
        << log.dump();
}

// ---- Processes sharing the file -------------------------------------------

// Two processes rewrite the file over and over while a third loads it: each
// load sees a whole file written by one of them.
TEST(DigestFileSharing, ConcurrentWritersAndALoader) {
    // The lines are kept in order for the final comparison of the file, and the HA1 bytes by name
    // for checking each load, where the position in the cache is not compared.
    std::vector<std::string> base_lines;
    std::map<std::string, digest_file_test::Ha1> base_ha1;
    for (int i = 0; i < 5; ++i) {
        std::string user = "base" + std::to_string(i);
        std::string hex = md5_hex(user + ":" + realm() + ":basepw");
        base_lines.push_back(user + ":" + realm() + ":" + hex);
        base_ha1[user] = bytes_of_hex(hex);
    }
    write_digest_file(base_lines);
    ASSERT_EQ(init_user_digests_intern(), 0);

    // Each writer makes 150 rounds of add and delete, 300 updates, and stops with 1 at the first
    // failure. The two use different names, so an add never meets the other writer's user and
    // http_auth_duplicate_data would be a real error.
    auto toggler = [](const char *user) {
        return [user] {
            for (int i = 0; i < 150; ++i) {
                if (update(user, "pw", http_auth_passwd_add) != http_auth_ok ||
                    update(user, nullptr, http_auth_passwd_delete) != http_auth_ok) {
                    return 1;
                }
            }
            return 0;
        };
    };
    pid_t writers[] = {digest_file_test::start_child(toggler("alpha")),
                       digest_file_test::start_child(toggler("beta"))};
    ASSERT_GT(writers[0], 0);
    ASSERT_GT(writers[1], 0);

    int loads = 0;
    bool failed = false;
    int statuses[2] = {-1, -1};
    auto running = [&] {
        for (int w = 0; w < 2; ++w) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs, and its status stays -1. A
            // child can be reaped only once, so one with a stored status is not asked for again.
            // Exit codes are 0 to 255 and cannot be mistaken for -1.
            if (statuses[w] == -1 && waitpid(writers[w], &status, WNOHANG) == writers[w]) {
                statuses[w] = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
            }
        }
        return statuses[0] == -1 || statuses[1] == -1;
    };
    // At least one load, however fast the writers are.
    do {
        ++loads;
        failed = read_passwd_dig_file_intern() != 0;
        int used = 0;
        // The capacity is read anew for each load, because a load with alpha or beta present may
        // have needed more entries. An empty name marks a free entry.
        for (uint32_t i = 0; i < http_auth::passw_dig_cache_capacity(); ++i) {
            const passw_dig_entry &entry = http_auth::passw_dig_cache_entries()[i];
            std::string name = entry.user_name;
            if (name.empty()) {
                continue;
            }
            ++used;
            auto base = base_ha1.find(name);
            if (base != base_ha1.end()) {
                failed |= std::memcmp(entry.ha1, base->second.data(), HTTP_AUTH_MD5_LEN) != 0;
            } else {
                // Apart from the five base users only the two writers' names may appear; a name
                // cut short or mixed from two writes would end up here.
                failed |= name != "alpha" && name != "beta";
            }
        }
        // Both writers' users may be there at once: neither write drops
        // the other's user.
        failed |= used < 5 || used > 7;
    } while (!failed && running());
    EXPECT_FALSE(failed) << "after " << loads << " loads";
    // The loop above also ends at the first bad load, with writers perhaps still running. Waiting
    // for them here keeps them from outliving the test and makes the file final before it is read.
    for (int w = 0; w < 2; ++w) {
        if (statuses[w] == -1) {
            statuses[w] = digest_file_test::wait_child(writers[w]);
        }
        EXPECT_EQ(statuses[w], 0) << "writer " << w;
    }

    // Both writers left alpha and beta deleted.
    std::string expected;
    for (const std::string &line : base_lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(read_file(kDigestPath), expected);
}

// A writer that got the lock of a file which another writer replaced in the
// meantime must lock the file now in place before it writes.
TEST(DigestFileSharing, WriterThatWaitedLocksTheFileNowInPlace) {
    write_digest_file({testing_support::digest_line("x_user", realm(), "pw")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    // A flock lock belongs to the opened file, not to its path. After the rename below, this
    // descriptor still holds the lock of the replaced file, which no longer protects the file at
    // kDigestPath.
    int old_fd = open(kDigestPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(flock(old_fd, LOCK_EX), 0);

    pid_t child = digest_file_test::start_child(
        [] { return update("child_user", "pw", http_auth_passwd_add) == http_auth_ok ? 0 : 1; });
    ASSERT_GT(child, 0);
    // Gives the child time to open the old file and block on its lock. Only then does it wake up
    // holding the lock of a file that is no longer in place.
    usleep(200 * 1000);

    // Another writer's replacement, locked before the old file is let go.
    const std::string replacement = "y_user:" + realm() + ":0123456789abcdef0123456789abcdef\n";
    testing_support::write_file("/etc/httpd/replacement", replacement, 0600);
    ASSERT_EQ(rename("/etc/httpd/replacement", kDigestPath), 0);
    int new_fd = open(kDigestPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(new_fd, 0);
    // The new file is locked before the old lock is released. In the other order the child could
    // take the new file's lock first, and the check below would find its write.
    ASSERT_EQ(flock(new_fd, LOCK_EX), 0);
    flock(old_fd, LOCK_UN);
    close(old_fd);

    // The child now gets the old file's lock. It has to notice that the path leads to another file
    // and wait for that one's lock, so the text must still be the replacement after this pause.
    usleep(200 * 1000);
    EXPECT_EQ(read_file(kDigestPath), replacement) << "written without holding the lock";
    flock(new_fd, LOCK_UN);
    close(new_fd);
    EXPECT_EQ(digest_file_test::wait_child(child), 0);
    // The child added its user to the file it locked, not to its own older
    // copy.
    EXPECT_EQ(read_file(kDigestPath), replacement + line_of("child_user", "pw"));
}

// ---- Crash safety -----------------------------------------------------------

constexpr int kFixedUsers = 6;
// Limits the file to 126 users. Once all extra users are there, the writers only change passwords.
constexpr int kMaxExtraUsers = 120;

std::string fixed_user(int i) { return "u" + std::to_string(i); }
std::string extra_user(int k) { return "x" + std::to_string(k); }

// Changes the fixed users' passwords and adds extra users, forever.
int update_forever() {
    // Each writer is a new process and must continue from what the killed one left in the file;
    // the search for the next extra user below relies on this load.
    if (read_passwd_dig_file_intern() != 0) {
        return 1;
    }
    int next_extra = 0;
    // Extra users are added in the order x0, x1, x2 and never deleted, so the first missing number
    // is also the count of those present.
    while (next_extra < kMaxExtraUsers && has_user(extra_user(next_extra))) {
        ++next_extra;
    }
    for (unsigned gen = 0;; ++gen) {
        for (int i = 0; i < kFixedUsers; ++i) {
            // The password alternates with each round, pw0 in even and pw1 in odd ones, so that
            // successive rounds write different text. The function has no successful end: it
            // returns only a failure code, which the test sees as an exit without a signal.
            if (update(fixed_user(i).c_str(), gen % 2 ? "pw1" : "pw0", http_auth_passwd_change) !=
                http_auth_ok) {
                return 2;
            }
        }
        if (next_extra < kMaxExtraUsers) {
            if (update(extra_user(next_extra).c_str(), "pw0", http_auth_passwd_add) !=
                http_auth_ok) {
                return 3;
            }
            ++next_extra;
        }
    }
}

// Lines of the file, each checked against the lines that a complete write
// can contain. Returns the number of extra users, or -1 when the file is
// not a whole set of lines.
class CrashCheck {
public:
    // Relies on the file following the cache order: the fixed users u0 to u5 first, then the extra
    // users without gaps. Nine whole lines, for example, must be u0 to u5 and x0 to x2, and give
    // 3. Empty text has too few lines and gives -1.
    int extra_users_in(const std::string &text) {
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                return -1;  // a cut line
            }
            // The newline stays part of the line, because line_of returns its text with one.
            lines.push_back(text.substr(start, end - start + 1));
            start = end + 1;
        }
        if (lines.size() < static_cast<size_t>(kFixedUsers)) {
            return -1;
        }
        for (int i = 0; i < kFixedUsers; ++i) {
            // Either password is right for each user on its own, since a kill can fall between two
            // changes of the same round and leave some users with pw0 and others with pw1.
            if (lines[i] != line(fixed_user(i), "pw0") && lines[i] != line(fixed_user(i), "pw1")) {
                return -1;
            }
        }
        for (size_t k = kFixedUsers; k < lines.size(); ++k) {
            if (lines[k] != line(extra_user(static_cast<int>(k) - kFixedUsers), "pw0")) {
                return -1;
            }
        }
        return static_cast<int>(lines.size()) - kFixedUsers;
    }

private:
    // Keeps each expected line after its first use, as the same few recur in all 400 checks and
    // each needs its hashes computed. The returned reference stays valid when more lines are
    // added, because std::map does not move its elements.
    const std::string &line(const std::string &user, const std::string &password) {
        auto key = user + "/" + password;
        auto found = lines_.find(key);
        if (found == lines_.end()) {
            found = lines_.emplace(key, line_of(user, password)).first;
        }
        return found->second;
    }
    std::map<std::string, std::string> lines_;
};

TEST(DigestFileCrash, KilledWriterLeavesTheOldOrTheNewFile) {
    std::string initial;
    for (int i = 0; i < kFixedUsers; ++i) {
        initial += line_of(fixed_user(i), "pw0");
    }
    testing_support::write_file(kDigestPath, initial, 0600);

    CrashCheck check;
    // The fixed seed repeats the same series of delays in every run; where in an update a kill
    // falls still depends on the machine.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int extra = 0;
    constexpr int kKills = 400;
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        SCOPED_TRACE("kill " + std::to_string(kill_no));
        pid_t child = digest_file_test::start_child(update_forever);
        ASSERT_GT(child, 0);
        usleep(static_cast<useconds_t>(delay_us(random)));
        // SIGKILL cannot be caught, so the writer gets no chance to finish or tidy up. The call
        // also succeeds for a child that has ended but is not yet reaped, which is why the wait
        // status is checked for a signal below.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped with " << WEXITSTATUS(status);

        int now = check.extra_users_in(read_file(kDigestPath));
        ASSERT_GE(now, 0) << "not a complete file:\n" << read_file(kDigestPath);
        // Several users may be added before a kill, but the count may never fall: an extra user
        // once seen in the file has to survive all later kills.
        ASSERT_GE(now, extra) << "users lost";
        extra = now;
    }
    // The writers got somewhere, and a clean run leaves no temporary file.
    EXPECT_GT(extra, 0);
    // This process has not loaded the file so far; the writers were separate processes. The update
    // after it runs to its end, so a file left over from a killed writer must be gone from the
    // directory as well.
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    ASSERT_EQ(update(fixed_user(0).c_str(), "pw0", http_auth_passwd_change), http_auth_ok);
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
}

}  // namespace
