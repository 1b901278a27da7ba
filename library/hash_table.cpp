// String-keyed hash table with ordered chains. Values are the caller's; with canfree set the
// table frees them with free() on replacement, deletion and destruction.
#include "hash_table.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vperror.h"

namespace {

// Trial division up to the square root. The product d * d is done in 64 bits, so it cannot
// overflow for any int-sized n.
bool is_prime(int64_t n) {
    if (n < 2) {
        return false;
    }
    for (int64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// Expected count made odd, then raised by 2 until prime (10 -> 11, 25 -> 29).
int bucket_count_for(int expected_count) {
    // Counts of zero or below start at 1. 1 is odd but not prime, so the loop moves to 3: a tiny
    // or negative expected count gives 3 buckets.
    int64_t n = expected_count < 1 ? 1 : expected_count;
    if (n % 2 == 0) {
        ++n;
    }
    while (!is_prime(n)) {
        n += 2;
    }
    return static_cast<int>(n);
}

// Sum of the key's 4-byte groups read big-endian (a short last group as a number of its own
// bytes), 32-bit wrap-around, modulo the bucket count.
int hash_bucket(const hash_table_struct *table, const char *key) {
    // Bytes are read unsigned, so keys with bytes above 0x7f add positive group values.
    const auto *bytes = reinterpret_cast<const unsigned char *>(key);
    const size_t length = std::strlen(key);
    uint32_t sum = 0;
    // For example, "ABCDE" gives the groups 0x41424344 and 0x45, and their sum is taken modulo the
    // bucket count. The bucket count is always positive, so the result lies in 0 to bucket_count -
    // 1.
    for (size_t i = 0; i < length; i += 4) {
        uint32_t group = 0;
        for (size_t j = i; j < length && j < i + 4; ++j) {
            group = (group << 8) | bytes[j];
        }
        sum += group;
    }
    return static_cast<int>(sum % static_cast<uint32_t>(table->bucket_count));
}

// The key is always the table's own copy made in hashAdd, so it is always freed. The value is
// freed only under canfree.
void free_item(const hash_table_struct *table, hash_item_struct *item) {
    if (table->canfree) {
        std::free(item->value);
    }
    std::free(item->key);
    std::free(item);
}

}  // namespace

// Returns null for a null input or a failed malloc. Callers treat a null result as out of memory.
char *strduplicate(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, text, size);
    }
    return copy;
}

int hashCreate(int expected_count, int debug, hash_table_struct **table) {
    if (table == nullptr) {
        return EINVAL;
    }
    *table = nullptr;
    // This limit is checked before bucket_count_for, so the prime search only starts from counts
    // that pass it.
    if (expected_count > HASH_MAX_EXPECTED_COUNT) {
        errno = ENOMEM;
        vperror("(hashCreate) Error allocating table of %d elements.\nmalloc: ", expected_count);
        return ENOMEM;
    }
    const int bucket_count = bucket_count_for(expected_count);
    // calloc zeroes canfree, non_empty_buckets and longest_chain, so a new table leaves its values
    // to the caller and starts with empty statistics.
    auto *created = static_cast<hash_table_struct *>(std::calloc(1, sizeof(hash_table_struct)));
    auto **buckets = created == nullptr ? nullptr
                                        : static_cast<hash_item_struct **>(std::calloc(
                                              static_cast<size_t>(bucket_count), sizeof(hash_item_struct *)));
    // This one test covers both allocations: when the first calloc fails, buckets is null too, and
    // freeing a null table pointer does nothing.
    if (buckets == nullptr) {
        std::free(created);
        errno = ENOMEM;
        vperror("(hashCreate) Error allocating table of %d elements.\nmalloc: ", bucket_count);
        return ENOMEM;
    }
    created->buckets = buckets;
    created->debug = debug;
    created->bucket_count = bucket_count;
    if (debug) {
        std::printf("(hashCreate) Created hash table %p of %d elements.\n", static_cast<void *>(created),
                    bucket_count);
    }
    *table = created;
    return 0;
}

int hashAdd(hash_table_struct *table, const char *key, void *value) {
    if (table == nullptr) {
        errno = EINVAL;
        vperror("(hashAdd) Hash table not created yet.\n");
        return EINVAL;
    }
    if (key == nullptr) {
        errno = EINVAL;
        vperror("(hashAdd) Null key.\n");
        return EINVAL;
    }
    const int bucket = hash_bucket(table, key);
    // Each chain is kept in ascending strcmp order. The walk stops at the first larger key, and
    // link then points to where the new item belongs, so inserting there keeps the order.
    hash_item_struct **link = &table->buckets[bucket];
    int position = 0;
    for (; *link != nullptr; link = &(*link)->next, ++position) {
        const int order = std::strcmp((*link)->key, key);
        if (order == 0) {
            hash_item_struct *item = *link;
            // The old value is freed only when a different pointer replaces it. Re-adding the same
            // pointer must not free the memory that stays stored.
            if (table->canfree && item->value != value) {
                std::free(item->value);
            }
            item->value = value;
            if (table->debug) {
                std::printf("(hashAdd) Replaced \"%s\":%p in bucket %d.\n", key, value, bucket);
            }
            return 0;
        }
        if (order > 0) {
            break;
        }
    }

    auto *item = static_cast<hash_item_struct *>(std::malloc(sizeof(hash_item_struct)));
    if (item == nullptr) {
        errno = ENOMEM;
        vperror("(hashAdd) Error allocating item for \"%s\":%p.\nmalloc: ", key, value);
        return ENOMEM;
    }
    item->key = strduplicate(key);
    if (item->key == nullptr) {
        // When the key copy fails, the value was never stored, so it stays the caller's even under
        // canfree.
        std::free(item);
        errno = ENOMEM;
        vperror("(hashAdd) Error duplicating key \"%s\".\nstrdup: ", key);
        return ENOMEM;
    }
    item->value = value;
    item->next = *link;
    // This is tested before the item is linked in: an empty head here means this insert makes the
    // bucket non-empty.
    if (table->buckets[bucket] == nullptr) {
        ++table->non_empty_buckets;
    }
    *link = item;

    // The chain is recounted after each insert. longest_chain only ever rises, because hashDelete
    // leaves it unchanged, so it records the longest chain ever reached.
    int chain_length = 0;
    for (const hash_item_struct *walk = table->buckets[bucket]; walk != nullptr; walk = walk->next) {
        ++chain_length;
    }
    if (chain_length > table->longest_chain) {
        table->longest_chain = chain_length;
    }
    if (table->debug) {
        std::printf("(hashAdd) Added \"%s\":%p to bucket %d at position %d.\n", key, value, bucket, position);
    }
    return 0;
}

int hashSearch(hash_table_struct *table, const char *key, void **value) {
    // Cleared first, so on a miss or a null table or key the caller always reads null. A null
    // value pointer makes the call a plain existence test.
    if (value != nullptr) {
        *value = nullptr;
    }
    if (table == nullptr || key == nullptr) {
        return 0;
    }
    const int bucket = hash_bucket(table, key);
    for (const hash_item_struct *item = table->buckets[bucket]; item != nullptr; item = item->next) {
        const int order = std::strcmp(item->key, key);
        if (order == 0) {
            if (value != nullptr) {
                *value = item->value;
            }
            if (table->debug) {
                std::printf("(hashSearch) Found \"%s\":%p in bucket %d.\n", key, item->value, bucket);
            }
            // The result is -1 when found and 0 when not, so it works as a true or false flag in C
            // tests.
            return -1;
        }
        // Because the chain is sorted, a larger key means the wanted key cannot appear further on,
        // so a miss ends early.
        if (order > 0) {
            break;
        }
    }
    if (table->debug) {
        std::printf("(hashSearch) \"%s\" not found.\n", key);
    }
    return 0;
}

int hashDelete(hash_table_struct *table, const char *key) {
    if (table == nullptr) {
        errno = EINVAL;
        vperror("(hashDelete) Hash table not created yet.\n");
        return EINVAL;
    }
    if (key == nullptr) {
        // A null key gives the same -2 as a missing key, not EINVAL.
        return -2;
    }
    const int bucket = hash_bucket(table, key);
    for (hash_item_struct **link = &table->buckets[bucket]; *link != nullptr; link = &(*link)->next) {
        const int order = std::strcmp((*link)->key, key);
        if (order > 0) {
            break;
        }
        if (order == 0) {
            hash_item_struct *item = *link;
            *link = item->next;
            // An empty head after unlinking means the deleted item was the chain's only one.
            if (table->buckets[bucket] == nullptr) {
                --table->non_empty_buckets;
            }
            // The trace is printed before free_item, while the item is still allocated.
            if (table->debug) {
                std::printf("(hashDelete) Deleted \"%s\":%p from bucket %d.\n", key, item->value, bucket);
            }
            free_item(table, item);
            return 0;
        }
    }
    if (table->debug) {
        std::printf("(hashDelete) \"%s\" not found.\n", key);
    }
    return -2;
}

int hashDestroy(hash_table_struct *table) {
    if (table == nullptr) {
        return EINVAL;
    }
    for (int i = 0; i < table->bucket_count; ++i) {
        hash_item_struct *item = table->buckets[i];
        while (item != nullptr) {
            // The next pointer is saved first, because free_item releases the item that holds it.
            hash_item_struct *next = item->next;
            free_item(table, item);
            item = next;
        }
    }
    if (table->debug) {
        std::printf("(hashDestroy) Destroyed hash table %p.\n", static_cast<void *>(table));
    }
    std::free(table->buckets);
    std::free(table);
    return 0;
}

int hashSetCanfree(hash_table_struct *table) {
    if (table == nullptr) {
        return EINVAL;
    }
    // This takes effect for the values already in the table as well as later ones: every later
    // replacement, deletion or destroy frees them.
    table->canfree = 1;
    if (table->debug) {
        std::printf("(hashSetCanfree) Values of %p are freed by the table.\n", static_cast<void *>(table));
    }
    return 0;
}

int hashResetCanfree(hash_table_struct *table) {
    if (table == nullptr) {
        return EINVAL;
    }
    table->canfree = 0;
    if (table->debug) {
        std::printf("(hashResetCanfree) Values of %p are left to the caller.\n", static_cast<void *>(table));
    }
    return 0;
}

int hashDump(FILE *file, const char *header, hash_table_struct *table) {
    if (file == nullptr || table == nullptr) {
        return EINVAL;
    }
    if (header != nullptr) {
        std::fprintf(file, "%s\n", header);
    }
    for (int i = 0; i < table->bucket_count; ++i) {
        if (table->buckets[i] == nullptr) {
            continue;
        }
        std::fprintf(file, "Bucket %d:\n", i);
        // Items are listed in each chain's ascending key order, and empty buckets are skipped.
        for (const hash_item_struct *item = table->buckets[i]; item != nullptr; item = item->next) {
            std::fprintf(file, "    \"%s\": %p\n", item->key, item->value);
        }
    }
    return 0;
}

int hashStatistics(FILE *file, hash_table_struct *table) {
    if (file == nullptr || table == nullptr) {
        return EINVAL;
    }
    // Mean and standard deviation over the non-empty chains: the cost of a successful search.
    long items = 0;
    double sum_of_squares = 0.0;
    for (int i = 0; i < table->bucket_count; ++i) {
        long length = 0;
        for (const hash_item_struct *item = table->buckets[i]; item != nullptr; item = item->next) {
            ++length;
        }
        items += length;
        sum_of_squares += static_cast<double>(length) * static_cast<double>(length);
    }
    const int used = table->non_empty_buckets;
    // Example: chains of 1 and 3 items give items 4 and used 2, so the mean is 2. The sum of
    // squares is 10, the variance is 10/2 - 4 = 1, and the deviation is 1. An empty table reports
    // 0 for both.
    const double mean = used > 0 ? static_cast<double>(items) / used : 0.0;
    const double variance = used > 0 ? sum_of_squares / used - mean * mean : 0.0;
    // Rounding can make the variance a tiny negative number when all chains are equal. The test
    // returns 0 instead of NaN from sqrt.
    const double deviation = variance > 0.0 ? std::sqrt(variance) : 0.0;
    std::fprintf(file,
                 "Buckets: %d, non-empty: %d, items: %ld, longest chain: %d\n"
                 "Chain length (non-empty buckets): mean %.2f, standard deviation %.2f\n",
                 table->bucket_count, used, items, table->longest_chain, mean, deviation);
    return 0;
}
