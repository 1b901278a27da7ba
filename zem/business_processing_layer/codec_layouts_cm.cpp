// CM and SLBM codecs: their field tables, written row for row from the exchange layouts
// them (trimmed first-last, untrimmed first-last, bytes), and the SLBM download request 7323.
#include <cstring>

#include "byte_order.h"
#include "codec_define.h"
#include "ki_status.h"
#include "logger.h"

using namespace codec_rows;

namespace {

// clang-format off

// ---- CM order entry: 2000 / 20000, 136 / 290 bytes. Trimmed 0-83 are shared with SLBM.
constexpr auto cm_order_entry_common = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20000),
    both(2, 5, 0, 3, 4),  // trader id
    both(6, 17, 54, 65, 12),
    both(18, 35, 82, 99, 18),  // book type 92-93 -> 28-29
    both(36, 39, 108, 111, 4),
    both(40, 43, 116, 119, 4),
    both(44, 47, 124, 127, 4),
    both(48, 60, 140, 152, 13),
    both(61, 61, 73, 73, 1),
    both(62, 75, 178, 191, 14),
    both(76, 83, 194, 201, 8),
});

// Trimmed length 136: the shared 0-83, then 84-103 copied to untrimmed 210-229, then 104-135 as 32
// trimmed-only spaces (84 + 20 + 32 = 136). Untrim writes 290 at 38-39, the message length field
// that the long header converter also keeps there.
constexpr auto cm_order_entry_rows = join(cm_order_entry_common, std::to_array<codec_row>({
    both(84, 103, 210, 229, 20),
    spaces(104, 135, 32),
    untrim_constant(38, 39, 2, 290),
}));

// Shares trimmed 0-83 with CM, so an edit to the common table changes both codecs. Only 8 more
// trimmed bytes follow, taken from untrimmed 174-177 and 210-213, giving 92 trimmed bytes and 214
// untrimmed.
constexpr auto slbm_order_entry_rows = join(cm_order_entry_common, std::to_array<codec_row>({
    both(84, 87, 174, 177, 4),
    both(88, 91, 210, 213, 4),
    untrim_constant(38, 39, 2, 214),
}));

// ---- CM others: 2040, 2070 / 20040, 20070 and host responses. Trimmed 0-81 shared by CM
// others, CM others out and SLBM others.
constexpr auto cm_others_common = std::to_array<codec_row>({
    transcode(0, 1, 10, 11),
    both(2, 5, 4, 7, 4),     // log time
    both(6, 9, 0, 3, 4),     // trader id
    both(10, 11, 12, 13, 2), // error code
    both(12, 19, 22, 29, 8), // time stamp 2
    digit(20, 37),           // last byte of time stamp 3
    both(21, 21, 46, 46, 1),
    both(22, 23, 48, 49, 2),
    both(24, 35, 54, 65, 12),
    untrim_only(24, 25, 8, 9, 2),  // alpha char
    both(36, 81, 74, 119, 46),     // book type 92-93 -> 54-55
});

// Trimmed 118-119 are filled from untrimmed 192-193 on trim, but untrim writes the constant 7
// there instead of reading them back. Trimmed 148-179 are 32 spaces, so the trimmed form is 180
// bytes and the untrimmed form 290.
constexpr auto cm_others_rows = join(cm_others_common, std::to_array<codec_row>({
    both(82, 85, 128, 131, 4),
    both(86, 89, 136, 139, 4),
    flag_bits(90, 140, 0x18, 124),
    both(91, 102, 141, 152, 12),
    both(103, 103, 73, 73, 1),
    both(104, 117, 178, 191, 14),
    trim_only(118, 119, 192, 193, 2),
    untrim_constant(192, 193, 2, 7),
    both(120, 127, 194, 201, 8),
    both(128, 147, 210, 229, 20),
    spaces(148, 179, 32),
    untrim_constant(38, 39, 2, 290),
}));

// Untrim only: host responses 20012, 20042, 20072 to 20075, 20231; trimmed 118-119 not read.
constexpr auto cm_others_out_rows = join(cm_others_common, std::to_array<codec_row>({
    both(82, 85, 128, 131, 4),
    both(86, 102, 136, 152, 17),
    both(103, 103, 73, 73, 1),
    both(104, 117, 178, 191, 14),
    untrim_constant(192, 193, 2, 7),
    both(120, 127, 194, 201, 8),
    both(128, 131, 210, 213, 4),
    both(132, 139, 14, 21, 8),  // time stamp 1
    both(140, 215, 214, 289, 76),
    untrim_constant(38, 39, 2, 290),
}));

// Same shared 0-81 as CM, then SLBM's own tail: the 192-193 pair moves to trimmed 122-123, and
// trimmed 132-139 carry untrimmed 174-177 and 210-213, so the trimmed form ends at 140 and the
// untrimmed one is 214 bytes.
constexpr auto slbm_others_rows = join(cm_others_common, std::to_array<codec_row>({
    both(82, 89, 124, 131, 8),
    both(90, 106, 136, 152, 17),
    both(107, 107, 73, 73, 1),
    both(108, 121, 178, 191, 14),
    trim_only(122, 123, 192, 193, 2),
    untrim_constant(192, 193, 2, 7),
    both(124, 131, 194, 201, 8),
    both(132, 135, 174, 177, 4),
    both(136, 139, 210, 213, 4),
    untrim_constant(38, 39, 2, 214),
}));

// ---- Trades: 2222 / 20222; untrim leaves the error code 0.
constexpr auto cm_trade_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20222),
    both(2, 5, 4, 7, 4),
    both(6, 9, 0, 3, 4),
    both(10, 25, 14, 29, 16),  // time stamps 1 and 2
    both(26, 33, 40, 47, 8),
    digit(34, 37),
    both(35, 39, 48, 52, 5),
    both(40, 43, 54, 57, 4),
    both(44, 45, 68, 69, 2),
    both(46, 55, 58, 67, 10),
    both(56, 77, 70, 91, 22),
    both(78, 93, 96, 111, 16),
    blank_on_trim(94, 95, 112, 113, 2),
    both(96, 99, 114, 117, 4),
    both(100, 111, 131, 142, 12),
    untrim_only(100, 101, 8, 9, 2),  // alpha char
    both(112, 113, 144, 145, 2),
    both(114, 191, 150, 227, 78),
    untrim_constant(38, 39, 2, 228),
});

// Follows the CM trade table, but after the extra blank_on_trim pair at trimmed 34-35, most later
// fields sit two bytes further on both sides. It ends with 120-121 from untrimmed 152-153, giving
// 122 trimmed and 154 untrimmed bytes.
constexpr auto slbm_trade_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20222),
    both(2, 5, 4, 7, 4),
    both(6, 9, 0, 3, 4),
    both(10, 25, 14, 29, 16),
    both(26, 33, 40, 47, 8),
    blank_on_trim(34, 35, 48, 49, 2),
    digit(36, 37),
    both(37, 41, 50, 54, 5),
    both(42, 45, 56, 59, 4),
    both(46, 47, 70, 71, 2),
    both(48, 57, 60, 69, 10),
    both(58, 79, 72, 93, 22),
    both(80, 95, 98, 113, 16),
    blank_on_trim(96, 97, 114, 115, 2),
    both(98, 101, 116, 119, 4),
    both(102, 113, 133, 144, 12),
    untrim_only(102, 103, 8, 9, 2),  // alpha char
    blank_on_trim(114, 117, 94, 97, 4),
    both(118, 119, 146, 147, 2),
    both(120, 121, 152, 153, 2),
    untrim_constant(38, 39, 2, 154),
});

// clang-format on

}  // namespace

// ---- Layouts: name, trimmed and untrimmed length, trimmed user id offset and size, trims.
constexpr codec_fixed_layout cm_simple_order_entry_layout{"cm_simple_order_entry", 136, 290, 2, 4, true,
                                                          cm_order_entry_rows};
// User id offset 6 matches the trader id row at trimmed 6-9 in the others tables; the order entry
// layouts use 2 because their trader id is at trimmed 2-5.
constexpr codec_fixed_layout cm_simple_order_others_tr_layout{
    "cm_simple_order_others_tr", 180, 290, 6, 4, true, cm_others_rows};
// trims is false, so this layout only untrims. It gets no ZEM_FIXED_CODEC_TRIM, and
// market_codecs.h declares no _trim for it. Trimmed length 216 is where its 140-215 row ends.
constexpr codec_fixed_layout cm_simple_order_others_out_tr_layout{
    "cm_simple_order_others_out_tr", 216, 290, 6, 4, false, cm_others_out_rows};
constexpr codec_fixed_layout cm_trade_response_layout{"cm_trade_response", 192, 228, 6, 4, true,
                                                      cm_trade_rows};
constexpr codec_fixed_layout slbm_simple_order_entry_layout{"slbm_simple_order_entry", 92, 214, 2, 4, true,
                                                            slbm_order_entry_rows};
constexpr codec_fixed_layout slbm_simple_order_others_tr_layout{
    "slbm_simple_order_others_tr", 140, 214, 6, 4, true, slbm_others_rows};
constexpr codec_fixed_layout slbm_trade_response_layout{"slbm_trade_response", 122, 154, 6, 4, true,
                                                        slbm_trade_rows};

// In every layout here, the untrimmed length equals the constant its rows write at 38-39, so
// change both together. Each check must return nullptr at compile time, or the build stops.
static_assert(codec_fixed_layout_check(cm_simple_order_entry_layout) == nullptr);
static_assert(codec_fixed_layout_check(cm_simple_order_others_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(cm_simple_order_others_out_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(cm_trade_response_layout) == nullptr);
static_assert(codec_fixed_layout_check(slbm_simple_order_entry_layout) == nullptr);
static_assert(codec_fixed_layout_check(slbm_simple_order_others_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(slbm_trade_response_layout) == nullptr);

ZEM_FIXED_CODEC(cm_simple_order_entry);
ZEM_FIXED_CODEC_TRIM(cm_simple_order_entry)
ZEM_FIXED_CODEC(cm_simple_order_others_tr);
ZEM_FIXED_CODEC_TRIM(cm_simple_order_others_tr)
ZEM_FIXED_CODEC(cm_simple_order_others_out_tr);
ZEM_FIXED_CODEC(cm_trade_response);
ZEM_FIXED_CODEC_TRIM(cm_trade_response)
ZEM_FIXED_CODEC(slbm_simple_order_entry);
ZEM_FIXED_CODEC_TRIM(slbm_simple_order_entry)
ZEM_FIXED_CODEC(slbm_simple_order_others_tr);
ZEM_FIXED_CODEC_TRIM(slbm_simple_order_others_tr)
ZEM_FIXED_CODEC(slbm_trade_response);
ZEM_FIXED_CODEC_TRIM(slbm_trade_response)

// ---- SLBM download request 7323: the long converter's header, then a 24-byte body in the
// trimmed form and a 444-byte body in the untrimmed one.
ZEM_CODEC_PROCESS(suoql_download_request) {
    // The long converter's layout moves the 40 header bytes and also serves the user id op, so the
    // trader id offsets match those of messages with no codec of their own.
    const codec_header_layout &header = long_tws_message_header_layout;
    switch (op) {
        case CODEC_OP_TRIMMED_LENGTH:
        case CODEC_OP_UNTRIMMED_LENGTH:
            // The length ops never read the spans; only out must be non-null, and it receives 64
            // or 484.
            if (out == nullptr)
                return KI_ERROR;
            *out = op == CODEC_OP_TRIMMED_LENGTH ? SUOQL_TRIMMED_LENGTH : SUOQL_UNTRIMMED_LENGTH;
            return KI_SUCCESS;
        case CODEC_OP_USER_ID:
            return codec_header_user_id(header, untrimmed, trimmed, out, logger);
        case CODEC_OP_TRIM:
        case CODEC_OP_UNTRIM:
            break;
        default:
            return KI_ERROR;
    }
    // Null spans are checked only here, after the ops that do not read them.
    if (untrimmed.data() == nullptr || trimmed.data() == nullptr)
        return KI_ERROR;
    if (op == CODEC_OP_TRIM) {
        // A short source message is the sender's fault, so it is logged and reported as
        // KI_INVALID_MESSAGE. A short destination buffer, checked next, is a caller error and
        // returns KI_ERROR without a log.
        if (untrimmed.size() < SUOQL_UNTRIMMED_LENGTH) {
            if (logger != nullptr) {
                KI_LOG(
                    logger, BUSINESS_ERROR,
                    "Codec [suoql_download_request]: the message has [%zu] bytes, [%u] needed. Discarding.",
                    untrimmed.size(), SUOQL_UNTRIMMED_LENGTH);
            }
            return KI_INVALID_MESSAGE;
        }
        if (trimmed.size() < SUOQL_TRIMMED_LENGTH)
            return KI_ERROR;
        codec_header_move(header, untrimmed.data(), trimmed.data(), true);
        // The moved header still holds the untrimmed message's length, so it is overwritten with
        // 64. Then only the first 24 body bytes are copied, and untrimmed bytes 64 to 483 are
        // dropped.
        put_be16(trimmed.data() + TRIMMED_MESSAGE_LENGTH_OFFSET, SUOQL_TRIMMED_LENGTH);
        std::memcpy(trimmed.data() + TRIMMED_HEADER_SIZE, untrimmed.data() + UNTRIMMED_HEADER_SIZE,
                    SUOQL_TRIMMED_LENGTH - TRIMMED_HEADER_SIZE);
        return KI_SUCCESS;
    }
    // On untrim the trimmed side is the input, so the two size checks swap their roles.
    if (trimmed.size() < SUOQL_TRIMMED_LENGTH) {
        if (logger != nullptr) {
            KI_LOG(logger, BUSINESS_ERROR,
                   "Codec [suoql_download_request]: the trimmed message has [%zu] bytes, [%u] needed. "
                   "Discarding.",
                   trimmed.size(), SUOQL_TRIMMED_LENGTH);
        }
        return KI_INVALID_MESSAGE;
    }
    if (untrimmed.size() < SUOQL_UNTRIMMED_LENGTH)
        return KI_ERROR;
    // A length field above 64 copies only the 64 bytes the trimmed form has; below 40, no body.
    unsigned length = get_be16(trimmed.data() + TRIMMED_MESSAGE_LENGTH_OFFSET);
    // Example: a length of 52 copies 52 - 40 = 12 body bytes and leaves the other 432 zero; a
    // length of 500 is clamped to 64 and copies 24.
    length = std::min<unsigned>(length, SUOQL_TRIMMED_LENGTH);
    // Zeroing must come before the header move, or it would wipe the header; it also leaves every
    // uncopied body byte zero.
    std::memset(untrimmed.data(), 0, SUOQL_UNTRIMMED_LENGTH);
    codec_header_move(header, trimmed.data(), untrimmed.data(), false);
    put_be16(untrimmed.data() + UNTRIMMED_MESSAGE_LENGTH_OFFSET, SUOQL_UNTRIMMED_LENGTH);
    // The guard keeps length - 40 from wrapping around as an unsigned value.
    if (length > TRIMMED_HEADER_SIZE) {
        std::memcpy(untrimmed.data() + UNTRIMMED_HEADER_SIZE, trimmed.data() + TRIMMED_HEADER_SIZE,
                    length - TRIMMED_HEADER_SIZE);
    }
    return KI_SUCCESS;
}

// Only a process function exists for 7323, so the two slots after it are null.
constexpr codec_entry suoql_download_request_codec{"suoql_download_request_process",
                                                   suoql_download_request_process, nullptr, nullptr};
