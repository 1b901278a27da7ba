// Transcodes, codes and fixed values of the agent's exchange with the QUELM server.
#pragma once

#include <cstdint>

#include "exchange_clock.h"

// The agent's version.
constexpr const char *ZEM_AGENT_VERSION_TEXT = "1.0RC6";
constexpr int ZEM_AGENT_VERSION_NUMBER = 10106;

// Transcodes of the text header.
constexpr int16_t SUMMARY_STATISTICS_DOWNLOAD_REQUEST = 2055;
constexpr int16_t DETAILED_STATISTICS_DOWNLOAD_REQUEST = 2061;
constexpr int16_t MACHINEWISE_STATISTICS_DOWNLOAD_REQUEST = 2065;
constexpr int16_t AGENT_LOGON_REQUEST = 3000;
constexpr int16_t AGENT_LOGON_RESPONSE = 3001;
constexpr int16_t AGENT_BOX_STATUS = 3040;
constexpr int16_t FILE_UPLOAD_FROM_AGENT_HEADER = 3050;
constexpr int16_t FILE_UPLOAD_FROM_AGENT_DATA = 3052;
constexpr int16_t FILE_UPLOAD_FROM_AGENT_TRAILER = 3054;
constexpr int16_t FILE_UPLOAD_CONFIRMATION = 3055;
constexpr int16_t AGENT_MARKET_DETAILS = 5000;
constexpr int16_t AGENT_MARKET_DETAILS_RESPONSE = 5001;
constexpr int16_t AGENT_LOGOFF_REQUEST = 8001;
constexpr int16_t AGENT_RESTART_REQUEST = 8002;
constexpr int16_t STOP_STATISTICS_REQUEST = 8004;

// Error codes the server sends in a logon answer.
constexpr int32_t AGENT_LOGGED_OFF_TODAY = 10002;
constexpr int32_t SERVER_TIME_PENDING = 10006;

// Reasons of link notifications.
constexpr uint16_t REASON_VALIDATION_FAILURE = 11014;
constexpr uint16_t REASON_INVALID_LENGTH = 12004;
constexpr uint16_t REASON_CONNECTION_RESET = 12008;
constexpr uint16_t REASON_CONNECTION_FAILED = 12009;

// Markets by the agent's index.
constexpr int ZEM_AGENT_MARKET_COUNT = 7;
constexpr int MARKET_INDEX_CM = 0;
constexpr int MARKET_INDEX_FO = 1;
constexpr int MARKET_INDEX_CD = 4;
inline constexpr const char *MARKET_NAME[ZEM_AGENT_MARKET_COUNT] = {"CM", "FO",   "WDM", "IPO",
                                                                    "CD", "SLBM", "MF"};

// Slots of the CM, FO and CD entries among the stop-statistics pointers handed to modules.
constexpr int ANALYSED_MARKET_COUNT = 3;
inline constexpr int ANALYSED_MARKET_INDEX[ANALYSED_MARKET_COUNT] = {MARKET_INDEX_CM, MARKET_INDEX_FO,
                                                                     MARKET_INDEX_CD};

// The QUELM time counts seconds since 1970 on the exchange's clock: Unix time plus this.
constexpr int32_t QUELM_TIME_OFFSET_SECONDS = KI_EXCHANGE_UTC_OFFSET_SECONDS;
