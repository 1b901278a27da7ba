// Builders for the messages the peers exchange (box logon, user sign-on, orders, spreads, exercise
// and journal requests, invitations), the names of transcodes, and a one-line readable form of an
// untrimmed message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_market.h"

// Transcodes.
enum : uint16_t {
    TC_SYSTEM_INFORMATION_IN = 1600,
    TC_SYSTEM_INFORMATION_OUT = 1601,
    TC_ORDER_ENTRY_IN = 2000,
    TC_ORDER_PRICE_CHANGE_OUT = 2012,
    TC_ORDER_MOD_IN = 2040,
    TC_ORDER_MOD_REJECT_OUT = 2042,
    TC_ORDER_CANCEL_IN = 2070,
    TC_ORDER_CANCEL_REJECT_OUT = 2072,
    TC_ORDER_CONFIRMATION_OUT = 2073,
    TC_ORDER_MOD_CONFIRMATION_OUT = 2074,
    TC_ORDER_CANCEL_CONFIRMATION_OUT = 2075,
    TC_SPREAD_ORDER_ENTRY_IN = 2100,
    TC_TWO_LEG_ORDER_ENTRY_IN = 2102,
    TC_THREE_LEG_ORDER_ENTRY_IN = 2104,
    TC_SPREAD_ORDER_CANCEL_IN = 2106,
    TC_SPREAD_ORDER_MOD_IN = 2118,
    TC_SPREAD_ORDER_CONFIRMATION_OUT = 2124,
    TC_TWO_LEG_ORDER_CONFIRMATION_OUT = 2125,
    TC_THREE_LEG_ORDER_CONFIRMATION_OUT = 2126,
    TC_SPREAD_ORDER_CANCEL_REJECT_OUT = 2127,
    TC_SPREAD_ORDER_CANCEL_CONFIRMATION_OUT = 2130,
    TC_TWO_LEG_ORDER_CANCEL_CONFIRMATION_OUT = 2131,
    TC_THREE_LEG_ORDER_CANCEL_CONFIRMATION_OUT = 2132,
    TC_SPREAD_ORDER_MOD_REJECT_OUT = 2133,
    TC_SPREAD_ORDER_MOD_CONFIRMATION_OUT = 2136,
    TC_SPREAD_ORDER_ERROR_OUT = 2154,
    TC_TWO_LEG_ORDER_ERROR_OUT = 2155,
    TC_THREE_LEG_ORDER_ERROR_OUT = 2156,
    TC_ORDER_STOPPED_OUT = 2170,
    TC_ORDER_TRIGGERED_OUT = 2212,
    TC_TRADE_CONFIRMATION = 2222,
    TC_ORDER_ERROR_OUT = 2231,
    TC_USER_SIGNON_REQUEST = 2300,
    TC_USER_SIGNON_RESPONSE = 2301,
    TC_LOGOFF_REQUEST = 2320,
    TC_LOGOFF_RESPONSE = 2321,
    TC_GR_REQUEST = 2400,
    TC_GR_RESPONSE = 2401,
    TC_EXERCISE_ENTRY_IN = 4000,
    TC_EXERCISE_ENTRY_OUT = 4002,
    TC_EXERCISE_MOD_IN = 4005,
    TC_EXERCISE_MOD_OUT = 4007,
    TC_EXERCISE_CANCEL_IN = 4008,
    TC_EXERCISE_CANCEL_OUT = 4010,
    TC_GIVEUP_4506_OUT = 4506,
    TC_GIVEUP_4507_OUT = 4507,
    TC_CONTROL_MESSAGE_OUT = 5295,
    TC_BCAST_GENERAL_OUT = 6501,
    TC_BCAST_MARKET_OPEN_OUT = 6511,
    TC_BCAST_MARKET_CLOSED_OUT = 6521,
    TC_BCAST_PREOPEN_BEGINS_OUT = 6531,
    TC_BCAST_PREOPEN_ENDS_OUT = 6571,
    TC_JOURNAL_DOWNLOAD_REQUEST = 7000,
    TC_JOURNAL_HEADER = 7011,
    TC_JOURNAL_RECORD = 7021,
    TC_JOURNAL_TRAILER = 7031,
    TC_ORDER_EXPIRED_OUT = 9002,
    TC_INVITATION = 15000,
    TC_ORDER_ENTRY_IN_TR = 20000,
    TC_ORDER_MOD_IN_TR = 20040,
    TC_ORDER_CANCEL_IN_TR = 20070,
    TC_ORDER_CONFIRMATION_OUT_TR = 20073,
    TC_ORDER_MOD_CONFIRMATION_OUT_TR = 20074,
    TC_ORDER_CANCEL_CONFIRMATION_OUT_TR = 20075,
    TC_ORDER_PRICE_CHANGE_OUT_TR = 20012,
    TC_ORDER_MOD_REJECT_OUT_TR = 20042,
    TC_ORDER_CANCEL_REJECT_OUT_TR = 20072,
    TC_ORDER_ERROR_OUT_TR = 20231,
    TC_TRADE_CONFIRMATION_TR = 20222,
    TC_BOX_SIGN_OFF_RESPONSE = 20322,
    TC_BOX_SIGN_ON_REQUEST = 23000,
    TC_BOX_SIGN_ON_RESPONSE = 23001,
    TC_USER_QUERY_REQUEST = 23002,
    TC_USER_QUERY_RESPONSE = 23003,
    TC_RATE_CONTROL_HEART_BEAT = 23004,
    TC_HOST_HEART_BEAT = 23006,
    TC_BOX_PARAMETERS_OUT = 23007,
    TC_RATE_CONTROL_UPDATE = 23504,
    TC_HEART_BEAT = 23506,
};

// Box messages on the host link (offsets from the start of the message, behind the network header).
constexpr int GR_REQUEST_LENGTH = 48;
constexpr int GR_RESPONSE_LENGTH = 68;
constexpr int GR_ERROR_OFFSET = 12;
constexpr int GR_SIGNON_KEY_OFFSET = 16;
constexpr int GR_BOX_ID_OFFSET = 40;
constexpr int GR_BROKER_OFFSET = 42;
constexpr int GR_HOST_ADDRESS_OFFSET = 48;
constexpr int GR_HOST_ADDRESS_SIZE = 16;
constexpr int GR_HOST_PORT_OFFSET = 64;
constexpr int BOX_SIGNON_LENGTH = 60;
constexpr int BOX_SIGNON_BOX_ID_OFFSET = 40;
constexpr int BOX_SIGNON_BROKER_OFFSET = 42;
constexpr int BOX_SIGNON_MARKER_OFFSET = 47;
constexpr int BOX_SIGNON_VERSION_OFFSET = 48;
constexpr int BOX_SIGNON_KEY_OFFSET = 52;
constexpr int BOX_SIGNON_RESPONSE_LENGTH = 48;
constexpr int BOX_RESPONSE_ERROR_OFFSET = 12;
constexpr int BOX_RESPONSE_BOX_ID_OFFSET = 40;
constexpr int BOX_PARAMETERS_LENGTH = 8;
constexpr int PEER_BOX_PARAMETERS_BASE_RATE_OFFSET = 2;
constexpr int PEER_BOX_PARAMETERS_MAX_USERS_OFFSET = 4;
constexpr int PEER_BOX_PARAMETERS_BOX_ID_OFFSET = 6;
constexpr int RATE_CONTROL_UPDATE_LENGTH = 4;
constexpr int RATE_CONTROL_PERCENT_OFFSET = 2;
constexpr int BROKER_ID_SIZE = 5;
constexpr int SIGNON_KEY_SIZE = 8;
static_assert(GR_HOST_PORT_OFFSET + 4 == GR_RESPONSE_LENGTH, "gateway router response layout");
static_assert(BOX_SIGNON_KEY_OFFSET + SIGNON_KEY_SIZE == BOX_SIGNON_LENGTH, "box sign-on layout");

int peer_build_gr_request(uint8_t *out, int16_t box_id, const char *broker_id);
int peer_build_gr_response(uint8_t *out, int16_t error, const uint8_t *signon_key, int16_t box_id,
                           const char *host_address, uint32_t host_port);
int peer_build_box_signon(uint8_t *out, int16_t box_id, const char *broker_id, int32_t version,
                          const uint8_t *signon_key);
// 23001 and 20322 share one layout: error code and box id, broker id behind it.
int peer_build_box_answer(uint8_t *out, uint16_t transcode, int16_t error, int16_t box_id, const uint8_t *broker_id);
int peer_build_box_parameters(uint8_t *out, int16_t base_rate, int16_t max_users, int16_t box_id);
int peer_build_rate_control_update(uint8_t *out, int16_t percent);

// Untrimmed header: zeros, trader id, two blanks as alpha char, transcode, message length.
void peer_put_header(const peer_market_struct *market, uint8_t *out, int32_t trader_id, uint16_t transcode, int length);
int32_t peer_get_trader(const peer_market_struct *market, const uint8_t *untrimmed);

// Client requests in untrimmed form; each returns its length.
int peer_build_signon(const peer_market_struct *market, uint8_t *out, int32_t user_id, const char *password,
                      const char *broker_id, int32_t version);
int peer_build_system_information(const peer_market_struct *market, uint8_t *out, int32_t user_id);
int peer_build_logoff(const peer_market_struct *market, uint8_t *out, int32_t user_id);

struct peer_order_struct {
    uint16_t transcode;  // 2000, 2040 or 2070
    int32_t user_id;
    uint32_t reference;  // echoed by the exchange in every answer
    double order_number;  // 0 for an entry
    int16_t buy_sell;     // 1 buy, 2 sell
    int32_t volume;
    int32_t price;        // hundredths
    int32_t security_id;
    const char *symbol;
    const char *broker_id;
    int16_t branch_id;
};
int peer_build_order(const peer_market_struct *market, uint8_t *out, const peer_order_struct *order);
// The contract behind an order's token (markets with one: FO, CD, RDM): instrument name ("FUTIDX",
// "OPTSTK" ...), expiry in host seconds, strike in hundredths (futures -1), option type ("CA";
// futures "XX").
void peer_put_contract(const peer_market_struct *market, uint8_t *order, const char *instrument, int32_t expiry,
                       int32_t strike, const char *option);

// Layouts of the messages that travel in the header form: offsets for the 40-byte header; a body
// offset moves with the header on a market of 2-byte ids (peer_body).
constexpr int PEER_LONG_HEADER = 40;
// Single-order body (316 bytes on FO): fields the answers read beyond peer_market_struct's.
constexpr int ORDER_INSTRUMENT_BLOCK = 30;  // token, instrument name, symbol, expiry, strike, option type
// Spread, two-leg and three-leg orders, 404 bytes: the first leg in the main body, then two blocks.
constexpr int SPREAD_LENGTH = 404;
constexpr int SPREAD_TOKEN_OFFSET = 54;
constexpr int SPREAD_ORDER_NUMBER_OFFSET = 98;
constexpr int SPREAD_ACCOUNT_OFFSET = 106;
constexpr int SPREAD_BOOK_TYPE_OFFSET = 116;
constexpr int SPREAD_BUY_SELL_OFFSET = 118;
// The first leg's quantities: a request writes its volume into both the remaining and the
// volume field, an answer carries what remains of the order and what was filled.
constexpr int SPREAD_REMAINING_OFFSET = 128;
constexpr int SPREAD_VOLUME_COPY_OFFSET = 132;
constexpr int SPREAD_FILLED_OFFSET = 136;
constexpr int SPREAD_PRICE_OFFSET = 140;
constexpr int SPREAD_ENTRY_TIME_OFFSET = 152;     // host seconds
constexpr int SPREAD_MODIFIED_TIME_OFFSET = 160;  // host seconds
constexpr int SPREAD_FLAGS_OFFSET = 164;
constexpr int SPREAD_BRANCH_OFFSET = 166;
constexpr int SPREAD_USER_OFFSET = 168;
constexpr int SPREAD_BROKER_OFFSET = 172;
constexpr int SPREAD_CUSTOMER_OFFSET = 214;
constexpr int SPREAD_REFERENCE_OFFSET = 220;
constexpr int SPREAD_PRICE_DIFFERENCE_OFFSET = 240;
constexpr int SPREAD_LEG2_OFFSET = 244;
constexpr int SPREAD_LEG3_OFFSET = 324;
constexpr int SPREAD_LEG_SIZE = 80;
// Within a leg block.
constexpr int SPREAD_LEG_TOKEN = 0;
constexpr int SPREAD_LEG_BUY_SELL = 40;
constexpr int SPREAD_LEG_REMAINING = 50;
constexpr int SPREAD_LEG_VOLUME_COPY = 54;
constexpr int SPREAD_LEG_FILLED = 58;
constexpr int SPREAD_LEG_PRICE = 62;
constexpr int SPREAD_LEG_FLAGS = 74;
static_assert(SPREAD_LEG3_OFFSET + SPREAD_LEG_SIZE == SPREAD_LENGTH, "spread layout");
// Exercise requests and their answers, 162 bytes.
constexpr int EXERCISE_LENGTH = 162;
constexpr int EXERCISE_TOKEN_OFFSET = 42;
constexpr int EXERCISE_INSTRUMENT_OFFSET = 46;
constexpr int EXERCISE_SYMBOL_OFFSET = 52;
constexpr int EXERCISE_REPORT_NUMBER_OFFSET = 76;
constexpr int EXERCISE_ACCOUNT_OFFSET = 86;
constexpr int EXERCISE_VOLUME_OFFSET = 96;
constexpr int EXERCISE_CUSTOMER_OFFSET = 100;
constexpr int EXERCISE_TRANSACTION_OFFSET = 102;
constexpr int EXERCISE_TIME_OFFSET = 104;
constexpr int EXERCISE_REQUEST_ID_OFFSET = 119;
constexpr int EXERCISE_REQUEST_ID_SIZE = 30;
constexpr int EXERCISE_CLEARING_OFFSET = 149;
static_assert(EXERCISE_CLEARING_OFFSET + 12 + 1 == EXERCISE_LENGTH, "exercise layout");
// Journal download request, 48 bytes: stream number as digits in the alpha char, start time behind.
constexpr int JOURNAL_REQUEST_LENGTH = 48;
constexpr int JOURNAL_START_TIME_OFFSET = 40;

struct peer_spread_leg_struct {
    int32_t security_id;
    const char *instrument;  // "FUTIDX" ...
    const char *symbol;
    int16_t buy_sell;
    int32_t volume;
    int32_t filled;
    int32_t price;
};

struct peer_spread_struct {
    uint16_t transcode;  // 2100, 2102, 2104, 2106 or 2118
    int32_t user_id;
    uint32_t reference;  // ClOrdID bytes, echoed
    double order_number;
    int32_t price_difference;
    const char *broker_id;
    int16_t branch_id;
    int legs;  // 2 or 3
    peer_spread_leg_struct leg[3];
};
int peer_build_spread(const peer_market_struct *market, uint8_t *out, const peer_spread_struct *spread);

struct peer_exercise_struct {
    uint16_t transcode;  // 4000, 4005 or 4008
    int32_t user_id;
    int32_t security_id;
    const char *instrument;
    const char *symbol;
    int32_t volume;
    double report_number;    // the exchange's number of the request being changed; 0 for an entry
    const char *request_id;  // up to 30 characters
    int16_t transaction;     // 1 exercise, 0 do not exercise
    const char *broker_id;
    int16_t branch_id;
};
int peer_build_exercise(const peer_market_struct *market, uint8_t *out, const peer_exercise_struct *exercise);

// One stream's journal download request; stream 1 to 99.
int peer_build_journal_request(const peer_market_struct *market, uint8_t *out, int32_t user_id, int stream,
                               int64_t start_jiffies);
// The stream number of a journal download request (its alpha char digits), 0 when there is none.
int peer_journal_stream(const peer_market_struct *market, const uint8_t *untrimmed);

// Offset of a field of the 40-byte-header layouts above on the market's own header width.
inline int peer_body(const peer_market_struct *market, int offset40) {
    return offset40 - PEER_LONG_HEADER + market->header_size;
}

// The admission message and every later invitation of the client port.
int peer_build_invitation(const peer_market_struct *market, uint8_t *out, int16_t count);

// Order fields of an untrimmed order message of the market.
uint32_t peer_order_reference(const peer_market_struct *market, const uint8_t *untrimmed);
double peer_order_number(const peer_market_struct *market, const uint8_t *untrimmed);
void peer_put_double(uint8_t *p, double value);
double peer_get_double(const uint8_t *p);

const char *peer_transcode_name(uint16_t transcode);
// One readable line for an untrimmed client-port message.
void peer_describe(const peer_market_struct *market, const uint8_t *untrimmed, int length, char *out, size_t size);
