// The market differences of the log decoding, as data: one record per analysed market (CM, FO,
// CD) with its message layouts, the offsets of the fields taken from them, the body tables of
// client messages and trimmed messages, the transcodes left undecoded, and the codec market of
// the packet unpacking. The decoder (log_record_reader) and the converters are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ---- Byte-order conversion of a layout (a logged message into a copy in host byte order)

constexpr uint16_t LAYOUT_NO_OFFSET = 0xFFFF;

// A layout lists its integer and double fields; every other byte is copied unchanged, except the
// bytes it leaves out (zero in the copy) and two market rules of a single byte.
struct analysis_layout_struct {
    const char *name;
    uint16_t length;
    std::span<const uint16_t> be16;
    std::span<const uint16_t> be32;
    std::span<const uint16_t> d8;          // 8 bytes reversed
    std::span<const uint16_t> left_out;
    uint16_t digit_offset;                 // byte - 0x30 (modulo 256), or LAYOUT_NO_OFFSET
    uint16_t digit_double_offset;          // 8-byte double of the signed byte - 48, or LAYOUT_NO_OFFSET
};

// copy (length bytes) = logged (length bytes) converted; the caller zero-fills both first.
void analysis_layout_convert(const analysis_layout_struct &layout, const uint8_t *logged, uint8_t *copy);
// Null when no field runs past the length and none overlaps another.
const char *analysis_layout_check(const analysis_layout_struct &layout);

// ---- Body tables

enum analysis_body_kind : uint8_t {
    BODY_NOTHING,  // the header is all
    BODY_ORDER,    // order reference, order number, trader id
    BODY_TRADE,    // order number
    BODY_SIGNON,   // trader id from the big-endian value at byte 40 (plain flavour)
};

struct analysis_transcode_range {
    uint16_t first;
    uint16_t last;
};

// Fields taken from a converted body; LAYOUT_NO_OFFSET where the layout gives none.
struct analysis_body_fields_struct {
    const analysis_layout_struct *layout;  // null: fields read from the message as logged
    uint16_t order_reference;              // raw 32 bits
    uint16_t order_number;                 // double
    uint16_t user_id;                      // 32 bits, plain flavour only
};

struct analysis_body_row_struct {
    std::span<const analysis_transcode_range> transcodes;
    analysis_body_kind kind;
    analysis_body_fields_struct fields;
};

// A trimmed message of the nnf flavour: which fields come from where.
enum analysis_machine_rule : uint8_t { MACHINE_NONE, MACHINE_DIGIT_BYTE };
struct analysis_trimmed_row_struct {
    std::span<const analysis_transcode_range> transcodes;
    const analysis_layout_struct *layout;
    uint16_t error_code;       // 16 bits, or LAYOUT_NO_OFFSET (error code 0)
    bool host_time;            // from the log time at byte 2
    uint16_t order_reference;  // raw 32 bits, or LAYOUT_NO_OFFSET
    uint16_t order_number;     // double, or LAYOUT_NO_OFFSET
    uint16_t user_id;          // 32 bits
    uint16_t machine_number;   // the digit byte as logged (value = byte - 48), or LAYOUT_NO_OFFSET
};

struct analysis_market_struct {
    const char *name;     // "CM", "FO", "CD"
    int market_index;     // the agent's: 0, 1, 4
    int codec_market;     // the gateway's market type for the codec dispatch: 1, 2, 5
    bool batches;         // 7777 messages are LZO1Z batches of untrimmed messages
    // Pauses of the batch decoding: the market's count of batch messages since the last pause,
    // kept for the program's life and touched by the market's analysis thread alone.
    int *batch_pause_counter;
    bool logs_unpack_faults;  // a damaged host packet is logged (CM) or passed over in silence
    std::span<const analysis_body_row_struct> body_rows;
    // Any other transcode whose message length is one of these is read as an order.
    std::span<const uint16_t> order_lengths;
    analysis_body_fields_struct order_fields;
    std::span<const analysis_trimmed_row_struct> trimmed_rows;
    std::span<const analysis_layout_struct *const> layouts;  // every layout, for the checks
};

extern const analysis_market_struct ANALYSIS_MARKET_CM;
extern const analysis_market_struct ANALYSIS_MARKET_FO;
extern const analysis_market_struct ANALYSIS_MARKET_CD;

// The market of the agent's index (0, 1, 4), or null.
const analysis_market_struct *analysis_market_by_index(int market_index);

// Transcodes of host packets that are not decoded (box sign-on and heart-beats).
bool analysis_skipped_host_transcode(uint16_t transcode);
// Trimmed transcodes that the nnf flavour decodes with a trimmed layout.
bool analysis_trimmed_transcode(uint16_t transcode);

bool analysis_transcode_in(std::span<const analysis_transcode_range> ranges, uint16_t transcode);
