// SPDX-License-Identifier: MIT
// Many processes and threads present the same (nonce, count) pairs at
// once: each pair is accepted exactly once, device-wide, and each nonce
// by one user only; with workers killed at random moments no pair is
// accepted twice, and a fresh process judging every pair afterwards
// accepts none that a worker accepted and still issues and accepts new
// nonces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nonce_test_support.h"

namespace {

using namespace nonce_test;

constexpr int kNonces = 64;
constexpr int kCounts = 20;
constexpr int kPairs = kNonces * kCounts;

struct Board {
    char nonces[kNonces][HTTP_AUTH_NONCE_SIZE];
    std::atomic<int> accepted[kPairs];
    // Which user (1 alice, 2 bob) was accepted with each nonce; 3 both.
    std::atomic<int> users[kNonces];
    std::atomic<int> ready;
};

const char *user_of(int thread) { return thread % 2 == 0 ? "alice" : "bob"; }

// One thread of a worker: every pair in an order of its own.
void present_all(Board &board, int worker, int thread) {
    std::vector<int> order(kPairs);
    for (int i = 0; i < kPairs; ++i) {
        order[i] = i;
    }
    std::mt19937 rng(static_cast<unsigned>(worker * 131 + thread));
    std::shuffle(order.begin(), order.end(), rng);
    const char *user = user_of(thread);
    for (int pair : order) {
        const int n = pair / kCounts;
        const int32_t nc = pair % kCounts + 1;
        if (validate_nonce_intern(user, board.nonces[n], nc) == http_auth_ok) {
            board.accepted[pair].fetch_add(1);
            board.users[n].fetch_or(thread % 2 == 0 ? 1 : 2);
        }
    }
}

// A worker process of `threads` threads, all starting with the others.
[[noreturn]] void worker(Board &board, int index, int threads, int workers) {
    board.ready.fetch_add(1);
    while (board.ready.load() < workers) {
        sched_yield();
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&board, index, t] { present_all(board, index, t); });
    }
    for (auto &t : pool) {
        t.join();
    }
    _exit(0);
}

class NonceRace : public testing::Test {
protected:
    void SetUp() override {
        init_service();
        for (int i = 0; i < kNonces; ++i) {
            std::strcpy(board->nonces[i], issue().c_str());
        }
    }

    std::vector<pid_t> start_workers(int workers, int threads) {
        std::vector<pid_t> pids;
        for (int w = 0; w < workers; ++w) {
            const pid_t pid = fork();
            if (pid == 0) {
                worker(*board, w, threads, workers);
            }
            EXPECT_GT(pid, 0);
            pids.push_back(pid);
        }
        return pids;
    }

    Shared<Board> board;
};

TEST_F(NonceRace, EachPairIsAcceptedExactlyOnceByOneUser) {
    for (pid_t pid : start_workers(16, 4)) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kPairs; ++p) {
        EXPECT_EQ(board->accepted[p].load(), 1) << "pair " << p;
    }
    for (int n = 0; n < kNonces; ++n) {
        const int users = board->users[n].load();
        EXPECT_TRUE(users == 1 || users == 2) << "nonce " << n << " users " << users;
    }
}

// Threads of one process only (what ThreadSanitizer watches).
TEST_F(NonceRace, ThreadsOfOneProcessAcceptEachPairOnce) {
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
        pool.emplace_back([this, t] { present_all(*board, 0, t); });
    }
    for (auto &t : pool) {
        t.join();
    }
    for (int p = 0; p < kPairs; ++p) {
        EXPECT_EQ(board->accepted[p].load(), 1) << "pair " << p;
    }
}

TEST_F(NonceRace, WorkersKilledAtRandomLeaveNoReplayAndNoBlockedTable) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4; ++round) {
        board->ready.store(0);
        std::vector<pid_t> pids = start_workers(16, 4);
        // Killed only once every worker passed the start line: a worker
        // killed before it would hold the others there for ever.
        while (board->ready.load() < 16) {
            sched_yield();
        }
        for (pid_t pid : pids) {
            if (rng() % 2 == 0) {
                usleep(static_cast<useconds_t>(rng() % 3000));
                kill(pid, SIGKILL);
            }
        }
        for (pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
    }
    for (int p = 0; p < kPairs; ++p) {
        EXPECT_LE(board->accepted[p].load(), 1) << "pair " << p;
    }
    // A fresh process: no pair a worker accepted is accepted again, and
    // new nonces work.
    Shared<std::atomic<int>[kPairs]> fresh;
    ASSERT_EQ(testing_support::run_in_child([&] {
                  http_auth::end_nonce_service();
                  for (int p = 0; p < kPairs; ++p) {
                      const int n = p / kCounts;
                      const char *user = (board->users[n].load() & 2) != 0 ? "bob" : "alice";
                      if (validate_nonce_intern(user, board->nonces[n], p % kCounts + 1) ==
                          http_auth_ok) {
                          (*fresh)[p].fetch_add(1);
                      }
                  }
                  int refused = 0;
                  for (int i = 0; i < 50; ++i) {
                      refused += validate("carol", issue(), 1) != http_auth_ok;
                  }
                  return refused;
              }),
              0);
    for (int p = 0; p < kPairs; ++p) {
        EXPECT_LE(board->accepted[p].load() + (*fresh)[p].load(), 1) << "pair " << p;
    }
}

}  // namespace
