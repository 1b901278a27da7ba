// The exchange's clock and calendar: a fixed UTC+05:30 without daylight saving, whose host
// seconds count from 1980-01-01 00:00 on that clock in a signed 32-bit field. Every conversion,
// check and clock of the suite that deals in exchange time takes its facts from here.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int32_t KI_SECONDS_PER_DAY = 86400;

// Offset of the exchange's clock from UTC.
constexpr int32_t KI_EXCHANGE_UTC_OFFSET_SECONDS = 5 * 3600 + 30 * 60;

// Gregorian leap years.
constexpr bool ki_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days of each month of a common year (row 0) and a leap year (row 1); month 0 has none.
constexpr int8_t KI_DAYS_IN_MONTH[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Days of month (1 to 12) of year.
constexpr int ki_days_in_month(int64_t year, int month) {
    return KI_DAYS_IN_MONTH[ki_leap_year(year) ? 1 : 0][month];
}

// Leap years from year 1 to year (year >= 0).
constexpr int64_t ki_leap_years_through(int64_t year) { return year / 4 - year / 100 + year / 400; }

// Days from 1970-01-01 to the first of January of year (year >= 1).
constexpr int64_t ki_days_before_year(int64_t year) {
    return (year - 1970) * 365 + ki_leap_years_through(year - 1) - ki_leap_years_through(1969);
}

// Host seconds 0 is 1980-01-01 00:00 on the exchange's clock: Unix time = host seconds + the offset.
constexpr int64_t KI_EXCHANGE_EPOCH_DAYS = ki_days_before_year(1980);  // since 1970-01-01
constexpr time_t KI_EXCHANGE_EPOCH_UNIX_OFFSET =
    KI_EXCHANGE_EPOCH_DAYS * KI_SECONDS_PER_DAY - KI_EXCHANGE_UTC_OFFSET_SECONDS;

// The last moment the host's seconds hold, and the dates (YYYYMMDD) of host seconds 0 and of that
// last moment: the exchange dates the suite takes. Negative seconds, back to INT32_MIN
// (1911-12-13 20:45:52 on the exchange's clock), have no date here.
constexpr int32_t KI_EXCHANGE_LAST_SECOND = INT32_MAX;
constexpr int32_t KI_EXCHANGE_FIRST_DATE = 19800101;

// The exchange date (YYYYMMDD) of host seconds that are not negative.
constexpr int32_t ki_exchange_date(int32_t host_seconds) {
    int64_t days = host_seconds / KI_SECONDS_PER_DAY;
    int64_t year = 1980;
    while (days >= (ki_leap_year(year) ? 366 : 365)) days -= ki_leap_year(year++) ? 366 : 365;
    int month = 1;
    while (days >= ki_days_in_month(year, month)) days -= ki_days_in_month(year, month++);
    return static_cast<int32_t>(year * 10000 + month * 100 + days + 1);
}

constexpr int32_t KI_EXCHANGE_LAST_DATE = ki_exchange_date(KI_EXCHANGE_LAST_SECOND);

static_assert(KI_EXCHANGE_EPOCH_UNIX_OFFSET == 315513000, "1980-01-01 00:00 UTC+05:30");
static_assert(ki_exchange_date(0) == KI_EXCHANGE_FIRST_DATE, "host seconds 0");
static_assert(KI_EXCHANGE_LAST_DATE == 20480119, "2048-01-19 03:14:07 is the host's last second");
