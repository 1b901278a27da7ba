// Single-order execution reports: each builder run on a golden 316-byte exchange message, with
// the FIX fields it must give, and the variations of every field rule.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <quickfix/Message.h>

#include "byte_order.h"
#include "fix_network_handle/fix_order_reports.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_report_test_support.h"
#include "message.h"

namespace {

// Maturity dates are the exchange's whatever the machine's zone: the goldens run in one where the
// exchange's midnight falls on the day before.
class WesternZone : public ::testing::Environment {
public:
    // Runs once before any test in this binary. tzset makes the C library re-read TZ, so every
    // later local-time conversion already uses the western zone.
    void SetUp() override {
        setenv("TZ", "EST5EDT", 1);
        tzset();
    }
};
// Registering during static initialisation applies the zone to every test in the binary.
// googletest takes ownership of the environment object, and the pointer is kept only so that the
// call runs.
const ::testing::Environment *const western_zone = ::testing::AddGlobalTestEnvironment(new WesternZone);

using namespace fix_report_test;

// Copies exactly count bytes and adds no terminator, so the bytes of a field after a shorter text
// keep the values message_create gave them.
void put_bytes(uint8_t *data, size_t offset, const char *bytes, size_t count) {
    std::memcpy(data + offset, bytes, count);
}

// The golden order: OPTIDX call on VELDX, order number 1234567890123456, ClOrdID 12345.
message_ptr golden_order() {
    // Length 316 is the row length the first test requires of every order builder. Every message
    // built in this file passes 0 as the second argument.
    message_ptr message(message_create(316, 0));
    uint8_t *d = message->data;
    // The high part counts seconds and the low 16 bits hold a fraction, here 40000/65536. The
    // expected SendingTime (370) shows whole seconds only, so the builder must drop the fraction.
    put_be64(d + 22, 1481640307ULL * 65536 + 40000);  // 2026-12-13 09:15:07 UTC and a fraction
    d[37] = 2;                                        // stream
    put_be32(d + 54, 35001);                          // token
    put_bytes(d, 58, "OPTIDX", 6);
    put_bytes(d, 64, "VELDX", 5);
    put_be32(d + 74, 1483142400);  // expiry 2026-12-31 00:00 exchange time
    put_be32(d + 78, 1850000);     // strike 18500.00
    d[82] = 'C';
    d[83] = 'E';
    // The raw bytes are copied unchanged, and the golden report expects OrderID (37) to read
    // 1234567890123456 from them.
    static const uint8_t order_number[8] = {0x43, 0x11, 0x8b, 0x54, 0xf2, 0x2a, 0xeb, 0x00};
    std::memcpy(d + 98, order_number, sizeof order_number);
    put_bytes(d, 106, "AC1", 3);
    put_be16(d + 118, 1);     // buy
    put_be32(d + 120, 10);    // disclosed
    put_be32(d + 128, 100);   // remaining
    put_be32(d + 136, 50);    // filled
    put_be32(d + 140, 12345); // price 123.45
    put_be32(d + 144, 0);     // trigger price
    put_be32(d + 160, 1481640600);  // 2026-12-13 09:20:00 UTC
    d[164] = 0x08;                  // day order, limit
    put_bytes(d, 202, "CLR", 3);
    put_be16(d + 214, 2);  // own account
    // The raw bytes are copied unchanged, and the golden report expects ClOrdID (11) to read 12345
    // from them.
    static const uint8_t clordid[4] = {0x39, 0x30, 0x00, 0x00};
    std::memcpy(d + 220, clordid, sizeof clordid);
    return message;
}

// Returns the row for the transcode from the order builders' table, or null when no row has it,
// which is why callers check ASSERT_NE before using it.
const fix_response_builder_entry *builder_of(int16_t transcode) {
    return builder_in(fix_order_report_builders, fix_order_report_builder_count, transcode);
}

// Looks up the row and runs its builder in one step, so each test only names a transcode and a
// message.
std::unique_ptr<FIX::Message> build(int16_t transcode, const message_struct *message) {
    return build_with(builder_of(transcode), transcode, message);
}

TEST(FixOrderReports, RowsCoverTheSingleOrderReportsAtTheirLength) {
    // Pinning the count at five makes a new table row fail here until its transcode is added to
    // the list below.
    ASSERT_EQ(fix_order_report_builder_count, 5u);
    for (int16_t transcode : {2073, 2012, 2074, 2075, 9002}) {
        const fix_response_builder_entry *entry = builder_of(transcode);
        ASSERT_NE(entry, nullptr) << transcode;
        EXPECT_EQ(entry->length, 316) << transcode;
        EXPECT_NE(entry->build, nullptr) << transcode;
    }
}

TEST(FixOrderReports, OrderEntryReportFromGoldenMessage) {
    message_ptr message = golden_order();
    // The snapshot lets the last check prove that building a report only reads the exchange
    // message.
    const std::vector<uint8_t> before(message->data, message->data + 316);
    std::unique_ptr<FIX::Message> report = build(2073, message.get());
    ASSERT_NE(report, nullptr);
    // OrderQty (38) is 150, the sum of remaining 100 and filled 50. ExecID (17) joins the
    // transcode, "OE", the sixteen-digit order number and the ClOrdID written as ten digits.
    expect_fields(*report,
                  {
                      {35, "8", true},
                      {370, "20261213-09:15:07", true},
                      {144, "2", true},
                      {37, "1234567890123456", false},
                      {11, "12345", false},
                      {17, "2073OE12345678901234560000012345", false},
                      {20, "0", false},
                      {22, "8", false},
                      {77, "O", false},
                      {150, "0", false},
                      {39, "0", false},
                      {1, "AC1", false},
                      {55, "VELDX", false},
                      {167, "OPT", false},
                      {201, "1", false},
                      {206, "S", false},
                      {202, "18500", false},
                      {460, "7", false},
                      {200, "202612", false},
                      {205, "31", false},
                      {54, "1", false},
                      {38, "150", false},
                      {151, "100", false},
                      {14, "50", false},
                      {40, "2", false},
                      {44, "123.45", false},
                      {6, "0", false},
                      {99, "0", false},
                      {59, "0", false},
                      {60, "20261213-09:20:00", false},
                      {21, "1", false},
                      {111, "10", false},
                      {440, "CLR", false},
                      {204, "1", false},
                      {58, nullptr, false},
                      {378, nullptr, false},
                      {48, "35001", false},
                      // Only 370 and 144 go into the header; nothing of them into the body.
                      {370, nullptr, false},
                      {144, nullptr, false},
                  },
                  "2073");
    // Fails if the builder wrote into the message buffer, for example by converting byte order in
    // place.
    EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + 316), before);
}

// Each rule's variations on the golden order, read from the 2073 report.
TEST(FixOrderReports, FieldRulesOnTheOrderEntryReport) {
    // change edits bytes of a fresh golden order. fields lists only the tags that change must
    // affect, so tags not listed are not checked in that case.
    struct rule_case {
        const char *name;
        std::function<void(uint8_t *)> change;
        std::vector<field> fields;
    };
    // Worked cases: an order number of 12345.0 prints as "12345.000000" in 37 but as sixteen
    // zero-padded digits in ExecID. ClOrdID -1 puts its sign ahead of ten digits. Byte 164 value
    // 0x0C sets both the 0x08 and 0x04 bits, and the expected 59=1 means good-till-cancel is
    // checked before day. Blanks in Symbol are kept, and a zero first byte leaves an account tag
    // out entirely.
    const std::vector<rule_case> cases = {
        {"short order number keeps its decimals",
         [](uint8_t *d) { put_be64(d + 98, 0x40c81c8000000000ULL); },  // 12345.0
         {{37, "12345.000000", false}, {17, "2073OE00000000000123450000012345", false}}},
        {"negative ClOrdID", [](uint8_t *d) { std::memset(d + 220, 0xff, 4); },
         {{11, "-1", false}, {17, "2073OE1234567890123456-0000000001", false}}},
        {"stop market", [](uint8_t *d) { d[164] = 0x60; }, {{40, "3", false}, {59, nullptr, false}}},
        {"stop limit", [](uint8_t *d) { d[164] = 0x20; }, {{40, "4", false}}},
        {"market", [](uint8_t *d) { d[164] = 0x40; }, {{40, "1", false}}},
        {"good till cancel wins over day", [](uint8_t *d) { d[164] = 0x0C; }, {{40, "2", false}, {59, "1", false}}},
        {"day wins over immediate", [](uint8_t *d) { d[164] = 0x0A; }, {{59, "0", false}}},
        {"at the opening", [](uint8_t *d) { d[164] = 0x82; }, {{59, "2", false}}},
        {"immediate or cancel", [](uint8_t *d) { d[164] = 0x02; }, {{59, "3", false}}},
        {"no time in force bit", [](uint8_t *d) { d[164] = 0x01; }, {{59, nullptr, false}, {40, "2", false}}},
        {"future has no option fields", [](uint8_t *d) { std::memcpy(d + 58, "FUTSTK", 6); },
         {{167, "FUT", false}, {201, nullptr, false}, {206, nullptr, false}, {202, nullptr, false},
          {460, "5", false}}},
        {"put, American", [](uint8_t *d) { d[82] = 'P'; d[83] = 'A'; }, {{201, "0", false}, {206, "L", false}}},
        {"unknown option type and style", [](uint8_t *d) { d[82] = 'X'; d[83] = 'X'; },
         {{201, nullptr, false}, {206, nullptr, false}, {202, "18500", false}}},
        {"unknown product", [](uint8_t *d) { std::memcpy(d + 58, "FUTCUR", 6); }, {{460, nullptr, false}}},
        {"symbol of ten characters", [](uint8_t *d) { std::memcpy(d + 64, "ABCDEFGHIJ", 10); },
         {{55, "ABCDEFGHIJ", false}}},
        {"symbol keeps its blanks", [](uint8_t *d) { std::memcpy(d + 64, "ABC       ", 10); },
         {{55, "ABC       ", false}}},
        {"sell", [](uint8_t *d) { put_be16(d + 118, 2); }, {{54, "2", false}}},
        {"unknown side", [](uint8_t *d) { put_be16(d + 118, 3); }, {{54, nullptr, false}}},
        {"customer", [](uint8_t *d) { put_be16(d + 214, 1); }, {{204, "0", false}}},
        // A tag without a value would be malformed.
        {"clearing account beginning with a zero byte is left out", [](uint8_t *d) { d[202] = 0; },
         {{440, nullptr, false}}},
        {"account beginning with a zero byte is left out", [](uint8_t *d) { d[106] = 0; }, {{1, nullptr, false}}},
        {"unknown customer or firm", [](uint8_t *d) { put_be16(d + 214, 0); }, {{204, nullptr, false}}},
        {"prices", [](uint8_t *d) { put_be32(d + 140, static_cast<uint32_t>(-2550)); put_be32(d + 144, 12300); },
         {{44, "-25.5", false}, {99, "123", false}}},
        {"error code 16000", [](uint8_t *d) { put_be16(d + 12, 16000); }, {{58, "16000", false}}},
        {"negative error code", [](uint8_t *d) { put_be16(d + 12, static_cast<uint16_t>(-5)); },
         {{58, nullptr, false}}},
        {"stream 0", [](uint8_t *d) { d[37] = 0; }, {{144, "0", true}}},
    };
    // Each case starts from a new golden message, so one case's change never leaks into the next.
    for (const rule_case &c : cases) {
        message_ptr message = golden_order();
        c.change(message->data);
        std::unique_ptr<FIX::Message> report = build(2073, message.get());
        ASSERT_NE(report, nullptr) << c.name;
        expect_fields(*report, c.fields, c.name);
    }
}

// Modification, cancellation, price change and expiry: status fields by the character at 46
// and the filled quantity; Price and Text as each report sets them.
TEST(FixOrderReports, StatusReportsOfExistingOrders) {
    // modifier is written to byte 46. filled replaces the golden 50, so each report is tried with
    // both a filled and an unfilled order.
    struct status_case {
        int16_t transcode;
        char modifier;
        int32_t filled;
        const char *exec_type;
        const char *ord_status;
        const char *restatement;
        const char *exec_id;
        const char *price;
        const char *text;
    };
    // For 2074, a modifier of 'C', 'M' or 'B' gives ExecType D with restatement 50, 51 or 52, and
    // OrdStatus is 1 when filled or 5 when not; 'T' gives ExecType 5 and no 378. 2075 always gives
    // OrdStatus 4. 2012 prints price -2550 as 25.5 and carries no Text. 9002 gives ExecType C and
    // OrdStatus 3.
    const status_case cases[] = {
        {2074, 'C', 300, "D", "1", "50", "2074OM12345678901234560000012345", "-25.5", "16004"},
        {2074, 'M', 0, "D", "5", "51", "2074OM12345678901234560000012345", "-25.5", "16004"},
        {2074, 'B', 0, "D", "5", "52", "2074OM12345678901234560000012345", "-25.5", "16004"},
        {2074, 'T', 0, "5", "5", nullptr, "2074OM12345678901234560000012345", "-25.5", "16004"},
        {2074, 'T', 300, "5", "1", nullptr, "2074OM12345678901234560000012345", "-25.5", "16004"},
        {2075, 'B', 300, "D", "4", "52", "2075OC12345678901234560000012345", "-25.5", "16004"},
        {2075, 'C', 0, "D", "4", "50", "2075OC12345678901234560000012345", "-25.5", "16004"},
        {2075, 'X', 0, "4", "4", nullptr, "2075OC12345678901234560000012345", "-25.5", "16004"},
        {2012, 'C', 300, "D", "0", "3", "2012OP12345678901234560000012345", "25.5", nullptr},
        {2012, 'T', 0, "D", "0", "3", "2012OP12345678901234560000012345", "25.5", nullptr},
        {9002, 'M', 300, "C", "3", nullptr, "9002OX12345678901234560000012345", "-25.5", nullptr},
    };
    // Each row starts from a fresh golden order, so the bytes written below are the only
    // differences from the template.
    for (const status_case &c : cases) {
        message_ptr message = golden_order();
        uint8_t *d = message->data;
        d[46] = static_cast<uint8_t>(c.modifier);
        // OrderQty is expected as filled plus the golden remaining 100: 300 + 100 = 400, and 0 +
        // 100 = 100.
        put_be32(d + 136, static_cast<uint32_t>(c.filled));
        // A negative price shows that 2012 writes the price without its sign while the other
        // reports keep it.
        put_be32(d + 140, static_cast<uint32_t>(-2550));
        // Only the 2074 and 2075 rows expect this code back as Text.
        put_be16(d + 12, 16004);
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr) << c.transcode;
        // The label names transcode, modifier and fill, because several rows share a transcode.
        const std::string label = std::to_string(c.transcode) + " " + c.modifier + " filled " + std::to_string(c.filled);
        expect_fields(*report,
                      {{35, "8", true},
                       {150, c.exec_type, false},
                       {39, c.ord_status, false},
                       {378, c.restatement, false},
                       {17, c.exec_id, false},
                       {44, c.price, false},
                       {58, c.text, false},
                       // The rest is the template's.
                       {37, "1234567890123456", false},
                       {11, "12345", false},
                       {14, c.filled == 300 ? "300" : "0", false},
                       {38, c.filled == 300 ? "400" : "100", false},
                       {48, "35001", false},
                       {370, "20261213-09:15:07", true},
                       {144, "2", true}},
                      label);
    }
}

// Text is left out for a zero code as well as a negative one, on both reports that otherwise carry
// it.
TEST(FixOrderReports, NoTextForZeroOrNegativeErrorCode) {
    for (int16_t transcode : {2074, 2075}) {
        for (int16_t code : {0, -1}) {
            message_ptr message = golden_order();
            put_be16(message->data + 12, static_cast<uint16_t>(code));
            std::unique_ptr<FIX::Message> report = build(transcode, message.get());
            ASSERT_NE(report, nullptr);
            EXPECT_FALSE(report->isSetField(58)) << transcode << " code " << code;
        }
    }
}

// Prices and quantities are written as the engine writes a double of their value: every
// hundredths and whole value gives the engine's text.
TEST(FixReportNumbers, AreWrittenAsTheEnginesDoubleOfTheirValue) {
    // The edge values sit at hundredths and tens boundaries, include values with trailing zeros,
    // and cover both int32 limits and the largest uint32.
    std::vector<int64_t> values = {0, 1, 5, 9, 10, 50, 99, 100, 101, 105, 110, 2100050, 2100005, 2100000,
                                   INT32_MAX, INT32_MIN, static_cast<int64_t>(INT32_MAX) * 2 + 1};
    // Every value in the range -20000 to 20000 is tried, so every hundredths pattern up to 200.00
    // in either sign is covered.
    for (int64_t v = -20000; v <= 20000; ++v) values.push_back(v);
    // A fixed seed and a fixed linear congruential step give the same 200000 pseudo-random int32
    // values on every run, so any failure can be reproduced.
    uint32_t state = 12345;
    for (int i = 0; i < 200000; ++i) {
        state = state * 1664525u + 1013904223u;
        values.push_back(static_cast<int32_t>(state));
    }
    for (int64_t v : values) {
        // Negating INT32_MIN or the uint32 maximum stays within int64, so both signs are safe to
        // try for every value.
        const int64_t signs[] = {v, -v};
        for (int64_t value : signs) {
            FIX::FieldMap map;
            // Price is the value in hundredths, so 12345 must give the same text the engine writes
            // for the double 123.45. OrderQty takes the value as a whole number.
            fixReportSetHundredths(map, FIX::FIELD::Price, value);
            fixReportSetWhole(map, FIX::FIELD::OrderQty, value);
            // ASSERT stops at the first mismatch and prints its value, instead of reporting up to
            // several hundred thousand failures.
            ASSERT_EQ(map.getField(FIX::FIELD::Price), FIX::DoubleField(FIX::FIELD::Price, value / 100.0).getString())
                << value;
            ASSERT_EQ(map.getField(FIX::FIELD::OrderQty),
                      FIX::DoubleField(FIX::FIELD::OrderQty, static_cast<double>(value)).getString())
                << value;
        }
    }
}

}  // namespace
