// The session with the QUELM server: the enciphered logon and its answer, the market list and its
// answer, the session id kept across runs in an enciphered file, and the server time waiting to
// be adopted into the QUELM clock. Used by the processing thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "zem_agent_processor/agent_protocol.h"

struct logger_object_struct;
struct message_struct;
struct queue_struct;
struct zem_info_container_struct;

enum zem_agent_session_state : int32_t {
    SESSION_IDLE = 0,
    SESSION_LOGGED_ON = 2,
    SESSION_MARKET_DETAILS_SENT = 3,
    SESSION_LOGON_SENT = 4,
};

constexpr const char *ZEM_AGENT_SESSION_FILE = "zem_agent_session.dat";
// Key strings of the configuration: QUELM_SEND_KEY and QUELM_RECEIVE_KEY, up to 256 characters.
constexpr int QUELM_KEY_STRING_SIZE = 257;
constexpr int SESSION_FILE_PATH_SIZE = 1024;
constexpr int SESSION_CIPHER_BUFFER_SIZE = 2048;

struct zem_agent_session_info_struct {
    int32_t server_time;  // pending server time, 0 when none
    int32_t session_id;   // -1 when none is known
    int32_t expected_transcode;
    int32_t session_state;
    int32_t agent_nw_handle;
    int32_t logged_off_today;
    std::atomic<int16_t> *stop_statistics_flag[ANALYSED_MARKET_COUNT];  // CM, FO, CD
    char send_key[QUELM_KEY_STRING_SIZE];
    char receive_key[QUELM_KEY_STRING_SIZE];
    char session_file_path[SESSION_FILE_PATH_SIZE];
};

// The session with its id read from session_file (-1 when it cannot be read); null after a log
// line when memory is short.
zem_agent_session_info_struct *zem_agent_session_info_create(const char *send_key, const char *receive_key,
                                                             const char *session_file,
                                                             logger_object_struct *logger);
void zem_agent_session_info_destroy(zem_agent_session_info_struct *session);

// The INITIATE_HOST_CONNECTION message carrying the AGENT_LOGON_REQUEST, or null.
message_struct *zem_agent_session_info_create_logon(zem_agent_session_info_struct *session,
                                                    logger_object_struct *logger);
// Handles AGENT_LOGON_RESPONSE and AGENT_MARKET_DETAILS_RESPONSE (header already removed). The
// market list goes to output. KI_SUCCESS, KI_LOGGED_ON, KI_DISCONNECT (server error), KI_INCOMPLETE
// (not the expected answer) or KI_ERROR. The caller keeps the message.
int zem_agent_session_info_process_message(zem_agent_session_info_struct *session,
                                           const zem_info_container_struct *markets, message_struct *message,
                                           queue_struct *output, logger_object_struct *logger);
// Stores a new session id and writes the session file. KI_SUCCESS, KI_INCOMPLETE (same id) or
// KI_ERROR (file not written, logged as a system error; the id is changed all the same, and the
// logon answer goes on with it).
int zem_agent_session_info_update_session(zem_agent_session_info_struct *session, const int32_t *new_id,
                                          logger_object_struct *logger);

// The plain market list "%d|" and one "%d|%d|%s|%s|%s|" per installed market; its length, or -1.
int zem_agent_session_market_list(const zem_info_container_struct *markets, char *text, int size);
// The session id at the start of a deciphered logon answer: decimal digits, optionally signed,
// followed by anything. False when it has no leading digits or the id does not fit 32 bits.
bool zem_agent_session_parse_logon_answer(const uint8_t *plain, int length, int32_t *session_id);
// Raises (1) or lowers (0) the CM, FO and CD stop-statistics flags the session points at.
void zem_agent_session_set_stop_flags(zem_agent_session_info_struct *session, int16_t value);
