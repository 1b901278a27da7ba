/*
 * Converts fields of incoming FIX request messages into the big-endian bytes of untrimmed exchange
 * requests. Each put_ writer first checks its field, then writes at the offset the caller gives;
 * nothing checks bounds or keeps state. A refusal throws: FIX::IncorrectDataFormat when text does
 * not convert, LogException through refuse, or the exception of fixNwInfoThrowInvalidValue. Tags
 * that getFieldRef needs and that are absent throw FIX::FieldNotFound. Writes made before a
 * failing step stay in the buffer. The number-text checks make sure an 8-byte double written by
 * put_decimal holds exactly the number the client typed.
 */
#include "fix_network_handle/fix_request_fields.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <quickfix/Exceptions.h>
#include <quickfix/FieldConvertors.h>

#include "business_processing_layer/untrimmed_header.h"
#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"

namespace fix_request_fields {

namespace {

constexpr int TAG_MATURITY_MONTH_YEAR = 200;
constexpr int TAG_CUSTOMER_OR_FIRM = 204;
constexpr int TAG_MATURITY_DAY = 205;
constexpr int TAG_CLEARING_ACCOUNT = 440;

constexpr int ACCOUNT_SIZE = 10;
constexpr int CLEARING_ACCOUNT_SIZE = 12;

// Strike, put or call, exercise style of an option.
void put_option(const FIX::FieldMap &fields, const instrument_fields &tags, const instrument_positions &at) {
    // The strike may have at most two decimals. Its hundredths value is compared with
    // QUANTITY_LIMIT before put_hundredths stores it.
    double strike = price_value(fields.getFieldRef(tags.strike_price), tags.strike_price);
    fixNwInfoValidateUpperValue(strike * 100, QUANTITY_LIMIT, tags.strike_price);
    put_hundredths(at.strike, strike, tags.strike_price);

    // FIX PutOrCall 0 is put and 1 is call. These become 'P' or 'C' in the first option-type byte.
    int put_or_call = int_value(fields.getFieldRef(tags.put_or_call));
    if (put_or_call != 0 && put_or_call != 1) {
        refuse("PutOrCall is Invalid");
    }
    at.option_type[0] = put_or_call == 0 ? 'P' : 'C';

    char attribute = char_value(fields.getFieldRef(tags.opt_attribute));
    if (attribute != 'L' && attribute != 'S') {
        refuse(tags.opt_attribute_text);
    }
    // The second byte holds the exercise style: OptAttribute L becomes 'A' and S becomes 'E'. This
    // is the reverse of the mapping in the report rules.
    at.option_type[1] = attribute == 'L' ? 'A' : 'E';
}

bool not_zero(char c) { return c != '0'; }

// End of the run of decimal digits that starts at begin.
const char *digits_end(const char *begin, const char *end) {
    // Returns end when every character up to end is a digit, and begin when the first is not.
    return std::find_if(begin, end, [](char c) { return c < '0' || c > '9'; });
}

// Any decimal with at most 15 significant digits survives the trip through a double and back.
constexpr int kSignificantDigits = 15;

// True when value printed to 15 significant digits gives the nonzero digits [first, last), the
// first of them at 10^exponent.
bool prints_back_as(double value, const char *first, const char *last, int exponent) {
    // Precision 14 in scientific form gives one digit, the point and 14 digits before the 'e'. So
    // the 'e' must sit at index 16; a shorter or signed output fails that check.
    char printed[32];  // d.dddddddddddddde-ddd
    const std::to_chars_result result = std::to_chars(printed, printed + sizeof printed, value,
                                                      std::chars_format::scientific, kSignificantDigits - 1);
    const char *mark = std::find(printed, result.ptr, 'e');
    if (result.ec != std::errc() || mark - printed != kSignificantDigits + 1 || printed[0] != *first) {
        return false;
    }
    for (int i = 1; i < kSignificantDigits; ++i) {
        // printed[i + 1] skips the point. Digits past last must be '0', so "123" matches
        // "1.23000000000000e-04".
        if (printed[i + 1] != (i < last - first ? first[i] : '0')) {
            return false;
        }
    }
    const char *sign = mark + 1;
    int printed_exponent = 0;
    // from_chars does not accept a leading '+', so it is skipped; "-04" parses as -4.
    const std::from_chars_result read = std::from_chars(sign + (*sign == '+' ? 1 : 0), result.ptr, printed_exponent);
    return read.ec == std::errc() && read.ptr == result.ptr && printed_exponent == exponent;
}

// True when the digits of an unsigned number with at most one point, [begin, end) up to the end
// of its text, name a value that an 8-byte floating-point value holds as written: a whole number
// up to 2^53 exactly, any other when the value printed back to 15 significant digits is the number
// written.
bool held_by_double(const char *begin, const char *end) {
    // 2^53 is the largest point up to which every whole number is exact in a double.
    // "9007199254740993" has 16 digits, and memcmp puts it above this, so it is refused.
    constexpr char kLargestWhole[] = "9007199254740992";
    constexpr size_t kWholeDigits = sizeof kLargestWhole - 1;
    const char *point = std::find(begin, end, '.');
    // Leading zeros of the whole part are skipped. Trailing zeros of the fraction are trimmed
    // below, so "0012.500" counts as 12.5.
    const char *whole = std::find_if(begin, point, not_zero);
    const char *fraction = point == end ? end : point + 1;
    const char *fraction_end = end;
    while (fraction_end > fraction && fraction_end[-1] == '0') {
        --fraction_end;
    }
    const size_t whole_digits = static_cast<size_t>(point - whole);
    // With no significant fraction, the text is a whole number. "0" and "0.000" give zero whole
    // digits and pass.
    if (fraction_end == fraction) {
        return whole_digits < kWholeDigits ||
               (whole_digits == kWholeDigits && std::memcmp(whole, kLargestWhole, kWholeDigits) <= 0);
    }
    // Zeros that open the fraction are significant only after a whole part.
    const char *first = whole_digits > 0 ? fraction : std::find_if(fraction, fraction_end, not_zero);
    // Example: "123.456" has 3 + 3 = 6 significant digits. "0.000123" has 3, because its opening
    // zeros sit before any whole digit. "1.05" has 3, because the zero follows a whole part.
    if (whole_digits + static_cast<size_t>(fraction_end - first) > static_cast<size_t>(kSignificantDigits)) {
        return false;
    }
    // A normal value carries any 15 significant digits back; below 10^-307 it may be subnormal
    // and short of digits, or 0.
    const int leading_zeros = static_cast<int>(first - fraction);
    // A value of at least 1 is normal. With at most 306 opening zeros the value is at least
    // 10^-307, which is still normal. Only smaller values are printed back; for example,
    // "0.000123" would check exponent -4.
    return whole_digits > 0 || leading_zeros < -std::numeric_limits<double>::min_exponent10 ||
           prints_back_as(std::strtod(begin, nullptr), first, fraction_end, -leading_zeros - 1);
}

// The field's text, a number the caller has checked, as the 8-byte value goes to the exchange.
void put_decimal(uint8_t *destination, const FIX::FieldBase &field) {
    // The caller has checked the text, so strtod's end pointer is not needed. The raw IEEE bits go
    // out big-endian.
    double value = std::strtod(field.getString().c_str(), nullptr);
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be64(destination, bits);
}

// A decimal value, refused when the exchange would get it cut to places decimals.
double decimal_value_within(const FIX::FieldBase &field, size_t places, int tag) {
    // The format is checked first, then the places. With places 2, "10.250" passes because the
    // extra digit is 0, while "10.255" is refused.
    double value = decimal_value(field);
    if (!fits_decimals(field.getString(), places)) {
        fixNwInfoThrowInvalidValue(tag);
    }
    return value;
}

}  // namespace

const FIX::FieldBase *find_field(const FIX::FieldMap &fields, int tag) {
    // Returns nullptr for an absent tag, so optional fields can be tested without catching
    // FieldNotFound.
    return fields.isSetField(tag) ? &fields.getFieldRef(tag) : nullptr;
}

char char_value(const FIX::FieldBase &field) {
    char value = '\0';
    // The thrown IncorrectDataFormat carries the field's tag and its original text.
    if (!FIX::CharConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

int int_value(const FIX::FieldBase &field) {
    FIX::signed_int value = 0;
    if (!FIX::IntConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

double decimal_value(const FIX::FieldBase &field) {
    double value = 0.0;
    if (!FIX::DoubleConvertor::convert(field.getString(), value)) {
        throw FIX::IncorrectDataFormat(field.getTag(), field.getString());
    }
    return value;
}

bool fits_decimals(const std::string &text, size_t places) {
    size_t point = text.find('.');
    // Example: "5.1200" with places 2 passes because "00" follows the allowed digits. "7.5" with
    // places 0 fails. Text without a point always passes.
    if (point == std::string::npos || text.size() - point - 1 <= places) {
        return true;
    }
    return text.find_first_not_of('0', point + 1 + places) == std::string::npos;
}

bool plain_integer_text(const std::string &text) {
    // An optional '-' is followed by digits with no leading zero. So "0" passes, while "-0",
    // "007", "-" and "" fail.
    size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    size_t digits = text.size() - first;
    if (digits == 0 || !all_digits(text.c_str() + first, static_cast<int>(digits))) {
        return false;
    }
    return text[first] != '0' || (digits == 1 && first == 0);
}

// Prices keep at most two decimals, which is what put_hundredths can store.
double price_value(const FIX::FieldBase &field, int tag) { return decimal_value_within(field, 2, tag); }

double quantity_value(const FIX::FieldBase &field, int tag) { return decimal_value_within(field, 0, tag); }

// strtol stops at the first non-digit, so "12abc" gives 12. It saturates at LONG_MAX or LONG_MIN
// on overflow, and reports no error.
long leading_integer(const FIX::FieldBase &field) { return std::strtol(field.getString().c_str(), nullptr, 10); }

bool order_number_text(const std::string &text) {
    const char *begin = text.c_str();
    const char *end = begin + text.size();
    // The number must start with a digit and have no sign. So "123" and "123.00" pass, while
    // "123.5", ".5" and "-1" fail.
    const char *point = digits_end(begin, end);
    if (point == begin) {
        return false;
    }
    const bool zeros_only_after_point =
        point != end && *point == '.' && std::find_if(point + 1, end, not_zero) == end;
    return (point == end || zeros_only_after_point) && held_by_double(begin, end);
}

bool plain_decimal_text(const std::string &text) {
    const char *begin = text.c_str();
    const char *end = begin + text.size();
    // A leading '-' is allowed but left out of the held_by_double check. So "-.5" and "5." pass,
    // while "." and "1e5" fail.
    const char *number = begin != end && *begin == '-' ? begin + 1 : begin;
    const char *point = digits_end(number, end);
    const char *fraction_end = point != end && *point == '.' ? digits_end(point + 1, end) : point;
    // Nothing but the number, with a digit on at least one side of its point.
    const bool has_digit = point != number || (point != end && fraction_end != point + 1);
    return fraction_end == end && has_digit && held_by_double(number, end);
}

void put_order_number(const FIX::FieldMap &fields, int tag, uint8_t *destination) {
    const FIX::FieldBase &field = fields.getFieldRef(tag);
    // The check runs before put_decimal, so a refused value leaves the destination bytes
    // untouched.
    if (!order_number_text(field.getString())) {
        fixNwInfoThrowInvalidValue(tag);
    }
    put_decimal(destination, field);
}

void put_compliance_id(const FIX::FieldBase &field, uint8_t *destination) {
    if (!plain_decimal_text(field.getString())) {
        fixNwInfoThrowInvalidValue(TAG_COMPLIANCE_ID);
    }
    put_decimal(destination, field);
}

int32_t truncate_quantity(double value) {
    // NaN becomes 0. Values beyond int32_t clamp to its limits, and the rest truncate toward zero,
    // so 12.9 gives 12.
    if (std::isnan(value)) {
        return 0;
    }
    if (value <= static_cast<double>(INT32_MIN)) {
        return INT32_MIN;
    }
    if (value >= static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

void refuse(const char *text) { throw LogException(text); }

bool all_digits(const char *text, int count) {
    // Reads exactly count bytes without stopping at a terminator, so the caller must supply that
    // many.
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

void put_hundredths(uint8_t *destination, double price, int tag) {
    int32_t hundredths = 0;
    fixNwInfoConvertPricetoInteger(price, &hundredths, 2, 100, tag);
    // A negative result is stored as its two's-complement bits.
    put_be32(destination, static_cast<uint32_t>(hundredths));
}

void put_security_id(const FIX::FieldMap &fields, int tag, uint8_t *destination) {
    // Text after the leading digits is ignored, so "123abc" is read as token 123.
    long token = leading_integer(fields.getFieldRef(tag));
    fixNwInfoValidateLowerValue(token, 0, tag);
    // A token cut to 32 bits would name another instrument.
    fixNwInfoValidateUpperValue(token, static_cast<long>(INT32_MAX) + 1, tag);
    put_be32(destination, static_cast<uint32_t>(token));
}

void put_instrument(const FIX::FieldMap &fields, const instrument_fields &tags, const instrument_positions &at) {
    int product = int_value(fields.getFieldRef(tags.product));
    // FIX Product 5 (equity) becomes "STK" and 7 (index) becomes "IDX". Any other value is refused
    // before anything is written.
    const char *suffix = product == 5 ? "STK" : product == 7 ? "IDX" : nullptr;
    if (suffix == nullptr) {
        refuse(tags.product_text);
    }
    const std::string &security_type = fields.getField(tags.security_type);
    bool option = security_type == "OPT";
    if (!option && security_type != "FUT") {
        refuse(tags.security_type_text);
    }
    // The six name bytes take the security type and product, for example "OPTIDX". Futures get
    // "XX" as their option bytes.
    std::memcpy(at.name, option ? "OPT" : "FUT", 3);
    std::memcpy(at.name + 3, suffix, 3);
    if (option) {
        put_option(fields, tags, at);
    } else {
        std::memcpy(at.option_type, "XX", 2);
    }
}

int32_t expiry_host_seconds(const char *date_text, int month_year_tag, int day_tag) {
    // date_text holds six MaturityMonthYear digits, then two MaturityDay digits. Errors name
    // whichever of the two tags failed.
    if (!all_digits(date_text, 6)) {
        fixNwInfoThrowInvalidValue(month_year_tag);
    }
    long month_year = 0;
    for (int i = 0; i < 6; ++i) {
        month_year = month_year * 10 + (date_text[i] - '0');
    }
    int month = static_cast<int>(month_year % 100);
    // Dividing the YYYYMMDD limits by 100 compares only year and month here.
    if (month < 1 || month > 12 || month_year < KI_EXCHANGE_FIRST_DATE / 100 ||
        month_year > KI_EXCHANGE_LAST_DATE / 100) {
        fixNwInfoThrowInvalidValue(month_year_tag);
    }
    if (!all_digits(date_text + 6, 2)) {
        fixNwInfoThrowInvalidValue(day_tag);
    }
    long day = (date_text[6] - '0') * 10 + (date_text[7] - '0');
    // The day is checked against the real length of its month, so a 30th of February is refused.
    // The full date must also not pass KI_EXCHANGE_LAST_DATE.
    if (day < 1 || day > ki_days_in_month(month_year / 100, month) ||
        month_year * 100 + day > KI_EXCHANGE_LAST_DATE) {
        fixNwInfoThrowInvalidValue(day_tag);
    }
    fix_date_struct date = {0, 0, 0};
    return DateToLong(&date, date_text, nullptr, "");
}

void put_maturity(const FIX::FieldMap &fields, uint8_t *destination) {
    // Nine bytes hold the six digits, the two digits and a terminator; the exact-length checks
    // fill the first eight.
    char date_text[9] = {0};
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_MONTH_YEAR), date_text, 6,
                                             TAG_MATURITY_MONTH_YEAR);
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_DAY), date_text + 6, 2,
                                             TAG_MATURITY_DAY);
    put_be32(destination,
             static_cast<uint32_t>(expiry_host_seconds(date_text, TAG_MATURITY_MONTH_YEAR, TAG_MATURITY_DAY)));
}

void put_client_identity(const fix_session_info_struct &client, uint8_t *data, uint16_t branch_id_offset,
                         uint16_t user_id_offset, uint16_t member_id_offset) {
    put_be16(data + branch_id_offset, static_cast<uint16_t>(client.branch_id));
    put_be32(data + user_id_offset, static_cast<uint32_t>(client.user_id));
    // The user ID is written twice: once in the body and once in the untrimmed header's trader ID.
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    std::memcpy(data + member_id_offset, client.member_id, FIX_MEMBER_ID_SIZE);
}

void put_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data, uint16_t customer_or_firm_offset,
                          uint16_t account_offset, uint16_t clearing_account_offset) {
    int customer_or_firm = int_value(fields.getFieldRef(TAG_CUSTOMER_OR_FIRM));
    // FIX 0 (customer) becomes 1 and requires both Account and ClearingAccount to be present. FIX
    // 1 (firm) becomes 2 and leaves both account areas as they were.
    if (customer_or_firm == 0) {
        put_be16(data + customer_or_firm_offset, 1);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_ACCOUNT), reinterpret_cast<char *>(data) + account_offset,
                                      ACCOUNT_SIZE, TAG_ACCOUNT);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_CLEARING_ACCOUNT),
                                      reinterpret_cast<char *>(data) + clearing_account_offset, CLEARING_ACCOUNT_SIZE,
                                      TAG_CLEARING_ACCOUNT);
    } else if (customer_or_firm == 1) {
        put_be16(data + customer_or_firm_offset, 2);
    } else {
        refuse("CustomerOrFirm is Invalid");
    }
}

double order_quantity(const FIX::FieldBase &field, int tag) {
    // The quantity must be a whole number between 0 and QUANTITY_LIMIT.
    double quantity = quantity_value(field, tag);
    fixNwInfoValidateRange(quantity, 0L, QUANTITY_LIMIT, tag);
    return quantity;
}

double put_filled_quantity(const FIX::FieldMap &fields, int tag, uint8_t *destination) {
    double filled = quantity_value(fields.getFieldRef(tag), tag);
    fixNwInfoValidateUpperValue(filled, QUANTITY_LIMIT, tag);
    if (filled < 0) {
        fixNwInfoThrowInvalidValue(tag);
    }
    // The caller gets the unrounded double back, while the stored value is truncated to int32_t.
    put_be32(destination, static_cast<uint32_t>(truncate_quantity(filled)));
    return filled;
}

void put_clordid(const FIX::FieldMap &fields, uint8_t *destination) {
    const FIX::FieldBase &field = fields.getFieldRef(TAG_CLORDID);
    if (!plain_integer_text(field.getString())) {
        fixNwInfoThrowInvalidValue(TAG_CLORDID);
    }
    long reference = leading_integer(field);
    // After the text check, the value must fit CLORDID_LIMIT and not fall below INT32_MIN. For
    // example, "-5" is stored as the host-order bits 0xFFFFFFFB.
    fixNwInfoValidateUpperValue(reference, CLORDID_LIMIT, TAG_CLORDID);
    // Below 32 bits it would come back in the responses as another ClOrdID.
    if (reference < INT32_MIN) {
        fixNwInfoThrowInvalidValue(TAG_CLORDID);
    }
    put_host32(destination, static_cast<uint32_t>(static_cast<int32_t>(reference)));
}

void put_last_modified_time(const FIX::FieldMap &fields, uint8_t *destination) {
    long modified = UTCTimeStampToDateTimeInSeconds(fields.getField(TAG_LAST_MODIFIED_TIME).c_str());
    // Past the host's last second the field would wrap to a time long gone.
    const int64_t host_seconds = static_cast<int64_t>(modified) - FIX_HOST_EPOCH_UNIX_OFFSET;
    if (host_seconds < INT32_MIN || host_seconds > KI_EXCHANGE_LAST_SECOND) {
        fixNwInfoThrowInvalidValue(TAG_LAST_MODIFIED_TIME);
    }
    put_be32(destination, static_cast<uint32_t>(static_cast<int32_t>(host_seconds)));
}

}  // namespace fix_request_fields
