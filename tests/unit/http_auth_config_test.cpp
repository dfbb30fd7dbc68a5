// SPDX-License-Identifier: MIT
// Configuration file /etc/conf.d/http_auth: line reading, scheme policy,
// qop setting and the policy re-read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "syslog_capture.h"

using namespace testing_support;

namespace {

// Puts a key on a chosen line: lines_of(9, "# a comment") fills lines one to nine, so text
// appended after it starts line ten. A count of 0 gives an empty string.
std::string lines_of(int count, const std::string &line) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line + "\n";
    }
    return text;
}

// One row of the LineRules table. file is the whole file content, and size is the number of target
// bytes passed to the reader, terminator included, so 4 leaves room for "yes" and 13 for
// "basic_digest". value is compared only when found is true.
struct ValueCase {
    const char *name;
    std::string file;
    const char *key;
    size_t size;
    bool found;
    const char *value;
};

// Files with which http_auth_init_server succeeds.
void write_server_files(const std::string &config) {
    // One user with matching entries in both user files, so that the outcome of start-up in these
    // tests depends on config alone.
    write_passwd({passwd_line("alice", crypt_hash("secret", "$5$"))});
    // The digest entry has to name the realm the server uses. That realm is fixed at first use, so
    // a test that wants another one must set the environment variable before this call.
    write_digest_file({digest_line("alice", get_realm_string_intern(), "secret")});
    write_config(config);
}

// Compares the flags as exact 0 or 1. A failure is reported at these two lines and not at the
// caller, which is why callers in loops add a SCOPED_TRACE.
void expect_policy(int basic, int digest) {
    EXPECT_EQ(http_auth::gl_basic_allowed, basic);
    EXPECT_EQ(http_auth::gl_digest_allowed, digest);
}

}  // namespace

TEST(ReadConfigValue, LineRules) {
    // The long-line rows are built around reads of 39 characters. 45 '#' take two reads, and with
    // the 8 lines after them all ten are spent before QOP. "#  previously:" is 14 characters, so
    // 25 blanks put the second read exactly at the start of the commented-out key. With 38 '#' the
    // first read ends after the Q. 80 '#' take three reads, which leaves enough for the next line.
    const ValueCase cases[] = {
        {"plain", "AUTHENTICATION_POLICY=basic\n", "AUTHENTICATION_POLICY", 13, true, "basic"},
        {"key case ignored, blanks round =", "authentication_policy = digest\n",
         "AUTHENTICATION_POLICY", 13, true, "digest"},
        {"tabs and quotes", "\tAUTHENTICATION_POLICY\t=\t\"basic_digest\"\n",
         "AUTHENTICATION_POLICY", 13, true, "basic_digest"},
        {"value case kept", "AUTHENTICATION_POLICY=Basic\n", "AUTHENTICATION_POLICY", 13, true,
         "Basic"},
        {"comment", "#AUTHENTICATION_POLICY=basic\n", "AUTHENTICATION_POLICY", 13, false, ""},
        {"comment with blank", "# AUTHENTICATION_POLICY=basic\n", "AUTHENTICATION_POLICY", 13,
         false, ""},
        {"longer key", "AUTHENTICATION_POLICYX=basic\n", "AUTHENTICATION_POLICY", 13, false, ""},
        {"no =", "AUTHENTICATION_POLICY basic\n", "AUTHENTICATION_POLICY", 13, false, ""},
        {"after blank and other lines", "\nFOO=bar\n\nQOP=no\n", "QOP", 4, true, "no"},
        {"first fitting match wins", "QOP=yes\nQOP=no\n", "QOP", 4, true, "yes"},
        {"too long value passed over", "QOP=abcdefghi\nQOP=no\n", "QOP", 4, true, "no"},
        {"12 characters fit 13 bytes", "AUTHENTICATION_POLICY=basic_digest\n",
         "AUTHENTICATION_POLICY", 13, true, "basic_digest"},
        {"13 characters passed over", "AUTHENTICATION_POLICY=basic_digestx\nAUTHENTICATION_POLICY=digest\n",
         "AUTHENTICATION_POLICY", 13, true, "digest"},
        {"key on the tenth line", lines_of(9, "# a comment") + "QOP=no\n", "QOP", 4, true, "no"},
        {"key on the eleventh line", lines_of(10, "# a comment") + "QOP=no\n", "QOP", 4, false,
         ""},
        // A line of 40 characters or more takes two reads of the ten.
        {"long line counts twice",
         std::string(45, '#') + "\n" + lines_of(8, "#") + "QOP=no\n", "QOP", 4, false, ""},
        // 39 characters per read: the rest of a long line is still that
        // line, not one of its own.
        {"second piece of a long line", std::string(39, '#') + "QOP=no\n", "QOP", 4, false, ""},
        {"long comment before the setting",
         "#  previously:" + std::string(25, ' ') + "AUTHENTICATION_POLICY=basic\n"
         "AUTHENTICATION_POLICY=digest\n",
         "AUTHENTICATION_POLICY", 13, true, "digest"},
        {"line after a long line", std::string(80, '#') + "\nQOP=no\n", "QOP", 4, true, "no"},
        {"piece boundary inside the key", std::string(38, '#') + "QOP=no\n", "QOP", 4, false,
         ""},
        {"empty file", "", "QOP", 4, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.file);
        char target[16];
        // No zero byte is left in the array, so a value compares equal only if the reader wrote
        // its own terminator.
        std::memset(target, 'Z', sizeof target);
        // The row's size is passed, not the 16 bytes of the array: the limit under test is the
        // argument.
        int found = http_auth::read_config_value(c.key, target, c.size);
        EXPECT_EQ(found, c.found ? 1 : 0);
        if (c.found) {
            EXPECT_STREQ(target, c.value);
        }
    }
}

// Writes no configuration of its own, so it depends on the path being free when it starts.
TEST(ReadConfigValue, MissingFileIsLoggedAndNotFound) {
    SyslogCapture log;
    char target[13];
    EXPECT_EQ(http_auth::read_config_value("AUTHENTICATION_POLICY", target, sizeof target), 0);
    EXPECT_TRUE(log.contains(3, "Could not open /etc/conf.d/http_auth as stream. "
                                "No such file or directory"))
        << log.dump();
}

TEST(ServerReadPolicy, SetsBothFlagsByTheTable) {
    const struct {
        const char *value;
        int basic;
        int digest;
    } cases[] = {{"basic", 1, 0}, {"digest", 0, 1}, {"basic_digest", 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        write_config(std::string("AUTHENTICATION_POLICY=") + c.value + "\n");
        // A new capture per row, because the comparison below expects exactly one trace line from
        // the function.
        StderrCapture err;
        EXPECT_EQ(http_auth::server_read_policy(), 0);
        expect_policy(c.basic, c.digest);
        std::string expected = std::string("Leave with gl_basic_allowed ") +
                               (c.basic ? "true" : "false") + " & gl_digest_allowed " +
                               (c.digest ? "true" : "false") + " Return NO_ERROR";
        EXPECT_EQ(trace_messages(err.lines(), "server_read_policy"),
                  std::vector<std::string>{expected});
    }
}

TEST(ServerReadPolicy, NoValidValueKeepsTheFlags) {
    // At load neither scheme is allowed: an unknown value gives -1.
    write_config("AUTHENTICATION_POLICY=Basic\n");
    {
        // The inner block ends this capture before the later calls, which write trace lines of
        // their own.
        StderrCapture err;
        EXPECT_EQ(http_auth::server_read_policy(), -1);
        EXPECT_EQ(trace_messages(err.lines(), "server_read_policy"),
                  std::vector<std::string>{"Leave with gl_basic_allowed false & gl_digest_allowed "
                                           "false Return ERROR_NEG: Fatal!"});
    }
    expect_policy(0, 0);
    // Puts one scheme in force. From here on a useless file gives 0 instead of -1: the result
    // tells whether a scheme is allowed, not whether the file held a valid value.
    write_config("AUTHENTICATION_POLICY=digest\n");
    EXPECT_EQ(http_auth::server_read_policy(), 0);
    // Two unknown values and a file without the key. Digest only must survive each of them, and so
    // must it when the file is gone.
    for (const char *file : {"AUTHENTICATION_POLICY=none\n", "AUTHENTICATION_POLICY=basic_digest_x\n",
                             "QOP=no\n"}) {
        SCOPED_TRACE(file);
        write_config(file);
        EXPECT_EQ(http_auth::server_read_policy(), 0);
        expect_policy(0, 1);
    }
    remove_file(kConfigPath);
    EXPECT_EQ(http_auth::server_read_policy(), 0);
    expect_policy(0, 1);
}

// The same file serves both starts: with flag 1 its QOP=no gives gl_qop_used 0, while 6 is binary
// 110, so bit 0 is clear and QOP=no has no effect.
TEST(InitServer, QopHonouredOnlyWithFlagBit0) {
    write_server_files("AUTHENTICATION_POLICY=basic_digest\nQOP=no\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    expect_policy(1, 1);
    EXPECT_EQ(http_auth::gl_qop_used, 0);
    http_auth_close_server();
    // Other bits are ignored; bit 0 clear means qop is always used.
    ASSERT_EQ(http_auth_init_server(6), http_auth_ok);
    EXPECT_EQ(http_auth::gl_qop_used, 1);
}

TEST(InitServer, LowerCaseKeyWithBlanksIsAccepted) {
    write_server_files("authentication_policy = basic\n");
    EXPECT_EQ(http_auth_init_server(0), http_auth_ok);
    expect_policy(1, 0);
}

// Keys are matched without regard to case but values exactly, so BASIC counts as no valid value.
// With no scheme allowed yet, start-up has nothing to fall back on and must leave gl_init_done at
// 0.
TEST(InitServer, ValueInCapitalsFailsStartUp) {
    write_server_files("AUTHENTICATION_POLICY=BASIC\n");
    SyslogCapture log;
    EXPECT_EQ(http_auth_init_server(0), http_auth_fatal);
    EXPECT_EQ(http_auth::gl_init_done, 0);
    EXPECT_TRUE(log.contains(3, "Fatal error while initializing http_auth lib. Configuration error."))
        << log.dump();
}

TEST(QopPolicy, ValuesAndTrace) {
    write_server_files("AUTHENTICATION_POLICY=digest\nQOP=no\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    // Starting from 0 makes the first re-read a real change, so both directions are seen.
    ASSERT_EQ(http_auth::gl_qop_used, 0);
    write_config("QOP=yes\n");
    // Opened after start-up, so that only the two direct calls below add lines for this function.
    StderrCapture err;
    http_auth::server_read_qop_policy();
    EXPECT_EQ(http_auth::gl_qop_used, 1);
    write_config("QOP=no\n");
    http_auth::server_read_qop_policy();
    EXPECT_EQ(http_auth::gl_qop_used, 0);
    EXPECT_EQ(trace_messages(err.lines(), "server_read_qop_policy"),
              (std::vector<std::string>{"Leave with gl_qop_used true", "Leave with gl_qop_used false"}));
}

TEST(QopPolicy, MissingOrTooLongValueKeepsTheSetting) {
    write_server_files("AUTHENTICATION_POLICY=digest\nQOP=no\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    SyslogCapture log;
    // None of these yields a value that fits: the key is absent, the value is too long, or the
    // line is a comment. Reading the commented QOP=yes by mistake would turn the flag to 1.
    for (const char *file : {"AUTHENTICATION_POLICY=digest\n", "QOP=nothing\n", "# QOP=yes\n"}) {
        SCOPED_TRACE(file);
        write_config(file);
        http_auth::server_read_qop_policy();
        EXPECT_EQ(http_auth::gl_qop_used, 0);
    }
    // Checked once after the loop, so it covers all three files: a value passed over by the line
    // reader is not reported.
    EXPECT_TRUE(log.messages().empty()) << log.dump();
}

TEST(QopPolicy, ShortInvalidValueIsLoggedAndKeepsTheSetting) {
    write_server_files("AUTHENTICATION_POLICY=digest\nQOP=no\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    SyslogCapture log;
    // These fit the buffer and so reach the value check, where case counts. The empty value is
    // also found and reported as "", unlike a missing key, which stays silent.
    for (const char *value : {"on", "YES", "No", ""}) {
        SCOPED_TRACE(value);
        write_config(std::string("QOP=") + value + "\n");
        http_auth::server_read_qop_policy();
        EXPECT_EQ(http_auth::gl_qop_used, 0);
        // The log collects over the whole loop, so the value quoted in the message is what ties it
        // to this round.
        EXPECT_TRUE(log.contains(3, std::string("Invalid value \"") + value +
                                        "\" for QOP in /etc/conf.d/http_auth; expected yes or no."))
            << log.dump();
    }
}

TEST(PolicyReread, AppliedAtTheNextCheckOnly) {
    write_server_files("AUTHENTICATION_POLICY=basic\nQOP=yes\n");
    ASSERT_EQ(http_auth_init_server(1), http_auth_ok);
    write_config("AUTHENTICATION_POLICY=digest\nQOP=no\n");
    // Without a trigger nothing is read.
    EXPECT_EQ(http_auth::server_check_policy(), 0);
    expect_policy(1, 0);
    // The trigger only marks a re-read as pending. The old policy and qop setting stay in force
    // until server_check_policy runs.
    http_auth_server_read_policy();
    expect_policy(1, 0);
    EXPECT_EQ(http_auth::gl_qop_used, 1);
    StderrCapture err;
    EXPECT_EQ(http_auth::server_check_policy(), 0);
    expect_policy(0, 1);
    EXPECT_EQ(http_auth::gl_qop_used, 0);
    // Policy first, then qop.
    auto lines = err.lines();
    // Must stop the test when it fails, since the first two lines are indexed next.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("server_read_policy()"), std::string::npos) << err.text();
    EXPECT_NE(lines[1].find("server_read_qop_policy()"), std::string::npos) << err.text();
    EXPECT_EQ(trace_messages(lines, "server_check_policy"),
              std::vector<std::string>{"Leave. Return NO_ERROR"});
    // The flag was consumed.
    write_config("AUTHENTICATION_POLICY=basic_digest\n");
    // The file has changed again but no new trigger was given, so digest only stays in force.
    EXPECT_EQ(http_auth::server_check_policy(), 0);
    expect_policy(0, 1);
}

TEST(PolicyReread, InvalidFileLeavesThePolicyInForce) {
    write_server_files("AUTHENTICATION_POLICY=basic_digest\n");
    ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
    // Removed after a good start: the pending re-read finds no file, and both schemes must stay
    // allowed with result 0.
    remove_file(kConfigPath);
    http_auth_server_read_policy();
    EXPECT_EQ(http_auth::server_check_policy(), 0);
    expect_policy(1, 1);
}

TEST(PolicyReread, NoSchemeAllowedGivesFailure) {
    // Never started: both flags are still 0 from load.
    write_config("AUTHENTICATION_POLICY=basic_digest_x\n");
    http_auth_server_read_policy();
    StderrCapture err;
    // With no earlier policy to keep, the failed re-read has to be reported to the caller as -1.
    EXPECT_EQ(http_auth::server_check_policy(), -1);
    EXPECT_EQ(trace_messages(err.lines(), "server_check_policy"),
              std::vector<std::string>{"Leave. Return ERROR_NEG: kept serving, retrying"});
}

namespace {

// Replaces the configuration file by something planted at its path: a
// link to a file that others may write, a FIFO, a directory.
enum class Planted { symlink, fifo, directory };

// The path is cleared first because symlink, mkfifo and mkdir all fail on an existing name. A
// failed ASSERT in here leaves only this helper, and the calling test goes on.
void plant(Planted what) {
    remove_file(kConfigPath);
    switch (what) {
        case Planted::symlink:
            // The link's target holds a valid policy, so only its file mode can be the reason for
            // refusing it.
            write_file("/etc/conf.d/elsewhere", "AUTHENTICATION_POLICY=basic\n", 0666);
            // A mode given when a file is created is reduced by the umask; chmod is not, so the
            // write bits for group and others are certain to be set.
            ASSERT_EQ(chmod("/etc/conf.d/elsewhere", 0666), 0);
            ASSERT_EQ(symlink("/etc/conf.d/elsewhere", kConfigPath), 0);
            break;
        case Planted::fifo:
            ASSERT_EQ(mkfifo(kConfigPath, 0666), 0);
            break;
        case Planted::directory:
            ASSERT_EQ(mkdir(kConfigPath, 0755), 0);
            break;
    }
}

void unplant() {
    // rmdir succeeds only for the directory. For a link, a FIFO or a regular file it fails, and
    // the entry is removed as a file instead.
    if (rmdir(kConfigPath) != 0) {
        remove_file(kConfigPath);
    }
}

}  // namespace

// A link to a file that others may write is followed but the file not
// trusted, and a FIFO (which would block the process, mutex held, until a
// writer came) or a directory is not read: start-up fails with a
// configuration error, at once.
TEST(PlantedConfig, NotReadAtStartUp) {
    const struct {
        Planted what;
        const char *log;
    } cases[] = {
        {Planted::symlink, "Refusing /etc/conf.d/http_auth: group or others may write it."},
        {Planted::fifo, "/etc/conf.d/http_auth is not a regular file; not read."},
        {Planted::directory, "/etc/conf.d/http_auth is not a regular file; not read."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        // Supplies valid user files; the empty configuration is replaced by plant at once.
        write_server_files("");
        plant(c.what);
        SyslogCapture log;
        // A child with an alarm: a start-up that blocks is killed, not waited for.
        const int res = run_in_child([] {
            alarm(10);
            // The checks are folded into the child's result because gl_init_done changes in the
            // child's memory only. 0 means start-up failed as expected.
            return http_auth_init_server(0) == http_auth_fatal && http_auth::gl_init_done == 0 ? 0
                                                                                            : 1;
        });
        EXPECT_EQ(res, 0);
        EXPECT_TRUE(log.contains(3, c.log)) << log.dump();
        EXPECT_TRUE(log.contains(3, "Fatal error while initializing http_auth lib. Configuration error."))
            << log.dump();
        // Needed before the next round, whose write_config would otherwise write through the link
        // or block on the FIFO.
        unplant();
    }
}

// Planted after start-up: the re-read keeps the policy in force, does not
// block, and is tried again once the file is a regular file again.
TEST(PlantedConfig, RereadKeepsThePolicyAndRetries) {
    for (Planted what : {Planted::symlink, Planted::fifo, Planted::directory}) {
        SCOPED_TRACE(static_cast<int>(what));
        write_server_files("AUTHENTICATION_POLICY=digest\n");
        ASSERT_EQ(http_auth_init_server(0), http_auth_ok);
        plant(what);
        // Triggered in the parent, so the child starts with the re-read already pending and digest
        // in force.
        http_auth_server_read_policy();
        const int res = run_in_child([] {
            alarm(10);
            // The linked file says basic, so digest still being the only scheme shows that its
            // content was not taken over.
            const bool kept = http_auth::server_check_policy() == 0 &&
                              http_auth::gl_basic_allowed == 0 && http_auth::gl_digest_allowed == 1;
            unplant();
            write_config("AUTHENTICATION_POLICY=basic\n");
            // No second trigger is given: the request has to outlive the failed read, whereas a
            // successful one uses it up.
            const bool retried = http_auth::server_check_policy() == 0 &&
                                 http_auth::gl_basic_allowed == 1 &&
                                 http_auth::gl_digest_allowed == 0;
            // One bit per check: 1 means the policy was not kept, 2 that the retry failed, 3 both.
            return (kept ? 0 : 1) | (retried ? 0 : 2);
        });
        EXPECT_EQ(res, 0);
        // Repeated in the parent because a child killed by the alarm leaves the planted entry
        // behind. After a normal run it removes the regular file the child wrote.
        unplant();
        // The server was started in the parent, so it is closed here before the next round starts
        // it again.
        http_auth_close_server();
    }
}
