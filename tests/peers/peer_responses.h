// The exchange's own messages to a user, in untrimmed form: the stamp that turns a request's image
// into its answer, the state of an order that its confirmations carry, trades and give-ups of an
// order, news, and the journal's header, records and trailer. Offsets of the layouts in the header
// form are those of peer_messages.h.
#pragma once

#include <cstdint>

#include "peer_market.h"

// News and give-up layouts (offsets for the 40-byte header, see peer_body).
constexpr int NEWS_LENGTH = 319;
constexpr int NEWS_LABEL_OFFSET = 47;
constexpr int NEWS_TEXT_LENGTH_OFFSET = 78;
constexpr int NEWS_TEXT_OFFSET = 80;
constexpr int CONTROL_MESSAGE_LENGTH = 289;
constexpr int CONTROL_LABEL_OFFSET = 44;
constexpr int CONTROL_TEXT_LENGTH_OFFSET = 48;
constexpr int CONTROL_TEXT_OFFSET = 50;
constexpr int NEWS_TEXT_SIZE = 239;
static_assert(NEWS_TEXT_OFFSET + NEWS_TEXT_SIZE == NEWS_LENGTH, "broadcast layout");
static_assert(CONTROL_TEXT_OFFSET + NEWS_TEXT_SIZE == CONTROL_MESSAGE_LENGTH, "control message layout");
constexpr int GIVEUP_LENGTH = 121;
constexpr int GIVEUP_ORDER_NUMBER_OFFSET = 42;
constexpr int GIVEUP_TRADE_NUMBER_OFFSET = 50;
constexpr int GIVEUP_CONTRACT_OFFSET = 54;  // instrument name, symbol, expiry, strike, option type: 26 bytes
constexpr int GIVEUP_VOLUME_OFFSET = 82;
constexpr int GIVEUP_PRICE_OFFSET = 86;
constexpr int GIVEUP_BUY_SELL_OFFSET = 96;
constexpr int GIVEUP_TIME_OFFSET = 100;
constexpr int GIVEUP_OPEN_CLOSE_OFFSET = 105;
constexpr int GIVEUP_COVERED_OFFSET = 106;
constexpr int GIVEUP_CLEARING_OFFSET = 107;
constexpr int GIVEUP_STATUS_OFFSET = 119;
static_assert(GIVEUP_STATUS_OFFSET + 2 == GIVEUP_LENGTH, "give-up layout");
// Journal header and trailer: the header, then the stream's number of records (32 bits).
constexpr int JOURNAL_MARK_BODY = 4;

// Makes an untrimmed message an answer of now: transcode, error code, log time (host seconds),
// time stamp 2 (host jiffies) and the stream number byte (the last of time stamp 3).
void peer_stamp_answer(const peer_market_struct *market, uint8_t *message, uint16_t transcode, int16_t error,
                       int stream);
// The journal's login count in the header (time stamp 1, or 3 on CM and SLBM).
void peer_put_login_count(const peer_market_struct *market, uint8_t *message, int32_t login_count);

// What the exchange keeps of an order between its answers. Per leg (a single order has one; a
// multi-leg order three places, the third empty on a two-leg one): the volume last asked for,
// what of the order remains, what was filled, the price in hundredths. Besides: a single order's
// disclosed volume, a spread's price difference and the host second of the entry.
struct peer_leg_state_struct {
    int32_t volume;
    int32_t remaining;
    int32_t filled;
    int32_t price;
};
struct peer_order_state_struct {
    bool multileg;
    peer_leg_state_struct leg[3];
    int32_t disclosed_volume;
    int32_t price_difference;
    int32_t entry_time;
};

// An order as the untrimmed request (single order, or multi-leg order in its 404-byte layout)
// describes it, entered at now (host jiffies): its volume remains, beside what it says was filled.
void peer_order_read(const peer_market_struct *market, const uint8_t *request, bool multileg, int64_t now,
                     peer_order_state_struct *order);
// A modification asked for: volume and prices as asked; of the quantity asked for (what the
// request says remains and was filled) remains what the exchange has not filled, none below 0.
void peer_order_modify(peer_order_state_struct *order, const peer_order_state_struct *asked);
// A fill of a single order.
void peer_order_fill(peer_order_state_struct *order, int32_t volume);
// Whether something of the order remains: false once it is cancelled or filled in full.
bool peer_order_open(const peer_order_state_struct *order);
// Nothing of the order remains (cancelled, expired).
void peer_order_close(peer_order_state_struct *order);
// The order's state into its untrimmed answer, changed at now (host jiffies): quantities, prices,
// disclosed volume remaining, entry and last modified time, and the now in time stamp 1.
void peer_put_order_state(const peer_market_struct *market, uint8_t *answer, const peer_order_state_struct *order,
                          int64_t now);
// The order's quantities, prices and disclosed volume into an answer that tells of no change (a
// refusal): its times stay as they are.
void peer_put_order_quantities(const peer_market_struct *market, uint8_t *answer,
                               const peer_order_state_struct *order);

struct peer_fill_struct {
    int32_t fill_number;
    int32_t volume;  // of this fill
    int32_t price;   // hundredths
};
// A trade (2222) or trigger (2212) of the single order in the market's untrimmed order layout:
// order number, broker, account, side, disclosed volume, price, flags and contract come from the
// order, remaining and filled volume from the order's, the fill taken off and added. Without the
// market's trade fields only the header and the order number are written. Returns the length.
int peer_build_trade(const peer_market_struct *market, uint8_t *out, uint16_t transcode, const uint8_t *order,
                     const peer_fill_struct *fill, int stream);
// A give-up (4506 approved 'A', 4507 refused 'R') of the single order's fill.
int peer_build_giveup(const peer_market_struct *market, uint8_t *out, uint16_t transcode, const uint8_t *order,
                      int32_t trade_number, int stream);
// A broadcast (6501, 6511, 6521, 6531, 6571) or control message (5295) with a 3-character label
// and up to 239 bytes of text.
int peer_build_news(const peer_market_struct *market, uint8_t *out, uint16_t transcode, int32_t trader,
                    const char *label, const char *text, int stream);
// Journal header (7011) or trailer (7031) of one stream.
int peer_build_journal_mark(const peer_market_struct *market, uint8_t *out, uint16_t transcode, int32_t trader,
                            int32_t login_count, int stream, int32_t records);
// A journal record (7021): its own header, then the recorded untrimmed message. -1 when the record
// would exceed capacity.
int peer_build_journal_record(const peer_market_struct *market, uint8_t *out, int capacity, int32_t trader,
                              int32_t login_count, int stream, const uint8_t *inner, int inner_length);
