// Layouts the user session reads and writes: the untrimmed message header in its two sizes, the
// user id and marker of a sign-on request, the gateway's own sign-on refusal, and the user query
// and its answer. Offsets are bytes from the start of the message; integers are big-endian.
#pragma once

#include <cstdint>

#include "business_processing_layer/untrimmed_header.h"

// The untrimmed header as the user session uses it, by user id size.
struct user_header_layout {
    uint16_t trader_id_size;  // 4 or 2, at offset 0
    uint16_t log_time;
    uint16_t alpha_char;
    uint16_t transcode;
    uint16_t error_code;
    uint16_t time_stamp_1;
    uint16_t time_stamp_2;
    uint16_t time_stamp_3;
    uint16_t message_length;
    uint16_t size;
    // Sign-on request: the user id, first field of the body, and the byte set to "T".
    uint16_t signon_user_id;
    uint16_t signon_marker;
    // User query and its answer: box id, query time stamp (u32, ms) and the answer's state byte.
    uint16_t query_box_id;
    uint16_t query_time_stamp;
    uint16_t query_state;
};

constexpr user_header_layout USER_HEADER_LONG = {
    4,
    UNTRIMMED_LOG_TIME_OFFSET,
    UNTRIMMED_ALPHA_CHAR_OFFSET,
    UNTRIMMED_TRANSCODE_OFFSET,
    UNTRIMMED_ERROR_CODE_OFFSET,
    UNTRIMMED_TIME_STAMP_1_OFFSET,
    UNTRIMMED_TIME_STAMP_2_OFFSET,
    UNTRIMMED_TIME_STAMP_3_OFFSET,
    UNTRIMMED_MESSAGE_LENGTH_OFFSET,
    UNTRIMMED_HEADER_SIZE,
    40,   // sign-on user id
    199,  // sign-on marker
    4,    // query box id
    6,    // query time stamp
    14,   // query answer's state
};

constexpr user_header_layout USER_HEADER_SHORT = {
    2,
    SHORT_UNTRIMMED_LOG_TIME_OFFSET,
    SHORT_UNTRIMMED_ALPHA_CHAR_OFFSET,
    SHORT_UNTRIMMED_TRANSCODE_OFFSET,
    SHORT_UNTRIMMED_ERROR_CODE_OFFSET,
    SHORT_UNTRIMMED_TIME_STAMP_1_OFFSET,
    SHORT_UNTRIMMED_TIME_STAMP_2_OFFSET,
    SHORT_UNTRIMMED_TIME_STAMP_3_OFFSET,
    SHORT_UNTRIMMED_MESSAGE_LENGTH_OFFSET,
    SHORT_UNTRIMMED_HEADER_SIZE,
    38,   // sign-on user id
    195,  // sign-on marker
    2,    // query box id
    4,    // query time stamp
    12,   // query answer's state
};

// The query fills the header's slots: box id and time stamp where log time starts, transcode and
// a zero error code in place, the state byte first of the time stamps, then blanks to the length.
static_assert(USER_HEADER_LONG.query_box_id == USER_HEADER_LONG.log_time &&
                  USER_HEADER_LONG.query_time_stamp + 4 == USER_HEADER_LONG.transcode &&
                  USER_HEADER_LONG.query_state == USER_HEADER_LONG.time_stamp_1,
              "user query layout, 40 bytes");
static_assert(USER_HEADER_SHORT.query_box_id == USER_HEADER_SHORT.log_time &&
                  USER_HEADER_SHORT.query_time_stamp + 4 == USER_HEADER_SHORT.transcode &&
                  USER_HEADER_SHORT.query_state == USER_HEADER_SHORT.time_stamp_1,
              "user query layout, 38 bytes");
static_assert(USER_HEADER_LONG.message_length - USER_HEADER_LONG.query_state - 1 == 23 &&
                  USER_HEADER_SHORT.message_length - USER_HEADER_SHORT.query_state - 1 == 23,
              "23 blanks after the query's A");
static_assert(USER_HEADER_LONG.signon_user_id == UNTRIMMED_HEADER_SIZE &&
                  USER_HEADER_SHORT.signon_user_id == SHORT_UNTRIMMED_HEADER_SIZE,
              "the sign-on's user id is the first field of its body");

constexpr uint8_t USER_QUERY_ALPHA = 'A';
constexpr uint8_t USER_QUERY_STATE_LOGGED_OFF = 'I';  // answer: the user is logged off at the host
constexpr uint8_t SIGNON_MARKER = 'T';

// The gateway's sign-on refusal, per builder: length, header, blanks from the header's end to the
// error text, which is NUL-terminated with zeros after it.
struct signon_response_layout {
    uint16_t length;
    const user_header_layout *header;
    uint16_t text;
};

constexpr signon_response_layout SIGNON_RESPONSE_CM = {180, &USER_HEADER_LONG, 52};
constexpr signon_response_layout SIGNON_RESPONSE_CD = {180, &USER_HEADER_SHORT, 52};
constexpr signon_response_layout SIGNON_RESPONSE_FO = {182, &USER_HEADER_LONG, 54};
static_assert(SIGNON_RESPONSE_CM.text > UNTRIMMED_HEADER_SIZE &&
                  SIGNON_RESPONSE_CM.text < SIGNON_RESPONSE_CM.length,
              "cm sign-on refusal");
static_assert(SIGNON_RESPONSE_CD.text > SHORT_UNTRIMMED_HEADER_SIZE &&
                  SIGNON_RESPONSE_CD.text < SIGNON_RESPONSE_CD.length,
              "cd sign-on refusal");
static_assert(SIGNON_RESPONSE_FO.text > UNTRIMMED_HEADER_SIZE &&
                  SIGNON_RESPONSE_FO.text < SIGNON_RESPONSE_FO.length,
              "fo sign-on refusal");
