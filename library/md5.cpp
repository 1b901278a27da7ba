// MD5 (RFC 1321). No allocation and no state between calls: it runs for every network message.
#include "md5.h"

#include <array>
#include <bit>
#include <cstring>

#include "byte_order.h"

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr std::array<uint32_t, 64> md5_sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr std::array<int, 16> md5_shifts = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

}  // namespace

// Reads the block as sixteen little-endian words, so the digest is the same on any host. It then
// runs 64 steps, sixteen per round, and adds the result into the caller's state, which is how
// blocks chain. Each round has its own mixing function and its own order of words: step 17 (round
// 1) uses word (5*17+1)%16 = 6, step 33 uses (3*33+5)%16 = 8, and step 50 uses (7*50)%16 = 14.
void MD5_transform(uint32_t *state, const uint8_t *block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = get_le32(block + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int word;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                word = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                word = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                word = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                word = (7 * i) % 16;
                break;
        }
        // After each step the four registers shift along one place. Only b takes the new rotated
        // sum. Step 17 rotates by md5_shifts[1*4 + 17%4] = md5_shifts[5] = 9.
        const uint32_t sum = a + f + md5_sines[i] + x[word];
        a = d;
        d = c;
        c = b;
        b = b + std::rotl(sum, md5_shifts[round * 4 + i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5_start(md5_context_struct *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->byte_count = 0;
}

void MD5_feed(md5_context_struct *context, uint8_t byte) {
    // The partial block's fill level is derived from the running count rather than stored. After a
    // full block the next byte lands at index 0 again.
    const auto used = static_cast<size_t>(context->byte_count % MD5_BLOCK_BYTES);
    context->block[used] = byte;
    ++context->byte_count;
    // The block is transformed the moment it fills, so the block never holds 64 unprocessed bytes.
    if (used + 1 == MD5_BLOCK_BYTES) {
        MD5_transform(context->state, context->block);
    }
}

void MD5_stop(md5_context_struct *context, uint8_t *digest) {
    // The bit length is taken before padding changes anything. It is stored as its low and then
    // its high 32 bits.
    const uint64_t bit_count = context->byte_count * 8;
    auto used = static_cast<size_t>(context->byte_count % MD5_BLOCK_BYTES);
    context->block[used++] = 0x80;
    // No room for the 8-byte length: pad out this block and use another.
    if (used > MD5_BLOCK_BYTES - 8) {
        std::memset(context->block + used, 0, MD5_BLOCK_BYTES - used);
        MD5_transform(context->state, context->block);
        used = 0;
    }
    std::memset(context->block + used, 0, MD5_BLOCK_BYTES - 8 - used);
    put_le32(context->block + 56, static_cast<uint32_t>(bit_count));
    put_le32(context->block + 60, static_cast<uint32_t>(bit_count >> 32));
    MD5_transform(context->state, context->block);
    for (int i = 0; i < 4; ++i) {
        put_le32(digest + 4 * i, context->state[i]);
    }
}

int MD5_apply(const uint8_t *data, int length, uint8_t *digest, int mode) {
    // All checks come before any work, so a refused call leaves the digest untouched.
    if (length < 0 || length > MD5_APPLY_MAX_LENGTH || digest == nullptr || (data == nullptr && length > 0)) {
        return MD5_REFUSED;
    }
    md5_context_struct context;
    MD5_start(&context);
    // Whole blocks go straight from the caller's buffer; only the tail is copied.
    int offset = 0;
    for (; length - offset >= MD5_BLOCK_BYTES; offset += MD5_BLOCK_BYTES) {
        MD5_transform(context.state, data + offset);
    }
    if (length > offset) {
        std::memcpy(context.block, data + offset, static_cast<size_t>(length - offset));
    }
    // The count is set once at the end so that MD5_stop finds the tail's length. For 130 bytes,
    // offsets 0 and 64 are transformed directly, 2 bytes are copied, and MD5_stop puts 0x80 at
    // index 2.
    context.byte_count = static_cast<uint64_t>(length);

    uint8_t computed[MD5_DIGEST_BYTES];
    MD5_stop(&context, computed);
    // In compare mode the digest is computed into a local buffer and the caller's 16 bytes are
    // only read.
    if (mode == MD5_MODE_COMPARE) {
        return std::memcmp(computed, digest, MD5_DIGEST_BYTES) == 0 ? MD5_EQUAL : MD5_NOT_EQUAL;
    }
    std::memcpy(digest, computed, MD5_DIGEST_BYTES);
    return MD5_WRITTEN;
}
