// The request fields' text checks: prices and quantities taken only when the exchange gets them
// whole, ClOrdIDs only in the form that comes back, order numbers and ComplianceIDs only as the
// number they name, expiry dates and modification times only when the calendar and the host's
// 32-bit seconds have them.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quickfix/FieldMap.h>

#include "byte_order.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_request_fields.h"

namespace {

using namespace fix_request_fields;

// What a reader made of a text: "ok", "refused: <text>" or "format".
template <typename Read>
std::string outcome(Read read) {
    try {
        read();
    } catch (const LogException &e) {
        return std::string("refused: ") + e.what();
    } catch (const FIX::IncorrectDataFormat &) {
        return "format";
    }
    return "ok";
}

TEST(FixRequestFieldText, PricesKeepHundredthsAndQuantitiesAreWhole) {
    const char *refused_price = "refused: Invalid value for field id 44";
    const char *refused_quantity = "refused: Invalid value for field id 38";
    const struct {
        const char *text;
        const char *price;
        const char *quantity;
    } cases[] = {
        {"101.25", "ok", refused_quantity},
        {"101.250", "ok", refused_quantity},
        {"101.2500000000", "ok", refused_quantity},
        {"2.675", refused_price, refused_quantity},
        {"125.555", refused_price, refused_quantity},
        {"0.005", refused_price, refused_quantity},
        {"123456789.000000000001", refused_price, refused_quantity},
        {"-2.675", refused_price, refused_quantity},
        {"-12.50", "ok", refused_quantity},
        {".5", "ok", refused_quantity},
        {"75", "ok", "ok"},
        {"75.0", "ok", "ok"},
        {"75.", "ok", "ok"},
        {"75.9", "ok", refused_quantity},
        {"-3", "ok", "ok"},
        {"-3.9", "ok", refused_quantity},
        {"0", "ok", "ok"},
        // Huge values pass the text check; the handlers' bounds refuse them.
        {"99999999999999999999.99", "ok", refused_quantity},
        {"99999999999999999999", "ok", "ok"},
        // The engine takes no exponent, sign or blank: those never reach the text check.
        {"1e3", "format", "format"},
        {"1.5E2", "format", "format"},
        {"2.675e0", "format", "format"},
        {"+5", "format", "format"},
        {" 5", "format", "format"},
        {"5 ", "format", "format"},
        {"nan", "format", "format"},
        {"inf", "format", "format"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const FIX::StringField price(44, c.text);
        const FIX::StringField quantity(38, c.text);
        EXPECT_EQ(outcome([&] { price_value(price, 44); }), c.price);
        EXPECT_EQ(outcome([&] { quantity_value(quantity, 38); }), c.quantity);
    }
    EXPECT_DOUBLE_EQ(price_value(FIX::StringField(44, "101.250"), 44), 101.25);
    EXPECT_DOUBLE_EQ(quantity_value(FIX::StringField(38, "75.0"), 38), 75.0);
}

// A ClOrdID is taken only when the responses' "%ld" text of what goes out is the text itself.
TEST(FixRequestFieldText, ClOrdIdIsTakenOnlyAsItComesBack) {
    const struct {
        const char *text;
        bool taken;
    } cases[] = {
        {"42", true},
        {"0", true},
        {"-5", true},
        {"2000000000", true},
        {"-2147483648", true},
        {"ABC123", false},
        {"123abc", false},
        {"ORD-1", false},
        {"000042", false},
        {"00", false},
        {"+42", false},
        {" 42", false},
        {"42 ", false},
        {"4 2", false},
        {"-", false},
        {"-0", false},
        {"-042", false},
        {"42.0", false},
        {"1e3", false},
        // Plain, but beyond the exchange's 32 bits or its limit.
        {"2000000001", false},
        {"-2147483649", false},
        {"99999999999999999999", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FIX::FieldMap fields;
        fields.setField(TAG_CLORDID, c.text);
        uint8_t stored[4] = {0};
        const std::string result = outcome([&] { put_clordid(fields, stored); });
        if (!c.taken) {
            EXPECT_EQ(result, "refused: Invalid value for field id 11");
            continue;
        }
        ASSERT_EQ(result, "ok");
        char back[16];
        snprintf(back, sizeof back, "%ld", static_cast<long>(static_cast<int32_t>(get_host32(stored))));
        EXPECT_STREQ(back, c.text);
    }
    EXPECT_EQ(outcome([] {
                  FIX::FieldMap fields;
                  fields.setField(TAG_CLORDID, "");
                  uint8_t stored[4];
                  put_clordid(fields, stored);
              }),
              "refused: Invalid value for field id 11");
}

// The 8-byte value of a taken number, read back as the exchange reads it.
double stored_decimal(const uint8_t *stored) {
    const uint64_t bits = get_be64(stored);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// OrderID and PosMaintRptRefID name an exchange order or report: taken only as digits, or in the
// reports' own form with a point and zeros, and only where the 8-byte value holds them exactly.
TEST(FixRequestFieldText, OrderNumbersAreTakenOnlyAsTheNumberTheyName) {
    const struct {
        const char *text;
        double value;  // 0 with refused
        bool refused;
    } cases[] = {
        {"1000000000000001", 1000000000000001.0, false},
        {"1000000000000059.0", 1000000000000059.0, false},
        {"42.000000", 42.0, false},
        {"100000000000000.", 100000000000000.0, false},  // 15 digits as the reports cut them
        {"0", 0.0, false},
        {"007", 7.0, false},
        {"9007199254740992", 9007199254740992.0, false},  // 2^53, the last exactly held
        {"ABC", 0, true},
        {"1000000000000059abc", 0, true},
        {"1000000000000059.7", 0, true},
        {"1000000000000059.0001", 0, true},
        {"1000000000000059.0.0", 0, true},
        {"9007199254740993", 0, true},
        {"10000000000000591", 0, true},
        {".0", 0, true},
        {"", 0, true},
        {"-1", 0, true},
        {"+1", 0, true},
        {" 1", 0, true},
        {"1 ", 0, true},
        {"1e3", 0, true},
    };
    for (int tag : {37, 714}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(tag) + "=" + c.text);
            FIX::FieldMap fields;
            fields.setField(tag, c.text);
            uint8_t stored[8] = {0};
            const std::string result = outcome([&] { put_order_number(fields, tag, stored); });
            if (c.refused) {
                EXPECT_EQ(result, "refused: Invalid value for field id " + std::to_string(tag));
                continue;
            }
            ASSERT_EQ(result, "ok");
            EXPECT_EQ(stored_decimal(stored), c.value);
        }
    }
}

// opening ("0." or "-0."), zeros zeros, then digits.
std::string tiny(const char *opening, size_t zeros, const char *digits) {
    std::string text(opening);
    text.append(zeros, '0').append(digits);
    return text;
}

// ComplianceID goes as a number: any plain decimal number the 8-byte value holds as written.
TEST(FixRequestFieldText, ComplianceIdsAreTakenOnlyAsPlainDecimalNumbers) {
    const struct {
        std::string text;
        double value;
        bool refused;
    } cases[] = {
        {"0", 0.0, false},
        {"12345", 12345.0, false},
        {"111111111111100", 111111111111100.0, false},
        {"9007199254740992", 9007199254740992.0, false},
        {"-7", -7.0, false},
        {"2.5", 2.5, false},
        {"12.", 12.0, false},
        {".5", 0.5, false},
        {"0.000123456789012345", 0.000123456789012345, false},  // 15 significant digits
        {"1234567890.12345", 1234567890.12345, false},
        {"ABC", 0, true},
        {"12abc", 0, true},
        {"2.5x", 0, true},
        {"1.2.3", 0, true},
        {"+12", 0, true},
        {" 12", 0, true},
        {"12 ", 0, true},
        {"1e5", 0, true},
        {"0x1A", 0, true},
        {"inf", 0, true},
        {"nan", 0, true},
        {"-", 0, true},
        {".", 0, true},
        {"", 0, true},
        {"9007199254740993", 0, true},
        {"123456789012345678", 0, true},
        {"1234567890.123456", 0, true},  // 16 significant digits come back as another number
        // Tiny values: taken while the value prints back to 15 digits as written, below the
        // smallest normal value (2.2250738585072014e-308) too.
        {tiny("0.", 400, ""), 0.0, false},
        {tiny("0.", 299, "1"), 1e-300, false},
        {tiny("-0.", 306, "123456789012345"), -1.23456789012345e-307, false},
        {tiny("0.", 307, "1"), 1e-308, false},  // subnormal from here on
        {tiny("0.", 307, "22250738585072"), 2.2250738585072e-308, false},
        {tiny("0.", 308, "123456789012345"), 1.23456789012345e-309, false},
        {tiny("0.", 323, "494065645841247"), 4.94065645841247e-324, false},  // the smallest of all
        {tiny("0.", 400, "1"), 0, true},                                         // would go as 0
        {tiny("-0.", 400, "1"), 0, true},
        {tiny("0.", 324, "1"), 0, true},
        {tiny("0.", 310, "1"), 0, true},  // 9.99999999999948e-312
        {tiny("-0.", 310, "12345"), 0, true},
        {tiny("0.", 309, "123456789012345"), 0, true},  // 1.23456789012346e-310
        {tiny("0.", 323, "5"), 0, true},                // 4.94065645841247e-324
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const FIX::StringField field(TAG_COMPLIANCE_ID, c.text);
        uint8_t stored[8] = {0};
        const std::string result = outcome([&] { put_compliance_id(field, stored); });
        if (c.refused) {
            EXPECT_EQ(result, "refused: Invalid value for field id 376");
            continue;
        }
        ASSERT_EQ(result, "ok");
        EXPECT_EQ(stored_decimal(stored), c.value);
    }
    // Down from 1e-300, taken exactly when the value printed to 15 digits is the number written.
    for (size_t zeros = 299; zeros <= 330; ++zeros) {
        for (const char *digits : {"1", "5", "12345", "22250738585072", "123456789012345", "999999999999999"}) {
            const std::string text = tiny("0.", zeros, digits);
            const std::string padded = std::string(digits).append(15 - std::strlen(digits), '0');
            char written[32];
            snprintf(written, sizeof written, "%c.%se-%zu", padded[0], padded.c_str() + 1, zeros + 1);
            SCOPED_TRACE(written);
            char printed[32];
            snprintf(printed, sizeof printed, "%.14e", std::strtod(text.c_str(), nullptr));
            const FIX::StringField field(TAG_COMPLIANCE_ID, text);
            uint8_t stored[8];
            EXPECT_EQ(outcome([&] { put_compliance_id(field, stored); }) == "ok", std::strcmp(written, printed) == 0)
                << printed;
        }
    }
}

// LastModifiedTime as host seconds, up to the host's last second; later times would wrap.
TEST(FixRequestFieldText, LastModifiedTimesPastTheHostsLastSecondAreRefused) {
    const struct {
        const char *text;
        const char *result;  // host seconds, or the refusal
    } cases[] = {
        {"19791231-18:30:00", "0"},
        {"20261213-04:00:00", "1481621400"},
        {"20480118-21:44:07", "2147483647"},  // 2048-01-19 03:14:07 on the exchange's clock
        {"20480118-21:44:07.999", "2147483647"},
        {"19111213-15:15:52", "-2147483648"},
        {"00000000-00:00:00", "-315513000"},  // the placeholder, as before
        {"20480118-21:44:08", "refused: Invalid value for field id 6000"},
        {"20991231-00:00:00", "refused: Invalid value for field id 6000"},
        {"21160207-00:58:16", "refused: Invalid value for field id 6000"},  // would wrap to 1980-01-01
        {"19111213-15:15:51", "refused: Invalid value for field id 6000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        FIX::FieldMap fields;
        fields.setField(TAG_LAST_MODIFIED_TIME, c.text);
        uint8_t stored[4] = {0};
        const std::string result = outcome([&] { put_last_modified_time(fields, stored); });
        EXPECT_EQ(result == "ok" ? std::to_string(static_cast<int32_t>(get_be32(stored))) : result, c.result);
    }
}

TEST(FixRequestFieldText, ExpiryDatesNameTheFieldThatMakesThemImpossible) {
    const struct {
        const char *text;
        const char *result;  // host seconds, or the refusal
    } cases[] = {
        {"19800101", "0"},
        {"20000101", "631152000"},
        {"20240229", "1393632000"},
        {"20280229", "1519862400"},
        {"20480119", "2147472000"},
        {"20260230", "refused: Invalid value for field id 205"},
        {"20270229", "refused: Invalid value for field id 205"},
        {"20260431", "refused: Invalid value for field id 205"},
        {"20260100", "refused: Invalid value for field id 205"},
        {"20260132", "refused: Invalid value for field id 205"},
        {"202601 1", "refused: Invalid value for field id 205"},
        {"20480120", "refused: Invalid value for field id 205"},
        {"20480131", "refused: Invalid value for field id 205"},
        {"20480201", "refused: Invalid value for field id 200"},
        {"20991231", "refused: Invalid value for field id 200"},
        {"19791231", "refused: Invalid value for field id 200"},
        {"00000101", "refused: Invalid value for field id 200"},
        {"20261301", "refused: Invalid value for field id 200"},
        {"20260001", "refused: Invalid value for field id 200"},
        {"2026AB01", "refused: Invalid value for field id 200"},
        {"2026-1-2", "refused: Invalid value for field id 200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        int32_t seconds = -1;
        const std::string result = outcome([&] { seconds = expiry_host_seconds(c.text, 200, 205); });
        EXPECT_EQ(result == "ok" ? std::to_string(seconds) : result, c.result);
    }
}

// Every date of a grid around the host's range against the C library's calendar: taken exactly
// when it exists and lies in 1980-01-01 to 2048-01-19, as 00:00 of that day counted from 1980.
TEST(FixRequestFieldText, ExpiryDatesAgreeWithTheCalendarAcrossTheHostRange) {
    struct tm first = {};
    first.tm_year = 80;
    first.tm_mday = 1;
    const time_t epoch = timegm(&first);
    int taken = 0;
    for (int year : {1979, 1980, 1996, 2000, 2023, 2024, 2037, 2038, 2047, 2048, 2049}) {
        for (int month = 0; month <= 13; ++month) {
            for (int day = 0; day <= 32; ++day) {
                char text[16];
                snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
                struct tm fields = {};
                fields.tm_year = year - 1900;
                fields.tm_mon = month - 1;
                fields.tm_mday = day;
                const time_t at = timegm(&fields);
                const bool exists = fields.tm_year == year - 1900 && fields.tm_mon == month - 1 &&
                                    fields.tm_mday == day;
                const bool held = year >= 1980 && (year < 2048 || (year == 2048 && month == 1 && day <= 19));
                int32_t seconds = -1;
                const std::string result = outcome([&] { seconds = expiry_host_seconds(text, 200, 205); });
                ASSERT_EQ(result == "ok", exists && held) << text << ": " << result;
                if (result == "ok") {
                    EXPECT_EQ(seconds, at - epoch) << text;
                    ++taken;
                }
            }
        }
    }
    EXPECT_EQ(taken, 8 * 365 + 4 + 19);  // 1980, 1996, 2000, 2024 leap; 2048 up to the 19th
}

}  // namespace
