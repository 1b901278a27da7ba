// Frames, checksum, text header and cipher of the QUELM link, from the server's side.
#include "quelm_protocol.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"

namespace {

// Builds the byte-wise table of a reflected CRC-32 by shifting each index eight times with the
// polynomial. The table has the 255 entries the header gives.
std::array<uint32_t, 255> make_table() {
    std::array<uint32_t, 255> table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

std::vector<uint8_t> aes_ecb(const std::string &key_string, const uint8_t *in, size_t length, bool encrypt) {
    uint8_t key[32] = {};
    // The key string is zero-padded or cut to 32 bytes.
    std::memcpy(key, key_string.data(), key_string.size() < 32 ? key_string.size() : 32);
    // The input is zero-padded up to a multiple of 16, so 20 bytes become 32. With padding
    // switched off, the output has exactly that size.
    const size_t padded = (length + 15) / 16 * 16;
    std::vector<uint8_t> plain(in, in + length);
    plain.resize(padded, 0);
    std::vector<uint8_t> out(padded, 0);
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    int written = 0;
    // If any step fails, the result is an empty vector. An empty input skips the update and
    // returns empty too.
    if (context == nullptr ||
        EVP_CipherInit_ex(context, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1 ||
        (padded > 0 &&
         EVP_CipherUpdate(context, out.data(), &written, plain.data(), static_cast<int>(padded)) != 1)) {
        out.clear();
    }
    EVP_CIPHER_CTX_free(context);
    return out;
}

}  // namespace

uint32_t quelm_checksum(const uint8_t *bytes, size_t count) {
    // Built once, on first use.
    static const std::array<uint32_t, 255> table = make_table();
    uint32_t c = QUELM_CRC_SEED;
    // Masking with 0xFE keeps every index even and at most 254, inside the 255 entries. There is
    // no final inversion, so an empty input returns the seed 111.
    for (size_t i = 0; i < count; ++i)
        c = (c >> 8) ^ table[(c ^ bytes[i]) & 0xFE];
    return c;
}

uint16_t quelm_next_sequence(uint16_t previous) {
    // Sequence numbers run 1 to 32767 and then wrap to 1; a previous value of 0, or one above the
    // maximum, also leads to 1.
    return previous >= QUELM_SEQUENCE_MAXIMUM ? 1 : static_cast<uint16_t>(previous + 1);
}

std::vector<uint8_t> quelm_frame(const std::vector<uint8_t> &payload, uint16_t sequence) {
    std::vector<uint8_t> frame(QUELM_FRAME_HEADER + payload.size());
    // The length field counts the 8-byte header plus the payload, while the checksum covers only
    // the payload.
    put_be16(frame.data(), static_cast<uint16_t>(frame.size()));
    put_be16(frame.data() + 2, sequence);
    put_be32(frame.data() + 4, quelm_checksum(payload.data(), payload.size()));
    if (!payload.empty())
        std::memcpy(frame.data() + QUELM_FRAME_HEADER, payload.data(), payload.size());
    return frame;
}

std::string quelm_header_text(const quelm_header_struct &h) {
    return std::to_string(h.transcode) + "|" + std::to_string(h.session_id) + "|" +
           std::to_string(h.fe_nw_handle) + "|" + std::to_string(h.fe_thread_id) + "|" +
           std::to_string(h.time) + "|" + std::to_string(h.error_code) + "|" + std::to_string(h.body_length) +
           "|";
}

bool quelm_header_parse(const uint8_t *payload, size_t size, quelm_header_struct *header, size_t *length) {
    long values[7];
    size_t at = 0;
    for (long &value : values) {
        // Each field is an optional minus sign and at least one digit, ended by '|', and at most
        // 12 characters including the sign. A missing bar, an empty digit run or running off the
        // end rejects the whole header.
        size_t start = at;
        if (at < size && payload[at] == '-')
            ++at;
        const size_t digits = at;
        while (at < size && payload[at] >= '0' && payload[at] <= '9')
            ++at;
        if (at == digits || at >= size || payload[at] != '|' || at - start > 12)
            return false;
        value = std::strtol(std::string(reinterpret_cast<const char *>(payload) + start, at - start).c_str(),
                            nullptr, 10);
        // Steps over the bar, so *length ends just past the seventh '|'; the casts below cut
        // values wider than each field.
        ++at;
    }
    *header = quelm_header_struct{static_cast<int16_t>(values[0]), static_cast<int32_t>(values[1]),
                                  static_cast<int32_t>(values[2]), static_cast<int32_t>(values[3]),
                                  static_cast<int32_t>(values[4]), static_cast<int16_t>(values[5]),
                                  static_cast<uint16_t>(values[6])};
    *length = at;
    return true;
}

std::vector<uint8_t> quelm_encipher(const std::string &key, const uint8_t *plain, size_t length) {
    return aes_ecb(key, plain, length, true);
}

// Cipher text must be whole 16-byte blocks, otherwise the result is empty.
std::vector<uint8_t> quelm_decipher(const std::string &key, const uint8_t *cipher, size_t length) {
    if (length % 16 != 0)
        return {};
    return aes_ecb(key, cipher, length, false);
}

std::string quelm_decipher_text(const std::string &key, const uint8_t *cipher, size_t length) {
    const std::vector<uint8_t> plain = quelm_decipher(key, cipher, length);
    std::string text(plain.begin(), plain.end());
    // Cuts at the first zero byte, which drops the block padding. With no zero byte the whole
    // deciphered text is kept, and a failed decipher gives "".
    return text.substr(0, text.find('\0'));
}
