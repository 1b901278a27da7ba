// Single-order requests of FIX clients: NewOrderSingle, OrderCancelReplaceRequest and
// OrderCancelRequest become the untrimmed 316-byte order requests a trader workstation would
// send (order entry 2000, modification 2040, cancellation 2070). The builders below read and
// check the FIX fields and fill the data area; FixNwInfoClass's handlers wrap them with the
// message, the queue to the user session module and the rejects.
#pragma once

#include <cstdint>

#include <quickfix/Message.h>

#include "business_processing_layer/untrimmed_header.h"
#include "fix_network_handle/fix_client_table.h"

constexpr int16_t FIX_ORDER_ENTRY_IN_TRANSCODE = 2000;
constexpr int16_t FIX_ORDER_MOD_IN_TRANSCODE = 2040;
constexpr int16_t FIX_ORDER_CANCEL_IN_TRANSCODE = 2070;

// Untrimmed order request, 4-byte user ids: the 40-byte header, then the body. Every integer is
// big-endian except the client order reference, which stays in the machine's own byte order.
// Bytes that no field below names hold constants (fixed blanks and letters) or zeros.
constexpr uint16_t FIX_ORDER_REQUEST_LENGTH = 316;
constexpr uint16_t ORDER_REQUEST_REQUEST_KIND_OFFSET = 46;  // 1: blank for an entry, "T" otherwise
constexpr uint16_t ORDER_REQUEST_TOKEN_OFFSET = 54;         // 4, SecurityID
constexpr uint16_t ORDER_REQUEST_INSTRUMENT_OFFSET = 58;    // 6, "FUTIDX" and the like
constexpr uint16_t ORDER_REQUEST_INSTRUMENT_SIZE = 6;
constexpr uint16_t ORDER_REQUEST_SYMBOL_OFFSET = 64;  // 10, blank-padded
constexpr uint16_t ORDER_REQUEST_SYMBOL_SIZE = 10;
constexpr uint16_t ORDER_REQUEST_EXPIRY_OFFSET = 74;       // 4, host seconds
constexpr uint16_t ORDER_REQUEST_STRIKE_OFFSET = 78;       // 4, hundredths; -1 for futures
constexpr uint16_t ORDER_REQUEST_OPTION_TYPE_OFFSET = 82;  // 2, put/call letter, attribute letter
constexpr uint16_t ORDER_REQUEST_ORDER_ID_OFFSET = 98;     // 8, big-endian double
constexpr uint16_t ORDER_REQUEST_ACCOUNT_OFFSET = 106;     // 10, blank-padded
constexpr uint16_t ORDER_REQUEST_ACCOUNT_SIZE = 10;
constexpr uint16_t ORDER_REQUEST_BOOK_TYPE_OFFSET = 116;          // 2: 1, or 3 for stop orders
constexpr uint16_t ORDER_REQUEST_SIDE_OFFSET = 118;               // 2: 1 buy, 2 sell
constexpr uint16_t ORDER_REQUEST_DISCLOSED_QTY_OFFSET = 120;      // 4, MaxFloor
constexpr uint16_t ORDER_REQUEST_DISCLOSED_QTY_COPY_OFFSET = 124; // 4
constexpr uint16_t ORDER_REQUEST_QTY_OFFSET = 128;                // 4, open quantity
constexpr uint16_t ORDER_REQUEST_QTY_COPY_OFFSET = 132;           // 4
constexpr uint16_t ORDER_REQUEST_FILLED_QTY_OFFSET = 136;         // 4, CumQty
constexpr uint16_t ORDER_REQUEST_PRICE_OFFSET = 140;              // 4, hundredths
constexpr uint16_t ORDER_REQUEST_STOP_PRICE_OFFSET = 144;         // 4, hundredths
constexpr uint16_t ORDER_REQUEST_LAST_MODIFIED_OFFSET = 160;      // 4, host seconds
constexpr uint16_t ORDER_REQUEST_FLAGS_OFFSET = 164;              // 1
constexpr uint16_t ORDER_REQUEST_FLAGS_2_OFFSET = 165;            // 1
constexpr uint16_t ORDER_REQUEST_BRANCH_ID_OFFSET = 166;          // 2
constexpr uint16_t ORDER_REQUEST_USER_ID_OFFSET = 168;            // 4
constexpr uint16_t ORDER_REQUEST_MEMBER_ID_OFFSET = 172;          // 5
constexpr uint16_t ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET = 202;   // 12, blank-padded
constexpr uint16_t ORDER_REQUEST_CLEARING_ACCOUNT_SIZE = 12;
constexpr uint16_t ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET = 214;   // 2: 1 customer, 2 firm
constexpr uint16_t ORDER_REQUEST_CLIENT_REFERENCE_OFFSET = 220;   // 4, ClOrdID, machine byte order
constexpr uint16_t ORDER_REQUEST_COMPLIANCE_ID_OFFSET = 224;      // 8, big-endian double
constexpr uint16_t ORDER_REQUEST_RESERVED_OFFSET = 232;           // 84, zeros
static_assert(ORDER_REQUEST_RESERVED_OFFSET + 84 == FIX_ORDER_REQUEST_LENGTH, "order request size");
static_assert(ORDER_REQUEST_COMPLIANCE_ID_OFFSET + 8 == ORDER_REQUEST_RESERVED_OFFSET, "compliance id width");
static_assert(ORDER_REQUEST_REQUEST_KIND_OFFSET > UNTRIMMED_MESSAGE_LENGTH_OFFSET, "body follows the header");

// Bits of the flag bytes at ORDER_REQUEST_FLAGS_OFFSET and ORDER_REQUEST_FLAGS_2_OFFSET.
constexpr uint8_t ORDER_FLAG_STOP = 0x20;
constexpr uint8_t ORDER_FLAG_DAY = 0x08;
constexpr uint8_t ORDER_FLAG_IMMEDIATE = 0x02;
constexpr uint8_t ORDER_FLAG_2_MODIFIED = 0x10;

// Each builder fills data (FIX_ORDER_REQUEST_LENGTH bytes, whatever it held) from the body of
// a FIX request and the sending client's record. The first failed step throws
// FIX::FieldNotFound (a required field is absent), LogException (a value is refused) or
// FIX::IncorrectDataFormat (a value does not convert); data is then only partly filled.
void fixNwInfoBuildOrderEntryRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                     uint8_t *data);
void fixNwInfoBuildOrderModRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data);
void fixNwInfoBuildOrderCancelRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data);
