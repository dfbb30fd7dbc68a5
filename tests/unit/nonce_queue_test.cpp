// SPDX-License-Identifier: MIT
// The nonce queue: lifetime by queue length, the ring's growth and
// shrinking, the purge of stale items and the search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nonce_test_support.h"
#include "syslog_capture.h"

namespace {

using namespace nonce_test;
using http_auth::nonce_arr_size;
using http_auth::q_count;
using http_auth::q_oldest_idx;
using http_auth::q_put_idx;
using testing_support::SyslogCapture;

// Drives the nonce queue directly and checks the ring's indices, capacity and contents after puts,
// discards and purges. Items enter at q_put_idx and leave at q_oldest_idx, and the ring helpers
// read them back from the oldest on. The queue is one set of globals in http_auth, so the fixture
// creates it before a test and frees it afterwards, while tests outside the fixture handle that
// state themselves. Memory comes through the replaceable nonce_arr_realloc, and a function that
// returns null in its place forces the failure paths.
void *failing_realloc(void *, size_t) { return nullptr; }

// A fresh queue without a nonce file behind it.
class NonceQueue : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(http_auth::create_nonce_queue(), 0); }
    void TearDown() override {
        // A test may end with failing_realloc installed; unless std::realloc is put back, the next
        // SetUp could not create its queue.
        http_auth::nonce_arr_realloc = std::realloc;
        http_auth::free_nonce_queue();
    }

    void put(uint32_t ts) {
        nonce_item item = make_item(ts, next_serial_++);
        http_auth::q_put_last(&item);
    }
    void put_many(int n, uint32_t ts) {
        for (int i = 0; i < n; ++i) {
            put(ts);
        }
    }

private:
    unsigned next_serial_ = 1;
};

TEST(NonceLifetime, ShrinksWithTheNumberOfQueuedNonces) {
    struct Case {
        int32_t queued;
        uint32_t seconds;
    };
    const Case cases[] = {{0, 120},   {100, 120}, {101, 60},  {300, 60}, {301, 30},
                          {600, 30},  {601, 15},  {1200, 15}, {1201, 7}, {100000, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queued);
        // The length is only claimed, in both counters, and no item is queued. Both are
        // process-wide, so they go back to 0 after the loop.
        q_count = c.queued;
        http_auth::q_count_published.store(c.queued);
        EXPECT_EQ(get_nonce_max_time_intern(), c.seconds);
    }
    q_count = 0;
    http_auth::q_count_published.store(0);
}

TEST_F(NonceQueue, GrowsBeforeAPutWouldLeaveNoFreeEntry) {
    EXPECT_EQ(nonce_arr_size, 3u);
    // Capacity after each put: 3, 6, 10, 16, 25, 39 (grown by (n + 1) * 3 / 2).
    const uint32_t expected[] = {3,  3,  6,  6,  6,  10, 10, 10, 10, 16, 16, 16, 16,
                                 16, 16, 25, 25, 25, 25, 25, 25, 25, 25, 25, 39};
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        put(1000 + i);
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(nonce_arr_size, expected[i]);
        EXPECT_EQ(q_count, static_cast<int32_t>(i + 1));
        // One entry stays free, so equal indices can only mean an empty ring, not a full one. The
        // third put would fill all 3 entries, so the array grows to (3 + 1) * 3 / 2 = 6.
        EXPECT_LT(static_cast<uint32_t>(q_count), nonce_arr_size);
    }
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        want.push_back(1000 + i);
    }
    EXPECT_EQ(ring_timestamps(), want);
}

TEST_F(NonceQueue, GrowingAWrappedRingKeepsTheOrderOfIssue) {
    for (uint32_t ts = 1; ts <= 5; ++ts) {
        put(ts);
    }
    ASSERT_EQ(nonce_arr_size, 6u);
    for (int i = 0; i < 3; ++i) {
        http_auth::q_discard_first();
    }
    // Item 6 takes position 5, the last, and 7 and 8 go on at 0 and 1. That makes five items in
    // six entries, so the next put must grow the array.
    for (uint32_t ts = 6; ts <= 8; ++ts) {
        put(ts);
    }
    // Items 4 5 at positions 3 4 5, then 6 7 8 from position 0 on... the
    // ring runs past the end of the array.
    ASSERT_EQ(q_oldest_idx, 3u);
    ASSERT_EQ(q_put_idx, 2u);
    ASSERT_TRUE(http_auth::q_is_wrapped());

    put(9);  // grows to 10: the older part moves to the new end
    EXPECT_EQ(nonce_arr_size, 10u);
    // The array gains four entries, so the items at 3 to 5 move to 7 to 9; otherwise the new
    // entries would split the ring. Item 9 then takes entry 2.
    EXPECT_EQ(q_oldest_idx, 7u);
    EXPECT_EQ(q_put_idx, 3u);
    EXPECT_EQ(ring_timestamps(), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9}));
}

TEST_F(NonceQueue, PurgeShrinksASparseUnwrappedRingToItsItemsPlusTen) {
    const uint32_t now = 500000;
    struct Case {
        int stale;
        int fresh;
        uint32_t capacity_after;
    };
    // 39 puts give capacity 60; 14 left of 60 is less than a quarter.
    const Case cases[] = {{25, 14, 24}, {24, 15, 60}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fresh);
        ASSERT_EQ(http_auth::reset_nonce_queue(), 0);
        put_many(c.stale, now - 200);
        put_many(c.fresh, now - 10);
        ASSERT_EQ(nonce_arr_size, 60u);
        const std::vector<nonce_item> before = ring();

        http_auth::q_purge_stale_items(now);
        // 15 left of 60 is exactly a quarter, which is not sparse enough, so the second case keeps
        // its capacity; the first shrinks to 14 + 10 = 24.
        EXPECT_EQ(nonce_arr_size, c.capacity_after);
        ASSERT_EQ(q_count, c.fresh);
        const std::vector<std::string> kept = ring_nonces();
        for (int i = 0; i < c.fresh; ++i) {
            EXPECT_EQ(kept[i], text_of(before[c.stale + i]));
        }
        if (c.capacity_after != 60) {
            EXPECT_EQ(q_oldest_idx, 0u);
            EXPECT_EQ(q_put_idx, static_cast<uint32_t>(c.fresh));
        }
    }
}

TEST_F(NonceQueue, AWrappedRingIsNeverShrunk) {
    const uint32_t now = 500000;
    put_many(39, now - 200);
    ASSERT_EQ(nonce_arr_size, 60u);
    for (int i = 0; i < 35; ++i) {
        http_auth::q_discard_first();
    }
    put_many(18, now - 200);  // positions 39 to 56
    put_many(6, now - 5);     // 57, 58, 59, 0, 1, 2
    http_auth::q_purge_stale_items(now);
    ASSERT_EQ(q_count, 6);
    EXPECT_TRUE(http_auth::q_is_wrapped());
    // 6 of 60 would shrink an unwrapped ring to 16, but here cutting off the end of the array
    // would lose the items at 57 to 59.
    EXPECT_EQ(nonce_arr_size, 60u);
    EXPECT_EQ(q_oldest_idx, 57u);
    EXPECT_EQ(ring_timestamps(), std::vector<uint32_t>(6, now - 5));
}

TEST_F(NonceQueue, APurgeThatEmptiesALargeRingResetsItToThree) {
    const uint32_t now = 500000;
    put_many(40, now - 121);
    ASSERT_EQ(nonce_arr_size, 60u);
    http_auth::q_purge_stale_items(now);
    EXPECT_EQ(q_count, 0);
    EXPECT_EQ(nonce_arr_size, 3u);
    EXPECT_EQ(q_oldest_idx, 0u);
    EXPECT_EQ(q_put_idx, 0u);
}

TEST_F(NonceQueue, PurgeDropsOnlyItemsOlderThanTheLifetime) {
    // Below the lifetime since system start nothing can be stale yet.
    put(0);
    put(1);
    put(2);
    // Timestamps are unsigned: a cut-off of 119 - 120 would wrap round to a huge number, and all
    // three items would look older than it.
    http_auth::q_purge_stale_items(119);
    EXPECT_EQ(q_count, 3);
    // At 121 the item of second 0 is 121 s old (stale), that of second 1
    // exactly 120 s (kept).
    http_auth::q_purge_stale_items(121);
    EXPECT_EQ(ring_timestamps(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(NonceQueue, FindMatchesWholeNonceTextsOnly) {
    EXPECT_EQ(http_auth::q_find_nonce_in_q("0123456789"), -1);
    put(10);
    put(11);
    const std::vector<std::string> texts = ring_nonces();
    EXPECT_EQ(http_auth::q_find_nonce_in_q("0123456789"), -1);
    EXPECT_EQ(http_auth::q_find_nonce_in_q(texts[1].c_str()), 1);
    EXPECT_EQ(http_auth::q_find_nonce_in_q(texts[0].c_str()), 0);
    EXPECT_EQ(http_auth::q_find_nonce_in_q(texts[1].substr(0, 45).c_str()), -1);
    EXPECT_EQ(http_auth::q_find_nonce_in_q((texts[1] + "0").c_str()), -1);
}

TEST_F(NonceQueue, WhenTheRingCannotGrowThePutDropsTheOldestItem) {
    SyslogCapture log;
    put(1);
    put(2);
    http_auth::nonce_arr_realloc = failing_realloc;
    // Two items sit in 3 entries, so this put needs growth. When that fails, the item of second 1
    // makes way and one entry still stays free.
    put(3);
    EXPECT_EQ(log.count(3, "Failed to re-allocate nonce cache!"), 1);
    EXPECT_EQ(nonce_arr_size, 3u);
    EXPECT_EQ(ring_timestamps(), (std::vector<uint32_t>{2, 3}));
}

TEST_F(NonceQueue, WhenTheRingCannotShrinkItKeepsItsItemsAtTheStart) {
    const uint32_t now = 500000;
    put_many(30, now - 200);
    put_many(9, now - 10);
    ASSERT_EQ(nonce_arr_size, 60u);
    SyslogCapture log;
    http_auth::nonce_arr_realloc = failing_realloc;
    // 9 of 60 would shrink to 19. The items move to the start even though the reallocation fails,
    // so the indices become 0 and 9 while the capacity stays.
    http_auth::q_purge_stale_items(now);
    EXPECT_EQ(log.count(3, "Failed to re-allocate nonce cache!"), 1);
    EXPECT_EQ(nonce_arr_size, 60u);
    EXPECT_EQ(q_oldest_idx, 0u);
    EXPECT_EQ(q_put_idx, 9u);
    EXPECT_EQ(ring_timestamps(), std::vector<uint32_t>(9, now - 10));
}

TEST(NonceQueueCreation, AllocationFailureIsLoggedAndLeavesNoQueue) {
    SyslogCapture log;
    http_auth::nonce_arr_realloc = failing_realloc;
    EXPECT_EQ(http_auth::create_nonce_queue(), -1);
    http_auth::nonce_arr_realloc = std::realloc;
    EXPECT_EQ(http_auth::nonce_arr, nullptr);
    EXPECT_TRUE(log.contains_prefix(
        3, "Could not initialize HTTP Authentication lib. Allocation error: "));
}

TEST(NonceQueueDeath, PreconditionsStopTheProcess) {
    // EXPECT_DEATH runs its statement in a child process, so damage done there, such as
    // q_oldest_idx = 7 below, does not reach this one. This case needs nonce_arr null and must
    // come before create_nonce_queue.
    EXPECT_DEATH(http_auth::q_find_nonce_in_q("x"), "Assertion `nonce_arr' failed");
    ASSERT_EQ(http_auth::create_nonce_queue(), 0);
    EXPECT_DEATH(http_auth::q_put_last(nullptr), "Assertion `element_to_put' failed");
    EXPECT_DEATH(http_auth::q_get_next_idx(3),
                 "Assertion `\\(unsigned\\)current_idx < nonce_arr_size' failed");
    EXPECT_DEATH(
        {
            nonce_item item = make_item(1, 1);
            http_auth::q_put_last(&item);
            q_oldest_idx = 7;
            http_auth::q_purge_stale_items(500000);
        },
        "Assertion `q_oldest_idx < nonce_arr_size' failed");
    nonce_item bad = make_item(1, 1);
    // The text now ends after 20 characters instead of the required 46. The assertion reads the
    // entry in nonce_arr, so it checks the stored copy.
    bad.nonce_val[20] = '\0';
    EXPECT_DEATH(http_auth::q_put_last(&bad),
                 "Assertion `strlen\\(nonce_arr\\[idx\\]\\.nonce_val\\) == \\(\\(8 \\+ \\(1 \\+ "
                 "6\\) \\+ 32\\) - 1\\)' failed");
}

}  // namespace
