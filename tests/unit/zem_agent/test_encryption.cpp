// AES-256 of the QUELM logon, market list, logon answer and session file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "agent_test_support.h"
#include "ki_status.h"
#include "zem_agent_processor/encryption_util.h"

namespace {

using agent_test::bytes_of;
using agent_test::from_hex;

constexpr const char *KEY = "QUELMSENDKEY0123456789ABCDEFGHIJKLMNOP";

// Fills the output with 0xAA so bytes the call leaves unwritten stay visible, and starts the
// length at -1. Any status other than KI_SUCCESS gives an empty vector, which the tests read as
// "refused". Otherwise the vector is cut to the reported length.
std::vector<uint8_t> encipher(const std::string &plain, const char *key = KEY, int size = 2048) {
    std::vector<uint8_t> out(static_cast<size_t>(size), 0xAA);
    int length = -1;
    if (encrypt_write_to_string(out.data(), size, reinterpret_cast<const uint8_t *>(plain.data()),
                                static_cast<int>(plain.size()), key, &length) != KI_SUCCESS) {
        return {};
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

// The key is the bytes 0, 1, …, 31. One 16-byte block is enciphered against a known answer, then
// deciphered back to the plain text.
TEST(Encryption, Fips197Aes256Vector) {
    uint8_t key[ENCRYPTION_KEY_SIZE];
    for (int i = 0; i < ENCRYPTION_KEY_SIZE; ++i)
        key[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> plain = from_hex("00112233445566778899aabbccddeeff");
    uint8_t out[16];
    // The flag chooses the direction: true enciphers, and false deciphers in the second call. The
    // last argument counts 16-byte blocks, not bytes.
    ASSERT_TRUE(encryption_ecb_blocks(key, true, plain.data(), out, 1));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), from_hex("8ea2b7ca516745bfeafc49904b496089"));
    uint8_t back[16];
    ASSERT_TRUE(encryption_ecb_blocks(key, false, out, back, 1));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), plain);
}

// "ABC" gives 41 42 43 followed by zeros up to key[31]. A shorter string is zero-padded, not
// repeated.
TEST(Encryption, KeyIsTheFirst32CharactersZeroPadded) {
    uint8_t key[ENCRYPTION_KEY_SIZE];
    encryption_key_from_string("ABC", key);
    EXPECT_EQ(std::vector<uint8_t>(key, key + 4), (std::vector<uint8_t>{'A', 'B', 'C', 0}));
    EXPECT_EQ(key[31], 0);
    // Two key strings that differ only after their 32nd character encipher alike.
    EXPECT_EQ(encipher("text", "QUELMSENDKEY0123456789ABCDEFGHIJ-one"),
              encipher("text", "QUELMSENDKEY0123456789ABCDEFGHIJ-two"));
    // Changing only the 32nd character changes the result, so that character still counts toward
    // the key.
    EXPECT_NE(encipher("text", "QUELMSENDKEY0123456789ABCDEFGHIX"), encipher("text", KEY));
}

TEST(Encryption, LogonStringWithTheTestKey) {
    // "-1|10106|" and seven zero bytes, with the key "QUELMSENDKEY0123456789ABCDEFGHIJ".
    EXPECT_EQ(encipher("-1|10106|"), from_hex("480c7ccb812ac6848141bfd58a155166"));
}

// The output is rounded up to whole 16-byte blocks: 9 → 16, and 17 → 32. A length already on a
// block boundary gains no extra block, so 16 → 16.
TEST(Encryption, LengthsAndBufferBounds) {
    EXPECT_EQ(encipher(std::string(9, 'x')).size(), 16u);
    EXPECT_EQ(encipher(std::string(16, 'x')).size(), 16u);
    EXPECT_EQ(encipher(std::string(17, 'x')).size(), 32u);
    EXPECT_EQ(encipher(std::string(2031, 'x')).size(), 2032u);
    EXPECT_TRUE(encipher(std::string(2032, 'x')).empty());  // refused: 2032 + 32 > 2048

    // An empty input clears the buffer and gives length 0.
    std::vector<uint8_t> out(64, 0xAA);
    int length = -1;
    // A null input with length 0 is accepted. The whole 64-byte buffer is zeroed, not just the
    // bytes up to the length.
    ASSERT_EQ(encrypt_write_to_string(out.data(), 64, nullptr, 0, KEY, &length), KI_SUCCESS);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0));

    // A refused decipherment writes nothing.
    std::vector<uint8_t> plain(64, 0xAA);
    const std::vector<uint8_t> cipher = encipher(std::string(20, 'y'));
    // A length of 15 or 17 is no whole number of blocks, and 32 bytes of cipher do not fit a
    // 16-byte buffer. Each is refused before a byte is written, as the untouched 0xAA buffer
    // shows.
    EXPECT_EQ(decrypt_get_from_string(plain.data(), 64, cipher.data(), 15, KEY), KI_ERROR);
    EXPECT_EQ(decrypt_get_from_string(plain.data(), 64, cipher.data(), 17, KEY), KI_ERROR);
    EXPECT_EQ(decrypt_get_from_string(plain.data(), 16, cipher.data(), 32, KEY), KI_ERROR);
    EXPECT_EQ(plain, std::vector<uint8_t>(64, 0xAA));
    // A zero length succeeds and zeroes the whole buffer.
    ASSERT_EQ(decrypt_get_from_string(plain.data(), 64, cipher.data(), 0, KEY), KI_SUCCESS);
    EXPECT_EQ(plain, std::vector<uint8_t>(64, 0));
}

// The 27 characters encipher to two blocks. Deciphering into 48 bytes gives the text, then zeros
// to the end of the buffer. The padding is kept as zero bytes and not stripped, and the bytes past
// the cipher are cleared too.
TEST(Encryption, RoundTripKeepsTheZeroPadding) {
    const std::string text = "2|0|12|12345|127.0.0.1|7.5|";
    const std::vector<uint8_t> cipher = encipher(text);
    ASSERT_EQ(cipher.size(), 32u);
    std::vector<uint8_t> plain(48, 0xAA);
    ASSERT_EQ(decrypt_get_from_string(plain.data(), 48, cipher.data(), 32, KEY), KI_SUCCESS);
    std::vector<uint8_t> expected = bytes_of(text);
    expected.resize(48, 0);
    EXPECT_EQ(plain, expected);
}

class EncryptionFile : public agent_test::AgentDir {};

// With umask 0 the resulting mode cannot come from the umask. The old 100 bytes are truncated to
// one 16-byte block. That block equals encipher("4711"), so the file holds bare cipher blocks with
// no header.
TEST_F(EncryptionFile, SessionFileIsPrivateWholeBlocksOnly) {
    const std::string file = path("zem_agent_session.dat");
    // An existing, world-writable file is emptied and narrowed, whatever the umask.
    agent_test::write_file(file, std::string(100, 'z'));
    chmod(file.c_str(), 0666);
    const mode_t old_mask = umask(0);
    ASSERT_EQ(encrypt_write_to_file(file.c_str(), bytes_of("4711").data(), 4, KEY), KI_SUCCESS);
    umask(old_mask);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 16);
    const std::string written = agent_test::read_file(file);
    EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.end()), encipher("4711"));

    // Trailing bytes that make no whole block are ignored.
    agent_test::write_file(file, agent_test::read_file(file) + "1234");
    uint8_t plain[32] = {};
    ASSERT_EQ(decrypt_get_from_file(file.c_str(), plain, sizeof plain, KEY), KI_SUCCESS);
    // The zero padding ends the string right after "4711".
    EXPECT_STREQ(reinterpret_cast<const char *>(plain), "4711");

    // More whole blocks than the buffer holds: refused.
    EXPECT_EQ(decrypt_get_from_file(file.c_str(), plain, 8, KEY), KI_ERROR);
    EXPECT_EQ(decrypt_get_from_file(path("missing").c_str(), plain, sizeof plain, KEY), KI_ERROR);
}

// A session-file name that is a symbolic link is refused both for writing and for reading. The
// write prints "File write error" with no newline, and the link's target keeps its content.
TEST_F(EncryptionFile, SymbolicLinksAreNotFollowed) {
    const std::string target = path("target");
    agent_test::write_file(target, "keep");
    const std::string link = path("zem_agent_session.dat");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(encrypt_write_to_file(link.c_str(), bytes_of("1").data(), 1, KEY), KI_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File write error");
    EXPECT_EQ(agent_test::read_file(target), "keep");
    uint8_t plain[32] = {};
    EXPECT_EQ(decrypt_get_from_file(link.c_str(), plain, sizeof plain, KEY), KI_ERROR);
}

}  // namespace
