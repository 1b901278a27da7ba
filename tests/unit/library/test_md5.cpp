// MD5: RFC 1321 vectors, agreement with libcrypto over every accepted length, compare mode.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "md5.h"

namespace {

// Turns each digest byte into two lowercase hex digits, high nibble first, so 0x4e becomes "4e".
// Exactly MD5_DIGEST_BYTES bytes are read, so the caller must pass a buffer that long. Lowercase
// output is what lets it be compared with the expected strings below.
std::string to_hex(const uint8_t *digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < MD5_DIGEST_BYTES; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0xf];
    }
    return text;
}

// Computes the expected digest with libcrypto's one-shot EVP_Digest. The buffer starts at
// EVP_MAX_MD_SIZE because the size is only known after the call; it is then shrunk to the reported
// size, so comparing it with a MD5_DIGEST_BYTES vector also checks the length. EXPECT_EQ is used
// because gtest's ASSERT macros cannot appear in a function that returns a value.
std::vector<uint8_t> reference_md5(const uint8_t *data, size_t length) {
    std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr), 1);
    digest.resize(size);
    return digest;
}

// Feeds the input one byte per MD5_feed call between MD5_start and MD5_stop. This exercises the
// byte-by-byte buffering of partial blocks on a path separate from MD5_apply.
std::vector<uint8_t> incremental_md5(const uint8_t *data, size_t length) {
    md5_context_struct context;
    MD5_start(&context);
    for (size_t i = 0; i < length; ++i) {
        MD5_feed(&context, data[i]);
    }
    std::vector<uint8_t> digest(MD5_DIGEST_BYTES);
    MD5_stop(&context, digest.data());
    return digest;
}

// Deterministic bytes covering every value, not aligned to any block pattern.
std::vector<uint8_t> varied_data(size_t length) {
    std::vector<uint8_t> data(length);
    // A 32-bit xorshift step, keeping the low byte of each state. The seed must be nonzero,
    // because xorshift maps a zero state to zero forever and every byte would then be 0.
    uint32_t state = 2463534242u;
    for (auto &byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    return data;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char *text;
        const char *digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Each vector is checked twice: once through MD5_apply in write mode and once through the
    // incremental path.
    for (const auto &v : vectors) {
        const auto *data = reinterpret_cast<const uint8_t *>(v.text);
        // The length comes from strlen, so the terminating NUL is not hashed and the empty string
        // hashes zero bytes.
        const int length = static_cast<int>(std::strlen(v.text));
        uint8_t digest[MD5_DIGEST_BYTES];
        // ASSERT stops the test here if apply fails, so the comparisons below never read an
        // unwritten digest.
        ASSERT_EQ(MD5_apply(data, length, digest, MD5_MODE_WRITE), MD5_WRITTEN) << v.text;
        EXPECT_EQ(to_hex(digest), v.digest) << v.text;
        EXPECT_EQ(to_hex(incremental_md5(data, static_cast<size_t>(length)).data()), v.digest) << v.text;
    }
}

// Every length MD5_apply accepts, from an odd address so no alignment is assumed.
TEST(Md5, MatchesLibcryptoForEveryLength) {
    // One extra byte is allocated so that data, starting at offset 1, still has
    // MD5_APPLY_MAX_LENGTH readable bytes.
    const std::vector<uint8_t> storage = varied_data(MD5_APPLY_MAX_LENGTH + 1);
    const uint8_t *data = storage.data() + 1;
    // Both 0 and the limit itself are included, so every block-boundary and padding remainder up
    // to the limit is hit.
    for (int length = 0; length <= MD5_APPLY_MAX_LENGTH; ++length) {
        const std::vector<uint8_t> expected = reference_md5(data, static_cast<size_t>(length));
        uint8_t digest[MD5_DIGEST_BYTES];
        ASSERT_EQ(MD5_apply(data, length, digest, MD5_MODE_WRITE), MD5_WRITTEN);
        ASSERT_EQ(std::vector<uint8_t>(digest, digest + MD5_DIGEST_BYTES), expected) << "length " << length;
        ASSERT_EQ(incremental_md5(data, static_cast<size_t>(length)), expected) << "length " << length;
    }
}

// The incremental functions keep a 64-bit count: long inputs still agree.
TEST(Md5, IncrementalMatchesLibcryptoForLongInput) {
    // 1<<20 bytes is 1,048,576 bytes, or 8,388,608 bits. They are fed one call per byte through
    // the incremental functions.
    const std::vector<uint8_t> data = varied_data(1 << 20);
    EXPECT_EQ(incremental_md5(data.data(), data.size()), reference_md5(data.data(), data.size()));
}

TEST(Md5, CompareMode) {
    const std::vector<uint8_t> data = varied_data(300);
    uint8_t digest[MD5_DIGEST_BYTES];
    ASSERT_EQ(MD5_apply(data.data(), 300, digest, MD5_MODE_WRITE), MD5_WRITTEN);
    uint8_t copy[MD5_DIGEST_BYTES];
    // This copy is kept to prove that compare mode leaves the caller's digest buffer untouched.
    std::memcpy(copy, digest, sizeof copy);

    EXPECT_EQ(MD5_apply(data.data(), 300, digest, MD5_MODE_COMPARE), MD5_EQUAL);
    EXPECT_EQ(std::memcmp(copy, digest, sizeof copy), 0) << "compare mode must not write";
    for (int i = 0; i < MD5_DIGEST_BYTES; ++i) {
        // Flips the low bit of one byte at a time, so every one of the MD5_DIGEST_BYTES positions
        // must take part in the comparison. The byte is restored after each check, so the next
        // round starts from the correct digest.
        digest[i] ^= 0x01;
        EXPECT_EQ(MD5_apply(data.data(), 300, digest, MD5_MODE_COMPARE), MD5_NOT_EQUAL) << "byte " << i;
        digest[i] ^= 0x01;
    }
    // Dropping one byte of input changes the digest, so the unchanged stored digest no longer
    // matches.
    EXPECT_EQ(MD5_apply(data.data(), 299, digest, MD5_MODE_COMPARE), MD5_NOT_EQUAL);
    // Any mode other than compare writes.
    uint8_t written[MD5_DIGEST_BYTES] = {};
    EXPECT_EQ(MD5_apply(data.data(), 300, written, 7), MD5_WRITTEN);
    EXPECT_EQ(std::memcmp(copy, written, sizeof copy), 0);
}

TEST(Md5, RefusesLengthsOutsideTheLimit) {
    const std::vector<uint8_t> data = varied_data(MD5_APPLY_MAX_LENGTH + 1);
    uint8_t digest[MD5_DIGEST_BYTES];
    // 0xaa is a sentinel: any write by a refused call would change it, which the loop below
    // catches.
    std::memset(digest, 0xaa, sizeof digest);
    EXPECT_EQ(MD5_apply(data.data(), MD5_APPLY_MAX_LENGTH + 1, digest, MD5_MODE_WRITE), MD5_REFUSED);
    EXPECT_EQ(MD5_apply(data.data(), MD5_APPLY_MAX_LENGTH + 1, digest, MD5_MODE_COMPARE), MD5_REFUSED);
    // Length is an int, so a negative value reaches the function and must also be refused.
    EXPECT_EQ(MD5_apply(data.data(), -1, digest, MD5_MODE_WRITE), MD5_REFUSED);
    for (uint8_t byte : digest) {
        ASSERT_EQ(byte, 0xaa);
    }
    // The limit is inclusive: exactly MD5_APPLY_MAX_LENGTH bytes is accepted.
    EXPECT_EQ(MD5_apply(data.data(), MD5_APPLY_MAX_LENGTH, digest, MD5_MODE_WRITE), MD5_WRITTEN);
}

}  // namespace
