// Stop and order error reports (the order report template) and the trigger and trade reports
// on the trade layout.
#include "fix_network_handle/fix_trade_reports.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <quickfix/fix42/ExecutionReport.h>

#include "byte_order.h"
#include "fix_network_handle/fix_report_rules.h"
#include "ki_portable.h"

namespace {

constexpr int16_t ORDER_STOPPED_OUT = 2170;
constexpr int16_t ORDER_TRIGGERED_OUT = 2212;
constexpr int16_t TRADE_RESPONSE_OUT = 2222;
constexpr int16_t ORDER_ERROR_OUT = 2231;

// Header log time, host seconds.
constexpr size_t FIX_REPORT_LOG_TIME_OFFSET = 4;

// Trade layout (296 bytes with the header).
constexpr uint16_t FIX_TRADE_LENGTH = 296;
constexpr size_t FIX_TRADE_ORDER_NUMBER_OFFSET = 40;
constexpr size_t FIX_TRADE_BROKER_OFFSET = 48;
constexpr size_t FIX_TRADE_ACCOUNT_OFFSET = 58;
constexpr size_t FIX_TRADE_SIDE_OFFSET = 68;
constexpr size_t FIX_TRADE_DISCLOSED_OFFSET = 74;
constexpr size_t FIX_TRADE_REMAINING_OFFSET = 78;
constexpr size_t FIX_TRADE_PRICE_OFFSET = 86;
constexpr size_t FIX_TRADE_FLAGS_OFFSET = 90;
constexpr size_t FIX_TRADE_FILL_NUMBER_OFFSET = 96;
constexpr size_t FIX_TRADE_FILL_QUANTITY_OFFSET = 100;
constexpr size_t FIX_TRADE_FILL_PRICE_OFFSET = 104;
constexpr size_t FIX_TRADE_FILLED_OFFSET = 108;
constexpr size_t FIX_TRADE_TOKEN_OFFSET = 132;
constexpr size_t FIX_TRADE_EXERCISE_OFFSET = 161;
static_assert(FIX_TRADE_EXERCISE_OFFSET < FIX_TRADE_LENGTH, "trade layout");

constexpr size_t FIX_TRADE_BROKER_WIDTH = 5;

constexpr fix_report_instrument_offsets FIX_TRADE_INSTRUMENT = {136, 139, 142, 152, 156, 160, FIX_TRADE_EXERCISE_OFFSET};

// The system's own ExecType of a triggered order.
constexpr char EXEC_TYPE_TRIGGERED = 'T';
constexpr int FIX_TAG_FILL_NUMBER = 6007;

// Ownership of the report passes to the caller through out; until then the unique_ptr frees it if
// filling throws part-way.
void store(std::unique_ptr<FIX42::ExecutionReport> &report, FIX::Message **out) { *out = report.release(); }

void build_order_stopped(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                         logger_object_struct *) {
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    // A stopped report comes wholly from the order template: transcode 2170 with prefix "OF",
    // ExecType and OrdStatus both stopped.
    fixReportFillOrderTemplate(*report, message->data,
                               {ORDER_STOPPED_OUT, "OF", FIX::ExecType_STOPPED, FIX::OrdStatus_STOPPED, false});
    store(report, out);
}

void build_order_error(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    const uint8_t *data = message->data;
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(*report, data,
                               {ORDER_ERROR_OUT, "OR", FIX::ExecType_REJECTED, FIX::OrdStatus_DONE_FOR_DAY, false});
    // The refusal time is the header's log time; the error code is reported whatever its sign.
    fixReportSetTransactTime(*report, data, FIX_REPORT_LOG_TIME_OFFSET);
    // The buffer is far longer than any 16-bit number's text, so the error code always fits.
    char text[1024] = {};
    ki_itoa(fixReportGetInt16(data, FIX_REPORT_ERROR_CODE_OFFSET), text, sizeof text);
    report->setField(FIX::Text(text));
    store(report, out);
}

// Fields that the trigger and trade reports share; trade says which of the two.
void fill_trade_layout_report(FIX::Message &report, const uint8_t *data, bool trade) {
    // All fields are read before any is set, so both kinds of report work from the same values.
    const uint8_t flags = data[FIX_TRADE_FLAGS_OFFSET];
    const uint16_t side = get_be16(data + FIX_TRADE_SIDE_OFFSET);
    const int32_t remaining = fixReportGetInt32(data, FIX_TRADE_REMAINING_OFFSET);
    const int32_t filled = fixReportGetInt32(data, FIX_TRADE_FILLED_OFFSET);
    const int32_t fill_number = fixReportGetInt32(data, FIX_TRADE_FILL_NUMBER_OFFSET);
    const double order_number = fixReportGetOrderNumber(data, FIX_TRADE_ORDER_NUMBER_OFFSET);

    fixReportSetOrderId(report, order_number);
    if (trade) {
        // A side that is neither buy nor sell leaves the ExecID empty.
        char exec_id[64] = {};
        // Example: a buy fill numbered 123 gives "2222TB", the fill number zero-padded to 16
        // digits ("0000000000000123"), then ten zeros. That is 32 characters, well inside the
        // 64-byte buffer.
        if (side == 1 || side == 2)
            snprintf(exec_id, sizeof exec_id, "%.4d%s%.16ld%.10d", TRADE_RESPONSE_OUT, side == 1 ? "TB" : "TS",
                     static_cast<long>(fill_number), 0);
        report.setField(FIX::ExecID(exec_id));
    } else {
        // A trigger has no fill, so its ExecID is built from the order number instead.
        fixReportSetExecId(report, ORDER_TRIGGERED_OUT, "TG", order_number, 0);
    }
    fixReportSetConstantFields(report);
    if (trade) {
        // Example: remaining 50 gives PARTIAL_FILL and PARTIALLY_FILLED; remaining 0 or below
        // gives FILL and FILLED.
        const bool partial = remaining > 0;
        report.setField(FIX::ExecType(partial ? FIX::ExecType_PARTIAL_FILL : FIX::ExecType_FILL));
        report.setField(FIX::OrdStatus(partial ? FIX::OrdStatus_PARTIALLY_FILLED : FIX::OrdStatus_FILLED));
        // The fill number is sent again in the system's tag 6007, on trade reports only.
        fixReportSetWhole(report, FIX_TAG_FILL_NUMBER, fill_number);
    } else {
        report.setField(FIX::ExecType(EXEC_TYPE_TRIGGERED));
        report.setField(FIX::OrdStatus(FIX::OrdStatus_NEW));
    }
    fixReportSetAccount(report, data, FIX_TRADE_ACCOUNT_OFFSET);
    fixReportSetInstrument(report, data, FIX_TRADE_INSTRUMENT);
    fixReportSetSide(report, side);
    if (trade) {
        fixReportSetQuantities(report, remaining, filled);
        fixReportSetOrdType(report, flags);
        fixReportSetHundredths(report, FIX::FIELD::Price, fixReportGetInt32(data, FIX_TRADE_PRICE_OFFSET));
    } else {
        // A trigger reports nothing filled: CumQty 0, with the whole remaining quantity as
        // LeavesQty.
        fixReportSetWhole(report, FIX::FIELD::LeavesQty, remaining);
        fixReportSetWhole(report, FIX::FIELD::CumQty, 0);
        // Only the market bit decides a trigger's order type.
        report.setField(FIX::OrdType((flags & 0x40) != 0 ? FIX::OrdType_MARKET : FIX::OrdType_LIMIT));
    }
    // AvgPx is 0 on both kinds of report.
    fixReportSetWhole(report, FIX::FIELD::AvgPx, 0);
    fixReportSetTimeInForce(report, flags);
    if (trade) {
        fixReportSetWhole(report, FIX::FIELD::LastShares, fixReportGetInt32(data, FIX_TRADE_FILL_QUANTITY_OFFSET));
        fixReportSetHundredths(report, FIX::FIELD::LastPx, fixReportGetInt32(data, FIX_TRADE_FILL_PRICE_OFFSET));
    }
    // SendingTime comes from the header's host stamp, TransactTime from its log time.
    fixReportSetSendingTime(report, data, FIX_REPORT_HOST_STAMP_OFFSET);
    fixReportSetTransactTime(report, data, FIX_REPORT_LOG_TIME_OFFSET);
    fixReportSetWhole(report, FIX::FIELD::MaxFloor, fixReportGetInt32(data, FIX_TRADE_DISCLOSED_OFFSET));
    // Firm when the account begins with the broker id.
    const bool firm =
        std::memcmp(data + FIX_TRADE_ACCOUNT_OFFSET, data + FIX_TRADE_BROKER_OFFSET, FIX_TRADE_BROKER_WIDTH) == 0;
    // Example: account "AB123XYZ" with broker id "AB123" compares equal over the 5-byte width, so
    // the report is FIRM.
    report.setField(FIX::CustomerOrFirm(firm ? FIX::CustomerOrFirm_FIRM : FIX::CustomerOrFirm_CUSTOMER));
    fixReportSetSecurityId(report, fixReportGetInt32(data, FIX_TRADE_TOKEN_OFFSET));
    // LocationID takes the header's stream byte as it stands.
    fixReportSetLocationId(report, data[FIX_REPORT_STREAM_OFFSET]);
}

void build_order_triggered(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                           logger_object_struct *) {
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    // False selects the trigger branches of the shared filler.
    fill_trade_layout_report(*report, message->data, false);
    store(report, out);
}

void build_trade(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fill_trade_layout_report(*report, message->data, true);
    store(report, out);
}

}  // namespace

// Each row pairs a transcode with its builder and the length of the layout that builder reads: the
// order layout for stopped and error reports, the 296-byte trade layout for trigger and trade
// reports.
const fix_response_builder_entry fix_trade_report_builders[] = {
    {ORDER_STOPPED_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_stopped},
    {ORDER_TRIGGERED_OUT, FIX_TRADE_LENGTH, build_order_triggered},
    {TRADE_RESPONSE_OUT, FIX_TRADE_LENGTH, build_trade},
    {ORDER_ERROR_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_error},
};
// The count is taken from the array itself, so a row added above is counted with no other change.
const size_t fix_trade_report_builder_count = sizeof fix_trade_report_builders / sizeof fix_trade_report_builders[0];
