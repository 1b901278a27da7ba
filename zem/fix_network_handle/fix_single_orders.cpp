// Single-order requests of FIX clients: field checks, the untrimmed order request they become,
// and the handlers that queue it to the user session module or answer with a reject.
#include "fix_network_handle/fix_single_orders.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <quickfix/FieldConvertors.h>

#include "byte_order.h"
#include "fix_network_handle/fix_engine_ext.h"
#include "fix_network_handle/fix_field_utils.h"
#include "fix_network_handle/fix_nw_info.h"
#include "fix_network_handle/fix_request_fields.h"
#include "ki_status.h"
#include "logger.h"
#include "message.h"
#include "shared_queue.h"

using namespace fix_request_fields;

namespace {

// FIX tags read by the builders.
constexpr int TAG_ACCOUNT = 1;
constexpr int TAG_CLORDID = 11;
constexpr int TAG_CUM_QTY = 14;
constexpr int TAG_HANDL_INST = 21;
constexpr int TAG_ORDER_ID = 37;
constexpr int TAG_ORDER_QTY = 38;
constexpr int TAG_ORD_TYPE = 40;
constexpr int TAG_PRICE = 44;
constexpr int TAG_SECURITY_ID = 48;
constexpr int TAG_SIDE = 54;
constexpr int TAG_SYMBOL = 55;
constexpr int TAG_TIME_IN_FORCE = 59;
constexpr int TAG_STOP_PX = 99;
constexpr int TAG_MAX_FLOOR = 111;
constexpr int TAG_SECURITY_TYPE = 167;
constexpr int TAG_MATURITY_MONTH_YEAR = 200;
constexpr int TAG_PUT_OR_CALL = 201;
constexpr int TAG_STRIKE_PRICE = 202;
constexpr int TAG_CUSTOMER_OR_FIRM = 204;
constexpr int TAG_MATURITY_DAY = 205;
constexpr int TAG_OPT_ATTRIBUTE = 206;
constexpr int TAG_COMPLIANCE_ID = 376;
constexpr int TAG_CLEARING_ACCOUNT = 440;
constexpr int TAG_PRODUCT = 460;
constexpr int TAG_LAST_MODIFIED_TIME = 6000;

// Exclusive upper bound of quantities and of prices in hundredths.
constexpr long kQuantityLimit = 999999999L;
constexpr long kClOrdIdLimit = 2000000001L;
constexpr uint16_t kSettlementPeriod = 10;
constexpr uint16_t kBookTypeRegular = 1;
constexpr uint16_t kBookTypeStop = 3;

// Constant bytes of every order request; the rest of the area starts at zero.
struct constant_fill {
    uint16_t offset;
    uint16_t width;
    uint8_t value;
};
constexpr constant_fill kConstantFills[] = {
    {UNTRIMMED_ALPHA_CHAR_OFFSET, 2, ' '},  // the Symbol's first two bytes once read
    {40, 1, ' '},
    {50, 4, ' '},
    {ORDER_REQUEST_TOKEN_OFFSET, 4, 0xFF},
    {ORDER_REQUEST_SYMBOL_OFFSET, ORDER_REQUEST_SYMBOL_SIZE, ' '},
    {ORDER_REQUEST_STRIKE_OFFSET, 4, 0xFF},
    {86, 5, ' '},
    {94, 1, ' '},
    {ORDER_REQUEST_ACCOUNT_OFFSET, ORDER_REQUEST_ACCOUNT_SIZE, ' '},
    {177, 24, ' '},
    {201, 1, 'O'},
    {ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET, ORDER_REQUEST_CLEARING_ACCOUNT_SIZE, ' '},
    {218, 1, 'U'},
    {219, 1, 'P'},
};

void fill_constants(uint8_t *data, int16_t transcode, char request_kind) {
    std::memset(data, 0, FIX_ORDER_REQUEST_LENGTH);
    for (const constant_fill &fill : kConstantFills) {
        std::memset(data + fill.offset, fill.value, fill.width);
    }
    put_be16(data + UNTRIMMED_TRANSCODE_OFFSET, static_cast<uint16_t>(transcode));
    put_be16(data + UNTRIMMED_MESSAGE_LENGTH_OFFSET, FIX_ORDER_REQUEST_LENGTH);
    data[ORDER_REQUEST_REQUEST_KIND_OFFSET] = static_cast<uint8_t>(request_kind);
    put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeRegular);
    put_be16(data + 216, kSettlementPeriod);
}


void put_price(uint8_t *destination, double price, int tag) {
    int32_t hundredths = 0;
    fixNwInfoConvertPricetoInteger(price, &hundredths, 2, 100, tag);
    put_be32(destination, static_cast<uint32_t>(hundredths));
}

void throw_text(const char *text) { throw LogException(text); }

// Step a: the exchange's token number.
void read_security_id(const FIX::FieldMap &fields, uint8_t *data) {
    long token = leading_integer(fields.getFieldRef(TAG_SECURITY_ID));
    fixNwInfoValidateLowerValue(token, 0, TAG_SECURITY_ID);
    // A token cut to 32 bits would name another instrument.
    fixNwInfoValidateUpperValue(token, static_cast<long>(INT32_MAX) + 1, TAG_SECURITY_ID);
    put_be32(data + ORDER_REQUEST_TOKEN_OFFSET, static_cast<uint32_t>(token));
}

// Steps f to h: strike, put or call, exercise style.
void read_option(const FIX::FieldMap &fields, uint8_t *data) {
    double strike = decimal_value(fields.getFieldRef(TAG_STRIKE_PRICE));
    fixNwInfoValidateUpperValue(strike * 100, kQuantityLimit, TAG_STRIKE_PRICE);
    put_price(data + ORDER_REQUEST_STRIKE_OFFSET, strike, TAG_STRIKE_PRICE);

    int put_or_call = int_value(fields.getFieldRef(TAG_PUT_OR_CALL));
    if (put_or_call != 0 && put_or_call != 1) {
        throw_text("PutOrCall is Invalid");
    }
    data[ORDER_REQUEST_OPTION_TYPE_OFFSET] = put_or_call == 0 ? 'P' : 'C';

    char attribute = char_value(fields.getFieldRef(TAG_OPT_ATTRIBUTE));
    if (attribute != 'L' && attribute != 'S') {
        throw_text("OptAttribute is Invalid");
    }
    data[ORDER_REQUEST_OPTION_TYPE_OFFSET + 1] = attribute == 'L' ? 'A' : 'E';
}

bool all_digits(const char *text, int count) {
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// Step i: expiry date as host seconds of 00:00 of that day.
void read_expiry(const FIX::FieldMap &fields, uint8_t *data) {
    char date_text[9] = {0};
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_MONTH_YEAR), date_text, 6,
                                             TAG_MATURITY_MONTH_YEAR);
    fixNwInfoValidateExactLengthAndGetString(fields.getFieldRef(TAG_MATURITY_DAY), date_text + 6, 2,
                                             TAG_MATURITY_DAY);
    // A date that is not a calendar date would give an expiry no contract has.
    int month = (date_text[4] - '0') * 10 + (date_text[5] - '0');
    if (!all_digits(date_text, 6) || month < 1 || month > 12) {
        fixNwInfoThrowInvalidValue(TAG_MATURITY_MONTH_YEAR);
    }
    int day = (date_text[6] - '0') * 10 + (date_text[7] - '0');
    if (!all_digits(date_text + 6, 2) || day < 1 || day > 31) {
        fixNwInfoThrowInvalidValue(TAG_MATURITY_DAY);
    }
    fix_date_struct date = {0, 0, 0};
    int32_t expiry = DateToLong(&date, date_text, nullptr, "");
    put_be32(data + ORDER_REQUEST_EXPIRY_OFFSET, static_cast<uint32_t>(expiry));
}

// Steps c to i: Symbol, the client's identity, the instrument and its expiry.
void read_instrument(const FIX::FieldMap &fields, const fix_session_info_struct &client, uint8_t *data) {
    fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_SYMBOL), reinterpret_cast<char *>(data) +
                                  ORDER_REQUEST_SYMBOL_OFFSET, ORDER_REQUEST_SYMBOL_SIZE, TAG_SYMBOL);
    std::memcpy(data + UNTRIMMED_ALPHA_CHAR_OFFSET, data + ORDER_REQUEST_SYMBOL_OFFSET, 2);
    put_be16(data + ORDER_REQUEST_BRANCH_ID_OFFSET, static_cast<uint16_t>(client.branch_id));
    put_be32(data + ORDER_REQUEST_USER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    put_be32(data + UNTRIMMED_TRADER_ID_OFFSET, static_cast<uint32_t>(client.user_id));
    std::memcpy(data + ORDER_REQUEST_MEMBER_ID_OFFSET, client.member_id, FIX_MEMBER_ID_SIZE);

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
    uint8_t *instrument = data + ORDER_REQUEST_INSTRUMENT_OFFSET;
    std::memcpy(instrument, option ? "OPT" : "FUT", 3);
    std::memcpy(instrument + 3, suffix, 3);
    if (option) {
        read_option(fields, data);
    } else {
        std::memcpy(data + ORDER_REQUEST_OPTION_TYPE_OFFSET, "XX", 2);
    }
    read_expiry(fields, data);
}

// Step j of entry and modification: account fields by CustomerOrFirm.
void read_customer_or_firm(const FIX::FieldMap &fields, uint8_t *data) {
    int customer_or_firm = int_value(fields.getFieldRef(TAG_CUSTOMER_OR_FIRM));
    if (customer_or_firm == 0) {
        put_be16(data + ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 1);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_ACCOUNT),
                                      reinterpret_cast<char *>(data) + ORDER_REQUEST_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_ACCOUNT_SIZE, TAG_ACCOUNT);
        fixNwInfoValidateAndGetString(fields.getFieldRef(TAG_CLEARING_ACCOUNT),
                                      reinterpret_cast<char *>(data) + ORDER_REQUEST_CLEARING_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_CLEARING_ACCOUNT_SIZE, TAG_CLEARING_ACCOUNT);
    } else if (customer_or_firm == 1) {
        put_be16(data + ORDER_REQUEST_CUSTOMER_OR_FIRM_OFFSET, 2);
    } else {
        throw_text("CustomerOrFirm is Invalid");
    }
}

// Step k.
void read_side(const FIX::FieldMap &fields, uint8_t *data) {
    char side = char_value(fields.getFieldRef(TAG_SIDE));
    if (side != '1' && side != '2') {
        throw_text("Side is Invalid");
    }
    put_be16(data + ORDER_REQUEST_SIDE_OFFSET, static_cast<uint16_t>(side - '0'));
}

// Step l: the optional disclosed quantity.
void read_max_floor(const FIX::FieldMap &fields, uint8_t *data) {
    if (const FIX::FieldBase *field = find_field(fields, TAG_MAX_FLOOR)) {
        double max_floor = decimal_value(*field);
        fixNwInfoValidateUpperValue(max_floor, kQuantityLimit, TAG_MAX_FLOOR);
        put_be32(data + ORDER_REQUEST_DISCLOSED_QTY_OFFSET, static_cast<uint32_t>(truncate_quantity(max_floor)));
    }
}

double read_order_qty(const FIX::FieldBase &field) {
    double quantity = decimal_value(field);
    fixNwInfoValidateRange(quantity, 0L, kQuantityLimit, TAG_ORDER_QTY);
    return quantity;
}

void put_quantity(uint8_t *data, double quantity) {
    uint32_t value = static_cast<uint32_t>(truncate_quantity(quantity));
    put_be32(data + ORDER_REQUEST_QTY_OFFSET, value);
    put_be32(data + ORDER_REQUEST_QTY_COPY_OFFSET, value);
}

void read_limit_price(const FIX::FieldMap &fields, uint8_t *data) {
    double price = decimal_value(fields.getFieldRef(TAG_PRICE));
    fixNwInfoValidateRange(price * 100, 0L, kQuantityLimit, TAG_PRICE);
    put_price(data + ORDER_REQUEST_PRICE_OFFSET, price, TAG_PRICE);
}

void read_stop_price(const FIX::FieldMap &fields, uint8_t *data) {
    double stop_price = decimal_value(fields.getFieldRef(TAG_STOP_PX));
    fixNwInfoValidateUpperValue(stop_price * 100, kQuantityLimit, TAG_STOP_PX);
    put_price(data + ORDER_REQUEST_STOP_PRICE_OFFSET, stop_price, TAG_STOP_PX);
}

// Step n of entry and modification: book type, prices and the flag byte.
void read_ord_type(const FIX::FieldMap &fields, uint8_t *data) {
    uint8_t flags = ORDER_FLAG_DAY;
    switch (char_value(fields.getFieldRef(TAG_ORD_TYPE))) {
        case '1':
            break;
        case '2':
            read_limit_price(fields, data);
            break;
        case '4':
            read_stop_price(fields, data);
            read_limit_price(fields, data);
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            flags |= ORDER_FLAG_STOP;
            break;
        case '3':
            read_stop_price(fields, data);
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            flags |= ORDER_FLAG_STOP;
            break;
        default:
            throw_text("OrdType is Invalid");
    }
    data[ORDER_REQUEST_FLAGS_OFFSET] = flags;
}

// Step o: day order unless TimeInForce asks for immediate-or-cancel.
void read_time_in_force(const FIX::FieldMap &fields, uint8_t *data) {
    const FIX::FieldBase *field = find_field(fields, TAG_TIME_IN_FORCE);
    if (field == nullptr) {
        return;
    }
    char time_in_force = char_value(*field);
    if (time_in_force == '3') {
        data[ORDER_REQUEST_FLAGS_OFFSET] = static_cast<uint8_t>(
            (data[ORDER_REQUEST_FLAGS_OFFSET] | ORDER_FLAG_IMMEDIATE) & ~ORDER_FLAG_DAY);
    } else if (time_in_force != '0') {
        throw_text("Unsupported value for TimeInForce ");
    }
}

// Step q: the client's order reference, kept in the machine's byte order.
void read_clordid(const FIX::FieldMap &fields, uint8_t *data) {
    long reference = leading_integer(fields.getFieldRef(TAG_CLORDID));
    fixNwInfoValidateUpperValue(reference, kClOrdIdLimit, TAG_CLORDID);
    // Below 32 bits it would come back in the responses as another ClOrdID.
    if (reference < INT32_MIN) {
        fixNwInfoThrowInvalidValue(TAG_CLORDID);
    }
    put_host32(data + ORDER_REQUEST_CLIENT_REFERENCE_OFFSET, static_cast<uint32_t>(static_cast<int32_t>(reference)));
}

}  // namespace

void fixNwInfoBuildOrderEntryRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                     uint8_t *data) {
    fill_constants(data, FIX_ORDER_ENTRY_IN_TRANSCODE, ' ');
    read_security_id(request, data);
    if (char_value(request.getFieldRef(TAG_HANDL_INST)) != '1') {
        throw_text("HandInst is Invalid");
    }
    read_instrument(request, client, data);
    read_customer_or_firm(request, data);
    read_side(request, data);
    read_max_floor(request, data);
    std::memcpy(data + ORDER_REQUEST_DISCLOSED_QTY_COPY_OFFSET, data + ORDER_REQUEST_DISCLOSED_QTY_OFFSET, 4);
    put_quantity(data, read_order_qty(request.getFieldRef(TAG_ORDER_QTY)));
    read_ord_type(request, data);
    read_time_in_force(request, data);
    put_leading_decimal(data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET, request.getFieldRef(TAG_COMPLIANCE_ID));
    read_clordid(request, data);
}

void fixNwInfoBuildOrderModRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                   uint8_t *data) {
    fill_constants(data, FIX_ORDER_MOD_IN_TRANSCODE, 'T');
    read_security_id(request, data);
    read_instrument(request, client, data);
    read_customer_or_firm(request, data);
    read_side(request, data);
    read_max_floor(request, data);

    double filled = decimal_value(request.getFieldRef(TAG_CUM_QTY));
    fixNwInfoValidateUpperValue(filled, kQuantityLimit, TAG_CUM_QTY);
    // A negative filled quantity would raise the open quantity above OrderQty.
    if (filled < 0) {
        fixNwInfoThrowInvalidValue(TAG_CUM_QTY);
    }
    put_be32(data + ORDER_REQUEST_FILLED_QTY_OFFSET, static_cast<uint32_t>(truncate_quantity(filled)));
    double quantity = read_order_qty(request.getFieldRef(TAG_ORDER_QTY));
    if (!(quantity > filled)) {
        throw_text("OrderQty lesser than CumQty ");
    }
    put_quantity(data, quantity - filled);

    read_ord_type(request, data);
    read_time_in_force(request, data);
    long modified = UTCTimeStampToDateTimeInSeconds(request.getField(TAG_LAST_MODIFIED_TIME).c_str());
    put_be32(data + ORDER_REQUEST_LAST_MODIFIED_OFFSET,
             static_cast<uint32_t>(modified - FIX_HOST_EPOCH_UNIX_OFFSET));
    data[ORDER_REQUEST_FLAGS_2_OFFSET] = ORDER_FLAG_2_MODIFIED;
    put_leading_decimal(data + ORDER_REQUEST_ORDER_ID_OFFSET, request.getFieldRef(TAG_ORDER_ID));
    put_leading_decimal(data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET, request.getFieldRef(TAG_COMPLIANCE_ID));
    read_clordid(request, data);
}

void fixNwInfoBuildOrderCancelRequest(const FIX::Message &request, const fix_session_info_struct &client,
                                      uint8_t *data) {
    fill_constants(data, FIX_ORDER_CANCEL_IN_TRANSCODE, 'T');
    read_security_id(request, data);
    read_instrument(request, client, data);
    if (const FIX::FieldBase *account = find_field(request, TAG_ACCOUNT)) {
        fixNwInfoValidateAndGetString(*account, reinterpret_cast<char *>(data) + ORDER_REQUEST_ACCOUNT_OFFSET,
                                      ORDER_REQUEST_ACCOUNT_SIZE, TAG_ACCOUNT);
    }
    read_side(request, data);
    if (const FIX::FieldBase *quantity = find_field(request, TAG_ORDER_QTY)) {
        put_quantity(data, read_order_qty(*quantity));
    }
    switch (char_value(request.getFieldRef(TAG_ORD_TYPE))) {
        case '1':
        case '2':
            break;
        case '3':
        case '4':
            put_be16(data + ORDER_REQUEST_BOOK_TYPE_OFFSET, kBookTypeStop);
            data[ORDER_REQUEST_FLAGS_OFFSET] = ORDER_FLAG_STOP;
            break;
        default:
            throw_text("OrdType is Invalid");
    }
    put_leading_decimal(data + ORDER_REQUEST_ORDER_ID_OFFSET, request.getFieldRef(TAG_ORDER_ID));
    if (const FIX::FieldBase *compliance_id = find_field(request, TAG_COMPLIANCE_ID)) {
        put_leading_decimal(data + ORDER_REQUEST_COMPLIANCE_ID_OFFSET, *compliance_id);
    }
    read_clordid(request, data);
}

namespace {

typedef void (*order_request_builder)(const FIX::Message &, const fix_session_info_struct &, uint8_t *);

// What sets the three handlers apart besides their builder: their log texts.
struct order_request_handler {
    order_request_builder build;
    const char *session_not_found_text;
    const char *creation_failed_text;
    const char *queued_text;
};

const order_request_handler kOrderEntryHandler = {
    fixNwInfoBuildOrderEntryRequest,
    "Session id [%s] not found in the fix_client_list.Hence not processing the NewOrderSingle message",
    "Message creation failed",
    "Sending newSingleOrder message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

const order_request_handler kOrderModHandler = {
    fixNwInfoBuildOrderModRequest,
    "Session id [%s] not found in the fix_client_list. Hence not processing OrderCancelReplaceRequest",
    "Message creation failed ",
    "Sending OrderCancelReplaceRequest message of session index[%d] and Fix Nw handle [%d] to User Session "
    "Module",
};

const order_request_handler kOrderCancelHandler = {
    fixNwInfoBuildOrderCancelRequest,
    "Session id [%s] not found in the fix_client_list.Hence not processing OrderCancelRequest.",
    "Message creation failed",
    "Sending OrderCancelRequest message of session index[%d] and Fix Nw handle [%d] to User Session Module",
};

// Owns the request until the queue takes it.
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
    message_struct *release() {
        message_struct *message = message_;
        message_ = nullptr;
        return message;
    }

private:
    message_struct *message_;
};

void send_order_reject(FixNwInfoClass &fix, const FIX::Message &message, const FIX::SessionID &session_id,
                       const std::string &text, int reason) {
    FIX::MsgType msg_type;
    FIX::MsgSeqNum msg_seq_num;
    message.getHeader().getFieldIfSet(msg_type);
    message.getHeader().getFieldIfSet(msg_seq_num);
    fix.fixNwInfoSendBusinessReject(session_id, msg_type, msg_seq_num, FIX::Text(text),
                                    FIX::BusinessRejectReason(reason));
}

// Builds one order request of the current client and queues it to the user session module;
// a refused request is answered with a BusinessMessageReject, a malformed one only logged.
void handle_order_request(FixNwInfoClass &fix, const order_request_handler &handler, const FIX::Message &message,
                          const FIX::SessionID &session_id) {
    uint16_t slot = fix.current_session_index;
    if (slot == FIX_NO_SESSION_INDEX || slot >= fix.fix_client_list->max_sessions) {
        KI_LOG(fix.logger, EVENT, handler.session_not_found_text, session_id.toString().c_str());
        fix.fixNwInfoLogoutTheUser(session_id, FIX::Text("Session Not Found"));
        return;
    }
    const fix_session_info_struct &client = fix.fix_client_list->fix_session_info[slot];
    owned_message request(message_create(FIX_ORDER_REQUEST_LENGTH, NORMAL_MESSAGE));
    if (request.get() == nullptr) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "%s", handler.creation_failed_text);
        fix.reset_flag->store(1);
        return;
    }
    request.get()->message_type = 1;
    request.get()->tws_index = static_cast<uint16_t>(slot + fix.fix_client_list->index_base);
    request.get()->link_index = static_cast<uint16_t>(client.link_index);
    request.get()->tws_nw_handle = client.fix_nw_handle;

    try {
        handler.build(message, client, request.get()->data);
    } catch (const FIX::FieldNotFound &error) {
        send_order_reject(fix, message, session_id, FIX::fieldNotFoundText(error), 5);
        return;
    } catch (const LogException &error) {
        send_order_reject(fix, message, session_id, error.what(), 0);
        return;
    } catch (const FIX::Exception &error) {
        KI_LOG(fix.logger, BUSINESS_ERROR, "Found exception for session [%s], exception message [%s]",
               session_id.toString().c_str(), error.what());
        return;
    }

    fix.fix_client_list->fixSessionInfoContainerLogBinaryMessage(fix.logger, request.get(), LOG_SOURCE_FIX,
                                                                 LOG_KIND_REQUEST, 0, 0, 0);
    if (shared_queue_insert_single_element_with_sempost(fix.user_session_queue, request.get(),
                                                        fix.user_session_semaphore) != KI_SUCCESS) {
        KI_LOG(fix.logger, SYSTEM_ERROR, "shared_queue_insert_single_element failed");
        fix.reset_flag->store(1);
        return;
    }
    request.release();
    KI_LOG(fix.logger, ACTIVITY, handler.queued_text, static_cast<int>(slot), static_cast<int>(client.fix_nw_handle));
}

}  // namespace

void FixNwInfoClass::onMessage(const FIX42::NewOrderSingle &message, const FIX::SessionID &session_id) {
    if (reset_flag->load() == 1) {
        return;
    }
    handle_order_request(*this, kOrderEntryHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::OrderCancelReplaceRequest &message, const FIX::SessionID &session_id) {
    handle_order_request(*this, kOrderModHandler, message, session_id);
}

void FixNwInfoClass::onMessage(const FIX42::OrderCancelRequest &message, const FIX::SessionID &session_id) {
    handle_order_request(*this, kOrderCancelHandler, message, session_id);
}
