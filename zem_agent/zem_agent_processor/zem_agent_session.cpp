// The session with the QUELM server: logon, market list, session id and its file.
#include "zem_agent_processor/zem_agent_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent_message.h"
#include "ki_status.h"
#include "logger.h"
#include "queue.h"
#include "zem_agent_processor/encryption_util.h"
#include "zem_agent_processor/zem_agent_header.h"
#include "zem_agent_processor/zem_info_container.h"

namespace {

// The server refused: the caller drops the link.
int server_error(zem_agent_session_info_struct *session, logger_object_struct *logger) {
    // Setting the expected transcode to -1 means no later answer matches it until a new logon sets
    // it again. The stop-statistics flags are lowered to 0.
    KI_LOG(logger, PREV_LEVEL, "Error code received from QUELM server hence disconnecting.");
    session->expected_transcode = -1;
    zem_agent_session_set_stop_flags(session, 0);
    return KI_DISCONNECT;
}

// Session id at the start of a deciphered session file; -1 when there is no readable file.
int32_t read_session_file(const zem_agent_session_info_struct *session, logger_object_struct *logger) {
    // The buffer is one byte longer than the deciphered length and zero-filled, so strtol always
    // finds a terminator even when the file fills it.
    uint8_t plain[SESSION_CIPHER_BUFFER_SIZE + 1] = {};
    if (decrypt_get_from_file(session->session_file_path, plain, SESSION_CIPHER_BUFFER_SIZE,
                              session->receive_key) != KI_SUCCESS) {
        KI_LOG(logger, EVENT, "Session file [%s] could not be read, no session id is known.",
               session->session_file_path);
        return -1;
    }
    // Only the leading number is read. A file that deciphers to text without leading digits gives
    // id 0, not -1.
    return static_cast<int32_t>(std::strtol(reinterpret_cast<const char *>(plain), nullptr, 10));
}

// The logon answer with error code 0: new session id, then the enciphered market list.
int accept_logon(zem_agent_session_info_struct *session, const zem_info_container_struct *markets,
                 message_struct *message, queue_struct *output, logger_object_struct *logger) {
    uint8_t plain[SESSION_CIPHER_BUFFER_SIZE];
    int32_t new_id = 0;
    if (decrypt_get_from_string(plain, sizeof plain, message->data, message->buffer_length,
                                session->receive_key) != KI_SUCCESS ||
        !zem_agent_session_parse_logon_answer(plain, message->buffer_length, &new_id)) {
        KI_LOG(logger, SYSTEM_ERROR, "Invalid logon answer of [%u] bytes received from QUELM server.",
               static_cast<unsigned>(message->buffer_length));
        return server_error(session, logger);
    }
    // An id that cannot be kept in the file is kept in memory: the logon goes on.
    if (zem_agent_session_info_update_session(session, &new_id, logger) == KI_ERROR)
        KI_LOG(logger, PREV_LEVEL, "zem_agent_session_info_update_session() failed");

    char list[SESSION_CIPHER_BUFFER_SIZE];
    uint8_t body[SESSION_CIPHER_BUFFER_SIZE];
    int body_length = 0;
    // If the list does not fit or its encryption fails, body_length falls back to 0 and
    // AGENT_MARKET_DETAILS still goes out, with an empty body.
    const int list_length = zem_agent_session_market_list(markets, list, sizeof list);
    if (list_length < 0 ||
        encrypt_write_to_string(body, sizeof body, reinterpret_cast<const uint8_t *>(list), list_length,
                                session->send_key, &body_length) != KI_SUCCESS) {
        body_length = 0;
    }
    message_struct *details = message_create(static_cast<uint16_t>(body_length), NORMAL_MESSAGE);
    if (details == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
        return KI_ERROR;
    }
    details->transcode = AGENT_MARKET_DETAILS;
    details->session_id = session->session_id;
    details->header_fe_nw_handle = -1;
    details->fe_nw_handle = 0;
    details->agent_nw_handle = session->agent_nw_handle;
    std::memcpy(details->data, body, static_cast<size_t>(body_length));
    // The state advances before the header is added and the message queued, so a KI_ERROR from
    // either step leaves the session in SESSION_MARKET_DETAILS_SENT.
    session->expected_transcode = AGENT_MARKET_DETAILS_RESPONSE;
    session->session_state = SESSION_MARKET_DETAILS_SENT;
    if (zem_agent_extract_message(details, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(details);
        return KI_ERROR;
    }
    if (queue_append(output, details) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "queue_append failed");
        message_destroy(details);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

}  // namespace

void zem_agent_session_set_stop_flags(zem_agent_session_info_struct *session, int16_t value) {
    // Null entries are skipped, so a session whose flags were never set ignores this call.
    for (std::atomic<int16_t> *flag : session->stop_statistics_flag) {
        if (flag != nullptr)
            flag->store(value);
    }
}

zem_agent_session_info_struct *zem_agent_session_info_create(const char *send_key, const char *receive_key,
                                                             const char *session_file,
                                                             logger_object_struct *logger) {
    // calloc zero-fills the object, so server_time, logged_off_today, agent_nw_handle and every
    // stop-statistics pointer start at 0 or null.
    auto *session =
        static_cast<zem_agent_session_info_struct *>(calloc(1, sizeof(zem_agent_session_info_struct)));
    if (session == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Malloc failed for agent session info object.");
        return nullptr;
    }
    // Each string is copied with truncation to its buffer and always ends with '\0'; a key longer
    // than 256 characters is cut.
    std::snprintf(session->send_key, sizeof session->send_key, "%s", send_key);
    std::snprintf(session->receive_key, sizeof session->receive_key, "%s", receive_key);
    std::snprintf(session->session_file_path, sizeof session->session_file_path, "%s", session_file);
    // The session file is deciphered with receive_key, so the keys must be copied before this
    // read.
    session->session_id = read_session_file(session, logger);
    session->expected_transcode = AGENT_LOGON_RESPONSE;
    session->session_state = SESSION_IDLE;
    return session;
}

void zem_agent_session_info_destroy(zem_agent_session_info_struct *session) {
    if (session == nullptr)
        return;
    // The keys do not outlive the object.
    std::memset(session, 0, sizeof *session);
    free(session);
}

message_struct *zem_agent_session_info_create_logon(zem_agent_session_info_struct *session,
                                                    logger_object_struct *logger) {
    char plain[64];
    // The plain body is the session id and the version, each followed by '|'. For example, id -1
    // gives "-1|", then the version and '|'.
    const int plain_length = std::snprintf(plain, sizeof plain, "%ld|%d|",
                                           static_cast<long>(session->session_id), ZEM_AGENT_VERSION_NUMBER);
    uint8_t body[SESSION_CIPHER_BUFFER_SIZE];
    int body_length = 0;
    if (encrypt_write_to_string(body, sizeof body, reinterpret_cast<const uint8_t *>(plain), plain_length,
                                session->send_key, &body_length) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "encrypt_write_to_string() failed of [%s]", plain);
        return nullptr;
    }
    message_struct *message = message_create(static_cast<uint16_t>(body_length), INITIATE_HOST_CONNECTION);
    if (message == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
        return nullptr;
    }
    message->transcode = AGENT_LOGON_REQUEST;
    // A logon always carries session id -1 in its header; the real id travels inside the
    // enciphered body.
    message->session_id = -1;
    message->fe_nw_handle = 0;
    message->agent_nw_handle = session->agent_nw_handle;
    std::memcpy(message->data, body, static_cast<size_t>(body_length));
    if (zem_agent_extract_message(message, ZEM_AGENT_HEADER_ADD, logger) != KI_SUCCESS) {
        KI_LOG(logger, PREV_LEVEL, "zem_agent_extract_message failed");
        message_destroy(message);
        return nullptr;
    }
    return message;
}

int zem_agent_session_info_process_message(zem_agent_session_info_struct *session,
                                           const zem_info_container_struct *markets, message_struct *message,
                                           queue_struct *output, logger_object_struct *logger) {
    // An unexpected transcode changes nothing in the session: the message is only logged and
    // reported as KI_INCOMPLETE.
    if (message->transcode != session->expected_transcode) {
        KI_LOG(logger, BUSINESS_ERROR,
               "Invalid transcode [%d] received from the host, expected transcode is [%d], session id [%d].",
               message->transcode, session->expected_transcode, session->session_id);
        return KI_INCOMPLETE;
    }
    KI_LOG(logger, EVENT, "Received transcode [%d] from host with error code [%d] session id [%d].",
           message->transcode, message->error_code, session->session_id);
    // Every nonzero error code on a logon answer ends in server_error. SERVER_TIME_PENDING first
    // keeps the header time as the pending server time, and AGENT_LOGGED_OFF_TODAY first marks the
    // day as logged off.
    if (session->expected_transcode == AGENT_LOGON_RESPONSE) {
        switch (message->error_code) {
            case 0:
                return accept_logon(session, markets, message, output, logger);
            case SERVER_TIME_PENDING:
                session->server_time = message->time;
                break;
            case AGENT_LOGGED_OFF_TODAY:
                session->logged_off_today = 1;
                break;
            default:
                break;
        }
        return server_error(session, logger);
    }
    // The only other transcode that can be expected is the market list answer. With code 0 it
    // completes the logon, and clearing server_time drops any pending server time.
    if (message->error_code == 0) {
        session->expected_transcode = -1;
        session->session_state = SESSION_LOGGED_ON;
        session->server_time = 0;
        zem_agent_session_set_stop_flags(session, 0);
        return KI_LOGGED_ON;
    }
    return server_error(session, logger);
}

int zem_agent_session_info_update_session(zem_agent_session_info_struct *session, const int32_t *new_id,
                                          logger_object_struct *logger) {
    // A repeated id writes nothing. KI_INCOMPLETE is not KI_ERROR, so accept_logon goes on without
    // logging a failure.
    if (*new_id == session->session_id) {
        KI_LOG(
            logger, EVENT,
            "Not updating the session id as the current session id [%d] is same as the new session id [%d]",
            session->session_id, *new_id);
        return KI_INCOMPLETE;
    }
    // The id in memory changes before the file is written, so it survives a write failure.
    session->session_id = *new_id;
    char text[16];
    // Sixteen bytes hold the longest id, "-2147483648", which is 11 characters.
    const int length = std::snprintf(text, sizeof text, "%ld", static_cast<long>(*new_id));
    if (encrypt_write_to_file(session->session_file_path, reinterpret_cast<const uint8_t *>(text), length,
                              session->receive_key) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "encrypt_write_to_file() failed");
        KI_LOG(logger, PREV_LEVEL,
               "Session file [%s] could not be written, session id [%d] is kept in memory only.",
               session->session_file_path, session->session_id);
        return KI_ERROR;
    }
    return KI_SUCCESS;
}

int zem_agent_session_market_list(const zem_info_container_struct *markets, char *text, int size) {
    // The count comes from installed_market_count, while the loop below writes one entry for each
    // of the market_count entries whose installed field is 1. The two numbers are not checked
    // against each other.
    int used = std::snprintf(text, static_cast<size_t>(size), "%d|", markets->installed_market_count);
    // The loop stops as soon as the text has been cut short or snprintf has failed.
    for (int i = 0; used >= 0 && used < size && i < markets->market_count; ++i) {
        const zem_info_struct &m = markets->zem_info[i];
        if (m.installed != 1)
            continue;
        const int n = std::snprintf(text + used, static_cast<size_t>(size - used), "%d|%d|%s|%s|%s|",
                                    m.market_index, m.box_id, m.broker_id, m.machine_wan_ip, m.version);
        used = n < 0 ? -1 : used + n;
    }
    return used < 0 || used >= size ? -1 : used;
}

bool zem_agent_session_parse_logon_answer(const uint8_t *plain, int length, int32_t *session_id) {
    int i = 0;
    bool negative = false;
    // At most one sign is accepted.
    if (i < length && (plain[i] == '-' || plain[i] == '+')) {
        negative = plain[i] == '-';
        ++i;
    }
    // Beyond 2^31 the id is out of range whatever follows; the value stops growing there.
    constexpr int64_t OUT_OF_RANGE = int64_t{INT32_MAX} + 2;
    int64_t value = 0;
    int digits = 0;
    for (; i < length && plain[i] >= '0' && plain[i] <= '9'; ++i, ++digits)
        value = std::min(value * 10 + (plain[i] - '0'), OUT_OF_RANGE);
    value = negative ? -value : value;
    // Input with no digits, such as "-" or an empty answer, is rejected, as is any value outside
    // 32 bits.
    if (digits == 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    *session_id = static_cast<int32_t>(value);
    return true;
}
