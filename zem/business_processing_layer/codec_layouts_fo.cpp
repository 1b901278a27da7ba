// FO, CD and RDM codecs: the long set (4-byte ids, FO and CD) and the short set
// (2-byte ids, RDM and CD), written row for row from the exchange layouts, and the interactive
// compression response 7777 of both sets.
#include "codec_define.h"

using namespace codec_rows;

namespace {

// clang-format off

// ---- Long set (40-byte untrimmed header)

constexpr auto fo_order_entry_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20000),
    both(2, 5, 0, 3, 4),  // trader id
    both(6, 7, 48, 49, 2),
    both(8, 37, 54, 83, 30),
    both(38, 55, 106, 123, 18),  // book type 116-117 -> 48-49
    both(56, 59, 132, 135, 4),
    both(60, 63, 140, 143, 4),
    both(64, 67, 148, 151, 4),
    both(68, 80, 164, 176, 13),
    both(81, 95, 201, 215, 15),
    both(96, 96, 218, 218, 1),
    spaces(97, 97, 1),
    both(98, 109, 220, 231, 12),
    both(110, 125, 240, 255, 16),
    spaces(126, 157, 32),
    untrim_constant(38, 39, 2, 316),
});

// 2040, 2060, 2070 / 20040, 20060, 20070: the header carries only transcode and trader id.
constexpr auto fo_others_in_rows = std::to_array<codec_row>({
    transcode(0, 1, 10, 11),
    both(2, 5, 0, 3, 4),
    both(6, 6, 46, 46, 1),
    spaces(7, 7, 1),
    both(8, 37, 54, 83, 30),
    untrim_only(18, 19, 8, 9, 2),  // alpha char
    both(38, 83, 98, 143, 46),     // book type 116-117 -> 56-57
    both(84, 91, 148, 155, 8),
    both(92, 108, 160, 176, 17),
    both(109, 123, 201, 215, 15),
    both(124, 124, 218, 218, 1),
    spaces(125, 125, 1),
    both(126, 137, 220, 231, 12),
    both(138, 153, 240, 255, 16),
    spaces(154, 185, 32),
    untrim_constant(216, 217, 2, 0x0A00),
    untrim_constant(219, 219, 1, 'P'),
    untrim_constant(38, 39, 2, 316),
});

// Untrim only; trimmed bytes 55 and 143 are not read.
constexpr auto fo_others_out_rows = std::to_array<codec_row>({
    transcode(0, 1, 10, 11),
    both(2, 5, 4, 7, 4),      // log time
    both(6, 9, 0, 3, 4),      // trader id
    both(10, 11, 12, 13, 2),  // error code
    both(12, 19, 22, 29, 8),  // time stamp 2
    digit(20, 37),
    both(21, 21, 46, 46, 1),
    both(22, 23, 48, 49, 2),
    both(24, 53, 54, 83, 30),
    untrim_only(34, 35, 8, 9, 2),  // alpha char
    both(54, 54, 94, 94, 1),
    both(56, 101, 98, 143, 46),
    both(102, 109, 148, 155, 8),
    both(110, 126, 160, 176, 17),
    both(127, 141, 201, 215, 15),
    untrim_constant(216, 217, 2, 0x0A00),
    both(142, 142, 218, 218, 1),
    untrim_constant(219, 219, 1, 'P'),
    both(144, 155, 220, 231, 12),
    both(156, 163, 14, 21, 8),  // time stamp 1
    both(164, 239, 240, 315, 76),
    untrim_constant(38, 39, 2, 316),
});

// Several untrimmed fields are filled twice from the same trimmed bytes; error code stays 0.
constexpr auto fo_trade_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 10, 11, 20222),
    both(2, 5, 4, 7, 4),
    both(6, 9, 0, 3, 4),
    untrim_only(6, 9, 54, 57, 4),
    both(10, 33, 14, 37, 24),  // time stamps 1, 2 and 3
    both(34, 47, 40, 53, 14),
    untrim_only(34, 46, 118, 130, 13),
    untrim_only(47, 47, 208, 208, 1),
    both(48, 107, 58, 117, 60),
    untrim_only(48, 57, 172, 181, 10),
    both(108, 137, 132, 161, 30),
    untrim_only(118, 119, 8, 9, 2),  // alpha char
    both(138, 138, 164, 164, 1),
    untrim_only(138, 138, 165, 165, 1),
    both(139, 139, 166, 166, 1),
    both(140, 151, 182, 193, 12),
    untrim_only(140, 151, 194, 205, 12),
    both(152, 152, 206, 206, 1),
    untrim_only(152, 152, 207, 207, 1),
    both(153, 162, 210, 219, 10),
    both(163, 228, 230, 295, 66),
    untrim_constant(38, 39, 2, 296),
});

// ---- Short set (38-byte untrimmed header)

constexpr auto rdm_order_entry_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 8, 9, 20000),
    both(2, 3, 0, 1, 2),  // trader id
    both(4, 5, 46, 47, 2),
    both(6, 35, 52, 81, 30),
    both(36, 53, 104, 121, 18),  // book type 114-115 -> 46-47
    both(54, 57, 130, 133, 4),
    both(58, 61, 138, 141, 4),
    both(62, 65, 146, 149, 4),
    both(66, 76, 162, 172, 11),
    both(77, 91, 197, 211, 15),
    both(92, 92, 214, 214, 1),
    spaces(93, 93, 1),
    both(94, 105, 216, 227, 12),
    untrim_constant(36, 37, 2, 236),
});

// Short-set version of the others-in table. Transcode sits at untrimmed 8-9 and the trader id
// takes only trimmed 2-3, so the first fields start two bytes earlier on both sides than in the
// long set. Trimmed 16-17 lie inside the 6-35 field and are copied a second time, into the alpha
// char at untrimmed 6-7. Untrim fills 212-213, 215 and the length 236 with constants, and trimmed
// bytes 5 and 121 are spaces with no untrimmed counterpart.
constexpr auto rdm_others_in_rows = std::to_array<codec_row>({
    transcode(0, 1, 8, 9),
    both(2, 3, 0, 1, 2),
    both(4, 4, 44, 44, 1),
    spaces(5, 5, 1),
    both(6, 35, 52, 81, 30),
    untrim_only(16, 17, 6, 7, 2),  // alpha char
    both(36, 81, 96, 141, 46),     // book type 114-115 -> 54-55
    both(82, 89, 146, 153, 8),
    both(90, 104, 158, 172, 15),
    both(105, 119, 197, 211, 15),
    both(120, 120, 214, 214, 1),
    spaces(121, 121, 1),
    both(122, 133, 216, 227, 12),
    untrim_constant(212, 213, 2, 0x0A00),
    untrim_constant(215, 215, 1, 'P'),
    untrim_constant(36, 37, 2, 236),
});

// Untrim only; untrimmed time stamp 1 stays zero; trimmed bytes 53 and 139 are not read.
constexpr auto rdm_others_out_rows = std::to_array<codec_row>({
    transcode(0, 1, 8, 9),
    both(2, 5, 2, 5, 4),      // log time
    both(6, 7, 0, 1, 2),      // trader id
    both(8, 9, 10, 11, 2),    // error code
    both(10, 17, 20, 27, 8),  // time stamp 2
    digit(18, 35),
    both(19, 19, 44, 44, 1),
    both(20, 21, 46, 47, 2),
    both(22, 51, 52, 81, 30),
    untrim_only(32, 33, 6, 7, 2),  // alpha char
    both(52, 52, 92, 92, 1),
    both(54, 99, 96, 141, 46),
    both(100, 107, 146, 153, 8),
    both(108, 122, 158, 172, 15),
    both(123, 137, 197, 211, 15),
    untrim_constant(212, 213, 2, 0x0A00),
    both(138, 138, 214, 214, 1),
    untrim_constant(215, 215, 1, 'P'),
    both(140, 151, 216, 227, 12),
    untrim_constant(36, 37, 2, 236),
});

// As in the long trade table, several untrimmed fields are filled twice from the same trimmed
// bytes. The trader id at trimmed 6-7 goes to untrimmed 0-1 and 52-53, trimmed 32-44 go to 38-50
// and 114-126, and trimmed 138-149 go to 178-189 and 190-201. The last trimmed byte is 150, giving
// 151, and untrim writes up to byte 204, hence the 205 at 36-37. There is no trailing block as in
// the long set.
constexpr auto rdm_trade_rows = std::to_array<codec_row>({
    fixed_transcode(0, 1, 8, 9, 20222),
    both(2, 5, 2, 5, 4),
    both(6, 7, 0, 1, 2),
    untrim_only(6, 7, 52, 53, 2),
    both(8, 31, 12, 35, 24),
    both(32, 45, 38, 51, 14),
    untrim_only(32, 44, 114, 126, 13),
    untrim_only(45, 45, 204, 204, 1),
    both(46, 105, 54, 113, 60),
    untrim_only(46, 55, 168, 177, 10),
    both(106, 135, 128, 157, 30),
    untrim_only(116, 117, 6, 7, 2),  // alpha char
    both(136, 136, 160, 160, 1),
    untrim_only(136, 136, 161, 161, 1),
    both(137, 137, 162, 162, 1),
    both(138, 149, 178, 189, 12),
    untrim_only(138, 149, 190, 201, 12),
    both(150, 150, 202, 202, 1),
    untrim_only(150, 150, 203, 203, 1),
    untrim_constant(36, 37, 2, 205),
});

// ---- 7777: the header fields move, the batch [header, L) stays in place.
constexpr auto fo_compression_rows = std::to_array<codec_row>({
    both(0, 1, 10, 11, 2),    // transcode
    both(2, 5, 4, 7, 4),      // log time
    both(6, 7, 8, 9, 2),      // alpha char
    both(8, 11, 0, 3, 4),     // trader id
    both(12, 13, 12, 13, 2),  // message length
    both(14, 15, 14, 15, 2),
});

// The rows cover bytes 0-11. Trimmed 0-1 go to untrimmed 8-9 and trimmed 8-9 go to untrimmed 0-1,
// so transcode and trader id swap places, while bytes 2-7 and the length at 10-11 stay put. The
// long 7777 rows cover 16 bytes and keep the length at 12-13.
constexpr auto rdm_compression_rows = std::to_array<codec_row>({
    both(0, 1, 8, 9, 2),  // transcode <-> trader id
    both(2, 7, 2, 7, 6),
    both(8, 9, 0, 1, 2),
    both(10, 11, 10, 11, 2),  // message length
});

// clang-format on

}  // namespace

// Trimmed length 158 ends with the 126-157 spaces row, and 316 is written into untrimmed 38-39.
// User id offset 2 and size 4 match the trader id row at trimmed 2-5.
constexpr codec_fixed_layout fo_simple_order_entry_layout{"fo_simple_order_entry", 158, 316, 2, 4, true,
                                                          fo_order_entry_rows};
// 186 trimmed bytes end with the 154-185 spaces. The trader id is again at trimmed 2-5, since the
// others-in header carries only transcode and trader id.
constexpr codec_fixed_layout fo_simple_order_others_in_tr_layout{
    "fo_simple_order_others_in_tr", 186, 316, 2, 4, true, fo_others_in_rows};
// trims is false, as for the CM out table, so only untrim exists. Trimmed length 240 ends the
// 164-239 row, and the user id offset moves to 6 because log time takes trimmed 2-5.
constexpr codec_fixed_layout fo_simple_order_others_out_tr_layout{
    "fo_simple_order_others_out_tr", 240, 316, 6, 4, false, fo_others_out_rows};
// 229 trimmed bytes end with the 163-228 row; 296 is the untrimmed length written at 38-39.
constexpr codec_fixed_layout fo_trade_response_layout{"fo_trade_response", 229, 296, 6, 4, true,
                                                      fo_trade_rows};
// Short set: the user id is 2 bytes at trimmed 2-3, and 236 is written at untrimmed 36-37, the
// short header's length field.
constexpr codec_fixed_layout rdm_simple_order_entry_layout{"rdm_simple_order_entry", 106, 236, 2, 2, true,
                                                           rdm_order_entry_rows};
constexpr codec_fixed_layout rdm_simple_order_others_in_tr_layout{
    "rdm_simple_order_others_in_tr", 134, 236, 2, 2, true, rdm_others_in_rows};
// Offset 6 follows log time at trimmed 2-5, as in the long out table. The 152 trimmed bytes end
// with the 140-151 row, and trims is false.
constexpr codec_fixed_layout rdm_simple_order_others_out_tr_layout{
    "rdm_simple_order_others_out_tr", 152, 236, 6, 2, false, rdm_others_out_rows};
// 151 trimmed bytes end with the single byte at 150; the untrimmed rows reach byte 204, hence 205.
constexpr codec_fixed_layout rdm_trade_response_layout{"rdm_trade_response", 151, 205, 6, 2, true,
                                                       rdm_trade_rows};

// name, header length, length offset, user id trimmed and untrimmed offsets, user id size.
constexpr codec_header_layout fo_interative_compression_response_layout{
    "fo_interative_compression_response",
    COMPRESSION_HEADER_SIZE,
    COMPRESSION_MESSAGE_LENGTH_OFFSET,
    COMPRESSION_TRIMMED_TRADER_ID_OFFSET,
    COMPRESSION_UNTRIMMED_TRADER_ID_OFFSET,
    4,
    fo_compression_rows};
// Same shape as the long compression layout, but with the SHORT_ offsets and a 2-byte user id. It
// has no fixed lengths, so it goes through codec_header_layout_check rather than the fixed check.
constexpr codec_header_layout rdm_interative_compression_response_layout{
    "rdm_interative_compression_response",
    SHORT_COMPRESSION_HEADER_SIZE,
    SHORT_COMPRESSION_MESSAGE_LENGTH_OFFSET,
    SHORT_TRIMMED_TRADER_ID_OFFSET,
    SHORT_UNTRIMMED_TRADER_ID_OFFSET,
    2,
    rdm_compression_rows};

// Each fixed layout must pass at compile time, so an edit to a row table that the check rejects
// stops the build.
static_assert(codec_fixed_layout_check(fo_simple_order_entry_layout) == nullptr);
static_assert(codec_fixed_layout_check(fo_simple_order_others_in_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(fo_simple_order_others_out_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(fo_trade_response_layout) == nullptr);
static_assert(codec_fixed_layout_check(rdm_simple_order_entry_layout) == nullptr);
static_assert(codec_fixed_layout_check(rdm_simple_order_others_in_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(rdm_simple_order_others_out_tr_layout) == nullptr);
static_assert(codec_fixed_layout_check(rdm_trade_response_layout) == nullptr);
// The two compression layouts are checked as header layouts, like the header converters.
static_assert(codec_header_layout_check(fo_interative_compression_response_layout) == nullptr);
static_assert(codec_header_layout_check(rdm_interative_compression_response_layout) == nullptr);

// ---- The named codecs
ZEM_FIXED_CODEC(fo_simple_order_entry);
// Only layouts with trims true get a _TRIM instance. The out layouts get process and untrim alone,
// and the compression codecs use ZEM_HEADER_CODEC.
ZEM_FIXED_CODEC_TRIM(fo_simple_order_entry)
ZEM_FIXED_CODEC(fo_simple_order_others_in_tr);
ZEM_FIXED_CODEC_TRIM(fo_simple_order_others_in_tr)
ZEM_FIXED_CODEC(fo_simple_order_others_out_tr);
ZEM_FIXED_CODEC(fo_trade_response);
ZEM_FIXED_CODEC_TRIM(fo_trade_response)
ZEM_HEADER_CODEC(fo_interative_compression_response);
ZEM_FIXED_CODEC(rdm_simple_order_entry);
ZEM_FIXED_CODEC_TRIM(rdm_simple_order_entry)
ZEM_FIXED_CODEC(rdm_simple_order_others_in_tr);
ZEM_FIXED_CODEC_TRIM(rdm_simple_order_others_in_tr)
ZEM_FIXED_CODEC(rdm_simple_order_others_out_tr);
ZEM_FIXED_CODEC(rdm_trade_response);
ZEM_FIXED_CODEC_TRIM(rdm_trade_response)
ZEM_HEADER_CODEC(rdm_interative_compression_response);
