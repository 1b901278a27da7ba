// Builders of the OrderCancelReject that answers a refused cancel or cancel/replace request.
#include "fix_network_handle/fix_cancel_rejects.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <quickfix/fix42/OrderCancelReject.h>

#include "byte_order.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_portable.h"

namespace {

// Host transcodes of the four rejects; each is paired with its builder in
// fix_cancel_reject_builders.
constexpr int16_t ORDER_MOD_REJECT_OUT = 2042;
constexpr int16_t ORDER_CANCEL_REJECT_OUT = 2072;
constexpr int16_t SPREAD_ORDER_CANCEL_REJECT_OUT = 2127;
constexpr int16_t SPREAD_ORDER_MOD_REJECT_OUT = 2133;
// These lengths fill each table row's second column, next to the transcode.
constexpr uint16_t SINGLE_ORDER_LENGTH = 316;
constexpr uint16_t MULTI_LEG_LENGTH = 404;

// Offsets shared by the single-order layout and the multi-leg response message.
constexpr size_t REJECT_LOG_TIME_OFFSET = 4;       // 4, host seconds
constexpr size_t REJECT_ERROR_CODE_OFFSET = 12;    // 2, signed
constexpr size_t REJECT_HOST_JIFFIES_OFFSET = 22;  // 8
constexpr size_t REJECT_STREAM_OFFSET = 37;        // 1
constexpr size_t REJECT_ORDER_NUMBER_OFFSET = 98;  // 8, double with its bytes reversed
constexpr size_t REJECT_ACCOUNT_OFFSET = 106;      // 10, characters
constexpr size_t REJECT_CLORDID_OFFSET = 220;      // 4, machine order as the FIX side wrote it
static_assert(REJECT_CLORDID_OFFSET + 4 <= SINGLE_ORDER_LENGTH, "reject fields lie within the order");

constexpr int TAG_MULTILEG_ORD_TYPE = 6008;
constexpr char ORD_STATUS_REJECT_NOTICE = 'U';

// The fields every reject carries; the spread rejects leave out OnBehalfOfSendingTime.
FIX42::OrderCancelReject *reject_build(const uint8_t *data, char response_to, bool sending_time,
                                       FIX::Message **out) {
    // *out receives the reject before any field is set, so the caller holds the message even if a
    // setter raises.
    FIX42::OrderCancelReject *reject = new FIX42::OrderCancelReject();
    *out = reject;  // the frame deletes it should a field raise

    double order_number;
    // The order number is copied out with memcpy rather than read in place; twiddle_double
    // reverses its bytes, and ki_ecvt then formats it with 16 digits.
    std::memcpy(&order_number, data + REJECT_ORDER_NUMBER_OFFSET, sizeof order_number);
    char order_id[32] = {};
    ki_ecvt(twiddle_double(order_number), order_id, sizeof order_id, 16);
    reject->set(FIX::OrderID(order_id));

    char cl_ord_id[16] = {};
    // ClOrdID is read in host order and printed as signed, so bytes that make 0xFFFFFFFF print as
    // "-1".
    snprintf(cl_ord_id, sizeof cl_ord_id, "%ld",
             static_cast<long>(static_cast<int32_t>(get_host32(data + REJECT_CLORDID_OFFSET))));
    reject->set(FIX::ClOrdID(cl_ord_id));
    // OrigClOrdID is always "0", whatever the refused request carried.
    reject->set(FIX::OrigClOrdID("0"));
    reject->set(FIX::OrdStatus(ORD_STATUS_REJECT_NOTICE));

    fixReportSetAccount(*reject, data, REJECT_ACCOUNT_OFFSET);

    // Only the single-order rejects pass true here, so only they get OnBehalfOfSendingTime, taken
    // from the 8 host-jiffy bytes.
    if (sending_time) {
        double jiffies;
        std::memcpy(&jiffies, data + REJECT_HOST_JIFFIES_OFFSET, sizeof jiffies);
        reject->getHeader().setField(FIX::OnBehalfOfSendingTime(fixNwInfoGetUTCTimeStampFromHostJiffy(jiffies)));
    }
    // TransactTime comes from the log-time seconds, which are read in host order like ClOrdID.
    reject->set(FIX::TransactTime(fixNwInfoGetUTCTimeStampFromHostSeconds(
        static_cast<long>(get_host32(data + REJECT_LOG_TIME_OFFSET)))));
    reject->set(FIX::CxlRejResponseTo(response_to));

    // The error code travels as Text, whatever its value.
    char text[8] = {};
    // The error code is big-endian, unlike the host-order fields above, and is formatted into at
    // most 7 characters: -1234 becomes "-1234".
    ki_itoa(static_cast<int16_t>(get_be16(data + REJECT_ERROR_CODE_OFFSET)), text, sizeof text - 1);
    reject->set(FIX::Text(text));
    return reject;
}

void reject_set_stream(FIX::Message *reject, const uint8_t *data) {
    // The stream byte at offset 37 becomes the reject's location id.
    fixReportSetLocationId(*reject, data[REJECT_STREAM_OFFSET]);
}

void order_mod_reject(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    // reject_build's result goes straight into reject_set_stream, so the location id is always the
    // last field set.
    reject_set_stream(reject_build(message->data, FIX::CxlRejResponseTo_ORDER_CANCEL_REPLACE_REQUEST, true, out),
                      message->data);
}

void order_cancel_reject(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                         logger_object_struct *) {
    reject_set_stream(reject_build(message->data, FIX::CxlRejResponseTo_ORDER_CANCEL_REQUEST, true, out),
                      message->data);
}

// One builder for both spread rejects; the transcode tells a cancel from a modification.
template <int16_t Transcode>
void spread_order_reject(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                         logger_object_struct *) {
    // The choice is made per instantiation: 2127 answers a cancel request, and the other row,
    // 2133, answers a cancel/replace request.
    const char response_to = Transcode == SPREAD_ORDER_CANCEL_REJECT_OUT
                                 ? FIX::CxlRejResponseTo_ORDER_CANCEL_REQUEST
                                 : FIX::CxlRejResponseTo_ORDER_CANCEL_REPLACE_REQUEST;
    FIX42::OrderCancelReject *reject = reject_build(message->data, response_to, false, out);
    // Tag 6008 is set to "1" on the spread rejects only.
    reject->setField(FIX::StringField(TAG_MULTILEG_ORD_TYPE, "1"));
    reject_set_stream(reject, message->data);
}

}  // namespace

// Each row gives a transcode, its length and the builder that turns the host message into an
// OrderCancelReject.
const fix_response_builder_entry fix_cancel_reject_builders[] = {
    {ORDER_MOD_REJECT_OUT, SINGLE_ORDER_LENGTH, order_mod_reject},
    {ORDER_CANCEL_REJECT_OUT, SINGLE_ORDER_LENGTH, order_cancel_reject},
    {SPREAD_ORDER_CANCEL_REJECT_OUT, MULTI_LEG_LENGTH, spread_order_reject<SPREAD_ORDER_CANCEL_REJECT_OUT>},
    {SPREAD_ORDER_MOD_REJECT_OUT, MULTI_LEG_LENGTH, spread_order_reject<SPREAD_ORDER_MOD_REJECT_OUT>},
};
// The count is derived from the array, so adding a row needs no other change.
const size_t fix_cancel_reject_builder_count = sizeof fix_cancel_reject_builders / sizeof fix_cancel_reject_builders[0];
