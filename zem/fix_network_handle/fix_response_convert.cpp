// The frame of every response conversion: builder lookup, length check and the exception
// boundary around the builder.
#include "fix_network_handle/fix_response_convert.h"

#include <cstddef>

#include <quickfix/Exceptions.h>

#include "fix_network_handle/fix_cancel_rejects.h"
#include "fix_network_handle/fix_news_reports.h"
#include "ki_status.h"

namespace {

struct builder_rows {
    const fix_response_builder_entry *rows;
    size_t count;
};

// Builders by transcode, one set per kind of report.
const builder_rows fix_response_builder_sets[] = {
    {fix_news_report_builders, fix_news_report_builder_count},
    {fix_cancel_reject_builders, fix_cancel_reject_builder_count},
};

}  // namespace

const fix_response_builder_entry *fix_response_builder_find(int16_t transcode) {
    for (const builder_rows &set : fix_response_builder_sets) {
        for (size_t i = 0; i < set.count; ++i) {
            if (set.rows[i].transcode == transcode) return &set.rows[i];
        }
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
