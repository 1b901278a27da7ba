// Encoding of the box's own host-link messages and the blanking of the router's sign-on value
// in the binary logs' copies.
#include "controller_module/box_messages.h"

#include <cstring>

#include "byte_order.h"
#include "common/transcodes.h"
#include "message_validators/network_header.h"

namespace {

// Copies the broker id (NUL-padded field) into the 5 wire bytes, padding with pad.
void put_broker_id(uint8_t *field, const char *broker_id, uint8_t pad) {
    // The whole field is filled with pad first, so a short id ends in pad bytes: "AB" with pad ' '
    // gives 'A','B',' ',' ',' '.
    std::memset(field, pad, BOX_BROKER_ID_WIRE_SIZE);
    // The copy stops at the first NUL or after 5 bytes, whichever comes first, so a longer id is
    // cut to its first 5 bytes.
    for (uint16_t i = 0; i < BOX_BROKER_ID_WIRE_SIZE && broker_id[i] != '\0'; ++i) {
        field[i] = static_cast<uint8_t>(broker_id[i]);
    }
}

// Host-link messages that carry the sign-on value, by transcode.
struct sign_on_value_field_struct {
    int16_t transcode;
    uint16_t offset;
};

// Only box_messages_sensitive_field_locator reads this table; each offset is relative to the
// message body, not to the start of the logged frame.
constexpr sign_on_value_field_struct SIGN_ON_VALUE_FIELDS[] = {
    {GR_RESPONSE, GR_RESPONSE_SIGN_ON_VALUE_OFFSET},
    {BOX_SIGN_ON_REQUEST, BOX_SIGN_ON_VALUE_OFFSET},
};

}  // namespace

void box_messages_write_gr_request(uint8_t *body, int16_t box_id, const char *broker_id) {
    // Zeroing the body first leaves every byte not written below at zero, the reserved byte 47
    // included.
    std::memset(body, 0, GR_REQUEST_SIZE);
    put_be16(body + GR_REQUEST_TRANSCODE_OFFSET, static_cast<uint16_t>(GR_REQUEST));
    put_be16(body + GR_REQUEST_LENGTH_OFFSET, GR_REQUEST_SIZE);
    put_be16(body + GR_REQUEST_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    // The gateway-router request pads the broker id with zero bytes, while the sign-on pads it
    // with blanks.
    put_broker_id(body + GR_REQUEST_BROKER_ID_OFFSET, broker_id, 0);
}

void box_messages_write_sign_on(uint8_t *body, int16_t box_id, const char *broker_id, int32_t box_version,
                                const uint8_t sign_on_value[BOX_SIGN_ON_VALUE_SIZE]) {
    // The memset is what keeps bytes 2..39 at zero, since the sign-on has no field there.
    std::memset(body, 0, BOX_SIGN_ON_SIZE);
    put_be16(body + BOX_SIGN_ON_TRANSCODE_OFFSET, static_cast<uint16_t>(BOX_SIGN_ON_REQUEST));
    put_be16(body + BOX_SIGN_ON_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    put_broker_id(body + BOX_SIGN_ON_BROKER_ID_OFFSET, broker_id, ' ');
    body[BOX_SIGN_ON_MARKER_OFFSET] = BOX_SIGN_ON_MARKER;
    put_be32(body + BOX_SIGN_ON_VERSION_OFFSET, static_cast<uint32_t>(box_version));
    // All 8 bytes are copied as given, so any zero tail left by box_messages_take_sign_on_value
    // goes on the wire unchanged.
    std::memcpy(body + BOX_SIGN_ON_VALUE_OFFSET, sign_on_value, BOX_SIGN_ON_VALUE_SIZE);
}

void box_messages_write_rate_control_heart_beat(uint8_t *body) {
    std::memset(body, 0, RATE_CONTROL_HEART_BEAT_SIZE);
    put_be16(body + RATE_CONTROL_HEART_BEAT_TRANSCODE_OFFSET,
             static_cast<uint16_t>(RATE_CONTROL_HEART_BEAT_TRANSCODE));
}

void box_messages_take_sign_on_value(const uint8_t *gr_response, uint8_t value[BOX_SIGN_ON_VALUE_SIZE]) {
    const uint8_t *source = gr_response + GR_RESPONSE_SIGN_ON_VALUE_OFFSET;
    // Zeroing first means nothing after the first zero byte is carried: source bytes 1,2,0,9,...
    // give 1,2,0,0,0,0,0,0.
    std::memset(value, 0, BOX_SIGN_ON_VALUE_SIZE);
    for (uint16_t i = 0; i < BOX_SIGN_ON_VALUE_SIZE && source[i] != 0; ++i) {
        value[i] = source[i];
    }
}

int box_messages_sensitive_field_locator(uint16_t source, const uint8_t *data, uint16_t length,
                                         log_byte_range_struct *ranges, int max_ranges) {
    // A negative count from the default locator is treated as no ranges, so the sign-on range then
    // goes into slot 0.
    int count = logger_default_sensitive_field_locator(source, data, length, ranges, max_ranges);
    if (count < 0)
        count = 0;
    // A frame is examined only if it comes from the host link, has data, leaves a free slot in
    // ranges, and is long enough for the network header plus a 2-byte transcode.
    if (source != LOG_SOURCE_HOST || data == nullptr || count >= max_ranges ||
        length < NETWORK_HEADER_SIZE + 2) {
        return count;
    }
    const auto transcode = static_cast<int16_t>(get_be16(data + NETWORK_HEADER_SIZE));
    for (const auto &field : SIGN_ON_VALUE_FIELDS) {
        if (field.transcode == transcode) {
            // The range is counted from the start of the logged frame: a GR_RESPONSE yields offset
            // NETWORK_HEADER_SIZE + 16 and length 8.
            ranges[count++] = log_byte_range_struct{static_cast<uint16_t>(NETWORK_HEADER_SIZE + field.offset),
                                                    BOX_SIGN_ON_VALUE_SIZE};
            // Each transcode appears once in the table, so a frame adds at most one range.
            break;
        }
    }
    return count;
}
