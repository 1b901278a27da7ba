// Position maintenance and journal download requests of FIX clients: field checks, the exchange
// requests they become, and the handlers that queue them to the user session module or answer
// with a reject.
#include "fix_network_handle/fix_position_requests.h"

#include <climits>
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
#include "ki_portable.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "queue.h"
#include "shared_queue.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the exercise request.
constexpr int TAG_ACCOUNT = 1;
constexpr int TAG_SECURITY_ID = 48;
constexpr int TAG_SHARES = 53;
constexpr int TAG_SYMBOL = 55;
constexpr int TAG_SECURITY_TYPE = 167;
constexpr int TAG_MATURITY_MONTH_YEAR = 200;
constexpr int TAG_PUT_OR_CALL = 201;
constexpr int TAG_STRIKE_PRICE = 202;
constexpr int TAG_CUSTOMER_OR_FIRM = 204;
constexpr int TAG_MATURITY_DAY = 205;
constexpr int TAG_OPT_ATTRIBUTE = 206;
constexpr int TAG_CLEARING_ACCOUNT = 440;
constexpr int TAG_PRODUCT = 460;
constexpr int TAG_POS_TRANS_TYPE = 709;
constexpr int TAG_POS_REQ_ID = 710;
constexpr int TAG_POS_MAINT_ACTION = 712;
constexpr int TAG_POS_MAINT_RPT_REF_ID = 714;
constexpr int TAG_LAST_MODIFIED_TIME = 6000;

// Exclusive upper bounds of quantities, prices in hundredths and PosReqID.
constexpr long kQuantityLimit = 999999999L;
constexpr long kPosReqIdLimit = 2000000001L;

void throw_text(const char *text) { throw LogException(text); }

// Step a: the exchange's token number, its text read as far as it has digits.
void read_security_id(const FIX::FieldMap &fields, uint8_t *data) {
    long token = std::strtol(fields.getField(TAG_SECURITY_ID).c_str(), nullptr, 10);
    fixNwInfoValidateLowerValue(token, 0, TAG_SECURITY_ID);
    // A token cut to 32 bits would name another instrument.
    fixNwInfoValidateUpperValue(token, static_cast<long>(INT32_MAX) + 1, TAG_SECURITY_ID);
    put_be32(data + EXERCISE_REQUEST_TOKEN_OFFSET, static_cast<uint32_t>(token));
}

// Step b: Symbol and the client's identity.
void read_symbol(const FIX::FieldMap &fields, const fix_session_info_struct &client, uint8_t *data) {
    std::memset(data + EXERCISE_REQUEST_SYMBOL_OFFSET, ' ', EXERCISE_REQUEST_SYMBOL_SIZE);
    std::memset(data + UNTRIMMED_ALPHA_CHAR_OFFSET, ' ', 2);
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_SYMBOL),
                                  reinterpret_cast<char *>(data) + EXERCISE_REQUEST_SYMBOL_OFFSET,
                                  EXERCISE_REQUEST_SYMBOL_SIZE, TAG_SYMBOL);
    std::memcpy(data + UNTRIMMED_ALPHA_CHAR_OFFSET, data + EXERCISE_REQUEST_SYMBOL_OFFSET, 2);
    put_be16(data + EXERCISE_REQUEST_BRANCH_ID_OFFSET, static_cast<uint16_t>(client.branch_id));
    put_be32(data + EXERCISE_REQUEST_USER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    std::memcpy(data + EXERCISE_REQUEST_MEMBER_ID_OFFSET, client.member_id, FIX_MEMBER_ID_SIZE);
}

// Steps e to g: strike, put or call, exercise style.
void read_option(const FIX::FieldMap &fields, uint8_t *data) {
    double strike = decimal_value(fields.getFieldRef(TAG_STRIKE_PRICE));
    fixNwInfoValidateUpperValue(strike * 100, kQuantityLimit, TAG_STRIKE_PRICE);
    int32_t hundredths = 0;
    fixNwInfoConvertPricetoInteger(strike, &hundredths, 2, 100, TAG_STRIKE_PRICE);
    put_be32(data + EXERCISE_REQUEST_STRIKE_OFFSET, static_cast<uint32_t>(hundredths));

    int put_or_call = int_value(fields.getFieldRef(TAG_PUT_OR_CALL));
    if (put_or_call != 0 && put_or_call != 1) {
        throw_text("PutOrCall is Invalid");
    }
    data[EXERCISE_REQUEST_OPTION_TYPE_OFFSET] = put_or_call == 0 ? 'P' : 'C';

    char attribute = char_value(fields.getFieldRef(TAG_OPT_ATTRIBUTE));
    if (attribute != 'L' && attribute != 'S') {
        throw_text("OptAttribute is Invalid");
    }
    data[EXERCISE_REQUEST_OPTION_TYPE_OFFSET + 1] = attribute == 'L' ? 'A' : 'E';
}

// Steps c and d: product and security type give the instrument name.
void read_instrument(const FIX::FieldMap &fields, uint8_t *data) {
    int product = int_value(fields.getFieldRef(TAG_PRODUCT));
    const char *suffix = product == 5 ? "STK" : product == 7 ? "IDX" : nullptr;
    if (suffix == nullptr) {
        throw_text("Product is Invalid");
    }
    const std::string &security_type = fields.getField(TAG_SECURITY_TYPE);
    bool option = security_type == "OPT";
    if (!option && security_type != "FUT") {
        throw_text("SecurityType is Invalid");
    }
    std::memcpy(data + EXERCISE_REQUEST_INSTRUMENT_OFFSET, option ? "OPT" : "FUT", 3);
    std::memcpy(data + EXERCISE_REQUEST_INSTRUMENT_OFFSET + 3, suffix, 3);
    if (option) {
        read_option(fields, data);
    } else {
        std::memcpy(data + EXERCISE_REQUEST_OPTION_TYPE_OFFSET, "XX", 2);
    }
}

bool two_digits(const char *text, int low, int high) {
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        return false;
    }
    int value = (text[0] - '0') * 10 + (text[1] - '0');
    return value >= low && value <= high;
}

// Step h: expiry date as host seconds of 00:00 of that day.
void read_expiry(const FIX::FieldMap &fields, uint8_t *data) {
    char date_text[9] = {0};
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_MONTH_YEAR), date_text, 6,
                                             TAG_MATURITY_MONTH_YEAR);
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_DAY), date_text + 6, 2,
                                             TAG_MATURITY_DAY);
    // A date that is not a calendar date would give an expiry no contract has.
    if (!two_digits(date_text, 0, 99) || !two_digits(date_text + 2, 0, 99) || !two_digits(date_text + 4, 1, 12)) {
        fixNwInfoThrowInvalidValue(TAG_MATURITY_MONTH_YEAR);
    }
    if (!two_digits(date_text + 6, 1, 31)) {
        fixNwInfoThrowInvalidValue(TAG_MATURITY_DAY);
    }
    fix_date_struct date = {0, 0, 0};
    int32_t expiry = DateToLong(&date, date_text, nullptr, "");
    put_be32(data + EXERCISE_REQUEST_EXPIRY_OFFSET, static_cast<uint32_t>(expiry));
}

// Step i: account fields by CustomerOrFirm.
void read_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data) {
    int customer_or_firm = int_value(fields.getFieldRef(TAG_CUSTOMER_OR_FIRM));
    if (customer_or_firm == 0) {
        put_be16(data + EXERCISE_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 1);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_ACCOUNT),
                                      reinterpret_cast<char *>(data) + EXERCISE_REQUEST_ACCOUNT_OFFSET,
                                      EXERCISE_REQUEST_ACCOUNT_SIZE, TAG_ACCOUNT);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_CLEARING_ACCOUNT),
                                      reinterpret_cast<char *>(data) + EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET,
                                      EXERCISE_REQUEST_CLEARING_ACCOUNT_SIZE, TAG_CLEARING_ACCOUNT);
    } else if (customer_or_firm == 1) {
        put_be16(data + EXERCISE_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 2);
    } else {
        throw_text("CustomerOrFirm is Invalid");
    }
}

// Step l: PosReqID; its numeric check reads the 30-byte area only.
void read_pos_req_id(const FIX::FieldMap &fields, uint8_t *data) {
    char *area = reinterpret_cast<char *>(data) + EXERCISE_REQUEST_POS_REQ_ID_OFFSET;
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_POS_REQ_ID), area, EXERCISE_REQUEST_POS_REQ_ID_SIZE,
                                  TAG_POS_REQ_ID);
    char text[EXERCISE_REQUEST_POS_REQ_ID_SIZE + 1];
    std::memcpy(text, area, EXERCISE_REQUEST_POS_REQ_ID_SIZE);
    text[EXERCISE_REQUEST_POS_REQ_ID_SIZE] = '\0';
    fixNwInfoValidateUpperValue(std::strtol(text, nullptr, 10), kPosReqIdLimit, TAG_POS_REQ_ID);
    put_be16(data + EXERCISE_REQUEST_MARKER_1_OFFSET, 1);
    put_be16(data + EXERCISE_REQUEST_MARKER_2_OFFSET, 1);
}

// Steps n and o of a modification or cancellation.
void read_report_reference(const FIX::FieldMap &fields, uint8_t *data) {
    double reference = std::strtod(fields.getField(TAG_POS_MAINT_RPT_REF_ID).c_str(), nullptr);
    uint64_t bits;
    std::memcpy(&bits, &reference, sizeof bits);
    put_be64(data + EXERCISE_REQUEST_REPORT_REF_OFFSET, bits);
    long modified = UTCTimeStampToDateTimeInSeconds(fields.getField(TAG_LAST_MODIFIED_TIME).c_str());
    put_be32(data + EXERCISE_REQUEST_LAST_MODIFIED_OFFSET,
             static_cast<uint32_t>(modified - FIX_HOST_EPOCH_UNIX_OFFSET));
}

}  // namespace

void fixNwInfoBuildExerciseRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data) {
    std::memset(data, 0, FIX_EXERCISE_REQUEST_LENGTH);
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_EXERCISE_REQUEST_LENGTH);
    std::memset(data + EXERCISE_REQUEST_ACCOUNT_OFFSET, ' ', EXERCISE_REQUEST_ACCOUNT_SIZE);
    std::memset(data + EXERCISE_REQUEST_POS_REQ_ID_OFFSET, ' ', EXERCISE_REQUEST_POS_REQ_ID_SIZE);
    std::memset(data + EXERCISE_REQUEST_CLEARING_ACCOUNT_OFFSET, ' ', EXERCISE_REQUEST_CLEARING_ACCOUNT_SIZE);

    read_security_id(request, data);
    read_symbol(request, client, data);
    read_instrument(request, data);
    read_expiry(request, data);
    read_customer_or_firm(request, data);

    double shares = decimal_value(request.getFieldRef(TAG_SHARES));
    fixNwInfoValidateRange(shares, 0L, kQuantityLimit, TAG_SHARES);
    // NaN passes the range check and has no integer value.
    if (std::isnan(shares)) {
        fixNwInfoThrowInvalidValue(TAG_SHARES);
    }
    put_be32(data + EXERCISE_REQUEST_QTY_OFFSET, static_cast<uint32_t>(truncate_quantity(shares)));

    int trans_type = int_value(request.getFieldRef(TAG_POS_TRANS_TYPE));
    if (trans_type != 1 && trans_type != 2) {
        throw_text("PosTransType is Invalid");
    }
    put_be16(data + EXERCISE_REQUEST_TRANS_TYPE_OFFSET, trans_type == 1 ? 1 : 0);

    read_pos_req_id(request, data);

    int16_t transcode = 0;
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
            throw_text("PosMaintAction is Invalid");
    }
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    if (transcode != FIX_EXPL_ENTRY_IN_TRANSCODE) {
        read_report_reference(request, data);
    }
}

void fixNwInfoBuildJournalRequest(int32_t user_id, int stream, int64_t start_time, uint8_t *data) {
    std::memset(data, 0, FIX_JOURNAL_REQUEST_LENGTH);
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(user_id));
    ki_itoa(stream, reinterpret_cast<char *>(data) + UNTRIMMED_ALPHA_CHAR_OFFSET, 2);
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(FIX_JOURNAL_DOWNLOAD_REQUEST_TRANSCODE));
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_JOURNAL_REQUEST_LENGTH);
    put_be64(data + JOURNAL_REQUEST_START_TIME_OFFSET, static_cast<uint64_t>(start_time));
}

namespace {

// Owns the exercise request until the queue takes it.
class owned_message {
public:
    explicit owned_message(message_struct *message) : message_(message) {}
    ~owned_message() {
        if (message_ != nullptr) {
            message_destroy(message_);
        }
    }
    owned_message(const owned_message &) = delete;
    owned_message &operator=(const owned_message &) = delete;
    message_struct *get() const { return message_; }
    void release() { message_ = nullptr; }

private:
    message_struct *message_;
};

// Whatever the journal handler leaves in journal_request_queue is destroyed on its way out, so
// the queue is empty between calls.
class pending_journal_requests {
public:
    explicit pending_journal_requests(queue_struct *queue) : queue_(queue) {}
    ~pending_journal_requests() {
        while (void *element = queue_getnext(queue_)) {
            message_destroy(static_cast<message_struct *>(element));
        }
    }
    pending_journal_requests(const pending_journal_requests &) = delete;
    pending_journal_requests &operator=(const pending_journal_requests &) = delete;

private:
    queue_struct *queue_;
};

void send_reject(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                 const std::string &text, int reason) {
    FIX::MsgType msg_type;
    FIX::MsgSeqNum msg_seq_num;
    message.getHeader().getFieldIfSet(msg_type);
    message.getHeader().getFieldIfSet(msg_seq_num);
    fix.fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num, FIX::Text(text),
                                    FIX::BusinessRejectReason(reason));
}

// The current client's slot; FIX_NO_SESSION_INDEX when there is none.
uint16_t current_slot(const FixNwInfoClass &fix) {
    uint16_t slot = fix.current_session_index;
    return slot < fix.fix_client_list->max_sessions ? slot : FIX_NO_SESSION_INDEX;
}

message_struct *create_client_request(FixNwInfoClass &fix, uint16_t length, uint16_t slot,
                                      const fix_session_info_struct &client) {
    message_struct *message = message_create(length, NORMAL_MESSAGE);
    if (message != nullptr) {
        message->message_type = 1;
        message->tws_index = static_cast<uint16_t>(slot + fix.fix_client_list->index_base);
        message->tws_nw_handle = client.fix_nw_handle;
    }
    return message;
}

// LastHostMessageTime of one group entry as the engine's UTC timestamp text.
std::string last_host_message_time(FixNwInfoClass &fix, const FIX::FieldMap &entry) {
    const std::string &text = entry.getField(FIX_TAG_LAST_HOST_MESSAGE_TIME);
    try {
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
    if (streams != client.stream_count) {
        KI_LOG(fix.logger, EVENT,
               "noOnBehalfOfLocationID [%d] doesn't match with the stream count [%d] for the Session id [%s] ",
               streams, static_cast<int>(client.stream_count), session_id.toString().c_str());
        throw_text("NoOnBehalfOfLocationID is Invalid");
    }
    for (int stream = 1; stream <= streams; ++stream) {
        const FIX::FieldMap &entry = message.getGroupRef(stream, FIX_TAG_NO_ON_BEHALF_OF_LOCATION_ID);
        const std::string time_text = last_host_message_time(fix, entry);
        client.last_host_message_time = getJiffyFromUTCTimeStamp(time_text.c_str()) - FIX_HOST_JIFFIES_PER_SECOND;

        message_struct *request = create_client_request(fix, FIX_JOURNAL_REQUEST_LENGTH, slot, client);
        if (request == nullptr) {
            KI_LOG(fix.logger, SYSTEM_ERROR, "Journal request message creation failed.");
            fix.reset_flag->store(1);
            return false;
        }
        request->user_id = client.user_id;
        int64_t start_time = client.last_host_message_time > client.signon_host_time ? client.last_host_message_time
                                                                                      : client.signon_host_time;
        fixNwInfoBuildJournalRequest(client.user_id, stream, start_time, request->data);
        if (queue_append(fix.journal_request_queue, request) != KI_SUCCESS) {
            KI_LOG(fix.logger, SYSTEM_ERROR, "queue append failed.");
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
    std::unique_ptr<FIX::Message> status(fixReportBuildTradingSessionStatus(client.login_count, client.market_status));
    client.state = FIX_CLIENT_READY;
    KI_LOG(fix.logger, EVENT,
           "No journal stream for user [%ld] having fix index[%u]fix_nw_handle [%d]: sending the trading session status",
           static_cast<long>(client.user_id), static_cast<unsigned>(slot), static_cast<int>(client.fix_nw_handle));
    try {
        FIX::sendToTarget(*status, session_id, client.fix_nw_handle);
        fix.fix_client_list->last_send_tick = ki_get_tick_count();
    } catch (const FIX::Exception &error) {
        KI_LOG(fix.logger, EVENT, "Sendtotarget failed for session [%s], nw handle [%d] reason [%s]",
               session_id.toString().c_str(), static_cast<int>(client.fix_nw_handle), error.what());
    }
}

}  // namespace

void FixNwInfoClass::onMessage(const FIX42::PositionMaintenanceRequest &message, const FIX::SessionID &session_id) {
    if (reset_flag->load() == 1) {
        return;
    }
    uint16_t slot = current_slot(*this);
    if (slot == FIX_NO_SESSION_INDEX) {
        KI_LOG(logger, EVENT,
               "Session id [%s] not found in the fix_client_list.Hence not processing the PositionMaintenanceRequest "
               "message",
               session_id.toString().c_str());
        fixNwInfoLogoutTheUser(session_id, FIX::Text("Session Not Found"));
        return;
    }
    const fix_session_info_struct &client = fix_client_list->fix_session_info[slot];
    owned_message request(create_client_request(*this, FIX_EXERCISE_REQUEST_LENGTH, slot, client));
    if (request.get() == nullptr) {
        KI_LOG(logger, SYSTEM_ERROR, "Message creation failed");
        reset_flag->store(1);
        return;
    }
    request.get()->link_index = static_cast<uint16_t>(client.link_index);

    try {
        fixNwInfoBuildExerciseRequest(message, client, request.get()->data);
    } catch (const FIX::FieldNotFound &error) {
        send_reject(*this, message, session_id, FIX::fieldNotFoundText(error), 5);
        return;
    } catch (const LogException &error) {
        send_reject(*this, message, session_id, error.what(), 0);
        return;
    } catch (const FIX::Exception &error) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
        return;
    }

    fix_client_list->fixSessionInfoContainerLogBinaryMessage(logger, request.get(), LOG_SOURCE_FIX, LOG_KIND_REQUEST,
                                                             0, 0, 0);
    if (shared_queue_insert_single_element_with_sempost(user_session_queue, request.get(), user_session_semaphore) !=
        KI_SUCCESS) {
        KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        reset_flag->store(1);
        return;
    }
    request.release();
    KI_LOG(logger, ACTIVITY,
           "Sending PositionMaintenanceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
           "Module",
           static_cast<int>(slot), static_cast<int>(client.fix_nw_handle));
}

void FixNwInfoClass::onMessage(const FIX42::TradingSessionStatusRequest &message, const FIX::SessionID &session_id) {
    uint16_t slot = current_slot(*this);
    if (slot == FIX_NO_SESSION_INDEX) {
        KI_LOG(logger, EVENT,
               "Session id [%s] not found in the fix_client_list.Hence not processing TradingSessionStatusRequest",
               session_id.toString().c_str());
        fixNwInfoLogoutTheUser(session_id, FIX::Text("Session Not Found"));
        return;
    }
    fix_session_info_struct &client = fix_client_list->fix_session_info[slot];
    if (client.state == FIX_CLIENT_READY) {
        send_reject(*this, message, session_id, "The user is already signed on.", 0);
        return;
    }

    pending_journal_requests pending(journal_request_queue);
    try {
        if (!build_journal_requests(*this, message, session_id, slot, client)) {
            return;
        }
    } catch (const FIX::FieldNotFound &error) {
        send_reject(*this, message, session_id, FIX::fieldNotFoundText(error), 5);
        return;
    } catch (const LogException &error) {
        send_reject(*this, message, session_id, error.what(), 0);
        return;
    } catch (const FIX::Exception &error) {
        KI_LOG(logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
        return;
    }

    // Without journal streams there is nothing to download: trading opens at once.
    if (client.stream_count == 0) {
        open_trading(*this, session_id, slot, client);
        return;
    }

    // Only once every stream's request is built: a failing entry sends none.
    int stream = 0;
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
        if (shared_queue_insert_single_element_with_sempost(user_session_queue, request, user_session_semaphore) !=
            KI_SUCCESS) {
            KI_LOG(logger, SYSTEM_ERROR, "shared_queue_insert failed");
            message_destroy(request);
            reset_flag->store(1);
            return;
        }
    }
    client.state = FIX_CLIENT_JOURNAL_DOWNLOAD;
}
