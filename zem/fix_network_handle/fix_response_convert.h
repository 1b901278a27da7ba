// Conversion of one exchange response addressed to a FIX client into the FIX 4.2 message that
// the client receives: a table of builders by transcode, with the exact length each requires.
#pragma once

#include <cstdint>

#include <quickfix/Message.h>

#include "logger.h"
#include "message.h"

class FixNwInfoClass;

// Builds the FIX message of one exchange message (untrimmed, 40-byte header first) into *out.
typedef void (*fix_response_builder)(FixNwInfoClass *object, const message_struct *message, FIX::Message **out,
                                     logger_object_struct *logger);

struct fix_response_builder_entry {
    int16_t transcode;
    uint16_t length;  // exact data length the builder reads
    fix_response_builder build;
};

// The builder of transcode, or null when the transcode is not converted.
const fix_response_builder_entry *fix_response_builder_find(int16_t transcode);

// Converts message, read as transcode (error_code only for log lines): KI_SUCCESS with a heap
// message in *out that the caller deletes; KI_INCOMPLETE when the transcode is not converted,
// the length is wrong or a builder raised a FIX exception (*out then untouched or null).
// The message is neither changed nor freed.
int fix_response_convert(FixNwInfoClass *object, FIX::Message **out, const message_struct *message,
                         int16_t transcode, int16_t error_code, logger_object_struct *logger);
