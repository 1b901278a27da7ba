// Message forms of the peers against golden bytes taken by hand from the layouts: client requests
// trimmed for the host link, host answers untrimmed for the client, and the header form.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "peer_market.h"
#include "peer_messages.h"
#include "peer_test_support.h"

namespace {

// A missing market marks the test as failed, yet the null pointer still reaches the caller.
const peer_market_struct *market(int type, int width) {
    const peer_market_struct *m = peer_market_get(type, width);
    EXPECT_NE(m, nullptr);
    return m;
}

// An order with a value in every field that travels: trader 01 02 03 04 (01 02 with 2-byte ids),
// reference A1 B2 C3 D4, volume 11 22 33 44, price 55 66 77 88, order number 1234.0.
std::vector<uint8_t> order(const peer_market_struct *m, uint16_t transcode) {
    // Value-initialising the order leaves every field not set below at zero.
    peer_order_struct o{};
    o.transcode = transcode;
    // The trader id matches the market's id width, so the golden bytes are 0102 for 2-byte ids and
    // 01020304 for 4-byte ids.
    o.user_id = m->user_id_size == 2 ? 0x0102 : 0x01020304;
    o.reference = 0xA1B2C3D4;
    // Entry requests carry order number 0.0, while every other transcode carries 1234.0, whose
    // big-endian double bytes are ORDER_NUMBER.
    o.order_number = transcode == TC_ORDER_ENTRY_IN ? 0.0 : 1234.0;
    o.buy_sell = 1;
    o.volume = 0x11223344;
    o.price = 0x55667788;
    o.security_id = 35001;
    o.symbol = "ACMEIDX";
    o.broker_id = "BRK01";
    o.branch_id = 1;
    std::vector<uint8_t> out(1024);
    // The builder returns the bytes it wrote, and the vector is cut to that length.
    out.resize(peer_build_order(m, out.data(), &o));
    return out;
}

// Trimming takes the client's untrimmed bytes to the host form. A negative result becomes an empty
// vector, which then fails the length check in expect_fields.
std::vector<uint8_t> trim(const peer_market_struct *m, const std::vector<uint8_t> &untrimmed) {
    std::vector<uint8_t> out(2048);
    const int n = peer_trim(m, untrimmed.data(), static_cast<int>(untrimmed.size()), out.data(), 2048);
    out.resize(n < 0 ? 0 : n);
    return out;
}

// Untrimming is the reverse direction, from host bytes to the client's untrimmed form, with the
// same handling of a negative result.
std::vector<uint8_t> untrim(const peer_market_struct *m, const std::vector<uint8_t> &trimmed) {
    std::vector<uint8_t> out(2048);
    const int n = peer_untrim(m, trimmed.data(), static_cast<int>(trimmed.size()), out.data(), 2048);
    out.resize(n < 0 ? 0 : n);
    return out;
}

// The golden values are big-endian and reused at whatever offset each layout gives them.
const std::vector<uint8_t> ORDER_NUMBER = hex("4093480000000000");  // 1234.0
const std::vector<uint8_t> REFERENCE = hex("A1B2C3D4");
const std::vector<uint8_t> VOLUME = hex("11223344");
const std::vector<uint8_t> PRICE = hex("55667788");
const std::vector<uint8_t> BOOK_TYPE_1 = hex("0001");

// A golden_field is one run of expected bytes at its offset within a message.
struct golden_field {
    size_t offset;
    std::vector<uint8_t> bytes;
};

void expect_fields(const std::vector<uint8_t> &message, size_t length, const std::vector<golden_field> &fields,
                   const char *what) {
    // ASSERT returns from this helper on a wrong length, so no slice below reads past a short
    // message.
    ASSERT_EQ(message.size(), length) << what;
    for (const auto &f : fields) {
        EXPECT_EQ(slice(message, f.offset, f.bytes.size()), f.bytes) << what << " at " << f.offset;
    }
}

// Blank runs are what the trimmed layouts hold where an alphanumeric field has no value.
std::vector<uint8_t> spaces(size_t n) { return std::vector<uint8_t>(n, ' '); }

// In each compact form the transcode is the request's own plus 18000: 2000 becomes 0x4E20 = 20000,
// 2040 becomes 0x4E48 = 20040 and 2070 becomes 0x4E66 = 20070.
TEST(PeerMarket, OrderRequestsTrimToTheirCompactLayouts) {
    const auto *fo = market(PEER_MARKET_FO, 4);
    const auto *cm = market(PEER_MARKET_CM, 4);
    const auto *slbm = market(PEER_MARKET_SLBM, 4);
    const auto *rdm = market(PEER_MARKET_RDM, 2);
    const auto trader4 = hex("01020304");
    const auto trader2 = hex("0102");
    // The FO entry form is 158 bytes and carries the trader id twice, at 2 and at 72.
    expect_fields(trim(fo, order(fo, 2000)), 158,
                  {{0, hex("4E20")}, {2, trader4}, {48, BOOK_TYPE_1}, {50, hex("0001")}, {56, VOLUME}, {60, PRICE},
                   {72, trader4}, {97, spaces(1)}, {98, REFERENCE}, {126, spaces(32)}},
                  "FO 2000");
    expect_fields(trim(fo, order(fo, 2040)), 186,
                  {{0, hex("4E48")}, {2, trader4}, {7, spaces(1)}, {38, ORDER_NUMBER}, {56, BOOK_TYPE_1},
                   {72, VOLUME}, {80, PRICE}, {125, spaces(1)}, {126, REFERENCE}, {154, spaces(32)}},
                  "FO 2040");
    expect_fields(trim(cm, order(cm, 2000)), 136,
                  {{0, hex("4E20")}, {2, trader4}, {28, BOOK_TYPE_1}, {30, hex("0001")}, {36, VOLUME}, {40, PRICE},
                   {52, trader4}, {84, REFERENCE}, {104, spaces(32)}},
                  "CM 2000");
    expect_fields(trim(cm, order(cm, 2070)), 180,
                  {{0, hex("4E66")}, {6, trader4}, {36, ORDER_NUMBER}, {54, BOOK_TYPE_1}, {70, VOLUME}, {78, PRICE},
                   {90, hex("08")}, {128, REFERENCE}, {148, spaces(32)}},
                  "CM 2070");
    // For SLBM only the transcode, the book type and the reference are pinned.
    expect_fields(trim(slbm, order(slbm, 2000)), 92, {{0, hex("4E20")}, {28, BOOK_TYPE_1}, {88, REFERENCE}},
                  "SLBM 2000");
    // With 2-byte ids the RDM entry form is 106 bytes, and fields such as volume sit 2 bytes
    // earlier than in FO (54 against 56).
    expect_fields(trim(rdm, order(rdm, 2000)), 106,
                  {{0, hex("4E20")}, {2, trader2}, {46, BOOK_TYPE_1}, {54, VOLUME}, {58, PRICE}, {70, trader2},
                   {93, spaces(1)}, {94, REFERENCE}},
                  "RDM 2000");
    expect_fields(trim(rdm, order(rdm, 2070)), 134,
                  {{0, hex("4E66")}, {2, trader2}, {36, ORDER_NUMBER}, {54, BOOK_TYPE_1}, {121, spaces(1)},
                   {122, REFERENCE}},
                  "RDM 2070");
}

// The four untrimmed bytes at 124 feed the flag byte at trimmed offset 90.
TEST(PeerMarket, CmFlagByteTakesBitsFromTheDisclosedRemainder) {
    const auto *cm = market(PEER_MARKET_CM, 4);
    auto request = order(cm, 2040);
    // With zero at untrimmed 124, only bit 0x08 is set.
    EXPECT_EQ(trim(cm, request)[90], 0x08);
    put_be32(request.data() + 124, 1);
    // A value of 1 at untrimmed 124 adds bit 0x10, giving 0x18.
    EXPECT_EQ(trim(cm, request)[90], 0x18);
}

// Market, transcode and book type together pick the compact form or the header form. CM entries
// with book 11 or 12 stay compact at 136 bytes with 0x4E20. SLBM with book 11, FO with book 2 and
// CM 2060 keep the transcode unchanged (0x07D0 = 2000, 0x080C = 2060) in the longer header form.
// FO 2060 with book 1 is compact at 186 bytes with 0x4E5C = 20060.
TEST(PeerMarket, BookTypeAndMarketChooseTheForm) {
    const auto *cm = market(PEER_MARKET_CM, 4);
    const auto *slbm = market(PEER_MARKET_SLBM, 4);
    const auto *fo = market(PEER_MARKET_FO, 4);
    struct {
        const peer_market_struct *m;
        uint16_t transcode;
        uint16_t book_type;
        size_t trimmed_length;
        std::vector<uint8_t> trimmed_transcode;
    } cases[] = {
        {cm, 2000, 11, 136, hex("4E20")},  {cm, 2000, 12, 136, hex("4E20")}, {slbm, 2000, 11, 214, hex("07D0")},
        {fo, 2000, 2, 316, hex("07D0")},   {fo, 2060, 1, 186, hex("4E5C")},  {cm, 2060, 1, 290, hex("080C")},
    };
    for (const auto &c : cases) {
        auto request = order(c.m, c.transcode);
        // The book type sits at untrimmed offset 116 for FO and 92 for the other markets, and is
        // overwritten there.
        put_be16(request.data() + (c.m == fo ? 116 : 92), c.book_type);
        const auto trimmed = trim(c.m, request);
        EXPECT_EQ(trimmed.size(), c.trimmed_length) << c.m->name << " " << c.transcode << " book " << c.book_type;
        EXPECT_EQ(slice(trimmed, 0, 2), c.trimmed_transcode) << c.m->name << " " << c.transcode;
    }
}

// A sign-on has no compact layout, so it takes the header form.
TEST(PeerMarket, HeaderFormMovesTranscodeFirstAndTraderBehindTheAlphaChar) {
    const auto *fo = market(PEER_MARKET_FO, 4);
    const auto *cd2 = market(PEER_MARKET_CD, 2);
    std::vector<uint8_t> signon(300);
    signon.resize(peer_build_signon(fo, signon.data(), 0x01020304, "Pass@123", "BRK01", 7));
    // In the header form the transcode comes first (0x08FC), then four zero bytes and two blanks,
    // and the trader id sits at 8.
    const auto t = trim(fo, signon);
    // The field at 38 holds the trimmed length: 0x0116 = 278.
    expect_fields(t, 278, {{0, hex("08FC")}, {2, hex("00000000")}, {6, hex("2020")}, {8, hex("01020304")},
                           {38, hex("0116")}, {40, hex("01020304")}, {52, std::vector<uint8_t>{'P', 'a', 's', 's'}}},
                  "long sign-on");
    // Untrimming the header form must give back the builder's bytes exactly.
    EXPECT_EQ(untrim(fo, t), signon);

    // The vector is restored to 300 bytes because the previous resize shrank it to the first
    // sign-on's length.
    signon.resize(300);
    signon.resize(peer_build_signon(cd2, signon.data(), 0x0102, "Pass@123", "BRK01", 7));
    const auto s = trim(cd2, signon);
    // With 2-byte ids the length field moves to 36 and reads 0x0112 = 274. The second trader id
    // moves to 38 and the password to 48, 4 bytes earlier than in the long form.
    expect_fields(s, 274, {{0, hex("08FC")}, {6, hex("2020")}, {8, hex("0102")}, {36, hex("0112")}, {38, hex("0102")},
                           {48, std::vector<uint8_t>{'P', 'a', 's', 's'}}, {102, std::vector<uint8_t>{'B', 'R', 'K'}}},
                  "short sign-on");
    EXPECT_EQ(untrim(cd2, s), signon);
}

// Host answers come in compact and leave in the client's untrimmed form. There the trader id comes
// first, the transcode drops by 18000 (20073 to 0x0819 = 2073) and the total length appears at 38,
// or at 36 with 2-byte ids.
TEST(PeerMarket, HostAnswersUntrimForTheClient) {
    const auto *fo = market(PEER_MARKET_FO, 4);
    const auto *cm = market(PEER_MARKET_CM, 4);
    const auto *rdm = market(PEER_MARKET_RDM, 2);
    const auto ts1 = hex("0102030405060708");

    // The answer starts all blank, so any byte not put stands as a space in the host form.
    auto fo_answer = spaces(240);
    auto put = [](std::vector<uint8_t> &v, size_t at, const std::vector<uint8_t> &bytes) {
        std::copy(bytes.begin(), bytes.end(), v.begin() + at);
    };
    put(fo_answer, 0, hex("4E69"));  // 20073
    put(fo_answer, 2, hex("00001234"));
    put(fo_answer, 6, hex("01020304"));
    put(fo_answer, 10, hex("0000"));
    put(fo_answer, 20, {'7'});
    put(fo_answer, 34, {'N', 'I'});
    put(fo_answer, 56, ORDER_NUMBER);
    put(fo_answer, 74, BOOK_TYPE_1);
    put(fo_answer, 144, REFERENCE);
    put(fo_answer, 156, ts1);
    // The digit '7' at 20 comes out as the byte 0x07 at 37. 0x013C = 316 at 38 is the untrimmed
    // length, and 'N','I' lands both at 8 and at 64.
    expect_fields(untrim(fo, fo_answer), 316,
                  {{0, hex("01020304")}, {4, hex("00001234")}, {8, {'N', 'I'}}, {10, hex("0819")}, {14, ts1},
                   {37, hex("07")}, {38, hex("013C")}, {64, {'N', 'I'}}, {98, ORDER_NUMBER}, {116, BOOK_TYPE_1},
                   {216, hex("0A00")}, {219, {'P'}}, {220, REFERENCE}},
                  "FO 20073");

    auto cm_answer = spaces(216);
    put(cm_answer, 0, hex("4E6A"));  // 20074
    put(cm_answer, 6, hex("01020304"));
    put(cm_answer, 20, {'3'});
    put(cm_answer, 24, {'S', 'B'});
    put(cm_answer, 36, ORDER_NUMBER);
    put(cm_answer, 54, BOOK_TYPE_1);
    put(cm_answer, 118, hex("FFFF"));
    put(cm_answer, 128, REFERENCE);
    put(cm_answer, 132, ts1);
    // The CM answer untrims to 290 bytes, matching 0x0122 at 38, and 'S','B' is copied to both 8
    // and 54.
    expect_fields(untrim(cm, cm_answer), 290,
                  {{0, hex("01020304")}, {8, {'S', 'B'}}, {10, hex("081A")}, {14, ts1}, {37, hex("03")},
                   {38, hex("0122")}, {54, {'S', 'B'}}, {74, ORDER_NUMBER}, {92, BOOK_TYPE_1}, {192, hex("0007")},
                   {210, REFERENCE}},
                  "CM 20074");

    auto rdm_answer = spaces(152);
    put(rdm_answer, 0, hex("4E6B"));  // 20075
    put(rdm_answer, 6, hex("0102"));
    put(rdm_answer, 18, {'9'});
    put(rdm_answer, 32, {'A', 'B'});
    put(rdm_answer, 54, ORDER_NUMBER);
    put(rdm_answer, 72, BOOK_TYPE_1);
    put(rdm_answer, 140, REFERENCE);
    // RDM's fields sit 2 bytes earlier than FO's (length 0x00EC = 236 at 36). The 8 bytes at 12
    // come out as zeros even though the host bytes there were blanks.
    expect_fields(untrim(rdm, rdm_answer), 236,
                  {{0, hex("0102")}, {6, {'A', 'B'}}, {8, hex("081B")}, {12, hex("0000000000000000")},
                   {35, hex("09")}, {36, hex("00EC")}, {96, ORDER_NUMBER}, {114, BOOK_TYPE_1}, {212, hex("0A00")},
                   {215, {'P'}}, {216, REFERENCE}},
                  "RDM 20075");

    // A trade answer, 20222, untrims to transcode 0x08AE = 2222.
    auto trade = spaces(229);
    put(trade, 0, hex("4EFE"));  // 20222
    put(trade, 6, hex("01020304"));
    put(trade, 34, ORDER_NUMBER);
    put(trade, 138, hex("5A"));
    // A single trimmed field fills two untrimmed places here: the order number lands at 40 and
    // 118, and the trader id at 0 and 54.
    expect_fields(untrim(fo, trade), 296,
                  {{0, hex("01020304")}, {10, hex("08AE")}, {12, hex("0000")}, {38, hex("0128")}, {40, ORDER_NUMBER},
                   {54, hex("01020304")}, {118, ORDER_NUMBER}, {164, hex("5A5A")}},
                  "FO 20222");
}

// CD takes the layouts of its id width: 158 bytes like FO with 4-byte ids, and 106 like RDM with
// 2-byte ids.
TEST(PeerMarket, CdUsesTheLayoutsOfItsUserIdWidth) {
    const auto *cd4 = market(PEER_MARKET_CD, 4);
    const auto *cd2 = market(PEER_MARKET_CD, 2);
    EXPECT_EQ(trim(cd4, order(cd4, 2000)).size(), 158u);
    EXPECT_EQ(trim(cd2, order(cd2, 2000)).size(), 106u);
    // Only the listed market and width pairs exist; CM with 2-byte ids, RDM with 4-byte ids and
    // type 3 all give null.
    EXPECT_EQ(peer_market_get(PEER_MARKET_CM, 2), nullptr);
    EXPECT_EQ(peer_market_get(PEER_MARKET_RDM, 4), nullptr);
    EXPECT_EQ(peer_market_get(3, 4), nullptr);
}

// Every row stays inside both forms, and no byte is written twice by the direction that owns it,
// so a slip in a table shows even where no golden field looks.
TEST(PeerMarket, LayoutRowsStayInsideTheirFormsAndNeverOverlap) {
    // CD is left out of this check because its tables are those of its width, as the previous test
    // shows.
    const peer_market_struct *markets[] = {market(PEER_MARKET_CM, 4), market(PEER_MARKET_SLBM, 4),
                                           market(PEER_MARKET_FO, 4), market(PEER_MARKET_RDM, 2)};
    for (const auto *m : markets) {
        for (const peer_layout_struct *l : {m->entry, m->others_in, m->others_out, m->trade}) {
            std::set<int> trimmed_bytes;
            std::set<int> untrimmed_bytes;
            for (int i = 0; i < l->row_count; ++i) {
                const peer_row_struct &r = l->rows[i];
                // Trim writes into the trimmed form for every row kind except the two untrim-only
                // kinds. Untrim writes into the untrimmed form for every kind except TRIM_ONLY.
                const bool trim_writes = r.kind != PEER_ROW_UNTRIM_ONLY && r.kind != PEER_ROW_UNTRIM_VALUE;
                const bool untrim_writes = r.kind != PEER_ROW_TRIM_ONLY;
                EXPECT_LE(r.untrimmed + r.length, l->untrimmed_length) << l->name << " row " << i;
                // UNTRIM_VALUE rows have no trimmed bytes, so their trimmed offset is not bounded.
                if (r.kind != PEER_ROW_UNTRIM_VALUE) {
                    EXPECT_LE(r.trimmed + r.length, l->trimmed_length) << l->name << " row " << i;
                }
                for (int b = 0; b < r.length; ++b) {
                    if (trim_writes) {
                        // The insert fails for a byte that an earlier row of the same layout
                        // already claimed.
                        EXPECT_TRUE(trimmed_bytes.insert(r.trimmed + b).second) << l->name << " row " << i;
                    }
                    if (untrim_writes) {
                        EXPECT_TRUE(untrimmed_bytes.insert(r.untrimmed + b).second) << l->name << " row " << i;
                    }
                }
            }
        }
    }
}

// The requests of the FIX side's other messages, byte for byte where their layouts fix a value,
// and the header form they travel in.
TEST(PeerMarket, SpreadExerciseAndJournalRequestsTakeTheHeaderForm) {
    // The spread builder is checked byte by byte, with the transcode 0x0834 = 2100 at 10.
    const peer_market_struct *fo = market(PEER_MARKET_FO, 4);
    peer_spread_struct s{};
    s.transcode = TC_SPREAD_ORDER_ENTRY_IN;
    s.user_id = 0x01020304;
    s.reference = 0xA1B2C3D4;
    s.price_difference = -250;
    s.broker_id = "BRK01";
    s.branch_id = 7;
    s.legs = 2;
    s.leg[0] = {35001, "FUTIDX", "ACME", 1, 10, 0, 1234};
    s.leg[1] = {35002, "OPTSTK", "ACMF", 2, 10, 0, 0};
    std::vector<uint8_t> spread(512);
    spread.resize(peer_build_spread(fo, spread.data(), &s));
    ASSERT_EQ(spread.size(), 404u);
    EXPECT_EQ(slice(spread, 0, 12), hex("01020304 00000000 4143 0834"));
    // 0x0194 = 404 at 38 is the message length again.
    EXPECT_EQ(slice(spread, 38, 2), hex("0194"));
    // 0x88B9 = 35001 is the first leg's security id, followed by its blank-padded names.
    EXPECT_EQ(slice(spread, 54, 20), hex("000088B9 465554494458 41434D45202020202020"));
    EXPECT_EQ(slice(spread, 78, 4), hex("FFFFFFFF"));
    EXPECT_EQ(slice(spread, 116, 4), hex("0001 0001"));
    // The volumes appear as 0x0A = 10 for both legs.
    EXPECT_EQ(slice(spread, 128, 16), hex("0000000A 0000000A 00000000 00000000"));  // price moved to 240
    EXPECT_EQ(slice(spread, 164, 13), hex("0800 0007 01020304 42524B3031"));
    EXPECT_EQ(slice(spread, 214, 10), hex("0002 000A 55 20 A1B2C3D4"));
    // 0xFFFFFF06 is -250 in two's complement, and 0x88BA = 35002 is the second leg's security id.
    EXPECT_EQ(slice(spread, 240, 8), hex("FFFFFF06 000088BA"));
    EXPECT_EQ(slice(spread, 284, 2), hex("0002"));
    EXPECT_EQ(slice(spread, 318, 4), hex("08 00 4F55"));
    // A third block without a leg.
    EXPECT_EQ(slice(spread, 324, 4), hex("FFFFFFFF"));
    // The legless third block has blanks where a leg's names would go and 0xFFFFFFFF in its
    // numeric slots.
    EXPECT_EQ(slice(spread, 334, 10), hex("20202020202020202020"));
    EXPECT_EQ(slice(spread, 348, 4), hex("FFFFFFFF"));
    EXPECT_EQ(slice(spread, 398, 4), hex("08 00 0000"));
    // Switching to modification changes only the pinned bytes checked below: 'T' at 46, 0x0810 at
    // 164 and zero at 398.
    s.transcode = TC_SPREAD_ORDER_MOD_IN;
    spread.resize(512);
    spread.resize(peer_build_spread(fo, spread.data(), &s));
    EXPECT_EQ(spread[46], 'T');
    EXPECT_EQ(slice(spread, 164, 2), hex("0810"));
    EXPECT_EQ(spread[398], 0);

    // The exercise message is 162 bytes, with security id 0xA411 = 42001 at 42 and quantity 0x4B =
    // 75 at 96.
    peer_exercise_struct e = {TC_EXERCISE_MOD_IN, 0x01020304, 42001, "OPTIDX", "ACME", 75, 1234.0, "42", 0, "BRK01", 7};
    std::vector<uint8_t> exercise(512);
    exercise.resize(peer_build_exercise(fo, exercise.data(), &e));
    ASSERT_EQ(exercise.size(), 162u);
    EXPECT_EQ(slice(exercise, 8, 4), hex("4143 0FA5"));
    EXPECT_EQ(slice(exercise, 42, 10), hex("0000A411 4F5054494458"));
    EXPECT_EQ(slice(exercise, 74, 12), hex("0001 4093480000000000 0001"));
    EXPECT_EQ(slice(exercise, 96, 8), hex("0000004B 0002 0000"));
    EXPECT_EQ(slice(exercise, 108, 11), hex("0007 01020304 42524B3031"));
    // The text "42" is written as its ASCII bytes and blank-padded.
    EXPECT_EQ(slice(exercise, 119, 3), hex("3432 20"));

    std::vector<uint8_t> journal(64);
    journal.resize(peer_build_journal_request(fo, journal.data(), 0x01020304, 1, 0x0102030405060708));
    // The journal request has the trader id at 0, the transcode 0x1B58 = 7000 at 10 and its total
    // length 0x0030 = 48 at 38.
    EXPECT_EQ(journal, hex("01020304 00000000 3100 1B58 0000 000000000000000000000000000000000000000000000000 "
                           "0030 0102030405060708"));
    // The stream number is read back from the built message: 1 here and 12 below.
    EXPECT_EQ(peer_journal_stream(fo, journal.data()), 1);
    journal.resize(64);
    journal.resize(peer_build_journal_request(fo, journal.data(), 0x01020304, 12, 0));
    EXPECT_EQ(peer_journal_stream(fo, journal.data()), 12);

    // None has a compact layout: the header form moves only the transcode and the trader id.
    for (const auto *message : {&spread, &exercise, &journal}) {
        const auto t = trim(fo, *message);
        // The header form keeps the message's length.
        ASSERT_EQ(t.size(), message->size());
        // The transcode moves from 10 to 0 and the trader id to 8, while every byte from 40 on is
        // untouched.
        EXPECT_EQ(slice(t, 0, 2), slice(*message, 10, 2));
        EXPECT_EQ(slice(t, 8, 4), hex("01020304"));
        EXPECT_EQ(slice(t, 40, t.size() - 40), slice(*message, 40, t.size() - 40));
        EXPECT_EQ(untrim(fo, t), *message);
    }
}

}  // namespace
