// Builders for the messages the peers exchange (box logon, user sign-on, orders, invitations),
// the names of transcodes, and a one-line readable form of an untrimmed message.
#pragma once

#include <cstddef>
#include <cstdint>

#include "peer_market.h"

// Transcodes.
enum : uint16_t {
    TC_SYSTEM_INFORMATION_IN = 1600,
    TC_SYSTEM_INFORMATION_OUT = 1601,
    TC_ORDER_ENTRY_IN = 2000,
    TC_ORDER_MOD_IN = 2040,
    TC_ORDER_CANCEL_IN = 2070,
    TC_ORDER_CONFIRMATION_OUT = 2073,
    TC_ORDER_MOD_CONFIRMATION_OUT = 2074,
    TC_ORDER_CANCEL_CONFIRMATION_OUT = 2075,
    TC_TRADE_CONFIRMATION = 2222,
    TC_USER_SIGNON_REQUEST = 2300,
    TC_USER_SIGNON_RESPONSE = 2301,
    TC_LOGOFF_REQUEST = 2320,
    TC_LOGOFF_RESPONSE = 2321,
    TC_GR_REQUEST = 2400,
    TC_GR_RESPONSE = 2401,
    TC_INVITATION = 15000,
    TC_ORDER_ENTRY_IN_TR = 20000,
    TC_ORDER_MOD_IN_TR = 20040,
    TC_ORDER_CANCEL_IN_TR = 20070,
    TC_ORDER_CONFIRMATION_OUT_TR = 20073,
    TC_ORDER_MOD_CONFIRMATION_OUT_TR = 20074,
    TC_ORDER_CANCEL_CONFIRMATION_OUT_TR = 20075,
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
