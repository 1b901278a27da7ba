// The frame of every response conversion: builder lookup, length check and the exception
// boundary around the builder.
#include "fix_network_handle/fix_response_convert.h"

#include <cstddef>

#include <quickfix/Exceptions.h>

#include "fix_network_handle/fix_cancel_rejects.h"
#include "fix_network_handle/fix_news_reports.h"
#include "fix_network_handle/fix_multileg_reports.h"
#include "fix_network_handle/fix_order_reports.h"
#include "fix_network_handle/fix_position_reports.h"
#include "fix_network_handle/fix_trade_reports.h"
#include "ki_status.h"

namespace {

// The data length that a message of the transcode must have.
struct length_row {
    int16_t transcode;
    uint16_t length;
};

// The exact data length of every transcode that is converted.
constexpr length_row fix_response_lengths[] = {
    {2012, 316}, {2042, 316}, {2072, 316}, {2073, 316}, {2074, 316}, {2075, 316}, {2170, 316}, {2231, 316},
    {9002, 316}, {2124, 404}, {2125, 404}, {2126, 404}, {2127, 404}, {2130, 404}, {2131, 404}, {2132, 404},
    {2133, 404}, {2136, 404}, {2154, 404}, {2155, 404}, {2156, 404}, {2212, 296}, {2222, 296}, {4000, 162},
    {4002, 162}, {4005, 162}, {4007, 162}, {4008, 162}, {4010, 162}, {4506, 121}, {4507, 121}, {5295, 289},
    {6501, 319}, {6511, 319}, {6521, 319}, {6531, 319}, {6571, 319},
};

struct builder_rows {
    // A builder table and its row count, so that tables of different sizes can be searched alike.
    const fix_response_builder_entry *rows;
    size_t count;
};

// Builders by transcode, one set per kind of report.
const builder_rows fix_response_builder_sets[] = {
    {fix_order_report_builders, fix_order_report_builder_count},
    {fix_trade_report_builders, fix_trade_report_builder_count},
    {fix_multileg_report_builders, fix_multileg_report_builder_count},
    {fix_position_report_builders, fix_position_report_builder_count},
    {fix_news_report_builders, fix_news_report_builder_count},
    {fix_cancel_reject_builders, fix_cancel_reject_builder_count},
};

}  // namespace

const fix_response_builder_entry *fix_response_builder_find(int16_t transcode) {
    // Sets are searched in the order listed, and the first matching row wins; a transcode present
    // in two sets is built by the earlier one.
    for (const builder_rows &set : fix_response_builder_sets) {
        for (size_t i = 0; i < set.count; ++i) {
            if (set.rows[i].transcode == transcode) return &set.rows[i];
        }
    }
    return nullptr;
}

int fix_response_convert(FixNwInfoClass *object, FIX::Message **out, const message_struct *message,
                         int16_t transcode, int16_t error_code, logger_object_struct *logger) {
    const length_row *length = nullptr;
    // The scan does not stop at a match, but each transcode appears once in the table, so at most
    // one row is found.
    for (const length_row &row : fix_response_lengths) {
        if (row.transcode == transcode) length = &row;
    }
    // Three checks run in order: a known length, an exact length and an existing builder. Each
    // failure logs and returns KI_INCOMPLETE without writing *out.
    if (length == nullptr) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding Unknown Message from length validation case having transcode [%d] and error code[%d] for "
               "nw_handle[%d] and tws_index[%u]",
               transcode, error_code, message->tws_nw_handle, message->tws_index);
        return KI_INCOMPLETE;
    }
    // The length must match exactly: transcode 4506 with a buffer_length of 120 is discarded,
    // because its row requires 121.
    if (message->buffer_length != length->length) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Discarding the Message with transcode [%d] having invalid length [%d] Actual length is [%d] for "
               "nw_handle [%d] tws_index [%u]",
               transcode, message->buffer_length, length->length, message->tws_nw_handle, message->tws_index);
        return KI_INCOMPLETE;
    }
    // A transcode can have a length row yet no builder in any set; it is discarded here.
    const fix_response_builder_entry *entry = fix_response_builder_find(transcode);
    if (entry == nullptr) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Transcode [%d] with error code [%d] is not converted into a FIX message; discarding it for "
               "nw_handle[%d] and tws_index[%u]",
               transcode, error_code, message->tws_nw_handle, message->tws_index);
        return KI_INCOMPLETE;
    }
    // built starts as null so that the delete below is harmless when the builder throws before
    // creating a message; if it had already created one, that message is freed.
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
