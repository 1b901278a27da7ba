// Field rules shared by the FIX execution reports and the single-order report template.
#include "fix_network_handle/fix_report_rules.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <quickfix/FixFields.h>
#include <quickfix/FixValues.h>
#include <quickfix/fix42/TradingSessionStatus.h>

#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_portable.h"

namespace {

// The decimal digits of value, written backwards so that they end at end; their first.
char *digits_before(char *end, uint64_t value) {
    // The do-while writes at least one digit, so a value of 0 gives "0". For example, 205 stores
    // '5', '0', '2' going backwards and returns a pointer to the '2'. The caller must leave room
    // before end: up to 20 digits for a uint64_t.
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// Negating in unsigned arithmetic avoids signed overflow for INT64_MIN, whose magnitude
// 9223372036854775808 fits in uint64_t but not in int64_t.
uint64_t magnitude(int64_t value) { return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value); }

void set_text(FIX::Message &report, int tag, const char *text) { report.setField(FIX::StringField(tag, text)); }

// An exchange text field, left out when empty: a tag without a value is not FIX.
void set_text_if_any(FIX::Message &report, int tag, const uint8_t *data, size_t offset, size_t width) {
    // fixReportGetText keeps blanks, so a field of spaces is not empty and is still set; only a
    // field whose first byte is zero is left out.
    const std::string text = fixReportGetText(data, offset, width);
    if (!text.empty()) report.setField(FIX::StringField(tag, text));
}

}  // namespace

// The text is built right to left in the buffer: the fraction first, then the whole part, then the
// sign. For example, -2050 gives magnitude 2050 and fraction 50, which becomes ".5". The whole
// part 20 makes "20.5", and the sign makes "-20.5". For 5 hundredths, the fraction becomes ".05"
// and the whole part "0", giving "0.05". 32 bytes hold 20 digits, point, two decimals and sign.
void fixReportSetHundredths(FIX::FieldMap &map, int tag, int64_t hundredths) {
    char text[32];
    char *const end = text + sizeof text;
    char *start = end;
    const uint64_t value = magnitude(hundredths);
    const unsigned fraction = static_cast<unsigned>(value % 100);
    if (fraction != 0) {
        // A trailing zero of the fraction is dropped, so 50 hundredths print ".5", not ".50". A
        // zero fraction writes no point at all.
        if (fraction % 10 != 0) *--start = static_cast<char>('0' + fraction % 10);
        *--start = static_cast<char>('0' + fraction / 10);
        *--start = '.';
    }
    // digits_before always writes at least "0", so values below one unit keep a leading zero
    // before the point.
    start = digits_before(start, value / 100);
    if (hundredths < 0) *--start = '-';
    map.setField(tag, std::string(start, end));
}

// This works like fixReportSetHundredths without a fraction, so -3 gives "-3" and 0 gives "0".
void fixReportSetWhole(FIX::FieldMap &map, int tag, int64_t value) {
    char text[32];
    char *const end = text + sizeof text;
    char *start = digits_before(end, magnitude(value));
    if (value < 0) *--start = '-';
    map.setField(tag, std::string(start, end));
}

int16_t fixReportGetInt16(const uint8_t *data, size_t offset) {
    // The cast to signed makes a stored 0xFFFF read as -1; fixReportSetErrorText depends on this
    // to skip negative codes.
    return static_cast<int16_t>(get_be16(data + offset));
}

int32_t fixReportGetInt32(const uint8_t *data, size_t offset) {
    return static_cast<int32_t>(get_be32(data + offset));
}

double fixReportGetOrderNumber(const uint8_t *data, size_t offset) {
    // Copying into a local avoids an unaligned 8-byte read from the message buffer; twiddle_double
    // then undoes the reversed byte order.
    double stored;
    std::memcpy(&stored, data + offset, sizeof stored);
    return twiddle_double(stored);
}

int32_t fixReportGetClOrdId(const uint8_t *data, size_t offset) {
    // get_host32 does no swap. This matches put_clordid on the request side, which writes the
    // value with put_host32, so the ClOrdID comes back as the client sent it.
    return static_cast<int32_t>(get_host32(data + offset));
}

std::string fixReportTextFromBytes(const char *text, size_t width) {
    // strnlen stops at the first zero byte or at width, so a field filling all its bytes needs no
    // terminator.
    std::string value(text, strnlen(text, width));
    // A control byte inside a value would end the field or forge another one on the wire.
    for (char &c : value)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F) c = ' ';
    return value;
}

std::string fixReportGetText(const uint8_t *data, size_t offset, size_t width) {
    return fixReportTextFromBytes(reinterpret_cast<const char *>(data + offset), width);
}

void fixReportSetOrderId(FIX::Message &report, double order_number) {
    // The buffer starts zeroed; 16 is the digit count passed to ki_ecvt.
    char text[32] = {};
    ki_ecvt(order_number, text, sizeof text, 16);
    set_text(report, FIX::FIELD::OrderID, text);
}

void fixReportSetClOrdId(FIX::Message &report, int32_t clordid) {
    char text[16];
    // 16 bytes hold the widest int32_t, "-2147483648", plus the terminator.
    snprintf(text, sizeof text, "%ld", static_cast<long>(clordid));
    set_text(report, FIX::FIELD::ClOrdID, text);
}

void fixReportSetExecId(FIX::Message &report, int transcode, const char *letters, double order_number,
                        int32_t clordid) {
    // Room for the widest "%.0f" of a double, so the text is never cut.
    char text[400];
    // Example: transcode 2073, letters "NO", order 1234.0 and ClOrdID 56 give
    // "2073NO00000000000012340000000056". A negative ClOrdID keeps its sign, so -56 gives
    // "-0000000056".
    snprintf(text, sizeof text, "%.4d%s%016.0lf%.10d", transcode, letters, order_number, static_cast<int>(clordid));
    set_text(report, FIX::FIELD::ExecID, text);
}

void fixReportSetOrdType(FIX::Message &report, uint8_t flags) {
    // Bit 0x20 marks stop and 0x40 marks market. Both set gives STOP, stop alone gives STOP_LIMIT,
    // market alone gives MARKET, and neither gives LIMIT.
    const bool stop = (flags & 0x20) != 0;
    const bool market = (flags & 0x40) != 0;
    char type = FIX::OrdType_LIMIT;
    if (stop && market)
        type = FIX::OrdType_STOP;
    else if (stop)
        type = FIX::OrdType_STOP_LIMIT;
    else if (market)
        type = FIX::OrdType_MARKET;
    report.setField(FIX::OrdType(type));
}

void fixReportSetTimeInForce(FIX::Message &report, uint8_t flags) {
    struct bit_value {
        uint8_t bit;
        char value;
    };
    // Table order sets priority: flags 0x0C (both 0x04 and 0x08) give GOOD_TILL_CANCEL, because
    // that entry is checked first. Bits not in the table never set the field.
    static const bit_value kTimeInForce[] = {{0x04, FIX::TimeInForce_GOOD_TILL_CANCEL},
                                             {0x08, FIX::TimeInForce_DAY},
                                             {0x80, FIX::TimeInForce_AT_THE_OPENING},
                                             {0x02, FIX::TimeInForce_IMMEDIATE_OR_CANCEL}};
    for (const bit_value &entry : kTimeInForce) {
        if ((flags & entry.bit) != 0) {
            report.setField(FIX::TimeInForce(entry.value));
            return;
        }
    }
}

void fixReportSetSide(FIX::Message &report, uint16_t indicator) {
    if (indicator == 1)
        report.setField(FIX::Side(FIX::Side_BUY));
    else if (indicator == 2)
        report.setField(FIX::Side(FIX::Side_SELL));
}

void fixReportSetQuantities(FIX::Message &report, int32_t remaining, int32_t filled) {
    // The sum is taken in uint32_t so an overflow wraps instead of being signed overflow. For
    // example, remaining 2147483647 plus filled 1 gives OrderQty -2147483648.
    const int32_t total = static_cast<int32_t>(static_cast<uint32_t>(remaining) + static_cast<uint32_t>(filled));
    fixReportSetWhole(report, FIX::FIELD::OrderQty, total);
    fixReportSetWhole(report, FIX::FIELD::LeavesQty, remaining);
    fixReportSetWhole(report, FIX::FIELD::CumQty, filled);
}

void fixReportSetPrices(FIX::Message &report, int32_t price, int32_t trigger_price) {
    fixReportSetHundredths(report, FIX::FIELD::Price, price);
    fixReportSetWhole(report, FIX::FIELD::AvgPx, 0);
    fixReportSetHundredths(report, FIX::FIELD::StopPx, trigger_price);
}

void fixReportSetInstrument(FIX::Message &report, const uint8_t *data, const fix_report_instrument_offsets &at) {
    report.setField(FIX::Symbol(fixReportGetText(data, at.symbol, FIX_REPORT_SYMBOL_WIDTH)));
    const std::string security_type = fixReportGetText(data, at.security_type, 3);
    report.setField(FIX::SecurityType(security_type));
    // The three bytes are compared with blanks kept, so only an exact "OPT" adds the option
    // fields. Futures get no strike, PutOrCall or OptAttribute.
    if (security_type == "OPT") {
        const uint8_t option_type = data[at.option_type];
        // An option-type byte other than 'C' or 'P' leaves PutOrCall unset rather than guessing.
        if (option_type == 'C')
            report.setField(FIX::PutOrCall(FIX::PutOrCall_CALL));
        else if (option_type == 'P')
            report.setField(FIX::PutOrCall(FIX::PutOrCall_PUT));
        const uint8_t exercise_style = data[at.exercise_style];
        // Exercise style 'A' maps to "L" and 'E' to "S". This is the reverse of put_option on the
        // request side, which maps L to A and S to E.
        if (exercise_style == 'A')
            set_text(report, FIX::FIELD::OptAttribute, "L");
        else if (exercise_style == 'E')
            set_text(report, FIX::FIELD::OptAttribute, "S");
        fixReportSetHundredths(report, FIX::FIELD::StrikePrice, fixReportGetInt32(data, at.strike));
    }
    fixReportSetProduct(report, data + at.product);
    // Both buffers start zeroed. DateTimeString splits the expiry host seconds into the year-month
    // and day texts.
    char year_month[7] = {};
    char day[3] = {};
    DateTimeString(fixReportGetInt32(data, at.expiry), year_month, day);
    set_text(report, FIX::FIELD::MaturityMonthYear, year_month);
    set_text(report, FIX::FIELD::MaturityDay, day);
}

void fixReportSetSecurityId(FIX::Message &report, int32_t token) {
    char text[16];
    snprintf(text, sizeof text, "%ld", static_cast<long>(token));
    set_text(report, FIX::FIELD::SecurityID, text);
}

void fixReportSetProduct(FIX::Message &report, const uint8_t *product) {
    // Only the first three bytes are compared, so the product field needs no terminator; any other
    // product leaves Product unset.
    if (std::memcmp(product, "STK", 3) == 0)
        report.setField(FIX::Product(FIX::Product_EQUITY));
    else if (std::memcmp(product, "IDX", 3) == 0)
        report.setField(FIX::Product(FIX::Product_INDEX));
}

void fixReportSetAccount(FIX::Message &report, const uint8_t *data, size_t account_offset) {
    set_text_if_any(report, FIX::FIELD::Account, data, account_offset, FIX_REPORT_ACCOUNT_WIDTH);
}

void fixReportSetAccountDetails(FIX::Message &report, int32_t disclosed, const uint8_t *data,
                                size_t clearing_account_offset, uint16_t customer_or_firm) {
    // MaxFloor is always set, even when the disclosed quantity is 0.
    fixReportSetWhole(report, FIX::FIELD::MaxFloor, disclosed);
    fixReportSetClearingAccount(report, data, clearing_account_offset);
    if (customer_or_firm == 1)
        report.setField(FIX::CustomerOrFirm(FIX::CustomerOrFirm_CUSTOMER));
    else if (customer_or_firm == 2)
        report.setField(FIX::CustomerOrFirm(FIX::CustomerOrFirm_FIRM));
}

void fixReportSetClearingAccount(FIX::Message &report, const uint8_t *data, size_t offset) {
    set_text_if_any(report, FIX::FIELD::ClearingAccount, data, offset, FIX_REPORT_CLEARING_ACCOUNT_WIDTH);
}

void fixReportSetConstantFields(FIX::Message &report) {
    report.setField(FIX::ExecTransType(FIX::ExecTransType_NEW));
    report.setField(FIX::IDSource(FIX::IDSource_EXCHANGE_SYMBOL));
    report.setField(FIX::OpenClose(FIX::OpenClose_OPEN));
    report.setField(FIX::HandlInst(FIX::HandlInst_AUTOMATED_EXECUTION_ORDER_PRIVATE_NO_BROKER_INTERVENTION));
}

void fixReportSetSendingTime(FIX::Message &report, const uint8_t *data, size_t offset) {
    // Host jiffies: 1/65536 s, truncated toward zero.
    const int64_t jiffies = static_cast<int64_t>(get_be64(data + offset));
    report.getHeader().setField(FIX::OnBehalfOfSendingTime(
        fixUtcTimeStampFromHostSeconds(jiffies / FIX_HOST_JIFFIES_PER_SECOND), 0));
}

void fixReportSetTransactTime(FIX::Message &report, const uint8_t *data, size_t offset) {
    // Unlike the sending time, the change time is already whole host seconds in 4 bytes.
    report.setField(FIX::TransactTime(fixUtcTimeStampFromHostSeconds(fixReportGetInt32(data, offset)), 0));
}

void fixReportSetLocationId(FIX::Message &report, uint8_t stream) {
    // Stream 3 gives "3"; streams above 9 give the ASCII characters that follow '9'. A result that
    // is a control byte or 0x7F becomes a blank, so the header field cannot end or forge a field
    // on the wire.
    char digit = static_cast<char>('0' + stream);
    if (static_cast<unsigned char>(digit) < 0x20 || digit == 0x7F) digit = ' ';
    report.getHeader().setField(FIX::OnBehalfOfLocationID(std::string(1, digit)));
}

void fixReportSetErrorText(FIX::Message &report, int16_t error_code) {
    // Zero and negative codes add no Text. The 8-byte buffer holds the widest int16_t, "-32768".
    if (error_code <= 0) return;
    char text[8];
    snprintf(text, sizeof text, "%d", error_code);
    set_text(report, FIX::FIELD::Text, text);
}

void fixReportFillOrderTemplate(FIX::Message &report, const uint8_t *data, const fix_order_report_kind &kind) {
    // The order number and ClOrdID are read once, because both the ID fields and ExecID use them.
    // The flags byte is shared by the order-type and time-in-force rules. The caller must have
    // checked that data holds FIX_SINGLE_ORDER_LENGTH bytes, as no read here is bounds-checked.
    const double order_number = fixReportGetOrderNumber(data, FIX_SINGLE_ORDER_ORDER_NUMBER_OFFSET);
    const int32_t clordid = fixReportGetClOrdId(data, FIX_SINGLE_ORDER_CLORDID_OFFSET);
    const uint8_t flags = data[FIX_SINGLE_ORDER_FLAGS_OFFSET];

    fixReportSetOrderId(report, order_number);
    fixReportSetClOrdId(report, clordid);
    fixReportSetExecId(report, kind.transcode, kind.letters, order_number, clordid);
    fixReportSetConstantFields(report);
    report.setField(FIX::ExecType(kind.exec_type));
    report.setField(FIX::OrdStatus(kind.ord_status));
    fixReportSetAccount(report, data, FIX_SINGLE_ORDER_ACCOUNT_OFFSET);
    fixReportSetInstrument(report, data, FIX_SINGLE_ORDER_INSTRUMENT);
    fixReportSetSide(report, get_be16(data + FIX_SINGLE_ORDER_SIDE_OFFSET));
    fixReportSetQuantities(report, fixReportGetInt32(data, FIX_SINGLE_ORDER_REMAINING_OFFSET),
                           fixReportGetInt32(data, FIX_SINGLE_ORDER_FILLED_OFFSET));
    fixReportSetOrdType(report, flags);
    fixReportSetPrices(report, fixReportGetInt32(data, FIX_SINGLE_ORDER_PRICE_OFFSET),
                       fixReportGetInt32(data, FIX_SINGLE_ORDER_TRIGGER_OFFSET));
    fixReportSetTimeInForce(report, flags);
    fixReportSetSendingTime(report, data, FIX_REPORT_HOST_STAMP_OFFSET);
    fixReportSetTransactTime(report, data, FIX_SINGLE_ORDER_CHANGE_TIME_OFFSET);
    fixReportSetAccountDetails(report, fixReportGetInt32(data, FIX_SINGLE_ORDER_DISCLOSED_OFFSET), data,
                               FIX_SINGLE_ORDER_CLEARING_ACCOUNT_OFFSET,
                               get_be16(data + FIX_SINGLE_ORDER_CUSTOMER_OFFSET));
    // Only kinds whose error_text is true carry the header's error code as Text.
    if (kind.error_text) fixReportSetErrorText(report, fixReportGetInt16(data, FIX_REPORT_ERROR_CODE_OFFSET));
    fixReportSetSecurityId(report, fixReportGetInt32(data, FIX_SINGLE_ORDER_TOKEN_OFFSET));
    fixReportSetLocationId(report, data[FIX_REPORT_STREAM_OFFSET]);
}

FIX::Message *fixReportBuildTradingSessionStatus(int32_t login_count, int16_t market_status) {
    // The unique_ptr frees the message if a set call throws. release() then passes ownership to
    // the caller, who must delete it.
    std::unique_ptr<FIX42::TradingSessionStatus> status(new FIX42::TradingSessionStatus);
    char session[20] = {};
    std::snprintf(session, sizeof session, "%ld", static_cast<long>(login_count));
    status->set(FIX::TradingSessionID(session));
    const char *value;
    // Market statuses 0 to 4 map to TradSesStatus "4", "2", "3", "7" and "8" in that order. Any
    // other status sends "0".
    switch (market_status) {
    case 0: value = "4"; break;
    case 1: value = "2"; break;
    case 2: value = "3"; break;
    case 3: value = "7"; break;
    case 4: value = "8"; break;
    default: value = "0"; break;
    }
    status->setField(FIX::FIELD::TradSesStatus, value);
    return status.release();
}
