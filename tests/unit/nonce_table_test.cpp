// SPDX-License-Identifier: MIT
// The nonce table that the processes of the device share: its file, a
// file of the older layout, nonces of other processes, a removed file, a
// flood of challenges, files planted by someone else, and a table that
// cannot be made or mapped.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "nonce_test_support.h"
#include "syslog_capture.h"

namespace {

using namespace nonce_test;
using testing_support::file_exists;
using testing_support::kNonceDir;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::run_in_future;
using testing_support::SyslogCapture;
using testing_support::write_file;

constexpr size_t kTableFileSize = kTableRecords * kRecord + sizeof(http_auth::TableControl);
const char *const kDegraded = "Could not make or map the nonce table /var/run/httpd/nonces. ";

int child_result() { return testing::Test::HasFailure() ? 1 : 0; }

// The raw record of nonce n in the nonce file, or an empty text.
std::string raw_record(const std::string &n) {
    const std::string raw = read_file(kNoncePath);
    for (size_t at = 0; at + kRecord <= kTableRecords * kRecord && at + kRecord <= raw.size();
         at += kRecord) {
        if (raw.compare(at + 408, 47, n + std::string(1, '\0')) == 0) {
            return raw.substr(at, kRecord);
        }
    }
    return "";
}

// ---- The file ---------------------------------------------------------------

TEST(NonceTableFile, DirectoryAndFileAreCreatedPrivateAtFullSize) {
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
    // 10,000 records and the control block, every page reserved.
    EXPECT_EQ(static_cast<size_t>(st.st_size), kTableFileSize);
    EXPECT_GE(static_cast<size_t>(st.st_blocks) * 512, kTableFileSize);
    EXPECT_TRUE(http_auth::nonce_table_is_shared());
}

// Offsets of the record fields: 0 timestamp, 4 last_nc, 8 nc_slots, 408
// nonce_val, 455 user_name, 584 reserved.
TEST(NonceTableFile, AnIssueWritesAZeroedRecordAndAnAcceptedUseUpdatesIt) {
    const std::string b = issue();
    std::string rec = raw_record(b);
    ASSERT_EQ(rec.size(), kRecord);
    uint32_t ts;
    std::memcpy(&ts, rec.data(), 4);
    EXPECT_EQ(ts, std::stoul(b.substr(0, 8), nullptr, 16));
    EXPECT_EQ(rec.substr(4, 404), std::string(404, '\0'));
    EXPECT_EQ(rec.substr(455), std::string(133, '\0'));

    ASSERT_EQ(validate("alice", b, 101), http_auth_ok);
    rec = raw_record(b);
    ASSERT_EQ(rec.size(), kRecord);
    nonce_item item;
    std::memcpy(&item, rec.data(), kRecord);
    EXPECT_EQ(item.timestamp, ts);
    EXPECT_EQ(item.last_nc, 101);
    EXPECT_EQ(item.nc_slots[1], 101);
    EXPECT_STREQ(item.user_name, "alice");
    EXPECT_EQ(rec.substr(584), std::string(4, '\0'));
}

// A file of records written one after another by an older process: its
// fresh records keep their counts and bindings in the table; stale,
// damaged and partial records are dropped.
TEST(NonceTableFile, AFileOfTheOlderLayoutIsAdopted) {
    const uint32_t now = uptime();
    nonce_item unused = make_item(now - 5, 1);
    nonce_item bound = make_item(now - 5, 2);
    std::strcpy(bound.user_name, "alice");
    bound.last_nc = 3;
    bound.nc_slots[3] = 3;
    nonce_item stale = make_item(now - 500, 3);
    nonce_item damaged = make_item(now - 5, 4);
    damaged.nonce_val[20] = '\0';
    ASSERT_EQ(mkdir(kNonceDir, 0700), 0);
    write_records({stale, unused, damaged, bound}, std::string(100, 'x'));
    init_service();
    struct stat st;
    ASSERT_EQ(stat(kNoncePath, &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kTableFileSize);
    EXPECT_EQ(validate("bob", unused.nonce_val, 1), http_auth_ok);
    EXPECT_EQ(validate("alice", bound.nonce_val, 3), http_auth_bad_nonce);
    EXPECT_EQ(validate("bob", bound.nonce_val, 4), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", bound.nonce_val, 4), http_auth_ok);
    EXPECT_EQ(validate("alice", stale.nonce_val, 1), http_auth_stale_nonce);
    EXPECT_EQ(queued(damaged.nonce_val), nullptr);
    EXPECT_FALSE(file_exists(std::string(kNoncePath) + ".new"));
    // Another process maps the same table.
    EXPECT_EQ(run_in_child([&] {
                  http_auth::end_nonce_service();
                  return validate("alice", bound.nonce_val, 4) == http_auth_bad_nonce &&
                                 validate("alice", bound.nonce_val, 5) == http_auth_ok
                             ? 0
                             : 1;
              }),
              0);
}

// ---- Several processes ---------------------------------------------------------

// A process started later (a CGI program) maps the table afresh.
int in_new_process(const std::function<bool()> &fn) {
    return run_in_child([&] {
        http_auth::end_nonce_service();
        return fn() ? 0 : 1;
    });
}

TEST(NonceTableProcesses, ANonceOfAnotherProcessIsAcceptedOnce) {
    Shared<char[HTTP_AUTH_NONCE_SIZE]> text;
    ASSERT_EQ(in_new_process([&] {
                  std::strcpy(*text, issue().c_str());
                  return true;
              }),
              0);
    EXPECT_EQ(validate("alice", *text, 1), http_auth_ok);
    EXPECT_EQ(validate("alice", *text, 1), http_auth_bad_nonce);
}

TEST(NonceTableProcesses, ABindingMadeInOneProcessHoldsInTheOthers) {
    init_service();
    const std::string n = issue();
    ASSERT_EQ(in_new_process([&] { return validate("bob", n, 1) == http_auth_ok; }), 0);
    EXPECT_STREQ(queued(n)->user_name, "bob");
    EXPECT_EQ(validate("alice", n, 2), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, -1), http_auth_bad_nonce);
    EXPECT_EQ(validate("bob", n, 2), http_auth_ok);
}

TEST(NonceTableProcesses, EveryCountAcceptedAnywhereIsRefusedEverywhere) {
    init_service();
    const std::string n = issue();
    ASSERT_EQ(in_new_process([&] {
                  for (int32_t nc : {1, 2, 3, 105}) {
                      if (validate("alice", n, nc) != http_auth_ok) {
                          return false;
                      }
                  }
                  return true;
              }),
              0);
    EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 2), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 105), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 5), http_auth_stale_nonce);
    EXPECT_EQ(validate("alice", n, 4), http_auth_ok);
    ASSERT_EQ(in_new_process([&] {
                  return validate("alice", n, 3) == http_auth_bad_nonce &&
                         validate("alice", n, 4) == http_auth_bad_nonce &&
                         validate("alice", n, 6) == http_auth_ok;
              }),
              0);
    EXPECT_EQ(validate("alice", n, 6), http_auth_bad_nonce);
}

// After the nonce file is removed, the nonces of the old table are stale
// (the client retries without asking for the password), never bad, and
// the processes move to the new table.
TEST(NonceTableProcesses, ANonceOfARemovedTableIsStale) {
    init_service();
    const std::string n = issue();
    ASSERT_EQ(validate("alice", n, 1), http_auth_ok);
    ASSERT_EQ(unlink(kNoncePath), 0);
    EXPECT_EQ(run_in_future(2,
                            [&] {
                                const std::string m = issue();  // makes the new table
                                EXPECT_TRUE(file_exists(kNoncePath));
                                EXPECT_EQ(validate("alice", n, 2), http_auth_stale_nonce);
                                EXPECT_EQ(in_new_process([&] {
                                              return validate("bob", m, 1) == http_auth_ok;
                                          }),
                                          0);
                                EXPECT_EQ(validate("bob", m, 1), http_auth_bad_nonce);
                                return child_result();
                            }),
              0);
}

// ---- A flood of challenges ----------------------------------------------------------

// 32 signed-in sessions, then 100,000 challenges (ten times the table):
// the unused nonces give way, the sessions' nonces stay and keep their
// lifetime; a flooded-out unused nonce is stale, not bad.
TEST(NonceTableFlood, SessionsSurviveAFloodOfChallenges) {
    constexpr int kSessions = 32;
    std::vector<std::string> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(issue());
        ASSERT_EQ(validate("user" + std::to_string(i), sessions.back(), 1), http_auth_ok);
    }
    const std::string first_unused = issue();
    for (int i = 0; i < 100000; ++i) {
        issue();
    }
    int refused = 0;
    for (int i = 0; i < kSessions; ++i) {
        refused += validate("user" + std::to_string(i), sessions[i], 2) != http_auth_ok;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(validate("alice", first_unused, 1), http_auth_stale_nonce);
    EXPECT_EQ(get_nonce_max_time_intern(), 120u);
    // A minute and a half later the sessions' nonces still live.
    EXPECT_EQ(run_in_future(90,
                            [&] {
                                int late = 0;
                                for (int i = 0; i < kSessions; ++i) {
                                    late += validate("user" + std::to_string(i), sessions[i], 3) !=
                                            http_auth_ok;
                                }
                                return late;
                            }),
              0);
}

// ---- Planted files ---------------------------------------------------------------------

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

// Per-process nonces: accepted once in this process, and a forked worker
// has a table of its own.
void expect_per_process_nonces() {
    const std::string n = issue();
    EXPECT_FALSE(http_auth::nonce_table_is_shared());
    EXPECT_EQ(validate("alice", n, 1), http_auth_ok);
    EXPECT_EQ(validate("alice", n, 1), http_auth_bad_nonce);
    EXPECT_EQ(validate("alice", n, 2), http_auth_ok);
    EXPECT_EQ(run_in_child([&] { return validate("alice", n, 3) == http_auth_ok ? 0 : 1; }), 0);
    EXPECT_EQ(validate("alice", n, 3), http_auth_ok);
    for (int i = 0; i < 60; ++i) {
        issue();
    }
}

// The nonce file (or directory) as another user could leave it: never
// followed, never waited for, never written, and the service goes on with
// per-process nonces.
TEST(NonceTablePlanted, PlantedFilesAreNeverUsed) {
    if (geteuid() != 0) {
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
            expect_per_process_nonces();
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
        EXPECT_EQ(std::system("rm -rf /run/httpd /run/elsewhere /run/otherdir"), 0);
    }
}

// A directory of this user that others may write is refused without root.
TEST(NonceTablePlanted, ADirectoryThatOthersCanWriteGivesPerProcessNonces) {
    ASSERT_EQ(mkdir(kNonceDir, 0700), 0);
    ASSERT_EQ(chmod(kNonceDir, 0777), 0);
    SyslogCapture log;
    EXPECT_EQ(run_in_child([] {
                  expect_per_process_nonces();
                  return child_result();
              }),
              0);
    EXPECT_FALSE(file_exists(kNoncePath));
    EXPECT_TRUE(log.contains_prefix(3, "Refusing directory /var/run/httpd/: ")) << log.dump();
}

// ---- A table that cannot be made or mapped ------------------------------------------------

// A /run too small for the table: the reservation fails when the table is
// made (no SIGBUS later, no file left), and nonces are per process.
TEST(NonceTableDegraded, AFullRunGivesPerProcessNonces) {
    SyslogCapture log;
    const int res = run_with_own_mounts([] {
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755") != 0) {
            return 3;
        }
        expect_per_process_nonces();
        EXPECT_FALSE(file_exists(kNoncePath));
        return child_result();
    });
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(log.contains(3, std::string(kDegraded) +
                                    "No space left on device Nonces are not shared between "
                                    "processes."))
        << log.dump();
}

// A read-only /run: the directory exists but the table cannot be made.
TEST(NonceTableDegraded, AReadOnlyDirectoryGivesPerProcessNonces) {
    ASSERT_EQ(mkdir(kNonceDir, 0700), 0);
    SyslogCapture log;
    const int res = run_with_own_mounts([] {
        if (!make_run_read_only()) {
            return 3;
        }
        expect_per_process_nonces();
        return child_result();
    });
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(log.contains_prefix(3, kDegraded)) << log.dump();
}

void *failing_shared_mmap(void *p, size_t size, int prot, int flags, int fd, off_t off) {
    if (flags & MAP_SHARED) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return ::mmap(p, size, prot, flags, fd, off);
}

// The file is made but cannot be mapped; the message comes once.
TEST(NonceTableDegraded, AFailingMappingGivesPerProcessNoncesLoggedOnce) {
    SyslogCapture log;
    http_auth::nonce_mmap = failing_shared_mmap;
    expect_per_process_nonces();
    http_auth::nonce_mmap = ::mmap;
    EXPECT_EQ(log.count(3, std::string(kDegraded) +
                               "Cannot allocate memory Nonces are not shared between processes."),
              1)
        << log.dump();
}

}  // namespace
