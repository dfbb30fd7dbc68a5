// SPDX-License-Identifier: MIT
// The nonce file: its records, the merge with the queue, the rewrite, and
// nonces shared by real processes in one sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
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

TEST(NonceFile, DirectoryAndFileAreCreatedPrivate) {
    ASSERT_FALSE(file_exists(kNonceDir));
    const mode_t old_mask = umask(0);
    issue();
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(kNonceDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(kNoncePath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Offsets of the record fields: 0 timestamp, 4 last_nc, 8 nc_slots, 408
// nonce_val, 455 user_name, 584 reserved.
TEST(NonceFile, EachIssueAppendsOneRecordAndEachAcceptedUseUpdatesItInPlace) {
    const std::string a = issue();
    const std::string b = issue();
    std::string raw = read_file(kNoncePath);
    ASSERT_EQ(raw.size(), 2 * kRecord);
    const std::string second = raw.substr(kRecord);
    uint32_t ts;
    std::memcpy(&ts, second.data(), 4);
    EXPECT_EQ(ts, queued(b)->timestamp);
    EXPECT_EQ(second.substr(408, 47), b + std::string(1, '\0'));
    EXPECT_EQ(second.substr(4, 404), std::string(404, '\0'));
    EXPECT_EQ(second.substr(455), std::string(133, '\0'));

    ASSERT_EQ(validate("alice", b, 101), http_auth_ok);
    raw = read_file(kNoncePath);
    ASSERT_EQ(raw.size(), 2 * kRecord);
    EXPECT_EQ(raw.substr(0, kRecord), std::string(reinterpret_cast<const char *>(queued(a)), kRecord));
    const nonce_item *rec = reinterpret_cast<const nonce_item *>(raw.data() + kRecord);
    EXPECT_EQ(rec->last_nc, 101);
    EXPECT_EQ(rec->nc_slots[1], 101);
    EXPECT_STREQ(rec->user_name, "alice");
    EXPECT_EQ(std::memcmp(rec, queued(b), kRecord), 0);
}

TEST(NonceFile, APartialRecordAtTheEndIsIgnored) {
    const uint32_t now = uptime();
    const nonce_item item = make_item(now, 7);
    write_records({item}, std::string(1000 - kRecord, 'x'));
    ASSERT_EQ(read_file(kNoncePath).size(), 1000u);
    EXPECT_EQ(http_auth::count_nonce_records(), 1u);
    uint32_t count = 0;
    nonce_item *records = http_auth::read_nonce_records(&count);
    ASSERT_NE(records, nullptr);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::memcmp(records, &item, kRecord), 0);
    std::free(records);
    EXPECT_EQ(validate("alice", text_of(item), 1), http_auth_ok);
    // The next append starts where the partial record starts, so that it
    // lands on the record grid and stays readable.
    const std::string later = issue();
    EXPECT_EQ(read_file(kNoncePath).size(), 2 * kRecord);
    EXPECT_EQ(file_nonces(), (std::vector<std::string>{text_of(item), later}));
}

TEST(NonceFile, AMissingFileReadsAsNothingWithoutMessage) {
    SyslogCapture log;
    init_service();
    uint32_t count = 7;
    EXPECT_EQ(http_auth::read_nonce_records(&count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(http_auth::count_nonce_records(), 0u);
    EXPECT_TRUE(log.messages().empty()) << log.dump();
    issue();
    EXPECT_EQ(http_auth::count_nonce_records(), 1u);
}

TEST(NonceFile, ANonceOfAnotherProcessIsFoundInTheFile) {
    init_service();  // this process starts before the nonce exists
    Shared<nonce_item> other;
    ASSERT_EQ(run_in_child([&] {
                  const std::string n = issue();
                  std::memcpy(other->nonce_val, n.c_str(), n.size() + 1);
                  return 0;
              }),
              0);
    const std::string n = other->nonce_val;
    ASSERT_EQ(queued(n), nullptr);
    SyslogCapture log;
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
    EXPECT_EQ(log.count(6, "Found wanted data in nonce file. OK!"), 1) << log.dump();
    EXPECT_NE(queued(n), nullptr);
}

TEST(NonceFile, StaleRecordsLeaveTheFileAtTheNextRewrite) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < 3; ++i) {
        records.push_back(make_item(now - 500 + i, i));
    }
    records.push_back(make_item(now - 5, 10));
    records.push_back(make_item(now - 4, 11));
    write_records(records);
    init_service();
    // The merge without update leaves the file alone.
    EXPECT_EQ(file_records().size(), 5u);
    EXPECT_EQ(ring_nonces(), (std::vector<std::string>{text_of(records[3]), text_of(records[4])}));
    http_auth::merge_nonce_file(true);
    EXPECT_EQ(file_nonces(), ring_nonces());
}

// CGI programs serve one request each and never issue 50 nonces: every
// process compacts a file of mostly stale records when it starts, while a
// file with few stale records is left for a later compaction.
TEST(NonceFile, AProcessCompactsAFileOfMostlyStaleRecordsAtStart) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < 100; ++i) {
        records.push_back(make_item(now - 1000, i));
    }
    records.push_back(make_item(now - 5, 200));
    records.push_back(make_item(now - 4, 201));
    write_records(records);
    init_service();
    EXPECT_EQ(file_nonces(), (std::vector<std::string>{text_of(records[100]), text_of(records[101])}));
}

TEST(NonceFile, AFewStaleRecordsSurviveTheStart) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    for (unsigned i = 0; i < 40; ++i) {
        records.push_back(make_item(now - 1000, i));
    }
    records.push_back(make_item(now - 5, 200));
    write_records(records);
    init_service();
    EXPECT_EQ(file_records().size(), 41u);
}

TEST(NonceFile, CompactionAfterMoreThanFiftyIssuesDropsStaleRecords) {
    init_service();  // the stale records arrive while the process runs
    const uint32_t now = uptime();
    std::vector<nonce_item> stale;
    for (unsigned i = 0; i < 300; ++i) {
        stale.push_back(make_item(now - 1000, i));
    }
    write_records(stale);
    std::vector<std::string> issued;
    for (int i = 0; i < 51; ++i) {
        issued.push_back(issue());
    }
    // The check runs once more than 50 nonces were issued before it.
    EXPECT_EQ(file_records().size(), 351u);
    issued.push_back(issue());
    EXPECT_EQ(file_nonces(), issued);
    EXPECT_EQ(http_auth::issued_since_check, 0);
}

// Processes take a nonce's time before they append its record, so records
// of neighbouring seconds can arrive out of order. Every fresh record
// must survive the merge and the rewrite.
TEST(NonceFile, OutOfOrderRecordsAreAllKept) {
    const uint32_t now = uptime();
    const std::vector<nonce_item> records = {make_item(now - 5, 1), make_item(now - 3, 2),
                                             make_item(now - 4, 3), make_item(now - 4, 4),
                                             make_item(now - 1, 5), make_item(now - 2, 6)};
    write_records(records);
    init_service();
    const std::vector<std::string> in_time_order = {text_of(records[0]), text_of(records[2]),
                                                    text_of(records[3]), text_of(records[1]),
                                                    text_of(records[5]), text_of(records[4])};
    EXPECT_EQ(ring_nonces(), in_time_order);
    http_auth::merge_nonce_file(true);
    EXPECT_EQ(file_nonces(), in_time_order);
    for (const nonce_item &r : records) {
        EXPECT_EQ(validate("alice", text_of(r), 1), http_auth_ok) << text_of(r);
    }
}

// A use is written into the nonce's own record, wherever it lies: near
// its second, or far from it in a file that was never rewritten.
TEST(NonceFile, AUseUpdatesTheNoncesRecordWhereverItLies) {
    const uint32_t now = uptime();
    std::vector<nonce_item> records;
    records.push_back(make_item(now, 1000));  // newest, but first
    for (unsigned i = 0; i < 90; ++i) {  // 93 queued: the lifetime stays 120 s
        records.push_back(make_item(now - 60 + i / 2, i));
    }
    records.push_back(make_item(now - 59, 1001));  // among older seconds
    records.push_back(make_item(now - 61, 1002));  // oldest, but last
    write_records(records);
    init_service();
    for (size_t pos : {size_t{0}, size_t{1}, size_t{45}, size_t{90}, records.size() - 2,
                       records.size() - 1}) {
        SCOPED_TRACE(pos);
        ASSERT_EQ(validate("alice", text_of(records[pos]), 7), http_auth_ok);
        const std::vector<nonce_item> now_in_file = file_records();
        ASSERT_EQ(now_in_file.size(), records.size());
        EXPECT_EQ(now_in_file[pos].nc_slots[7], 7);
        EXPECT_STREQ(now_in_file[pos].user_name, "alice");
        records[pos] = now_in_file[pos];
        EXPECT_EQ(bytes_of(now_in_file), bytes_of(records));
    }
}

TEST(NonceFile, DamagedRecordsAreSkippedAndRewrittenAway) {
    const uint32_t now = uptime();
    nonce_item short_text = make_item(now - 2, 2);
    short_text.nonce_val[45] = '\0';
    nonce_item unterminated = make_item(now - 2, 3);
    unterminated.nonce_val[46] = 'x';
    const std::vector<nonce_item> records = {make_item(now - 3, 1), short_text, unterminated,
                                             make_item(now - 1, 4)};
    write_records(records);
    init_service();
    const std::vector<std::string> good = {text_of(records[0]), text_of(records[3])};
    EXPECT_EQ(ring_nonces(), good);
    http_auth::merge_nonce_file(true);
    EXPECT_EQ(file_nonces(), good);
}

TEST(NonceFile, RecordsFromTheFutureAreNotMerged) {
    const uint32_t now = uptime();
    write_records({make_item(now - 1, 1), make_item(now + 30, 2)});
    init_service();
    EXPECT_EQ(ring_nonces(), (std::vector<std::string>{text_of(make_item(now - 1, 1))}));
}

void *failing_realloc(void *, size_t) { return nullptr; }

TEST(NonceFile, WhenTheQueueCannotGrowForTheMergeItKeepsItsItems) {
    init_service();
    const std::string mine = issue();
    const uint32_t now = uptime();
    std::vector<nonce_item> records = file_records();
    for (unsigned i = 0; i < 10; ++i) {
        records.push_back(make_item(now, 100 + i));
    }
    write_records(records);
    SyslogCapture log;
    http_auth::nonce_arr_realloc = failing_realloc;
    http_auth::merge_nonce_file(false);
    http_auth::nonce_arr_realloc = std::realloc;
    EXPECT_GE(log.count(3, "Failed to re-allocate nonce cache!"), 1);
    EXPECT_EQ(ring_nonces(), std::vector<std::string>{mine});
    // With memory the same merge takes them all.
    http_auth::merge_nonce_file(false);
    EXPECT_EQ(http_auth::q_count, 11);
}

TEST(NonceFile, AFailedRewriteIsLoggedAsAWarning) {
    const uint32_t now = uptime();
    write_records({make_item(now - 500, 1), make_item(now - 1, 2)});
    init_service();
    const int res = run_in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit no_growth = {0, 0};
        setrlimit(RLIMIT_FSIZE, &no_growth);
        SyslogCapture log;
        http_auth::merge_nonce_file(true);
        const bool warned = log.count(4, "Unable to write nonce cache file.") == 1;
        const bool write_failed = log.contains_prefix(3, "Failed to write /var/run/httpd/nonces. ");
        return warned && write_failed && http_auth::q_count == 1 ? 0 : 1;
    });
    EXPECT_EQ(res, 0);
}

TEST(NonceFile, AReadOnlyFileIsStillMergedAndTheRewriteReported) {
    const uint32_t now = uptime();
    const std::vector<nonce_item> records = {make_item(now - 500, 1), make_item(now - 1, 2)};
    write_records(records);
    const int res = run_with_own_mounts([&records] {
        if (!make_run_read_only()) {
            return 3;
        }
        SyslogCapture log;
        http_auth::create_nonce_queue();
        http_auth::merge_nonce_file(true);
        const bool reported =
            log.contains_prefix(3, "Could not open file /var/run/httpd/nonces. ") &&
            log.count(4, "Unable to write nonce cache file.") == 1;
        const bool merged = ring_nonces() == std::vector<std::string>{text_of(records[1])};
        return reported && merged ? 0 : 1;
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(file_records().size(), 2u);
}

// A full file system cuts an append short: the partial record must not
// push the records appended after it out of their places.
TEST(NonceFile, AShortAppendLeavesNoPartialRecordBehind) {
    const std::string first = issue();
    const int res = run_in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1000, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &limit);
        issue();  // 412 of its 588 bytes fit
        if (read_file(kNoncePath).size() != kRecord) {
            return 1;
        }
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string later = issue();
        const std::vector<std::string> texts = file_nonces();
        return read_file(kNoncePath).size() == 2 * kRecord && texts.size() == 2 &&
                       texts[1] == later
                   ? 0
                   : 2;
    });
    EXPECT_EQ(res, 0);
    EXPECT_EQ(file_nonces()[0], first);
}

TEST(NonceFile, TransferLoopsMakeNoCallForANegativeDescriptor) {
    char buf[4] = {};
    EXPECT_EQ(http_auth::nonce_file_read(-1, buf, sizeof buf), 0);
    EXPECT_EQ(http_auth::nonce_file_write(-1, buf, sizeof buf), 0);
}

TEST(NonceFileDeath, PreconditionsStopTheProcess) {
    EXPECT_DEATH(http_auth::read_nonce_file_exactly(-1, 10), "Assertion `fd >= 0' failed");
    const char data[1] = {0};
    EXPECT_DEATH(http_auth::write_nonce_file(data, 1, O_WRONLY | O_SYNC, 0600, false),
                 "Assertion `\\(flags & 0100\\)' failed");
    EXPECT_DEATH(http_auth::write_nonce_file(data, 1, O_RDONLY | O_CREAT | O_SYNC, 0600,
                                                      false),
                 "Assertion `\\(flags & 01\\)' failed");
    EXPECT_DEATH(http_auth::write_nonce_file(data, 1, O_WRONLY | O_CREAT, 0600, false),
                 "Assertion `\\(flags & 010000\\)' failed");
    EXPECT_DEATH(http_auth::merge_nonce_file(false), "Assertion `nonce_arr' failed");
}

// ---- Several processes ---------------------------------------------------

struct NonceText {
    char text[HTTP_AUTH_NONCE_SIZE];
};

TEST(NonceProcesses, ABindingMadeInOneProcessHoldsInTheOthers) {
    init_service();
    const std::string n = issue();
    const std::string m = issue();
    // Another worker binds both nonces to bob.
    ASSERT_EQ(run_in_child([&] {
                  return validate("bob", n, 1) == http_auth_ok &&
                                 validate("bob", m, 1) == http_auth_ok
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_STREQ(queued(m)->user_name, "");
    // Judging n reads its record: alice is refused whatever the count.
    EXPECT_EQ(validate("alice", n, 2), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, -1), http_auth_bad_nonce);
    EXPECT_EQ(validate("bob", n, 2), http_auth_ok);
    // The next merge carries the binding of m into this queue.
    http_auth::merge_nonce_file(false);
    EXPECT_STREQ(queued(m)->user_name, "bob");
}

TEST(NonceProcesses, EveryCountAcceptedAnywhereIsRefusedEverywhere) {
    init_service();
    const std::string n = issue();  // this process holds the item
    ASSERT_EQ(run_in_child([&] {
                  for (int32_t nc : {1, 2, 3, 105}) {
                      if (validate("alice", n, nc) != http_auth_ok) {
                          return 1;
                      }
                  }
                  return 0;
              }),
              0);
    EXPECT_EQ(queued(n)->last_nc, 0);  // nothing reached this queue yet
    EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 2), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 105), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 5), http_auth_stale_nonce);
    EXPECT_EQ(validate("alice", n, 4), http_auth_ok);
    // A process that starts later (a CGI program) knows the nonce only
    // from the file.
    ASSERT_EQ(run_in_child([&] {
                  http_auth::free_nonce_queue();
                  const bool refused = validate("alice", n, 3) == http_auth_bad_nonce &&
                                       validate("alice", n, 4) == http_auth_bad_nonce;
                  return refused && validate("alice", n, 6) == http_auth_ok ? 0 : 1;
              }),
              0);
    EXPECT_EQ(validate("alice", n, 6), http_auth_bad_nonce);
}

// A busy worker (more nonces queued, so a shorter lifetime) compacts the
// file without a record that a quieter worker still counts as fresh. The
// count accepted for that nonce went with the record: the quiet worker
// must not accept it again from its own queue.
TEST(NonceProcesses, ARecordDroppedByAnotherProcessTakesItsNonceWithIt) {
    init_service();
    const std::string n = issue();
    ASSERT_EQ(run_in_child([&] { return validate("alice", n, 1) == http_auth_ok ? 0 : 1; }), 0);
    ASSERT_EQ(testing_support::run_in_future(70,
                                             [] {
                                                 // 101 queued: a lifetime of 60 s.
                                                 for (int i = 0; i < 101; ++i) {
                                                     issue();
                                                 }
                                                 http_auth::merge_nonce_file(true);
                                                 return 0;
                                             }),
              0);
    const std::vector<std::string> left = file_nonces();
    ASSERT_EQ(std::count(left.begin(), left.end(), n), 0);
    // Here only n is queued (a lifetime of 120 s): 70 s is young for it.
    EXPECT_EQ(testing_support::run_in_future(70, [&] { return -validate("alice", n, 1); }),
              -http_auth_stale_nonce);
    EXPECT_EQ(testing_support::run_in_future(70, [&] { return -validate("alice", n, 2); }),
              -http_auth_stale_nonce);
}

// Eight workers issue and use nonces at once, and rewrite the file as they
// go (each one now and then finds a stale record there, as a file always
// holds some after a while): no fresh record may be lost, and no count
// accepted by one may be accepted again.
void run_concurrent_workers() {
    constexpr int kWorkers = 8;
    constexpr int kPerWorker = 70;
    Shared<NonceText[kWorkers][kPerWorker]> issued;
    Shared<std::atomic<int>> started;  // all start together
    std::vector<pid_t> pids;
    for (int w = 0; w < kWorkers; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ++*started;
            while (started->load() < kWorkers) {
                sched_yield();
            }
            int bad = 0;
            for (int i = 0; i < kPerWorker; ++i) {
                const std::string n = issue();
                std::memcpy((*issued)[w][i].text, n.c_str(), n.size() + 1);
                bad += validate("alice", n, 1) != http_auth_ok;
                if (i > 0) {
                    bad += validate("alice", (*issued)[w][i - 1].text, 2) != http_auth_ok;
                }
                if (i % 4 == 0) {
                    http_auth::MutexLock lock(global_mutex_intern);
                    http_auth::append_nonce_record(make_item(uptime() - 1000, w * 1000 + i));
                    http_auth::merge_nonce_file(true);
                }
            }
            _exit(bad > 254 ? 254 : bad);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::vector<std::string> in_file = file_nonces();
    std::sort(in_file.begin(), in_file.end());
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i < kPerWorker; ++i) {
            const std::string n = (*issued)[w][i].text;
            SCOPED_TRACE(n);
            EXPECT_TRUE(std::binary_search(in_file.begin(), in_file.end(), n));
            EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
            EXPECT_EQ(validate("alice", n, 3), http_auth_ok);
        }
    }
}

TEST(NonceProcesses, ConcurrentWorkersLoseNoFreshNonce) {
    init_service();
    run_concurrent_workers();
}

// The same with workers forked from a process that holds the nonce file
// open: each must open its own, or their locks would not exclude each
// other.
TEST(NonceProcesses, WorkersForkedFromAProcessHoldingTheFileLockEachOther) {
    init_service();
    const std::string n = issue();
    run_concurrent_workers();
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
}


// Threads of one process issue and judge nonces at once while another
// thread judges the nonces of another process (each one not yet queued
// here, so the file is merged) and rewrites the file: every first use is
// accepted and every replay refused, in this process and against the
// other's records.
TEST(NonceThreads, IssueJudgeMergeAndRewriteAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 60;
    constexpr int kForeign = 60;
    ASSERT_EQ(http_auth::init_nonce_service(), 0);
    Shared<NonceText[kForeign]> foreign;
    Shared<std::atomic<int>> foreign_count;
    std::fflush(nullptr);
    const pid_t other = fork();  // before any thread starts
    ASSERT_GE(other, 0);
    if (other == 0) {
        http_auth::forget_nonce_file();
        for (int i = 0; i < kForeign; ++i) {
            const std::string n = issue();
            std::memcpy((*foreign)[i].text, n.c_str(), n.size() + 1);
            foreign_count->store(i + 1);
            usleep(2000);
        }
        _exit(0);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string user = "user" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                const std::string n = issue();
                wrong += validate(user, n, 1) != http_auth_ok;
                wrong += validate(user, n, 1) != http_auth_bad_nonce;
                wrong += validate(user, n, 2) != http_auth_ok;
                wrong += validate("intruder", n, 3) != http_auth_bad_nonce;
            }
        });
    }
    threads.emplace_back([&] {
        for (int judged = 0; judged < kForeign;) {
            if (judged == foreign_count->load()) {
                http_auth::merge_nonce_file(true);
                continue;
            }
            const std::string n = (*foreign)[judged++].text;
            wrong += validate("carol", n, 1) != http_auth_ok;
            wrong += validate("carol", n, 1) != http_auth_bad_nonce;
            http_auth::merge_nonce_file(true);
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
