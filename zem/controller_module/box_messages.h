// Layouts of the box's own messages on the host link, as they stand behind the network header:
// the three the box controller builds (gateway-router request, box sign-on, rate-control heart
// beat) and the fields it reads of the six host answers. Every integer is big-endian.
#pragma once

#include <cstdint>

#include "logger.h"

constexpr uint16_t BOX_BROKER_ID_WIRE_SIZE = 5;  // broker id bytes on the wire
constexpr uint16_t BOX_SIGN_ON_VALUE_SIZE = 8;   // the router's sign-on value, a credential

// ---- Built by the box controller

// GR_REQUEST (2400), box -> gateway router.
constexpr uint16_t GR_REQUEST_TRANSCODE_OFFSET = 0;   // i16
constexpr uint16_t GR_REQUEST_LENGTH_OFFSET = 38;     // u16, the message length
constexpr uint16_t GR_REQUEST_BOX_ID_OFFSET = 40;     // i16
constexpr uint16_t GR_REQUEST_BROKER_ID_OFFSET = 42;  // 5 bytes, zero padded
constexpr uint16_t GR_REQUEST_RESERVED_OFFSET = 47;   // 1 byte, zero
constexpr uint16_t GR_REQUEST_SIZE = 48;
static_assert(GR_REQUEST_BROKER_ID_OFFSET + BOX_BROKER_ID_WIRE_SIZE == GR_REQUEST_RESERVED_OFFSET,
              "gateway-router request layout");
static_assert(GR_REQUEST_RESERVED_OFFSET + 1 == GR_REQUEST_SIZE, "gateway-router request layout");

// BOX_SIGN_ON_REQUEST (23000), box -> trading host. Bytes 2..39 stay zero (no length field).
constexpr uint16_t BOX_SIGN_ON_TRANSCODE_OFFSET = 0;   // i16
constexpr uint16_t BOX_SIGN_ON_BOX_ID_OFFSET = 40;     // i16
constexpr uint16_t BOX_SIGN_ON_BROKER_ID_OFFSET = 42;  // 5 bytes, blank padded
constexpr uint16_t BOX_SIGN_ON_MARKER_OFFSET = 47;     // 'A'
constexpr uint16_t BOX_SIGN_ON_VERSION_OFFSET = 48;    // i32, box version
constexpr uint16_t BOX_SIGN_ON_VALUE_OFFSET = 52;      // 8 bytes, the router's sign-on value
constexpr uint16_t BOX_SIGN_ON_SIZE = 60;
constexpr uint8_t BOX_SIGN_ON_MARKER = 'A';
static_assert(BOX_SIGN_ON_BROKER_ID_OFFSET + BOX_BROKER_ID_WIRE_SIZE == BOX_SIGN_ON_MARKER_OFFSET,
              "box sign-on layout");
static_assert(BOX_SIGN_ON_MARKER_OFFSET + 1 == BOX_SIGN_ON_VERSION_OFFSET, "box sign-on layout");
static_assert(BOX_SIGN_ON_VERSION_OFFSET + 4 == BOX_SIGN_ON_VALUE_OFFSET, "box sign-on layout");
static_assert(BOX_SIGN_ON_VALUE_OFFSET + BOX_SIGN_ON_VALUE_SIZE == BOX_SIGN_ON_SIZE, "box sign-on layout");

// RATE_CONTROL_HEART_BEAT (23004), box -> trading host: the transcode and two zero bytes.
constexpr uint16_t RATE_CONTROL_HEART_BEAT_TRANSCODE_OFFSET = 0;
constexpr uint16_t RATE_CONTROL_HEART_BEAT_SIZE = 4;

// ---- Host answers: the fields read; each size is the end of the last field read.

// GR_RESPONSE (2401).
constexpr uint16_t GR_RESPONSE_ERROR_CODE_OFFSET = 12;     // i16, 0 success
constexpr uint16_t GR_RESPONSE_SIGN_ON_VALUE_OFFSET = 16;  // 8 bytes
constexpr uint16_t GR_RESPONSE_BOX_ID_OFFSET = 40;         // i16
constexpr uint16_t GR_RESPONSE_HOST_IP_OFFSET = 48;        // 16 bytes, dotted-quad text
constexpr uint16_t GR_RESPONSE_HOST_IP_SIZE = 16;
constexpr uint16_t GR_RESPONSE_HOST_PORT_OFFSET = 64;  // i32
constexpr uint16_t GR_RESPONSE_MIN_SIZE = 68;
static_assert(GR_RESPONSE_SIGN_ON_VALUE_OFFSET + BOX_SIGN_ON_VALUE_SIZE <= GR_RESPONSE_BOX_ID_OFFSET,
              "gateway-router response layout");
static_assert(GR_RESPONSE_HOST_IP_OFFSET + GR_RESPONSE_HOST_IP_SIZE == GR_RESPONSE_HOST_PORT_OFFSET,
              "gateway-router response layout");
static_assert(GR_RESPONSE_HOST_PORT_OFFSET + 4 == GR_RESPONSE_MIN_SIZE, "gateway-router response layout");

// BOX_SIGN_ON_RESPONSE (23001).
constexpr uint16_t BOX_SIGN_ON_RESPONSE_ERROR_CODE_OFFSET = 12;  // i16
constexpr uint16_t BOX_SIGN_ON_RESPONSE_BOX_ID_OFFSET = 40;      // i16
constexpr uint16_t BOX_SIGN_ON_RESPONSE_MIN_SIZE = 42;
static_assert(BOX_SIGN_ON_RESPONSE_BOX_ID_OFFSET + 2 == BOX_SIGN_ON_RESPONSE_MIN_SIZE,
              "sign-on response layout");

// BOX_PARAMETERS_OUT (23007).
constexpr uint16_t BOX_PARAMETERS_BASE_RATE_OFFSET = 2;  // i16
constexpr uint16_t BOX_PARAMETERS_MAX_USERS_OFFSET = 4;  // i16
constexpr uint16_t BOX_PARAMETERS_BOX_ID_OFFSET = 6;     // i16
constexpr uint16_t BOX_PARAMETERS_MIN_SIZE = 8;
static_assert(BOX_PARAMETERS_BOX_ID_OFFSET + 2 == BOX_PARAMETERS_MIN_SIZE, "box parameters layout");

// BOX_SIGN_OFF_RESPONSE (20322).
constexpr uint16_t BOX_SIGN_OFF_ERROR_CODE_OFFSET = 12;  // i16
constexpr uint16_t BOX_SIGN_OFF_BOX_ID_OFFSET = 40;      // i16
constexpr uint16_t BOX_SIGN_OFF_MIN_SIZE = 42;
static_assert(BOX_SIGN_OFF_BOX_ID_OFFSET + 2 == BOX_SIGN_OFF_MIN_SIZE, "sign-off response layout");

// RATE_CONTROL_UPDATE (23504).
constexpr uint16_t RATE_CONTROL_UPDATE_PERCENT_OFFSET = 2;  // i16
constexpr uint16_t RATE_CONTROL_UPDATE_MIN_SIZE = 4;
static_assert(RATE_CONTROL_UPDATE_PERCENT_OFFSET + 2 == RATE_CONTROL_UPDATE_MIN_SIZE,
              "rate control update layout");

// BOX_RELOGON_RESPONSE (23503).
constexpr uint16_t BOX_RELOGON_RESPONSE_BOX_ID_OFFSET = 2;      // i16
constexpr uint16_t BOX_RELOGON_RESPONSE_ERROR_CODE_OFFSET = 4;  // i16
constexpr uint16_t BOX_RELOGON_RESPONSE_MIN_SIZE = 6;
static_assert(BOX_RELOGON_RESPONSE_ERROR_CODE_OFFSET + 2 == BOX_RELOGON_RESPONSE_MIN_SIZE,
              "relogon response layout");

// ---- Encoders; each writes the whole message into body, which holds its size.

// broker_id is the controller's NUL-padded field; at most BOX_BROKER_ID_WIRE_SIZE bytes are used.
void box_messages_write_gr_request(uint8_t *body, int16_t box_id, const char *broker_id);
void box_messages_write_sign_on(uint8_t *body, int16_t box_id, const char *broker_id, int32_t box_version,
                                const uint8_t sign_on_value[BOX_SIGN_ON_VALUE_SIZE]);
void box_messages_write_rate_control_heart_beat(uint8_t *body);

// The router's sign-on value as the sign-on carries it: its bytes up to the first zero byte,
// the rest zero.
void box_messages_take_sign_on_value(const uint8_t *gr_response, uint8_t value[BOX_SIGN_ON_VALUE_SIZE]);

// The binary logs' locator of sensitive fields: whatever logger_default_sensitive_field_locator
// names, plus the sign-on value of a host-link GR_RESPONSE or BOX_SIGN_ON_REQUEST frame (logged
// behind the network header). Installed with logger_set_sensitive_field_locator before the
// threads start; a further locator should call this one.
int box_messages_sensitive_field_locator(uint16_t source, const uint8_t *data, uint16_t length,
                                         log_byte_range_struct *ranges, int max_ranges);
