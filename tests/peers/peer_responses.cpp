// The exchange's own messages to a user: answers, trades, give-ups, news and the journal.
#include "peer_responses.h"

#include <cstring>

#include "byte_order.h"
#include "peer_messages.h"
#include "peer_net.h"

namespace {

// Fills all width bytes with spaces, then copies at most width bytes of text with no terminator. A
// shorter text ends space-padded and a null text leaves width spaces; for example "AB" at width 3
// gives "AB ".
void put_text(uint8_t *p, const char *text, int width) {
    std::memset(p, ' ', width);
    if (text) std::memcpy(p, text, strnlen(text, width));
}

// Writes the trader number in the market's user id width: two big-endian bytes when user_id_size
// is 2, otherwise four. In the 2-byte case the cast drops any higher bits.
void put_trader(const peer_market_struct *market, uint8_t *p, int32_t trader) {
    if (market->user_id_size == 2) {
        put_be16(p, static_cast<uint16_t>(trader));
    } else {
        put_be32(p, static_cast<uint32_t>(trader));
    }
}

// An order image's account: the 10 bytes in front of its book type.
const uint8_t *order_account(const peer_market_struct *m, const uint8_t *order) {
    return order + m->book_type_offset - 10;
}

// One leg's four byte offsets into an order image, each pointing at a big-endian 32-bit field.
struct leg_fields_struct {
    int volume;
    int remaining;
    int filled;
    int price;
};

// Where a leg's quantities and price lie in an untrimmed single order or multi-leg order.
leg_fields_struct leg_fields(const peer_market_struct *m, bool multileg, int leg) {
    // A single order has one leg at the market's own offsets, and the leg argument is then
    // ignored.
    if (!multileg) return {m->volume_offset, m->remaining_offset, m->filled_offset, m->price_offset};
    if (leg == 0) {
        return {peer_body(m, SPREAD_VOLUME_COPY_OFFSET), peer_body(m, SPREAD_REMAINING_OFFSET),
                peer_body(m, SPREAD_FILLED_OFFSET), peer_body(m, SPREAD_PRICE_OFFSET)};
    }
    // Legs 1 and 2 of a multi-leg order sit in blocks found through peer_body, with the same
    // relative layout inside each block. Any leg other than 1 takes the third block.
    const int block = peer_body(m, leg == 1 ? SPREAD_LEG2_OFFSET : SPREAD_LEG3_OFFSET);
    return {block + SPREAD_LEG_VOLUME_COPY, block + SPREAD_LEG_REMAINING, block + SPREAD_LEG_FILLED,
            block + SPREAD_LEG_PRICE};
}

// Every multi-leg order has three legs, including a two-leg one, whose third place then holds
// whatever was read there.
int legs_of(const peer_order_state_struct *order) { return order->multileg ? 3 : 1; }

int32_t get_i32(const uint8_t *p) { return int32_t(get_be32(p)); }
void put_i32(uint8_t *p, int32_t value) { put_be32(p, static_cast<uint32_t>(value)); }

}  // namespace

// Zeroes the whole state first, so a single order's unused legs and price difference stay 0, and
// so does a multi-leg order's disclosed volume.
void peer_order_read(const peer_market_struct *m, const uint8_t *request, bool multileg, int64_t now,
                     peer_order_state_struct *order) {
    *order = {};
    order->multileg = multileg;
    for (int i = 0; i < legs_of(order); ++i) {
        const leg_fields_struct f = leg_fields(m, multileg, i);
        peer_leg_state_struct &leg = order->leg[i];
        leg.volume = get_i32(request + f.volume);
        // Remaining starts at the full volume, whatever the request holds at its remaining offset;
        // that field is never read here.
        leg.remaining = leg.volume;
        leg.filled = get_i32(request + f.filled);
        leg.price = get_i32(request + f.price);
    }
    if (multileg) {
        order->price_difference = get_i32(request + peer_body(m, SPREAD_PRICE_DIFFERENCE_OFFSET));
    } else {
        order->disclosed_volume = get_i32(request + m->disclosed_volume_offset);
    }
    // The entry second is the jiffy count divided by 65536, with fractions cut off; for example
    // now 196608 gives 3.
    order->entry_time = static_cast<int32_t>(now / 65536);
}

void peer_order_modify(peer_order_state_struct *order, const peer_order_state_struct *asked) {
    for (int i = 0; i < legs_of(order); ++i) {
        peer_leg_state_struct &leg = order->leg[i];
        const peer_leg_state_struct &wanted = asked->leg[i];
        // What is left is the quantity asked for less what the exchange has already filled. Asked
        // remaining 70 and filled 30, against 40 already filled, gives 60; a result of 0 or below
        // leaves nothing open. filled itself is kept, and the loop follows this order's multileg
        // flag, not the request's.
        const int32_t left = wanted.remaining + wanted.filled - leg.filled;
        leg.volume = wanted.volume;
        leg.remaining = left > 0 ? left : 0;
        leg.price = wanted.price;
    }
    order->disclosed_volume = asked->disclosed_volume;
    order->price_difference = asked->price_difference;
}

// Only leg 0 changes, which fits the single orders the header names. Remaining is not floored: a
// fill above it leaves it negative, which peer_order_open reads as closed and the disclosed
// remaining shows as 0.
void peer_order_fill(peer_order_state_struct *order, int32_t volume) {
    order->leg[0].remaining -= volume;
    order->leg[0].filled += volume;
}

void peer_put_order_quantities(const peer_market_struct *m, uint8_t *answer, const peer_order_state_struct *order) {
    for (int i = 0; i < legs_of(order); ++i) {
        const leg_fields_struct f = leg_fields(m, order->multileg, i);
        const peer_leg_state_struct &leg = order->leg[i];
        // Each leg's four values go back big-endian at the same offsets peer_order_read took them
        // from.
        put_i32(answer + f.volume, leg.volume);
        put_i32(answer + f.remaining, leg.remaining);
        put_i32(answer + f.filled, leg.filled);
        put_i32(answer + f.price, leg.price);
    }
    if (order->multileg) {
        put_i32(answer + peer_body(m, SPREAD_PRICE_DIFFERENCE_OFFSET), order->price_difference);
    } else {
        // What is shown of the order: its disclosed volume, or less once less remains.
        const int32_t remaining = order->leg[0].remaining > 0 ? order->leg[0].remaining : 0;
        put_i32(answer + m->disclosed_volume_offset, order->disclosed_volume);
        // Disclosed remaining is the smaller of the disclosed volume and remaining floored at 0.
        // Disclosed 100 with 40 left gives 40, with 250 left gives 100, and with -5 left gives 0.
        put_i32(answer + m->disclosed_remaining_offset,
                order->disclosed_volume < remaining ? order->disclosed_volume : remaining);
    }
}

void peer_put_order_state(const peer_market_struct *m, uint8_t *answer, const peer_order_state_struct *order,
                          int64_t now) {
    // Quantities come first, then both times. The entry time keeps the second set by
    // peer_order_read, while the modified time and time stamp 1 both take now: the first as
    // now/65536, the second as the raw jiffy count.
    peer_put_order_quantities(m, answer, order);
    const int entry_time = order->multileg ? peer_body(m, SPREAD_ENTRY_TIME_OFFSET) : m->entry_time_offset;
    const int modified_time = order->multileg ? peer_body(m, SPREAD_MODIFIED_TIME_OFFSET) : m->modified_time_offset;
    put_i32(answer + entry_time, order->entry_time);
    put_i32(answer + modified_time, static_cast<int32_t>(now / 65536));
    put_be64(answer + m->time_stamp1_offset, static_cast<uint64_t>(now));
}

// Open while any used leg has more than 0 remaining, so a multi-leg order stays open until all
// three legs are at or below 0.
bool peer_order_open(const peer_order_state_struct *order) {
    for (int i = 0; i < legs_of(order); ++i) {
        if (order->leg[i].remaining > 0) return true;
    }
    return false;
}

void peer_order_close(peer_order_state_struct *order) {
    // Clears all three places, including those a single order never uses, which peer_order_open
    // does not read for it anyway.
    for (auto &leg : order->leg) leg.remaining = 0;
}

// The error code goes in as its two's-complement 16 bits, and only the low byte of stream is kept.
// Time stamp 1 is not touched; peer_build_trade and peer_put_order_state set it themselves.
void peer_stamp_answer(const peer_market_struct *m, uint8_t *message, uint16_t transcode, int16_t error, int stream) {
    put_be16(message + m->transcode_offset, transcode);
    put_be16(message + m->error_offset, static_cast<uint16_t>(error));
    put_be32(message + m->log_time_offset, static_cast<uint32_t>(peer_host_seconds()));
    put_be64(message + m->time_stamp2_offset, static_cast<uint64_t>(peer_host_jiffies()));
    message[m->time_stamp3_offset + 7] = static_cast<uint8_t>(stream);
}

void peer_put_login_count(const peer_market_struct *m, uint8_t *message, int32_t login_count) {
    // Writes eight bytes starting 4 before the login count offset: four zero bytes, then the count
    // big-endian, so the count lands at the offset itself. The cast through uint32_t keeps a
    // negative count out of the upper four bytes; -1 gives 00 00 00 00 FF FF FF FF.
    put_be64(message + m->login_count_offset - 4, static_cast<uint64_t>(static_cast<uint32_t>(login_count)));
}

int peer_build_trade(const peer_market_struct *m, uint8_t *out, uint16_t transcode, const uint8_t *order,
                     const peer_fill_struct *fill, int stream) {
    // The whole trade is zeroed first, so any field the market's layout lacks stays 0.
    std::memset(out, 0, m->trade_length);
    const int32_t trader = peer_get_trader(m, order);
    peer_put_header(m, out, trader, transcode, m->trade_length);
    peer_stamp_answer(m, out, transcode, 0, stream);
    // Time stamp 1 takes the host jiffies of the trade itself, written after peer_stamp_answer.
    put_be64(out + m->time_stamp1_offset, static_cast<uint64_t>(peer_host_jiffies()));
    std::memcpy(out + m->trade_order_number_offset, order + m->order_number_offset, 8);
    const peer_trade_fields_struct *f = m->trade_fields;
    // Markets without trade fields get only the header, the stamp and the order number.
    if (!f) return m->trade_length;
    // The order image holds the state before this fill and is not changed here. Remaining 100 and
    // filled 0, with a fill of 30, write remaining 70 and filled 30.
    const int32_t remaining_before = get_i32(order + m->remaining_offset);
    const int32_t filled_before = get_i32(order + m->filled_offset);
    std::memcpy(out + f->broker, order + m->broker_offset, BROKER_ID_SIZE);
    put_trader(m, out + f->trader, trader);
    std::memcpy(out + f->account, order_account(m, order), 10);
    std::memcpy(out + f->buy_sell, order + m->buy_sell_offset, 2);
    std::memcpy(out + f->disclosed, order + m->disclosed_volume_offset, 4);
    put_i32(out + f->remaining, remaining_before - fill->volume);
    std::memcpy(out + f->price, order + m->price_offset, 4);
    out[f->flags] = order[m->order_flags_offset];
    put_be32(out + f->fill_number, static_cast<uint32_t>(fill->fill_number));
    put_be32(out + f->fill_volume, static_cast<uint32_t>(fill->volume));
    put_be32(out + f->fill_price, static_cast<uint32_t>(fill->price));
    put_i32(out + f->filled, filled_before + fill->volume);
    // Copies the whole instrument block, whereas the give-up below skips its first 4 bytes.
    std::memcpy(out + f->contract, order + m->security_id_offset, ORDER_INSTRUMENT_BLOCK);
    return m->trade_length;
}

int peer_build_giveup(const peer_market_struct *m, uint8_t *out, uint16_t transcode, const uint8_t *order,
                      int32_t trade_number, int stream) {
    // The length goes through peer_body, so it follows the market's header size just as the body
    // pointer does.
    const int length = peer_body(m, GIVEUP_LENGTH);
    std::memset(out, 0, length);
    // The GIVEUP offsets are stated for the long header. Shifting the body pointer by the
    // difference in header sizes makes them fit the market's own header.
    uint8_t *body = out + m->header_size - PEER_LONG_HEADER;
    peer_put_header(m, out, peer_get_trader(m, order), transcode, length);
    peer_stamp_answer(m, out, transcode, 0, stream);
    std::memcpy(body + GIVEUP_ORDER_NUMBER_OFFSET, order + m->order_number_offset, 8);
    put_be32(body + GIVEUP_TRADE_NUMBER_OFFSET, static_cast<uint32_t>(trade_number));
    // A negative security id offset leaves the contract zeroed.
    if (m->security_id_offset >= 0) {
        std::memcpy(body + GIVEUP_CONTRACT_OFFSET, order + m->security_id_offset + 4, ORDER_INSTRUMENT_BLOCK - 4);
    }
    std::memcpy(body + GIVEUP_VOLUME_OFFSET, order + m->volume_offset, 4);
    std::memcpy(body + GIVEUP_PRICE_OFFSET, order + m->price_offset, 4);
    std::memcpy(body + GIVEUP_BUY_SELL_OFFSET, order + m->buy_sell_offset, 2);
    put_be32(body + GIVEUP_TIME_OFFSET, static_cast<uint32_t>(peer_host_seconds()));
    body[GIVEUP_OPEN_CLOSE_OFFSET] = 'O';
    body[GIVEUP_COVERED_OFFSET] = 'U';
    // The clearing data are the 12 bytes lying 30 past the broker id in the order image.
    std::memcpy(body + GIVEUP_CLEARING_OFFSET, order + m->broker_offset + 30, 12);
    // Any transcode other than TC_GIVEUP_4507_OUT is marked approved.
    body[GIVEUP_STATUS_OFFSET] = transcode == TC_GIVEUP_4507_OUT ? 'R' : 'A';
    return length;
}

int peer_build_news(const peer_market_struct *m, uint8_t *out, uint16_t transcode, int32_t trader, const char *label,
                    const char *text, int stream) {
    // Control messages and broadcasts are filled the same way but use their own lengths and
    // offsets.
    const bool control = transcode == TC_CONTROL_MESSAGE_OUT;
    const int length = peer_body(m, control ? CONTROL_MESSAGE_LENGTH : NEWS_LENGTH);
    std::memset(out, 0, length);
    uint8_t *body = out + m->header_size - PEER_LONG_HEADER;
    peer_put_header(m, out, trader, transcode, length);
    peer_stamp_answer(m, out, transcode, 0, stream);
    put_text(body + (control ? CONTROL_LABEL_OFFSET : NEWS_LABEL_OFFSET), label, 3);
    // Text is cut at NEWS_TEXT_SIZE bytes, which by the static_asserts exactly fills the space up
    // to the message's end. A null or empty text writes length 0 and no bytes.
    const size_t n = text ? strnlen(text, NEWS_TEXT_SIZE) : 0;
    put_be16(body + (control ? CONTROL_TEXT_LENGTH_OFFSET : NEWS_TEXT_LENGTH_OFFSET), static_cast<uint16_t>(n));
    if (n > 0) std::memcpy(body + (control ? CONTROL_TEXT_OFFSET : NEWS_TEXT_OFFSET), text, n);
    return length;
}

int peer_build_journal_mark(const peer_market_struct *m, uint8_t *out, uint16_t transcode, int32_t trader,
                            int32_t login_count, int stream, int32_t records) {
    // The journal header and trailer are only the header plus a 4-byte record count, with no
    // peer_body adjustment.
    const int length = m->header_size + JOURNAL_MARK_BODY;
    std::memset(out, 0, length);
    peer_put_header(m, out, trader, transcode, length);
    peer_stamp_answer(m, out, transcode, 0, stream);
    peer_put_login_count(m, out, login_count);
    put_be32(out + m->header_size, static_cast<uint32_t>(records));
    return length;
}

int peer_build_journal_record(const peer_market_struct *m, uint8_t *out, int capacity, int32_t trader,
                              int32_t login_count, int stream, const uint8_t *inner, int inner_length) {
    const int length = m->header_size + inner_length;
    // Returns -1 before anything is written when the inner length is negative, the record would
    // not fit in capacity, or the whole would exceed 0xFFFF.
    if (inner_length < 0 || length > capacity || length > 0xFFFF) return -1;
    // Only the header is zeroed, because the recorded message fills every byte after it.
    std::memset(out, 0, m->header_size);
    peer_put_header(m, out, trader, TC_JOURNAL_RECORD, length);
    peer_stamp_answer(m, out, TC_JOURNAL_RECORD, 0, stream);
    peer_put_login_count(m, out, login_count);
    std::memcpy(out + m->header_size, inner, inner_length);
    return length;
}
