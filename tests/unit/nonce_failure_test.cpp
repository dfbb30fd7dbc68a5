// SPDX-License-Identifier: MIT
// The nonce service when the nonce file fails it: the file removed, no
// descriptor left, a full /run, a flood of challenges, files planted by
// someone else, and a process killed in the middle of a rewrite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core.h"
#include "nonce_test_support.h"
#include "syslog_capture.h"

namespace {

using namespace nonce_test;
using testing_support::file_exists;
using testing_support::kNonceDir;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::SyslogCapture;
using testing_support::write_file;

const std::string kKeptText = "keep this\n";
const std::string kRefusal = "Nonce file /var/run/httpd/nonces cannot be consulted: refusing the "
                             "nonce counts it may hold. ";

// The child's result: 0 when it saw no failed expectation.
int child_result() { return testing::Test::HasFailure() ? 1 : 0; }

// Leaves this process no free descriptor: the soft limit becomes the
// lowest free descriptor number. The system log's socket is opened first,
// or the messages to check would be lost.
void exhaust_descriptors() {
    syslog(LOG_DEBUG, "connect");
    const int lowest = open("/dev/null", O_RDONLY);
    close(lowest);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest);
    setrlimit(RLIMIT_NOFILE, &limit);
}

struct NonceText {
    char text[HTTP_AUTH_NONCE_SIZE];
};

// A nonce issued by another process, which this one has never queued.
std::string issued_elsewhere() {
    Shared<NonceText> other;
    EXPECT_EQ(run_in_child([&] {
                  const std::string n = issue();
                  std::memcpy(other->text, n.c_str(), n.size() + 1);
                  return 0;
              }),
              0);
    return other->text;
}

// 0 when another process (a fork, which shares this one's queue) accepts
// nc for n.
int used_elsewhere(const std::string &n, int32_t nc) {
    return run_in_child([&] { return validate("alice", n, nc) == http_auth_ok ? 0 : 1; });
}

// The same in a process that starts afresh and knows only the file.
int used_by_new_process(const std::string &n, int32_t nc) {
    return run_in_child([&] {
        http_auth::free_nonce_queue();
        return validate("alice", n, nc) == http_auth_ok ? 0 : 1;
    });
}

// ---- The file cannot be consulted ------------------------------------------

// A count accepted by another process is in the file only: without the
// file this process cannot tell a replay from a new count, so it refuses
// (stale, so that the client retries with a fresh nonce), and says why once.
TEST(NonceFileGone, CountsOfFiledNoncesAreRefusedWhenTheFileIsRemoved) {
    init_service();
    const std::string n = issue();
    ASSERT_EQ(used_elsewhere(n, 1), 0);
    testing_support::remove_file(kNoncePath);
    SyslogCapture log;
    EXPECT_EQ(validate("alice", n, 1), http_auth_stale_nonce);
    EXPECT_EQ(validate("alice", n, 2), http_auth_stale_nonce);
    EXPECT_EQ(log.count(3, kRefusal + "No such file or directory"), 1) << log.dump();
    // The next nonce creates the file again and is shared as before.
    const std::string m = issue();
    EXPECT_EQ(validate("alice", m, 1), http_auth_ok);
    EXPECT_EQ(used_elsewhere(m, 1), 1);
    EXPECT_EQ(used_elsewhere(m, 2), 0);
}

// Out of descriptors (a connection flood): nonces filed before are
// refused, one issued now (its record could not be appended) is judged by
// this process alone, with its count window intact; a nonce of another
// process is stale, not bad, so that the client silently retries.
TEST(NonceFileGone, AProcessWithoutDescriptorsJudgesOnlyItsUnfiledNonces) {
    init_service();
    const std::string filed = issue();
    ASSERT_EQ(used_elsewhere(filed, 1), 0);
    const std::string foreign = issued_elsewhere();
    SyslogCapture log;
    const int res = run_in_child([&] {
        http_auth::forget_nonce_file();  // a worker that never opened it
        exhaust_descriptors();
        const std::string unfiled = issue();
        EXPECT_EQ(validate("alice", filed, 1), http_auth_stale_nonce);
        EXPECT_EQ(validate("alice", filed, 2), http_auth_stale_nonce);
        EXPECT_EQ(validate("alice", foreign, 1), http_auth_stale_nonce);
        EXPECT_EQ(validate("alice", unfiled, 1), http_auth_ok);
        EXPECT_EQ(validate("alice", unfiled, 1), http_auth_bad_nonce);
        EXPECT_EQ(validate("alice", unfiled, 2), http_auth_ok);
        EXPECT_EQ(validate("bob", unfiled, 3), http_auth_bad_nonce);
        return child_result();
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(log.count(3, kRefusal + "Too many open files"), 1) << log.dump();
    EXPECT_EQ(log.count(3, "Could not open file /var/run/httpd/nonces. Too many open files"), 1)
        << log.dump();
    // With descriptors the filed nonce is judged by its record again.
    EXPECT_EQ(validate("alice", filed, 1), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", filed, 2), http_auth_ok);
}

// A process keeps the nonce file open: out of descriptors, it still
// judges every nonce by the file.
TEST(NonceFileGone, AProcessThatHoldsTheFileKeepsJudgingWithoutFreeDescriptors) {
    init_service();
    const std::string filed = issue();
    ASSERT_EQ(used_elsewhere(filed, 1), 0);
    const int res = run_in_child([&] {
        const std::string mine = issue();  // this worker's own handle
        exhaust_descriptors();
        EXPECT_EQ(validate("alice", filed, 1), http_auth_bad_nonce);
        EXPECT_EQ(validate("alice", filed, 2), http_auth_ok);
        EXPECT_EQ(validate("alice", mine, 1), http_auth_ok);
        const std::string later = issue();
        EXPECT_EQ(validate("alice", later, 1), http_auth_ok);
        return child_result();
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(validate("alice", filed, 2), http_auth_bad_nonce);
}

// The descriptor number of the kept nonce file, or -1.
int kept_descriptor() {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        if (readlink(link, target, sizeof target - 1) > 0 &&
            std::string(target) == "/run/httpd/nonces") {
            return fd;
        }
    }
    return -1;
}

// A program may close every descriptor (a daemon does) and open other
// files, which then get the kept handle's number: the library must notice
// and never lock, write or close that other file.
TEST(NonceFileGone, AHandleClosedBehindTheLibrarysBackIsNotReused) {
    init_service();
    const std::string n = issue();
    const int fd = kept_descriptor();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(close(fd), 0);
    write_file("/run/other", kKeptText, 0600);
    ASSERT_EQ(open("/run/other", O_RDWR), fd);
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
    const std::string m = issue();
    EXPECT_EQ(validate("alice", m, 1), http_auth_ok);
    EXPECT_EQ(used_elsewhere(m, 1), 1);
    EXPECT_EQ(read_file("/run/other"), kKeptText);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open: not closed by the library
    EXPECT_EQ(file_nonces(), (std::vector<std::string>{n, m}));
}

// Runs fn in a child with a tmpfs of one page mounted over the nonce
// directory, filled up.
int with_full_nonce_dir(const std::function<int()> &fn) {
    return run_with_own_mounts([&] {
        mkdir(kNonceDir, 0700);
        if (mount("tmpfs", kNonceDir, "tmpfs", 0, "size=4k,mode=0700") != 0) {
            std::perror("mount tmpfs");
            return 3;
        }
        const int fd = open("/var/run/httpd/filler", O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        return fn();
    });
}

// A full /run: nothing reaches the file, and Digest keeps working with
// per-process nonces (before, the issuing process called every nonce
// stale, so logins failed forever). Once there is room again, the next
// accepted use files the nonce, and it is shared from then on.
TEST(NonceFullRun, NoncesArePerProcessWhileNothingCanBeAppended) {
    SyslogCapture log;
    const int res = with_full_nonce_dir([] {
        init_service();
        std::string n;
        for (int i = 0; i < 20; ++i) {
            n = issue();
            EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
            EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
            EXPECT_EQ(validate("alice", n, 2), http_auth_ok);
        }
        EXPECT_EQ(read_file(kNoncePath).size(), 0u);
        // Another process never heard of n.
        EXPECT_NE(used_by_new_process(n, 3), 0);
        testing_support::remove_file("/var/run/httpd/filler");
        EXPECT_EQ(validate("alice", n, 3), http_auth_ok);
        EXPECT_EQ(file_nonces(), std::vector<std::string>{n});
        EXPECT_EQ(used_by_new_process(n, 3), 1);
        EXPECT_EQ(used_by_new_process(n, 4), 0);
        return child_result();
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(log.count(3, "Failed to write /var/run/httpd/nonces. No space left on device"), 1)
        << log.dump();
}

// A rewrite that does not fit leaves the old content whole and unmarked.
TEST(NonceFullRun, ARewriteThatDoesNotFitKeepsTheOldContent) {
    const uint32_t now = uptime();
    // Six records fill the file system's one page; the rewrite's copy
    // would need a second.
    const std::vector<nonce_item> records = {make_item(now - 500, 1), make_item(now - 500, 2),
                                             make_item(now - 500, 3), make_item(now - 2, 4),
                                             make_item(now - 1, 5),   make_item(now - 1, 6)};
    const int res = with_full_nonce_dir([&] {
        testing_support::remove_file("/var/run/httpd/filler");
        write_records(records);
        const int fd = open("/var/run/httpd/filler", O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        SyslogCapture log;
        http_auth::create_nonce_queue();
        http_auth::merge_nonce_file(true);
        EXPECT_EQ(bytes_of(file_records()), bytes_of(records));
        struct stat st;
        EXPECT_EQ(stat(kNoncePath, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(log.count(4, "Unable to write nonce cache file."), 1) << log.dump();
        EXPECT_EQ(validate("alice", text_of(records[5]), 1), http_auth_ok);
        return child_result();
    });
    EXPECT_EQ(res, 0);
}

// A file at its bound whose records are all in use, on a full /run,
// cannot be compacted (the new content needs room beside the old): the
// issuing process tries once, keeps the file as it was, and does not read
// the whole file again for every challenge; its nonces are per-process
// meanwhile.
TEST(NonceFullRun, AFullFileThatCannotBeCompactedIsNotRetriedAtEveryChallenge) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < http_auth::kMaxNonces; ++i) {
        records.push_back(make_item(now, i));
        std::strcpy(records.back().user_name, "bob");
    }
    const int res = run_with_own_mounts([&] {
        mkdir(kNonceDir, 0700);
        // Exactly the pages that the records need.
        const size_t bytes = (records.size() * kRecord + 4095) / 4096 * 4096;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (mount("tmpfs", kNonceDir, "tmpfs", 0, options.c_str()) != 0) {
            std::perror("mount tmpfs");
            return 3;
        }
        write_records(records);
        init_service();
        SyslogCapture log;
        for (int i = 0; i < 3; ++i) {
            const std::string n = issue();
            EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
            EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
        }
        EXPECT_EQ(log.count(4, "Unable to write nonce cache file."), 1) << log.dump();
        EXPECT_EQ(bytes_of(file_records()), bytes_of(records));
        return child_result();
    });
    EXPECT_EQ(res, 0);
}

// A new process (a CGI program) meets a full file: its merge keeps only
// the newest 7500, but never the nonce that the request presents; and a
// nonce it cannot find may have been one that it did not keep, so it is
// stale, not bad.
TEST(NonceFlood, ANewProcessKeepsThePresentedNonceWhenItTrims) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < http_auth::kMaxNonces; ++i) {
        records.push_back(make_item(now - 1, i));
    }
    write_records(records);
    EXPECT_EQ(validate("alice", text_of(records[0]), 1), http_auth_ok);
    EXPECT_EQ(http_auth::q_count, static_cast<int32_t>(http_auth::kMergeKeep));
    EXPECT_EQ(used_by_new_process(text_of(records[0]), 1), 1);
    EXPECT_EQ(used_by_new_process(text_of(records[1]), 1), 0);
    EXPECT_EQ(validate("alice", text_of(make_item(now - 1, 20000)), 1), http_auth_stale_nonce);
}

// A full file takes a new nonce's record in the place of the oldest
// unused record, without a compaction; records in use are never replaced,
// and the nonce whose record gave way has expired.
TEST(NonceFlood, AFullFileReusesThePlaceOfTheOldestUnusedRecord) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < http_auth::kMaxNonces; ++i) {
        records.push_back(make_item(now - 2 + i / 5000, i));
    }
    std::strcpy(records[0].user_name, "bob");  // the oldest is in use
    records[0].last_nc = 1;
    records[0].nc_slots[1] = 1;
    write_records(records);
    init_service();  // the merge keeps 7500: the newest, and the used one
    const std::string n = issue();
    std::vector<nonce_item> now_in_file = file_records();
    ASSERT_EQ(now_in_file.size(), size_t{http_auth::kMaxNonces});
    // The oldest unused record that this process queued gave way.
    const size_t replaced = 2501;
    EXPECT_EQ(text_of(now_in_file[replaced]), n);
    records[replaced] = now_in_file[replaced];
    EXPECT_EQ(bytes_of(now_in_file), bytes_of(records));
    EXPECT_EQ(used_by_new_process(n, 1), 0);
    EXPECT_EQ(validate("alice", text_of(make_item(now - 2, 2501)), 1), http_auth_stale_nonce);
    EXPECT_EQ(validate("bob", text_of(records[0]), 2), http_auth_ok);
}

// ---- A flood of challenges ---------------------------------------------------

size_t file_size(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// AddressSanitizer keeps freed memory in quarantine (256 MB by default):
// the peak there says nothing about the library.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakRssMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPeakRssMeaningful = false;
#else
constexpr bool kPeakRssMeaningful = true;
#endif
#else
constexpr bool kPeakRssMeaningful = true;
#endif

long peak_rss_kib() {
    const std::string status = read_file("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Every 401 issues a nonce. 100000 of them keep the queue and the file
// within kMaxNonces, the process's memory within a fixed bound, and a new
// process (a CGI program) judges a nonce quickly afterwards.
TEST(NonceFlood, ChallengesCannotGrowTheQueueOrTheFileWithoutBound) {
    struct Figures {
        long rss_before_kib, rss_after_kib;
        size_t max_file_bytes;
        int32_t max_queued;
        double fresh_process_ms;
        double flood_s;
        bool last_accepted;
    };
    Shared<Figures> fig;
    init_service();
    const int res = run_in_child([&] {
        fig->rss_before_kib = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        std::string last;
        for (int i = 0; i < 100000; ++i) {
            last = issue();
            fig->max_file_bytes = std::max(fig->max_file_bytes, file_size(kNoncePath));
            fig->max_queued = std::max(fig->max_queued, http_auth::q_count);
        }
        fig->flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fig->rss_after_kib = peak_rss_kib();
        // A process that starts now reads the file once and judges.
        return run_in_child([&] {
            const auto t0 = std::chrono::steady_clock::now();
            http_auth::free_nonce_queue();
            fig->last_accepted = validate("alice", last, 1) == http_auth_ok;
            fig->fresh_process_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            return 0;
        });
    });
    ASSERT_EQ(res, 0);
    std::printf("flood: %.2f s for 100000 challenges; file at most %zu bytes; queue at most %d; "
                "peak RSS %ld -> %ld KiB; a new process judged a nonce in %.2f ms\n",
                fig->flood_s, fig->max_file_bytes, fig->max_queued, fig->rss_before_kib,
                fig->rss_after_kib, fig->fresh_process_ms);
    EXPECT_LE(fig->max_file_bytes, size_t{http_auth::kMaxNonces} * kRecord);
    EXPECT_LE(fig->max_queued, static_cast<int32_t>(http_auth::kMaxNonces));
    if (kPeakRssMeaningful) {
        EXPECT_LT(fig->rss_after_kib - fig->rss_before_kib, 64 * 1024);
    }
    EXPECT_TRUE(fig->last_accepted);
    EXPECT_LT(fig->fresh_process_ms, 1000.0);
}

// When the queue is full the oldest unused nonce makes room; nonces in
// use (a bound user, an accepted count) stay.
TEST(NonceFlood, AFullQueueDropsTheOldestUnusedNonceFirst) {
    ASSERT_EQ(http_auth::create_nonce_queue(), 0);
    const uint32_t now = uptime();
    nonce_item in_use = make_item(now - 3, 1);
    std::strcpy(in_use.user_name, "alice");
    in_use.last_nc = 1;
    in_use.nc_slots[1] = 1;
    http_auth::q_put_last(&in_use);
    for (unsigned i = 0; i < http_auth::kMaxNonces - 1; ++i) {
        const nonce_item item = make_item(now - 2, 100 + i);
        http_auth::q_put_last(&item);
    }
    ASSERT_EQ(http_auth::q_count, static_cast<int32_t>(http_auth::kMaxNonces));
    const uint32_t capacity = http_auth::nonce_arr_size;
    const nonce_item newest = make_item(now, 999999);
    http_auth::q_put_last(&newest);
    EXPECT_EQ(http_auth::q_count, static_cast<int32_t>(http_auth::kMaxNonces));
    EXPECT_EQ(http_auth::nonce_arr_size, capacity);
    const std::vector<std::string> texts = ring_nonces();
    EXPECT_EQ(texts.front(), text_of(in_use));
    EXPECT_EQ(texts[1], text_of(make_item(now - 2, 101)));
    EXPECT_EQ(texts.back(), text_of(newest));
    EXPECT_EQ(queued(text_of(make_item(now - 2, 100))), nullptr);
}

// A merge keeps at most kMergeKeep records, the oldest unused ones going
// first, and the compacted file holds the same.
TEST(NonceFlood, AMergeKeepsTheNewestAndTheUsedNonces) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    // Within 3 s: with more than 1200 queued the lifetime is 7 s.
    nonce_item in_use = make_item(now - 3, 1);
    std::strcpy(in_use.user_name, "alice");
    records.push_back(in_use);
    for (unsigned i = 0; i < http_auth::kMergeKeep + 100; ++i) {
        records.push_back(make_item(now - 2 + i * 3 / (http_auth::kMergeKeep + 100), 10 + i));
    }
    write_records(records);
    init_service();
    ASSERT_EQ(http_auth::q_count, static_cast<int32_t>(http_auth::kMergeKeep));
    std::vector<std::string> expected = {text_of(in_use)};
    for (size_t i = 102; i < records.size(); ++i) {
        expected.push_back(text_of(records[i]));
    }
    EXPECT_EQ(ring_nonces(), expected);
    http_auth::merge_nonce_file(true);
    EXPECT_EQ(file_nonces(), expected);
}

// ---- Planted files -----------------------------------------------------------

struct Planted {
    const char *name;
    std::function<void()> plant;
    const char *kept_path;   // a file that must keep kKept, or null
    mode_t kept_type;        // what must still be at the nonce path, or 0
    const char *log_prefix;  // the error logged
};

const std::string kOther = "/run/elsewhere";
const std::string kKept = "keep this\n";

void plant_dir(mode_t mode, uid_t owner) {
    EXPECT_EQ(mkdir(kNonceDir, 0700), 0);
    EXPECT_EQ(chmod(kNonceDir, mode), 0);
    EXPECT_EQ(chown(kNonceDir, owner, static_cast<gid_t>(-1)), 0);
}

void plant_in_dir(const std::function<int()> &make) {
    EXPECT_EQ(mkdir(kNonceDir, 0700), 0);
    write_file(kOther, kKept, 0600);
    EXPECT_EQ(make(), 0);
}

mode_t type_at(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// The nonce file (or directory) as another user could leave it: never
// followed, never waited for, never written, and the service goes on with
// per-process nonces.
TEST(NoncePlanted, PlantedFilesAreNeverUsed) {
    if (geteuid() != 0) {
        // Without root in the sandbox there is no other user to plant files
        // as (the caller's own uid is the only one mapped).
        GTEST_SKIP() << "needs root in the sandbox to plant files of another user";
    }
    const char *dir_refused = "Refusing directory /var/run/httpd/: ";
    const char *file_refused = "Refusing /var/run/httpd/nonces: ";
    const char *not_opened = "Could not open file /var/run/httpd/nonces. ";
    const Planted cases[] = {
        {"symlink to a file",
         [] { plant_in_dir([] { return symlink(kOther.c_str(), kNoncePath); }); }, "/run/elsewhere",
         S_IFLNK, not_opened},
        {"fifo", [] { plant_in_dir([] { return mkfifo(kNoncePath, 0600); }); }, nullptr, S_IFIFO,
         file_refused},
        {"hard link to another file",
         [] { plant_in_dir([] { return link(kOther.c_str(), kNoncePath); }); }, "/run/elsewhere",
         S_IFREG, file_refused},
        {"file of another user",
         [] {
             plant_in_dir([] {
                 write_file(kNoncePath, kKept, 0600);
                 return chown(kNoncePath, 65534, 65534);
             });
         },
         kNoncePath, S_IFREG, file_refused},
        {"directory writable by all", [] { plant_dir(0777, geteuid()); }, nullptr, 0, dir_refused},
        {"directory writable by its group", [] { plant_dir(0770, geteuid()); }, nullptr, 0,
         dir_refused},
        {"directory of another user", [] { plant_dir(0700, 65534); }, nullptr, 0, dir_refused},
        {"symlink to a directory",
         [] {
             EXPECT_EQ(mkdir("/run/otherdir", 0700), 0);
             EXPECT_EQ(symlink("/run/otherdir", kNonceDir), 0);
         },
         nullptr, 0, dir_refused},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.name);
        SyslogCapture log;
        const int res = run_in_child([&] {
            alarm(20);  // a hang on the FIFO ends the child
            c.plant();
            const std::string n = issue();
            EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
            EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
            EXPECT_EQ(validate("alice", n, 2), http_auth_ok);
            http_auth::merge_nonce_file(true);
            for (int i = 0; i < 60; ++i) {
                issue();  // up to the compaction check
            }
            return child_result();
        });
        EXPECT_EQ(res, 0);
        if (c.kept_path != nullptr) {
            EXPECT_EQ(read_file(c.kept_path), kKept);
        }
        if (c.kept_type != 0) {
            EXPECT_EQ(type_at(kNoncePath), c.kept_type);
        } else {
            EXPECT_FALSE(file_exists(kNoncePath));
        }
        EXPECT_FALSE(file_exists("/run/otherdir/nonces"));
        EXPECT_TRUE(log.contains_prefix(3, c.log_prefix)) << log.dump();
        // The next case starts from nothing.
        EXPECT_EQ(std::system("rm -rf /run/httpd /run/elsewhere /run/otherdir"), 0);
    }
}

// ---- A kill in the middle of a rewrite ---------------------------------------

// 60 fresh nonces, the first 30 used by alice with count 1, behind 2000
// stale records, so that a rewrite moves every live record.
struct LiveFile {
    std::vector<nonce_item> live;
    std::vector<nonce_item> stale;
};

LiveFile make_live_file() {
    LiveFile f;
    const uint32_t now = uptime();
    for (unsigned i = 0; i < 2000; ++i) {
        f.stale.push_back(make_item(now - 1000, 5000 + i));
    }
    for (unsigned i = 0; i < 60; ++i) {
        nonce_item item = make_item(now - 5 + i / 20, i);
        if (i < 30) {
            std::strcpy(item.user_name, "alice");
            item.last_nc = 1;
            item.nc_slots[1] = 1;
        }
        f.live.push_back(item);
    }
    return f;
}

void write_live_file(const LiveFile &f) {
    std::vector<nonce_item> all = f.stale;
    all.insert(all.end(), f.live.begin(), f.live.end());
    write_records(all);
}

// Every live record is in the file, and every copy of it holds the state
// expected for it.
void expect_live_records_kept(const std::map<std::string, nonce_item> &expected) {
    std::map<std::string, int> seen;
    for (const nonce_item &r : file_records()) {
        const auto it = expected.find(r.nonce_val);
        if (it == expected.end()) {
            continue;
        }
        ++seen[r.nonce_val];
        EXPECT_EQ(std::memcmp(&r, &it->second, kRecord), 0) << r.nonce_val;
    }
    for (const auto &e : expected) {
        EXPECT_GE(seen[e.first], 1) << "lost " << e.first;
    }
}

std::map<std::string, nonce_item> by_text(const std::vector<nonce_item> &items) {
    std::map<std::string, nonce_item> m;
    for (const nonce_item &i : items) {
        m[i.nonce_val] = i;
    }
    return m;
}

bool file_marked() {
    struct stat st;
    return stat(kNoncePath, &st) == 0 && (st.st_mode & S_ISVTX) != 0;
}

// A new process meets the file: it repairs it, knows the fresh unused
// nonce (accepted), refuses the used count of a used one and accepts its
// next count. Updates expected with what it accepted.
void expect_judged_by_new_process(std::map<std::string, nonce_item> &expected,
                                  const nonce_item &unused, const nonce_item &used,
                                  int32_t used_next) {
    const int res = run_in_child([&] {
        http_auth::free_nonce_queue();
        EXPECT_EQ(validate("alice", text_of(unused), 1), http_auth_ok);
        EXPECT_EQ(validate("alice", text_of(used), 1), http_auth_bad_nonce);
        EXPECT_EQ(validate("alice", text_of(used), used_next), http_auth_ok);
        EXPECT_FALSE(file_marked());
        return child_result();
    });
    EXPECT_EQ(res, 0);
    nonce_item &u = expected[text_of(unused)];
    std::strcpy(u.user_name, "alice");
    u.last_nc = 1;
    u.nc_slots[1] = 1;
    nonce_item &v = expected[text_of(used)];
    v.last_nc = std::max(v.last_nc, used_next);
    v.nc_slots[used_next % HTTP_AUTH_NC_SLOTS] = used_next;
}

// A child rewrites the file and ends at each step of the rewrite: the file
// keeps every live record, and the next process repairs it.
TEST(NonceRewriteKill, EndingAtEachStepOfARewriteLosesNoLiveRecord) {
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const LiveFile f = make_live_file();
        write_live_file(f);
        std::map<std::string, nonce_item> expected = by_text(f.live);
        const int res = run_in_child([step] {
            static int stop_at;
            stop_at = step;
            http_auth::nonce_rewrite_step_hook = [](int s) {
                if (s == stop_at) {
                    _exit(0);
                }
            };
            http_auth::init_nonce_service();  // compacts at start
            return 9;
        });
        ASSERT_EQ(res, 0);
        EXPECT_TRUE(file_marked());
        expect_live_records_kept(expected);
        expect_judged_by_new_process(expected, f.live[30 + step], f.live[step], 2);
        expect_live_records_kept(expected);
        EXPECT_EQ(file_records().size(), f.live.size());
        testing_support::remove_file(kNoncePath);
    }
}

// The same with SIGKILL at random moments, many times over.
TEST(NonceRewriteKill, KillsAtRandomMomentsLoseNoLiveRecord) {
    const LiveFile f = make_live_file();
    write_live_file(f);
    std::map<std::string, nonce_item> expected = by_text(f.live);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 4000);
    int marked = 0;
    int judged = 0;
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            http_auth::init_nonce_service();
            for (;;) {
                // More stale records behind the live ones, then a rewrite.
                {
                    http_auth::MutexLock lock(global_mutex_intern);
                    const std::vector<nonce_item> more(f.stale.begin(), f.stale.begin() + 500);
                    const int fd = open(kNoncePath, O_RDWR);
                    ::flock(fd, LOCK_EX);
                    const off_t end = lseek(fd, 0, SEEK_END) / kRecord * kRecord;
                    if (pwrite(fd, more.data(), more.size() * kRecord, end) < 0) {
                        _exit(2);
                    }
                    close(fd);
                }
                http_auth::merge_nonce_file(true);
            }
        }
        usleep(static_cast<useconds_t>(delay_us(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        marked += file_marked();
        expect_live_records_kept(expected);
        if (round % 10 == 9 && judged < 25) {
            expect_judged_by_new_process(expected, f.live[30 + judged], f.live[judged],
                                         2 + round / 10);
            ++judged;
            expect_live_records_kept(expected);
        }
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    std::printf("%d of %d kills left a rewrite unfinished\n", marked, kRounds);
}

}  // namespace
