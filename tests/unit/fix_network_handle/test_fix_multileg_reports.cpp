// Multi-leg execution reports: each builder run on a golden 404-byte exchange message, with the
// body fields and NoLegs entries it must give, and the variations of the leg and status rules.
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
#include "fix_network_handle/fix_multileg_reports.h"
#include "fix_report_test_support.h"
#include "message.h"

namespace {

// Maturity dates are the exchange's whatever the machine's zone: the goldens run in one where the
// exchange's midnight falls on the day before.
class WesternZone : public ::testing::Environment {
public:
    // Setting TZ and calling tzset before any test makes the local-time conversions in the
    // builders follow this zone.
    void SetUp() override {
        setenv("TZ", "EST5EDT", 1);
        tzset();
    }
};
// Registering at namespace scope runs before main; gtest takes ownership of the environment and
// calls SetUp before the first test.
const ::testing::Environment *const western_zone = ::testing::AddGlobalTestEnvironment(new WesternZone);

using fix_report_test::build_with;
using fix_report_test::builder_in;
using fix_report_test::message_ptr;

// Leg blocks start here. Instrument is at base+4, so the rule cases patch 58 for leg 1 and 248 for
// leg 2; option type and exercise style are at base+28 and base+29.
constexpr size_t kLegBase[3] = {54, 244, 324};
// Side, remaining and filled quantity, price: after the order fields in leg 1, packed in a leg block.
constexpr size_t kLegTail[3] = {118, 284, 364};

// Copies without a terminator, so a shorter string leaves the rest of its field as it was.
void put_bytes(uint8_t *data, size_t offset, const char *bytes) { std::memcpy(data + offset, bytes, strlen(bytes)); }

// Leg fields.
void put_leg(uint8_t *d, int leg, int32_t token, const char *instrument, const char *symbol, int32_t expiry,
             int32_t strike, char option_type, char exercise, uint16_t side, int32_t remaining, int32_t filled,
             int32_t price) {
    const size_t b = kLegBase[leg];
    put_be32(d + b, static_cast<uint32_t>(token));
    put_bytes(d, b + 4, instrument);
    put_bytes(d, b + 10, symbol);
    put_be32(d + b + 20, static_cast<uint32_t>(expiry));
    put_be32(d + b + 24, static_cast<uint32_t>(strike));
    d[b + 28] = static_cast<uint8_t>(option_type);
    d[b + 29] = static_cast<uint8_t>(exercise);
    // The tail block holds side at t, remaining at t+10, filled at t+18 and price at t+22: leg 2's
    // side is at 284 and its quantities at 294 and 302.
    const size_t t = kLegTail[leg];
    put_be16(d + t, side);
    put_be32(d + t + 10, static_cast<uint32_t>(remaining));
    put_be32(d + t + 18, static_cast<uint32_t>(filled));
    put_be32(d + t + 22, static_cast<uint32_t>(price));
}

// The golden three-leg order: an OPTIDX call, a FUTSTK future and an OPTSTK put; order number
// 1234567890123456, ClOrdID 12345.
message_ptr golden_order() {
    // 404 bytes is the length every multi-leg builder entry expects.
    message_ptr message(message_create(404, 0));
    uint8_t *d = message->data;
    put_be32(d + 4, 1481640000);                      // log time 2026-12-13 09:10:00 UTC
    put_be64(d + 22, 1481640307ULL * 65536 + 40000);  // 2026-12-13 09:15:07 UTC and a fraction
    d[37] = 2;                                        // stream
    static const uint8_t order_number[8] = {0x43, 0x11, 0x8b, 0x54, 0xf2, 0x2a, 0xeb, 0x00};
    std::memcpy(d + 98, order_number, sizeof order_number);
    put_bytes(d, 106, "AC1");
    put_be32(d + 120, 10);          // disclosed
    put_be32(d + 160, 1481640600);  // 2026-12-13 09:20:00 UTC
    d[164] = 0x08;                  // day order, limit
    put_bytes(d, 202, "CLR");
    put_be16(d + 214, 2);  // own account
    static const uint8_t clordid[4] = {0x39, 0x30, 0x00, 0x00};
    std::memcpy(d + 220, clordid, sizeof clordid);
    put_be32(d + 240, static_cast<uint32_t>(-250));  // spread price difference
    // expiries 2026-12-31, 2027-01-28, 2027-02-25 at 00:00 exchange time
    put_leg(d, 0, 35001, "OPTIDX", "VELDX", 1483142400, 500000, 'C', 'E', 1, 150, 50, 12345);
    put_leg(d, 1, 35002, "FUTSTK", "ACME", 1485561600, 0, 'X', 'X', 2, 200, 0, 9900);
    put_leg(d, 2, 35003, "OPTSTK", "ACME", 1487980800, 120050, 'P', 'A', 1, 75, 25, 250);
    return message;
}

// Looks the builder up in the table by transcode; null means no row for it.
const fix_response_builder_entry *builder_of(int16_t transcode) {
    return builder_in(fix_multileg_report_builders, fix_multileg_report_builder_count, transcode);
}

std::unique_ptr<FIX::Message> build(int16_t transcode, const message_struct *message) {
    return build_with(builder_of(transcode), transcode, message);
}

// One expected field: value null means the field must be absent. where: -1 header, 0 body,
// n > 0 the n-th NoLegs entry.
struct field {
    int tag;
    const char *value;
    int where;
};
constexpr int H = -1;
constexpr int B = 0;

// Entries are addressed by their place in group 555. The count is checked first, so a missing
// entry is reported instead of getGroupRef failing. The getField streamed after EXPECT_FALSE is
// evaluated only on failure, when the field is set.
void expect_fields(const FIX::Message &report, const std::vector<field> &fields, const std::string &label) {
    for (const field &f : fields) {
        const FIX::FieldMap *map = &report;
        if (f.where == H) map = &report.getHeader();
        if (f.where > 0) {
            if (static_cast<size_t>(f.where) > report.groupCount(555)) {
                ADD_FAILURE() << label << ": no entry " << f.where;
                continue;
            }
            map = &report.getGroupRef(f.where, 555);
        }
        const std::string at = label + ": tag " + std::to_string(f.tag) + " in " + std::to_string(f.where);
        if (f.value == nullptr) {
            EXPECT_FALSE(map->isSetField(f.tag)) << at << " = " << map->getField(f.tag);
        } else if (!map->isSetField(f.tag)) {
            ADD_FAILURE() << at << " missing";
        } else {
            EXPECT_EQ(map->getField(f.tag), f.value) << at;
        }
    }
}

// The body of a message as sent, with '|' for the field delimiter.
std::string body_text(const FIX::Message &report) {
    std::string text;
    // Calling through FieldMap yields only the body fields and groups in order, without header or
    // trailer.
    static_cast<const FIX::FieldMap &>(report).calculateString(text);
    for (char &c : text)
        if (c == '\001') c = '|';
    return text;
}

TEST(FixMultilegReports, RowsCoverTheMultilegReportsAtTheirLength) {
    // Ten builders: four two-leg spread reports, three two-leg and three three-leg reports, each
    // in the list below.
    ASSERT_EQ(fix_multileg_report_builder_count, 10u);
    for (int16_t transcode : {2124, 2130, 2136, 2154, 2125, 2131, 2155, 2126, 2132, 2156}) {
        const fix_response_builder_entry *entry = builder_of(transcode);
        ASSERT_NE(entry, nullptr) << transcode;
        EXPECT_EQ(entry->length, 404) << transcode;
        EXPECT_NE(entry->build, nullptr) << transcode;
    }
}

// The whole three-leg confirmation as sent: header fields, body, and the entries in leg order
// with their members in the group's order.
TEST(FixMultilegReports, ThreeLegConfirmationFromGoldenMessage) {
    message_ptr message = golden_order();
    // The snapshot shows that building the report leaves the exchange message unchanged.
    const std::vector<uint8_t> before(message->data, message->data + 404);
    std::unique_ptr<FIX::Message> report = build(2126, message.get());
    ASSERT_NE(report, nullptr);
    // 370 is the whole-second part of the 48.16 time at offset 22, and 144 is the stream byte at
    // 37.
    expect_fields(*report, {{35, "8", H}, {370, "20261213-09:15:07", H}, {144, "2", H}}, "2126 header");
    // ExecID is the transcode, two letters, the 16-digit order number and the ClOrdID padded to
    // ten digits. 6008 equals the number of legs, and each leg's 685 is its remaining plus its
    // filled quantity.
    EXPECT_EQ(body_text(*report),
              "1=AC1|6=0|11=12345|14=0|17=2126OE12345678901234560000012345|20=0|22=8|37=1234567890123456|"
              "39=0|40=2|54=L|55=XXXXXXXXXX|59=0|60=20261213-09:20:00|77=O|111=10|150=0|151=0|204=1|440=CLR|"
              "555=3|"
              "600=VELDX|602=35001|607=7|609=OPT|611=20261231|612=5000|613=S|6009=1|624=1|566=123.45|685=200|"
              "6010=150|6011=50|"
              "600=ACME|602=35002|607=5|609=FUT|611=20270128|624=2|566=99|685=200|6010=200|6011=0|"
              "600=ACME|602=35003|607=5|609=OPT|611=20270225|612=1200.5|613=L|6009=0|624=1|566=2.5|685=100|"
              "6010=75|6011=25|"
              "6008=3|");
    EXPECT_EQ(std::vector<uint8_t>(message->data, message->data + 404), before);
}

// Body fields of every report on the golden order (error code 16004, byte 46 'M').
TEST(FixMultilegReports, StatusFieldsOfEveryReport) {
    struct report_case {
        int16_t transcode;
        const char *exec_id;
        const char *ord_status;
        const char *exec_type;
        const char *restatement;
        const char *transact_time;
        const char *text;
        const char *multileg_type;
        size_t legs;
    };
    const char *const kChange = "20261213-09:20:00";
    const char *const kLog = "20261213-09:10:00";
    // Only 2130 and 2136 restate, with ExecType D and 378=51 for modifier 'M'. The 2154/2155/2156
    // reports use the log time at offset 4 for TransactTime; all the others use the time at 160.
    const report_case cases[] = {
        {2124, "2124OE12345678901234560000012345", "0", "0", nullptr, kChange, "16004", "1", 2},
        {2130, "2130OC12345678901234560000012345", "4", "D", "51", kChange, nullptr, "1", 2},
        {2136, "2136OM12345678901234560000012345", "5", "D", "51", kChange, nullptr, "1", 2},
        {2154, "2154OR12345678901234560000012345", "3", "8", nullptr, kLog, "16004", "1", 2},
        {2125, "2125OE12345678901234560000012345", "0", "0", nullptr, kChange, "16004", "2", 2},
        {2131, "2131OC12345678901234560000012345", "4", "4", nullptr, kChange, nullptr, "2", 2},
        {2155, "2155OR12345678901234560000012345", "3", "8", nullptr, kLog, "16004", "2", 2},
        {2126, "2126OE12345678901234560000012345", "0", "0", nullptr, kChange, "16004", "3", 3},
        {2132, "2132OC12345678901234560000012345", "4", "4", nullptr, kChange, nullptr, "3", 3},
        {2156, "2156OR12345678901234560000012345", "3", "8", nullptr, kLog, "16004", "3", 3},
    };
    for (const report_case &c : cases) {
        message_ptr message = golden_order();
        // Every case sets modifier 'M' and error code 16004, big-endian at offset 12, on a fresh
        // golden order.
        message->data[46] = 'M';
        put_be16(message->data + 12, 16004);
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr) << c.transcode;
        const std::string label = std::to_string(c.transcode);
        expect_fields(*report,
                      {{17, c.exec_id, B},
                       {39, c.ord_status, B},
                       {150, c.exec_type, B},
                       {378, c.restatement, B},
                       {60, c.transact_time, B},
                       {58, c.text, B},
                       {6008, c.multileg_type, B},
                       {77, "O", B},
                       {55, "XXXXXXXXXX", B},
                       {54, "L", B},
                       {151, "0", B},
                       {14, "0", B},
                       {6, "0", B},
                       {37, "1234567890123456", B},
                       {11, "12345", B},
                       {370, "20261213-09:15:07", H},
                       {144, "2", H}},
                      label);
        // Quantities, prices and instrument data travel per leg only.
        for (int tag : {38, 44, 99, 21, 48, 167, 460, 201, 202, 206, 200, 205, 370, 144})
            EXPECT_FALSE(report->isSetField(tag)) << label << " tag " << tag;
        EXPECT_EQ(report->groupCount(555), c.legs) << label;
        EXPECT_EQ(report->getField(555), std::to_string(c.legs)) << label;
    }
}

// Byte 46 selects the restated status of spread cancellations and modifications only.
TEST(FixMultilegReports, ModifierByteOfCancellationsAndModifications) {
    struct modifier_case {
        int16_t transcode;
        char modifier;
        const char *exec_type;
        const char *restatement;
    };
    // For 2130 and 2136, 'C' restates 50, 'B' restates 52, and 'T' gives plain cancel (4) or
    // replace (5) with no 378. 2131, 2132, 2124 and 2154 ignore the byte.
    const modifier_case cases[] = {
        {2130, 'C', "D", "50"}, {2130, 'B', "D", "52"}, {2130, 'T', "4", nullptr}, {2136, 'C', "D", "50"},
        {2136, 'B', "D", "52"}, {2136, 'T', "5", nullptr}, {2131, 'C', "4", nullptr}, {2132, 'M', "4", nullptr},
        {2124, 'M', "0", nullptr}, {2154, 'M', "8", nullptr},
    };
    for (const modifier_case &c : cases) {
        message_ptr message = golden_order();
        message->data[46] = static_cast<uint8_t>(c.modifier);
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr);
        expect_fields(*report, {{150, c.exec_type, B}, {378, c.restatement, B}},
                      std::to_string(c.transcode) + " " + c.modifier);
    }
}

TEST(FixMultilegReports, ErrorTextByReport) {
    struct text_case {
        int16_t transcode;
        int16_t code;
        const char *text;
    };
    // Reports 2154, 2155 and 2156 carry the code as text whatever its value, 0 and -5 included.
    // 2124 and 2126 carry it for 16004 but not for 0 or -5, and 2136 never does.
    const text_case cases[] = {
        {2126, 0, nullptr}, {2126, -5, nullptr}, {2124, 0, nullptr}, {2156, 0, "0"},
        {2155, -5, "-5"},   {2154, 16004, "16004"}, {2136, 16004, nullptr},
    };
    for (const text_case &c : cases) {
        message_ptr message = golden_order();
        put_be16(message->data + 12, static_cast<uint16_t>(c.code));
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr);
        expect_fields(*report, {{58, c.text, B}}, std::to_string(c.transcode) + " code " + std::to_string(c.code));
    }
}

// Leg and body rule variations on the golden order, read from the report named in each case.
TEST(FixMultilegReports, FieldRulesOfBodyAndEntries) {
    struct rule_case {
        const char *name;
        int16_t transcode;
        std::function<void(uint8_t *)> change;
        std::vector<field> fields;
    };
    // Byte 164: 0x60 gives stop market with no TimeInForce, 0x84 gives limit with 59=1, and 0
    // gives limit alone. Offset 214: 2 gives 204=1, 1 gives 204=0, and 0 leaves 204 out.
    const std::vector<rule_case> cases = {
        {"two-leg futures: no OpenClose, no option members", 2125,
         [](uint8_t *d) { std::memcpy(d + 58, "FUTSTK", 6); },
         {{77, nullptr, B}, {609, "FUT", 1}, {607, "5", 1}, {612, nullptr, 1}, {6009, nullptr, 1},
          {613, nullptr, 1}, {609, "FUT", 2}, {612, nullptr, 2}}},
        {"two-leg with an option in leg 2 only", 2125,
         [](uint8_t *d) {
             // Leg 1 becomes a future while leg 2, at 248, becomes a stock option put with style
             // 'A' at 272 and 273.
             std::memcpy(d + 58, "FUTIDX", 6);
             std::memcpy(d + 248, "OPTSTK", 6);
             d[272] = 'P';
             d[273] = 'A';
         },
         {{77, "O", B}, {607, "7", 1}, {612, nullptr, 1}, {6009, "0", 2}, {613, "L", 2}, {612, "0", 2}}},
        {"spread futures: OpenClose all the same; leg prices", 2124,
         [](uint8_t *d) { std::memcpy(d + 58, "FUTSTK", 6); },
         {{77, "O", B}, {566, "-2.5", 1}, {566, "0", 2}, {612, nullptr, 1}, {685, "200", 2}}},
        {"spread option leg keeps its option members", 2130, [](uint8_t *) {},
         {{6009, "1", 1}, {613, "S", 1}, {612, "5000", 1}, {566, "-2.5", 1}}},
        {"three-leg prices from each leg", 2132, [](uint8_t *) {},
         {{566, "123.45", 1}, {566, "99", 2}, {566, "2.5", 3}}},
        {"unknown option type and style keep the strike", 2126,
         [](uint8_t *d) {
             // 82 and 83 are leg 1's option type and exercise style (54+28, 54+29).
             d[82] = 'X';
             d[83] = 'X';
         },
         {{6009, nullptr, 1}, {613, nullptr, 1}, {612, "5000", 1}}},
        {"unknown side and product", 2126,
         [](uint8_t *d) {
             // 118 is leg 1's side; writing at 61 replaces the last three characters of "OPTIDX",
             // giving "OPTCUR".
             put_be16(d + 118, 3);
             std::memcpy(d + 61, "CUR", 3);
         },
         {{624, nullptr, 1}, {607, nullptr, 1}, {624, "2", 2}}},
        {"leg symbol of ten characters with blanks", 2126, [](uint8_t *d) { std::memcpy(d + 334, "AB        ", 10); },
         {{600, "AB        ", 3}}},
        {"quantity sum is a 32-bit sum", 2126,
         [](uint8_t *d) {
             // Leg 2's remaining and filled quantities; their sum wraps in 32 bits, so 2147483647
             // plus 1 gives -2147483648.
             put_be32(d + 294, 0x7fffffff);
             put_be32(d + 302, 1);
         },
         {{685, "-2147483648", 2}, {6010, "2147483647", 2}, {6011, "1", 2}}},
        {"stop market", 2126, [](uint8_t *d) { d[164] = 0x60; }, {{40, "3", B}, {59, nullptr, B}}},
        {"good till cancel wins over at the opening", 2126, [](uint8_t *d) { d[164] = 0x84; },
         {{40, "2", B}, {59, "1", B}}},
        {"no flags", 2126, [](uint8_t *d) { d[164] = 0x00; }, {{40, "2", B}, {59, nullptr, B}}},
        {"customer", 2126, [](uint8_t *d) { put_be16(d + 214, 1); }, {{204, "0", B}}},
        {"unknown customer or firm", 2126, [](uint8_t *d) { put_be16(d + 214, 0); }, {{204, nullptr, B}}},
        {"stream 0", 2126, [](uint8_t *d) { d[37] = 0; }, {{144, "0", H}}},
        {"short order number", 2155, [](uint8_t *d) { put_be64(d + 98, 0x40c81c8000000000ULL); },  // 12345.0
         {{37, "12345.000000", B}, {17, "2155OR00000000000123450000012345", B}}},
        {"negative ClOrdID", 2131, [](uint8_t *d) { std::memset(d + 220, 0xff, 4); },
         {{11, "-1", B}, {17, "2131OC1234567890123456-0000000001", B}}},
    };
    for (const rule_case &c : cases) {
        message_ptr message = golden_order();
        // Each case patches a fresh golden order, so changes never accumulate from one case to the
        // next.
        c.change(message->data);
        std::unique_ptr<FIX::Message> report = build(c.transcode, message.get());
        ASSERT_NE(report, nullptr) << c.name;
        expect_fields(*report, c.fields, c.name);
    }
}

// A leg whose own data meet no condition carries none of an earlier leg's conditional members.
TEST(FixMultilegReports, ConditionalMembersDoNotCarryOverToLaterLegs) {
    message_ptr message = golden_order();
    uint8_t *d = message->data;
    // Legs 1 and 3 keep their conditional members, so any value left over from leg 1 would show up
    // in entry 2.
    std::memcpy(d + 248, "FUTCUR", 6);  // leg 2: future of no known product
    put_be16(d + 284, 0);               // and no side
    std::unique_ptr<FIX::Message> report = build(2126, message.get());
    ASSERT_NE(report, nullptr);
    expect_fields(*report,
                  {{612, "5000", 1}, {613, "S", 1}, {6009, "1", 1}, {607, "7", 1}, {624, "1", 1},
                   {612, nullptr, 2}, {613, nullptr, 2}, {6009, nullptr, 2}, {607, nullptr, 2}, {624, nullptr, 2},
                   {612, "1200.5", 3}, {6009, "0", 3}, {607, "5", 3}},
                  "carry-over");
}

}  // namespace
