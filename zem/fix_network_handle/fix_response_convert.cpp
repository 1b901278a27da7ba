// The frame of every response conversion: builder lookup, length check and the exception
// boundary around the builder.
#include "fix_network_handle/fix_response_convert.h"

#include <array>

#include <quickfix/Exceptions.h>

#include "ki_status.h"

namespace {

// Builders by transcode; the order, trade, multi-leg, cancel-reject, news and position
// maintenance reports add their rows here. Until then every transcode is left unconverted.
const std::array<fix_response_builder_entry, 0> fix_response_builders = {};

}  // namespace

const fix_response_builder_entry *fix_response_builder_find(int16_t transcode) {
    for (const fix_response_builder_entry &entry : fix_response_builders) {
        if (entry.transcode == transcode) return &entry;
    }
    return nullptr;
}

int fix_response_convert(FixNwInfoClass *object, FIX::Message **out, const message_struct *message,
                         int16_t transcode, int16_t error_code, logger_object_struct *logger) {
    const fix_response_builder_entry *entry = fix_response_builder_find(transcode);
    if (entry == nullptr) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Transcode [%d] with error code [%d] is not converted into a FIX message; discarding it for "
               "nw_handle[%d] and tws_index[%u]",
               transcode, error_code, message->tws_nw_handle, message->tws_index);
        return KI_INCOMPLETE;
    }
    if (message->buffer_length != entry->length) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding the Message with transcode [%d] having invalid length [%d] Actual length is [%d] for "
               "nw_handle [%d] tws_index [%u]",
               transcode, message->buffer_length, entry->length, message->tws_nw_handle, message->tws_index);
        return KI_INCOMPLETE;
    }
    FIX::Message *built = nullptr;
    try {
        entry->build(object, message, &built, logger);
    } catch (FIX::Exception &e) {
        KI_LOG(logger, BUSINESS_ERROR, "Found Exception :%s", e.what());
        delete built;
        *out = nullptr;
        return KI_INCOMPLETE;
    }
    *out = built;
    return KI_SUCCESS;
}
