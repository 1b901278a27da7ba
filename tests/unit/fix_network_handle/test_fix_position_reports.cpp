// Position maintenance and give-up reports: each builder run on a golden exchange message, with
// the exact field set it must give, and the variations of every value map.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <quickfix/Message.h>

#include "byte_order.h"
#include "fix_network_handle/fix_position_reports.h"
#include "fix_report_test_support.h"
#include "message.h"

namespace {

// Maturity dates are the exchange's whatever the machine's zone: the goldens run in one where the
// exchange's midnight falls on the day before.
class WesternZone : public ::testing::Environment {
public:
    // Same zone as the order report tests: TZ is set and re-read before any test runs, so the
    // expiry checks run where local time lags the exchange's.
    void SetUp() override {
        setenv("TZ", "EST5EDT", 1);
        tzset();
    }
};
// googletest owns the registered environment. The pointer exists only so that registration happens
// during static initialisation.
const ::testing::Environment *const western_zone = ::testing::AddGlobalTestEnvironment(new WesternZone);

using namespace fix_report_test;

// 1234567890123456 as the host stores it: bytes reversed.
const uint8_t kOrderNumber[8] = {0x43, 0x11, 0x8b, 0x54, 0xf2, 0x2a, 0xeb, 0x00};

// Copies strlen(bytes) bytes without a terminator, so the byte right after the text keeps its
// value. That is what lets the give-up status byte follow the clearing account directly.
void put_bytes(uint8_t *data, size_t offset, const char *bytes) { std::memcpy(data + offset, bytes, strlen(bytes)); }

// The golden exercise: accepted, exercise of 75 VELDX 18500 European calls for a customer.
message_ptr golden_exercise() {
    // Length 162 is the length the row test requires of all six exercise transcodes.
    message_ptr message(message_create(162, 0));
    uint8_t *d = message->data;
    d[37] = 3;                   // stream
    put_be32(d + 42, 35001);     // token
    put_bytes(d, 46, "OPTIDX");  // instrument name
    put_bytes(d, 52, "VELDX");
    put_be32(d + 62, 1483142400);  // expiry 2026-12-31 00:00 exchange time
    put_be32(d + 66, 1850000);     // strike 18500.00
    d[70] = 'C';
    d[71] = 'E';
    std::memcpy(d + 76, kOrderNumber, sizeof kOrderNumber);
    put_bytes(d, 86, "AC1");
    put_be32(d + 96, 75);          // quantity
    put_be16(d + 100, 1);          // customer
    put_be16(d + 102, 1);          // exercise
    put_be32(d + 104, 1481640600);  // 2026-12-13 09:20:00 UTC
    // The text spans bytes 119 to 149. The following put_bytes of "CLR" then overwrites byte 149,
    // and only the first 30 characters appear in tag 710.
    put_bytes(d, 119, "REQ-000000000000000000000000001");  // 31 characters: only 30 are read
    put_bytes(d, 149, "CLR");
    return message;
}

// The golden give-up: accepted, buy of 200 VELDX 18500 calls at 123.45, opening, uncovered.
message_ptr golden_giveup() {
    message_ptr message(message_create(121, 0));
    uint8_t *d = message->data;
    // The give-up report must not turn this into Text. The last give-up variation checks the same
    // with a code of -1.
    put_be16(d + 12, 16004);  // not read
    d[37] = 1;                // stream
    std::memcpy(d + 42, kOrderNumber, sizeof kOrderNumber);
    put_be32(d + 50, 987654);
    put_bytes(d, 54, "OPTIDX");
    put_bytes(d, 60, "VELDX");
    put_be32(d + 70, 1483142400);
    put_be32(d + 74, 1850000);
    d[78] = 'C';
    d[79] = 'A';
    put_be32(d + 82, 200);    // quantity
    put_be32(d + 86, 12345);  // price 123.45
    put_be16(d + 96, 1);      // buy
    put_be32(d + 100, 1481640307);  // 2026-12-13 09:15:07 UTC
    d[105] = 'O';
    d[106] = 'U';
    // 107 + 12 = 119, so the clearing account ends exactly where the status byte written next
    // begins.
    put_bytes(d, 107, "CLEARING0001");  // twelve characters, the status byte right after
    d[119] = 'A';
    return message;
}

const fix_response_builder_entry *builder_of(int16_t transcode) {
    return builder_in(fix_position_report_builders, fix_position_report_builder_count, transcode);
}

std::unique_ptr<FIX::Message> build(int16_t transcode, const message_struct *message) {
    return build_with(builder_of(transcode), transcode, message);
}

// Collects the tags of one map only. Header tags do not appear in a message's body map, so the
// header and body sets are compared separately.
std::set<int> tags_of(const FIX::FieldMap &map) {
    std::set<int> tags;
    for (FIX::FieldMap::const_iterator it = map.begin(); it != map.end(); ++it) tags.insert(it->getTag());
    return tags;
}

TEST(FixPositionReports, RowsCoverEveryTranscodeAtItsLength) {
    // Eight rows: six exercise transcodes of length 162 and the two give-up transcodes, 4506 and
    // 4507, of length 121. The length check splits them at 4506.
    ASSERT_EQ(fix_position_report_builder_count, 8u);
    for (int16_t transcode : {4000, 4005, 4008, 4002, 4007, 4010, 4506, 4507}) {
        const fix_response_builder_entry *entry = builder_of(transcode);
        ASSERT_NE(entry, nullptr) << transcode;
        EXPECT_EQ(entry->length, transcode >= 4506 ? 121 : 162) << transcode;
        EXPECT_NE(entry->build, nullptr) << transcode;
    }
}

// Every exercise transcode gives the same report apart from its action, and nothing else.
TEST(FixPositionReports, ExerciseReportFromGoldenMessage) {
    struct action_case {
        int16_t transcode;
        const char *action;
    };
    // Three transcodes return requests and three confirm them, and within each group
    // PosMaintAction runs 1, 2, 3.
    const action_case cases[] = {{4000, "1"}, {4005, "2"}, {4008, "3"}, {4002, "1"}, {4007, "2"}, {4010, "3"}};
    for (const action_case &c : cases) {
        message_ptr message = golden_exercise();
        const std::vector<uint8_t> before(message->data, message->data + 162);
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr) << c.transcode;
        const std::string label = std::to_string(c.transcode);
        expect_fields(*report,
                      {
                          {8, "FIX.4.2", true},
                          {35, "U5", true},
                          {144, "3", true},
                          {712, c.action, false},
                          {710, "REQ-00000000000000000000000000", false},
                          {709, "1", false},
                          {721, "1234567890123456", false},
                          {722, "0", false},
                          {55, "VELDX", false},
                          {167, "OPT", false},
                          {201, "1", false},
                          {206, "S", false},
                          {202, "18500", false},
                          {460, "7", false},
                          {200, "202612", false},
                          {205, "31", false},
                          {48, "35001", false},
                          {1, "AC1", false},
                          {60, "20261213-09:20:00", false},
                          {53, "75", false},
                          {204, "0", false},
                          {440, "CLR", false},
                      },
                      label);
        // Comparing the exact tag set makes any extra body field fail, not only a wrong value.
        EXPECT_EQ(tags_of(*report),
                  (std::set<int>{1, 48, 53, 55, 60, 167, 200, 201, 202, 204, 205, 206, 440, 460, 709, 710, 712, 721,
                                 722}))
            << label;
        // The header may hold only BeginString, MsgType and 144.
        EXPECT_EQ(tags_of(report->getHeader()), (std::set<int>{8, 35, 144})) << label;
        // Proves that building the report left the exchange message unchanged.
        EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + 162), before) << label;
    }
}

// Value maps of the exercise report, each change on the golden message, for the returned
// request (4000) and the confirmation (4002).
TEST(FixPositionReports, ExerciseFieldVariations) {
    // Each case checks request on 4000 and confirmation on 4002, so a rule that differs between
    // the two shows side by side.
    struct rule_case {
        const char *name;
        std::function<void(uint8_t *)> change;
        std::vector<field> request;       // 4000
        std::vector<field> confirmation;  // 4002
    };
    // Any nonzero error code, a negative one too, sets 722 to 2 and copies the code into Text. A
    // value of 2 at byte 102 maps to 709=2 only on a confirmation. A stock future drops the
    // put/call, style and strike tags. A zero first byte leaves an account tag out instead of
    // sending it empty.
    const std::vector<rule_case> cases = {
        {"refused", [](uint8_t *d) { put_be16(d + 12, 16000); },
         {{722, "2", false}, {58, "16000", false}},
         {{722, "2", false}, {58, "16000", false}}},
        {"negative code refuses too", [](uint8_t *d) { put_be16(d + 12, static_cast<uint16_t>(-12)); },
         {{722, "2", false}, {58, "-12", false}},
         {{722, "2", false}, {58, "-12", false}}},
        {"accepted has no text", [](uint8_t *) {}, {{722, "0", false}, {58, nullptr, false}},
         {{722, "0", false}, {58, nullptr, false}}},
        {"do not exercise", [](uint8_t *d) { put_be16(d + 102, 0); }, {{709, "2", false}}, {{709, "2", false}}},
        {"value 2 only on confirmations", [](uint8_t *d) { put_be16(d + 102, 2); }, {{709, nullptr, false}},
         {{709, "2", false}}},
        {"unknown trans type", [](uint8_t *d) { put_be16(d + 102, 3); }, {{709, nullptr, false}},
         {{709, nullptr, false}}},
        {"firm", [](uint8_t *d) { put_be16(d + 100, 2); }, {{204, "1", false}}, {{204, "1", false}}},
        {"unknown customer or firm", [](uint8_t *d) { put_be16(d + 100, 0); }, {{204, nullptr, false}},
         {{204, nullptr, false}}},
        {"put, European index option",
         [](uint8_t *d) {
             d[70] = 'P';
             d[71] = 'E';
         },
         {{167, "OPT", false}, {460, "7", false}, {201, "0", false}, {206, "S", false}, {202, "18500", false}},
         {{201, "0", false}, {206, "S", false}}},
        {"American", [](uint8_t *d) { d[71] = 'A'; }, {{206, "L", false}}, {{206, "L", false}}},
        {"unknown option bytes keep the strike",
         [](uint8_t *d) {
             d[70] = 'X';
             d[71] = 'X';
         },
         {{201, nullptr, false}, {206, nullptr, false}, {202, "18500", false}},
         {{201, nullptr, false}, {206, nullptr, false}, {202, "18500", false}}},
        {"stock future", [](uint8_t *d) { put_bytes(d, 46, "FUTSTK"); },
         {{167, "FUT", false}, {460, "5", false}, {201, nullptr, false}, {206, nullptr, false}, {202, nullptr, false}},
         {{167, "FUT", false}, {460, "5", false}, {202, nullptr, false}}},
        {"unknown product", [](uint8_t *d) { put_bytes(d, 46, "OPTCUR"); },
         {{460, nullptr, false}, {202, "18500", false}}, {{460, nullptr, false}}},
        {"blanks kept in texts",
         [](uint8_t *d) {
             put_bytes(d, 52, "ABC       ");
             put_bytes(d, 86, "AC1       ");
         },
         {{55, "ABC       ", false}, {1, "AC1       ", false}}, {{55, "ABC       ", false}}},
        {"full-width clearing account", [](uint8_t *d) { put_bytes(d, 149, "CLEARING0001"); },
         {{440, "CLEARING0001", false}}, {{440, "CLEARING0001", false}}},
        {"clearing account beginning with a zero byte is left out", [](uint8_t *d) { d[149] = 0; },
         {{440, nullptr, false}}, {{440, nullptr, false}}},
        {"account beginning with a zero byte is left out", [](uint8_t *d) { d[86] = 0; }, {{1, nullptr, false}},
         {{1, nullptr, false}}},
        {"short order number keeps its decimals", [](uint8_t *d) { put_be64(d + 76, 0x40c81c8000000000ULL); },
         {{721, "12345.000000", false}}, {{721, "12345.000000", false}}},
        {"stream 0", [](uint8_t *d) { d[37] = 0; }, {{144, "0", true}}, {{144, "0", true}}},
    };
    // Every case runs on both transcodes, each time on a new golden message.
    for (const rule_case &c : cases) {
        for (int16_t transcode : {4000, 4002}) {
            message_ptr message = golden_exercise();
            c.change(message->data);
            std::unique_ptr<FIX::Message> report = build(transcode, message.get());
            ASSERT_NE(report, nullptr) << c.name;
            expect_fields(*report, transcode == 4000 ? c.request : c.confirmation,
                          std::string(c.name) + " " + std::to_string(transcode));
        }
    }
}

TEST(FixPositionReports, GiveUpReportFromGoldenMessage) {
    message_ptr message = golden_giveup();
    const std::vector<uint8_t> before(message->data, message->data + 121);
    // 4506 and 4507 are both read from the same 121-byte layout.
    std::unique_ptr<FIX::Message> report = build(4506, message.get());
    ASSERT_NE(report, nullptr);
    // The give-up carries no SecurityID (48). The order number goes in 37, the price in 31 and the
    // quantity in 32. Style byte 'A' gives 206=L, and the 'O' and 'U' bytes give 77=O and 203=1.
    expect_fields(*report,
                  {
                      {8, "FIX.4.2", true},
                      {35, "U3", true},
                      {144, "1", true},
                      {37, "1234567890123456", false},
                      {6007, "987654", false},
                      {6012, "1", false},
                      {55, "VELDX", false},
                      {167, "OPT", false},
                      {201, "1", false},
                      {206, "L", false},
                      {202, "18500", false},
                      {460, "7", false},
                      {200, "202612", false},
                      {205, "31", false},
                      {54, "1", false},
                      {31, "123.45", false},
                      {32, "200", false},
                      {77, "O", false},
                      {203, "1", false},
                      {6000, "20261213-09:15:07", false},
                      {440, "CLEARING0001", false},
                  },
                  "4506");
    // The exact tag set also shows that the error code at byte 12 adds no Text.
    EXPECT_EQ(tags_of(*report), (std::set<int>{31, 32, 37, 54, 55, 77, 167, 200, 201, 202, 203, 205, 206, 440, 460,
                                               6000, 6007, 6012}));
    EXPECT_EQ(tags_of(report->getHeader()), (std::set<int>{8, 35, 144}));
    EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + 121), before);

    // On the same bytes, 4507 must produce the identical message text, header included.
    std::unique_ptr<FIX::Message> other = build(4507, message.get());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->toString(), report->toString());
}

TEST(FixPositionReports, GiveUpFieldVariations) {
    struct rule_case {
        const char *name;
        std::function<void(uint8_t *)> change;
        std::vector<field> fields;
    };
    // The open-close tag is always set: a zero byte gives an empty value and control byte 0x01
    // gives a blank. Cover byte 'U' gives 1, 'V' gives 0, and any other value leaves 203 out.
    // Strike 250 and price -50 are hundredths, giving 2.5 and -0.5.
    const std::vector<rule_case> cases = {
        {"refused give-up", [](uint8_t *d) { d[119] = 'R'; }, {{6012, "2", false}}},
        {"unknown status byte", [](uint8_t *d) { d[119] = 'X'; }, {{6012, nullptr, false}}},
        {"zero open-close still set", [](uint8_t *d) { d[105] = 0; }, {{77, "", false}}},
        {"closing", [](uint8_t *d) { d[105] = 'C'; }, {{77, "C", false}}},
        {"control byte in open-close", [](uint8_t *d) { d[105] = 0x01; }, {{77, " ", false}}},
        {"covered", [](uint8_t *d) { d[106] = 'V'; }, {{203, "0", false}}},
        {"unknown cover byte", [](uint8_t *d) { d[106] = 0; }, {{203, nullptr, false}}},
        {"sell", [](uint8_t *d) { put_be16(d + 96, 2); }, {{54, "2", false}}},
        {"unknown side", [](uint8_t *d) { put_be16(d + 96, 0); }, {{54, nullptr, false}}},
        {"strike and price in hundredths",
         [](uint8_t *d) {
             put_be32(d + 74, 250);
             put_be32(d + 86, static_cast<uint32_t>(-50));
         },
         {{202, "2.5", false}, {31, "-0.5", false}}},
        {"negative number", [](uint8_t *d) { put_be32(d + 50, static_cast<uint32_t>(-7)); }, {{6007, "-7", false}}},
        {"put", [](uint8_t *d) { d[78] = 'P'; }, {{201, "0", false}}},
        {"stock future", [](uint8_t *d) { put_bytes(d, 54, "FUTSTK"); },
         {{167, "FUT", false}, {460, "5", false}, {201, nullptr, false}, {206, nullptr, false}, {202, nullptr, false},
          {48, nullptr, false}}},
        {"unknown product", [](uint8_t *d) { put_bytes(d, 54, "OPTXYZ"); }, {{460, nullptr, false}}},
        {"error code does not reach it", [](uint8_t *d) { put_be16(d + 12, static_cast<uint16_t>(-1)); },
         {{58, nullptr, false}}},
    };
    // Runs on 4507, which the golden test shows builds the same message as 4506.
    for (const rule_case &c : cases) {
        message_ptr message = golden_giveup();
        c.change(message->data);
        std::unique_ptr<FIX::Message> report = build(4507, message.get());
        ASSERT_NE(report, nullptr) << c.name;
        expect_fields(*report, c.fields, c.name);
    }
}

}  // namespace
