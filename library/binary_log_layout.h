// Layout of the binary request and response logs: an 8-byte file header, then records of a
// 102-byte record header and the logged message data. All integers little-endian, no padding.
// Written by the gateway's loggers, read by the agent's analysis.
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_order.h"
#include "ki_status.h"

// ---- File header: the container's monotonic reference stamp.
constexpr std::size_t BLFH_SECONDS = 0;      // i32
constexpr std::size_t BLFH_NANOSECONDS = 4;  // i32
// The first record header starts right after these 8 bytes, at file offset 8.
constexpr std::size_t BINARY_LOG_FILE_HEADER_SIZE = 8;
// If a field is added to the file header, this assert fails until the size constant is raised to
// match.
static_assert(BLFH_NANOSECONDS + 4 == BINARY_LOG_FILE_HEADER_SIZE, "file header size");

// ---- Record header.
constexpr std::size_t BLRH_LENGTH = 0;                      // u16: data length + header size
constexpr std::size_t BLRH_SOURCE = 2;                      // u16: 0 client, 1 FIX, 3 host
constexpr std::size_t BLRH_FLAGS = 4;                       // u16: message flags
constexpr std::size_t BLRH_SEQUENCE_NUMBER = 6;             // u32
// Five u32 slots take 20 bytes (offsets 10, 14, 18, 22 and 26), so the next array starts at 10 +
// 20 = 30.
constexpr std::size_t BLRH_PACKET_SEQUENCE_NUMBERS = 10;    // u32[5]
constexpr std::size_t BLRH_PACKET_MESSAGE_TYPES = 30;       // u32[5]
// Each time pair below is a u32 second plus a u16 millisecond, 6 bytes in all. Each monotonic
// stamp is two i32 values, 8 bytes in all. That is why the offsets step by 4, 2, 4 and 4.
constexpr std::size_t BLRH_LOG_SECONDS = 50;                // u32, reference clock
constexpr std::size_t BLRH_LOG_MILLISECONDS = 54;           // u16
constexpr std::size_t BLRH_LOG_STAMP_SECONDS = 56;          // i32, monotonic
constexpr std::size_t BLRH_LOG_STAMP_NANOSECONDS = 60;      // i32
constexpr std::size_t BLRH_ARRIVAL_SECONDS = 64;            // u32, reference clock
constexpr std::size_t BLRH_ARRIVAL_MILLISECONDS = 68;       // u16
constexpr std::size_t BLRH_ARRIVAL_STAMP_SECONDS = 70;      // i32, monotonic
constexpr std::size_t BLRH_ARRIVAL_STAMP_NANOSECONDS = 74;  // i32
constexpr std::size_t BLRH_TWS_INDEX = 78;                  // u16
constexpr std::size_t BLRH_TWS_NW_HANDLE = 80;              // u32
constexpr std::size_t BLRH_LINK_INDEX = 84;                 // u16
constexpr std::size_t BLRH_TH_NW_HANDLE = 86;               // u32
constexpr std::size_t BLRH_CALLER_TICK_SECONDS = 90;        // u32, reference clock
constexpr std::size_t BLRH_COUNT = 94;                      // u16
constexpr std::size_t BLRH_MESSAGE_TYPE = 96;               // u16
constexpr std::size_t BLRH_VALUE = 98;                      // u32
// This is the last field's offset plus its width: 98 + 4 = 102.
constexpr std::size_t BINARY_LOG_RECORD_HEADER_SIZE = 102;

// This count sets both array lengths and both encode and decode loops. Adding one slot shifts
// every offset from 30 on by 4 bytes, and from 50 on by 8 bytes. The asserts below fail until the
// constants are moved.
constexpr int BINARY_LOG_PACKET_SLOTS = 5;
// Largest data part of a record: the message data area.
constexpr std::size_t BINARY_LOG_MAX_DATA_SIZE = 2048;
// 102 + 2048 = 2150 bytes. Decode uses this as the largest record length it accepts.
constexpr std::size_t BINARY_LOG_MAX_RECORD_SIZE = BINARY_LOG_RECORD_HEADER_SIZE + BINARY_LOG_MAX_DATA_SIZE;

// Each assert checks that a field starts exactly where the one before it ends, using the widths in
// the trailing comments. A mistyped offset or width stops the build instead of silently shifting
// the file format.
static_assert(BLRH_SOURCE == BLRH_LENGTH + 2, "record header layout");
static_assert(BLRH_FLAGS == BLRH_SOURCE + 2, "record header layout");
static_assert(BLRH_SEQUENCE_NUMBER == BLRH_FLAGS + 2, "record header layout");
static_assert(BLRH_PACKET_SEQUENCE_NUMBERS == BLRH_SEQUENCE_NUMBER + 4, "record header layout");
static_assert(BLRH_PACKET_MESSAGE_TYPES == BLRH_PACKET_SEQUENCE_NUMBERS + 4 * BINARY_LOG_PACKET_SLOTS,
              "record header layout");
static_assert(BLRH_LOG_SECONDS == BLRH_PACKET_MESSAGE_TYPES + 4 * BINARY_LOG_PACKET_SLOTS,
              "record header layout");
static_assert(BLRH_LOG_MILLISECONDS == BLRH_LOG_SECONDS + 4, "record header layout");
static_assert(BLRH_LOG_STAMP_SECONDS == BLRH_LOG_MILLISECONDS + 2, "record header layout");
static_assert(BLRH_LOG_STAMP_NANOSECONDS == BLRH_LOG_STAMP_SECONDS + 4, "record header layout");
static_assert(BLRH_ARRIVAL_SECONDS == BLRH_LOG_STAMP_NANOSECONDS + 4, "record header layout");
static_assert(BLRH_ARRIVAL_MILLISECONDS == BLRH_ARRIVAL_SECONDS + 4, "record header layout");
static_assert(BLRH_ARRIVAL_STAMP_SECONDS == BLRH_ARRIVAL_MILLISECONDS + 2, "record header layout");
static_assert(BLRH_ARRIVAL_STAMP_NANOSECONDS == BLRH_ARRIVAL_STAMP_SECONDS + 4, "record header layout");
static_assert(BLRH_TWS_INDEX == BLRH_ARRIVAL_STAMP_NANOSECONDS + 4, "record header layout");
static_assert(BLRH_TWS_NW_HANDLE == BLRH_TWS_INDEX + 2, "record header layout");
static_assert(BLRH_LINK_INDEX == BLRH_TWS_NW_HANDLE + 4, "record header layout");
static_assert(BLRH_TH_NW_HANDLE == BLRH_LINK_INDEX + 2, "record header layout");
static_assert(BLRH_CALLER_TICK_SECONDS == BLRH_TH_NW_HANDLE + 4, "record header layout");
static_assert(BLRH_COUNT == BLRH_CALLER_TICK_SECONDS + 4, "record header layout");
static_assert(BLRH_MESSAGE_TYPE == BLRH_COUNT + 2, "record header layout");
static_assert(BLRH_VALUE == BLRH_MESSAGE_TYPE + 2, "record header layout");
static_assert(BLRH_VALUE + 4 == BINARY_LOG_RECORD_HEADER_SIZE, "record header size");
// 2150 is below 65535, so every valid record length can be stored in the u16 length field.
static_assert(BINARY_LOG_MAX_RECORD_SIZE <= 0xffff, "record length must fit its u16 field");

// This is the in-memory form only. The file bytes are always produced by the encode and decode
// functions below, never by copying this struct.
struct binary_log_file_header_struct {
    int32_t seconds;
    int32_t nanoseconds;
};

// Members follow the file order, but the compiler pads them, for example between flags and
// sequence_number. So sizeof this struct is not 102, and the struct must never be written to or
// read from a file whole. The functions below map it field by field.
struct binary_log_record_header_struct {
    uint16_t length;
    uint16_t source;
    uint16_t flags;
    uint32_t sequence_number;
    uint32_t packet_sequence_numbers[BINARY_LOG_PACKET_SLOTS];
    uint32_t packet_message_types[BINARY_LOG_PACKET_SLOTS];
    uint32_t log_seconds;
    uint16_t log_milliseconds;
    int32_t log_stamp_seconds;
    int32_t log_stamp_nanoseconds;
    uint32_t arrival_seconds;
    uint16_t arrival_milliseconds;
    int32_t arrival_stamp_seconds;
    int32_t arrival_stamp_nanoseconds;
    uint16_t tws_index;
    uint32_t tws_nw_handle;
    uint16_t link_index;
    uint32_t th_nw_handle;
    uint32_t caller_tick_seconds;
    uint16_t count;
    uint16_t message_type;
    uint32_t value;
};

// Writes the 8 header bytes at out.
inline void binary_log_file_header_encode(uint8_t *out, const binary_log_file_header_struct &header) {
    // The casts keep the two's-complement bit pattern, so -1 is written as ff ff ff ff and decode
    // turns it back into -1.
    put_le32(out + BLFH_SECONDS, static_cast<uint32_t>(header.seconds));
    put_le32(out + BLFH_NANOSECONDS, static_cast<uint32_t>(header.nanoseconds));
}

// KI_SUCCESS, or KI_INCOMPLETE when fewer than 8 bytes are given.
inline int binary_log_file_header_decode(const uint8_t *in, std::size_t size,
                                         binary_log_file_header_struct *header) {
    // A null pointer is reported the same way as a short buffer, and *header is left unchanged. A
    // reader can then wait for more bytes and try again.
    if (in == nullptr || size < BINARY_LOG_FILE_HEADER_SIZE)
        return KI_INCOMPLETE;
    header->seconds = static_cast<int32_t>(get_le32(in + BLFH_SECONDS));
    header->nanoseconds = static_cast<int32_t>(get_le32(in + BLFH_NANOSECONDS));
    return KI_SUCCESS;
}

// Writes the 102 header bytes at out.
inline void binary_log_record_header_encode(uint8_t *out, const binary_log_record_header_struct &header) {
    // Length is written as given, with no check against the data. The caller must set it to the
    // data bytes plus 102. For example, 48 data bytes give 150.
    put_le16(out + BLRH_LENGTH, header.length);
    put_le16(out + BLRH_SOURCE, header.source);
    put_le16(out + BLRH_FLAGS, header.flags);
    put_le32(out + BLRH_SEQUENCE_NUMBER, header.sequence_number);
    // A single loop fills both arrays. Slot i goes to 10 + 4i and 30 + 4i, so slot 4 lands at 26
    // and 46.
    for (int i = 0; i < BINARY_LOG_PACKET_SLOTS; ++i) {
        put_le32(out + BLRH_PACKET_SEQUENCE_NUMBERS + 4 * i, header.packet_sequence_numbers[i]);
        put_le32(out + BLRH_PACKET_MESSAGE_TYPES + 4 * i, header.packet_message_types[i]);
    }
    put_le32(out + BLRH_LOG_SECONDS, header.log_seconds);
    put_le16(out + BLRH_LOG_MILLISECONDS, header.log_milliseconds);
    // The monotonic stamps are signed, so they go through the same bit-preserving cast as the file
    // header fields.
    put_le32(out + BLRH_LOG_STAMP_SECONDS, static_cast<uint32_t>(header.log_stamp_seconds));
    put_le32(out + BLRH_LOG_STAMP_NANOSECONDS, static_cast<uint32_t>(header.log_stamp_nanoseconds));
    put_le32(out + BLRH_ARRIVAL_SECONDS, header.arrival_seconds);
    put_le16(out + BLRH_ARRIVAL_MILLISECONDS, header.arrival_milliseconds);
    put_le32(out + BLRH_ARRIVAL_STAMP_SECONDS, static_cast<uint32_t>(header.arrival_stamp_seconds));
    put_le32(out + BLRH_ARRIVAL_STAMP_NANOSECONDS, static_cast<uint32_t>(header.arrival_stamp_nanoseconds));
    put_le16(out + BLRH_TWS_INDEX, header.tws_index);
    put_le32(out + BLRH_TWS_NW_HANDLE, header.tws_nw_handle);
    put_le16(out + BLRH_LINK_INDEX, header.link_index);
    put_le32(out + BLRH_TH_NW_HANDLE, header.th_nw_handle);
    put_le32(out + BLRH_CALLER_TICK_SECONDS, header.caller_tick_seconds);
    put_le16(out + BLRH_COUNT, header.count);
    put_le16(out + BLRH_MESSAGE_TYPE, header.message_type);
    put_le32(out + BLRH_VALUE, header.value);
}

// KI_SUCCESS; KI_INCOMPLETE when fewer than 102 bytes are given; KI_INVALID_MESSAGE (fields
// decoded) when the record length is below the header size or its data exceeds the data area.
inline int binary_log_record_header_decode(const uint8_t *in, std::size_t size,
                                           binary_log_record_header_struct *header) {
    // Only the 102 header bytes need to be present. Whether the record's data bytes follow in the
    // buffer is left for the caller to check.
    if (in == nullptr || size < BINARY_LOG_RECORD_HEADER_SIZE)
        return KI_INCOMPLETE;
    // Every field is decoded before the length check. So even on KI_INVALID_MESSAGE the caller
    // gets a complete header it can log or use to skip the record.
    header->length = get_le16(in + BLRH_LENGTH);
    header->source = get_le16(in + BLRH_SOURCE);
    header->flags = get_le16(in + BLRH_FLAGS);
    header->sequence_number = get_le32(in + BLRH_SEQUENCE_NUMBER);
    for (int i = 0; i < BINARY_LOG_PACKET_SLOTS; ++i) {
        header->packet_sequence_numbers[i] = get_le32(in + BLRH_PACKET_SEQUENCE_NUMBERS + 4 * i);
        header->packet_message_types[i] = get_le32(in + BLRH_PACKET_MESSAGE_TYPES + 4 * i);
    }
    header->log_seconds = get_le32(in + BLRH_LOG_SECONDS);
    header->log_milliseconds = get_le16(in + BLRH_LOG_MILLISECONDS);
    header->log_stamp_seconds = static_cast<int32_t>(get_le32(in + BLRH_LOG_STAMP_SECONDS));
    header->log_stamp_nanoseconds = static_cast<int32_t>(get_le32(in + BLRH_LOG_STAMP_NANOSECONDS));
    header->arrival_seconds = get_le32(in + BLRH_ARRIVAL_SECONDS);
    header->arrival_milliseconds = get_le16(in + BLRH_ARRIVAL_MILLISECONDS);
    header->arrival_stamp_seconds = static_cast<int32_t>(get_le32(in + BLRH_ARRIVAL_STAMP_SECONDS));
    header->arrival_stamp_nanoseconds = static_cast<int32_t>(get_le32(in + BLRH_ARRIVAL_STAMP_NANOSECONDS));
    header->tws_index = get_le16(in + BLRH_TWS_INDEX);
    header->tws_nw_handle = get_le32(in + BLRH_TWS_NW_HANDLE);
    header->link_index = get_le16(in + BLRH_LINK_INDEX);
    header->th_nw_handle = get_le32(in + BLRH_TH_NW_HANDLE);
    header->caller_tick_seconds = get_le32(in + BLRH_CALLER_TICK_SECONDS);
    header->count = get_le16(in + BLRH_COUNT);
    header->message_type = get_le16(in + BLRH_MESSAGE_TYPE);
    header->value = get_le32(in + BLRH_VALUE);
    // Worked values: a length of 102 is valid with no data, 2150 is valid with 2048 data bytes,
    // and both 101 and 2151 are rejected.
    if (header->length < BINARY_LOG_RECORD_HEADER_SIZE || header->length > BINARY_LOG_MAX_RECORD_SIZE) {
        return KI_INVALID_MESSAGE;
    }
    return KI_SUCCESS;
}

// Data bytes that follow a decoded record header (0 for an invalid length).
inline std::size_t binary_log_record_data_length(const binary_log_record_header_struct &header) {
    // The test keeps the subtraction from wrapping below zero in size_t. For example, a length of
    // 150 gives 48, and a length of 50 gives 0.
    return header.length < BINARY_LOG_RECORD_HEADER_SIZE ? 0 : header.length - BINARY_LOG_RECORD_HEADER_SIZE;
}
