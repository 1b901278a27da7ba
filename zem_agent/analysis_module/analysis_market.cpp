// The layouts and tables of CM, FO and CD, and the converter engine over the layouts.
#include "analysis_module/analysis_market.h"

#include <array>
#include <cstring>

#include "byte_order.h"

namespace {

// Short alias for LAYOUT_NO_OFFSET in the tables below. It marks a rule or field that a layout or
// row does not have, and analysis_layout_convert skips any rule whose offset equals it.
constexpr uint16_t NO = LAYOUT_NO_OFFSET;

// clang-format off

// ---- FO and CD (one set, byte for byte the same in both markets)

// Untrimmed order, 240 bytes (the gateway's order messages are longer; these are their first 240).
constexpr uint16_t fo_order_be16[] = {10, 12, 38, 42, 44, 48, 84, 96, 116, 118, 166, 214, 216};
// Start bytes of the 32-bit big-endian fields. Each entry covers four bytes from its offset, e.g.
// 160 covers 160-163. analysis_layout_check rejects an entry that overlaps another field or runs
// past the length of 240.
constexpr uint16_t fo_order_be32[] = {0, 4, 54, 74, 78, 120, 124, 128, 132, 136, 140, 144, 148, 152, 156, 160, 168};
// Each double is stored as its 8 bytes reversed, so 14, 22 and 30 cover the adjoining runs 14-21,
// 22-29 and 30-37.
constexpr uint16_t fo_order_d8[] = {14, 22, 30, 98, 224, 232};
// These bytes become zero in the copy. The check requires that none of them falls inside a listed
// field.
constexpr uint16_t fo_order_left_out[] = {41, 47, 95};

// Spread order, 404 bytes: the order layout, a 32-bit number, then two leg blocks of 80 bytes.
constexpr auto leg_be16 = std::to_array<uint16_t>({30, 38, 40});
// Leg offsets are relative to the start of a leg block. with_legs shifts them into both blocks of
// the spread order.
constexpr auto leg_be32 = std::to_array<uint16_t>({0, 20, 24, 42, 46, 50, 54, 58, 62, 66, 70});
// Builds one offset array: the order's offsets unchanged, then the leg offsets plus 244 for the
// first block, then plus 324 for the second. With leg_be16 {30, 38, 40}, the last six of the 19
// entries are 274, 282, 284, 354, 362 and 364. This matches a 240-byte order, a 32-bit number at
// 240-243, and legs at 244-323 and 324-403.
template <std::size_t N, std::size_t L>
constexpr std::array<uint16_t, N + 2 * L> with_legs(const uint16_t (&order)[N], const std::array<uint16_t, L> &leg) {
    // Value-initialised so that it can be returned from a constexpr function; every slot is
    // overwritten below.
    std::array<uint16_t, N + 2 * L> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = order[i];
    for (std::size_t i = 0; i < L; ++i) {
        out[N + i] = static_cast<uint16_t>(244 + leg[i]);
        out[N + L + i] = static_cast<uint16_t>(324 + leg[i]);
    }
    return out;
}
constexpr auto fo_spread_be16 = with_legs(fo_order_be16, leg_be16);
constexpr auto fo_spread_be32_legs = with_legs(fo_order_be32, leg_be32);
// Appends offset 240, the 32-bit number between the order part and the first leg. The lambda is
// invoked at once so the result stays constexpr. Entry order does not matter to convert or to the
// check.
constexpr auto fo_spread_be32 = [] {
    std::array<uint16_t, fo_spread_be32_legs.size() + 1> out{};
    for (std::size_t i = 0; i < fo_spread_be32_legs.size(); ++i) out[i] = fo_spread_be32_legs[i];
    out[fo_spread_be32_legs.size()] = 240;
    return out;
}();
// The order's three left-out bytes, then 281 and 323 (244 + 37 and 244 + 79) in the first leg, and
// 361 and 403 (324 + 37 and 324 + 79) in the second.
constexpr uint16_t fo_spread_left_out[] = {41, 47, 95, 281, 323, 361, 403};

// Untrimmed trade, 209 bytes.
constexpr uint16_t fo_trade_be16[] = {10, 12, 38, 68, 162};
constexpr uint16_t fo_trade_be32[] = {0, 4, 54, 70, 74, 78, 82, 86, 92, 96, 100, 104, 108, 114, 132, 152, 156, 168};
constexpr uint16_t fo_trade_d8[] = {14, 22, 30, 40, 118};
constexpr uint16_t fo_trade_left_out[] = {131, 167};

// Trimmed order entry, 110 bytes.
constexpr uint16_t fo_entry_tr_be16[] = {0, 6, 48, 50, 70, 94};
constexpr uint16_t fo_entry_tr_be32[] = {2, 8, 28, 32, 52, 56, 60, 64, 72};
constexpr uint16_t fo_entry_tr_d8[] = {102};
constexpr uint16_t fo_entry_tr_left_out[] = {97};

// Trimmed order others-in, 138 bytes (20040, 20060, 20070).
constexpr uint16_t fo_in_tr_be16[] = {0, 56, 58, 98, 122};
constexpr uint16_t fo_in_tr_be32[] = {2, 8, 28, 32, 60, 64, 68, 72, 76, 80, 84, 88, 92, 100};
constexpr uint16_t fo_in_tr_d8[] = {38, 130};
constexpr uint16_t fo_in_tr_left_out[] = {7, 125};

// Trimmed order others-out, 156 bytes; byte 20 is the machine number's digit.
constexpr uint16_t fo_out_tr_be16[] = {0, 10, 22, 74, 76, 116, 140};
// Byte 20 is in no list here because fo_out_tr_layout converts it with its digit rule.
constexpr uint16_t fo_out_tr_be32[] = {2, 6, 24, 44, 48, 78, 82, 86, 90, 94, 98, 102, 106, 110, 118};
constexpr uint16_t fo_out_tr_d8[] = {12, 56, 148};
constexpr uint16_t fo_out_tr_left_out[] = {55, 143};

// Trimmed trade, 153 bytes; bytes 26-33 become the double of the machine number's digit.
constexpr uint16_t fo_trade_tr_be16[] = {0, 58};
// Bytes 26-33 are in no list because the layout's digit-double rule writes a double over all eight
// of them.
constexpr uint16_t fo_trade_tr_be32[] = {2, 6, 60, 64, 68, 72, 76, 82, 86, 90, 94, 98, 104, 108, 128, 132};
constexpr uint16_t fo_trade_tr_d8[] = {10, 18, 34};
constexpr uint16_t fo_trade_tr_left_out[] = {47};

// ---- CM

// Untrimmed order, 214 bytes; time stamp 3 (30-37) is copied as logged.
constexpr uint16_t cm_order_be16[] = {10, 12, 38, 42, 44, 48, 66, 92, 94, 142, 190, 192};
constexpr uint16_t cm_order_be32[] = {0, 4, 96, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 144};
// Offset 30 is not listed, unlike in fo_order_d8, so bytes 30-37 reach the copy unchanged.
constexpr uint16_t cm_order_d8[] = {14, 22, 74, 194, 202};
constexpr uint16_t cm_order_left_out[] = {41, 47};

// Untrimmed trade, 152 bytes; time stamp 3 copied as logged.
constexpr uint16_t cm_trade_be16[] = {10, 12, 38, 68, 144, 150};
constexpr uint16_t cm_trade_be32[] = {0, 4, 54, 70, 74, 78, 82, 86, 92, 96, 100, 104, 108, 114, 146};
constexpr uint16_t cm_trade_d8[] = {14, 22, 40, 118};
constexpr uint16_t cm_trade_left_out[] = {126, 127, 128, 129, 130, 143};

// Trimmed order entry, 88 bytes.
constexpr uint16_t cm_entry_tr_be16[] = {0, 28, 30, 50, 74};
constexpr uint16_t cm_entry_tr_be32[] = {2, 32, 36, 40, 44, 52};
// CM's trimmed entry layout has no left-out bytes, so its layout below passes an empty span.
constexpr uint16_t cm_entry_tr_d8[] = {76};

// Trimmed order others, 132 bytes, both directions; the digit at byte 20 stays as logged.
constexpr uint16_t cm_others_tr_be16[] = {0, 10, 22, 54, 56, 92, 116, 118};
constexpr uint16_t cm_others_tr_be32[] = {2, 6, 58, 62, 66, 70, 74, 78, 82, 86, 94};
constexpr uint16_t cm_others_tr_d8[] = {12, 36, 120};

// Trimmed trade, 116 bytes; the digit at byte 34 stays as logged.
constexpr uint16_t cm_trade_tr_be16[] = {0, 44, 112};
constexpr uint16_t cm_trade_tr_be32[] = {2, 6, 40, 56, 60, 64, 68, 72, 78, 82, 86, 90, 96};
constexpr uint16_t cm_trade_tr_d8[] = {10, 18, 26};
constexpr uint16_t cm_trade_tr_left_out[] = {114, 115};

// Aggregate order: name, length, be16, be32, d8, left_out, digit_offset, digit_double_offset.
constexpr analysis_layout_struct fo_order_layout{"order_untrimmed", 240, fo_order_be16, fo_order_be32, fo_order_d8, fo_order_left_out, NO, NO};
// Reuses fo_order_d8 because the legs and the number at 240 carry no doubles.
constexpr analysis_layout_struct fo_spread_layout{"spread_order_untrimmed", 404, fo_spread_be16, fo_spread_be32, fo_order_d8, fo_spread_left_out, NO, NO};
constexpr analysis_layout_struct fo_trade_layout{"trade_untrimmed", 209, fo_trade_be16, fo_trade_be32, fo_trade_d8, fo_trade_left_out, NO, NO};
constexpr analysis_layout_struct fo_entry_tr_layout{"order_entry_tr", 110, fo_entry_tr_be16, fo_entry_tr_be32, fo_entry_tr_d8, fo_entry_tr_left_out, NO, NO};
constexpr analysis_layout_struct fo_in_tr_layout{"order_mod_in_tr", 138, fo_in_tr_be16, fo_in_tr_be32, fo_in_tr_d8, fo_in_tr_left_out, NO, NO};
// With digit_offset 20, a logged ASCII '3' (0x33) becomes the byte value 3. A byte below 0x30
// wraps modulo 256.
constexpr analysis_layout_struct fo_out_tr_layout{"order_mod_out_tr", 156, fo_out_tr_be16, fo_out_tr_be32, fo_out_tr_d8, fo_out_tr_left_out, 20, NO};
// With digit_double_offset 26, a logged '7' (55) is copied as the double 7.0 over bytes 26-33.
constexpr analysis_layout_struct fo_trade_tr_layout{"trade_tr", 153, fo_trade_tr_be16, fo_trade_tr_be32, fo_trade_tr_d8, fo_trade_tr_left_out, NO, 26};

constexpr analysis_layout_struct cm_order_layout{"order_untrimmed", 214, cm_order_be16, cm_order_be32, cm_order_d8, cm_order_left_out, NO, NO};
constexpr analysis_layout_struct cm_trade_layout{"trade_untrimmed", 152, cm_trade_be16, cm_trade_be32, cm_trade_d8, cm_trade_left_out, NO, NO};
constexpr analysis_layout_struct cm_entry_tr_layout{"order_entry_tr", 88, cm_entry_tr_be16, cm_entry_tr_be32, cm_entry_tr_d8, {}, NO, NO};
constexpr analysis_layout_struct cm_others_tr_layout{"order_mod_tr", 132, cm_others_tr_be16, cm_others_tr_be32, cm_others_tr_d8, {}, NO, NO};
constexpr analysis_layout_struct cm_trade_tr_layout{"trade_tr", 116, cm_trade_tr_be16, cm_trade_tr_be32, cm_trade_tr_d8, cm_trade_tr_left_out, NO, NO};

// ---- Body tables of client messages (untrimmed)

constexpr analysis_transcode_range fo_spread_transcodes[] = {
    {2100, 2100}, {2102, 2102}, {2104, 2104}, {2106, 2106}, {2118, 2118}, {2124, 2127}, {2130, 2133},
    {2136, 2136}, {2154, 2156}};
constexpr analysis_transcode_range fo_trade_transcodes[] = {{2212, 2212}, {2222, 2222}, {2282, 2282},
                                                            {2287, 2288}, {4508, 4510}};
constexpr analysis_transcode_range signon_transcodes[] = {{2300, 2300}};
constexpr analysis_transcode_range fo_header_only_transcodes[] = {
    {4000, 4000}, {4002, 4002}, {4005, 4005}, {4007, 4007}, {4010, 4010}, {4502, 4502}, {4505, 4507},
    {5295, 5295}, {5445, 5445}, {6501, 6501}, {6511, 6511}, {6521, 6521}, {6531, 6531}, {6571, 6571},
    {7000, 7000}, {15000, 15000}};
constexpr analysis_transcode_range cm_trade_transcodes[] = {{2222, 2222}, {2282, 2282}, {2287, 2287}, {4508, 4510}};
constexpr analysis_transcode_range cm_header_only_transcodes[] = {{7000, 7000}, {15000, 15000}};

// Offsets into the converted copy: order_reference, order_number, user_id. 98 is a double of
// fo_order_d8 and 168 a field of fo_order_be32. 220 is in no list, so its four bytes stay as
// logged. CM's 210, 74 and 144 follow the same pattern in cm_order_layout.
constexpr analysis_body_fields_struct fo_order_fields{&fo_order_layout, 220, 98, 168};
constexpr analysis_body_fields_struct cm_order_fields{&cm_order_layout, 210, 74, 144};
// For header-only rows: no layout and no field offsets.
constexpr analysis_body_fields_struct no_fields{nullptr, NO, NO, NO};

// The spread row uses the same offsets as untrimmed orders because the spread layout begins with
// the order layout. Trade rows take only the double at 40, which both trade layouts list in d8.
// The sign-on row has no layout, so its user id at 40 is read from the message as logged.
constexpr analysis_body_row_struct fo_body_rows[] = {
    {fo_spread_transcodes, BODY_ORDER, {&fo_spread_layout, 220, 98, 168}},
    {fo_trade_transcodes, BODY_TRADE, {&fo_trade_layout, NO, 40, NO}},
    {signon_transcodes, BODY_SIGNON, {nullptr, NO, NO, 40}},
    {fo_header_only_transcodes, BODY_NOTHING, no_fields},
};
// Unlike FO and CD, CM has no spread row; its orders are found only through order_lengths.
constexpr analysis_body_row_struct cm_body_rows[] = {
    {cm_trade_transcodes, BODY_TRADE, {&cm_trade_layout, NO, 40, NO}},
    {signon_transcodes, BODY_SIGNON, {nullptr, NO, NO, 40}},
    {cm_header_only_transcodes, BODY_NOTHING, no_fields},
};

// The order lengths: the layout's own, and that of the gateway's order messages (what zem writes).
constexpr uint16_t fo_order_lengths[] = {240, 316};
constexpr uint16_t cm_order_lengths[] = {214, 290};

// ---- Trimmed messages (nnf flavour)

constexpr analysis_transcode_range others_in_transcodes[] = {{20040, 20040}, {20060, 20060}, {20070, 20070}};
constexpr analysis_transcode_range others_out_transcodes[] = {{20012, 20012}, {20042, 20042}, {20072, 20075},
                                                              {20231, 20231}};
constexpr analysis_transcode_range trade_tr_transcodes[] = {{20222, 20222}};
constexpr analysis_transcode_range entry_tr_transcodes[] = {{20000, 20000}};

// Row fields, in order: ranges, layout, error_code, host_time, order_reference, order_number,
// user_id, machine_number. In the FO rows, order-number offsets such as 38 and 34 are doubles in
// the row's layout. Error code 10 is one of fo_out_tr_be16. Machine number 20 or 26 is the byte
// that the layout's digit rule rewrites.
constexpr analysis_trimmed_row_struct fo_trimmed_rows[] = {
    {others_in_transcodes, &fo_in_tr_layout, NO, false, 126, 38, 100, NO},
    {others_out_transcodes, &fo_out_tr_layout, 10, true, 144, 56, 118, 20},
    {trade_tr_transcodes, &fo_trade_tr_layout, NO, true, NO, 34, 6, 26},
    {entry_tr_transcodes, &fo_entry_tr_layout, NO, false, 98, NO, 72, NO},
};
// CM's inbound and outbound rows share one layout and differ only in error code, host_time and
// machine number. cm_others_tr_layout has no digit rule, so byte 20 keeps its logged value. Byte
// 34 of the trade row is likewise listed nowhere in cm_trade_tr_layout.
constexpr analysis_trimmed_row_struct cm_trimmed_rows[] = {
    {others_in_transcodes, &cm_others_tr_layout, NO, false, 128, 36, 94, NO},
    {others_out_transcodes, &cm_others_tr_layout, 10, true, 128, 36, 94, 20},
    {trade_tr_transcodes, &cm_trade_tr_layout, NO, true, NO, NO, 6, 34},
    {entry_tr_transcodes, &cm_entry_tr_layout, NO, false, 84, NO, 52, NO},
};

// Every layout that FO's tables point to, so a check over this list covers them all. CD uses the
// same list.
constexpr const analysis_layout_struct *fo_layouts[] = {&fo_order_layout,  &fo_spread_layout, &fo_trade_layout,
                                                        &fo_entry_tr_layout, &fo_in_tr_layout, &fo_out_tr_layout,
                                                        &fo_trade_tr_layout};
constexpr const analysis_layout_struct *cm_layouts[] = {&cm_order_layout, &cm_trade_layout, &cm_entry_tr_layout,
                                                        &cm_others_tr_layout, &cm_trade_tr_layout};

// Looked up by a linear scan in analysis_skipped_host_transcode.
constexpr uint16_t skipped_host_transcodes[] = {20322, 23000, 23001, 23004, 23006, 23007,
                                                23502, 23503, 23504, 23506, 25003};

// clang-format on

int cm_batch_pause_counter = 0;
// Each market has its own counter, so CD's batch pauses are counted apart from FO's even though
// the two share every table.
int fo_batch_pause_counter = 0;
int cd_batch_pause_counter = 0;

}  // namespace

// Field order: name, market_index, codec_market, batches, batch_pause_counter, logs_unpack_faults,
// body_rows, order_lengths, order_fields, trimmed_rows, layouts. CD matches FO in everything
// except its name, its indices and its counter.
const analysis_market_struct ANALYSIS_MARKET_CM{"CM",         0,    1, false, &cm_batch_pause_counter, true,
                                                cm_body_rows, cm_order_lengths, cm_order_fields, cm_trimmed_rows,
                                                cm_layouts};
const analysis_market_struct ANALYSIS_MARKET_FO{"FO",         1,    2, true, &fo_batch_pause_counter, false,
                                                fo_body_rows, fo_order_lengths, fo_order_fields, fo_trimmed_rows,
                                                fo_layouts};
const analysis_market_struct ANALYSIS_MARKET_CD{"CD",         4,    5, true, &cd_batch_pause_counter, false,
                                                fo_body_rows, fo_order_lengths, fo_order_fields, fo_trimmed_rows,
                                                fo_layouts};

// Indices 2, 3 and any other value give null, which the caller has to test.
const analysis_market_struct *analysis_market_by_index(int market_index) {
    switch (market_index) {
        case 0:
            return &ANALYSIS_MARKET_CM;
        case 1:
            return &ANALYSIS_MARKET_FO;
        case 4:
            return &ANALYSIS_MARKET_CD;
        default:
            return nullptr;
    }
}

bool analysis_skipped_host_transcode(uint16_t transcode) {
    for (uint16_t skipped : skipped_host_transcodes) {
        if (skipped == transcode)
            return true;
    }
    return false;
}

// Needs no market because both markets' trimmed rows use these same four range tables.
bool analysis_trimmed_transcode(uint16_t transcode) {
    return analysis_transcode_in(entry_tr_transcodes, transcode) ||
           analysis_transcode_in(others_in_transcodes, transcode) ||
           analysis_transcode_in(others_out_transcodes, transcode) ||
           analysis_transcode_in(trade_tr_transcodes, transcode);
}

// Bounds are inclusive; an empty span yields false.
bool analysis_transcode_in(std::span<const analysis_transcode_range> ranges, uint16_t transcode) {
    for (const analysis_transcode_range &range : ranges) {
        if (transcode >= range.first && transcode <= range.last)
            return true;
    }
    return false;
}

// First copies all length bytes, then rewrites each listed field from logged, never from copy.
// Since the check forbids overlaps, the order of the passes does not change the result. For
// example, be16 bytes 0x12 0x34 at an offset become the value 0x1234 in host order. A d8 run puts
// logged[at + 7] at copy[at].
void analysis_layout_convert(const analysis_layout_struct &layout, const uint8_t *logged, uint8_t *copy) {
    std::memcpy(copy, logged, layout.length);
    for (uint16_t at : layout.be16)
        put_host16(copy + at, get_be16(logged + at));
    for (uint16_t at : layout.be32)
        put_host32(copy + at, get_be32(logged + at));
    for (uint16_t at : layout.d8) {
        for (int i = 0; i < 8; ++i)
            copy[at + i] = logged[at + 7 - i];
    }
    for (uint16_t at : layout.left_out)
        copy[at] = 0;
    if (layout.digit_offset != LAYOUT_NO_OFFSET)
        copy[layout.digit_offset] = static_cast<uint8_t>(logged[layout.digit_offset] - 0x30);
    if (layout.digit_double_offset != LAYOUT_NO_OFFSET) {
        // Casting through signed char makes a byte above 0x7F negative: 0xFF gives -1 - 48 =
        // -49.0. memcpy writes the double at an offset that need not be aligned.
        const double value = static_cast<double>(static_cast<signed char>(logged[layout.digit_double_offset])) - 48;
        std::memcpy(copy + layout.digit_double_offset, &value, sizeof value);
    }
}

// Counts how often each byte is claimed in a 512-entry array, in this order: be16, be32, d8,
// left-out, digit, digit double. It returns the message for the first field that runs past the
// length or claims a byte already claimed, else null. A left-out byte inside a field is therefore
// reported as a left-out problem.
const char *analysis_layout_check(const analysis_layout_struct &layout) {
    uint8_t cover[512] = {};
    if (layout.length > sizeof cover)
        return "layout longer than the check covers";
    const auto mark = [&](uint16_t at, unsigned width) -> bool {
        // A field must end within the length. A be32 at 238 in a 240-byte layout needs 242 bytes
        // and fails.
        if (at + width > layout.length)
            return false;
        for (unsigned i = 0; i < width; ++i) {
            // The post-increment both tests whether the byte was free and claims it.
            if (cover[at + i]++ != 0)
                return false;
        }
        return true;
    };
    for (uint16_t at : layout.be16)
        if (!mark(at, 2))
            return "16-bit field beyond the length or overlapping";
    for (uint16_t at : layout.be32)
        if (!mark(at, 4))
            return "32-bit field beyond the length or overlapping";
    for (uint16_t at : layout.d8)
        if (!mark(at, 8))
            return "double beyond the length or overlapping";
    for (uint16_t at : layout.left_out)
        if (!mark(at, 1))
            return "left-out byte beyond the length or inside a field";
    if (layout.digit_offset != LAYOUT_NO_OFFSET && !mark(layout.digit_offset, 1))
        return "digit byte beyond the length or inside a field";
    if (layout.digit_double_offset != LAYOUT_NO_OFFSET && !mark(layout.digit_double_offset, 8))
        return "digit double beyond the length or inside a field";
    return nullptr;
}
