// Position maintenance reports of exercise requests and their confirmations, and give-up
// reports. Both are message types of the system's own dialect, built on the FIX 4.2 header.
#include "fix_network_handle/fix_position_reports.h"

#include <cstdio>
#include <memory>

#include <quickfix/FixFields.h>
#include <quickfix/FixValues.h>
#include <quickfix/fix42/Message.h>

#include "byte_order.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_portable.h"

namespace {

// Neither is a FIX 4.2 message type, so both reports are built as a plain FIX42::Message carrying
// this MsgType instead of a typed message class.
const char MsgType_PositionMaintenanceReport[] = "U5";
const char MsgType_GiveUpReport[] = "U3";

// The system's own tags of the give-up report.
constexpr int FIELD_GIVEUP_HOST_TIME = 6000;
constexpr int FIELD_GIVEUP_NUMBER = 6007;
constexpr int FIELD_GIVEUP_STATUS = 6012;

// Each transcode is the key of one row of fix_position_report_builders. Both give-up transcodes
// lead to the same builder.
constexpr int16_t EXPL_ENTRY_IN = 4000;
constexpr int16_t EXPL_ENTRY_OUT = 4002;
constexpr int16_t EXPL_MOD_IN = 4005;
constexpr int16_t EXPL_MOD_OUT = 4007;
constexpr int16_t EXPL_CANCEL_IN = 4008;
constexpr int16_t EXPL_CANCEL_OUT = 4010;
constexpr int16_t GIVEUP_4506_OUT = 4506;
constexpr int16_t GIVEUP_4507_OUT = 4507;

// Exercise layout (162 bytes with the header).
constexpr uint16_t EXERCISE_LENGTH = 162;
// Byte offsets into message->data. Every field read lies inside EXERCISE_LENGTH, the length given
// in the builder row.
constexpr size_t EXERCISE_TOKEN_OFFSET = 42;
constexpr size_t EXERCISE_ORDER_NUMBER_OFFSET = 76;
constexpr size_t EXERCISE_ACCOUNT_OFFSET = 86;
constexpr size_t EXERCISE_QUANTITY_OFFSET = 96;
constexpr size_t EXERCISE_CUSTOMER_OFFSET = 100;
constexpr size_t EXERCISE_TRANS_TYPE_OFFSET = 102;
constexpr size_t EXERCISE_TRANSACT_TIME_OFFSET = 104;
constexpr size_t EXERCISE_REQUEST_ID_OFFSET = 119;
// The request ID is fixed-width text from 119 through 148, ending exactly where the clearing
// account starts at 149.
constexpr size_t EXERCISE_REQUEST_ID_WIDTH = 30;
constexpr size_t EXERCISE_CLEARING_ACCOUNT_OFFSET = 149;
// Fails the build if a wider clearing account would reach past the 162-byte message.
static_assert(EXERCISE_CLEARING_ACCOUNT_OFFSET + FIX_REPORT_CLEARING_ACCOUNT_WIDTH <= EXERCISE_LENGTH,
              "exercise layout");

// The seven offsets follow the member order of fix_report_instrument_offsets. The give-up set
// below is this one shifted by 8 bytes: 46 becomes 54, and so on up to 71, which becomes 79.
constexpr fix_report_instrument_offsets EXERCISE_INSTRUMENT = {46, 49, 52, 62, 66, 70, 71};

// Give-up layout (121 bytes with the header).
constexpr uint16_t GIVEUP_LENGTH = 121;
constexpr size_t GIVEUP_ORDER_NUMBER_OFFSET = 42;
constexpr size_t GIVEUP_NUMBER_OFFSET = 50;
constexpr size_t GIVEUP_QUANTITY_OFFSET = 82;
constexpr size_t GIVEUP_PRICE_OFFSET = 86;
constexpr size_t GIVEUP_SIDE_OFFSET = 96;
constexpr size_t GIVEUP_HOST_TIME_OFFSET = 100;
constexpr size_t GIVEUP_OPEN_CLOSE_OFFSET = 105;
constexpr size_t GIVEUP_COVERED_OFFSET = 106;
constexpr size_t GIVEUP_CLEARING_ACCOUNT_OFFSET = 107;
constexpr size_t GIVEUP_STATUS_OFFSET = 119;
// Keeps the single status byte at 119 inside the 121-byte message.
static_assert(GIVEUP_STATUS_OFFSET < GIVEUP_LENGTH, "give-up layout");

constexpr fix_report_instrument_offsets GIVEUP_INSTRUMENT = {54, 57, 60, 70, 74, 78, 79};


// A plain StringField lets the dialect's own tags, and values built as text, go out without typed
// field classes.
void set_text(FIX::Message &report, int tag, const char *text) { report.setField(FIX::StringField(tag, text)); }

// PosTransType of the 16-bit value at 102, or 0 when the field is left out. Confirmations
// also read 2 as do-not-exercise.
int exercise_trans_type(uint16_t value, bool confirmation) {
    // For a request: 1 gives EXERCISE, 0 gives DO_NOT_EXERCISE, and 2 or anything else gives 0.
    // Both PosTransType values are non-zero, so 0 can mark the tag as left out.
    if (value == 1) return FIX::PosTransType_EXERCISE;
    if (value == 0 || (confirmation && value == 2)) return FIX::PosTransType_DO_NOT_EXERCISE;
    return 0;
}

void build_exercise_report(const message_struct *message, FIX::Message **out, int action, bool confirmation) {
    const uint8_t *data = message->data;
    // Held in a unique_ptr, so the message is freed if any setter throws before *out is set.
    std::unique_ptr<FIX::Message> report(new FIX42::Message(FIX::MsgType(MsgType_PositionMaintenanceReport)));

    report->setField(FIX::PosMaintAction(action));
    report->setField(FIX::PosReqID(fixReportGetText(data, EXERCISE_REQUEST_ID_OFFSET, EXERCISE_REQUEST_ID_WIDTH)));
    // The transaction type is a big-endian 16-bit value; the confirmation flag decides whether 2
    // is accepted.
    const int trans_type = exercise_trans_type(get_be16(data + EXERCISE_TRANS_TYPE_OFFSET), confirmation);
    if (trans_type != 0) report->setField(FIX::PosTransType(trans_type));

    // Zero-filled, so whatever ki_ecvt writes into the 32-byte buffer is followed by a terminator.
    char rpt_id[32] = {};
    ki_ecvt(fixReportGetOrderNumber(data, EXERCISE_ORDER_NUMBER_OFFSET), rpt_id, sizeof rpt_id, 16);
    set_text(*report, FIX::FIELD::PosMaintRptID, rpt_id);

    // Any non-zero code refuses the request, negative ones included, and is told as Text.
    const int16_t error_code = fixReportGetInt16(data, FIX_REPORT_ERROR_CODE_OFFSET);
    if (error_code == 0) {
        report->setField(FIX::PosMaintStatus(FIX::PosMaintStatus_ACCEPTED));
    } else {
        report->setField(FIX::PosMaintStatus(FIX::PosMaintStatus_REJECTED));
        // ki_itoa gets 7 of the 8 bytes, so the zeroed last byte always terminates; the widest
        // int16, -32768, needs 6.
        char text[8] = {};
        ki_itoa(error_code, text, sizeof text - 1);
        set_text(*report, FIX::FIELD::Text, text);
    }

    // The instrument, security ID, account, time and quantity are set whatever the status, so a
    // refused request still identifies its position.
    fixReportSetInstrument(*report, data, EXERCISE_INSTRUMENT);
    fixReportSetSecurityId(*report, fixReportGetInt32(data, EXERCISE_TOKEN_OFFSET));
    fixReportSetAccount(*report, data, EXERCISE_ACCOUNT_OFFSET);
    fixReportSetTransactTime(*report, data, EXERCISE_TRANSACT_TIME_OFFSET);
    fixReportSetWhole(*report, FIX::FIELD::Quantity, fixReportGetInt32(data, EXERCISE_QUANTITY_OFFSET));
    // CustomerOrFirm is set only for 1 (customer) or 2 (firm); any other value leaves the tag out.
    const uint16_t customer_or_firm = get_be16(data + EXERCISE_CUSTOMER_OFFSET);
    if (customer_or_firm == 1)
        report->setField(FIX::CustomerOrFirm(FIX::CustomerOrFirm_CUSTOMER));
    else if (customer_or_firm == 2)
        report->setField(FIX::CustomerOrFirm(FIX::CustomerOrFirm_FIRM));
    fixReportSetClearingAccount(*report, data, EXERCISE_CLEARING_ACCOUNT_OFFSET);
    // The location ID is taken from the single byte at FIX_REPORT_STREAM_OFFSET.
    fixReportSetLocationId(*report, data[FIX_REPORT_STREAM_OFFSET]);
    *out = report.release();
}

// The action is the builder's own (the dispatch picks the builder by transcode); 4000, 4005 and
// 4008 are the exercise requests returned by the trading host, 4002, 4007 and 4010 its
// confirmations.
template <int Action, bool Confirmation>
void build_exercise(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    // Action and Confirmation are fixed per instantiation, so each table row gets its own function
    // with the common builder signature.
    build_exercise_report(message, out, Action, Confirmation);
}

void build_giveup_report(FixNwInfoClass *, const message_struct *message, FIX::Message **out,
                         logger_object_struct *) {
    const uint8_t *data = message->data;
    std::unique_ptr<FIX::Message> report(new FIX42::Message(FIX::MsgType(MsgType_GiveUpReport)));

    fixReportSetOrderId(*report, fixReportGetOrderNumber(data, GIVEUP_ORDER_NUMBER_OFFSET));
    char number[16] = {};
    // ki_ltoa gets 15 of the 16 bytes, so the zeroed last byte stays the terminator.
    ki_ltoa(fixReportGetInt32(data, GIVEUP_NUMBER_OFFSET), number, sizeof number - 1);
    set_text(*report, FIELD_GIVEUP_NUMBER, number);
    // 'A' is reported as 1 and 'R' as 2 in tag 6012; any other byte leaves the tag out.
    const uint8_t status = data[GIVEUP_STATUS_OFFSET];
    if (status == 'A')
        set_text(*report, FIELD_GIVEUP_STATUS, "1");
    else if (status == 'R')
        set_text(*report, FIELD_GIVEUP_STATUS, "2");

    fixReportSetInstrument(*report, data, GIVEUP_INSTRUMENT);
    // The side is a big-endian 16-bit value read from offset 96.
    fixReportSetSide(*report, get_be16(data + GIVEUP_SIDE_OFFSET));
    // Unlike the order price change report, the price is passed on with its sign.
    fixReportSetHundredths(*report, FIX::FIELD::LastPx, fixReportGetInt32(data, GIVEUP_PRICE_OFFSET));
    fixReportSetWhole(*report, FIX::FIELD::LastShares, fixReportGetInt32(data, GIVEUP_QUANTITY_OFFSET));
    // A zero byte still sets the field, with an empty value; a control byte becomes a blank.
    const char open_close[2] = {static_cast<char>(data[GIVEUP_OPEN_CLOSE_OFFSET]), '\0'};
    report->setField(FIX::StringField(FIX::FIELD::OpenClose, fixReportTextFromBytes(open_close, 1)));
    // 'U' and 'V' map to uncovered and covered; any other byte leaves the tag out.
    const uint8_t covered = data[GIVEUP_COVERED_OFFSET];
    if (covered == 'U')
        report->setField(FIX::CoveredOrUncovered(FIX::CoveredOrUncovered_UNCOVERED));
    else if (covered == 'V')
        report->setField(FIX::CoveredOrUncovered(FIX::CoveredOrUncovered_COVERED));
    // The host time in seconds at offset 100 becomes tag 6000; the trailing 0 is the precision
    // argument of UtcTimeStampField, which means whole seconds.
    report->setField(FIX::UtcTimeStampField(
        FIELD_GIVEUP_HOST_TIME, fixUtcTimeStampFromHostSeconds(fixReportGetInt32(data, GIVEUP_HOST_TIME_OFFSET)), 0));
    fixReportSetClearingAccount(*report, data, GIVEUP_CLEARING_ACCOUNT_OFFSET);
    fixReportSetLocationId(*report, data[FIX_REPORT_STREAM_OFFSET]);
    *out = report.release();
}

}  // namespace

// The six exercise rows differ only in action and confirmation flag. 4506 and 4507 share
// build_giveup_report, so the report does not show which of the two came in.
const fix_response_builder_entry fix_position_report_builders[] = {
    {EXPL_ENTRY_IN, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_NEW, false>},
    {EXPL_MOD_IN, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_REPLACE, false>},
    {EXPL_CANCEL_IN, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_CANCEL, false>},
    {EXPL_ENTRY_OUT, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_NEW, true>},
    {EXPL_MOD_OUT, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_REPLACE, true>},
    {EXPL_CANCEL_OUT, EXERCISE_LENGTH, build_exercise<FIX::PosMaintAction_CANCEL, true>},
    {GIVEUP_4506_OUT, GIVEUP_LENGTH, build_giveup_report},
    {GIVEUP_4507_OUT, GIVEUP_LENGTH, build_giveup_report},
};
// Derived from the array, so a new row needs no other change.
const size_t fix_position_report_builder_count =
    sizeof fix_position_report_builders / sizeof fix_position_report_builders[0];
