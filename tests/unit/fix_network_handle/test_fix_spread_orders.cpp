// Spread requests: golden bytes of the five untrimmed spread requests, the checks with their
// refusal texts, the leg readers, and the handlers' queueing, rejects and log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_spread_orders.h"
#include "fix_nw_info_test_support.h"
#include "message.h"

namespace {

// ---- Byte rows: every byte of the 404-byte request, in order.

struct byte_row {
    uint16_t offset;
    std::string bytes;
};
using rows = std::vector<byte_row>;

// Turns space-separated pairs of hex digits into raw bytes, so "0A 00" gives the two bytes 0x0A
// and 0x00. Spaces are skipped wherever they appear, and every other position starts a two-digit
// pair.
std::string hex(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        // std::stoi in base 16 reads exactly the two characters at p, so "FF" gives 255, which is
        // then narrowed to a char byte.
        out.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Makes count copies of one byte; the goldens use it for zero padding and blank runs.
std::string fill(uint8_t value, size_t count) { return std::string(count, static_cast<char>(value)); }

// Copies the four bytes of value in the host's own byte order, exactly as memcpy lays them out.
// The goldens need this for the client order id at offset 220, which is written in host order.
std::string host32(int32_t value) {
    std::string out(4, '\0');
    std::memcpy(&out[0], &value, 4);
    return out;
}

// Renders each byte as two upper-case hex digits and a space, so {0x0A, 0xFF} gives "0A FF ". Byte
// comparisons then show readable hex when a gtest check fails. piece holds the three characters
// plus the terminator.
std::string printable(const uint8_t *data, size_t size) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(piece, sizeof piece, "%02X ", data[i]);
        out += piece;
    }
    return out;
}

std::string printable(const std::string &bytes) {
    return printable(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Joins two row lists, so a main body and its leg blocks form one layout; a is taken by value and
// extended.
rows operator+(rows a, const rows &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checks that the rows chain from offset 0 with no gap or overlap and compares each row's bytes at
// its offset. It then requires that the last row ends exactly at the request length, so one layout
// accounts for every byte of the buffer.
void expect_layout(const uint8_t *data, const rows &layout) {
    uint16_t next = 0;
    for (const byte_row &row : layout) {
        // A failed ASSERT here returns only from this helper, not from the calling test; the rows
        // after a broken chain are then not compared.
        ASSERT_EQ(row.offset, next) << "rows must cover every byte in order";
        EXPECT_EQ(printable(data + row.offset, row.bytes.size()), printable(row.bytes)) << "at offset " << row.offset;
        // Each row's end becomes the next expected start; a 4-byte row at offset 0 makes next 4.
        next = static_cast<uint16_t>(row.offset + row.bytes.size());
    }
    EXPECT_EQ(next, FIX_SPREAD_REQUEST_LENGTH);
}

// Expected content of one 80-byte leg block.
struct block {
    // Each member holds the raw bytes expected at its place in the block. quantity is written
    // twice, and flags may be empty for the first leg, whose flags live in the main body instead.
    std::string token, instrument, symbol, expiry, strike, option_type, side, quantity, filled, price, flags;
    // Defaults to the two bytes that every present leg expects at +76; block_without_leg overrides
    // it with zeros.
    std::string open_close = "OU";
};

// Lays out one leg block starting at at, with fixed padding between the variable fields. The
// quantity appears as two consecutive 4-byte copies at +50, and the last row is one byte at +79,
// so the block ends at at + 80. For example, a block at 244 ends at 324, where the third starts,
// and that one ends at 404.
rows leg_block(uint16_t at, const block &b) {
    return {
        {at, b.token},
        {uint16_t(at + 4), b.instrument},
        {uint16_t(at + 10), b.symbol},
        {uint16_t(at + 20), b.expiry},
        {uint16_t(at + 24), b.strike},
        {uint16_t(at + 28), b.option_type},
        {uint16_t(at + 30), fill(0, 2)},
        {uint16_t(at + 32), "     "},
        {uint16_t(at + 37), fill(0, 3)},
        {uint16_t(at + 40), b.side},
        {uint16_t(at + 42), fill(0, 8)},
        {uint16_t(at + 50), b.quantity + b.quantity},
        {uint16_t(at + 58), b.filled},
        {uint16_t(at + 62), b.price},
        {uint16_t(at + 66), fill(0, 8)},
        {uint16_t(at + 74), b.flags},
        {uint16_t(at + 75), fill(0, 1)},
        {uint16_t(at + 76), b.open_close},
        {uint16_t(at + 78), " "},
        {uint16_t(at + 79), fill(0, 1)},
    };
}

// Expected block for a leg the request does not carry. Token and strike are all 0xFF, the symbol
// is ten blanks, and every other field is zero, including the open/close pair. Only the flags byte
// varies: 0x08 in the entry goldens and 0x00 in the modification golden.
rows block_without_leg(uint16_t at, uint8_t flags) {
    return leg_block(at, {hex("FF FF FF FF"), fill(0, 6), fill(' ', 10), fill(0, 4), hex("FF FF FF FF"), fill(0, 2),
                          fill(0, 2), fill(0, 4), fill(0, 4), fill(0, 4), fill(flags, 1), fill(0, 2)});
}

// ---- Requests and the client they come from.

using field_list = std::vector<std::pair<int, const char *>>;
// Field edits for one leg of a request. leg is compared with compose's 1-based index, so a value
// with no matching leg, such as 3 on a two-leg request, changes nothing.
struct leg_change {
    int leg;  // 1 to 3
    field_list changes;
};

// A request as plain data: body fields plus one field list per repeating-group entry. The same
// object can be composed into either message kind.
struct spread_request {
    field_list body;
    std::vector<field_list> legs;
};

// Applies a list of edits in order. A nullptr value removes the tag and any other value sets it,
// so a later entry for the same tag overrides an earlier one.
void apply(FIX::FieldMap &fields, const field_list &changes) {
    for (const auto &field : changes) {
        if (field.second == nullptr) {
            fields.removeField(field.first);
        } else {
            fields.setField(field.first, field.second);
        }
    }
}

// The request's legs (with their changes) as NoLegs entries, then body and body changes, so a
// change of 555 can contradict the number of entries.
template <typename Group>
void compose(FIX::Message &message, const spread_request &request, const field_list &changes,
             const std::vector<leg_change> &leg_changes) {
    // One group entry is built per listed leg, and that leg's changes are applied after its base
    // fields so they override them.
    for (size_t i = 0; i < request.legs.size(); ++i) {
        Group group;
        apply(group, request.legs[i]);
        for (const leg_change &change : leg_changes) {
            if (change.leg == static_cast<int>(i + 1)) apply(group, change.changes);
        }
        // The entries are added before any body field is set, so a 555 set later by apply replaces
        // the count that adding the groups produced.
        message.addGroup(group);
    }
    apply(message, request.body);
    apply(message, changes);
}

// Futures spread on three legs; MultilegOrdType 1 reads only the first two.
const spread_request kFutureSpread = {
    {{204, "0"}, {1, "ACC1"}, {440, "CLR12345"}, {376, "1111"}, {11, "42"}, {40, "2"}, {59, "3"}, {6008, "1"}},
    {
        {{600, "VELDX"}, {602, "35001"}, {607, "7"}, {609, "FUT"}, {611, "20240125"}, {624, "1"}, {685, "75"},
         {566, "12.34"}},
        {{600, "VELDX"}, {602, "35002"}, {607, "7"}, {609, "FUT"}, {611, "20240229"}, {624, "2"}, {685, "75"},
         {566, "0"}},
        {{600, "VELDX"}, {602, "35003"}, {607, "7"}, {609, "FUT"}, {611, "20240328"}, {624, "1"}, {685, "75"},
         {566, "5"}},
    },
};

// Two-leg order: firm, all or none, an index option and a stock future.
const spread_request kTwoLegOrder = {
    {{204, "1"}, {376, "2.5"}, {11, "43"}, {18, "G"}, {59, "3"}, {6008, "2"}},
    {
        {{600, "BANKVELDX"}, {602, "40001"}, {607, "7"}, {609, "OPT"}, {612, "45000.5"}, {6009, "1"}, {613, "S"},
         {611, "20240125"}, {624, "1"}, {685, "25"}, {566, "101.25"}},
        {{600, "ORVANTIK"}, {602, "500"}, {607, "5"}, {609, "FUT"}, {611, "20240229"}, {624, "2"}, {685, "12"},
         {566, "2500"}},
    },
};

// Three-leg order: two index options and a future.
const spread_request kThreeLegOrder = {
    {{204, "1"}, {376, "0"}, {11, "2000000000"}, {59, "3"}, {6008, "3"}},
    {
        {{600, "VELDX"}, {602, "35001"}, {607, "7"}, {609, "OPT"}, {612, "21000"}, {6009, "0"}, {613, "L"},
         {611, "20240125"}, {624, "2"}, {685, "50"}, {566, "10.05"}},
        {{600, "VELDX"}, {602, "35002"}, {607, "7"}, {609, "OPT"}, {612, "21100"}, {6009, "1"}, {613, "L"},
         {611, "20240125"}, {624, "1"}, {685, "50"}, {566, "20.1"}},
        {{600, "VELDX"}, {602, "35003"}, {607, "7"}, {609, "FUT"}, {611, "20240229"}, {624, "2"}, {685, "50"},
         {566, "21050.75"}},
    },
};

// Spread modification (no CancelRemainingQty).
const spread_request kSpreadModification = {
    {{37, "1200000000012345"}, {204, "0"}, {1, "ACC1"}, {440, "CLR12345"}, {376, "1111"}, {11, "7"}, {40, "2"},
     {59, "0"}, {6000, "20240115-09:15:30"}},
    {
        {{600, "VELDX"}, {602, "35001"}, {607, "7"}, {609, "FUT"}, {611, "20240125"}, {624, "1"}, {685, "10"},
         {6011, "4"}, {566, "12.34"}},
        {{600, "VELDX"}, {602, "35002"}, {607, "7"}, {609, "FUT"}, {611, "20240229"}, {624, "2"}, {685, "20"},
         {6011, "0"}, {566, "3"}},
    },
};

// Returns the session record that every build in this file uses. memset first gives every field
// not named here a value of zero, so the built bytes never depend on leftover memory.
fix_session_info_struct client_record() {
    fix_session_info_struct client;
    std::memset(&client, 0, sizeof client);
    client.user_id = 12345;
    client.branch_id = 7;
    // Copies FIX_MEMBER_ID_SIZE bytes from the literal into the record; the main body expects
    // "M0001" at offset 172.
    std::memcpy(client.member_id, "M0001", FIX_MEMBER_ID_SIZE);
    client.link_index = 0x10000;  // only the low 16 bits travel
    client.fix_nw_handle = 5;
    // The handler fixture installs this same record in its client list, so it is marked ready like
    // a logged-in client.
    client.state = FIX_CLIENT_READY;
    return client;
}

// U1 selects the SpreadMultiLegSingle message and its builder; U2 selects
// SpreadCancelReplaceRequest, which covers both the modification and the cancellation.
enum kind { U1, U2 };

struct built_request {
    // The buffer is prefilled with 0xA5, so a byte the builder never writes shows up as A5 against
    // the goldens instead of passing as an expected zero.
    std::vector<uint8_t> data = std::vector<uint8_t>(FIX_SPREAD_REQUEST_LENGTH, 0xA5);
    std::string error;  // "" when built; else "<kind>: <text>"
};

// Composes the request into the message type of the chosen kind, using that type's own NoLegs
// group class, and returns it by value as a FIX::Message.
FIX::Message message_of(kind k, const spread_request &request, const field_list &changes = {},
                        const std::vector<leg_change> &leg_changes = {}) {
    if (k == U1) {
        FIX42::SpreadMultiLegSingle message;
        compose<FIX42::SpreadMultiLegSingle::NoLegs>(message, request, changes, leg_changes);
        return message;
    }
    FIX42::SpreadCancelReplaceRequest message;
    compose<FIX42::SpreadCancelReplaceRequest::NoLegs>(message, request, changes, leg_changes);
    return message;
}

// Runs the builder matching k on a fresh client record and turns each of the three caught
// exception kinds into a prefixed error text. Any other exception leaves the function, and on a
// refusal data keeps whatever was written before the throw.
built_request build(kind k, const spread_request &request, const field_list &changes = {},
                    const std::vector<leg_change> &leg_changes = {}) {
    FIX::Message message = message_of(k, request, changes, leg_changes);
    built_request out;
    fix_session_info_struct client = client_record();
    try {
        if (k == U1) {
            fixNwInfoBuildSpreadOrderRequest(message, client, out.data.data());
        } else {
            fixNwInfoBuildSpreadCancelReplaceRequest(message, client, out.data.data());
        }
    } catch (const FIX::FieldNotFound &e) {
        // The text shows the tag number, as in "missing: Field not found 204" in the refusal
        // table.
        out.error = "missing: " + FIX::fieldNotFoundText(e);
    } catch (const LogException &e) {
        out.error = std::string("refused: ") + e.what();
    } catch (const FIX::IncorrectDataFormat &e) {
        // Only the tag number is kept, so OrdType "22" gives "format: 40".
        out.error = "format: " + std::to_string(e.field);
    }
    return out;
}

// Header and main body rows that every golden below shares besides the varying fields.
rows main_body(const char *alpha, const char *transcode, const char *request_kind, const block &first,
               const std::string &order_id, const std::string &account, const char *book_type,
               const std::string &last_modified, const char *flags, const std::string &clearing,
               const char *customer_or_firm, int32_t clordid, const std::string &compliance,
               const std::string &price_difference) {
    // Rows for offsets 0 to 243. The first leg's fields sit at 54 to 143, its quantity again as
    // two copies at 128, and the last row is 4 bytes at 240, so leg_block(244, ...) continues the
    // chain directly. Fixed values such as the member id at 172 come from client_record.
    return {
        {0, hex("00 00 30 39")}, {4, fill(0, 4)}, {8, alpha}, {10, hex(transcode)}, {12, fill(0, 26)},
        {38, hex("01 94")}, {40, " "}, {41, fill(0, 5)}, {46, request_kind}, {47, fill(0, 3)}, {50, "    "},
        {54, first.token}, {58, first.instrument}, {64, first.symbol}, {74, first.expiry}, {78, first.strike},
        {82, first.option_type}, {84, fill(0, 2)}, {86, "     "}, {91, "   "}, {94, fill(0, 4)}, {98, order_id},
        {106, account}, {116, hex(book_type)}, {118, first.side}, {120, fill(0, 8)},
        {128, first.quantity + first.quantity}, {136, first.filled}, {140, first.price}, {144, fill(0, 16)},
        {160, last_modified}, {164, hex(flags)}, {166, hex("00 07")}, {168, hex("00 00 30 39")}, {172, "M0001"},
        {177, fill(' ', 24)}, {201, "O"}, {202, clearing}, {214, hex(customer_or_firm)}, {216, hex("00 0A")},
        {218, "U "}, {220, host32(clordid)}, {224, compliance}, {232, fill(0, 8)}, {240, price_difference},
    };
}

// Four zero bytes, expected in price fields that the builder leaves at zero for the given request.
const std::string kNoPrice = fill(0, 4);
// The strike bytes that every future leg expects, whether it sits in the main body or in a block.
const std::string kFutureStrike = hex("FF FF FF FF");

// ---- Golden bytes

TEST(FixSpreadOrderBytes, SpreadEntryIgnoresTheThirdLeg) {
    // kFutureSpread carries three legs, but its MultilegOrdType of 1 makes the builder fill only
    // two. The third block is therefore the all-empty one with flags 0x08.
    built_request r = build(U1, kFutureSpread);
    ASSERT_EQ(r.error, "");
    // The first leg's flags are empty here because its flags go into the main body's two-byte
    // flags field at 164, not into a block.
    const block first = {hex("00 00 88 B9"), "FUTIDX", "VELDX     ", hex("52 E2 FE 80"), kFutureStrike, "XX",
                         hex("00 01"), hex("00 00 00 4B"), fill(0, 4), kNoPrice, ""};
    expect_layout(r.data.data(),
                  main_body("VE", "08 34", " ", first, fill(0, 8), "ACC1      ", "00 01", fill(0, 4), "0A 00",
                            "CLR12345    ", "00 01", 42, hex("40 91 5C 00 00 00 00 00"), hex("00 00 04 D2")) +
                      leg_block(244, {hex("00 00 88 BA"), "FUTIDX", "VELDX     ", hex("53 11 23 00"), kFutureStrike,
                                      "XX", hex("00 02"), hex("00 00 00 4B"), fill(0, 4), kNoPrice, hex("0A")}) +
                      block_without_leg(324, 0x08));
    // The check runs only when get_le32 reads 42 back, that is on a little-endian host, where 42
    // must appear as "2A 00 00 00 ". On other hosts the layout check above already compared
    // host32(42).
    if (get_le32(r.data.data() + 220) == 42) {  // little-endian machine
        EXPECT_EQ(printable(r.data.data() + 220, 4), "2A 00 00 00 ");
    }
}

// The two-leg order fills the main body and the first block; the third block stays empty, as in
// the spread entry.
TEST(FixSpreadOrderBytes, TwoLegEntry) {
    built_request r = build(U1, kTwoLegOrder);
    ASSERT_EQ(r.error, "");
    const block first = {hex("00 00 9C 41"), "OPTIDX", "BANKVELDX ", hex("52 E2 FE 80"), hex("00 44 AA 52"), "CE",
                         hex("00 01"), hex("00 00 00 19"), fill(0, 4), hex("00 00 27 8D"), ""};
    expect_layout(r.data.data(),
                  main_body("BA", "08 36", " ", first, fill(0, 8), fill(' ', 10), "00 02", fill(0, 4), "0B 00",
                            fill(' ', 12), "00 02", 43, hex("40 04 00 00 00 00 00 00"), kNoPrice) +
                      leg_block(244, {hex("00 00 01 F4"), "FUTSTK", "ORVANTIK  ", hex("53 11 23 00"), kFutureStrike,
                                      "XX", hex("00 02"), hex("00 00 00 0C"), fill(0, 4), hex("00 03 D0 90"),
                                      hex("0A")}) +
                      block_without_leg(324, 0x08));
}

// All three legs are present, so both blocks come from real legs and none is the empty block.
TEST(FixSpreadOrderBytes, ThreeLegEntry) {
    built_request r = build(U1, kThreeLegOrder);
    ASSERT_EQ(r.error, "");
    const block first = {hex("00 00 88 B9"), "OPTIDX", "VELDX     ", hex("52 E2 FE 80"), hex("00 20 0B 20"), "PA",
                         hex("00 02"), hex("00 00 00 32"), fill(0, 4), hex("00 00 03 ED"), ""};
    expect_layout(r.data.data(),
                  main_body("VE", "08 38", " ", first, fill(0, 8), fill(' ', 10), "00 01", fill(0, 4), "0A 00",
                            fill(' ', 12), "00 02", 2000000000, fill(0, 8), kNoPrice) +
                      leg_block(244, {hex("00 00 88 BA"), "OPTIDX", "VELDX     ", hex("52 E2 FE 80"),
                                      hex("00 20 32 30"), "CA", hex("00 01"), hex("00 00 00 32"), fill(0, 4),
                                      hex("00 00 07 DA"), hex("0A")}) +
                      leg_block(324, {hex("00 00 88 BB"), "FUTIDX", "VELDX     ", hex("53 11 23 00"), kFutureStrike,
                                      "XX", hex("00 02"), hex("00 00 00 32"), fill(0, 4), hex("00 20 1E F3"),
                                      hex("0A")}));
}

// The modification's main body differs from an entry's in several places. Its request kind is "T",
// its order id comes from tag 37 and the last-modified bytes at 160 from tag 6000. Its quantities
// are net of LegCumQty: the first leg's 685=10 and 6011=4 give 6 at both 128 and 132, with 4
// filled at 136.
TEST(FixSpreadOrderBytes, SpreadModification) {
    built_request r = build(U2, kSpreadModification);
    ASSERT_EQ(r.error, "");
    const block first = {hex("00 00 88 B9"), "FUTIDX", "VELDX     ", hex("52 E2 FE 80"), kFutureStrike, "XX",
                         hex("00 01"), hex("00 00 00 06"), hex("00 00 00 04"), kNoPrice, ""};
    expect_layout(r.data.data(),
                  main_body("VE", "08 46", "T", first, hex("43 11 0D 93 16 EC C0 E4"), "ACC1      ", "00 01",
                            hex("52 D6 9F 0A"), "08 10", "CLR12345    ", "00 01", 7, hex("40 91 5C 00 00 00 00 00"),
                            hex("00 00 04 D2")) +
                      leg_block(244, {hex("00 00 88 BA"), "FUTIDX", "VELDX     ", hex("53 11 23 00"), kFutureStrike,
                                      "XX", hex("00 02"), hex("00 00 00 14"), fill(0, 4), hex("00 00 01 2C"),
                                      hex("08")}) +
                      block_without_leg(324, 0x00));
}

// A cancellation is the modification without quantities, modified flag and LegOrderQty.
TEST(FixSpreadOrderBytes, SpreadCancellationDiffersFromTheModificationOnlyThere) {
    // Both requests come from the same base, so any byte outside the changed rows must match.
    built_request mod = build(U2, kSpreadModification);
    // A cancellation sets 6013 to Y and removes LegOrderQty from both legs.
    built_request cancel =
        build(U2, kSpreadModification, {{6013, "Y"}}, {{1, {{685, nullptr}}}, {2, {{685, nullptr}}}});
    ASSERT_EQ(cancel.error, "");
    ASSERT_EQ(mod.error, "");
    // These are the transcode at 10, both copies of the first leg's quantity at 128, the second
    // flags byte at 165, and the second leg's quantity pair at 244 + 50 = 294.
    const rows changed = {{10, hex("08 3A")}, {128, fill(0, 8)}, {165, fill(0, 1)}, {294, fill(0, 8)}};
    for (const byte_row &row : changed) {
        EXPECT_EQ(printable(cancel.data.data() + row.offset, row.bytes.size()), printable(row.bytes))
            << "at offset " << row.offset;
        // Patching the modification with the cancellation's expected bytes turns the whole-buffer
        // comparison below into proof that nothing else differs.
        std::memcpy(mod.data.data() + row.offset, row.bytes.data(), row.bytes.size());
    }
    EXPECT_EQ(printable(cancel.data.data(), FIX_SPREAD_REQUEST_LENGTH),
              printable(mod.data.data(), FIX_SPREAD_REQUEST_LENGTH));
    // The first leg's 6011=4 still reaches the filled field, even though the quantities are
    // zeroed.
    EXPECT_EQ(get_be32(cancel.data.data() + 136), 4u);  // the filled quantity stays
}

// ---- Accepted variants: the bytes a change of one or two fields moves.

struct variant_case {
    const char *name;
    kind k;
    const spread_request *base;
    field_list changes;
    std::vector<leg_change> leg_changes;
    // Only the bytes from offset for bytes.size() are compared; the rest of the request is not
    // checked in these cases.
    uint16_t offset;
    std::string bytes;
};

// Each case changes one or two fields of a base request, builds it, and checks only the slice that
// the change should move. For example, "2100 on two legs" sets 555=2 on the three-leg spread and
// expects the third block's token at 324 to be all 0xFF.
TEST(FixSpreadOrderBytes, AcceptedVariants) {
    // Offsets follow the layouts above: 8 is the first leg's two-character symbol prefix, 254 =
    // 244 + 10 is the second leg's symbol in its block, and 306 = 244 + 62 is the second leg's
    // price.
    const variant_case cases[] = {
        {"2100 without TimeInForce: day flags only", U1, &kFutureSpread, {{59, nullptr}}, {}, 164, hex("08")},
        {"2100 with TimeInForce 0", U1, &kFutureSpread, {{59, "0"}}, {}, 318, hex("08")},
        {"2100 on two legs", U1, &kFutureSpread, {{555, "2"}}, {}, 324, hex("FF FF FF FF")},
        {"firm: accounts blank without Account", U1, &kFutureSpread, {{204, "1"}, {1, nullptr}, {440, nullptr}}, {},
         202, fill(' ', 12) + hex("00 02")},
        {"ExecInst read by its first letter", U1, &kFutureSpread, {{18, "GX"}}, {}, 164, hex("0B")},
        {"one-letter LegSymbol: blank-padded, alpha char too", U1, &kFutureSpread, {}, {{1, {{600, "A"}}}}, 8,
         "A "},
        {"one-letter LegSymbol in a block", U1, &kFutureSpread, {}, {{2, {{600, "B"}}}}, 254, "B         "},
        {"LegOrderQty with a zero fraction", U1, &kFutureSpread, {}, {{1, {{685, "12.000"}}}}, 128,
         hex("00 00 00 0C 00 00 00 0C")},
        {"negative LegPrice accepted", U1, &kTwoLegOrder, {}, {{1, {{566, "-1.5"}}}}, 140, hex("FF FF FF 6A")},
        {"negative ClOrdID passes", U1, &kFutureSpread, {{11, "-5"}}, {}, 220, host32(-5)},
        {"ComplianceID as a decimal number", U1, &kFutureSpread, {{376, "-2.5"}}, {}, 224,
         hex("C0 04 00 00 00 00 00 00")},
        {"stock option put, European", U1, &kTwoLegOrder, {}, {{2, {{609, "OPT"}, {612, "2500"}, {6009, "0"},
                                                                     {613, "S"}}}},
         248, "OPTSTKORVANTIK  " + hex("53 11 23 00 00 03 D0 90") + "PE"},
        {"modification: LegOrderQty - LegCumQty", U2, &kSpreadModification, {},
         {{1, {{685, "10.0"}, {6011, "4."}}}}, 128, hex("00 00 00 06 00 00 00 06 00 00 00 04")},
        {"modification: CancelRemainingQty N", U2, &kSpreadModification, {{6013, "N"}}, {}, 10, hex("08 46")},
        {"modification: ExecInst and TimeInForce 3", U2, &kSpreadModification, {{18, "G"}, {59, "3"}}, {}, 164,
         hex("0B 10")},
        {"modification: second leg's price not checked", U2, &kSpreadModification, {}, {{2, {{566, "0.5"}}}}, 306,
         hex("00 00 00 32")},
        {"modification: unparsable 6000 gives its offset", U2, &kSpreadModification,
         {{6000, "00000000-00:00:00"}}, {}, 160, hex("ED 31 A7 58")},
        {"cancellation: LegOrderQty not read", U2, &kSpreadModification, {{6013, "Y"}},
         {{1, {{685, "0"}}}, {2, {{685, "x"}}}}, 128, fill(0, 8)},
    };
    // The ASSERT stops the whole test at the first case the builder refuses, naming that case.
    for (const variant_case &c : cases) {
        built_request r = build(c.k, *c.base, c.changes, c.leg_changes);
        ASSERT_EQ(r.error, "") << c.name;
        EXPECT_EQ(printable(r.data.data() + c.offset, c.bytes.size()), printable(c.bytes)) << c.name;
    }
}

// ---- Refusals: the first failed step decides.

struct refusal_case {
    kind k;
    const spread_request *base;
    field_list changes;
    std::vector<leg_change> leg_changes;
    // The empty string means the request must be accepted; otherwise this is the prefixed text
    // that build produces.
    const char *error;
};

// Each case compares only build's error string. Because the first failing check decides, cases
// that break two fields at once pin down the order of the checks, such as TimeInForce before
// LegSide, or LegSide before MultilegOrdType.
TEST(FixSpreadOrderChecks, RefusalsCarryTheirTexts) {
    const spread_request *spread = &kFutureSpread;
    const spread_request *two = &kTwoLegOrder;
    const spread_request *mod = &kSpreadModification;
    // Some cases expect acceptance, shown by "". For example, the leg-2 price of 0.5 is refused
    // under MultilegOrdType 1 but accepted under 2, and the modification does not read 6008 at
    // all.
    const refusal_case cases[] = {
        {U1, spread, {{204, "2"}}, {}, "refused: CustomerOrFirm is Invalid"},
        {U1, spread, {{204, nullptr}}, {}, "missing: Field not found 204"},
        {U1, spread, {{1, nullptr}}, {}, "missing: Field not found 1"},
        {U1, spread, {{440, nullptr}}, {}, "missing: Field not found 440"},
        {U1, spread, {{1, "ABCDEFGHIJK"}}, {}, "refused: Invalid Length for field id 1"},
        {U1, spread, {{440, "1234567890123"}}, {}, "refused: Invalid Length for field id 440"},
        {U1, spread, {{376, nullptr}}, {}, "missing: Field not found 376"},
        {U1, spread, {{11, "2000000001"}}, {}, "refused: Invalid value for field id 11"},
        {U1, spread, {{11, "-3000000000"}}, {}, "refused: Invalid value for field id 11"},
        {U1, spread, {{11, nullptr}}, {}, "missing: Field not found 11"},
        {U1, spread, {{18, "A"}}, {}, "refused: ExecInst is Invalid"},
        {U1, spread, {{40, "1"}}, {}, "refused: OrdType is Invalid"},
        {U1, spread, {{59, "1"}}, {}, "refused: TimeInForce is Invalid"},
        {U1, spread, {{555, "4"}}, {}, "refused: Nolegs is Invalid"},
        {U1, spread, {{555, "1"}}, {}, "refused: Nolegs is Invalid"},
        {U1, spread, {{6008, "4"}}, {}, "refused: MultilegOrdType is Invalid"},
        {U1, spread, {{6008, nullptr}}, {}, "missing: Field not found 6008"},
        {U1, spread, {}, {{2, {{566, "0.5"}}}}, "refused: Invalid value for field id 566"},
        {U1, spread, {{6008, "2"}}, {{2, {{566, "0.5"}}}}, ""},
        {U1, two, {{59, nullptr}}, {}, "refused: TimeInForce is Invalid"},
        {U1, two, {{59, "0"}, {6008, "3"}}, {}, "refused: TimeInForce is Invalid"},
        // Three legs asked for, two present.
        {U1, two, {{6008, "3"}}, {}, "missing: Field not found 555"},
        // The order fields come before the legs, NoLegs before MultilegOrdType.
        {U1, spread, {{59, "1"}}, {{1, {{624, "3"}}}}, "refused: TimeInForce is Invalid"},
        {U1, spread, {{6008, "9"}}, {{1, {{624, "3"}}}}, "refused: LegSide is Invalid"},
        {U1, spread, {}, {{1, {{600, nullptr}}}}, "missing: Field not found 600"},
        {U1, spread, {}, {{1, {{600, "ABCDEFGHIJK"}}}}, "refused: Invalid Length for field id 600"},
        {U1, spread, {}, {{1, {{602, "0"}}}}, "refused: Invalid value for field id 602"},
        {U1, spread, {}, {{2, {{602, "4294967297"}}}}, "refused: Invalid value for field id 602"},
        {U1, spread, {}, {{1, {{607, "6"}}}}, "refused: LegProduct is Invalid"},
        {U1, spread, {}, {{1, {{609, "FUTX"}}}}, "refused: SecurityType is Invalid"},
        {U1, spread, {}, {{2, {{609, "FUTX"}}}}, "refused: LegSecurityType is Invalid"},
        {U1, two, {}, {{1, {{612, "9999999.99"}}}}, "refused: Invalid value for field id 612"},
        {U1, two, {}, {{1, {{612, nullptr}}}}, "missing: Field not found 612"},
        {U1, two, {}, {{1, {{6009, "2"}}}}, "refused: PutOrCall is Invalid"},
        {U1, two, {}, {{1, {{613, "X"}}}}, "refused: LegOptAttribute is Invalid"},
        {U1, spread, {}, {{1, {{611, "2024012"}}}}, "refused: Invalid Length for field id 611"},
        {U1, spread, {}, {{1, {{611, "20241325"}}}}, "refused: Invalid value for field id 611"},
        {U1, spread, {}, {{2, {{611, "2024-1-2"}}}}, "refused: Invalid value for field id 611"},
        {U1, spread, {}, {{1, {{624, "3"}}}}, "refused: LegSide is Invalid"},
        {U1, spread, {}, {{1, {{685, "0"}}}}, "refused: Invalid value for field id 685"},
        {U1, spread, {}, {{1, {{685, "999999999"}}}}, "refused: Invalid value for field id 685"},
        {U1, spread, {}, {{1, {{566, "9999999.99"}}}}, "refused: Invalid value for field id 566"},
        {U1, spread, {}, {{1, {{566, nullptr}}}}, "missing: Field not found 566"},
        // Values the exchange would get as something else.
        {U1, spread, {}, {{1, {{566, "12.345"}}}}, "refused: Invalid value for field id 566"},
        {U1, two, {}, {{1, {{612, "45000.505"}}}}, "refused: Invalid value for field id 612"},
        {U1, spread, {}, {{2, {{685, "75.9"}}}}, "refused: Invalid value for field id 685"},
        {U1, spread, {}, {{2, {{611, "20260230"}}}}, "refused: Invalid value for field id 611"},
        {U1, spread, {}, {{1, {{611, "20480131"}}}}, "refused: Invalid value for field id 611"},
        {U1, spread, {{11, "ABC123"}}, {}, "refused: Invalid value for field id 11"},
        {U1, spread, {{11, "ORD-1"}}, {}, "refused: Invalid value for field id 11"},
        {U2, mod, {}, {{1, {{6011, "4.5"}}}}, "refused: Invalid value for field id 6011"},
        {U2, mod, {}, {{2, {{685, "20.5"}}}}, "refused: Invalid value for field id 685"},
        {U1, spread, {{40, "22"}}, {}, "format: 40"},
        {U1, spread, {{204, "x"}}, {}, "format: 204"},
        {U1, spread, {}, {{1, {{685, "1e3"}}}}, "format: 685"},
        {U2, mod, {{37, nullptr}}, {}, "missing: Field not found 37"},
        {U2, mod, {{37, "ABC"}}, {}, "refused: Invalid value for field id 37"},
        {U2, mod, {{37, "1000000000000059.7"}}, {}, "refused: Invalid value for field id 37"},
        {U1, spread, {{376, "abc"}}, {}, "refused: Invalid value for field id 376"},
        {U2, mod, {{376, "12abc"}}, {}, "refused: Invalid value for field id 376"},
        {U2, mod, {{6000, "20480118-21:44:08"}}, {}, "refused: Invalid value for field id 6000"},
        {U2, mod, {{6013, "X"}}, {}, "refused: CancelRemainingQty is Invalid"},
        {U2, mod, {{555, "3"}}, {}, "refused: Nolegs is Invalid"},
        {U2, mod, {}, {{1, {{685, "4"}}}}, "refused: LegOrderQty lesser than LegCumQty"},
        {U2, mod, {}, {{2, {{6011, "30"}}}}, "refused: LegOrderQty lesser than LegCumQty"},
        {U2, mod, {}, {{1, {{6011, "999999999"}}}}, "refused: Invalid value for field id 6011"},
        {U2, mod, {}, {{1, {{6011, "-1"}}}}, "refused: Invalid value for field id 6011"},
        {U2, mod, {}, {{1, {{6011, nullptr}}}}, "missing: Field not found 6011"},
        {U2, mod, {}, {{1, {{685, nullptr}}}}, "missing: Field not found 685"},
        {U2, mod, {{6000, nullptr}}, {}, "missing: Field not found 6000"},
        {U2, mod, {{6008, "9"}}, {}, ""},  // MultilegOrdType is not read
    };
    // Builds a readable list of the case's edits for the failure message, such as "204=2 " or
    // "leg1:600=(absent) ", because the cases have no names.
    for (const refusal_case &c : cases) {
        std::string shown;
        for (const auto &change : c.changes) {
            shown += std::to_string(change.first) + "=" + (change.second ? change.second : "(absent)") + " ";
        }
        for (const leg_change &leg : c.leg_changes) {
            for (const auto &change : leg.changes) {
                shown += "leg" + std::to_string(leg.leg) + ":" + std::to_string(change.first) + "=" +
                         (change.second ? change.second : "(absent)") + " ";
            }
        }
        // A new message is composed and built for every case, so no state carries over from one
        // case to the next.
        EXPECT_EQ(build(c.k, *c.base, c.changes, c.leg_changes).error, c.error) << shown;
    }
}

// ---- Leg readers and handlers: the application object with one registered engine session.

using fix_nw_info_test::FixNwInfoFixture;
using fix_nw_info_test::kClients;

// Opens an engine session for the client, installs client_record at slot kSlot in the client list,
// and points current_session_index at that slot, so the handlers find a ready record for incoming
// messages.
class FixSpreadHandlers : public FixNwInfoFixture {
protected:
    // Queued messages carry this slot offset by kClients, and the log lines name it as session
    // index 1.
    static constexpr uint16_t kSlot = 1;
    // Passed to open and to sessionId; the unknown-session log shows it as the session target.
    const std::string client = "12345,M0001,7";

    // The base fixture's SetUp must run first, because it provides fix and the session support
    // that open uses.
    void SetUp() override {
        FixNwInfoFixture::SetUp();
        session = open(client);
        fix->fix_client_list->fix_session_info[kSlot] = client_record();
        fix->current_session_index = kSlot;
    }

    // Wraps a composed request in the concrete message type and sets MsgType and MsgSeqNum in the
    // header. Each reject's RefMsgType and RefSeqNum can then be checked against them.
    template <typename Request>
    Request request(kind k, const spread_request &base, int seq, const field_list &changes = {},
                    const std::vector<leg_change> &leg_changes = {}) {
        Request message(message_of(k, base, changes, leg_changes));
        message.getHeader().setField(FIX::MsgType(k == U1 ? "U1" : "U2"));
        message.getHeader().setField(FIX::MsgSeqNum(seq));
        return message;
    }

    // The session opened in SetUp; sent(session) returns the replies that the handlers wrote to
    // it.
    FIX::Session *session = nullptr;
};

// The leg readers write one leg at offset 0 of the given area and return a status code. An
// unsupported leg count gives KI_INCOMPLETE and a log line rather than an exception.
TEST_F(FixSpreadHandlers, LegReadersWriteOneLegAndRefuseLegFour) {
    FIX42::SpreadMultiLegSingle u1 = request<FIX42::SpreadMultiLegSingle>(U1, kThreeLegOrder, 1);
    // The area is only one leg long, enough for the block layout used by leg_block.
    std::vector<uint8_t> area(SPREAD_LEG_SIZE, 0);
    // Leg 3 of the three-leg order is written at the start of the area: token through option type
    // in the first 30 bytes, price at 62 and open/close at 76, the same offsets as inside a
    // request block.
    EXPECT_EQ(fix->fixNwInfoGetSpreadMultiLegInfo(&u1, area.data(), 3), KI_SUCCESS);
    EXPECT_EQ(printable(area.data(), 30), printable(hex("00 00 88 BB") + "FUTIDXVELDX     " +
                                                    hex("53 11 23 00 00 00 00 00") + "XX"));
    EXPECT_EQ(printable(area.data() + 62, 4), printable(hex("00 20 1E F3")));
    EXPECT_EQ(printable(area.data() + 76, 2), printable("OU"));

    FIX42::SpreadCancelReplaceRequest u2 = request<FIX42::SpreadCancelReplaceRequest>(U2, kSpreadModification, 2);
    // Leg 1 of the modification is written into a whole request buffer, where it fills the main
    // body's first-leg fields. With the cancellation flag 'Y', the quantity at 128 stays zero
    // while the filled 4 is still written.
    std::vector<uint8_t> whole(FIX_SPREAD_REQUEST_LENGTH, 0);
    EXPECT_EQ(fix->fixNwInfoGetSpreadCancelReplaceLegInfo(&u2, whole.data(), 1, 'Y'), KI_SUCCESS);
    EXPECT_EQ(printable(whole.data() + 8, 2), printable("VE"));
    EXPECT_EQ(get_be32(whole.data() + 128), 0u);
    EXPECT_EQ(get_be32(whole.data() + 136), 4u);
    // The modification has only two legs, so asking for leg 3 raises FieldNotFound from the group
    // lookup instead of returning a status.
    EXPECT_THROW(fix->fixNwInfoGetSpreadCancelReplaceLegInfo(&u2, area.data(), 3, 'N'), FIX::FieldNotFound);

    // Both readers refuse leg 4 with the same status and log the count they were given.
    EXPECT_EQ(fix->fixNwInfoGetSpreadMultiLegInfo(&u1, area.data(), 4), KI_INCOMPLETE);
    EXPECT_EQ(fix->fixNwInfoGetSpreadCancelReplaceLegInfo(&u2, area.data(), 4, 'N'), KI_INCOMPLETE);
    EXPECT_TRUE(logged("Invalid value for leg_count [4]"));
}

// Valid entry and modification requests go only to the user session queue, byte for byte as build
// produces them with the same client record, and no reply goes back to the client.
TEST_F(FixSpreadHandlers, QueuesBothKindsForTheUserSessionModule) {
    fix->onMessage(request<FIX42::SpreadMultiLegSingle>(U1, kThreeLegOrder, 3), sessionId(client));
    fix->onMessage(request<FIX42::SpreadCancelReplaceRequest>(U2, kSpreadModification, 4), sessionId(client));
    // drain takes the queued messages out, and the test destroys each one after checking it.
    std::vector<message_struct *> queued = drain(userSessionQueue());
    ASSERT_EQ(queued.size(), 2u);
    const built_request expected[] = {build(U1, kThreeLegOrder), build(U2, kSpreadModification)};
    for (size_t i = 0; i < 2; ++i) {
        message_struct *m = queued[i];
        EXPECT_EQ(m->tag, NORMAL_MESSAGE);
        EXPECT_EQ(m->message_type, 1);
        EXPECT_EQ(m->tws_index, kClients + kSlot);
        // client_record's link_index is 0x10000, whose low 16 bits are zero.
        EXPECT_EQ(m->link_index, 0);
        EXPECT_EQ(m->tws_nw_handle, 5);
        EXPECT_EQ(m->buffer_length, FIX_SPREAD_REQUEST_LENGTH);
        EXPECT_EQ(printable(m->data, FIX_SPREAD_REQUEST_LENGTH),
                  printable(expected[i].data.data(), FIX_SPREAD_REQUEST_LENGTH));
        message_destroy(m);
    }
    // A successful request sends nothing back and leaves reset_flag untouched.
    EXPECT_TRUE(sent(session).empty());
    EXPECT_EQ(reset_flag.load(), 0);
    const std::vector<std::string> lines = messages();
    // Each handler logs its own line naming the session index and network handle from the record.
    for (const char *text :
         {"Sending spreadMultiLegSingle message of session index[1] and Fix Nw handle [5] to User Session Module",
          "Sending spreadCancelReplaceRequest message of session index[1] and Fix Nw handle [5] to User Session "
          "Module"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), text), lines.end()) << text;
    }
}

// Refusals from the request checks become one business reject per request with nothing queued.
// Missing fields give reason "5" and other refusals reason "0", with the refusal text as Text.
// Malformed values escape the handler as IncorrectDataFormat and get no reply from it.
TEST_F(FixSpreadHandlers, RejectsByKindOfFailure) {
    struct reject_case {
        kind k;
        const spread_request *base;
        field_list changes;
        std::vector<leg_change> leg_changes;
        // text is compared with the reply's Text field whenever reason is not null.
        const char *reason;  // null: no reply at all
        const char *text;
    };
    const reject_case cases[] = {
        {U1, &kTwoLegOrder, {{6008, "3"}}, {}, "5", "Field not found 555"},
        {U1, &kFutureSpread, {{204, "0"}, {440, nullptr}}, {}, "5", "Field not found 440"},
        {U1, &kFutureSpread, {}, {{2, {{566, "0.5"}}}}, "0", "Invalid value for field id 566"},
        {U2, &kSpreadModification, {{555, "3"}}, {}, "0", "Nolegs is Invalid"},
        {U2, &kSpreadModification, {}, {{1, {{685, "4"}}}}, "0", "LegOrderQty lesser than LegCumQty"},
        {U1, &kFutureSpread, {{40, "22"}}, {}, nullptr, nullptr},
        {U2, &kSpreadModification, {{204, "x"}}, {}, nullptr, nullptr},
    };
    // seq is incremented before each case, so the first request carries 31, and RefSeqNum ties
    // each reply to its own case.
    int seq = 30;
    for (const reject_case &c : cases) {
        ++seq;
        // The lambda dispatches to onMessage with the concrete message type of the case's kind, so
        // the thrown-or-not checks below can share one call.
        const auto handle = [&] {
            if (c.k == U1) {
                fix->onMessage(
                    request<FIX42::SpreadMultiLegSingle>(U1, *c.base, seq, c.changes, c.leg_changes),
                    sessionId(client));
            } else {
                fix->onMessage(
                    request<FIX42::SpreadCancelReplaceRequest>(U2, *c.base, seq, c.changes, c.leg_changes),
                    sessionId(client));
            }
        };
        // A malformed value is the engine's to answer (a session-level Reject naming the tag).
        if (c.reason == nullptr) {
            // The exception leaves onMessage itself, so this case is checked only for the throw,
            // followed by an empty queue and no reply.
            EXPECT_THROW(handle(), FIX::IncorrectDataFormat) << seq;
        } else {
            handle();
        }
        // No case here may reach the user session queue, whatever kind of reply it gets.
        EXPECT_TRUE(drain(userSessionQueue()).empty()) << seq;
        std::vector<FIX::Message> replies = sent(session);
        if (c.reason == nullptr) {
            EXPECT_TRUE(replies.empty()) << seq;
            continue;
        }
        // Exactly one reply per refused case, so a handler that answered twice or also queued the
        // request would fail here.
        ASSERT_EQ(replies.size(), 1u) << seq;
        const FIX::Message &reply = replies[0];
        EXPECT_EQ(reply.getHeader().getField(FIX::FIELD::MsgType), "j") << seq;
        EXPECT_EQ(reply.getField(FIX::FIELD::BusinessRejectReason), c.reason) << seq;
        EXPECT_EQ(reply.getField(FIX::FIELD::Text), c.text) << seq;
        EXPECT_EQ(reply.getField(FIX::FIELD::RefMsgType), c.k == U1 ? "U1" : "U2") << seq;
        EXPECT_EQ(reply.getField(FIX::FIELD::RefSeqNum), std::to_string(seq)) << seq;
    }
    EXPECT_EQ(reset_flag.load(), 0);
}

// A stop flag raised since fromApp admitted the request under its lock changes nothing: queued
// or refused as usual, never dropped in silence.
TEST_F(FixSpreadHandlers, StopFlagRaisedSinceAdmissionAndUnknownSession) {
    // The flag is raised before any of the three requests arrive; the two valid ones must still be
    // queued and the invalid one refused.
    reset_flag.store(1);
    fix->onMessage(request<FIX42::SpreadMultiLegSingle>(U1, kFutureSpread, 5), sessionId(client));
    fix->onMessage(request<FIX42::SpreadCancelReplaceRequest>(U2, kSpreadModification, 6), sessionId(client));
    // 555=3 on the two-leg modification is refused with "Nolegs is Invalid", so a reject is the
    // only trace of this request.
    fix->onMessage(request<FIX42::SpreadCancelReplaceRequest>(U2, kSpreadModification, 7, {{555, "3"}}),
                   sessionId(client));
    std::vector<message_struct *> queued = drain(userSessionQueue());
    // Only the two valid requests are queued, in arrival order, with the same bytes as builds that
    // used no stop flag.
    ASSERT_EQ(queued.size(), 2u);
    const built_request expected[] = {build(U1, kFutureSpread), build(U2, kSpreadModification)};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(printable(queued[i]->data, FIX_SPREAD_REQUEST_LENGTH),
                  printable(expected[i].data.data(), FIX_SPREAD_REQUEST_LENGTH));
        message_destroy(queued[i]);
    }
    std::vector<FIX::Message> refused = sent(session);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].getHeader().getField(FIX::FIELD::MsgType), "j");
    EXPECT_EQ(refused[0].getField(FIX::FIELD::RefSeqNum), "7");

    reset_flag.store(0);
    // With no current session index, the handler cannot find a client record. It answers with
    // MsgType "5" and the text "Session Not Found" and queues nothing.
    fix->current_session_index = FIX_NO_SESSION_INDEX;
    fix->onMessage(request<FIX42::SpreadCancelReplaceRequest>(U2, kSpreadModification, 8), sessionId(client));
    EXPECT_TRUE(drain(userSessionQueue()).empty());
    std::vector<FIX::Message> replies = sent(session);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].getHeader().getField(FIX::FIELD::MsgType), "5");
    EXPECT_EQ(replies[0].getField(FIX::FIELD::Text), "Session Not Found");
    // The log line names the full session id and the kind of message that was not processed.
    EXPECT_TRUE(logged("Session id [FIX.4.2:ZEM->12345,M0001,7] not found in the fix_client_list.Hence not "
                       "processing the SpreadCancelReplaceRequest message"));
}

}  // namespace
