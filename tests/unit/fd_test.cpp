// SPDX-License-Identifier: MIT
// The descriptor kit: a locked-file holder over a descriptor that outlives
// it (one kept open for the life of a process), the shared lock of a
// reader, and the write-all helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "fd.h"

namespace {

constexpr const char *kLockPath = "/run/fd_test_lock";

int open_lock_file() { return open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// True when another open file description can take the lock at once (it
// is taken and released again).
bool lock_is_free() {
    const int other = open_lock_file();
    const bool free = other >= 0 && flock(other, LOCK_EX | LOCK_NB) == 0;
    close(other);
    return free;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(LockedFd, BorrowedDescriptorIsUnlockedButNeverClosed) {
    const int fd = open_lock_file();
    ASSERT_GE(fd, 0);
    {
        http_auth::LockedFd held;
        ASSERT_EQ(held.lock_borrowed(fd), http_auth::LockedFd::Step::locked);
        EXPECT_EQ(held.fd(), fd);
        EXPECT_FALSE(lock_is_free());
    }
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(is_open(fd));
    {
        http_auth::LockedFd held;
        ASSERT_EQ(held.lock_borrowed(fd), http_auth::LockedFd::Step::locked);
        EXPECT_EQ(held.close(), 0);  // unlocks, keeps the descriptor open
        EXPECT_TRUE(lock_is_free());
        EXPECT_EQ(held.fd(), -1);
    }
    EXPECT_TRUE(is_open(fd));
    close(fd);
}

TEST(LockedFd, BorrowedDescriptorThatCannotBeLockedIsNotHeld) {
    http_auth::LockedFd held;
    errno = 0;
    EXPECT_EQ(held.lock_borrowed(-1), http_auth::LockedFd::Step::lock_failed);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(held.fd(), -1);
    EXPECT_EQ(held.unlock(), 0);
}

TEST(LockedFd, KeptDescriptorOutlivesTheHolderThatOpenedIt) {
    int kept = -1;
    {
        http_auth::LockedFd held;
        ASSERT_EQ(held.lock(kLockPath, open_lock_file), http_auth::LockedFd::Step::locked);
        kept = held.keep_open();
        EXPECT_EQ(held.fd(), kept);
        EXPECT_FALSE(lock_is_free());
    }
    ASSERT_GE(kept, 0);
    EXPECT_TRUE(lock_is_free());
    EXPECT_TRUE(is_open(kept));
    close(kept);
}

// ---- Shared lock ----------------------------------------------------------------

// True when another open file description can take a shared lock at once.
bool shared_lock_is_free() {
    const int other = open_lock_file();
    const bool free = other >= 0 && flock(other, LOCK_SH | LOCK_NB) == 0;
    close(other);
    return free;
}

TEST(LockedFd, SharedLockAdmitsReadersAndKeepsWritersOut) {
    http_auth::LockedFd reader;
    ASSERT_EQ(reader.lock(kLockPath, open_lock_file, http_auth::LockedFd::Mode::shared),
              http_auth::LockedFd::Step::locked);
    EXPECT_TRUE(shared_lock_is_free());
    EXPECT_FALSE(lock_is_free());
    EXPECT_EQ(reader.unlock(), 0);
    EXPECT_TRUE(lock_is_free());
}

TEST(LockedFd, FailedOpenIsReportedAndHoldsNothing) {
    http_auth::LockedFd reader;
    const auto step = reader.lock(
        "/run/fd_test_missing", [] { return open("/run/fd_test_missing", O_RDONLY | O_CLOEXEC); },
        http_auth::LockedFd::Mode::shared);
    EXPECT_EQ(step, http_auth::LockedFd::Step::open_failed);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(reader.fd(), 0);
}

// ---- Writing all ----------------------------------------------------------------

TEST(WriteAll, WritesEveryByteAtTheFilePositionOrAtAnOffset) {
    const int fd = open("/run/fd_test_write", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string big(200000, 'x');  // more than one pipe or page at a time
    EXPECT_TRUE(http_auth::write_all(fd, big));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size()));
    // At an offset the file position stays where it was.
    EXPECT_TRUE(http_auth::write_all(fd, "abc", 1));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size()));
    char head[4] = {};
    ASSERT_EQ(pread(fd, head, 4, 0), 4);
    EXPECT_EQ(std::string(head, 4), "xabc");
    close(fd);
}

TEST(WriteAll, PipeWithoutReaderFailsWithItsErrno) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    struct sigaction ignore = {};
    struct sigaction before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    errno = 0;
    EXPECT_FALSE(http_auth::write_all(fds[1], "line\n"));
    EXPECT_EQ(errno, EPIPE);
    sigaction(SIGPIPE, &before, nullptr);
    close(fds[1]);
}

TEST(WriteAll, OffsetOnAPipeFails) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    errno = 0;
    EXPECT_FALSE(http_auth::write_all(fds[1], "line\n", 0));
    EXPECT_EQ(errno, ESPIPE);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
