// MD5 message digest (RFC 1321): the one-shot MD5_apply that makes and checks the digest of
// every network message and of the market configuration file, and the incremental functions.
#pragma once

#include <cstdint>

constexpr int MD5_DIGEST_BYTES = 16;
constexpr int MD5_BLOCK_BYTES = 64;
// Longest input MD5_apply accepts.
constexpr int MD5_APPLY_MAX_LENGTH = 2048;

// MD5_apply modes and results.
constexpr int MD5_MODE_WRITE = 1;
constexpr int MD5_MODE_COMPARE = 2;
constexpr int MD5_WRITTEN = 1;
constexpr int MD5_EQUAL = 3;
constexpr int MD5_NOT_EQUAL = -2;
constexpr int MD5_REFUSED = -1;

// Running digest: chaining state, bytes fed so far and the partial block.
struct md5_context_struct {
    uint32_t state[4];
    uint64_t byte_count;
    uint8_t block[MD5_BLOCK_BYTES];
};

// Digest of length bytes (0..MD5_APPLY_MAX_LENGTH; anything else gives MD5_REFUSED and touches
// nothing). Mode MD5_MODE_COMPARE compares with the 16 bytes at digest: MD5_EQUAL or
// MD5_NOT_EQUAL. Any other mode writes the 16 digest bytes there and returns MD5_WRITTEN.
int MD5_apply(const uint8_t *data, int length, uint8_t *digest, int mode);

void MD5_start(md5_context_struct *context);
// Adds one byte.
void MD5_feed(md5_context_struct *context, uint8_t byte);
// Pads, writes the 16 digest bytes and leaves the context finished (start it again to reuse it).
void MD5_stop(md5_context_struct *context, uint8_t *digest);
// One 64-byte block into the chaining state.
void MD5_transform(uint32_t *state, const uint8_t *block);
