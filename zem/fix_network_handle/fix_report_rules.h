// Rules by which the FIX reports derive their fields from an exchange message (untrimmed:
// 40-byte header, then the body; big-endian integers), and the single-order report template.
// The callers pass offsets of their own layout and have checked the message length first;
// nothing here checks bounds, logs or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <quickfix/Message.h>

// Exchange header fields.
constexpr size_t FIX_REPORT_ERROR_CODE_OFFSET = 12;
constexpr size_t FIX_REPORT_HOST_STAMP_OFFSET = 22;
constexpr size_t FIX_REPORT_STREAM_OFFSET = 37;

// Single-order body (316 bytes with the header).
constexpr uint16_t FIX_SINGLE_ORDER_LENGTH = 316;
constexpr size_t FIX_SINGLE_ORDER_MODIFIER_OFFSET = 46;
constexpr size_t FIX_SINGLE_ORDER_TOKEN_OFFSET = 54;
constexpr size_t FIX_SINGLE_ORDER_SECURITY_TYPE_OFFSET = 58;
constexpr size_t FIX_SINGLE_ORDER_PRODUCT_OFFSET = 61;
constexpr size_t FIX_SINGLE_ORDER_SYMBOL_OFFSET = 64;
constexpr size_t FIX_SINGLE_ORDER_EXPIRY_OFFSET = 74;
constexpr size_t FIX_SINGLE_ORDER_STRIKE_OFFSET = 78;
constexpr size_t FIX_SINGLE_ORDER_OPTION_TYPE_OFFSET = 82;
constexpr size_t FIX_SINGLE_ORDER_EXERCISE_OFFSET = 83;
constexpr size_t FIX_SINGLE_ORDER_ORDER_NUMBER_OFFSET = 98;
constexpr size_t FIX_SINGLE_ORDER_ACCOUNT_OFFSET = 106;
constexpr size_t FIX_SINGLE_ORDER_SIDE_OFFSET = 118;
constexpr size_t FIX_SINGLE_ORDER_DISCLOSED_OFFSET = 120;
constexpr size_t FIX_SINGLE_ORDER_REMAINING_OFFSET = 128;
constexpr size_t FIX_SINGLE_ORDER_FILLED_OFFSET = 136;
constexpr size_t FIX_SINGLE_ORDER_PRICE_OFFSET = 140;
constexpr size_t FIX_SINGLE_ORDER_TRIGGER_OFFSET = 144;
constexpr size_t FIX_SINGLE_ORDER_CHANGE_TIME_OFFSET = 160;
constexpr size_t FIX_SINGLE_ORDER_FLAGS_OFFSET = 164;
constexpr size_t FIX_SINGLE_ORDER_CLEARING_ACCOUNT_OFFSET = 202;
constexpr size_t FIX_SINGLE_ORDER_CUSTOMER_OFFSET = 214;
constexpr size_t FIX_SINGLE_ORDER_CLORDID_OFFSET = 220;
static_assert(FIX_SINGLE_ORDER_CLORDID_OFFSET + 4 <= FIX_SINGLE_ORDER_LENGTH, "single-order layout");

constexpr size_t FIX_REPORT_SYMBOL_WIDTH = 10;
constexpr size_t FIX_REPORT_ACCOUNT_WIDTH = 10;
constexpr size_t FIX_REPORT_CLEARING_ACCOUNT_WIDTH = 12;

// Where the instrument rule reads its fields in a layout.
struct fix_report_instrument_offsets {
    size_t security_type;  // 3 characters
    size_t product;        // 3 characters
    size_t symbol;         // FIX_REPORT_SYMBOL_WIDTH characters
    size_t expiry;         // host seconds
    size_t strike;         // hundredths
    size_t option_type;
    size_t exercise_style;
};

constexpr fix_report_instrument_offsets FIX_SINGLE_ORDER_INSTRUMENT = {
    FIX_SINGLE_ORDER_SECURITY_TYPE_OFFSET, FIX_SINGLE_ORDER_PRODUCT_OFFSET, FIX_SINGLE_ORDER_SYMBOL_OFFSET,
    FIX_SINGLE_ORDER_EXPIRY_OFFSET,        FIX_SINGLE_ORDER_STRIKE_OFFSET,  FIX_SINGLE_ORDER_OPTION_TYPE_OFFSET,
    FIX_SINGLE_ORDER_EXERCISE_OFFSET};

// Field readers.
int16_t fixReportGetInt16(const uint8_t *data, size_t offset);
int32_t fixReportGetInt32(const uint8_t *data, size_t offset);
// The 8-byte order number, stored with its bytes reversed.
double fixReportGetOrderNumber(const uint8_t *data, size_t offset);
// The ClOrdID integer, in the gateway's own byte order as the request side wrote it.
int32_t fixReportGetClOrdId(const uint8_t *data, size_t offset);
// A fixed-width text field: up to the first zero byte, at most width bytes, blanks kept.
std::string fixReportGetText(const uint8_t *data, size_t offset, size_t width);
// Text of at most width bytes up to the first zero byte; other control bytes become blanks.
std::string fixReportTextFromBytes(const char *text, size_t width);

// Number fields from hundredths or whole units, written as the engine writes a double of that
// value (no exponent, no trailing zeros: 21000.5, 0.05, -3, 0) without converting one. The text
// is the engine's for |value| below 10^15, which covers the 32-bit fields the reports carry and
// their sums; from there the engine writes an exponent where these write plain digits.
void fixReportSetHundredths(FIX::FieldMap &map, int tag, int64_t hundredths);
void fixReportSetWhole(FIX::FieldMap &map, int tag, int64_t value);

// order-id rule: the order number's "%lf" text cut to 16 characters.
void fixReportSetOrderId(FIX::Message &report, double order_number);
// client-order-id rule.
void fixReportSetClOrdId(FIX::Message &report, int32_t clordid);
// exec-id rule: transcode in 4 digits, the two letters, the order number in 16 digits, the
// ClOrdID in at least 10.
void fixReportSetExecId(FIX::Message &report, int transcode, const char *letters, double order_number,
                        int32_t clordid);
// order-type rule, always set.
void fixReportSetOrdType(FIX::Message &report, uint8_t flags);
// time-in-force rule, the first matching bit decides; unset when none matches.
void fixReportSetTimeInForce(FIX::Message &report, uint8_t flags);
// side rule: 1 buy, 2 sell, else unset.
void fixReportSetSide(FIX::Message &report, uint16_t indicator);
// quantity rule: OrderQty = remaining + filled (32-bit sum), LeavesQty, CumQty.
void fixReportSetQuantities(FIX::Message &report, int32_t remaining, int32_t filled);
// price rule: Price and StopPx from hundredths, AvgPx 0.
void fixReportSetPrices(FIX::Message &report, int32_t price, int32_t trigger_price);
// instrument rule without SecurityID (set with fixReportSetSecurityId); includes the product rule.
void fixReportSetInstrument(FIX::Message &report, const uint8_t *data, const fix_report_instrument_offsets &at);
void fixReportSetSecurityId(FIX::Message &report, int32_t token);
// product rule: "STK" equity, "IDX" index, else unset.
void fixReportSetProduct(FIX::Message &report, const uint8_t *product);
// account rule: Account (left out when empty, as ClearingAccount), then MaxFloor, ClearingAccount and
// CustomerOrFirm (1 customer, 2 firm).
void fixReportSetAccount(FIX::Message &report, const uint8_t *data, size_t account_offset);
void fixReportSetAccountDetails(FIX::Message &report, int32_t disclosed, const uint8_t *data,
                                size_t clearing_account_offset, uint16_t customer_or_firm);
// ClearingAccount from its 12 bytes at offset; left out when the text is empty (a tag without a
// value is not FIX).
void fixReportSetClearingAccount(FIX::Message &report, const uint8_t *data, size_t offset);
// constant-fields rule: ExecTransType, IDSource, OpenClose, HandlInst.
void fixReportSetConstantFields(FIX::Message &report);
// host-time rules: OnBehalfOfSendingTime (header) from the 8-byte host stamp, TransactTime
// from 4-byte host seconds.
void fixReportSetSendingTime(FIX::Message &report, const uint8_t *data, size_t offset);
void fixReportSetTransactTime(FIX::Message &report, const uint8_t *data, size_t offset);
// stream rule: OnBehalfOfLocationID (header), '0' plus the stream number.
void fixReportSetLocationId(FIX::Message &report, uint8_t stream);
// error-text rule: Text for a positive error code only.
void fixReportSetErrorText(FIX::Message &report, int16_t error_code);

// TradingSessionStatus that opens trading: TradingSessionID from the login count, TradSesStatus
// from the market status of the system information.
FIX::Message *fixReportBuildTradingSessionStatus(int32_t login_count, int16_t market_status);

// What a single-order report sets itself in the template.
struct fix_order_report_kind {
    int16_t transcode;
    const char *letters;  // ExecID letters
    char exec_type;
    char ord_status;
    bool error_text;  // Text by the error-text rule
};

// Order report template on a 316-byte single-order message: every field of the template.
void fixReportFillOrderTemplate(FIX::Message &report, const uint8_t *data, const fix_order_report_kind &kind);
