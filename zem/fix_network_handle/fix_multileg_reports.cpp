// Multi-leg execution reports on the 404-byte multi-leg response: the body by the common report
// rules, one NoLegs entry per leg.
#include "fix_network_handle/fix_multileg_reports.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <quickfix/FixFields.h>
#include <quickfix/FixValues.h>
#include <quickfix/fix42/ExecutionReport.h>

#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_report_rules.h"

namespace {

// Transcodes of the responses converted here. The builder table pairs each one with its leg family
// and event, and all of them share the 404-byte layout.
constexpr int16_t SPREAD_ORDER_CONFIRMATION_OUT = 2124;
constexpr int16_t TWO_LEG_ORDER_CONFIRMATION_OUT = 2125;
constexpr int16_t THREE_LEG_ORDER_CONFIRMATION_OUT = 2126;
constexpr int16_t SPREAD_ORDER_CANCEL_CONFIRMATION_OUT = 2130;
constexpr int16_t TWO_LEG_ORDER_CANCEL_CONFIRMATION_OUT = 2131;
constexpr int16_t THREE_LEG_ORDER_CANCEL_CONFIRMATION_OUT = 2132;
constexpr int16_t SPREAD_ORDER_MOD_CONFIRMATION_OUT = 2136;
constexpr int16_t SPREAD_ORDER_ERROR_OUT = 2154;
constexpr int16_t TWO_LEG_ORDER_ERROR_OUT = 2155;
constexpr int16_t THREE_LEG_ORDER_ERROR_OUT = 2156;

// Multi-leg response layout (404 bytes with the header).
constexpr uint16_t FIX_MULTILEG_LENGTH = 404;
// Offsets count from the start of the message, header included. The log time at 4 stamps error
// reports only. The price difference at 240 prices the first leg of a spread. Legs 2 and 3 occupy
// two 80-byte blocks at 244 and 324.
constexpr size_t MULTILEG_LOG_TIME_OFFSET = 4;
constexpr size_t MULTILEG_PRICE_DIFFERENCE_OFFSET = 240;
constexpr size_t MULTILEG_LEG2_OFFSET = 244;
constexpr size_t MULTILEG_LEG3_OFFSET = 324;
constexpr size_t MULTILEG_LEG_BLOCK_LENGTH = 80;
// 324 + 80 = 404, so leg 3 ends exactly at the end of the message and every leg read stays inside
// the 404 bytes the builder table requires.
static_assert(MULTILEG_LEG3_OFFSET + MULTILEG_LEG_BLOCK_LENGTH == FIX_MULTILEG_LENGTH, "multi-leg layout");

// A leg's fields; leg 1 lies in the order body at the single-order offsets.
struct leg_offsets {
    // Offsets of one leg's fields within the message. fill_leg reads every leg through this
    // struct, whether the leg lies in the order body or in a leg block.
    size_t token;
    size_t security_type;  // instrument name: 3 characters of security type, then 3 of product
    size_t symbol;
    size_t expiry;
    size_t strike;
    size_t option_type;
    size_t exercise_style;
    // Two bytes, big-endian: 1 gives Buy, 2 gives Sell, and any other value leaves LegSide unset.
    size_t side;
    size_t remaining;
    size_t filled;
    // Read only for legs of two- and three-leg orders; a spread's leg prices come from the price
    // difference instead.
    size_t price;
};

// Offsets within a leg block starting at base: token at +0, the 6-byte instrument name at +4,
// symbol at +10, expiry at +20, strike at +24, option type and exercise style bytes at +28 and
// +29, side at +40, remaining at +50, filled at +58 and price at +62.
constexpr leg_offsets leg_block(size_t base) {
    return {base, base + 4, base + 10, base + 20, base + 24, base + 28, base + 29, base + 40, base + 50, base + 58,
            base + 62};
}

// Indexed by leg number 0 to 2. Leg 0 reuses the single-order offsets, so its fields are read from
// the same places a single order uses.
constexpr leg_offsets LEGS[3] = {
    {FIX_SINGLE_ORDER_TOKEN_OFFSET, FIX_SINGLE_ORDER_SECURITY_TYPE_OFFSET, FIX_SINGLE_ORDER_SYMBOL_OFFSET,
     FIX_SINGLE_ORDER_EXPIRY_OFFSET, FIX_SINGLE_ORDER_STRIKE_OFFSET, FIX_SINGLE_ORDER_OPTION_TYPE_OFFSET,
     FIX_SINGLE_ORDER_EXERCISE_OFFSET, FIX_SINGLE_ORDER_SIDE_OFFSET, FIX_SINGLE_ORDER_REMAINING_OFFSET,
     FIX_SINGLE_ORDER_FILLED_OFFSET, FIX_SINGLE_ORDER_PRICE_OFFSET},
    leg_block(MULTILEG_LEG2_OFFSET),
    leg_block(MULTILEG_LEG3_OFFSET),
};
// Checks the leg_block arithmetic: 244 + 62 = 306, 324 + 40 = 364 and 324 + 58 = 382.
static_assert(LEGS[1].price == 306 && LEGS[2].side == 364 && LEGS[2].filled == 382, "leg block layout");

// Members of a leg entry set only under a condition of the leg's own data.
constexpr int kConditionalLegTags[] = {FIX::FIELD::LegStrikePrice, FIX::FIELD::LegOptAttribute, 6009,
                                       FIX::FIELD::LegProduct, FIX::FIELD::LegSide};

// Custom tags, set as plain integer fields. The 6009 in kConditionalLegTags is the same tag as
// TAG_LEG_PUT_OR_CALL.
constexpr int TAG_MULTILEG_ORD_TYPE = 6008;
constexpr int TAG_LEG_PUT_OR_CALL = 6009;
constexpr int TAG_LEG_LEAVES_QTY = 6010;
constexpr int TAG_LEG_CUM_QTY = 6011;

// The family fixes the leg count (two for spread and two-leg, three for three-leg) and the value
// of tag 6008. The event picks the status, the ExecID letters and the time field.
enum class family { spread, two_leg, three_leg };
enum class event { confirmation, cancellation, modification, error };

// Passed as template arguments to build, so each table row carries its own kind.
struct multileg_report_kind {
    int16_t transcode;
    family kind;
    event what;
};


// The restatement reason of the character at 46, or 0 when it is none of C, M, B.
int modifier_restatement_reason(uint8_t modifier) {
    // The returned number goes unchanged into ExecRestatementReason. Any other byte, a zero byte
    // included, gives 0 and so no restatement.
    switch (modifier) {
        case 'C':
            return 50;
        case 'M':
            return 51;
        case 'B':
            return 52;
        default:
            return 0;
    }
}

// Fills entry from one leg. Returns whether the leg is an option.
bool fill_leg(FIX::FieldMap &entry, const uint8_t *data, const leg_offsets &at, bool spread, int leg) {
    // One entry object serves every leg: a conditional member of an earlier leg must not
    // carry over into this one.
    for (int tag : kConditionalLegTags) entry.removeField(tag);

    // fixReportGetText cuts the symbol to FIX_REPORT_SYMBOL_WIDTH characters.
    entry.setField(FIX::LegSymbol(fixReportGetText(data, at.symbol, FIX_REPORT_SYMBOL_WIDTH)));
    // The buffers start zero-filled, so each is a valid string before DateTimeString writes to it.
    // Six characters plus two plus a terminator fit the 10 bytes of maturity.
    char year_month[7] = {};
    char day[3] = {};
    DateTimeString(fixReportGetInt32(data, at.expiry), year_month, day);
    char maturity[10];
    snprintf(maturity, sizeof maturity, "%s%s", year_month, day);
    entry.setField(FIX::StringField(FIX::FIELD::LegMaturityDate, maturity));
    // The 6-character name is compared in place below: bytes 0 to 2 against OPT, bytes 3 to 5
    // against STK and IDX. No terminator is involved.
    const uint8_t *instrument = data + at.security_type;
    entry.setField(FIX::LegSecurityType(fixReportGetText(data, at.security_type, 3)));

    // Only an OPT leg gets put/call, option attribute and strike. For any other leg these tags
    // were removed at the top of the function and stay absent.
    const bool option = std::memcmp(instrument, "OPT", 3) == 0;
    if (option) {
        // 'C' maps to call and 'P' to put; any other byte leaves tag 6009 unset.
        const uint8_t option_type = data[at.option_type];
        if (option_type == 'C')
            entry.setField(FIX::IntField(TAG_LEG_PUT_OR_CALL, FIX::PutOrCall_CALL));
        else if (option_type == 'P')
            entry.setField(FIX::IntField(TAG_LEG_PUT_OR_CALL, FIX::PutOrCall_PUT));
        // 'A' becomes LegOptAttribute "L" and 'E' becomes "S"; any other byte sets nothing.
        const uint8_t exercise_style = data[at.exercise_style];
        if (exercise_style == 'A')
            entry.setField(FIX::StringField(FIX::FIELD::LegOptAttribute, "L"));
        else if (exercise_style == 'E')
            entry.setField(FIX::StringField(FIX::FIELD::LegOptAttribute, "S"));
        fixReportSetHundredths(entry, FIX::FIELD::LegStrikePrice, fixReportGetInt32(data, at.strike));
    }
    // Bytes 3 to 5 name the product: STK gives equity, IDX gives index, and anything else leaves
    // LegProduct unset.
    if (std::memcmp(instrument + 3, "STK", 3) == 0)
        entry.setField(FIX::IntField(FIX::FIELD::LegProduct, FIX::Product_EQUITY));
    else if (std::memcmp(instrument + 3, "IDX", 3) == 0)
        entry.setField(FIX::IntField(FIX::FIELD::LegProduct, FIX::Product_INDEX));

    const uint16_t side = get_be16(data + at.side);
    if (side == 1)
        entry.setField(FIX::CharField(FIX::FIELD::LegSide, FIX::Side_BUY));
    else if (side == 2)
        entry.setField(FIX::CharField(FIX::FIELD::LegSide, FIX::Side_SELL));

    // A spread prices leg 1 with the price difference and leg 2 with 0.
    int32_t price = 0;
    // Example: for a spread whose difference at 240 is 125, leg 0 gets LegPrice from 125 and leg 1
    // from 0. A two- or three-leg order reads each leg's own price at +62.
    if (!spread)
        price = fixReportGetInt32(data, at.price);
    else if (leg == 0)
        price = fixReportGetInt32(data, MULTILEG_PRICE_DIFFERENCE_OFFSET);
    fixReportSetHundredths(entry, FIX::FIELD::LegPrice, price);

    const int32_t remaining = fixReportGetInt32(data, at.remaining);
    const int32_t filled = fixReportGetInt32(data, at.filled);
    // The order quantity is remaining plus filled, e.g. 300 + 200 = 500. The sum is taken in
    // unsigned arithmetic, so an overflow wraps instead of being undefined.
    const int32_t total = static_cast<int32_t>(static_cast<uint32_t>(remaining) + static_cast<uint32_t>(filled));
    fixReportSetWhole(entry, FIX::FIELD::LegOrderQty, total);
    fixReportSetWhole(entry, TAG_LEG_LEAVES_QTY, remaining);
    fixReportSetWhole(entry, TAG_LEG_CUM_QTY, filled);

    // 16 bytes hold any int32 in decimal, sign included, since that is at most 11 characters.
    char token[16];
    snprintf(token, sizeof token, "%ld", static_cast<long>(fixReportGetInt32(data, at.token)));
    entry.setField(FIX::StringField(FIX::FIELD::LegSecurityID, token));
    return option;
}

// Starts from New/New. Cancellation and modification may turn ExecType into Restated through the
// modifier byte, while confirmations and errors never do.
void set_status(FIX::Message &report, const uint8_t *data, const multileg_report_kind &kind) {
    char ord_status = FIX::OrdStatus_NEW;
    char exec_type = FIX::ExecType_NEW;
    int reason = 0;
    switch (kind.what) {
        case event::confirmation:
            break;
        case event::cancellation:
            ord_status = FIX::OrdStatus_CANCELED;
            exec_type = FIX::ExecType_CANCELED;
            // Only a spread cancellation reads the modifier; a two- or three-leg cancellation
            // always stays Canceled/Canceled.
            if (kind.kind == family::spread) reason = modifier_restatement_reason(data[FIX_SINGLE_ORDER_MODIFIER_OFFSET]);
            break;
        case event::modification:
            ord_status = FIX::OrdStatus_REPLACED;
            exec_type = FIX::ExecType_REPLACE;
            reason = modifier_restatement_reason(data[FIX_SINGLE_ORDER_MODIFIER_OFFSET]);
            break;
        case event::error:
            ord_status = FIX::OrdStatus_DONE_FOR_DAY;
            exec_type = FIX::ExecType_REJECTED;
            break;
    }
    // Example: a modification with modifier 'C' gives OrdStatus Replaced, ExecType Restated and
    // ExecRestatementReason 50. With any byte other than C, M or B it stays Replaced/Replace.
    if (reason != 0) {
        exec_type = FIX::ExecType_RESTATED;
        report.setField(FIX::ExecRestatementReason(reason));
    }
    report.setField(FIX::OrdStatus(ord_status));
    report.setField(FIX::ExecType(exec_type));
}

// These two letters go to fixReportSetExecId together with the transcode, the order number and the
// ClOrdID.
const char *exec_id_letters(event what) {
    switch (what) {
        case event::confirmation:
            return "OE";
        case event::cancellation:
            return "OC";
        case event::modification:
            return "OM";
        case event::error:
            return "OR";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

// Body fields come from the single-order offsets through the common report helpers, and then one
// NoLegs entry is added per leg. *out receives the report only when every step succeeded.
void build_multileg_report(const message_struct *message, FIX::Message **out, const multileg_report_kind &kind) {
    const uint8_t *data = message->data;
    const double order_number = fixReportGetOrderNumber(data, FIX_SINGLE_ORDER_ORDER_NUMBER_OFFSET);
    const int32_t clordid = fixReportGetClOrdId(data, FIX_SINGLE_ORDER_CLORDID_OFFSET);
    const uint8_t flags = data[FIX_SINGLE_ORDER_FLAGS_OFFSET];
    const int16_t error_code = fixReportGetInt16(data, FIX_REPORT_ERROR_CODE_OFFSET);
    const bool spread = kind.kind == family::spread;

    // Held by unique_ptr, so a throwing helper deletes the report and *out is left untouched.
    std::unique_ptr<FIX42::ExecutionReport> report(new FIX42::ExecutionReport());
    fixReportSetOrderId(*report, order_number);
    fixReportSetClOrdId(*report, clordid);
    fixReportSetExecId(*report, kind.transcode, exec_id_letters(kind.what), order_number, clordid);
    report->setField(FIX::ExecTransType(FIX::ExecTransType_NEW));
    report->setField(FIX::IDSource(FIX::IDSource_EXCHANGE_SYMBOL));
    // A spread is always marked Open; other families are marked Open only when one of their legs
    // is an option (see below).
    if (spread) report->setField(FIX::OpenClose(FIX::OpenClose_OPEN));
    set_status(*report, data, kind);
    // An error report takes its time from the log time at 4 and carries the error code as decimal
    // Text. All other events use the order's change time.
    if (kind.what == event::error) {
        fixReportSetTransactTime(*report, data, MULTILEG_LOG_TIME_OFFSET);
        // 8 bytes fit any int16_t in decimal, e.g. "-32768" plus its terminator.
        char text[8];
        snprintf(text, sizeof text, "%d", error_code);
        report->setField(FIX::Text(text));
    } else {
        fixReportSetTransactTime(*report, data, FIX_SINGLE_ORDER_CHANGE_TIME_OFFSET);
        // Only confirmations pass the error code to fixReportSetErrorText; cancellations and
        // modifications carry no text.
        if (kind.what == event::confirmation) fixReportSetErrorText(*report, error_code);
    }
    fixReportSetAccount(*report, data, FIX_SINGLE_ORDER_ACCOUNT_OFFSET);
    // The body's Symbol and Side are fixed values and its quantities are zero; each instrument and
    // its quantities are carried in its leg entry.
    report->setField(FIX::Symbol("XXXXXXXXXX"));
    report->setField(FIX::Side('L'));
    fixReportSetWhole(*report, FIX::FIELD::LeavesQty, 0);
    fixReportSetWhole(*report, FIX::FIELD::CumQty, 0);
    fixReportSetWhole(*report, FIX::FIELD::AvgPx, 0);
    // Order type and time in force are both derived from the same flags byte.
    fixReportSetOrdType(*report, flags);
    fixReportSetTimeInForce(*report, flags);
    fixReportSetSendingTime(*report, data, FIX_REPORT_HOST_STAMP_OFFSET);
    fixReportSetAccountDetails(*report, fixReportGetInt32(data, FIX_SINGLE_ORDER_DISCLOSED_OFFSET), data,
                               FIX_SINGLE_ORDER_CLEARING_ACCOUNT_OFFSET,
                               get_be16(data + FIX_SINGLE_ORDER_CUSTOMER_OFFSET));
    // Spread and two-leg give 2 legs and three-leg gives 3. Tag 6008 gets 1, 2 or 3 by family.
    const int legs = kind.kind == family::three_leg ? 3 : 2;
    report->setField(FIX::IntField(TAG_MULTILEG_ORD_TYPE, kind.kind == family::spread    ? 1
                                                          : kind.kind == family::two_leg ? 2
                                                                                         : 3));

    // The same entry is filled and added once per leg. Because fill_leg clears the conditional
    // tags and overwrites all the others, each added entry holds only that leg's data.
    FixMultilegReportNoLegs entry;
    bool any_option = false;
    for (int leg = 0; leg < legs; ++leg) {
        // With |= the flag stays set once any leg is an option, whatever the later legs are.
        any_option |= fill_leg(entry, data, LEGS[leg], spread, leg);
        report->addGroup(entry);
    }
    if (any_option && !spread) report->setField(FIX::OpenClose(FIX::OpenClose_OPEN));
    // LocationID comes from the stream byte of the report header.
    fixReportSetLocationId(*report, data[FIX_REPORT_STREAM_OFFSET]);
    *out = report.release();
}

// Adapts the builder-table signature to build_multileg_report. The network-info and logger
// arguments are not used.
template <int16_t Transcode, family Kind, event What>
void build(FixNwInfoClass *, const message_struct *message, FIX::Message **out, logger_object_struct *) {
    build_multileg_report(message, out, {Transcode, Kind, What});
}

}  // namespace

// One row per transcode: the transcode, the required length 404 and its builder instance. The
// header lists the same ten codes.
const fix_response_builder_entry fix_multileg_report_builders[] = {
    {SPREAD_ORDER_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<SPREAD_ORDER_CONFIRMATION_OUT, family::spread, event::confirmation>},
    {SPREAD_ORDER_CANCEL_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<SPREAD_ORDER_CANCEL_CONFIRMATION_OUT, family::spread, event::cancellation>},
    {SPREAD_ORDER_MOD_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<SPREAD_ORDER_MOD_CONFIRMATION_OUT, family::spread, event::modification>},
    {SPREAD_ORDER_ERROR_OUT, FIX_MULTILEG_LENGTH, build<SPREAD_ORDER_ERROR_OUT, family::spread, event::error>},
    {TWO_LEG_ORDER_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<TWO_LEG_ORDER_CONFIRMATION_OUT, family::two_leg, event::confirmation>},
    {TWO_LEG_ORDER_CANCEL_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<TWO_LEG_ORDER_CANCEL_CONFIRMATION_OUT, family::two_leg, event::cancellation>},
    {TWO_LEG_ORDER_ERROR_OUT, FIX_MULTILEG_LENGTH, build<TWO_LEG_ORDER_ERROR_OUT, family::two_leg, event::error>},
    {THREE_LEG_ORDER_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<THREE_LEG_ORDER_CONFIRMATION_OUT, family::three_leg, event::confirmation>},
    {THREE_LEG_ORDER_CANCEL_CONFIRMATION_OUT, FIX_MULTILEG_LENGTH,
     build<THREE_LEG_ORDER_CANCEL_CONFIRMATION_OUT, family::three_leg, event::cancellation>},
    {THREE_LEG_ORDER_ERROR_OUT, FIX_MULTILEG_LENGTH,
     build<THREE_LEG_ORDER_ERROR_OUT, family::three_leg, event::error>},
};
// Counted from the array, so adding a row above needs no other change.
const size_t fix_multileg_report_builder_count =
    sizeof fix_multileg_report_builders / sizeof fix_multileg_report_builders[0];
