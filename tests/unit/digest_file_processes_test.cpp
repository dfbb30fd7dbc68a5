// SPDX-License-Identifier: MIT
// Several processes updating the digest password file at once, each with
// its own users and its own (older) copy of the file, while another process
// keeps loading it: no change is ever lost or reverted.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "user_digests.h"

namespace {

using testing_support::kDigestPath;
using testing_support::read_file;

constexpr int kWriters = 8;
constexpr int kUsersPerWriter = 2;
// Whichever comes first, this cap or kRunTime, ends a writer. The expected digests are computed up
// front for each writer and step, 8 * 5000 plus one fixed user = 40001 texts, so a higher cap
// makes the setup slower.
constexpr int kMaxSteps = 5000;
constexpr auto kRunTime = std::chrono::seconds(3);

std::string realm() { return get_realm_string_intern(); }

std::string user_name(int writer, int user) {
    return "w" + std::to_string(writer) + "_u" + std::to_string(user);
}

// Step s (from 1) of a writer acts on user (s - 1) % 2; each user is added,
// changed, deleted, added again, ... The password of an add or a change is
// "p<s>".
enum Op { kAdd = 0, kChange = 1, kDelete = 2 };
int user_of_step(int step) { return (step - 1) % kUsersPerWriter; }
// With two users, steps 1 and 2 add, 3 and 4 change, 5 and 6 delete, and step 7 gives (6 / 2) % 3
// = 0, an add again.
Op op_of_step(int step) { return static_cast<Op>(((step - 1) / kUsersPerWriter) % 3); }
std::string password_of_step(int step) { return "p" + std::to_string(step); }

// Hex digests (hashlib algorithm name: "md5", "sha256") of many texts in
// one run of Python's hashlib, independently of the library.
std::vector<std::string> hex_batch(const std::vector<std::string> &texts, const char *name) {
    // mkstemp fills in the X's in place, so this must be a writable array; the resulting name is
    // used again in the command and in unlink.
    char path[] = "/run/md5-batch-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return {};
    }
    FILE *input = fdopen(fd, "w");
    for (const std::string &text : texts) {
        // One text per line, so a text must not contain a newline. The script strips just that
        // newline before hashing.
        std::fprintf(input, "%s\n", text.c_str());
    }
    // Closing flushes the buffered text; the child started below would otherwise read a short
    // file.
    std::fclose(input);
    std::string cmd = std::string(
                          "/usr/bin/python3 -c 'import hashlib,sys\n"
                          "for l in sys.stdin.buffer: "
                          "print(hashlib.new(sys.argv[1], l.rstrip(b\"\\n\")).hexdigest())' ") +
                      name + " < " + path;
    FILE *out = popen(cmd.c_str(), "r");
    std::vector<std::string> digests;
    // Room for the longest line expected, 64 hex digits of SHA-256 with newline and terminator.
    char line[160];
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        digests.emplace_back(line, std::strcspn(line, "\n"));
    }
    if (out != nullptr) {
        pclose(out);
    }
    unlink(path);
    return digests;
}

// The expected HA1 of every add and change of every writer.
class Oracle {
public:
    bool compute() {
        std::vector<std::string> texts;
        for (int w = 0; w < kWriters; ++w) {
            for (int s = 1; s <= kMaxSteps; ++s) {
                // The push order fixes the index: writer w, step s lands at w * kMaxSteps + s - 1,
                // so writer 1, step 1 is text 5000. The lookup loop below relies on it.
                texts.push_back(user_name(w, user_of_step(s)) + ":" + realm() + ":" +
                                password_of_step(s));
            }
        }
        // Must stay last, because its digest is taken with back().
        texts.push_back("fixed:" + realm() + ":fixedpw");
        std::vector<std::string> digests = hex_batch(texts, "md5");
        std::vector<std::string> sha256 = hex_batch(texts, "sha256");
        // hex_batch reports failure through a short or empty result, so a count mismatch is how a
        // missing Python or a failed temporary file shows up.
        if (digests.size() != texts.size() || sha256.size() != texts.size()) {
            return false;
        }
        for (int w = 0; w < kWriters; ++w) {
            for (int s = 1; s <= kMaxSteps; ++s) {
                ha1_[{w, s}] = digests[static_cast<size_t>(w * kMaxSteps + s - 1)];
                sha256_[{w, s}] = sha256[static_cast<size_t>(w * kMaxSteps + s - 1)];
            }
        }
        fixed_ha1_ = digests.back();
        return true;
    }

    const std::string &fixed_ha1() const { return fixed_ha1_; }

    // User name to HA1 hex of a writer's users after `steps` steps; with
    // with_sha256, the two HA1 fields as an add or change writes them.
    std::map<std::string, std::string> state_after(int writer, int steps,
                                                   bool with_sha256 = false) const {
        std::map<std::string, std::string> state;
        for (int user = 0; user < kUsersPerWriter; ++user) {
            int last = steps;
            while (last >= 1 && user_of_step(last) != user) {
                --last;
            }
            if (last >= 1 && op_of_step(last) != kDelete) {
                state[user_name(writer, user)] =
                    with_sha256 ? ha1_.at({writer, last}) + ":" + sha256_.at({writer, last})
                                : ha1_.at({writer, last});
            }
        }
        return state;
    }

private:
    std::map<std::pair<int, int>, std::string> ha1_;
    std::map<std::pair<int, int>, std::string> sha256_;
    std::string fixed_ha1_;
};

// Lives in memory shared by the parent and the writers; done[w] is the last step writer w has
// completed, 0 before the first.
struct Shared {
    std::atomic<int> done[kWriters];
};

int run_writer(int writer, Shared *shared) {
    auto deadline = std::chrono::steady_clock::now() + kRunTime;
    for (int step = 1; step <= kMaxSteps && std::chrono::steady_clock::now() < deadline; ++step) {
        const std::string user = user_name(writer, user_of_step(step));
        const std::string password = password_of_step(step);
        int action = op_of_step(step) == kAdd      ? http_auth_passwd_add
                     : op_of_step(step) == kChange ? http_auth_passwd_change
                                                   : http_auth_passwd_delete;
        // A delete gets a password too, though state_after expects nothing from it but the user's
        // absence.
        if (http_auth_server_update_passwd_digest(user.c_str(), password.c_str(), action) !=
            http_auth_ok) {
            return 1;
        }
        // Stored after the update has returned, so the file can be one step ahead of this count
        // but not behind it. check_load allows for that extra step.
        shared->done[writer].store(step);
    }
    return 0;
}

std::string hex_of(const unsigned char *bytes) {
    std::string hex;
    char pair[3];
    for (int i = 0; i < HTTP_AUTH_MD5_LEN; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        hex += pair;
    }
    return hex;
}

// The cache as name -> HA1 hex.
std::map<std::string, std::string> cached_users() {
    std::map<std::string, std::string> users;
    const passw_dig_entry *entries = http_auth::passw_dig_cache_entries();
    for (uint32_t i = 0; i < http_auth::passw_dig_cache_capacity(); ++i) {
        // An empty name marks a slot without a user.
        if (entries[i].user_name[0] != '\0') {
            users[entries[i].user_name] = hex_of(entries[i].ha1);
        }
    }
    return users;
}

// Empty when the loaded users show, for each writer, a state between the
// steps it had finished before the load and one step beyond those it had
// finished after it; else what is wrong.
std::string check_load(const Oracle &oracle, const std::map<std::string, std::string> &loaded,
                       const int before[kWriters], const int after[kWriters]) {
    auto fixed = loaded.find("fixed");
    if (fixed == loaded.end() || fixed->second != oracle.fixed_ha1()) {
        return "the fixed user is missing or changed";
    }
    // Starts at 1 for the fixed user. Adding the users recognised for each writer must give the
    // size of the whole map, or the load holds a name nobody wrote.
    size_t accounted = 1;
    for (int w = 0; w < kWriters; ++w) {
        std::map<std::string, std::string> seen;
        for (int u = 0; u < kUsersPerWriter; ++u) {
            auto it = loaded.find(user_name(w, u));
            if (it != loaded.end()) {
                seen.insert(*it);
            }
        }
        accounted += seen.size();
        bool matched = false;
        // With before = 4 and after = 6, the states of steps 4 to 7 are accepted. Both users are
        // compared together, so a mix of one new and one reverted user fails even if each value
        // was once valid.
        for (int s = before[w]; !matched && s <= std::min(after[w] + 1, kMaxSteps); ++s) {
            matched = oracle.state_after(w, s) == seen;
        }
        if (!matched) {
            return "writer " + std::to_string(w) + " shows a state outside steps " +
                   std::to_string(before[w]) + " to " + std::to_string(after[w] + 1);
        }
    }
    return accounted == loaded.size() ? "" : "unknown users";
}

TEST(DigestFileProcesses, EightWritersAndALoaderLoseNothing) {
    Oracle oracle;
    ASSERT_TRUE(oracle.compute()) << "python3 hashlib is needed for the expected values";
    // This line has one HA1 field, unlike those the writers add. No writer touches the user, so
    // the line must survive every rewrite unchanged.
    const std::string fixed_line = "fixed:" + realm() + ":" + oracle.fixed_ha1() + "\n";
    testing_support::write_file(kDigestPath, fixed_line, 0600);

    // Mapped before the forks so that the children inherit the same pages; an ordinary variable
    // would be copied into each child and the parent would see no progress.
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    for (auto &done : shared->done) {
        done.store(0);
    }
    // Each writer's cache is loaded before any other writer's change.
    ASSERT_EQ(init_user_digests_intern(), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = digest_file_test::start_child([w, shared] { return run_writer(w, shared); });
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }

    int loads = 0;
    std::string problem;
    auto writers_running = [&] {
        // By reference, because a reaped writer is marked by setting its entry to 0, which keeps
        // it from being waited for twice.
        for (pid_t &pid : writers) {
            int status = 0;
            // WNOHANG makes waitpid return 0 for a writer still running, so the loader is not held
            // up.
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "a writer failed with " << status;
                pid = 0;
            }
        }
        return std::any_of(writers.begin(), writers.end(), [](pid_t pid) { return pid > 0; });
    };
    do {
        int before[kWriters];
        int after[kWriters];
        for (int w = 0; w < kWriters; ++w) {
            // The counts are read on both sides of the load, never during it: what the load saw
            // must lie between them, give or take the step in progress.
            before[w] = shared->done[w].load();
        }
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        for (int w = 0; w < kWriters; ++w) {
            after[w] = shared->done[w].load();
        }
        problem = check_load(oracle, cached_users(), before, after);
        ++loads;
    } while (problem.empty() && writers_running());
    EXPECT_EQ(problem, "") << "at load " << loads;
    // Needed when a problem ended the loop early: the counts and the file are final once the last
    // writer has exited. After a normal end it returns at once.
    while (writers_running()) {
        usleep(10 * 1000);
    }

    // The file holds exactly each writer's last state.
    std::multiset<std::string> expected = {fixed_line};
    int total_steps = 0;
    for (int w = 0; w < kWriters; ++w) {
        int steps = shared->done[w].load();
        total_steps += steps;
        // The writers have ended, so the count is exact and no extra step is allowed. Here the
        // SHA-256 field is checked as well; the loads compared MD5 alone.
        for (const auto &[name, ha1] : oracle.state_after(w, steps, true)) {
            expected.insert(name + ":" + realm() + ":" + ha1 + "\n");
        }
    }
    std::multiset<std::string> lines;
    std::istringstream text(read_file(kDigestPath));
    for (std::string line; std::getline(text, line);) {
        lines.insert(line + "\n");
    }
    EXPECT_EQ(lines, expected);
    // More than one load shows that loading went on while writers were still running.
    EXPECT_GT(loads, 1);
    // A total over the writers, 160 steps, not a minimum for each.
    EXPECT_GT(total_steps, kWriters * 20) << "the writers hardly ran";
    RecordProperty("loads", loads);
    RecordProperty("updates", total_steps);
    munmap(shared, sizeof(Shared));
}

}  // namespace
