// Single-order requests: golden bytes of the three untrimmed order requests, the checks with
// their refusal texts, and the handlers' queueing and rejects through a registered engine session.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quickfix/DataDictionaryProvider.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/TimeRange.h>
#include <quickfix/fix42/BusinessMessageReject.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_single_orders.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

namespace {

// ---- Byte rows: every byte of the 316-byte request, in order.

struct byte_row {
    // Where a run of expected bytes starts; each row must begin exactly where the previous one
    // ended.
    uint16_t offset;
    std::string bytes;
};

// Turns space-separated pairs of hex digits into raw bytes, so "00 0A" gives the two bytes 0x00
// and 0x0A.
std::string hex(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // std::stoi in base 16 reads the two-character slice, and p then moves past both digits.
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Builds a run of count copies of one byte, used for the zero and blank stretches of the layouts.
std::string fill(uint8_t value, size_t count) { return std::string(count, static_cast<char>(value)); }

// Copies the int in host byte order. It is used for the ClOrdID slot at offset 220, the only slot
// the rows expect in the machine's own order.
std::string host32(int32_t value) {
    std::string out(4, '\0');
    std::memcpy(&out[0], &value, 4);
    return out;
}

// Prints each byte as two hex digits and a space, so a mismatch shows readable bytes; piece holds
// exactly those three characters and the terminator.
std::string printable(const std::string &bytes) {
    std::string out;
    char piece[4];
    for (unsigned char c : bytes) {
        snprintf(piece, sizeof piece, "%02X ", c);
        out += piece;
    }
    return out;
}

// ASSERT stops at the first gap or overlap, and the final check requires the rows to end at
// FIX_ORDER_REQUEST_LENGTH, so together they cover every byte once. Each row is compared as hex
// text, so failures are readable.
void expect_layout(const uint8_t *data, const std::vector<byte_row> &rows) {
    uint16_t next = 0;
    for (const byte_row &row : rows) {
        ASSERT_EQ(row.offset, next) << "rows must cover every byte in order";
        EXPECT_EQ(printable(std::string(reinterpret_cast<const char *>(data) + row.offset, row.bytes.size())),
                  printable(row.bytes))
            << "at offset " << row.offset;
        // Cast back to uint16_t because offset plus size is computed in a wider integer type.
        next = static_cast<uint16_t>(row.offset + row.bytes.size());
    }
    EXPECT_EQ(next, FIX_ORDER_REQUEST_LENGTH);
}

// ---- Requests and the client they come from.

using field_list = std::vector<std::pair<int, const char *>>;

// Sets (value) or removes (null) body fields.
void apply(FIX::Message &message, const field_list &fields) {
    // Fields are applied in order, so a later entry for the same tag overwrites or removes an
    // earlier one.
    for (const auto &field : fields) {
        if (field.second == nullptr) {
            message.removeField(field.first);
        } else {
            message.setField(field.first, field.second);
        }
    }
}

// base followed by changes (a later entry for a tag wins).
field_list with(const field_list &base, const field_list &changes) {
    field_list out = base;
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

// Option NewOrderSingle of the worked example: CustomerOrFirm 1, Side 2, limit order.
const field_list kOptionOrder = {
    {48, "35001"}, {21, "1"}, {55, "VELDX"}, {460, "7"}, {167, "OPT"}, {202, "125.5"}, {201, "1"},
    {206, "S"}, {200, "202401"}, {205, "25"}, {204, "1"}, {54, "2"}, {38, "75"}, {40, "2"},
    {44, "101.25"}, {376, "1111"}, {11, "42"},
};

// Future modification: own account, stop-limit, immediate-or-cancel, disclosed quantity.
const field_list kFutureModification = {
    {48, "35002"}, {55, "BANKVELDX"}, {460, "7"}, {167, "FUT"}, {200, "202402"}, {205, "29"},
    {204, "0"}, {1, "ACC1"}, {440, "CLR12345"}, {54, "1"}, {111, "10"}, {14, "40"}, {38, "100"},
    {40, "4"}, {99, "99.5"}, {44, "100.75"}, {59, "3"}, {6000, "20240115-09:15:30"},
    {37, "1200000000012345"}, {376, "0"}, {11, "7"},
};

// Stock option cancellation without the optional fields; Price, CustomerOrFirm and
// ClearingAccount are present but not read by a cancellation.
const field_list kOptionCancel = {
    {48, "500"}, {55, "ORVANTIK"}, {460, "5"}, {167, "OPT"}, {202, "2500"}, {201, "0"}, {206, "L"},
    {200, "202403"}, {205, "28"}, {54, "1"}, {40, "3"}, {37, "1000000000000001"}, {11, "99"},
    {44, "5"}, {204, "0"}, {440, "X"}, {59, "1"},
};

// A zeroed client record holding the values the golden bytes expect; build() and the handler
// fixture both start from it.
fix_session_info_struct client_record() {
    fix_session_info_struct client;
    // memset clears every field not set below, and any padding, so those fields are zero in every
    // test.
    std::memset(&client, 0, sizeof client);
    client.user_id = 12345;
    client.branch_id = 7;
    std::memcpy(client.member_id, "M0001", FIX_MEMBER_ID_SIZE);
    client.link_index = 0;
    client.fix_nw_handle = 5;
    client.state = FIX_CLIENT_READY;
    return client;
}

using builder = void (*)(const FIX::Message &, const fix_session_info_struct &, uint8_t *);

struct built_request {
    // Filled with 0xA5 rather than zero, so any byte the builder leaves unwritten differs from the
    // zero and blank runs in the golden rows.
    std::vector<uint8_t> data = std::vector<uint8_t>(FIX_ORDER_REQUEST_LENGTH, 0xA5);
    std::string error;  // "" when built; else "<kind>: <text>"
};

// The builder writes into out.data. The three exception kinds become a prefixed text in error, and
// any other exception escapes and fails the test.
built_request build(builder build_request, const field_list &base, const field_list &changes = {}) {
    FIX::Message message;
    apply(message, base);
    apply(message, changes);
    built_request out;
    fix_session_info_struct client = client_record();
    try {
        // out.data holds exactly FIX_ORDER_REQUEST_LENGTH bytes, the size each builder fills.
        build_request(message, client, out.data.data());
    } catch (const FIX::FieldNotFound &e) {
        // Gives texts such as "missing: Field not found 44".
        out.error = "missing: " + FIX::fieldNotFoundText(e);
    } catch (const LogException &e) {
        out.error = std::string("refused: ") + e.what();
    } catch (const FIX::IncorrectDataFormat &e) {
        // Only the field number is kept, for example "format: 54" when Side is "12".
        out.error = "format: " + std::to_string(e.field);
    }
    return out;
}

// ---- Golden bytes

TEST(FixSingleOrderBytes, OptionOrderEntry) {
    built_request r = build(fixNwInfoBuildOrderEntryRequest, kOptionOrder);
    // Asserted first, because a refused build leaves the buffer partly written and its layout
    // means nothing.
    ASSERT_EQ(r.error, "");
    expect_layout(r.data.data(), {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, "VE"}, {10, hex("07 D0")}, {12, fill(0, 26)},
        {38, hex("01 3C")}, {40, " "}, {41, fill(0, 5)}, {46, " "}, {47, fill(0, 3)}, {50, "    "},
        {54, hex("00 00 88 B9")}, {58, "OPTIDX"}, {64, "VELDX     "}, {74, hex("52 E2 FE 80")},
        {78, hex("00 00 31 06")}, {82, "CE"}, {84, fill(0, 2)}, {86, "     "}, {91, fill(0, 3)}, {94, " "},
        {95, fill(0, 3)}, {98, fill(0, 8)}, {106, fill(' ', 10)}, {116, hex("00 01")}, {118, hex("00 02")},
        {120, fill(0, 8)}, {128, hex("00 00 00 4B 00 00 00 4B")}, {136, fill(0, 4)},
        {140, hex("00 00 27 8D")}, {144, fill(0, 20)}, {164, hex("08 00")}, {166, hex("00 07")},
        {168, hex("00 00 30 39")}, {172, "M0001"}, {177, fill(' ', 24)}, {201, "O"}, {202, fill(' ', 12)},
        {214, hex("00 02")}, {216, hex("00 0A")}, {218, "UP"}, {220, host32(42)},
        {224, hex("40 91 5C 00 00 00 00 00")}, {232, fill(0, 84)},
    });
    // get_le32 returns 42 only when the machine stored the int little-endian; in that case the
    // literal bytes are checked as well.
    if (get_le32(r.data.data() + 220) == 42) {  // little-endian machine: the worked example's bytes
        EXPECT_EQ(printable(std::string(reinterpret_cast<char *>(r.data.data()) + 220, 4)), "2A 00 00 00 ");
    }
}

// Same layout, filled by the modification builder. Offset 106 carries Account and 202 carries
// ClearingAccount; the entry order, with CustomerOrFirm 1, leaves both blank.
TEST(FixSingleOrderBytes, FutureModification) {
    built_request r = build(fixNwInfoBuildOrderModRequest, kFutureModification);
    ASSERT_EQ(r.error, "");
    expect_layout(r.data.data(), {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, "BA"}, {10, hex("07 F8")}, {12, fill(0, 26)},
        {38, hex("01 3C")}, {40, " "}, {41, fill(0, 5)}, {46, "T"}, {47, fill(0, 3)}, {50, "    "},
        {54, hex("00 00 88 BA")}, {58, "FUTIDX"}, {64, "BANKVELDX "}, {74, hex("53 11 23 00")},
        {78, hex("FF FF FF FF")}, {82, "XX"}, {84, fill(0, 2)}, {86, "     "}, {91, fill(0, 3)}, {94, " "},
        {95, fill(0, 3)}, {98, hex("43 11 0D 93 16 EC C0 E4")}, {106, "ACC1      "}, {116, hex("00 03")},
        {118, hex("00 01")}, {120, hex("00 00 00 0A")}, {124, fill(0, 4)},
        {128, hex("00 00 00 3C 00 00 00 3C")}, {136, hex("00 00 00 28")}, {140, hex("00 00 27 5B")},
        {144, hex("00 00 26 DE")}, {148, fill(0, 12)}, {160, hex("52 D6 9F 0A")}, {164, hex("22 10")},
        {166, hex("00 07")}, {168, hex("00 00 30 39")}, {172, "M0001"}, {177, fill(' ', 24)}, {201, "O"},
        {202, "CLR12345    "}, {214, hex("00 01")}, {216, hex("00 0A")}, {218, "UP"}, {220, host32(7)},
        {224, fill(0, 8)}, {232, fill(0, 84)},
    });
}

// The cancellation leaves 106 and 202 blank even though ClearingAccount is set, and its quantity
// run from 120 stays zero while OrderQty is absent.
TEST(FixSingleOrderBytes, OptionCancellation) {
    built_request r = build(fixNwInfoBuildOrderCancelRequest, kOptionCancel);
    ASSERT_EQ(r.error, "");
    expect_layout(r.data.data(), {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, "OR"}, {10, hex("08 16")}, {12, fill(0, 26)},
        {38, hex("01 3C")}, {40, " "}, {41, fill(0, 5)}, {46, "T"}, {47, fill(0, 3)}, {50, "    "},
        {54, hex("00 00 01 F4")}, {58, "OPTSTK"}, {64, "ORVANTIK  "}, {74, hex("53 36 0D 00")},
        {78, hex("00 03 D0 90")}, {82, "PA"}, {84, fill(0, 2)}, {86, "     "}, {91, fill(0, 3)}, {94, " "},
        {95, fill(0, 3)}, {98, hex("43 0C 6B F5 26 34 00 08")}, {106, fill(' ', 10)}, {116, hex("00 03")},
        {118, hex("00 01")}, {120, fill(0, 44)}, {164, hex("20 00")}, {166, hex("00 07")},
        {168, hex("00 00 30 39")}, {172, "M0001"}, {177, fill(' ', 24)}, {201, "O"}, {202, fill(' ', 12)},
        {214, hex("00 00")}, {216, hex("00 0A")}, {218, "UP"}, {220, host32(99)}, {224, fill(0, 8)},
        {232, fill(0, 84)},
    });
}

// ---- Accepted variants: the bytes a change of one or two fields moves.

struct variant_case {
    // Only bytes.size() bytes starting at offset are compared; the rest of the request is not
    // checked.
    const char *name;
    builder build_request;
    const field_list *base;
    field_list changes;
    uint16_t offset;
    std::string bytes;
};

// Each case changes the base fields and checks one run. Worked limits: ClOrdID 2000000000 and -5
// pass; OrderQty 999999998.0 passes; expiry 198001 day 01 and 204801 day 19 pass; Price and
// OrderID with trailing zeros give the same bytes as without them. 0.29 has no exact binary
// double, so the expected bytes follow its text. The market run spans 140 to 164, and the stop run
// puts StopPx at 144.
TEST(FixSingleOrderBytes, AcceptedVariants) {
    const variant_case cases[] = {
        {"price taken from its text, not rounded", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{44, "0.29"}}, 140, hex("00 00 00 1D")},
        {"price with trailing zeros", fixNwInfoBuildOrderEntryRequest, &kOptionOrder, {{44, "101.250"}}, 140,
         hex("00 00 27 8D")},
        {"market order: no price, day flag", fixNwInfoBuildOrderEntryRequest, &kOptionOrder, {{40, "1"}}, 140,
         fill(0, 4) + fill(0, 20) + hex("08")},
        {"stop order: negative stop price accepted", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{40, "3"}, {99, "-12.5"}}, 140, fill(0, 4) + hex("FF FF FB 1E") + fill(0, 16) + hex("28")},
        {"negative MaxFloor accepted and copied", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{111, "-3"}}, 120, hex("FF FF FF FD FF FF FF FD")},
        {"TimeInForce 0 keeps the day flag", fixNwInfoBuildOrderEntryRequest, &kOptionOrder, {{59, "0"}}, 164,
         hex("08")},
        {"TimeInForce 3 sets immediate, drops day", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{59, "3"}}, 164, hex("02")},
        {"own account: Account and ClearingAccount", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{204, "0"}, {1, "ABCDEFGHIJ"}, {440, "CLEARING0001"}}, 106, "ABCDEFGHIJ"},
        {"future: strike -1 and XX", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{167, "FUT"}, {202, nullptr}, {201, nullptr}, {206, nullptr}}, 78, hex("FF FF FF FF") + "XX"},
        {"one-letter Symbol: alpha char blank-padded", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{55, "X"}}, 8, "X "},
        {"quantity with a zero fraction", fixNwInfoBuildOrderEntryRequest, &kOptionOrder, {{38, "999999998.0"}}, 128,
         hex("3B 9A C9 FE 3B 9A C9 FE")},
        {"ClOrdID limit 2000000000 passes", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{11, "2000000000"}}, 220, host32(2000000000)},
        {"negative ClOrdID passes", fixNwInfoBuildOrderEntryRequest, &kOptionOrder, {{11, "-5"}}, 220,
         host32(-5)},
        {"last expiry the host's seconds hold", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{200, "204801"}, {205, "19"}}, 74, hex("7F FF D2 80")},
        {"first expiry the host's seconds hold", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{200, "198001"}, {205, "01"}}, 74, fill(0, 4)},
        {"ComplianceID as a decimal number", fixNwInfoBuildOrderEntryRequest, &kOptionOrder,
         {{376, "2.5"}}, 224, hex("40 04 00 00 00 00 00 00")},
        {"OrderID in the reports' form with a point and zeros", fixNwInfoBuildOrderModRequest,
         &kFutureModification, {{37, "1200000000012345.000"}}, 98, hex("43 11 0D 93 16 EC C0 E4")},
        {"modification at the host's last second", fixNwInfoBuildOrderModRequest, &kFutureModification,
         {{6000, "20480118-21:44:07"}}, 160, hex("7F FF FF FF")},
        {"modification: OrderQty - CumQty", fixNwInfoBuildOrderModRequest, &kFutureModification,
         {{38, "100.0"}, {14, "40.00"}}, 128, hex("00 00 00 3C 00 00 00 3C 00 00 00 28")},
        {"modification: unparsable 6000 gives its offset", fixNwInfoBuildOrderModRequest,
         &kFutureModification, {{6000, "garbage"}}, 160, hex("ED 31 A7 58")},
        {"cancellation: optional fields present", fixNwInfoBuildOrderCancelRequest, &kOptionCancel,
         {{1, "ACC9"}, {38, "25"}, {376, "1111"}}, 106, "ACC9      "},
        {"cancellation: OrderQty when present", fixNwInfoBuildOrderCancelRequest, &kOptionCancel, {{38, "25"}},
         128, hex("00 00 00 19 00 00 00 19")},
        {"cancellation: limit order, no flags", fixNwInfoBuildOrderCancelRequest, &kOptionCancel, {{40, "2"}},
         116, hex("00 01")},
    };
    // Every case is built from its base, so one case's changes never reach the next.
    for (const variant_case &c : cases) {
        built_request r = build(c.build_request, *c.base, c.changes);
        // An unexpected refusal stops the loop, because the bytes of a refused build mean nothing.
        ASSERT_EQ(r.error, "") << c.name;
        EXPECT_EQ(printable(std::string(reinterpret_cast<char *>(r.data.data()) + c.offset, c.bytes.size())),
                  printable(c.bytes))
            << c.name;
    }
}

// ---- Refusals: the first failed step decides.

struct refusal_case {
    builder build_request;
    const field_list *base;
    field_list changes;
    const char *error;
};

// The expected text names the first check that fails, so each case changes one field, or a pair
// that gets past an earlier check. Worked rules: kFutureModification's expiry 202402 day 29 passes
// because 2024 is a leap year, while 202702 day 29 and 202602 day 30 are refused. 4294967297 for
// field 48 is past the 32-bit range. ClOrdID must be plain decimal, so 000042, +42, " 42" and 099
// fail.
TEST(FixSingleOrderChecks, RefusalsCarryTheirTexts) {
    const builder entry = fixNwInfoBuildOrderEntryRequest;
    const builder mod = fixNwInfoBuildOrderModRequest;
    const builder cancel = fixNwInfoBuildOrderCancelRequest;
    // More limits these rows fix. Symbol and Account take at most 10 characters, and
    // ClearingAccount takes 12. OrderQty 40 or 30 against CumQty 40 is refused, so OrderQty must
    // exceed CumQty. ClOrdID 2000000001 and OrderQty 999999999 are refused. 6000 accepts
    // 20480118-21:44:07, the INT32_MAX host second of the time conversion test, and refuses the
    // next second. ComplianceID refuses an exponent, trailing letters or a trailing space.
    const refusal_case cases[] = {
        {entry, &kOptionOrder, {{48, "0"}}, "refused: Invalid value for field id 48"},
        {entry, &kOptionOrder, {{48, "ABC"}}, "refused: Invalid value for field id 48"},
        {entry, &kOptionOrder, {{48, "4294967297"}}, "refused: Invalid value for field id 48"},
        {entry, &kOptionOrder, {{21, "2"}}, "refused: HandInst is Invalid"},
        {entry, &kOptionOrder, {{55, "ABCDEFGHIJK"}}, "refused: Invalid Length for field id 55"},
        {entry, &kOptionOrder, {{460, "6"}}, "refused: Product is Invalid"},
        {entry, &kOptionOrder, {{167, "FUTX"}}, "refused: SecurityType is Invalid"},
        {entry, &kOptionOrder, {{202, "9999999.99"}}, "refused: Invalid value for field id 202"},
        {entry, &kOptionOrder, {{201, "2"}}, "refused: PutOrCall is Invalid"},
        {entry, &kOptionOrder, {{206, "X"}}, "refused: OptAttribute is Invalid"},
        {entry, &kOptionOrder, {{200, "20241"}}, "refused: Invalid Length for field id 200"},
        {entry, &kOptionOrder, {{205, "5"}}, "refused: Invalid Length for field id 205"},
        {entry, &kOptionOrder, {{200, "202413"}}, "refused: Invalid value for field id 200"},
        {entry, &kOptionOrder, {{205, " 5"}}, "refused: Invalid value for field id 205"},
        {entry, &kOptionOrder, {{204, "2"}}, "refused: CustomerOrFirm is Invalid"},
        {entry, &kOptionOrder, {{204, "0"}, {440, "C"}}, "missing: Field not found 1"},
        {entry, &kOptionOrder, {{204, "0"}, {1, "A"}}, "missing: Field not found 440"},
        {entry, &kOptionOrder, {{204, "0"}, {1, "A"}, {440, "1234567890123"}},
         "refused: Invalid Length for field id 440"},
        {entry, &kOptionOrder, {{54, "3"}}, "refused: Side is Invalid"},
        {entry, &kOptionOrder, {{111, "999999999"}}, "refused: Invalid value for field id 111"},
        {entry, &kOptionOrder, {{38, "0"}}, "refused: Invalid value for field id 38"},
        {entry, &kOptionOrder, {{38, "999999999"}}, "refused: Invalid value for field id 38"},
        {entry, &kOptionOrder, {{40, "5"}}, "refused: OrdType is Invalid"},
        {entry, &kOptionOrder, {{44, "0"}}, "refused: Invalid value for field id 44"},
        {entry, &kOptionOrder, {{44, "-1"}}, "refused: Invalid value for field id 44"},
        {entry, &kOptionOrder, {{44, "9999999.99"}}, "refused: Invalid value for field id 44"},
        {entry, &kOptionOrder, {{44, nullptr}}, "missing: Field not found 44"},
        {entry, &kOptionOrder, {{40, "3"}}, "missing: Field not found 99"},
        // Stop-limit reads StopPx before Price.
        {entry, &kOptionOrder, {{40, "4"}, {44, "0"}}, "missing: Field not found 99"},
        {entry, &kOptionOrder, {{59, "1"}}, "refused: Unsupported value for TimeInForce "},
        {entry, &kOptionOrder, {{376, nullptr}}, "missing: Field not found 376"},
        {entry, &kOptionOrder, {{11, "2000000001"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{11, "-3000000000"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{11, nullptr}}, "missing: Field not found 11"},
        // Values the exchange would get as something else.
        {entry, &kOptionOrder, {{44, "2.675"}}, "refused: Invalid value for field id 44"},
        {entry, &kOptionOrder, {{44, "0.005"}}, "refused: Invalid value for field id 44"},
        {entry, &kOptionOrder, {{40, "3"}, {99, "-12.505"}}, "refused: Invalid value for field id 99"},
        {entry, &kOptionOrder, {{202, "125.555"}}, "refused: Invalid value for field id 202"},
        {entry, &kOptionOrder, {{38, "75.9"}}, "refused: Invalid value for field id 38"},
        {entry, &kOptionOrder, {{111, "10.5"}}, "refused: Invalid value for field id 111"},
        {entry, &kOptionOrder, {{11, "ABC123"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{11, "000042"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{11, "+42"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{11, " 42"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{200, "202602"}, {205, "30"}}, "refused: Invalid value for field id 205"},
        {entry, &kOptionOrder, {{200, "202702"}, {205, "29"}}, "refused: Invalid value for field id 205"},
        {entry, &kOptionOrder, {{200, "204801"}, {205, "31"}}, "refused: Invalid value for field id 205"},
        {entry, &kOptionOrder, {{200, "204802"}, {205, "01"}}, "refused: Invalid value for field id 200"},
        {entry, &kOptionOrder, {{200, "197912"}, {205, "31"}}, "refused: Invalid value for field id 200"},
        {mod, &kFutureModification, {{14, "40.5"}}, "refused: Invalid value for field id 14"},
        {mod, &kFutureModification, {{11, "7a"}}, "refused: Invalid value for field id 11"},
        {cancel, &kOptionCancel, {{38, "25.5"}}, "refused: Invalid value for field id 38"},
        {cancel, &kOptionCancel, {{200, "202404"}, {205, "31"}}, "refused: Invalid value for field id 205"},
        {cancel, &kOptionCancel, {{11, "099"}}, "refused: Invalid value for field id 11"},
        {entry, &kOptionOrder, {{376, "ABC"}}, "refused: Invalid value for field id 376"},
        {entry, &kOptionOrder, {{376, "12abc"}}, "refused: Invalid value for field id 376"},
        {mod, &kFutureModification, {{376, "1e3"}}, "refused: Invalid value for field id 376"},
        {cancel, &kOptionCancel, {{376, "7 "}}, "refused: Invalid value for field id 376"},
        {mod, &kFutureModification, {{37, "ABC"}}, "refused: Invalid value for field id 37"},
        {mod, &kFutureModification, {{37, "1000000000000059abc"}}, "refused: Invalid value for field id 37"},
        {mod, &kFutureModification, {{37, "1000000000000059.7"}}, "refused: Invalid value for field id 37"},
        {cancel, &kOptionCancel, {{37, "ABC"}}, "refused: Invalid value for field id 37"},
        {cancel, &kOptionCancel, {{37, "-1000000000000001"}}, "refused: Invalid value for field id 37"},
        {mod, &kFutureModification, {{6000, "20480118-21:44:08"}}, "refused: Invalid value for field id 6000"},
        // First failure wins: HandlInst is checked before Side.
        {entry, &kOptionOrder, {{21, "2"}, {54, "3"}}, "refused: HandInst is Invalid"},
        {entry, &kOptionOrder, {{54, "12"}}, "format: 54"},
        {entry, &kOptionOrder, {{38, "1e3"}}, "format: 38"},
        {entry, &kOptionOrder, {{460, "7x"}}, "format: 460"},
        {mod, &kFutureModification, {{38, "40"}}, "refused: OrderQty lesser than CumQty "},
        {mod, &kFutureModification, {{38, "30"}}, "refused: OrderQty lesser than CumQty "},
        {mod, &kFutureModification, {{14, "999999999"}}, "refused: Invalid value for field id 14"},
        {mod, &kFutureModification, {{14, "-1"}}, "refused: Invalid value for field id 14"},
        {mod, &kFutureModification, {{14, nullptr}}, "missing: Field not found 14"},
        {mod, &kFutureModification, {{6000, nullptr}}, "missing: Field not found 6000"},
        {mod, &kFutureModification, {{37, nullptr}}, "missing: Field not found 37"},
        {mod, &kFutureModification, {{21, "2"}}, ""},  // HandlInst is not read
        {cancel, &kOptionCancel, {{1, "ABCDEFGHIJK"}}, "refused: Invalid Length for field id 1"},
        {cancel, &kOptionCancel, {{38, "0"}}, "refused: Invalid value for field id 38"},
        {cancel, &kOptionCancel, {{40, "7"}}, "refused: OrdType is Invalid"},
        {cancel, &kOptionCancel, {{40, nullptr}}, "missing: Field not found 40"},
        {cancel, &kOptionCancel, {{37, nullptr}}, "missing: Field not found 37"},
        {cancel, &kOptionCancel, {{54, nullptr}}, "missing: Field not found 54"},
    };
    // Each failure prints the changed fields, with "(absent)" for a removed tag.
    for (const refusal_case &c : cases) {
        std::string shown;
        for (const auto &change : c.changes) {
            shown += std::to_string(change.first) + "=" + (change.second ? change.second : "(absent)") + " ";
        }
        // An empty expected text means the build must succeed, as it does for HandlInst on a
        // modification.
        EXPECT_EQ(build(c.build_request, *c.base, c.changes).error, c.error) << shown;
    }
}

// ---- Handlers: the application object with one registered engine session.

const uint16_t kClients = 4;
// The client's slot in fix_client_list; the queued tws_index becomes kClients + kSlot, which is 6.
const uint16_t kSlot = 2;

// Builds the application with a fresh queue and semaphore, an engine session that replies through
// it, and a ready client in slot kSlot selected as the current session.
class FixSingleOrderHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue receives the requests the handlers pass on; drain() reads it.
        user_session_queue = shared_queue_create(0);
        semaphore = ki_sync_info_create(KI_SEMAPHORE, 1);
        ASSERT_NE(user_session_queue, nullptr);
        ASSERT_NE(semaphore, nullptr);
        // reset_flag is the flag that StopFlagRaisedSinceAdmissionChangesNothing raises and
        // RejectsByKindOfFailure requires to stay 0.
        fix.reset(new FixNwInfoClass(10, "", user_session_queue, nullptr, nullptr, kClients, &reset_flag,
                                     flags, flags, &flag, flags, flags, &flag, semaphore, nullptr, nullptr));
        // The session uses *fix as its application and keeps what it sends in an in-memory store,
        // where sent() finds the replies.
        session.reset(new FIX::Session(*fix, store_factory, session_id, dictionary,
                                       FIX::TimeRange(FIX::UtcTimeOnly(0, 0, 0), FIX::UtcTimeOnly(0, 0, 0)), 30,
                                       nullptr));
        // The record lives inside fix's client list, and this reference writes it in place.
        fix_session_info_struct &client = fix->fix_client_list->fix_session_info[kSlot];
        client = client_record();
        // The bit above the low 16 shows up nowhere: the queued message carries link_index 2.
        client.link_index = 0x10002;  // only the low 16 bits travel
        // Points the handlers at this client; UnknownClientIsLoggedOff overwrites it with
        // FIX_NO_SESSION_INDEX.
        fix->current_session_index = kSlot;
    }

    void TearDown() override {
        // The session goes before fix because it holds fix as its application. The queue and
        // semaphore go last because fix was given them.
        session.reset();
        fix.reset();
        drain();
        shared_queue_destroy(user_session_queue);
        ki_sync_info_destroy(semaphore);
    }

    // Takes everything queued to the user session module.
    std::vector<message_struct *> drain() {
        // Moves every element out of the shared queue into a local batch in one call, then unpacks
        // the batch.
        queue_struct *batch = queue_create();
        shared_queue_retrieve_elements(user_session_queue, batch);
        std::vector<message_struct *> out;
        while (void *element = queue_getnext(batch)) {
            out.push_back(static_cast<message_struct *>(element));
        }
        queue_destroy(batch);
        return out;
    }

    // Messages the session sent (persisted in its store), as FIX texts.
    std::vector<std::string> sent() {
        std::vector<std::string> messages;
        // Reads the stored messages with sequence numbers 1 through 1000, enough for every reply
        // these tests provoke.
        session->getStore()->get(1, 1000, messages);
        return messages;
    }

    // The header's MsgSeqNum is what a reject quotes back as RefSeqNum; it is 17 unless a case
    // passes its own.
    template <typename Request>
    Request request(const field_list &fields, int seq_num = 17) {
        Request message;
        apply(message, fields);
        message.getHeader().setField(FIX::MsgSeqNum(seq_num));
        return message;
    }

    // Declared before fix, so they are destroyed after it; fix holds their addresses.
    std::atomic<int16_t> reset_flag{0};
    std::atomic<int16_t> flag{0};
    std::atomic<int16_t> flags[8] = {};
    shared_queue_struct *user_session_queue = nullptr;
    ki_sync_info_struct *semaphore = nullptr;
    std::unique_ptr<FixNwInfoClass> fix;
    FIX::SessionID session_id{"FIX.4.2", "ZEM", "12345,M0001,7"};
    FIX::MemoryStoreFactory store_factory;
    FIX::DataDictionaryProvider dictionary;
    std::unique_ptr<FIX::Session> session;
};

// An accepted order reaches the queue addressed to client index kClients + kSlot, link 2 and
// handle 5, with semaphore 0 posted and no reply sent.
TEST_F(FixSingleOrderHandlers, QueuesTheRequestForTheUserSessionModule) {
    fix->onMessage(request<FIX42::NewOrderSingle>(kOptionOrder), session_id);
    std::vector<message_struct *> queued = drain();
    ASSERT_EQ(queued.size(), 1u);
    message_struct *m = queued[0];
    EXPECT_EQ(m->tag, NORMAL_MESSAGE);
    EXPECT_EQ(m->message_type, 1);
    EXPECT_EQ(m->tws_index, kClients + kSlot);
    EXPECT_EQ(m->link_index, 2);
    EXPECT_EQ(m->tws_nw_handle, 5);
    EXPECT_EQ(m->buffer_length, FIX_ORDER_REQUEST_LENGTH);
    built_request expected = build(fixNwInfoBuildOrderEntryRequest, kOptionOrder);
    // Compared with a fresh build of the same fields, so the handler must produce exactly the
    // builder's bytes for the selected client.
    EXPECT_EQ(std::memcmp(m->data, expected.data.data(), FIX_ORDER_REQUEST_LENGTH), 0);
    // A zero wait succeeds only if the handler has already posted, and it consumes that post.
    EXPECT_EQ(ki_sync_info_wait_for_semaphore(semaphore, 0), KI_SUCCESS);  // semaphore 0 posted
    message_destroy(m);
    EXPECT_TRUE(sent().empty());
}

// A refusal comes back as a BusinessMessageReject (MsgType j). The reason is 5 for a missing field
// and 0 for a refused value, the Text lacks the prefix build() adds, and RefMsgType and RefSeqNum
// come from the request. A malformed value instead throws IncorrectDataFormat out of onMessage,
// with no reply and nothing queued.
TEST_F(FixSingleOrderHandlers, RejectsByKindOfFailure) {
    struct reject_case {
        const char *name;
        std::function<void()> handle;
        const char *reason;  // null: malformed, left to the engine's session-level Reject
        const char *text;
        const char *ref_msg_type;
    };
    const reject_case cases[] = {
        {"missing 6000",
         [&] {
             fix->onMessage(request<FIX42::OrderCancelReplaceRequest>(with(kFutureModification, {{6000, nullptr}}), 21),
                            session_id);
         },
         "5", "Field not found 6000", "G"},
        {"side refused",
         [&] { fix->onMessage(request<FIX42::NewOrderSingle>(with(kOptionOrder, {{54, "3"}}), 22), session_id); },
         "0", "Side is Invalid", "D"},
        {"quantity refused",
         [&] { fix->onMessage(request<FIX42::OrderCancelRequest>(with(kOptionCancel, {{38, "0"}}), 23), session_id); },
         "0", "Invalid value for field id 38", "F"},
        {"malformed side",
         [&] { fix->onMessage(request<FIX42::NewOrderSingle>(with(kOptionOrder, {{54, "12"}}), 24), session_id); },
         nullptr, nullptr, nullptr},
    };
    // replies counts the rejects so far. It is incremented before the RefSeqNum check, so the
    // three rejects must quote 21, 22 and 23, the numbers their requests carried.
    size_t replies = 0;
    for (const reject_case &c : cases) {
        if (c.reason == nullptr) {
            EXPECT_THROW(c.handle(), FIX::IncorrectDataFormat) << c.name;
        } else {
            c.handle();
        }
        EXPECT_TRUE(drain().empty()) << c.name;
        std::vector<std::string> messages = sent();
        if (c.reason == nullptr) {
            EXPECT_EQ(messages.size(), replies) << c.name;
            continue;
        }
        ASSERT_EQ(messages.size(), replies + 1) << c.name;
        // false skips validation while parsing the stored text.
        FIX::Message reply(messages.back(), false);
        ++replies;
        EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "j") << c.name;
        EXPECT_EQ(reply.getField(FIX::FIELD::BusinessRejectReason), c.reason) << c.name;
        EXPECT_EQ(reply.getField(FIX::FIELD::Text), c.text) << c.name;
        EXPECT_EQ(reply.getField(FIX::FIELD::RefMsgType), c.ref_msg_type) << c.name;
        EXPECT_EQ(reply.getField(FIX::FIELD::RefSeqNum), std::to_string(20 + replies)) << c.name;
    }
    // No refusal may raise the stop flag.
    EXPECT_EQ(reset_flag.load(), 0);
}

// The handlers run under fromApp's lock once it has seen the stop flag down there; a flag raised
// since changes nothing: each request is queued (the stop waits for that lock before it closes
// the intake) or refused, never dropped in silence.
TEST_F(FixSingleOrderHandlers, StopFlagRaisedSinceAdmissionChangesNothing) {
    // The flag goes up before any request is handled. The three valid requests must still be
    // queued in call order, and the bad Side must still be rejected.
    reset_flag.store(1);
    fix->onMessage(request<FIX42::NewOrderSingle>(kOptionOrder), session_id);
    fix->onMessage(request<FIX42::NewOrderSingle>(with(kOptionOrder, {{54, "3"}}), 18), session_id);
    fix->onMessage(request<FIX42::OrderCancelReplaceRequest>(kFutureModification), session_id);
    fix->onMessage(request<FIX42::OrderCancelRequest>(kOptionCancel), session_id);
    std::vector<message_struct *> queued = drain();
    ASSERT_EQ(queued.size(), 3u);
    const built_request entry = build(fixNwInfoBuildOrderEntryRequest, kOptionOrder);
    EXPECT_EQ(std::memcmp(queued[0]->data, entry.data.data(), FIX_ORDER_REQUEST_LENGTH), 0);
    // The second and third entries are the modification and the cancellation, told apart by the
    // value at UNTRIMMED_TRANSCODE_OFFSET.
    EXPECT_EQ(get_be16(queued[1]->data + UNTRIMMED_TRANSCODE_OFFSET), 2040);
    EXPECT_EQ(get_be16(queued[2]->data + UNTRIMMED_TRANSCODE_OFFSET), 2070);
    for (message_struct *m : queued) message_destroy(m);
    std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    FIX::Message reply(messages.back(), false);
    EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "j");
    // Only the refused Side request, sent with sequence number 18, gets a reply.
    EXPECT_EQ(reply.getField(FIX::FIELD::RefSeqNum), "18");
    EXPECT_EQ(reply.getField(FIX::FIELD::Text), "Side is Invalid");
}

// With no client selected, nothing is queued, and the session sends a Logout (MsgType 5) with Text
// "Session Not Found" instead of a reject.
TEST_F(FixSingleOrderHandlers, UnknownClientIsLoggedOff) {
    fix->current_session_index = FIX_NO_SESSION_INDEX;
    fix->onMessage(request<FIX42::OrderCancelRequest>(kOptionCancel), session_id);
    EXPECT_TRUE(drain().empty());
    std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    FIX::Message reply(messages.back(), false);
    EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(reply.getField(FIX::FIELD::Text), "Session Not Found");
}

}  // namespace
