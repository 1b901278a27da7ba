// Market profiles and the compact order layouts of the host link, one row table per layout.
#include "peer_market.h"

#include <strings.h>

#include <cstring>
#include <iterator>

#include "byte_order.h"

namespace {

// Each row holds the trimmed offset, untrimmed offset, byte count, kind and an extra value. C
// copies n bytes between the two offsets in both directions.
constexpr peer_row_struct C(int t, int u, int n) {
    return {uint16_t(t), uint16_t(u), uint16_t(n), PEER_ROW_COPY, 0};
}
// The 2-byte transcode is carried 18000 higher in the trimmed form, so 2000 becomes 20000 and
// back.
constexpr peer_row_struct TC(int t, int u) { return {uint16_t(t), uint16_t(u), 2, PEER_ROW_TRANSCODE, 0}; }
// One byte that gains 48 when trimmed, so an untrimmed 3 becomes the ASCII digit '3'.
constexpr peer_row_struct DG(int t, int u) { return {uint16_t(t), uint16_t(u), 1, PEER_ROW_DIGIT, 0}; }
// Copied only when trimming; untrimming leaves the untrimmed bytes at zero.
constexpr peer_row_struct TO(int t, int u, int n) {
    return {uint16_t(t), uint16_t(u), uint16_t(n), PEER_ROW_TRIM_ONLY, 0};
}
// Copied only when untrimming. These rows often reread trimmed bytes that another row fills, for
// example the first two bytes of a longer copied field, so one trimmed span fills several
// untrimmed fields.
constexpr peer_row_struct UO(int t, int u, int n) {
    return {uint16_t(t), uint16_t(u), uint16_t(n), PEER_ROW_UNTRIM_ONLY, 0};
}
// No trimmed bytes. Untrimming writes the constant v at u, as big-endian 16 bits when n is 2 and
// as one byte otherwise.
constexpr peer_row_struct UV(int u, int n, int v) {
    return {0, uint16_t(u), uint16_t(n), PEER_ROW_UNTRIM_VALUE, uint16_t(v)};
}
// One byte copied both ways. Trimming also ORs in 0x18 when the big-endian 32-bit value at
// untrimmed offset aux is nonzero; untrimming copies the byte back with those bits left in.
constexpr peer_row_struct F18(int t, int u, int aux) {
    return {uint16_t(t), uint16_t(u), 1, PEER_ROW_FLAG18, uint16_t(aux)};
}

// ---- CM and SLBM (40-byte header)

constexpr peer_row_struct cm_entry_rows[] = {
    TC(0, 10),       C(2, 0, 4),     C(6, 54, 12),    C(18, 82, 18),  C(36, 108, 4),  C(40, 116, 4),
    C(44, 124, 4),   C(48, 140, 13), C(61, 73, 1),    C(62, 178, 14), C(76, 194, 8),  C(84, 210, 20),
};

// Untrimmed bytes 192 and 193 go to trimmed 118 on trim, but untrim does not read them back and
// writes the constant 7 at 192 instead.
constexpr peer_row_struct cm_others_rows[] = {
    TC(0, 10),       C(2, 4, 4),       C(6, 0, 4),      C(10, 12, 2),    C(12, 22, 8),  DG(20, 37),
    C(21, 46, 1),    C(22, 48, 2),     C(24, 54, 12),   UO(24, 8, 2),    C(36, 74, 46), C(82, 128, 4),
    C(86, 136, 4),   F18(90, 140, 124), C(91, 141, 12), C(103, 73, 1),   C(104, 178, 14), TO(118, 192, 2),
    UV(192, 2, 7),   C(120, 194, 8),   C(128, 210, 20),
};

// Row order matters only where targets overlap. Here each untrimmed target is written once, and
// the 8 bytes at untrimmed 14 travel inside the trimmed body at 132.
constexpr peer_row_struct cm_others_out_rows[] = {
    TC(0, 10),      C(2, 4, 4),      C(6, 0, 4),     C(10, 12, 2),   C(12, 22, 8),    DG(20, 37),
    C(21, 46, 1),   C(22, 48, 2),    UO(24, 8, 2),   C(24, 54, 12),  C(36, 74, 46),   C(82, 128, 4),
    C(86, 136, 17), C(103, 73, 1),   C(104, 178, 14), UV(192, 2, 7), C(120, 194, 8),  C(128, 210, 4),
    C(132, 14, 8),  C(140, 214, 76),
};

// The 12 bytes at trimmed 100 come from untrimmed 131. On untrim their first two bytes are also
// copied to untrimmed 8.
constexpr peer_row_struct cm_trade_rows[] = {
    TC(0, 10),     C(2, 4, 4),     C(6, 0, 4),     C(10, 14, 16),  C(26, 40, 8),    DG(34, 37),
    C(35, 48, 5),  C(40, 54, 4),   C(44, 68, 2),   C(46, 58, 10),  C(56, 70, 22),   C(78, 96, 16),
    UO(94, 112, 2), C(96, 114, 4), C(100, 131, 12), UO(100, 8, 2), C(112, 144, 2),  C(114, 150, 78),
};

constexpr peer_row_struct slbm_entry_rows[] = {
    TC(0, 10),     C(2, 0, 4),     C(6, 54, 12),  C(18, 82, 18),  C(36, 108, 4), C(40, 116, 4),
    C(44, 124, 4), C(48, 140, 13), C(61, 73, 1),  C(62, 178, 14), C(76, 194, 8), C(84, 174, 4),
    C(88, 210, 4),
};

// SLBM uses this one table for both its others_in and others_out layouts.
constexpr peer_row_struct slbm_others_rows[] = {
    TC(0, 10),      C(2, 4, 4),      C(6, 0, 4),     C(10, 12, 2),    C(12, 22, 8),   DG(20, 37),
    C(21, 46, 1),   C(22, 48, 2),    C(24, 54, 12),  UO(24, 8, 2),    C(36, 74, 46),  C(82, 124, 8),
    C(90, 136, 17), C(107, 73, 1),   C(108, 178, 14), TO(122, 192, 2), UV(192, 2, 7), C(124, 194, 8),
    C(132, 174, 4), C(136, 210, 4),
};

constexpr peer_row_struct slbm_trade_rows[] = {
    TC(0, 10),      C(2, 4, 4),      C(6, 0, 4),     C(10, 14, 16),  C(26, 40, 8),   UO(34, 48, 2),
    DG(36, 37),     C(37, 50, 5),    C(42, 56, 4),   C(46, 70, 2),   C(48, 60, 10),  C(58, 72, 22),
    C(80, 98, 16),  UO(96, 114, 2),  C(98, 116, 4),  C(102, 133, 12), UO(102, 8, 2), UO(114, 94, 4),
    C(118, 146, 2), C(120, 152, 2),
};

// ---- FO and CD with 4-byte user ids (40-byte header)

constexpr peer_row_struct fo_entry_rows[] = {
    TC(0, 10),     C(2, 0, 4),     C(6, 48, 2),    C(8, 54, 30),  C(38, 106, 18), C(56, 132, 4),
    C(60, 140, 4), C(64, 148, 4),  C(68, 164, 13), C(81, 201, 15), C(96, 218, 1), C(98, 220, 12),
    C(110, 240, 16),
};

// The trimmed form carries nothing for untrimmed bytes 216 to 219. Untrim writes fixed values at
// 216 (two bytes) and 219 (one byte) and leaves 218 at zero.
constexpr peer_row_struct fo_others_in_rows[] = {
    TC(0, 10),      C(2, 0, 4),      C(6, 46, 1),     C(8, 54, 30),   UO(18, 8, 2),      C(38, 98, 46),
    C(84, 148, 8),  C(92, 160, 17),  C(109, 201, 15), C(124, 218, 1), C(126, 220, 12),   C(138, 240, 16),
    UV(216, 2, 0x0A00), UV(219, 1, 0x50),
};

// The same fixed untrimmed values as the inbound table, with the 8 bytes at untrimmed 14 and a
// 76-byte tail carried in addition.
constexpr peer_row_struct fo_others_out_rows[] = {
    TC(0, 10),       C(2, 4, 4),       C(6, 0, 4),      C(10, 12, 2),     C(12, 22, 8),   DG(20, 37),
    C(21, 46, 1),    C(22, 48, 2),     C(24, 54, 30),   UO(34, 8, 2),     C(54, 94, 1),   C(56, 98, 46),
    C(102, 148, 8),  C(110, 160, 17),  C(127, 201, 15), UV(216, 2, 0x0A00), C(142, 218, 1), UV(219, 1, 0x50),
    C(144, 220, 12), C(156, 14, 8),    C(164, 240, 76),
};

// Most UO rows reuse trimmed offsets that C rows also read, so several untrimmed fields are
// rebuilt from the same trimmed bytes.
constexpr peer_row_struct fo_trade_rows[] = {
    TC(0, 10),      C(2, 4, 4),      C(6, 0, 4),      UO(6, 54, 4),    C(10, 14, 24),  C(34, 40, 14),
    UO(34, 118, 13), UO(47, 208, 1), C(48, 58, 60),   UO(48, 172, 10), C(108, 132, 30), UO(118, 8, 2),
    C(138, 164, 1), UO(138, 165, 1), C(139, 166, 1),  C(140, 182, 12), UO(140, 194, 12), C(152, 206, 1),
    UO(152, 207, 1), C(153, 210, 10), C(163, 230, 66),
};

// ---- RDM and CD with 2-byte user ids (38-byte header)

constexpr peer_row_struct rdm_entry_rows[] = {
    TC(0, 8),      C(2, 0, 2),     C(4, 46, 2),    C(6, 52, 30),   C(36, 104, 18), C(54, 130, 4),
    C(58, 138, 4), C(62, 146, 4),  C(66, 162, 11), C(77, 197, 15), C(92, 214, 1),  C(94, 216, 12),
};

// These mirror the FO tables for the 38-byte header: the transcode sits at untrimmed 8, and most
// body offsets are shifted against FO.
constexpr peer_row_struct rdm_others_in_rows[] = {
    TC(0, 8),       C(2, 0, 2),      C(4, 44, 1),     C(6, 52, 30),   UO(16, 6, 2),       C(36, 96, 46),
    C(82, 146, 8),  C(90, 158, 15),  C(105, 197, 15), C(120, 214, 1), C(122, 216, 12),    UV(212, 2, 0x0A00),
    UV(215, 1, 0x50),
};

constexpr peer_row_struct rdm_others_out_rows[] = {
    TC(0, 8),        C(2, 2, 4),      C(6, 0, 2),      C(8, 10, 2),      C(10, 20, 8),   DG(18, 35),
    C(19, 44, 1),    C(20, 46, 2),    C(22, 52, 30),   UO(32, 6, 2),     C(52, 92, 1),   C(54, 96, 46),
    C(100, 146, 8),  C(108, 158, 15), C(123, 197, 15), UV(212, 2, 0x0A00), C(138, 214, 1), UV(215, 1, 0x50),
    C(140, 216, 12),
};

constexpr peer_row_struct rdm_trade_rows[] = {
    TC(0, 8),        C(2, 2, 4),      C(6, 0, 2),      UO(6, 52, 2),    C(8, 12, 24),   C(32, 38, 14),
    UO(32, 114, 13), UO(45, 204, 1),  C(46, 54, 60),   UO(46, 168, 10), C(106, 128, 30), UO(116, 6, 2),
    C(136, 160, 1),  UO(136, 161, 1), C(137, 162, 1),  C(138, 178, 12), UO(138, 190, 12), C(150, 202, 1),
    UO(150, 203, 1),
};

// The layout name is the stringized identifier, and the row count comes from the array size. The
// two lengths bound the memset in peer_layout_trim and peer_layout_untrim and are checked against
// the buffers in peer_trim and peer_untrim.
#define PEER_LAYOUT(name, trimmed, untrimmed, rows) \
    constexpr peer_layout_struct name = {#name, trimmed, untrimmed, rows, int(std::size(rows))}

PEER_LAYOUT(cm_entry, 136, 290, cm_entry_rows);
PEER_LAYOUT(cm_others, 180, 290, cm_others_rows);
PEER_LAYOUT(cm_others_out, 216, 290, cm_others_out_rows);
PEER_LAYOUT(cm_trade, 192, 228, cm_trade_rows);
PEER_LAYOUT(slbm_entry, 92, 214, slbm_entry_rows);
PEER_LAYOUT(slbm_others, 140, 214, slbm_others_rows);
PEER_LAYOUT(slbm_trade, 122, 154, slbm_trade_rows);
PEER_LAYOUT(fo_entry, 158, 316, fo_entry_rows);
PEER_LAYOUT(fo_others_in, 186, 316, fo_others_in_rows);
PEER_LAYOUT(fo_others_out, 240, 316, fo_others_out_rows);
PEER_LAYOUT(fo_trade, 229, 296, fo_trade_rows);
PEER_LAYOUT(rdm_entry, 106, 236, rdm_entry_rows);
PEER_LAYOUT(rdm_others_in, 134, 236, rdm_others_in_rows);
PEER_LAYOUT(rdm_others_out, 152, 236, rdm_others_out_rows);
PEER_LAYOUT(rdm_trade, 151, 205, rdm_trade_rows);

// FO and CD markets point at one of these two offset sets; CM and SLBM keep trade_fields null.
constexpr peer_trade_fields_struct long_trade_fields = {48, 54, 58, 68, 74, 78, 86, 90, 96, 100, 104, 108, 132};
// Behind the 2-byte trader id repeat every field sits 4 bytes earlier than in the long form.
constexpr peer_trade_fields_struct short_trade_fields = {46, 52, 54, 64, 70, 74, 82, 86, 92, 96, 100, 104, 128};

// Header and sign-on fields shared by the 40-byte markets; the 38-byte form sits 2 bytes earlier
// in the header and 4 bytes earlier behind the 2-byte user id of the sign-on body.
constexpr peer_market_struct long_header = {
    .market_type = 0,
    .user_id_size = 4,
    .name = "",
    .header_size = 40,
    .log_time_offset = 4,
    .alpha_offset = 8,
    .transcode_offset = 10,
    .error_offset = 12,
    .time_stamp1_offset = 14,
    .time_stamp2_offset = 22,
    .time_stamp3_offset = 30,
    .length_offset = 38,
    .login_count_offset = 18,
    .trimmed_trader_offset = 8,
    .signon_length = 278,
    .signon_user_offset = 40,
    .signon_password_offset = 52,
    .signon_new_password_offset = 68,
    .signon_member_offset = 106,
    .signon_version_offset = 114,
    .order_length = 0,
    .security_id_offset = -1,
    .symbol_offset = -1,
    .order_number_offset = -1,
    .book_type_offset = -1,
    .buy_sell_offset = -1,
    .disclosed_volume_offset = -1,
    .disclosed_remaining_offset = -1,
    .remaining_offset = -1,
    .volume_offset = -1,
    .filled_offset = -1,
    .price_offset = -1,
    .entry_time_offset = -1,
    .modified_time_offset = -1,
    .order_flags_offset = -1,
    .branch_offset = -1,
    .trader_body_offset = -1,
    .broker_offset = -1,
    .order_reference_offset = -1,
    .trade_length = 0,
    .trade_order_number_offset = 40,
    .trade_fields = nullptr,
    .book_types = {1, 0, 0},
    .book_type_count = 1,
    .entry = nullptr,
    .others_in = nullptr,
    .others_out = nullptr,
    .trade = nullptr,
};

// Starts from long_header, so the header and sign-on offsets stay as they are and
// security_id_offset stays -1. All three book types 1, 11 and 12 are stored, but book_type_selects
// looks only at the first book_type_count.
constexpr peer_market_struct make_cm(int type, const char *name, int order_length, int trade_length,
                                     const peer_layout_struct *entry, const peer_layout_struct *others_in,
                                     const peer_layout_struct *others_out, const peer_layout_struct *trade,
                                     int book_type_count) {
    peer_market_struct m = long_header;
    m.market_type = type;
    m.name = name;
    // CM-family markets read the login count at 34 rather than the shared 18.
    m.login_count_offset = 34;
    m.order_length = order_length;
    m.security_id_offset = -1;
    m.symbol_offset = 54;
    m.order_number_offset = 74;
    m.book_type_offset = 92;
    m.buy_sell_offset = 94;
    m.disclosed_volume_offset = 96;
    m.disclosed_remaining_offset = 100;
    m.remaining_offset = 104;
    m.volume_offset = 108;
    m.filled_offset = 112;
    m.price_offset = 116;
    m.entry_time_offset = 128;
    m.modified_time_offset = 136;
    m.order_flags_offset = 140;
    m.branch_offset = 142;
    m.trader_body_offset = 144;
    m.broker_offset = 148;
    m.order_reference_offset = 210;
    m.trade_length = trade_length;
    m.book_types[0] = 1;
    m.book_types[1] = 11;
    m.book_types[2] = 12;
    m.book_type_count = book_type_count;
    m.entry = entry;
    m.others_in = others_in;
    m.others_out = others_out;
    m.trade = trade;
    return m;
}

// Shared by FO and by CD with 4-byte user ids. book_type_count stays 1, so only book type 1
// selects a compact layout.
constexpr peer_market_struct make_fo(int type, const char *name) {
    peer_market_struct m = long_header;
    m.market_type = type;
    m.name = name;
    m.order_length = 316;
    m.security_id_offset = 54;
    m.symbol_offset = 64;
    m.order_number_offset = 98;
    m.book_type_offset = 116;
    m.buy_sell_offset = 118;
    m.disclosed_volume_offset = 120;
    m.disclosed_remaining_offset = 124;
    m.remaining_offset = 128;
    m.volume_offset = 132;
    m.filled_offset = 136;
    m.price_offset = 140;
    m.entry_time_offset = 152;
    m.modified_time_offset = 160;
    m.order_flags_offset = 164;
    m.branch_offset = 166;
    m.trader_body_offset = 168;
    m.broker_offset = 172;
    m.order_reference_offset = 220;
    m.trade_length = 296;
    m.trade_fields = &long_trade_fields;
    m.entry = &fo_entry;
    m.others_in = &fo_others_in;
    m.others_out = &fo_others_out;
    m.trade = &fo_trade;
    return m;
}

// The 38-byte header form: each header offset is 2 lower than in long_header, and each sign-on
// offset behind the user id is 4 lower. Only book type 1 selects a layout.
constexpr peer_market_struct make_short(int type, const char *name) {
    peer_market_struct m = long_header;
    m.market_type = type;
    m.user_id_size = 2;
    m.name = name;
    m.header_size = 38;
    m.log_time_offset = 2;
    m.alpha_offset = 6;
    m.transcode_offset = 8;
    m.error_offset = 10;
    m.time_stamp1_offset = 12;
    m.time_stamp2_offset = 20;
    m.time_stamp3_offset = 28;
    m.length_offset = 36;
    m.login_count_offset = 16;
    m.trimmed_trader_offset = 8;
    m.signon_length = 274;
    m.signon_user_offset = 38;
    m.signon_password_offset = 48;
    m.signon_new_password_offset = 64;
    m.signon_member_offset = 102;
    m.signon_version_offset = 110;
    m.order_length = 236;
    m.security_id_offset = 52;
    m.symbol_offset = 62;
    m.order_number_offset = 96;
    m.book_type_offset = 114;
    m.buy_sell_offset = 116;
    m.disclosed_volume_offset = 118;
    m.disclosed_remaining_offset = 122;
    m.remaining_offset = 126;
    m.volume_offset = 130;
    m.filled_offset = 134;
    m.price_offset = 138;
    m.entry_time_offset = 150;
    m.modified_time_offset = 158;
    m.order_flags_offset = 162;
    m.branch_offset = 164;
    m.trader_body_offset = 166;
    m.broker_offset = 168;
    m.order_reference_offset = 216;
    m.trade_length = 205;
    m.trade_order_number_offset = 38;
    m.trade_fields = &short_trade_fields;
    m.entry = &rdm_entry;
    m.others_in = &rdm_others_in;
    m.others_out = &rdm_others_out;
    m.trade = &rdm_trade;
    return m;
}

// CM passes 3, so book types 1, 11 and 12 all select compact layouts; SLBM passes 1.
constexpr peer_market_struct cm_market =
    make_cm(PEER_MARKET_CM, "CM", 290, 228, &cm_entry, &cm_others, &cm_others_out, &cm_trade, 3);
constexpr peer_market_struct slbm_market =
    make_cm(PEER_MARKET_SLBM, "SLBM", 214, 154, &slbm_entry, &slbm_others, &slbm_others, &slbm_trade, 1);
constexpr peer_market_struct fo_market = make_fo(PEER_MARKET_FO, "FO");
// CD appears twice; peer_market_get picks this one or cd_short_market by user id size.
constexpr peer_market_struct cd_long_market = make_fo(PEER_MARKET_CD, "CD");
constexpr peer_market_struct rdm_market = make_short(PEER_MARKET_RDM, "RDM");
constexpr peer_market_struct cd_short_market = make_short(PEER_MARKET_CD, "CD");

// The untrimmed header moved to the host link's order: transcode first, trader id behind the
// alpha char; the body stays in place.
constexpr peer_row_struct long_header_rows[] = {C(0, 10, 2), C(2, 4, 4), C(6, 8, 2), C(8, 0, 4), C(12, 12, 28)};
// Both header tables cover the whole header. The transcode moves to trimmed 0, the log time to 2,
// the alpha char to 6 and the user id to 8, matching trimmed_trader_offset. Everything from offset
// 12 (10 in the short form) stays in place, including the length field.
constexpr peer_row_struct short_header_rows[] = {C(0, 8, 2), C(2, 2, 4), C(6, 6, 2), C(8, 0, 2), C(10, 10, 28)};

bool book_type_selects(const peer_market_struct *market, uint16_t book_type) {
    // Linear scan over at most three stored book types.
    for (int i = 0; i < market->book_type_count; ++i) {
        if (market->book_types[i] == book_type) return true;
    }
    return false;
}

bool others_in_transcode(const peer_market_struct *market, uint16_t transcode) {
    // 2040 and 2070 always use the inbound table. 2060 does so only for markets whose entry layout
    // is neither CM's nor SLBM's, and the market family is told apart by comparing layout
    // pointers.
    if (transcode == 2040 || transcode == 2070) return true;
    return transcode == 2060 && market->entry != &cm_entry && market->entry != &slbm_entry;
}

bool others_out_transcode(uint16_t transcode) {
    // Transcodes that use the outbound table when nothing earlier in the selection claimed them.
    switch (transcode) {
        case 2001: case 2012: case 2041: case 2042: case 2072: case 2073:
        case 2074: case 2075: case 2231:
            return true;
        default:
            return false;
    }
}

// The layout that carries an untrimmed order message of this market in compact form, or null.
const peer_layout_struct *untrimmed_layout(const peer_market_struct *market, const uint8_t *untrimmed, int length) {
    // Anything shorter than a header cannot be classified.
    if (length < market->header_size) return nullptr;
    const uint16_t transcode = get_be16(untrimmed + market->transcode_offset);
    // Trade messages skip the book-type check that the other layouts need.
    if (transcode == 2222) return market->trade;
    // The book type is read only when the message reaches that field, so short messages fall
    // through to the header-only path.
    const bool gated = length >= market->book_type_offset + 2 &&
                       book_type_selects(market, get_be16(untrimmed + market->book_type_offset));
    if (!gated) return nullptr;
    if (transcode == 2000) return market->entry;
    if (others_in_transcode(market, transcode)) return market->others_in;
    // 2001 and 2041 are also in the outbound set, but this check runs first: CM and SLBM send them
    // through their inbound table, and the others through the outbound table.
    if (transcode == 2001 || transcode == 2041) {
        return market->others_in == &cm_others || market->others_in == &slbm_others ? market->others_in
                                                                                   : market->others_out;
    }
    if (others_out_transcode(transcode)) return market->others_out;
    return nullptr;
}

// Only the header bytes are rearranged, and the body is left to the caller. from and to are
// separate buffers, because memcpy must not see overlapping ranges.
void convert_header(const peer_market_struct *market, const uint8_t *from, uint8_t *to, bool trim) {
    const peer_row_struct *rows = market->user_id_size == 2 ? short_header_rows : long_header_rows;
    for (int i = 0; i < 5; ++i) {
        if (trim) {
            std::memcpy(to + rows[i].trimmed, from + rows[i].untrimmed, rows[i].length);
        } else {
            std::memcpy(to + rows[i].untrimmed, from + rows[i].trimmed, rows[i].length);
        }
    }
}

}  // namespace

const peer_market_struct *peer_market_get(int market_type, int user_id_size) {
    // Only these pairs exist. CD gives the long or short form by user id size, and a wrong size
    // for the other markets, such as RDM with 4, gives null.
    switch (market_type) {
        case PEER_MARKET_CM: return user_id_size == 4 ? &cm_market : nullptr;
        case PEER_MARKET_SLBM: return user_id_size == 4 ? &slbm_market : nullptr;
        case PEER_MARKET_FO: return user_id_size == 4 ? &fo_market : nullptr;
        case PEER_MARKET_RDM: return user_id_size == 2 ? &rdm_market : nullptr;
        case PEER_MARKET_CD:
            return user_id_size == 4 ? &cd_long_market : user_id_size == 2 ? &cd_short_market : nullptr;
        default: return nullptr;
    }
}

int peer_market_parse(const char *name) {
    static constexpr struct {
        const char *name;
        int type;
    } names[] = {{"CM", PEER_MARKET_CM}, {"FO", PEER_MARKET_FO}, {"CD", PEER_MARKET_CD},
                 {"SLBM", PEER_MARKET_SLBM}, {"RDM", PEER_MARKET_RDM}};
    for (const auto &n : names) {
        // Comparison ignores case, so "slbm" matches; an unknown name gives -1.
        if (strcasecmp(n.name, name) == 0) return n.type;
    }
    return -1;
}

// Unknown market types also get 4.
int peer_market_default_user_id_size(int market_type) { return market_type == PEER_MARKET_RDM ? 2 : 4; }

void peer_layout_trim(const peer_layout_struct *layout, const uint8_t *untrimmed, uint8_t *trimmed) {
    // Trimmed bytes that no row writes stay as spaces, and rows are applied in table order.
    std::memset(trimmed, ' ', layout->trimmed_length);
    for (int i = 0; i < layout->row_count; ++i) {
        const peer_row_struct &r = layout->rows[i];
        switch (r.kind) {
            case PEER_ROW_COPY:
            case PEER_ROW_TRIM_ONLY:
                std::memcpy(trimmed + r.trimmed, untrimmed + r.untrimmed, r.length);
                break;
            case PEER_ROW_TRANSCODE:
                // The sum is cut to 16 bits, so an untrimmed transcode above 47535 wraps around.
                put_be16(trimmed + r.trimmed, static_cast<uint16_t>(get_be16(untrimmed + r.untrimmed) + 18000));
                break;
            case PEER_ROW_DIGIT:
                trimmed[r.trimmed] = static_cast<uint8_t>(untrimmed[r.untrimmed] + 48);
                break;
            case PEER_ROW_FLAG18:
                trimmed[r.trimmed] = untrimmed[r.untrimmed];
                if (get_be32(untrimmed + r.value) != 0) trimmed[r.trimmed] |= 0x18;
                break;
            case PEER_ROW_UNTRIM_ONLY:
            case PEER_ROW_UNTRIM_VALUE:
                break;
        }
    }
}

void peer_layout_untrim(const peer_layout_struct *layout, const uint8_t *trimmed, uint8_t *untrimmed) {
    // Untrimmed bytes that no row writes stay zero, including the length field; peer_untrim fills
    // that in afterwards.
    std::memset(untrimmed, 0, layout->untrimmed_length);
    for (int i = 0; i < layout->row_count; ++i) {
        const peer_row_struct &r = layout->rows[i];
        switch (r.kind) {
            case PEER_ROW_COPY:
            case PEER_ROW_UNTRIM_ONLY:
            case PEER_ROW_FLAG18:
                std::memcpy(untrimmed + r.untrimmed, trimmed + r.trimmed, r.length);
                break;
            case PEER_ROW_TRANSCODE:
                put_be16(untrimmed + r.untrimmed, static_cast<uint16_t>(get_be16(trimmed + r.trimmed) - 18000));
                break;
            case PEER_ROW_DIGIT:
                // Undoes the +48 of trimming, so '3' becomes 3.
                untrimmed[r.untrimmed] = static_cast<uint8_t>(trimmed[r.trimmed] - 48);
                break;
            case PEER_ROW_UNTRIM_VALUE:
                if (r.length == 2) {
                    put_be16(untrimmed + r.untrimmed, r.value);
                } else {
                    untrimmed[r.untrimmed] = static_cast<uint8_t>(r.value);
                }
                break;
            case PEER_ROW_TRIM_ONLY:
                break;
        }
    }
}

const peer_layout_struct *peer_trimmed_layout(const peer_market_struct *market, uint16_t transcode) {
    // This is the reverse of untrimmed_layout, but with no book-type check, because the trimmed
    // transcode alone decides.
    if (transcode == 20000) return market->entry;
    if (transcode == 20222) return market->trade;
    // The guard keeps the subtraction from wrapping. For example, 20040 becomes 2040 and selects
    // the inbound table.
    if (transcode > 18000 && others_in_transcode(market, static_cast<uint16_t>(transcode - 18000))) {
        return market->others_in;
    }
    // Same split as in untrimmed_layout: CM and SLBM use their inbound table, and the others use
    // the outbound one.
    if (transcode == 20001 || transcode == 20041) {
        return market->others_in == &cm_others || market->others_in == &slbm_others ? market->others_in
                                                                                   : market->others_out;
    }
    if (transcode > 18000 && others_out_transcode(static_cast<uint16_t>(transcode - 18000))) {
        return market->others_out;
    }
    return nullptr;
}

int peer_trim(const peer_market_struct *market, const uint8_t *untrimmed, int length, uint8_t *trimmed, int capacity) {
    // Compact path: the message must reach the full untrimmed length and the output must hold the
    // trimmed length, or the result is -1. For example, a CM entry needs 290 bytes in and gives
    // 136 out.
    const peer_layout_struct *layout = untrimmed_layout(market, untrimmed, length);
    if (layout) {
        if (length < layout->untrimmed_length || capacity < layout->trimmed_length) return -1;
        peer_layout_trim(layout, untrimmed, trimmed);
        return layout->trimmed_length;
    }
    if (length < market->header_size) return -1;
    // Header-only path: the declared length must lie between the header size and both the input
    // length and the capacity, and the output has that same length.
    const int declared = get_be16(untrimmed + market->length_offset);
    if (declared < market->header_size || declared > length || declared > capacity) return -1;
    convert_header(market, untrimmed, trimmed, true);
    // The body after the header is copied unchanged.
    std::memcpy(trimmed + market->header_size, untrimmed + market->header_size, declared - market->header_size);
    return declared;
}

int peer_untrim(const peer_market_struct *market, const uint8_t *trimmed, int length, uint8_t *untrimmed, int capacity) {
    if (length < 2) return -1;
    // After trimming, the first two bytes always hold the transcode, either from the TC row or
    // from the header table.
    const peer_layout_struct *layout = peer_trimmed_layout(market, get_be16(trimmed));
    if (layout) {
        if (length < layout->trimmed_length || capacity < layout->untrimmed_length) return -1;
        peer_layout_untrim(layout, trimmed, untrimmed);
        // Layouts carry no length field, so the untrimmed length is written here. For example, a
        // CM entry gets 290 at offset 38.
        put_be16(untrimmed + market->length_offset, static_cast<uint16_t>(layout->untrimmed_length));
        return layout->untrimmed_length;
    }
    if (length < market->header_size) return -1;
    // The length field keeps its offset in both forms, because the last header row copies it in
    // place.
    const int declared = get_be16(trimmed + market->length_offset);
    if (declared < market->header_size || declared > length || declared > capacity) return -1;
    convert_header(market, trimmed, untrimmed, false);
    std::memcpy(untrimmed + market->header_size, trimmed + market->header_size, declared - market->header_size);
    return declared;
}
