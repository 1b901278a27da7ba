// The QUELM link as the monitoring server sees it, written from the protocol: frames (big-endian
// length, sequence number 1 to 32767 then 1, checksum of the payload), the checksum (CRC-32 table
// of 255 reflected entries, seed 111, index mask 0xFE, no inversion), the "|"-separated text
// header, and AES-256 in ECB form over zero-padded blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int QUELM_FRAME_HEADER = 8;
constexpr int QUELM_FRAME_MAXIMUM = 2047;
constexpr uint32_t QUELM_CRC_SEED = 111;
constexpr int QUELM_SEQUENCE_MAXIMUM = 32767;

// Checksum of bytes as the link computes it.
uint32_t quelm_checksum(const uint8_t *bytes, size_t count);
// Next sequence number after previous (1 after 32767 and after 0).
uint16_t quelm_next_sequence(uint16_t previous);
// A whole frame around payload.
std::vector<uint8_t> quelm_frame(const std::vector<uint8_t> &payload, uint16_t sequence);

struct quelm_header_struct {
    int16_t transcode;
    int32_t session_id;
    int32_t fe_nw_handle;
    int32_t fe_thread_id;
    int32_t time;
    int16_t error_code;
    uint16_t body_length;
};

// Header text "%d|%d|%d|%d|%d|%d|%u|".
std::string quelm_header_text(const quelm_header_struct &header);
// Reads the seven fields at the start of payload; false when they are not all there. *length:
// the header's bytes.
bool quelm_header_parse(const uint8_t *payload, size_t size, quelm_header_struct *header, size_t *length);

// AES-256-ECB of the zero-padded plain text with the key string's first 32 characters.
std::vector<uint8_t> quelm_encipher(const std::string &key, const uint8_t *plain, size_t length);
std::vector<uint8_t> quelm_decipher(const std::string &key, const uint8_t *cipher, size_t length);
// The deciphered bytes up to the first zero byte.
std::string quelm_decipher_text(const std::string &key, const uint8_t *cipher, size_t length);
