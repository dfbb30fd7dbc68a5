// SPDX-License-Identifier: MIT
// The lookups of a Digest check (get_user_list_digest_intern,
// find_digest_user_sha256) read a copy of the digest password cache
// without the library mutex. Threads that look users up while another
// thread changes, re-reads, closes and loads the cache get an HA1 that the
// user had at some moment, never a torn or freed one (AddressSanitizer and
// ThreadSanitizer run these tests too); a change is seen by the next
// lookup of every thread; a copy that cannot be made and more threads than
// reader slots fall back to the locked lookup with the same answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "hash_reference.h"
#include "user_digests.h"

using namespace testing_support;

namespace {

std::string hex(const unsigned char *bytes, size_t size) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string realm() { return get_realm_string_intern(); }

// RFC 2617 section 3.2.2.2 and RFC 7616 section 3.4.2: H(user:realm:password).
std::string md5_ha1(const std::string &user, const std::string &password) {
    return digest_ha1(user, realm(), password);
}
std::string sha256_ha1(const std::string &user, const std::string &password) {
    return hash_reference::hashlib_hex("sha256", user + ":" + realm() + ":" + password);
}

// The HA1 that a check would use, "" for no such user (or no SHA-256 HA1).
std::string lookup_md5(const char *user) {
    unsigned char ha1[HTTP_AUTH_MD5_LEN];
    return get_user_list_digest_intern(user, realm().c_str(), ha1) == 0 ? hex(ha1, sizeof ha1) : "";
}
std::string lookup_sha256(const char *user) {
    unsigned char ha1[http_auth::kSha256Ha1Size];
    return http_auth::find_digest_user_sha256(user, ha1) == http_auth::Sha256Lookup::found
               ? hex(ha1, sizeof ha1)
               : "";
}

http_auth_result change(const char *user, const char *password) {
    return http_auth_server_update_passwd_digest(user, password, http_auth_passwd_change);
}

// The first value that a reader found outside its allowed set.
class Findings {
public:
    void check(const std::string &what, const std::string &value,
               const std::set<std::string> &allowed) {
        if (allowed.count(value) != 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (first_.empty()) {
            first_ = what + ": " + (value.empty() ? "<none>" : value);
        }
    }
    std::string first() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

private:
    std::mutex mutex_;
    std::string first_;
};

// Readers that look up alice, carol and dave until stop is set.
void run_readers(int count, std::atomic<bool> &stop, Findings &findings,
                 const std::set<std::string> &alice, const std::set<std::string> &carol_md5,
                 const std::set<std::string> &carol_sha256, const std::set<std::string> &dave,
                 std::vector<std::thread> &threads) {
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&stop, &findings, alice, carol_md5, carol_sha256, dave] {
            while (!stop.load()) {
                findings.check("alice", lookup_md5("alice"), alice);
                findings.check("carol md5", lookup_md5("carol"), carol_md5);
                findings.check("carol sha256", lookup_sha256("carol"), carol_sha256);
                findings.check("dave", lookup_md5("dave"), dave);
            }
        });
    }
}

class DigestLookupCopy : public testing::Test {
protected:
    void SetUp() override {
        write_digest_file(
            {digest_line("alice", realm(), "stay"), digest_line("carol", realm(), "one")});
        ASSERT_EQ(init_user_digests_intern(), 0);
    }
    void TearDown() override { http_auth::set_lookup_copy_allocator(nullptr); }
};

TEST_F(DigestLookupCopy, ReadersSeeOnlyValuesThatUsersHadWhileTheCacheChanges) {
    std::atomic<bool> stop{false};
    Findings findings;
    std::vector<std::thread> threads;
    // carol's lines: MD5 only as first written, both HA1s after a change.
    run_readers(6, stop, findings, {md5_ha1("alice", "stay")},
                {md5_ha1("carol", "one"), md5_ha1("carol", "two")},
                {"", sha256_ha1("carol", "one"), sha256_ha1("carol", "two")},
                {"", md5_ha1("dave", "pw")}, threads);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(change("carol", i % 2 == 0 ? "two" : "one"), http_auth_ok);
        EXPECT_EQ(http_auth_server_update_passwd_digest("dave", "pw", http_auth_passwd_add),
                  http_auth_ok);
        EXPECT_EQ(http_auth_server_update_passwd_digest("dave", nullptr, http_auth_passwd_delete),
                  http_auth_ok);
        EXPECT_EQ(read_passwd_dig_file_intern(), 0);
    }
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(findings.first(), "");
}

// A close empties the cache under the readers, a start-up loads it again.
TEST_F(DigestLookupCopy, ReadersSurviveTheCacheBeingClosedAndLoaded) {
    std::atomic<bool> stop{false};
    Findings findings;
    std::vector<std::thread> threads;
    run_readers(6, stop, findings, {"", md5_ha1("alice", "stay")}, {"", md5_ha1("carol", "one")},
                {""}, {""}, threads);
    for (int i = 0; i < 150; ++i) {
        EXPECT_EQ(de_init_user_digests_intern(), 0);
        EXPECT_EQ(init_user_digests_intern(), 0);
    }
    stop = true;
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(findings.first(), "");
    EXPECT_EQ(lookup_md5("alice"), md5_ha1("alice", "stay"));
}

// A thread that has read the copy before reads the new one after a change,
// and so does a thread that had not looked anything up yet.
TEST_F(DigestLookupCopy, AChangeIsSeenByTheNextLookupOfEveryThread) {
    std::mutex mutex;
    std::condition_variable turn;
    int step = 0;
    std::string before;
    std::string after;
    std::thread reader([&] {
        before = lookup_md5("carol");
        std::unique_lock<std::mutex> lock(mutex);
        step = 1;
        turn.notify_all();
        turn.wait(lock, [&] { return step == 2; });
        after = lookup_md5("carol");
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return step == 1; });
    }
    ASSERT_EQ(change("carol", "two"), http_auth_ok);
    {
        std::lock_guard<std::mutex> lock(mutex);
        step = 2;
    }
    turn.notify_all();
    reader.join();
    EXPECT_EQ(before, md5_ha1("carol", "one"));
    EXPECT_EQ(after, md5_ha1("carol", "two"));
    std::string fresh;
    std::thread([&] { fresh = lookup_sha256("carol"); }).join();
    EXPECT_EQ(fresh, sha256_ha1("carol", "two"));
}

int allocations_left = 0;
void *fail_after_count(size_t count, size_t size) {
    return allocations_left-- > 0 ? std::calloc(count, size) : nullptr;
}

// A copy takes four allocations (the copy, its table, the entries, the
// SHA-256 HA1 values); each one failing leaves no copy in force, and the
// lookups give the cache's answers under the mutex until a later change
// makes a copy again.
TEST_F(DigestLookupCopy, WithoutMemoryForACopyLookupsReadTheCacheUnderTheMutex) {
    ASSERT_TRUE(http_auth::lookup_copy_published());
    for (int left : {0, 1, 2, 3}) {
        SCOPED_TRACE(left);
        allocations_left = left;
        http_auth::set_lookup_copy_allocator(fail_after_count);
        const char *password = left % 2 == 0 ? "two" : "one";
        ASSERT_EQ(change("carol", password), http_auth_ok);
        EXPECT_FALSE(http_auth::lookup_copy_published());
        http_auth::set_lookup_copy_allocator(nullptr);
        std::string md5;
        std::string sha256;
        std::thread([&] {
            md5 = lookup_md5("carol");
            sha256 = lookup_sha256("carol");
        }).join();
        EXPECT_EQ(md5, md5_ha1("carol", password));
        EXPECT_EQ(sha256, sha256_ha1("carol", password));
        EXPECT_EQ(lookup_md5("alice"), md5_ha1("alice", "stay"));
        EXPECT_EQ(lookup_md5("nobody"), "");
        ASSERT_EQ(read_passwd_dig_file_intern(), 0);
        EXPECT_TRUE(http_auth::lookup_copy_published());
        EXPECT_EQ(lookup_md5("carol"), md5_ha1("carol", password));
    }
}

// Threads beyond the reader slots (256) look up under the mutex; every
// thread alive at once gets the right answers.
TEST_F(DigestLookupCopy, MoreThreadsThanReaderSlotsGetTheSameAnswers) {
    constexpr int kThreads = 300;
    std::mutex mutex;
    std::condition_variable all_in;
    int arrived = 0;
    std::atomic<int> wrong{0};
    const std::string alice = md5_ha1("alice", "stay");
    const std::string carol = md5_ha1("carol", "one");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            wrong += lookup_md5("alice") == alice ? 0 : 1;
            std::unique_lock<std::mutex> lock(mutex);
            ++arrived;
            all_in.notify_all();
            all_in.wait(lock, [&] { return arrived == kThreads; });
            lock.unlock();
            wrong += lookup_md5("carol") == carol ? 0 : 1;
            wrong += lookup_sha256("carol").empty() ? 0 : 1;
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // The slots of the threads that ended are free again for new ones.
    std::string later;
    std::thread([&] { later = lookup_md5("alice"); }).join();
    EXPECT_EQ(later, alice);
}

// The exit handler withdraws the copy: the lookups answer from the cache
// under the mutex, and the next change publishes a copy again.
TEST_F(DigestLookupCopy, AWithdrawnCopyLeavesTheAnswersToTheCache) {
    ASSERT_TRUE(http_auth::lookup_copy_published());
    http_auth::release_lookup_copy();
    EXPECT_FALSE(http_auth::lookup_copy_published());
    EXPECT_EQ(lookup_md5("alice"), md5_ha1("alice", "stay"));
    EXPECT_EQ(lookup_md5("nobody"), "");
    ASSERT_EQ(change("carol", "two"), http_auth_ok);
    EXPECT_TRUE(http_auth::lookup_copy_published());
    EXPECT_EQ(lookup_sha256("carol"), sha256_ha1("carol", "two"));
}

}  // namespace
