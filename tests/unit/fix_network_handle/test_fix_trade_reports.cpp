// Stop, trigger, trade and order error reports: each builder run on a golden exchange message
// (316-byte single order or 296-byte trade), with the FIX fields it must give and its variations.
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
#include "fix_network_handle/fix_trade_reports.h"
#include "fix_report_test_support.h"
#include "message.h"

namespace {

// Maturity dates are the exchange's whatever the machine's zone: the goldens run in one where the
// exchange's midnight falls on the day before.
class WesternZone : public ::testing::Environment {
public:
    // SetUp runs once before any test. Overwrite flag 1 replaces whatever TZ the runner already
    // had, and tzset makes the C library re-read it, so C time conversions done after this use
    // EST5EDT.
    void SetUp() override {
        setenv("TZ", "EST5EDT", 1);
        tzset();
    }
};
// Registering from a namespace-scope constant happens during static initialization, before the
// tests run; gtest takes ownership of the environment object.
const ::testing::Environment *const western_zone = ::testing::AddGlobalTestEnvironment(new WesternZone);

using namespace fix_report_test;

// Copies exactly count bytes and no terminator, so "VELDX" with count 5 writes five letters and
// leaves the next byte as it was.
void put_bytes(uint8_t *data, size_t offset, const char *bytes, size_t count) {
    std::memcpy(data + offset, bytes, count);
}

// Header of both goldens: log time 09:18:20, host stamp 09:15:07 and a fraction, stream 2.
void put_header(uint8_t *d) {
    // The 64-bit stamp keeps whole seconds above the low 16 bits and a fraction below them, so
    // 1481640307 * 65536 + 40000 puts 40000 in the fraction. Tag 370 is expected to show only
    // whole seconds. Byte 37 is the stream, which becomes tag 144.
    put_be32(d + 4, 1481640500);
    put_be64(d + 22, 1481640307ULL * 65536 + 40000);
    d[37] = 2;
}

// Single order: OPTIDX call on VELDX, order number 1234567890123456, ClOrdID 12345, error 16004.
message_ptr golden_order() {
    // The 316 length has to equal the builder table's length for 2170 and 2231, which build()
    // checks.
    message_ptr message(message_create(316, 0));
    uint8_t *d = message->data;
    put_header(d);
    // Offset 12 holds the error code; the order-template test overwrites it for each case.
    put_be16(d + 12, 16004);
    put_be32(d + 54, 35001);
    put_bytes(d, 58, "OPTIDX", 6);
    put_bytes(d, 64, "VELDX", 5);
    put_be32(d + 74, 1483142400);  // expiry 2026-12-31 00:00 exchange time
    put_be32(d + 78, 1850000);
    d[82] = 'C';
    d[83] = 'E';
    // Raw bytes copied as they are, not through put_be64; the reports are expected to show them as
    // tag 37 1234567890123456.
    static const uint8_t order_number[8] = {0x43, 0x11, 0x8b, 0x54, 0xf2, 0x2a, 0xeb, 0x00};
    std::memcpy(d + 98, order_number, sizeof order_number);
    put_bytes(d, 106, "AC1", 3);
    // Side 1 gives tag 54 "1"; 10 at 120 gives tag 111.
    put_be16(d + 118, 1);
    put_be32(d + 120, 10);
    // 100 remaining (tag 151) and 50 filled (tag 14); tag 38 is expected as their sum, 150.
    put_be32(d + 128, 100);
    put_be32(d + 136, 50);
    // Price in hundredths: 12345 gives tag 44 "123.45".
    put_be32(d + 140, 12345);
    put_be32(d + 144, 0);
    // Only 2170 takes its TransactTime from this last-change time; 2231 uses the header's log
    // time.
    put_be32(d + 160, 1481640600);  // last change 09:20:00
    d[164] = 0x08;
    put_bytes(d, 202, "CLR", 3);
    put_be16(d + 214, 2);
    // The report is expected to read these bytes as ClOrdID 12345 (tag 11), which also forms the
    // last ten digits of the order ExecIDs.
    static const uint8_t clordid[4] = {0x39, 0x30, 0x00, 0x00};
    std::memcpy(d + 220, clordid, sizeof clordid);
    return message;
}

// Trade: a buy fill 57 of 25 at 1234.50 on an order of 100 at 1234.00 (75 filled, 25 left),
// order number 1100000000012345, broker AB123 trading on its own account.
message_ptr golden_trade() {
    message_ptr message(message_create(296, 0));
    uint8_t *d = message->data;
    put_header(d);
    // The same offset-12 code as the order message; neither trade report is expected to carry
    // Text.
    put_be16(d + 12, 16004);
    static const uint8_t order_number[8] = {0x43, 0x0f, 0x43, 0x8d, 0xaa, 0x07, 0x81, 0xc8};
    // Becomes tag 37 and, for 2212 only, the middle sixteen digits of the ExecID.
    std::memcpy(d + 40, order_number, sizeof order_number);
    // The broker id matches the first five bytes of the account at 58, so tag 204 is "1". Changing
    // any of those five account bytes makes it "0".
    put_bytes(d, 48, "AB123", 5);
    put_bytes(d, 58, "AB123     ", 10);
    put_be16(d + 68, 1);
    put_be32(d + 74, 10);
    // 25 remaining gives tag 151 and the fill state: 25 gives partial ("1"), while 0 or less gives
    // filled ("2").
    put_be32(d + 78, 25);
    // 123400 hundredths prints as "1234", with trailing zeros of the fraction dropped.
    put_be32(d + 86, 123400);
    // Order flags: 0x08 gives tag 40 "2" and tag 59 "0". The variations show 0x40 as market, 0x20
    // as stop, 0x04 with 0x08 as good till cancel and 0x02 as immediate or cancel.
    d[90] = 0x08;
    // Fill number 57: tag 6007, and in the 2222 ExecID zero-padded to sixteen digits followed by
    // ten zeros.
    put_be32(d + 96, 57);
    put_be32(d + 100, 25);
    put_be32(d + 104, 123450);
    // 75 filled gives tag 14; tag 38 is expected as filled plus remaining, 75 + 25 = 100.
    put_be32(d + 108, 75);
    put_be32(d + 132, 35001);
    put_bytes(d, 136, "OPTIDX", 6);
    put_bytes(d, 142, "VELDX", 5);
    put_be32(d + 152, 1483142400);
    put_be32(d + 156, 1850000);
    d[160] = 'C';
    d[161] = 'E';
    return message;
}

// Looks the transcode up in the trade report table; a null result means no row for it.
const fix_response_builder_entry *builder_of(int16_t transcode) {
    return builder_in(fix_trade_report_builders, fix_trade_report_builder_count, transcode);
}

std::unique_ptr<FIX::Message> build(int16_t transcode, const message_struct *message) {
    const fix_response_builder_entry *entry = builder_of(transcode);
    if (entry != nullptr) {
        // EXPECT rather than ASSERT, so a length mismatch is reported and the build still runs.
        EXPECT_EQ(entry->length, message->buffer_length) << transcode;
    }
    return build_with(entry, transcode, message);
}

// Body tags of a message, in order, for checking that nothing unlisted slipped in.
std::vector<int> body_tags(const FIX::Message &report) {
    std::vector<int> tags;
    // Iterating the message itself walks only the body; header fields sit in QuickFIX's separate
    // header map.
    for (FIX::FieldMap::const_iterator it = report.begin(); it != report.end(); ++it) tags.push_back(it->getTag());
    return tags;
}

TEST(FixTradeReports, RowsCoverTheFourReportsAtTheirLengths) {
    // Exactly four builders, each listed below with the message length it requires.
    ASSERT_EQ(fix_trade_report_builder_count, 4u);
    const struct {
        int16_t transcode;
        uint16_t length;
    } rows[] = {{2170, 316}, {2212, 296}, {2222, 296}, {2231, 316}};
    for (const auto &row : rows) {
        const fix_response_builder_entry *entry = builder_of(row.transcode);
        ASSERT_NE(entry, nullptr) << row.transcode;
        EXPECT_EQ(entry->length, row.length) << row.transcode;
        EXPECT_NE(entry->build, nullptr) << row.transcode;
    }
}

TEST(FixTradeReports, TradeReportFromGoldenMessage) {
    message_ptr message = golden_trade();
    // Snapshot of the input, compared after the build to show the builder leaves the message bytes
    // unchanged.
    const std::vector<uint8_t> before(message->data, message->data + 296);
    std::unique_ptr<FIX::Message> report = build(2222, message.get());
    ASSERT_NE(report, nullptr);
    const std::vector<field> expected = {
        {35, "8", true},
        {370, "20261213-09:15:07", true},
        {144, "2", true},
        {37, "1100000000012345", false},
        {17, "2222TB00000000000000570000000000", false},
        {20, "0", false},
        {22, "8", false},
        {77, "O", false},
        {150, "1", false},
        {39, "1", false},
        {6007, "57", false},
        {1, "AB123     ", false},
        {55, "VELDX", false},
        {167, "OPT", false},
        {201, "1", false},
        {206, "S", false},
        {202, "18500", false},
        {460, "7", false},
        {200, "202612", false},
        {205, "31", false},
        {54, "1", false},
        {38, "100", false},
        {14, "75", false},
        {40, "2", false},
        {44, "1234", false},
        {6, "0", false},
        {59, "0", false},
        {32, "25", false},
        {31, "1234.5", false},
        {151, "25", false},
        {60, "20261213-09:18:20", false},
        {21, "1", false},
        {111, "10", false},
        {204, "1", false},
        {48, "35001", false},
    };
    expect_fields(*report, expected, "2222");
    // Nothing else: no ClOrdID, ClearingAccount, StopPx or Text, nothing of the header in the body.
    std::vector<int> tags = body_tags(*report);
    // The three entries flagged true (35, 370, 144) are header fields, so the body must hold
    // exactly the remaining entries and no others.
    EXPECT_EQ(tags.size(), expected.size() - 3) << "2222 body";
    // 370 and 144 appear here too, to check that the header values were not also copied into the
    // body.
    for (int absent : {11, 440, 99, 58, 370, 144}) EXPECT_FALSE(report->isSetField(absent)) << absent;
    EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + 296), before);
}

TEST(FixTradeReports, TriggerReportFromGoldenMessage) {
    message_ptr message = golden_trade();
    // The trigger reads the same trade layout. Its ExecID carries "TG" and the order number
    // instead of the fill number, and it leaves out the fill, price and order-quantity tags.
    std::unique_ptr<FIX::Message> report = build(2212, message.get());
    ASSERT_NE(report, nullptr);
    const std::vector<field> expected = {
        {35, "8", true},
        {370, "20261213-09:15:07", true},
        {144, "2", true},
        {37, "1100000000012345", false},
        {17, "2212TG11000000000123450000000000", false},
        {20, "0", false},
        {22, "8", false},
        {77, "O", false},
        {150, "T", false},
        {39, "0", false},
        {1, "AB123     ", false},
        {55, "VELDX", false},
        {167, "OPT", false},
        {201, "1", false},
        {206, "S", false},
        {202, "18500", false},
        {460, "7", false},
        {200, "202612", false},
        {205, "31", false},
        {54, "1", false},
        {14, "0", false},
        {40, "2", false},
        {6, "0", false},
        {59, "0", false},
        {151, "25", false},
        {60, "20261213-09:18:20", false},
        {21, "1", false},
        {111, "10", false},
        {204, "1", false},
        {48, "35001", false},
    };
    expect_fields(*report, expected, "2212");
    EXPECT_EQ(body_tags(*report).size(), expected.size() - 3) << "2212 body";
    // Tags the trigger must not carry: the fill number and quantities, order quantity, price,
    // ClOrdID, ClearingAccount, StopPx and Text.
    for (int absent : {11, 6007, 38, 44, 32, 31, 440, 99, 58})
        EXPECT_FALSE(report->isSetField(absent)) << "2212 tag " << absent;
}

// Variations of the trade layout, each read from the reports named.
TEST(FixTradeReports, TradeLayoutVariations) {
    struct layout_case {
        const char *name;
        std::vector<int16_t> transcodes;
        std::function<void(uint8_t *)> change;
        std::vector<field> fields;
    };
    // Each case lists only the tags its change affects. A null value marks a tag expected to be
    // absent, as with Side for side 3. A 2222 with side 3 expects an empty ExecID, while the
    // trigger's ExecID needs no side letter.
    const std::vector<layout_case> cases = {
        {"fully filled", {2222}, [](uint8_t *d) { put_be32(d + 78, 0); },
         {{150, "2", false}, {39, "2", false}, {151, "0", false}, {38, "75", false}}},
        {"overfilled", {2222}, [](uint8_t *d) { put_be32(d + 78, static_cast<uint32_t>(-5)); },
         {{150, "2", false}, {39, "2", false}, {151, "-5", false}, {38, "70", false}}},
        {"fill state by remaining quantity alone", {2222},
         [](uint8_t *d) { put_be32(d + 100, 0); put_be32(d + 108, 0); },
         {{150, "1", false}, {39, "1", false}, {32, "0", false}}},
        {"sell", {2222}, [](uint8_t *d) { put_be16(d + 68, 2); },
         {{17, "2222TS00000000000000570000000000", false}, {54, "2", false}}},
        {"unknown side", {2222}, [](uint8_t *d) { put_be16(d + 68, 3); }, {{17, "", false}, {54, nullptr, false}}},
        {"unknown side of a trigger", {2212}, [](uint8_t *d) { put_be16(d + 68, 3); },
         {{17, "2212TG11000000000123450000000000", false}, {54, nullptr, false}}},
        {"large fill number", {2222}, [](uint8_t *d) { put_be32(d + 96, 2000000001); },
         {{6007, "2000000001", false}, {17, "2222TB00000020000000010000000000", false}}},
        {"customer account", {2212, 2222}, [](uint8_t *d) { std::memcpy(d + 58, "CL0001    ", 10); },
         {{204, "0", false}, {1, "CL0001    ", false}}},
        {"broker id differs in its fifth byte", {2212, 2222}, [](uint8_t *d) { d[62] = '4'; }, {{204, "0", false}}},
        {"stop market", {2222}, [](uint8_t *d) { d[90] = 0x60; }, {{40, "3", false}, {59, nullptr, false}}},
        {"stop limit", {2222}, [](uint8_t *d) { d[90] = 0x20; }, {{40, "4", false}}},
        {"trigger: market bit alone decides", {2212}, [](uint8_t *d) { d[90] = 0x60; }, {{40, "1", false}}},
        {"trigger: stop bit ignored", {2212}, [](uint8_t *d) { d[90] = 0x20; }, {{40, "2", false}}},
        {"good till cancel", {2212, 2222}, [](uint8_t *d) { d[90] = 0x0C; }, {{59, "1", false}}},
        {"immediate or cancel", {2212, 2222}, [](uint8_t *d) { d[90] = 0x02; }, {{59, "3", false}}},
        {"future", {2212, 2222}, [](uint8_t *d) { std::memcpy(d + 136, "FUTSTK", 6); },
         {{167, "FUT", false}, {460, "5", false}, {201, nullptr, false}, {206, nullptr, false},
          {202, nullptr, false}}},
        {"put, American", {2212, 2222}, [](uint8_t *d) { d[160] = 'P'; d[161] = 'A'; },
         {{201, "0", false}, {206, "L", false}}},
        {"negative prices", {2222},
         [](uint8_t *d) { put_be32(d + 86, static_cast<uint32_t>(-2550)); put_be32(d + 104, 5); },
         {{44, "-25.5", false}, {31, "0.05", false}}},
        {"stream 0", {2212, 2222}, [](uint8_t *d) { d[37] = 0; }, {{144, "0", true}}},
    };
    for (const layout_case &c : cases) {
        for (int16_t transcode : c.transcodes) {
            message_ptr message = golden_trade();
            // Every case starts from a fresh golden so that changes never add up across cases or
            // transcodes.
            c.change(message->data);
            std::unique_ptr<FIX::Message> report = build(transcode, message.get());
            ASSERT_NE(report, nullptr) << c.name;
            expect_fields(*report, c.fields, std::to_string(transcode) + " " + c.name);
        }
    }
}

// Stop and order error reports: the template with their status, letters, Text and TransactTime.
TEST(FixTradeReports, StopAndErrorReportsOnTheOrderTemplate) {
    struct order_case {
        int16_t transcode;
        int16_t error_code;
        const char *exec_type;
        const char *ord_status;
        const char *exec_id;
        const char *text;
        const char *transact_time;
    };
    const order_case cases[] = {
        {2170, 16004, "7", "7", "2170OF12345678901234560000012345", nullptr, "20261213-09:20:00"},
        {2170, 0, "7", "7", "2170OF12345678901234560000012345", nullptr, "20261213-09:20:00"},
        {2231, 16004, "8", "3", "2231OR12345678901234560000012345", "16004", "20261213-09:18:20"},
        {2231, 0, "8", "3", "2231OR12345678901234560000012345", "0", "20261213-09:18:20"},
        {2231, -1, "8", "3", "2231OR12345678901234560000012345", "-1", "20261213-09:18:20"},
    };
    for (const order_case &c : cases) {
        message_ptr message = golden_order();
        // Casting to 16 bits writes -1 as 0xFFFF. Tag 58 is expected as "-1", so the code is read
        // as signed.
        put_be16(message->data + 12, static_cast<uint16_t>(c.error_code));
        // 2170 gives ExecType and OrdStatus "7", ExecID letters "OF", no Text and the last-change
        // time. 2231 gives "8" and "3", letters "OR", the error code as Text for any value
        // including 0, and the header's log time.
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr) << c.transcode;
        const std::string label = std::to_string(c.transcode) + " error " + std::to_string(c.error_code);
        expect_fields(*report,
                      {{35, "8", true},
                       {150, c.exec_type, false},
                       {39, c.ord_status, false},
                       {17, c.exec_id, false},
                       {58, c.text, false},
                       {60, c.transact_time, false},
                       {378, nullptr, false},
                       // The rest is the template's.
                       {37, "1234567890123456", false},
                       {11, "12345", false},
                       {20, "0", false},
                       {1, "AC1", false},
                       {167, "OPT", false},
                       {201, "1", false},
                       {460, "7", false},
                       {54, "1", false},
                       {38, "150", false},
                       {151, "100", false},
                       {14, "50", false},
                       {40, "2", false},
                       {44, "123.45", false},
                       {6, "0", false},
                       {99, "0", false},
                       {59, "0", false},
                       {21, "1", false},
                       {111, "10", false},
                       {440, "CLR", false},
                       {204, "1", false},
                       {48, "35001", false},
                       {370, "20261213-09:15:07", true},
                       {144, "2", true}},
                      label);
    }
}

}  // namespace
