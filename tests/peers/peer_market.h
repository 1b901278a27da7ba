// The exchange's message forms as the peers need them, per market and user-id width: where the
// untrimmed header and the order fields sit, and the compact trimmed order layouts of the host
// link as tables of byte rows driven by one trim/untrim engine. Written independently of the
// gateway's codecs so that each checks the other.
#pragma once

#include <cstdint>

enum peer_market_type : int {
    PEER_MARKET_CM = 1,
    PEER_MARKET_FO = 2,
    PEER_MARKET_CD = 5,
    PEER_MARKET_SLBM = 6,
    PEER_MARKET_RDM = 8,
};

// How a row moves bytes between the trimmed and the untrimmed form.
enum peer_row_kind : uint8_t {
    PEER_ROW_COPY = 0,          // both ways
    PEER_ROW_TRANSCODE = 1,     // 2 bytes: trim adds 18000, untrim subtracts it
    PEER_ROW_DIGIT = 2,         // 1 byte: trim adds 48, untrim subtracts 48
    PEER_ROW_TRIM_ONLY = 3,     // copied by trim only
    PEER_ROW_UNTRIM_ONLY = 4,   // copied by untrim only
    PEER_ROW_UNTRIM_VALUE = 5,  // untrim writes value (1 or 2 bytes, big-endian) at the untrimmed offset
    PEER_ROW_FLAG18 = 6,        // 1 byte: trim sets bits 0x18 when the u32 at untrimmed offset value is not 0
};

struct peer_row_struct {
    uint16_t trimmed;
    uint16_t untrimmed;
    uint16_t length;
    peer_row_kind kind;
    uint16_t value;
};

struct peer_layout_struct {
    const char *name;
    int trimmed_length;
    int untrimmed_length;
    const peer_row_struct *rows;
    int row_count;
};

// Header form on the host link: transcode first, then log time and alpha char; the trader id follows
// at trimmed_trader_offset and every later header field keeps its untrimmed place.
constexpr int PEER_TRIMMED_LOG_TIME_OFFSET = 2;
constexpr int PEER_TRIMMED_ALPHA_OFFSET = 6;

// Fields of the untrimmed trade that the exchange fills from the order (offsets; the trader id is
// repeated at trader, the order's 30-byte contract block sits at contract).
struct peer_trade_fields_struct {
    int broker;
    int trader;
    int account;
    int buy_sell;
    int disclosed;
    int remaining;
    int price;
    int flags;
    int fill_number;
    int fill_volume;
    int fill_price;
    int filled;
    int contract;
};

struct peer_market_struct {
    int market_type;
    int user_id_size;  // 2 or 4
    const char *name;
    int header_size;   // 38 or 40
    // Untrimmed header (the trimmed header form keeps every field but the transcode and trader id
    // in place).
    int log_time_offset;
    int alpha_offset;
    int transcode_offset;
    int error_offset;
    int time_stamp1_offset;
    int time_stamp2_offset;
    int time_stamp3_offset;
    int length_offset;
    int login_count_offset;  // low 32 bits of time stamp 3 (CM, SLBM) or time stamp 1
    // Trimmed header form.
    int trimmed_trader_offset;
    // Sign-on request body.
    int signon_length;
    int signon_user_offset;
    int signon_password_offset;
    int signon_new_password_offset;
    int signon_member_offset;
    int signon_version_offset;
    // Untrimmed order layout; -1 where the market has no such field.
    int order_length;
    int security_id_offset;
    int symbol_offset;
    int order_number_offset;
    int book_type_offset;
    int buy_sell_offset;
    int disclosed_volume_offset;
    int disclosed_remaining_offset;
    int remaining_offset;         // total volume remaining
    int volume_offset;
    int filled_offset;            // volume filled today
    int price_offset;
    int entry_time_offset;        // host seconds of the entry
    int modified_time_offset;     // host seconds of the last change
    int order_flags_offset;
    int branch_offset;
    int trader_body_offset;
    int broker_offset;
    int order_reference_offset;
    // Untrimmed trade: order number right behind the header.
    int trade_length;
    int trade_order_number_offset;
    const peer_trade_fields_struct *trade_fields;  // null where the order has no contract block (CM, SLBM)
    uint16_t book_types[3];
    int book_type_count;
    const peer_layout_struct *entry;
    const peer_layout_struct *others_in;
    const peer_layout_struct *others_out;
    const peer_layout_struct *trade;
};

// Null for a market the peers do not serve or a user-id width the market does not use
// (CM, SLBM and FO take 4, RDM 2, CD either).
const peer_market_struct *peer_market_get(int market_type, int user_id_size);
// "CM", "FO", "CD", "SLBM", "RDM" (any case) to the market type; -1 if unknown.
int peer_market_parse(const char *name);
// The width a market uses when none is given.
int peer_market_default_user_id_size(int market_type);

void peer_layout_trim(const peer_layout_struct *layout, const uint8_t *untrimmed, uint8_t *trimmed);
void peer_layout_untrim(const peer_layout_struct *layout, const uint8_t *trimmed, uint8_t *untrimmed);

// Untrimmed message to its host-link form, choosing a compact layout as the gateway does
// (transcode and book type) and the header form otherwise. Trimmed length, or -1.
int peer_trim(const peer_market_struct *market, const uint8_t *untrimmed, int length, uint8_t *trimmed, int capacity);
// Host-link message back to the untrimmed form. Untrimmed length, or -1.
int peer_untrim(const peer_market_struct *market, const uint8_t *trimmed, int length, uint8_t *untrimmed, int capacity);
// Compact layout of a trimmed transcode (20000, 20040, 20073, 20222 ...); null for the header form.
const peer_layout_struct *peer_trimmed_layout(const peer_market_struct *market, uint16_t trimmed_transcode);
