// SPDX-License-Identifier: MIT
// System user list read from /etc/passwd.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "syslog_capture.h"
#include "user_list.h"

namespace {

using testing_support::passwd_line;
using testing_support::write_passwd;

// Names of the list in order, as find_user_intern and the dump see them.
std::string dumped_users() {
    // gtest keeps one stderr capture at a time, so the start here is paired with
    // GetCapturedStderr, which ends the capture and hands back the text.
    testing::internal::CaptureStderr();
    dump_users_intern();
    return testing::internal::GetCapturedStderr();
}

TEST(UserList, ThreeAccountsInFileOrderWithExactNames) {
    std::string hash = testing_support::crypt_hash("secret1", "$6$");
    write_passwd(
        {passwd_line("root", hash), passwd_line("alice", "x"), passwd_line("Bob", "$1$abc$def")});
    ASSERT_EQ(parse_passwd_intern(), 0);

    // The dump prints one "[name] " line per record. Bob stands last although its capital letter
    // sorts before the others in ASCII, so a sorted list would fail here.
    EXPECT_EQ(dumped_users(), "[root] \n[alice] \n[Bob] \n");
    const user_entry *root = find_user_intern("root");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->password, hash.c_str());
    ASSERT_NE(find_user_intern("alice"), nullptr);
    EXPECT_STREQ(find_user_intern("alice")->password, "x");
    ASSERT_NE(find_user_intern("Bob"), nullptr);
    EXPECT_STREQ(find_user_intern("Bob")->password, "$1$abc$def");

    // Letter case counts; prefixes do not match.
    EXPECT_EQ(find_user_intern("ROOT"), nullptr);
    EXPECT_EQ(find_user_intern("bob"), nullptr);
    // A compare limited to the length of the name asked for would accept "alic" for alice, and the
    // empty name for the first record.
    EXPECT_EQ(find_user_intern("alic"), nullptr);
    EXPECT_EQ(find_user_intern(""), nullptr);
}

TEST(UserList, DumpNeverShowsThePasswordField) {
    write_passwd({passwd_line("carol", "$6$salt$SECRETHASHFIELD")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    std::string dump = dumped_users();
    EXPECT_EQ(dump, "[carol] \n");
    // States the rule apart from the layout: whoever changes the dump format and the line above
    // still has to keep the hash out.
    EXPECT_EQ(dump.find("SECRETHASHFIELD"), std::string::npos);
}

TEST(UserList, DuplicateNameFindsTheFirstRecord) {
    write_passwd(
        {passwd_line("dave", "first"), passwd_line("erin", "e"), passwd_line("dave", "second")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    ASSERT_NE(find_user_intern("dave"), nullptr);
    EXPECT_STREQ(find_user_intern("dave")->password, "first");
    EXPECT_EQ(dumped_users(), "[dave] \n[erin] \n[dave] \n");
}

TEST(UserList, EmptyPasswordFieldIsKeptEmpty) {
    // With nothing in the second field, two colons stand side by side in the line. A splitter that
    // merges separators would take the next field for the password.
    write_passwd({passwd_line("guest", "")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    const user_entry *guest = find_user_intern("guest");
    ASSERT_NE(guest, nullptr);
    EXPECT_STREQ(guest->password, "");
}

TEST(UserList, ParseAppendsWithoutEmptyingTheList) {
    write_passwd({passwd_line("one", "1")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    // The second write replaces the file. Had "one" stayed in it, the second parse would append it
    // again and the dump would show it twice.
    write_passwd({passwd_line("two", "2")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    EXPECT_EQ(dumped_users(), "[one] \n[two] \n");
}

TEST(UserList, FreeEmptiesTheListAndIsHarmlessWhenEmpty) {
    // Freeing comes before any parse here, so the call meets a list that has held nothing yet.
    free_user_list_intern();
    EXPECT_EQ(dumped_users(), "");

    write_passwd({passwd_line("frank", "f"), passwd_line("grace", "g")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    free_user_list_intern();
    EXPECT_EQ(find_user_intern("frank"), nullptr);
    EXPECT_EQ(find_user_intern("grace"), nullptr);
    EXPECT_EQ(dumped_users(), "");
    // Frees again right after a free that had records to release. A list head left pointing at
    // them would be released twice.
    free_user_list_intern();
    EXPECT_EQ(dumped_users(), "");
}

TEST(UserList, MissingPasswdIsLoggedAndKeepsTheList) {
    // Loads a record first, so that a failing parse has something to lose.
    write_passwd({passwd_line("heidi", "h")});
    ASSERT_EQ(parse_passwd_intern(), 0);
    testing_support::remove_file(testing_support::kPasswdPath);

    testing_support::SyslogCapture log;
    EXPECT_EQ(parse_passwd_intern(), -1);
    // The text ends with the reason for the failed open, so errno has to reach the log call
    // unchanged.
    EXPECT_TRUE(log.contains(
        3, std::string("Could not open /etc/passwd as stream. ") + std::strerror(ENOENT)))
        << log.dump();
    EXPECT_NE(find_user_intern("heidi"), nullptr);
    EXPECT_EQ(dumped_users(), "[heidi] \n");
}

// Another process holding the file's lock makes the reader wait: it never
// reads a database that is being changed under the lock.
TEST(UserList, ReadWaitsForTheFileLock) {
    // The reader's callback asks for judy, who is absent from this first database. A read that did
    // not wait would find ivan alone and return false.
    write_passwd({passwd_line("ivan", "i")});
    EXPECT_TRUE(testing_support::reader_waits_for_lock(
        testing_support::kPasswdPath,
        [] { return parse_passwd_intern() == 0 && find_user_intern("judy") != nullptr; },
        [] {
            // Changed while the lock is held: a reader that did not wait
            // would read the old database.
            write_passwd({passwd_line("judy", "j")});
        }));
}

}  // namespace
