// SPDX-License-Identifier: MIT
// The name index of the user stores: the table itself against a model, and
// the lookups, loads, updates and allocation failures of the system user
// list and the digest password cache through it, with the real hash and
// with hashes that make names collide (every probe then runs through
// other names' slots and wraps round the table's end).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest_file_test_support.h"
#include "fixtures.h"
#include "user_digests.h"
#include "user_index.h"
#include "user_list.h"

namespace {

using digest_file_test::bytes_of_hex;
using digest_file_test::Ha1;
using testing_support::kDigestPath;
using testing_support::passwd_line;
using testing_support::write_digest_file;
using testing_support::write_file;
using testing_support::write_passwd;

// ---- Settings: hash functions and memory -----------------------------------

// Every name has the same home, the table's last slot.
uint32_t one_home(std::string_view) { return UINT32_MAX; }

// Four neighbouring homes at the table's end: runs of different homes
// merge and wrap.
uint32_t four_homes(std::string_view name) {
    unsigned sum = 0;
    for (char c : name) {
        sum += static_cast<unsigned char>(c);
    }
    return UINT32_MAX - sum % 4;
}

enum class Memory {
    plenty,
    none,      // the index never gets a table
    runs_out,  // the third table (64 slots, at the 17th name) cannot be had
};

int index_allocations = 0;
int index_allocations_left = 0;
void *counting_calloc(size_t count, size_t size) {
    ++index_allocations;
    return index_allocations_left-- > 0 ? std::calloc(count, size) : nullptr;
}

struct Setting {
    const char *name;
    uint32_t (*hash)(std::string_view);
    Memory memory;
};

const Setting kSettings[] = {
    {"real_hash", http_auth::user_name_hash, Memory::plenty},
    {"one_home", one_home, Memory::plenty},
    {"four_homes", four_homes, Memory::plenty},
    {"no_memory", http_auth::user_name_hash, Memory::none},
    {"memory_runs_out", four_homes, Memory::runs_out},
};

class IndexSetting : public testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        http_auth::user_index_hash = GetParam().hash;
        http_auth::user_index_allocator = counting_calloc;
        index_allocations = 0;
        switch (GetParam().memory) {
        case Memory::plenty:
            index_allocations_left = INT_MAX;
            break;
        case Memory::none:
            index_allocations_left = 0;
            break;
        case Memory::runs_out:
            index_allocations_left = 2;
            break;
        }
    }
    void TearDown() override {
        http_auth::user_index_hash = http_auth::user_name_hash;
        http_auth::user_index_allocator = std::calloc;
    }
    // Lets every later allocation succeed.
    void plenty_of_memory() { index_allocations_left = INT_MAX; }
};

std::string setting_name(const testing::TestParamInfo<Setting> &info) { return info.param.name; }
void PrintTo(const Setting &setting, std::ostream *os) { *os << setting.name; }

// ---- The table ---------------------------------------------------------------

class IndexTable : public IndexSetting {};
INSTANTIATE_TEST_SUITE_P(Hashes, IndexTable, testing::ValuesIn(kSettings), setting_name);

// Random inserts and erases of 200 names (the table grows to 512 slots);
// after each step every name is looked up and compared with a map.
TEST_P(IndexTable, RandomInsertsAndErasesMatchAModel) {
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        names.push_back("name" + std::to_string(i * 7919 % 1000));
    }
    http_auth::UserIndex<uint32_t> index;
    std::map<std::string, uint32_t> model;
    auto matches_for = [&](const std::string &name) {
        return [&names, &name](uint32_t ref) { return names[ref - 1] == name; };
    };
    std::mt19937 rng(14);
    bool usable = true;
    for (int step = 0; step < 4000; ++step) {
        const uint32_t ref = rng() % names.size() + 1;
        const std::string &name = names[ref - 1];
        // Inserts win at first, so that the table fills and grows.
        const bool insert = rng() % (step < 1500 ? 4 : 2) != 0;
        if (insert && model.count(name) == 0) {
            usable = index.insert(name, ref) && usable;
            model[name] = ref;
        } else if (!insert && model.count(name) != 0) {
            index.erase(name, ref);
            model.erase(name);
        }
        ASSERT_EQ(index.usable(), usable) << step;
        for (const std::string &probe : names) {
            auto it = model.find(probe);
            const uint32_t expected = usable && it != model.end() ? it->second : 0;
            ASSERT_EQ(index.find(probe, matches_for(probe)), expected) << step << " " << probe;
        }
    }
    EXPECT_EQ(usable, GetParam().memory == Memory::plenty);
    // Released, the index is usable again and empty.
    index.release();
    plenty_of_memory();
    EXPECT_TRUE(index.usable());
    EXPECT_EQ(index.find(names[0], matches_for(names[0])), 0u);
    EXPECT_TRUE(index.insert(names[0], 1));
    EXPECT_EQ(index.find(names[0], matches_for(names[0])), 1u);
}

// ---- The names of the lookup tables -----------------------------------------

// A name of 128 characters and one that differs from it only in its last.
const std::string kLongA = std::string(127, 'p') + "a";
const std::string kLongB = std::string(127, 'p') + "b";

// Lines of both files, in order: a first and a last name, enough others
// for the index to grow (and memory to run out while it does), the two
// long names, and a name given twice.
std::vector<std::string> table_names() {
    std::vector<std::string> names = {"first"};
    for (int i = 0; i < 40; ++i) {
        names.push_back("fill" + std::to_string(i));
    }
    for (const char *name : {kLongA.c_str(), "dup", kLongB.c_str(), "Mixed", "dup", "last"}) {
        names.push_back(name);
    }
    return names;
}

// Names that no line holds: prefixes, extensions and other letter case of
// names that are there, and the empty name.
const char *const kMissing[] = {"",   "firs", "first_", "FIRST",   "mixed",
                                "du", "dupe", "las",    "missing", "fill40"};

// ---- The digest password cache -------------------------------------------------

class DigestIndex : public IndexSetting {};
INSTANTIATE_TEST_SUITE_P(Hashes, DigestIndex, testing::ValuesIn(kSettings), setting_name);

// The HA1 of line n: n in 32 hex digits, so that each line's value is its
// own.
std::string ha1_of_line(size_t n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032zx", n);
    return text;
}

std::string digest_text_line(const std::string &name, size_t n) {
    return name + ":realm:" + ha1_of_line(n);
}

// Every name is found at the position of its first line; the second line
// of "dup" is skipped, so the lines after it sit one position earlier.
void expect_digest_table(const std::vector<std::string> &names) {
    std::map<std::string, int> first_pos;
    std::map<std::string, size_t> first_line;
    int pos = 0;
    for (size_t n = 0; n < names.size(); ++n) {
        if (first_pos.count(names[n]) == 0) {
            first_pos[names[n]] = pos++;
            first_line[names[n]] = n;
        }
    }
    for (const auto &[name, expected] : first_pos) {
        SCOPED_TRACE(name.substr(0, 10) + "..." + std::to_string(name.size()));
        ASSERT_EQ(find_digest_user_intern(name.c_str()), expected);
        Ha1 ha1{};
        ASSERT_EQ(get_user_list_digest_intern(name.c_str(), "other realm", ha1.data()), 0);
        EXPECT_EQ(ha1, bytes_of_hex(ha1_of_line(first_line[name])));
    }
    EXPECT_EQ(find_digest_user_intern("last"), pos - 1);
    for (const std::string &name :
         {std::string(127, 'p'), std::string(127, 'p') + "c", std::string(128, 'p')}) {
        EXPECT_EQ(find_digest_user_intern(name.c_str()), -1);
    }
    for (const char *name : kMissing) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_digest_user_intern(name), -1);
        Ha1 untouched;
        untouched.fill(0xa5);
        Ha1 target = untouched;
        EXPECT_EQ(get_user_list_digest_intern(name, "realm", target.data()), -1);
        EXPECT_EQ(target, untouched);
    }
}

TEST_P(DigestIndex, LookupsFindTheFirstLineOfEachName) {
    const std::vector<std::string> names = table_names();
    std::vector<std::string> lines;
    for (size_t n = 0; n < names.size(); ++n) {
        lines.push_back(digest_text_line(names[n], n));
    }
    write_digest_file(lines);
    ASSERT_EQ(init_user_digests_intern(), 0);
    expect_digest_table(names);
    // Every index is made from nothing at a reload.
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    expect_digest_table(names);
    EXPECT_GE(index_allocations, 1);
}

// An index that could not be had is tried again at the next load.
TEST_P(DigestIndex, ReloadAfterMemoryCameBackMakesANewIndex) {
    write_digest_file({digest_text_line("alpha", 0), digest_text_line("beta", 1)});
    ASSERT_EQ(init_user_digests_intern(), 0);
    plenty_of_memory();
    const int before = index_allocations;
    ASSERT_EQ(read_passwd_dig_file_intern(), 0);
    EXPECT_EQ(index_allocations, before + 1);
    EXPECT_EQ(find_digest_user_intern("beta"), 1);
    EXPECT_EQ(find_digest_user_intern("gamma"), -1);
}

// A cache model: the name at each position ("" free), capacities as the
// growth rule gives them, a new user in the lowest free position.
struct CacheModel {
    std::vector<std::string> slots;

    int find(const std::string &name) const {
        auto it = std::find(slots.begin(), slots.end(), name);
        return it == slots.end() ? -1 : static_cast<int>(it - slots.begin());
    }
    bool add(const std::string &name) {
        if (find(name) >= 0) {
            return false;
        }
        auto it = std::find(slots.begin(), slots.end(), "");
        if (it == slots.end()) {
            const size_t old = slots.size();
            slots.resize(old == 0 ? 4 : (old + 1) * 3 / 2);
            it = slots.begin() + static_cast<long>(old);
        }
        *it = name;
        return true;
    }
    void remove(const std::string &name) {
        const int pos = find(name);
        if (pos >= 0) {
            slots[pos].clear();
        }
    }
    // A reload: the users in order, capacity kept.
    void compact() {
        std::vector<std::string> used;
        for (const std::string &name : slots) {
            if (!name.empty()) {
                used.push_back(name);
            }
        }
        used.resize(slots.size());
        slots = used;
    }
};

std::vector<std::string> update_universe() {
    std::vector<std::string> names = {kLongA, kLongB, std::string(128, 'p')};
    for (int i = 0; i < 30; ++i) {
        names.push_back("u" + std::to_string(i));
    }
    return names;
}

void expect_cache_is(const CacheModel &model, const std::vector<std::string> &universe, int step) {
    ASSERT_EQ(http_auth::passw_dig_cache_capacity(), model.slots.size()) << step;
    const passw_dig_entry *entries = http_auth::passw_dig_cache_entries();
    for (size_t i = 0; i < model.slots.size(); ++i) {
        ASSERT_EQ(entries[i].user_name, model.slots[i]) << step << " position " << i;
    }
    for (const std::string &name : universe) {
        ASSERT_EQ(find_digest_user_intern(name.c_str()), model.find(name))
            << step << " " << name.substr(0, 10);
    }
}

// Adds, changes, deletes and reloads in random order; after each step the
// array and every lookup are compared with the model.
TEST_P(DigestIndex, CacheUpdatesMatchAModel) {
    const std::vector<std::string> universe = update_universe();
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    CacheModel model;
    std::mt19937 rng(1402);
    for (int step = 0; step < 3000; ++step) {
        const std::string &name = universe[rng() % universe.size()];
        switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
            const bool added = model.add(name);
            ASSERT_EQ(http_auth::add_user_to_cache(name.c_str(), "pw"),
                      added ? http_auth_ok : http_auth_duplicate_data);
            break;
        }
        case 4:
        case 5:
            model.remove(name);
            model.add(name);
            ASSERT_EQ(http_auth::replace_user_in_cache(name.c_str(), "new pw"), http_auth_ok);
            break;
        case 6:
        case 7:
        case 8:
            model.remove(name);
            ASSERT_EQ(http_auth::remove_user_from_cache(name.c_str()), 0);
            break;
        default: {
            std::vector<std::string> lines;
            for (const std::string &user : model.slots) {
                if (!user.empty()) {
                    lines.push_back(digest_text_line(user, lines.size()));
                }
            }
            write_digest_file(lines);
            model.compact();
            ASSERT_EQ(read_passwd_dig_file_intern(), 0);
            break;
        }
        }
        expect_cache_is(model, universe, step);
    }
}

void mount_read_only(const char *path) {
    ASSERT_EQ(mount(path, path, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

// The same through the exported call, which writes the file each time;
// now and then the directory is read-only, the write fails and the change
// is taken back. HA1 values are compared with md5sum's.
TEST_P(DigestIndex, UpdatesThroughTheInterfaceMatchAModel) {
    const std::vector<std::string> universe = {kLongA, kLongB, "ann", "bob", "cyd",
                                               "dee",  "eve",  "fay", "gus", "hal"};
    const char *const passwords[] = {"one", "two"};
    const std::string realm = get_realm_string_intern();
    std::map<std::string, Ha1> expected_ha1;
    for (const std::string &name : universe) {
        for (const char *password : passwords) {
            expected_ha1[name + ":" + password] =
                bytes_of_hex(testing_support::md5_hex(name + ":" + realm + ":" + password));
        }
    }
    write_digest_file({});
    ASSERT_EQ(init_user_digests_intern(), 0);
    CacheModel model;
    std::map<std::string, std::string> password_of;
    std::mt19937 rng(2617);
    for (int step = 0; step < 250; ++step) {
        const std::string &name = universe[rng() % universe.size()];
        const char *password = passwords[rng() % 2];
        const int action = static_cast<int>(rng() % 3) + 1;
        const bool read_only = rng() % 6 == 0;
        if (read_only) {
            mount_read_only("/etc/httpd");
        }
        const http_auth_result res =
            http_auth_server_update_passwd_digest(name.c_str(), password, action);
        if (read_only) {
            ASSERT_EQ(umount("/etc/httpd"), 0) << std::strerror(errno);
        }
        if (action == http_auth_passwd_add && model.find(name) >= 0) {
            ASSERT_EQ(res, http_auth_duplicate_data) << step;
        } else if (read_only) {
            ASSERT_EQ(res, http_auth_fatal) << step;
        } else {
            ASSERT_EQ(res, http_auth_ok) << step;
            if (action != http_auth_passwd_add) {
                model.remove(name);
                password_of.erase(name);
            }
            if (action != http_auth_passwd_delete) {
                model.add(name);
                password_of[name] = password;
            }
        }
        expect_cache_is(model, universe, step);
        for (const auto &[user, pw] : password_of) {
            Ha1 ha1{};
            ASSERT_EQ(get_user_list_digest_intern(user.c_str(), realm.c_str(), ha1.data()), 0);
            ASSERT_EQ(ha1, expected_ha1[user + ":" + pw]) << step << " " << user.substr(0, 10);
        }
    }
}

// A delete, a change and an add whose file cannot be written (a read-only
// directory) are taken back in both HA1 arrays and in the index: after
// each, every name is found at its position with its MD5 and SHA-256 HA1.
// Then a delete that is written frees its position in both arrays, and the
// next add takes it without a SHA-256 HA1. Expected HA1 values come from
// md5sum and sha256sum.
TEST_P(DigestIndex, FailedWritesPutBackTheIndexAndBothHa1Values) {
    const std::string realm = get_realm_string_intern();
    std::vector<std::string> names = {"first"};
    for (int i = 0; i < 20; ++i) {
        names.push_back("fill" + std::to_string(i));
    }
    for (const std::string &name : {kLongA, std::string("kept"), kLongB, std::string("last")}) {
        names.push_back(name);
    }
    std::string text;
    for (const std::string &name : names) {
        text += digest_file_test::new_line(
            name, realm, testing_support::md5_hex(name + ":" + realm + ":old"), "old");
    }
    write_file(kDigestPath, text, 0600);
    ASSERT_EQ(init_user_digests_intern(), 0);
    const auto expect_loaded = [&](const std::string &after) {
        SCOPED_TRACE(after);
        for (size_t pos = 0; pos < names.size(); ++pos) {
            const std::string &name = names[pos];
            SCOPED_TRACE(name.substr(0, 10) + "..." + std::to_string(name.size()));
            ASSERT_EQ(find_digest_user_intern(name.c_str()), static_cast<int>(pos));
            Ha1 md5{};
            ASSERT_EQ(get_user_list_digest_intern(name.c_str(), realm.c_str(), md5.data()), 0);
            EXPECT_EQ(md5, bytes_of_hex(testing_support::md5_hex(name + ":" + realm + ":old")));
            unsigned char sha256[http_auth::kSha256Ha1Size] = {0};
            ASSERT_EQ(http_auth::find_digest_user_sha256(name.c_str(), sha256),
                      http_auth::Sha256Lookup::found);
            const std::string hex = digest_file_test::sha256_hex(name + ":" + realm + ":old");
            for (size_t i = 0; i < sizeof sha256; ++i) {
                ASSERT_EQ(sha256[i], std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << i;
            }
        }
        unsigned char untouched[http_auth::kSha256Ha1Size] = {0};
        EXPECT_EQ(http_auth::find_digest_user_sha256("newcomer", untouched),
                  http_auth::Sha256Lookup::unknown_user);
        EXPECT_EQ(find_digest_user_intern("newcomer"), -1);
    };
    expect_loaded("the load");

    mount_read_only("/etc/httpd");
    for (const std::string &name :
         {std::string("first"), kLongA, std::string("kept"), std::string("last")}) {
        EXPECT_EQ(
            http_auth_server_update_passwd_digest(name.c_str(), nullptr, http_auth_passwd_delete),
            http_auth_fatal);
        expect_loaded("a failed delete of " + name.substr(0, 10));
        EXPECT_EQ(
            http_auth_server_update_passwd_digest(name.c_str(), "new", http_auth_passwd_change),
            http_auth_fatal);
        expect_loaded("a failed change of " + name.substr(0, 10));
    }
    EXPECT_EQ(http_auth_server_update_passwd_digest("newcomer", "new", http_auth_passwd_add),
              http_auth_fatal);
    expect_loaded("a failed add");
    ASSERT_EQ(umount("/etc/httpd"), 0) << std::strerror(errno);
    EXPECT_EQ(testing_support::read_file(kDigestPath), text);

    const int kept = find_digest_user_intern("kept");
    ASSERT_EQ(http_auth_server_update_passwd_digest("kept", nullptr, http_auth_passwd_delete),
              http_auth_ok);
    unsigned char ha1[http_auth::kSha256Ha1Size];
    EXPECT_EQ(http_auth::find_digest_user_sha256("kept", ha1),
              http_auth::Sha256Lookup::unknown_user);
    passw_dig_entry plain{};
    std::strcpy(plain.user_name, "plain");
    std::strcpy(plain.realm, "r");
    ASSERT_EQ(http_auth::add_passw_dig_entry_to_cache(plain), http_auth_ok);
    EXPECT_EQ(find_digest_user_intern("plain"), kept);
    EXPECT_EQ(http_auth::find_digest_user_sha256("plain", ha1), http_auth::Sha256Lookup::no_sha256);
    EXPECT_EQ(find_digest_user_intern("last"), kept + 2);
}

// ---- The system user list --------------------------------------------------------

class UserListIndex : public IndexSetting {
protected:
    void TearDown() override {
        free_user_list_intern();
        IndexSetting::TearDown();
    }
};
INSTANTIATE_TEST_SUITE_P(Hashes, UserListIndex, testing::ValuesIn(kSettings), setting_name);

// Names in /etc/passwd may be longer than 128 characters.
const std::string kLongerA = std::string(150, 'q') + "a";
const std::string kLongerB = std::string(150, 'q') + "b";

// The password field of record n.
std::string field_of_record(size_t n) { return "$6$salt$record" + std::to_string(n); }

void expect_user_table(const std::vector<std::string> &names) {
    std::map<std::string, size_t> first_record;
    for (size_t n = 0; n < names.size(); ++n) {
        first_record.emplace(names[n], n);
    }
    for (const auto &[name, n] : first_record) {
        SCOPED_TRACE(name.substr(0, 10) + "..." + std::to_string(name.size()));
        const user_entry *entry = find_user_intern(name.c_str());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->user_name, name);
        EXPECT_EQ(entry->password, field_of_record(n));
    }
    for (const char *name : kMissing) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_user_intern(name), nullptr);
    }
    for (const std::string &name : {std::string(127, 'p'), std::string(127, 'p') + "c",
                                    std::string(150, 'q'), std::string(151, 'q')}) {
        EXPECT_EQ(find_user_intern(name.c_str()), nullptr);
    }
}

TEST_P(UserListIndex, LookupsFindTheFirstRecordOfEachName) {
    std::vector<std::string> names = table_names();
    names.push_back(kLongerA);
    names.push_back(kLongerB);
    names.push_back("dup");
    std::vector<std::string> lines;
    for (size_t n = 0; n < names.size(); ++n) {
        lines.push_back(passwd_line(names[n], field_of_record(n)));
    }
    write_passwd(lines);
    ASSERT_EQ(parse_passwd_intern(), 0);
    expect_user_table(names);
    EXPECT_GE(index_allocations, 1);

    // Another read appends behind the first: its names come later.
    write_passwd({passwd_line("first", field_of_record(names.size())),
                  passwd_line("extra", field_of_record(names.size() + 1))});
    ASSERT_EQ(parse_passwd_intern(), 0);
    names.push_back("first");
    names.push_back("extra");
    expect_user_table(names);

    // A new list gets a new index, whatever happened to the old one.
    free_user_list_intern();
    EXPECT_EQ(find_user_intern("first"), nullptr);
    plenty_of_memory();
    const int before = index_allocations;
    write_passwd(lines);
    ASSERT_EQ(parse_passwd_intern(), 0);
    EXPECT_GT(index_allocations, before);
    names.resize(lines.size());
    expect_user_table(names);
}

// Every record of a shadowed name gets the hash of the name's first shadow
// record, however the names collide.
TEST_P(UserListIndex, ShadowRecordsReachEveryAccountOfTheirName) {
    std::vector<std::string> passwd;
    std::vector<std::string> shadow;
    for (int i = 0; i < 40; ++i) {
        passwd.push_back(passwd_line("acct" + std::to_string(i), "x"));
    }
    for (const std::string &name : {std::string("dave"), kLongerA, std::string("erin"),
                                    std::string("dave"), kLongerB, kLongerA}) {
        passwd.push_back(passwd_line(name, "x"));
    }
    passwd.push_back(passwd_line("own", "$6$own$hash"));
    passwd.push_back(passwd_line("lost", "x"));
    // In another order than /etc/passwd; "own" keeps its own field.
    for (int i = 39; i >= 0; --i) {
        shadow.push_back("acct" + std::to_string(i) + ":$6$s$acct" + std::to_string(i) +
                         ":19000::::::");
    }
    for (const std::string &name : {kLongerB, std::string("dave"), kLongerA, std::string("own"),
                                    std::string("erin"), std::string("dave")}) {
        const std::string tag =
            name.substr(name.size() >= 4 ? name.size() - 4 : 0) + std::to_string(shadow.size());
        shadow.push_back(name + ":$6$s$" + tag + ":19000::::::");
    }
    write_passwd(passwd);
    std::string text;
    for (const std::string &line : shadow) {
        text += line + "\n";
    }
    write_file("/etc/shadow", text, 0640);
    ASSERT_EQ(parse_passwd_intern(), 0);

    for (int i = 0; i < 40; ++i) {
        const std::string name = "acct" + std::to_string(i);
        ASSERT_NE(find_user_intern(name.c_str()), nullptr);
        EXPECT_EQ(find_user_intern(name.c_str())->password, "$6$s$acct" + std::to_string(i));
    }
    // The first shadow record of each name, for each of its accounts.
    auto expect_all = [](const std::string &name, const std::string &field) {
        int seen = 0;
        for (const user_entry *entry = find_user_intern(name.c_str()); entry != nullptr;
             entry = entry->next) {
            if (entry->user_name == name) {
                EXPECT_EQ(entry->password, field) << name.substr(0, 10);
                ++seen;
            }
        }
        return seen;
    };
    EXPECT_EQ(expect_all("dave", "$6$s$dave41"), 2);
    EXPECT_EQ(expect_all(kLongerA, "$6$s$qqqa42"), 2);
    EXPECT_EQ(expect_all(kLongerB, "$6$s$qqqb40"), 1);
    EXPECT_EQ(expect_all("erin", "$6$s$erin44"), 1);
    EXPECT_EQ(expect_all("own", "$6$own$hash"), 1);
    EXPECT_EQ(expect_all("lost", "x"), 1);
}

// ---- Loads of 10000 users ----------------------------------------------------------

// The fastest of runs calls of fn, in milliseconds.
template <typename Fn>
double fastest_ms(int runs, Fn fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// A linear load takes about ten times as long for ten times the users; a
// load that scans the users for each new one takes about a hundred times.
constexpr double kMaxLoadRatio = 40;

std::vector<std::string> passwd_lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(passwd_line("user" + std::to_string(i), field_of_record(i)));
    }
    return lines;
}

TEST(UserListLoad, TenThousandUsersLoadInLinearTime) {
    auto load = [] {
        free_user_list_intern();
        ASSERT_EQ(parse_passwd_intern(), 0);
    };
    write_passwd(passwd_lines(1000));
    const double small = fastest_ms(5, load);
    write_passwd(passwd_lines(10000));
    const double large = fastest_ms(3, load);
    for (int i : {0, 1, 4999, 9999}) {
        const std::string name = "user" + std::to_string(i);
        ASSERT_NE(find_user_intern(name.c_str()), nullptr) << name;
        EXPECT_EQ(find_user_intern(name.c_str())->password, field_of_record(i));
    }
    EXPECT_EQ(find_user_intern("user10000"), nullptr);
    EXPECT_LT(large / small, kMaxLoadRatio) << small << " ms for 1000, " << large << " for 10000";
    free_user_list_intern();
}

TEST(UserListLoad, TenThousandShadowedUsersLoadInLinearTime) {
    auto write = [](int count) {
        std::vector<std::string> passwd;
        std::string shadow;
        for (int i = 0; i < count; ++i) {
            passwd.push_back(passwd_line("user" + std::to_string(i), "x"));
            shadow += "user" + std::to_string(i) + ":" + field_of_record(i) + ":19000::::::\n";
        }
        write_passwd(passwd);
        write_file("/etc/shadow", shadow, 0640);
    };
    auto load = [] {
        free_user_list_intern();
        ASSERT_EQ(parse_passwd_intern(), 0);
    };
    write(1000);
    const double small = fastest_ms(5, load);
    write(10000);
    const double large = fastest_ms(3, load);
    for (int i : {0, 4999, 9999}) {
        const std::string name = "user" + std::to_string(i);
        ASSERT_NE(find_user_intern(name.c_str()), nullptr) << name;
        EXPECT_EQ(find_user_intern(name.c_str())->password, field_of_record(i));
    }
    EXPECT_LT(large / small, kMaxLoadRatio) << small << " ms for 1000, " << large << " for 10000";
    free_user_list_intern();
}

TEST(DigestLoad, TenThousandUsersLoadInLinearTime) {
    auto write = [](int count) {
        std::vector<std::string> lines;
        for (int i = 0; i < count; ++i) {
            lines.push_back(digest_text_line("user" + std::to_string(i), i));
        }
        write_digest_file(lines);
    };
    auto load = [] { ASSERT_EQ(read_passwd_dig_file_intern(), 0); };
    write(1000);
    ASSERT_EQ(init_user_digests_intern(), 0);
    const double small = fastest_ms(5, load);
    write(10000);
    const double large = fastest_ms(3, load);
    for (int i : {0, 1, 4999, 9999}) {
        const std::string name = "user" + std::to_string(i);
        ASSERT_EQ(find_digest_user_intern(name.c_str()), i);
        Ha1 ha1{};
        ASSERT_EQ(get_user_list_digest_intern(name.c_str(), "realm", ha1.data()), 0);
        EXPECT_EQ(ha1, bytes_of_hex(ha1_of_line(static_cast<size_t>(i))));
    }
    EXPECT_EQ(find_digest_user_intern("user10000"), -1);
    EXPECT_LT(large / small, kMaxLoadRatio) << small << " ms for 1000, " << large << " for 10000";
}

}  // namespace
