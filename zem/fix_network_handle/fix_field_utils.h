// Field checks, fetchers, price conversion and date/time helpers of the FIX front end.
// Every failed check leaves through LogException with a fixed text; nothing here logs or keeps
// state, so the helpers may be called from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include <quickfix/Exceptions.h>
#include <quickfix/Field.h>

#include "ki_portable.h"

// The front end's exception: its text is the type text and what(), with an empty detail.
class LogException : public FIX::Exception {
public:
    explicit LogException(const std::string &text) : FIX::Exception(text, "") {}
};

// Host seconds count from 1980-01-01 00:00:00 exchange time (UTC+05:30):
// Unix time = host seconds + FIX_HOST_EPOCH_UNIX_OFFSET. Host jiffies are 1/65536 s.
constexpr long FIX_HOST_EPOCH_UNIX_OFFSET = KI_EXCHANGE_EPOCH_UNIX_OFFSET;
constexpr long long FIX_HOST_JIFFIES_PER_SECOND = 65536LL;

// Calendar date (four-digit year; DateTimeStruct stores the two-digit year here).
struct fix_date_struct {
    int16_t year;
    int16_t month;
    int16_t day;
};

struct fix_time_struct {
    int16_t hour;
    int16_t minute;
    int16_t second;
};

// Time of day as DateTimeStruct gives it; hundredths are always 0.
struct fix_clock_struct {
    int16_t hour;
    int16_t minute;
    int16_t second;
    int16_t hundredths;
};

// Throw LogException "Invalid value for field id %d" / "Invalid Length for field id %d".
[[noreturn]] void fixNwInfoThrowInvalidValue(int field_id);
[[noreturn]] void fixNwInfoThrowInvalidLength(int field_id);

// Value checks. Bounds are exclusive and compared in the value's type; NaN passes the
// floating-point checks.
template <typename Value, typename Bound>
inline void fixNwInfoValidateExactValue(Value value, Bound expected, int field_id) {
    if (value != static_cast<Value>(expected)) {
        fixNwInfoThrowInvalidValue(field_id);
    }
}

template <typename Value, typename Bound>
inline void fixNwInfoValidateRange(Value value, Bound low, Bound high, int field_id) {
    if (value <= static_cast<Value>(low) || value >= static_cast<Value>(high)) {
        fixNwInfoThrowInvalidValue(field_id);
    }
}

template <typename Value, typename Bound>
inline void fixNwInfoValidateUpperValue(Value value, Bound limit, int field_id) {
    if (value >= static_cast<Value>(limit)) {
        fixNwInfoThrowInvalidValue(field_id);
    }
}

template <typename Value, typename Bound>
inline void fixNwInfoValidateLowerValue(Value value, Bound limit, int field_id) {
    if (value <= static_cast<Value>(limit)) {
        fixNwInfoThrowInvalidValue(field_id);
    }
}

// Copy the field's text (1 to max_length characters) to the start of destination, without a
// terminator; the rest of destination is left as the caller filled it.
void fixNwInfoValidateAndGetString(const FIX::FieldBase &field, char *destination, int max_length,
                                   int field_id);
// The same for a text of exactly length characters.
void fixNwInfoValidateExactLengthAndGetString(const FIX::FieldBase &field, char *destination,
                                              int length, int field_id);

// Price to an integer of 10^decimals units, taken from its "%.15g" text and cut, not rounded.
// Throws "Invalid value for field id %d" for a positive exponent or a price that is not finite.
void fixNwInfoConvertPricetoInteger(double price, int32_t *result, int decimals, int multiplier,
                                    int field_id);

// Date text YYYYMMDD and time text HH:MM:SS or HH:MM to host seconds, counted as written (no
// time zone). A null or blank date text leaves the date record as the caller filled it; a null
// or blank time text means 00:00:00 and leaves the time record alone. time may be null.
int32_t DateToLong(fix_date_struct *date, const char *date_text, fix_time_struct *time,
                   const char *time_text);

// Host seconds to calendar fields on the exchange's clock, whatever the machine's zone: full
// year, date with two-digit year, time of day. Every time up to 2048-01-19 (INT32_MAX) is
// converted; a time below 0 is taken as 0. Any out argument may be null.
void DateTimeStruct(int32_t host_seconds, int16_t *full_year, fix_date_struct *date,
                    fix_clock_struct *clock);

// Host seconds to "YYYYMM" (7 bytes) and "DD" (3 bytes), the exchange's date; either area may be
// null.
void DateTimeString(int32_t host_seconds, char *year_month, char *day);

// FIX UTC timestamp (YYYYMMDD-HH:MM:SS[.sss]) to broken-down fields, tm_isdst -1; only the
// first 17 characters are read. 0 for a null or short text or a zero or blank placeholder.
int UTCTimeStampToTimeStructure(const char *text, struct tm *fields);
// Unix time of a FIX UTC timestamp; 0 when it does not parse.
long UTCTimeStampToDateTimeInSeconds(const char *text);
// Host jiffies of a FIX UTC timestamp.
int64_t getJiffyFromUTCTimeStamp(const char *text);

// Today's local date as YYYYMMDD; empty when the clock cannot be converted.
std::string fixNwInfogetTodaysDate();
// Split "<prefix><8-character date>.<ext>" at the last "."; suffix keeps the dot. A name
// without "." leaves the outputs unchanged; a dot before position 8 throws std::out_of_range.
void fixNwInfotokonizeFileName(const std::string &file_name, std::string &prefix, std::string &date,
                               std::string &suffix);
