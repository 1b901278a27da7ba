// The two header forms of every exchange message: the untrimmed header of the
// client port and the FIX side, and the trimmed header that the header converters make for the
// host link. Offsets are bytes from the start of the message; every integer is big-endian.
#pragma once

#include <cstdint>

// Untrimmed header, 4-byte user ids (40 bytes).
constexpr uint16_t UNTRIMMED_TRADER_ID_OFFSET = 0;
constexpr uint16_t UNTRIMMED_LOG_TIME_OFFSET = 4;
constexpr uint16_t UNTRIMMED_ALPHA_CHAR_OFFSET = 8;
constexpr uint16_t UNTRIMMED_TRANSCODE_OFFSET = 10;
constexpr uint16_t UNTRIMMED_ERROR_CODE_OFFSET = 12;
constexpr uint16_t UNTRIMMED_TIME_STAMP_1_OFFSET = 14;
constexpr uint16_t UNTRIMMED_TIME_STAMP_2_OFFSET = 22;
constexpr uint16_t UNTRIMMED_TIME_STAMP_3_OFFSET = 30;
constexpr uint16_t UNTRIMMED_MESSAGE_LENGTH_OFFSET = 38;
constexpr uint16_t UNTRIMMED_HEADER_SIZE = 40;
static_assert(UNTRIMMED_MESSAGE_LENGTH_OFFSET + 2 == UNTRIMMED_HEADER_SIZE, "untrimmed header");

// Untrimmed header, 2-byte user ids (38 bytes): every field after the trader id 2 bytes earlier.
constexpr uint16_t SHORT_UNTRIMMED_TRADER_ID_OFFSET = 0;
constexpr uint16_t SHORT_UNTRIMMED_LOG_TIME_OFFSET = 2;
constexpr uint16_t SHORT_UNTRIMMED_ALPHA_CHAR_OFFSET = 6;
constexpr uint16_t SHORT_UNTRIMMED_TRANSCODE_OFFSET = 8;
constexpr uint16_t SHORT_UNTRIMMED_ERROR_CODE_OFFSET = 10;
constexpr uint16_t SHORT_UNTRIMMED_TIME_STAMP_1_OFFSET = 12;
constexpr uint16_t SHORT_UNTRIMMED_TIME_STAMP_2_OFFSET = 20;
constexpr uint16_t SHORT_UNTRIMMED_TIME_STAMP_3_OFFSET = 28;
constexpr uint16_t SHORT_UNTRIMMED_MESSAGE_LENGTH_OFFSET = 36;
constexpr uint16_t SHORT_UNTRIMMED_HEADER_SIZE = 38;
static_assert(SHORT_UNTRIMMED_MESSAGE_LENGTH_OFFSET + 2 == SHORT_UNTRIMMED_HEADER_SIZE,
              "short untrimmed header");

// Trimmed header of the header converters, 4-byte user ids (40 bytes, body at 40).
constexpr uint16_t TRIMMED_TRANSCODE_OFFSET = 0;
constexpr uint16_t TRIMMED_LOG_TIME_OFFSET = 2;
constexpr uint16_t TRIMMED_ALPHA_CHAR_OFFSET = 6;
constexpr uint16_t TRIMMED_TRADER_ID_OFFSET = 8;
constexpr uint16_t TRIMMED_ERROR_CODE_OFFSET = 12;
constexpr uint16_t TRIMMED_TIME_STAMP_1_OFFSET = 14;
constexpr uint16_t TRIMMED_TIME_STAMP_2_OFFSET = 22;
constexpr uint16_t TRIMMED_TIME_STAMP_3_OFFSET = 30;
constexpr uint16_t TRIMMED_MESSAGE_LENGTH_OFFSET = 38;
constexpr uint16_t TRIMMED_HEADER_SIZE = 40;
static_assert(TRIMMED_HEADER_SIZE == UNTRIMMED_HEADER_SIZE, "both long forms have one header size");

// Trimmed header of the header converters, 2-byte user ids (38 bytes, body at 38).
constexpr uint16_t SHORT_TRIMMED_TRANSCODE_OFFSET = 0;
constexpr uint16_t SHORT_TRIMMED_LOG_TIME_OFFSET = 2;
constexpr uint16_t SHORT_TRIMMED_ALPHA_CHAR_OFFSET = 6;
constexpr uint16_t SHORT_TRIMMED_TRADER_ID_OFFSET = 8;
constexpr uint16_t SHORT_TRIMMED_ERROR_CODE_OFFSET = 10;
constexpr uint16_t SHORT_TRIMMED_TIME_STAMP_1_OFFSET = 12;
constexpr uint16_t SHORT_TRIMMED_TIME_STAMP_2_OFFSET = 20;
constexpr uint16_t SHORT_TRIMMED_TIME_STAMP_3_OFFSET = 28;
constexpr uint16_t SHORT_TRIMMED_MESSAGE_LENGTH_OFFSET = 36;
constexpr uint16_t SHORT_TRIMMED_HEADER_SIZE = 38;
static_assert(SHORT_TRIMMED_HEADER_SIZE == SHORT_UNTRIMMED_HEADER_SIZE,
              "both short forms have one header size");

// Header of the interactive compression response 7777, long set (16 bytes).
constexpr uint16_t COMPRESSION_UNTRIMMED_TRADER_ID_OFFSET = 0;
constexpr uint16_t COMPRESSION_UNTRIMMED_LOG_TIME_OFFSET = 4;
constexpr uint16_t COMPRESSION_UNTRIMMED_ALPHA_CHAR_OFFSET = 8;
constexpr uint16_t COMPRESSION_UNTRIMMED_TRANSCODE_OFFSET = 10;
constexpr uint16_t COMPRESSION_TRIMMED_TRANSCODE_OFFSET = 0;
constexpr uint16_t COMPRESSION_TRIMMED_LOG_TIME_OFFSET = 2;
constexpr uint16_t COMPRESSION_TRIMMED_ALPHA_CHAR_OFFSET = 6;
constexpr uint16_t COMPRESSION_TRIMMED_TRADER_ID_OFFSET = 8;
constexpr uint16_t COMPRESSION_MESSAGE_LENGTH_OFFSET = 12;  // in both forms
constexpr uint16_t COMPRESSION_HEADER_SIZE = 16;

// Short set: bytes 0-1 and 8-9 change places, the length sits at 10 in both forms; the header
// this codec needs is the 12 bytes up to and including the length.
constexpr uint16_t SHORT_COMPRESSION_MESSAGE_LENGTH_OFFSET = 10;
constexpr uint16_t SHORT_COMPRESSION_HEADER_SIZE = 12;

// A trimmed transcode is the untrimmed one plus this (2000 becomes 20000).
constexpr int TRIMMED_TRANSCODE_DISTANCE = 18000;

// The longest untrimmed message: 2047 bytes of a client frame less its 22-byte network header.
constexpr uint16_t MAX_UNTRIMMED_MESSAGE_LENGTH = 2025;
