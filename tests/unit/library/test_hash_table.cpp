// Hash table: bucket sizing, hashing, ordered chains, add/replace/search/delete, value ownership,
// and the messages it reports through vperror.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hash_table.h"

namespace {

// Destroys the table when the scope ends, including when an ASSERT returns early.
struct table_guard {
    hash_table_struct *table = nullptr;
    ~table_guard() {
        if (table != nullptr) {
            hashDestroy(table);
        }
    }
};

int chain_length(const hash_item_struct *item) {
    int length = 0;
    for (; item != nullptr; item = item->next) {
        ++length;
    }
    return length;
}

bool chain_contains(const hash_item_struct *item, const char *key) {
    for (; item != nullptr; item = item->next) {
        if (std::strcmp(item->key, key) == 0) {
            return true;
        }
    }
    return false;
}

// A requested count rounds up to an odd prime and is kept when it already is one (7, 13); zero,
// negative or tiny counts give the minimum of 3.
TEST(HashTable, BucketCountIsNextOddPrime) {
    const struct {
        int expected;
        int buckets;
    } cases[] = {{10, 11}, {25, 29}, {0, 3}, {1, 3}, {2, 3}, {7, 7}, {8, 11}, {13, 13}, {14, 17}, {-5, 3}};
    for (const auto &c : cases) {
        table_guard guard;
        ASSERT_EQ(hashCreate(c.expected, 0, &guard.table), 0);
        EXPECT_EQ(guard.table->bucket_count, c.buckets) << "expected count " << c.expected;
        EXPECT_EQ(guard.table->non_empty_buckets, 0);
        EXPECT_EQ(guard.table->canfree, 0);
    }
}

// Sums of big-endian 4-byte groups, unsigned bytes, 32-bit wrap-around, modulo 11.
TEST(HashTable, KeysLandInTheirBucket) {
    const struct {
        const char *key;
        int bucket;
    } cases[] = {
        {"", 0},                                  // no groups
        {"abcd", 4},                              // 0x61626364
        {"ab", 4},                                // short group 0x6162
        {"abcde", 6},                             // 0x61626364 + 0x65
        {"\x80", 7},                              // byte taken unsigned
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 2},  // 0x1fffffffe wraps to 0xfffffffe
    };
    table_guard guard;
    ASSERT_EQ(hashCreate(10, 0, &guard.table), 0);
    for (const auto &c : cases) {
        ASSERT_EQ(hashAdd(guard.table, c.key, nullptr), 0);
        EXPECT_TRUE(chain_contains(guard.table->buckets[c.bucket], c.key))
            << "key of length " << std::strlen(c.key);
    }
}

TEST(HashTable, ChainsStayOrderedAndSearchable) {
    table_guard guard;
    // With only 3 buckets, 60 keys form long chains, which puts the ordering inside a chain to the
    // test.
    ASSERT_EQ(hashCreate(1, 0, &guard.table), 0);  // 3 buckets: long chains
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) {
        // 37 and 60 are coprime, so (i*37)%60 visits 0 to 59 once each in scrambled order: the
        // keys are distinct and arrive unsorted.
        keys.push_back("user" + std::to_string((i * 37) % 60));
    }
    std::vector<int> values(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(hashAdd(guard.table, keys[i].c_str(), &values[i]), 0);
    }
    int longest = 0, non_empty = 0;
    for (int b = 0; b < guard.table->bucket_count; ++b) {
        const hash_item_struct *item = guard.table->buckets[b];
        non_empty += item != nullptr;
        longest = std::max(longest, chain_length(item));
        for (; item != nullptr && item->next != nullptr; item = item->next) {
            // Each chain must be strictly increasing by strcmp, so chains are sorted and hold no
            // duplicate keys.
            EXPECT_LT(std::strcmp(item->key, item->next->key), 0);
        }
    }
    // The table's own counters must agree with a walk of its buckets.
    EXPECT_EQ(guard.table->non_empty_buckets, non_empty);
    EXPECT_EQ(guard.table->longest_chain, longest);
    for (size_t i = 0; i < keys.size(); ++i) {
        void *found = nullptr;
        // hashSearch returns -1 on a hit and 0 on a miss.
        ASSERT_EQ(hashSearch(guard.table, keys[i].c_str(), &found), -1) << keys[i];
        EXPECT_EQ(found, &values[i]);
    }
}

TEST(HashTable, AddReplaceSearchDelete) {
    table_guard guard;
    ASSERT_EQ(hashCreate(10, 0, &guard.table), 0);
    int first = 1, second = 2;
    // Set to a non-null pointer so the test shows that a miss writes null.
    void *found = &first;

    EXPECT_EQ(hashSearch(guard.table, "key", &found), 0);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(hashAdd(guard.table, "key", &first), 0);
    // Adding an existing key replaces its value instead of adding a second item.
    ASSERT_EQ(hashAdd(guard.table, "key", &second), 0);
    EXPECT_EQ(hashSearch(guard.table, "key", &found), -1);
    EXPECT_EQ(found, &second);
    EXPECT_EQ(guard.table->longest_chain, 1) << "replacing must not add an item";

    // The table keeps its own copy of the key.
    char key[] = "volatile";
    ASSERT_EQ(hashAdd(guard.table, key, &first), 0);
    key[0] = 'V';
    EXPECT_EQ(hashSearch(guard.table, "volatile", &found), -1);

    EXPECT_EQ(hashDelete(guard.table, "key"), 0);
    // Deleting a key that is no longer present returns -2.
    EXPECT_EQ(hashDelete(guard.table, "key"), -2);
    EXPECT_EQ(hashSearch(guard.table, "key", &found), 0);
    EXPECT_EQ(hashDelete(guard.table, "volatile"), 0);
    EXPECT_EQ(guard.table->non_empty_buckets, 0);
}

// With canfree the table frees values on replacement, deletion and destruction; the sanitizer
// build catches a missed free (leak) or one too many.
TEST(HashTable, CanfreeOwnsValues) {
    // A raw pointer rather than table_guard, because the test checks hashDestroy's own return
    // value.
    hash_table_struct *table = nullptr;
    ASSERT_EQ(hashCreate(10, 0, &table), 0);
    ASSERT_EQ(hashSetCanfree(table), 0);
    EXPECT_EQ(table->canfree, 1);

    char *value = strduplicate("one");
    ASSERT_EQ(hashAdd(table, "a", value), 0);
    // Re-adding the very pointer already stored must not free it; otherwise the next check would
    // read freed memory.
    ASSERT_EQ(hashAdd(table, "a", value), 0);  // same pointer: kept
    EXPECT_STREQ(value, "one");
    ASSERT_EQ(hashAdd(table, "a", strduplicate("two")), 0);  // "one" freed
    ASSERT_EQ(hashAdd(table, "b", strduplicate("three")), 0);
    ASSERT_EQ(hashAdd(table, "c", strduplicate("four")), 0);
    EXPECT_EQ(hashDelete(table, "b"), 0);

    // Without canfree the caller keeps ownership.
    char *kept = strduplicate("kept");
    ASSERT_EQ(hashResetCanfree(table), 0);
    ASSERT_EQ(hashAdd(table, "d", kept), 0);
    // With canfree reset, the replaced "kept" value stays the caller's to free.
    ASSERT_EQ(hashAdd(table, "d", nullptr), 0);
    EXPECT_STREQ(kept, "kept");
    std::free(kept);
    // canfree is set again so destruction frees what remains; "d" now holds null.
    ASSERT_EQ(hashSetCanfree(table), 0);
    EXPECT_EQ(hashDestroy(table), 0);  // frees "two" and "four"
}

TEST(HashTable, NullTable) {
    // Points at itself so a write of null by the search is visible.
    void *found = &found;
    errno = 0;
    // With no table, add and delete return EINVAL, and search reports a miss.
    EXPECT_EQ(hashAdd(nullptr, "k", nullptr), EINVAL);
    EXPECT_EQ(hashDelete(nullptr, "k"), EINVAL);
    EXPECT_EQ(hashSearch(nullptr, "k", &found), 0);
    EXPECT_EQ(found, nullptr);
}

TEST(HashTable, ReportsThroughVperror) {
    // The threadsafe style re-runs the test binary for the child, which suits processes that may
    // have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto add_to_null = [] {
        // Set inside the child only, so the parent test process prints nothing; EXPECT_EXIT
        // matches the child's stderr.
        setenv("VPERROR_PRINT", "1", 1);
        hashAdd(nullptr, "k", nullptr);
        hashDelete(nullptr, "k");
        // EXPECT_EXIT needs the statement to end the process; exit code 0 marks a clean run.
        std::exit(0);
    };
    EXPECT_EXIT(add_to_null(), ::testing::ExitedWithCode(0),
                "\\(hashAdd\\) Hash table not created yet\\.\nInvalid argument\n"
                "\\(hashDelete\\) Hash table not created yet\\.\nInvalid argument\n");
}

TEST(HashTable, DebugPrintsOnStandardOutput) {
    ::testing::internal::CaptureStdout();
    hash_table_struct *table = nullptr;
    // With debug set to 1, hashCreate prints its creation line on stdout.
    ASSERT_EQ(hashCreate(10, 1, &table), 0);
    const std::string output = ::testing::internal::GetCapturedStdout();
    char expected[128];
    std::snprintf(expected, sizeof expected, "(hashCreate) Created hash table %p of 11 elements.\n",
                  static_cast<void *>(table));
    EXPECT_EQ(output, expected);
    table->debug = 0;
    hashDestroy(table);
}

TEST(HashTable, DumpAndStatistics) {
    table_guard guard;
    ASSERT_EQ(hashCreate(3, 0, &guard.table), 0);
    // 3 buckets: a, d, g in bucket 1 and b in bucket 2: chains of 3 and 1.
    for (const char *key : {"g", "a", "d", "b"}) {
        ASSERT_EQ(hashAdd(guard.table, key, nullptr), 0);
    }
    char *text = nullptr;
    size_t size = 0;
    // Both outputs are collected in memory; text and size are only valid after fclose.
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(hashDump(out, "links", guard.table), 0);
    EXPECT_EQ(hashStatistics(out, guard.table), 0);
    std::fclose(out);
    const std::string output(text, size);
    std::free(text);

    // The dump must begin with the title it was given.
    EXPECT_EQ(output.rfind("links\n", 0), 0u);
    const size_t a = output.find("\"a\""), d = output.find("\"d\""), g = output.find("\"g\"");
    ASSERT_NE(g, std::string::npos);
    // Within a chain, items are dumped in key order (a, d, g), not in the insertion order g, a, d.
    EXPECT_LT(a, d);
    EXPECT_LT(d, g);
    EXPECT_NE(output.find("longest chain: 3"), std::string::npos) << output;
    // Two non-empty buckets with chains of 3 and 1: mean (3+1)/2 = 2, and deviation
    // sqrt(((3-2)^2+(1-2)^2)/2) = 1.
    EXPECT_NE(output.find("mean 2.00, standard deviation 1.00"), std::string::npos) << output;
}

}  // namespace
