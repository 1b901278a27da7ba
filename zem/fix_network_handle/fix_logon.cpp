// FIX Logon: checks the Logon, registers the client, holds its exchange sign-on request (2300)
// and asks the box controller to admit it; and the builders of the 2300 and 1600 requests.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <quickfix/FieldConvertors.h>

#include "byte_order.h"
#include "common/message_tags.h"
#include "common/reason_codes.h"
#include "common/transcodes.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_session_utils.h"
#include "ki_status.h"

namespace {

// Untrimmed header (40 bytes, 4-byte trader id).
constexpr int HDR_TRADER_ID = 0;
// Offsets in the 40-byte header: the two-character alpha code at 8, the transcode at 10 and the
// total length at 38, with numbers in big-endian order.
constexpr int HDR_ALPHA = 8;
constexpr int HDR_TRANSCODE = 10;
constexpr int HDR_LENGTH = 38;

// USER_SIGNON_REQUEST body offsets (blank runs as offset and width).
constexpr int SIGNON_USER_ID = 40;
// Body fields of the 2300 request: the 8-byte password at 52, the new password at 68, the member
// id at 106 and the version at 114.
constexpr int SIGNON_PASSWORD = 52;
constexpr int SIGNON_NEW_PASSWORD = 68;
constexpr int SIGNON_MEMBER_ID = 106;
constexpr int SIGNON_VERSION = 114;
constexpr int SIGNON_PASSWORD_SIZE = 8;
struct blank_run {
    int offset;
    int width;
};
// Runs filled with blanks after the passwords are copied; the first run starts at 76, right after
// the new password's 8 bytes.
constexpr blank_run SIGNON_BLANKS[] = {{76, 26}, {122, 1}, {123, 50}, {198, 1}, {199, 1}, {204, 1}, {205, 25}};

// SYSTEM_INFORMATION_IN: last update time.
constexpr int SYSINFO_VALUE = 40;

// The only HeartBtInt a Logon may carry.
constexpr int FIX_LOGON_HEART_BT_INT = 30;
constexpr int FIELD_HEART_BT_INT = 108;
constexpr int FIELD_ENCRYPT_METHOD = 98;
constexpr int FIELD_RAW_DATA_LENGTH = 95;
constexpr int FIELD_PASSWORD = 554;
constexpr int FIELD_NEW_PASSWORD = 925;

// The longest member id the SenderCompID parser keeps: one past the limit, to tell a long one.
constexpr int MEMBER_ID_SCAN = FIX_MEMBER_ID_SIZE + 1;

}  // namespace

// ---- Builders

void set_tws_message_header(uint8_t *header, int32_t trader_id, int16_t transcode, int16_t length, const char *alpha) {
    // The whole header is zeroed first, so every byte not set below is 0.
    memset(header, 0, FIX_TWS_HEADER_LENGTH);
    put_be32(header + HDR_TRADER_ID, static_cast<uint32_t>(trader_id));
    // Without an alpha code the two bytes are blanks, not zeros.
    if (alpha != nullptr) {
        memcpy(header + HDR_ALPHA, alpha, 2);
    } else {
        memset(header + HDR_ALPHA, ' ', 2);
    }
    put_be16(header + HDR_TRANSCODE, static_cast<uint16_t>(transcode));
    put_be16(header + HDR_LENGTH, static_cast<uint16_t>(length));
}

void set_system_info(uint8_t *area, int32_t trader_id, int16_t transcode, int16_t length, const char *alpha,
                     int32_t value) {
    // Clears the full request, then writes the header over its first 40 bytes and the value at
    // offset 40.
    memset(area, 0, FIX_SYSTEM_INFO_REQUEST_LENGTH);
    set_tws_message_header(area, trader_id, transcode, length, alpha);
    put_be32(area + SYSINFO_VALUE, static_cast<uint32_t>(value));
}

message_struct *create_user_signon_request(int32_t trader_id, const char *password, const char *new_password,
                                           const char *member_id, int32_t front_end_version,
                                           logger_object_struct *logger) {
    // On failure the function logs and returns null, so callers must check the result.
    message_struct *request = message_create(FIX_SIGNON_REQUEST_LENGTH, NORMAL_MESSAGE);
    if (request == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        return nullptr;
    }
    uint8_t *data = request->data;
    // Zeroed first, so a null new_password leaves its 8 bytes at 0; onMessage always passes a
    // blank-filled one.
    memset(data, 0, FIX_SIGNON_REQUEST_LENGTH);
    set_tws_message_header(data, trader_id, USER_SIGNON_REQUEST, FIX_SIGNON_REQUEST_LENGTH, nullptr);
    put_be32(data + SIGNON_USER_ID, static_cast<uint32_t>(trader_id));
    // Exactly 8 bytes are copied, without a terminator, so password must point at 8 readable
    // bytes, blank-padded as onMessage prepares them.
    memcpy(data + SIGNON_PASSWORD, password, SIGNON_PASSWORD_SIZE);
    if (new_password != nullptr) memcpy(data + SIGNON_NEW_PASSWORD, new_password, SIGNON_PASSWORD_SIZE);
    for (const blank_run &run : SIGNON_BLANKS) memset(data + run.offset, ' ', run.width);
    // member_id must hold FIX_MEMBER_ID_SIZE bytes; no terminator is needed.
    memcpy(data + SIGNON_MEMBER_ID, member_id, FIX_MEMBER_ID_SIZE);
    put_be32(data + SIGNON_VERSION, static_cast<uint32_t>(front_end_version));

    request->message_type = 1;
    request->user_id = trader_id;
    request->transcode = USER_SIGNON_REQUEST;
    request->weight = 1;
    return request;
}

message_struct *create_system_info_request(int32_t trader_id, logger_object_struct *logger) {
    message_struct *request = message_create(FIX_SYSTEM_INFO_REQUEST_LENGTH, NORMAL_MESSAGE);
    if (request == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        return nullptr;
    }
    // Puts the value 0 in the last-update-time field.
    set_system_info(request->data, trader_id, SYSTEM_INFORMATION_IN, FIX_SYSTEM_INFO_REQUEST_LENGTH, nullptr, 0);
    request->transcode = SYSTEM_INFORMATION_IN;
    request->weight = 1;
    return request;
}

// ---- SenderCompID

// "%ld,%[^,],%hd" as scanf reads it, but with the member id kept to MEMBER_ID_SCAN characters
// and its full length counted; fields it cannot read keep the caller's values.
void FixNwInfoClass::fixNwInfoValidateSenderCompID(const char *sender_comp_id, long *trader_id, char *member_id,
                                                   short *branch_id) {
    // A zero-filled buffer one longer than a member id, so an over-long id can be told apart.
    char member[MEMBER_ID_SCAN] = {};
    size_t member_length = 0;
    const char *cursor = sender_comp_id;
    char *end = nullptr;
    errno = 0;
    // strtol skips leading white space and takes a sign. When end == cursor no digits were read,
    // and every output keeps the caller's value.
    long trader = strtol(cursor, &end, 10);
    if (end != cursor) {
        *trader_id = trader;
        cursor = end;
        if (*cursor == ',') {
            ++cursor;
            // Reads up to the next comma or the end. Only the first MEMBER_ID_SCAN characters are
            // stored, but member_length counts all of them. Example: "1234,ABCD,5" gives trader
            // 1234, member "ABCD" with length 4, then branch 5.
            while (cursor[member_length] != '\0' && cursor[member_length] != ',') {
                if (member_length < sizeof member) member[member_length] = cursor[member_length];
                ++member_length;
            }
            cursor += member_length;
            // The branch id is read only after a non-empty member id and a second comma.
            if (member_length > 0 && *cursor == ',') {
                ++cursor;
                long branch = strtol(cursor, &end, 10);
                if (end != cursor) *branch_id = static_cast<short>(branch);
            }
        }
    }
    // The trader id travels as a signed 32-bit value.
    if (*trader_id < 1 || *trader_id > INT32_MAX) throw LogException("TraderID is Invalid");
    if (*branch_id < 0) throw LogException("BranchID is Invalid");
    // Checked after the ids, so the first failing field, in the order trader, branch, member,
    // names the refusal.
    if (member_length < 1 || member_length > static_cast<size_t>(FIX_MEMBER_ID_SIZE))
        throw LogException("MemberID is Invalid");
    // Copies only the member id's own length, without a terminator; the rest of member_id stays as
    // the caller filled it, which is blanks in onMessage.
    memcpy(member_id, member, member_length);
}

// ---- Logon handler

void FixNwInfoClass::onMessage(const FIX42::Logon &message, const FIX::SessionID &session_id) {
    // The session id as text, used only in log lines.
    const std::string id = session_id.toString();
    FixSessionInfoContainerClass &table = *fix_client_list;
    uint16_t slot = 0;

    // A match means this session id already holds a slot.
    if (table.fixSessionInfoContainerGetIndex(FixSessionInfoContainerClass::SESSION_ID_KEY, session_id, 0, &slot,
                                              logger) == KI_SUCCESS) {
        const fix_session_info_struct &record = table.fix_session_info[slot];
        // The earlier session is still being torn down, so the new connection is logged out with
        // "Duplicate Session".
        if (record.cleanup_in_progress == 1) {
            KI_LOG(logger, EVENT,
                   "Rejected new connection for session id [%s] as logoff of previous session is in progress",
                   id.c_str());
            fixNwInfoLogoutTheUser(session_id, FIX::Text("Duplicate Session"));
            sendConsoleEvent(REASON_USER_ALREADY_SIGNED_ON, 0);
        } else {
            // The session is live, so the second Logon is answered with a session-level reject
            // naming its MsgType and MsgSeqNum, and the session stays as it is.
            KI_LOG(logger, BUSINESS_ERROR,
                   "Received Duplicate logon requet for session index [%u], nw handle [%d] hence not processing the "
                   "request",
                   static_cast<unsigned>(slot), record.fix_nw_handle);
            FIX::MsgType msg_type;
            FIX::MsgSeqNum msg_seq_num;
            message.getHeader().getField(msg_type);
            message.getHeader().getField(msg_seq_num);
            fixNwInfoSendAdminReject(session_id, msg_type, msg_seq_num, FIX::Text("This is duplicate login message."));
        }
        return;
    }
    // Capacity is checked before the Logon is parsed, so a full table refuses even a malformed
    // Logon the same way.
    if (table.active_count >= table.max_sessions) {
        KI_LOG(logger, EVENT, "Rejected connection from session id [%s] as max connections [%d] was exceeded",
               id.c_str(), table.max_sessions);
        fixNwInfoLogoutTheUser(session_id, FIX::Text("Max Number of connection exceeds"));
        sendConsoleEvent(REASON_MAX_CLIENTS_CONNECTED, 0);
        return;
    }

    // The -1 defaults let fixNwInfoValidateSenderCompID refuse ids the text does not carry.
    long trader_id = -1;
    short branch_id = -1;
    char member_id[FIX_MEMBER_ID_SIZE];
    char password[8];
    char new_password[8];
    // Blank-filled because the field copies add no terminator and may be shorter; the padding
    // reaches the 2300 request as blanks.
    memset(member_id, ' ', sizeof member_id);
    memset(password, ' ', sizeof password);
    memset(new_password, ' ', sizeof new_password);
    int32_t front_end_version = 0;
    int heart_bt_int = 0;
    // Set by fixNwInfoGetCopyOfSessionId. It is deleted on the failure paths below, and otherwise
    // handed to the table by fixSessionInfoContainerAddSession.
    FIX::SessionID *copy = nullptr;

    // Any text set here logs the user out, with that text as Text.
    std::string refusal;
    try {
        // Getting the field by tag throws FieldNotFound when the header has no SenderCompID.
        const std::string &sender = message.getHeader().getField(FIX::FIELD::SenderCompID);
        fixNwInfoValidateSenderCompID(sender.c_str(), &trader_id, member_id, &branch_id);

        FIX::HeartBtInt heart_bt;
        message.getField(heart_bt);
        heart_bt_int = heart_bt.getValue();
        fixNwInfoValidateExactValue(heart_bt_int, FIX_LOGON_HEART_BT_INT, FIELD_HEART_BT_INT);

        FIX::ResetSeqNumFlag reset_seq_num;
        // ResetSeqNumFlag is optional, but when present it must be Y.
        if (message.isSetField(reset_seq_num)) {
            message.getField(reset_seq_num);
            if (!reset_seq_num.getValue()) throw LogException("ResetSeqNumFlag is Invalid");
        }

        FIX::EncryptMethod encrypt_method;
        message.getField(encrypt_method);
        fixNwInfoValidateExactValue(encrypt_method.getValue(), 0, FIELD_ENCRYPT_METHOD);

        FIX::RawDataLength raw_data_length;
        message.getField(raw_data_length);
        // The bounds are exclusive, so only 5, 6 and 7 pass.
        fixNwInfoValidateRange(raw_data_length.getValue(), 4, 8, FIELD_RAW_DATA_LENGTH);

        FIX::RawData raw_data;
        message.getField(raw_data);
        try {
            // RawData carries the front end version as a decimal integer; a text that does not
            // convert is refused with its own message.
            front_end_version = FIX::IntConvertor::convert(raw_data.getString());
        } catch (FIX::FieldConvertError &error) {
            KI_LOG(logger, EVENT, "FIX::IntConvertor throw exception[%s]", error.what());
            throw LogException("Front End Version is Invalid");
        }

        FIX::Password password_field;
        message.getField(password_field);
        // sizeof password is 8, so the Password must have 1 to 8 characters.
        fixNwInfoValidateAndGetString(password_field, password, sizeof password, FIELD_PASSWORD);

        FIX::NewPassword new_password_field;
        // NewPassword is optional; without it, new_password stays all blanks.
        if (message.isSetField(new_password_field)) {
            message.getField(new_password_field);
            fixNwInfoValidateAndGetString(new_password_field, new_password, sizeof new_password, FIELD_NEW_PASSWORD);
        }

        int status = fixNwInfoGetCopyOfSessionId(&session_id, &copy, logger);
        // On an internal failure the reset flag is raised and the function returns without logging
        // the user out.
        if (status == KI_ERROR) {
            KI_LOG(logger, PREV_LEVEL, "fixNwInfoGetCopyOfSessionId failed");
            reset_flag->store(1);
            return;
        }
        // Any other status that is not success refuses the Logon.
        if (status != KI_SUCCESS) {
            KI_LOG(logger, PREV_LEVEL, "fixNwInfoGetCopyOfSessionId failed");
            throw LogException("Session Id is Invalid");
        }
    } catch (LogException &error) {
        refusal = error.what();
    } catch (FIX::FieldNotFound &error) {
        refusal = FIX::fieldNotFoundText(error);
    } catch (FIX::IncorrectDataFormat &error) {
        // A typed field that does not convert is refused like a wrong value, naming the field.
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]", id.c_str(),
               error.what());
        refusal = FIX::incorrectDataFormatText(error);
    } catch (FIX::Exception &error) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]", id.c_str(),
               error.what());
        return;
    }
    if (!refusal.empty()) {
        fixNwInfoLogoutTheUser(session_id, FIX::Text(refusal));
        // The trader id reported is -1 when the refusal came before the trader id was read.
        sendConsoleEvent(REASON_INVALID_LOGON_REQUEST, static_cast<int32_t>(trader_id));
        return;
    }

    message_struct *request = create_user_signon_request(static_cast<int32_t>(trader_id), password, new_password,
                                                         member_id, front_end_version, logger);
    // copy is deleted here because no slot took it.
    if (request == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "create_user_signon_request failed");
        reset_flag->store(1);
        delete copy;
        return;
    }
    int32_t handle = 0;
    // On failure nothing holds the request or the copy, so both are freed here.
    if (table.fixSessionInfoContainerAddSession(copy, &handle, &slot, logger) != KI_SUCCESS) {
        fixNwInfoLogoutTheUser(session_id, FIX::Text("Max Number of connection exceeds"));
        KI_LOG(logger, EVENT, "Rejected connection from session id [%s] as max connections [%d] was exceeded",
               id.c_str(), table.max_sessions);
        message_destroy(request);
        delete copy;
        return;
    }

    // tws_index is the slot offset by the table's index_base; the network handle comes from the
    // add.
    request->tws_index = static_cast<uint16_t>(table.index_base + slot);
    request->tws_nw_handle = handle;
    request->message_type = 1;
    fix_session_info_struct &record = table.fix_session_info[slot];
    record.fix_nw_handle = handle;
    record.user_id = static_cast<int32_t>(trader_id);
    record.branch_id = branch_id;
    memcpy(record.member_id, member_id, FIX_MEMBER_ID_SIZE);
    record.state = FIX_CLIENT_LOGON_IN_PROGRESS;
    record.heart_bt_int = heart_bt_int;
    // The 2300 request is not sent here. It is kept in the record, marked pending, while the box
    // controller is asked to admit the client.
    record.signon_pending = 1;
    record.signon_request = request;
    record.cleanup_in_progress = 0;

    // A notification without data, telling the box communication module that a client is waiting.
    message_struct *notification = message_create(0, INCOMING_CLIENT_CONNECTION);
    // On failure the record keeps its slot and its pending request; only the reset flag is raised.
    if (notification == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "message_create failed");
        reset_flag->store(1);
        return;
    }
    notification->message_type = 1;
    // The insert posts box_comm_semaphore so the module wakes for the notification; on failure the
    // notification is freed here.
    if (shared_queue_insert_single_element_with_sempost(box_comm_queue, notification, box_comm_semaphore) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        message_destroy(notification);
        reset_flag->store(1);
        return;
    }
    KI_LOG(logger, EVENT,
           "Sent INCOMING_CLIENT_CONNECTIONnotification to Box Communication Module for session id [%s].", id.c_str());
}
