// SPDX-License-Identifier: MIT
// The digest password file under faults: memory that runs out, damaged
// lines, an unusable realm, read-only and full file systems, a symlinked
// file, an updater without privileges, a FIFO at the path, and a file whose
// every user was deleted. Also what the server side does when an update or
// a re-read fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "http_auth_build_config.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "syslog_capture.h"
#include "user_digests.h"

namespace {

using digest_file_test::directory_entries;
using digest_file_test::has_user;
using digest_file_test::kDigestDir;
using digest_file_test::line_of;
using digest_file_test::realm;
using digest_file_test::update;
using testing_support::kDigestPath;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::SyslogCapture;
using testing_support::write_digest_file;
using testing_support::write_file;

constexpr const char *kNoUsersLine = "# every Digest user was deleted\n";

// The lines of n users "user0".."user<n-1>" with password "pw".
// A file of n users in the three-field form (lines that no add or change
// has written since), which the writer keeps as it is.
std::string users_text(int n, const std::string &prefix = "user") {
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += testing_support::digest_line(prefix + std::to_string(i), realm(), "pw") + "\n";
    }
    return text;
}

// Drops every capability of the calling process, which from then on is an
// ordinary owner of its files (also as root, also in a user namespace).
bool drop_capabilities() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// ---- Memory -------------------------------------------------------------

void *no_memory(size_t, size_t) { return nullptr; }

int allocations_left = 0;
void *fail_after_count(size_t count, size_t size) {
    return allocations_left-- > 0 ? std::calloc(count, size) : nullptr;
}

class GrowthFailure : public testing::Test {
protected:
    void TearDown() override { http_auth::set_entry_allocator(nullptr); }
};

TEST_F(GrowthFailure, FailedReloadKeepsTheOldArrayAndItsEntries) {
    write_file(kDigestPath, users_text(4), 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    const passw_dig_entry *before = http_auth::passw_dig_cache_entries();
    write_file(kDigestPath, users_text(9), 0600);
    // Fails at once, and after the first arrays were made (each growth
    // makes an entry array and the array of SHA-256 HA1 values).
    for (int left : {0, 1, 2, 3}) {
        SCOPED_TRACE(left);
        allocations_left = left;
        http_auth::set_entry_allocator(fail_after_count);
        EXPECT_EQ(read_passwd_dig_file_intern(), -1);
        EXPECT_EQ(http_auth::passw_dig_cache_entries(), before);
        EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(has_user("user" + std::to_string(i)));
        }
        EXPECT_FALSE(has_user("user4"));
    }
    http_auth::set_entry_allocator(nullptr);
    EXPECT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_TRUE(has_user("user8"));
}

TEST_F(GrowthFailure, FailedAddKeepsTheFileAndTheCache) {
    const std::string text = users_text(4);
    write_file(kDigestPath, text, 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    http_auth::set_entry_allocator(no_memory);
    EXPECT_EQ(update("fifth", "pw", http_auth_passwd_add), http_auth_other_error);
    EXPECT_EQ(update("fifth", "pw", http_auth_passwd_change), http_auth_other_error);
    EXPECT_EQ(read_file(kDigestPath), text);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
    EXPECT_TRUE(has_user("user3"));
    // The next update writes every user, not only the new one.
    http_auth::set_entry_allocator(nullptr);
    ASSERT_EQ(update("fifth", "pw", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), text + line_of("fifth", "pw"));
}

// ---- Damaged lines --------------------------------------------------------

TEST(DamagedLines, UpdateKeepsTheUsersAfterADamagedLine) {
    const std::string name129(129, 'n');
    write_file(kDigestPath,
               line_of("first", "pw") + "\n" + line_of(name129, "pw") + line_of("last", "pw") +
                   "bad:" + realm() + ":" + std::string(32, 'z') + "\n",
               0600);
    SyslogCapture log;
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("first"));
    EXPECT_TRUE(has_user("last"));
    EXPECT_FALSE(has_user("bad"));
    for (int line : {3, 5}) {
        EXPECT_TRUE(log.contains(3, "Skipped line " + std::to_string(line) + " of " +
                                        kDigestPath + ": not a valid user entry."))
            << log.dump();
    }
    // The blank line 2 is no damage: not logged, and written back.
    EXPECT_FALSE(log.contains(3, std::string("Skipped line 2 of ") + kDigestPath)) << log.dump();
    ASSERT_EQ(update("added", "pw", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath),
              line_of("first", "pw") + "\n" + line_of("last", "pw") + line_of("added", "pw"));
}

// ---- The realm --------------------------------------------------------------

TEST(UnusableRealm, UpdatesFailAndStartUpLogsIt) {
    const std::string realms[] = {"with:colon", "cr\rhere", "lf\nhere", "tab\there",
                                  std::string("del\x7f"), "bell\a"};
    SyslogCapture log;
    for (const std::string &bad : realms) {
        SCOPED_TRACE(bad);
        const std::string text = line_of("keep", "pw", "good") + line_of("gone", "pw", "good");
        write_file(kDigestPath, text, 0600);
        testing_support::write_passwd({testing_support::passwd_line("alice", "x")});
        testing_support::write_config("AUTHENTICATION_POLICY=basic_digest\n");
        log.clear();
        int res = testing_support::run_in_child([&bad, &text] {
            setenv("realm", bad.c_str(), 1);
            if (http_auth_init_server(0) != http_auth_ok || http_auth::gl_init_done != 1) {
                return 1;
            }
            if (update("new_user", "pw", http_auth_passwd_add) != http_auth_bad_input ||
                update("keep", "pw", http_auth_passwd_change) != http_auth_bad_input) {
                return 2;
            }
            if (read_file(kDigestPath) != text) {
                return 3;
            }
            // Deleting writes no realm: it still works.
            if (update("gone", nullptr, http_auth_passwd_delete) != http_auth_ok ||
                read_file(kDigestPath) != line_of("keep", "pw", "good")) {
                return 4;
            }
            testing_support::remove_file(kDigestPath);
            return http_auth_check_digest_file() == -1 &&
                           !testing_support::file_exists(kDigestPath)
                       ? 0
                       : 5;
        });
        EXPECT_EQ(res, 0);
        EXPECT_TRUE(log.contains(3,
                                 "The realm (environment variable realm) holds ':' or a control "
                                 "character: Digest users cannot be added or changed."))
            << log.dump();
    }
}

// ---- Layouts of /etc/httpd ---------------------------------------------------

void mount_read_only(const char *path) {
    ASSERT_EQ(mount(path, path, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

TEST(Layout, ReadOnlyDirectoryWithASymlinkToWritableStorage) {
    constexpr const char *kStore = "/run/store/digest_auth_passwd";
    const std::string text = users_text(2);
    write_file(kStore, text, 0640);
    ASSERT_TRUE(mkdir(kDigestDir, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(symlink(kStore, kDigestPath), 0);
    mount_read_only(kDigestDir);

    ASSERT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_ok);
    ASSERT_EQ(update("user0", "new", http_auth_passwd_change), http_auth_ok);
    ASSERT_EQ(update("user1", nullptr, http_auth_passwd_delete), http_auth_ok);
    const std::string expected = line_of("user0", "new") + line_of("bob", "pw");
    EXPECT_EQ(read_file(kStore), expected);
    struct stat st;
    ASSERT_EQ(lstat(kDigestPath, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    ASSERT_EQ(stat(kStore, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(directory_entries("/run/store"), std::vector<std::string>{"digest_auth_passwd"});
    // Another process loads it through the link.
    EXPECT_EQ(testing_support::run_in_child([&] {
                  return init_user_digests_intern() == 0 && has_user("bob") && !has_user("user1")
                             ? 0
                             : 1;
              }),
              0);
}

TEST(Layout, ReadOnlyFileFailsAndIsLeftAlone) {
    const std::string text = users_text(2);
    write_file(kDigestPath, text, 0600);
    mount_read_only(kDigestDir);
    SyslogCapture log;
    EXPECT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_EQ(read_file(kDigestPath), text);
    EXPECT_TRUE(log.contains_prefix(3, std::string("Failed to open ") + kDigestPath)) << log.dump();
    EXPECT_TRUE(has_user("user1"));
    EXPECT_FALSE(has_user("bob"));
}

TEST(Layout, FullFileSystemLeavesTheOldFileWhole) {
    ASSERT_TRUE(mkdir(kDigestDir, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(mount("tmpfs", kDigestDir, "tmpfs", 0, "size=4k,mode=0755"), 0)
        << std::strerror(errno);
    // Nearly a page: no room for a second copy.
    const std::string text = users_text(40);
    ASSERT_GT(text.size(), 2048u);
    ASSERT_LT(text.size(), 4096u);
    write_file(kDigestPath, text, 0600);
    ASSERT_EQ(read_file(kDigestPath), text);
    ASSERT_EQ(init_user_digests_intern(), 0);

    SyslogCapture log;
    EXPECT_EQ(update("one_more", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_EQ(update("user0", nullptr, http_auth_passwd_delete), http_auth_fatal);
    EXPECT_TRUE(log.contains(3, std::string("Failed to write ") + kDigestPath + ".tmp. " +
                                    std::strerror(ENOSPC)))
        << log.dump();
    EXPECT_EQ(read_file(kDigestPath), text);
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
    EXPECT_TRUE(has_user("user0"));
    EXPECT_FALSE(has_user("one_more"));
    EXPECT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_TRUE(has_user("user39"));
}

// A process without privileges that owns the file but may not write its
// directory (a server that runs as its own user): the file is rewritten in
// place and keeps its owner and mode.
TEST(Layout, UpdaterWithoutPrivilegesRewritesItsOwnFileInPlace) {
    const std::string text = users_text(2);
    write_file(kDigestPath, text, 0640);
    ASSERT_EQ(chmod(kDigestDir, 0555), 0);
    struct stat before;
    ASSERT_EQ(stat(kDigestPath, &before), 0);
    int res = testing_support::run_in_child([] {
        if (!drop_capabilities()) {
            return 1;
        }
        // The directory really is closed to this process.
        if (open("/etc/httpd/probe", O_WRONLY | O_CREAT, 0600) >= 0 || errno != EACCES) {
            return 2;
        }
        if (update("bob", "pw", http_auth_passwd_add) != http_auth_ok ||
            update("user0", nullptr, http_auth_passwd_delete) != http_auth_ok) {
            return 3;
        }
        return 0;
    });
    ASSERT_EQ(res, 0);
    // user1's line was loaded with three fields and keeps them.
    EXPECT_EQ(read_file(kDigestPath), users_text(2).substr(users_text(1).size()) +
                                          line_of("bob", "pw"));
    struct stat after;
    ASSERT_EQ(stat(kDigestPath, &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
}

// In place on a full file system: the write runs out of room halfway, and
// the old content is put back.
TEST(Layout, FailedRewriteInPlacePutsTheOldContentBack) {
    ASSERT_TRUE(mkdir(kDigestDir, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(mount("tmpfs", kDigestDir, "tmpfs", 0, "size=4k,mode=0755"), 0)
        << std::strerror(errno);
    std::string text = users_text(73);
    ASSERT_GT(text.size(), 4000u);
    ASSERT_LT(text.size(), 4096u);
    write_file(kDigestPath, text, 0600);
    ASSERT_EQ(chmod(kDigestDir, 0555), 0);
    SyslogCapture log;
    int res = testing_support::run_in_child([] {
        if (!drop_capabilities()) {
            return 1;
        }
        return update("one_more_user", "pw", http_auth_passwd_add) == http_auth_fatal ? 0 : 2;
    });
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(log.contains(3, std::string("Failed to write ") + kDigestPath + ". " +
                                    std::strerror(ENOSPC)))
        << log.dump();
    EXPECT_EQ(read_file(kDigestPath), text);
}

// A file bound in on its own is a mount point that no rename can replace:
// it is rewritten in place.
TEST(Layout, BoundInFileIsRewrittenInPlace) {
    constexpr const char *kStore = "/run/bound/digest_auth_passwd";
    write_file(kStore, users_text(1), 0600);
    write_file(kDigestPath, "", 0600);
    ASSERT_EQ(mount(kStore, kDigestPath, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kStore), users_text(1) + line_of("bob", "pw"));
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
}

// A file that cannot be read whole (here /proc/self/mem, whose first page
// gives EIO) is never rewritten from what was read: the update fails and a
// load keeps the cache.
TEST(Layout, ReadErrorFailsTheUpdateAndKeepsTheCache) {
    write_file(kDigestPath, users_text(2), 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    testing_support::remove_file(kDigestPath);
    ASSERT_EQ(symlink("/proc/self/mem", kDigestPath), 0);
    SyslogCapture log;
    EXPECT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_EQ(read_passwd_dig_file_intern(), -1);
    EXPECT_TRUE(log.contains(3, std::string("Failed to read ") + kDigestPath + ". " +
                                    std::strerror(EIO)))
        << log.dump();
    EXPECT_TRUE(has_user("user0"));
    EXPECT_TRUE(has_user("user1"));
    EXPECT_FALSE(has_user("bob"));
    EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
}

// A root updater gives the new file the owner, group and mode of the old
// one, so that a server running as that user can still read it.
TEST(Layout, RootKeepsTheOwnerAndModeOfTheFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root in the sandbox to give the file another owner";
    }
    write_file(kDigestPath, users_text(1), 0640);
    ASSERT_EQ(chown(kDigestPath, 4242, 4343), 0);
    ASSERT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_ok);
    struct stat st;
    ASSERT_EQ(stat(kDigestPath, &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(kDigestPath), users_text(1) + line_of("bob", "pw"));
}

// An updater that may write the directory but cannot give a new file the
// old owner: it rewrites a file it may write in place (owner and mode
// kept), and replaces one it may not write by a file of its own, mode 0600.
TEST(Layout, UpdaterThatCannotKeepTheOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root in the sandbox to make other users";
    }
    ASSERT_EQ(chmod(kDigestDir, 0777), 0);
    struct Case {
        mode_t mode;
        uid_t uid_after;
        gid_t gid_after;
        mode_t mode_after;
    };
    const Case cases[] = {{0660, 4242, 4343, 0660}, {0644, 5000, 5000, 0600}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(kDigestPath, users_text(1), c.mode);
        ASSERT_EQ(chown(kDigestPath, 4242, 4343), 0);
        int res = testing_support::run_in_child([] {
            const gid_t groups[] = {4343};
            if (setgroups(1, groups) != 0 || setgid(5000) != 0 || setuid(5000) != 0) {
                return 1;
            }
            return update("bob", "pw", http_auth_passwd_add) == http_auth_ok ? 0 : 2;
        });
        ASSERT_EQ(res, 0);
        struct stat st;
        ASSERT_EQ(stat(kDigestPath, &st), 0);
        EXPECT_EQ(st.st_uid, c.uid_after);
        EXPECT_EQ(st.st_gid, c.gid_after);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(read_file(kDigestPath), users_text(1) + line_of("bob", "pw"));
        EXPECT_EQ(directory_entries(kDigestDir), std::vector<std::string>{"digest_auth_passwd"});
    }
}

// The directory can be written but not read: the rename succeeds and the
// directory cannot be synced. The change is on disk, so the update
// succeeds and the failure is logged.
TEST(Layout, FailedDirectorySyncAfterTheRenameIsLoggedOnly) {
    write_file(kDigestPath, users_text(1), 0600);
    ASSERT_EQ(chmod(kDigestDir, 0300), 0);
    SyslogCapture log;
    int res = testing_support::run_in_child([] {
        if (!drop_capabilities()) {
            return 1;
        }
        return update("bob", "pw", http_auth_passwd_add) == http_auth_ok ? 0 : 2;
    });
    ASSERT_EQ(chmod(kDigestDir, 0755), 0);
    ASSERT_EQ(res, 0);
    EXPECT_TRUE(log.contains(3, std::string("Failed to sync ") + kDigestDir + ". " +
                                    std::strerror(EACCES)))
        << log.dump();
    EXPECT_EQ(read_file(kDigestPath), users_text(1) + line_of("bob", "pw"));
}

TEST(Layout, FifoAtThePathNeverBlocks) {
    ASSERT_TRUE(mkdir(kDigestDir, 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(mkfifo(kDigestPath, 0600), 0);
    testing_support::write_passwd({testing_support::passwd_line("alice", "x")});
    testing_support::write_config("AUTHENTICATION_POLICY=basic_digest\n");
    SyslogCapture log;
    int res = testing_support::run_in_child([] {
        alarm(20);  // a hang fails the test instead of stopping the suite
        if (init_user_digests_intern() != -1 || http_auth_check_digest_file() != -1 ||
            update("bob", "pw", http_auth_passwd_add) != http_auth_fatal) {
            return 1;
        }
        // The server still starts (Basic works without the file).
        return http_auth_init_server(0) == http_auth_fatal && http_auth::gl_init_done == 1 ? 0 : 2;
    });
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(log.contains(3, std::string(kDigestPath) + " is not a regular file."))
        << log.dump();
}

// ---- A file without users ----------------------------------------------------

TEST(NoUsers, DeletingEveryUserNeverBringsBackTheDefaultPassword) {
    write_file(kDigestPath, line_of("root", "own_pw") + line_of("alice", "pw"), 0600);
    ASSERT_EQ(update("alice", nullptr, http_auth_passwd_delete), http_auth_ok);
    ASSERT_EQ(update("root", nullptr, http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), kNoUsersLine);

    // The next start of a server: the file is not taken for a new one.
    testing_support::write_passwd({testing_support::passwd_line("alice", "x")});
    testing_support::write_config("AUTHENTICATION_POLICY=digest\n");
    int res = testing_support::run_in_child([] {
        if (http_auth_check_digest_file() != 0 || http_auth_init_server(0) != http_auth_ok) {
            return 1;
        }
        if (read_file(kDigestPath) != kNoUsersLine || has_user("root")) {
            return 2;
        }
        testing_support::DigestClient client;
        client.user = "root";
        client.password = HTTP_AUTH_DEFAULT_ROOT_PASSWORD;
        client.nonce = testing_support::issue_nonce();
        char info[512];
        return http_auth_server_auth_user(client.header().c_str(), "GET", info, sizeof info) ==
                       http_auth_bad_credentials
                   ? 0
                   : 3;
    });
    EXPECT_EQ(res, 0);

    // A user added later replaces the marker line.
    ASSERT_EQ(update("carol", "pw", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of("carol", "pw"));
}

TEST(NoUsers, NewEmptyFileStillGetsRoot) {
    write_digest_file({});
    ASSERT_EQ(http_auth_check_digest_file(), 0);
    EXPECT_EQ(read_file(kDigestPath), line_of("root", HTTP_AUTH_DEFAULT_ROOT_PASSWORD));
}

// ---- Passwords and names -------------------------------------------------------

TEST(Limits, PasswordOf127BytesAndNameOf128Characters) {
    write_digest_file({});
    const std::string password(127, '\xe9');
    const std::string name(128, 'N');
    ASSERT_EQ(update(name.c_str(), password.c_str(), http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), line_of(name, password));
}

// The longest name that an update accepts also logs in with Digest.
TEST(Limits, UserOf128CharactersLogsInWithDigest) {
    ASSERT_EQ(testing_support::start_server("AUTHENTICATION_POLICY=digest\n"), http_auth_ok);
    const std::string name = std::string(127, 'L') + "1";
    ASSERT_EQ(update(name.c_str(), "long_user_pw", http_auth_passwd_add), http_auth_ok);
    testing_support::DigestClient client;
    client.user = name;
    client.password = "long_user_pw";
    client.nonce = testing_support::issue_nonce();
    char info[1280];
    EXPECT_EQ(http_auth_server_auth_user(client.header().c_str(), "GET", info, sizeof info),
              http_auth_ok);
    client.user = name + "x";
    client.nc = "00000002";
    EXPECT_EQ(http_auth_server_auth_user(client.header().c_str(), "GET", info, sizeof info),
              http_auth_bad_credentials);
}

// ---- The server side stays up ---------------------------------------------------

http_auth_result digest_login(const std::string &user, const std::string &password,
                              const std::string &nc = "00000001") {
    testing_support::DigestClient client;
    client.user = user;
    client.password = password;
    client.nonce = testing_support::issue_nonce();
    client.nc = nc;
    char info[1280];
    return http_auth_server_auth_user(client.header().c_str(), "GET", info, sizeof info);
}

TEST(ServerSide, FailedUpdateKeepsTheServerSide) {
    ASSERT_EQ(testing_support::start_server("AUTHENTICATION_POLICY=digest\n"), http_auth_ok);
    testing_support::remove_file(kDigestPath);
    SyslogCapture log;
    EXPECT_EQ(update("bob", "pw", http_auth_passwd_add), http_auth_fatal);
    EXPECT_TRUE(log.contains_prefix(3, std::string("Failed to open ") + kDigestPath));
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_EQ(digest_login(testing_support::kUser, testing_support::kPassword), http_auth_ok);
}

TEST(ServerSide, FailedRereadKeepsServingAndRetries) {
    ASSERT_EQ(testing_support::start_server("AUTHENTICATION_POLICY=digest\n"), http_auth_ok);
    testing_support::remove_file(kDigestPath);
    http_auth_server_read_password_file();
    SyslogCapture log;
    EXPECT_EQ(digest_login(testing_support::kUser, testing_support::kPassword), http_auth_ok);
    EXPECT_EQ(http_auth::gl_init_done.load(), 1);
    EXPECT_TRUE(log.contains_prefix(3, std::string("Could not open ") + kDigestPath))
        << log.dump();
    // The next request reads the file again.
    write_digest_file({testing_support::digest_line("bob", realm(), "bobpw")});
    EXPECT_EQ(digest_login("bob", "bobpw"), http_auth_ok);
    EXPECT_EQ(digest_login(testing_support::kUser, testing_support::kPassword),
              http_auth_bad_credentials);
}

}  // namespace
