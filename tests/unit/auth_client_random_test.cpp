// SPDX-License-Identifier: MIT
// Client nonces: 128 bits from the kernel, never the host program's
// random(), different in every process.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "auth_client.h"
#include "fixtures.h"
#include "syslog_capture.h"

namespace {

using http_auth::client_data;
using testing_support::SyslogCapture;

constexpr const char *kChallenge = "Digest realm=\"r\", nonce=\"abc\", qop=\"auth\"";

// The cnonce of the answer to kChallenge, "" on failure.
std::string answered_cnonce() {
    char line[4096];
    if (http_auth_client_auth_req(kChallenge, nullptr, "/x", "GET", line, sizeof line) !=
        http_auth_ok) {
        return "";
    }
    const char *at = std::strstr(line, "cnonce=\"");
    return at == nullptr ? "" : std::string(at + 8, 32);
}

// Runs answered_cnonce in a forked child (after seed_host, a call of the
// host program) and returns what the child wrote.
std::string cnonce_of_child(void (*seed_host)()) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        seed_host();
        std::string cnonce = answered_cnonce();
        ssize_t written = write(fds[1], cnonce.data(), cnonce.size());
        _exit(written == static_cast<ssize_t>(cnonce.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buffer[64] = {};
    ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "child failed";
}

TEST(ClientNonce, ForkedChildrenNeverShareACnonce) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    // The parent answers first, so both children inherit the same state.
    ASSERT_EQ(answered_cnonce().size(), 32u);
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(cnonce_of_child([] { srandom(42); }));
        ASSERT_EQ(seen.back().size(), 32u) << seen.back();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// The host program's generator neither decides the cnonce nor is disturbed
// by it.
TEST(ClientNonce, HostRandomIsLeftAlone) {
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    srandom(7);
    const long expected[] = {random(), random(), random()};
    srandom(7);
    const std::string first = answered_cnonce();
    srandom(7);
    const std::string second = answered_cnonce();
    ASSERT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
    for (long value : expected) {
        EXPECT_EQ(random(), value);
    }
}

TEST(ClientNonce, NeverRepeatsOverAMillionCalls) {
    client_data data{};
    std::vector<std::array<char, 32>> seen(1000000);
    for (auto &cnonce : seen) {
        ASSERT_TRUE(http_auth::generate_cnonce(&data));
        ASSERT_EQ(std::strlen(data.cnonce), 32u);
        std::memcpy(cnonce.data(), data.cnonce, 32);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

ssize_t no_getrandom(void *, size_t, unsigned int) {
    errno = ENOSYS;
    return -1;
}

// One byte per call and an interruption first: the bytes are collected.
ssize_t trickling_getrandom(void *buffer, size_t length, unsigned int flags) {
    static int calls = 0;
    if (calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    return getrandom(buffer, length < 1 ? length : 1, flags);
}

class ClientNonceSource : public ::testing::Test {
protected:
    void TearDown() override { http_auth::random_source = getrandom; }
    client_data data{};
    SyslogCapture log;
};

TEST_F(ClientNonceSource, ShortReadsAndInterruptions) {
    http_auth::random_source = trickling_getrandom;
    ASSERT_TRUE(http_auth::generate_cnonce(&data));
    EXPECT_EQ(std::strlen(data.cnonce), 32u);
}

TEST_F(ClientNonceSource, UrandomWithoutGetrandom) {
    ASSERT_TRUE(testing_support::file_exists("/dev/urandom"));
    http_auth::random_source = no_getrandom;
    ASSERT_TRUE(http_auth::generate_cnonce(&data));
    const std::string first = data.cnonce;
    ASSERT_TRUE(http_auth::generate_cnonce(&data));
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, data.cnonce);
}

// Neither source: no line at all rather than a guessable cnonce.
TEST_F(ClientNonceSource, NoSourceNoAnswer) {
    http_auth::random_source = no_getrandom;
    ASSERT_EQ(http_auth_init_client("u", "pw", nullptr, nullptr), http_auth_ok);
    const int code = testing_support::run_in_child([] {
        // A private mount namespace of the child, in which /dev/urandom
        // gives nothing (/dev/null bound over it).
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0) {
            return 3;
        }
        char line[4096] = "#";
        http_auth_result res =
            http_auth_client_auth_req(kChallenge, nullptr, "/x", "GET", line, sizeof line);
        return res == http_auth_other_error && line[0] == '\0' ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
    // The message comes from the child.
    EXPECT_TRUE(log.contains_prefix(
        3, "No random bytes for the client nonce (getrandom and /dev/urandom): "))
        << log.dump();
}

}  // namespace
