// SPDX-License-Identifier: MIT
// Result messages, trace lines, realm, serial number and uptime.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fixtures.h"
#include "header_value.h"
#include "http_auth_server.h"
#include "http_auth_stderr_capture.h"
#include "random_uptime.h"
#include "sys_calls.h"
#include "trace.h"

using testing_support::StderrCapture;
using testing_support::trace_messages;

// Functions whose names decide whether their conditional lines print.
namespace probe {
void auth_user() { HTTP_AUTH_TRACE_COND("conditional of a listed name"); }
void is_valid_basic() {
    HTTP_AUTH_TRACE_COND("conditional of an unlisted name");
    HTTP_AUTH_TRACE("unconditional of an unlisted name");
}
// Writes one line and returns the source line of the writing call.
long line_number() {
    const long line = __LINE__ + 1;
    HTTP_AUTH_TRACE("probe %d", 7);
    return line;
}
void long_line(const std::string &text) { HTTP_AUTH_TRACE("%s", text.c_str()); }
void plain_line() { HTTP_AUTH_TRACE("plain"); }
}  // namespace probe

TEST(TranslatedError, MapsEveryRange) {
    const struct {
        http_auth_result code;
        const char *text;
    } cases[] = {
        {0, "No error."},
        {1, "Value missing."},
        {2, "Target buffer too small."},
        {1000, "Target buffer too small."},
        {-1, "Fatal error."},
        {-2, "Not initialized."},
        {-3, "Bad input."},
        {-4, "Memory target too small."},
        {-5, "Bad action."},
        {-6, "Duplicate data."},
        {-7, "Bad nonce."},
        {-8, "Stale nonce."},
        {-9, "Bad credentials."},
        {-10, "Bad user name."},
        {-11, "No such user in list."},
        {-12, "Bad password."},
        {-13, "Unknown or missing auth scheme."},
        {-14, "Search string not found."},
        {-15, "Other error."},
        {-16, "Bad request."},
        {-17, "Bad credentials; MD5 offered next."},
        {-18, "<missing explanatory text for this error>"},
        {-1000, "<missing explanatory text for this error>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(http_auth_translated_error(c.code), c.text);
    }
}

namespace {

// The source files that hold the writing functions: this file's probes and
// the server's lifecycle.
constexpr char kProbeSource[] = "http_auth_core_test.cpp";
constexpr char kLifecycleSource[] = "server_lifecycle.cpp";

// "HTTP_Auth[<pid>] : <function>(), <source file>: line <n>: <message>",
// with the line number returned through line.
bool has_trace_form(const std::string &text, const std::string &function, const std::string &file,
                    const std::string &message, long *line) {
    const std::string head =
        "HTTP_Auth[" + std::to_string(getpid()) + "] : " + function + "(), " + file + ": line ";
    const std::string tail = ": " + message;
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *line = std::stol(number);
    return true;
}

}  // namespace

TEST(Trace, LineHasTheFixedForm) {
    StderrCapture err;
    EXPECT_EQ(http_auth_close_server(), http_auth_ok);
    const long probe_line = probe::line_number();
    const std::string text = err.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = err.lines();
    ASSERT_EQ(lines.size(), 3u) << text;
    long line = 0;
    EXPECT_TRUE(
        has_trace_form(lines[0], "http_auth_close_server", kLifecycleSource, "Enter", &line))
        << lines[0];
    EXPECT_TRUE(
        has_trace_form(lines[1], "http_auth_close_server", kLifecycleSource, "Leave", &line))
        << lines[1];
    // The number is the line of the writing call.
    EXPECT_TRUE(has_trace_form(lines[2], "line_number", kProbeSource, "probe 7", &line))
        << lines[2];
    EXPECT_EQ(line, probe_line);
}

TEST(Trace, ConditionalLinesFollowTheDebugList) {
    StderrCapture err;
    probe::auth_user();
    probe::is_valid_basic();
    // Triggers write conditional lines only; their names are not listed.
    http_auth_server_read_policy();
    http_auth_server_read_password_file();
    auto lines = err.lines();
    EXPECT_EQ(trace_messages(lines, "auth_user"),
              std::vector<std::string>{"conditional of a listed name"});
    EXPECT_EQ(trace_messages(lines, "is_valid_basic"),
              std::vector<std::string>{"unconditional of an unlisted name"});
    EXPECT_EQ(lines.size(), 2u) << err.text();
}

TEST(Trace, DebugListIsASubstringSearch) {
    const struct {
        const char *name;
        bool enabled;
    } cases[] = {
        {"http_auth_server_auth_user", true},
        {"http_auth_server_www_auth", true},
        {"server_www_auth", true},
        {"auth_user http", true},
        {"http_auth_init_server", false},
        {"is_valid_basic_user", false},
        {"collect_header_data", false},
        {"find_header_field_start", false},
        {"auth_digest_user", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http_auth::trace_enabled(c.name), c.enabled);
        EXPECT_EQ(http_auth::debug_list_contains(c.name), c.enabled);
    }
}

TEST(Realm, DefaultWhenTheVariableIsMissing) {
    unsetenv("realm");
    EXPECT_STREQ(get_realm_string_intern(), "http-auth.local");
}

TEST(Realm, TakenFromTheEnvironmentAndCutTo39) {
    const std::string fifty(50, 'r');
    setenv("realm", (std::string("abc") + fifty).c_str(), 1);
    const char *realm = get_realm_string_intern();
    EXPECT_EQ(std::string(realm), (std::string("abc") + fifty).substr(0, 39));
}

TEST(Realm, FixedAtFirstUse) {
    setenv("realm", "first.example", 1);
    const char *realm = get_realm_string_intern();
    EXPECT_STREQ(realm, "first.example");
    setenv("realm", "second.example", 1);
    EXPECT_EQ(get_realm_string_intern(), realm);
    EXPECT_STREQ(get_realm_string_intern(), "first.example");
}

TEST(SerialNumber, TruncatedToTheTarget) {
    char full[13];
    get_serial_number_intern(full, sizeof full);
    EXPECT_STREQ(full, "0a1b2c3d4e5f");
    char part[5];
    get_serial_number_intern(part, sizeof part);
    EXPECT_STREQ(part, "0a1b");
}

namespace {

// The process id that a trace line shows (empty when it is no trace line).
std::string pid_of_line(const std::string &line) {
    const size_t end = line.find("] : ");
    return line.rfind("HTTP_Auth[", 0) == 0 && end != std::string::npos ? line.substr(10, end - 10)
                                                                        : "";
}

}  // namespace

// The process id is cached: a forked child must show its own.
TEST(Trace, ChildOfAForkShowsItsOwnProcessId) {
    StderrCapture err;
    probe::plain_line();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        probe::plain_line();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    probe::plain_line();
    const auto lines = err.lines();
    ASSERT_EQ(lines.size(), 3u) << err.text();
    EXPECT_EQ(pid_of_line(lines[0]), std::to_string(getpid()));
    EXPECT_EQ(pid_of_line(lines[1]), std::to_string(child));
    EXPECT_EQ(pid_of_line(lines[2]), std::to_string(getpid()));
}

// Lines longer than the line buffer (8 KiB), and the longest one that
// fits, keep the fixed form.
TEST(Trace, LongLinesKeepTheForm) {
    const std::string head =
        "HTTP_Auth[" + std::to_string(getpid()) + "] : long_line(), " + kProbeSource + ": line ";
    for (size_t length : {100u, 8000u, 8191u - 60u, 8192u, 20000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        text[length / 2] = '%';  // shown as it is: the text is an argument
        StderrCapture err;
        probe::long_line(text);
        const std::string out = err.text();
        ASSERT_GT(out.size(), head.size() + text.size());
        EXPECT_EQ(out.compare(0, head.size(), head), 0) << out.substr(0, 200);
        EXPECT_EQ(out.substr(out.size() - text.size() - 3), ": " + text + "\n");
        EXPECT_EQ(err.lines().size(), 1u);
    }
}

// Text that the host left in a buffered standard error comes out before
// the trace line.
TEST(Trace, BufferedStandardErrorKeepsTheOrder) {
    StderrCapture err;
    static char buffer[BUFSIZ];
    ASSERT_EQ(setvbuf(stderr, buffer, _IOFBF, sizeof buffer), 0);
    std::fputs("host text; ", stderr);
    probe::plain_line();
    std::fflush(stderr);
    setvbuf(stderr, nullptr, _IONBF, 0);
    const std::string out = err.text();
    EXPECT_EQ(out.rfind("host text; HTTP_Auth[", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

// A trace line leaves errno as it was, also when standard error is closed.
TEST(Trace, ErrnoIsKept) {
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed);
        StderrCapture err;
        if (closed) {
            close(2);
        }
        errno = ENOSPC;
        probe::plain_line();
        EXPECT_EQ(errno, ENOSPC);
        probe::long_line(std::string(9000, 'y'));
        EXPECT_EQ(errno, ENOSPC);
        if (closed) {
            EXPECT_EQ(dup2(saved, 2), 2);
        }
    }
    close(saved);
}

namespace {

unsigned long sysinfo_uptime() {
    struct sysinfo info;
    EXPECT_EQ(sysinfo(&info), 0);
    return static_cast<unsigned long>(info.uptime);
}

int failing_clock(clockid_t, struct timespec *) {
    errno = EINVAL;
    return -1;
}

// get_uptime_intern read between two sysinfo readings lies between them.
void expect_uptime_as_sysinfo() {
    for (int i = 0; i < 20000; ++i) {
        const unsigned long before = sysinfo_uptime();
        const unsigned long uptime = get_uptime_intern();
        const unsigned long after = sysinfo_uptime();
        ASSERT_GE(uptime, before);
        ASSERT_LE(uptime, after);
    }
}

}  // namespace

// The same seconds as sysinfo's uptime (whose rounding up of a started
// second it follows), from the clock and from the fallback.
TEST(Uptime, SameAsSysinfo) {
    expect_uptime_as_sysinfo();
    http_auth::uptime_clock = failing_clock;
    expect_uptime_as_sysinfo();
    http_auth::uptime_clock = clock_gettime;
}

// The sandbox's clock for the future moves the uptime with it.
TEST(Uptime, FollowsTheFutureClock) {
    const unsigned long now = get_uptime_intern();
    const int res = testing_support::run_in_future(1000, [&] {
        const unsigned long later = get_uptime_intern();
        const unsigned long reference = sysinfo_uptime();
        return later >= now + 1000 && later <= reference + 1 && later + 1 >= reference ? 0 : 1;
    });
    EXPECT_EQ(res, 0);
}
