// SPDX-License-Identifier: MIT
// Lines of the digest password file besides the plain user lines: comments
// and blank lines, the second-line SHA-256 form of other servers (lighttpd:
// "user:realm:<64 hex digits>"), CRLF line ends and empty names; and the
// change of a user whose name breaks the rule for new names.
//
// Expected HA1 values come from md5sum and sha256sum, never from the
// library: MD5 and SHA-256 of user ":" realm ":" password.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "http_auth_digest_client.h"
#include "http_auth_server.h"
#include "syslog_capture.h"
#include "user_digests.h"

namespace {

using digest_file_test::sha256_hex;
using http_auth::find_digest_user_sha256;
using http_auth::Sha256Lookup;
using testing_support::DigestClient;
using testing_support::kDigestPath;
using testing_support::md5_hex;
using testing_support::read_file;
using testing_support::SyslogCapture;
using testing_support::write_file;

const std::string kRealm = "lines.example";

std::string md5_of(const std::string &user, const std::string &password,
                   const std::string &realm = kRealm) {
    return md5_hex(user + ":" + realm + ":" + password);
}
std::string sha_of(const std::string &user, const std::string &password,
                   const std::string &realm = kRealm) {
    return sha256_hex(user + ":" + realm + ":" + password);
}

// user:realm:MD5 HA1 (the three-field form, as htdigest writes it).
std::string md5_line(const std::string &user, const std::string &password,
                     const std::string &realm = kRealm) {
    return user + ":" + realm + ":" + md5_of(user, password, realm) + "\n";
}
// user:realm:SHA-256 HA1 (the second line of other servers).
std::string sha_line(const std::string &user, const std::string &password,
                     const std::string &realm = kRealm) {
    return user + ":" + realm + ":" + sha_of(user, password, realm) + "\n";
}
// The line of an add or change: both HA1 values.
std::string both_line(const std::string &user, const std::string &password) {
    return user + ":" + kRealm + ":" + md5_of(user, password) + ":" + sha_of(user, password) +
           "\n";
}

Sha256Lookup sha_lookup(const std::string &user, std::string *hex = nullptr) {
    unsigned char ha1[http_auth::kSha256Ha1Size];
    const Sha256Lookup res = find_digest_user_sha256(user.c_str(), ha1);
    if (hex != nullptr && res == Sha256Lookup::found) {
        static const char kDigits[] = "0123456789abcdef";
        hex->clear();
        for (unsigned char b : ha1) {
            *hex += kDigits[b >> 4];
            *hex += kDigits[b & 15];
        }
    }
    return res;
}

std::string cached_md5(const std::string &user) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    if (get_user_list_digest_intern(user.c_str(), "any", ha1) != 0) {
        return "";
    }
    char hex[HTTP_AUTH_HASHHEX_SIZE];
    byte_vect_to_hex_intern(ha1, hex);
    return hex;
}

// Loads the file once (as a new process would).
int load() {
    de_init_user_digests_intern();
    return init_user_digests_intern();
}

// The messages of the capture that name the digest password file.
int file_messages(SyslogCapture &log) {
    int count = 0;
    for (const auto &message : log.messages()) {
        count += message.text.find(kDigestPath) != std::string::npos ? 1 : 0;
    }
    return count;
}

class DigestFileLines : public ::testing::Test {
protected:
    void SetUp() override { setenv("realm", kRealm.c_str(), 1); }

    // A SHA-256 answer of RFC 7616 section 3.4.1 built from the fields of c.
    static std::string sha256_header(const DigestClient &c) {
        const std::string ha1 = sha256_hex(c.user + ":" + c.realm + ":" + c.password);
        const std::string ha2 = sha256_hex(c.method + ":" + c.uri);
        const std::string response = sha256_hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" +
                                                c.cnonce + ":" + c.qop + ":" + ha2);
        auto d = DigestClient::with(c.directives(), "response", DigestClient::quote(response));
        return DigestClient::header(DigestClient::with(d, "algorithm", "SHA-256"));
    }

    static DigestClient client(const std::string &user, const std::string &password) {
        DigestClient c;
        c.user = user;
        c.password = password;
        c.realm = kRealm;
        c.nonce = testing_support::issue_nonce();
        return c;
    }

    http_auth_result check(const std::string &header) {
        info[0] = '\0';
        return http_auth::auth_digest_user(header.c_str(), "GET", info, sizeof info);
    }

    char info[1400];
};

// The layout a device maker or another server leaves: a comment header,
// blank lines, a user with a second SHA-256 line. Both algorithms log in,
// nothing is logged, and updates keep every line where it stood.
TEST_F(DigestFileLines, CommentsBlankLinesAndSecondLineSha256) {
    const std::string header =
        "# Digest users of the device\n"
        "#   written by the image build\n"
        "\n";
    const std::string before_carol = header + md5_line("alice", "alice-pw") +
                                     sha_line("alice", "alice-pw") + "\n" +
                                     "# the operator\n";
    write_file(kDigestPath, before_carol + both_line("carol", "carol-pw"), 0600);
    testing_support::write_passwd({testing_support::passwd_line("bob", "x")});
    testing_support::write_config(
        "AUTHENTICATION_POLICY=digest\nQOP=yes\nDIGEST_ALGORITHMS=sha256_md5\n");
    SyslogCapture log;
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);

    std::string sha;
    EXPECT_EQ(sha_lookup("alice", &sha), Sha256Lookup::found);
    EXPECT_EQ(sha, sha_of("alice", "alice-pw"));
    // The 64 digits were not taken for an MD5 HA1: the MD5 line was.
    EXPECT_EQ(cached_md5("alice"), md5_of("alice", "alice-pw"));
    EXPECT_EQ(check(client("alice", "alice-pw").header()), http_auth_ok);
    EXPECT_EQ(check(sha256_header(client("alice", "alice-pw"))), http_auth_ok);
    EXPECT_EQ(check(sha256_header(client("carol", "carol-pw"))), http_auth_ok);
    EXPECT_EQ(file_messages(log), 0) << log.dump();

    // Another user's add keeps the comments, the blank lines and alice's
    // two lines where they were.
    ASSERT_EQ(http_auth_server_update_passwd_digest("dave", "dave-pw", http_auth_passwd_add),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath),
              before_carol + both_line("carol", "carol-pw") + both_line("dave", "dave-pw"));

    // alice's new password reaches both of her lines, in their form.
    ASSERT_EQ(
        http_auth_server_update_passwd_digest("alice", "alice-new", http_auth_passwd_change),
        http_auth_ok);
    const std::string after_change = header + md5_line("alice", "alice-new") +
                                     sha_line("alice", "alice-new") + "\n# the operator\n" +
                                     both_line("carol", "carol-pw") + both_line("dave", "dave-pw");
    EXPECT_EQ(read_file(kDigestPath), after_change);
    EXPECT_EQ(check(sha256_header(client("alice", "alice-new"))), http_auth_ok);

    // Another process loads the same and writes it back unchanged.
    ASSERT_EQ(de_init_user_digests_intern(), 0);
    ASSERT_EQ(http_auth_server_update_passwd_digest("nobody", nullptr, http_auth_passwd_delete),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), after_change);
    EXPECT_EQ(sha_lookup("alice", &sha), Sha256Lookup::found);
    EXPECT_EQ(sha, sha_of("alice", "alice-new"));

    // A deleted user takes both lines along; the comments stay.
    ASSERT_EQ(http_auth_server_update_passwd_digest("alice", nullptr, http_auth_passwd_delete),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), header + "\n# the operator\n" +
                                          both_line("carol", "carol-pw") +
                                          both_line("dave", "dave-pw"));
    EXPECT_EQ(file_messages(log), 0) << log.dump();
}

// What counts as a comment or a blank line, and that each is written back
// byte for byte (a CR included).
TEST_F(DigestFileLines, CommentFormsAreKeptByteForByte) {
    const std::string forms[] = {
        "#",     "# text",  "#user:" + kRealm + ":" + md5_of("user", "pw"),
        "",      " ",       "\t \t",
        "\r",    "# crlf\r",
    };
    for (const std::string &form : forms) {
        SCOPED_TRACE(testing::PrintToString(form));
        const std::string text = form + "\n" + md5_line("first", "pw") + form + "\n";
        write_file(kDigestPath, text, 0600);
        SyslogCapture log;
        ASSERT_EQ(load(), 0);
        EXPECT_EQ(file_messages(log), 0) << log.dump();
        EXPECT_EQ(find_digest_user_intern("user"), -1);
        ASSERT_EQ(http_auth_server_update_passwd_digest("next", "pw", http_auth_passwd_add),
                  http_auth_ok);
        EXPECT_EQ(read_file(kDigestPath), text + both_line("next", "pw"));
        ASSERT_EQ(http_auth_server_update_passwd_digest("next", nullptr, http_auth_passwd_delete),
                  http_auth_ok);
    }
}

// A line of another system ends in CRLF: the CR is no part of a field, so a
// fourth field keeps its SHA-256 HA1 and the next write keeps it too.
TEST_F(DigestFileLines, CrlfLinesKeepTheirFields) {
    const std::string crlf_both = both_line("erin", "erin-pw");
    // grace has the second-line form, her SHA-256 line first.
    write_file(kDigestPath,
               crlf_both.substr(0, crlf_both.size() - 1) + "\r\n" + "frank:" + kRealm + ":" +
                   md5_of("frank", "frank-pw") + "\r\n" + "grace:" + kRealm + ":" +
                   sha_of("grace", "grace-pw") + "\r\n" + "grace:" + kRealm + ":" +
                   md5_of("grace", "grace-pw") + "\r\n",
               0600);
    SyslogCapture log;
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(file_messages(log), 0) << log.dump();
    std::string sha;
    EXPECT_EQ(sha_lookup("erin", &sha), Sha256Lookup::found);
    EXPECT_EQ(sha, sha_of("erin", "erin-pw"));
    EXPECT_EQ(cached_md5("frank"), md5_of("frank", "frank-pw"));
    EXPECT_EQ(sha_lookup("frank"), Sha256Lookup::no_sha256);
    EXPECT_EQ(sha_lookup("grace", &sha), Sha256Lookup::found);
    EXPECT_EQ(sha, sha_of("grace", "grace-pw"));
    EXPECT_EQ(cached_md5("grace"), md5_of("grace", "grace-pw"));

    ASSERT_EQ(http_auth_server_update_passwd_digest("next", "pw", http_auth_passwd_add),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), both_line("erin", "erin-pw") + md5_line("frank", "frank-pw") +
                                          sha_line("grace", "grace-pw") +
                                          md5_line("grace", "grace-pw") + both_line("next", "pw"));
}

// A SHA-256 line that finds no user to go with is logged and never read as
// an MD5 HA1; one of a user that has no MD5 line (another server's
// SHA-256-only user) stays in the file for that server.
TEST_F(DigestFileLines, SecondLineSha256WithoutItsUser) {
    struct Case {
        const char *what;
        std::string other;  // line 2, when there is one
        std::string stray;  // the SHA-256 line
        const char *message;
        bool kept;  // written back by the next update
    };
    const char *const kNoMd5 =
        "a SHA-256 HA1 without an MD5 line of that user and realm; it is not read as MD5.";
    const Case cases[] = {
        {"no MD5 line", "", sha_line("henry", "pw"), kNoMd5, true},
        {"MD5 line of another realm", md5_line("henry", "pw", "other"), sha_line("henry", "pw"),
         kNoMd5, true},
        {"a second SHA-256 HA1", both_line("henry", "pw"), sha_line("henry", "other-pw"),
         "a second SHA-256 HA1 of the user; the first is used.", false},
        {"empty name", "", ":" + kRealm + ":" + sha_of("", "pw") + "\n", "not a valid user entry.",
         false},
        {"empty realm", "", "henry::" + sha_of("henry", "pw", "") + "\n",
         "not a valid user entry.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(kDigestPath, md5_line("first", "pw") + c.other + c.stray, 0600);
        SyslogCapture log;
        ASSERT_EQ(load(), 0);
        const int line_no = c.other.empty() ? 2 : 3;
        EXPECT_EQ(log.count(3, "Skipped line " + std::to_string(line_no) + " of " + kDigestPath +
                                   ": " + c.message),
                  1)
            << log.dump();
        // Never read as MD5: a henry of that line alone stays unknown.
        if (c.other.empty()) {
            EXPECT_EQ(find_digest_user_intern("henry"), -1);
        } else {
            EXPECT_EQ(sha_lookup("henry") == Sha256Lookup::found, c.other == both_line("henry", "pw"));
        }
        ASSERT_EQ(http_auth_server_update_passwd_digest("next", "pw", http_auth_passwd_add),
                  http_auth_ok);
        const std::string kept_text = md5_line("first", "pw") + c.other + c.stray;
        const std::string dropped_text = md5_line("first", "pw") + c.other;
        EXPECT_EQ(read_file(kDigestPath),
                  (c.kept ? kept_text : dropped_text) + both_line("next", "pw"));
        ASSERT_EQ(http_auth_server_update_passwd_digest("next", nullptr, http_auth_passwd_delete),
                  http_auth_ok);
    }
}

// A line with an empty name (or realm) is skipped with the message of any
// skipped line, not silently.
TEST_F(DigestFileLines, EmptyNameOrRealmIsLogged) {
    write_file(kDigestPath,
               md5_line("first", "pw") + ":" + kRealm + ":" + md5_of("", "pw") + "\n" +
                   "norealm::" + md5_of("norealm", "pw", "") + "\n" + md5_line("last", "pw"),
               0600);
    SyslogCapture log;
    ASSERT_EQ(load(), 0);
    for (int line : {2, 3}) {
        EXPECT_EQ(log.count(3, "Skipped line " + std::to_string(line) + " of " + kDigestPath +
                                   ": not a valid user entry."),
                  1)
            << log.dump();
    }
    EXPECT_NE(find_digest_user_intern("first"), -1);
    EXPECT_NE(find_digest_user_intern("last"), -1);
    EXPECT_EQ(find_digest_user_intern("norealm"), -1);
}

// htdigest allows names that the rule for new names refuses ('-', '.'):
// such a user can have the password changed, not be added.
TEST_F(DigestFileLines, ChangeOfAHeldNameBeyondTheRule) {
    const std::string held = md5_line("bob-smith", "old") + md5_line("j.doe", "old");
    write_file(kDigestPath, held, 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    struct Case {
        const char *user;
        const char *password;
        int action;
        http_auth_result res;
    };
    const Case refused[] = {
        {"bob-smith", "pw", http_auth_passwd_add, http_auth_duplicate_data},
        {"new-name", "pw", http_auth_passwd_add, http_auth_bad_user_name},
        {"new-name", "pw", http_auth_passwd_change, http_auth_bad_user_name},
        {"Bob-Smith", "pw", http_auth_passwd_change, http_auth_bad_user_name},
        {"bob-smith", "", http_auth_passwd_change, http_auth_bad_password},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.action));
        // The add of a name beyond the rule is refused for the name, before
        // the file is looked at.
        const http_auth_result expected =
            c.action == http_auth_passwd_add && std::strcmp(c.user, "bob-smith") == 0
                ? http_auth_bad_user_name
                : c.res;
        EXPECT_EQ(http_auth_server_update_passwd_digest(c.user, c.password, c.action), expected);
        EXPECT_EQ(read_file(kDigestPath), held);
    }
    ASSERT_EQ(http_auth_server_update_passwd_digest("bob-smith", "new", http_auth_passwd_change),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), both_line("bob-smith", "new") + md5_line("j.doe", "old"));
    ASSERT_EQ(http_auth_server_update_passwd_digest("j.doe", nullptr, http_auth_passwd_delete),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), both_line("bob-smith", "new"));
}

// Another file for this process: read and written there, the fixed one
// left alone; null goes back to the fixed file.
TEST_F(DigestFileLines, AnotherFileForThisProcess) {
    write_file(kDigestPath, md5_line("fixed", "pw"), 0600);
    const std::string other = "/run/staging-digest";
    write_file(other, md5_line("staged", "pw"), 0600);
    ASSERT_EQ(set_digest_file_intern(other.c_str()), 0);
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_NE(find_digest_user_intern("staged"), -1);
    EXPECT_EQ(find_digest_user_intern("fixed"), -1);
    ASSERT_EQ(http_auth_server_update_passwd_digest("added", "pw", http_auth_passwd_add),
              http_auth_ok);
    EXPECT_EQ(read_file(other), md5_line("staged", "pw") + both_line("added", "pw"));
    EXPECT_EQ(read_file(kDigestPath), md5_line("fixed", "pw"));
    // Messages name the file in use.
    {
        SyslogCapture log;
        write_file(other, md5_line("staged", "pw") + "bad line\n", 0600);
        ASSERT_EQ(load(), 0);
        EXPECT_TRUE(log.contains(3, "Skipped line 2 of " + other + ": not a valid user entry."))
            << log.dump();
    }
    ASSERT_EQ(set_digest_file_intern(nullptr), 0);
    ASSERT_EQ(init_user_digests_intern(), 0);
    EXPECT_NE(find_digest_user_intern("fixed"), -1);
    EXPECT_EQ(find_digest_user_intern("staged"), -1);

    EXPECT_EQ(set_digest_file_intern(""), -1);
    const std::string too_long(PATH_MAX, 'x');
    EXPECT_EQ(set_digest_file_intern(too_long.c_str()), -1);
    EXPECT_EQ(set_digest_file_intern(too_long.substr(0, PATH_MAX - 1).c_str()), 0);
    EXPECT_EQ(init_user_digests_intern(), -1);
}

}  // namespace

namespace {

// Fails the allocations of text (the kept lines), not of entry arrays.
void *no_memory_for_text(size_t count, size_t size) {
    return size == 1 ? nullptr : std::calloc(count, size);
}

// Without memory for the kept lines a load fails as a whole (a later write
// would lose them) and the cache stays as it was; an update writes nothing.
TEST_F(DigestFileLines, NoMemoryForKeptLines) {
    const std::string text = "# header\n" + md5_line("alice", "pw");
    write_file(kDigestPath, md5_line("old", "pw"), 0600);
    ASSERT_EQ(load(), 0);
    write_file(kDigestPath, text, 0600);
    http_auth::set_entry_allocator(no_memory_for_text);
    EXPECT_EQ(read_passwd_dig_file_intern(), -1);
    EXPECT_NE(find_digest_user_intern("old"), -1);
    EXPECT_EQ(find_digest_user_intern("alice"), -1);
    EXPECT_EQ(http_auth_server_update_passwd_digest("bob", "pw", http_auth_passwd_add),
              http_auth_other_error);
    EXPECT_EQ(read_file(kDigestPath), text);
    http_auth::set_entry_allocator(nullptr);
    ASSERT_EQ(http_auth_server_update_passwd_digest("bob", "pw", http_auth_passwd_add),
              http_auth_ok);
    EXPECT_EQ(read_file(kDigestPath), text + both_line("bob", "pw"));
}

}  // namespace
