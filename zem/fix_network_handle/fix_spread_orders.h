// Spread requests of FIX clients: SpreadMultiLegSingle (U1) becomes the untrimmed 404-byte
// spread, two-leg or three-leg order entry (2100, 2102, 2104), SpreadCancelReplaceRequest (U2)
// the spread cancellation or modification (2106, 2118). The builders read and check the FIX
// fields and fill the data area; FixNwInfoClass's handlers wrap them with the message, the
// queue to the user session module and the rejects.
#pragma once

#include <cstdint>

#include <quickfix/Message.h>

#include "fix_network_handle/fix_client_table.h"
#include "fix_network_handle/fix_single_orders.h"

constexpr int16_t FIX_SPREAD_ORDER_ENTRY_IN_TRANSCODE = 2100;
constexpr int16_t FIX_TWO_LEG_ORDER_ENTRY_IN_TRANSCODE = 2102;
constexpr int16_t FIX_THREE_LEG_ORDER_ENTRY_IN_TRANSCODE = 2104;
constexpr int16_t FIX_SPREAD_ORDER_CANCEL_IN_TRANSCODE = 2106;
constexpr int16_t FIX_SPREAD_ORDER_MOD_IN_TRANSCODE = 2118;

// Untrimmed spread request: the order request's header and main body (which carries the first
// leg at the order request's offsets), then two 80-byte leg blocks. Integers are big-endian
// except the client order reference (machine byte order), as in the order request.
constexpr uint16_t FIX_SPREAD_REQUEST_LENGTH = 404;
constexpr uint16_t SPREAD_REQUEST_PRICE_DIFFERENCE_OFFSET = 240;  // 4, hundredths
constexpr uint16_t SPREAD_REQUEST_LEG_2_OFFSET = 244;
constexpr uint16_t SPREAD_REQUEST_LEG_3_OFFSET = 324;
constexpr uint16_t SPREAD_LEG_SIZE = 80;
static_assert(SPREAD_REQUEST_PRICE_DIFFERENCE_OFFSET + 4 == SPREAD_REQUEST_LEG_2_OFFSET, "main body size");
static_assert(SPREAD_REQUEST_LEG_3_OFFSET + SPREAD_LEG_SIZE == FIX_SPREAD_REQUEST_LENGTH, "spread request size");

// Leg block, offsets within the block.
constexpr uint16_t SPREAD_LEG_TOKEN_OFFSET = 0;        // 4; -1 in a block without a leg
constexpr uint16_t SPREAD_LEG_INSTRUMENT_OFFSET = 4;   // 6
constexpr uint16_t SPREAD_LEG_SYMBOL_OFFSET = 10;      // 10, blank-padded
constexpr uint16_t SPREAD_LEG_EXPIRY_OFFSET = 20;      // 4, host seconds
constexpr uint16_t SPREAD_LEG_STRIKE_OFFSET = 24;      // 4, hundredths; -1 for futures
constexpr uint16_t SPREAD_LEG_OPTION_TYPE_OFFSET = 28; // 2
constexpr uint16_t SPREAD_LEG_SIDE_OFFSET = 40;        // 2: 1 buy, 2 sell
constexpr uint16_t SPREAD_LEG_QTY_OFFSET = 50;         // 4
constexpr uint16_t SPREAD_LEG_QTY_COPY_OFFSET = 54;    // 4
constexpr uint16_t SPREAD_LEG_FILLED_QTY_OFFSET = 58;  // 4, LegCumQty
constexpr uint16_t SPREAD_LEG_PRICE_OFFSET = 62;       // 4, hundredths
constexpr uint16_t SPREAD_LEG_FLAGS_OFFSET = 74;       // 1
constexpr uint16_t SPREAD_LEG_OPEN_CLOSE_OFFSET = 76;  // 1, "O"
constexpr uint16_t SPREAD_LEG_USER_TYPE_OFFSET = 77;   // 1, "U"
static_assert(SPREAD_LEG_USER_TYPE_OFFSET + 3 == SPREAD_LEG_SIZE, "leg block size");

// Bits of the first leg's first flag byte besides those of the order request.
constexpr uint8_t SPREAD_FLAG_ALL_OR_NONE = 0x01;

// Each builder fills data (FIX_SPREAD_REQUEST_LENGTH bytes, whatever it held) from the body of
// a FIX request and the sending client's record. The first failed step throws
// FIX::FieldNotFound (a required field or leg is absent), LogException (a value is refused) or
// FIX::IncorrectDataFormat (a value does not convert); data is then only partly filled.
void fixNwInfoBuildSpreadOrderRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data);
void fixNwInfoBuildSpreadCancelReplaceRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                              uint8_t *data);
