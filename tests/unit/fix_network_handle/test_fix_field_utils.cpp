// FIX field helpers: exclusive bounds, fetchers, price cutting, date/time conversions against the
// exchange time base, timestamp parsing and log-file name splitting.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <quickfix/Field.h>

#include "fix_network_handle/fix_field_utils.h"

namespace {

// Units per second in the jiffy counts checked below: one second of difference is 65536 jiffies.
constexpr int64_t kJiffy = 65536;

// Runs the test body in the given zone and puts the process's zone back afterwards.
class zone_guard {
public:
    // Remembers whether TZ was set and what it held, then sets the new zone. tzset makes the
    // local-time functions see it at once.
    explicit zone_guard(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            // Copied because the string getenv returned may be replaced by the setenv below.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the earlier TZ, or removes it if there was none. tzset then lets later tests see
    // the process's own zone again.
    ~zone_guard() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// The exception text of a call, or "" when it did not throw.
std::string thrown_text(const std::function<void()> &call) {
    try {
        call();
    } catch (const LogException &e) {
        return e.what();
    }
    return "";
}

// Unix time of a calendar date and time taken as UTC.
long unix_of(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<long>(timegm(&fields));
}

// The exception is caught as FIX::Exception, so LogException is one, with what() and type both
// holding the text.
TEST(FixLogException, TextIsTypeAndWhatWithEmptyDetail) {
    try {
        throw LogException("Side is Invalid");
    } catch (const FIX::Exception &e) {
        EXPECT_STREQ(e.what(), "Side is Invalid");
        EXPECT_EQ(e.type, "Side is Invalid");
        EXPECT_TRUE(e.detail.empty());
    }
}

TEST(FixValueChecks, BoundsAreExclusiveAndComparedInTheValueType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct check_case {
        const char *name;
        std::function<void()> call;
        bool passes;
    };
    // Each bound is exclusive: a value equal to either bound fails. The value keeps its own type
    // when compared, so 0.5 against the long bound 0 passes, whereas cut to 0 it would equal the
    // bound and fail. NaN passes because every comparison with it is false.
    const std::vector<check_case> cases = {
        {"range double/double rejects low", [] { fixNwInfoValidateRange(0.0, 0.0, 999999999.0, 38); }, false},
        {"range double/long rejects low", [] { fixNwInfoValidateRange(0.0, 0L, 999999999L, 38); }, false},
        {"range double/long rejects high", [] { fixNwInfoValidateRange(999999999.0, 0L, 999999999L, 38); }, false},
        {"range double/long accepts 0.5", [] { fixNwInfoValidateRange(0.5, 0L, 999999999L, 38); }, true},
        {"range double/long accepts 999999998.9",
         [] { fixNwInfoValidateRange(999999998.9, 0L, 999999999L, 38); }, true},
        {"range double/long lets NaN pass", [nan] { fixNwInfoValidateRange(nan, 0L, 999999999L, 38); }, true},
        {"range int accepts 1", [] { fixNwInfoValidateRange(1, 0, 999999999, 38); }, true},
        {"range int accepts 999999998", [] { fixNwInfoValidateRange(999999998, 0, 999999999, 38); }, true},
        {"range int rejects 999999999", [] { fixNwInfoValidateRange(999999999, 0, 999999999, 38); }, false},
        {"upper long accepts 2000000000", [] { fixNwInfoValidateUpperValue(2000000000L, 2000000001L, 11); }, true},
        {"upper long rejects 2000000001", [] { fixNwInfoValidateUpperValue(2000000001L, 2000000001L, 11); }, false},
        {"upper double/long rejects equal", [] { fixNwInfoValidateUpperValue(999999999.0, 999999999L, 44); }, false},
        {"upper double/long accepts a fraction below",
         [] { fixNwInfoValidateUpperValue(999999998.99, 999999999L, 44); }, true},
        {"upper double lets NaN pass", [nan] { fixNwInfoValidateUpperValue(nan, 999999999.0, 44); }, true},
        {"upper unsigned accepts 2046", [] { fixNwInfoValidateUpperValue(2046U, 2047, 0); }, true},
        {"upper unsigned rejects 2047", [] { fixNwInfoValidateUpperValue(2047U, 2047, 0); }, false},
        {"lower long rejects 0", [] { fixNwInfoValidateLowerValue(0L, 0, 48); }, false},
        {"lower long rejects negative", [] { fixNwInfoValidateLowerValue(-5L, 0, 48); }, false},
        {"lower long accepts 1", [] { fixNwInfoValidateLowerValue(1L, 0, 48); }, true},
        {"exact long accepts equal", [] { fixNwInfoValidateExactValue(0L, 0, 566); }, true},
        {"exact int rejects other", [] { fixNwInfoValidateExactValue(4, 0, 98); }, false},
    };
    // A case passes exactly when the call threw nothing.
    for (const auto &c : cases) {
        std::string text = thrown_text(c.call);
        EXPECT_EQ(text.empty(), c.passes) << c.name << ": " << text;
    }
    // The last argument is the field id named in the error text.
    EXPECT_EQ(thrown_text([] { fixNwInfoValidateRange(0.0, 0L, 999999999L, 53); }),
              "Invalid value for field id 53");
}

// The text must be 1 to max characters long. It is copied without a terminator, so the bytes after
// it keep their blanks. A rejected text leaves the area untouched.
TEST(FixFieldFetchers, LengthChecksAndCopyWithoutTerminator) {
    char area[12];
    memset(area, ' ', sizeof area);
    fixNwInfoValidateAndGetString(FIX::StringField(55, "ABC"), area, 10, 55);
    EXPECT_EQ(std::string(area, sizeof area), "ABC         ");

    fixNwInfoValidateAndGetString(FIX::StringField(55, "ABCDEFGHIJ"), area, 10, 55);
    EXPECT_EQ(std::string(area, sizeof area), "ABCDEFGHIJ  ");

    for (const char *text : {"", "ABCDEFGHIJK"}) {
        memset(area, ' ', sizeof area);
        EXPECT_EQ(thrown_text([&] { fixNwInfoValidateAndGetString(FIX::StringField(55, text), area, 10, 55); }),
                  "Invalid Length for field id 55")
            << "'" << text << "'";
        EXPECT_EQ(std::string(area, sizeof area), std::string(sizeof area, ' '));
    }

    memset(area, ' ', sizeof area);
    // The exact-length form accepts only 6 characters; empty, shorter and longer texts all throw
    // the same length error.
    fixNwInfoValidateExactLengthAndGetString(FIX::StringField(200, "202403"), area, 6, 200);
    EXPECT_EQ(std::string(area, sizeof area), "202403      ");
    for (const char *text : {"", "20243", "2024031"}) {
        EXPECT_EQ(thrown_text([&] {
                      fixNwInfoValidateExactLengthAndGetString(FIX::StringField(200, text), area, 6, 200);
                  }),
                  "Invalid Length for field id 200")
            << "'" << text << "'";
    }
}

TEST(FixPriceConversion, CutsTheDecimalTextAfterTheDecimals) {
    struct price_case {
        double price;
        int decimals;
        int32_t expected;
    };
    // Digits past the requested decimals are cut, never rounded, and the sign is kept. So 1.999
    // gives 199, 0.1 + 0.2 gives 30, and ±0.005 gives 0.
    const price_case cases[] = {
        {0.29, 2, 29},
        {123.456, 2, 12345},
        {1.999, 2, 199},
        {100, 2, 10000},
        {12.5, 2, 1250},
        {-12.5, 2, -1250},
        {-0.29, 2, -29},
        {0.1 + 0.2, 2, 30},
        {9999999.98, 2, 999999998},
        {0.005, 2, 0},
        {-0.005, 2, 0},
        {0.00001, 2, 0},
        {-0.00001, 2, 0},
        {0, 2, 0},
        // Exponent form with more decimals than the exponent: the mantissa's leading digits.
        {0.000015, 6, 15},
        {-0.000015, 6, -15},
        {0.0000015, 6, 1},
        {0.0000015, 5, 0},
        // Beyond 32 bits the result saturates instead of wrapping.
        {1e14, 2, INT32_MAX},
        {-1e14, 2, INT32_MIN},
        {123456789012.5, 2, INT32_MAX},
    };
    for (const auto &c : cases) {
        // The preset 777 shows whether a call wrote the result at all.
        int32_t result = 777;
        fixNwInfoConvertPricetoInteger(c.price, &result, c.decimals, 100, 44);
        EXPECT_EQ(result, c.expected) << c.price << " with " << c.decimals << " decimals";
    }
}

// 1e14 saturates, but 1e15 and the non-finite values throw "Invalid value for field id 99" and
// leave the result at 777.
TEST(FixPriceConversion, PositiveExponentAndNonFiniteThrow) {
    for (double price : {1e15, -1e15, std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        int32_t result = 777;
        EXPECT_EQ(thrown_text([&] { fixNwInfoConvertPricetoInteger(price, &result, 2, 100, 99); }),
                  "Invalid value for field id 99")
            << price;
        EXPECT_EQ(result, 777);
    }
}

TEST(FixDateToLong, DatesAndTimesAsWritten) {
    struct date_case {
        const char *date;
        const char *time;
        int32_t expected;
    };
    // Host seconds of a date written as exchange time: its UTC calendar count less 1980-01-01.
    auto as_written = [](int year, int month, int day) {
        return static_cast<int32_t>(unix_of(year, month, day) - unix_of(1980, 1, 1));
    };
    // 20000101 gives 631152000, which is 7305 days × 86400 (20 years with the leap days of 1980,
    // 1984, 1988, 1992 and 1996). 20480119 03:14:07 gives INT32_MAX, the last second that fits.
    const std::vector<date_case> cases = {
        {"20000101", "", 631152000},
        {"19800101", "", 0},
        {"19800101", nullptr, 0},
        {"20480119", "03:14:07", 2147483647},
        {"20000101", "09:15", 631152000 + 9 * 3600 + 15 * 60},
        {"20000101", "09:15:30", 631152000 + 9 * 3600 + 15 * 60 + 30},
        {"20000101", "09:15:3", 631152000 + 9 * 3600 + 15 * 60},  // seconds only from 8 characters
        {"20000101", "9", 631152000 + 9 * 3600},
        {"20000101", " 09:15", 631152000},  // a blank time text counts as 00:00
        {"20240301", "", as_written(2024, 3, 1)},  // after a 29-day February
        {"20230301", "", as_written(2023, 3, 1)},
        {"2000010199", "", 631152000},  // only the first eight characters are read
        // Months outside the table count all twelve months or none.
        {"20011301", "", as_written(2002, 1, 1)},
        {"20019901", "", as_written(2002, 1, 1)},
        {"20010001", "", as_written(2001, 1, 1)},
    };
    for (const auto &c : cases) {
        // No time record is passed, so only the returned count is checked here.
        fix_date_struct date = {0, 0, 0};
        EXPECT_EQ(DateToLong(&date, c.date, nullptr, c.time), c.expected)
            << c.date << " " << (c.time ? c.time : "null");
    }
}

// With a time record, the parsed hour, minute and second are written to it. A blank or null date
// text returns the seconds of the date already in the record (2000-01-01, so 631152000). A blank
// or null time text leaves the time record as it was.
TEST(FixDateToLong, FillsTheRecordsAndKeepsThemForBlankTexts) {
    fix_date_struct date = {0, 0, 0};
    fix_time_struct time = {-1, -1, -1};
    DateToLong(&date, "20240315", &time, "10:20:30");
    EXPECT_EQ(date.year, 2024);
    EXPECT_EQ(date.month, 3);
    EXPECT_EQ(date.day, 15);
    EXPECT_EQ(time.hour, 10);
    EXPECT_EQ(time.minute, 20);
    EXPECT_EQ(time.second, 30);

    fix_time_struct untouched = {7, 8, 9};
    fix_date_struct kept = {2000, 1, 1};
    EXPECT_EQ(DateToLong(&kept, " ", &untouched, ""), 631152000);
    EXPECT_EQ(DateToLong(&kept, nullptr, &untouched, nullptr), 631152000);
    EXPECT_EQ(untouched.hour, 7);
    EXPECT_EQ(untouched.minute, 8);
    EXPECT_EQ(untouched.second, 9);
}

// Zones of the machine that must not matter to exchange dates: the exchange's own, either side
// of it, with and without daylight saving.
const char *const kMachineZones[] = {"IST-5:30", "UTC0", "EST5EDT", "Europe/London", "Pacific/Auckland"};

// Every day from 1980 to 2048-01-19: the date as written equals its UTC calendar count less the
// 1980 epoch, and reads back through DateTimeString in every zone.
TEST(FixDateToLong, AgreesWithTheCalendarAndRoundTripsThroughDateTimeString) {
    // Host second 0 is this Unix time; the loop stops at the last midnight not after 2048-01-19,
    // the last date whose count fits in int32.
    const long epoch = unix_of(1980, 1, 1);
    const long last = unix_of(2048, 1, 19);
    for (const char *machine_zone : kMachineZones) {
        zone_guard zone(machine_zone);
        for (long day = 0; epoch + day * 86400 <= last; ++day) {
            time_t t = static_cast<time_t>(epoch + day * 86400);
            struct tm utc;
            gmtime_r(&t, &utc);
            char text[40];
            // The UTC calendar date of this midnight as YYYYMMDD, which DateToLong must map back
            // to exactly day × 86400 whatever the machine zone.
            snprintf(text, sizeof text, "%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
            fix_date_struct date = {0, 0, 0};
            int32_t host = DateToLong(&date, text, nullptr, "");
            // ASSERT stops at the first bad day instead of reporting every later one too.
            ASSERT_EQ(host, day * 86400) << text;

            char year_month[7];
            char day_text[3];
            // Six digits plus a terminator for year and month, two plus one for the day. Joined,
            // they must rebuild the input text.
            DateTimeString(host, year_month, day_text);
            ASSERT_EQ(std::string(year_month) + day_text, text) << machine_zone;
        }
    }
}

TEST(FixDateTimeStruct, ExchangeFieldsAndClampingInEveryZone) {
    struct struct_case {
        int32_t host_seconds;
        int16_t full_year, two_digit_year, month, day, hour, minute, second;
    };
    // Host seconds of an exchange date and time as written.
    auto host = [](int year, int month, int day, int hour, int minute) {
        return static_cast<int32_t>(unix_of(year, month, day, hour, minute) - unix_of(1980, 1, 1));
    };
    // The four-digit year, the two-digit year (0 for 2000), month, day and clock come out the same
    // in every machine zone, with hundredths always 0. -1 comes out as the 1980-01-01 00:00:00 of
    // second 0. 1831970647 is 2038-01-19 08:44:07 as written; it and the second after must both
    // split correctly.
    const struct_case cases[] = {
        {631152000, 2000, 0, 1, 1, 0, 0, 0},
        {0, 1980, 80, 1, 1, 0, 0, 0},
        {-1, 1980, 80, 1, 1, 0, 0, 0},
        {1831970647, 2038, 38, 1, 19, 8, 44, 7},
        {1831970648, 2038, 38, 1, 19, 8, 44, 8},  // past a 32-bit Unix time
        {INT32_MAX, 2048, 48, 1, 19, 3, 14, 7},
        {631152000 + 86399, 2000, 0, 1, 1, 23, 59, 59},
        // Across a month's and a year's end, a leap day, and summer time in the northern zones.
        {host(2026, 12, 31, 0, 0), 2026, 26, 12, 31, 0, 0, 0},
        {host(2027, 1, 1, 0, 30), 2027, 27, 1, 1, 0, 30, 0},
        {host(2028, 2, 29, 23, 59), 2028, 28, 2, 29, 23, 59, 0},
        {host(2020, 7, 1, 16, 30), 2020, 20, 7, 1, 16, 30, 0},
    };
    for (const char *machine_zone : kMachineZones) {
        zone_guard zone(machine_zone);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(machine_zone) + " " + std::to_string(c.host_seconds));
            int16_t full_year = 0;
            // Preset to -1 so a field the call fails to write shows up as wrong.
            fix_date_struct date = {-1, -1, -1};
            fix_clock_struct clock = {-1, -1, -1, -1};
            DateTimeStruct(c.host_seconds, &full_year, &date, &clock);
            EXPECT_EQ(full_year, c.full_year);
            EXPECT_EQ(date.year, c.two_digit_year);
            EXPECT_EQ(date.month, c.month);
            EXPECT_EQ(date.day, c.day);
            EXPECT_EQ(clock.hour, c.hour);
            EXPECT_EQ(clock.minute, c.minute);
            EXPECT_EQ(clock.second, c.second);
            EXPECT_EQ(clock.hundredths, 0);
        }

        // Preset to non-digits so a missing write is seen. 2000-01-01 must give "200001" and "01",
        // and INT32_MAX must give 2048-01-19.
        char year_month[7] = "xxxxxx";
        char day[3] = "xx";
        DateTimeString(631152000, year_month, day);
        EXPECT_STREQ(year_month, "200001") << machine_zone;
        EXPECT_STREQ(day, "01") << machine_zone;
        DateTimeString(host(2026, 12, 31, 0, 0), year_month, day);
        EXPECT_STREQ(year_month, "202612") << machine_zone;
        EXPECT_STREQ(day, "31") << machine_zone;
        DateTimeString(INT32_MAX, year_month, day);
        EXPECT_STREQ(year_month, "204801") << machine_zone;
        EXPECT_STREQ(day, "19") << machine_zone;
        // A null output buffer is allowed; each call just leaves that part out.
        DateTimeString(631152000, nullptr, day);
        DateTimeString(631152000, year_month, nullptr);
    }
}

// Only YYYYMMDD-HH:MM:SS is read, so milliseconds or a 5000-digit tail change nothing. The result
// is Unix seconds taken as UTC whatever TZ holds, in July as in March.
TEST(FixUtcTimestamps, ParsesTheFirstSeventeenCharactersInAnyZone) {
    const long expected = unix_of(2024, 3, 15, 10, 20, 30);
    std::string long_text = "20240315-10:20:30." + std::string(5000, '9');
    for (const char *zone : {"UTC", "Asia/Kolkata", "Europe/London", "America/New_York"}) {
        zone_guard guard(zone);
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds("20240315-10:20:30"), expected) << zone;
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds("20240315-10:20:30.123"), expected) << zone;
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds(long_text.c_str()), expected) << zone;
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds("20240715-10:20:30"), unix_of(2024, 7, 15, 10, 20, 30)) << zone;
        // Pieces may start with blanks: " 3" is March.
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds("2024 315-10:20:30"), expected) << zone;
    }
}

// The zero placeholder, all blanks, null, empty and texts shorter than 17 characters give 0
// seconds, and tm_isdst is still set to -1. The jiffy count then comes from 0 seconds, so it is
// -315513000 × 65536.
TEST(FixUtcTimestamps, PlaceholdersAndShortTextsGiveZero) {
    const char *const unparsed[] = {"00000000-00:00:00", "                 ", nullptr, "20240315-10:20", "",
                                    "20240315-10:20:3"};
    for (const char *text : unparsed) {
        struct tm fields;
        memset(&fields, 0, sizeof fields);
        EXPECT_EQ(UTCTimeStampToTimeStructure(text, &fields), 0) << (text ? text : "null");
        EXPECT_EQ(fields.tm_isdst, -1);
        EXPECT_EQ(UTCTimeStampToDateTimeInSeconds(text), 0) << (text ? text : "null");
        EXPECT_EQ(getJiffyFromUTCTimeStamp(text), -315513000LL * kJiffy);
    }
    // Placeholders are compared whole: a longer text parses.
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    // This text is not the 17-character placeholder, so its fields are taken as written. Year 0
    // gives tm_year -1900, month 0 gives tm_mon -1, and the call reports 1.
    EXPECT_EQ(UTCTimeStampToTimeStructure("00000000-00:00:00.000", &fields), 1);
    EXPECT_EQ(fields.tm_year, -1900);
    EXPECT_EQ(fields.tm_mon, -1);
    EXPECT_EQ(fields.tm_isdst, -1);
}

// Jiffies are (Unix seconds − 315513000) × 65536. So 1979-12-31 18:30:00 UTC is 0, and 1980-01-01
// 00:00:00 UTC is 19800 seconds later. The milliseconds are dropped, and the New York zone has no
// effect.
TEST(FixUtcTimestamps, JiffiesCountFromExchangeMidnight1980) {
    zone_guard zone("America/New_York");
    EXPECT_EQ(getJiffyFromUTCTimeStamp("19791231-18:30:00"), 0);
    EXPECT_EQ(getJiffyFromUTCTimeStamp("19800101-00:00:00"), 19800 * kJiffy);
    EXPECT_EQ(getJiffyFromUTCTimeStamp("20240315-10:20:30.500"),
              (unix_of(2024, 3, 15, 10, 20, 30) - 315513000LL) * kJiffy);
}

// The last dot starts the suffix, dot included. The eight characters before it are the date and
// the rest is the prefix, so dots in directory names do not matter. A name with no dot leaves all
// three outputs as they were. A dot with fewer than eight characters before it makes substr throw
// out_of_range.
TEST(FixLogFileNames, SplitsAtTheLastDot) {
    struct name_case {
        const char *name;
        const char *prefix, *date, *suffix;
    };
    const name_case cases[] = {
        {"fix20240315.log", "fix", "20240315", ".log"},
        {"20240315.log", "", "20240315", ".log"},
        {"/var/log/zem.fo/FIX.4.2-A-B.messages20240315.current", "/var/log/zem.fo/FIX.4.2-A-B.messages",
         "20240315", ".current"},
        {"fix20240315.", "fix", "20240315", "."},
    };
    for (const auto &c : cases) {
        std::string prefix, date, suffix;
        fixNwInfotokonizeFileName(c.name, prefix, date, suffix);
        EXPECT_EQ(prefix, c.prefix) << c.name;
        EXPECT_EQ(date, c.date) << c.name;
        EXPECT_EQ(suffix, c.suffix) << c.name;
    }

    std::string prefix = "p", date = "d", suffix = "s";
    fixNwInfotokonizeFileName("no_dot_here", prefix, date, suffix);
    EXPECT_EQ(prefix + date + suffix, "pds");

    try {
        fixNwInfotokonizeFileName("a.log", prefix, date, suffix);
        FAIL() << "a dot at position 1 must fail";
    } catch (const std::out_of_range &e) {
        EXPECT_NE(std::string(e.what()).find("basic_string::substr"), std::string::npos);
    }
}

TEST(FixLogFileNames, TodayIsEightDigitsOfTheLocalDate) {
    // Today's date is taken in the local zone, here Asia/Kolkata.
    zone_guard zone("Asia/Kolkata");
    std::string today = fixNwInfogetTodaysDate();
    ASSERT_EQ(today.size(), 8u);
    for (char c : today) {
        EXPECT_TRUE(c >= '0' && c <= '9') << today;
    }
    fix_date_struct date = {0, 0, 0};
    int32_t host_midnight = DateToLong(&date, today.c_str(), nullptr, "");
    // Current host seconds: Unix time less the host epoch offset.
    long now = static_cast<long>(time(nullptr)) - FIX_HOST_EPOCH_UNIX_OFFSET;
    // Allow the day to turn between the two readings.
    EXPECT_GE(now, host_midnight);
    // Now must fall at or after today's host midnight and less than two days after it.
    EXPECT_LT(now, host_midnight + 2 * 86400);
}

}  // namespace
