// Position maintenance (exercise) and journal download requests of FIX clients: the system's
// PositionMaintenanceRequest (U4) becomes the untrimmed 162-byte exercise request (entry 4000,
// modification 4005, cancellation 4008); the TradingSessionStatusRequest (g) sent after logon
// becomes one 48-byte journal download request (7000) per journal stream of the user. The
// builders below fill the data areas; FixNwInfoClass's handlers wrap them with the messages,
// the queue to the user session module and the rejects.
#pragma once

#include <cstdint>

#include <quickfix/Message.h>

#include "business_processing_layer/untrimmed_header.h"
#include "fix_network_handle/fix_client_table.h"

constexpr int16_t FIX_EXPL_ENTRY_IN_TRANSCODE = 4000;
constexpr int16_t FIX_EXPL_MOD_IN_TRANSCODE = 4005;
constexpr int16_t FIX_EXPL_CANCEL_IN_TRANSCODE = 4008;
constexpr int16_t FIX_JOURNAL_DOWNLOAD_REQUEST_TRANSCODE = 7000;

// Untrimmed exercise request: the 40-byte header, then the body. Integers big-endian, texts
// blank-padded without terminator; bytes no field names stay 0.
constexpr uint16_t FIX_EXERCISE_REQUEST_LENGTH = 162;
constexpr uint16_t EXERCISE_REQUEST_TOKEN_OFFSET = 42;       // 4, SecurityID
constexpr uint16_t EXERCISE_REQUEST_INSTRUMENT_OFFSET = 46;  // 6, "OPTIDX" and the like
constexpr uint16_t EXERCISE_REQUEST_SYMBOL_OFFSET = 52;      // 10
constexpr uint16_t EXERCISE_REQUEST_SYMBOL_SIZE = 10;
constexpr uint16_t EXERCISE_REQUEST_EXPIRY_OFFSET = 62;        // 4, host seconds
constexpr uint16_t EXERCISE_REQUEST_STRIKE_OFFSET = 66;        // 4, hundredths; 0 for futures
constexpr uint16_t EXERCISE_REQUEST_OPTION_TYPE_OFFSET = 70;   // 2, put/call letter, attribute letter
constexpr uint16_t EXERCISE_REQUEST_MARKER_1_OFFSET = 74;      // 2, 1 once PosReqID is read
constexpr uint16_t EXERCISE_REQUEST_REPORT_REF_OFFSET = 76;    // 8, PosMaintRptRefID, big-endian double
constexpr uint16_t EXERCISE_REQUEST_MARKER_2_OFFSET = 84;      // 2, 1 once PosReqID is read
constexpr uint16_t EXERCISE_REQUEST_ACCOUNT_OFFSET = 86;       // 10
constexpr uint16_t EXERCISE_REQUEST_ACCOUNT_SIZE = 10;
constexpr uint16_t EXERCISE_REQUEST_QTY_OFFSET = 96;               // 4, Shares
constexpr uint16_t EXERCISE_REQUEST_CUSTOMER_OR_FIRM_OFFSET = 100;  // 2: 1 customer, 2 firm
constexpr uint16_t EXERCISE_REQUEST_TRANS_TYPE_OFFSET = 102;       // 2: 1 exercise, 0 otherwise
constexpr uint16_t EXERCISE_REQUEST_LAST_MODIFIED_OFFSET = 104;    // 4, host seconds
constexpr uint16_t EXERCISE_REQUEST_BRANCH_ID_OFFSET = 108;        // 2
constexpr uint16_t EXERCISE_REQUEST_USER_ID_OFFSET = 110;          // 4
constexpr uint16_t EXERCISE_REQUEST_MEMBER_ID_OFFSET = 114;        // 5
constexpr uint16_t EXERCISE_REQUEST_POS_REQ_ID_OFFSET = 119;       // 30
constexpr uint16_t EXERCISE_REQUEST_POS_REQ_ID_SIZE = 30;
constexpr uint16_t EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET = 149;  // 12
constexpr uint16_t EXERCISE_REQUEST_CLEARING_ACCOUNT_SIZE = 12;
static_assert(EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET + EXERCISE_REQUEST_CLEARING_ACCOUNT_SIZE + 1 ==
                  FIX_EXERCISE_REQUEST_LENGTH,
              "exercise request size");
static_assert(EXERCISE_REQUEST_POS_REQ_ID_OFFSET + EXERCISE_REQUEST_POS_REQ_ID_SIZE ==
                  EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET,
              "PosReqID width");
static_assert(EXERCISE_REQUEST_TOKEN_OFFSET >= UNTRIMMED_HEADER_SIZE, "body follows the header");

// Journal download request: the header and the replay start time.
constexpr uint16_t FIX_JOURNAL_REQUEST_LENGTH = 48;
constexpr uint16_t JOURNAL_REQUEST_START_TIME_OFFSET = 40;  // 8, host jiffies, signed
static_assert(JOURNAL_REQUEST_START_TIME_OFFSET == UNTRIMMED_HEADER_SIZE, "start time follows the header");
static_assert(JOURNAL_REQUEST_START_TIME_OFFSET + 8 == FIX_JOURNAL_REQUEST_LENGTH, "journal request size");

// Repeating group of the TradingSessionStatusRequest: one entry per journal stream.
constexpr int FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID = 6015;
constexpr int FIX_TAG_LAST_HOST_MESSAGE_TIME = 6001;

// Fills data (FIX_EXERCISE_REQUEST_LENGTH bytes, whatever it held) from the body of a
// PositionMaintenanceRequest and the sending client's record. The first failed step throws
// FIX::FieldNotFound (a required field is absent), LogException (a value is refused) or
// FIX::IncorrectDataFormat (a value does not convert); data is then only partly filled.
void fixNwInfoBuildExerciseRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data);

// Fills data (FIX_JOURNAL_REQUEST_LENGTH bytes) with the request replaying stream (1, 2, ...)
// of user_id from start_time (host jiffies).
void fixNwInfoBuildJournalRequest(int32_t user_id, int stream, int64_t start_time, uint8_t *data);
