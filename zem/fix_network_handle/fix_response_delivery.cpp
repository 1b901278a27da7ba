// Delivery of one exchange response to its FIX client: the session check, the logon handshake
// (sign-on response held, system information completing the Logon), the journal download
// messages, and the send with the client's network handle.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <quickfix/Exceptions.h>
#include <quickfix/fix42/Logon.h>
#include <quickfix/fix42/Logout.h>
#include <quickfix/fix42/TradingSessionStatus.h>

#include "byte_order.h"
#include "common/transcodes.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_response_convert.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "shared_queue.h"

namespace {

// Exchange message offsets (untrimmed layout, from the first data byte).
constexpr uint16_t EXCHANGE_HEADER_LENGTH = 40;
constexpr uint16_t OFFSET_STREAM_COUNT = 8;
constexpr uint16_t OFFSET_TRANSCODE = 10;
constexpr uint16_t OFFSET_ERROR_CODE = 12;
constexpr uint16_t OFFSET_MARKET_STATUS = 40;

// Sign-on response (2301) fields completing the Logon.
constexpr uint16_t SIGNON_RESPONSE_LENGTH = 278;
constexpr uint16_t SIGNON_RESPONSE_SHORT_LENGTH = 182;
struct signon_text_field {
    int tag;
    uint16_t offset;
    uint16_t width;
};
constexpr uint16_t SIGNON_PASSWORD_OFFSET = 52;
constexpr uint16_t SIGNON_PASSWORD_WIDTH = 8;
constexpr signon_text_field SIGNON_OPTIONAL_TEXTS[] = {
    {925, 68, 8},   // NewPassword
    {6004, 76, 26},
    {6003, 205, 25},
};
constexpr uint16_t SIGNON_HOST_TIME_OFFSET = 176;
constexpr uint16_t SIGNON_BROKER_STATUS_OFFSET = 198;  // 6002
constexpr uint16_t SIGNON_SHOW_INDEX_OFFSET = 202;     // 6005, 16-bit
constexpr uint16_t SIGNON_CLEARING_STATUS_OFFSET = 204;  // 6006

constexpr int TAG_BROKER_STATUS = 6002;
constexpr int TAG_SHOW_INDEX = 6005;
constexpr int TAG_CLEARING_STATUS = 6006;
constexpr int TAG_STREAM_COUNT = 6014;

constexpr int16_t FIX_USER_TYPE = 1;

// Journal download transcodes.
constexpr int16_t SECONDARY_JOURNAL_DOWNLOAD = 7003;
constexpr int16_t JOURNAL_HEADER = 7011;
constexpr int16_t JOURNAL_RECORD = 7021;
constexpr int16_t JOURNAL_TRAILER = 7031;

// Results of the locked part of a delivery besides the final status codes.
constexpr int DELIVERY_SEND = 1;  // a FIX message is ready; the lock is still held

// What one delivery works on.
struct delivery {
    FixNwInfoClass *object;
    message_struct *message;
    logger_object_struct *logger;
    fix_session_info_struct *record;
    uint16_t slot;
    int16_t error_code;
    bool locked;
    std::unique_ptr<FIX::Message> fix_message;
    std::unique_ptr<FIX::SessionID> session_copy;
    int32_t send_handle;
};

// Bytes of data beyond the data length read as 0.
uint8_t byte_at(const message_struct *m, uint16_t offset) {
    return offset < m->buffer_length ? m->data[offset] : 0;
}
uint16_t be16_at(const message_struct *m, uint16_t offset) {
    return static_cast<uint16_t>((byte_at(m, offset) << 8) | byte_at(m, static_cast<uint16_t>(offset + 1)));
}
int64_t be64_at(const message_struct *m, uint16_t offset) {
    uint64_t value = 0;
    for (uint16_t i = 0; i < 8; ++i) value = (value << 8) | byte_at(m, static_cast<uint16_t>(offset + i));
    return static_cast<int64_t>(value);
}
// A text field: its bytes up to the first zero, at most width, within the data; control bytes
// become blanks.
std::string text_at(const message_struct *m, uint16_t offset, uint16_t width) {
    char bytes[64];
    const uint16_t n = width < sizeof bytes ? width : static_cast<uint16_t>(sizeof bytes);
    for (uint16_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(byte_at(m, static_cast<uint16_t>(offset + i)));
    return fixReportTextFromBytes(bytes, n);
}

int leave_lock(delivery &d) {
    d.locked = false;
    if (ki_sync_info_leave_critical_section(d.object->fix_critical_section) == KI_SUCCESS) return KI_SUCCESS;
    KI_LOG(d.object->logger, SYSTEM_ERROR, "ki_sync_info_leave_critical_section failed");
    return KI_ERROR;
}

// Frees the message and leaves the lock: result, or KI_ERROR when the lock cannot be left.
int discard(delivery &d, int result) {
    message_destroy(d.message);
    d.message = nullptr;
    return leave_lock(d) == KI_SUCCESS ? result : KI_ERROR;
}

void raise_reset(delivery &d) { d.object->reset_flag->store(1); }

// Binary log record of the FIX side, numbered under the lock.
void log_binary(delivery &d, message_struct *message, uint16_t kind, uint32_t tick, uint32_t value) {
    d.object->fix_client_list->fixSessionInfoContainerLogBinaryMessage(d.logger, message, LOG_SOURCE_FIX, kind, tick,
                                                                      value, 0);
}

void stamp_send_time(delivery &d) { d.object->fix_client_list->last_send_tick = ki_get_tick_count(); }

// A journal header or an unfinished trailer: stamped, logged and consumed.
int consume(delivery &d) {
    stamp_send_time(d);
    log_binary(d, d.message, LOG_KIND_RESPONSE, d.object->fix_client_list->last_send_tick, 1);
    return discard(d, KI_SUCCESS);
}

std::unique_ptr<FIX::Message> logout_with_error(int16_t error_code) {
    std::unique_ptr<FIX42::Logout> logout(new FIX42::Logout);
    logout->set(FIX::Text(std::to_string(static_cast<uint16_t>(error_code))));
    return std::unique_ptr<FIX::Message>(logout.release());
}

// The Logon reply from the held sign-on response; the header marker lets the engine send it.
std::unique_ptr<FIX::Message> logon_from_signon_response(const fix_session_info_struct *record) {
    const message_struct *response = record->user_logon_resp_msg;
    std::unique_ptr<FIX42::Logon> logon(new FIX42::Logon);
    logon->set(FIX::EncryptMethod(0));
    logon->set(FIX::HeartBtInt(record->heart_bt_int));
    const std::string password = text_at(response, SIGNON_PASSWORD_OFFSET, SIGNON_PASSWORD_WIDTH);
    logon->setField(FIX::FIELD::Password, password.empty() ? std::string(" ") : password);
    for (const signon_text_field &field : SIGNON_OPTIONAL_TEXTS) {
        const std::string text = text_at(response, field.offset, field.width);
        if (!text.empty()) logon->setField(field.tag, text);
    }
    const char broker_status = static_cast<char>(byte_at(response, SIGNON_BROKER_STATUS_OFFSET));
    if (broker_status != 0 && std::strchr("ACDSV", broker_status) != nullptr)
        logon->setField(TAG_BROKER_STATUS, std::string(1, broker_status));
    const char clearing_status = static_cast<char>(byte_at(response, SIGNON_CLEARING_STATUS_OFFSET));
    if (clearing_status != 0 && std::strchr("ADSV", clearing_status) != nullptr)
        logon->setField(TAG_CLEARING_STATUS, std::string(1, clearing_status));
    const uint16_t show_index = be16_at(response, SIGNON_SHOW_INDEX_OFFSET);
    if (show_index >= 1 && show_index <= 3) logon->setField(TAG_SHOW_INDEX, std::to_string(show_index));
    logon->getHeader().setField(FIX::LOGON_MARKER_TAG, FIX::LOGON_MARKER_VALUE);
    logon->setField(TAG_STREAM_COUNT, std::to_string(record->stream_count));
    return std::unique_ptr<FIX::Message>(logon.release());
}

// 2301: an accepted sign-on is held and the system information requested; a refused one is
// answered with a Logout.
int on_signon_response(delivery &d) {
    fix_session_info_struct *r = d.record;
    if (d.message->buffer_length != SIGNON_RESPONSE_LENGTH && d.message->buffer_length != SIGNON_RESPONSE_SHORT_LENGTH) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Discarding message with transcode[%d] having invalid length[%d]. Actual length is [%d]for user[%ld] "
               "having fix_nw_handle[%d]",
               USER_SIGNON_RESPONSE, d.message->buffer_length, SIGNON_RESPONSE_SHORT_LENGTH,
               static_cast<long>(r->user_id), r->fix_nw_handle);
        return discard(d, KI_INCOMPLETE);
    }
    KI_LOG(d.logger, EVENT,
           "Received Logon response Trascode for user [%ld] having fix_nw_handle [%d] fix index [%u] with error "
           "code[%d]",
           static_cast<long>(r->user_id), r->fix_nw_handle, d.slot, d.error_code);
    if (d.error_code != 0) {
        d.fix_message = logout_with_error(d.error_code);
        return DELIVERY_SEND;
    }
    // A second accepted response replaces the first rather than leaking it.
    message_destroy(r->user_logon_resp_msg);
    r->user_logon_resp_msg = d.message;
    d.message = nullptr;
    message_struct *request = create_system_info_request(r->user_id, d.logger);
    if (request == nullptr) {
        KI_LOG(d.logger, SYSTEM_ERROR, "create_system_info_request return NULL");
        message_destroy(r->user_logon_resp_msg);
        r->user_logon_resp_msg = nullptr;
        raise_reset(d);
        leave_lock(d);
        return KI_ERROR;
    }
    request->message_type = FIX_USER_TYPE;
    request->tws_index = static_cast<uint16_t>(d.slot + d.object->fix_client_list->index_base);
    request->tws_nw_handle = r->fix_nw_handle;
    request->link_index = static_cast<uint16_t>(r->link_index);
    log_binary(d, request, LOG_KIND_REQUEST, 0, 0);
    const long user_id = r->user_id;
    const int32_t handle = r->fix_nw_handle;
    const uint16_t link_index = request->link_index;
    if (leave_lock(d) != KI_SUCCESS) {
        message_destroy(r->user_logon_resp_msg);
        r->user_logon_resp_msg = nullptr;
        message_destroy(request);
        return KI_ERROR;
    }
    if (shared_queue_insert_single_element_with_sempost(d.object->user_session_queue, request,
                                                        d.object->user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(d.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(request);
        raise_reset(d);
        return KI_ERROR;
    }
    KI_LOG(d.logger, EVENT,
           "Sending SYSTEM_INFORMATION_IN request for user[%ld] having fix index[%u]fix_nw_handle [%d] link index "
           "[%u]to User Session Module",
           user_id, d.slot, handle, link_index);
    return KI_SUCCESS;
}

// 1601: completes the Logon from the held sign-on response, or refuses it with a Logout.
int on_system_information(delivery &d) {
    fix_session_info_struct *r = d.record;
    if (r->user_logon_resp_msg == nullptr) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Discarding SYSTEM_INFORMATION_OUT message as user logon response message is not received for user "
               "[%ld] having fix_nw_handle [%d]",
               static_cast<long>(r->user_id), r->fix_nw_handle);
        return discard(d, KI_INCOMPLETE);
    }
    KI_LOG(d.logger, EVENT,
           "Received System Information Out Trascode for user[%ld]having fix_nw_handle[%d] fix index [%u] with error "
           "code[%d]",
           static_cast<long>(r->user_id), r->fix_nw_handle, d.slot, d.error_code);
    if (d.error_code != 0) {
        d.fix_message = logout_with_error(d.error_code);
        return DELIVERY_SEND;
    }
    if (d.message->buffer_length < OFFSET_MARKET_STATUS + 2) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Discarding SYSTEM_INFORMATION_OUT message having invalid length[%d] for user [%ld] having "
               "fix_nw_handle [%d]",
               d.message->buffer_length, static_cast<long>(r->user_id), r->fix_nw_handle);
        return discard(d, KI_INCOMPLETE);
    }
    r->market_status = static_cast<int16_t>(be16_at(d.message, OFFSET_MARKET_STATUS));
    r->login_count = d.message->login_count;
    r->stream_count = d.message->data[OFFSET_STREAM_COUNT];
    KI_LOG(d.logger, PREV_LEVEL, "Received the stream count [%d] for user [%ld] having fix_nw_handle [%d] fix index [%u]",
           r->stream_count, static_cast<long>(r->user_id), r->fix_nw_handle, d.slot);
    r->signon_host_time = be64_at(r->user_logon_resp_msg, SIGNON_HOST_TIME_OFFSET);
    d.fix_message = logon_from_signon_response(r);
    message_destroy(r->user_logon_resp_msg);
    r->user_logon_resp_msg = nullptr;
    r->state = FIX_CLIENT_SIGNED_ON;
    return DELIVERY_SEND;
}

// 7003: goes back to the user session module as a FIX user's request.
int on_secondary_journal_download(delivery &d) {
    message_struct *m = d.message;
    d.message = nullptr;
    if (leave_lock(d) != KI_SUCCESS) {
        message_destroy(m);
        return KI_ERROR;
    }
    KI_LOG(d.logger, EVENT,
           "Received a SECONDARY_JOURNAL_DOWNLOAD message for user [%ld] for tws nw handle [%d], fix session index "
           "[%u] over link index [%u], sequence number [%lu]",
           static_cast<long>(m->user_id), m->tws_nw_handle, m->tws_index, m->link_index,
           static_cast<unsigned long>(m->sequence_number));
    m->message_type = FIX_USER_TYPE;
    KI_LOG(d.logger, EVENT,
           "Sending the SECONDARY_JOURNAL_DOWNLOAD message to user session module for user [%ld] for tws nw handle "
           "[%d], fix session index [%u] over link index [%u], sequence number [%lu]",
           static_cast<long>(m->user_id), m->tws_nw_handle, m->tws_index, m->link_index,
           static_cast<unsigned long>(m->sequence_number));
    if (shared_queue_insert_single_element_with_sempost(d.object->user_session_queue, m,
                                                        d.object->user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(d.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(m);
        return KI_ERROR;
    }
    return KI_INCOMPLETE;
}

// A conversion by transcode; its refusal ends the delivery.
int convert(delivery &d, int16_t transcode, int16_t error_code) {
    FIX::Message *built = nullptr;
    const int status = fix_response_convert(d.object, &built, d.message, transcode, error_code, d.logger);
    d.fix_message.reset(built);
    if (status != KI_SUCCESS) {
        d.fix_message.reset();
        return discard(d, status);
    }
    return DELIVERY_SEND;
}

// 7021: the recorded exchange message inside is converted and marked as a resend.
int on_journal_record(delivery &d) {
    // A record too short for its own header is dropped here; a short recorded message is left to
    // the conversion's length check (the inner header reads past the data as zeros).
    if (d.message->buffer_length < EXCHANGE_HEADER_LENGTH) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Discarding Journal Record having invalid length[%d] for user[%ld] having fix_nw_handle[%d] fix index "
               "[%u]",
               d.message->buffer_length, static_cast<long>(d.record->user_id), d.record->fix_nw_handle, d.slot);
        return discard(d, KI_INCOMPLETE);
    }
    if (message_ltrim(d.message, EXCHANGE_HEADER_LENGTH) == nullptr) {
        KI_LOG(d.logger, SYSTEM_ERROR, "message_ltrim retrun NULL");
        raise_reset(d);
        discard(d, KI_ERROR);
        return KI_ERROR;
    }
    const int16_t transcode = static_cast<int16_t>(be16_at(d.message, OFFSET_TRANSCODE));
    const int16_t error_code = static_cast<int16_t>(be16_at(d.message, OFFSET_ERROR_CODE));
    const int status = convert(d, transcode, error_code);
    if (status != DELIVERY_SEND) return status;
    d.fix_message->getHeader().setField(FIX::PossResend(true));
    return DELIVERY_SEND;
}

// 7031: one stream's journal has ended; after the last one the client is ready.
int on_journal_trailer(delivery &d) {
    fix_session_info_struct *r = d.record;
    KI_LOG(d.logger, EVENT,
           "Received Journal Trailer Transcode for stream id [%d], user [%ld] having fix_nw_handle[%d] fix index [%u]",
           r->stream_count, static_cast<long>(r->user_id), r->fix_nw_handle, d.slot);
    --r->stream_count;
    if (r->stream_count != 0) return consume(d);
    KI_LOG(d.logger, EVENT, "Received Journal Trailer Trascode for user[%ld]having fix_nw_handle[%d]fix index [%u]",
           static_cast<long>(r->user_id), r->fix_nw_handle, d.slot);
    r->state = FIX_CLIENT_READY;
    d.fix_message.reset(fixReportBuildTradingSessionStatus(d.message->login_count, r->market_status));
    return DELIVERY_SEND;
}

void log_exception(delivery &d, int level, const char *what) {
    KI_LOG(d.logger, level, "Found exception for session [%s], exception message [%s]",
           d.record != nullptr && d.record->session_id != nullptr ? d.record->session_id->toString().c_str() : "",
           what);
}

// Steps under the lock: the client check and the handling by transcode. A final status (lock
// left) or DELIVERY_SEND (lock held, FIX message and session id copy ready). FIX exceptions
// pass to the caller.
int deliver_locked(delivery &d) {
    FixSessionInfoContainerClass *table = d.object->fix_client_list;
    message_struct *m = d.message;
    const int difference = static_cast<int>(m->tws_index) - table->index_base;
    d.slot = static_cast<uint16_t>(difference);
    if (difference < 0 || difference >= table->max_sessions) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Received message with invalid tws index [%u]. Maximum tws index is [%u]. Hence discarding the "
               "message. ",
               d.slot, table->max_sessions);
        return discard(d, KI_INCOMPLETE);
    }
    fix_session_info_struct *r = &table->fix_session_info[d.slot];
    if (r->fix_nw_handle == FIX_NO_NW_HANDLE || r->fix_nw_handle != m->tws_nw_handle || r->cleanup_in_progress == 1 ||
        r->signon_pending == 1) {
        KI_LOG(d.logger, BUSINESS_ERROR,
               "Discarding message having transocde [%d] as Nw Handle is mis matched OR discard/Pending status flag is "
               "set. The nw_handle[%d] index[%u] in message and  nw handle [%d] in the client list and Discard flag "
               "is[%u] Pending Status flag is[%d].",
               m->transcode, m->tws_nw_handle, d.slot, r->fix_nw_handle, r->cleanup_in_progress, r->signon_pending);
        return discard(d, KI_INCOMPLETE);
    }
    d.record = r;
    // A message shorter than its header is still dispatched: its readers take only the bytes
    // present, so a short journal trailer still counts its stream down.
    d.error_code = static_cast<int16_t>(be16_at(m, OFFSET_ERROR_CODE));

    int status;
    switch (m->transcode) {
    case USER_SIGNON_RESPONSE: status = on_signon_response(d); break;
    case SYSTEM_INFORMATION_OUT: status = on_system_information(d); break;
    case SECONDARY_JOURNAL_DOWNLOAD: status = on_secondary_journal_download(d); break;
    case JOURNAL_HEADER:
        KI_LOG(d.logger, EVENT, "Received Journal Header for user[%ld]having fix_nw_handle[%d] fix index [%u]",
               static_cast<long>(r->user_id), r->fix_nw_handle, d.slot);
        status = consume(d);
        break;
    case JOURNAL_RECORD: status = on_journal_record(d); break;
    case JOURNAL_TRAILER: status = on_journal_trailer(d); break;
    default: status = convert(d, m->transcode, d.error_code); break;
    }
    if (status != DELIVERY_SEND) return status;

    stamp_send_time(d);
    FIX::SessionID *copy = nullptr;
    const int copied = fixNwInfoGetCopyOfSessionId(r->session_id, &copy, d.logger);
    if (copied == KI_ERROR) {
        raise_reset(d);
        d.fix_message.reset();
        discard(d, KI_ERROR);
        return KI_ERROR;
    }
    if (copied != KI_SUCCESS) {
        KI_LOG(d.logger, PREV_LEVEL, "fixNwInfoGetCopyOfSessionId failed");
        throw LogException("Session Id is Invalid");
    }
    d.session_copy.reset(copy);
    d.send_handle = r->fix_nw_handle;
    return DELIVERY_SEND;
}

// Frees the delivery's exchange message; result as given.
int drop_message(delivery &d, int result) {
    message_destroy(d.message);
    d.message = nullptr;
    return result;
}

// Memory that the client's responses hold in the gateway, waiting for the FIX send thread after
// this one.
size_t waiting_behind(const delivery &d) { return d.object->responses_waiting.bytes(d.slot, d.send_handle); }

// The send, outside the lock, to the session copy with the handle read under it. A send that
// the engine could not make is a failed delivery: the client is logged out (its connection is
// dropped, the gateway's logout path follows) so that it logs on again and recovers.
int send_to_client(delivery &d) {
    if (leave_lock(d) != KI_SUCCESS) return drop_message(d, KI_ERROR);
    std::string failure;
    std::shared_ptr<FIX::HeldMessageFate> held;
    try {
        if (!FIX::sendToTarget(*d.fix_message, *d.session_copy, d.send_handle, &failure, &held,
                               waiting_behind(d))) {
            KI_LOG(d.logger, SYSTEM_ERROR,
                   "Delivery of transcode [%d] failed for session [%s], nw handle [%d], reason [%s]. Logging the "
                   "client out.",
                   d.message->transcode, d.session_copy->toString().c_str(), d.send_handle, failure.c_str());
            FIX::requestClientDisconnect(*d.session_copy, d.send_handle);
            return drop_message(d, KI_INCOMPLETE);
        }
    } catch (FIX::NwHandleMismatch &e) {
        KI_LOG(d.logger, EVENT, "Sendtotarget failed for session [%s], nw handle [%d] for reason [%s]",
               d.session_copy->toString().c_str(), d.send_handle, e.what());
        return drop_message(d, KI_INCOMPLETE);
    } catch (FIX::Exception &e) {
        KI_LOG(d.logger, EVENT, "Sendtotarget failed for session [%s], nw handle [%d] reason [%s]",
               d.session_copy->toString().c_str(), d.send_handle, e.what());
        return drop_message(d, KI_INCOMPLETE);
    }
    d.fix_message.reset();
    d.session_copy.reset();
    if (held) {
        // Held for the client's Logon reply: logged as sent only once it has gone.
        KI_LOG(d.logger, EVENT,
               "Response of transcode [%d] for fix nw handle [%d] waits for the client's Logon reply",
               d.message->transcode, d.send_handle);
        d.object->held_responses.push_back(FixNwInfoClass::held_response{held, d.message});
        d.message = nullptr;
        return KI_SUCCESS;
    }
    // The FIX side's record numbers are shared with the engine threads: taken under the lock.
    if (ki_sync_info_enter_critical_section(d.object->fix_critical_section) != KI_SUCCESS) {
        KI_LOG(d.object->logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        return drop_message(d, KI_ERROR);
    }
    d.locked = true;
    log_binary(d, d.message, LOG_KIND_RESPONSE, d.object->fix_client_list->last_send_tick, 1);
    return discard(d, KI_SUCCESS);
}

}  // namespace

void FixNwInfoClass::fixNwInfoSettleHeldResponses(logger_object_struct *log) {
    if (held_responses.empty()) return;
    size_t kept = 0;
    bool locked = false;
    for (held_response &held : held_responses) {
        const FIX::HeldMessageFate::Outcome outcome = held.fate->outcome();
        if (outcome == FIX::HeldMessageFate::WAITING) {
            held_responses[kept++] = held;
            continue;
        }
        if (outcome == FIX::HeldMessageFate::SENT) {
            // The FIX side's record numbers are shared with the engine threads: taken under the lock.
            if (!locked && ki_sync_info_enter_critical_section(fix_critical_section) != KI_SUCCESS) {
                KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
                reset_flag->store(1);
                held_responses[kept++] = held;
                continue;
            }
            locked = true;
            fix_client_list->last_send_tick = ki_get_tick_count();
            fix_client_list->fixSessionInfoContainerLogBinaryMessage(
                log, held.message, LOG_SOURCE_FIX, LOG_KIND_RESPONSE, fix_client_list->last_send_tick, 1, 0);
        } else {
            KI_LOG(log, BUSINESS_ERROR,
                   "Response of transcode [%d] for fix nw handle [%d] was held for the Logon reply and dropped; "
                   "not logged as sent",
                   held.message->transcode, held.message->tws_nw_handle);
        }
        message_destroy(held.message);
    }
    held_responses.resize(kept);
    if (locked && ki_sync_info_leave_critical_section(fix_critical_section) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_leave_critical_section failed");
        reset_flag->store(1);
    }
}

int FixNwInfoClass::fixNwInfoSendMesg(message_struct *message, logger_object_struct *log) {
    const int status = fixNwInfoDeliver(message, log);
    fixNwInfoSettleHeldResponses(log);
    return status;
}

int FixNwInfoClass::fixNwInfoDeliver(message_struct *message, logger_object_struct *log) {
    if (ki_sync_info_enter_critical_section(fix_critical_section) != KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "ki_sync_info_enter_critical_section failed");
        message_destroy(message);
        return KI_ERROR;
    }
    delivery d{this, message, log, nullptr, 0, 0, true, nullptr, nullptr, FIX_NO_NW_HANDLE};
    try {
        int status;
        try {
            status = deliver_locked(d);
        } catch (FIX::Exception &e) {
            log_exception(d, BUSINESS_ERROR, e.what());
            drop_message(d, KI_INCOMPLETE);
            if (!d.locked) return KI_INCOMPLETE;
            return leave_lock(d) == KI_SUCCESS ? KI_INCOMPLETE : KI_ERROR;
        }
        if (status != DELIVERY_SEND) return status;
        return send_to_client(d);
    } catch (std::exception &e) {
        // Not the engine's own (memory, for one): the lock is left and the gateway stops.
        log_exception(d, SYSTEM_ERROR, e.what());
        drop_message(d, KI_ERROR);
        if (d.locked) leave_lock(d);
        return KI_ERROR;
    }
}
