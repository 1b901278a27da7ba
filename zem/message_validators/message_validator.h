// What the four validator threads share: the action a validator takes for a message tag, the
// tag tables' lookup, and where the client validators find their fields in an untrimmed message.
#pragma once

#include <cstdint>

// A validator's answer to a message tag. A tag missing from its table is a fault of the gateway.
enum validator_action : uint8_t {
    VALIDATOR_UNKNOWN_TAG = 0,
    VALIDATOR_CHECK_HEADER,     // received frame: digest (and lengths) checked, header stripped
    VALIDATOR_ADD_HEADER,       // outgoing message: network header put in front
    VALIDATOR_MAKE_INVITATION,  // CONNECTION_ACCEPT replaced by the first invitation
    VALIDATOR_PASS_ON,          // notification or flush passed on unchanged
};

struct validator_tag_rule_struct {
    uint16_t tag;
    validator_action action;
};

inline validator_action validator_tag_action(const validator_tag_rule_struct *rules, int count,
                                             uint16_t tag) {
    for (int i = 0; i < count; ++i) {
        if (rules[i].tag == tag) {
            return rules[i].action;
        }
    }
    return VALIDATOR_UNKNOWN_TAG;
}

// Fields of an untrimmed client message that the client validators read or write, and the
// invitation (the message header followed by the big-endian FLOW_CONTROL_COUNT).
struct tws_message_layout_struct {
    uint16_t header_size;
    uint16_t transcode_offset;
    uint16_t message_length_offset;
    uint16_t flow_control_count_offset;
    uint16_t invitation_length;
};

// 4-byte user ids: 40-byte message header.
constexpr tws_message_layout_struct TWS_MESSAGE_LAYOUT = {40, 10, 38, 40, 42};
// 2-byte user ids: 38-byte message header, every field after the trader id 2 bytes earlier.
constexpr tws_message_layout_struct TWS_SHORT_MESSAGE_LAYOUT = {38, 8, 36, 38, 40};

static_assert(TWS_MESSAGE_LAYOUT.message_length_offset + 2 == TWS_MESSAGE_LAYOUT.header_size,
              "the message length field ends the header");
static_assert(TWS_SHORT_MESSAGE_LAYOUT.message_length_offset + 2 == TWS_SHORT_MESSAGE_LAYOUT.header_size,
              "the message length field ends the short header");
static_assert(TWS_MESSAGE_LAYOUT.flow_control_count_offset + 2 == TWS_MESSAGE_LAYOUT.invitation_length,
              "the invitation is the header and the flow control count");
static_assert(TWS_SHORT_MESSAGE_LAYOUT.flow_control_count_offset + 2 ==
                  TWS_SHORT_MESSAGE_LAYOUT.invitation_length,
              "the short invitation is the header and the flow control count");

constexpr uint16_t TWS_SHORT_USER_ID_SIZE = 2;

inline tws_message_layout_struct tws_message_layout(uint16_t user_id_size) {
    return user_id_size == TWS_SHORT_USER_ID_SIZE ? TWS_SHORT_MESSAGE_LAYOUT : TWS_MESSAGE_LAYOUT;
}
