// Field checks, price conversion and date/time helpers of the FIX front end.
#include "fix_network_handle/fix_field_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ki_portable.h"

namespace {

// Size of the stack buffer that the exception text is formatted into; snprintf cuts a longer text
// to fit.
constexpr int kExceptionTextSize = 2048;

// Seconds from 1970-01-01 to 1980-01-01 counted as written, and one day for the 1-based day.
constexpr uint32_t kDateToLongBase = static_cast<uint32_t>((KI_EXCHANGE_EPOCH_DAYS + 1) * KI_SECONDS_PER_DAY);
constexpr uint32_t kSecondsPerDay = KI_SECONDS_PER_DAY;
// A year of 365 days; DateToLong adds the leap days apart from this.
constexpr uint32_t kSecondsPerYear = 365 * kSecondsPerDay;

// Formats the single int field id into format and throws LogException with the result, so every
// format passed here must take exactly one %d.
[[noreturn]] void throw_field_text(const char *format, int field_id) {
    char text[kExceptionTextSize];
    snprintf(text, sizeof text, format, field_id);
    throw LogException(text);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The same set as isspace in the C locale: blank, tab, newline, vertical tab, form feed and
// carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtol over at most count characters of text (stopping at a terminator): leading white
// space, an optional sign, then digits up to the first non-digit.
long read_decimal(const char *text, size_t count) {
    // Example: read_decimal("  -12x", 6) skips two blanks, takes the sign, reads 12 and stops at
    // 'x', giving -12. A text with no digits gives 0. The count lets callers read a fixed-width
    // piece, such as two digits of "0930".
    size_t i = 0;
    while (i < count && text[i] != '\0' && is_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < count && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    // No terminator test is needed here, because '\0' is not a digit and stops the loop.
    for (; i < count && is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Decimal digits accumulated into a value that saturates at the 32-bit signed limits.
class saturating_integer {
public:
    explicit saturating_integer(bool negative) : negative_(negative) {}

    // The cap is INT32_MAX + 1 so that a negative value can still reach INT32_MIN exactly. Once
    // the magnitude passes the cap, further digits are dropped, so it stays below ten times the
    // cap, well inside int64, and clamp_to_int32 brings it back into range.
    void add_digit(char c) {
        if (magnitude_ <= kCap) {
            magnitude_ = magnitude_ * 10 + (c - '0');
        }
    }

    // Adds digits from text until a non-digit or count digits.
    const char *add_digits(const char *text, int count) {
        // Returns the first character not taken, so callers can look for the '.' that follows the
        // integer part.
        for (; count > 0 && is_digit(*text); --count, ++text) {
            add_digit(*text);
        }
        return text;
    }

    int64_t wide() const { return negative_ ? -magnitude_ : magnitude_; }

private:
    static constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    bool negative_;
    int64_t magnitude_ = 0;
};

int32_t clamp_to_int32(int64_t value) {
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Exponent form "d[.ddd]e-NN": keep the first decimals + 1 - |exponent| digits of the mantissa
// followed by decimals zeros; 0 when the price lies below one unit.
int32_t exponent_form_to_integer(const char *text, const char *exponent_part, int decimals,
                                 int field_id) {
    // The exponent starts just past 'e'. "%.15g" gives a positive exponent only for magnitudes of
    // 1e15 or more, beyond any int32 price, and those are refused.
    long exponent = read_decimal(exponent_part + 1, 8);
    if (exponent >= 0) {
        fixNwInfoThrowInvalidValue(field_id);
    }
    // The first mantissa digit stands for 10^exponent, so below 10^-decimals nothing survives the
    // cut. Example: with decimals 2, "1.5e-05" gives 0.
    if (exponent < -static_cast<long>(decimals)) {
        return 0;
    }
    bool negative = *text == '-';
    if (negative) {
        ++text;
    }
    // The number of mantissa digits that fall at or above 10^-decimals. Example: with decimals 6,
    // "1.25e-05" gives keep = 6 + 1 - 5 = 2, so digits 1 and 2 are kept and the result is 12
    // (0.0000125 cut to 0.000012).
    long keep = decimals + 1 + exponent;
    saturating_integer value(negative);
    for (const char *p = text; p < exponent_part && keep > 0; ++p) {
        if (is_digit(*p)) {
            value.add_digit(*p);
            --keep;
        }
    }
    // Pads when the mantissa is shorter than keep. Example: with decimals 8, "1.5e-05" gives keep
    // 4, so digits 1 and 5 are followed by two zeros, making 1500.
    for (; keep > 0; --keep) {
        value.add_digit('0');
    }
    return clamp_to_int32(value.wide());
}

// Time of day of "HH:MM:SS" or "HH:MM" (seconds read only from an 8-character text).
int32_t read_time_of_day(const char *text, fix_time_struct *time) {
    // strnlen bounds the scan to 9 characters, and pieces beyond the length read as 0. Example:
    // "09:30" has length 5, giving hour 9, minute 30 and second 0, which is 34200.
    size_t length = strnlen(text, 9);
    auto piece = [&](size_t at) -> int16_t {
        return at < length ? static_cast<int16_t>(read_decimal(text + at, 2)) : 0;
    };
    int16_t hour = piece(0);
    int16_t minute = piece(3);
    int16_t second = length == 8 ? piece(6) : 0;
    if (time != nullptr) {
        time->hour = hour;
        time->minute = minute;
        time->second = second;
    }
    return hour * 3600 + minute * 60 + second;
}

// A null text, an empty one, or one starting with a blank counts as not given.
bool text_given(const char *text) { return text != nullptr && text[0] != ' ' && text[0] != '\0'; }

}  // namespace

void fixNwInfoThrowInvalidValue(int field_id) {
    throw_field_text("Invalid value for field id %d", field_id);
}

void fixNwInfoThrowInvalidLength(int field_id) {
    throw_field_text("Invalid Length for field id %d", field_id);
}

void fixNwInfoValidateAndGetString(const FIX::FieldBase &field, char *destination, int max_length,
                                   int field_id) {
    const std::string &text = field.getString();
    // An empty text and a negative max_length both fail as a wrong length.
    if (text.empty() || max_length < 0 || text.size() > static_cast<size_t>(max_length)) {
        fixNwInfoThrowInvalidLength(field_id);
    }
    memcpy(destination, text.data(), text.size());
}

void fixNwInfoValidateExactLengthAndGetString(const FIX::FieldBase &field, char *destination,
                                              int length, int field_id) {
    const std::string &text = field.getString();
    // A length of 0 accepts only an empty text.
    if (length < 0 || text.size() != static_cast<size_t>(length)) {
        fixNwInfoThrowInvalidLength(field_id);
    }
    memcpy(destination, text.data(), text.size());
}

void fixNwInfoConvertPricetoInteger(double price, int32_t *result, int decimals, int multiplier,
                                    int field_id) {
    // "inf" and "nan" would read as 0, a market price.
    if (!std::isfinite(price)) {
        fixNwInfoThrowInvalidValue(field_id);
    }
    // A negative decimals count is taken as 0, so only the integer part is kept.
    if (decimals < 0) {
        decimals = 0;
    }
    char text[64];
    // Fifteen significant digits print doubles such as 0.1 as "0.1", so the digit cut below works
    // on that short decimal rather than on the binary value's long expansion.
    int length = snprintf(text, sizeof text, "%.15g", price);
    // A failed or truncated print is refused rather than parsed.
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
        fixNwInfoThrowInvalidValue(field_id);
    }
    // "%.15g" switches to exponent form for magnitudes below 1e-4 as well as for very large ones.
    if (const char *exponent_part = strchr(text, 'e')) {
        *result = exponent_form_to_integer(text, exponent_part, decimals, field_id);
        return;
    }
    bool negative = text[0] == '-';
    saturating_integer value(negative);
    // Reads the integer part; the digit count is bounded only by the text length, and saturation
    // keeps the value in range.
    const char *p = value.add_digits(text + (negative ? 1 : 0), length);
    // Only a whole number is multiplied by multiplier; a number with a fraction is scaled by
    // 10^decimals instead. Example: 150 with multiplier 100 gives 15000. The inner clamp keeps the
    // product within int64 for any int multiplier.
    if (*p != '.') {
        // Whole number: scaled by the multiplier, saturating rather than wrapping.
        *result = clamp_to_int32(static_cast<int64_t>(clamp_to_int32(value.wide())) * multiplier);
        return;
    }
    // Exactly `decimals` fraction digits: cut after them, padded with zeros before.
    const char *fraction_end = value.add_digits(p + 1, decimals);
    // Example with decimals 2: 12.345 takes "34" after 12, giving 1234; 12.5 takes "5" plus one
    // padding zero, giving 1250.
    for (long padding = decimals - (fraction_end - (p + 1)); padding > 0; --padding) {
        value.add_digit('0');
    }
    *result = clamp_to_int32(value.wide());
}

int32_t DateToLong(fix_date_struct *date, const char *date_text, fix_time_struct *time,
                   const char *time_text) {
    // A zero date used when the caller passes none, so the sum below always has a record to read.
    fix_date_struct unset = {0, 0, 0};
    if (date == nullptr) {
        date = &unset;
    }
    if (text_given(date_text)) {
        // The date is read as one eight-digit number and split arithmetically. Example: 20240315
        // gives year 2024, month 202403 - 202400 = 3, and day 20240315 - 20240000 - 300 = 15.
        long n = read_decimal(date_text, 8);
        long year = n / 10000;
        long month = n / 100 - year * 100;
        date->year = static_cast<int16_t>(year);
        date->month = static_cast<int16_t>(month);
        date->day = static_cast<int16_t>(n - year * 10000 - month * 100);
    }
    uint32_t time_of_day = 0;
    if (text_given(time_text)) {
        time_of_day = static_cast<uint32_t>(read_time_of_day(time_text, time));
    }

    int year = date->year;
    // Counts the leap years from 1971 to year - 1; a leap year's own 29 February comes through the
    // month table. Example: year 1980 counts 1972 and 1976, giving 2.
    uint32_t leap_days =
        year > 1970 ? static_cast<uint32_t>(ki_leap_years_through(year - 1) - ki_leap_years_through(1970)) : 0;
    // Months outside 1 to 12 count no month or all twelve; the table is never read outside a row.
    int full_months = std::min(std::max(date->month - 1, 0), 12);
    // Row 1 of the table is used for a leap year; the loop reads entries 1 to full_months of that
    // row.
    const int8_t *days = KI_DAYS_IN_MONTH[ki_leap_year(year) ? 1 : 0];
    uint32_t month_days = 0;
    for (int m = 1; m <= full_months; ++m) {
        month_days += static_cast<uint32_t>(days[m]);
    }
    // Days since 1970-01-01 as if every year had 365 days, plus leap days, full months and the
    // 1-based day, in seconds, less the base. Example: 19800101 with no time gives 3650 + 2 + 0 +
    // 1 = 3653 days, which the base cancels to 0.
    uint32_t seconds = time_of_day + static_cast<uint32_t>(year - 1970) * kSecondsPerYear +
                       leap_days * kSecondsPerDay + month_days * kSecondsPerDay +
                       static_cast<uint32_t>(static_cast<int>(date->day)) * kSecondsPerDay -
                       kDateToLongBase;
    return static_cast<int32_t>(seconds);
}

void DateTimeStruct(int32_t host_seconds, int16_t *full_year, fix_date_struct *date,
                    fix_clock_struct *clock) {
    struct tm exchange;
    // ki_exchange_time_r fills the fields on the exchange's clock.
    ki_exchange_time_r(host_seconds, &exchange);
    // Example: 2024 has tm_year 124 and is stored as 24; 1999 keeps 99.
    int two_digit_year = exchange.tm_year >= 100 ? exchange.tm_year - 100 : exchange.tm_year;
    if (full_year != nullptr) {
        *full_year = static_cast<int16_t>(1900 + exchange.tm_year);
    }
    if (date != nullptr) {
        date->year = static_cast<int16_t>(two_digit_year);
        date->month = static_cast<int16_t>(exchange.tm_mon + 1);
        date->day = static_cast<int16_t>(exchange.tm_mday);
    }
    if (clock != nullptr) {
        clock->hour = static_cast<int16_t>(exchange.tm_hour);
        clock->minute = static_cast<int16_t>(exchange.tm_min);
        clock->second = static_cast<int16_t>(exchange.tm_sec);
        clock->hundredths = 0;
    }
}

void DateTimeString(int32_t host_seconds, char *year_month, char *day) {
    int16_t full_year = 0;
    fix_date_struct date;
    // Only the date and the full year are wanted, so the clock is passed as null.
    DateTimeStruct(host_seconds, &full_year, &date, nullptr);
    // The fields are in calendar range; the modulo only lets the compiler see the 7 and 3 bytes.
    if (year_month != nullptr) {
        // The 7 bytes hold "YYYYMM" and its terminator; the day area takes 3 bytes for "DD" and
        // its terminator.
        snprintf(year_month, 7, "%04u%02u", static_cast<unsigned>(full_year) % 10000U,
                 static_cast<unsigned>(date.month) % 100U);
    }
    if (day != nullptr) {
        snprintf(day, 3, "%02u", static_cast<unsigned>(date.day) % 100U);
    }
}

int UTCTimeStampToTimeStructure(const char *text, struct tm *fields) {
    // Set before the checks, so tm_isdst holds -1 even when 0 is returned.
    fields->tm_isdst = -1;
    // strnlen stops at 17, so a short text fails without reading further. The placeholders match
    // only as whole texts, so one followed by ".000" is parsed as fields.
    if (text == nullptr || strnlen(text, 17) < 17 || strcmp(text, "00000000-00:00:00") == 0 ||
        strcmp(text, "                 ") == 0) {
        return 0;
    }
    // Fixed offsets in YYYYMMDD-HH:MM:SS are year 0, month 4, day 6, hour 9, minute 12 and second
    // 15. Separators and value ranges are not checked. tm_mon is 0-based and tm_year counts from
    // 1900.
    fields->tm_year = static_cast<int>(read_decimal(text, 4)) - 1900;
    fields->tm_mon = static_cast<int>(read_decimal(text + 4, 2)) - 1;
    fields->tm_mday = static_cast<int>(read_decimal(text + 6, 2));
    fields->tm_hour = static_cast<int>(read_decimal(text + 9, 2));
    fields->tm_min = static_cast<int>(read_decimal(text + 12, 2));
    fields->tm_sec = static_cast<int>(read_decimal(text + 15, 2));
    return 1;
}

long UTCTimeStampToDateTimeInSeconds(const char *text) {
    struct tm fields;
    // Zeroed so that fields the parser does not set hold defined values for timegm.
    memset(&fields, 0, sizeof fields);
    if (UTCTimeStampToTimeStructure(text, &fields) == 0) {
        return 0;
    }
    // The fields are UTC: convert them as such, whatever the process's or kernel's zone.
    return static_cast<long>(timegm(&fields));
}

int64_t getJiffyFromUTCTimeStamp(const char *text) {
    uint32_t unix_seconds = static_cast<uint32_t>(UTCTimeStampToDateTimeInSeconds(text));
    // Converts Unix seconds to host seconds, then to units of 1/65536 s. Example: host second 10
    // gives 655360. A text that does not parse gives Unix 0, which yields a negative count.
    return (static_cast<int64_t>(unix_seconds) - FIX_HOST_EPOCH_UNIX_OFFSET) * FIX_HOST_JIFFIES_PER_SECOND;
}

std::string fixNwInfogetTodaysDate() {
    time_t now = time(nullptr);
    struct tm local;
    // Starts empty, so a failed conversion returns an empty string.
    char text[18] = "";
    if (ki_localtime_r(&now, &local) != nullptr) {
        strftime(text, sizeof text, "%Y%m%d", &local);
    }
    return text;
}

void fixNwInfotokonizeFileName(const std::string &file_name, std::string &prefix, std::string &date,
                               std::string &suffix) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string::npos) {
        return;
    }
    // A dot before position 8 leaves no room for the date; this throws what substr would throw for
    // the same case.
    if (dot < 8) {
        throw std::out_of_range("basic_string::substr");
    }
    // Example: "trades20240315.log" has its dot at 14, giving prefix "trades", date "20240315" and
    // suffix ".log".
    prefix.assign(file_name, 0, dot - 8);
    date.assign(file_name, dot - 8, 8);
    suffix.assign(file_name, dot, std::string::npos);
}
