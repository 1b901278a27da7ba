// Frames on the two console ports, in the machine's own byte order: a 20-byte TCP_NETWORK_HEADER
// (u16 length counting the whole frame, then zero), a 10-byte MSGHDR_STRUCT (transcode, time,
// zero, flag) and the body from byte 30. Two body layouts, by the market's user id size.
#pragma once

#include <cstdint>

struct message_struct;

// ---- TCP_NETWORK_HEADER
constexpr int CONSOLE_FRAME_LENGTH_OFFSET = 0;  // u16, the whole frame
constexpr int CONSOLE_NETWORK_HEADER_SIZE = 20;

// ---- MSGHDR_STRUCT
constexpr int CONSOLE_FRAME_TRANSCODE_OFFSET = 20;  // u16
constexpr int CONSOLE_FRAME_TIME_OFFSET = 22;       // i32, seconds since the epoch
constexpr int CONSOLE_FRAME_RESERVED_OFFSET = 26;   // u16, zero
constexpr int CONSOLE_FRAME_FLAG_OFFSET = 28;       // u16
constexpr int CONSOLE_FRAME_BODY_OFFSET = 30;
static_assert(CONSOLE_FRAME_TRANSCODE_OFFSET == CONSOLE_NETWORK_HEADER_SIZE, "message header follows");
static_assert(CONSOLE_FRAME_TIME_OFFSET == CONSOLE_FRAME_TRANSCODE_OFFSET + 2, "message header layout");
static_assert(CONSOLE_FRAME_RESERVED_OFFSET == CONSOLE_FRAME_TIME_OFFSET + 4, "message header layout");
static_assert(CONSOLE_FRAME_FLAG_OFFSET == CONSOLE_FRAME_RESERVED_OFFSET + 2, "message header layout");
static_assert(CONSOLE_FRAME_BODY_OFFSET == CONSOLE_FRAME_FLAG_OFFSET + 2, "message header layout");

// Shortest frame that holds its transcode.
constexpr int CONSOLE_FRAME_TRANSCODE_END = CONSOLE_FRAME_TRANSCODE_OFFSET + 2;

// Frame lengths the port server accepts and sends.
constexpr int CONSOLE_RECEIVE_MIN_LENGTH = 3;
constexpr int CONSOLE_RECEIVE_MAX_LENGTH = 2047;
constexpr int CONSOLE_SEND_MIN_LENGTH = 2;
constexpr int CONSOLE_SEND_MAX_LENGTH = 2048;
constexpr int CONSOLE_FRAME_BUFFER_SIZE = 2048;

enum console_transcode : uint16_t {
    BOX_INFORMATION_REQUEST = 6500,
    BOX_INFORMATION_HEADER = 6501,
    BOX_INFORMATION_DATA = 6502,
    BOX_INFORMATION_RESPONSE = 6503,
    ZEM_APPLICATION_RESTART_TRANSCODE = 8000,
    ZEM_APPLICATION_TERMINATE_TRANSCODE = 8001,
    VESK_LOG_MESSAGE = 10000,
    USER_INFORMATION_REQUEST = 10001,
    BOX_VERSION_INFORMATION = 10002,
    USER_INFORMATION_HEADER = 10003,
    USER_INFORMATION_DATA = 10004,
    USER_INFORMATION_RESPONSE = 10005,
};

// BOX_VERSION_INFORMATION and BOX_INFORMATION_DATA: the same in both layouts.
constexpr int CONSOLE_VERSION_BOX_VERSION_OFFSET = 30;  // i32
constexpr int CONSOLE_VERSION_FRAME_SIZE = 34;
constexpr int CONSOLE_BOX_DATA_BOX_ID_OFFSET = 30;      // u16
constexpr int CONSOLE_BOX_DATA_STATUS_OFFSET = 32;      // u16
constexpr int CONSOLE_BOX_DATA_FRAME_SIZE = 34;
static_assert(CONSOLE_VERSION_BOX_VERSION_OFFSET + 4 == CONSOLE_VERSION_FRAME_SIZE, "version frame");
static_assert(CONSOLE_BOX_DATA_STATUS_OFFSET + 2 == CONSOLE_BOX_DATA_FRAME_SIZE, "box data frame");

// Offsets of the frames whose body depends on the width of a user id.
struct console_layout_struct {
    uint16_t user_id_size;          // 4 long, 2 short
    uint16_t listing_frame_size;    // box and user header and response frames: 40 or 38
    uint16_t box_header_box_id;     // u16
    uint16_t box_header_link_index;  // u16
    uint16_t box_response_box_id;   // u16
    uint16_t user_data_frame_size;  // 36 or 34
    uint16_t user_data_user_id;     // i32 or u16
    uint16_t user_data_logon_status;  // u16
    uint16_t event_frame_size;      // VESK_LOG_MESSAGE: 42 or 40
    uint16_t event_box_id;          // u16
    uint16_t event_user_id;         // i32 or u16
    uint16_t event_reason_code;     // u16
    uint16_t event_extra_info;      // i32
};

constexpr console_layout_struct CONSOLE_LONG_LAYOUT = {4, 40, 34, 36, 34, 36, 30, 34, 42, 30, 32, 36, 38};
constexpr console_layout_struct CONSOLE_SHORT_LAYOUT = {2, 38, 32, 34, 32, 34, 30, 32, 40, 30, 32, 34, 36};

// Every field ends inside its frame; fields follow each other without gaps.
constexpr bool console_layout_fits(const console_layout_struct &l) {
    return l.box_header_box_id == CONSOLE_FRAME_BODY_OFFSET + l.user_id_size &&
           l.box_header_link_index == l.box_header_box_id + 2 && l.box_header_link_index + 2 <= l.listing_frame_size &&
           l.box_response_box_id + 2 <= l.listing_frame_size &&
           l.user_data_logon_status == l.user_data_user_id + l.user_id_size &&
           l.user_data_logon_status + 2 == l.user_data_frame_size && l.event_user_id == l.event_box_id + 2 &&
           l.event_reason_code == l.event_user_id + l.user_id_size && l.event_extra_info == l.event_reason_code + 2 &&
           l.event_extra_info + 4 == l.event_frame_size;
}
static_assert(console_layout_fits(CONSOLE_LONG_LAYOUT), "long console layout");
static_assert(console_layout_fits(CONSOLE_SHORT_LAYOUT), "short console layout");
static_assert(CONSOLE_LONG_LAYOUT.event_frame_size == 42 && CONSOLE_SHORT_LAYOUT.event_frame_size == 40,
              "event frame sizes");

// The layout for a market's user id size: short for 2, long otherwise.
const console_layout_struct *console_layout_for_user_id_size(uint16_t user_id_size);

// A zeroed frame of the given length with its length, transcode and time set; null if no memory.
message_struct *console_frame_create(uint16_t length, uint16_t transcode, int32_t time, uint16_t tag);

// Field access inside a frame; the caller keeps the offsets inside the frame.
uint16_t console_frame_length(const uint8_t *frame);
uint16_t console_frame_transcode(const uint8_t *frame);
void console_frame_put_u16(message_struct *frame, int offset, uint16_t value);
void console_frame_put_i32(message_struct *frame, int offset, int32_t value);
// A user id in the layout's width: all 32 bits, or the low 16 bits.
void console_frame_put_user_id(message_struct *frame, int offset, const console_layout_struct *layout,
                               int32_t user_id);
