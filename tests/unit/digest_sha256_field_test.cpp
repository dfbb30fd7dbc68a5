// SPDX-License-Identifier: MIT
// The SHA-256 HA1 of the digest password file: the optional fourth field
// "user:realm:md5-ha1:sha256-ha1", its place in the cache and its lookup.
//
// Every expected HA1 comes from md5sum and sha256sum (coreutils), never from
// the library: MD5 and SHA-256 of user ":" realm ":" password.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "http_auth_build_config.h"
#include "syslog_capture.h"
#include "user_digests.h"

namespace {

using digest_file_test::sha256_hex;
using http_auth::find_digest_user_sha256;
using http_auth::Sha256Lookup;
using testing_support::kDigestPath;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::SyslogCapture;
using testing_support::write_file;

using Sha256 = std::array<unsigned char, http_auth::kSha256Ha1Size>;

std::string realm() { return get_realm_string_intern(); }

// user:realm:MD5 HA1, the three-field form.
std::string old_line(const std::string &user, const std::string &password,
                     const std::string &in_realm) {
    return user + ":" + in_realm + ":" + md5_hex(user + ":" + in_realm + ":" + password) + "\n";
}

std::string old_line(const std::string &user, const std::string &password) {
    return old_line(user, password, realm());
}

// user:realm:MD5 HA1:SHA-256 HA1, as every add and change writes it.
std::string new_line(const std::string &user, const std::string &password) {
    return digest_file_test::new_line(user, realm(), md5_hex(user + ":" + realm() + ":" + password),
                                      password);
}

Sha256 bytes_of(const std::string &hex) {
    Sha256 out{};
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

Sha256Lookup lookup(const std::string &user, Sha256 *found = nullptr) {
    unsigned char ha1[http_auth::kSha256Ha1Size];
    std::memset(ha1, 0xee, sizeof ha1);
    Sha256Lookup res = find_digest_user_sha256(user.c_str(), ha1);
    if (found != nullptr) {
        std::memcpy(found->data(), ha1, sizeof ha1);
    }
    return res;
}

http_auth_result update(const char *user, const char *password, int action) {
    return http_auth_server_update_passwd_digest(user, password, action);
}

std::array<unsigned char, HTTP_AUTH_MD5_LEN> md5_of(const std::string &user) {
    std::array<unsigned char, HTTP_AUTH_MD5_LEN> out{};
    EXPECT_EQ(get_user_list_digest_intern(user.c_str(), "any", out.data()), 0) << user;
    return out;
}

TEST(DigestSha256Field, ThreeFieldFileLoadsAndStaysUntilAPasswordIsSet) {
    const std::string old = old_line("alice", "pw-a") + old_line("bob", "pw-b", "other");
    write_file(kDigestPath, old, 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(md5_of("bob"), digest_file_test::bytes_of_hex(md5_hex("bob:other:pw-b")));
    EXPECT_EQ(lookup("alice"), Sha256Lookup::no_sha256);
    EXPECT_EQ(lookup("bob"), Sha256Lookup::no_sha256);
    EXPECT_EQ(lookup("nobody"), Sha256Lookup::unknown_user);

    // Another user's add, and a delete, leave the three-field lines alone.
    ASSERT_EQ(update("carol", "pw-c", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), old + new_line("carol", "pw-c"));
    ASSERT_EQ(update("nobody", nullptr, http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), old + new_line("carol", "pw-c"));

    // Setting alice's password writes both HA1 values for her only.
    ASSERT_EQ(update("alice", "new-a", http_auth_passwd_change), http_auth_ok);
    EXPECT_EQ(
        read_file(kDigestPath),
        new_line("alice", "new-a") + old_line("bob", "pw-b", "other") + new_line("carol", "pw-c"));
    Sha256 found{};
    EXPECT_EQ(lookup("alice", &found), Sha256Lookup::found);
    EXPECT_EQ(found, bytes_of(sha256_hex("alice:" + realm() + ":new-a")));
    EXPECT_EQ(lookup("bob"), Sha256Lookup::no_sha256);

    // Another process reads the same.
    ASSERT_EQ(de_init_user_digests_intern(), 0);
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(lookup("carol", &found), Sha256Lookup::found);
    EXPECT_EQ(found, bytes_of(sha256_hex("carol:" + realm() + ":pw-c")));
    EXPECT_EQ(lookup("bob"), Sha256Lookup::no_sha256);
}

TEST(DigestSha256Field, FourthFieldLoadsInEitherCase) {
    const std::string sha = sha256_hex("dave:r:pw-d");
    std::string upper = sha;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::string md5 = md5_hex("dave:r:pw-d");
    for (const std::string &line :
         {"dave:r:" + md5 + ":" + sha + "\n", "dave:r:" + md5 + ":" + upper + "\n",
          // What follows a further ':' is left for later fields.
          "dave:r:" + md5 + ":" + sha + ":later\n"}) {
        SCOPED_TRACE(line);
        write_file(kDigestPath, line, 0600);
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        Sha256 found{};
        EXPECT_EQ(lookup("dave", &found), Sha256Lookup::found);
        EXPECT_EQ(found, bytes_of(sha));
        EXPECT_EQ(md5_of("dave"), digest_file_test::bytes_of_hex(md5));
    }
    // Text after the MD5 digits that is no field is ignored, as ever.
    write_file(kDigestPath, "dave:r:" + md5 + " comment\n", 0600);
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_EQ(lookup("dave"), Sha256Lookup::no_sha256);
}

// A damaged fourth field costs the user SHA-256 only: the MD5 HA1 loads,
// and the message names the file and the line.
TEST(DigestSha256Field, DamagedFourthFieldIsSkippedAndLogged) {
    const std::string md5 = md5_hex("erin:r:pw");
    const std::string sha = sha256_hex("erin:r:pw");
    const std::string cases[] = {
        sha.substr(0, 63),                          // 63 digits
        sha + "0",                                  // 65 digits
        sha.substr(0, 63) + "g",                    // not hex
        "",                                         // nothing after the ':'
        " " + sha.substr(0, 63),                    // a blank first
        sha.substr(0, 30) + "\r" + sha.substr(31),  // a control character
    };
    for (const std::string &field : cases) {
        SCOPED_TRACE(field);
        write_file(kDigestPath,
                   old_line("first", "pw", "r") + "erin:r:" + md5 + ":" + field + "\n" +
                       old_line("last", "pw", "r"),
                   0600);
        SyslogCapture log;
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        EXPECT_TRUE(log.contains(3, std::string("Skipped the SHA-256 HA1 on line 2 of ") +
                                        kDigestPath + ": not 64 hex digits; the user keeps MD5."))
            << log.dump();
        EXPECT_EQ(md5_of("erin"), digest_file_test::bytes_of_hex(md5));
        EXPECT_EQ(lookup("erin"), Sha256Lookup::no_sha256);
        EXPECT_EQ(lookup("last"), Sha256Lookup::no_sha256);
    }
    // The next write gives erin's line its three fields.
    ASSERT_EQ(update("frank", "pw-f", http_auth_passwd_add), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), old_line("first", "pw", "r") + "erin:r:" + md5 + "\n" +
                                          old_line("last", "pw", "r") + new_line("frank", "pw-f"));
}

TEST(DigestSha256Field, AddAndChangeWriteBothAndAFreedEntryForgetsIt) {
    write_file(kDigestPath, new_line("root", "rootpw"), 0600);
    ASSERT_EQ(update("alice_1", "12345678", http_auth_passwd_add), http_auth_ok);
    ASSERT_EQ(update("root", "other", http_auth_passwd_change), http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), new_line("root", "other") + new_line("alice_1", "12345678"));
    Sha256 found{};
    EXPECT_EQ(lookup("root", &found), Sha256Lookup::found);
    EXPECT_EQ(found, bytes_of(sha256_hex("root:" + realm() + ":other")));

    // A deleted user's entry, taken by an entry without SHA-256.
    ASSERT_EQ(update("root", nullptr, http_auth_passwd_delete), http_auth_ok);
    EXPECT_EQ(lookup("root"), Sha256Lookup::unknown_user);
    passw_dig_entry entry{};
    std::strcpy(entry.user_name, "plain");
    std::strcpy(entry.realm, "r");
    ASSERT_EQ(http_auth::add_passw_dig_entry_to_cache(entry), http_auth_ok);
    ASSERT_EQ(find_digest_user_intern("plain"), 0);
    EXPECT_EQ(lookup("plain"), Sha256Lookup::no_sha256);
    // A name longer than any entry's is simply unknown.
    EXPECT_EQ(lookup(std::string(129, 'n')), Sha256Lookup::unknown_user);
}

TEST(DigestSha256Field, CheckDigestFileCreatesRootWithBoth) {
    ASSERT_EQ(http_auth_check_digest_file(), 0);
    EXPECT_EQ(read_file(kDigestPath), new_line("root", HTTP_AUTH_DEFAULT_ROOT_PASSWORD));
}

// A change whose file cannot be written (a full file system) puts the old
// SHA-256 HA1 back.
TEST(DigestSha256Field, FailedWriteKeepsTheOldSha256Ha1) {
    ASSERT_TRUE(mkdir("/etc/httpd", 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(mount("tmpfs", "/etc/httpd", "tmpfs", 0, "size=4k,mode=0755"), 0)
        << std::strerror(errno);
    // Over half a page: no room for a second copy.
    std::string text = new_line("kept", "old");
    for (int i = 0; text.size() < 2500; ++i) {
        text += old_line("user" + std::to_string(i), "pw");
    }
    ASSERT_LT(text.size(), 4096u);
    write_file(kDigestPath, text, 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_EQ(update("kept", "new", http_auth_passwd_change), http_auth_fatal);
    EXPECT_EQ(read_file(kDigestPath), text);
    Sha256 found{};
    EXPECT_EQ(lookup("kept", &found), Sha256Lookup::found);
    EXPECT_EQ(found, bytes_of(sha256_hex("kept:" + realm() + ":old")));
}

}  // namespace
