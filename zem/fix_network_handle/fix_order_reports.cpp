// Single-order execution reports: the order report template with each report's status fields.
#include "fix_network_handle/fix_order_reports.h"

#include <cstdlib>
#include <memory>

#include <quickfix/fix42/ExecutionReport.h>

#include "fix_network_handle/fix_report_rules.h"

namespace {

// Transcodes of the host's single-order messages. Each is the first column of one row of
// fix_order_report_builders and is also passed to the template, so the report and the row that
// chose it always agree.
constexpr int16_t ORDER_PRICE_CHANGE_OUT = 2012;
constexpr int16_t ORDER_ENTRY_CONFIRMATION_OUT = 2073;
constexpr int16_t ORDER_MOD_CONFIRMATION_OUT = 2074;
constexpr int16_t ORDER_CANCEL_CONFIRMATION_OUT = 2075;
constexpr int16_t ORDER_EXPIRED_OUT = 9002;

// The system's own restatement reasons for a confirmation marked C, M or B.
constexpr int RESTATEMENT_REASON_C = 50;
constexpr int RESTATEMENT_REASON_M = 51;
constexpr int RESTATEMENT_REASON_B = 52;

// The restatement reason of the character at 46, or 0 when it is none of C, M, B.
int modifier_restatement_reason(uint8_t modifier) {
    // Any other byte, a blank or zero included, gives 0, so set_modifier_status falls back to the
    // plain ExecType.
    switch (modifier) {
        case 'C':
            return RESTATEMENT_REASON_C;
        case 'M':
            return RESTATEMENT_REASON_M;
        case 'B':
            return RESTATEMENT_REASON_B;
        default:
            return 0;
    }
}

// Modification and cancellation confirmations: ExecType D with a restatement reason for C, M
// and B, else the plain replace or cancel.
void set_modifier_status(FIX::Message &report, const uint8_t *data, char plain_exec_type) {
    // The modifier is read as a raw byte of the message. For example, 'M' gives reason 51:
    // ExecType becomes D with ExecRestatementReason 51, replacing the ExecType the template had
    // set.
    const int reason = modifier_restatement_reason(data[FIX_SINGLE_ORDER_MODIFIER_OFFSET]);
    if (reason != 0) {
        report.setField(FIX::ExecType(FIX::ExecType_RESTATED));
        report.setField(FIX::ExecRestatementReason(reason));
    } else {
        // Both callers pass the same ExecType they gave the template, so this branch rewrites the
        // value the report already holds.
        report.setField(FIX::ExecType(plain_exec_type));
    }
}

// Hands ownership to the caller through out; the unique_ptr is empty afterwards, so nothing is
// freed when it goes out of scope.
void store(std::unique_ptr<FIX42::ExecutionReport> &report, FIX::Message **out) { *out = report.release(); }

void build_order_entry(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                       logger_object_struct *) {
    // Held in a unique_ptr until stored, so the report is freed if filling the template throws.
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(*report, message->data,
                               {ORDER_ENTRY_CONFIRMATION_OUT, "OE", FIX::ExecType_NEW, FIX::OrdStatus_NEW, true});
    store(report, out);
}

void build_order_price_change(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                              logger_object_struct *) {
    const uint8_t *data = message->data;
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(*report, data,
                               {ORDER_PRICE_CHANGE_OUT, "OP", FIX::ExecType_RESTATED, FIX::OrdStatus_NEW, false});
    // Set after the template, which left ExecType at RESTATED; the reason marks the restatement as
    // a repricing.
    report->setField(FIX::ExecRestatementReason(FIX::ExecRestatementReason_REPRICING_OF_ORDER));
    // The repriced order reports its price without sign.
    const int64_t price = fixReportGetInt32(data, FIX_SINGLE_ORDER_PRICE_OFFSET);
    // The 32-bit value is widened to int64_t before llabs, so even the most negative int32 has a
    // magnitude. For example, a raw -12345 is passed on as 12345, and setField replaces any Price
    // already set.
    fixReportSetHundredths(*report, FIX::FIELD::Price, std::llabs(price));
    store(report, out);
}

void build_order_modification(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                              logger_object_struct *) {
    const uint8_t *data = message->data;
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(*report, data,
                               {ORDER_MOD_CONFIRMATION_OUT, "OM", FIX::ExecType_REPLACE, FIX::OrdStatus_REPLACED, true});
    // Runs after the template, so a C, M or B modifier overwrites its ExecType, while OrdStatus
    // stays REPLACED.
    set_modifier_status(*report, data, FIX::ExecType_REPLACE);
    // Any filled quantity above zero turns the status from REPLACED into PARTIALLY_FILLED; zero or
    // a negative value leaves it REPLACED.
    if (fixReportGetInt32(data, FIX_SINGLE_ORDER_FILLED_OFFSET) > 0)
        report->setField(FIX::OrdStatus(FIX::OrdStatus_PARTIALLY_FILLED));
    store(report, out);
}

void build_order_cancellation(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                              logger_object_struct *) {
    const uint8_t *data = message->data;
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(
        *report, data, {ORDER_CANCEL_CONFIRMATION_OUT, "OC", FIX::ExecType_CANCELED, FIX::OrdStatus_CANCELED, true});
    // A restated cancellation keeps OrdStatus CANCELED; only ExecType and the reason change.
    set_modifier_status(*report, data, FIX::ExecType_CANCELED);
    store(report, out);
}

void build_order_expiry(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportFillOrderTemplate(*report, message->data,
                               {ORDER_EXPIRED_OUT, "OX", FIX::ExecType_EXPIRED, FIX::OrdStatus_DONE_FOR_DAY, false});
    store(report, out);
}

}  // namespace

// Each row pairs a transcode with the length FIX_SINGLE_ORDER_LENGTH and the builder to call.
// Every row here uses the same length.
const fix_response_builder_entry fix_order_report_builders[] = {
    {ORDER_ENTRY_CONFIRMATION_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_entry},
    {ORDER_PRICE_CHANGE_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_price_change},
    {ORDER_MOD_CONFIRMATION_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_modification},
    {ORDER_CANCEL_CONFIRMATION_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_cancellation},
    {ORDER_EXPIRED_OUT, FIX_SINGLE_ORDER_LENGTH, build_order_expiry},
};
// Computed from the array itself, so adding a row needs no other change.
const size_t fix_order_report_builder_count = sizeof fix_order_report_builders / sizeof fix_order_report_builders[0];
