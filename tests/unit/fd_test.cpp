// SPDX-License-Identifier: MIT
// The descriptor kit: a locked-file holder over a descriptor that outlives
// it (one kept open for the life of a process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
