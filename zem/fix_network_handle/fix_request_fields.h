// Reading the fields of a FIX request as the request handlers need them: typed values, and the
// readers of the fields that several requests carry (instrument, expiry, accounts, ClOrdID).
// A reader throws as the request builders do: FIX::FieldNotFound, LogException or
// FIX::IncorrectDataFormat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <quickfix/FieldMap.h>

#include "fix_network_handle/fix_client_table.h"

namespace fix_request_fields {

// Exclusive upper bound of quantities and of prices in hundredths, and of ClOrdID.
constexpr long QUANTITY_LIMIT = 999999999L;
constexpr long CLORDID_LIMIT = 2000000001L;

constexpr int TAG_ACCOUNT = 1;
constexpr int TAG_CLORDID = 11;
constexpr int TAG_COMPLIANCE_ID = 376;
constexpr int TAG_LAST_MODIFIED_TIME = 6000;

// The field of tag, or null when the message does not carry it.
const FIX::FieldBase *find_field(const FIX::FieldMap &fields, int tag);

// Typed values as the engine's typed fields read them: a malformed value is IncorrectDataFormat.
char char_value(const FIX::FieldBase &field);
int int_value(const FIX::FieldBase &field);
double decimal_value(const FIX::FieldBase &field);

// True when a decimal text has no digit other than 0 past the first places digits after its
// point: the value goes to the exchange with that many decimals and nothing is cut.
bool fits_decimals(const std::string &text, size_t places);
// True when text is the decimal form "%ld" gives of its value: digits without a leading zero,
// an optional minus, nothing else. Only such a text comes back as it was sent.
bool plain_integer_text(const std::string &text);

// A price as a decimal value; refused when its text has more than hundredths.
double price_value(const FIX::FieldBase &field, int tag);
// A quantity as a decimal value; refused when its text has a fraction.
double quantity_value(const FIX::FieldBase &field, int tag);

// The text's leading decimal integer; 0 when it starts with no digits.
long leading_integer(const FIX::FieldBase &field);

// True when text is an exchange number as the gateway's reports write it: digits, optionally
// followed by a point and zeros only, no more than the 8-byte value holds exactly (2^53).
bool order_number_text(const std::string &text);
// True when text is a plain decimal number (an optional minus, digits with an optional point)
// that the 8-byte value holds as written: a whole number up to 2^53, or one of at most 15
// significant digits that the value prints back to 15 digits as written (not a tiny one that
// would be 0 or short of digits).
bool plain_decimal_text(const std::string &text);

// OrderID or PosMaintRptRefID of tag: an order_number_text, as the 8-byte value the exchange
// names the order or report by, big-endian; anything else is refused.
void put_order_number(const FIX::FieldMap &fields, int tag, uint8_t *destination);
// ComplianceID: a plain_decimal_text, as the 8-byte value, big-endian; anything else is refused.
void put_compliance_id(const FIX::FieldBase &field, uint8_t *destination);

// Quantity truncated towards zero; values beyond 32 bits saturate instead of being undefined.
int32_t truncate_quantity(double value);

// Refuses the request with text (LogException).
[[noreturn]] void refuse(const char *text);

// True when the first count characters of text are decimal digits.
bool all_digits(const char *text, int count);

// Bytes of a request that hold the same value in every request of its kind.
struct constant_fill {
    uint16_t offset;
    uint16_t width;
    uint8_t value;
};

// Zeros the request's length bytes, then writes the constants.
template <size_t N>
void put_constants(uint8_t *data, uint16_t length, const constant_fill (&fills)[N]) {
    std::memset(data, 0, length);
    for (const constant_fill &fill : fills) {
        std::memset(data + fill.offset, fill.value, fill.width);
    }
}

// Price in hundredths (2 decimals, multiplier 100), big-endian.
void put_hundredths(uint8_t *destination, double price, int tag);

// The exchange's token number: the text of tag read as far as it has digits, above 0 and within
// 32 bits; big-endian.
void put_security_id(const FIX::FieldMap &fields, int tag, uint8_t *destination);

// The tags and refusal texts that describe an instrument: the plain fields of single orders and
// exercises, or those of a spread leg.
struct instrument_fields {
    int product;
    int security_type;
    int strike_price;
    int put_or_call;
    int opt_attribute;
    const char *product_text;
    const char *security_type_text;
    const char *opt_attribute_text;
};

constexpr instrument_fields PLAIN_INSTRUMENT = {
    460, 167, 202, 201, 206, "Product is Invalid", "SecurityType is Invalid", "OptAttribute is Invalid",
};

// Where an instrument goes in the request.
struct instrument_positions {
    uint8_t *name;         // 6: "FUT" or "OPT", then "STK" or "IDX"
    uint8_t *strike;       // 4: hundredths, options only
    uint8_t *option_type;  // 2: put/call letter and exercise style, "XX" for futures
};

// Product and security type, then for an option its strike, put or call and exercise style.
void put_instrument(const FIX::FieldMap &fields, const instrument_fields &tags, const instrument_positions &at);

// An expiry date text YYYYMMDD as host seconds of 00:00 of that day. A date that is not in the
// calendar, or that the host's 32-bit seconds cannot hold (before 1980-01-01, after 2048-01-19),
// is refused naming month_year_tag for its year and month, day_tag for its day.
int32_t expiry_host_seconds(const char *date_text, int month_year_tag, int day_tag);

// MaturityMonthYear (6 characters) and MaturityDay (2) as an expiry date; big-endian.
void put_maturity(const FIX::FieldMap &fields, uint8_t *destination);

// The client record's branch id, user id (also as the header's trader id) and member id.
void put_client_identity(const fix_session_info_struct &client, uint8_t *data, uint16_t branch_id_offset,
                         uint16_t user_id_offset, uint16_t member_id_offset);

// CustomerOrFirm 0: 1 at customer_or_firm, then Account (10) and ClearingAccount (12), both
// required; 1: 2 at customer_or_firm; otherwise refused.
void put_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data, uint16_t customer_or_firm_offset,
                          uint16_t account_offset, uint16_t clearing_account_offset);

// An order quantity: whole, strictly between 0 and QUANTITY_LIMIT.
double order_quantity(const FIX::FieldBase &field, int tag);
// A filled quantity: whole, below QUANTITY_LIMIT and not negative (that would raise the open quantity
// above the order's); truncated, big-endian.
double put_filled_quantity(const FIX::FieldMap &fields, int tag, uint8_t *destination);

// ClOrdID, a plain integer text below CLORDID_LIMIT and within 32 bits, in the machine's byte
// order: the exchange echoes it and the responses read it back unconverted.
void put_clordid(const FIX::FieldMap &fields, uint8_t *destination);

// LastModifiedTime as host seconds, big-endian; a time the host's 32-bit seconds cannot hold is
// refused.
void put_last_modified_time(const FIX::FieldMap &fields, uint8_t *destination);

}  // namespace fix_request_fields
