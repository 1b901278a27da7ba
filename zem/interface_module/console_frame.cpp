// Building and reading console frames at their named offsets, in the machine's byte order.
#include "interface_module/console_frame.h"

#include "byte_order.h"
#include "message.h"

const console_layout_struct *console_layout_for_user_id_size(uint16_t user_id_size) {
    // Any size other than the short layout's 2 (4, 0 or anything else) selects the long layout.
    return user_id_size == CONSOLE_SHORT_LAYOUT.user_id_size ? &CONSOLE_SHORT_LAYOUT : &CONSOLE_LONG_LAYOUT;
}

message_struct *console_frame_create(uint16_t length, uint16_t transcode, int32_t time, uint16_t tag) {
    // A length shorter than the 30-byte headers or over 2048 gets null, the same as running out of
    // memory; e.g. 34 passes.
    if (length < CONSOLE_FRAME_BODY_OFFSET || length > CONSOLE_SEND_MAX_LENGTH) return nullptr;
    message_struct *frame = message_create(length, tag);
    if (frame == nullptr) return nullptr;
    // Only length, transcode and time are written here; the reserved and flag fields stay as
    // message_create left them.
    put_host16(frame->data + CONSOLE_FRAME_LENGTH_OFFSET, length);
    put_host16(frame->data + CONSOLE_FRAME_TRANSCODE_OFFSET, transcode);
    // The time keeps its bit pattern through the unsigned cast.
    put_host32(frame->data + CONSOLE_FRAME_TIME_OFFSET, static_cast<uint32_t>(time));
    return frame;
}

uint16_t console_frame_length(const uint8_t *frame) { return get_host16(frame + CONSOLE_FRAME_LENGTH_OFFSET); }

uint16_t console_frame_transcode(const uint8_t *frame) { return get_host16(frame + CONSOLE_FRAME_TRANSCODE_OFFSET); }

void console_frame_put_u16(message_struct *frame, int offset, uint16_t value) { put_host16(frame->data + offset, value); }

void console_frame_put_i32(message_struct *frame, int offset, int32_t value) {
    put_host32(frame->data + offset, static_cast<uint32_t>(value));
}

void console_frame_put_user_id(message_struct *frame, int offset, const console_layout_struct *layout,
                               int32_t user_id) {
    // A 2-byte layout keeps the low 16 bits (e.g. 70000 becomes 4464); any other size writes all
    // 32.
    if (layout->user_id_size == 2) {
        put_host16(frame->data + offset, static_cast<uint16_t>(user_id));
    } else {
        put_host32(frame->data + offset, static_cast<uint32_t>(user_id));
    }
}
