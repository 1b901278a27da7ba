// Message builders, transcode names and readable message lines for the peers.
#include "peer_messages.h"

#include <cstdio>
#include <cstring>

#include "byte_order.h"

namespace {

// Fills the whole width with blanks and then copies at most width bytes of the text, with no
// terminator, so "AB" at width 6 gives 'A', 'B' and four blanks, while a longer text is cut at
// width.
void put_text(uint8_t *p, const char *text, int width) {
    std::memset(p, ' ', width);
    const size_t n = text ? std::strlen(text) : 0;
    std::memcpy(p, text, n < size_t(width) ? n : size_t(width));
}

// Zero-fills the width and copies at most width bytes; strnlen means the text need not end inside
// the width. A text of exactly width bytes leaves no zero byte behind it, so "7" at width 2 gives
// '7', 0 but "12" gives '1', '2'.
void put_zero_padded(uint8_t *p, const char *text, int width) {
    std::memset(p, 0, width);
    const size_t n = text ? strnlen(text, width) : 0;
    std::memcpy(p, text, n);
}

// The market's user-id width decides the form: width 2 writes the low 16 bits big-endian, so 70000
// becomes 4464; any other width writes all 4 bytes.
void put_user(const peer_market_struct *market, uint8_t *p, int32_t user_id) {
    if (market->user_id_size == 2) {
        put_be16(p, static_cast<uint16_t>(user_id));
    } else {
        put_be32(p, static_cast<uint32_t>(user_id));
    }
}

// Searched linearly by peer_transcode_name, so the order of entries does not matter. Each _TR
// entry sits 18000 above its untrimmed twin (2000 to 20000), the same shift the transcode row of
// the trim engine applies.
constexpr struct {
    uint16_t transcode;
    const char *name;
} transcode_names[] = {
    {1600, "SYSTEM_INFORMATION_IN"},
    {1601, "SYSTEM_INFORMATION_OUT"},
    {2000, "ORDER_ENTRY_IN"},
    {2012, "ORDER_PRICE_CHANGE_OUT"},
    {2040, "ORDER_MOD_IN"},
    {2042, "ORDER_MOD_REJECT_OUT"},
    {2060, "ORDER_OTHERS_IN"},
    {2070, "ORDER_CANCEL_IN"},
    {2072, "ORDER_CANCEL_REJECT_OUT"},
    {2073, "ORDER_CONFIRMATION_OUT"},
    {2074, "ORDER_MOD_CONFIRMATION_OUT"},
    {2075, "ORDER_CANCEL_CONFIRMATION_OUT"},
    {2100, "SPREAD_ORDER_ENTRY_IN"},
    {2102, "TWO_LEG_ORDER_ENTRY_IN"},
    {2104, "THREE_LEG_ORDER_ENTRY_IN"},
    {2106, "SPREAD_ORDER_CANCEL_IN"},
    {2118, "SPREAD_ORDER_MOD_IN"},
    {2124, "SPREAD_ORDER_CONFIRMATION_OUT"},
    {2125, "TWO_LEG_ORDER_CONFIRMATION_OUT"},
    {2126, "THREE_LEG_ORDER_CONFIRMATION_OUT"},
    {2127, "SPREAD_ORDER_CANCEL_REJECT_OUT"},
    {2130, "SPREAD_ORDER_CANCEL_CONFIRMATION_OUT"},
    {2131, "TWO_LEG_ORDER_CANCEL_CONFIRMATION_OUT"},
    {2132, "THREE_LEG_ORDER_CANCEL_CONFIRMATION_OUT"},
    {2133, "SPREAD_ORDER_MOD_REJECT_OUT"},
    {2136, "SPREAD_ORDER_MOD_CONFIRMATION_OUT"},
    {2154, "SPREAD_ORDER_ERROR_OUT"},
    {2155, "TWO_LEG_ORDER_ERROR_OUT"},
    {2156, "THREE_LEG_ORDER_ERROR_OUT"},
    {2170, "ORDER_STOPPED_OUT"},
    {2212, "ORDER_TRIGGERED_OUT"},
    {2222, "TRADE_CONFIRMATION"},
    {2231, "ORDER_ERROR_OUT"},
    {2300, "USER_SIGNON_REQUEST"},
    {2301, "USER_SIGNON_RESPONSE"},
    {2320, "LOGOFF_REQUEST"},
    {2321, "LOGOFF_RESPONSE"},
    {2400, "GR_REQUEST"},
    {2401, "GR_RESPONSE"},
    {4000, "EXPL_ENTRY_IN"},
    {4002, "EXPL_ENTRY_OUT"},
    {4005, "EXPL_MOD_IN"},
    {4007, "EXPL_MOD_OUT"},
    {4008, "EXPL_CANCEL_IN"},
    {4010, "EXPL_CANCEL_OUT"},
    {4506, "GIVEUP_4506_OUT"},
    {4507, "GIVEUP_4507_OUT"},
    {5295, "CTRL_MESG_OUT"},
    {6501, "BCAST_JRNL_GENERAL_OUT"},
    {6511, "BCAST_JRNL_MARKET_OPEN_OUT"},
    {6521, "BCAST_JRNL_MARKET_CLOSED_OUT"},
    {6531, "BCAST_JRNL_PREOPEN_BEGINS_OUT"},
    {6571, "BCAST_JRNL_PREOPEN_ENDS_OUT"},
    {7000, "JOURNAL_DOWNLOAD_REQUEST"},
    {7011, "JOURNAL_HEADER"},
    {7021, "JOURNAL_RECORD"},
    {7031, "JOURNAL_TRAILER"},
    {9002, "ORDER_EXPIRED_OUT"},
    {15000, "INVITATION"},
    {20000, "ORDER_ENTRY_IN_TR"},
    {20012, "ORDER_PRICE_CHANGE_OUT_TR"},
    {20040, "ORDER_MOD_IN_TR"},
    {20042, "ORDER_MOD_REJECT_OUT_TR"},
    {20070, "ORDER_CANCEL_IN_TR"},
    {20072, "ORDER_CANCEL_REJECT_OUT_TR"},
    {20073, "ORDER_CONFIRMATION_OUT_TR"},
    {20074, "ORDER_MOD_CONFIRMATION_OUT_TR"},
    {20075, "ORDER_CANCEL_CONFIRMATION_OUT_TR"},
    {20222, "TRADE_CONFIRMATION_TR"},
    {20231, "ORDER_ERROR_OUT_TR"},
    {20322, "BOX_SIGN_OFF_RESPONSE"},
    {23000, "BOX_SIGN_ON_REQUEST"},
    {23001, "BOX_SIGN_ON_RESPONSE"},
    {23002, "USER_QUERY_REQUEST"},
    {23003, "USER_QUERY_RESPONSE"},
    {23004, "RATE_CONTROL_HEART_BEAT"},
    {23006, "HOST_HEART_BEAT"},
    {23007, "BOX_PARAMETERS_OUT"},
    {23504, "RATE_CONTROL_UPDATE"},
    {23506, "HEART_BEAT"},
};

// The four requests a trader sends; peer_describe leaves the remaining and filled volumes off
// their lines.
bool is_order_request(uint16_t transcode) {
    return transcode == 2000 || transcode == 2040 || transcode == 2060 || transcode == 2070;
}

// The range takes every code from 2000 to 2075, including codes without a name in the table, and
// peer_describe reads all of them with the untrimmed order layout.
bool is_order_message(uint16_t transcode) {
    return (transcode >= 2000 && transcode <= 2075) || transcode == 2170 || transcode == 2231 || transcode == 9002;
}

// The contract fields of a single order or a spread leg: instrument name, symbol, expiry, strike
// and option type behind the token.
void put_contract(uint8_t *token_field, int32_t security_id, const char *instrument, const char *symbol) {
    // Fills a 30-byte contract block: token at 0, instrument at 4, symbol at 10, strike field at
    // 24 and option type at 28. Bytes 20 to 23 are not written, so they stay as the caller's
    // memset left them.
    put_be32(token_field, static_cast<uint32_t>(security_id));
    put_text(token_field + 4, instrument, 6);
    put_text(token_field + 10, symbol, 10);
    put_be32(token_field + 24, 0xFFFFFFFFu);
    std::memcpy(token_field + 28, "XX", 2);
}

}  // namespace

// The box-level messages put the length at the fixed offset 38 whatever the market, and the broker
// id is zero-padded here.
int peer_build_gr_request(uint8_t *out, int16_t box_id, const char *broker_id) {
    std::memset(out, 0, GR_REQUEST_LENGTH);
    put_be16(out, TC_GR_REQUEST);
    put_be16(out + 38, GR_REQUEST_LENGTH);
    put_be16(out + GR_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    put_zero_padded(out + GR_BROKER_OFFSET, broker_id, BROKER_ID_SIZE);
    return GR_REQUEST_LENGTH;
}

// The host address is padded to one byte less than its field, so with the buffer zeroed first the
// field always ends in at least one zero byte.
int peer_build_gr_response(uint8_t *out, int16_t error, const uint8_t *signon_key, int16_t box_id,
                           const char *host_address, uint32_t host_port) {
    std::memset(out, 0, GR_RESPONSE_LENGTH);
    put_be16(out, TC_GR_RESPONSE);
    put_be16(out + GR_ERROR_OFFSET, static_cast<uint16_t>(error));
    std::memcpy(out + GR_SIGNON_KEY_OFFSET, signon_key, SIGNON_KEY_SIZE);
    put_be16(out + 38, GR_RESPONSE_LENGTH);
    put_be16(out + GR_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    put_zero_padded(out + GR_HOST_ADDRESS_OFFSET, host_address, GR_HOST_ADDRESS_SIZE - 1);
    put_be32(out + GR_HOST_PORT_OFFSET, host_port);
    return GR_RESPONSE_LENGTH;
}

// Unlike the GR request, the broker id here is blank-padded and no length is written at 38.
int peer_build_box_signon(uint8_t *out, int16_t box_id, const char *broker_id, int32_t version,
                          const uint8_t *signon_key) {
    std::memset(out, 0, BOX_SIGNON_LENGTH);
    put_be16(out, TC_BOX_SIGN_ON_REQUEST);
    put_be16(out + BOX_SIGNON_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    put_text(out + BOX_SIGNON_BROKER_OFFSET, broker_id, BROKER_ID_SIZE);
    out[BOX_SIGNON_MARKER_OFFSET] = 'A';
    put_be32(out + BOX_SIGNON_VERSION_OFFSET, static_cast<uint32_t>(version));
    std::memcpy(out + BOX_SIGNON_KEY_OFFSET, signon_key, SIGNON_KEY_SIZE);
    return BOX_SIGNON_LENGTH;
}

// One builder for whichever answer transcode is passed. Without a broker id, the bytes right
// behind the box id stay zero from the memset.
int peer_build_box_answer(uint8_t *out, uint16_t transcode, int16_t error, int16_t box_id, const uint8_t *broker_id) {
    std::memset(out, 0, BOX_SIGNON_RESPONSE_LENGTH);
    put_be16(out, transcode);
    put_be16(out + BOX_RESPONSE_ERROR_OFFSET, static_cast<uint16_t>(error));
    put_be16(out + 38, BOX_SIGNON_RESPONSE_LENGTH);
    put_be16(out + BOX_RESPONSE_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    if (broker_id) std::memcpy(out + BOX_RESPONSE_BOX_ID_OFFSET + 2, broker_id, BROKER_ID_SIZE);
    return BOX_SIGNON_RESPONSE_LENGTH;
}

// Nothing is cleared first: bytes outside the four written fields keep whatever the caller's
// buffer held, so the caller must zero it when that matters.
int peer_build_box_parameters(uint8_t *out, int16_t base_rate, int16_t max_users, int16_t box_id) {
    put_be16(out, TC_BOX_PARAMETERS_OUT);
    put_be16(out + PEER_BOX_PARAMETERS_BASE_RATE_OFFSET, static_cast<uint16_t>(base_rate));
    put_be16(out + PEER_BOX_PARAMETERS_MAX_USERS_OFFSET, static_cast<uint16_t>(max_users));
    put_be16(out + PEER_BOX_PARAMETERS_BOX_ID_OFFSET, static_cast<uint16_t>(box_id));
    return BOX_PARAMETERS_LENGTH;
}

// As with the box parameters, only the transcode and the percent are written; the rest of the
// buffer is left as the caller had it.
int peer_build_rate_control_update(uint8_t *out, int16_t percent) {
    put_be16(out, TC_RATE_CONTROL_UPDATE);
    put_be16(out + RATE_CONTROL_PERCENT_OFFSET, static_cast<uint16_t>(percent));
    return RATE_CONTROL_UPDATE_LENGTH;
}

// Clears only header_size bytes. The trader id always goes at offset 0, where peer_get_trader
// reads it, and the alpha char starts as two blanks that builders may overwrite after this call.
void peer_put_header(const peer_market_struct *market, uint8_t *out, int32_t trader_id, uint16_t transcode,
                     int length) {
    std::memset(out, 0, market->header_size);
    put_user(market, out, trader_id);
    out[market->alpha_offset] = ' ';
    out[market->alpha_offset + 1] = ' ';
    put_be16(out + market->transcode_offset, transcode);
    put_be16(out + market->length_offset, static_cast<uint16_t>(length));
}

// A 2-byte id is sign-extended, so 0xFFFF reads as -1, while a 4-byte id is taken as signed 32
// bits.
int32_t peer_get_trader(const peer_market_struct *market, const uint8_t *untrimmed) {
    return market->user_id_size == 2 ? int16_t(get_be16(untrimmed)) : int32_t(get_be32(untrimmed));
}

int peer_build_signon(const peer_market_struct *market, uint8_t *out, int32_t user_id, const char *password,
                      const char *broker_id, int32_t version) {
    // The whole request, header included, spans signon_length bytes as the market defines it.
    const int length = market->signon_length;
    // Body: blanks where the request carries texts, zeros elsewhere.
    std::memset(out, 0, length);
    // Runs after the body memset; the header clears its own part again, and the user id then
    // appears twice, at offset 0 and at signon_user_offset.
    peer_put_header(market, out, user_id, TC_USER_SIGNON_REQUEST, length);
    put_user(market, out + market->signon_user_offset, user_id);
    put_text(out + market->signon_password_offset, password, 8);
    // One blank run of 34 bytes covers the new-password field and the 26 bytes that follow it.
    put_text(out + market->signon_new_password_offset, "", 8 + 26);
    put_text(out + market->signon_member_offset, broker_id, BROKER_ID_SIZE);
    put_be32(out + market->signon_version_offset, static_cast<uint32_t>(version));
    // Blanks from the version's end to the tail of zeros, as the sign-on request carries them.
    const int blanks = market->signon_version_offset + 8;
    put_text(out + blanks, "", 51);
    put_text(out + blanks + 76, "", 2);
    put_text(out + blanks + 82, "", 26);
    return length;
}

int peer_build_system_information(const peer_market_struct *market, uint8_t *out, int32_t user_id) {
    // Header plus a 4-byte zero body, so a 38-byte header gives 42 bytes.
    const int length = market->header_size + 4;
    peer_put_header(market, out, user_id, TC_SYSTEM_INFORMATION_IN, length);
    put_be32(out + market->header_size, 0);
    return length;
}

// Logoff is the bare header, with the length field equal to header_size.
int peer_build_logoff(const peer_market_struct *market, uint8_t *out, int32_t user_id) {
    peer_put_header(market, out, user_id, TC_LOGOFF_REQUEST, market->header_size);
    return market->header_size;
}

int peer_build_order(const peer_market_struct *market, uint8_t *out, const peer_order_struct *order) {
    // Clearing the whole order first leaves zero in every field not set below, such as the
    // remaining and filled volumes.
    const int length = market->order_length;
    std::memset(out, 0, length);
    peer_put_header(market, out, order->user_id, order->transcode, length);
    // A fixed default symbol stands in when the order gives none.
    const char *symbol = order->symbol ? order->symbol : "ACMEIDX";
    put_text(out + market->symbol_offset, symbol, 10);
    // Must follow the symbol write: the header's alpha char takes the symbol's first two bytes.
    std::memcpy(out + market->alpha_offset, out + market->symbol_offset, 2);
    // The security id is the only order field checked against the -1 of a market that lacks it.
    if (market->security_id_offset >= 0) put_be32(out + market->security_id_offset, uint32_t(order->security_id));
    // A new entry has no order number yet, so the field stays zero; modify, cancel and other
    // requests carry the number.
    if (order->transcode != TC_ORDER_ENTRY_IN) peer_put_double(out + market->order_number_offset, order->order_number);
    put_be16(out + market->book_type_offset, 1);
    put_be16(out + market->buy_sell_offset, static_cast<uint16_t>(order->buy_sell));
    put_be32(out + market->volume_offset, static_cast<uint32_t>(order->volume));
    put_be32(out + market->price_offset, static_cast<uint32_t>(order->price));
    out[market->order_flags_offset] = 0x08;
    put_be16(out + market->branch_offset, static_cast<uint16_t>(order->branch_id));
    put_user(market, out + market->trader_body_offset, order->user_id);
    put_text(out + market->broker_offset, order->broker_id, BROKER_ID_SIZE);
    put_be32(out + market->order_reference_offset, order->reference);
    return length;
}

// Call after peer_build_order, whose memset would wipe these fields. The block starts at the
// security id, so the token and symbol written by the order builder are kept, and markets without
// a security id are left unchanged.
void peer_put_contract(const peer_market_struct *market, uint8_t *order, const char *instrument, int32_t expiry,
                       int32_t strike, const char *option) {
    if (market->security_id_offset < 0) return;
    uint8_t *contract = order + market->security_id_offset;
    put_text(contract + 4, instrument, 6);
    put_be32(contract + 20, static_cast<uint32_t>(expiry));
    put_be32(contract + 24, static_cast<uint32_t>(strike));
    put_text(contract + 28, option ? option : "XX", 2);
}

int peer_build_spread(const peer_market_struct *m, uint8_t *out, const peer_spread_struct *s) {
    const int length = peer_body(m, SPREAD_LENGTH);
    std::memset(out, 0, length);
    // Shifts the body pointer so offsets counted for a 40-byte header fit either header: with a
    // 38-byte header body[40] lands on out[38].
    uint8_t *body = out + m->header_size - PEER_LONG_HEADER;  // body offsets as on a 40-byte header
    peer_put_header(m, out, s->user_id, s->transcode, length);
    // Cancel and modify change an existing spread, which marks byte 46 with 'T' and clears the
    // flags of the unused legs.
    const bool change = s->transcode == TC_SPREAD_ORDER_CANCEL_IN || s->transcode == TC_SPREAD_ORDER_MOD_IN;
    body[40] = ' ';
    body[46] = change ? 'T' : ' ';
    put_text(body + 50, "", 4);
    put_text(body + 86, "", 8);
    put_text(body + 106, "", 10);
    put_text(body + 177, "", 24);
    body[201] = 'O';
    put_text(body + 202, "", 12);
    put_be16(body + SPREAD_CUSTOMER_OFFSET, 2);
    put_be16(body + 216, 10);
    body[218] = 'U';
    body[219] = ' ';
    put_be16(body + SPREAD_BOOK_TYPE_OFFSET, 1);
    body[SPREAD_FLAGS_OFFSET] = 0x08;
    // Only a modify sets 0x10 in the byte after the 0x08 flag.
    if (s->transcode == TC_SPREAD_ORDER_MOD_IN) body[SPREAD_FLAGS_OFFSET + 1] = 0x10;
    put_be16(body + SPREAD_BRANCH_OFFSET, static_cast<uint16_t>(s->branch_id));
    put_be32(body + SPREAD_USER_OFFSET, static_cast<uint32_t>(s->user_id));
    put_text(body + SPREAD_BROKER_OFFSET, s->broker_id, BROKER_ID_SIZE);
    put_be32(body + SPREAD_REFERENCE_OFFSET, s->reference);
    peer_put_double(body + SPREAD_ORDER_NUMBER_OFFSET, s->order_number);
    // Spreads carry their price as the difference; two- and three-leg orders per leg.
    const bool by_difference = s->transcode == TC_SPREAD_ORDER_ENTRY_IN || change;
    put_be32(body + SPREAD_PRICE_DIFFERENCE_OFFSET, static_cast<uint32_t>(by_difference ? s->price_difference : 0));
    const peer_spread_leg_struct &first = s->leg[0];
    put_contract(body + SPREAD_TOKEN_OFFSET, first.security_id, first.instrument, first.symbol);
    // The alpha char takes the first leg's symbol bytes at token + 10, as the single order takes
    // its own symbol.
    std::memcpy(out + m->alpha_offset, body + SPREAD_TOKEN_OFFSET + 10, 2);
    put_be16(body + SPREAD_BUY_SELL_OFFSET, static_cast<uint16_t>(first.buy_sell));
    put_be32(body + SPREAD_REMAINING_OFFSET, static_cast<uint32_t>(first.volume));
    put_be32(body + SPREAD_VOLUME_COPY_OFFSET, static_cast<uint32_t>(first.volume));
    put_be32(body + SPREAD_FILLED_OFFSET, static_cast<uint32_t>(first.filled));
    put_be32(body + SPREAD_PRICE_OFFSET, static_cast<uint32_t>(by_difference ? 0 : first.price));
    // Legs 2 and 3 always get their blank and flag bytes; only legs below s->legs get a contract.
    // With legs set to 2, only the third block is emptied.
    for (int i = 1; i < 3; ++i) {
        uint8_t *block = body + (i == 1 ? SPREAD_LEG2_OFFSET : SPREAD_LEG3_OFFSET);
        const peer_spread_leg_struct &leg = s->leg[i];
        put_text(block + 32, "", 5);
        block[78] = ' ';
        block[SPREAD_LEG_FLAGS] = change ? 0 : 0x08;
        if (i >= s->legs) {
            // An unused leg carries an all-ones token and strike field and a blank symbol.
            put_be32(block + SPREAD_LEG_TOKEN, 0xFFFFFFFFu);
            put_text(block + 10, "", 10);
            put_be32(block + 24, 0xFFFFFFFFu);
            continue;
        }
        put_contract(block + SPREAD_LEG_TOKEN, leg.security_id, leg.instrument, leg.symbol);
        put_be16(block + SPREAD_LEG_BUY_SELL, static_cast<uint16_t>(leg.buy_sell));
        put_be32(block + SPREAD_LEG_REMAINING, static_cast<uint32_t>(leg.volume));
        put_be32(block + SPREAD_LEG_VOLUME_COPY, static_cast<uint32_t>(leg.volume));
        put_be32(block + SPREAD_LEG_FILLED, static_cast<uint32_t>(leg.filled));
        put_be32(block + SPREAD_LEG_PRICE, static_cast<uint32_t>(leg.price));
        // A used leg always ends with flag 0x08, overriding the 0 a change set just above.
        block[SPREAD_LEG_FLAGS] = 0x08;
        block[76] = 'O';
        block[77] = 'U';
    }
    return length;
}

int peer_build_exercise(const peer_market_struct *m, uint8_t *out, const peer_exercise_struct *e) {
    // Same body shift as the spread builder, so the exercise offsets hold for both header sizes.
    const int length = peer_body(m, EXERCISE_LENGTH);
    std::memset(out, 0, length);
    uint8_t *body = out + m->header_size - PEER_LONG_HEADER;
    peer_put_header(m, out, e->user_id, e->transcode, length);
    put_be32(body + EXERCISE_TOKEN_OFFSET, static_cast<uint32_t>(e->security_id));
    put_text(body + EXERCISE_INSTRUMENT_OFFSET, e->instrument, 6);
    put_text(body + EXERCISE_SYMBOL_OFFSET, e->symbol, 10);
    // The alpha char copies the symbol's first two bytes, after the symbol is written.
    std::memcpy(out + m->alpha_offset, body + EXERCISE_SYMBOL_OFFSET, 2);
    std::memcpy(body + 70, "XX", 2);
    put_be16(body + 74, 1);
    peer_put_double(body + EXERCISE_REPORT_NUMBER_OFFSET, e->report_number);
    put_be16(body + 84, 1);
    put_text(body + EXERCISE_ACCOUNT_OFFSET, "", 10);
    put_be32(body + EXERCISE_VOLUME_OFFSET, static_cast<uint32_t>(e->volume));
    put_be16(body + EXERCISE_CUSTOMER_OFFSET, 2);
    put_be16(body + EXERCISE_TRANSACTION_OFFSET, static_cast<uint16_t>(e->transaction));
    put_be16(body + 108, static_cast<uint16_t>(e->branch_id));
    put_be32(body + 110, static_cast<uint32_t>(e->user_id));
    put_text(body + 114, e->broker_id, BROKER_ID_SIZE);
    put_text(body + EXERCISE_REQUEST_ID_OFFSET, e->request_id, EXERCISE_REQUEST_ID_SIZE);
    put_text(body + EXERCISE_CLEARING_OFFSET, "", 12);
    return length;
}

// Only the header and the 8-byte start value are written; any bytes of the length beyond them keep
// the caller's content.
int peer_build_journal_request(const peer_market_struct *m, uint8_t *out, int32_t user_id, int stream,
                               int64_t start_jiffies) {
    const int length = peer_body(m, JOURNAL_REQUEST_LENGTH);
    peer_put_header(m, out, user_id, TC_JOURNAL_DOWNLOAD_REQUEST, length);
    // The stream in decimal digits, one digit followed by a zero byte below 10.
    char digits[8];
    // Only the first two characters reach the alpha field: 7 gives '7', 0 and 12 gives '1', '2',
    // while 123 would also give '1', '2'.
    std::snprintf(digits, sizeof digits, "%d", stream);
    put_zero_padded(out + m->alpha_offset, digits, 2);
    put_be64(out + m->header_size, static_cast<uint64_t>(start_jiffies));
    return length;
}

// Reads up to two digits and stops at the first non-digit, so '7', 0 gives 7, '1', '2' gives 12
// and two blanks give 0; streams 0 to 99 round-trip with the builder.
int peer_journal_stream(const peer_market_struct *m, const uint8_t *untrimmed) {
    int stream = 0;
    for (int i = 0; i < 2; ++i) {
        const uint8_t c = untrimmed[m->alpha_offset + i];
        if (c < '0' || c > '9') break;
        stream = stream * 10 + (c - '0');
    }
    return stream;
}

// Written without peer_put_header, so the trader id and the alpha char stay zero rather than
// blank; the count follows the header.
int peer_build_invitation(const peer_market_struct *market, uint8_t *out, int16_t count) {
    const int length = market->header_size + 2;
    std::memset(out, 0, length);
    put_be16(out + market->transcode_offset, TC_INVITATION);
    put_be16(out + market->length_offset, static_cast<uint16_t>(length));
    put_be16(out + market->header_size, static_cast<uint16_t>(count));
    return length;
}

// Both readers expect the untrimmed order layout of the given market.
uint32_t peer_order_reference(const peer_market_struct *market, const uint8_t *untrimmed) {
    return get_be32(untrimmed + market->order_reference_offset);
}

double peer_order_number(const peer_market_struct *market, const uint8_t *untrimmed) {
    return peer_get_double(untrimmed + market->order_number_offset);
}

// The double's IEEE bits are copied through memcpy and written big-endian, so 1.0 becomes 3F F0
// followed by six zero bytes; peer_get_double reverses this exactly.
void peer_put_double(uint8_t *p, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_be64(p, bits);
}

double peer_get_double(const uint8_t *p) {
    const uint64_t bits = get_be64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Any transcode missing from the table reads as "UNKNOWN".
const char *peer_transcode_name(uint16_t transcode) {
    for (const auto &n : transcode_names) {
        if (n.transcode == transcode) return n.name;
    }
    return "UNKNOWN";
}

void peer_describe(const peer_market_struct *market, const uint8_t *m, int length, char *out, size_t size) {
    // Anything shorter than a header cannot be read, so only its length is reported.
    if (length < market->header_size) {
        std::snprintf(out, size, "short message of %d bytes", length);
        return;
    }
    const uint16_t transcode = get_be16(m + market->transcode_offset);
    const int16_t error = int16_t(get_be16(m + market->error_offset));
    int n = std::snprintf(out, size, "%u %s trader %d error %d len %d", transcode, peer_transcode_name(transcode),
                          peer_get_trader(market, m), error, length);
    // Stops if formatting failed or the base line already filled the buffer, so tail and room
    // below never run past it.
    if (n < 0 || size_t(n) >= size) return;
    char *tail = out + n;
    const size_t room = size - n;
    if (transcode == TC_INVITATION && length >= market->header_size + 2) {
        // The count is read from the message's last two bytes, so the guard on the length matters.
        std::snprintf(tail, room, " count %u", get_be16(m + length - 2));
    } else if (transcode == TC_SYSTEM_INFORMATION_OUT) {
        std::snprintf(tail, room, " login count %u", get_be32(m + market->login_count_offset));
    } else if (transcode == TC_TRADE_CONFIRMATION && length >= market->trade_length) {
        // Trades are only read when long enough for the untrimmed trade layout.
        std::snprintf(tail, room, " order %.0f", peer_get_double(m + market->trade_order_number_offset));
    } else if (is_order_message(transcode) && length >= market->order_length) {
        // Prices are hundredths: 12345 prints as 123.45.
        n = std::snprintf(tail, room, " order %.0f ref %u %s %d @ %d.%02d", peer_order_number(market, m),
                          peer_order_reference(market, m),
                          get_be16(m + market->buy_sell_offset) == 2 ? "sell" : "buy",
                          int32_t(get_be32(m + market->volume_offset)),
                          int32_t(get_be32(m + market->price_offset)) / 100,
                          int32_t(get_be32(m + market->price_offset)) % 100);
        // The exchange's answers tell what of the order remains and what was filled.
        if (n > 0 && size_t(n) < room && !is_order_request(transcode)) {
            // Added only when the order part fitted into the room left, so the tail write starts
            // inside the buffer.
            std::snprintf(tail + n, room - n, " remaining %d filled %d",
                          int32_t(get_be32(m + market->remaining_offset)),
                          int32_t(get_be32(m + market->filled_offset)));
        }
    }
}
