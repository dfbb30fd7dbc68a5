// SPDX-License-Identifier: MIT
// Nonce values in one process: their form, and their judgement by age,
// nonce count and user.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nonce_test_support.h"
#include "syslog_capture.h"
#include "util.h"

namespace {

using namespace nonce_test;
using testing_support::run_in_future;
using testing_support::SyslogCapture;

bool all_of(const std::string &s, size_t from, size_t to, int (*pred)(int)) {
    for (size_t i = from; i < to; ++i) {
        if (!pred(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

int is_lower_hex(int c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// A nonce of the right form that was never issued.
std::string forged(uint32_t issue_time) {
    return hex8(issue_time) + "Y123456" + std::string(31, 'a');
}

TEST(NonceValue, HasTheIssueTimeMicrosecondsAndHashDigits) {
    uint32_t before = uptime();
    const std::string a = issue();
    const std::string b = issue();
    uint32_t after = uptime();
    for (const std::string &n : {a, b}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(n.size(), 46u);
        EXPECT_TRUE(all_of(n, 0, 8, is_lower_hex));
        EXPECT_EQ(n[8], 'Y');
        EXPECT_TRUE(all_of(n, 9, 15, isdigit));
        EXPECT_TRUE(all_of(n, 15, 46, is_lower_hex));
        const uint32_t t = static_cast<uint32_t>(std::stoul(n.substr(0, 8), nullptr, 16));
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
    }
    EXPECT_NE(a, b);
    if (before == after) {
        EXPECT_EQ(a.substr(0, 8), b.substr(0, 8));
    }
}

// With the kernel's random source replaced by 16 known bytes, the hash
// digits must be the first 31 of MD5(issue time, serial number
// "0a1b2c3d4e5f", those bytes).
const unsigned char kKnownRandom[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                        0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

ssize_t known_random(void *buffer, size_t length, unsigned int) {
    std::memcpy(buffer, kKnownRandom, std::min(length, sizeof kKnownRandom));
    return static_cast<ssize_t>(std::min(length, sizeof kKnownRandom));
}

TEST(NonceValue, HashCoversTimeSerialNumberAndRandomPart) {
    http_auth::kernel_random = known_random;
    const std::string n = issue();
    http_auth::kernel_random = getrandom;
    const uint32_t t = static_cast<uint32_t>(std::stoul(n.substr(0, 8), nullptr, 16));
    std::string input(reinterpret_cast<const char *>(&t), 4);
    input += "0a1b2c3d4e5f";
    input += std::string(reinterpret_cast<const char *>(kKnownRandom), sizeof kKnownRandom);
    EXPECT_EQ(n.substr(15), testing_support::md5_hex(input).substr(0, 31));
}

// Workers forked from one server process share all of its memory; each
// nonce they issue is still their own. Both call srandom with the same
// seed, which changes nothing for the library.
TEST(NonceValue, ForkedChildrenNeverIssueTheSameNonce) {
    constexpr int kPerChild = 300;
    struct Issued {
        char nonces[2][kPerChild][HTTP_AUTH_NONCE_SIZE];
    };
    Shared<Issued> issued;
    const std::string parents = issue();
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            srandom(1);
            for (int i = 0; i < kPerChild; ++i) {
                get_new_nonce_val_intern(issued->nonces[child][i]);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen{parents};
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kPerChild; ++i) {
            const std::string n = issued->nonces[child][i];
            EXPECT_EQ(n.size(), 46u);
            EXPECT_TRUE(seen.insert(n).second) << "issued twice: " << n;
            // The hash part alone never repeats either.
            EXPECT_TRUE(seen.insert(n.substr(15)).second) << "hash part twice: " << n;
        }
    }
}

// The host program's random() sequence is its own: the library neither
// seeds nor draws from it.
TEST(NonceValue, TheHostsRandomSequenceIsUntouched) {
    srandom(7);
    std::vector<long> expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(random());
    }
    srandom(7);
    std::vector<long> seen;
    for (int i = 0; i < 5; ++i) {
        issue();  // the first one sets the service up
        seen.push_back(random());
    }
    EXPECT_EQ(seen, expected);
}

TEST(NonceValue, IssuedNonceIsQueuedAsAZeroedItem) {
    const uint32_t before = uptime();
    const std::string n = issue();
    const nonce_item *item = queued(n);
    ASSERT_NE(item, nullptr);
    nonce_item want;
    std::memset(&want, 0, sizeof want);
    want.timestamp = item->timestamp;
    std::memcpy(want.nonce_val, n.c_str(), 47);
    EXPECT_EQ(std::memcmp(item, &want, sizeof want), 0);
    EXPECT_GE(item->timestamp, before);
    EXPECT_EQ(hex8(item->timestamp), n.substr(0, 8));
}

TEST(NonceValueDeath, PreconditionsStopTheProcess) {
    EXPECT_DEATH(get_new_nonce_val_intern(nullptr), "Assertion `nonce_target' failed");
    const std::string n = forged(uptime());
    EXPECT_DEATH(validate_nonce_intern(nullptr, n.c_str(), 1), "Assertion `user_name' failed");
    EXPECT_DEATH(validate_nonce_intern("", n.c_str(), 1),
                 "Assertion `strlen\\(user_name\\)' failed");
    EXPECT_DEATH(validate_nonce_intern("alice", nullptr, 1), "Assertion `nonce' failed");
    EXPECT_DEATH(validate_nonce_intern("alice", "", 1), "Assertion `strlen\\(nonce\\)' failed");
}

struct CountStep {
    int32_t nc;
    http_auth_result expected;
};

void run_steps(const std::string &user, const std::string &nonce,
               const std::vector<CountStep> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " nc " + std::to_string(steps[i].nc));
        EXPECT_EQ(validate(user, nonce, steps[i].nc), steps[i].expected);
    }
}

TEST(NonceCount, WindowAcceptsEachCountOnce) {
    const std::string n = issue();
    run_steps("alice", n,
              {{0, http_auth_bad_nonce},
               {1, http_auth_ok},
               {1, http_auth_bad_nonce},
               {3, http_auth_ok},
               {2, http_auth_ok},
               {2, http_auth_bad_nonce},
               {105, http_auth_ok},
               {5, http_auth_stale_nonce},  // slot 5 holds 105
               {105, http_auth_bad_nonce},
               {4, http_auth_ok},  // slot 4 still free
               {0, http_auth_bad_nonce},
               {106, http_auth_ok}});
}

TEST(NonceCount, CountsOutsideTheSignedWindowAreBad) {
    const std::string n = issue();
    // nc 80000000 and ffffffff - 1 arrive as negative numbers other than -1.
    run_steps("alice", n,
              {{INT32_MIN, http_auth_bad_nonce},
               {-2, http_auth_bad_nonce},
               {INT32_MAX, http_auth_ok},
               {INT32_MAX, http_auth_bad_nonce},
               {1, http_auth_ok}});
}

TEST(NonceCount, WithoutCountTheNonceServesItsUserRepeatedly) {
    const std::string n = issue();
    run_steps("alice", n,
              {{-1, http_auth_ok},
               {-1, http_auth_ok},
               {5, http_auth_ok},
               {-1, http_auth_ok},
               // A use without count must not reopen the counts used before.
               {5, http_auth_bad_nonce},
               {0, http_auth_bad_nonce},
               {6, http_auth_ok}});
    EXPECT_EQ(validate("bob", n, -1), http_auth_bad_nonce);
}

TEST(NonceBinding, ANonceBoundToOneUserIsRefusedToAnotherWhateverTheCount) {
    const std::string n = issue();
    ASSERT_EQ(validate("alice", n, 5), http_auth_ok);
    EXPECT_STREQ(queued(n)->user_name, "alice");
    run_steps("bob", n,
              {{6, http_auth_bad_nonce},   // above last_nc
               {3, http_auth_bad_nonce},   // below last_nc, free slot
               {105, http_auth_bad_nonce},
               {-1, http_auth_bad_nonce}});
    // Bob's attempts used up nothing of alice's window.
    run_steps("alice", n, {{6, http_auth_ok}, {3, http_auth_ok}, {105, http_auth_ok}});
    // Only the first 128 characters of a name are kept and compared; a
    // longer name stays bound by its first 128.
    const std::string m = issue();
    const std::string long_name(140, 'u');
    ASSERT_EQ(validate(long_name, m, 1), http_auth_ok);
    EXPECT_EQ(std::string(queued(m)->user_name), long_name.substr(0, 128));
    EXPECT_EQ(validate("alice", m, 2), http_auth_bad_nonce);
}

TEST(NonceJudgement, UnknownNoncesAreBadOrStaleByAge) {
    // Nothing queued: an unknown nonce is bad.
    EXPECT_EQ(validate("alice", forged(uptime()), 1), http_auth_bad_nonce);
    const std::string n = issue();
    // Younger than the oldest queued nonce: never issued, so bad.
    EXPECT_EQ(validate("alice", forged(uptime()), 1), http_auth_bad_nonce);
    // Older than everything queued (but within the lifetime): it was
    // probably purged, so stale.
    EXPECT_EQ(validate("alice", forged(uptime() - 50), 1), http_auth_stale_nonce);
    // From the future, or beyond the lifetime.
    EXPECT_EQ(validate("alice", forged(uptime() + 5), 1), http_auth_stale_nonce);
    EXPECT_EQ(validate("alice", forged(uptime() - 121), 1), http_auth_stale_nonce);
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
}

TEST(NonceJudgement, MalformedNoncesAreBad) {
    const std::string n = issue();
    const std::string cases[] = {"zz",
                                 "1234567",
                                 n.substr(1),                  // 7 digits before the Y
                                 "0" + n,                      // 9 digits
                                 "0x" + n.substr(2),           // a C prefix is no digit
                                 " " + n.substr(1),            // nor is white space
                                 n.substr(0, 8),               // nothing after the time
                                 n.substr(0, 45)};
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(validate("alice", c, 1), http_auth_bad_nonce);
    }
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
}

// The result of validating nonce with count nc, negated, in a child whose
// clock shows exactly `age` seconds after the nonce's issue time (tried
// again when a second passes while the child is made).
int judged_at_age(const std::string &nonce, long age, int32_t nc) {
    const uint32_t issued = static_cast<uint32_t>(std::stoul(nonce.substr(0, 8), nullptr, 16));
    for (;;) {
        const long shift = age - static_cast<long>(uptime() - issued);
        const int res = run_in_future(shift, [&] {
            if (uptime() != issued + age) {
                return 254;
            }
            return -validate("alice", nonce, nc);
        });
        if (res != 254) {
            return res;
        }
    }
}

// An unused nonce lives by the number of all nonces: 120 s while at most
// 100 are live, 60 s from 101 on.
TEST(NonceJudgement, StaleByAgeAtTheLifetimeOfTheNonceCount) {
    const std::string n = issue();
    const std::string m = issue();
    // Each judgement in a child of its own: the children share the table,
    // and with it the nonce's binding and counts.
    EXPECT_EQ(judged_at_age(n, 120, 1), -http_auth_ok);
    EXPECT_EQ(judged_at_age(m, 121, 1), -http_auth_stale_nonce);
    for (int i = 0; i < 99; ++i) {
        issue();
    }
    ASSERT_EQ(http_auth::q_count, 101);
    const std::string u = issue();  // 102 nonces, all but n unused
    EXPECT_EQ(judged_at_age(u, 60, 1), -http_auth_ok);
    const std::string v = issue();
    EXPECT_EQ(judged_at_age(v, 61, 1), -http_auth_stale_nonce);
}

// A nonce in use (bound to its user) lives by the number of nonces in
// use: a flood of challenges does not shorten it, 101 nonces in use do.
TEST(NonceJudgement, ANonceInUseLivesByTheNumberOfNoncesInUse) {
    const std::string n = issue();
    ASSERT_EQ(validate("alice", n, 1), http_auth_ok);
    for (int i = 0; i < 1500; ++i) {
        issue();  // more than 1200: unused nonces live 7 s
    }
    EXPECT_EQ(judged_at_age(n, 100, 2), -http_auth_ok);
    EXPECT_EQ(judged_at_age(n, 121, 3), -http_auth_stale_nonce);
    const std::string u = issue();
    EXPECT_EQ(judged_at_age(u, 8, 1), -http_auth_stale_nonce);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(validate("bob", issue(), 1), http_auth_ok);
    }
    EXPECT_EQ(judged_at_age(n, 60, 4), -http_auth_ok);
    EXPECT_EQ(judged_at_age(n, 61, 5), -http_auth_stale_nonce);
}

TEST(NonceJudgement, StaleItemsLeaveTheQueueAtTheNextIssue) {
    const std::string old_nonce = issue();
    const int res = run_in_future(121, [&old_nonce] {
        const std::string fresh = issue();
        return (queued(old_nonce) == nullptr && queued(fresh) != nullptr &&
                http_auth::q_count == 1)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(res, 0);
}

void *failing_mmap(void *, size_t, int, int, int, off_t) {
    errno = ENOMEM;
    return MAP_FAILED;
}

// Without a table a challenge can still carry a well-formed nonce, but no
// nonce is accepted; nothing touches the missing table.
void expect_service_down(SyslogCapture &log) {
    const std::string n = issue();
    EXPECT_EQ(n.size(), 46u);
    EXPECT_EQ(n[8], 'Y');
    EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, -1), http_auth_bad_nonce);
    EXPECT_FALSE(http_auth::nonce_service_started());
    EXPECT_GE(log.count(3, "Could not properly initialize HTTP Authentication internal data."), 1);
}

// No memory can be mapped, neither the shared table nor one of this
// process.
TEST(NonceService, MappingFailureLeavesTheServiceDown) {
    SyslogCapture log;
    http_auth::nonce_mmap = failing_mmap;
    expect_service_down(log);
    EXPECT_GE(log.count(3, "Could not initialize HTTP Authentication lib. Allocation error: "
                           "Cannot allocate memory"),
              1);
    http_auth::nonce_mmap = ::mmap;
    // The next call initialises the service.
    const std::string n = issue();
    EXPECT_TRUE(http_auth::nonce_service_started());
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
}

// A /var/run/httpd that cannot be made (a read-only /run here; a server
// that is not root and may not write /run alike) is treated like a refused
// one: nonces are per process and Digest keeps working. The failure is
// logged once per 10 seconds however often the service is set up again.
TEST(NonceService, MissingDirectoryThatCannotBeCreatedGivesPerProcessNonces) {
    const int res = run_with_own_mounts([] {
        if (!make_run_read_only()) {
            return 3;
        }
        const char *kCannotCreate = "Could not create directory /var/run/httpd/. Read-only file system";
        SyslogCapture log;
        std::string n;
        for (int i = 0; i < 3; ++i) {
            n = issue();
            EXPECT_TRUE(http_auth::nonce_service_started());
            EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
            EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
            EXPECT_EQ(validate("alice", n, 2), http_auth_ok);
            EXPECT_EQ(validate("bob", n, 3), http_auth_bad_nonce);
            // Set up again, as a re-started server side does.
            http_auth::end_nonce_service();
        }
        // Another process never heard of this one's nonces.
        const std::string mine = issue();
        EXPECT_NE(testing_support::run_in_child([&] {
                      http_auth::end_nonce_service();
                      return validate("alice", mine, 1) == http_auth_ok ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(validate("alice", mine, 1), http_auth_ok);
        EXPECT_FALSE(testing_support::file_exists(testing_support::kNonceDir));
        EXPECT_EQ(log.count(3, kCannotCreate), 1) << log.dump();
        EXPECT_EQ(log.count(3, "Could not properly initialize HTTP Authentication internal data."),
                  0);
        // Ten seconds on, the next set-up says it again.
        EXPECT_EQ(run_in_future(11,
                                [] {
                                    http_auth::end_nonce_service();
                                    issue();
                                    return 0;
                                }),
                  0);
        EXPECT_EQ(log.count(3, kCannotCreate), 2) << log.dump();
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(res, 0);
}

// The table is mapped once even when many threads meet an uninitialised
// service at the same moment; a second table would lose the nonces
// issued into the first.
std::atomic<int> queue_creations{0};
void *slow_counting_mmap(void *p, size_t size, int prot, int flags, int fd, off_t off) {
    ++queue_creations;
    usleep(20000);
    return ::mmap(p, size, prot, flags, fd, off);
}

TEST(NonceService, ConcurrentFirstUseInitialisesOnce) {
    http_auth::nonce_mmap = slow_counting_mmap;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::string> nonces(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            EXPECT_EQ(validate("alice", "zz", 1), http_auth_bad_nonce);
            nonces[i] = issue();
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    http_auth::nonce_mmap = ::mmap;
    EXPECT_EQ(queue_creations.load(), 1);
    EXPECT_EQ(http_auth::q_count, kThreads);
    for (const std::string &n : nonces) {
        EXPECT_EQ(validate("alice", n, 1), http_auth_ok) << n;
    }
}

}  // namespace
