// Position maintenance and journal download requests of FIX clients: field checks, the exchange
// requests they become, and the journal handler, which queues one request per journal stream to
// the user session module; the exercise handler hands its builder to the shared request handling.
#include "fix_network_handle/fix_position_requests.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <quickfix/FieldConvertors.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_report_rules.h"
#include "fix_network_handle/fix_request_fields.h"
#include "fix_network_handle/fix_request_handler.h"
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the exercise request besides the shared ones.
constexpr int TAG_SECURITY_ID = 48;
constexpr int TAG_SHARES = 53;
constexpr int TAG_SYMBOL = 55;
constexpr int TAG_POS_TRANS_TYPE = 709;
constexpr int TAG_POS_REQ_ID = 710;
constexpr int TAG_POS_MAINT_ACTION = 712;
constexpr int TAG_POS_MAINT_RPT_REF_ID = 714;

// Exclusive upper bound of PosReqID.
constexpr long kPosReqIdLimit = 2000000001L;

// Step b: Symbol and the client's identity.
void read_symbol(const FIX::FieldMap &fields, const fix_session_info_struct &client, uint8_t *data) {
    // Both areas are blanked first, so any part that fixNwInfoValidateAndGetString leaves
    // unwritten stays blank.
    std::memset(data + EXERCISE_REQUEST_SYMBOL_OFFSET, ' ', EXERCISE_REQUEST_SYMBOL_SIZE);
    std::memset(data + UNTRIMMED_ALPHA_CHAR_OFFSET, ' ', 2);
    // getFieldRef throws FieldNotFound when Symbol is missing, so nothing after this runs for such
    // a request.
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_SYMBOL),
                                  reinterpret_cast<char *>(data) + EXERCISE_REQUEST_SYMBOL_OFFSET,
                                  EXERCISE_REQUEST_SYMBOL_SIZE, TAG_SYMBOL);
    // Copies the first two bytes of the stored symbol into the alpha-char area; with a
    // one-character symbol, the second byte is the blank left by the memset above.
    std::memcpy(data + UNTRIMMED_ALPHA_CHAR_OFFSET, data + EXERCISE_REQUEST_SYMBOL_OFFSET, 2);
    // The branch, user and member IDs come from the session record of client, not from the FIX
    // message.
    put_client_identity(client, data, EXERCISE_REQUEST_BRANCH_ID_OFFSET, EXERCISE_REQUEST_USER_ID_OFFSET,
                        EXERCISE_REQUEST_MEMBER_ID_OFFSET);
}

// Step l: PosReqID; its numeric check reads the 30-byte area only.
void read_pos_req_id(const FIX::FieldMap &fields, uint8_t *data) {
    char *area = reinterpret_cast<char *>(data) + EXERCISE_REQUEST_POS_REQ_ID_OFFSET;
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_POS_REQ_ID), area, EXERCISE_REQUEST_POS_REQ_ID_SIZE,
                                  TAG_POS_REQ_ID);
    // The 30-byte area carries no terminator, so it is copied into a 31-byte buffer that ends in
    // one before strtol reads it.
    char text[EXERCISE_REQUEST_POS_REQ_ID_SIZE + 1];
    std::memcpy(text, area, EXERCISE_REQUEST_POS_REQ_ID_SIZE);
    text[EXERCISE_REQUEST_POS_REQ_ID_SIZE] = '\0';
    // strtol reads leading digits only: "123" followed by blanks gives 123, and text with no
    // leading digits gives 0.
    fixNwInfoValidateUpperValue(std::strtol(text, nullptr, 10), kPosReqIdLimit, TAG_POS_REQ_ID);
    // Both markers are written only after PosReqID has passed its checks.
    put_be16(data + EXERCISE_REQUEST_MARKER_1_OFFSET, 1);
    put_be16(data + EXERCISE_REQUEST_MARKER_2_OFFSET, 1);
}

// Steps n and o of a modification or cancellation.
void read_report_reference(const FIX::FieldMap &fields, uint8_t *data) {
    // The earlier report's order number comes from PosMaintRptRefID (714) and goes to the report
    // reference area.
    put_order_number(fields, TAG_POS_MAINT_RPT_REF_ID, data + EXERCISE_REQUEST_REPORT_REF_OFFSET);
    put_last_modified_time(fields, data + EXERCISE_REQUEST_LAST_MODIFIED_OFFSET);
}

}  // namespace

void fixNwInfoBuildExerciseRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data) {
    // The request is zeroed first and then its text areas blanked, so any field left unset is zero
    // in binary areas and blanks in text areas.
    std::memset(data, 0, FIX_EXERCISE_REQUEST_LENGTH);
    // The length is written as a big-endian 16-bit value, as every numeric field here is.
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_EXERCISE_REQUEST_LENGTH);
    std::memset(data + EXERCISE_REQUEST_ACCOUNT_OFFSET, ' ', EXERCISE_REQUEST_ACCOUNT_SIZE);
    std::memset(data + EXERCISE_REQUEST_POS_REQ_ID_OFFSET, ' ', EXERCISE_REQUEST_POS_REQ_ID_SIZE);
    std::memset(data + EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET, ' ', EXERCISE_REQUEST_CLEARING_ACCOUNT_SIZE);

    // SecurityID (48) fills the token area; the symbol and instrument follow.
    put_security_id(request, TAG_SECURITY_ID, data + EXERCISE_REQUEST_TOKEN_OFFSET);
    read_symbol(request, client, data);
    put_instrument(request, PLAIN_INSTRUMENT,
                   {data + EXERCISE_REQUEST_INSTRUMENT_OFFSET, data + EXERCISE_REQUEST_STRIKE_OFFSET,
                    data + EXERCISE_REQUEST_OPTION_TYPE_OFFSET});
    put_maturity(request, data + EXERCISE_REQUEST_EXPIRY_OFFSET);
    put_customer_or_firm(request, data, EXERCISE_REQUEST_CUSTOMER_OR_FIRM_OFFSET, EXERCISE_REQUEST_ACCOUNT_OFFSET,
                         EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET);

    double shares = order_quantity(request.getFieldRef(TAG_SHARES), TAG_SHARES);
    // NaN passes the range check and has no integer value.
    if (std::isnan(shares)) {
        fixNwInfoThrowInvalidValue(TAG_SHARES);
    }
    // The quantity goes out as a big-endian 32-bit value after truncate_quantity.
    put_be32(data + EXERCISE_REQUEST_QTY_OFFSET, static_cast<uint32_t>(truncate_quantity(shares)));

    // Only 1 and 2 pass. 1 is stored as 1 and 2 as 0, the same values that the exercise reports
    // read back as EXERCISE and DO_NOT_EXERCISE.
    int trans_type = int_value(request.getFieldRef(TAG_POS_TRANS_TYPE));
    if (trans_type != 1 && trans_type != 2) {
        refuse("PosTransType is Invalid");
    }
    put_be16(data + EXERCISE_REQUEST_TRANS_TYPE_OFFSET, trans_type == 1 ? 1 : 0);

    read_pos_req_id(request, data);

    int16_t transcode = 0;
    // PosMaintAction 1, 2 and 3 select the entry, modification and cancellation transcodes.
    switch (int_value(request.getFieldRef(TAG_POS_MAINT_ACTION))) {
        case 1:
            transcode = FIX_EXPL_ENTRY_IN_TRANSCODE;
            break;
        case 2:
            transcode = FIX_EXPL_MOD_IN_TRANSCODE;
            break;
        case 3:
            transcode = FIX_EXPL_CANCEL_IN_TRANSCODE;
            break;
        default:
            refuse("PosMaintAction is Invalid");
    }
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    // Only modifications and cancellations carry the earlier report's reference and last-modified
    // time; an entry leaves those areas zero.
    if (transcode != FIX_EXPL_ENTRY_IN_TRANSCODE) {
        read_report_reference(request, data);
    }
}

void fixNwInfoBuildJournalRequest(int32_t user_id, int stream, int64_t start_time, uint8_t *data) {
    std::memset(data, 0, FIX_JOURNAL_REQUEST_LENGTH);
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(user_id));
    // The stream number is written as text into the alpha-char area with ki_itoa, limited to 2.
    ki_itoa(stream, reinterpret_cast<char *>(data) + UNTRIMMED_ALPHA_CHAR_OFFSET, 2);
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_JOURNAL_DOWNLOAD_REQUEST_TRANSCODE));
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_JOURNAL_REQUEST_LENGTH);
    // The start time goes out as a big-endian 64-bit value.
    put_be64(data + JOURNAL_REQUEST_START_TIME_OFFSET, static_cast<uint64_t>(start_time));
}

namespace {

// Whatever the journal handler leaves in journal_request_queue is destroyed on its way out, so
// the queue is empty between calls.
class pending_journal_requests {
public:
    // The queue is borrowed, not owned; only the messages left in it are destroyed.
    explicit pending_journal_requests(queue_struct *queue) : queue_(queue) {}
    // Drains every message still queued, such as the requests built before a later stream failed,
    // so none leak and the next call starts with an empty queue.
    ~pending_journal_requests() {
        while (void *element = queue_getnext(queue_)) {
            message_destroy(static_cast<message_struct *>(element));
        }
    }
    // Not copyable, so the queue is drained exactly once.
    pending_journal_requests(const pending_journal_requests &) = delete;
    pending_journal_requests &operator=(const pending_journal_requests &) = delete;

private:
    queue_struct *queue_;
};

// LastHostMessageTime of one group entry as the engine's UTC timestamp text.
std::string last_host_message_time(FixNwInfoClass &fix, const FIX::FieldMap &entry) {
    // A missing tag throws FieldNotFound from getField, which the catch below does not take.
    const std::string &text = entry.getField(FIX_TAG_LAST_HOST_MESSAGE_TIME);
    try {
        // Parsed and formatted again, so the engine's own timestamp text is returned. An
        // unparsable value throws FieldConvertError, which is logged and rethrown as LogException.
        return FIX::UtcTimeStampConvertor::convert(FIX::UtcTimeStampConvertor::convert(text));
    } catch (const FIX::FieldConvertError &error) {
        KI_LOG(fix.logger, EVENT, "UtcTimeStampConvertor throw exception[%s]", error.what());
        throw LogException("LastHostMessageTime not set or Invalid");
    }
}

// Builds one journal request per stream into journal_request_queue; false after a resource
// failure (logged, reset_flag raised). Throws as the builders do.
bool build_journal_requests(FixNwInfoClass &fix, const FIX42::TradingSessionStatusRequest &message,
                            const FIX::SessionID &session_id, uint16_t slot, fix_session_info_struct &client) {
    int streams = int_value(message.getFieldRef(FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID));
    // The group count must equal the client's stream count; for example, three entries for a
    // client with two streams is refused.
    if (streams != client.stream_count) {
        KI_LOG(fix.logger, EVENT,
               "noOnBehalfOfLocationID [%d] doesn't match with the stream count [%d] for the Session id [%s] ",
               streams, static_cast<int>(client.stream_count), session_id.toString().c_str());
        refuse("NoOnBehalfOfLocationID is Invalid");
    }
    for (int stream = 1; stream <= streams; ++stream) {
        // Group entries are numbered from 1, so the loop visits entries 1 through streams.
        const FIX::FieldMap &entry = message.getGroupRef(stream, FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID);
        const std::string time_text = last_host_message_time(fix, entry);
        // Each entry overwrites last_host_message_time, moved back by FIX_HOST_JIFFIES_PER_SECOND
        // from the entry's timestamp.
        client.last_host_message_time = getJiffyFromUTCTimeStamp(time_text.c_str()) - FIX_HOST_JIFFIES_PER_SECOND;

        message_struct *request = fixRequestCreate(fix, FIX_JOURNAL_REQUEST_LENGTH, slot, client);
        if (request == nullptr) {
            KI_LOG(fix.logger, SYSTEM_ERROR, "Journal request message creation failed.");
            // Raising reset_flag passes the resource failure on to the rest of the gateway; the
            // requests already queued are freed by pending_journal_requests.
            fix.reset_flag->store(1);
            return false;
        }
        request->user_id = client.user_id;
        // The journal is read from the later of the two times; for example, an entry time before
        // sign-on yields the sign-on time.
        int64_t start_time = client.last_host_message_time > client.signon_host_time ? client.last_host_message_time
                                                                                      : client.signon_host_time;
        fixNwInfoBuildJournalRequest(client.user_id, stream, start_time, request->data);
        if (queue_append(fix.journal_request_queue, request) != KI_SUCCESS) {
            KI_LOG(fix.logger, SYSTEM_ERROR, "queue append failed.");
            // The queue did not take this request, so it is destroyed here; the ones taken earlier
            // are freed when the queue is drained.
            message_destroy(request);
            fix.reset_flag->store(1);
            return false;
        }
        KI_LOG(fix.logger, ACTIVITY,
               "Generated Journal download request for stream id [%d] user [%ld] having fix index[%u]fix_nw_handle "
               "[%d] link index [%u]to User Session Module",
               stream, static_cast<long>(client.user_id), static_cast<unsigned>(slot),
               static_cast<int>(client.fix_nw_handle), static_cast<unsigned>(client.link_index));
    }
    return true;
}

// Answers a journal request of a user without streams with the TradingSessionStatus that the
// last journal trailer would bring, and makes the client ready.
void open_trading(FixNwInfoClass &fix, const FIX::SessionID &session_id, uint16_t slot,
                  fix_session_info_struct &client) {
    // Owned by a unique_ptr, so the status message is freed after the send whether or not it
    // succeeds.
    std::unique_ptr<FIX::Message> status(fixReportBuildTradingSessionStatus(client.login_count, client.market_status));
    // Set before the send, so a failed send only logs and still leaves the client ready.
    client.state = FIX_CLIENT_READY;
    KI_LOG(fix.logger, EVENT,
           "No journal stream for user [%ld] having fix index[%u]fix_nw_handle [%d]: sending the trading session status",
           static_cast<long>(client.user_id), static_cast<unsigned>(slot), static_cast<int>(client.fix_nw_handle));
    try {
        FIX::sendToTarget(*status, session_id, client.fix_nw_handle);
        // The send tick is updated only when sendToTarget did not throw.
        fix.fix_client_list->last_send_tick = ki_get_tick_count();
    } catch (const FIX::Exception &error) {
        KI_LOG(fix.logger, EVENT, "Sendtotarget failed for session [%s], nw handle [%d] reason [%s]",
               session_id.toString().c_str(), static_cast<int>(client.fix_nw_handle), error.what());
    }
}

// The builder, the request length and the three log texts used by the shared request handling.
const fix_request_handler kExerciseHandler = {
    fixNwInfoBuildExerciseRequest,
    FIX_EXERCISE_REQUEST_LENGTH,
    "Session id [%s] not found in the fix_client_list.Hence not processing the PositionMaintenanceRequest "
    "message",
    "Message creation failed",
    "Sending PositionMaintenanceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
    "Module",
};

}  // namespace

void FixNwInfoClass::onMessage(const FIX42::PositionMaintenanceRequest &message, const FIX::SessionID &session_id) {
    fixRequestHandle(*this, kExerciseHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::TradingSessionStatusRequest &message, const FIX::SessionID &session_id) {
    // A session absent from fix_client_list gives FIX_NO_SESSION_INDEX and is only logged.
    uint16_t slot = fixRequestClientSlot(
        *this, session_id,
        "Session id [%s] not found in the fix_client_list.Hence not processing TradingSessionStatusRequest");
    if (slot == FIX_NO_SESSION_INDEX) {
        return;
    }
    fix_session_info_struct &client = fix_client_list->fix_session_info[slot];
    // A client that is already ready gets a reject, and no journal download starts.
    if (client.state == FIX_CLIENT_READY) {
        fixRequestSendReject(*this, message, session_id, "The user is already signed on.", 0);
        return;
    }

    // Declared before building, so every return below leaves journal_request_queue empty.
    pending_journal_requests pending(journal_request_queue);
    // Any false result ends the handling with nothing sent to the user session module.
    if (!fixRequestGuarded(*this, message, session_id,
                           [&] { return build_journal_requests(*this, message, session_id, slot, client); })) {
        return;
    }

    // Without journal streams there is nothing to download: trading opens at once.
    if (client.stream_count == 0) {
        open_trading(*this, session_id, slot, client);
        return;
    }

    // Only once every stream's request is built: a failing entry sends none.
    int stream = 0;
    // Each request taken off the queue is logged and handed to the user session queue; the local
    // counter is used only in the log.
    while (void *element = queue_getnext(journal_request_queue)) {
        message_struct *request = static_cast<message_struct *>(element);
        ++stream;
        fix_client_list->fixSessionInfoContainerLogBinaryMessage(logger, request, LOG_SOURCE_FIX, LOG_KIND_REQUEST, 0,
                                                                 0, 0);
        KI_LOG(logger, EVENT,
               "Sending Journal download request for stream id [%d] user [%ld] having fix index[%u]fix_nw_handle [%d] "
               "link index [%u]to User Session Module",
               stream, static_cast<long>(client.user_id), static_cast<unsigned>(slot),
               static_cast<int>(client.fix_nw_handle), static_cast<unsigned>(client.link_index));
        // On failure, this request is destroyed here, the ones still queued are freed by pending,
        // the ones already inserted stay with the user session module, and the client state is
        // left unchanged.
        if (shared_queue_insert_single_element_with_sempost(user_session_queue, request, user_session_semaphore) !=
            KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
            message_destroy(request);
            reset_flag->store(1);
            return;
        }
    }
    // Set only after every stream's request was inserted.
    client.state = FIX_CLIENT_JOURNAL_DOWNLOAD;
}
