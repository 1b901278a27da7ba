// String-keyed hash table: an odd prime number of buckets, each an ordered chain of items
// holding a copy of the key and a caller's value pointer. Errors are reported through vperror.
#pragma once

#include <cstdio>

struct hash_item_struct {
    char *key;  // own copy
    void *value;
    hash_item_struct *next;
};

struct hash_table_struct {
    int debug;                   // non-zero: every operation prints a line on standard output
    int canfree;                 // non-zero: values are freed on replacement, deletion and destruction
    int bucket_count;            // odd prime
    int non_empty_buckets;       // buckets holding at least one item
    int longest_chain;           // longest chain seen so far
    hash_item_struct **buckets;  // chains in ascending key order
};

// Largest expected count hashCreate accepts; above it the allocation is refused (ENOMEM).
constexpr int HASH_MAX_EXPECTED_COUNT = 1 << 24;

// 0 with *table set, or the errno of the failed allocation (*table null).
int hashCreate(int expected_count, int debug, hash_table_struct **table);
// 0 when added or replaced; EINVAL for a null table or key; else the errno of a failed allocation.
int hashAdd(hash_table_struct *table, const char *key, void *value);
// -1 when found (*value set), 0 when not (*value null).
int hashSearch(hash_table_struct *table, const char *key, void **value);
// 0 when deleted, -2 when not found, EINVAL for a null table.
int hashDelete(hash_table_struct *table, const char *key);
// Frees every item, key, value (when canfree) and the table. 0; EINVAL for a null table.
int hashDestroy(hash_table_struct *table);
// Set and clear canfree. 0; EINVAL for a null table.
int hashSetCanfree(hash_table_struct *table);
int hashResetCanfree(hash_table_struct *table);
// Prints the header and every non-empty chain. 0; EINVAL for a null file or table.
int hashDump(FILE *file, const char *header, hash_table_struct *table);
// Prints bucket counts and the mean and standard deviation of the chain lengths. 0; EINVAL for
// a null file or table.
int hashStatistics(FILE *file, hash_table_struct *table);
// malloc'ed copy of text (free it with free); null for null text or when memory runs out.
char *strduplicate(const char *text);
