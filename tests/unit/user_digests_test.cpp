// SPDX-License-Identifier: MIT
// Digest password file loading, the cache and its lookups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "syslog_capture.h"
#include "user_digests.h"

namespace {

using testing_support::digest_line;
using testing_support::kDigestPath;
using testing_support::md5_hex;
using testing_support::write_digest_file;

using digest_file_test::bytes_of_hex;
using digest_file_test::Ha1;

// The lookup gives an entry's position or a negative number, so position 0, the first user, counts
// as found.
bool has_user(const std::string &name) { return find_digest_user_intern(name.c_str()) >= 0; }

// Looks up with a realm that none of the test lines holds, so each use also shows that the realm
// does not decide the match. A failed lookup is reported with the name and the test goes on, since
// a function that returns a value cannot use ASSERT.
Ha1 cached_ha1(const std::string &name) {
    Ha1 out{};
    EXPECT_EQ(get_user_list_digest_intern(name.c_str(), "any realm", out.data()), 0) << name;
    return out;
}

// An entry is free when its name is empty; the realm and HA1 are not looked at. With capacity 0
// the loop body never runs, so the array pointer may be null.
int used_entries() {
    int used = 0;
    const passw_dig_entry *entries = http_auth::passw_dig_cache_entries();
    for (uint32_t i = 0; i < http_auth::passw_dig_cache_capacity(); ++i) {
        used += entries[i].user_name[0] != '\0' ? 1 : 0;
    }
    return used;
}

// A line whose HA1 value does not matter to the test.
std::string plain_line(const std::string &user, const std::string &realm = "r") {
    return user + ":" + realm + ":0123456789abcdef0123456789abcdef";
}

// Gives user0 up to user(count - 1), each name once, so count lines should load as count entries.
// A count of 0 gives an empty file.
std::vector<std::string> plain_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(plain_line("user" + std::to_string(i)));
    }
    return lines;
}

TEST(DigestLoad, ThreeLinesGiveThreeEntriesWithTheirHa1) {
    write_digest_file({digest_line("alice", "realm1", "pw-a"), digest_line("bob", "realm2", "pw-b"),
                       digest_line("carol", "realm1", "pw-c")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
    EXPECT_EQ(used_entries(), 3);
    // Positions follow the order of the lines, starting at 0, and tests below rely on that when
    // they index the array directly.
    EXPECT_EQ(find_digest_user_intern("alice"), 0);
    EXPECT_EQ(find_digest_user_intern("bob"), 1);
    EXPECT_EQ(find_digest_user_intern("carol"), 2);
    EXPECT_EQ(cached_ha1("bob"), bytes_of_hex(md5_hex("bob:realm2:pw-b")));
    EXPECT_STREQ(http_auth::passw_dig_cache_entries()[1].realm, "realm2");
}

// A full array of n entries grows to (n + 1) * 3 / 2 in whole numbers, and the first allocation
// has 4: 4 gives 15 / 2 = 7, 7 gives 24 / 2 = 12, 12 gives 39 / 2 = 19. The cases sit on both
// sides of each step: 4 users still fit in 4 entries, the 5th makes it 7.
TEST(DigestLoad, CacheGrowsFourSevenTwelveNineteen) {
    struct Case {
        int users;
        uint32_t capacity;
    };
    // Capacity only grows, so the cases go upwards in one process.
    const Case cases[] = {{0, 0}, {1, 4}, {4, 4}, {5, 7}, {7, 7}, {8, 12}, {12, 12}, {13, 19}};
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.users);
        write_digest_file(plain_lines(c.users));
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        EXPECT_EQ(http_auth::passw_dig_cache_capacity(), c.capacity);
        // An exact count shows that each load replaces the users of the case before it instead of
        // adding to them.
        EXPECT_EQ(used_entries(), c.users);
        // With no users there is no last name to look for; the expression would ask for "user-1".
        if (c.users > 0) {
            EXPECT_TRUE(has_user("user" + std::to_string(c.users - 1)));
        }
    }
}

TEST(DigestLoad, EmptyFileLoadsAndKeepsTheCapacity) {
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 0u);

    write_digest_file(plain_lines(3));
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    write_digest_file({});
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    // Has to be an ASSERT, because the loop below reads four whole entries from the array.
    ASSERT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
    const auto *raw = reinterpret_cast<const unsigned char *>(http_auth::passw_dig_cache_entries());
    // Compares whole entries byte by byte, so no name, realm or HA1 of the three former users may
    // be left behind, not even after a terminating zero.
    for (size_t i = 0; i < 4 * sizeof(passw_dig_entry); ++i) {
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
    EXPECT_FALSE(has_user("user0"));
    // Free entries hold an empty name, so a plain comparison of names would match one of them
    // here.
    EXPECT_FALSE(has_user(""));
}

TEST(DigestLoad, MissingFileFailsAndLeavesTheCacheUninitialised) {
    testing_support::SyslogCapture log;
    EXPECT_EQ(init_user_digests_intern(), -1);
    EXPECT_TRUE(log.contains(3, std::string("Could not open ") + kDigestPath + " as stream. " +
                                    std::strerror(ENOENT)))
        << log.dump();

    // Still uninitialised: the next call loads.
    write_digest_file({plain_line("late")});
    EXPECT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("late"));
}

TEST(DigestLoad, ReloadFailureKeepsThePreviousContent) {
    write_digest_file({plain_line("kept")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    testing_support::remove_file(kDigestPath);
    // The file is gone, so the reload fails at opening it; the users loaded earlier must survive
    // that.
    EXPECT_EQ(read_passwd_dig_file_intern(), -1);
    EXPECT_TRUE(has_user("kept"));
}

TEST(DigestLoad, FirstLineOfAUserWins) {
    write_digest_file({digest_line("dup", "realmA", "first"), digest_line("other", "r", "o"),
                       digest_line("dup", "realmB", "second")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    // Three lines give two entries: the second "dup" line takes up no position.
    EXPECT_EQ(used_entries(), 2);
    EXPECT_EQ(cached_ha1("dup"), bytes_of_hex(md5_hex("dup:realmA:first")));
    EXPECT_STREQ(http_auth::passw_dig_cache_entries()[find_digest_user_intern("dup")].realm,
                 "realmA");
}

TEST(DigestLoad, LongestNameAndRealmLoad) {
    // These are the longest values accepted: 128 characters of name and 39 of realm. One character
    // more in either is refused, as the cases of the next test show.
    const std::string name(128, 'n');
    const std::string realm(39, 'r');
    // The second line shows that reading the longest one leaves the reader at the start of the
    // line that follows.
    write_digest_file({plain_line(name, realm), plain_line("after")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user(name));
    EXPECT_STREQ(http_auth::passw_dig_cache_entries()[0].realm, realm.c_str());
    EXPECT_TRUE(has_user("after"));
}

// A line that does not parse is skipped with a message that names the file
// and the line; the lines after it still load.
TEST(DigestLoad, LineThatDoesNotParseIsSkippedAndLogged) {
    const std::string hex = "0123456789abcdef0123456789abcdef";
    const std::string cases[] = {
        std::string(129, 'n') + ":r:" + hex,                   // name of 129 characters
        "user:" + std::string(40, 'r') + ":" + hex,            // realm of 40 characters
        std::string(300, 'n') + ":r:" + hex,                   // name beyond the line buffer
        "user:realm",                                          // ends before the second ':'
        "user-without-colon",                                  //
        "user:realm:" + hex.substr(0, 31),                     // HA1 of 31 characters
        "user:realm:" + hex.substr(0, 20) + ":" + hex.substr(20),  // ':' inside the HA1
        "user:realm:" + std::string(32, 'z'),                  // not hex
        "user:realm:" + std::string(16, '-') + std::string(16, '1'),  // "-1-1..." sign digits
        "user:realm:0x" + hex.substr(0, 30),                   //
        "user:realm: " + hex.substr(0, 31),                    // a blank before the digits
    };
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    for (const std::string &bad : cases) {
        SCOPED_TRACE(bad);
        write_digest_file({plain_line("before"), bad, plain_line("after")});
        // A new capture in each round, so that the count below covers only the messages of this
        // one load.
        testing_support::SyslogCapture log;
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        EXPECT_TRUE(has_user("before"));
        EXPECT_TRUE(has_user("after"));
        // Most of the bad lines start with "user", so a line that was taken in part would show up
        // under that name. The count below also catches the overlong names.
        EXPECT_FALSE(has_user("user"));
        EXPECT_EQ(used_entries(), 2);
        // Exactly one message is expected, also for the 300-character name: the rest of a line
        // longer than the buffer must not be read and reported as a line of its own, nor shift the
        // line number.
        EXPECT_EQ(log.count(3, std::string("Skipped line 2 of ") + kDigestPath +
                                   ": not a valid user entry."),
                  1)
            << log.dump();
    }
}

// The two bad lines read ":realm:<hex>" and "norealm::<hex>". An entry stored with an empty name
// could not be told from a free one.
TEST(DigestLoad, LinesWithEmptyNameOrRealmAreSkipped) {
    write_digest_file({plain_line("before"), plain_line("", "realm"), plain_line("norealm", ""),
                       plain_line("after")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("before"));
    EXPECT_FALSE(has_user("norealm"));
    EXPECT_TRUE(has_user("after"));
    EXPECT_EQ(used_entries(), 2);
}

TEST(DigestLoad, UppercaseHexGivesTheSameBytes) {
    std::string hex = md5_hex("upper:r:pw");
    std::string upper = hex;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A digest made of decimal digits alone would be the same in both cases, and the test would
    // then show nothing.
    ASSERT_NE(hex, upper);
    write_digest_file({"upper:r:" + upper, "lower:r:" + hex});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(cached_ha1("upper"), bytes_of_hex(hex));
    EXPECT_EQ(cached_ha1("lower"), bytes_of_hex(hex));
}

// Whatever follows the 32 HA1 digits up to the end of the line is ignored,
// also when the line is longer than the line buffer.
TEST(DigestLoad, TextAfterTheHa1IsIgnored) {
    std::string hex = md5_hex("tail:r:pw");
    write_digest_file({"tail:r:" + hex + " comment", "long:r:" + hex + std::string(400, 'x'),
                       "crlf:r:" + hex + "\r", plain_line("after")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(cached_ha1("tail"), bytes_of_hex(hex));
    EXPECT_EQ(cached_ha1("long"), bytes_of_hex(hex));
    EXPECT_EQ(cached_ha1("crlf"), bytes_of_hex(hex));
    EXPECT_TRUE(has_user("after"));
    // Four lines, four entries: the 400 characters behind the HA1 of "long" must not turn into a
    // further entry.
    EXPECT_EQ(used_entries(), 4);
}

TEST(DigestLoad, ReloadForgetsRemovedUsersWithoutShrinking) {
    write_digest_file(plain_lines(5));
    ASSERT_EQ(init_user_digests_intern(), 0);
    ASSERT_EQ(http_auth::passw_dig_cache_capacity(), 7u);
    write_digest_file({plain_line("user0"), plain_line("user2")});
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_TRUE(has_user("user0"));
    EXPECT_FALSE(has_user("user1"));
    EXPECT_TRUE(has_user("user2"));
    // user2 was at position 2 and is now at 1, because a reload fills the array from the start in
    // file order. A position is therefore good only until the next load.
    EXPECT_EQ(find_digest_user_intern("user2"), 1);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 7u);
}

TEST(DigestLoad, ReadBeforeInitialisationLoads) {
    write_digest_file({plain_line("first")});
    EXPECT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_TRUE(has_user("first"));
}

TEST(DigestLoad, DeInitReleasesAndTheNextInitLoadsAgain) {
    write_digest_file({plain_line("one")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(de_init_user_digests_intern(), 0);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 0u);
    EXPECT_EQ(http_auth::passw_dig_cache_entries(), nullptr);
    EXPECT_FALSE(has_user("one"));
    // Closing a cache that is already closed succeeds too.
    EXPECT_EQ(de_init_user_digests_intern(), 0);

    // The file now holds another name, so finding it proves that the file was read again.
    write_digest_file({plain_line("two")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("two"));
}

// An empty file allocates no array; closing must still let the next start
// read the file again rather than keep an empty cache.
TEST(DigestLoad, DeInitAfterAnEmptyFileStillReloads) {
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(de_init_user_digests_intern(), 0);
    write_digest_file({plain_line("added_later")});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_TRUE(has_user("added_later"));
}

TEST(DigestLookup, ExactCaseSensitiveNamesAndAnyRealm) {
    std::string hex = md5_hex("mixed:stored-realm:pw");
    write_digest_file({"mixed:stored-realm:" + hex});
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(find_digest_user_intern("mixed"), 0);
    EXPECT_EQ(find_digest_user_intern("MIXED"), -1);
    // A prefix of the stored name and, below, the name with a blank added: the whole name has to
    // match, up to its end.
    EXPECT_EQ(find_digest_user_intern("mixe"), -1);
    EXPECT_EQ(find_digest_user_intern("mixed "), -1);
    // Capacity 4 with three free entries: an empty name finds none.
    EXPECT_EQ(find_digest_user_intern(""), -1);

    Ha1 ha1{};
    EXPECT_EQ(get_user_list_digest_intern("mixed", "some other realm", ha1.data()), 0);
    EXPECT_EQ(ha1, bytes_of_hex(hex));

    Ha1 untouched;
    // A pattern other than zero, so that a failed lookup which cleared the output would be noticed
    // as well as one that wrote an HA1.
    untouched.fill(0xa5);
    Ha1 target = untouched;
    // The realm is the stored one here; only the letter case of the name is different.
    EXPECT_EQ(get_user_list_digest_intern("MIXED", "stored-realm", target.data()), -1);
    EXPECT_EQ(target, untouched);
}

TEST(DigestLookupDeathTest, NullOrOverlongNameStopsTheProcess) {
    EXPECT_DEATH(find_digest_user_intern(nullptr), "Assertion `user' failed");
    const std::string long_name(129, 'a');
    // The expected text is a regular expression, hence the escaped parentheses. 129 characters is
    // the shortest name that is refused.
    EXPECT_DEATH(find_digest_user_intern(long_name.c_str()),
                 "Assertion `strlen\\(user\\) < \\(128 \\+ 1\\)' failed");
    // The name is checked first, so the process stops before the null output pointer matters.
    EXPECT_DEATH(get_user_list_digest_intern(nullptr, "r", nullptr), "Assertion `user' failed");
}

// Builds an entry by hand, without a file. The zeroed entry and the copy limit of size - 1 keep
// both strings terminated; a longer value is cut. The first HA1 byte is a marker that shows
// whether the HA1 is stored along with the name.
passw_dig_entry make(const std::string &name, const std::string &realm) {
    passw_dig_entry entry;
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.user_name, name.c_str(), sizeof entry.user_name - 1);
    std::strncpy(entry.realm, realm.c_str(), sizeof entry.realm - 1);
    entry.ha1[0] = 0x42;
    return entry;
}

TEST(DigestCache, AddRejectsEmptyFieldsAndDuplicatesAndReusesFreeEntries) {
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("", "r")), http_auth_bad_user_name);
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("u", "")), http_auth_bad_user_name);
    // Both refusals come before any allocation: the array still has no entries.
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 0u);

    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("a", "r")), http_auth_ok);
    EXPECT_EQ(http_auth::passw_dig_cache_capacity(), 4u);
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("b", "r")), http_auth_ok);
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("c", "r")), http_auth_ok);
    // The realm takes no part in identity.
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("b", "other")),
              http_auth_duplicate_data);

    // Frees positions 0 and 1 while "c" stays at 2. The next two adds must fill the lowest free
    // position first, so "d" gets 0 and "e" gets 1, and "c" does not move.
    EXPECT_EQ(http_auth::remove_user_from_cache("a"), 0);
    EXPECT_EQ(http_auth::remove_user_from_cache("b"), 0);
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("d", "r")), http_auth_ok);
    EXPECT_EQ(find_digest_user_intern("d"), 0);
    EXPECT_EQ(http_auth::passw_dig_cache_entries()[0].ha1[0], 0x42);
    EXPECT_EQ(http_auth::add_passw_dig_entry_to_cache(make("e", "r")), http_auth_ok);
    EXPECT_EQ(find_digest_user_intern("e"), 1);
    EXPECT_EQ(find_digest_user_intern("c"), 2);
}

// A load that waited for the lock while a writer put a new file in place
// (by rename) reads the new file, not the replaced one.
TEST(DigestLoad, LoadAfterWaitingReadsTheFileNowInPlace) {
    write_digest_file({plain_line("old_user")});
    // The lock belongs to the file opened here, not to its path. After the rename below, this
    // descriptor still refers to the replaced file.
    int held = open(kDigestPath, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    // The child's result tells the failures apart: 1 means that the load failed, 2 that it read
    // the wrong file.
    pid_t child = digest_file_test::start_child([] {
        // One load only, which waits for the lock held by the parent.
        if (init_user_digests_intern() != 0) {
            return 1;
        }
        return (has_user("new_user") && !has_user("old_user")) ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    // Gives the child time to open the old file and block on its lock. A child slower than this
    // would open the new file directly, and the test would pass without having exercised the wait.
    usleep(200 * 1000);
    // Written in the same directory, so that the rename stays within one file system and swaps the
    // file in one step.
    testing_support::write_file("/etc/httpd/replacement", plain_line("new_user") + "\n", 0600);
    ASSERT_EQ(rename("/etc/httpd/replacement", kDigestPath), 0);
    // Unlocks explicitly: a forked child shares the open file behind this descriptor, and closing
    // the parent's copy alone would not release the lock while the child still has its own.
    flock(held, LOCK_UN);
    close(held);
    EXPECT_EQ(digest_file_test::wait_child(child), 0);
}

}  // namespace
