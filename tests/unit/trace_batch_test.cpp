// SPDX-License-Identifier: MIT
// The trace lines of one request check or challenge leave the process
// together: standard error is one end of a SOCK_SEQPACKET socket pair, so
// that each write(2) arrives as one packet and the tests see how the lines
// were written, not only what was written.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "http_auth_digest_client.h"
#include "trace_batch.h"

namespace {

using testing_support::DigestClient;
using testing_support::issue_nonce;
using testing_support::start_server;

// Standard error on a packet socket while the object lives.
class PacketStderr {
public:
    PacketStderr() {
        std::fflush(stderr);
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
            ADD_FAILURE() << "socketpair: " << errno;
            return;
        }
        saved_ = dup(2);
        dup2(fds_[0], 2);
    }
    ~PacketStderr() {
        restore();
        close(fds_[0]);
        close(fds_[1]);
    }
    PacketStderr(const PacketStderr &) = delete;
    PacketStderr &operator=(const PacketStderr &) = delete;

    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }

    // The packets written so far, one per write(2).
    std::vector<std::string> packets() {
        std::vector<std::string> out;
        static char buffer[1 << 17];
        for (;;) {
            const ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                break;
            }
            out.emplace_back(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at + 1));
    }
    EXPECT_EQ(at, text.size()) << "a packet ends inside a line";
    return lines;
}

std::string head(const std::string &function) {
    return "HTTP_Auth[" + std::to_string(getpid()) + "] : " + function + "(), http_auth.cpp: line ";
}

bool is_line_of(const std::string &line, const std::string &function, const std::string &message) {
    return line.rfind(head(function), 0) == 0 && line.size() > message.size() + 1 &&
           line.compare(line.size() - message.size() - 1, message.size() + 1, message + "\n") == 0;
}

class TraceBatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(start_server("AUTHENTICATION_POLICY=digest\nQOP=yes\n"), http_auth_ok);
        client.nonce = issue_nonce();
    }

    DigestClient client;
};

// Every line of a successful check, in one write, in the order the check
// wrote them: the entry's first and last lines frame the rest.
TEST_F(TraceBatch, ACheckWritesItsLinesOnce) {
    char info[600];
    PacketStderr err;
    ASSERT_EQ(http_auth_server_auth_user(client.header().c_str(), "GET", info, sizeof info),
              http_auth_ok);
    err.restore();
    const std::vector<std::string> packets = err.packets();
    ASSERT_EQ(packets.size(), 1u);
    const std::vector<std::string> lines = lines_of(packets[0]);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(is_line_of(lines.front(), "http_auth_server_auth_user", "Enter. method <GET>"))
        << lines.front();
    EXPECT_TRUE(is_line_of(lines.back(), "http_auth_server_auth_user", "Leave. No error."))
        << lines.back();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("HTTP_Auth[", 0), 0u) << line;
    }
}

// The same for http_auth_server_auth_request and for a challenge.
TEST_F(TraceBatch, RequestChecksAndChallengesWriteTheirLinesOnce) {
    char user[200];
    char info[600];
    int scheme = 0;
    PacketStderr err;
    ASSERT_EQ(http_auth_server_auth_request(client.header().c_str(), "GET", client.uri.c_str(),
                                            user, sizeof user, &scheme, info, sizeof info),
              http_auth_ok);
    std::vector<std::string> packets = err.packets();
    ASSERT_EQ(packets.size(), 1u);
    std::vector<std::string> lines = lines_of(packets[0]);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(is_line_of(lines.front(), "http_auth_server_auth_request", "Enter. method <GET>"));
    EXPECT_TRUE(is_line_of(lines.back(), "http_auth_server_auth_request", "Leave. No error."));

    char challenge[600];
    ASSERT_EQ(http_auth_server_www_auth(challenge, sizeof challenge, http_auth_bad_credentials),
              http_auth_ok);
    err.restore();
    packets = err.packets();
    ASSERT_EQ(packets.size(), 1u);
    lines = lines_of(packets[0]);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind(head("http_auth_server_www_auth"), 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find(": Enter. target_max_len 600"), std::string::npos)
        << lines.front();
}

// Lines that fill the room for a request's lines: what was collected goes
// out before the line that does not fit, so the order stays and no line
// is cut. The method is shown cut to 1996 bytes and "...", so each of the
// two Enter lines that show it takes half the room.
TEST_F(TraceBatch, AFullBatchIsWrittenBeforeTheNextLine) {
    const std::string method(3000, 'M');
    const std::string shown = "Enter. method <" + std::string(1996, 'M') + "...>";
    char info[600];
    PacketStderr err;
    EXPECT_NE(http_auth_server_auth_user(client.header().c_str(), method.c_str(), info,
                                         sizeof info),
              http_auth_ok);
    err.restore();
    const std::vector<std::string> packets = err.packets();
    ASSERT_EQ(packets.size(), 2u);
    const std::vector<std::string> first = lines_of(packets[0]);
    const std::vector<std::string> second = lines_of(packets[1]);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(is_line_of(first.front(), "http_auth_server_auth_user", shown));
    EXPECT_TRUE(is_line_of(second.front(), "auth_digest_user", shown)) << second.front();
    EXPECT_TRUE(is_line_of(second.back(), "http_auth_server_auth_user", "Leave. Bad credentials."))
        << second.back();
}

// A line longer than a whole batch is the caller's to write, after what
// the batch held.
TEST(TraceBatchLines, ALineLongerThanTheBatchIsWrittenByTheCaller) {
    PacketStderr err;
    const std::string shorter = "short line\n";
    const std::string longer(http_auth::TraceBatch::kSize + 1, 'L');
    {
        const http_auth::TraceBatch batch;
        EXPECT_TRUE(http_auth::batch_trace_line(2, shorter.data(), shorter.size()));
        EXPECT_FALSE(http_auth::batch_trace_line(2, longer.data(), longer.size()));
        // Written before the caller writes the long line.
        const std::vector<std::string> packets = err.packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], shorter);
        EXPECT_TRUE(http_auth::batch_trace_line(2, shorter.data(), shorter.size()));
        EXPECT_TRUE(err.packets().empty());
    }
    EXPECT_EQ(err.packets(), std::vector<std::string>{shorter});
    // Without a batch the caller writes every line.
    EXPECT_FALSE(http_auth::batch_trace_line(2, shorter.data(), shorter.size()));
}

// Calls outside a request check write each line at once, as before.
TEST_F(TraceBatch, OtherCallsWriteEachLineAtOnce) {
    PacketStderr err;
    ASSERT_EQ(http_auth_close_server(), http_auth_ok);
    err.restore();
    const std::vector<std::string> packets = err.packets();
    ASSERT_GE(packets.size(), 2u);
    for (const std::string &packet : packets) {
        EXPECT_EQ(lines_of(packet).size(), 1u) << packet;
    }
}

}  // namespace
